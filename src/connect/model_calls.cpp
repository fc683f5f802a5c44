/*
 * Passes work from worker threads to the model's thread through one queue. post() appends a call
 * under m_mutex and sends a wake event, whose receiver runs serve() on the model's thread. serve()
 * takes one call at a time and runs it with m_mutex released, so workers can keep posting
 * meanwhile. Each call guards its own phase with its own mutex.
 */
#include "connect/model_calls.h"

#include <QCoreApplication>
#include <QEvent>

#include <utility>

namespace vndsp::connect {

namespace {

const QEvent::Type serveEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

} // namespace

ServingReceiver::ServingReceiver(QEvent::Type type, std::function<void()> serve)
    : m_type(type)
    , m_serve(std::move(serve))
{}

bool ServingReceiver::event(QEvent *event)
{
    if (event->type() != m_type)
        return QObject::event(event);
    m_serve();
    return true;
}

bool ModelCall::run()
{
    {
        std::lock_guard lock(mutex);
        // The check and the move to Started share one lock, so a call is run once at most and a
        // dropped one not at all.
        if (phase != Queued)
            return false;
        phase = Started;
    }
    // Done also when the work throws: its worker must not wait for ever.
    struct Finish
    {
        ModelCall &call;
        ~Finish()
        {
            std::lock_guard lock(call.mutex);
            call.phase = Done;
            call.changed.notify_all();
        }
    } finish{*this};
    work();
    return true;
}

ModelCalls &ModelCalls::instance()
{
    static ModelCalls *calls = new ModelCalls;
    return *calls;
}

std::shared_ptr<ModelCall> ModelCalls::post(QThread *modelThread, std::function<void()> work)
{
    auto call = std::make_shared<ModelCall>();
    call->work = std::move(work);
    QObject *receiver = nullptr;
    std::shared_ptr<const std::function<void()>> waker;
    {
        std::lock_guard lock(m_mutex);
        if (!m_receiver || m_thread != modelThread) {
            // Made here and pushed to the model's thread, which it serves.
            if (m_receiver)
                m_receiver->deleteLater();
            // The event carries nothing: Qt frees it where it was delivered,
            // and the calls are shared objects of their own.
            m_receiver = new ServingReceiver(serveEvent, [] { ModelCalls::instance().serve(); });
            m_receiver->moveToThread(modelThread);
            m_thread = modelThread;
            m_eventPosted = false;
        }
        m_calls.push_back(call);
        // The old value decides: three posts before the thread serves send one event, and that
        // event's serve() empties the queue.
        if (!std::exchange(m_eventPosted, true))
            receiver = m_receiver;
        waker = m_waker;
    }
    if (receiver)
        QCoreApplication::postEvent(receiver, new QEvent(serveEvent));
    // Called after m_mutex is released. The shared copy keeps the function alive if setWaker()
    // replaces it meanwhile.
    if (waker && *waker)
        (*waker)();
    return call;
}

int ModelCalls::serve()
{
    int count = 0;
    for (;;) {
        std::shared_ptr<ModelCall> call;
        {
            std::lock_guard lock(m_mutex);
            if (!m_thread || QThread::currentThread() != m_thread)
                return count;
            if (m_calls.empty()) {
                // Cleared under the lock that saw the queue empty, so the next post() sends a new
                // event and its call is not left waiting.
                m_eventPosted = false;
                return count;
            }
            call = std::move(m_calls.front());
            m_calls.pop_front();
        }
        if (call->run())
            ++count;
    }
}

void ModelCalls::setWaker(std::function<void()> waker)
{
    std::lock_guard lock(m_mutex);
    m_waker = std::make_shared<const std::function<void()>>(std::move(waker));
}

} // namespace vndsp::connect

#pragma once

#include <QEvent>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vndsp::connect {

// Lives on the thread it serves and runs serve for each event of its type
// (posted to wake that thread); other events are QObject's.
class ServingReceiver : public QObject
{
public:
    ServingReceiver(QEvent::Type type, std::function<void()> serve);
    bool event(QEvent *event) override;

private:
    const QEvent::Type m_type;
    const std::function<void()> m_serve;
};

// One piece of model work a worker hands to the model's thread, shared by the
// waiting worker and whichever serving runs it: nothing of it lives in the
// worker's frame, and the last of the two to let go frees it.
struct ModelCall
{
    enum Phase { Queued, Started, Done, Dropped };

    std::mutex mutex;
    // Any: the waiting worker's stop request ends its wait too.
    std::condition_variable_any changed;
    Phase phase = Queued;
    std::function<void()> work;

    // On the model's thread: runs the work unless its worker gave it up (or
    // another serving ran it); true when it ran here.
    bool run();
};

// The hand-over of model work to the model's thread. Each call is run there
// by an event posted to a receiver on that thread, or earlier by any wait of
// that thread that serves (a wait for a script's state), so a window that
// waits for a script still converts the model for the device. Made once and
// never destroyed: a worker may hand over while the program ends.
class ModelCalls
{
public:
    static ModelCalls &instance();

    // Any thread but the model's: queues the work for the model's thread and
    // wakes it. The worker waits on the returned call.
    std::shared_ptr<ModelCall> post(QThread *modelThread, std::function<void()> work);
    // On the model's thread: runs the queued calls in order; elsewhere does
    // nothing. Returns how many ran.
    int serve();
    // Called with every new call, on the posting thread: the serving waits of
    // the model's thread look again. Replaces the one before.
    void setWaker(std::function<void()> waker);

    ModelCalls(const ModelCalls &) = delete;
    ModelCalls &operator=(const ModelCalls &) = delete;

private:
    ModelCalls() = default;
    ~ModelCalls() = default;

    std::mutex m_mutex;
    std::deque<std::shared_ptr<ModelCall>> m_calls;
    QThread *m_thread = nullptr;
    QObject *m_receiver = nullptr;
    bool m_eventPosted = false;
    std::shared_ptr<const std::function<void()>> m_waker;
};

} // namespace vndsp::connect

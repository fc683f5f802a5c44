#include "luabind/gui_executor.h"

#include "base/gui_hand_over.h"
#include "scripting/lua_state.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QtDebug>

#include <atomic>
#include <exception>

namespace vnluabind::widget {

namespace {

constexpr std::chrono::milliseconds defaultStartBound(5000);
std::atomic<long long> startBoundMs{defaultStartBound.count()};

// A waiter whose State is gone from its thread still gives up after a
// while on a started item: it cannot be interrupted then.
constexpr auto farFuture = std::chrono::hours(24);

const QEvent::Type serveEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives on the GUI thread and makes a pass over the hand-over for each event
// of its type (posted to wake that thread); other events are QObject's.
class ServingReceiver : public QObject
{
public:
    bool event(QEvent *event) override
    {
        if (event->type() != serveEvent)
            return QObject::event(event);
        vn::GuiHandOver::instance().servePass();
        return true;
    }
};

// The application's event loop, as the hand-over to the GUI thread asks it.
class ApplicationLoop : public vn::GuiEventLoop
{
public:
    explicit ApplicationLoop(QThread *thread)
        : m_thread(thread)
        , m_receiver(new ServingReceiver)
    {
        m_receiver->moveToThread(thread);
    }
    ~ApplicationLoop() override { m_receiver->deleteLater(); }
    bool isCurrent() const override { return QThread::currentThread() == m_thread; }
    void askToServe() override { QCoreApplication::postEvent(m_receiver, new QEvent(serveEvent)); }

private:
    QThread *const m_thread;
    QObject *const m_receiver;
};

// A script's call that fails is told and goes no further: what follows it
// in the queue, the model's steps included, still runs.
void itemFailed(const std::exception &exception)
{
    qWarning("GUI item failed: %s", exception.what());
}

std::function<void()> guarded(std::function<void()> work)
{
    if (!work)
        return {};
    return [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception &exception) {
            itemFailed(exception);
        }
    };
}

} // namespace

GuiExecutor::GuiExecutor()
{
    if (QCoreApplication *application = QCoreApplication::instance()) {
        QThread *const thread = application->thread();
        vn::GuiHandOver::instance().useEventLoop(
            thread, [thread] { return std::make_unique<ApplicationLoop>(thread); });
    }
}

GuiExecutor &GuiExecutor::instance()
{
    // Made once and never destroyed: items may still be handed over while
    // the program ends.
    static GuiExecutor *executor = new GuiExecutor;
    return *executor;
}

std::chrono::milliseconds GuiExecutor::startBound()
{
    return std::chrono::milliseconds(startBoundMs.load());
}

void GuiExecutor::setStartBound(std::chrono::milliseconds bound)
{
    startBoundMs.store(bound.count());
}

std::chrono::milliseconds GuiExecutor::eventSlice()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(vn::GuiHandOver::passSlice());
}

void GuiExecutor::setEventSlice(std::chrono::milliseconds slice)
{
    vn::GuiHandOver::setPassSlice(slice);
}

bool GuiExecutor::onGuiThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void GuiExecutor::execute(std::function<void()> work)
{
    if (!work)
        return;
    if (onGuiThread())
        work();
    else
        vn::GuiHandOver::instance().postDetached(std::move(work), itemFailed);
}

GuiWait GuiExecutor::wait(std::function<void()> work, std::function<void()> abandoned)
{
    if (onGuiThread()) {
        if (work)
            work();
        return GuiWait::Done;
    }
    auto item = std::make_shared<vn::HandedWork>(guarded(std::move(work)), std::move(abandoned));
    vn::GuiHandOver::instance().post(item);

    using Clock = std::chrono::steady_clock;
    using Phase = vn::HandedWork::Phase;
    vnlua::State *state = vnlua::State::current();
    const Clock::time_point startDeadline = Clock::now() + startBound();
    // A stop of the waiter's State ends the wait at once.
    struct StopWake
    {
        vnlua::State *state;
        int id;
        ~StopWake()
        {
            if (state)
                state->removeStopWake(id);
        }
    } stopWake{state, state ? state->addStopWake([item] { item->wake(); }) : -1};
    const auto stopped = [state] { return state && state->stopRequested(); };
    for (;;) {
        const Phase phase = item->phase();
        if (phase == vn::HandedWork::Done)
            return GuiWait::Done;
        if (stopped())
            return item->leave() == vn::HandedWork::Done ? GuiWait::Done : GuiWait::Interrupted;
        const bool queued = phase == vn::HandedWork::Queued;
        if (queued && Clock::now() >= startDeadline) {
            if (item->withdraw())
                return GuiWait::TimedOut;
            continue;
        }
        const Clock::time_point deadline = queued ? startDeadline : Clock::now() + farFuture;
        const auto changed = [&](Phase now) {
            return now == vn::HandedWork::Done || (queued && now != vn::HandedWork::Queued) || stopped();
        };
        if (!item->waitFor(changed, deadline) && !state && !queued)
            return item->leave() == vn::HandedWork::Done ? GuiWait::Done : GuiWait::Interrupted;
    }
}

int GuiExecutor::serve()
{
    return vn::GuiHandOver::instance().serve();
}

bool GuiExecutor::serveUntil(const std::function<bool()> &done,
                             std::chrono::steady_clock::time_point deadline)
{
    vn::EventCount &bell = vn::GuiHandOver::instance().bell();
    return bell.waitUntil(
        [&] {
            serve();
            return done();
        },
        deadline);
}

void GuiExecutor::poke()
{
    vn::GuiHandOver::instance().bell().ring();
}

void GuiExecutor::serveDuringLockWaits(vnlua::State &state)
{
    state.setLockWaitService([this] { serve(); }, &vn::GuiHandOver::instance().bell());
}

bool waitServing(vnlua::State &state, std::future<bool> &future,
                 std::chrono::steady_clock::time_point deadline)
{
    if (!future.valid())
        return false;
    const auto ready = [&future] {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // The wait sleeps on the GUI thread's bell: a stop rings it through the
    // State, and the awaited work's end through a ring queued behind it on
    // its lane, which runs once that work has ended.
    GuiExecutor &executor = GuiExecutor::instance();
    struct StopWake
    {
        vnlua::State &state;
        const int id;
        ~StopWake() { state.removeStopWake(id); }
    } stopWake{state, state.addStopWake([&executor] { executor.poke(); })};
    state.postDetached([&executor](vnlua::State *) { executor.poke(); });
    executor.serveUntil([&] { return ready() || state.stopRequested(); }, deadline);
    return ready();
}

} // namespace vnluabind::widget

#include "luabind/gui_executor.h"

#include "base/gui_hand_over.h"
#include "scripting/lua_state.h"
#include "scripting/wake_list.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QtDebug>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

namespace vnluabind::widget {

namespace {

constexpr std::chrono::milliseconds defaultStartBound(5000);
std::atomic<long long> startBoundMs{defaultStartBound.count()};

// A waiter whose State is gone from its thread still gives up after a
// while on a started item: it cannot be interrupted then.
constexpr auto farFuture = std::chrono::hours(24);
// What serveUntil waits for may change without a ring (a future's readiness,
// a State's stop): it is looked at again at least this often.
constexpr auto futureSlice = std::chrono::milliseconds(20);
// The event loop's serving hands the thread back after this long, so that a
// script feeding calls one after another cannot keep the window from
// painting and taking input: the rest waits for the next pass.
constexpr std::chrono::milliseconds defaultEventSlice(10);
std::atomic<long long> eventSliceMs{defaultEventSlice.count()};

const QEvent::Type serveEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Lives on the GUI thread and serves the queue for each event of its type
// (posted to wake that thread); other events are QObject's.
class ServingReceiver : public QObject
{
public:
    explicit ServingReceiver(std::function<void()> serve)
        : m_serve(std::move(serve))
    {}
    bool event(QEvent *event) override
    {
        if (event->type() != serveEvent)
            return QObject::event(event);
        m_serve();
        return true;
    }

private:
    const std::function<void()> m_serve;
};

} // namespace

class GuiExecutor::Private
{
public:
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    // An event to serve is posted and not yet handled.
    bool eventPosted = false;
    QObject *receiver = nullptr;

    vnlua::WakeList wakers;

    void post(std::function<void()> work)
    {
        bool postEvent = false;
        {
            std::lock_guard guard(mutex);
            items.push_back(std::move(work));
            if (!eventPosted) {
                eventPosted = true;
                postEvent = true;
            }
        }
        if (postEvent)
            QCoreApplication::postEvent(receiver, new QEvent(serveEvent));
        vn::GuiHandOver::instance().wake();
    }

    // Runs items until none is left or, with a bound, until the bound has
    // passed; what is left then is served by a newly posted event.
    int serveFor(std::optional<std::chrono::steady_clock::duration> bound)
    {
        using Clock = std::chrono::steady_clock;
        vn::GuiHandOver &handOver = vn::GuiHandOver::instance();
        const Clock::time_point start = Clock::now();
        int count = 0;
        for (;;) {
            // Before each item: a long run of items does not hold a worker up.
            handOver.serve();
            std::function<void()> item;
            bool postEvent = false;
            {
                std::lock_guard guard(mutex);
                if (items.empty())
                    return count;
                // At least one item a pass, however short the bound.
                if (bound && count > 0 && Clock::now() - start >= *bound) {
                    if (!eventPosted) {
                        eventPosted = true;
                        postEvent = true;
                    }
                } else {
                    item = std::move(items.front());
                    items.pop_front();
                }
            }
            if (!item) {
                if (postEvent)
                    QCoreApplication::postEvent(receiver, new QEvent(serveEvent));
                return count;
            }
            ++count;
            try {
                item();
            } catch (const std::exception &exception) {
                qWarning("GUI item failed: %s", exception.what());
            }
        }
    }

    // The event loop's pass: the event that asked for it is used up, so an
    // item posted from here on posts the next one.
    void serveEventPass()
    {
        {
            std::lock_guard guard(mutex);
            eventPosted = false;
        }
        serveFor(GuiExecutor::eventSlice());
    }
};

GuiExecutor::GuiExecutor()
    : d(std::make_unique<Private>())
{
    // Lives on the GUI thread; each of its events runs the queue.
    d->receiver = new ServingReceiver([p = d.get()] { p->serveEventPass(); });
    if (QCoreApplication *application = QCoreApplication::instance())
        d->receiver->moveToThread(application->thread());
    // Workers hand the model's conversions for the device to this thread and
    // wait: a wait here for a script's state serves them too, or what a
    // script changed would reach the device only once the script lets go.
    vn::GuiHandOver::instance().setWaker([p = d.get()] { p->wakers.wakeAll(); });
}

GuiExecutor::~GuiExecutor() = default;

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
    return std::chrono::milliseconds(eventSliceMs.load());
}

void GuiExecutor::setEventSlice(std::chrono::milliseconds slice)
{
    eventSliceMs.store(slice.count());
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
        d->post(std::move(work));
}

GuiWait GuiExecutor::wait(std::function<void()> work, std::function<void()> abandoned)
{
    if (onGuiThread()) {
        if (work)
            work();
        return GuiWait::Done;
    }
    auto item = std::make_shared<vn::HandedWork>(std::move(work), std::move(abandoned));
    d->post([item] { item->run(); });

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
    return d->serveFor(std::nullopt);
}

bool GuiExecutor::serveUntil(const std::function<bool()> &done,
                             std::chrono::steady_clock::time_point deadline)
{
    using Clock = std::chrono::steady_clock;
    vn::EventCount &bell = vn::GuiHandOver::instance().bell();
    for (;;) {
        // Read before serving: whatever is handed over from here on rings
        // past it.
        const uint64_t seen = bell.count();
        serve();
        if (done())
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        bell.waitPast(seen, std::min(deadline, now + futureSlice));
    }
}

void GuiExecutor::poke()
{
    vn::GuiHandOver::instance().bell().ring();
}

int GuiExecutor::addWaker(std::function<void()> waker)
{
    return d->wakers.add(std::move(waker));
}

void GuiExecutor::removeWaker(int id)
{
    d->wakers.remove(id);
}

bool waitServing(vnlua::State &state, std::future<bool> &future,
                 std::chrono::steady_clock::time_point deadline)
{
    if (!future.valid())
        return false;
    // Queued behind the awaited work on the same lane, so it usually wakes
    // the wait just as that work has ended.
    state.postDetached([](vnlua::State *) { GuiExecutor::instance().poke(); });
    GuiExecutor::instance().serveUntil(
        [&] {
            return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   state.stopRequested();
        },
        deadline);
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace vnluabind::widget

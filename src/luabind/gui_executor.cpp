#include "luabind/gui_executor.h"

#include "connect/model_calls.h"
#include "scripting/lua_state.h"
#include "scripting/wake_list.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <QtDebug>

#include <atomic>
#include <condition_variable>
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
// A future is looked at again at least this often while its wait serves.
constexpr auto futureSlice = std::chrono::milliseconds(20);
// The event loop's serving hands the thread back after this long, so that a
// script feeding calls one after another cannot keep the window from
// painting and taking input: the rest waits for the next pass.
constexpr std::chrono::milliseconds defaultEventSlice(10);
std::atomic<long long> eventSliceMs{defaultEventSlice.count()};

const QEvent::Type serveEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// One waited hand-over, shared by its waiter and the queued item.
struct WaitedItem
{
    enum Phase { Queued, Started, Finished, Withdrawn };

    std::mutex mutex;
    std::condition_variable condition;
    Phase phase = Queued;
    bool waiterLeft = false;
    std::function<void()> work;
    std::function<void()> abandoned;

    void run()
    {
        {
            std::lock_guard guard(mutex);
            if (phase == Withdrawn)
                return;
            phase = Started;
        }
        work();
        bool left;
        {
            std::lock_guard guard(mutex);
            phase = Finished;
            left = waiterLeft;
        }
        condition.notify_all();
        if (left && abandoned)
            abandoned();
    }
};

} // namespace

class GuiExecutor::Private
{
public:
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> items;
    // An event to serve is posted and not yet handled.
    bool eventPosted = false;
    unsigned pokes = 0;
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
        wakeWaits();
    }

    // Runs items until none is left or, with a bound, until the bound has
    // passed; what is left then is served by a newly posted event.
    int serveFor(std::optional<std::chrono::steady_clock::duration> bound)
    {
        using Clock = std::chrono::steady_clock;
        vndsp::connect::ModelCalls &modelCalls = vndsp::connect::ModelCalls::instance();
        const Clock::time_point start = Clock::now();
        int count = 0;
        for (;;) {
            // Before each item: a long run of items does not hold a worker up.
            modelCalls.serve();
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

    // Every serving wait of the GUI thread looks at its queues again.
    void wakeWaits()
    {
        {
            std::lock_guard guard(mutex);
            ++pokes;
        }
        condition.notify_all();
        wakers.wakeAll();
    }
};

GuiExecutor::GuiExecutor()
    : d(std::make_unique<Private>())
{
    // Lives on the GUI thread; each of its events runs the queue.
    d->receiver = new vndsp::connect::ServingReceiver(serveEvent, [p = d.get()] { p->serveEventPass(); });
    if (QCoreApplication *application = QCoreApplication::instance())
        d->receiver->moveToThread(application->thread());
    // The connection's worker hands the model's conversions for the device
    // to this thread and waits: a wait here for a script's state serves
    // them too, or what a script changed would reach the device only once
    // the script lets go.
    vndsp::connect::ModelCalls::instance().setWaker([p = d.get()] { p->wakeWaits(); });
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
    auto item = std::make_shared<WaitedItem>();
    item->work = std::move(work);
    item->abandoned = std::move(abandoned);
    d->post([item] { item->run(); });

    using Clock = std::chrono::steady_clock;
    vnlua::State *state = vnlua::State::current();
    const Clock::time_point startDeadline = Clock::now() + startBound();
    std::unique_lock guard(item->mutex);
    for (;;) {
        if (item->phase == WaitedItem::Finished)
            return GuiWait::Done;
        if (state && state->stopRequested()) {
            if (item->phase == WaitedItem::Queued)
                item->phase = WaitedItem::Withdrawn;
            else
                item->waiterLeft = true;
            return GuiWait::Interrupted;
        }
        const bool queued = item->phase == WaitedItem::Queued;
        if (queued && Clock::now() >= startDeadline) {
            item->phase = WaitedItem::Withdrawn;
            return GuiWait::TimedOut;
        }
        const Clock::time_point deadline = queued ? startDeadline : Clock::now() + farFuture;
        const auto changed = [&] {
            return item->phase == WaitedItem::Finished || (queued && item->phase != WaitedItem::Queued);
        };
        if (state) {
            state->waitUnlessStoppedUntil(guard, item->condition, deadline, changed);
        } else if (!item->condition.wait_until(guard, deadline, changed) && !queued) {
            item->waiterLeft = true;
            return GuiWait::Interrupted;
        }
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
    for (;;) {
        serve();
        if (done())
            return true;
        std::unique_lock guard(d->mutex);
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        const unsigned seen = d->pokes;
        d->condition.wait_until(guard, std::min(deadline, now + futureSlice),
                                [&] { return !d->items.empty() || d->pokes != seen; });
    }
}

void GuiExecutor::poke()
{
    {
        std::lock_guard guard(d->mutex);
        ++d->pokes;
    }
    d->condition.notify_all();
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

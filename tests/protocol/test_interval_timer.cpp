#include "protocol/interval_timer.h"
#include "protocol/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using vn::IntervalTimer;

namespace {

// What timer functions report, awaited by the test thread with a generous bound.
class Events
{
public:
    void add(std::string event) { m_queue.push(std::move(event)); }
    std::string next()
    {
        NeverStopped owner;
        std::string event;
        return m_queue.pop(owner, event, 10000) ? event : "<nothing within 10 s>";
    }
    bool empty()
    {
        NeverStopped owner;
        std::string event;
        return !m_queue.pop(owner, event, 0, false);
    }

private:
    struct NeverStopped
    {
        void checkRunState() {}
    };
    vn::threadwrapper::WorkQueue<std::string> m_queue;
};

// Far longer than any test runs: a thread sleeping this long ends only when a
// stop wakes it.
constexpr uint32_t longIntervalMs = 60000;
constexpr auto wellUnderTheLongInterval = 20s;

} // namespace

TEST(IntervalTimer, StopWakesASleepingSingleShotWhichNeverCalls)
{
    Events events;
    IntervalTimer timer;
    timer.startSingleShot([&events] { events.add("called"); }, longIntervalMs);
    const auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, wellUnderTheLongInterval);
    EXPECT_TRUE(events.empty());

    IntervalTimer neverStarted;
    neverStarted.stop();
    neverStarted.requestStop();
}

TEST(IntervalTimer, SingleShotCallsOnceAndPeriodicKeepsTicking)
{
    Events events;
    IntervalTimer timer;
    timer.startSingleShot([&events] { events.add("single"); }, 1);
    EXPECT_EQ(events.next(), "single");
    timer.stop();
    EXPECT_TRUE(events.empty()) << "a single shot calls once";

    timer.startPeriodic([&events] { events.add("tick"); }, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(events.next(), "tick");
    timer.stop();
}

TEST(IntervalTimer, StartAfterRequestStopDoesNotReviveTheStoppedThread)
{
    Events events;
    IntervalTimer timer;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Reports when the first thread lets go of its function, i.e. when it ends.
    struct Sentinel
    {
        Events &events;
        ~Sentinel() { events.add("first released"); }
    };
    auto sentinel = std::make_shared<Sentinel>(events);
    int firstCalls = 0; // touched by the first thread only
    timer.startPeriodic(
        [&events, &firstCalls, released, sentinel = std::move(sentinel)] {
            events.add(++firstCalls == 1 ? "first called" : "first called again");
            released.wait();
        },
        1);
    ASSERT_EQ(events.next(), "first called");

    // The first thread sits in its function while the stop is requested and
    // the timer is started again; on return it must end, not tick on.
    timer.requestStop();
    timer.startPeriodic([&events] { events.add("second called"); }, longIntervalMs);
    release.set_value();
    EXPECT_EQ(events.next(), "first released");

    const auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, wellUnderTheLongInterval);
    EXPECT_TRUE(events.empty());
}

TEST(IntervalTimer, StopFromTheTimersOwnFunctionReturns)
{
    Events events;
    IntervalTimer timer;
    timer.startPeriodic(
        [&] {
            timer.stop();
            events.add("stopped from inside");
        },
        1);
    EXPECT_EQ(events.next(), "stopped from inside");
    timer.stop(); // waits for that thread to end
    EXPECT_TRUE(events.empty()) << "the stop ended the periodic thread";
}

TEST(IntervalTimer, DestroyingTheTimerStopsItsThreads)
{
    Events events;
    auto timer = std::make_unique<IntervalTimer>();
    timer->startPeriodic([&events] { events.add("tick"); }, longIntervalMs);
    timer->startSingleShot([&events] { events.add("single"); }, longIntervalMs);
    const auto begin = std::chrono::steady_clock::now();
    timer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, wellUnderTheLongInterval);
    EXPECT_TRUE(events.empty());

    // Destroyed from its own function: the thread goes on holding only its
    // own share of the timer's state.
    timer = std::make_unique<IntervalTimer>();
    timer->startSingleShot(
        [&] {
            timer.reset();
            events.add("destroyed from inside");
        },
        1);
    EXPECT_EQ(events.next(), "destroyed from inside");
}

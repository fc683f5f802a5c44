#include "protocol/interval_timer.h"
#include "protocol/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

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

std::set<std::string> threadIds()
{
    std::set<std::string> ids;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(task.path().filename());
    return ids;
}

// The scheduler's state letter of a thread of this process ('S' asleep), or
// 0 once it is gone.
char threadState(const std::string &id)
{
    std::ifstream file("/proc/self/task/" + id + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t nameEnd = stat.rfind(')');
    return nameEnd == std::string::npos || nameEnd + 2 >= stat.size() ? 0 : stat[nameEnd + 2];
}

// For state that nothing signals: looks again until it holds, within a generous bound.
template <typename Condition> bool pollUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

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

// The same for a thread that has already gone to sleep in its interval, so
// that only the stop's own wake can end its sleep early.
TEST(IntervalTimer, StopWakesAThreadAlreadyAsleep)
{
    const std::set<std::string> before = threadIds();
    IntervalTimer timer;
    timer.startSingleShot([] {}, longIntervalMs);
    std::set<std::string> started;
    ASSERT_TRUE(pollUntil([&] {
        for (const std::string &id : threadIds()) {
            if (!before.count(id))
                started.insert(id);
        }
        return !started.empty();
    }));
    ASSERT_TRUE(pollUntil([&] {
        for (const std::string &id : started) {
            if (threadState(id) != 'S')
                return false;
        }
        return true;
    })) << "the timer's thread went to sleep";
    const auto begin = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, wellUnderTheLongInterval);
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
    // own share of the timer's state. Nothing waits for that thread, so what
    // it reports to outlives the test if need be.
    auto fromInside = std::make_shared<Events>();
    timer = std::make_unique<IntervalTimer>();
    timer->startSingleShot(
        [&timer, fromInside] {
            timer.reset();
            fromInside->add("destroyed from inside");
        },
        1);
    EXPECT_EQ(fromInside->next(), "destroyed from inside");
}

#include "base/gui_hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vn::GuiHandOver;
using vn::HandedWork;

namespace {

const auto bound = 60s;

// Work that holds a value of its waiter's and notes whether it ran.
struct Held
{
    std::shared_ptr<int> value = std::make_shared<int>(7);
    std::atomic<bool> ran{false};
    std::atomic<bool> abandoned{false};

    std::shared_ptr<HandedWork> make()
    {
        return std::make_shared<HandedWork>([this, value = value] { ran = *value == 7; },
                                            [this] { abandoned = true; });
    }
};

} // namespace

// However its waiter gives queued work up, it never runs, nor does what
// follows a left waiter, and what the work held is let go at once, not when
// the serving thread comes to it.
TEST(HandedWork, WorkGivenUpBeforeItStartsNeverRunsAndLetsGoAtOnce)
{
    const std::vector<std::pair<std::string, std::function<void(HandedWork &)>>> waysOut = {
        {"withdraw", [](HandedWork &work) { EXPECT_TRUE(work.withdraw()); }},
        {"leave", [](HandedWork &work) { EXPECT_EQ(work.leave(), HandedWork::Queued); }},
        {"withdrawOrWaitOut", [](HandedWork &work) { work.withdrawOrWaitOut(); }},
    };
    for (const auto &[name, giveUp] : waysOut) {
        SCOPED_TRACE(name);
        Held held;
        const std::shared_ptr<HandedWork> work = held.make();
        giveUp(*work);
        EXPECT_EQ(held.value.use_count(), 1);
        EXPECT_EQ(work->phase(), HandedWork::Withdrawn);
        EXPECT_FALSE(work->run());
        EXPECT_FALSE(held.ran);
        EXPECT_FALSE(held.abandoned);
        EXPECT_TRUE(work->withdraw());
    }
}

// Work under way is never withdrawn: a waiter that must not leave it running
// waits it out; one that leaves has the work's end run after it, on the
// serving thread; one that stays is woken by the end.
TEST(HandedWork, WorkUnderWayRunsToItsEnd)
{
    for (const bool leaves : {false, true}) {
        SCOPED_TRACE(leaves ? "the waiter leaves" : "the waiter waits it out");
        std::promise<void> started;
        std::promise<void> gate;
        std::shared_future<void> open = gate.get_future().share();
        std::atomic<bool> ended{false};
        std::atomic<bool> endedBeforeAbandoned{false};
        auto work = std::make_shared<HandedWork>(
            [&] {
                started.set_value();
                open.wait();
                ended = true;
            },
            [&] { endedBeforeAbandoned = ended.load(); });
        auto serving = std::async(std::launch::async, [work] { return work->run(); });
        started.get_future().wait();
        EXPECT_EQ(work->phase(), HandedWork::Started);
        EXPECT_FALSE(work->withdraw());
        if (leaves) {
            EXPECT_EQ(work->leave(), HandedWork::Started);
            gate.set_value();
        } else {
            auto opener = std::async(std::launch::async, [&] { gate.set_value(); });
            work->withdrawOrWaitOut();
            EXPECT_TRUE(ended);
        }
        EXPECT_TRUE(serving.get());
        EXPECT_EQ(work->phase(), HandedWork::Done);
        EXPECT_EQ(endedBeforeAbandoned.load(), leaves);
    }
}

// Work that throws still ends: its waiter is not left waiting, and the
// exception goes on to the serving caller.
TEST(HandedWork, WorkThatThrowsStillEnds)
{
    auto work = std::make_shared<HandedWork>([] { throw std::runtime_error("failed"); });
    auto serving = std::async(std::launch::async, [work] { work->run(); });
    EXPECT_TRUE(work->waitFor([](HandedWork::Phase phase) { return phase == HandedWork::Done; },
                              HandedWork::Clock::now() + bound));
    EXPECT_THROW(serving.get(), std::runtime_error);
}

namespace {

// The loop of the thread that makes it: counts how often it was asked.
class CountingLoop : public vn::GuiEventLoop
{
public:
    explicit CountingLoop(std::atomic<int> &asks)
        : m_asks(asks)
    {}
    bool isCurrent() const override { return std::this_thread::get_id() == m_thread; }
    void askToServe() override { ++m_asks; }

private:
    const std::thread::id m_thread = std::this_thread::get_id();
    std::atomic<int> &m_asks;
};

} // namespace

// Work posted from other threads runs on the loop's thread alone, in the
// order posted; the loop is asked once until it serves; every post rings the
// serving waits' bell.
TEST(GuiHandOver, WorkRunsOnTheLoopsThreadInOrderAndEveryPostWakesItsWaits)
{
    GuiHandOver &handOver = GuiHandOver::instance();
    static std::atomic<int> asks{0};
    static int loopKey = 0;
    handOver.useEventLoop(&loopKey, [] { return std::make_unique<CountingLoop>(asks); });
    // The same loop registered again is kept, and what it was asked stands.
    handOver.useEventLoop(&loopKey, [] {
        ADD_FAILURE() << "a second loop was made for the same thread";
        return std::unique_ptr<vn::GuiEventLoop>();
    });
    // Counted from here: the hand-over outlives a test.
    const int asked = asks;

    std::vector<int> order;
    const uint64_t rung = handOver.bell().count();
    const auto postFromAnotherThread = [&](int n) {
        return std::async(std::launch::async,
                          [&, n] {
                              const uint64_t seen = handOver.bell().count();
                              auto handed = handOver.post([&order, n] { order.push_back(n); });
                              EXPECT_NE(handOver.bell().count(), seen);
                              // Elsewhere than on the loop's thread nothing is served.
                              EXPECT_EQ(handOver.serve(), 0);
                              return handed;
                          })
            .get();
    };
    std::vector<std::shared_ptr<HandedWork>> posted;
    for (int n = 1; n <= 3; ++n)
        posted.push_back(postFromAnotherThread(n));
    EXPECT_EQ(asks - asked, 1);
    EXPECT_EQ(handOver.bell().count() - rung, 3U);
    EXPECT_TRUE(order.empty());
    // A waited step given up before the loop comes to it is passed over.
    ASSERT_TRUE(posted[1]->withdraw());

    EXPECT_EQ(handOver.serve(), 2);
    EXPECT_EQ(order, (std::vector<int>{1, 3}));
    EXPECT_EQ(posted[0]->phase(), HandedWork::Done);

    // Served: the next post asks again.
    postFromAnotherThread(4);
    EXPECT_EQ(asks - asked, 2);
    EXPECT_EQ(handOver.serve(), 1);
    EXPECT_EQ(order.back(), 4);
}

// Work that throws through a pass leaves the loop asked again: for the work
// queued behind it at once, and otherwise by the next post, which then runs.
TEST(GuiHandOver, WorkThatThrowsLeavesTheLoopAskedAgain)
{
    GuiHandOver &handOver = GuiHandOver::instance();
    static std::atomic<int> asks{0};
    static int loopKey = 0;
    handOver.useEventLoop(&loopKey, [] { return std::make_unique<CountingLoop>(asks); });
    // Whatever an earlier test left queued runs first.
    handOver.serve();
    const int asked = asks;
    const auto throwing = [] { throw std::runtime_error("failed"); };
    std::vector<int> ran;

    handOver.post(throwing);
    auto behind = handOver.post([&ran] { ran.push_back(1); });
    EXPECT_EQ(asks - asked, 1);
    EXPECT_THROW(handOver.serve(), std::runtime_error);
    EXPECT_EQ(asks - asked, 2);
    EXPECT_EQ(behind->phase(), HandedWork::Queued);
    EXPECT_EQ(handOver.serve(), 1);
    EXPECT_EQ(ran, std::vector<int>{1});

    handOver.post(throwing);
    EXPECT_EQ(asks - asked, 3);
    EXPECT_THROW(handOver.serve(), std::runtime_error);
    EXPECT_EQ(asks - asked, 3);
    auto next = handOver.post([&ran] { ran.push_back(2); });
    EXPECT_EQ(asks - asked, 4);
    EXPECT_EQ(handOver.serve(), 1);
    EXPECT_EQ(next->phase(), HandedWork::Done);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

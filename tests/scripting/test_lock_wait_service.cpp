// The lock-wait service: a thread that others hand work to keeps doing that
// work while it waits for the State lock, so a lock holder waiting on it
// never deadlocks with it.
#include "lua_test_support.h"

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

namespace vnlua::test {

namespace {

// A plain FIFO of work for the serving thread, standing for the GUI thread's
// queue: a push rings its bell, on which the State's lock wait sleeps and
// after which it drains it.
class ServedQueue
{
public:
    void push(std::function<void()> item)
    {
        {
            std::lock_guard guard(m_mutex);
            m_items.push_back(std::move(item));
        }
        bell.ring();
    }
    void serve()
    {
        ++serves;
        for (;;) {
            std::function<void()> item;
            {
                std::lock_guard guard(m_mutex);
                if (m_items.empty())
                    return;
                item = std::move(m_items.front());
                m_items.pop_front();
            }
            item();
        }
    }

    std::atomic<int> serves{0};
    vn::EventCount bell;

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_items;
};

} // namespace

TEST(LockWaitService, LockWaitServesItemsALuaJobWaitsForWhileHoldingTheLock)
{
    constexpr int itemCount = 1000;
    // Outlives the State, whose releases ring its bell.
    ServedQueue queue;
    State state(State::allLibraries, true);
    Reports reports(state);

    std::mutex jobMutex;
    std::condition_variable jobCondition;
    bool jobStarted = false;
    std::atomic<int> ran{0};
    std::atomic<State *> heldInJob{nullptr};

    std::future<bool> job = state.execute([&] {
        heldInJob = State::current();
        {
            std::lock_guard guard(jobMutex);
            jobStarted = true;
        }
        jobCondition.notify_all();
        for (int i = 0; i < itemCount; ++i) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> finished = done->get_future();
            queue.push([&ran, done] {
                ++ran;
                done->set_value();
            });
            // No bound here: without the service this wait never ends.
            finished.wait();
        }
    });

    std::atomic<bool> locked{false};
    std::thread gui([&] {
        state.setLockWaitService([&] { queue.serve(); }, &queue.bell);
        {
            std::unique_lock guard(jobMutex);
            jobCondition.wait(guard, [&] { return jobStarted; });
        }
        state.lock();
        locked = true;
        EXPECT_EQ(State::current(), &state);
        state.unlock();
        EXPECT_EQ(State::current(), nullptr);
        state.setLockWaitService({}, nullptr);
    });
    gui.join();

    ASSERT_TRUE(ready(job));
    EXPECT_TRUE(job.get());
    EXPECT_TRUE(locked);
    EXPECT_EQ(ran.load(), itemCount);
    EXPECT_GE(queue.serves.load(), 1);
    EXPECT_EQ(heldInJob.load(), &state);
    EXPECT_TRUE(reports.errors().empty());
}

TEST(LockWaitService, CloseServesWhileItWaitsForTheLock)
{
    // Outlives the State, whose releases ring its bell.
    ServedQueue queue;
    State state(State::allLibraries, true);
    Reports reports(state);
    state.setLockWaitService([&] { queue.serve(); }, &queue.bell);

    std::promise<void> started;
    std::future<void> startedFuture = started.get_future();
    std::atomic<bool> served{false};
    // A job that holds the lock until the closing thread has served it.
    std::future<bool> job = state.execute([&] {
        started.set_value();
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        queue.push([&served, done] {
            served = true;
            done->set_value();
        });
        finished.wait();
    });
    startedFuture.wait();
    state.close();
    EXPECT_TRUE(served);
    ASSERT_TRUE(ready(job));
    EXPECT_TRUE(job.get());
    EXPECT_TRUE(reports.errors().empty());
}

} // namespace vnlua::test

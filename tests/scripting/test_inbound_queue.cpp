// Work left by an engine that a restart gives up: it goes on with the next
// engine at once, in its order and once, and the queues' consumer is woken by
// every arrival.

#include "lua_test_support.h"

#include "scripting/inbound_queue.h"

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vnlua::test {
namespace {

using Item = std::pair<std::size_t, int>;

// A consumer asleep on an empty queue: what it takes next, once woken. A
// test that fails leaves it by a stop.
struct Sleeper
{
    explicit Sleeper(InboundQueue<int> &queue)
        : queue(queue)
        , taken(std::async(std::launch::async, [&queue] {
            std::vector<Item> items;
            while (items.empty() && queue.waitForItems())
                queue.tryPopMany(items, 8, 8);
            return items;
        }))
    {}
    ~Sleeper()
    {
        if (taken.valid() && taken.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            queue.requestStop();
    }
    InboundQueue<int> &queue;
    std::future<std::vector<Item>> taken;
};

// Every way an item reaches a queue wakes a consumer sleeping on it,
// through a queue retired into it as well.
TEST(LuaQueueWakes, ForEveryWayAnItemArrives)
{
    struct Case
    {
        const char *name;
        void (*deliver)(InboundQueue<int> &old, InboundQueue<int> &next);
    };
    const Case cases[] = {
        {"push",
         [](auto &, auto &next) {
             int item = 7;
             next.push(1, item);
         }},
        {"put back",
         [](auto &, auto &next) {
             std::vector<Item> items{{1, 7}};
             next.giveBack(items, 0);
         }},
        {"push to a retired queue",
         [](auto &old, auto &) {
             int item = 7;
             old.push(1, item);
         }},
        {"put back to a retired queue",
         [](auto &old, auto &) {
             std::vector<Item> items{{1, 7}};
             old.giveBack(items, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InboundQueue<int> old;
        InboundQueue<int> next;
        old.retireInto(next);
        Sleeper sleeper(next);
        // Asleep before the item comes: the wake-up is what is tested.
        ASSERT_EQ(sleeper.taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        c.deliver(old, next);
        ASSERT_EQ(sleeper.taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(sleeper.taken.get(), (std::vector<Item>{{1, 7}}));
        // And the next push after it wakes it again.
        Sleeper again(next);
        int item = 8;
        next.push(0, item);
        ASSERT_EQ(again.taken.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(again.taken.get(), (std::vector<Item>{{0, 8}}));
    }
}

// What runs, in order, from any thread.
class Journal
{
public:
    std::function<void(State *)> entry(std::string name)
    {
        return [this, name](State *) {
            std::lock_guard guard(m_mutex);
            m_names.push_back(name);
        };
    }
    std::vector<std::string> names()
    {
        std::lock_guard guard(m_mutex);
        return m_names;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_names;
};

// Work behind a call stuck in native code goes on with the next engine when
// a restart gives the stuck one up: at once, before work posted after the
// restart, and once, also after the stuck call has returned; later posts
// still run. The work may be queued still, or taken by the stuck engine's
// thread for the same run as the stuck call.
TEST(LuaGivenUpWork, GoesOnWithTheNextEngineAtOnceInOrderAndOnce)
{
    for (const bool sameRun : {false, true}) {
        SCOPED_TRACE(sameRun ? "taken for the stuck call's run" : "queued behind the stuck call");
        State state(State::allLibraries, true);
        Reports reports(state);
        Journal journal;
        std::promise<void> entered;
        std::future<void> stuckEntered = entered.get_future();
        std::promise<void> release;
        auto stuck = [&entered, released = release.get_future().share()](State *) {
            entered.set_value();
            released.wait();
        };
        if (sameRun) {
            // The Lua thread takes the first and waits for the lock: what is
            // queued by then is taken for the run that follows it.
            state.lock();
            state.postDetached(journal.entry("first"));
            state.postDetached(stuck);
            for (const char *name : {"one", "two", "three"})
                state.postDetached(journal.entry(name));
            state.unlock();
            stuckEntered.wait();
        } else {
            state.postDetached(stuck);
            stuckEntered.wait();
            for (const char *name : {"one", "two", "three"})
                state.postDetached(journal.entry(name));
        }
        state.restart();
        EXPECT_EQ(state.stopping().stopping, 1u);
        std::future<bool> after = state.post(journal.entry("after"));
        ASSERT_TRUE(ready(after));
        std::vector<std::string> expected{"one", "two", "three", "after"};
        if (sameRun)
            expected.insert(expected.begin(), "first");
        EXPECT_EQ(journal.names(), expected);

        release.set_value();
        ASSERT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
        std::future<bool> later = state.post(journal.entry("later"));
        ASSERT_TRUE(ready(later));
        expected.push_back("later");
        EXPECT_EQ(journal.names(), expected);
    }
}

} // namespace
} // namespace vnlua::test

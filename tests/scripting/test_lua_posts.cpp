// Work posted to the Lua thread without a future, beside work that is waited
// for: queued work runs one message after another under one hold of the
// State lock, yet each message keeps its own result, its own error report and
// a clean stack.

#include "lua_test_support.h"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vnlua::test {
namespace {

// Holds the Lua thread until opened, so that what is posted meanwhile waits
// in the queue and runs as one run of messages.
class Gate
{
public:
    explicit Gate(State &state)
    {
        state.executeDetached([opened = m_opened.get_future().share()] { opened.wait(); });
    }
    ~Gate() { open(); }
    void open()
    {
        if (!m_isOpen)
            m_opened.set_value();
        m_isOpen = true;
    }

private:
    std::promise<void> m_opened;
    bool m_isOpen = false;
};

TEST(LuaPosts, QueuedWorkKeepsEachResultErrorAndStack)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    std::vector<int> ran;
    int heightBefore = -1;
    int heightAfter = -1;
    std::future<bool> first, thrown, raised, leftValues, last;
    {
        Gate gate(state);
        state.postDetached([&](State *s) {
            heightBefore = lua_gettop(s->luaState());
            ran.push_back(1);
        });
        first = state.execute([&] { ran.push_back(2); });
        thrown = state.post([](State *) { throw std::runtime_error("thrown"); });
        state.executeDetached([&] { ran.push_back(3); });
        raised = state.post([](State *s) {
            lua_pushstring(s->luaState(), "raised");
            lua_error(s->luaState());
        });
        state.postDetached([](State *) { throw std::runtime_error("nobody waits"); });
        leftValues = state.post([&](State *s) {
            lua_State *L = s->luaState();
            lua_pushinteger(L, 1);
            lua_pushinteger(L, 2);
            ran.push_back(4);
        });
        last = state.post([&](State *s) {
            heightAfter = lua_gettop(s->luaState());
            ran.push_back(5);
        });
    }
    for (std::future<bool> *future : {&first, &thrown, &raised, &leftValues, &last})
        ASSERT_TRUE(ready(*future));
    EXPECT_TRUE(first.get());
    EXPECT_FALSE(thrown.get());
    EXPECT_FALSE(raised.get());
    EXPECT_TRUE(leftValues.get());
    EXPECT_TRUE(last.get());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(heightAfter, heightBefore);
    ASSERT_TRUE(reports.waitErrors(3));
    std::vector<std::string> errors;
    for (const Reports::Error &error : reports.errors())
        errors.push_back(error.text);
    EXPECT_EQ(errors, (std::vector<std::string>{"thrown", "raised", "nobody waits"}));
}

TEST(LuaPosts, WorkAfterARestartInTheSameRunMeetsTheNewEngine)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    lua_State *before = nullptr;
    lua_State *after = nullptr;
    bool oldGlobalSeen = true;
    std::future<bool> done;
    {
        Gate gate(state);
        state.postDetached([&](State *s) {
            before = s->luaState();
            lua_pushinteger(before, 1);
            lua_setglobal(before, "old");
        });
        state.postDetached([](State *s) { s->restart(); });
        done = state.post([&](State *s) {
            after = s->luaState();
            lua_getglobal(after, "old");
            oldGlobalSeen = !lua_isnil(after, -1);
            lua_pop(after, 1);
        });
    }
    ASSERT_TRUE(ready(done));
    EXPECT_TRUE(done.get());
    EXPECT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_FALSE(oldGlobalSeen);
    EXPECT_TRUE(reports.errors().empty());
}

TEST(LuaPosts, WithoutALuaThreadDetachedWorkRunsAtOnce)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    bool ran = false;
    state.postDetached([&](State *s) { ran = s->luaState() != nullptr; });
    EXPECT_TRUE(ran);
    state.executeDetached([] { throw std::runtime_error("at once"); });
    EXPECT_EQ(reports.lastError(), "at once");
    EXPECT_THROW(state.executeDetached({}), std::bad_function_call);

    State threaded(State::allLibraries, true);
    Reports threadedReports(threaded);
    threaded.executeDetached({});
    ASSERT_TRUE(threadedReports.waitErrors(1));
    std::future<bool> next = threaded.execute([] {});
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
}

TEST(LuaPosts, DetachedWorkQueuedWhileClosedRunsAfterRestartAndIsDroppedWithTheState)
{
    auto state = std::make_unique<State>(State::allLibraries, true);
    state->close();
    auto ran = std::make_shared<std::atomic<int>>(0);
    state->executeDetached([ran] { ++*ran; });
    state->restart();
    std::future<bool> behind = state->execute([] {});
    ASSERT_TRUE(ready(behind));
    EXPECT_EQ(ran->load(), 1);

    state->close();
    state->executeDetached([ran] { ++*ran; });
    state.reset();
    EXPECT_EQ(ran.use_count(), 1);
    EXPECT_EQ(ran->load(), 1);
}

// A flood larger than the queue keeps room for, posted by two threads while
// the Lua thread is held, then let go while they go on posting and while a
// third thread keeps wanting the State lock (so runs end early and give back
// what they took): each thread's posts run in its order, and the calls that
// are waited for amid them get each its own result.
TEST(LuaPosts, AFloodKeepsItsOrderAndWaitedCallsTheirOwnResults)
{
    constexpr int producers = 2;
    constexpr int perProducer = 20000;
    constexpr int waitedEvery = 997;
    State state(State::allLibraries, true);
    Reports reports(state);
    std::vector<int> seen[producers];
    std::vector<std::pair<int, std::future<bool>>> waited[producers];
    std::atomic<int> posted{0};
    std::atomic<bool> flooding{true};
    std::vector<std::thread> threads;
    {
        Gate gate(state);
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < perProducer; ++i) {
                    if (i % waitedEvery == 0) {
                        // Even ones succeed, odd ones fail: a mixed-up result shows.
                        const bool fails = (i / waitedEvery) % 2 != 0;
                        waited[p].emplace_back(i, state.post([&seen, p, i, fails](State *) {
                            seen[p].push_back(i);
                            if (fails)
                                throw std::runtime_error("waited call " + std::to_string(i));
                        }));
                    } else {
                        state.postDetached([&seen, p, i](State *) { seen[p].push_back(i); });
                    }
                    ++posted;
                }
            });
        }
        while (posted < perProducer)
            std::this_thread::yield();
    }
    threads.emplace_back([&] {
        while (flooding) {
            state.lock();
            state.unlock();
        }
    });
    for (int p = 0; p < producers; ++p)
        threads[std::size_t(p)].join();
    for (int p = 0; p < producers; ++p) {
        for (auto &[i, future] : waited[p]) {
            ASSERT_TRUE(ready(future)) << "waited call " << i;
            EXPECT_EQ(future.get(), (i / waitedEvery) % 2 == 0) << "waited call " << i;
        }
    }
    std::future<bool> behind = state.execute([] {});
    ASSERT_TRUE(ready(behind));
    flooding = false;
    threads.back().join();
    for (int p = 0; p < producers; ++p) {
        ASSERT_EQ(seen[p].size(), std::size_t(perProducer));
        for (int i = 0; i < perProducer; ++i)
            ASSERT_EQ(seen[p][std::size_t(i)], i) << "thread " << p;
    }
    // After the flood the queue runs the next burst as before.
    std::vector<int> after;
    for (int i = 0; i < 100; ++i)
        state.postDetached([&after, i](State *) { after.push_back(i); });
    std::future<bool> last = state.execute([] {});
    ASSERT_TRUE(ready(last));
    ASSERT_EQ(after.size(), 100U);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(after[std::size_t(i)], i);
}

// Posts that race restarts from another thread each either run or are
// dropped (a waited one then breaks its promise); none reaches a part of the
// State that has been let go, and work posted after the last restart runs.
TEST(LuaPosts, PostsBesideRestartsRunOrAreDropped)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    std::atomic<bool> posting{true};
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<bool>> futures[2];
    std::vector<std::thread> threads;
    for (int p = 0; p < 2; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; posting || i < 100; ++i) {
                if (i % 50 == 0)
                    futures[p].push_back(state.post([ran](State *) { ++*ran; }));
                else
                    state.postDetached([ran](State *) { ++*ran; });
            }
        });
    }
    for (int i = 0; i < 5; ++i)
        state.restart();
    posting = false;
    for (std::thread &thread : threads)
        thread.join();
    for (auto &list : futures) {
        for (std::future<bool> &future : list) {
            ASSERT_TRUE(ready(future));
            try {
                EXPECT_TRUE(future.get());
            } catch (const std::future_error &error) {
                EXPECT_EQ(error.code(), std::future_errc::broken_promise);
            }
        }
    }
    const int before = ran->load();
    std::future<bool> next = state.post([ran](State *) { ++*ran; });
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
    EXPECT_GT(ran->load(), before);
}

} // namespace
} // namespace vnlua::test

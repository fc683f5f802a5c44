#include "luabind/timer_lib.h"
#include "native_hold.h"

#include "scripting/lua_state.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the scripts note with note(text), from the Lua thread.
class Notes
{
public:
    void add(std::string text)
    {
        std::lock_guard guard(m_mutex);
        m_notes.push_back(std::move(text));
        m_changed.notify_all();
    }
    // Waits (bounded) until text has been noted count times.
    bool waitFor(const std::string &text, int count = 1)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return countLocked(text) >= count; });
    }
    int count(const std::string &text)
    {
        std::lock_guard guard(m_mutex);
        return countLocked(text);
    }
    std::vector<std::string> all()
    {
        std::lock_guard guard(m_mutex);
        return m_notes;
    }

private:
    int countLocked(const std::string &text) const
    {
        return static_cast<int>(std::count(m_notes.begin(), m_notes.end(), text));
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_notes;
};

Notes *currentNotes = nullptr;

int note(lua_State *L)
{
    currentNotes->add(luaL_checkstring(L, 1));
    return 0;
}

int nowMs(lua_State *L)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    lua_pushnumber(L, std::chrono::duration<double, std::milli>(now).count());
    return 1;
}

int taskCount()
{
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Polls the thread count until it passes the check, within a bound.
template <class Check> bool tasksUntil(Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!check(taskCount())) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool tasksBecome(int expected)
{
    return tasksUntil([expected](int count) { return count == expected; });
}

// A thread told to end leaves at its next slice, which a busy machine may
// put off: what piles up never leaves. At most, not exactly: run in one
// process after another test, the count taken before may hold a thread of
// that test on its way out.
bool tasksSettleAtMost(int bound)
{
    return tasksUntil([bound](int count) { return count <= bound; });
}

// The threads now, counted after one thread has come and gone: a runtime
// that starts a helper thread of its own with the process's first thread (a
// sanitizer does) has it by then, and it stays for good.
int taskCountWithRuntimeThreads()
{
    std::thread([] {}).join();
    return taskCount();
}

// A threaded State with the "timer" module registered as the script pane
// registers it, and note() and now() for the scripts.
class TimerTest : public ::testing::Test
{
protected:
    TimerTest()
        : state(vnlua::State::allLibraries, true)
    {
        currentNotes = &notes;
        state.setErrorHandler([this](int, std::string text, std::exception_ptr) {
            std::lock_guard guard(errorMutex);
            errors.push_back(std::move(text));
        });
        install();
    }
    // The work the fixture posted uses the fixture: it ends before the fixture
    // does, however long a loaded machine makes it take.
    ~TimerTest() override
    {
        for (std::shared_future<bool> &work : posted)
            work.wait();
        state.close();
        // The closed engine is freed by threads of its own, and timer
        // threads leave in their own time; the next test counts threads.
        EXPECT_TRUE(closedEnginesEnd());
        EXPECT_TRUE(tasksSettleAtMost(threadsAtStart)) << taskCount() << " threads, " << threadsAtStart
                                                       << " at the start";
    }

    // Waits (bounded) until no engine this State closed or gave up runs.
    // Engines are freed one after another; twenty of them with a hundred
    // timers each take long on a loaded machine under a sanitizer.
    bool closedEnginesEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (vnlua::State::Stopping left = state.stopping(); left.stopping + left.givenUp + left.closing > 0;
             left = state.stopping()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    void install()
    {
        auto *library = new vnluabind::TimerLib();
        library->addConstructor("create", &vnluabind::TimerLib::create);
        std::future<bool> added = state.addLib(library);
        EXPECT_EQ(added.wait_for(20s), std::future_status::ready);
        std::shared_future<bool> globals = state
                                               .execute([this] {
                                                   lua_State *L = state.luaState();
                                                   lua_register(L, "note", note);
                                                   lua_register(L, "now", nowMs);
                                                   lua_pushinteger(L, 0);
                                                   lua_setglobal(L, "n");
                                               })
                                               .share();
        posted.push_back(globals);
        EXPECT_EQ(globals.wait_for(20s), std::future_status::ready);
    }

    // Runs a chunk on the Lua thread and waits for it.
    void run(const std::string &source, std::chrono::seconds bound = 20s)
    {
        std::shared_future<bool> done = state
                                            .execute([this, source] {
                                                EXPECT_TRUE(state.runString(source.c_str())) << source << "\n"
                                                                                             << lastError();
                                            })
                                            .share();
        posted.push_back(done);
        ASSERT_EQ(done.wait_for(bound), std::future_status::ready);
    }

    // Starts a single-shot timer that notes name after ms, and waits for it:
    // the clock of "did not fire" checks.
    void waitClock(int ms, const std::string &name = "clock")
    {
        run("local c = timer.create() c.register('timeout', function() note('" + name + "') end) c.start(" +
            std::to_string(ms) + ") clocks = clocks or {} clocks[#clocks + 1] = c");
        ASSERT_TRUE(notes.waitFor(name));
    }

    std::string lastError()
    {
        std::lock_guard guard(errorMutex);
        return errors.empty() ? std::string() : errors.back();
    }
    size_t errorCount()
    {
        std::lock_guard guard(errorMutex);
        return errors.size();
    }

    Notes notes;
    std::mutex errorMutex;
    // Before the State's thread: what the test leaves must be gone when it
    // ends, or the next test in this process counts it.
    const int threadsAtStart = taskCountWithRuntimeThreads();
    std::vector<std::string> errors;
    vnlua::State state;
    std::vector<std::shared_future<bool>> posted;
};

TEST_F(TimerTest, SingleShotFiresOnce)
{
    run("timer = require 'timer' t = timer.create() t.register('timeout', function() note('t') end) "
        "u = timer() u.register('timeout', function() note('u') end) "
        "t.start(50) u.start(50, true)");
    ASSERT_TRUE(notes.waitFor("t"));
    ASSERT_TRUE(notes.waitFor("u"));
    waitClock(200);
    EXPECT_EQ(notes.count("t"), 1);
    EXPECT_EQ(notes.count("u"), 1);
    EXPECT_EQ(errorCount(), 0u) << lastError();
}

TEST_F(TimerTest, PeriodicFiresUntilStopped)
{
    run("timer = require 'timer' t = timer.create() t.register('timeout', function() note('t') end) "
        "s = timer.create() s.register('timeout', function() note('s') end) "
        "t.start(50, 1) s.start(20, '1')");
    ASSERT_TRUE(notes.waitFor("t", 3));
    ASSERT_TRUE(notes.waitFor("s", 3));
    run("t.stop() s.stop() note('stopped')");
    const int atStop = notes.count("t");
    const int sAtStop = notes.count("s");
    waitClock(200);
    // A job already queued when the stop came may still run.
    EXPECT_LE(notes.count("t"), atStop + 1);
    EXPECT_LE(notes.count("s"), sAtStop + 1);
}

TEST_F(TimerTest, StopRightAfterStartPreventsTheCall)
{
    run("timer = require 'timer' t = timer.create() t.register('timeout', function() note('t') end) "
        "t.start(50) t.stop()");
    waitClock(200);
    EXPECT_EQ(notes.count("t"), 0);
}

TEST_F(TimerTest, TimeoutFunctionsRunInRegistrationOrder)
{
    run("timer = require 'timer' t = timer.create() "
        "t.register('timeout', function() note('first') end).register('timeout', function() note('second') "
        "end) "
        "empty = timer.create() empty.start(10) t.start(10)");
    ASSERT_TRUE(notes.waitFor("second"));
    waitClock(100);
    const std::vector<std::string> all = notes.all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "first");
    EXPECT_EQ(all[1], "second");
    EXPECT_EQ(errorCount(), 0u) << lastError();
}

TEST_F(TimerTest, AStartReplacesTheRunningThreadAndStopEndsIt)
{
    run("timer = require 'timer' t = timer.create()");
    const int before = taskCount();
    run("t.start(600000, 1) t.start(600000, 1) t.start(600000)");
    EXPECT_TRUE(tasksBecome(before + 1));
    run("t.stop()");
    EXPECT_TRUE(tasksSettleAtMost(before));
}

// Restarting a timer from its own timeout function, as fast as it fires, a
// few hundred times: the process keeps its number of threads throughout.
TEST_F(TimerTest, RestartedInItsCallbackKeepsOneThread)
{
    run("timer = require 'timer' restarts = 0 t = timer.create() "
        "t.register('timeout', function() restarts = restarts + 1 "
        "if restarts % 100 == 0 then note('hundred') end t.start(0, 1) end)");
    const int before = taskCount();
    run("t.start(0, 1)");
    int fewest = before;
    for (int hundreds = 1; hundreds <= 3; ++hundreds) {
        ASSERT_TRUE(notes.waitFor("hundred", hundreds));
        fewest = std::min(fewest, taskCount());
        // While it keeps restarting: its one thread, and a moment the next
        // one's beside it.
        EXPECT_TRUE(tasksSettleAtMost(before + 2)) << "after " << hundreds * 100 << " restarts";
    }
    run("t.stop()");
    EXPECT_GE(fewest, before - 2);
    EXPECT_TRUE(tasksSettleAtMost(before));
}

TEST_F(TimerTest, ACollectedTimerStopsFiring)
{
    run("timer = require 'timer' do local t = timer.create() t.register('timeout', function() note('g') end) "
        "t.start(5, 1) end");
    ASSERT_TRUE(notes.waitFor("g", 2));
    run("collectgarbage() collectgarbage() note('collected')");
    const int atCollection = notes.count("g");
    waitClock(100);
    EXPECT_EQ(notes.count("g"), atCollection);

    // Collecting a timer waiting out a long interval wakes its thread at once.
    // Anything well under the interval proves the wake.
    run("do local t = timer.create() t.start(600000, 1) end collectgarbage() collectgarbage()");
}

TEST_F(TimerTest, AZeroPeriodKeepsOneJobAndAMillisecondPace)
{
    run("timer = require 'timer' t = timer.create() t.register('timeout', function() n = n + 1 end) "
        "started = now() t.start(0, 1)");
    // Console lines are still served while the timer runs.
    state.doString("note('served')");
    ASSERT_TRUE(notes.waitFor("served"));
    run("c = timer.create() c.register('timeout', function() "
        "counted, elapsed = n, now() - started note('measured') end) c.start(200)");
    ASSERT_TRUE(notes.waitFor("measured"));
    auto figures = std::make_shared<std::pair<double, double>>();
    std::shared_future<bool> read = state
                                        .execute([this, figures] {
                                            lua_State *L = state.luaState();
                                            lua_getglobal(L, "counted");
                                            lua_getglobal(L, "elapsed");
                                            figures->first = lua_tonumber(L, -2);
                                            figures->second = lua_tonumber(L, -1);
                                            lua_pop(L, 2);
                                        })
                                        .share();
    posted.push_back(read);
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    const auto [counted, elapsed] = *figures;
    EXPECT_GT(counted, 0);
    EXPECT_LE(counted, elapsed + 5) << "fired " << counted << " times in " << elapsed << " ms";

    // After the stop at most the one queued job runs.
    run("t.stop() atStop = n");
    waitClock(50);
    run("note(tostring(n - atStop))");
    const std::vector<std::string> all = notes.all();
    EXPECT_TRUE(all.back() == "0" || all.back() == "1") << all.back();
}

struct IntervalCase
{
    const char *name;
    const char *arguments;
    const char *error; // in the message, or nullptr when the call succeeds
};

const IntervalCase intervalCases[] = {
    {"NegativeMeansZero", "-5", nullptr},
    {"HugeNegativeMeansZero", "-1e12", nullptr},
    {"TooLong", "1e12", "interval out of range"},
    {"JustTooLong", "2147483648", "interval out of range"},
    {"NaN", "0/0", "interval out of range"},
    {"Infinity", "math.huge", "interval out of range"},
    {"MinusInfinity", "-math.huge", "interval out of range"},
    {"Text", "'x'", "number expected, got string"},
    {"Missing", "", "number expected, got no value"},
};

class TimerIntervals : public TimerTest, public ::testing::WithParamInterface<IntervalCase>
{
};

TEST_P(TimerIntervals, AreCheckedOnPositionTwo)
{
    const IntervalCase &c = GetParam();
    run(std::string(
            "timer = require 'timer' t = timer.create() t.register('timeout', function() note('t') end) "
            "good, message = pcall(t.start") +
        (*c.arguments ? ", " : "") + c.arguments + ") note(good and 'ok' or message)");
    const std::vector<std::string> all = notes.all();
    ASSERT_FALSE(all.empty());
    if (!c.error) {
        EXPECT_EQ(all.front(), "ok");
        EXPECT_TRUE(notes.waitFor("t"));
        return;
    }
    EXPECT_NE(all.front().find("bad argument #2"), std::string::npos) << all.front();
    EXPECT_NE(all.front().find(c.error), std::string::npos) << all.front();
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerIntervals, ::testing::ValuesIn(intervalCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A script starting ten thousand long timers: the engine runs the cap of
// them and refuses the rest with a clear error, so the process keeps a
// bounded number of threads; a timer that stops or whose single shot fired
// gives its place back, restarting a running one takes none, and a restart
// of the State ends the lot.
TEST_F(TimerTest, RunningTimersAreCapped)
{
    run("timer = require 'timer'");
    const int before = taskCount();
    // Heavy under ThreadSanitizer: the bound only catches a chunk that never ends.
    run("keep, refused = {}, 0 "
        "for i = 1, 10000 do keep[i] = timer.create() local ok, message = pcall(keep[i].start, 600000, 1) "
        "if not ok then refused = refused + 1 first = first or message end end "
        "note(tostring(refused)) note(first)",
        300s);
    const std::vector<std::string> counted = notes.all();
    ASSERT_EQ(counted.size(), 2u);
    EXPECT_EQ(counted[0], std::to_string(10000 - vnluabind::TimerBind::maxRunning));
    EXPECT_NE(counted[1].find("too many running timers: at most 256 run at once"), std::string::npos)
        << counted[1];
    EXPECT_LE(taskCount(), before + vnluabind::TimerBind::maxRunning);

    run("assert(not pcall(keep[300].start, 1, 1)) keep[1].stop() assert(pcall(keep[300].start, 600000, 1)) "
        "assert(not pcall(keep[301].start, 600000)) assert(pcall(keep[2].start, 600000)) "
        "keep[3].register('timeout', function() note('fired') end) keep[3].start(1)");
    ASSERT_TRUE(notes.waitFor("fired"));
    run("assert(pcall(keep[301].start, 600000, 1)) assert(not pcall(keep[302].start, 600000, 1)) "
        "note('replaced')");
    EXPECT_TRUE(notes.waitFor("replaced"));
    EXPECT_EQ(errorCount(), 0u) << lastError();

    const auto start = std::chrono::steady_clock::now();
    state.restart();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("restartWithCappedTimersMs", static_cast<int>(took.count()));
    EXPECT_TRUE(tasksSettleAtMost(before));
    // The new engine counts from nothing.
    install();
    run("timer = require 'timer' keep = {} for i = 1, 256 do keep[i] = timer.create() keep[i].start(600000, "
        "1) end "
        "note('full again')");
    EXPECT_TRUE(notes.waitFor("full again"));
}

TEST_F(TimerTest, RestartEndsRunningTimers)
{
    run("timer = require 'timer'");
    const int before = taskCount();
    run("keep = {} for i = 1, 50 do keep[i] = timer.create() keep[i].start(600000, 1) end");
    EXPECT_EQ(taskCount(), before + 50);
    const auto start = std::chrono::steady_clock::now();
    state.restart();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("restartWithRunningTimersMs", static_cast<int>(took.count()));
    EXPECT_TRUE(tasksSettleAtMost(before));
    install();
    run("t = require('timer').create() t.register('timeout', function() note('again') end) t.start(1)");
    EXPECT_TRUE(notes.waitFor("again"));
}

} // namespace

// A script stuck where the stop cannot reach it, with running timers: its
// engine is given up, and its timers end their threads instead of keeping
// one each for as long as the stuck thread lives.
TEST_F(TimerTest, AGivenUpEngineKeepsNoTimerThreads)
{
    run("timer = require 'timer'");
    const int before = taskCount();
    NativeHold stuck;
    NativeHold::current = &stuck;
    run("ticking = {} for i = 1, 20 do ticking[i] = timer.create() "
        "ticking[i].register('timeout', function() end) ticking[i].start(20, 1) end");
    EXPECT_TRUE(tasksBecome(before + 20));
    std::shared_future<bool> held = state
                                        .execute([this] {
                                            lua_register(state.luaState(), "hold", &NativeHold::hold);
                                            state.runString("hold()");
                                        })
                                        .share();
    posted.push_back(held);
    ASSERT_TRUE(stuck.waitEntered(20s));
    state.restart();
    // Left: the stuck thread, and for a while the watcher of engines that
    // are stopping.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (taskCount() > before + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_LE(taskCount(), before + 2);

    stuck.release();
    // The stuck work has left the hold before the hold goes with this test.
    ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(tasksSettleAtMost(before));
    // The hold lives until its thread has left it.
    EXPECT_TRUE(closedEnginesEnd());
    NativeHold::current = nullptr;
}

// Reset after reset of a stuck script with many long timers: each given-up
// engine keeps its one stuck thread, never a thread per timer until its
// interval ends.
TEST_F(TimerTest, GivenUpEnginesEndTheirLongTimersAtOnce)
{
    run("timer = require 'timer'");
    const int before = taskCount();
    constexpr int rounds = 20;
    std::vector<std::unique_ptr<NativeHold>> holds;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0)
            install();
        holds.push_back(std::make_unique<NativeHold>());
        NativeHold::current = holds.back().get();
        run("timer = require 'timer' long = {} for i = 1, 100 do long[i] = timer.create() "
            "long[i].register('timeout', function() end) long[i].start(600000, 1) end");
        state.execute([this] {
            lua_register(state.luaState(), "hold", &NativeHold::hold);
            state.runString("hold()");
        });
        ASSERT_TRUE(holds.back()->waitEntered(20s));
        state.restart();
    }
    // One stuck thread per given-up engine, the new engine's Lua thread in
    // place of the first one's, and the watcher of engines that stop.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (taskCount() > before + rounds + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_LE(taskCount(), before + rounds + 1);

    for (const auto &hold : holds)
        hold->release();
    EXPECT_TRUE(tasksSettleAtMost(before));
    // The holds live until their threads have left them.
    EXPECT_TRUE(closedEnginesEnd());
    NativeHold::current = nullptr;
}

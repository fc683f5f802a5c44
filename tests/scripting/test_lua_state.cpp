/*
 * Exercises a State from the outside, through the handlers that Reports installs, the futures that
 * post and execute return, and values read back from Lua globals. A State built with true queues
 * its work for a Lua thread, so those tests wait for a print, an error or a future before they
 * check anything. One built with false runs the work inside the call, and its result can be
 * checked on the next line. Later groups restart, close or destroy the State while work is queued,
 * while a script loops without end or while native code blocks, then prove that a fresh engine
 * answers. The last groups cover os.exit, the link from a lua_State back to its State, threads and
 * memory left by restarts, and the pairs and ipairs metamethods.
 */
#include "lua_test_support.h"

#include "scripting/lua_entry.h"

#include "platform/sanitizers.h"
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include "base/event_count.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <unistd.h>

using namespace vnlua;
using namespace vnlua::test;

namespace {

// One console line with the single report it must produce. In the SyntaxError row printed is false
// and startOnly is true, so the error text has to begin with [string ""]:1: and the engine's
// wording after it is left open.
struct LineCase
{
    const char *name;
    const char *source;
    bool printed;         // the expected text reaches the print handler, else the error handler
    const char *expected; // whole text, or its start when startOnly
    bool startOnly;
    bool traceback; // an error text followed by "stack traceback:"
};

// The rows pair each kind of outcome with its handler. A syntax error is found before anything
// runs, so it carries no traceback. A number or numeric string raised at level 0 arrives as the
// bare text error?, while error(42) at the default level has become a string with a position and
// is reported like any other message.
const LineCase lineCases[] = {
    {"SyntaxError", "x = = 1", false, "[string \"\"]:1:", true, false},
    {"PrintValues", "print(nil, true, 3)", true, "nil\ttrue\t3", false, false},
    {"PrintNothing", "print()", true, "", false, false},
    {"ToStringNotString", "print(setmetatable({}, {__tostring = function() return {} end}))", false,
     "[string \"\"]:1: 'tostring' must return a string to 'print'", true, true},
    // The engine's error() puts the position before a number raised at level
    // 1, so only a bare number reaches the handler as one.
    {"NumberError", "error(42, 0)", false, "error?", false, false},
    {"NumericStringError", "error('17', 0)", false, "error?", false, false},
    {"NumberWithPosition", "error(42)", false, "[string \"\"]:1: 42\nstack traceback:", true, true},
    {"StringError", "error('x')", false, "[string \"\"]:1: x\nstack traceback:", true, true},
};

class ConsoleLines : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(ConsoleLines, ReachTheirHandlerFromTheLuaThread)
{
    // The State has its own Lua thread, so doString returns true for the failing rows as well: the
    // result says that the line was queued, not that it ran well. The outcome has to be awaited
    // through the handlers.
    const LineCase &c = GetParam();
    State state(State::allLibraries, true);
    Reports reports(state);
    EXPECT_TRUE(state.doString(c.source));
    if (c.printed) {
        ASSERT_TRUE(reports.waitPrints(1));
        EXPECT_EQ(reports.lastPrint(), c.expected);
        return;
    }
    ASSERT_TRUE(reports.waitErrors(1));
    const Reports::Error error = reports.errors().front();
    // An error raised by Lua itself comes with code 0 and no C++ exception. Work that throws a C++
    // exception has the exception attached to its report as well.
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(error.exception);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // that the text begins with the expected one.
    if (c.startOnly)
        EXPECT_EQ(error.text.rfind(c.expected, 0), 0u) << error.text;
    else
        EXPECT_EQ(error.text, c.expected);
    EXPECT_EQ(error.text.find("stack traceback:") != std::string::npos, c.traceback) << error.text;
}

INSTANTIATE_TEST_SUITE_P(Lines, ConsoleLines, ::testing::ValuesIn(lineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A long message is joined to its traceback outside the engine: the text is
// the one a short message gets, message for message.
TEST(LuaState, ALongErrorReadsAsAShortOne)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    const std::string source = "local function f(m) error(m) end\nf(";
    const std::string longMessage(100000, 'y');
    ASSERT_TRUE(state.doString((source + "'x')").c_str()));
    ASSERT_TRUE(state.doString((source + "string.rep('y', 100000))").c_str()));
    ASSERT_TRUE(reports.waitErrors(2));
    const std::string shortText = reports.errors()[0].text;
    const std::string longText = reports.errors()[1].text;
    const std::string position = "[string \"\"]:1: ";
    ASSERT_EQ(shortText.rfind(position + "x\nstack traceback:", 0), 0u) << shortText;
    // The position text is 15 characters long, so substr(16) drops it together with the one-letter
    // message x and begins at the newline before the traceback. Putting the 100000 letters in that
    // place must give the long report exactly.
    EXPECT_EQ(longText, position + longMessage + shortText.substr(position.size() + 1));
}

TEST(LuaState, UnthreadedLinesRunAtOnceAndReportFailure)
{
    // Without a Lua thread doString gives the outcome itself: false for the syntax error, whose
    // report has already arrived when the call returns, and true for the assignment.
    State state(State::allLibraries, false);
    Reports reports(state);
    EXPECT_FALSE(state.doString("x = = 1"));
    EXPECT_EQ(reports.errors().size(), 1u);
    EXPECT_TRUE(state.doString("y = 5"));
    EXPECT_EQ(globalText(state, "y"), "5");

    bool ran = false;
    std::future<bool> done = state.execute([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(done.get());
    // An empty function throws at the caller here, because the work runs inside the call. On a
    // State with a Lua thread the same mistake shows as a future that yields false.
    EXPECT_THROW(state.execute({}), std::bad_function_call);
}

TEST(LuaState, CoroutineErrorThroughResumeHasNoTraceback)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    state.protect([&](lua_State *L) {
        // The new coroutine sits on L's stack, which keeps it from being collected between the two
        // resumes. The pop at the end lets it go and restores the stack height.
        lua_State *coroutine = lua_newthread(L);
        ASSERT_EQ(luaL_loadstring(coroutine, "coroutine.yield() error('boom')"), 0);
        // The first resume stops at the yield and must report nothing. The second runs on into
        // error, and State::resume passes the message to the error handler. luaL_loadstring uses
        // the source as the chunk name, which is why the expected text quotes the whole line.
        state.resume(coroutine, 0);
        EXPECT_TRUE(reports.errors().empty());
        state.resume(coroutine, 0);
        lua_pop(L, 1);
    });
    ASSERT_EQ(reports.errors().size(), 1u);
    EXPECT_EQ(reports.lastError(), "[string \"coroutine.yield() error('boom')\"]:1: boom");
}

TEST(LuaState, LibraryMaskAndRestart)
{
    // With a mask of 0 the bit table is still there, but the base functions and the other
    // libraries tried here are not.
    State state(0, false);
    auto globalType = [&](const char *name) {
        return readGlobal(state, name,
                          [](lua_State *L, int index) { return L ? lua_type(L, index) : LUA_TNONE; });
    };
    EXPECT_EQ(globalType("bit"), LUA_TTABLE);
    for (const char *absent : {"print", "pairs", "string", "package"})
        EXPECT_EQ(globalType(absent), LUA_TNIL) << absent;

    // A restart opens the full set of libraries, whatever mask the State was built with, so the
    // names that were nil before now have their tables and functions.
    state.restart();
    for (const char *table :
         {"package", "string", "table", "math", "io", "os", "debug", "jit", "bit", "coroutine"})
        EXPECT_EQ(globalType(table), LUA_TTABLE) << table;
    EXPECT_EQ(globalType("print"), LUA_TFUNCTION);

    state.close();
    // Closing a closed State does nothing, and luaState() is null from the first close until a
    // restart.
    state.close();
    EXPECT_EQ(state.luaState(), nullptr);
}

TEST(LuaState, FailedLoadKeepsTheStackHeight)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    // The lock is held from the first push to the last pop, since the test works on the raw stack
    // between calls and the height it compares must not be moved by anyone else.
    state.lock();
    lua_State *L = state.luaState();
    lua_pushinteger(L, 7);
    const int height = lua_gettop(L);
    // The second argument is the length of the source: 7 characters here and 14 for the next call.
    // An empty result means success. The error of the failed load and the three values of the good
    // one must both be gone from the stack, leaving the 7 pushed before them.
    EXPECT_NE(state.loadAndRun("x = = 1", 7), "");
    EXPECT_EQ(lua_gettop(L), height);
    EXPECT_EQ(state.loadAndRun("return 1, 2, 3", 14), "");
    EXPECT_EQ(lua_gettop(L), height);
    lua_pop(L, 1);
    state.unlock();
}

TEST(LuaState, TracebackOfTheMainState)
{
    State state(State::allLibraries, false);
    EXPECT_EQ(state.traceback("m").rfind("m\nstack traceback:", 0), 0u);
    // A State opened with the base library alone gives back an empty text, without even the
    // message that was passed in.
    State bare(State::BaseLibrary, false);
    EXPECT_EQ(bare.traceback("m"), "");
}

// --- faults -----------------------------------------------------------------

int throwingFunction(lua_State *)
{
    throw std::runtime_error("x");
}

TEST(LuaStateFaults, PostedWorkThrowingIsReportedAndTheThreadGoesOn)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    // A throw ends only the message that threw. Its future yields false instead of rethrowing, and
    // the exception goes to the error handler with its text, where it can still be rethrown with
    // its original type.
    std::future<bool> failed = state.post([](State *) { throw std::runtime_error("x"); });
    ASSERT_TRUE(ready(failed));
    EXPECT_FALSE(failed.get());
    ASSERT_TRUE(reports.waitErrors(1));
    const Reports::Error error = reports.errors().front();
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.text, "x");
    ASSERT_TRUE(error.exception);
    EXPECT_THROW(std::rethrow_exception(error.exception), std::runtime_error);

    expectNextWorkRuns(state);
}

TEST(LuaStateFaults, PostedWorkRaisingALuaErrorOutsideAnyPcall)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    // lua_error does not return: it unwinds out of the posted function with no pcall of the
    // script's own around it. The State has to catch it, turn it into a false result and a report,
    // and keep its thread running.
    std::future<bool> failed = state.post([](State *s) {
        lua_State *L = s->luaState();
        lua_pushstring(L, "raw error");
        lua_error(L);
    });
    ASSERT_TRUE(ready(failed));
    EXPECT_FALSE(failed.get());
    EXPECT_EQ(reports.lastError(), "raw error");
    std::future<bool> empty = state.execute({});
    ASSERT_TRUE(ready(empty));
    EXPECT_FALSE(empty.get());

    expectNextWorkRuns(state);
}

TEST(LuaStateFaults, HostFunctionExceptionBecomesALuaError)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    setGlobalFunction(state, "boom", entry<throwingFunction>);
    // Caught by pcall, the message is the bare text of the C++ exception. Uncaught, the same
    // failure is reported with the position of the line and a traceback.
    EXPECT_TRUE(state.doString("ok, message = pcall(boom)"));
    EXPECT_EQ(globalText(state, "message"), "x");
    EXPECT_FALSE(state.doString("boom()"));
    EXPECT_EQ(reports.lastError().rfind("[string \"\"]:1: x\nstack traceback:", 0), 0u)
        << reports.lastError();
}

TEST(LuaStateFaults, PrintHandlerExceptionBecomesALuaError)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    // Without a Lua thread the handler is called within print itself, so its exception has to
    // cross the engine as a Lua error, which the script's pcall then catches.
    state.setPrintHandler([](std::string) { throw std::runtime_error("no console"); });
    EXPECT_TRUE(state.doString("ok, message = pcall(print, 'a')"));
    EXPECT_EQ(globalText(state, "message"), "no console");
}

// --- queues -----------------------------------------------------------------

TEST(LuaStateQueues, ManyProducersKeepTheirOrder)
{
    constexpr int producers = 4;
    constexpr int perProducer = 2500;
    constexpr int lines = 100;
    State state(State::allLibraries, true);
    Reports reports(state);
    // Neither set of lists needs a lock. Each inner list of seen is filled on the Lua thread alone
    // and read after its futures are ready, while each list of futures belongs to one producer
    // until that thread is joined.
    std::vector<std::vector<int>> seen(producers);
    std::vector<std::future<bool>> futures[producers];
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i)
                futures[p].push_back(state.execute([&seen, p, i] { seen[p].push_back(i); }));
        });
    }
    // Console lines go in from this thread while the four producers post their 10000 pieces of
    // work, so the prints must keep their own order amid the others.
    for (int i = 0; i < lines; ++i)
        state.doString(("print(" + std::to_string(i) + ")").c_str());
    for (std::thread &thread : threads)
        thread.join();
    for (auto &list : futures) {
        for (std::future<bool> &future : list) {
            ASSERT_TRUE(ready(future));
            EXPECT_TRUE(future.get());
        }
    }
    for (const std::vector<int> &order : seen) {
        ASSERT_EQ(order.size(), size_t(perProducer));
        for (int i = 0; i < perProducer; ++i)
            ASSERT_EQ(order[i], i);
    }
    ASSERT_TRUE(reports.waitPrints(lines));
    const std::vector<std::string> prints = reports.prints();
    for (int i = 0; i < lines; ++i)
        EXPECT_EQ(prints[i], std::to_string(i));
}

TEST(LuaStateQueues, MessagesPostedWhileClosedRunAfterRestart)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    state.close();
    std::future<bool> work = state.execute([] {});
    state.doString("print('queued line')");
    // With no engine to run it the work stays pending, neither failed nor dropped. A wait of zero
    // merely looks at the future, which must not be ready before the restart.
    EXPECT_EQ(work.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    state.restart();
    ASSERT_TRUE(ready(work));
    EXPECT_TRUE(work.get());
    ASSERT_TRUE(reports.waitPrints(1));
    EXPECT_EQ(reports.lastPrint(), "queued line");
}

TEST(LuaStateQueues, DestroyingAClosedStateBreaksQueuedPromises)
{
    auto state = std::make_unique<State>(State::allLibraries, true);
    state->close();
    std::future<bool> work = state->execute([] {});
    // The future outlives the State. Destroying the queue destroys the promise unfulfilled, so get
    // throws broken_promise and a waiting caller does not hang.
    state.reset();
    try {
        work.get();
        FAIL() << "the future was satisfied";
    } catch (const std::future_error &error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
}

TEST(LuaStateQueues, RestartFromTheLuaThreadItself)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    // The message replaces the engine it is running on. It must still finish and yield true, and
    // the same queue must serve the next line.
    std::future<bool> restarted = state.post([](State *s) { s->restart(); });
    ASSERT_TRUE(ready(restarted));
    EXPECT_TRUE(restarted.get());
    state.doString("print('after')");
    ASSERT_TRUE(reports.waitPrints(1));
    EXPECT_EQ(reports.lastPrint(), "after");
}

// Called from a script, this queues work and then restarts the State beneath the script that is
// calling it. Upvalue 1 holds the address of the test's future, so the test must keep that future
// alive until the script has ended.
int queueAndRestart(lua_State *L)
{
    State *state = State::fromLua(L);
    // Queued while this thread holds the lock: when the Lua thread has
    // taken it already, it is waiting for the lock that the restart keeps.
    *static_cast<std::future<bool> *>(lua_touserdata(L, lua_upvalueindex(1))) = state->execute([] {});
    state->restart();
    return 0;
}

TEST(LuaStateQueues, RestartFromAScriptFileKeepsQueuedWorkForTheNewEngine)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    std::future<bool> queued;
    state.protect([&](lua_State *L) {
        lua_pushlightuserdata(L, &queued);
        lua_pushcclosure(L, queueAndRestart, 1);
        lua_setglobal(L, "queueAndRestart");
    });
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("tv-restart-" + std::to_string(getpid()) + ".lua");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before doFile opens it. The process id in the name keeps test processes running side by side
    // from sharing a script.
    std::ofstream(script) << "queueAndRestart() finished = true";
    state.doFile(script.string());
    std::filesystem::remove(script);
    ASSERT_TRUE(ready(queued));
    EXPECT_TRUE(queued.get());
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
    state.doString("print('new engine')");
    ASSERT_TRUE(reports.waitPrints(1));
    EXPECT_EQ(reports.lastPrint(), "new engine");
}

TEST(LuaStateQueues, TheLuaThreadIsNamed)
{
    State state(State::allLibraries, true);
    std::string name;
    std::future<bool> done = state.execute([&] { name = vn::platform::currentThreadName(); });
    ASSERT_TRUE(ready(done));
    EXPECT_EQ(name, "luastate");
}

// --- runaway Lua ---------------------------------------------------------------

std::mutex neverMutex;
vn::EventCount neverRung;

// Waits for something that never happens: the predicate is false for good and nothing rings the
// bell, so the wait can end only through the stop request.
int waitForStop(lua_State *L)
{
    State *state = State::fromLua(L);
    std::unique_lock lock(neverMutex);
    state->waitUnlessStopped(lock, neverRung, [] { return false; });
    return 0;
}

struct RunawayCase
{
    const char *name;
    const char *source;
    bool onOtherThread; // run as a script file on a thread of its own
};

// Each script would run for ever if left alone, and each resists the stop in another way: a pcall
// at every level that could swallow an error, a loop inside a coroutine, a thread other than the
// Lua thread, a native wait, or a script that keeps removing the debug hook.
const RunawayCase runawayCases[] = {
    {"Loop", "while true do end", false},
    {"NestedPcallLoops",
     "while true do pcall(function() while true do pcall(function() while true do end end) end end) end",
     false},
    {"LoopInCoroutine", "coroutine.resume(coroutine.create(function() while true do end end))", false},
    {"ScriptFileOnAnotherThread", "while true do end", true},
    {"NativeWait", "waitForStop() while true do end", false},
    // The compiler stays off whatever the script asks: compiled loops would
    // never see the hook.
    {"JitTurnedOnAgain", "jit.on() jit.opt.start('hotloop=1') assert(not jit.status()) while true do end",
     false},
    {"HooksClearedInALoop", "while true do debug.sethook() end", false},
};

class Runaway : public ::testing::TestWithParam<RunawayCase>
{
};

TEST_P(Runaway, RestartStopsItAndTheNewEngineRuns)
{
    const RunawayCase &c = GetParam();
    State state(State::allLibraries, true);
    Reports reports(state);
    setGlobalFunction(state, "waitForStop", entry<waitForStop>);
    const std::string source = std::string("print('started') ") + c.source;

    std::thread scriptThread;
    const std::filesystem::path script =
        std::filesystem::temp_directory_path() / ("tv-runaway-" + std::to_string(getpid()) + ".lua");
    if (c.onOtherThread) {
        std::ofstream(script) << source;
        scriptThread = std::thread([&] { state.doFile(script.string()); });
    } else {
        state.doString(source.c_str());
    }
    // The first print proves that the script is running. A restart before that could find it still
    // queued and would test nothing about stopping it.
    ASSERT_TRUE(reports.waitPrints(1));

    const auto start = std::chrono::steady_clock::now();
    state.restart();
    ::testing::Test::RecordProperty("restart_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - start)
                                                          .count()));
    // Only the script file case starts this thread. The join returns once doFile has come back, so
    // it also shows that the stop reaches a run outside the Lua thread.
    if (scriptThread.joinable())
        scriptThread.join();
    std::filesystem::remove(script);

    state.doString("print('alive')");
    // The count includes the started line from the old engine, so the second print is the one that
    // the new engine makes.
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_EQ(reports.lastPrint(), "alive");
    // The stopped run ends, and says nothing on its way out: not even that
    // it was interrupted.
    EXPECT_TRUE(eventually([&] {
        const State::Stopping left = state.stopping();
        return left.stopping + left.givenUp + left.closing == 0;
    }));
    for (const Reports::Error &error : reports.errors()) {
        EXPECT_NE(error.text, "Lua thread does not stop");
        EXPECT_EQ(error.text.find("interrupted"), std::string::npos) << error.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Runaway, ::testing::ValuesIn(runawayCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A native wait on the Lua thread ends when what it waits for is done and
// rung, at its deadline, or at a close; it says whether it was done.
TEST(LuaStateNativeWaits, EndWhenDoneAtTheDeadlineOrAtAClose)
{
    // Each ending gets a State of its own. For Done and Close the deadline is the largest time
    // point, so the clock cannot be what ends the wait, and for Deadline nobody sets done or
    // closes the State.
    enum Ending { Done, Deadline, Close };
    for (const Ending ending : {Done, Deadline, Close}) {
        SCOPED_TRACE(ending);
        State state(State::allLibraries, true);
        std::mutex mutex;
        vn::EventCount bell;
        bool done = false;
        std::promise<void> entered;
        std::promise<bool> result;
        const auto deadline = ending == Deadline
                                  ? std::chrono::steady_clock::now() + std::chrono::milliseconds(20)
                                  : std::chrono::steady_clock::time_point::max();
        state.postDetached([&](State *s) {
            // The lock is taken before entered is signalled. The test sets done under the same
            // mutex, so it cannot slip the change in between the signal and the start of the wait.
            std::unique_lock lock(mutex);
            entered.set_value();
            result.set_value(s->waitUnlessStopped(
                lock, bell, [&] { return done; }, deadline));
        });
        entered.get_future().wait();
        if (ending == Done) {
            {
                std::lock_guard guard(mutex);
                done = true;
            }
            bell.ring();
        } else if (ending == Close) {
            state.close();
        }
        // The future may be fetched after the value has been set, since the promise keeps it.
        // Waiting for it also keeps the locals that the posted work refers to alive until the wait
        // has ended.
        std::future<bool> waited = result.get_future();
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(waited.get(), ending == Done);
    }
}

// These four have static storage, so they are still there for a thread that its State has left
// behind. The mutex guards both flags: the native function sets stubbornEntered and the test sets
// stubbornRelease.
std::mutex stubbornMutex;
std::condition_variable stubbornCondition;
bool stubbornRelease = false;
bool stubbornEntered = false;

// A native wait that does not honour the stop request.
int stubbornWait(lua_State *)
{
    std::unique_lock lock(stubbornMutex);
    stubbornEntered = true;
    stubbornCondition.notify_all();
    stubbornCondition.wait(lock, [] { return stubbornRelease; });
    return 0;
}

// A thread that stays in native code past the bound is left behind with its
// engine: the State goes on with a fresh one at once.
TEST(LuaStateRunaway, AThreadThatDoesNotStopIsAbandonedAndTheStateGoesOn)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    setGlobalFunction(state, "stubbornWait", stubbornWait);
    state.doString("print('started') stubbornWait() print('not reached')");
    ASSERT_TRUE(reports.waitPrints(1));
    {
        // In the native wait, past any instruction the interrupt could stop.
        std::unique_lock lock(stubbornMutex);
        ASSERT_TRUE(
            stubbornCondition.wait_for(lock, std::chrono::seconds(20), [] { return stubbornEntered; }));
    }
    const auto start = std::chrono::steady_clock::now();
    state.restart();
    ::testing::Test::RecordProperty("restart_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - start)
                                                          .count()));
    // The restart did not wait for the thread: it returned while the old
    // engine is still held in the native wait.
    const State::Stopping left = state.stopping();
    // Whether the old engine still counts as stopping or already as given up depends on timing, so
    // the sum is checked: exactly one engine is left over.
    EXPECT_EQ(left.stopping + left.givenUp, 1u);
    ASSERT_TRUE(reports.waitErrors(1));
    EXPECT_EQ(reports.lastError(), "Lua thread does not stop");

    state.doString("print('alive')");
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_EQ(reports.lastPrint(), "alive");
    State *found = nullptr;
    // The link from a lua_State back to its owner must lead to this State in the fresh engine too,
    // although the old engine still exists.
    state.protect([&](lua_State *L) { found = State::fromLua(L); });
    EXPECT_EQ(found, &state);

    // Let go, the abandoned Lua ends at its next instruction.
    {
        std::lock_guard guard(stubbornMutex);
        stubbornRelease = true;
    }
    stubbornCondition.notify_all();
    // The abandoned engine counts as stopping until its thread is joined; its
    // interrupted run reports nothing.
    EXPECT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
    // The single error is the earlier notice that the thread does not stop. The two prints are
    // started and alive, so the script never got past stubbornWait to its last print.
    EXPECT_EQ(reports.errors().size(), 1u) << reports.lastError();
    EXPECT_EQ(reports.prints().size(), 2u);
}

// --- os.exit ---------------------------------------------------------------------

// os.exit never ends the process: it hands its code to the exit request, once
// per engine, and the script stops for good, whatever pcall is around it.
TEST(LuaStateExit, AsksTheProgramOncePerEngineAndStopsTheScript)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    EXPECT_FALSE(state.doString("os.exit(3)"));
    EXPECT_NE(reports.lastError().find("os.exit is not available to scripts"), std::string::npos);

    std::vector<int> codes;
    // The request is shared by the whole process and refers to the local codes, so it is cleared
    // again before the test ends.
    State::setExitRequest([&](int code) { codes.push_back(code); });
    EXPECT_FALSE(state.doString("os.exit(3) print('after')"));
    EXPECT_NE(reports.lastError().find("the program was asked to close"), std::string::npos);
    // The loop ends although pcall surrounds the call, and its code 4 is not handed on, because
    // this engine has already asked with 3. Even a plain print fails on it from then on.
    EXPECT_FALSE(state.doString("while true do pcall(os.exit, 4) end"));
    EXPECT_FALSE(state.doString("print('later')"));
    EXPECT_EQ(codes, (std::vector<int>{3}));

    // A new engine asks again, with the code it is given.
    struct Code
    {
        const char *line;
        int code;
    };
    for (const Code c : {Code{"os.exit(true)", EXIT_SUCCESS}, Code{"os.exit(false)", EXIT_FAILURE},
                         Code{"while true do pcall(os.exit) end", EXIT_SUCCESS}}) {
        state.restart();
        // Emptied for each engine, so the comparison sees one round: os.exit(false) on a new
        // engine must leave exactly one EXIT_FAILURE. A call without a code counts as success.
        codes.clear();
        EXPECT_FALSE(state.doString(c.line)) << c.line;
        EXPECT_EQ(codes, (std::vector<int>{c.code})) << c.line;
    }
    State::setExitRequest({});
    EXPECT_TRUE(reports.prints().empty());
}

// --- the app-data slot -----------------------------------------------------

int owner(lua_State *L)
{
    // Returning the State as a light userdata lets a script compare owners, since two light
    // userdata are equal when their addresses are.
    lua_pushlightuserdata(L, State::fromLua(L));
    return 1;
}

// Counts the threads of this process: Linux keeps one directory entry for each of them under
// /proc/self/task.
size_t taskCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

TEST(LuaStateAppData, EveryLuaStateOfTheEngineFindsItsState)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    setGlobalFunction(state, "owner", owner);
    // Asks for the owner from the main state, from a coroutine and from a coroutine started inside
    // another. All three must give the same address.
    ASSERT_TRUE(state.doString(R"(
        main = owner()
        local _, created = coroutine.resume(coroutine.create(function() return owner() end))
        local wrapped = coroutine.wrap(function()
            return coroutine.wrap(function() return owner() end)()
        end)()
        same = created == main and wrapped == main
    )")) << reports.lastError();
    EXPECT_TRUE(globalBool(state, "same"));
    state.protect([&](lua_State *L) {
        EXPECT_EQ(State::fromLua(L), &state);
        lua_getglobal(L, "same");
        EXPECT_TRUE(lua_toboolean(L, -1));
        lua_getglobal(L, "main");
        EXPECT_EQ(lua_touserdata(L, -1), &state);
        lua_State *thread = lua_newthread(L);
        EXPECT_EQ(State::fromLua(thread), &state);
        // Takes off the two globals read above and the new thread, which the stack had kept alive
        // until here.
        lua_pop(L, 3);
    });
}

TEST(LuaStateAppData, ScriptsCannotReachTheSlot)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    // The text is false only when both calls failed: if either module could be loaded, a or b
    // would be true.
    ASSERT_TRUE(state.doString("a = pcall(require, 'thread.exdata') b = pcall(require, 'thread.exdata2') "
                               "reached = tostring(a or b)"));
    EXPECT_EQ(globalText(state, "reached"), "false");
}

TEST(LuaStateAppData, RestartsLeaveNoThreadsBehind)
{
    State state(State::allLibraries, true);
    // Taken after the State is built, so its own Lua thread is already part of the count that the
    // restarts must come back to.
    const size_t before = taskCount();
    for (int i = 0; i < 100; ++i)
        state.restart();
    // Threads of earlier tests in this process may still be ending, so the
    // count can fall; a restart that left its thread would add a hundred.
    // The engines closed meanwhile are freed by threads that end with them.
    EXPECT_TRUE(eventually([&] { return taskCount() <= before; })) << taskCount() << " > " << before;
    EXPECT_EQ(State::fromLua(state.luaState()), &state);
}

// The process's resident set in MB.
static double residentMb()
{
    // The first two fields of statm are the total and the resident size in pages. With pages of
    // 4096 bytes, 25600 resident pages come to 100 MB.
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Each Reset gives the ended engine's memory back: a run that built a large
// string leaves nothing resident once its engine is freed, however many
// Resets there were, and nothing once the State is gone.
TEST(LuaStateMemory, ResetsGiveTheEndedEnginesMemoryBack)
{
    if (vn::platform::AddressSanitizer || vn::platform::ThreadSanitizer)
        GTEST_SKIP() << "the sanitizer's own allocator keeps freed memory its own way";
    const double start = residentMb();
    // One run joins 10240 pieces into a string of 10280094 characters. Keeping just that string
    // from each of the 60 runs would add about 600 MB, so 30 MB leaves room for ordinary variation
    // and still shows a leak.
    constexpr double margin = 30.0;
    {
        auto state = std::make_unique<State>(State::allLibraries, true);
        Reports reports(*state);
        for (int run = 0; run < 60; ++run) {
            // Ten thousand pieces of a kilobyte, then the 10 MB string of
            // them: the engine's heap grows by many blocks, not one.
            ASSERT_TRUE(state->doString("local t = {} for i = 1, 10240 do t[i] = string.rep('x', 1000) .. i end "
                                        "s = table.concat(t) print(#s)"));
            // The print is the last statement, so the memory has been built by the time the
            // restart comes. The count grows by one a run because the reports go on across
            // restarts.
            ASSERT_TRUE(reports.waitPrints(size_t(run) + 1)) << "run " << run;
            state->restart();
        }
        EXPECT_TRUE(eventually([&] { return residentMb() < start + margin; }))
            << residentMb() << " MB resident after 60 Resets, " << start << " MB before";
        RecordProperty("resident_before_mb", int(start));
        RecordProperty("resident_after_resets_mb", int(residentMb()));
        EXPECT_EQ(reports.errors().size(), 0u);
    }
    EXPECT_TRUE(eventually([&] { return residentMb() < start + margin; }))
        << residentMb() << " MB resident after the State, " << start << " MB before";
    RecordProperty("resident_after_state_mb", int(residentMb()));
}

// --- pairs and ipairs ------------------------------------------------------------

TEST(LuaPairs, MetamethodsOnTablesAndUserdataAndPlainTablesAsBefore)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    // The iterator made by two yields 1 and 2 and then nothing, so each collect over it gives
    // 1=one 2=two. The plain tables check the usual behaviour: ipairs stops at the first nil, and
    // the starting control value is nil for pairs and 0 for ipairs. In the failing calls the
    // result goes to a local first, which avoids a tail call and keeps the calling line for the
    // message.
    ASSERT_TRUE(state.doString(R"(
        local function collect(iterator, state, control)
            local out = {}
            for k, v in iterator, state, control do out[#out + 1] = tostring(k) .. '=' .. tostring(v) end
            return table.concat(out, ' ')
        end
        local function two(t) return function(_, k) if not k then return 1, 'one' elseif k == 1 then return 2, 'two' end end, t, nil end
        local t = setmetatable({}, {__pairs = two, __ipairs = two})
        local u = newproxy(true)
        getmetatable(u).__pairs = two
        getmetatable(u).__ipairs = two
        results = {
            collect(pairs(t)), collect(ipairs(t)), collect(pairs(u)), collect(ipairs(u)),
            collect(pairs({a = 1})), collect(ipairs({1, 2, nil, 4})),
        }
        local f, s, k = pairs(t)
        local plain = {}
        local pf, ps, pk = pairs(plain)
        local inf, ins, ink = ipairs(plain)
        same = pf == next and ps == plain and pk == nil and ins == plain and ink == 0
        local ok, message = pcall(function() local f = pairs(newproxy()) return f end)
        pairsError = message
        ok, message = pcall(function() local f = ipairs() return f end)
        ipairsError = message
    )")) << reports.lastError();
    state.protect([&](lua_State *L) {
        lua_getglobal(L, "results");
        const char *expected[] = {"1=one 2=two", "1=one 2=two", "1=one 2=two",
                                  "1=one 2=two", "a=1",         "1=1 2=2"};
        for (int i = 0; i < 6; ++i) {
            // Each entry is pushed above the results table and popped again, so index -1 is the
            // table at the start of every round.
            lua_rawgeti(L, -1, i + 1);
            EXPECT_STREQ(lua_tostring(L, -1), expected[i]) << i;
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    });
    EXPECT_TRUE(globalBool(state, "same"));
    EXPECT_EQ(globalText(state, "pairsError"),
              "[string \"\"]:21: bad argument #1 to 'pairs' (table expected, got userdata)");
    EXPECT_EQ(globalText(state, "ipairsError"),
              "[string \"\"]:23: bad argument #1 to 'ipairs' (value expected)");
}

} // namespace

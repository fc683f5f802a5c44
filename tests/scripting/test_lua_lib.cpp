/*
 * Checks a C++ library object registered with a State: how require hands it out, its functions and
 * properties, how it is torn down, and the callback lists it shares with bound objects. Scripts
 * leave their results in globals, while counts() tracks unregistered and deleted libraries. The
 * threaded tests post deliveries from other threads and then wait for the Lua thread to work
 * through its queue, since a posted call has not yet run when the post returns.
 */
#include "lua_bind_fixtures.h"
#include "scripting/lua_bind_p.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using namespace vnlua;
using namespace vnlua::test;
using namespace bindtest;

namespace {

class LibTest : public ::testing::Test
{
protected:
    LibTest()
        : state(State::allLibraries, false)
        , reports(state)
    {
        resetCounts();
        installConstructors(state);
        // The State takes the library over and deletes it on close or restart, so nothing here
        // frees it.
        state.addLib(new ProbeLib());
    }

    State state;
    Reports reports;
};

// Library functions get no hidden object, unlike the methods of a bound object: args(4, 5) sees
// exactly two values and 4 is the first. Writing an unknown name is ignored without an error, and
// reading it gives nil, as does a number key.
TEST_F(LibTest, RequireGivesOneValueWithFunctionsConstructorsAndProperties)
{
    run(state, reports, R"(
        lib = require 'probelib'
        same = lib == require 'probelib'
        text = tostring(lib)
        top, first = lib.args(4, 5)
        made = lib.make().ident()
        before = lib.value
        lib.value = 11
        after = lib.value
        lib.unknown = 1
        unknown = lib.unknown
        numbered = lib[5]
    )");
    EXPECT_TRUE(globalBool(state, "same"));
    EXPECT_EQ(globalText(state, "text"), "probelib");
    EXPECT_EQ(globalText(state, "top"), "2");
    EXPECT_EQ(globalText(state, "first"), "4");
    EXPECT_EQ(globalText(state, "made"), "1");
    EXPECT_EQ(globalText(state, "before"), "3");
    EXPECT_EQ(globalText(state, "after"), "11");
    EXPECT_EQ(globalText(state, "unknown"), "");
    EXPECT_EQ(globalText(state, "numbered"), "");
}

// The 1000 reads of a missing name must add no line to the help. The constructor make and the
// properties are not listed either.
TEST_F(LibTest, HelpListsTheFunctions)
{
    run(state, reports, R"(
        lines = {}
        for i = 1, 1000 do local _ = (require 'probelib').nothing end
        require('probelib').help(function(line) lines[#lines + 1] = line end)
        text = table.concat(lines, '|')
    )");
    EXPECT_EQ(globalText(state, "text"),
              "Library probelib|  Methods|   args|   fire|   help|   register|   reset");
}

// With just the base library there is no package table and so no require, which leaves a global as
// the way to reach the library.
TEST(Lib, WithoutPackageTheLibraryIsAGlobal)
{
    State state(State::BaseLibrary, false);
    Reports reports(state);
    state.addLib(new ProbeLib());
    run(state, reports, "text = tostring(probelib) top = probelib.args(1, 2, 3)");
    EXPECT_EQ(globalText(state, "text"), "probelib");
    EXPECT_EQ(globalText(state, "top"), "3");
}

// Both libraries have the same name, yet close has to detach and delete the two of them. The State
// can then be opened again with init and accepts a new library.
TEST(Lib, CloseDetachesAndDeletesEveryLibraryOnce)
{
    resetCounts();
    State state(State::allLibraries, true);
    Reports reports(state);
    std::future<bool> first = state.addLib(new ProbeLib());
    std::future<bool> second = state.addLib(new ProbeLib());
    ASSERT_TRUE(ready(first));
    ASSERT_TRUE(ready(second));
    EXPECT_TRUE(first.get());
    // Registered when the future is ready.
    state.protect([](lua_State *L) {
        EXPECT_EQ(luaL_dostring(L, "return tostring(require 'probelib')"), 0);
        EXPECT_STREQ(lua_tostring(L, -1), "probelib");
        lua_pop(L, 1);
    });
    state.close();
    EXPECT_EQ(counts().unregistered, 2);
    EXPECT_EQ(counts().librariesDeleted, 2);

    state.init(State::allLibraries);
    std::future<bool> again = state.addLib(new ProbeLib());
    ASSERT_TRUE(ready(again));
    state.doString("print(require('probelib').args(1))");
    // The chunk runs on the Lua thread, so its print has to be waited for before it is read.
    ASSERT_TRUE(reports.waitPrints(1));
    EXPECT_EQ(reports.lastPrint(), "1\t1");
}

// close is called from inside a running chunk, which then goes on to its next lines. The library
// is deleted by then, so a function fetched earlier must raise an error and a lookup must give
// nil, without touching the freed object.
TEST_F(LibTest, AValueKeptPastItsLibraryFindsNothing)
{
    run(state, reports, "lib = require 'probelib' args = lib.args");
    // A restart from inside Lua: the library goes while this engine still
    // runs the line.
    setGlobalFunction(state, "closeNow", [](lua_State *L) {
        // The lambda captures nothing and finds its State through the engine it is called from.
        State::fromLua(L)->close();
        return 0;
    });
    run(state, reports, R"(
        closeNow()
        print(pcall(args, 1))
        print(lib.args, tostring(lib))
    )");
    EXPECT_EQ(counts().librariesDeleted, 1);
    const std::vector<std::string> prints = reports.prints();
    ASSERT_EQ(prints.size(), 2u);
    EXPECT_EQ(prints[0], "false\tlibrary is no longer registered");
    EXPECT_EQ(prints[1], "nil");
}

// The finalizers a script can reach with the debug library, called twice by
// hand: nothing is freed twice, the values are plain userdata afterwards, and
// the engine's own collection at the restart finalises nothing again.
TEST_F(LibTest, FinalizersCalledTwiceByHandFreeOnce)
{
    // getmetatable gives false for these values, so the script goes through the debug library, and
    // takes the constructor and a second library value from upvalues. Finalising the constructor
    // disables the function held in make. Reading lib.make again must give a working one:
    // otherwise the list in the loop would raise and message would not be set.
    run(state, reports, R"(
        hidden = getmetatable(require 'probelib') == false and getmetatable(newProbe()) == false
        local lib = require 'probelib'
        local make = lib.make
        local _, constructor = debug.getupvalue(make, 1)
        local _, fromPreload = debug.getupvalue(package.preload.probelib, 1)
        local function twice(value)
            local gc = debug.getmetatable(value).__gc
            gc(value)
            gc(value)
        end
        twice(constructor)
        madeOk, madeMessage = pcall(make)
        for _, value in ipairs({lib, fromPreload, lib.make(), newProbe()}) do
            twice(value)
        end
        again = lib
        ok, message = pcall(function() return again.args end)
        collectgarbage() collectgarbage()
    )");
    EXPECT_TRUE(globalBool(state, "hidden"));
    EXPECT_FALSE(globalBool(state, "madeOk"));
    EXPECT_NE(globalText(state, "madeMessage").find("constructor was finalised"), std::string::npos)
        << globalText(state, "madeMessage");
    EXPECT_FALSE(globalBool(state, "ok"));
    // This is the engine's own error for a userdata without an __index handler, so the finalised
    // library is no longer treated as a library.
    EXPECT_NE(globalText(state, "message").find("attempt to index"), std::string::npos)
        << globalText(state, "message");
    // Throws away the engine that holds the values finalised by hand; the new one needs its
    // constructors and library installed again.
    state.restart();
    installConstructors(state);
    state.addLib(new ProbeLib());
    run(state, reports, "top = require('probelib').args(7)");
    EXPECT_EQ(globalText(state, "top"), "1");
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

// --- Callback lists --------------------------------------------------------

struct ListCase
{
    const char *name;
    bool object;        // the list of an object, else of the library
    // Runs with T already set as a global and has to leave its verdict in the global ok.
    const char *script; // T is the object or the library; sets ok
    const char *error;  // the one error report expected: its start, or nullptr for none
    const char *errorEnd;
};

// fire returns how many callbacks succeeded: of three with one raising, it gives 2, and the rest
// still get their arguments. A library's register returns the new place in the list, or 0 for a
// non-function, where an object's register raises. A round keeps to the callbacks present at its
// start: the one added during the first fire runs in the second, so m is 0 and then 1.
const ListCase listCases[] = {
    {"TwiceRegisteredRunsTwice", true,
     "n = 0 local f = function() n = n + 1 end T.register('e', f) T.register('e', f) "
     "ok = T.fire('e') == 2 and n == 2",
     nullptr, nullptr},
    {"LibraryTwiceRunsTwice", false,
     "n = 0 local f = function() n = n + 1 end ok = T.register('e', f) == 1 and T.register('e', f) == 2 "
     "ok = ok and T.fire('e') == 2 and n == 2",
     nullptr, nullptr},
    {"StringErrorIsReportedAndTheRestRun", true,
     "n = 0 T.register('e', function() n = n + 1 end) T.register('e', function() error('boom') end) "
     "T.register('e', function() n = n + 1 end) ok = T.fire('e') == 2 and n == 2",
     "Could not call callback\n([string \"\"]:1: boom)", nullptr},
    {"LibraryStringError", false,
     "n = 0 T.register('e', function() n = n + 1 end) T.register('e', function() error('boom') end) "
     "T.register('e', function() n = n + 1 end) ok = T.fire('e') == 2 and n == 2",
     "Could not call callback\n([string \"\"]:1: boom)", nullptr},
    {"TableErrorKeepsTheArguments", true,
     "got = {} T.register('e', function(a, b) got[#got + 1] = a .. b end) "
     "T.register('e', function() error({}) end) T.register('e', function(a, b) got[#got + 1] = a .. b end) "
     "ok = T.fire('e', 'x', 'y') == 2 and table.concat(got, ',') == 'xy,xy'",
     "Could not call callback", ""},
    {"NonFunctionIsAnArgumentError", true,
     "local good, message = pcall(T.register, 'e', 5) "
     "ok = not good and message:find('bad argument #2', 1, true) ~= nil "
     "and message:find('Callback name (string) expected', 1, true) ~= nil",
     nullptr, nullptr},
    {"TableNameIsAStringCheck", true,
     "local good, message = pcall(T.register, {}, print) "
     "ok = not good and message:find('string expected, got table', 1, true) ~= nil",
     nullptr, nullptr},
    {"LibraryNonFunctionStoresNothing", false, "ok = T.register('e', 5) == 0 and T.fire('e') == 0", nullptr,
     nullptr},
    {"AddedDuringARoundWaitsForTheNext", true,
     "m = 0 T.register('e', function() T.register('e', function() m = m + 1 end) end) "
     "T.fire('e') local first = m T.fire('e') ok = first == 0 and m == 1",
     nullptr, nullptr},
    {"ResetStartsAgainAtOne", false,
     "n = 0 T.register('e', print) T.register('e', print) T.reset() "
     "ok = T.register('e', function() n = n + 1 end) == 1 and T.fire('e') == 1 and n == 1",
     nullptr, nullptr},
};

class CallbackLists : public ::testing::TestWithParam<ListCase>
{
};

TEST_P(CallbackLists, Behave)
{
    const ListCase &c = GetParam();
    resetCounts();
    State state(State::allLibraries, false);
    Reports reports(state);
    installConstructors(state);
    state.addLib(new ProbeLib());
    run(state, reports, c.object ? "T = newProbe()" : "T = require 'probelib'");
    // Some rows expect an error report, so the reports are judged below, after ok.
    state.runString(c.script);
    EXPECT_TRUE(globalBool(state, "ok"));
    if (!c.error) {
        EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
        return;
    }
    ASSERT_EQ(reports.errors().size(), 1u) << reports.lastError();
    EXPECT_EQ(reports.errors().front().code, 0);
    EXPECT_EQ(reports.lastError(), c.error);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallbackLists, ::testing::ValuesIn(listCases),
                         [](const auto &info) { return std::string(info.param.name); });

// callCallbacks has to remove its arguments whether or not the name has a list. top is taken
// before the two pushes, so leftovers would show as top + 2.
TEST_F(LibTest, CallingCallbacksTakesItsArgumentsOffTheStack)
{
    run(state, reports, "o = newProbe() o.register('e', print) lib = require 'probelib'");
    Bind *object = counts().last;
    state.protect([&](lua_State *L) {
        for (const char *name : {"e", "missing"}) {
            const int top = lua_gettop(L);
            lua_pushinteger(L, 1);
            lua_pushinteger(L, 2);
            object->callCallbacks(L, name, 2);
            EXPECT_EQ(lua_gettop(L), top) << name;
        }
    });
    run(state, reports, "lib.register('e', print) n = lib.fire('e', 1, 2) m = lib.fire('missing', 1, 2)");
    EXPECT_EQ(globalText(state, "n"), "1");
    EXPECT_EQ(globalText(state, "m"), "0");
}

TEST(CallbackListsAsync, ManyThreadsRunOnTheLuaThread)
{
    resetCounts();
    State state(State::allLibraries, true);
    Reports reports(state);
    installConstructors(state);
    // Static, so that the function given to Lua can use both without capturing anything.
    static std::atomic<std::thread::id> luaThread;
    static std::atomic<int> elsewhere;
    // Statics keep their value when the test is repeated in one process.
    elsewhere = 0;
    std::future<bool> known = state.execute([] { luaThread = std::this_thread::get_id(); });
    ASSERT_TRUE(ready(known));
    setGlobalFunction(state, "onLuaThread", [](lua_State *) {
        if (std::this_thread::get_id() != luaThread.load())
            ++elsewhere;
        return 0;
    });
    std::future<bool> made = state.execute([&] {
        state.runString("o = newProbe() n = 0 o.register('e', function() onLuaThread() n = n + 1 end)");
    });
    ASSERT_TRUE(ready(made));
    // The global o holds the object until the State closes, so the plain pointer stays valid for
    // the threads below.
    Bind *object = counts().last;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([object] {
            for (int i = 0; i < 1000; ++i)
                object->cb_call_async("e");
        });
    for (std::thread &thread : threads)
        thread.join();
    // Each call ran or was dropped (counted) by the object's bounded queue.
    const DeliveryQueue deliveries = object->sharedData()->deliveries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // How many of the 8 * 1000 calls are dropped depends on timing, so just the sum is fixed: 7900
    // run and 100 dropped would do. The loop ends at the deadline too, and the check after it then
    // fails with the sum that was reached.
    while (std::stoi(globalText(state, "n")) + deliveries.dropped() != 8000 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(std::stoi(globalText(state, "n")) + deliveries.dropped(), 8000u);
    // The callback counts here when it runs on another thread than the one recorded first, so a
    // posting thread must not run it itself.
    EXPECT_EQ(elsewhere, 0);
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

// The probe library added to the state, with a script counting its "e"
// deliveries in the global n; null when either step fails.
ProbeLib *addCountingProbe(State &state)
{
    auto *library = new ProbeLib();
    // require can find the library just after this work is done, so it is waited for before the
    // script is queued.
    std::future<bool> added = state.addLib(library);
    if (!ready(added))
        return nullptr;
    std::future<bool> registered = state.execute(
        [&] { state.runString("n = 0 require('probelib').register('e', function() n = n + 1 end)"); });
    return ready(registered) ? library : nullptr;
}

// While the Lua thread is busy, a library's deliveries pile up no further
// than the limit: the oldest go, counted, and scripts read the count.
TEST(CallbackListsAsync, ALibraryKeepsAtMostTheLimitWaiting)
{
    resetCounts();
    State state(State::allLibraries, true);
    Reports reports(state);
    ProbeLib *library = addCountingProbe(state);
    ASSERT_NE(library, nullptr);
    std::promise<void> release;
    // Blocks the Lua thread until release is set, so no delivery can leave the queue meanwhile.
    // The future is shared because a shared_future, unlike a plain one, can be copied along with
    // the lambda.
    std::future<bool> busy = state.execute([held = release.get_future().share()] { held.wait(); });
    // The number of calls must exceed the limit for anything to be dropped. With a limit of 100, n
    // would end at 100 and dropped at 900.
    for (int i = 0; i < 1000; ++i)
        library->cb_call_async("e");
    release.set_value();
    ASSERT_TRUE(ready(busy));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (globalText(state, "n") != std::to_string(DeliveryQueue::defaultLimit) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(globalText(state, "n"), std::to_string(DeliveryQueue::defaultLimit));
    run(state, reports, "dropped = require('probelib').dropped");
    EXPECT_EQ(globalText(state, "dropped"), std::to_string(1000 - DeliveryQueue::defaultLimit));
    // Reaching the limit does not prove that deliveries have stopped; after one more piece of work
    // n must still be the same.
    expectNextWorkRuns(state);
    EXPECT_EQ(globalText(state, "n"), std::to_string(DeliveryQueue::defaultLimit));
}

TEST(CallbackListsAsync, LibraryListsRunOnTheLuaThreadWhileTheLibraryLives)
{
    resetCounts();
    State state(State::allLibraries, true);
    Reports reports(state);
    ProbeLib *library = addCountingProbe(state);
    ASSERT_NE(library, nullptr);
    library->cb_call_async("e");
    // This work is queued behind the delivery, so the callback has run by the time n is read.
    expectNextWorkRuns(state);
    EXPECT_EQ(globalText(state, "n"), "1");
}

} // namespace

/*
 * Runs short Lua chunks against C++ objects bound into the engine, then reads back the globals
 * that the chunks leave. Most tests use a fixture whose State works without its own thread; one
 * adds a threaded State to test queued calls. The shared counts() links both sides: it holds how
 * many objects were created, collected and destroyed and the address of the last one, so it is
 * reset before a test counts anything.
 */
#include "lua_bind_fixtures.h"

#include <gtest/gtest.h>

using namespace vnlua;
using namespace vnlua::test;
using namespace bindtest;

namespace {

// Members are built in declaration order and destroyed in reverse, so reports, which is tied to
// state, comes after it and goes first.
class BindTest : public ::testing::Test
{
protected:
    BindTest()
        : state(State::allLibraries, false)
        , reports(state)
    {
        resetCounts();
        installConstructors(state);
    }

    State state;
    Reports reports;
};

// Lines that the help method gives to the output function.
std::vector<std::string> helpLines(State &state, Reports &reports, const char *object)
{
    // The object text is pasted in as Lua source, so it has to be an expression that is valid in
    // the global scope.
    run(state, reports,
        (std::string("lines = {} ") + object + ".help(function(line) lines[#lines + 1] = line end)").c_str());
    std::vector<std::string> lines;
    state.protect([&](lua_State *L) {
        lua_getglobal(L, "lines");
        for (int i = 1; i <= static_cast<int>(lua_objlen(L, -1)); ++i) {
            lua_rawgeti(L, -1, i);
            // The pointer from lua_tostring holds only while the string is on the stack, so the
            // text is copied before the pop.
            lines.emplace_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    });
    return lines;
}

// Looking up a method gives a function already tied to its object, which arrives as argument 1. So
// a.where(5) sees two values, the object and 5, while a:where(5) sees three: the object, a again
// and 5, which puts a itself in place 2. The tie lasts when the function is stored: other() takes
// no argument and still answers for a.
TEST_F(BindTest, MethodsGetTheirObjectFirst)
{
    run(state, reports, R"(
        a, b = newProbe(), newProbe()
        local mine, top, twice, value = a.where(5)
        dot = mine and top == 2 and not twice and value == 5
        mine, top, twice, value = a:where(5)
        colon = mine and top == 3 and twice and value == a
        local m = a.ident
        local other = m
        kept = other() == a.ident() and a.ident() ~= b.ident()
    )");
    EXPECT_TRUE(globalBool(state, "dot"));
    EXPECT_TRUE(globalBool(state, "colon"));
    EXPECT_TRUE(globalBool(state, "kept"));
}

// A key that converts to a number is cut to an int before the lookup, so '5' and 5.7 both arrive
// as 5.
TEST_F(BindTest, NumericKeysReachTheNumberSlot)
{
    run(state, reports, "o = newProbe() s = o['5'] f = o[5.7] huge = o[0/0]");
    EXPECT_EQ(globalText(state, "s"), "5");
    EXPECT_EQ(globalText(state, "f"), "5");
    // No int holds NaN: the key reaches nothing.
    EXPECT_EQ(globalText(state, "huge"), "");
}

// p can be read but not set: assigning 100 raises nothing, as the same chunk goes on to read p,
// and the value stays 7.
TEST_F(BindTest, PropertiesAndTheHelpText)
{
    run(state, reports, "o = newProbe() o.q = 9 o.p = 100 p, q = o.p, o.q");
    EXPECT_EQ(globalText(state, "p"), "7");
    EXPECT_EQ(globalText(state, "q"), "9");
    const std::vector<std::string> expected{"Binding : bindtest::Probe",
                                            "  Methods:",
                                            "    fire",
                                            "    help",
                                            "    ident",
                                            "    register",
                                            "    where",
                                            "  Properties:",
                                            "    p : R",
                                            "    q : RW"};
    EXPECT_EQ(helpLines(state, reports, "o"), expected);

    // Unregistered names read often add nothing anywhere.
    bool created = false;
    BindMembers *members = nullptr;
    // created tells whether the call had to make the tables. It must be false, because newProbe
    // has already filled them; new tables would make the size comparison below meaningless.
    state.protect([&](lua_State *) { members = state.memberTables("bindtest::Probe", created); });
    ASSERT_FALSE(created);
    const size_t sizes = members->methods.size() + members->getters.size() + members->setters.size();
    run(state, reports, "for i = 1, 1000 do assert(o.nothing == nil) end");
    EXPECT_EQ(members->methods.size() + members->getters.size() + members->setters.size(), sizes);
    EXPECT_EQ(helpLines(state, reports, "o"), expected);
}

TEST_F(BindTest, MetamethodDefaults)
{
    run(state, reports, R"(
        a, b = newProbe(), newProbe()
        text = tostring(a)
        length = #a
        same, different = a == a, a == b
        steps = 0
        for k, v in pairs(a) do steps = steps + 1 end
        callable, callError = pcall(a)
    )");
    EXPECT_EQ(globalText(state, "text"), "bindtest::Probe");
    // An unset global is nil too. The values set later in the same chunk, such as same, show that
    // # returned nil instead of raising.
    EXPECT_EQ(readGlobal(state, "length", [](lua_State *L, int i) { return L && lua_isnil(L, i); }), true);
    EXPECT_TRUE(globalBool(state, "same"));
    EXPECT_FALSE(globalBool(state, "different"));
    EXPECT_EQ(globalText(state, "steps"), "0");
    EXPECT_FALSE(globalBool(state, "callable"));
    EXPECT_EQ(globalText(state, "callError"), "Not callable");
}

struct TypeErrorCase
{
    const char *name;
    // Pasted inside a function body that runs under pcall, so it must be a complete Lua statement.
    const char *call;     // raises
    const char *contains; // in the error text
};

// The metamethods are fetched with debug.getmetatable and called directly, because ordinary
// operators would hand them a value of their own type. An object of another bound class must fail
// a typed check just as a number does, and a bound object must not pass for a library.
const TypeErrorCase typeErrorCases[] = {
    {"IndexOnANumber", "debug.getmetatable(newProbe()).__index(5, 'x')", "vnLuaBind expected"},
    {"TostringOnATable", "debug.getmetatable(newProbe()).__tostring({})", "vnLuaBind expected"},
    {"TypedCheckOfAnotherClass", "checkProbe(newOther())", "bindtest::Probe expected"},
    {"TypedCheckOfANumber", "checkProbe(1)", "bindtest::Probe expected"},
    {"LibraryIndexOnANumber", "debug.getmetatable(require 'probelib').__index(5, 'y')", "vnlualib expected"},
    {"LibraryCallOnABinding", "debug.getmetatable(require 'probelib').__call(newProbe())",
     "vnlualib expected"},
};

class BindTypeErrors : public ::testing::TestWithParam<TypeErrorCase>
{
};

TEST_P(BindTypeErrors, RaiseTheEngineTypeError)
{
    resetCounts();
    State state(State::allLibraries, false);
    Reports reports(state);
    installConstructors(state);
    state.addLib(new ProbeLib());
    run(state, reports, (std::string("ok, message = pcall(function() ") + GetParam().call + " end)").c_str());
    EXPECT_FALSE(globalBool(state, "ok"));
    EXPECT_NE(globalText(state, "message").find(GetParam().contains), std::string::npos)
        << globalText(state, "message");
}

INSTANTIATE_TEST_SUITE_P(Cases, BindTypeErrors, ::testing::ValuesIn(typeErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The scripts here make a Probe and no Other, so the check must cope with a type name the engine
// has not met: test answers null and check raises.
TEST_F(BindTest, CheckWithATypeNeverPushedFails)
{
    run(state, reports, "o = newProbe()");
    state.protect([](lua_State *L) {
        lua_getglobal(L, "o");
        EXPECT_NE(Bind::test(L, -1), nullptr);
        EXPECT_NE(Bind::check(L, -1, "bindtest::Probe"), nullptr);
        EXPECT_EQ(Bind::test(L, -1, "bindtest::Other"), nullptr);
        lua_pop(L, 1);
    });
    setGlobalFunction(state, "checkOther", [](lua_State *L) {
        Bind::check(L, 1, "bindtest::Other");
        return 0;
    });
    run(state, reports, "ok, message = pcall(checkOther, o)");
    EXPECT_FALSE(globalBool(state, "ok"));
    EXPECT_NE(globalText(state, "message").find("bindtest::Other expected"), std::string::npos);
}

// The loop is long enough to be compiled, so finalizers also run from compiled code. An error that
// left a finalizer could end the loop early and leave created short of 100000; a skipped or
// repeated deletion would show in the other two counts.
TEST_F(BindTest, AFailingCollectionStepStaysInsideTheFinalizer)
{
    // Compiled allocation loops run finalizers too.
    run(state, reports,
        "jit.on() for i = 1, 100000 do newRaising() end jit.off() collectgarbage() collectgarbage()");
    EXPECT_EQ(counts().created, 100000);
    EXPECT_EQ(counts().collected, 100000);
    EXPECT_EQ(counts().destroyed, 100000);
}

TEST_F(BindTest, MembersAreRegisteredOncePerType)
{
    run(state, reports, "keep = {} for i = 1, 100 do keep[i] = newProbe() end");
    EXPECT_EQ(counts().registerMembers, 1);
    state.restart();
    installConstructors(state);
    run(state, reports, "o = newProbe() v = o.ident()");
    EXPECT_EQ(counts().registerMembers, 1);
    // The counters were not reset by the restart, so this is Probe number 101, after the 100 of
    // the first engine.
    EXPECT_EQ(globalText(state, "v"), "101");
}

TEST_F(BindTest, CollectionFinalisesOnceAndForgetsTheValue)
{
    run(state, reports, "o = newProbe()");
    Bind *object = counts().last;
    state.protect([&](lua_State *L) {
        Bind::pushSelf(L, object);
        EXPECT_TRUE(lua_isuserdata(L, -1));
        lua_pop(L, 1);
    });
    // The first pass runs the finalizer; Lua frees a finalised userdata's memory in a later cycle,
    // which the second pass provides.
    run(state, reports, "o = nil collectgarbage() collectgarbage()");
    EXPECT_EQ(counts().collected, 1);
    EXPECT_EQ(counts().destroyed, 1);
    state.protect([&](lua_State *L) {
        // The object is deleted by now, so its pointer may serve as a lookup key but must not be
        // followed.
        Bind::pushSelf(L, object);
        EXPECT_TRUE(lua_isnil(L, -1));
        lua_pop(L, 1);
    });
}

// Ten objects are still referenced and one is garbage; close has to finalise both kinds, which
// makes 11.
TEST_F(BindTest, CloseDeletesEveryPushedObjectOnce)
{
    run(state, reports, "keep = {} for i = 1, 10 do keep[i] = newProbe() end newProbe()");
    state.close();
    EXPECT_EQ(counts().destroyed, 11);
    EXPECT_EQ(counts().collected, 11);
}

// The first __gc call deletes the object. Afterwards reading a member and calling a method fetched
// earlier both fail the type check, and more __gc calls do nothing, be it for the same object, a
// number or a foreign userdata.
TEST_F(BindTest, FinalisedByHandTheObjectIsGone)
{
    run(state, reports, R"(
        o = newProbe()
        local m = o.ident
        local gc = debug.getmetatable(o).__gc
        gc(o)
        readOk, readError = pcall(function() return o.ident end)
        callOk, callError = pcall(m)
        gc(o)
        gc(5)
        gc(io.stdout)
    )");
    EXPECT_FALSE(globalBool(state, "readOk"));
    EXPECT_NE(globalText(state, "readError").find("vnLuaBind expected"), std::string::npos);
    EXPECT_FALSE(globalBool(state, "callOk"));
    EXPECT_NE(globalText(state, "callError").find("vnLuaBind expected"), std::string::npos);
    EXPECT_EQ(counts().destroyed, 1);
    state.close();
    EXPECT_EQ(counts().destroyed, 1);
}

// The first callback drops the script's reference and forces two collections while the object is
// still working through its list. The object has to outlast the round, so that both callbacks are
// counted and the second one really runs.
TEST_F(BindTest, ACallbackDroppingItsObjectCallsNothingFreed)
{
    run(state, reports, R"(
        o = newProbe()
        calls = 0
        o.register('e', function() o = nil collectgarbage() collectgarbage() end)
        o.register('e', function() calls = calls + 1 end)
    )");
    Bind *object = counts().last;
    int count = -1;
    state.protect([&](lua_State *L) { count = object->callCallbacks(L, "e", 0); });
    EXPECT_EQ(count, 2);
    EXPECT_EQ(globalText(state, "calls"), "1");
    run(state, reports, "collectgarbage() collectgarbage()");
    EXPECT_EQ(counts().destroyed, 1);
}

TEST_F(BindTest, QueuedWorkReachesOnlyLiveObjects)
{
    State threaded(State::allLibraries, true);
    Reports threadedReports(threaded);
    installConstructors(threaded);
    std::shared_ptr<Bind::Private> kept;
    // This lambda is one piece of work on the Lua thread, so the call queued inside it cannot
    // start before the collection at its end.
    std::future<bool> done = threaded.execute([&] {
        threaded.runString("o = newProbe() calls = 0 o.register('e', function() calls = calls + 1 end)");
        Bind *object = counts().last;
        kept = object->sharedData();
        // Queued behind this work, which collects the object first.
        object->cb_call_async("e");
        threaded.runString("o = nil collectgarbage() collectgarbage()");
    });
    ASSERT_TRUE(ready(done));
    // Once this later piece of work has run, the queued call has had its turn and calls can be
    // judged.
    expectNextWorkRuns(threaded);
    EXPECT_EQ(counts().destroyed, 1);
    EXPECT_EQ(globalText(threaded, "calls"), "0");
    EXPECT_TRUE(threadedReports.errors().empty()) << threadedReports.lastError();
}

TEST(Callback1, CopiesCompareAsTheirEntries)
{
    State state(State::allLibraries, false);
    Probe a(&state), b(&state);
    using cb::Callback1;
    const Callback1 aWhere(&a, &Probe::where), aIdent(&a, &Probe::ident), bWhere(&b, &Probe::where);
    const Callback1 free1(+[](lua_State *) { return 1; }), free2(+[](lua_State *) { return 2; });
    const Callback1 empty(static_cast<Callback1::Free>(nullptr));

    const Callback1 copy = aWhere;
    Callback1 assigned;
    assigned = free1;
    EXPECT_TRUE(copy.equals(aWhere));
    EXPECT_EQ(copy.object(), &a);
    EXPECT_TRUE(assigned.equals(free1));
    EXPECT_EQ(assigned(nullptr), 1);
    EXPECT_TRUE(empty.empty());

    EXPECT_FALSE(aWhere.equals(aIdent));
    EXPECT_FALSE(aWhere.equals(bWhere));
    EXPECT_FALSE(free1.equals(free2));
    EXPECT_FALSE(aWhere.equals(free1));
    // Member entries order by object, then member; free entries come before
    // member entries and order by address.
    EXPECT_EQ(aWhere.less(bWhere), &a < &b);
    // C++ does not fix the order of two different member pointers, so the test asks that exactly
    // one comes first, not which.
    EXPECT_NE(aWhere.less(aIdent), aIdent.less(aWhere));
    EXPECT_TRUE(free1.less(aWhere));
    EXPECT_FALSE(aWhere.less(free1));
    EXPECT_NE(free1.less(free2), free2.less(free1));
    EXPECT_FALSE(aWhere.less(aWhere));

    // A copy bound to another object of the class acts on it, and binding to
    // an object of another class gives nothing.
    const Callback1 rebound = Callback1::boundTo(aIdent, &b);
    EXPECT_EQ(rebound.object(), &b);
    Other other(&state);
    EXPECT_TRUE(Callback1::boundTo(aIdent, &other).empty());
}

TEST_F(BindTest, FunctorGetsItsArgumentsFromTwo)
{
    state.protect([&](lua_State *L) {
        Bind::pushNew(L, new vnluabind::Functor(&state, [](lua_State *L) {
                          // Read before anything is pushed: f('a', 'b') arrives as the functor,
                          // 'a' and 'b', so this gives 3.
                          lua_pushinteger(L, lua_gettop(L));
                          lua_pushvalue(L, 2);
                          return 2;
                      }));
        lua_setglobal(L, "f");
        // A functor without a function can be called and returns nothing; a nil result would make
        // select('#', ...) give 1 instead of 0.
        Bind::pushNew(L, new vnluabind::Functor(&state, {}));
        lua_setglobal(L, "empty");
    });
    run(state, reports, "n, first = f('a', 'b') none = select('#', empty(1)) text = tostring(f)");
    EXPECT_EQ(globalText(state, "n"), "3");
    EXPECT_EQ(globalText(state, "first"), "a");
    EXPECT_EQ(globalText(state, "none"), "0");
    EXPECT_EQ(globalText(state, "text"), "Functor");
}

// The C++ exception must reach the script as an ordinary Lua error that pcall can catch, with the
// text of what() kept.
TEST_F(BindTest, ExceptionsInMembersBecomeLuaErrors)
{
    state.protect([&](lua_State *L) {
        Bind::pushNew(L, new vnluabind::Functor(
                             &state, [](lua_State *) -> int { throw std::runtime_error("member failed"); }));
        lua_setglobal(L, "f");
    });
    run(state, reports, "ok, message = pcall(f)");
    EXPECT_FALSE(globalBool(state, "ok"));
    EXPECT_NE(globalText(state, "message").find("member failed"), std::string::npos);
}

} // namespace

/*
 * Checks how Lua values become text, singly through luaValueToText and as a joined range through
 * luaArgsToText. Each row of the parameterised suite is evaluated inside a protected call, joined
 * with commas and compared with the expected text, while the two single tests set up the stack
 * themselves. Reports gathers the state's errors so that a test can look at them too.
 */
#include "lua_test_support.h"

#include "scripting/lua_value_text.h"

#include <gtest/gtest.h>

using namespace vnlua;
using namespace vnlua::test;

namespace {

struct TextCase
{
    const char *name;
    const char *values; // Lua expression list pushed as the arguments
    const char *expected;
};

// In {1, 'b', false, 'c'} the false ends the table, so 'c' is not reached and the text is x,1,b.
const TextCase textCases[] = {
    {"Scalars", "'a', 1, true, nil", "a,1,true,nil"},
    {"TableStopsAtFirstNonText", "'x', {1, 'b', false, 'c'}", "x,1,b"},
    {"EmptyTableAddsNothing", "'x', {}, 'y'", "x,y"},
    {"TableFirstIsJustTable", "{1, 2}, 'z'", "table,z"},
    {"FullUserdataIsAnEmptyField", "'a', newproxy()", "a,"},
    {"FunctionsAndThreads", "print, coroutine.create(print)", "function,thread"},
    {"EngineNumberText", "0.5, 1e300, -0", "0.5,1e+300,-0"},
};

// Pushes the values of the expression list and returns luaArgsToText over them.
std::string argsText(State &state, const std::string &values)
{
    std::string text;
    state.protect([&](lua_State *L) {
        const int base = lua_gettop(L);
        // A failed assertion leaves only the lambda, so after a syntax error the text stays empty
        // and the caller still compares it.
        ASSERT_EQ(luaL_loadstring(L, ("return " + values).c_str()), 0);
        lua_call(L, 0, LUA_MULTRET);
        // The number of results is known only after the call: 'a', 1, true, nil fills base + 1 to
        // base + 4.
        const int last = lua_gettop(L);
        text = luaArgsToText(L, base + 1, last, ",");
        lua_settop(L, base);
    });
    return text;
}

class ValueTexts : public ::testing::TestWithParam<TextCase>
{
};

TEST_P(ValueTexts, JoinArguments)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    EXPECT_EQ(argsText(state, GetParam().values), GetParam().expected);
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, ValueTexts, ::testing::ValuesIn(textCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LuaValueText, ANumberBecomesAStringOnTheStack)
{
    State state(State::allLibraries, false);
    state.protect([](lua_State *L) {
        lua_pushnumber(L, 3);
        lua_pushlightuserdata(L, L);
        EXPECT_EQ(luaValueToText(L, -2), "3");
        EXPECT_EQ(lua_type(L, -2), LUA_TSTRING);
        EXPECT_EQ(luaValueToText(L, -1), "luserdata");
        lua_pop(L, 2);
    });
}

TEST(LuaValueText, PositionBeyondTheTopIsALuaError)
{
    State state(State::allLibraries, false);
    Reports reports(state);
    // Start and end are the same index, one above the top, so the range is a single position that
    // holds no value.
    EXPECT_FALSE(
        state.protect([](lua_State *L) { luaArgsToText(L, lua_gettop(L) + 1, lua_gettop(L) + 1, ","); }));
    EXPECT_EQ(reports.lastError(), "Unknown type found");
}

} // namespace

/*
 * Turns Lua stack values into text, one at a time or as a joined list that flattens tables by one
 * level.
 */
#include "scripting/lua_value_text.h"

#include <lua.hpp>

std::string luaValueToText(lua_State *L, int index)
{
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TLIGHTUSERDATA:
        return "luserdata";
    case LUA_TNUMBER:
    case LUA_TSTRING: {
        size_t length = 0;
        // The length is fetched too, so a string with embedded zero bytes is copied whole.
        const char *text = lua_tolstring(L, index, &length);
        return std::string(text, length);
    }
    case LUA_TTABLE:
        return "table";
    case LUA_TFUNCTION:
        return "function";
    case LUA_TUSERDATA:
        return {};
    case LUA_TTHREAD:
        return "thread";
    default:
        luaL_error(L, "Unknown type found");
        return {};
    }
}

std::string luaArgsToText(lua_State *L, int first, int last, const std::string &separator)
{
    std::string text = luaValueToText(L, first);
    for (int i = first + 1; i <= last; ++i) {
        if (lua_type(L, i) != LUA_TTABLE) {
            text += separator;
            text += luaValueToText(L, i);
            continue;
        }
        // With ", " as separator, "a" and {1, 2, true, 4} give "a, 1, 2": the first entry of
        // another type ends the table, and an empty table adds not even a separator.
        for (int k = 1;; ++k) {
            lua_rawgeti(L, i, k);
            const int type = lua_type(L, -1);
            if (type != LUA_TSTRING && type != LUA_TNUMBER) {
                lua_pop(L, 1);
                break;
            }
            text += separator;
            // Works on the pushed copy, so a number turned into a string here stays a number in
            // the table.
            text += luaValueToText(L, -1);
            lua_pop(L, 1);
        }
    }
    return text;
}

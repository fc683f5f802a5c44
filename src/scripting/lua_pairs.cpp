// This engine's pairs and ipairs ignore __pairs and __ipairs. Program objects
// are userdata that scripts iterate, so the base library's functions are
// wrapped: the metamethod when the value has one, else the original function
// with the original arguments, so results and errors stay exactly its own.
#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

namespace vnlua {

namespace {

// Upvalue 1: the original function; upvalue 2: the metamethod's name.
int iterate(lua_State *L)
{
    if (luaL_getmetafield(L, 1, lua_tostring(L, lua_upvalueindex(2)))) {
        lua_pushvalue(L, 1);
        lua_call(L, 1, 3);
        return 3;
    }
    // The original's own checks, made here so that its errors name the
    // function as the script called it.
    luaL_checkany(L, 1);
    if (!lua_istable(L, 1))
        luaL_typerror(L, 1, "table");
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

void wrap(lua_State *L, const char *name, const char *event)
{
    lua_getglobal(L, name);
    lua_pushstring(L, event);
    lua_pushcclosure(L, entry<iterate>, 2);
    lua_setglobal(L, name);
}

} // namespace

void installPairsLayer(lua_State *L)
{
    wrap(L, "pairs", "__pairs");
    wrap(L, "ipairs", "__ipairs");
}

} // namespace vnlua

// LuaJIT bounds Lua's own stack, but not the C stack that library functions
// calling back into Lua take per level: a coroutine resuming a new coroutine
// from inside itself, or a gsub replacement function calling gsub, recurses
// on the C stack until the process ends. Those functions are wrapped so
// that they count as native calls (guardedEntry), which nest only so deep.
#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

namespace vnlua {

namespace {

// Upvalue 1: the original function. Its own argument checks are made here
// first, so that their errors name the function as the script called it.
int callOriginal(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

int nestedResume(lua_State *L)
{
    luaL_argcheck(L, lua_type(L, 1) == LUA_TTHREAD, 1, "coroutine expected");
    return callOriginal(L);
}

int nestedGsub(lua_State *L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const int type = lua_type(L, 3);
    luaL_argcheck(L,
                  type == LUA_TNUMBER || type == LUA_TSTRING || type == LUA_TFUNCTION || type == LUA_TTABLE,
                  3, "string/function/table expected");
    luaL_optinteger(L, 4, 0);
    return callOriginal(L);
}

int nestedCall(lua_State *L)
{
    return callOriginal(L);
}

// coroutine.wrap: the function it returns resumes, so that is wrapped.
int nestedWrap(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    lua_pushcclosure(L, entry<nestedCall>, 1);
    return 1;
}

void wrapField(lua_State *L, const char *table, const char *name, lua_CFunction wrapper)
{
    lua_getglobal(L, table);
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        if (lua_isfunction(L, -1)) {
            lua_pushcclosure(L, wrapper, 1);
            lua_setfield(L, -2, name);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
}

} // namespace

void installNestingLimit(lua_State *L)
{
    wrapField(L, LUA_COLIBNAME, "resume", entry<nestedResume>);
    wrapField(L, LUA_COLIBNAME, "wrap", entry<nestedWrap>);
    wrapField(L, LUA_STRLIBNAME, "gsub", entry<nestedGsub>);
}

} // namespace vnlua

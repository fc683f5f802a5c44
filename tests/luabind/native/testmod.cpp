// A native Lua module as a user would drop it into a "script/lib" folder: its
// loader makes require "testmod" find the module.
#include <lua.hpp>

static int openTestmod(lua_State *L)
{
    lua_newtable(L);
    lua_pushstring(L, "native");
    lua_setfield(L, -2, "origin");
    return 1;
}

extern "C" __attribute__((visibility("default"))) int luapreload_testmod_loader(lua_State *L)
{
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "preload");
    lua_pushcfunction(L, openTestmod);
    lua_setfield(L, -2, "testmod");
    lua_pop(L, 2);
    return 0;
}

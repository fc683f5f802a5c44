// A native Lua module in the engine's own form: require finds cpathmod.so
// along package.cpath and calls luaopen_cpathmod.
#include <lua.hpp>

extern "C" __attribute__((visibility("default"))) int luaopen_cpathmod(lua_State *L)
{
    lua_newtable(L);
    lua_pushstring(L, "cpath");
    lua_setfield(L, -2, "origin");
    return 1;
}

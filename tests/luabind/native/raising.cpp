// A native module whose loader fails with a Lua error.
#include <lua.hpp>

extern "C" __attribute__((visibility("default"))) int luapreload_araise_loader(lua_State *L)
{
    return luaL_error(L, "loader refused");
}

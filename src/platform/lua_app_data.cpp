#include "platform/lua_app_data.h"

#include <lua.hpp>

namespace vn::platform {

// The engine's extra-data slot is copied into every coroutine when it is
// created, so a pointer set on the main state before any coroutine exists is
// seen from all of them.
void setLuaAppData(lua_State *L, void *data)
{
    lua_setexdata(L, data);
}

void *luaAppData(lua_State *L)
{
    return lua_getexdata(L);
}

} // namespace vn::platform

#pragma once

struct lua_State;

namespace vn::platform {

// One application pointer per Lua engine: set once on the main state right
// after the engine is made, read back from the main state or any coroutine of
// that engine. Native functions find their host object through it.
void setLuaAppData(lua_State *L, void *data);
void *luaAppData(lua_State *L);

} // namespace vn::platform

#include "scripting/lua_state_p.h"

#include <thread>

namespace vnlua {

// Raised on every count of the hook until the interrupted code has left the
// engine: re-arming with a count of one leaves no Lua instruction to a
// pcall loop that would catch the error and go on.
void interruptHook(lua_State *L, lua_Debug *)
{
    lua_sethook(L, interruptHook, LUA_MASKCOUNT, 1);
    metTheStop = true;
    luaL_error(L, "interrupted");
}

// debug.sethook, refused once a stop is requested: a script clearing hooks in
// a loop must not keep the interrupt off.
int guardedSetHook(lua_State *L)
{
    State *state = State::fromLua(L);
    if (state && state->stopRequested())
        return luaL_error(L, "interrupted");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

namespace {

int ignoredJitCall(lua_State *)
{
    return 0;
}

} // namespace

// Compiled code never looks at the interrupt hook: the compiler stays off
// whatever a script asks (jit.on, jit.opt.start).
void pinJitOff(lua_State *L)
{
    lua_getglobal(L, LUA_JITLIBNAME);
    if (lua_istable(L, -1)) {
        lua_pushcfunction(L, ignoredJitCall);
        lua_setfield(L, -2, "on");
        lua_getfield(L, -1, "opt");
        if (lua_istable(L, -1)) {
            lua_pushcfunction(L, ignoredJitCall);
            lua_setfield(L, -2, "start");
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

void State::Private::interrupt()
{
    if (lua_State *engine = interruptTarget.load();
        engine && entryThread.load() != std::this_thread::get_id())
        lua_sethook(engine, interruptHook, LUA_MASKCOUNT, 1);
}

} // namespace vnlua

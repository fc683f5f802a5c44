#pragma once

#include <lua.hpp>

#include <exception>
#include <string>
#include <utility>

namespace vnlua {

// The one way native code called by Lua runs its body. A std::exception that
// leaves the body becomes a Lua error with the exception's text; left to the
// engine it would arrive as a bare "C++ exception". The text is copied and the
// catch block left before the error is raised, because the engine unwinds with
// an exception of its own. Lua errors raised by the body pass through: only
// std::exception is caught, never everything.
//
// It also bounds how deeply native calls nest on one thread: each level of a
// recursion through native code (a callback calling back into the function
// that called it) takes C stack, which LuaJIT does not bound, so a script
// recursing that way would end the process instead of getting an error.
inline constexpr int nativeNestingLimit = 200;
inline thread_local int nativeNesting = 0;

struct NativeNesting
{
    NativeNesting() { ++nativeNesting; }
    ~NativeNesting() { --nativeNesting; }
    NativeNesting(const NativeNesting &) = delete;
    NativeNesting &operator=(const NativeNesting &) = delete;
};

template <class Body> int guardedEntry(lua_State *L, Body &&body)
{
    if (nativeNesting >= nativeNestingLimit)
        return luaL_error(L, "C stack overflow");
    NativeNesting nesting;
    std::string error;
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception &exception) {
        const char *what = exception.what();
        error = what ? what : "unknown exception";
    }
    return luaL_error(L, "%s", error.c_str());
}

// A lua_CFunction running Function through guardedEntry.
template <lua_CFunction Function> int entry(lua_State *L)
{
    return guardedEntry(L, [L] { return Function(L); });
}

} // namespace vnlua

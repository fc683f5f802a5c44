#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

namespace vnlua {

int fileLoader(lua_State *L);
// Empties package.cpath and puts the checked loadlib and C searchers in place.
void restrictNativeLoading(lua_State *L);
// Bounds how deeply library functions that call back into Lua may nest.
void installNestingLimit(lua_State *L);

namespace {

int printImpl(lua_State *L)
{
    // Through the application pointer rather than the registry entry: an
    // abandoned engine's pointer is moved to the State that keeps it.
    State *state = State::fromLua(L);
    if (!state)
        return 0;
    const int count = lua_gettop(L);
    lua_getglobal(L, "tostring");
    std::string line;
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        size_t length = 0;
        const char *text = lua_tolstring(L, -1, &length);
        if (!text)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1)
            line += '\t';
        line.append(text, length);
        lua_pop(L, 1);
    }
    state->callPrintHandler(std::move(line));
    return 0;
}

// debug.setupvalue, refused for native functions: their upvalues hold the
// host's own values, which it reads as what it put there.
int guardedSetUpvalue(lua_State *L)
{
    if (lua_iscfunction(L, 1))
        return luaL_argerror(L, 1, "cannot change the upvalues of a native function");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

} // namespace

void State::Private::openLibraries(lua_State *engine, int libraries)
{
    struct Opener
    {
        int bit;
        lua_CFunction open;
        const char *name;
    };
    static constexpr Opener openers[] = {
        {BaseLibrary, luaopen_base, ""},
        {PackageLibrary, luaopen_package, LUA_LOADLIBNAME},
        {StringLibrary, luaopen_string, LUA_STRLIBNAME},
        {TableLibrary, luaopen_table, LUA_TABLIBNAME},
        {MathLibrary, luaopen_math, LUA_MATHLIBNAME},
        {IoLibrary, luaopen_io, LUA_IOLIBNAME},
        {OsLibrary, luaopen_os, LUA_OSLIBNAME},
        {DebugLibrary, luaopen_debug, LUA_DBLIBNAME},
        {JitLibrary, luaopen_jit, LUA_JITLIBNAME},
    };
    auto open = [engine](lua_CFunction opener, const char *name) {
        lua_pushcfunction(engine, opener);
        lua_pushstring(engine, name);
        lua_call(engine, 1, 0);
    };
    for (const Opener &opener : openers) {
        if (!(libraries & opener.bit))
            continue;
        open(opener.open, opener.name);
        if (opener.bit == BaseLibrary) {
            lua_pushcfunction(engine, entry<printImpl>);
            lua_setglobal(engine, "print");
            installPairsLayer(engine);
        } else if (opener.bit == PackageLibrary) {
            lua_getglobal(engine, LUA_LOADLIBNAME);
            // This engine preloads modules that move the app-data slot; no
            // script may reach them.
            lua_getfield(engine, -1, "preload");
            for (const char *name : {"thread.exdata", "thread.exdata2"}) {
                lua_pushnil(engine);
                lua_setfield(engine, -2, name);
            }
            lua_pop(engine, 1);
            lua_getfield(engine, -1, "loaders");
            lua_pushcfunction(engine, entry<fileLoader>);
            lua_rawseti(engine, -2, static_cast<int>(lua_objlen(engine, -2)) + 1);
            lua_pop(engine, 2);
            restrictNativeLoading(engine);
        } else if (opener.bit == IoLibrary) {
            installProcessFunctions(engine);
        } else if (opener.bit == OsLibrary) {
            lua_getglobal(engine, LUA_OSLIBNAME);
            lua_pushcfunction(engine, entry<exitImpl>);
            lua_setfield(engine, -2, "exit");
            lua_pushcfunction(engine, entry<executeImpl>);
            lua_setfield(engine, -2, "execute");
            lua_pop(engine, 1);
        } else if (opener.bit == DebugLibrary) {
            lua_getglobal(engine, LUA_DBLIBNAME);
            lua_getfield(engine, -1, "sethook");
            lua_pushcclosure(engine, guardedSetHook, 1);
            lua_setfield(engine, -2, "sethook");
            lua_getfield(engine, -1, "setupvalue");
            lua_pushcclosure(engine, entry<guardedSetUpvalue>, 1);
            lua_setfield(engine, -2, "setupvalue");
            lua_pop(engine, 1);
        } else if (opener.bit == JitLibrary) {
            pinJitOff(engine);
        }
    }
    open(luaopen_bit, LUA_BITLIBNAME);
    installNestingLimit(engine);
}

} // namespace vnlua

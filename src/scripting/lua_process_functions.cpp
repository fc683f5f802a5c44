#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vnlua {

namespace {

constexpr const char *popenFilesKey = "vnluapopen";

std::mutex exitMutex;
State::ExitRequest exitRequest;

} // namespace

void State::setExitRequest(ExitRequest request)
{
    std::lock_guard guard(exitMutex);
    exitRequest = std::move(request);
}

// os.exit: the process is the window's to end, with its questions about
// unsaved work. It asks once per engine, and the script stops for good: the
// interrupt hook stays armed and the engine takes no more work, so no pcall
// around it can ask again.
int State::Private::exitImpl(lua_State *L)
{
    int code = EXIT_SUCCESS;
    if (lua_isboolean(L, 1))
        code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else
        code = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
    State::ExitRequest request;
    {
        std::lock_guard guard(exitMutex);
        request = exitRequest;
    }
    if (!request)
        return luaL_error(L, "os.exit is not available to scripts");
    const std::shared_ptr<Private> p = fromLua(L)->part();
    {
        // Under the voice mutex: once close has silenced the engine, no
        // request of it reaches the program.
        std::lock_guard guard(p->voiceMutex);
        if (!p->silenced.load() && !p->exitAsked.exchange(true))
            request(code);
    }
    p->queue.requestStop();
    p->stopWakes.wakeAll();
    lua_sethook(L, interruptHook, LUA_MASKCOUNT, 1);
    return luaL_error(L, "os.exit: the program was asked to close");
}

// os.execute as the engine's own: the command runs under the engine's
// supervisor, which ends it with everything it started when the engine
// ends, and the result is the wait status, as system's.
int State::Private::executeImpl(lua_State *L)
{
    const char *command = luaL_optstring(L, 1, nullptr);
    if (!command) {
        lua_pushinteger(L, 1);
        return 1;
    }
    const std::shared_ptr<Private> p = fromLua(L)->part();
    const ChildProcesses::Command started = p->children.spawn(command);
    lua_pushinteger(L, started < 0 ? -1 : p->children.wait(started));
    return 1;
}

// io.popen as the engine's own: the command runs under the engine's
// supervisor, and its pipe end becomes an ordinary file of the io library,
// opened through /proc. Closing it waits for the command, as pclose does.
int State::Private::popenImpl(lua_State *L)
{
    const char *command = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");
    const bool reading = mode[0] == 'r' && (mode[1] == '\0' || (mode[1] == 'b' && mode[2] == '\0'));
    const bool writing = mode[0] == 'w' && (mode[1] == '\0' || (mode[1] == 'b' && mode[2] == '\0'));
    // Failures answer as popen's do: nil, the command with the reason, errno.
    const auto failed = [L, command](int error) {
        lua_pushnil(L);
        lua_pushfstring(L, "%s: %s", command, std::strerror(error));
        lua_pushinteger(L, error);
        return 3;
    };
    if (!reading && !writing)
        return failed(EINVAL);
    const std::shared_ptr<Private> p = fromLua(L)->part();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return failed(errno);
    const int mine = reading ? fds[0] : fds[1];
    const int theirs = reading ? fds[1] : fds[0];
    const ChildProcesses::Command started =
        p->children.spawn(command, theirs, reading ? STDOUT_FILENO : STDIN_FILENO);
    const int spawnError = errno;
    ::close(theirs);
    if (started < 0) {
        ::close(mine);
        return failed(spawnError);
    }
    // Upvalue 1: io.open. The descriptor is closed whatever it does.
    struct Descriptor
    {
        int fd;
        ~Descriptor() { ::close(fd); }
    } descriptor{mine};
    const std::string path = "/proc/self/fd/" + std::to_string(mine);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushlstring(L, path.data(), path.size());
    lua_pushstring(L, reading ? "r" : "w");
    lua_call(L, 2, 3);
    if (lua_isnil(L, -3)) {
        p->children.kill(started);
        p->children.wait(started);
        return 3;
    }
    // The reopened end is the program's alone: a process the program starts
    // later must not hold it, or the command would wait for that process.
    if (FILE **file = static_cast<FILE **>(lua_touserdata(L, -3)); file && *file)
        fcntl(fileno(*file), F_SETFD, FD_CLOEXEC);
    lua_pop(L, 2);
    lua_getfield(L, LUA_REGISTRYINDEX, popenFilesKey);
    lua_pushvalue(L, -2);
    lua_pushinteger(L, static_cast<lua_Integer>(started));
    lua_rawset(L, -3);
    lua_pop(L, 1);
    return 1;
}

namespace {

// The arguments from first on, as io.write takes them (strings and numbers),
// to the State's write handler; the file written to is the result. Returns
// -1 when no handler took them, with the stack as it was.
int writeToHandler(lua_State *L, int first, int file)
{
    State *state = State::fromLua(L);
    if (!state)
        return -1;
    std::string text;
    for (int i = first; i <= lua_gettop(L); ++i) {
        size_t length = 0;
        const char *piece = luaL_checklstring(L, i, &length);
        text.append(piece, length);
    }
    if (!state->callWriteHandler(std::move(text)))
        return -1;
    lua_pushvalue(L, file);
    return 1;
}

int callOriginal(lua_State *L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

} // namespace

// io.write while the default output is the standard output: nobody sees a
// windowed program's standard output, so the text goes where prints go.
// Upvalues: the original, io.output and io.stdout.
int State::Private::writeImpl(lua_State *L)
{
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_call(L, 0, 1);
    const bool toStandardOutput = lua_rawequal(L, -1, lua_upvalueindex(3));
    lua_pop(L, 1);
    if (toStandardOutput) {
        const int results = writeToHandler(L, 1, lua_upvalueindex(3));
        if (results >= 0)
            return results;
    }
    return callOriginal(L);
}

// The files' write method, the same for io.stdout. Upvalues: the original
// and io.stdout.
int State::Private::fileWriteImpl(lua_State *L)
{
    if (lua_rawequal(L, 1, lua_upvalueindex(2))) {
        const int results = writeToHandler(L, 2, 1);
        if (results >= 0)
            return results;
    }
    return callOriginal(L);
}

// file:close and io.close: the original (upvalue 1), then, for a file of
// io.popen, the wait for its command.
int State::Private::closeFileImpl(lua_State *L)
{
    ChildProcesses::Command started = 0;
    if (lua_type(L, 1) == LUA_TUSERDATA) {
        lua_getfield(L, LUA_REGISTRYINDEX, popenFilesKey);
        lua_pushvalue(L, 1);
        lua_rawget(L, -2);
        started = static_cast<ChildProcesses::Command>(lua_tointeger(L, -1));
        lua_pop(L, 2);
    }
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    if (started > 0) {
        lua_getfield(L, LUA_REGISTRYINDEX, popenFilesKey);
        lua_pushvalue(L, 1);
        lua_pushnil(L);
        lua_rawset(L, -3);
        lua_pop(L, 1);
        fromLua(L)->part()->children.wait(started);
    }
    return lua_gettop(L);
}

void State::Private::installProcessFunctions(lua_State *L)
{
    // Files of io.popen, weakly: a collected one is reaped with the others.
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, popenFilesKey);

    lua_getglobal(L, LUA_IOLIBNAME);
    lua_getfield(L, -1, "open");
    lua_pushcclosure(L, entry<popenImpl>, 1);
    lua_setfield(L, -2, "popen");
    lua_getfield(L, -1, "close");
    lua_pushcclosure(L, entry<closeFileImpl>, 1);
    lua_setfield(L, -2, "close");
    lua_getfield(L, -1, "write");
    lua_getfield(L, -2, "output");
    lua_getfield(L, -3, "stdout");
    lua_pushcclosure(L, entry<writeImpl>, 3);
    lua_setfield(L, -2, "write");
    // The files' own close and write methods, in their shared metatable.
    lua_getfield(L, -1, "stdout");
    if (lua_getmetatable(L, -1)) {
        lua_getfield(L, -1, "__index");
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "close");
            lua_pushcclosure(L, entry<closeFileImpl>, 1);
            lua_setfield(L, -2, "close");
            lua_getfield(L, -1, "write");
            lua_pushvalue(L, -4);
            lua_pushcclosure(L, entry<fileWriteImpl>, 2);
            lua_setfield(L, -2, "write");
        }
        lua_pop(L, 2);
    }
    lua_pop(L, 2);
}

} // namespace vnlua

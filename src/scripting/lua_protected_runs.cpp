#include "scripting/lua_state_p.h"

#include <exception>
#include <functional>
#include <list>
#include <string>

namespace vnlua {

namespace {

struct ProtectedCall
{
    const std::function<void(lua_State *)> *work;
    std::string error;
    std::exception_ptr exception;
};

} // namespace

// Never catches everything: the engine's own errors unwind through here.
int protectedTrampoline(lua_State *L)
{
    auto *call = static_cast<ProtectedCall *>(lua_touserdata(L, 1));
    lua_pop(L, 1);
    try {
        (*call->work)(L);
    } catch (const std::exception &exception) {
        call->exception = std::current_exception();
        const char *what = exception.what();
        call->error = what ? what : "unknown exception";
    }
    return 0;
}

std::string errorText(lua_State *L, int index)
{
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return text ? std::string(text, length) : std::string();
}

namespace {

// Pushes the text of debug.traceback for the message at the index (0: none)
// and returns true; pushes nothing and returns false when there is no such
// text.
bool pushTraceback(lua_State *L, int message)
{
    const int top = lua_gettop(L);
    lua_getglobal(L, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "traceback");
        if (lua_isfunction(L, -1)) {
            int arguments = 0;
            if (message != 0) {
                lua_pushvalue(L, message);
                arguments = 1;
            }
            if (lua_pcall(L, arguments, 1, 0) == 0 && lua_type(L, -1) == LUA_TSTRING) {
                lua_replace(L, top + 1);
                lua_settop(L, top + 1);
                return true;
            }
        }
    }
    lua_settop(L, top);
    return false;
}

// A long error message is joined to its traceback once, outside the engine:
// inside it the join copies the text through the engine's buffers, which
// takes about a second for tens of megabytes, and a Reset in that second
// would silence an error that was raised before it. The message handler
// keeps such a message here and returns the traceback alone.
constexpr size_t longErrorMessage = 64 * 1024;
char longErrorKey;

void setLongError(lua_State *L, int message)
{
    lua_pushlightuserdata(L, &longErrorKey);
    if (message != 0)
        lua_pushvalue(L, message);
    else
        lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

// The error text of a run under the message handler, whose value is at the
// index.
std::string takeHandledError(lua_State *L, int index)
{
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    lua_pushlightuserdata(L, &longErrorKey);
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) != LUA_TSTRING) {
        lua_pop(L, 1);
        return errorText(L, index);
    }
    size_t messageLength = 0;
    const char *message = lua_tolstring(L, -1, &messageLength);
    size_t tracebackLength = 0;
    const char *traceback = lua_tolstring(L, index, &tracebackLength);
    std::string text;
    text.reserve(messageLength + 1 + tracebackLength);
    text.append(message, messageLength);
    if (traceback && tracebackLength > 0)
        text.append(1, '\n').append(traceback, tracebackLength);
    lua_pop(L, 1);
    setLongError(L, 0);
    return text;
}

} // namespace

std::string tracebackOn(lua_State *L, const std::string &message)
{
    const int top = lua_gettop(L);
    if (!message.empty())
        lua_pushlstring(L, message.data(), message.size());
    std::string result;
    if (pushTraceback(L, message.empty() ? 0 : top + 1))
        result = errorText(L, -1);
    lua_settop(L, top);
    return result;
}

ProtectedOutcome State::Private::runProtected(const std::function<void(lua_State *)> &work)
{
    ProtectedOutcome outcome;
    lua_State *engine = L;
    if (!engine) {
        try {
            work(nullptr);
        } catch (const std::exception &exception) {
            outcome.ok = false;
            outcome.exception = std::current_exception();
            const char *what = exception.what();
            outcome.error = what ? what : "unknown exception";
        }
        return outcome;
    }
    Entry entry(*this);
    ProtectedCall call{&work, {}, {}};
    int status = 0;
    if (trampoline != LUA_NOREF && lua_checkstack(engine, 2)) {
        // The engine's one copy of the trampoline: lua_cpcall makes a new
        // function object for every call, garbage that a stream of posted
        // calls turns into collections.
        lua_rawgeti(engine, LUA_REGISTRYINDEX, trampoline);
        lua_pushlightuserdata(engine, &call);
        status = lua_pcall(engine, 1, 0, 0);
    } else {
        status = lua_cpcall(engine, protectedTrampoline, &call);
    }
    if (status != 0) {
        outcome.ok = false;
        outcome.error = errorText(engine, -1);
        lua_pop(engine, 1);
    } else if (call.exception) {
        outcome.ok = false;
        outcome.error = std::move(call.error);
        outcome.exception = call.exception;
    }
    return outcome;
}

std::string State::Private::runChunk(const std::function<int(lua_State *)> &load,
                                     const std::list<std::string> &arguments)
{
    if (!L)
        return "the Lua engine is closed";
    std::string error;
    const ProtectedOutcome outcome = runProtected([&](lua_State *L) {
        const int base = lua_gettop(L);
        lua_pushcfunction(L, errorMessageHandler);
        setLongError(L, 0);
        int status = load(L);
        if (status == 0) {
            luaL_checkstack(L, static_cast<int>(arguments.size()), "too many script arguments");
            for (const std::string &argument : arguments)
                lua_pushlstring(L, argument.data(), argument.size());
            status = lua_pcall(L, static_cast<int>(arguments.size()), LUA_MULTRET, base + 1);
        }
        if (status != 0)
            error = takeHandledError(L, -1);
        lua_settop(L, base);
    });
    // Moved, not copied: an error's text may be tens of megabytes.
    if (outcome.ok)
        return error;
    return outcome.error;
}

int State::errorMessageHandler(lua_State *L)
{
    if (lua_isnumber(L, 1)) {
        lua_pushliteral(L, "error?");
        return 1;
    }
    // The message goes to debug.traceback as the value it is: a long one is
    // not copied out of the engine and back.
    const bool text = lua_type(L, 1) == LUA_TSTRING && lua_objlen(L, 1) > 0;
    if (text && lua_objlen(L, 1) > longErrorMessage) {
        setLongError(L, 1);
        if (!pushTraceback(L, 0))
            lua_pushliteral(L, "");
        return 1;
    }
    if (!pushTraceback(L, text ? 1 : 0))
        lua_pushliteral(L, "");
    return 1;
}

} // namespace vnlua

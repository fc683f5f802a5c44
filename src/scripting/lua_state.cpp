#include "scripting/lua_state.h"

#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

#include "platform/lua_app_data.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace vnlua {

namespace {

constexpr const char *registryKey = "vnluastate";
constexpr auto closeBound = std::chrono::seconds(5);
// How often close arms the hook again while it waits: a script clearing
// hooks (debug.sethook) in a loop cannot keep them off.
constexpr auto rearmSlice = std::chrono::milliseconds(50);

std::mutex exitMutex;
State::ExitRequest exitRequest;

struct ProtectedCall
{
    const std::function<void(lua_State *)> *work;
    std::string error;
    std::exception_ptr exception;
};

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

// Raised on every count of the hook until the interrupted code has left the
// engine: re-arming with a count of one leaves no Lua instruction to a
// pcall loop that would catch the error and go on.
void interruptHook(lua_State *L, lua_Debug *)
{
    lua_sethook(L, interruptHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "interrupted");
}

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
    state->callPrintHandler(line);
    return 0;
}

// os.exit: the process is the window's to end, with its questions about
// unsaved work. The script stops here either way.
int exitImpl(lua_State *L)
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
    request(code);
    return luaL_error(L, "os.exit: the program was asked to close");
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

int ignoredJitCall(lua_State *)
{
    return 0;
}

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

std::string tracebackOn(lua_State *L, const std::string &message)
{
    const int top = lua_gettop(L);
    std::string result;
    lua_getglobal(L, "debug");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "traceback");
        if (lua_isfunction(L, -1)) {
            int arguments = 0;
            if (!message.empty()) {
                lua_pushlstring(L, message.data(), message.size());
                arguments = 1;
            }
            if (lua_pcall(L, arguments, 1, 0) == 0 && lua_type(L, -1) == LUA_TSTRING)
                result = errorText(L, -1);
        }
    }
    lua_settop(L, top);
    return result;
}

} // namespace

int fileLoader(lua_State *L);
// Empties package.cpath and puts the checked loadlib and C searchers in place.
void restrictNativeLoading(lua_State *L);

// --- Private ---------------------------------------------------------------

State::Private::Entry::Entry(Private &d)
    : d(d)
{
    if (d.entryDepth++ == 0)
        d.entryThread.store(std::this_thread::get_id());
}

State::Private::Entry::~Entry()
{
    if (--d.entryDepth > 0)
        return;
    d.entryThread.store(std::thread::id());
    for (lua_State *engine : d.retired)
        lua_close(engine);
    d.retired.clear();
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
    const int status = lua_cpcall(engine, protectedTrampoline, &call);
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
        int status = load(L);
        if (status == 0) {
            luaL_checkstack(L, static_cast<int>(arguments.size()), "too many script arguments");
            for (const std::string &argument : arguments)
                lua_pushlstring(L, argument.data(), argument.size());
            status = lua_pcall(L, static_cast<int>(arguments.size()), LUA_MULTRET, base + 1);
        }
        if (status != 0)
            error = errorText(L, -1);
        lua_settop(L, base);
    });
    return outcome.ok ? error : outcome.error;
}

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
        } else if (opener.bit == OsLibrary) {
            lua_getglobal(engine, LUA_OSLIBNAME);
            lua_pushcfunction(engine, entry<exitImpl>);
            lua_setfield(engine, -2, "exit");
            lua_pop(engine, 1);
        } else if (opener.bit == DebugLibrary) {
            lua_getglobal(engine, LUA_DBLIBNAME);
            lua_getfield(engine, -1, "sethook");
            lua_pushcclosure(engine, guardedSetHook, 1);
            lua_setfield(engine, -2, "sethook");
            lua_pop(engine, 1);
        } else if (opener.bit == JitLibrary) {
            pinJitOff(engine);
        }
    }
    open(luaopen_bit, LUA_BITLIBNAME);
}

void State::Private::runMessage(std::size_t lane, ApiMessageBase &message)
{
    State *state = owner();
    if (lane == SourceLane) {
        state->runString(static_cast<ApiStringMessage &>(message).text.c_str());
        return;
    }
    auto &functor = static_cast<ApiFunctorMessage &>(message);
    functor.promise.set_value(state->protect([&](lua_State *) { functor.work(state); }));
}

bool State::Private::waitThreadEnd(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(runMutex);
    return runEnded.wait_until(guard, deadline, [this] { return !threadRunning; });
}

void State::Private::interrupt()
{
    if (lua_State *engine = interruptTarget.load();
        engine && entryThread.load() != std::this_thread::get_id())
        lua_sethook(engine, interruptHook, LUA_MASKCOUNT, 1);
}

void State::Private::threadBody()
{
    struct EndMark
    {
        Private &d;
        ~EndMark()
        {
            {
                std::lock_guard guard(d.runMutex);
                d.threadRunning = false;
            }
            d.runEnded.notify_all();
        }
    } endMark{*this};
    luaThread.store(std::this_thread::get_id());
    while (auto next = queue.pop()) {
        auto &[lane, message] = *next;
        // A close that comes while this thread waits for the lock keeps the
        // message for the engine that follows. The wait gives up at once: the
        // closing thread may hold the lock itself (a restart from a script
        // file) and join this thread.
        if (!stateLock.lockUnless([this] { return queue.stopRequested(); })) {
            queue.pushFront(lane, std::move(message));
            break;
        }
        std::lock_guard guard(stateLock, std::adopt_lock);
        if (queue.stopRequested()) {
            queue.pushFront(lane, std::move(message));
            break;
        }
        if (!L)
            continue;
        try {
            runMessage(lane, *message);
        } catch (const std::exception &exception) {
            const char *what = exception.what();
            owner()->callErrorHandler(0, what ? what : "unknown exception", std::current_exception());
        } catch (...) {
            owner()->callErrorHandler(0, "unknown exception", std::current_exception());
        }
    }
    luaThread.store(std::thread::id());
}

// --- State -----------------------------------------------------------------

State::PrivatePointer::~PrivatePointer()
{
    delete m_part.load();
}

State::State(int libraries, bool threaded)
    : d(new Private(this, threaded))
{
    init(libraries);
}

State::State(Private *abandoned)
    : d(abandoned)
{
    abandoned->q.store(this);
    abandoned->stateLock.setOwner(this);
    if (abandoned->L)
        vn::platform::setLuaAppData(abandoned->L, this);
}

State::~State()
{
    close();
}

void State::setExitRequest(ExitRequest request)
{
    std::lock_guard guard(exitMutex);
    exitRequest = std::move(request);
}

void State::init(int libraries)
{
    // Also after a close from the Lua thread, whose thread may still be ending.
    if (d->L || d->queue.stopRequested())
        close();
    {
        std::lock_guard guard(d->stateLock);
        lua_State *engine = luaL_newstate();
        if (!engine)
            throw std::bad_alloc();
        vn::platform::setLuaAppData(engine, this);
        lua_atpanic(engine, [](lua_State *L) -> int {
            if (State *state = fromLua(L))
                state->reportError(lua_type(L, -1) == LUA_TSTRING ? errorText(L, -1) : std::string());
            return 0;
        });
        d->L = engine;
        d->interruptTarget.store(engine);
        protect([this, libraries](lua_State *L) {
            d->openLibraries(L, libraries);
            *static_cast<State **>(lua_newuserdata(L, sizeof(State *))) = this;
            lua_setfield(L, LUA_REGISTRYINDEX, registryKey);
        });
        // Interpreted code sees the interrupt hook; compiled loops would not.
        // After the libraries: opening the jit library turns the compiler on.
        luaJIT_setmode(engine, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        d->queue.clearStop();
    }
    if (d->threaded && !d->onLuaThread()) {
        {
            std::lock_guard guard(d->runMutex);
            d->threadRunning = true;
        }
        d->start();
    }
}

void State::close()
{
    const bool fromLuaThread = d->onLuaThread();
    d->queue.requestStop();
    d->stateLock.wakeWaiters();
    d->stopWakes.wakeAll();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + closeBound;
    bool locked = false;
    for (;;) {
        d->interrupt();
        locked = d->stateLock.try_lock_until(std::min(deadline, Clock::now() + rearmSlice));
        if (locked || Clock::now() >= deadline)
            break;
    }
    if (!locked) {
        reportError("Lua thread does not stop");
        abandon();
        return;
    }
    // Before the engine: objects finalised by lua_close never reach a
    // library.
    for (const auto &library : d->libraries)
        library->detach();
    d->libraries.clear();
    if (lua_State *engine = d->L) {
        d->L = nullptr;
        d->interruptTarget.store(nullptr);
        if (d->entryDepth > 0)
            d->retired.push_back(engine);
        else
            lua_close(engine);
    }
    d->stateLock.unlock();
    if (fromLuaThread)
        return;
    // Once the lock was free with the stop requested, the thread leaves at
    // its next look at the queue; the caller still never waits for good.
    if (d->waitThreadEnd(deadline))
        d->stop();
    else
        abandon();
}

void State::abandon()
{
    auto *fresh = new Private(this, d->threaded);
    Private *stuck = d.exchange(fresh);
    fresh->stateLock.takeServiceFrom(stuck->stateLock);
    fresh->errorHandler.store(stuck->errorHandler.load());
    fresh->printHandler.store(stuck->printHandler.load());
    stuck->queue.retire();
    stuck->interrupt();
    // Never deleted: the stuck thread may still come back into its engine.
    new State(stuck);
    // Joins the stuck thread should it ever end; nothing waits for this one.
    std::thread([stuck] { stuck->stop(); }).detach();
}

void State::restart()
{
    close();
    init(allLibraries);
}

lua_State *State::luaState() const
{
    return d->L;
}

State *State::fromLua(lua_State *L)
{
    return static_cast<State *>(vn::platform::luaAppData(L));
}

void State::lock()
{
    d->stateLock.lock();
}

void State::unlock()
{
    d->stateLock.unlock();
}

State *State::current()
{
    return RecursiveTimedLock::heldState;
}

void State::setLockWaitService(std::function<void()> service)
{
    d->stateLock.setService(std::move(service));
}

void State::wakeLockWaitService()
{
    d->stateLock.wakeService();
}

void State::setErrorHandler(ErrorHandler handler)
{
    d->errorHandler.store(handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr);
}

void State::setPrintHandler(PrintHandler handler)
{
    d->printHandler.store(handler ? std::make_shared<const PrintHandler>(std::move(handler)) : nullptr);
}

void State::callErrorHandler(int code, const std::string &text, std::exception_ptr exception)
{
    if (const std::shared_ptr<const ErrorHandler> handler = d->errorHandler.load())
        (*handler)(code, text, std::move(exception));
}

void State::callPrintHandler(const std::string &text)
{
    if (const std::shared_ptr<const PrintHandler> handler = d->printHandler.load())
        (*handler)(text);
}

void State::reportError(const std::string &text)
{
    callErrorHandler(0, text, nullptr);
}

bool State::doString(const char *source)
{
    if (!d->threaded)
        return runString(source);
    d->queue.push(Private::SourceLane, std::make_shared<ApiStringMessage>(source));
    return true;
}

bool State::runString(const char *source)
{
    std::lock_guard guard(d->stateLock);
    const std::string error = loadAndRun(source, std::char_traits<char>::length(source));
    if (error.empty())
        return true;
    reportError(error);
    return false;
}

std::string State::loadAndRun(const char *buffer, size_t length)
{
    return d->runChunk([&](lua_State *L) { return luaL_loadbuffer(L, buffer, length, ""); }, {});
}

void State::resume(lua_State *coroutine, int arguments)
{
    Private::Entry entry(*d);
    const int status = lua_resume(coroutine, arguments);
    if (status <= LUA_YIELD)
        return;
    const std::string text =
        lua_type(coroutine, -1) == LUA_TSTRING ? errorText(coroutine, -1) : std::string();
    lua_pop(coroutine, 1);
    if (!text.empty())
        reportError(text);
}

std::string State::traceback(const std::string &message)
{
    std::string result;
    if (d->L)
        protect([&](lua_State *L) { result = tracebackOn(L, message); });
    return result;
}

std::future<bool> State::execute(std::function<void()> work)
{
    if (!d->threaded && !work)
        throw std::bad_function_call();
    return post([work = std::move(work)](State *) { work(); });
}

std::future<bool> State::post(std::function<void(State *)> work)
{
    auto message = std::make_shared<ApiFunctorMessage>(std::move(work));
    std::future<bool> future = message->promise.get_future();
    if (d->threaded) {
        d->queue.push(Private::FunctorLane, std::move(message));
    } else {
        std::lock_guard guard(d->stateLock);
        message->promise.set_value(protect([&](lua_State *) { message->work(this); }));
    }
    return future;
}

std::future<bool> State::addLib(Lib *library)
{
    auto owned = std::make_shared<std::unique_ptr<Lib>>(library);
    return post([owned](State *state) {
        state->d->libraries.push_back(std::move(*owned));
        state->d->libraries.back()->registerIn(state);
    });
}

BindMembers *State::memberTables(const std::string &typeName, bool &created)
{
    auto it = d->memberTables.find(typeName);
    created = it == d->memberTables.end();
    if (created)
        it = d->memberTables.emplace(typeName, std::make_unique<BindMembers>()).first;
    return it->second.get();
}

bool State::protect(const std::function<void(lua_State *)> &work)
{
    std::lock_guard guard(d->stateLock);
    const ProtectedOutcome outcome = d->runProtected(work);
    if (!outcome.ok)
        callErrorHandler(0, outcome.error, outcome.exception);
    return outcome.ok;
}

bool State::stopRequested() const
{
    return d->queue.stopRequested();
}

int State::addStopWake(std::function<void()> wake)
{
    return d->stopWakes.add(std::move(wake));
}

void State::removeStopWake(int id)
{
    d->stopWakes.remove(id);
}

int State::errorMessageHandler(lua_State *L)
{
    if (lua_isnumber(L, 1)) {
        lua_pushliteral(L, "error?");
        return 1;
    }
    const std::string text = lua_type(L, 1) == LUA_TSTRING ? errorText(L, 1) : std::string();
    lua_pop(L, 1);
    const std::string trace = tracebackOn(L, text);
    lua_pushlstring(L, trace.data(), trace.size());
    return 1;
}

} // namespace vnlua

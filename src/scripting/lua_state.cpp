#include "scripting/lua_state.h"

#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"

#include "platform/lua_app_data.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <list>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vnlua {

namespace {

constexpr const char *registryKey = "vnluastate";
// How long a given-up engine gets to stop before it is reported and left.
constexpr auto closeBound = std::chrono::seconds(5);
// How long close waits for the engine on the calling thread before it gives
// it up: long enough for interrupted Lua to unwind, short enough for a
// window that stays answering.
constexpr auto stopGrace = std::chrono::milliseconds(50);
constexpr const char *popenFilesKey = "vnluapopen";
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

// The message this thread runs met the stop of its engine since it began:
// the interrupt raised its error in it, or it asked whether to stop (and
// ends by its own error). A stopping engine tells none of what follows.
thread_local bool metTheStop = false;

// Raised on every count of the hook until the interrupted code has left the
// engine: re-arming with a count of one leaves no Lua instruction to a
// pcall loop that would catch the error and go on.
void interruptHook(lua_State *L, lua_Debug *)
{
    lua_sethook(L, interruptHook, LUA_MASKCOUNT, 1);
    metTheStop = true;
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
    state->callPrintHandler(std::move(line));
    return 0;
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

} // namespace

int fileLoader(lua_State *L);
// Empties package.cpath and puts the checked loadlib and C searchers in place.
void restrictNativeLoading(lua_State *L);
// Bounds how deeply library functions that call back into Lua may nest.
void installNestingLimit(lua_State *L);

// Engines handed over by their States, watched until they end: one that has
// not ended within the bound is reported and lowered in priority. Each is
// freed away from the thread that closed it: by its own thread as that
// leaves it, else by a closing thread started once nothing runs in it. The
// watcher never frees an engine itself (a finalizer may never return), and
// runs only while there is something to wait for, so a given-up engine
// costs its one stuck thread alone.
class Retirement
{
public:
    static Retirement &instance()
    {
        // Never destroyed: watched threads may end while the program exits.
        static Retirement *retirement = new Retirement;
        return *retirement;
    }

    void add(State *holder, std::shared_ptr<State::Private> part, const State *owner,
             std::shared_ptr<StateHandlers> ownerHandlers, bool stoppedInTime)
    {
        std::lock_guard guard(m_mutex);
        m_entries.push_back({holder, std::move(part), owner, std::move(ownerHandlers),
                             std::chrono::steady_clock::now() + closeBound, stoppedInTime, false,
                             std::thread()});
        ++m_news;
        startWatcher();
        m_changed.notify_all();
    }

    // A thread has left a handed-over engine, or freed it.
    void ended()
    {
        std::lock_guard guard(m_mutex);
        ++m_news;
        startWatcher();
        m_changed.notify_all();
    }

    // A process that ends by itself soon, waited for here so it leaves no
    // trace behind.
    void reap(pid_t pid)
    {
        std::lock_guard guard(m_mutex);
        m_reaped.push_back(pid);
        ++m_news;
        startWatcher();
        m_changed.notify_all();
    }

    void forget(const State *owner)
    {
        std::lock_guard guard(m_mutex);
        for (Entry &entry : m_entries)
            if (entry.owner == owner) {
                entry.owner = nullptr;
                entry.ownerHandlers.reset();
            }
    }

    std::size_t size()
    {
        std::lock_guard guard(m_mutex);
        return m_entries.size();
    }

    State::Stopping count(const State *owner)
    {
        std::lock_guard guard(m_mutex);
        State::Stopping stopping;
        for (const Entry &entry : m_entries) {
            if (entry.owner != owner)
                continue;
            if (entry.givenUp)
                ++stopping.givenUp;
            else if (entry.stoppedInTime)
                ++stopping.closing;
            else
                ++stopping.stopping;
        }
        return stopping;
    }

private:
    struct Entry
    {
        State *holder;
        std::shared_ptr<State::Private> part;
        const State *owner;
        // Where the report of an engine that does not stop goes: the owner's
        // handlers, not the silenced engine's.
        std::shared_ptr<StateHandlers> ownerHandlers;
        std::chrono::steady_clock::time_point deadline;
        // Handed over after it had stopped: counted as closing.
        bool stoppedInTime = false;
        bool givenUp = false;
        // Joined before the entry goes, so a count of nothing means no
        // thread of the engine is left.
        std::thread closer;
    };

    void startWatcher()
    {
        if (m_watching)
            return;
        m_watching = true;
        std::thread([this] { watch(); }).detach();
    }

    static bool threadEnded(State::Private &part)
    {
        std::lock_guard guard(part.runMutex);
        return !part.threadRunning;
    }

    // Frees the engine on a thread of its own, holding its lock as every
    // entry into it does, and pinned to it: what its finalizers call of the
    // State reaches this part.
    static std::thread startCloser(const std::shared_ptr<State::Private> &part)
    {
        part->closerStarted = true;
        return std::thread([part] {
            part->runningTid.store(static_cast<int>(syscall(SYS_gettid)));
            part->stateLock.lock();
            State *engineState = part->L ? State::fromLua(part->L) : nullptr;
            State::Private::pins.push_back({engineState, part});
            part->releaseEngine();
            State::Private::pins.pop_back();
            part->stateLock.unlock();
            Retirement::instance().ended();
        });
    }

    void watch()
    {
        std::unique_lock guard(m_mutex);
        for (;;) {
            // What comes while a pass has the list unlocked (joining,
            // freeing, reporting) may concern an entry the pass has left
            // behind: its wake-up finds no one waiting, so the pass is made
            // again. Else an engine whose thread ended just then would stay
            // listed, and unfreed, for good.
            const std::uint64_t seen = m_news;
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            bool polling = false;
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                State::Private &part = *it->part;
                // Nothing runs in the engine: its Lua thread has ended and no
                // other thread is inside it. Until then nothing of it can be
                // freed; its thread calls ended as it leaves.
                const bool idle = threadEnded(part) && part.entryThread.load() == std::thread::id();
                // A program thread may still hold the lock for a moment: it is
                // asked again shortly.
                if (idle && (part.released.load() || !part.closerStarted) &&
                    part.stateLock.try_lock_until(now)) {
                    part.stateLock.unlock();
                    if (!part.released.load()) {
                        it->closer = startCloser(it->part);
                    } else {
                        // The entry stays listed (and counted) until its
                        // thread is joined: whoever waits for the count to
                        // fall, a program ending say, then finds nothing
                        // running. Only this thread erases entries, so it
                        // stays valid.
                        Entry &entry = *it;
                        guard.unlock();
                        if (entry.closer.joinable())
                            entry.closer.join();
                        entry.part->stop();
                        delete entry.holder;
                        entry.part.reset();
                        guard.lock();
                        it = m_entries.erase(it);
                        continue;
                    }
                }
                polling = polling || (idle && (part.released.load() || !part.closerStarted));
                if (!it->givenUp) {
                    if (now >= it->deadline) {
                        it->givenUp = true;
                        it->part->lowerPriority();
                        const std::shared_ptr<StateHandlers> handlers = it->ownerHandlers;
                        guard.unlock();
                        if (handlers)
                            if (const auto report = handlers->error.load())
                                (*report)(0, "Lua thread does not stop", nullptr);
                        guard.lock();
                        // The list may have changed meanwhile.
                        it = m_entries.begin();
                        continue;
                    }
                    next = std::min(next, it->deadline);
                }
                ++it;
            }
            m_reaped.erase(std::remove_if(m_reaped.begin(), m_reaped.end(),
                                          [](pid_t pid) {
                                              const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
                                              return ended > 0 || (ended < 0 && errno != EINTR);
                                          }),
                           m_reaped.end());
            polling = polling || !m_reaped.empty();
            if (m_news != seen)
                continue;
            if (polling)
                next = std::min(next, now + std::chrono::milliseconds(20));
            if (next == std::chrono::steady_clock::time_point::max()) {
                // Only given-up engines are left: their threads call ended.
                m_watching = false;
                return;
            }
            m_changed.wait_until(guard, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Entry> m_entries;
    std::vector<pid_t> m_reaped;
    // Counts adds and ends, under m_mutex.
    std::uint64_t m_news = 0;
    bool m_watching = false;
};

// --- Private ---------------------------------------------------------------

namespace {

// Read once per thread: every entry into the engine records it, and a system
// call there costs more than handing a call over.
int kernelThreadId()
{
    thread_local const int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}

} // namespace

State::Private::Entry::Entry(Private &d)
    : d(d)
{
    if (d.entryDepth++ == 0) {
        d.entryThread.store(std::this_thread::get_id());
        d.runningTid.store(kernelThreadId());
    }
}

State::Private::Entry::~Entry()
{
    if (--d.entryDepth > 0)
        return;
    // What the engine does from here (finalizers) is no message's.
    if (d.onLuaThread())
        d.messageVoiced = false;
    for (lua_State *engine : d.retired)
        lua_close(engine);
    d.retired.clear();
    // A handed-over engine is freed by its own thread as it leaves (with the
    // lock, which every entry runs under); any other thread leaves it to a
    // closing thread.
    const bool ownThread = d.onLuaThread();
    d.entryThread.store(std::thread::id());
    if (d.givenUp.load() && !d.released.load()) {
        if (ownThread)
            d.releaseEngine();
        else
            Retirement::instance().ended();
    }
}

void State::Private::cutOff()
{
    detachLibraries();
    if (const std::shared_ptr<EngineLink> current = link.load())
        current->store(nullptr);
    // Its commands end now, and its supervisor with them: an engine given up
    // inside a call that never returns would otherwise keep both for good.
    if (const pid_t supervisor = children.release(); supervisor > 0)
        Retirement::instance().reap(supervisor);
    queue.retire();
    stopWakes.wakeAll();
    stateLock.wakeWaiters();
    interrupt();
    givenUp.store(true);
}

void State::Private::detachLibraries()
{
    std::lock_guard guard(libraryMutex);
    librariesCut = true;
    for (const auto &library : libraries)
        library->detach();
}

void State::Private::adoptLibrary(std::unique_ptr<Lib> library, State *state)
{
    Lib *added = library.get();
    {
        std::lock_guard guard(libraryMutex);
        libraries.push_back(std::move(library));
    }
    added->registerIn(state);
    // Given up while it registered: it is cut off like the others.
    std::lock_guard guard(libraryMutex);
    if (librariesCut)
        added->detach();
}

void State::Private::releaseEngine()
{
    std::vector<std::unique_ptr<Lib>> ending;
    {
        std::lock_guard guard(libraryMutex);
        ending.swap(libraries);
    }
    ending.clear();
    if (lua_State *engine = L) {
        L = nullptr;
        interruptTarget.store(nullptr);
        lua_close(engine);
    }
    children.endAll();
    {
        std::lock_guard guard(releaseMutex);
        released.store(true);
    }
    releaseDone.notify_all();
}

bool State::Private::waitReleased(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(releaseMutex);
    return releaseDone.wait_until(guard, deadline, [this] { return released.load(); });
}

bool State::Private::voicedReport()
{
    return onLuaThread() && messageVoiced && !metTheStop;
}

void State::Private::silence()
{
    std::lock_guard guard(voiceMutex);
    silenced.store(true);
}

void State::Private::lowerPriority()
{
    const int tid = runningTid.load();
    if (tid == 0)
        return;
    // Both: SCHED_IDLE where the system allows it, the lowest nice value in
    // any case.
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    sched_param parameters{};
    sched_setscheduler(tid, SCHED_IDLE, &parameters);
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

void ApiStringMessage::operator()(State *state) const
{
    state->runString(text.c_str());
}

void ApiFunctorMessage::operator()(State *state)
{
    work(state);
    settle(true);
}

void ApiFunctorMessage::settle(bool ran)
{
    if (!std::exchange(m_settled, true))
        promise->set_value(ran);
}

void State::Private::runMessage(ApiMessage &message)
{
    message(owner());
}

bool State::Private::runQueued()
{
    // Taken from the queue a few at a time: a lock of the queue for each
    // would cost about as much as a short callback. What is not run goes
    // back in front of the queue, in its order, before the lock is let go.
    std::size_t done = 0;
    struct PutBack
    {
        Private &d;
        ~PutBack() { d.putBackUnrun(); }
    } putBack{*this};
    // batch[done] is there, and claimed for this thread.
    bool more = true;
    bool claimed = false;
    bool givenOn = false;
    // Done with the message in turn; the next one is taken while this hold
    // of the lock may go on.
    auto advance = [&] {
        ++done;
        claimed = false;
        more = done < batchLimit && !stateLock.wanted();
        if (more && done == batch.size()) {
            std::lock_guard guard(batchMutex);
            more = queue.tryPopMany(batch, batchLimit - done, std::min(takeAtOnce, batchLimit - done)) > 0;
        }
    };
    // The message in turn is this thread's to run, unless a stop came or a
    // give-up took it for the next engine.
    auto claimNext = [&] {
        if (!more || queue.stopRequested())
            return false;
        if (nextClaim.fetch_add(1) >= handedOn) {
            givenOn = true;
            return false;
        }
        claimed = true;
        return true;
    };
    auto failed = [&](std::string error, std::exception_ptr exception) {
        messageVoiced = false;
        owner()->callErrorHandler(0, std::move(error), std::move(exception));
        if (auto *waited = batch[done].second.target<ApiFunctorMessage>())
            waited->settle(false);
        advance();
    };
    while (claimed || claimNext()) {
        if (!L) {
            advance();
            continue;
        }
        // One protected call for the messages that follow one another: one
        // each would cost more than a short callback. A message that fails
        // ends it (its error reported, its future false); the next message
        // starts a new one.
        lua_State *engine = L;
        try {
            const ProtectedOutcome outcome = runProtected([&](lua_State *state) {
                const int base = lua_gettop(state);
                // For the messages of this call: one that meets the stop
                // ends it (no message is claimed after a stop), and a close
                // silences the engine before it asks the stop.
                messageVoiced = !silenced.load();
                metTheStop = false;
                do {
                    runMessage(batch[done].second);
                    lua_settop(state, base);
                    advance();
                } while (L == engine && claimNext());
                messageVoiced = false;
            });
            if (!outcome.ok)
                failed(outcome.error, outcome.exception);
        } catch (const std::exception &exception) {
            const char *what = exception.what();
            failed(what ? what : "unknown exception", std::current_exception());
        } catch (...) {
            failed("unknown exception", std::current_exception());
        }
    }
    return !givenOn && !queue.stopRequested();
}

void State::Private::putBackUnrun()
{
    std::lock_guard guard(batchMutex);
    const std::size_t first = nextClaim.exchange(handedOn);
    if (first < batch.size())
        queue.pushFront(batch, first);
}

void State::Private::clearBatch()
{
    std::lock_guard guard(batchMutex);
    batch.clear();
    if (!batchGivenUp)
        nextClaim.store(0);
}

std::vector<State::Private::QueuedMessage> State::Private::takeUnrun()
{
    std::vector<QueuedMessage> unrun;
    std::lock_guard guard(batchMutex);
    batchGivenUp = true;
    const std::size_t first = nextClaim.exchange(handedOn);
    for (std::size_t i = first; i < batch.size(); ++i)
        unrun.push_back(std::move(batch[i]));
    return unrun;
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
            const bool givenUp = d.givenUp.load();
            {
                std::lock_guard guard(d.runMutex);
                d.threadRunning = false;
            }
            d.runEnded.notify_all();
            if (givenUp)
                Retirement::instance().ended();
        }
    } endMark{*this};
    luaThread.store(std::this_thread::get_id());
    runningTid.store(kernelThreadId());
    {
        std::lock_guard guard(batchMutex);
        batch.reserve(batchLimit);
    }
    bool stopped = false;
    while (queue.waitForItems()) {
        {
            // Taken into the batch at once: a give-up finds it there.
            std::lock_guard guard(batchMutex);
            if (batchGivenUp || queue.tryPopMany(batch, 1, 1) == 0)
                continue;
        }
        // A close that comes while this thread waits for the lock keeps the
        // message for the engine that follows. The wait gives up at once: the
        // closing thread may hold the lock itself (a restart from a script
        // file) and join this thread.
        if (!stateLock.lockUnless([this] { return queue.stopRequested(); })) {
            putBackUnrun();
            clearBatch();
            break;
        }
        {
            // Pinned to this part: a State method the work calls reaches this
            // engine, also after the State has given it up.
            pins.push_back({owner(), shared_from_this()});
            struct Release
            {
                Private &d;
                ~Release()
                {
                    pins.pop_back();
                    d.stateLock.unlock();
                }
            } release{*this};
            // Messages already queued run under the same hold while no other
            // thread waits for the lock: taking it for each would cost more
            // than a short callback.
            stopped = !runQueued();
        }
        // The messages run are destroyed once the lock is let go: what their
        // work captured may wait for a thread that needs the lock.
        clearBatch();
        if (stopped)
            break;
    }
    luaThread.store(std::thread::id());
}

// --- os.exit and child processes ---------------------------------------------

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

// --- State -----------------------------------------------------------------

State::PrivatePointer::PrivatePointer(std::shared_ptr<Private> part)
    : m_part(part)
    , m_inlet(part->inlet.get())
    , m_inlets{part->inlet}
{}

State::PrivatePointer::~PrivatePointer() = default;

std::shared_ptr<State::Private> State::PrivatePointer::exchange(std::shared_ptr<Private> part)
{
    {
        std::lock_guard guard(m_inletsMutex);
        m_inlets.push_back(part->inlet);
    }
    m_inlet.store(part->inlet.get(), std::memory_order_release);
    return m_part.exchange(std::move(part));
}

State::State(int libraries, bool threaded)
    : d(std::make_shared<Private>(this, threaded))
{
    init(libraries);
}

State::State(std::shared_ptr<Private> givenUp)
    : d(givenUp)
{
    // The engine's own app-data pointers stay: its thread reaches this part
    // through the lock it holds (see part).
    givenUp->q.store(this);
    givenUp->stateLock.setOwner(this);
}

State::~State()
{
    if (!d->givenUp.load())
        close();
    Retirement::instance().forget(this);
}

std::shared_ptr<State::Private> State::part() const
{
    for (auto pin = Private::pins.rbegin(); pin != Private::pins.rend(); ++pin)
        if (pin->state == this)
            return pin->part;
    return d.get();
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
    const std::shared_ptr<Private> p = d.get();
    {
        std::lock_guard guard(*this);
        lua_State *engine = luaL_newstate();
        if (!engine)
            throw std::bad_alloc();
        vn::platform::setLuaAppData(engine, this);
        lua_atpanic(engine, [](lua_State *L) -> int {
            if (State *state = fromLua(L))
                state->reportError(lua_type(L, -1) == LUA_TSTRING ? errorText(L, -1) : std::string());
            return 0;
        });
        p->L = engine;
        p->interruptTarget.store(engine);
        p->link.store(std::make_shared<EngineLink>(this));
        p->children.reopen();
        p->exitAsked.store(false);
        p->silenced.store(false);
        {
            std::lock_guard libraries(p->libraryMutex);
            p->librariesCut = false;
        }
        p->trampoline = LUA_NOREF;
        protect([this, libraries](lua_State *L) {
            part()->openLibraries(L, libraries);
            *static_cast<State **>(lua_newuserdata(L, sizeof(State *))) = this;
            lua_setfield(L, LUA_REGISTRYINDEX, registryKey);
            lua_pushcfunction(L, protectedTrampoline);
            part()->trampoline = luaL_ref(L, LUA_REGISTRYINDEX);
        });
        // Interpreted code sees the interrupt hook; compiled loops would not.
        // After the libraries: opening the jit library turns the compiler on.
        luaJIT_setmode(engine, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        p->queue.clearStop();
    }
    if (p->threaded && !p->onLuaThread()) {
        {
            std::lock_guard guard(p->runMutex);
            p->threadRunning = true;
        }
        p->start();
    }
}

void State::close()
{
    const std::shared_ptr<Private> p = d.get();
    if (p->givenUp.load())
        return;
    const bool fromLuaThread = p->onLuaThread();
    // Called from code running in the engine (a restart a script asked for):
    // that code goes on to its end in the engine, which it holds, so the
    // engine is closed on this thread as it leaves and keeps its voice till
    // then. From outside, the engine's run is over for the user.
    const bool inside =
        fromLuaThread || std::any_of(Private::pins.begin(), Private::pins.end(),
                                     [this](const Private::Pin &pin) { return pin.state == this; });
    if (!inside)
        p->silence();
    p->queue.requestStop();
    p->stateLock.wakeWaiters();
    p->stopWakes.wakeAll();
    // A command the script waits for ends now, so the script can stop.
    p->children.killAll();

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + stopGrace;
    bool locked = false;
    for (;;) {
        p->interrupt();
        locked = p->stateLock.try_lock_until(std::min(deadline, Clock::now() + rearmSlice));
        if (locked || Clock::now() >= deadline)
            break;
    }
    if (!locked) {
        retire(false);
        return;
    }
    // Before the engine: objects finalised by lua_close never reach a
    // library.
    std::vector<std::unique_ptr<Lib>> ending;
    {
        std::lock_guard guard(p->libraryMutex);
        for (const auto &library : p->libraries)
            library->detach();
        ending.swap(p->libraries);
    }
    ending.clear();
    if (const std::shared_ptr<EngineLink> current = p->link.load())
        current->store(nullptr);
    if (p->L && p->threaded && !inside) {
        // Freed elsewhere: its finalizers run with hooks off and its heap
        // may be large, and neither may hold the calling thread. (Without a
        // Lua thread of its own the engine's thread is its caller's.) As for
        // a running script, the caller waits a moment: an ordinary engine is
        // freed by then, and what its objects' finalizers reach is still
        // there when close returns.
        p->stateLock.unlock();
        retire(true);
        p->waitReleased(Clock::now() + stopGrace);
        return;
    }
    if (lua_State *engine = p->L) {
        p->L = nullptr;
        p->interruptTarget.store(nullptr);
        if (p->entryDepth > 0)
            p->retired.push_back(engine);
        else
            lua_close(engine);
    }
    // Files closed with the engine: every child is ended and reaped.
    if (p->entryDepth == 0) {
        p->children.endAll();
        // Nothing of the run is left to speak: what comes now is the host's
        // (a call on the closed State, say).
        if (p->retired.empty())
            p->silenced.store(false);
    }
    p->stateLock.unlock();
    if (fromLuaThread)
        return;
    // No engine: the thread runs no Lua and leaves at its next look at the
    // queue, so this wait ends at once but for a thread the system does not
    // schedule, which is still bounded.
    if (p->waitThreadEnd(Clock::now() + closeBound))
        p->stop();
    else
        retire(false);
}

void State::retire(bool stopped)
{
    const std::shared_ptr<Private> stuck = d.get();
    // The part's State from now on, made first: a part marked given up
    // belongs to it alone (see lock).
    auto *holder = new State(stuck);
    auto fresh = std::make_shared<Private>(this, stuck->threaded);
    // The queue was only paused: its messages go on with the next engine, as
    // they would after a close on the spot, and so does what is posted to it
    // until the State has switched to the next. Also for an engine given up:
    // on a busy machine its thread may only have been slow to let go. The
    // messages its thread took and has not started go first, in their
    // order, at once: it may never return to run them.
    std::vector<Private::QueuedMessage> unrun = stuck->takeUnrun();
    stuck->queue.retireInto(fresh->queue);
    fresh->queue.pushFront(unrun, 0);
    // Cut off before anything of the next engine exists.
    stuck->cutOff();
    fresh->stateLock.takeServiceFrom(stuck->stateLock);
    fresh->handlers = stuck->handlers;
    fresh->memberTables = stuck->memberTables;
    d.exchange(fresh);
    Retirement::instance().add(holder, stuck, this, fresh->handlers, stopped);
}

void State::restart()
{
    close();
    init(allLibraries);
}

lua_State *State::luaState() const
{
    // Read through the pin without a copy of it: callbacks ask on every call.
    for (auto pin = Private::pins.rbegin(); pin != Private::pins.rend(); ++pin)
        if (pin->state == this)
            return pin->part->L;
    return d->L;
}

State *State::fromLua(lua_State *L)
{
    return static_cast<State *>(vn::platform::luaAppData(L));
}

void State::lock()
{
    // Again on the part this thread holds; else on the current one, taken
    // again should the State give it up while this thread waited for it.
    for (auto pin = Private::pins.rbegin(); pin != Private::pins.rend(); ++pin) {
        if (pin->state == this) {
            std::shared_ptr<Private> held = pin->part;
            held->stateLock.lock();
            Private::pins.push_back({this, std::move(held)});
            return;
        }
    }
    for (;;) {
        std::shared_ptr<Private> current = d.get();
        current->stateLock.lock();
        if (!current->givenUp.load() || current->q.load() == this) {
            Private::pins.push_back({this, std::move(current)});
            return;
        }
        current->stateLock.unlock();
    }
}

void State::unlock()
{
    for (auto pin = Private::pins.rbegin(); pin != Private::pins.rend(); ++pin) {
        if (pin->state == this) {
            const std::shared_ptr<Private> held = std::move(pin->part);
            Private::pins.erase(std::next(pin).base());
            held->stateLock.unlock();
            return;
        }
    }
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
    d->handlers->error.store(handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr);
}

void State::setPrintHandler(PrintHandler handler)
{
    d->handlers->print.store(handler ? std::make_shared<const PrintHandler>(std::move(handler)) : nullptr);
}

void State::callErrorHandler(int code, std::string text, std::exception_ptr exception)
{
    // Through the part: a thread returning from a given-up engine may still
    // report after the State it was started for has gone.
    // The handler is read before the engine's silence: one set after a close
    // (for the next run) is only read once the engine is silenced.
    const std::shared_ptr<Private> p = part();
    const std::shared_ptr<const ErrorHandler> handler = p->handlers->error.load();
    if (handler && (!p->silenced.load() || p->voicedReport()))
        (*handler)(code, std::move(text), std::move(exception));
}

void State::callPrintHandler(std::string text)
{
    const std::shared_ptr<Private> p = part();
    const std::shared_ptr<const PrintHandler> handler = p->handlers->print.load();
    if (handler && (!p->silenced.load() || p->voicedReport()))
        (*handler)(std::move(text));
}

void State::setWriteHandler(PrintHandler handler)
{
    d->handlers->write.store(handler ? std::make_shared<const PrintHandler>(std::move(handler)) : nullptr);
}

bool State::callWriteHandler(std::string text)
{
    const std::shared_ptr<Private> p = part();
    const std::shared_ptr<const PrintHandler> handler = p->handlers->write.load();
    if (!handler)
        return false;
    if (!p->silenced.load() || p->voicedReport())
        (*handler)(std::move(text));
    return true;
}

void State::reportError(std::string text)
{
    callErrorHandler(0, std::move(text), nullptr);
}

bool State::doString(const char *source)
{
    ApiMessage message = ApiStringMessage{source};
    return handOver(Private::SourceLane, message) || runString(source);
}

bool State::runString(const char *source)
{
    std::lock_guard guard(*this);
    std::string error = loadAndRun(source, std::char_traits<char>::length(source));
    if (error.empty())
        return true;
    reportError(std::move(error));
    return false;
}

std::string State::loadAndRun(const char *buffer, size_t length)
{
    return part()->runChunk([&](lua_State *L) { return luaL_loadbuffer(L, buffer, length, ""); }, {});
}

void State::resume(lua_State *coroutine, int arguments)
{
    const std::shared_ptr<Private> p = part();
    Private::Entry entry(*p);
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
    if (luaState())
        protect([&](lua_State *L) { result = tracebackOn(L, message); });
    return result;
}

std::future<bool> State::execute(std::function<void()> work)
{
    if (!work && !d.inlet()->threaded)
        throw std::bad_function_call();
    return post([work = std::move(work)](State *) { work(); });
}

std::future<bool> State::post(std::function<void(State *)> work)
{
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> future = promise->get_future();
    ApiMessage message = ApiFunctorMessage{std::move(work), std::move(promise)};
    if (!handOver(Private::FunctorLane, message))
        runHere(message);
    return future;
}

void State::executeDetached(std::function<void()> work)
{
    if (!work && !d.inlet()->threaded)
        throw std::bad_function_call();
    postDetached([work = std::move(work)](State *) { work(); });
}

void State::postDetached(std::function<void(State *)> work)
{
    if (!handOver(Private::FunctorLane, work))
        runHere(work);
}

void State::runHere(ApiMessage &message)
{
    std::lock_guard guard(*this);
    if (!protect([&](lua_State *) { message(this); })) {
        if (auto *waited = message.target<ApiFunctorMessage>())
            waited->settle(false);
    }
}

bool State::handOver(std::size_t lane, ApiMessage &message)
{
    // A thread inside an engine posts to the part it holds, which may be
    // one the State has given up; its pin keeps it.
    for (auto pin = Private::pins.rbegin(); pin != Private::pins.rend(); ++pin) {
        if (pin->state == this) {
            if (!pin->part->threaded)
                return false;
            // Work from inside a part the State has replaced stays with it:
            // a given-up engine's thread may go on posting.
            pin->part->queue.pushHere(lane, message);
            return true;
        }
    }
    Inlet *inlet = d.inlet();
    if (!inlet->threaded)
        return false;
    inlet->queue.push(lane, message);
    return true;
}

std::future<bool> State::addLib(Lib *library)
{
    auto owned = std::make_shared<std::unique_ptr<Lib>>(library);
    return post([owned](State *state) { state->part()->adoptLibrary(std::move(*owned), state); });
}

BindMembers *State::memberTables(const std::string &typeName, bool &created)
{
    const std::shared_ptr<Private> p = part();
    std::lock_guard guard(p->memberTables->mutex);
    auto &tables = p->memberTables->tables;
    auto it = tables.find(typeName);
    created = it == tables.end();
    if (created)
        it = tables.emplace(typeName, std::make_unique<BindMembers>()).first;
    return it->second.get();
}

bool State::protect(const std::function<void(lua_State *)> &work)
{
    std::lock_guard guard(*this);
    const ProtectedOutcome outcome = part()->runProtected(work);
    if (!outcome.ok)
        callErrorHandler(0, outcome.error, outcome.exception);
    return outcome.ok;
}

bool State::stopRequested() const
{
    const bool stop = part()->queue.stopRequested();
    if (stop)
        metTheStop = true;
    return stop;
}

std::shared_ptr<const State::EngineLink> State::engineLink() const
{
    return part()->link.load();
}

State::Stopping State::stopping() const
{
    return Retirement::instance().count(this);
}

std::size_t State::enginesLeft()
{
    return Retirement::instance().size();
}

int State::addStopWake(std::function<void()> wake)
{
    return part()->stopWakes.add(std::move(wake));
}

void State::removeStopWake(int id)
{
    part()->stopWakes.remove(id);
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

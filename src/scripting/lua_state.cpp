#include "scripting/lua_state.h"

#include "scripting/lua_entry.h"
#include "scripting/lua_state_p.h"
#include "scripting/stopping_engines.h"

#include "platform/lua_app_data.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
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
// How often close arms the hook again while it waits: a script clearing
// hooks (debug.sethook) in a loop cannot keep them off.
constexpr auto rearmSlice = std::chrono::milliseconds(50);

} // namespace

// Engines handed over by their States, watched until they end: one that has
// not ended within the bound is reported and lowered in priority. Each is
// freed away from the thread that closed it: by its own thread as that
// leaves it, else by a closing thread started once nothing runs in it. The
// watcher never frees an engine itself (a finalizer may never return), and
// runs only while there is something to wait for, so a given-up engine
// costs its one stuck thread alone.
// Whether the system has the thread waiting (not running nor ready to run):
// the third field of its task's status line, after the command name, which
// may hold blanks and parentheses.
bool threadAsleep(int tid)
{
    if (tid <= 0)
        return false;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    char line[512] = {};
    const size_t length = std::fread(line, 1, sizeof line - 1, file);
    std::fclose(file);
    const std::string_view text(line, length);
    const size_t end = text.rfind(')');
    return end != std::string_view::npos && end + 2 < text.size() && text[end + 2] != 'R';
}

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
                             std::chrono::steady_clock::now() + closeBound, stoppedInTime, false, false,
                             std::thread()});
        startWatcher();
        m_news.ring();
    }

    // A thread has left a handed-over engine, or freed it.
    void ended()
    {
        std::lock_guard guard(m_mutex);
        startWatcher();
        m_news.ring();
    }

    // A process that ends by itself soon, waited for here so it leaves no
    // trace behind.
    void reap(pid_t pid)
    {
        std::lock_guard guard(m_mutex);
        m_reaped.push_back(pid);
        startWatcher();
        m_news.ring();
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

    // The owner took a handler away: its ended runs tell nothing more.
    void endVoices(const State *owner)
    {
        std::lock_guard guard(m_mutex);
        // One being let go was freed, and said all it would, already.
        for (Entry &entry : m_entries)
            if (entry.owner == owner && !entry.leaving)
                entry.part->endRunVoice();
    }

    std::size_t size()
    {
        std::lock_guard guard(m_mutex);
        return m_entries.size();
    }

    // Every engine of the owner that did not stop has its thread waiting.
    bool allWait(const State *owner)
    {
        std::lock_guard guard(m_mutex);
        return std::all_of(m_entries.begin(), m_entries.end(), [owner](const Entry &entry) {
            return entry.owner != owner || entry.stoppedInTime || threadAsleep(entry.part->runningTid.load());
        });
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
        // Its part is let go, off the mutex.
        bool leaving = false;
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
            // behind: its ring, past what the pass read, ends the sleep at
            // once, so the pass is made again. Else an engine whose thread
            // ended just then would stay listed, and unfreed, for good.
            const std::uint64_t seen = m_news.count();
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
                        entry.leaving = true;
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
                        // What it still runs allocates nothing more: its
                        // memory is left once, never grown.
                        it->part->limitMemory(0);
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
            if (m_news.count() != seen)
                continue;
            if (polling)
                next = std::min(next, now + std::chrono::milliseconds(20));
            if (next == std::chrono::steady_clock::time_point::max()) {
                // Only given-up engines are left: their threads call ended.
                m_watching = false;
                return;
            }
            guard.unlock();
            m_news.waitPast(seen, next);
            guard.lock();
        }
    }

    std::mutex m_mutex;
    std::list<Entry> m_entries;
    std::vector<pid_t> m_reaped;
    // Rung under m_mutex after every add, end and reap: a pass that finds it
    // unchanged under the mutex has seen them all.
    vn::EventCount m_news;
    bool m_watching = false;
};

void retirementEnded()
{
    Retirement::instance().ended();
}

// --- Private ---------------------------------------------------------------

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
    // What the engine does from here (finalizers) is no message's: a run
    // silenced by a close has said all it will.
    if (d.onLuaThread()) {
        d.messageVoiced = false;
        if (d.silenced.load())
            d.endRunVoice();
    }
    for (lua_State *engine : d.retired)
        EngineMemory::close(engine);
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
        EngineMemory::close(engine);
    }
    children.endAll();
    endRunVoice();
    released.store(true);
    releaseDone.ring();
}

bool State::Private::waitReleased(std::chrono::steady_clock::time_point deadline)
{
    return releaseDone.waitUntil([this] { return released.load(); }, deadline);
}

bool State::Private::voicedReport()
{
    return onLuaThread() && messageVoiced && !metTheStop;
}

void State::Private::silence()
{
    auto said = std::make_shared<StateHandlers>();
    said->error.store(handlers->error.load());
    said->print.store(handlers->print.load());
    said->write.store(handlers->write.load());
    std::lock_guard guard(voiceMutex);
    endedRun.store(std::move(said));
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

bool State::Private::waitThreadEnd(std::chrono::steady_clock::time_point deadline)
{
    return runEnded.waitUntil(
        [this] {
            std::lock_guard guard(runMutex);
            return !threadRunning;
        },
        deadline);
}

// --- State -----------------------------------------------------------------

State::PrivatePointer::PrivatePointer(std::shared_ptr<Private> part)
    : m_part(std::move(part))
{}

State::PrivatePointer::~PrivatePointer() = default;

std::shared_ptr<State::Private> State::PrivatePointer::exchange(std::shared_ptr<Private> part)
{
    return m_part.exchange(std::move(part));
}

State::State(int libraries, bool threaded)
    : d(std::make_shared<Private>(this, threaded))
    , m_pump(std::make_unique<MessagePump>(d->inlet))
{
    init(libraries);
}

State::State(std::shared_ptr<Private> givenUp)
    : d(givenUp)
    , m_pump(std::make_unique<MessagePump>(givenUp->inlet))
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

void State::init(int libraries)
{
    // Also after a close from the Lua thread, whose thread may still be ending.
    if (d->L || d->queue.stopRequested())
        close();
    const std::shared_ptr<Private> p = d.get();
    {
        std::lock_guard guard(*this);
        std::shared_ptr<EngineMemory> memory;
        lua_State *engine = EngineMemory::newEngine(memory);
        if (!engine)
            throw std::bad_alloc();
        p->memory.store(std::move(memory));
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
    if (!inside) {
        p->silence();
        // The run is over: what the engine does from here (the end of what
        // it was saying, its finalizers) grows memory only within a margin.
        p->limitMemory(EngineMemory::freeingMargin);
    }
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
    // Nothing runs in the engine: its run has said all it will.
    if (!inside)
        p->endRunVoice();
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
            EngineMemory::close(engine);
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
    m_pump->switchTo(*stuck->inlet, stuck->messageRun.takeUnrun(), fresh->inlet);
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

void State::setLockWaitService(std::function<void()> service, vn::EventCount *bell)
{
    d->stateLock.setService(std::move(service), bell);
}

void State::setErrorHandler(ErrorHandler handler)
{
    if (!handler)
        Retirement::instance().endVoices(this);
    d->handlers->error.store(handler ? std::make_shared<const ErrorHandler>(std::move(handler)) : nullptr);
}

void State::setPrintHandler(PrintHandler handler)
{
    if (!handler)
        Retirement::instance().endVoices(this);
    d->handlers->print.store(handler ? std::make_shared<const PrintHandler>(std::move(handler)) : nullptr);
}

void State::callErrorHandler(int code, std::string text, std::exception_ptr exception)
{
    // Through the part: a thread returning from a given-up engine may still
    // report after the State it was started for has gone.
    if (const auto handler = part()->reportTo(&StateHandlers::error))
        (*handler)(code, std::move(text), std::move(exception));
}

void State::callPrintHandler(std::string text)
{
    if (const auto handler = part()->reportTo(&StateHandlers::print))
        (*handler)(std::move(text));
}

void State::setWriteHandler(PrintHandler handler)
{
    if (!handler)
        Retirement::instance().endVoices(this);
    d->handlers->write.store(handler ? std::make_shared<const PrintHandler>(std::move(handler)) : nullptr);
}

bool State::callWriteHandler(std::string text)
{
    const std::shared_ptr<Private> p = part();
    if (!p->handlers->write.load())
        return false;
    if (const auto handler = p->reportTo(&StateHandlers::write))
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
    return enqueue(SourceLane, message) || runString(source);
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
    if (!work && !m_pump->inlet()->threaded)
        throw std::bad_function_call();
    return post([work = std::move(work)](State *) { work(); });
}

std::future<bool> State::post(std::function<void(State *)> work)
{
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> future = promise->get_future();
    ApiMessage message = ApiFunctorMessage{std::move(work), std::move(promise)};
    if (!enqueue(FunctorLane, message))
        runHere(message);
    return future;
}

void State::executeDetached(std::function<void()> work)
{
    if (!work && !m_pump->inlet()->threaded)
        throw std::bad_function_call();
    postDetached([work = std::move(work)](State *) { work(); });
}

void State::postDetached(std::function<void(State *)> work)
{
    if (!enqueue(FunctorLane, work))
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

bool State::enqueue(std::size_t lane, ApiMessage &message)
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
    return m_pump->post(lane, message);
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

bool stoppingEnginesWait(const State &state)
{
    return Retirement::instance().allWait(&state);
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

} // namespace vnlua

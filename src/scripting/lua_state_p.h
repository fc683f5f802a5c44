#pragma once

#include "scripting/child_processes.h"
#include "scripting/engine_memory.h"
#include "scripting/lua_bind.h"
#include "scripting/lua_lib.h"
#include "scripting/lua_state.h"
#include "scripting/message_pump.h"
#include "scripting/wake_list.h"

#include "base/event_count.h"
#include "protocol/thread_wrapper.h"

#include <lua.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vnlua {

// What a protected run left behind: the error text and, when the failure was
// a std::exception, the exception itself.
struct ProtectedOutcome
{
    bool ok = true;
    std::string error;
    std::exception_ptr exception;
};

// The message this thread runs met the stop of its engine since it began:
// the interrupt raised its error in it, or it asked whether to stop (and
// ends by its own error). A stopping engine tells none of what follows.
inline thread_local bool metTheStop = false;

// Arms itself again and raises "interrupted" in the engine it is set on.
void interruptHook(lua_State *L, lua_Debug *);
// debug.sethook, refused once a stop is requested.
int guardedSetHook(lua_State *L);
// Keeps the engine's compiler off whatever a script asks.
void pinJitOff(lua_State *L);
// Runs the ProtectedCall passed as its light userdata argument.
int protectedTrampoline(lua_State *L);
// The text of the value at the index, empty when it is not one.
std::string errorText(lua_State *L, int index);
// debug.traceback of the message on L, empty without the debug library.
std::string tracebackOn(lua_State *L, const std::string &message);

// Read once per thread: every entry into the engine records it, and a system
// call there costs more than handing a call over.
inline int kernelThreadId()
{
    thread_local const int id = static_cast<int>(syscall(SYS_gettid));
    return id;
}

// A thread has left a given-up engine, or freed it: the retirement looks at
// its engines again.
void retirementEnded();

// The State lock: recursive, with a bounded wait for close. Built from a
// mutex and an event count rather than std::recursive_timed_mutex, whose
// bounded wait uses a lock call that ThreadSanitizer does not see.
//
// One thread may install a service with the event count that its work
// arrives by: while that thread waits for the lock it runs the service when
// the wait starts and again after every ring of that count, on which it
// sleeps, so work that the lock's holder waits for on that thread still gets
// done. While it sleeps there, every release and every wakeWaiters ring that
// count too: only then, as the count is the serving thread's own and need
// not outlive the engines a State gives up, whose locks are let go later.
class RecursiveTimedLock
{
public:
    using Clock = std::chrono::steady_clock;

    void lock()
    {
        acquire(Clock::time_point::max(), [] { return false; });
    }
    bool try_lock_until(Clock::time_point deadline)
    {
        return acquire(deadline, [] { return false; });
    }
    // Waits for the lock like lock(), but gives up (returning false) once
    // giveUp() holds; wakeWaiters makes waiters look at it again.
    template <class Predicate> bool lockUnless(Predicate giveUp)
    {
        return acquire(Clock::time_point::max(), giveUp);
    }
    void wakeWaiters()
    {
        std::lock_guard guard(m_mutex);
        ringWaiters();
    }
    // Rings under the mutex: the lock of a given-up engine may be freed by
    // another thread as soon as that thread can take it.
    void unlock()
    {
        std::lock_guard guard(m_mutex);
        if (--m_depth > 0)
            return;
        m_owner = std::thread::id();
        heldState = m_previousHeld;
        ringWaiters();
    }

    // bell outlives the calling thread's waits for this lock.
    void setService(std::function<void()> service, vn::EventCount *bell)
    {
        std::lock_guard guard(m_mutex);
        m_service = service && bell ? std::make_shared<std::function<void()>>(std::move(service)) : nullptr;
        m_serviceThread = m_service ? std::this_thread::get_id() : std::thread::id();
        m_serviceBell = m_service ? bell : nullptr;
    }
    // A fresh lock taking over from an abandoned one: same service, same thread.
    void takeServiceFrom(RecursiveTimedLock &other)
    {
        std::scoped_lock guard(m_mutex, other.m_mutex);
        m_service = other.m_service;
        m_serviceThread = other.m_serviceThread;
        m_serviceBell = other.m_serviceBell;
    }
    void setOwner(State *state)
    {
        std::lock_guard guard(m_mutex);
        m_ownerState = state;
    }

    // Another thread waits for the lock: its holder lets it go at the next
    // point where it may.
    bool wanted() const { return m_waiters.load(std::memory_order_relaxed) > 0; }

    // The State whose lock the calling thread holds, innermost first.
    static inline thread_local State *heldState = nullptr;

private:
    template <class Predicate> bool acquire(Clock::time_point deadline, Predicate giveUp)
    {
        vn::EventCount *serviceBell = nullptr;
        {
            std::lock_guard guard(m_mutex);
            if (takeable()) {
                take();
                return true;
            }
            ++m_waiters;
            if (m_service && m_serviceThread == std::this_thread::get_id()) {
                serviceBell = m_serviceBell;
                ++m_servingWaiters;
            }
        }
        struct Waiting
        {
            RecursiveTimedLock &lock;
            const bool serving;
            ~Waiting()
            {
                --lock.m_waiters;
                if (serving) {
                    std::lock_guard guard(lock.m_mutex);
                    --lock.m_servingWaiters;
                }
            }
        } waiting{*this, serviceBell != nullptr};
        // Looked at after every ring: takes the lock once it is free, and
        // ends the wait also when the waiter gives up.
        bool taken = false;
        auto ready = [&] {
            std::lock_guard guard(m_mutex);
            if (takeable()) {
                take();
                taken = true;
                return true;
            }
            return giveUp();
        };
        if (!serviceBell) {
            m_released.waitUntil(ready, deadline);
            return taken;
        }
        for (;;) {
            // Read before the look: an item handed over while the service
            // runs, or a release, rings past it.
            const uint64_t seen = serviceBell->count();
            std::shared_ptr<std::function<void()>> service;
            {
                std::lock_guard guard(m_mutex);
                if (takeable()) {
                    take();
                    return true;
                }
                if (giveUp() || Clock::now() >= deadline)
                    return false;
                service = m_service;
            }
            if (service)
                (*service)();
            serviceBell->waitPast(seen, deadline);
        }
    }
    // Under the mutex.
    void ringWaiters()
    {
        m_released.ring();
        if (m_servingWaiters > 0)
            m_serviceBell->ring();
    }
    bool takeable() const { return m_depth == 0 || m_owner == std::this_thread::get_id(); }
    void take()
    {
        if (m_depth == 0) {
            m_previousHeld = heldState;
            heldState = m_ownerState;
        }
        m_owner = std::this_thread::get_id();
        ++m_depth;
    }

    std::mutex m_mutex;
    // Rung when the lock is let go or a waiter must look at giveUp again.
    vn::EventCount m_released;
    State *m_ownerState = nullptr;
    std::thread::id m_owner;
    int m_depth = 0;
    State *m_previousHeld = nullptr;
    std::shared_ptr<std::function<void()>> m_service;
    std::thread::id m_serviceThread;
    // What the service thread's work arrives by; it sleeps on it here.
    vn::EventCount *m_serviceBell = nullptr;
    // The service thread's waits inside acquire, sleeping on m_serviceBell.
    int m_servingWaiters = 0;
    // Threads waiting in acquire; counted in under m_mutex.
    std::atomic<int> m_waiters{0};
};

// The handlers of a State, shared with the engines it gave up: what they
// still report reaches whoever the State's owner set last.
//
// A value under a mutex rather than std::atomic<std::shared_ptr>, whose load
// in this standard library lets go of its lock without ordering the read
// before a later store.
template <class T> class SharedSlot
{
public:
    std::shared_ptr<T> load() const
    {
        std::lock_guard guard(m_mutex);
        return m_value;
    }
    void store(std::shared_ptr<T> value)
    {
        std::shared_ptr<T> previous;
        std::lock_guard guard(m_mutex);
        previous = std::exchange(m_value, std::move(value));
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<T> m_value;
};

struct StateHandlers
{
    SharedSlot<const State::ErrorHandler> error;
    SharedSlot<const State::PrintHandler> print;
    SharedSlot<const State::PrintHandler> write;
};

class State::Private : public vn::threadwrapper::ThreadWrapper,
                       public std::enable_shared_from_this<State::Private>
{
public:
    explicit Private(State *owner, bool threaded)
        : q(owner)
        , threaded(threaded)
        , inlet(std::make_shared<Inlet>(threaded))
        , queue(inlet->queue)
        , messageRun(inlet->queue)
    {
        stateLock.setOwner(owner);
    }
    // The State keeps the inlet after the part is gone, for posts that may
    // still reach it: nothing of the part's traffic stays with it.
    ~Private() override { queue.releaseMemory(); }

    // Runs work inside lua_cpcall on the main state; callers hold the lock.
    ProtectedOutcome runProtected(const std::function<void(lua_State *)> &work);
    // Loads a chunk with load (which pushes the chunk, or an error and its
    // status) and runs it with the arguments under errorMessageHandler, inside
    // a protected call. Returns the error text, empty on success; the stack
    // is left at its height. Callers hold the lock.
    std::string runChunk(const std::function<int(lua_State *)> &load,
                         const std::list<std::string> &arguments);
    void openLibraries(lua_State *L, int libraries);
    // Runs the message's work; callers hold the lock, inside a protected call.
    void runMessage(ApiMessage &message);
    // Runs the message run has taken and those queued after it while this
    // hold of the lock may go on (up to a run's limit, and only while no
    // other thread waits for the lock). False when a stop was requested: the
    // messages not run are back in the queue, or gone on with the next
    // engine.
    bool runQueued();
    bool onLuaThread() const { return threaded && luaThread.load() == std::this_thread::get_id(); }
    State *owner() const { return q.load(); }
    // Waits until the thread's body has ended or the deadline; true when it has.
    bool waitThreadEnd(std::chrono::steady_clock::time_point deadline);
    // Arms the interrupt hook unless the calling thread is the one inside the
    // engine (which leaves it by itself).
    void interrupt();
    // Cuts a given-up engine off from everything outside it, before the
    // State goes on with a new one: libraries detached (also one whose
    // registration is under way), objects' link to the State cleared, child
    // processes ended, queue retired, interrupt armed.
    void cutOff();
    // Frees what a given-up engine holds: its libraries and the engine.
    // Called by the thread holding its lock once nothing runs in it.
    void releaseEngine();
    // Sets silenced, waiting for an exit request under way.
    void silence();
    // Adds a library (owned from then on) and registers it in the State.
    void adoptLibrary(std::unique_ptr<Lib> library, State *state);
    void detachLibraries();
    // Lowest scheduling priority for the thread stuck in this engine.
    void lowerPriority();

    // The calling thread's State locks, innermost last: lock and unlock stay
    // on the part that was taken, whatever the State goes on with meanwhile.
    struct Pin
    {
        const State *state;
        std::shared_ptr<Private> part;
    };
    static inline thread_local std::vector<Pin> pins;

    // Lua functions that need the engine's part.
    static int exitImpl(lua_State *L);
    static int executeImpl(lua_State *L);
    static int popenImpl(lua_State *L);
    static int writeImpl(lua_State *L);
    static int fileWriteImpl(lua_State *L);
    static int closeFileImpl(lua_State *L);
    void installProcessFunctions(lua_State *L);

    // Counts the host's entries into the engine on the thread holding the
    // lock. An engine closed from inside one of them (a restart called from
    // Lua) is only retired, and closed when the outermost entry has left it.
    class Entry
    {
    public:
        explicit Entry(Private &d);
        ~Entry();

    private:
        Private &d;
    };

    // Changes once, when the part is given up to a State of its own.
    std::atomic<State *> q;
    lua_State *L = nullptr;
    // What the current engine allocates; bounded from other threads as the
    // engine is freed or given up.
    SharedSlot<EngineMemory> memory;
    void limitMemory(std::size_t more)
    {
        if (const std::shared_ptr<EngineMemory> current = memory.load())
            current->limitTo(more);
    }
    // The registry reference of the protected-call trampoline in L.
    int trampoline = LUA_NOREF;
    const bool threaded;
    // The queue posts reach this part through; the State keeps it too.
    const std::shared_ptr<Inlet> inlet;
    InboundQueue<ApiMessage> &queue;
    // What the Lua thread took from the queue for one hold of the lock.
    MessageRun messageRun;
    RecursiveTimedLock stateLock;
    // Read by the thread running Lua while the GUI thread may set them.
    std::shared_ptr<StateHandlers> handlers = std::make_shared<StateHandlers>();
    // The handlers in force when close silenced the engine: what its run
    // still says goes where the run was typed, not to the next run's. Let go
    // once the run can say nothing more, which tells the owner (its handlers
    // go when it has set others).
    SharedSlot<StateHandlers> endedRun;
    void endRunVoice() { endedRun.store(nullptr); }
    // The handlers a report on the calling thread goes to: the owner's, or
    // the ended run's for what a silenced engine still says; null for none.
    template <class Handler>
    std::shared_ptr<const Handler> reportTo(SharedSlot<const Handler> StateHandlers::*slot);
    // What binding objects of the engine reach the State through; a new one
    // for each engine, cleared when the engine closes or is given up.
    SharedSlot<EngineLink> link;
    // Set once the engine is given up: the thread inside it frees it when
    // it leaves, and nothing new is added to it.
    std::atomic<bool> givenUp{false};
    // The engine and its libraries are freed (by releaseEngine); rung for
    // close's bounded wait.
    std::atomic<bool> released{false};
    vn::EventCount releaseDone;
    // Waits until the engine is freed or the deadline; true when it is.
    bool waitReleased(std::chrono::steady_clock::time_point deadline);
    // A closing thread was started for the engine.
    bool closerStarted = false;
    // From the start of close: nothing the engine says reaches the program.
    // Set under voiceMutex, which os.exit holds while it asks, so no exit
    // request of a closed engine comes after close has returned.
    std::atomic<bool> silenced{false};
    // What a silenced engine still says: the message its Lua thread was
    // running when the close came finishes what it was saying (a print or
    // an error() it was in, a report of the program's work), until it meets
    // the stop (the interrupt's error, a wait that asks whether to stop).
    // Only on the Lua thread.
    bool messageVoiced = false;
    // The report on the calling thread is such a message's.
    bool voicedReport();
    std::mutex voiceMutex;
    // os.exit asked the program once for this engine.
    std::atomic<bool> exitAsked{false};
    // The kernel id of the thread running Lua (the Lua thread or a caller),
    // for its priority once it is given up.
    std::atomic<int> runningTid{0};
    ChildProcesses children;

    // Whether a thread body runs; its end is rung, and waited for with a
    // bound.
    std::mutex runMutex;
    vn::EventCount runEnded;
    bool threadRunning = false;

    // The engine close may interrupt from another thread; the only engine
    // call made without the State lock is the hook set on it.
    std::atomic<lua_State *> interruptTarget{nullptr};
    std::atomic<std::thread::id> luaThread{};
    std::atomic<std::thread::id> entryThread{};
    int entryDepth = 0;
    std::vector<lua_State *> retired;

    // Guarded by libraryMutex: a given-up engine's libraries are detached
    // by the thread that gives it up while its own thread may add one.
    std::mutex libraryMutex;
    std::vector<std::unique_ptr<Lib>> libraries;
    bool librariesCut = false;
    // Kept across restarts, so shared with the engines handed over, which
    // may still push objects while they close: hence its own mutex.
    struct MemberTableStore
    {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<BindMembers>, std::less<>> tables;
    };
    std::shared_ptr<MemberTableStore> memberTables = std::make_shared<MemberTableStore>();

    WakeList stopWakes;

protected:
    void threadBody() override;
    const char *threadName() const override { return "luastate"; }
};

template <class Handler>
std::shared_ptr<const Handler> State::Private::reportTo(SharedSlot<const Handler> StateHandlers::*slot)
{
    // The owner's handler is read before the engine's silence: one set after
    // a close (for the next run) is only read once the engine is silenced,
    // and then the ended run's are used.
    std::shared_ptr<const Handler> handler = ((*handlers).*slot).load();
    if (!silenced.load())
        return handler;
    if (!voicedReport())
        return nullptr;
    const std::shared_ptr<StateHandlers> said = endedRun.load();
    return said ? ((*said).*slot).load() : nullptr;
}

// pairs and ipairs that honour __pairs and __ipairs; installed over the base
// library's own.
void installPairsLayer(lua_State *L);

} // namespace vnlua

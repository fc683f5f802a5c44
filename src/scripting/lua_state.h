#pragma once

#include "base/event_count.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <istream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct lua_State;

namespace vnlua {

class State;
class Lib;
class MessagePump;
struct BindMembers;

// Work handed to the "luastate" thread, held by value in its queue: one
// callable taking the State. Most posts (bus traffic, timers, signals) are the
// program's own callable, waited for by nobody, so a post moves no more than
// a bare queued call does: under a flood every message crosses from the
// posting core to the Lua thread's, and a larger message costs each one more.
// Source text and work somebody waits for are callables of their own below.
using ApiMessage = std::function<void(State *)>;

// One piece of Lua source text, run like a console line.
struct ApiStringMessage
{
    std::string text;
    void operator()(State *state) const;
};

// Program work somebody waits for: its future is ready with true when the
// work ran, false when it failed; destroying a message that never ran leaves
// a broken promise in its future. Work nobody waits for carries no promise: a
// promise's shared state costs more than handing the work over.
struct ApiFunctorMessage
{
    ApiFunctorMessage(std::function<void(State *)> work, std::shared_ptr<std::promise<bool>> promise)
        : work(std::move(work))
        , promise(std::move(promise))
    {}
    std::function<void(State *)> work;
    std::shared_ptr<std::promise<bool>> promise;
    void operator()(State *state);
    // Makes the future ready once: true when the work ran, false when it
    // failed.
    void settle(bool ran);

private:
    bool m_settled = false;
};

// One LuaJIT engine with everything the program needs to use it safely: the
// optional "luastate" thread with its queues, the recursive State lock that
// every thread touching the engine holds, the standard libraries with the
// host's print, and the handlers through which output and errors leave Lua.
//
// Every entry into the engine from program code (posted work, console lines,
// script files, tracebacks) runs inside a protected call: a Lua error or a
// std::exception there reaches the error handler instead of the engine's
// panic, which would end the process.
//
// The engine runs with its JIT compiler off, and jit.on and jit.opt.start do
// nothing: compiled loops never look at hooks, and close() stops running Lua
// with a count hook. os.exit never ends the process: it hands its code to the
// exit request (the program's window closes, asking what it asks then).
//
// Stopping never waits long on the calling thread: close asks the running
// Lua to stop (interrupt hook, child processes ended, native waits woken)
// and, when the engine is not free within a moment, gives it up: its
// libraries, objects and queue are cut off from the State at once, the State
// goes on with a fresh engine, and the given-up engine's own thread frees it
// when it leaves. An engine that did stop is freed elsewhere too (its
// finalizers run there, with hooks off, and may never return): by its own
// Lua thread when close is called there, else by a closing thread of its
// own. One that has not ended within five seconds is reported ("Lua thread
// does not stop") and its thread runs at the lowest priority; it costs that
// one thread until it returns.
//
// A stopping engine is silent: from the start of a close from outside it
// (not one its own running code asked for), its print and errors reach no
// handler and its os.exit asks nothing of the program. Only the message its
// Lua thread was running then finishes what it was saying: a print or an
// error() it was in, however long it takes to hand over, or a report of the
// program's work; the interrupt's own error is not told.
class State
{
public:
    // Bits of the library mask, in the order the libraries are opened. The
    // bit library is opened whatever the mask.
    enum Library {
        BaseLibrary = 0x1,
        PackageLibrary = 0x2,
        StringLibrary = 0x4,
        TableLibrary = 0x8,
        MathLibrary = 0x10,
        IoLibrary = 0x20,
        OsLibrary = 0x40,
        DebugLibrary = 0x80,
        JitLibrary = 0x100,
    };
    static constexpr int allLibraries = 511;

    using ErrorHandler = std::function<void(int, std::string, std::exception_ptr)>;
    using PrintHandler = std::function<void(std::string)>;
    using ExitRequest = std::function<void(int)>;
    // What binding objects reach their State through: it reads null once
    // their engine is closed or given up.
    using EngineLink = std::atomic<State *>;

    // Engines given up by a State that have not ended yet.
    struct Stopping
    {
        // Still within the five seconds they get to stop.
        std::size_t stopping = 0;
        // Past them: left behind until they return.
        std::size_t givenUp = 0;
        // Stopped in time, still being freed by a thread of their own.
        std::size_t closing = 0;
    };

    // What os.exit does in every State: called on the thread running Lua
    // with the exit code. Empty: os.exit only raises its error.
    static void setExitRequest(ExitRequest request);

    State(int libraries, bool threaded);
    virtual ~State();

    State(const State &) = delete;
    State &operator=(const State &) = delete;

    // Makes a new engine with the libraries of the mask (closing an open one
    // first) and starts the Lua thread of a threaded State. Throws
    // std::bad_alloc when the engine cannot be made.
    void init(int libraries);
    // Stops the Lua thread, interrupts Lua still running on any thread, ends
    // the child processes the engine started, and closes the engine once the
    // State lock is free; when it is not free within a moment the engine is
    // given up (see above) and close returns. Messages still queued stay for
    // the next init, and so do those of an engine given up, its unstarted
    // ones first. Safe to call twice,
    // and from the Lua thread itself (which it does not join).
    void close();
    // close, then init with all libraries.
    void restart();

    // The main state, null while closed. Callers hold the State lock.
    lua_State *luaState() const;
    static State *fromLua(lua_State *L);

    // The State lock: recursive, waited for without a time-out. An unlock
    // releases the engine the thread's matching lock took, and while a thread
    // holds it the State's engine is that one for the thread, even if the
    // State gave it up meanwhile.
    void lock();
    void unlock();
    // The State whose lock the calling thread holds (the innermost), or null.
    static State *current();

    // Installs the service of the calling thread's lock waits (empty removes
    // it): while that thread waits for the State lock (lock, every run and
    // close's bounded wait) it runs the service when the wait starts and
    // after every ring of bell, on which it sleeps, as do the lock's releases
    // while it sleeps there. A thread that other threads hand work to, and
    // wait for while they hold the lock, installs one that does that work,
    // with the bell every hand-over to it rings, and which outlives its
    // waits. One thread at a time; a restart keeps it.
    void setLockWaitService(std::function<void()> service, vn::EventCount *bell);

    void setErrorHandler(ErrorHandler handler);
    void setPrintHandler(PrintHandler handler);
    // What scripts write to the standard output (io.write, io.stdout:write)
    // goes here, as written (no line end added), while one is set; with none
    // it goes to the program's standard output.
    void setWriteHandler(PrintHandler handler);
    // Handlers run on the thread running Lua, with the State lock held.
    // The texts are taken by value: a long one passed as a temporary is
    // moved on, not copied.
    void callErrorHandler(int code, std::string text, std::exception_ptr exception);
    void callPrintHandler(std::string text);
    // False when no write handler is set (the text is then not taken).
    bool callWriteHandler(std::string text);
    void reportError(std::string text);

    // Threaded: queues the line and returns true. Otherwise runString.
    bool doString(const char *source);
    // Runs the text under the State lock; false (and a report) on any error.
    bool runString(const char *source);
    // Loads and runs a chunk named "" on the main state. Returns the error
    // text, empty on success. Callers hold the State lock.
    std::string loadAndRun(const char *buffer, size_t length);
    // Resumes a coroutine; an error goes to the error handler without a
    // traceback. Callers hold the State lock.
    void resume(lua_State *coroutine, int arguments);
    // debug.traceback of the message on the main state, empty without the
    // debug library.
    std::string traceback(const std::string &message);

    // Threaded: runs the work on the Lua thread. Otherwise runs it now. The
    // future is ready with true when the work ran, false when it failed (the
    // failure went to the error handler).
    std::future<bool> execute(std::function<void()> work);
    std::future<bool> post(std::function<void(State *)> work);
    // The same for work nobody waits for: no future is made, so handing it
    // over costs about a bare queued call. A failure still reaches the error
    // handler. Work that takes the State goes over as it came; work that
    // does not is wrapped, which allocates when it captured more than a
    // pointer or two, so frequent work is better posted.
    void executeDetached(std::function<void()> work);
    void postDetached(std::function<void(State *)> work);
    // Hands the library to the State, which registers it on the Lua thread
    // and owns it from then on (also when the work never runs); close
    // detaches and deletes it. Ready once the library is registered.
    std::future<bool> addLib(Lib *library);

    // The member tables of a binding type, made on first use (created tells);
    // they outlive restarts. Callers hold the State lock.
    BindMembers *memberTables(const std::string &typeName, bool &created);

    // Runs work on the main state inside a protected call, under the State
    // lock. A Lua error or std::exception goes to the error handler and gives
    // false. Without an engine the work gets a null state.
    bool protect(const std::function<void(lua_State *)> &work);

    // True from the start of close until the next init. Native functions that
    // block must end their waits then; waitUnlessStopped does that for them.
    bool stopRequested() const;

    // The link binding objects made now get (see EngineLink).
    std::shared_ptr<const EngineLink> engineLink() const;
    // Engines this State gave up that have not ended.
    Stopping stopping() const;
    // Engines of every State, gone ones included, whose threads have not
    // ended and been joined: what a program's end may wait for.
    static std::size_t enginesLeft();
    // Waits until done() holds or a stop is requested, or until the
    // deadline, and returns done(). done() is looked at under lock, which is
    // held on entry and on return and let go while the thread sleeps: first,
    // then after every ring of bell (whoever changes what done() reads rings
    // it) and on a stop, which close rings.
    template <class Predicate>
    bool waitUnlessStopped(
        std::unique_lock<std::mutex> &lock, vn::EventCount &bell, Predicate done,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

    // Runs a script file on the calling thread under the State lock, with the
    // texts as its "..." and its folder added to package.path. Failures go to
    // the error handler.
    void doFile(const std::string &path, const std::list<std::string> &arguments = {});
    // Adds the folder's module patterns to package.path. Callers hold the lock.
    void addPackagePath(const std::string &folder);
    // The only folders native modules load from (require along package.cpath,
    // which becomes <folder>/?.so of each, and package.loadlib); folders that
    // do not exist are left out. Until it is called nothing native loads.
    // Callers hold the lock.
    void setNativeModuleFolders(const std::vector<std::string> &folders);
    // Appends <folder>/?.lua, ?.luo, lib/?.lua and lib/?.luo (absolute) to
    // package.path. Raises Lua errors: call it inside Lua or protect.
    static void setPackagePath(lua_State *L, const std::string &folder);
    // Loads the stream as one chunk and runs it with the arguments as strings.
    // Returns the error text, empty on success. Callers hold the lock.
    std::string runStream(std::istream &stream, const std::string &chunkName,
                          const std::list<std::string> &arguments);

    // The message handler of every protected run of the host: "error?" for a
    // numeric error value, else the traceback of its text.
    static int errorMessageHandler(lua_State *L);

    // Calls wake when a stop of the engine the calling thread runs is
    // requested (its close, os.exit), on the stopping thread, until removed.
    // Wakes run under the list's mutex: they must be quick and never wait.
    int addStopWake(std::function<void()> wake);
    void removeStopWake(int id);

private:
    class Private;
    friend class Private;
    friend class Retirement;
    // The State that keeps a given-up engine's private part.
    explicit State(std::shared_ptr<Private> givenUp);
    // Hands the engine to the retirement (stopped, or given up) and goes on
    // with a fresh part, which takes over the queued messages and later
    // posts to the old part from outside it.
    void retire(bool stopped);
    // The part the calling thread holds the lock of, else the current one.
    std::shared_ptr<Private> part() const;
    // Queues the message on the lane for the Lua thread of that part; false
    // (the message left as it was) when the State has no Lua thread.
    bool enqueue(std::size_t lane, ApiMessage &message);
    // Runs a message that could not be queued on the calling thread,
    // under the lock; a waited-for message that fails reads false.
    void runHere(ApiMessage &message);

    // Swapped only by retire while other threads may be using the State: a
    // reader finds either part and keeps it alive while it uses it. Posts
    // do not come here (see MessagePump).
    class PrivatePointer
    {
    public:
        explicit PrivatePointer(std::shared_ptr<Private> part);
        ~PrivatePointer();
        std::shared_ptr<Private> get() const { return m_part.load(); }
        // Holds the part for the rest of the expression.
        struct Held
        {
            std::shared_ptr<Private> part;
            Private *operator->() const { return part.get(); }
        };
        Held operator->() const { return {m_part.load()}; }
        // Replaces the part.
        std::shared_ptr<Private> exchange(std::shared_ptr<Private> part);

    private:
        std::atomic<std::shared_ptr<Private>> m_part;
    };

    PrivatePointer d;
    // Where posts go: the current engine's queue, and every queue the State
    // had, which a given-up engine's may hand posts on to.
    const std::unique_ptr<MessagePump> m_pump;
};

template <class Predicate>
bool State::waitUnlessStopped(std::unique_lock<std::mutex> &lock, vn::EventCount &bell, Predicate done,
                              std::chrono::steady_clock::time_point deadline)
{
    // Registered without the caller's mutex held: close holds its wake list
    // while it rings.
    lock.unlock();
    const int wake = addStopWake([&bell] { bell.ring(); });
    bell.waitUntil(
        [&] {
            std::lock_guard guard(*lock.mutex());
            return done() || stopRequested();
        },
        deadline);
    removeStopWake(wake);
    lock.lock();
    return done();
}

} // namespace vnlua

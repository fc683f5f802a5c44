#pragma once

#include "base/event_count.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace vn::threadwrapper {

// Base of every long-running worker: one named OS thread, a run state that the
// owner changes and the worker observes at its queue waits, and a fixed routing
// of exceptions that escape threadBody to the virtual handlers below.
//
// A stop request does not interrupt the worker directly: it surfaces as
// ShallowThreadAbortException at the worker's next wait point (checkRunState,
// called by WorkQueue::pop whenever a pop has to wait), unwinds threadBody and
// ends in onAborted and onFinished on the worker thread. It also sets the
// run's stop token, so that a wait given that token (EventQueue, WakeUp,
// sleepUntil, any EventCount wait) ends at once instead of at its deadline.
//
// Owners must call stop() in their own destructors. The base destructor joins a
// thread that is still joinable, so the process does not end, but by then the
// derived part is already gone: a body still running at that point would run
// on a destroyed object.
class ThreadWrapper
{
public:
    // Run state 5: abort.
    class ThreadAbortException : public std::exception
    {
    };
    // Run state 3: stop requested.
    class ShallowThreadAbortException : public ThreadAbortException
    {
    };

    ThreadWrapper() = default;
    virtual ~ThreadWrapper();

    ThreadWrapper(const ThreadWrapper &) = delete;
    ThreadWrapper &operator=(const ThreadWrapper &) = delete;

    // Does nothing while started. Otherwise joins the previous run if there is
    // one, then starts a new thread (detached when asked) in run state 1.
    // Thread errors are thrown as std::system_error.
    void start(bool detach = false);
    // When started, requests the stop (run state 3) and wakes a paused worker.
    // Then joins, also a run whose body already ended on its own, so that no
    // handler of it is still running when the owner goes on to destroy itself.
    // Does nothing on a wrapper that was never started.
    void stop();
    // Waits for the current run to end: joins a joinable thread, or waits for
    // a detached one to finish its body. Called from the worker itself it
    // throws std::system_error with std::errc::resource_deadlock_would_occur.
    void join();

    // The wait point: throws ThreadAbortException in run state 5 and
    // ShallowThreadAbortException in run state 3, and returns while running.
    void checkRunState();

    // Set by stop() for the current run: a wait given it ends at once on a
    // stop request and then calls checkRunState, which throws. A fresh token
    // for every run.
    std::stop_token stopToken() const { return m_stopSource.get_token(); }

    // The worker's own pause: returns at the deadline, or throws at once when
    // a stop is requested before it.
    void sleepUntil(std::chrono::steady_clock::time_point deadline);

    // The name last taken from threadName() when the thread was started.
    const std::string &name() const { return m_name; }

protected:
    virtual void threadBody() = 0;
    // The body ended with one of the abort exceptions. Default: clears started.
    virtual void onAborted();
    // The body ended in any way; runs under the finished mutex, after a join
    // waiting on a detached thread has been released. Default: clears started.
    virtual void onFinished();
    virtual void onException(const std::exception &error);
    virtual void onUnknownException();
    // Empty leaves the OS thread unnamed.
    virtual const char *threadName() const;

private:
    void threadEntry();
    void setThreadName();

    std::thread m_thread;
    std::mutex m_stateMutex;
    std::mutex m_finishedMutex;
    bool m_finished = false;
    // Rung when a detached run finishes, for a join waiting on it.
    EventCount m_finishedRing;
    std::atomic<bool> m_started{false};
    std::string m_name;
    int32_t m_runState = 1;
    // Set by start for the run it begins; a join on a detached run waits for
    // m_finished and needs the worker's id to refuse a wait on itself.
    bool m_detached = false;
    std::thread::id m_workerId;
    // Replaced by start before the new thread exists; read by that thread.
    std::stop_source m_stopSource;
    // Never rung: sleepUntil ends at its deadline or the stop request.
    EventCount m_sleep;
};

} // namespace vn::threadwrapper

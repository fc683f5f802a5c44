#include "protocol/thread_wrapper.h"

#include "platform/thread_name.h"

#include <system_error>

namespace vn::threadwrapper {

namespace {
constexpr int32_t runStateRunning = 1;
constexpr int32_t runStateStopRequested = 3;
constexpr int32_t runStateAbort = 5;

[[noreturn]] void throwDeadlock()
{
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
}
} // namespace

ThreadWrapper::~ThreadWrapper()
{
    try {
        join();
    } catch (const std::system_error &) {
        // Destroyed by its own worker: nothing can wait for that thread here,
        // so it ends on its own.
        if (m_thread.joinable())
            m_thread.detach();
    }
}

void ThreadWrapper::start(bool detach)
{
    if (m_started.load())
        return;
    join();
    // Until the new thread exists there is no run for a join to wait for.
    m_detached = false;
    {
        std::lock_guard lock(m_finishedMutex);
        m_finished = false;
    }
    // The new thread passes through the state mutex before its body runs, so
    // it starts in run state 1 even when the previous run was stopped, and
    // everything stored here is visible to it.
    m_stopSource = std::stop_source();
    std::lock_guard lock(m_stateMutex);
    m_runState = runStateRunning;
    m_thread = std::thread(&ThreadWrapper::threadEntry, this);
    m_workerId = m_thread.get_id();
    setThreadName();
    m_detached = detach;
    if (detach)
        m_thread.detach();
    m_started.store(true);
}

void ThreadWrapper::stop()
{
    if (m_started.load()) {
        {
            std::lock_guard lock(m_stateMutex);
            m_runState = runStateStopRequested;
        }
        // Outside the state mutex: the waits it ends take their own mutex
        // first and the state mutex after it.
        m_stopSource.request_stop();
    }
    join();
}

void ThreadWrapper::sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    m_sleep.waitPast(m_sleep.count(), deadline, m_stopSource.get_token());
    checkRunState();
}

void ThreadWrapper::join()
{
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            throwDeadlock();
        m_thread.join();
        return;
    }
    if (!m_detached)
        return;
    const auto finished = [this] {
        std::lock_guard lock(m_finishedMutex);
        return m_finished;
    };
    if (!finished() && m_workerId == std::this_thread::get_id())
        throwDeadlock();
    m_finishedRing.waitUntil(finished);
}

void ThreadWrapper::checkRunState()
{
    std::lock_guard lock(m_stateMutex);
    if (m_runState == runStateAbort)
        throw ThreadAbortException();
    if (m_runState == runStateStopRequested)
        throw ShallowThreadAbortException();
}

void ThreadWrapper::onAborted()
{
    m_started.store(false);
}

void ThreadWrapper::onFinished()
{
    m_started.store(false);
}

void ThreadWrapper::onException(const std::exception &) {}

void ThreadWrapper::onUnknownException() {}

const char *ThreadWrapper::threadName() const
{
    return "";
}

void ThreadWrapper::setThreadName()
{
    m_name = threadName();
    vn::platform::setThreadName(m_thread.native_handle(), m_name);
}

void ThreadWrapper::threadEntry()
{
    {
        std::lock_guard gate(m_stateMutex);
    }
    try {
        threadBody();
    } catch (const ThreadAbortException &) {
        onAborted();
    } catch (const std::exception &error) {
        onException(error);
    } catch (...) {
        onUnknownException();
    }
    // The join that wakes looks at m_finished under this lock, so it goes on
    // only once onFinished has returned.
    std::lock_guard lock(m_finishedMutex);
    m_finished = true;
    m_finishedRing.ring();
    onFinished();
}

} // namespace vn::threadwrapper

/*
 * Passes a wake-up from set() to one wait() through a mutex-guarded flag; sets made before a wait
 * consumes the flag merge into one.
 */
#include "platform/auto_reset_event.h"

namespace vn::platform {

void AutoResetEvent::set()
{
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
    }
    m_cond.notify_one();
}

bool AutoResetEvent::wait(std::chrono::milliseconds timeout, std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    // The predicate decides the result, so a signal already set wins over time-out and stop.
    if (!m_cond.wait_for(lock, stop, timeout, [this] { return m_signalled; }))
        return false;
    m_signalled = false;
    return true;
}

bool AutoResetEvent::wait(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    if (!m_cond.wait(lock, stop, [this] { return m_signalled; }))
        return false;
    m_signalled = false;
    return true;
}

} // namespace vn::platform

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vn::threadwrapper {

namespace detail {

// The stop token of an owner that has one (a ThreadWrapper); an owner
// without one is only consulted through checkRunState.
template <typename Owner> std::stop_token stopTokenOf(Owner &owner)
{
    if constexpr (requires { owner.stopToken(); })
        return owner.stopToken();
    else
        return {};
}

} // namespace detail

// A counting queue: carries no data, only how many events are waiting. Any
// thread posts; the owning worker waits. A wait sleeps until an event is
// posted, its time-out passes or the owner is asked to stop, whichever comes
// first: nothing wakes it in between. The owner's run state is consulted
// before it sleeps and after a stop request ended the sleep (a stop request
// throws from there).
class EventQueue
{
public:
    void post()
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
        m_condition.notify_one();
    }

    // Takes one event and returns true. Without one, returns false at once
    // when wait is false, else waits as described above (a time-out of 0
    // waits without limit) and returns false when the time-out passed first.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool wait(Owner &owner, uint32_t timeoutMs = 0, bool wait = true)
    {
        std::unique_lock lock(m_mutex);
        if (m_count > 0) {
            --m_count;
            return true;
        }
        if (!wait)
            return false;
        // The lock order is queue mutex, then state mutex, everywhere.
        owner.checkRunState();
        const std::stop_token stop = detail::stopTokenOf(owner);
        const auto ready = [this] { return m_count > 0; };
        if (timeoutMs == 0)
            m_condition.wait(lock, stop, ready);
        else
            m_condition.wait_for(lock, stop, std::chrono::milliseconds(timeoutMs), ready);
        if (m_count > 0) {
            --m_count;
            return true;
        }
        owner.checkRunState();
        return false;
    }

    // Takes every waiting event at once, without waiting; returns how many.
    int32_t takeAll()
    {
        std::lock_guard lock(m_mutex);
        const int32_t count = m_count;
        m_count = 0;
        return count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    int32_t m_count = 0;
};

// One wake-up for a worker that serves several queues: every producer posts
// here after it posted to its own queue. Posts merge into one flag, so the
// worker, once woken, looks at all its queues instead of waking once per
// item. A post made after the worker last looked is never lost: the flag stays
// set for its next wait.
class WakeUp
{
public:
    using Clock = std::chrono::steady_clock;

    void post()
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_condition.notify_one();
    }

    // Clears the flag and returns true at once when it was set. Otherwise
    // consults the owner's run state and sleeps until a post, the deadline
    // (Clock::time_point::max() for none) or a stop request, which throws
    // from the run state. True when a post was taken.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool waitUntil(Owner &owner, Clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        if (!m_set) {
            owner.checkRunState();
            const std::stop_token stop = detail::stopTokenOf(owner);
            const auto ready = [this] { return m_set; };
            if (deadline == Clock::time_point::max())
                m_condition.wait(lock, stop, ready);
            else
                m_condition.wait_until(lock, stop, deadline, ready);
            if (!m_set)
                owner.checkRunState();
        }
        const bool taken = m_set;
        m_set = false;
        return taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    bool m_set = false;
};

} // namespace vn::threadwrapper

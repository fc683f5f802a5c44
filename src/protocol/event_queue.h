#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vn::threadwrapper {

// A counting queue: carries no data, only how many events are waiting. Any
// thread posts; the owning worker waits. The wait follows WorkQueue::pop: 10 ms
// slices, the owner's run state consulted at the start of each (a stop request
// throws from there), and false once a time-out other than 0 is reached.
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
    // when wait is false, else waits as described above.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool wait(Owner &owner, uint32_t timeoutMs = 0, bool wait = true)
    {
        constexpr uint32_t sliceMs = 10;
        std::unique_lock lock(m_mutex);
        uint64_t elapsedMs = 0;
        for (;;) {
            if (m_count > 0) {
                --m_count;
                return true;
            }
            if (!wait)
                return false;
            // The lock order is queue mutex, then state mutex, everywhere.
            owner.checkRunState();
            const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
            m_condition.wait_until(lock, sliceEnd, [this] { return m_count > 0; });
            elapsedMs += sliceMs;
            if (timeoutMs != 0 && elapsedMs >= timeoutMs)
                return false;
        }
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
    std::condition_variable m_condition;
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
    void post()
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_condition.notify_one();
    }

    // Clears the flag and returns at once when it was set; otherwise consults
    // the owner's run state (a stop request throws from there) and waits at
    // most one slice of sliceMs for a post. True when a post was taken.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool wait(Owner &owner, uint32_t sliceMs)
    {
        std::unique_lock lock(m_mutex);
        if (!m_set) {
            owner.checkRunState();
            m_condition.wait_for(lock, std::chrono::milliseconds(sliceMs), [this] { return m_set; });
        }
        const bool taken = m_set;
        m_set = false;
        return taken;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_set = false;
};

} // namespace vn::threadwrapper

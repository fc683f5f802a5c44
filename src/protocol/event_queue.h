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

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int32_t m_count = 0;
};

} // namespace vn::threadwrapper

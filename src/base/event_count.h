#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace vn {

// The one way a thread of this program sleeps for something another thread
// does. It counts rings: whoever makes work (pushes, puts back, hands over,
// stops) changes its own state first and then rings; whoever waits reads the
// count, looks at its state and, finding nothing, sleeps until the count
// moves past what it read. A ring between the look and the sleep is therefore
// never lost, and the waiter needs no lock of the maker's.
//
// Every queue, flag and hand-over of the program is built on this; nothing
// else sleeps on a condition variable.
class EventCount
{
public:
    using Clock = std::chrono::steady_clock;

    // Adds one to the count and wakes every waiter.
    void ring()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_count;
        }
        m_condition.notify_all();
    }

    // The rings so far: the value a wait is given.
    uint64_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

    // Sleeps until the count is no longer seen, the deadline passes or stop is
    // requested, whichever comes first. Returns the count then: seen when the
    // wait ended without a ring.
    uint64_t waitPast(uint64_t seen, Clock::time_point deadline = Clock::time_point::max(),
                      std::stop_token stop = {})
    {
        std::unique_lock lock(m_mutex);
        const auto rung = [&] { return m_count != seen; };
        // A deadline at the clock's end would overflow in the wait.
        if (deadline == Clock::time_point::max())
            m_condition.wait(lock, stop, rung);
        else
            m_condition.wait_until(lock, stop, deadline, rung);
        return m_count;
    }

    // Sleeps until ready() holds, looked at after every ring (and first of
    // all), or until the deadline or a stop request; returns ready() then.
    // ready() runs without this count's lock and takes whatever locks it needs.
    template <typename Ready>
    bool waitUntil(Ready &&ready, Clock::time_point deadline = Clock::time_point::max(),
                   std::stop_token stop = {})
    {
        for (;;) {
            const uint64_t seen = count();
            if (ready())
                return true;
            if (stop.stop_requested() || Clock::now() >= deadline)
                return false;
            waitPast(seen, deadline, stop);
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    uint64_t m_count = 0;
};

} // namespace vn

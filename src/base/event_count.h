#pragma once

#include <atomic>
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
// Every maker rings at every change: whether anybody has to be woken is this
// count's own business. A waiter counts itself in before it looks at the
// count for the last time, and a ring that finds nobody counted in only moves
// the count, so a queue pushed to by a busy producer pays a system call only
// when its consumer really sleeps.
//
// Every queue, flag and hand-over of the program is built on this; nothing
// else sleeps on a condition variable.
class EventCount
{
public:
    using Clock = std::chrono::steady_clock;

    // Adds one to the count and wakes every waiter, if any.
    void ring()
    {
        // Both sequentially consistent: either this ring sees the waiter
        // counted in, or that waiter's last look sees the new count.
        m_count.fetch_add(1, std::memory_order_seq_cst);
        if (m_waiters.load(std::memory_order_seq_cst) == 0)
            return;
        // Taken and let go so that a waiter between its last look and its
        // sleep is asleep before the notify comes.
        {
            std::lock_guard lock(m_mutex);
        }
        m_condition.notify_all();
    }

    // The rings so far: the value a wait is given.
    uint64_t count() const { return m_count.load(std::memory_order_seq_cst); }

    // Sleeps until the count is no longer seen, the deadline passes or stop is
    // requested, whichever comes first. Returns the count then: seen when the
    // wait ended without a ring.
    uint64_t waitPast(uint64_t seen, Clock::time_point deadline = Clock::time_point::max(),
                      std::stop_token stop = {})
    {
        if (count() != seen)
            return count();
        m_waiters.fetch_add(1, std::memory_order_seq_cst);
        {
            std::unique_lock lock(m_mutex);
            const auto rung = [&] { return count() != seen; };
            // A deadline at the clock's end would overflow in the wait.
            if (deadline == Clock::time_point::max())
                m_condition.wait(lock, stop, rung);
            else
                m_condition.wait_until(lock, stop, deadline, rung);
        }
        m_waiters.fetch_sub(1, std::memory_order_seq_cst);
        return count();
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
    // Apart from the waiters' side: the count is written by every maker.
    alignas(64) std::atomic<uint64_t> m_count{0};
    alignas(64) std::atomic<int> m_waiters{0};
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
};

} // namespace vn

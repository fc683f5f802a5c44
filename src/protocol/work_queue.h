#pragma once

#include "protocol/thread_wrapper.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

namespace vn::threadwrapper {

using WorkClock = std::chrono::steady_clock;

// Sleeps on condition (whose mutex lock holds) until ready() holds, the
// owner is asked to stop, or deadline. An owner with a stop token is woken
// by the stop request itself; one without is looked at again at least every
// StopLookInterval, the only bound on how long its stop may go unseen. The
// caller consults the owner's run state after the wait.
inline constexpr std::chrono::milliseconds StopLookInterval{100};

template <typename Owner, typename Lock, typename Ready>
void waitForWork(Owner &owner, std::condition_variable_any &condition, Lock &lock,
                 WorkClock::time_point deadline, Ready &&ready)
{
    if constexpr (requires {
                      {
                          owner.stopToken()
                          } -> std::convertible_to<std::stop_token>;
                  }) {
        // A deadline at the clock's end would overflow in the wait.
        if (deadline == WorkClock::time_point::max())
            condition.wait(lock, owner.stopToken(), ready);
        else
            condition.wait_until(lock, owner.stopToken(), deadline, ready);
    } else {
        const auto look = WorkClock::now() + StopLookInterval;
        condition.wait_until(lock, std::min(deadline, look), ready);
    }
}

// One wait for work from several sources: each source rings the bell, and
// the worker sleeps on it until a ring it has not seen, a stop request or
// its own next deadline.
class WorkBell
{
public:
    void ring()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_rings;
        }
        m_condition.notify_all();
    }

    // The rings so far; a wait given this count ends at the next ring.
    uint64_t rings()
    {
        std::lock_guard lock(m_mutex);
        return m_rings;
    }

    // Returns true at a ring after seen, false at deadline; a stop request
    // throws from the owner's wait point.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool waitUntil(Owner &owner, uint64_t seen, WorkClock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_rings != seen)
                return true;
            owner.checkRunState();
            if (WorkClock::now() >= deadline)
                return false;
            waitForWork(owner, m_condition, lock, deadline, [&] { return m_rings != seen; });
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    uint64_t m_rings = 0;
};

// The one queue pattern of all worker threads: any thread pushes, the owning
// worker pops. Elements are copied in and out by value; none is shared between
// threads.
template <typename T> class WorkQueue
{
public:
    void push(T element)
    {
        std::lock_guard lock(m_mutex);
        m_elements.push_back(std::move(element));
        pushed();
    }

    // Pushes the element unless limit elements are queued already; false
    // then, and the queue is left as it is.
    bool push(T element, std::size_t limit)
    {
        std::lock_guard lock(m_mutex);
        if (m_elements.size() >= limit)
            return false;
        m_elements.push_back(std::move(element));
        pushed();
        return true;
    }

    // Pushes the element when accept(), called under the queue's lock, holds;
    // false otherwise, and the queue is left as it is. Whoever makes accept
    // false and then empties the queue never leaves an element behind.
    template <typename Accept> bool pushIf(T element, Accept &&accept)
    {
        std::lock_guard lock(m_mutex);
        if (!accept())
            return false;
        m_elements.push_back(std::move(element));
        pushed();
        return true;
    }

    // Coalesces: with an element queued, merge(queued, element) replaces it,
    // so a queue fed only this way never holds more than one element.
    template <typename Merge> void pushMerged(T element, Merge &&merge)
    {
        std::lock_guard lock(m_mutex);
        if (m_elements.empty())
            m_elements.push_back(std::move(element));
        else
            m_elements.back() = merge(std::move(m_elements.back()), std::move(element));
        pushed();
    }

    bool empty()
    {
        std::lock_guard lock(m_mutex);
        return m_elements.empty();
    }

    std::size_t size()
    {
        std::lock_guard lock(m_mutex);
        return m_elements.size();
    }

    // Drops every queued element; a waiting pop goes on waiting.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_elements.clear();
    }

    // Takes the front element into out and returns true. An empty queue
    // returns false at once when wait is false. Otherwise the pop sleeps
    // until an element arrives, the owner is asked to stop (the wait point
    // throws, leaving the queue unchanged) or timeoutMs has passed (0: no
    // time-out); an element that arrives before the time-out is taken.
    //
    // The owner is the worker's own ThreadWrapper; anything with the same
    // checkRunState wait point serves.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool pop(Owner &owner, T &out, uint32_t timeoutMs = 0, bool wait = true)
    {
        const auto deadline = timeoutMs == 0 ? WorkClock::time_point::max()
                                             : WorkClock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_elements.empty()) {
                out = std::move(m_elements.front());
                m_elements.pop_front();
                return true;
            }
            if (!wait)
                return false;
            // The lock order is queue mutex, then state mutex, everywhere.
            owner.checkRunState();
            if (WorkClock::now() >= deadline)
                return false;
            waitForWork(owner, m_condition, lock, deadline, [this] { return !m_elements.empty(); });
        }
    }

    // Rings bell on every push from now on, so that a worker waiting for
    // several sources at once hears of this one too. Set before any push.
    void setBell(WorkBell *bell) { m_bell = bell; }

    // True when some queued element satisfies match, called under the lock.
    template <typename Match> bool any(Match &&match)
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_elements.begin(), m_elements.end(), match);
    }

private:
    void pushed()
    {
        m_condition.notify_one();
        if (m_bell)
            m_bell->ring();
    }

    std::mutex m_mutex;
    std::condition_variable_any m_condition;
    std::deque<T> m_elements;
    WorkBell *m_bell = nullptr;
};

} // namespace vn::threadwrapper

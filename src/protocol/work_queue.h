#pragma once

#include "base/event_count.h"
#include "protocol/thread_wrapper.h"

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <utility>

namespace vn::threadwrapper {

using WorkClock = EventCount::Clock;

// An owner with a stop token is woken by the stop request itself; one without
// is looked at again at least every StopLookInterval, the only bound on how
// long its stop may go unseen.
inline constexpr std::chrono::milliseconds StopLookInterval{100};

// The worker's wait on a ring: returns true once bell has rung past seen and
// false at deadline; a stop request throws from the owner's wait point
// (checkRunState), which is consulted before every sleep.
template <typename Owner>
requires requires(Owner &owner)
{
    owner.checkRunState();
}
bool waitForRing(Owner &owner, EventCount &bell, uint64_t seen, WorkClock::time_point deadline)
{
    for (;;) {
        if (bell.count() != seen)
            return true;
        owner.checkRunState();
        const auto now = WorkClock::now();
        if (now >= deadline)
            return false;
        if constexpr (requires {
                          {
                              owner.stopToken()
                              } -> std::convertible_to<std::stop_token>;
                      })
            bell.waitPast(seen, deadline, owner.stopToken());
        else
            bell.waitPast(seen, std::min(deadline, now + StopLookInterval));
    }
}

// A queue of work for one worker thread: any thread pushes, the owning worker
// pops. Elements are copied in and out by value; none is shared between
// threads. Every push rings the queue's own count (for pop) and the worker's
// bell when it has one (for a worker that waits on several sources).
template <typename T> class WorkQueue
{
public:
    void push(T element)
    {
        {
            std::lock_guard lock(m_mutex);
            m_elements.push_back(std::move(element));
        }
        pushed();
    }

    // Pushes the element unless limit elements are queued already; false
    // then, and the queue is left as it is.
    bool push(T element, std::size_t limit)
    {
        return pushIf(std::move(element), [&] { return m_elements.size() < limit; });
    }

    // Pushes the element when accept(), called under the queue's lock, holds;
    // false otherwise, and the queue is left as it is. Whoever makes accept
    // false and then empties the queue never leaves an element behind.
    template <typename Accept> bool pushIf(T element, Accept &&accept)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!accept())
                return false;
            m_elements.push_back(std::move(element));
        }
        pushed();
        return true;
    }

    // Coalesces: with an element queued, merge(queued, element) replaces it,
    // so a queue fed only this way never holds more than one element.
    template <typename Merge> void pushMerged(T element, Merge &&merge)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_elements.empty())
                m_elements.push_back(std::move(element));
            else
                m_elements.back() = merge(std::move(m_elements.back()), std::move(element));
        }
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
        for (;;) {
            const uint64_t seen = m_pushes.count();
            {
                std::lock_guard lock(m_mutex);
                if (!m_elements.empty()) {
                    out = std::move(m_elements.front());
                    m_elements.pop_front();
                    return true;
                }
            }
            if (!wait || !waitForRing(owner, m_pushes, seen, deadline))
                return false;
        }
    }

    // Takes, without waiting, the first of the elements whose rank (called
    // under the lock) is lowest; false when the queue is empty.
    template <typename Rank> bool popFirstRanked(T &out, Rank &&rank)
    {
        std::lock_guard lock(m_mutex);
        if (m_elements.empty())
            return false;
        auto best = m_elements.begin();
        auto bestRank = rank(*best);
        for (auto it = std::next(best); it != m_elements.end(); ++it) {
            const auto itsRank = rank(*it);
            if (itsRank < bestRank) {
                best = it;
                bestRank = itsRank;
            }
        }
        out = std::move(*best);
        m_elements.erase(best);
        return true;
    }

    // Drops every queued element that satisfies match, called under the
    // lock; returns how many.
    template <typename Match> std::size_t removeIf(Match &&match)
    {
        std::lock_guard lock(m_mutex);
        const auto kept = std::remove_if(m_elements.begin(), m_elements.end(), match);
        const auto removed = std::size_t(std::distance(kept, m_elements.end()));
        m_elements.erase(kept, m_elements.end());
        return removed;
    }

    // Rings bell on every push from now on, so that a worker waiting for
    // several sources at once hears of this one too. Set before any push.
    void setBell(EventCount *bell) { m_bell = bell; }

    // True when some queued element satisfies match, called under the lock.
    template <typename Match> bool any(Match &&match)
    {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_elements.begin(), m_elements.end(), match);
    }

private:
    // After the element is in, outside the lock: a pop reads the count before
    // it looks, so it either finds the element or wakes at this ring.
    void pushed()
    {
        m_pushes.ring();
        if (m_bell)
            m_bell->ring();
    }

    std::mutex m_mutex;
    std::deque<T> m_elements;
    EventCount m_pushes;
    EventCount *m_bell = nullptr;
};

} // namespace vn::threadwrapper

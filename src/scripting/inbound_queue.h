#pragma once

#include "base/event_count.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace vnlua {

// A mutex that spins a moment before it sleeps: the queue's holders keep it
// for a few moves, far shorter than the system calls a sleep and a wake-up
// cost.
class SpinningMutex
{
public:
    SpinningMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~SpinningMutex() { pthread_mutex_destroy(&m_mutex); }
    SpinningMutex(const SpinningMutex &) = delete;
    SpinningMutex &operator=(const SpinningMutex &) = delete;
    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// A FIFO in one growing array used as a ring: once it has grown to what the
// traffic needs, pushing and taking allocate nothing, so neither side of the
// queue calls the allocator while it holds the queue's mutex. Items taken
// out by move leave an empty value behind in their slot. It gives its memory
// back when it runs empty after a flood larger than it keeps.
template <class T> class Ring
{
public:
    static_assert(std::is_default_constructible_v<T>);

    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    T &front() { return m_slots[m_head]; }
    void pop_front()
    {
        m_head = (m_head + 1) & (m_slots.size() - 1);
        if (--m_count == 0) {
            m_head = 0;
            if (m_slots.size() > keptCapacity)
                std::vector<T>().swap(m_slots);
        }
    }
    void push_back(T &&item)
    {
        if (m_count == m_slots.size())
            grow();
        m_slots[(m_head + m_count) & (m_slots.size() - 1)] = std::move(item);
        ++m_count;
    }
    void push_front(T &&item)
    {
        if (m_count == m_slots.size())
            grow();
        m_head = (m_head + m_slots.size() - 1) & (m_slots.size() - 1);
        m_slots[m_head] = std::move(item);
        ++m_count;
    }
    void swap(Ring &other) noexcept
    {
        m_slots.swap(other.m_slots);
        std::swap(m_head, other.m_head);
        std::swap(m_count, other.m_count);
    }

private:
    // Slots kept when the ring runs empty (a power of two): enough for the
    // bursts of ordinary traffic (under a megabyte of messages), so that a
    // burst after a quiet spell finds its room and its pages ready.
    static constexpr std::size_t keptCapacity = 16384;

    void grow()
    {
        std::vector<T> slots(m_slots.empty() ? 16 : 2 * m_slots.size());
        for (std::size_t i = 0; i < m_count; ++i)
            slots[i] = std::move(m_slots[(m_head + i) & (m_slots.size() - 1)]);
        m_slots.swap(slots);
        m_head = 0;
    }

    // A power of two in size, or empty.
    std::vector<T> m_slots;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

// A queue that brings work to one consumer thread and, once that consumer is
// replaced, on to its successor: two FIFO lanes under one mutex, and one
// event count on which the consumer sleeps. Every arrival (a push, a
// put-back, what a retired queue passes on) and every stop rings it, so the
// consumer never sleeps past work that has come; a ring while the consumer
// runs costs no wake-up. With both lanes holding items the consumer takes one
// from each in turn, so neither lane starves the other; within a lane the
// order of pushes is kept.
template <class T> class InboundQueue
{
public:
    static constexpr std::size_t laneCount = 2;

    // Appends the item, moving it out unless the queue is retired: a queue
    // retired into another hands it on there; else it is left to the caller,
    // to be destroyed outside the queue's mutex.
    void push(std::size_t lane, T &item)
    {
        for (InboundQueue *queue = this; queue;)
            queue = queue->append(lane, item);
    }

    // The same, but a retired queue refuses the item whatever it was retired
    // into.
    void pushHere(std::size_t lane, T &item) { append(lane, item); }

    // Waits until an item is queued or a stop is requested: false once a
    // stop was requested (items still queued then stay for a later run).
    // The consumer takes the items with tryPopMany.
    bool waitForItems()
    {
        for (;;) {
            uint64_t seen = 0;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopRequested.load())
                    return false;
                if (!empty())
                    return true;
                // Read in the look, under the mutex every arrival and stop
                // takes: one that comes after it rings past this count.
                seen = m_arrivals.count();
            }
            m_arrivals.waitPast(seen);
        }
    }

    // Appends to out up to max items, in the order of the lanes' turns,
    // without waiting; none once a stop was requested. Returns how many.
    // One lane holding all that waits, up to whole, is taken at once; else
    // at most few are moved under the mutex.
    std::size_t tryPopMany(std::vector<std::pair<std::size_t, T>> &out, std::size_t whole, std::size_t few)
    {
        std::unique_lock lock(m_mutex);
        if (m_stopRequested.load())
            return 0;
        // The common case, all that waits in one lane and within whole: that
        // lane's ring is traded for the consumer's empty one, and its items
        // are moved out once the mutex is let go, so a post waits for no
        // moves. Only the consumer touches the traded ring.
        for (std::size_t lane = 0; lane < laneCount; ++lane) {
            Ring<T> &items = m_lanes[lane];
            if (items.empty() || items.size() > whole || !m_lanes[(lane + 1) % laneCount].empty())
                continue;
            m_taken.swap(items);
            m_lastLane = lane;
            lock.unlock();
            std::size_t taken = 0;
            for (; !m_taken.empty(); m_taken.pop_front(), ++taken)
                out.emplace_back(lane, std::move(m_taken.front()));
            return taken;
        }
        std::size_t taken = 0;
        for (; taken < few && !empty(); ++taken) {
            const std::size_t lane = nextLane();
            out.emplace_back(lane, std::move(m_lanes[lane].front()));
            m_lanes[lane].pop_front();
        }
        return taken;
    }

    // Gives back the items from first on, taken by tryPopMany: they go in
    // front of their lanes in their order (the next takes find them again
    // first), of this queue or, once it is retired, of the queue it was
    // retired into, whose consumer is rung like for any push. They are
    // removed from items.
    void giveBack(std::vector<std::pair<std::size_t, T>> &items, std::size_t first)
    {
        for (InboundQueue *queue = this; queue;) {
            bool arrived = false;
            {
                std::lock_guard lock(queue->m_mutex);
                if (queue->m_retired) {
                    queue = queue->m_successor;
                    continue;
                }
                for (std::size_t i = items.size(); i > first; --i)
                    queue->m_lanes[items[i - 1].first].push_front(std::move(items[i - 1].second));
                arrived = items.size() > first;
            }
            if (arrived)
                queue->m_arrivals.ring();
            break;
        }
        items.erase(items.begin() + std::ptrdiff_t(first), items.end());
    }

    void requestStop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopRequested.store(true);
        }
        m_arrivals.ring();
    }

    // Stops for good: queued items are dropped (destroyed outside the mutex)
    // and later pushes are refused, so a queue nobody serves any more cannot
    // grow.
    void retire()
    {
        std::array<Ring<T>, laneCount> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_retired = true;
            m_stopRequested.store(true);
            for (std::size_t lane = 0; lane < laneCount; ++lane)
                dropped[lane].swap(m_lanes[lane]);
        }
        m_arrivals.ring();
    }

    // Drops what is queued and gives back the rings' memory, the consumer's
    // included: only once no consumer will serve the queue again.
    void releaseMemory()
    {
        std::array<Ring<T>, laneCount + 1> dropped;
        {
            std::lock_guard lock(m_mutex);
            for (std::size_t lane = 0; lane < laneCount; ++lane)
                dropped[lane].swap(m_lanes[lane]);
            dropped[laneCount].swap(m_taken);
        }
    }

    // Stops for good like retire, but hands every queued item to next, in
    // front of what next holds and in its order, and every later push and
    // put-back as well: work posted while one consumer's queue is replaced by
    // the next one's goes on with the next. Next is neither this queue nor
    // one retired into this one, and outlives this one's pushes.
    void retireInto(InboundQueue &next)
    {
        bool arrived = false;
        {
            // In this order only: a push or a put-back lets go of a retired
            // queue before it goes on to the next.
            std::lock_guard lock(m_mutex);
            std::lock_guard nextLock(next.m_mutex);
            m_retired = true;
            m_stopRequested.store(true);
            m_successor = &next;
            for (std::size_t lane = 0; lane < laneCount; ++lane) {
                Ring<T> &items = m_lanes[lane];
                Ring<T> &target = next.m_lanes[lane];
                arrived = arrived || !items.empty();
                // Behind them, what next held already (nothing, as a rule).
                for (; !target.empty(); target.pop_front())
                    items.push_back(std::move(target.front()));
                target.swap(items);
            }
        }
        m_arrivals.ring();
        if (arrived)
            next.m_arrivals.ring();
    }

    void clearStop()
    {
        std::lock_guard lock(m_mutex);
        m_stopRequested.store(false);
    }

    bool stopRequested() const { return m_stopRequested.load(); }

private:
    bool empty() const { return m_lanes[0].empty() && m_lanes[1].empty(); }
    // The lane of the next item in turn, under the mutex, when any is queued.
    std::size_t nextLane()
    {
        std::size_t lane = (m_lastLane + 1) % laneCount;
        if (m_lanes[lane].empty())
            lane = m_lastLane;
        m_lastLane = lane;
        return lane;
    }
    // Appends under this queue's mutex unless it is retired; returns the
    // queue to try next (the one it was retired into), or nothing once done.
    InboundQueue *append(std::size_t lane, T &item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_retired)
                return m_successor;
            m_lanes[lane].push_back(std::move(item));
        }
        m_arrivals.ring();
        return nullptr;
    }

    mutable SpinningMutex m_mutex;
    std::array<Ring<T>, laneCount> m_lanes;
    // The consumer's empty ring, traded for a lane's (tryPopMany).
    Ring<T> m_taken;
    std::size_t m_lastLane = laneCount - 1;
    bool m_retired = false;
    // The queue this one was retired into, if any.
    InboundQueue *m_successor = nullptr;
    // Rung after every arrival (once the queue shows it) and every stop.
    vn::EventCount m_arrivals;
    // Written under the mutex, so a consumer's look never misses it; read
    // without it by code that only needs to know whether to stop, which the
    // Lua thread does after every message: on a line of its own, apart from
    // what every push writes.
    alignas(64) std::atomic<bool> m_stopRequested{false};
};

} // namespace vnlua

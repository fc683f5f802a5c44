#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vnlua {

// Two FIFO lanes served by one consumer under one mutex and one condition:
// a push to either lane, or a stop, wakes the consumer at once. With both
// lanes holding items the consumer takes one from each in turn, so neither
// lane starves the other; within a lane the order of pushes is kept.
template <class T> class TwoLaneQueue
{
public:
    static constexpr std::size_t laneCount = 2;

    // Appends the item, moving it out unless the queue is retired (it is then
    // left to the caller, to be destroyed outside the queue's mutex). The
    // consumer is woken only when it waits for this item: a push behind
    // others costs no call on the condition.
    void push(std::size_t lane, T &item)
    {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_retired)
                return;
            wake = m_waiters > 0 && empty();
            m_lanes[lane].push_back(std::move(item));
        }
        if (wake)
            m_condition.notify_one();
    }

    // Puts an item taken by pop back in front of its lane, where the next pop
    // of that lane finds it again.
    void pushFront(std::size_t lane, T item)
    {
        std::lock_guard lock(m_mutex);
        if (!m_retired)
            m_lanes[lane].push_front(std::move(item));
    }

    // Waits for an item or a stop. Returns the lane and the item, or nothing
    // once a stop was requested; items still queued then stay for a later run.
    std::optional<std::pair<std::size_t, T>> pop()
    {
        std::unique_lock lock(m_mutex);
        if (!m_stopRequested.load() && empty()) {
            ++m_waiters;
            m_condition.wait(lock, [this] { return m_stopRequested.load() || !empty(); });
            --m_waiters;
        }
        return take();
    }

    // Appends to out up to max items, in the order pops would give them,
    // without waiting; none once a stop was requested. Returns how many.
    std::size_t tryPopMany(std::vector<std::pair<std::size_t, T>> &out, std::size_t max)
    {
        std::lock_guard lock(m_mutex);
        std::size_t taken = 0;
        for (; taken < max && !m_stopRequested.load() && !empty(); ++taken) {
            const std::size_t lane = nextLane();
            out.emplace_back(lane, std::move(m_lanes[lane].front()));
            m_lanes[lane].pop_front();
        }
        return taken;
    }

    // Puts the items from first on, taken by pops, back in front of their
    // lanes in their order (the next pops find them again first), and
    // removes them from items.
    void pushFront(std::vector<std::pair<std::size_t, T>> &items, std::size_t first)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_retired) {
                for (std::size_t i = items.size(); i > first; --i)
                    m_lanes[items[i - 1].first].push_front(std::move(items[i - 1].second));
            }
        }
        items.erase(items.begin() + std::ptrdiff_t(first), items.end());
    }

    void requestStop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopRequested.store(true);
        }
        m_condition.notify_all();
    }

    // Stops for good: queued items are dropped (destroyed outside the mutex)
    // and later pushes are refused, so a queue nobody serves any more cannot
    // grow.
    void retire()
    {
        std::array<std::deque<T>, laneCount> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_retired = true;
            m_stopRequested.store(true);
            dropped.swap(m_lanes);
        }
        m_condition.notify_all();
    }

    using Lanes = std::array<std::deque<T>, laneCount>;

    // Takes every queued item out, lanes kept apart.
    Lanes takeAll()
    {
        Lanes taken;
        std::lock_guard lock(m_mutex);
        taken.swap(m_lanes);
        return taken;
    }

    // Puts items taken from another queue in front of what this one holds.
    void restore(Lanes items)
    {
        bool any = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_retired)
                return;
            for (std::size_t lane = 0; lane < laneCount; ++lane) {
                any = any || !items[lane].empty();
                for (auto it = m_lanes[lane].begin(); it != m_lanes[lane].end(); ++it)
                    items[lane].push_back(std::move(*it));
                m_lanes[lane].swap(items[lane]);
            }
        }
        if (any)
            m_condition.notify_one();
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
    // The next item in turn, under the mutex; nothing once a stop was
    // requested or when both lanes are empty.
    std::optional<std::pair<std::size_t, T>> take()
    {
        if (m_stopRequested.load() || empty())
            return std::nullopt;
        const std::size_t lane = nextLane();
        std::pair<std::size_t, T> result(lane, std::move(m_lanes[lane].front()));
        m_lanes[lane].pop_front();
        return result;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::array<std::deque<T>, laneCount> m_lanes;
    std::size_t m_lastLane = laneCount - 1;
    bool m_retired = false;
    // Consumers waiting in pop.
    int m_waiters = 0;
    // Written under the mutex, so a waiting pop never misses it; read without
    // it by code that only needs to know whether to stop.
    std::atomic<bool> m_stopRequested{false};
};

} // namespace vnlua

#pragma once

#include "protocol/thread_wrapper.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace vn::threadwrapper {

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
        m_condition.notify_one();
    }

    // Pushes the element unless limit elements are queued already; false
    // then, and the queue is left as it is.
    bool push(T element, std::size_t limit)
    {
        std::lock_guard lock(m_mutex);
        if (m_elements.size() >= limit)
            return false;
        m_elements.push_back(std::move(element));
        m_condition.notify_one();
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
        m_condition.notify_one();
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
        m_condition.notify_one();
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
    // returns false at once when wait is false. Otherwise the pop waits in
    // slices of 10 ms, consulting the owner's run state at the start of each
    // slice (a stop request throws from there, leaving the queue unchanged).
    // With a time-out other than 0, the pop returns false once the slices add
    // up to it, even when an element arrived during the last slice: it stays
    // queued for the next pop. So a time-out of 10 takes only what was queued
    // at the call and otherwise sleeps at most one slice, ending early when
    // work arrives; loops that poll several queues in turn rely on that.
    //
    // The owner is the worker's own ThreadWrapper; anything with the same
    // checkRunState wait point serves.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool pop(Owner &owner, T &out, uint32_t timeoutMs = 0, bool wait = true)
    {
        constexpr uint32_t sliceMs = 10;
        std::unique_lock lock(m_mutex);
        uint64_t elapsedMs = 0;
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
            const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(sliceMs);
            m_condition.wait_until(lock, sliceEnd, [this] { return !m_elements.empty(); });
            elapsedMs += sliceMs;
            if (timeoutMs != 0 && elapsedMs >= timeoutMs)
                return false;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<T> m_elements;
};

} // namespace vn::threadwrapper

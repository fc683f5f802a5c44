#pragma once

#include "base/event_count.h"

#include <chrono>
#include <cstdint>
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
    void post() { m_posts.ring(); }

    // Takes one event and returns true. Without one, returns false at once
    // when wait is false, else waits as described above (a time-out of 0
    // waits without limit) and returns false when the time-out passed first.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool wait(Owner &owner, uint32_t timeoutMs = 0, bool wait = true)
    {
        if (take())
            return true;
        if (!wait)
            return false;
        owner.checkRunState();
        const auto deadline = timeoutMs == 0 ? EventCount::Clock::time_point::max()
                                             : EventCount::Clock::now() + std::chrono::milliseconds(timeoutMs);
        m_posts.waitUntil([this] { return waiting() > 0; }, deadline, detail::stopTokenOf(owner));
        if (take())
            return true;
        owner.checkRunState();
        return false;
    }

    // Takes every waiting event at once, without waiting; returns how many.
    int32_t takeAll()
    {
        const uint64_t posted = m_posts.count();
        const int32_t count = int32_t(posted - m_taken);
        m_taken = posted;
        return count;
    }

private:
    // Only the owning worker takes, so the count taken is its own.
    uint64_t waiting() { return m_posts.count() - m_taken; }
    bool take()
    {
        if (waiting() == 0)
            return false;
        ++m_taken;
        return true;
    }

    EventCount m_posts;
    uint64_t m_taken = 0;
};

// One wake-up for a worker that serves several queues: every producer posts
// here after it posted to its own queue. Posts merge into one flag, so the
// worker, once woken, looks at all its queues instead of waking once per
// item. A post made after the worker last looked is never lost: it stays
// unseen for the worker's next wait.
class WakeUp
{
public:
    using Clock = EventCount::Clock;

    void post() { m_posts.ring(); }

    // Takes every post so far and returns true at once when there was one.
    // Otherwise consults the owner's run state and sleeps until a post, the
    // deadline (Clock::time_point::max() for none) or a stop request, which
    // throws from the run state. True when a post was taken. Only the owning
    // worker waits.
    template <typename Owner>
    requires requires(Owner &owner) { owner.checkRunState(); }
    bool waitUntil(Owner &owner, Clock::time_point deadline)
    {
        uint64_t now = m_posts.count();
        if (now == m_seen) {
            owner.checkRunState();
            now = m_posts.waitPast(m_seen, deadline, detail::stopTokenOf(owner));
            if (now == m_seen)
                owner.checkRunState();
        }
        const bool taken = now != m_seen;
        m_seen = now;
        return taken;
    }

private:
    EventCount m_posts;
    uint64_t m_seen = 0;
};

} // namespace vn::threadwrapper

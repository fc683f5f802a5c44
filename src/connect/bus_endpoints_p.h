#pragma once

// What the bus endpoints keep of the records that left: the answer a UDS or
// A2B send awaits, and the records handed to the link whose bytes the line
// may not have taken yet. Shared by the endpoints' pump and the buses whose
// sends await an answer.

#include "connect/bus_endpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>

namespace vndsp::connect::endpoint {

// The answer a UDS or A2B send awaits. A diagnostic server takes one
// request at a time, so a bus's next send leaves only once the one before it
// was answered, refused, or its time-out passed; the link counts the time
// from when the request left and tells how the wait ended.
class AnswerWait
{
public:
    explicit AnswerWait(std::chrono::milliseconds initial)
        : time(initial)
    {}

    bool awaiting() const { return m_awaiting; }
    // A send of owner is about to leave. Called before its job starts: an
    // answer quicker than the start's return must find the send awaiting it.
    void begin(quint64 owner)
    {
        m_end = 0;
        m_owner = owner;
        m_awaiting = true;
    }
    // Whose send is awaited (or was, until the next begins).
    quint64 owner() const { return m_owner; }
    // The send never left (its job failed): no answer will come.
    void notSent() { m_awaiting = false; }
    // Where the awaited send's bytes end among the link's.
    void sentUpTo(uint64_t end) { m_end = end; }
    uint64_t sentEnd() const { return m_end; }
    // The link's word on the wait; true when it ended one. A send the link
    // lost is counted with what the line had not taken at the loss.
    bool end(int how)
    {
        switch (how) {
        case VNP_BUS_REFUSED:
            ++m_refused;
            break;
        case VNP_BUS_UNANSWERED:
            ++m_unanswered;
            break;
        default:
            break;
        }
        return m_awaiting.exchange(false);
    }
    // A request that awaits no answer left; a refusal of it is its owner's.
    void sentUnawaited(quint64 owner) { m_unawaitedOwner = owner; }
    quint64 unawaitedOwner() const { return m_unawaitedOwner; }
    // A request that awaited no answer was refused.
    void refusedUnawaited() { ++m_refused; }
    // A new device owes no answer to the sends of the previous one.
    void clear() { m_awaiting = false; }

    quint64 unanswered() const { return m_unanswered; }
    quint64 refused() const { return m_refused; }

    std::atomic<std::chrono::milliseconds> time;

private:
    std::atomic<bool> m_awaiting{false};
    std::atomic<quint64> m_owner{QVnpBusEndpoint::NoOwner};
    std::atomic<quint64> m_unawaitedOwner{QVnpBusEndpoint::NoOwner};
    std::atomic<uint64_t> m_end{0};
    std::atomic<quint64> m_unanswered{0};
    std::atomic<quint64> m_refused{0};
};

// The records handed to the link whose bytes the line may not have taken:
// the link's count of bytes written once each record's job had written it.
// What the line took is arrived; what is left when the link goes is lost.
class Flight
{
public:
    // Set by the pump turn for its length: waits until the line may have
    // taken what is ahead (at most the time given); false ends the turn.
    std::function<bool(std::chrono::nanoseconds)> pace;
    // Set by the pump turn for its length: ends the wait for a job.
    std::stop_token stop;

    void handed(uint64_t end, uint64_t taken)
    {
        std::lock_guard lock(m_mutex);
        prune(taken);
        m_ends.push_back(end);
    }
    // Those the line had not taken; forgets them all.
    std::size_t takeLost(uint64_t taken)
    {
        std::lock_guard lock(m_mutex);
        prune(taken);
        const std::size_t lost = m_ends.size();
        m_ends.clear();
        return lost;
    }
    // A record told of on its own (a request that awaited its answer).
    void forget(uint64_t end)
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = std::find(m_ends.begin(), m_ends.end(), end); it != m_ends.end())
            m_ends.erase(it);
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_ends.clear();
    }

private:
    void prune(uint64_t taken)
    {
        while (!m_ends.empty() && m_ends.front() <= taken)
            m_ends.pop_front();
    }

    std::mutex m_mutex;
    std::deque<uint64_t> m_ends;
};

} // namespace vndsp::connect::endpoint

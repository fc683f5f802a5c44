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
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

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
// the link's count of bytes written once each record's job had written it,
// with the record's owner. What the line took is arrived; what is left when
// the link goes is lost, and so are the records whose job the link failed.
class Flight
{
public:
    using OwnerCounts = QVnpBusEndpoint::OwnerCounts;

    // Set by the pump turn for its length: waits until the line may have
    // taken what is ahead (at most the time given); false ends the turn.
    std::function<bool(std::chrono::nanoseconds)> pace;
    // Set by the pump turn for its length: ends the wait for a job.
    std::stop_token stop;
    // While it holds, the line ahead is kept short (shortBacklog).
    std::function<bool()> shortLine;

    void handed(uint64_t end, uint64_t taken, quint64 owner)
    {
        std::lock_guard lock(m_mutex);
        prune(taken);
        m_ends.push_back({end, owner});
    }
    // A record of owner handed over whose job the link failed.
    void failed(quint64 owner)
    {
        std::lock_guard lock(m_mutex);
        ++m_failed[owner];
    }
    // Those the line had not taken (unsent) and those failed since the last
    // loss, added to counts by owner; forgets them all.
    struct Lost
    {
        std::size_t unsent = 0;
        std::size_t failed = 0;
    };
    Lost takeLost(uint64_t taken, OwnerCounts &counts)
    {
        std::lock_guard lock(m_mutex);
        prune(taken);
        Lost lost{m_ends.size(), 0};
        for (const auto &[end, owner] : m_ends)
            ++counts[owner];
        for (const auto &[owner, count] : m_failed) {
            counts[owner] += count;
            lost.failed += count;
        }
        m_ends.clear();
        m_failed.clear();
        return lost;
    }
    // A record told of on its own (a request that awaited its answer).
    void forget(uint64_t end)
    {
        std::lock_guard lock(m_mutex);
        const auto it = std::find_if(m_ends.begin(), m_ends.end(),
                                     [end](const auto &entry) { return entry.first == end; });
        if (it != m_ends.end())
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
        while (!m_ends.empty() && m_ends.front().first <= taken)
            m_ends.pop_front();
    }

    std::mutex m_mutex;
    std::deque<std::pair<uint64_t, quint64>> m_ends;
    OwnerCounts m_failed;
};

// A run's device requests (the A2B bus's I2C transfers and parameters),
// waiting in the endpoint as its records do, each with its owner. The
// worker's pump starts them one at a time: the next leaves once the one
// before ended, so the link's job queue holds at most one of them and the
// user's own work (model writes, commands, the keep-alive) never waits
// behind a script's requests. A request that never leaves (its run ended,
// the link went) tells its caller the failure it would have had without a
// device.
class DeviceRequests
{
public:
    struct Request
    {
        quint64 owner = QVnpBusEndpoint::NoOwner;
        // Starts the job; gives the check that tells the caller once the
        // job ended (true then).
        std::function<std::function<bool()>(BusEngine &)> start;
        std::function<void()> fail;
    };

    // A request of owner over start (a job of the engine giving R), and the
    // future its caller waits on; failure is what it gets when the request
    // never leaves or its job breaks.
    template <typename R, typename Start>
    static std::pair<Request, std::future<R>> make(quint64 owner, Start start, R failure)
    {
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> told = promise->get_future();
        Request request;
        request.owner = owner;
        request.start = [promise, start = std::move(start), failure](BusEngine &engine) {
            auto job = std::make_shared<std::future<R>>(start(engine));
            return std::function<bool()>([promise, job, failure] {
                if (!jobEnded(*job))
                    return false;
                try {
                    promise->set_value(job->get());
                } catch (const std::future_error &) {
                    promise->set_value(failure);
                }
                return true;
            });
        };
        request.fail = [promise, failure] { promise->set_value(failure); };
        return {std::move(request), std::move(told)};
    }

    bool push(Request request, std::size_t limit)
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.size() >= limit)
            return false;
        m_queue.push_back(std::move(request));
        return true;
    }
    // Tells the caller of the request in flight once its job ended; true
    // when none is in flight (any more).
    bool settle()
    {
        std::lock_guard lock(m_mutex);
        if (m_inFlight && m_inFlight()) {
            m_inFlight = nullptr;
            m_inFlightFail = nullptr;
        }
        return !m_inFlight;
    }
    // Starts the oldest request when none is in flight; true when one
    // started. Started under the lock, so the job's end, told on the link's
    // thread, finds it in flight.
    bool startNext(BusEngine &engine)
    {
        std::lock_guard lock(m_mutex);
        if (m_inFlight || m_queue.empty())
            return false;
        Request request = std::move(m_queue.front());
        m_queue.pop_front();
        m_inFlight = request.start(engine);
        m_inFlightFail = std::move(request.fail);
        return true;
    }
    std::size_t queued() const
    {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }
    bool inFlight() const
    {
        std::lock_guard lock(m_mutex);
        return bool(m_inFlight);
    }
    // True when a request waits and may start.
    bool ready() const
    {
        std::lock_guard lock(m_mutex);
        return !m_inFlight && !m_queue.empty();
    }
    // Drops the requests of owner that have not left; returns how many. One
    // in flight ends as it would.
    std::size_t dropOwned(quint64 owner)
    {
        std::deque<Request> dropped;
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_queue.begin(); it != m_queue.end();) {
                if (it->owner == owner) {
                    dropped.push_back(std::move(*it));
                    it = m_queue.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (Request &request : dropped)
            request.fail();
        return dropped.size();
    }
    // The link went: every request fails, the one in flight too (its job
    // went with the engine).
    void failAll()
    {
        std::deque<Request> dropped;
        std::function<bool()> inFlight;
        std::function<void()> failInFlight;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_queue);
            inFlight = std::exchange(m_inFlight, nullptr);
            failInFlight = std::exchange(m_inFlightFail, nullptr);
        }
        if (inFlight && !inFlight())
            failInFlight();
        for (Request &request : dropped)
            request.fail();
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Request> m_queue;
    std::function<bool()> m_inFlight;
    std::function<void()> m_inFlightFail;
};

} // namespace vndsp::connect::endpoint

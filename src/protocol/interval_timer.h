#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vn {

// Calls a function after an interval, once or repeatedly, on a detached thread
// of its own; the function runs on that thread, so callers hand work over to
// their own threads from it.
//
// Every start gets its own stop token, shared by the timer and the thread it
// starts; the thread holds nothing else of the timer, so it may outlive it.
// A stop signals every live token and wakes the sleeping threads at once, and
// a later start never revives a thread that a stop request has already ended.
// Several starts without a stop run several threads; a stop ends them all.
class IntervalTimer
{
public:
    using Function = std::function<void()>;

    IntervalTimer() = default;
    // Stops the timer (see stop).
    ~IntervalTimer();

    IntervalTimer(const IntervalTimer &) = delete;
    IntervalTimer &operator=(const IntervalTimer &) = delete;

    // Calls the function every interval plus the time the call takes; the
    // first call comes one interval after the start. Thread creation errors
    // are thrown as std::system_error.
    void startPeriodic(Function function, uint32_t intervalMs);
    // Calls the function once, one interval after the start, unless stopped.
    void startSingleShot(Function function, uint32_t intervalMs);

    // Asks every thread of this timer to end and returns at once.
    void requestStop();
    // Asks every thread of this timer to end and waits until they have, except
    // for the calling thread itself when the timer's own function stops it.
    void stop();

private:
    struct StopToken;

    void start(Function function, uint32_t intervalMs, bool periodic);
    // Under m_mutex.
    void dropEndedTokens();

    std::mutex m_mutex;
    std::vector<std::shared_ptr<StopToken>> m_tokens;
};

} // namespace vn

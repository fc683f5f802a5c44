#include "protocol/interval_timer.h"

#include "base/event_count.h"

#include <chrono>
#include <thread>

namespace vn {

struct IntervalTimer::StopToken
{
    std::mutex mutex;
    bool stopRequested = false;
    bool running = true;
    std::thread::id thread;
    // Rung after either flag changes: wakes the sleeping thread on a stop
    // request, and stop() when the thread ends.
    EventCount changed;

    void requestStop()
    {
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
        }
        changed.ring();
    }

    bool stopped()
    {
        std::lock_guard lock(mutex);
        return stopRequested;
    }

    bool ended()
    {
        std::lock_guard lock(mutex);
        return !running;
    }
};

IntervalTimer::~IntervalTimer()
{
    stop();
}

void IntervalTimer::startPeriodic(Function function, uint32_t intervalMs)
{
    start(std::move(function), intervalMs, true);
}

void IntervalTimer::startSingleShot(Function function, uint32_t intervalMs)
{
    start(std::move(function), intervalMs, false);
}

void IntervalTimer::start(Function function, uint32_t intervalMs, bool periodic)
{
    auto token = std::make_shared<StopToken>();
    std::lock_guard lock(m_mutex);
    dropEndedTokens();
    std::thread([token, function = std::move(function), intervalMs, periodic]() mutable {
        const std::chrono::milliseconds interval(intervalMs);
        {
            std::lock_guard tokenLock(token->mutex);
            token->thread = std::this_thread::get_id();
        }
        for (;;) {
            const auto deadline = EventCount::Clock::now() + interval;
            if (token->changed.waitUntil([&] { return token->stopped(); }, deadline))
                break;
            function();
            if (!periodic)
                break;
        }
        // Whatever the function holds is released before stop() may return.
        function = nullptr;
        {
            std::lock_guard tokenLock(token->mutex);
            token->running = false;
        }
        token->changed.ring();
    }).detach();
    m_tokens.push_back(std::move(token));
}

void IntervalTimer::requestStop()
{
    std::lock_guard lock(m_mutex);
    for (const auto &token : m_tokens)
        token->requestStop();
}

void IntervalTimer::stop()
{
    // The tokens stay listed until their threads have ended, so that a stop
    // running at the same time (from a timer function) waits for them too. The
    // wait happens outside the timer's mutex: a function still running may
    // start or stop this timer itself.
    std::vector<std::shared_ptr<StopToken>> tokens;
    {
        std::lock_guard lock(m_mutex);
        tokens = m_tokens;
    }
    for (const auto &token : tokens)
        token->requestStop();
    const auto self = std::this_thread::get_id();
    for (const auto &token : tokens) {
        bool own = false;
        {
            std::lock_guard tokenLock(token->mutex);
            own = token->thread == self;
        }
        if (!own)
            token->changed.waitUntil([&] { return token->ended(); });
    }
    std::lock_guard lock(m_mutex);
    dropEndedTokens();
}

void IntervalTimer::dropEndedTokens()
{
    std::erase_if(m_tokens, [](const std::shared_ptr<StopToken> &token) { return token->ended(); });
}

} // namespace vn

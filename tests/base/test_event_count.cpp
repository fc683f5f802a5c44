#include "base/event_count.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using vn::EventCount;

// Two threads hand a token back and forth, each sleeping on the other's ring:
// a ring that fell between a look and the sleep after it would leave both
// asleep for good, so every one of many rounds must end.
TEST(EventCount, NoRingBetweenALookAndTheSleepIsLost)
{
    constexpr int rounds = 20000;
    EventCount toPong, toPing;
    std::mutex mutex;
    int ball = 0; // even: ping's turn, odd: pong's

    auto player = [&](EventCount &mine, EventCount &theirs, int parity) {
        for (int served = 0; served < rounds; ++served) {
            const bool got = mine.waitUntil(
                [&] {
                    std::lock_guard lock(mutex);
                    return ball % 2 == parity;
                },
                EventCount::Clock::now() + 10s);
            if (!got)
                return served;
            {
                std::lock_guard lock(mutex);
                ++ball;
            }
            theirs.ring();
        }
        return rounds;
    };
    auto pong = std::async(std::launch::async, player, std::ref(toPong), std::ref(toPing), 1);
    const int pinged = player(toPing, toPong, 0);
    EXPECT_EQ(pinged, rounds);
    EXPECT_EQ(pong.get(), rounds);
}

TEST(EventCount, AWaitEndsAtARingItsDeadlineOrAStop)
{
    EventCount count;
    const uint64_t seen = count.count();

    // Rung before the wait: it returns at once with the new count.
    count.ring();
    EXPECT_EQ(count.waitPast(seen, EventCount::Clock::now() + 10s), seen + 1);

    // Nothing rings: the deadline ends it, no earlier.
    const auto start = EventCount::Clock::now();
    EXPECT_EQ(count.waitPast(seen + 1, start + 50ms), seen + 1);
    EXPECT_GE(EventCount::Clock::now() - start, 50ms);

    // A stop request ends a wait without a deadline, from another thread.
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return count.waitPast(seen + 1, EventCount::Clock::time_point::max(), stop.get_token()); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), seen + 1);

    // waitUntil: false on a stop already asked for, whatever the deadline.
    EXPECT_FALSE(count.waitUntil([] { return false; }, EventCount::Clock::time_point::max(), stop.get_token()));
}

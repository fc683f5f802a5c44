#include "protocol/ring_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

using vn::RingBuffer;

TEST(RingBuffer, RefusesSizeThatIsNotAPowerOfTwo)
{
    std::array<uint8_t, 1000> storage{};
    RingBuffer ring;
    EXPECT_EQ(ring.init(storage.data(), 1000), 0u);
    const uint8_t byte = 1;
    EXPECT_EQ(ring.put(&byte, 1), 0u);
    EXPECT_EQ(ring.count(), 0u);
}

TEST(RingBuffer, WrapsAcrossTheEndOfStorage)
{
    std::array<uint8_t, 16> storage{};
    RingBuffer ring;
    ASSERT_EQ(ring.init(storage.data(), 16), 16u);
    std::vector<uint8_t> block(10), out(10);
    std::iota(block.begin(), block.end(), 1);
    EXPECT_EQ(ring.put(block.data(), 10), 10u);
    EXPECT_EQ(ring.get(out.data(), 10), 10u);
    EXPECT_EQ(ring.put(block.data(), 10), 10u);
    // The second block lands in positions 10-15 and 0-3.
    EXPECT_EQ(storage[10], 1);
    EXPECT_EQ(storage[15], 6);
    EXPECT_EQ(storage[0], 7);
    EXPECT_EQ(storage[3], 10);
    auto [p, n] = ring.readArea();
    EXPECT_EQ(p, storage.data() + 10);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ring.get(out.data(), 10), 10u);
    EXPECT_EQ(out, block);
}

TEST(RingBuffer, CountersKeepWorkingAcross2To32)
{
    std::array<uint8_t, 64> storage{};
    RingBuffer ring;
    ring.init(storage.data(), 64);
    ring.setCounters(0xFFFFFFFFu - 7, 0xFFFFFFFFu - 15);
    EXPECT_EQ(ring.count(), 8u);
    std::array<uint8_t, 10> block{};
    EXPECT_EQ(ring.put(block.data(), 10), 10u);
    EXPECT_EQ(ring.count(), 18u);
    EXPECT_EQ(ring.space(), 46u);
}

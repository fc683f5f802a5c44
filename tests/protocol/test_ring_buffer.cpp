/*
 * Checks vn::RingBuffer first on one thread, with storage small enough to follow each position by
 * hand, then between two threads. Data goes in through put, or through writeArea followed by
 * commit, and comes out through get, or through readArea followed by skip. The fill level is the
 * difference of two running 32-bit counters, which keep counting instead of returning to 0 at the
 * end of the storage. The streaming test compares a checksum taken before the ring with one taken
 * behind it.
 */
#include "protocol/ring_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

using vn::RingBuffer;

TEST(RingBuffer, RefusesSizeThatIsNotAPowerOfTwo)
{
    std::array<uint8_t, 1000> storage{};
    RingBuffer ring;
    EXPECT_EQ(ring.init(storage.data(), 1000), 0u);
    const uint8_t byte = 1;
    // After a refused init the ring takes no bytes, so a caller that missed the 0 loses data but
    // does not write into the storage.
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
    // This round only moves both counters to 10, so the next block has to wrap.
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
    // An area ends where the storage ends, so 6 of the 10 bytes show here; get joins both parts.
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ring.get(out.data(), 10), 10u);
    EXPECT_EQ(out, block);
}

TEST(RingBuffer, CountersKeepWorkingAcross2To32)
{
    std::array<uint8_t, 64> storage{};
    RingBuffer ring;
    ring.init(storage.data(), 64);
    // The counters are 0xFFFFFFF8 in and 0xFFFFFFF0 out, 8 bytes apart. Adding 10 takes the first
    // to 2, and 2 - 0xFFFFFFF0 is 18 in 32-bit arithmetic.
    ring.setCounters(0xFFFFFFFFu - 7, 0xFFFFFFFFu - 15);
    EXPECT_EQ(ring.count(), 8u);
    std::array<uint8_t, 10> block{};
    std::iota(block.begin(), block.end(), 1);
    EXPECT_EQ(ring.put(block.data(), 10), 10u);
    EXPECT_EQ(ring.totalIn(), 2u);
    EXPECT_EQ(ring.count(), 18u);
    EXPECT_EQ(ring.space(), 46u);

    // The block was split at the end of the storage as the counter wrapped.
    std::array<uint8_t, 18> out{};
    EXPECT_EQ(ring.get(out.data(), 18), 18u);
    // The first 8 bytes out are storage that setCounters merely declared filled, so the block
    // starts at index 8.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), out.begin() + 8));
    EXPECT_EQ(ring.totalOut(), 2u);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.readArea().first, nullptr);
}

namespace {
// A small fast generator (splitmix64): the stream needs many random bytes,
// also under ThreadSanitizer.
struct Random
{
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t limit) { return static_cast<uint32_t>(next() % limit); }
    void fill(uint8_t *bytes, size_t count)
    {
        // The last word is cut to what is left: 20 bytes take 8, 8 and 4.
        for (size_t i = 0; i < count; i += 8) {
            const uint64_t word = next();
            std::memcpy(bytes + i, &word, std::min<size_t>(8, count - i));
        }
    }
};

// Continues a running checksum, so the result does not depend on where the stream is cut. That
// lets the two sides use different block sizes.
uLong crcOf(uLong crc, const uint8_t *bytes, uint32_t count)
{
    return crc32(crc, bytes, count);
}
} // namespace

// One producer and one consumer thread stream random blocks of random sizes
// (some larger than the free space) through a 64 KiB ring, each side
// alternating between the copying calls and the in-place areas. The
// ThreadSanitizer build runs this too.
TEST(RingBuffer, StreamsRandomBlocksBetweenTwoThreadsIntact)
{
    constexpr uint64_t total = uint64_t(64) << 20;
    constexpr uint32_t maxBlock = 20000;
    std::vector<uint8_t> storage(64 * 1024);
    RingBuffer ring;
    ASSERT_EQ(ring.init(storage.data(), uint32_t(storage.size())), storage.size());

    uLong crcIn = crc32(0, nullptr, 0);
    std::thread producer([&] {
        Random random{1};
        std::vector<uint8_t> block(maxBlock);
        uLong crc = crc32(0, nullptr, 0);
        bool inPlace = false;
        for (uint64_t sent = 0; sent < total; inPlace = !inPlace) {
            // Sizes run from 1 to 20000, and the last block is cut so that exactly `total` bytes
            // are sent.
            const uint32_t size = uint32_t(std::min<uint64_t>(1 + random.below(maxBlock), total - sent));
            random.fill(block.data(), size);
            for (uint32_t done = 0; done < size;) {
                uint32_t n = 0;
                if (inPlace) {
                    // The area may be shorter than asked, at the end of the storage or in a nearly
                    // full ring; the loop sends the rest. The copy has to precede commit, which
                    // hands the bytes to the consumer.
                    auto [area, length] = ring.writeArea(size - done);
                    if (length != 0) {
                        std::memcpy(area, block.data() + done, length);
                        n = ring.commit(length);
                    }
                } else {
                    n = ring.put(block.data() + done, size - done);
                }
                if (n == 0)
                    std::this_thread::yield();
                done += n;
            }
            crc = crcOf(crc, block.data(), size);
            sent += size;
        }
        // Written by the producer and read after join, which orders the two accesses without a
        // lock.
        crcIn = crc;
    });

    Random random{2};
    std::vector<uint8_t> buffer(maxBlock);
    uLong crcOut = crc32(0, nullptr, 0);
    bool inPlace = false;
    for (uint64_t received = 0; received < total;) {
        const uint32_t wanted = 1 + random.below(maxBlock);
        uint32_t n = 0;
        if (inPlace) {
            auto [area, length] = ring.readArea();
            n = std::min(length, wanted);
            if (n != 0) {
                // The checksum is taken before skip, because skip lets the producer overwrite the
                // area.
                crcOut = crcOf(crcOut, area, n);
                EXPECT_EQ(ring.skip(n), n);
            }
        } else {
            n = ring.get(buffer.data(), wanted);
            crcOut = crcOf(crcOut, buffer.data(), n);
        }
        // An empty ring is tried again in the same mode, so the modes alternate by successful
        // reads.
        if (n == 0) {
            std::this_thread::yield();
            continue;
        }
        received += n;
        inPlace = !inPlace;
    }
    producer.join();
    EXPECT_EQ(crcOut, crcIn);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.totalIn(), uint32_t(total));
}

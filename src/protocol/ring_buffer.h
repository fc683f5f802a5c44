#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace vn {

// A byte ring over caller-provided storage whose size is a power of two, with
// free-running 32-bit counters: bytes held = in - out, modulo 2^32. One
// producer (put, writeArea, commit) and one consumer (get, readArea, skip,
// count) may use it from two threads without a lock: each counter is written
// by its own side only and published with release ordering, so the bytes it
// covers are visible to the other side before the counter is.
class RingBuffer
{
public:
    // Returns the size, or 0 (leaving the ring unusable) when the size is not
    // a power of two.
    uint32_t init(uint8_t *storage, uint32_t size);

    // Copies as many bytes as fit; 0 when count exceeds the ring's size.
    uint32_t put(const uint8_t *bytes, uint32_t count);
    // Copies out up to count bytes held.
    uint32_t get(uint8_t *dest, uint32_t count);

    uint32_t count() const;
    uint32_t space() const;
    uint32_t size() const { return m_size; }

    // The next byte to write and the contiguous free length there (at most wanted).
    std::pair<uint8_t *, uint32_t> writeArea(uint32_t wanted);
    // Publishes bytes written into writeArea; 0 when count exceeds the size.
    uint32_t commit(uint32_t count);
    // The next byte to read (null when empty) and the contiguous filled length there.
    std::pair<const uint8_t *, uint32_t> readArea() const;
    // Drops up to count bytes held.
    uint32_t skip(uint32_t count);

    // Test hook: places both counters at an arbitrary point of the 2^32 cycle.
    void setCounters(uint32_t in, uint32_t out);
    // The free-running counters: bytes ever written and ever read, modulo 2^32.
    uint32_t totalIn() const { return m_in.load(std::memory_order_acquire); }
    uint32_t totalOut() const { return m_out.load(std::memory_order_acquire); }

private:
    uint32_t m_size = 0;
    std::atomic<uint32_t> m_in{0};
    std::atomic<uint32_t> m_out{0};
    uint8_t *m_data = nullptr;
};

} // namespace vn

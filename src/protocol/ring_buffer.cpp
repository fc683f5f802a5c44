/*
 * Moves bytes through caller-provided storage by masking each running counter down to an offset.
 * put and get copy in up to two pieces around the end of the storage, while writeArea with commit
 * and readArea with skip let the caller work in place on one contiguous stretch. Each side loads
 * its own counter relaxed and the other side's with acquire. init resets both counters with
 * relaxed stores, so it has to finish before the two sides start.
 */
#include "protocol/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace vn {

uint32_t RingBuffer::init(uint8_t *storage, uint32_t size)
{
    m_data = storage;
    m_in.store(0, std::memory_order_relaxed);
    m_out.store(0, std::memory_order_relaxed);
    // The mask size - 1 yields an offset only for a power of two: with size 8, counter 10 lands at
    // 10 & 7 = 2.
    const bool powerOfTwo = size != 0 && (size & (size - 1)) == 0;
    m_size = powerOfTwo ? size : 0;
    return m_size;
}

uint32_t RingBuffer::count() const
{
    return m_in.load(std::memory_order_acquire) - m_out.load(std::memory_order_acquire);
}

uint32_t RingBuffer::space() const
{
    return m_size - count();
}

uint32_t RingBuffer::put(const uint8_t *bytes, uint32_t count)
{
    // A request larger than the whole ring is refused outright, while one that merely exceeds the
    // free space is cut short below.
    if (count > m_size)
        return 0;
    const uint32_t in = m_in.load(std::memory_order_relaxed);
    const uint32_t out = m_out.load(std::memory_order_acquire);
    // Unsigned subtraction survives the counter wrap: in = 2 and out = 0xFFFFFFFE still give 4
    // bytes held.
    const uint32_t n = std::min(count, m_size - (in - out));
    if (n == 0)
        return 0;
    const uint32_t pos = in & (m_size - 1);
    // With size 8, pos 6 and n 5, two bytes go to offset 6 and the other three to offset 0.
    const uint32_t first = std::min(n, m_size - pos);
    std::memcpy(m_data + pos, bytes, first);
    std::memcpy(m_data, bytes + first, n - first);
    m_in.store(in + n, std::memory_order_release);
    return n;
}

uint32_t RingBuffer::get(uint8_t *dest, uint32_t count)
{
    const uint32_t out = m_out.load(std::memory_order_relaxed);
    const uint32_t in = m_in.load(std::memory_order_acquire);
    const uint32_t n = std::min(count, in - out);
    if (n == 0)
        return 0;
    const uint32_t pos = out & (m_size - 1);
    const uint32_t first = std::min(n, m_size - pos);
    std::memcpy(dest, m_data + pos, first);
    std::memcpy(dest + first, m_data, n - first);
    // Stored only after the copy, because the producer may overwrite these bytes once it sees the
    // new value.
    m_out.store(out + n, std::memory_order_release);
    return n;
}

std::pair<uint8_t *, uint32_t> RingBuffer::writeArea(uint32_t wanted)
{
    if (m_size == 0)
        return {nullptr, 0};
    const uint32_t in = m_in.load(std::memory_order_relaxed);
    const uint32_t free = m_size - (in - m_out.load(std::memory_order_acquire));
    const uint32_t pos = in & (m_size - 1);
    // Free space that continues at the start of the storage needs a second writeArea after the
    // commit.
    return {m_data + pos, std::min({wanted, free, m_size - pos})};
}

uint32_t RingBuffer::commit(uint32_t count)
{
    if (count > m_size)
        return 0;
    const uint32_t in = m_in.load(std::memory_order_relaxed);
    const uint32_t n = std::min(count, m_size - (in - m_out.load(std::memory_order_acquire)));
    m_in.store(in + n, std::memory_order_release);
    return n;
}

std::pair<const uint8_t *, uint32_t> RingBuffer::readArea() const
{
    const uint32_t out = m_out.load(std::memory_order_relaxed);
    const uint32_t held = m_in.load(std::memory_order_acquire) - out;
    if (held == 0)
        return {nullptr, 0};
    const uint32_t pos = out & (m_size - 1);
    return {m_data + pos, std::min(held, m_size - pos)};
}

uint32_t RingBuffer::skip(uint32_t count)
{
    const uint32_t out = m_out.load(std::memory_order_relaxed);
    const uint32_t n = std::min(count, m_in.load(std::memory_order_acquire) - out);
    m_out.store(out + n, std::memory_order_release);
    return n;
}

void RingBuffer::setCounters(uint32_t in, uint32_t out)
{
    m_in.store(in, std::memory_order_relaxed);
    m_out.store(out, std::memory_order_relaxed);
}

} // namespace vn

#pragma once

// The simulated device's own MDI frame code. It is written apart from the
// engine's framing on purpose: were both sides to share one encoder, a fault
// in it would be mirrored and every round trip would still pass. Byte-level
// fixtures pin this code, and through it the engine's.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vn::test {

// Largest payload a frame may announce.
inline constexpr uint32_t kSimMdiMaxPayload = 4096;

struct SimMdiFrame
{
    uint16_t command = 0;
    std::vector<uint8_t> payload;
};

// One frame on the wire: 0xAA, payload length and command (both big-endian),
// the payload and a checksum byte that makes every byte after 0xAA add up to 0
// modulo 256. With corruptChecksum the checksum is off by one, as a device
// with a line fault would send it.
std::vector<uint8_t> simMdiEncode(uint16_t command, const std::vector<uint8_t> &payload,
                                  bool corruptChecksum = false);

// Cuts frames out of a byte stream, one byte at a time, keeping its state
// between calls. A frame with a bad checksum is dropped (and counted); a
// length above the maximum drops the frame begun and the offending byte is
// looked at again as a possible start byte.
class SimMdiParser
{
public:
    // Returns true when the byte completed a valid frame, which frame() then holds
    // until the next byte is fed.
    bool feed(uint8_t byte);
    const SimMdiFrame &frame() const { return m_frame; }
    void reset();
    uint32_t checksumErrors() const { return m_checksumErrors; }

private:
    enum class State { Start, LengthHigh, LengthLow, CommandHigh, CommandLow, Payload, Checksum };

    State m_state = State::Start;
    uint32_t m_length = 0;
    uint8_t m_sum = 0;
    SimMdiFrame m_frame;
    uint32_t m_checksumErrors = 0;
};

// Builds a big-endian MDI payload.
class SimPayload
{
public:
    SimPayload &u8(uint8_t value);
    SimPayload &u16(uint16_t value);
    SimPayload &u32(uint32_t value);
    SimPayload &bytes(const std::vector<uint8_t> &values);
    // The text and its terminating zero byte.
    SimPayload &string(std::string_view text);
    const std::vector<uint8_t> &data() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

} // namespace vn::test

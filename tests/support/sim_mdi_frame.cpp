/*
 * Builds and reads checksummed MDI frames for the simulated device. The encoder lays out a whole
 * frame in one go; the parser walks the same layout as a state machine and keeps a running sum
 * that the checksum byte must bring to 0. The payload builder appends fields to its own buffer and
 * returns itself, so that calls can be chained up to data().
 */
#include "sim_mdi_frame.h"

namespace vn::test {

std::vector<uint8_t> simMdiEncode(uint16_t command, const std::vector<uint8_t> &payload, bool corruptChecksum)
{
    const auto length = static_cast<uint16_t>(payload.size());
    std::vector<uint8_t> out;
    out.reserve(payload.size() + 6);
    out.push_back(0xAA);
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.push_back(static_cast<uint8_t>(command >> 8));
    out.push_back(static_cast<uint8_t>(command));
    out.insert(out.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    // Index 1 skips the start byte. Command 0x010 without payload gives AA 00 00 00 10, so the sum
    // is 0x10 and the check byte 0xF0; a sum of 0 gives 0x100, which the cast cuts to 0.
    for (size_t i = 1; i < out.size(); ++i)
        sum = static_cast<uint8_t>(sum + out[i]);
    uint8_t check = static_cast<uint8_t>(0x100 - sum);
    if (corruptChecksum)
        ++check;
    out.push_back(check);
    return out;
}

void SimMdiParser::reset()
{
    // A half-read frame is abandoned, while the count of checksum errors is kept.
    m_state = State::Start;
}

bool SimMdiParser::feed(uint8_t byte)
{
    switch (m_state) {
    case State::Start:
        if (byte == 0xAA) {
            m_sum = 0;
            m_state = State::LengthHigh;
        }
        return false;
    case State::LengthHigh:
        m_length = uint32_t(byte) << 8;
        // The high byte alone can exceed the maximum: 0x11 makes 0x1100, while 0x10 makes exactly
        // 4096 and passes if the low byte is 0. The state is set to Start before the nested call,
        // so that call goes no deeper.
        if (m_length > kSimMdiMaxPayload) {
            m_state = State::Start;
            return feed(byte);
        }
        m_sum = static_cast<uint8_t>(m_sum + byte);
        m_state = State::LengthLow;
        return false;
    case State::LengthLow:
        m_length |= byte;
        if (m_length > kSimMdiMaxPayload) {
            m_state = State::Start;
            return feed(byte);
        }
        m_sum = static_cast<uint8_t>(m_sum + byte);
        m_state = State::CommandHigh;
        return false;
    case State::CommandHigh:
        m_frame.command = static_cast<uint16_t>(byte << 8);
        m_sum = static_cast<uint8_t>(m_sum + byte);
        m_state = State::CommandLow;
        return false;
    case State::CommandLow:
        m_frame.command = static_cast<uint16_t>(m_frame.command | byte);
        m_sum = static_cast<uint8_t>(m_sum + byte);
        m_frame.payload.clear();
        // An empty payload must skip the Payload state, which would store the checksum as data and
        // then wait for a size of 0 it has already passed.
        m_state = m_length == 0 ? State::Checksum : State::Payload;
        return false;
    case State::Payload:
        m_frame.payload.push_back(byte);
        m_sum = static_cast<uint8_t>(m_sum + byte);
        if (m_frame.payload.size() == m_length)
            m_state = State::Checksum;
        return false;
    case State::Checksum:
        m_state = State::Start;
        if (static_cast<uint8_t>(m_sum + byte) == 0)
            return true;
        ++m_checksumErrors;
        return false;
    }
    return false;
}

SimPayload &SimPayload::u8(uint8_t value)
{
    m_bytes.push_back(value);
    return *this;
}

SimPayload &SimPayload::u16(uint16_t value)
{
    m_bytes.push_back(static_cast<uint8_t>(value >> 8));
    m_bytes.push_back(static_cast<uint8_t>(value));
    return *this;
}

SimPayload &SimPayload::u32(uint32_t value)
{
    u16(static_cast<uint16_t>(value >> 16));
    return u16(static_cast<uint16_t>(value));
}

SimPayload &SimPayload::bytes(const std::vector<uint8_t> &values)
{
    m_bytes.insert(m_bytes.end(), values.begin(), values.end());
    return *this;
}

SimPayload &SimPayload::string(std::string_view text)
{
    m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    m_bytes.push_back(0);
    return *this;
}

} // namespace vn::test

/*
 * Plays three loader protocols against the host and records what it receives for tests to inspect.
 * LW requests arrive whole in lwRequest(), while bootsInput() and wizardInput() take single bytes
 * and collect them into lines, an upload or frames before acting. Answers and changes of rate or
 * protocol go out through the host hooks; a WIZARD request can move the device on to BOOTS or MDI.
 * The constructor relies on reset() for the working defaults.
 */
#include "sim_loader_modes.h"

#include "protocol/lw_link_constants.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace vn::test {

namespace {

constexpr size_t kLwBlock = 64;
constexpr uint8_t kWizardRequestType = 4;
constexpr uint16_t kWizardSettings = 0x0180;
constexpr uint16_t kWizardSwitchMdi = 0x0181;
constexpr uint16_t kWizardReply = 0x80;

// Does no bounds check: the caller makes sure that four bytes exist from `at`. Bytes 78 56 34 12
// give 0x12345678.
uint32_t le32(const std::vector<uint8_t> &bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

bool supportedRate(unsigned long rate)
{
    return rate == 19200 || rate == 115200 || rate == 230400 || rate == 460800;
}

std::vector<std::string> defaultCompletion()
{
    return {"OPENING", "MD5 CHECK", "PROGRAMMING", "PROGRESS 50", "PROGRESS 100", "OK"};
}

} // namespace

// The length counts type, command and payload, but neither itself nor the checksum. Type 0,
// command 0x80 and payload 03 01 02 03 give length 6; the bytes from the length on add up to 0x8F,
// so the checksum is 0x71.
std::vector<uint8_t> simWizardEncode(const SimWizardFrame &frame)
{
    const bool longCommand = frame.type == kWizardRequestType;
    const size_t length = 1 + (longCommand ? 2 : 1) + frame.payload.size();
    std::vector<uint8_t> out;
    out.reserve(length + 6);
    out.push_back(0xFF);
    out.push_back(0x55);
    // The leading 0 marks the long form, so a length of 300 goes out as 00 01 2C.
    if (length > 255) {
        out.push_back(0);
        out.push_back(uint8_t(length >> 8));
    }
    out.push_back(uint8_t(length));
    out.push_back(frame.type);
    if (longCommand)
        out.push_back(uint8_t(frame.command >> 8));
    out.push_back(uint8_t(frame.command));
    for (const uint8_t b : frame.payload)
        out.push_back(b);
    uint8_t sum = 0;
    for (size_t i = 2; i < out.size(); ++i)
        sum = uint8_t(sum + out[i]);
    out.push_back(uint8_t(-sum));
    return out;
}

SimLoaderModes::SimLoaderModes(SimLoaderHost host)
    : m_host(std::move(host))
{
    reset();
}

// The running WIZARD length and sum are left alone, because wizardInput() sets them anew when a
// frame begins.
void SimLoaderModes::reset()
{
    m_lwAnswer = LW_HANDSHAKE_ANSWER;
    m_lwStatus.clear();
    m_lwFlash.clear();
    m_lwEraseSize = 0;
    m_lwDebugTexts.clear();
    m_bootsLine.clear();
    m_bootsUploading = false;
    m_bootsUploadSize = 0;
    m_bootsCompletion = defaultCompletion();
    m_bootsUpload.clear();
    m_bootsCommands.clear();
    m_wizardState = WizardState::Start;
    m_wizardBody.clear();
    m_wizardAck = true;
    m_wizardFrames.clear();
}

// The forced status is looked up by the request's lower-case letter, so reply 'R' finds the entry
// for 'r'. It changes the reported byte alone: a forced erase failure still clears the flash. A
// status of -1 goes out as 0xFF.
void SimLoaderModes::lwReply(uint8_t code, int8_t status)
{
    const auto forced = m_lwStatus.find(uint8_t(code - 'A' + 'a'));
    if (forced != m_lwStatus.end())
        status = forced->second;
    m_host.reply({code, uint8_t(status)});
}

void SimLoaderModes::lwRequest(uint8_t code, const std::vector<uint8_t> &payload)
{
    switch (code) {
    case 'r':
        m_lwFlash.clear();
        lwReply('R', 1);
        break;
    case 'e':
        // A payload too short for its request is dropped without a reply, here and in the cases
        // below.
        if (payload.size() < 4)
            return;
        m_lwEraseSize = le32(payload, 0);
        m_lwFlash.clear();
        lwReply('E', 1);
        break;
    case 'p': {
        if (payload.size() < 2 + kLwBlock)
            return;
        // The block number is little-endian: 02 01 is block 258, at offset 16512. Blocks may come
        // in any order, since the image only grows and gaps are filled with zeros.
        const size_t at = (size_t(payload[0]) | size_t(payload[1]) << 8) * kLwBlock;
        if (m_lwFlash.size() < at + kLwBlock)
            m_lwFlash.resize(at + kLwBlock);
        std::copy(payload.begin() + 2, payload.begin() + 2 + kLwBlock, m_lwFlash.begin() + long(at));
        lwReply('P', 1);
        break;
    }
    case 'v': {
        if (payload.size() < 8)
            return;
        const uint32_t crc = le32(payload, 0);
        const uint32_t size = le32(payload, 4);
        // The size must equal the one given at erase and fit in what was programmed, or crc32
        // would read past the image. The image is a multiple of 64, so a size of 100 needs two
        // blocks and leaves the last 28 bytes out of the CRC.
        bool match = size == m_lwEraseSize && size <= m_lwFlash.size();
        if (match)
            match = crc32(0L, m_lwFlash.data(), size) == crc;
        lwReply('V', match ? 1 : -1);
        break;
    }
    case 'f':
        lwReply('F', 1);
        break;
    case 'd':
        m_lwDebugTexts.emplace_back(payload.begin(), payload.end());
        break;
    default:
        break;
    }
}

void SimLoaderModes::bootsText(const std::string &text)
{
    m_host.reply(std::vector<uint8_t>(text.begin(), text.end()));
}

void SimLoaderModes::bootsInput(uint8_t byte)
{
    // Checked before the line handling, so that CR and LF bytes inside the image are stored as
    // data.
    if (m_bootsUploading) {
        m_bootsUpload.push_back(byte);
        if (m_bootsUpload.size() < m_bootsUploadSize)
            return;
        m_bootsUploading = false;
        for (const std::string &line : m_bootsCompletion)
            bootsText(line + "\r\n");
        return;
    }
    // Dropping CR lets both CR LF and a bare LF end a line; empty lines are ignored.
    if (byte == '\r')
        return;
    if (byte != '\n') {
        m_bootsLine.push_back(char(byte));
        return;
    }
    if (!m_bootsLine.empty())
        bootsLine(m_bootsLine);
    m_bootsLine.clear();
}

void SimLoaderModes::bootsLine(const std::string &line)
{
    m_bootsCommands.push_back(line);
    if (line == "echo off" || line == "ping") {
        bootsText("OK\r\n");
    } else if (line == "version") {
        const SimIdentity id = m_host.identity();
        const SimVersion v = id.versions.empty() ? SimVersion{} : id.versions.front();
        char text[64];
        std::snprintf(text, sizeof text, "Prod=0x%x, Ver=%d.%d.%d\r\nOK\r\n", v.productId, v.major, v.minor,
                      v.patch);
        bootsText(text);
    } else if (line.rfind("baud ", 0) == 0) {
        // Text without a number converts to 0, which is not a supported rate and gets ERROR.
        const unsigned long rate = std::strtoul(line.c_str() + 5, nullptr, 10);
        if (!supportedRate(rate)) {
            bootsText("ERROR\r\n");
            return;
        }
        // The acknowledgement still goes out at the old rate.
        bootsText("OK\r\n");
        m_host.setDeviceRate(uint32_t(rate));
    } else if (line == "flash -uart") {
        bootsText("READY\r\n");
        m_bootsUpload.clear();
        m_bootsUploading = true;
        // With size 0, the default, no byte need follow to trigger the end in bootsInput(), so the
        // completion lines are sent right after READY.
        if (m_bootsUploadSize == 0) {
            m_bootsUploading = false;
            for (const std::string &done : m_bootsCompletion)
                bootsText(done + "\r\n");
        }
    } else {
        bootsText("ERROR\r\n");
    }
}

void SimLoaderModes::wizardInput(uint8_t byte)
{
    switch (m_wizardState) {
    case WizardState::Start:
        if (byte == 0xFF)
            m_wizardState = WizardState::Second;
        return;
    case WizardState::Second:
        // A repeated FF stays in this state, so FF FF 55 still opens a frame.
        if (byte == 0x55) {
            m_wizardSum = 0;
            m_wizardBody.clear();
            m_wizardState = WizardState::Length;
        } else if (byte != 0xFF) {
            m_wizardState = WizardState::Start;
        }
        return;
    case WizardState::Length:
        m_wizardSum = uint8_t(m_wizardSum + byte);
        m_wizardLength = byte;
        m_wizardState = byte == 0 ? WizardState::LongHigh : WizardState::Body;
        return;
    case WizardState::LongHigh:
        m_wizardSum = uint8_t(m_wizardSum + byte);
        m_wizardLength = uint32_t(byte) << 8;
        m_wizardState = WizardState::LongLow;
        return;
    case WizardState::LongLow:
        m_wizardSum = uint8_t(m_wizardSum + byte);
        m_wizardLength |= byte;
        // A long form with length 0 is dropped here. The Body state stores a byte before it
        // compares, and the checksum step reads b[0], so the body must have at least one byte.
        m_wizardState = m_wizardLength == 0 ? WizardState::Start : WizardState::Body;
        return;
    case WizardState::Body:
        m_wizardSum = uint8_t(m_wizardSum + byte);
        m_wizardBody.push_back(byte);
        if (m_wizardBody.size() >= m_wizardLength)
            m_wizardState = WizardState::Checksum;
        return;
    case WizardState::Checksum: {
        // Set before the frame is handled, so that a bad or short frame also leaves the parser
        // looking for the next FF.
        m_wizardState = WizardState::Start;
        // The sum has run since the length byte: 0x8F plus checksum 0x71 wraps to 0 and the frame
        // is accepted.
        if (uint8_t(m_wizardSum + byte) != 0)
            return;
        const std::vector<uint8_t> &b = m_wizardBody;
        SimWizardFrame frame;
        frame.type = b[0];
        const size_t commandBytes = frame.type == kWizardRequestType ? 2 : 1;
        if (b.size() < 1 + commandBytes)
            return;
        frame.command = commandBytes == 2 ? uint16_t(b[1] << 8 | b[2]) : b[1];
        frame.payload.assign(b.begin() + long(1 + commandBytes), b.end());
        wizardFrame(frame);
        return;
    }
    }
}

void SimLoaderModes::wizardVersion(size_t record)
{
    const SimIdentity id = m_host.identity();
    if (record >= id.versions.size())
        return;
    const SimVersion &v = id.versions[record];
    m_host.reply(simWizardEncode({0, kWizardReply, {3, v.major, v.minor, v.patch}}));
}

void SimLoaderModes::wizardFrame(const SimWizardFrame &frame)
{
    // Recorded before any filtering, so tests also see frames that get no answer.
    m_wizardFrames.push_back(frame);
    if (frame.type != kWizardRequestType || frame.payload.empty())
        return;
    if (frame.command == kWizardSwitchMdi) {
        // With the acknowledgement turned off, the request is ignored and the protocol stays as it
        // is.
        if (!m_wizardAck)
            return;
        m_host.reply(simWizardEncode({0, kWizardReply, {0x00}}));
        m_wizardState = WizardState::Start;
        m_host.setProtocol(SimulatedDevice::Protocol::Mdi);
        return;
    }
    if (frame.command != kWizardSettings)
        return;
    switch (frame.payload[0]) {
    case 0x03:
        m_host.reply(simWizardEncode({0, kWizardReply, {0x03, 0x01}}));
        break;
    case 0x05:
        wizardVersion(1);
        break;
    case 0x06:
        wizardVersion(0);
        break;
    case 0x07:
        wizardVersion(2);
        break;
    case 0x01:
    case 0x08:
        // Clears what an earlier BOOTS session left behind; a half-received line would otherwise
        // be joined to the first new command, and an open upload would swallow it.
        m_bootsLine.clear();
        m_bootsUploading = false;
        m_host.setProtocol(SimulatedDevice::Protocol::Boots);
        break;
    default:
        break;
    }
}

} // namespace vn::test

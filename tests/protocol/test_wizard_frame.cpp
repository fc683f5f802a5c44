// WIZARD frames: the requests as they go on the wire, and the parser against
// frames built by the simulated device's own encoder (short and long
// lengths, empty payloads, bad checksums and impossible lengths).

#include "protocol/wizard_frame.h"
#include "recording_engine.h"
#include "sim_loader_modes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using vn::test::simWizardEncode;
using vn::test::SimWizardFrame;

class WizardRequests : public RecordingEngine
{
protected:
    Bytes sent(const WizardMessage *request)
    {
        written.clear();
        EXPECT_EQ(wizard_send(engine, request), 1);
        // A frame has to go out in a single write. Anything else gives an empty result, which
        // fails the caller's comparison too.
        return written.size() == 1 ? written[0] : Bytes{};
    }
};

TEST_F(WizardRequests, EncodeAsTypeFourFrames)
{
    // Length 05 counts the type, two command bytes and two payload bytes. The checksum brings the
    // sum from the length on to zero modulo 256: 05+04+01+80+05+01 is 0x90, so it is 0x70.
    EXPECT_EQ(sent(wizard_request_app_version(engine)),
              (Bytes{0xFF, 0x55, 0x05, 0x04, 0x01, 0x80, 0x05, 0x01, 0x70}));
    struct Case
    {
        const char *name;
        std::function<WizardMessage *()> build;
        uint16_t command;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"configuration", [&] { return wizard_request_config(engine); }, 0x0180, {0x03, 0x01}},
        {"boot-loader version", [&] { return wizard_request_boot_version(engine); }, 0x0180, {0x06, 0x01}},
        {"third version", [&] { return wizard_request_third_version(engine); }, 0x0180, {0x07, 0x01}},
        {"boot loader", [&] { return wizard_request_boots(engine, true); }, 0x0180, {0x01}},
        {"boot loader, flag clear", [&] { return wizard_request_boots(engine, false); }, 0x0180, {0x08}},
        {"switch to MDI", [&] { return wizard_request_switch_mdi(engine); }, 0x0181, {0x00}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent(c.build()), simWizardEncode({4, c.command, c.payload}));
    }
}

TEST_F(WizardRequests, LongPayloadTakesTheThreeByteLength)
{
    WizardMessage *request = wizard_request_config(engine);
    request->length = 300;
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) {
        request->payload[i] = payload[i] = uint8_t(i);
    }
    const Bytes frame = sent(request);
    ASSERT_EQ(frame.size(), 2u + 3 + 3 + 300 + 1);
    // After the start bytes, 00 marks the long form; 0x012F is 303, the 300 payload bytes plus
    // three for type and command.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0xFF, 0x55, 0x00, 0x01, 0x2F}));
    EXPECT_EQ(frame, simWizardEncode({4, 0x0180, payload}));

    // Only the announced length is raised. The message must be refused before a single byte goes
    // out.
    request->length = WIZARD_MAX_PAYLOAD + 1;
    written.clear();
    EXPECT_EQ(wizard_send(engine, request), 0);
    EXPECT_TRUE(written.empty());
}

struct Parsed
{
    std::vector<WizardMessage> messages;
};

// Copies the message, since the tests read it after parse() has returned and its local parser is
// gone.
void collect(void *context, WizardMessage *m)
{
    static_cast<Parsed *>(context)->messages.push_back(*m);
}

// One parser takes every chunk, so its state carries a frame over a chunk boundary. The context
// given to wizard_reset comes back as the first argument of collect.
std::vector<WizardMessage> parse(const std::vector<Bytes> &chunks)
{
    Parsed out;
    WizardParser parser{};
    wizard_reset(&parser, nullptr, &out);
    for (const Bytes &chunk : chunks) {
        wizard_parse(&parser, chunk.data(), int32_t(chunk.size()), &collect);
    }
    return out.messages;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(WizardParser, ShortAndLongFramesInPieces)
{
    Bytes payload(700);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Steps of 13 run through all 256 byte values, so the payload also holds 0xFF, which must
        // not restart the parser.
        payload[i] = uint8_t(i * 13);
    }
    const Bytes longFrame = simWizardEncode({4, 0x0123, payload});
    ASSERT_EQ(longFrame[2], 0); // the long length form
    const Bytes version = simWizardEncode({0, 0x80, {3, 4, 5, 6}});
    // Noise before the start, the long frame split mid-payload.
    const Bytes stream = join({{0x12, 0xFF, 0x00}, longFrame, version});
    // Three bytes of noise and eight of header come before the payload, so the first 400 bytes end
    // after 389 payload bytes. The noise holds 0xFF without 0x55, which must not count as a start.
    const auto messages =
        parse({Bytes(stream.begin(), stream.begin() + 400), Bytes(stream.begin() + 400, stream.end())});
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 4);
    EXPECT_EQ(messages[0].command, 0x0123);
    ASSERT_EQ(messages[0].length, 700);
    EXPECT_EQ(Bytes(messages[0].payload, messages[0].payload + 700), payload);
    EXPECT_TRUE(wizard_is_version_reply(&messages[1]));
    EXPECT_FALSE(wizard_is_switch_ack(&messages[1]));
}

TEST(WizardParser, DropsWhatCannotBeAFrame)
{
    const Bytes ack = simWizardEncode({0, 0x80, {0x00}});
    Bytes badChecksum = simWizardEncode({0, 0x80, {3, 1, 2, 3}});
    badChecksum.back() ^= 1;
    Bytes oversized = simWizardEncode({4, 0x0180, Bytes(WIZARD_MAX_PAYLOAD + 1, 0x11)});
    struct Case
    {
        const char *name;
        Bytes bytes;
    };
    // The three hand-written frames have correct checksums, for instance 02+04+01+F9 is 0x100, so
    // it is their length that gets them dropped.
    const Case cases[] = {
        {"bad checksum", badChecksum},
        // Long form announcing a length below 2.
        {"length 1", {0xFF, 0x55, 0x00, 0x00, 0x01, 0x00, 0xFF}},
        // Type 4 needs three bytes for its command.
        {"short type 4", {0xFF, 0x55, 0x02, 0x04, 0x01, 0xF9}},
        // A one-byte length leaves no room for a command.
        {"length leaves no command", {0xFF, 0x55, 0x01, 0x00, 0xFF}},
        {"payload over 1024", oversized},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The frame is dropped and the acknowledgement after it still parses.
        const auto messages = parse({join({c.bytes, ack})});
        // A single message shows both that nothing was delivered for the dropped frame and that
        // the parser found the next start.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(wizard_is_switch_ack(&messages[0]));
    }

    // A type-0 frame with L = 2 has no payload: the byte after the command is
    // its checksum.
    const auto empty = parse({{0xFF, 0x55, 0x02, 0x00, 0x80, 0x7E}});
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].length, 0);
    // Type and command match the acknowledgement above, but that one carries a payload byte of
    // 0x00, so an empty frame must not pass for it.
    EXPECT_FALSE(wizard_is_switch_ack(&empty[0]));
}

} // namespace

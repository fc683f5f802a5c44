// The simulated device's own MDI frame code, pinned by byte-level fixtures.

#include "sim_mdi_frame.h"

#include <gtest/gtest.h>

#include <vector>

using vn::test::simMdiEncode;
using vn::test::SimMdiParser;
using vn::test::SimPayload;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds every byte and collects the frames delivered.
std::vector<vn::test::SimMdiFrame> parseAll(SimMdiParser &parser, const Bytes &bytes)
{
    // The caller owns the parser, so a frame begun in one call can be finished in the next.
    // frame() is taken as soon as feed() reports one, before further bytes go in.
    std::vector<vn::test::SimMdiFrame> frames;
    for (const uint8_t b : bytes) {
        if (parser.feed(b))
            frames.push_back(parser.frame());
    }
    return frames;
}

// Layout: 0xAA, two length bytes, two command bytes, payload, checksum, with high bytes first. The
// bytes after 0xAA add up to zero modulo 256: for the second fixture 0x04 + 0x02 + 0x03 + 0x84 =
// 0x8D, and 0x8D + 0x73 = 0x100.
const Bytes kAuthenticate = {0xAA, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kSetBaud230400 = {0xAA, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03, 0x84, 0x00, 0x73};

} // namespace

TEST(SimMdiFrame, EncodesTheFixtures)
{
    EXPECT_EQ(simMdiEncode(0, {}), kAuthenticate);
    EXPECT_EQ(simMdiEncode(0x002, SimPayload().u32(230400).data()), kSetBaud230400);

    Bytes corrupt = kSetBaud230400;
    // With the last argument true the encoder gives a checksum one too high, 0x74 for 0x73, and
    // leaves the other bytes alone.
    corrupt.back() = 0x74;
    EXPECT_EQ(simMdiEncode(0x002, SimPayload().u32(230400).data(), true), corrupt);
}

TEST(SimMdiFrame, ParsesAFrameSplitAnywhere)
{
    // Split 0 puts the whole frame into the second part; split 9 holds back just the checksum. The
    // loop stops short of the full size, so the first part is never complete.
    for (size_t split = 0; split < kSetBaud230400.size(); ++split) {
        SimMdiParser parser;
        const auto first = parseAll(parser, Bytes(kSetBaud230400.begin(), kSetBaud230400.begin() + split));
        const auto second = parseAll(parser, Bytes(kSetBaud230400.begin() + split, kSetBaud230400.end()));
        ASSERT_TRUE(first.empty()) << "split " << split;
        ASSERT_EQ(second.size(), 1u) << "split " << split;
        EXPECT_EQ(second[0].command, 0x002);
        EXPECT_EQ(second[0].payload, (Bytes{0x00, 0x03, 0x84, 0x00}));
    }
}

TEST(SimMdiFrame, RejectsBadFramesAndResynchronises)
{
    struct Case
    {
        const char *name;
        Bytes stream;
        // Counts wrong checksums alone; a frame rejected for its length leaves this at 0.
        uint32_t checksumErrors;
    };
    Bytes badChecksum = kSetBaud230400;
    // Turns 0x73 into 0x72. The good frame behind it shows that the parser starts looking for 0xAA
    // again.
    badChecksum.back() ^= 0x01;
    badChecksum.insert(badChecksum.end(), kAuthenticate.begin(), kAuthenticate.end());
    Bytes tooLong = {0xAA, 0x10, 0x01}; // 4097 payload bytes announced
    tooLong.insert(tooLong.end(), kAuthenticate.begin(), kAuthenticate.end());
    // Every stream ends in one complete authentication frame, which must be the one frame
    // delivered. In the last two rows it begins at the third byte: read as a length, 0x10AA is
    // 4266 and 0x11AA is 4522, both over 4096.
    const Case cases[] = {
        {"noise before a frame", {0x18, 0x08, 0x55, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {"bad checksum, then a good frame", badChecksum, 1},
        {"length 4097 is rejected at its length bytes", tooLong, 0},
        // The second length byte 0xAA makes the length too large and starts the next frame.
        {"0xAA in a bad length starts a frame", {0xAA, 0x10, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
        {"high length byte over the limit", {0xAA, 0x11, 0xAA, 0x00, 0x00, 0x00, 0x00, 0x00}, 0},
    };
    for (const Case &c : cases) {
        SimMdiParser parser;
        const auto frames = parseAll(parser, c.stream);
        ASSERT_EQ(frames.size(), 1u) << c.name;
        EXPECT_EQ(frames[0].command, 0) << c.name;
        EXPECT_TRUE(frames[0].payload.empty()) << c.name;
        EXPECT_EQ(parser.checksumErrors(), c.checksumErrors) << c.name;
    }
}

TEST(SimMdiFrame, CarriesTheLargestPayload)
{
    // 4096 is the largest length accepted. Since 7 is odd, the pattern runs through all 256 byte
    // values, 0xAA among them, so a parser that restarted inside a payload would fail.
    Bytes payload(4096);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes wire = simMdiEncode(0x401, payload);
    // 4096 payload bytes plus six around them: start, two length, two command and checksum.
    ASSERT_EQ(wire.size(), 4102u);
    EXPECT_EQ(wire[1], 0x10);
    EXPECT_EQ(wire[2], 0x00);

    SimMdiParser parser;
    const auto frames = parseAll(parser, wire);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, 0x401);
    EXPECT_EQ(frames[0].payload, payload);
}

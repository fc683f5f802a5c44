// The simulated device in process: what it answers, at which rate, when, and
// what it records.

#include "protocol/lw_link_constants.h"
#include "sim_mdi_frame.h"
#include "simulated_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vn::test::SimPayload;
using vn::test::SimulatedDevice;
using Bytes = std::vector<uint8_t>;
using Kind = SimulatedDevice::ReceivedFrame::Kind;

namespace {

// Length, command and payload are all zero or empty, so the checksum is zero too. The device
// answers with the same bytes, which is why this serves as request and as expected reply.
const Bytes kAuthenticate = {0xAA, 0x00, 0x00, 0x00, 0x00, 0x00};
// Contains no 0xAA, so no part of it can be taken for the start of a frame.
const Bytes kAbort = {0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x08,
                      0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

void writeBytes(SimulatedDevice &dev, const Bytes &bytes)
{
    // A partly accepted write fails here. The assertion leaves just this helper, so the test that
    // called it carries on.
    ASSERT_EQ(dev.write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
}

void request(SimulatedDevice &dev, uint16_t command, const Bytes &payload = {})
{
    writeBytes(dev, vn::test::simMdiEncode(command, payload));
}

Bytes readAll(SimulatedDevice &dev)
{
    // Sized by what is waiting now and then cut to what read() delivered; bytes held back by a
    // delay or rate limit are not included.
    Bytes out(dev.bytesAvailable());
    out.resize(dev.read(out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

std::vector<vn::test::SimMdiFrame> readFrames(SimulatedDevice &dev)
{
    // The parser is new on each call, so a frame cut off at the end of the waiting bytes is not
    // returned and not continued by the next call.
    vn::test::SimMdiParser parser;
    std::vector<vn::test::SimMdiFrame> frames;
    for (const uint8_t b : readAll(dev)) {
        if (parser.feed(b))
            frames.push_back(parser.frame());
    }
    return frames;
}

Bytes setBaudPayload(uint32_t rate)
{
    // High byte first: 230400 is 0x00038400 and becomes 00 03 84 00.
    return SimPayload().u32(rate).data();
}

// A device on the manual clock, opened by the host at 115200.
struct SimDeviceTest : ::testing::Test
{
    SimDeviceTest() { dev.open(); }
    // Time stands still until advanceTime() is called. A reply without delay or rate limit can be
    // read right after the request, and none of these tests has to sleep.
    SimulatedDevice dev{SimulatedDevice::Clock::Manual};
};

} // namespace

TEST_F(SimDeviceTest, AnswersAuthenticationOnlyAtItsOwnRate)
{
    // Dropped and garbled bytes must look the same from outside: no answer and no received frame.
    for (const auto mismatch : {SimulatedDevice::RateMismatch::Drop, SimulatedDevice::RateMismatch::Garble}) {
        // Empties the logs counted below but leaves the device open, as the writes that follow
        // show.
        dev.reset();
        dev.setRateMismatch(mismatch);
        // The device now runs at 230400 while the host sends at 115200, so the two disagree until
        // the host changes over.
        dev.setDeviceBaudRate(230400);

        dev.setBaudRate(115200);
        request(dev, vn::test::CmdAuthenticate);
        EXPECT_EQ(dev.bytesAvailable(), 0u);
        EXPECT_TRUE(dev.receivedFrames().empty());

        dev.setBaudRate(230400);
        request(dev, vn::test::CmdAuthenticate);
        EXPECT_EQ(readAll(dev), kAuthenticate);

        const auto frames = dev.receivedFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].kind, Kind::Mdi);
        EXPECT_EQ(frames[0].rate, 230400u);
        EXPECT_EQ(frames[0].command, 0);

        const auto wire = dev.wireLog();
        // The wire log differs from the frame log in that it also keeps what was sent at the wrong
        // rate, with the bytes as the host wrote them.
        ASSERT_EQ(wire.size(), 2u);
        EXPECT_EQ(wire[0].rate, 115200u);
        EXPECT_EQ(wire[0].bytes, kAuthenticate);
        EXPECT_EQ(wire[1].rate, 230400u);
    }
}

TEST_F(SimDeviceTest, GarbageFromAMismatchedRateIsDeterministicAndNeverFrames)
{
    // The host is still at 115200, so everything in either direction is mismatched from here on.
    dev.setDeviceBaudRate(230400);
    // Every possible byte value goes in once, so the checks on the output hold for any input byte.
    Bytes all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<uint8_t>(i);

    dev.sendRawBytes(all);
    const Bytes first = readAll(dev);
    dev.sendRawBytes(all);
    const Bytes second = readAll(dev);
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first, second);
    for (const uint8_t b : first) {
        // Needs a check of its own: 0xAA lies inside the range 0x80 to 0xBF tested below. Without
        // it a garbled byte could start a frame at the host.
        EXPECT_NE(b, 0xAA);
        EXPECT_GE(b, 0x80);
        EXPECT_LE(b, 0xBF);
    }

    // The other way round: frames sent at the wrong rate are garbled into nothing.
    writeBytes(dev, all);
    // Follows 256 garbled bytes and is garbled itself, so no valid frame may come out of either
    // write.
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_TRUE(dev.receivedFrames().empty());
    EXPECT_EQ(dev.bytesAvailable(), 0u);
}

TEST_F(SimDeviceTest, SwallowsTheAbortSequence)
{
    writeBytes(dev, kAbort);
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_EQ(readAll(dev), kAuthenticate);

    // The abort also ends a frame the device was in the middle of.
    writeBytes(dev, {0xAA, 0x00, 0x04, 0x00, 0x02});
    writeBytes(dev, kAbort);
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_EQ(readAll(dev), kAuthenticate);

    const auto frames = dev.receivedFrames();
    // The broken-off frame leaves no entry. It had announced four payload bytes; had the abort not
    // ended it, the abort's own bytes would have been taken for them.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, Kind::Abort);
    EXPECT_EQ(frames[1].kind, Kind::Mdi);
    EXPECT_EQ(frames[2].kind, Kind::Abort);
    EXPECT_EQ(frames[3].kind, Kind::Mdi);
}

// The abort ends a configuration download at once: a frame right behind it,
// in the same write, is answered by the device, not swallowed by the
// transfer's peer while that is still ending.
TEST_F(SimDeviceTest, AFrameRightBehindTheAbortOfADownloadIsAnswered)
{
    // Gives the device something to send, so that the request below starts a transfer for the
    // abort to end.
    dev.setConfigFile("[vehicle]\ntype=mbntg5\n");
    request(dev, vn::test::CmdConfigDownload);
    Bytes both = kAbort;
    both.insert(both.end(), kAuthenticate.begin(), kAuthenticate.end());
    writeBytes(dev, both);

    // Download, abort, authentication: the third entry must be an MDI frame, which shows that the
    // device itself received it.
    const auto frames = dev.receivedFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].command, vn::test::CmdConfigDownload);
    EXPECT_EQ(frames[1].kind, Kind::Abort);
    EXPECT_EQ(frames[2].kind, Kind::Mdi);
    EXPECT_EQ(frames[2].command, vn::test::CmdAuthenticate);
}

TEST_F(SimDeviceTest, BaudChangeModes)
{
    // The expected frames: an agreement repeats the command with payload 1, while an error carries
    // two 16-bit numbers, the second being the refused command.
    const Bytes agreed = vn::test::simMdiEncode(vn::test::CmdSetBaud, {1});
    const Bytes refused = vn::test::simMdiEncode(vn::test::CmdError, {0x00, 0x01, 0x00, 0x02});
    struct Case
    {
        SimulatedDevice::BaudChange mode;
        Bytes firstReply;
        uint32_t rateAfter;
    };
    const Case cases[] = {
        {SimulatedDevice::BaudChange::AcceptNewRate, agreed, 230400},
        {SimulatedDevice::BaudChange::Refuse, refused, 115200},
        {SimulatedDevice::BaudChange::Silent, {}, 115200},
    };
    for (const Case &c : cases) {
        dev.reset();
        dev.setBaudRate(115200);
        dev.setBaudChange(c.mode);
        request(dev, vn::test::CmdSetBaud, setBaudPayload(230400));
        // The agreement still travels at the old rate.
        EXPECT_EQ(readAll(dev), c.firstReply);
        // The rate moves just when the device agreed. The host stays at 115200 throughout this
        // loop, so it can read all the replies.
        EXPECT_EQ(dev.deviceBaudRate(), c.rateAfter);
    }

    // After agreeing, the engine authenticates again at the new rate and asks
    // again: the repeated request is refused, so the engine moves on.
    dev.reset();
    // After the reset no mode is set, and the device agrees: that is the default.
    request(dev, vn::test::CmdSetBaud, setBaudPayload(230400));
    EXPECT_EQ(readAll(dev), agreed);
    // The host has to follow before its next request, because the device has already moved to
    // 230400 and would not understand 115200.
    dev.setBaudRate(230400);
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_EQ(readAll(dev), kAuthenticate);
    request(dev, vn::test::CmdSetBaud, setBaudPayload(230400));
    EXPECT_EQ(readAll(dev), refused);
    EXPECT_EQ(dev.deviceBaudRate(), 230400u);

    // A rate the device does not support is refused as well.
    request(dev, vn::test::CmdSetBaud, setBaudPayload(12345));
    EXPECT_EQ(readAll(dev), refused);
}

TEST_F(SimDeviceTest, AnswersTheEntrySequence)
{
    struct Case
    {
        uint16_t command;
        Bytes payload;
        uint16_t replyCommand;
        Bytes replyPayload;
    };
    // Each version record has six bytes: product, record kind and three version numbers. The last
    // row is a command the device does not know; it gets an error whose second number, 0x0123, is
    // the command asked for.
    const Case cases[] = {
        // Boot loader record (product 0x0A21, 1.2.0), then application record (3.14.2).
        {0x001, {}, 0x001, {0x0A, 0x21, 0, 1, 2, 0, 0x0A, 0x21, 0, 3, 14, 2}},
        {0x020, {}, 0x020, {0x12, 0x34, 0x56, 0x78}},
        {0x025,
         {},
         0x025,
         {1, 2, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0xAB, 0xCD, 'T', 'V', 'D', 'I', 'P', 0}},
        {0x282, {}, 0x282, {0}},
        {0x400, {1}, 0x400, {}},
        {0x012, {}, 0x012, {0, 0, 0, 1}},
        {0x123, {}, 0xFFF, {0x00, 0x03, 0x01, 0x23}},
    };
    for (const Case &c : cases) {
        request(dev, c.command, c.payload);
        // Compares the complete frame with its length and checksum, and fails too if anything
        // follows it.
        EXPECT_EQ(readAll(dev), vn::test::simMdiEncode(c.replyCommand, c.replyPayload))
            << std::hex << c.command;
    }
    // Switched on by the 0x400 request with payload 1 in the table above.
    EXPECT_TRUE(dev.debugOutputEnabled());

    // Debug text for the device is never answered.
    request(dev, vn::test::CmdDebugText, {'h', 'i'});
    EXPECT_EQ(dev.bytesAvailable(), 0u);
}

TEST_F(SimDeviceTest, ReportsTheConfiguredIdentity)
{
    // Starts from the default identity, so the fields not changed here stay valid.
    vn::test::SimIdentity id = vn::test::simDefaultIdentity();
    // Five records, one more than a reply carries, each with its own major version so that the
    // ones sent can be told apart.
    id.versions = {{0x1234, 1, 1, 0, 0},
                   {0x1234, 1, 2, 0, 0},
                   {0x1234, 1, 3, 0, 0},
                   {0x1234, 1, 4, 0, 0},
                   {0x1234, 1, 5, 0, 0}};
    id.serialNumber = {1, 2, 3, 4, 5, 6};
    id.systemStatus = 0xDEADBEEF;
    dev.setIdentity(id);

    // Three requests go out before anything is read, so the replies must also come back in the
    // order asked.
    request(dev, vn::test::CmdVersion);
    request(dev, vn::test::CmdSerialNumber);
    request(dev, vn::test::CmdSystemStatus);
    const auto frames = readFrames(dev);
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(frames[0].payload.size(), 24u); // four records at most
    // The fourth record starts at 3 * 6 = 18 and its major version is three bytes further on, at
    // 21. The value 4 shows that the first four records were sent and the fifth was left out.
    EXPECT_EQ(frames[0].payload[21], 4);
    EXPECT_EQ(frames[1].payload, id.serialNumber);
    EXPECT_EQ(frames[2].payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST_F(SimDeviceTest, FaultSwitches)
{
    // Silent: every request is logged, none answered.
    dev.setFault(SimulatedDevice::Fault::Silent);
    request(dev, vn::test::CmdAuthenticate);
    request(dev, vn::test::CmdVersion);
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    // The fault affects the answer, not the reception, so a test can still see what the host
    // tried.
    EXPECT_EQ(dev.receivedFrames().size(), 2u);

    // A command's own switch overrides the general one.
    dev.setCommandFault(vn::test::CmdAuthenticate, SimulatedDevice::Fault::None);
    request(dev, vn::test::CmdAuthenticate);
    // Still silent under the general switch, so the bytes read below hold the authentication reply
    // alone.
    request(dev, vn::test::CmdVersion);
    EXPECT_EQ(readAll(dev), kAuthenticate);

    // Each part starts from a reset device. The last one depends on it: the authentication
    // command's own switch, set above, would otherwise override the general fault.
    dev.reset();
    dev.setCommandFault(vn::test::CmdSerialNumber, SimulatedDevice::Fault::ErrorReply);
    request(dev, vn::test::CmdSerialNumber);
    request(dev, vn::test::CmdAuthenticate);
    // The error names the command, 0x0020. The authentication reply must follow untouched, because
    // the switch belongs to one command.
    Bytes expected = vn::test::simMdiEncode(vn::test::CmdError, {0x00, 0x01, 0x00, 0x20});
    expected.insert(expected.end(), kAuthenticate.begin(), kAuthenticate.end());
    EXPECT_EQ(readAll(dev), expected);

    dev.reset();
    dev.setFault(SimulatedDevice::Fault::BadChecksum);
    request(dev, vn::test::CmdAuthenticate);
    // The checksum is one too high, 0x01 for 0x00; the rest of the reply stays correct.
    Bytes corrupt = kAuthenticate;
    corrupt.back() = 0x01;
    EXPECT_EQ(readAll(dev), corrupt);
}

TEST_F(SimDeviceTest, ReplyDelayHoldsAndLaterMessagesMayOvertake)
{
    // Timeline: the request comes at 0 ms, the profile message overtakes its reply at 50 ms,
    // nothing more is there at 199 ms, and the reply appears at exactly 200 ms.
    dev.setReplyDelay(200ms);
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    dev.advanceTime(50ms);
    dev.sendProfileChange(2); // unsolicited messages are not delayed
    const auto early = readFrames(dev);
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0].command, vn::test::CmdProfile);

    dev.advanceTime(149ms);
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    dev.advanceTime(1ms);
    EXPECT_EQ(readAll(dev), kAuthenticate);
}

TEST_F(SimDeviceTest, ByteRateLimitSpacesTheBytes)
{
    dev.setByteRateLimit(100); // one byte every 10 ms
    request(dev, vn::test::CmdAuthenticate);
    // A second message of ten bytes queues behind the six of the reply, to show that the spacing
    // runs on from one message to the next.
    dev.sendSystemStatus(7);
    const Bytes status = vn::test::simMdiEncode(vn::test::CmdSystemStatus, {0, 0, 0, 7});
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    dev.advanceTime(9ms);
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    dev.advanceTime(1ms);
    EXPECT_EQ(dev.bytesAvailable(), 1u);
    // Now at 55 ms. Bytes come at 10, 20, 30, 40 and 50 ms, so five are there; the half interval
    // gives none.
    dev.advanceTime(45ms);
    EXPECT_EQ(dev.bytesAvailable(), 5u);
    dev.advanceTime(5ms);
    EXPECT_EQ(readAll(dev), kAuthenticate);
    // Now at 159 ms. The status bytes follow from 70 ms on, so nine have come by 150 ms and the
    // tenth is due at 160 ms.
    dev.advanceTime(99ms);
    EXPECT_EQ(readAll(dev), Bytes(status.begin(), status.begin() + 9));
    dev.advanceTime(1s);
    EXPECT_EQ(readAll(dev), Bytes{status.back()});
}

// Lifting the host link's limit while a request is still on its way: the
// next request queues behind it, and both are answered whole, in order.
TEST_F(SimDeviceTest, LiftedHostRateLimitKeepsTheBytesInOrder)
{
    dev.setHostByteRateLimit(1000); // one byte every millisecond
    request(dev, vn::test::CmdAuthenticate);
    // Three of the six request bytes have reached the device; the other three are still under way
    // when the limit is lifted.
    dev.advanceTime(3ms);
    // Zero means no limit, for bytes written from now on.
    dev.setHostByteRateLimit(0);
    request(dev, vn::test::CmdAuthenticate);
    // The second request must not jump ahead: its bytes would land in the middle of the first
    // frame and spoil both.
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    // The remaining three bytes still keep their one millisecond each, and the second request
    // arrives directly behind them.
    dev.advanceTime(3ms);
    Bytes both = kAuthenticate;
    both.insert(both.end(), kAuthenticate.begin(), kAuthenticate.end());
    EXPECT_EQ(readAll(dev), both);
    const auto frames = dev.receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].command, vn::test::CmdAuthenticate);
}

TEST_F(SimDeviceTest, LogsWhatItReceived)
{
    request(dev, vn::test::CmdAuthenticate);
    // Host and device change together; with one of them alone the next request would be lost to
    // the mismatch.
    dev.setBaudRate(230400);
    dev.setDeviceBaudRate(230400);
    request(dev, vn::test::CmdSetBaud, setBaudPayload(230400));
    request(dev, vn::test::CmdDebugText, {'a', 'b', 'c'});

    const auto frames = dev.receivedFrames();
    ASSERT_EQ(frames.size(), 3u);
    // Each entry keeps the rate at which its frame arrived, so the later change does not alter it.
    EXPECT_EQ(frames[0].rate, 115200u);
    EXPECT_EQ(frames[0].command, vn::test::CmdAuthenticate);
    EXPECT_EQ(frames[1].rate, 230400u);
    EXPECT_EQ(frames[1].command, vn::test::CmdSetBaud);
    EXPECT_EQ(frames[1].payload, setBaudPayload(230400));
    EXPECT_EQ(frames[2].command, vn::test::CmdDebugText);
    EXPECT_EQ(frames[2].payload, (Bytes{'a', 'b', 'c'}));

    // With no time to wait, this passes because the condition is tested against the log as it
    // stands.
    EXPECT_TRUE(dev.waitForFrames([](const auto &log) { return log.size() == 3; }, 0ms));
    dev.clearLogs();
    EXPECT_TRUE(dev.receivedFrames().empty());
    EXPECT_TRUE(dev.wireLog().empty());
}

TEST_F(SimDeviceTest, SpeaksLwWhenToldTo)
{
    dev.setProtocol(SimulatedDevice::Protocol::Lw);
    const uint32_t req = LW_HANDSHAKE_REQUEST;
    const uint32_t ans = LW_HANDSHAKE_ANSWER;
    // The handshake request follows 66 zero bytes, which the device has to get past. The 32-bit
    // value after 'u' goes low byte first, unlike the numbers in MDI frames.
    Bytes probe(66, 0);
    probe.insert(probe.end(), {'u', uint8_t(req), uint8_t(req >> 8), uint8_t(req >> 16), uint8_t(req >> 24)});
    writeBytes(dev, probe);
    EXPECT_EQ(readAll(dev),
              (Bytes{'U', uint8_t(ans), uint8_t(ans >> 8), uint8_t(ans >> 16), uint8_t(ans >> 24)}));

    // Another request value gets no answer; unknown bytes are skipped.
    writeBytes(dev, {'u', 1, 2, 3, 4});
    EXPECT_EQ(dev.bytesAvailable(), 0u);
    // 'Q' is the unknown byte and 'i' the request behind it. The reply holds the product 0x0A21,
    // low byte first, and then the version 3.14.2.
    writeBytes(dev, {'Q', 'i'});
    EXPECT_EQ(readAll(dev), (Bytes{'I', 0, 0x21, 0x0A, 3, 14, 2}));
    // An MDI request means nothing to an LW device.
    request(dev, vn::test::CmdAuthenticate);
    EXPECT_EQ(dev.bytesAvailable(), 0u);

    const auto frames = dev.receivedFrames();
    // The run of zeros, both 'u' requests and 'i'; neither 'Q' nor the MDI request leaves an
    // entry.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].kind, Kind::Lw);
    EXPECT_EQ(frames[0].command, 0x00);
    // The run of 66 zeros is logged as a single entry: the first is its command and the other 65
    // are its payload.
    EXPECT_EQ(frames[0].payload, Bytes(65, 0));
    EXPECT_EQ(frames[1].command, 'u');
    EXPECT_EQ(frames[2].command, 'u');
    EXPECT_EQ(frames[3].command, 'i');
}

TEST_F(SimDeviceTest, UnsolicitedMessageLayouts)
{
    // Sending is a function, not a value, so that it runs in the loop below, one case at a time,
    // each leaving the output empty for the next.
    struct Case
    {
        const char *name;
        std::function<void()> send;
        uint16_t command;
        Bytes payload;
    };
    const Case cases[] = {
        {"system status", [&] { dev.sendSystemStatus(0x01020304); }, 0x012, {1, 2, 3, 4}},
        {"debug text, once switched on",
         [&] {
             // Before the output is switched on the text is refused and nothing is queued.
             EXPECT_FALSE(dev.sendDebugText("off\n"));
             request(dev, vn::test::CmdDebugEnable, {1});
             // Throws away the reply to the enable request; otherwise the comparison below would
             // find it in front of the text.
             readAll(dev);
             EXPECT_TRUE(dev.sendDebugText("ok\n"));
         },
         0x401,
         {'o', 'k', '\n'}},
        {"CAN frame",
         [&] {
             // The field values count upwards so that a swapped or misplaced byte shows. The
             // fields take 4, 2, 1 and 4 bytes and the data follows without a length.
             dev.sendCanFrame({0x01020304, 0x0506, 0x07, 0x08090A0B, {0xC1, 0xC2}});
         },
         0x615,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xC1, 0xC2}},
        {"MOST message",
         [&] {
             // The first argument leads the payload, and here a one-byte length stands before the
             // data.
             dev.sendMostMessage(1, {0x0102, 0x03, 0x04, 0x0506, 0x07, 0x08, {0xD1, 0xD2, 0xD3}});
         },
         0x621,
         {1, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0xD1, 0xD2, 0xD3}},
        {"MOST delayed maximum position",
         [&] {
             dev.sendMostEvent(5, {7, 9});
         },
         0x621,
         {5, 7, 9}},
        {"A2B message",
         [&] {
             // Message type 0 comes first, and the length has two bytes, in contrast to the MOST
             // message.
             dev.sendA2bMessage({0x0102, 0x22, {0xE1, 0xE2}});
         },
         0x646,
         {0, 1, 2, 0x22, 0, 2, 0xE1, 0xE2}},
        {"A2B power fault",
         [&] {
             dev.sendA2bEvent(4, {3, 0x01, 0x02});
         },
         0x646,
         {4, 3, 1, 2}},
        {"UDS message",
         [&] {
             // No length is sent: the data ends where the frame does.
             dev.sendUdsMessage(0x22, {0xF1, 0x90});
         },
         0x651,
         {0x22, 0xF1, 0x90}},
        {"DSP feature parameters, not valid",
         [&] {
             // When the parameters are not valid, the flag is the whole payload; the index and the
             // values passed are left out.
             dev.sendDspFeatureParams(false, 5, {1, 2});
         },
         0x70E,
         {0}},
        {"profile change", [&] { dev.sendProfileChange(2); }, 0x716, {3, 2}},
        {"0x720 report", [&] { dev.sendReport720(0xBEEF); }, 0x720, {0xBE, 0xEF}},
    };
    for (const Case &c : cases) {
        c.send();
        // Reads everything that is waiting, so an additional message would fail the comparison
        // too.
        EXPECT_EQ(readAll(dev), vn::test::simMdiEncode(c.command, c.payload)) << c.name;
    }

    std::vector<uint16_t> params(1024);
    for (size_t i = 0; i < params.size(); ++i)
        params[i] = static_cast<uint16_t>(0x0100 + i);
    dev.sendDspFeatureParams(true, 9, params);
    const auto frames = readFrames(dev);
    ASSERT_EQ(frames.size(), 1u);
    // One byte for the valid flag, one for the index and 1024 values of two bytes: 2 + 2048 =
    // 2050.
    ASSERT_EQ(frames[0].payload.size(), 2050u);
    EXPECT_EQ(frames[0].payload[0], 1);
    EXPECT_EQ(frames[0].payload[1], 9);
    EXPECT_EQ(frames[0].payload[2], 0x01);
    EXPECT_EQ(frames[0].payload[3], 0x00);
    // Low byte of the last value, 0x0100 + 1023 = 0x04FF, so no value was lost at the end.
    EXPECT_EQ(frames[0].payload[2049], 0xFF); // 0x04FF
}

TEST_F(SimDeviceTest, ClosedDeviceTakesNothingAndOpeningPurges)
{
    request(dev, vn::test::CmdAuthenticate);
    // A reply is left unread on purpose, so that there is something for the opening to purge.
    ASSERT_EQ(dev.bytesAvailable(), 6u);
    dev.close();
    // The write is refused as a whole and reports 0 bytes taken; it does not keep them for later.
    EXPECT_EQ(dev.write(kAuthenticate.data(), 6), 0u);
    EXPECT_EQ(dev.writeSpace(), 0u);
    dev.open();
    EXPECT_EQ(dev.bytesAvailable(), 0u);
}

// On the steady clock the device's thread releases delayed replies on time
// and announces them with the DataArrived event, on its own thread.
TEST(SimDeviceThread, AnnouncesDelayedRepliesWithAnEvent)
{
    // Declared before the device, so they outlive its thread.
    std::mutex mutex;
    // Lets the test sleep until the handler has counted an event; mutex guards events, which two
    // threads use.
    std::condition_variable cond;
    int events = 0;
    // Without the Manual argument the device runs on real time with a thread of its own.
    SimulatedDevice dev;
    // Set before opening, so that no event can come too early to be noticed.
    dev.setEventHandler([&](vn::IODevice::IODeviceEvent event) {
        if (event != vn::IODevice::DataArrived)
            return;
        std::lock_guard lock(mutex);
        ++events;
        cond.notify_all();
    });
    dev.open();
    dev.setReplyDelay(30ms);

    // Taken before the request is sent, so the time measured cannot come out shorter than the
    // delay.
    const auto start = std::chrono::steady_clock::now();
    request(dev, vn::test::CmdAuthenticate);
    {
        std::unique_lock lock(mutex);
        // The condition is tested before waiting, so an event that came first is not missed. Ten
        // seconds is just the limit for a failing run.
        ASSERT_TRUE(cond.wait_for(lock, 10s, [&] { return events > 0; }));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    // The event announces the data but does not carry it; the bytes are still in the device and
    // are read here on the test's thread.
    EXPECT_EQ(readAll(dev), kAuthenticate);
}

// The host writes from one thread while the event handler reads on the
// device's thread: every reply arrives, whole and in order.
TEST(SimDeviceThread, ServesAWriterAndAnEventDrivenReader)
{
    std::mutex mutex;
    std::condition_variable cond;
    // Filled on the device's thread and compared on the test's thread, in both cases with mutex
    // held.
    Bytes got;
    SimulatedDevice dev;
    dev.setEventHandler([&](vn::IODevice::IODeviceEvent) {
        uint8_t buf[64];
        std::lock_guard lock(mutex);
        // Reads until nothing is left, because one event may stand for several replies and a reply
        // may be longer than what the 64-byte buffer still takes.
        for (uint32_t n; (n = dev.read(buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
        cond.notify_all();
    });
    dev.open();
    // At 200000 bytes a second the 1200 reply bytes need at least 6 ms, so the replies are spread
    // out in time and not handed over at once.
    dev.setByteRateLimit(200000);

    constexpr int kRequests = 200;
    // No request waits for the reply to the one before, so the host's writes can meet the device's
    // sending and the handler's reading.
    for (int i = 0; i < kRequests; ++i)
        request(dev, vn::test::CmdAuthenticate);

    Bytes expected;
    for (int i = 0; i < kRequests; ++i)
        expected.insert(expected.end(), kAuthenticate.begin(), kAuthenticate.end());
    // Held through the comparison so the handler cannot add to got meanwhile. Declared after the
    // device, it is released before the device is destroyed, so a handler still waiting for the
    // mutex can finish.
    std::unique_lock lock(mutex);
    // Tests for at least the expected size, so that surplus bytes end the wait and then fail the
    // comparison.
    ASSERT_TRUE(cond.wait_for(lock, 10s, [&] { return got.size() >= expected.size(); }));
    EXPECT_EQ(got, expected);
}

// The control channel of the simulated driver library: its requests change
// and report the device, bad requests get an error and change nothing, and
// the listener answers on its socket.

#include "simdevice_control.h"
#include "simdevice_driver.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using vn::test::SimDeviceBus;
using vn::test::SimulatedDevice;

namespace {

// One device on a bus of its own, as the driver library holds it.
class OneDeviceBus : public SimDeviceBus
{
public:
    // The requests work on the device they are handed, so this bus has none to add; the plugged
    // flag is the one thing it really keeps.
    SimulatedDevice *addDevice(uint32_t) override { return nullptr; }
    void setPlugged(SimulatedDevice *, bool value) override { plugged = value; }
    bool isPlugged(const SimulatedDevice *) const override { return plugged; }
    void reset() override {}

    bool plugged = false;
};

class SimDeviceControlTest : public ::testing::Test
{
protected:
    // Sends one request without its line end and returns the reply, also without one; sockets come
    // in only with the listener test at the end.
    std::string ask(const std::string &request)
    {
        return vn::test::simDeviceControlReply(bus, device, request);
    }

    // The test framework builds a new fixture for each test, so plugged and the device's state
    // never carry over.
    OneDeviceBus bus;
    SimulatedDevice device;
};

TEST_F(SimDeviceControlTest, RequestsSetUpAndReportTheDevice)
{
    EXPECT_EQ(ask("ping"), "ok");
    EXPECT_EQ(ask("identity 5000 1.2.0 3.14.2 TV005000"), "ok");
    // Without arguments the request reports, giving back the first and third of the four values
    // set above. The USB serial number is checked on the device itself.
    EXPECT_EQ(ask("identity"), "ok 5000 3.14.2");
    EXPECT_EQ(device.identity().usbSerialNumber, "TV005000");
    EXPECT_EQ(ask("channels 18"), "ok");
    EXPECT_EQ(ask("speaker 3 6"), "ok");
    const auto block = device.dspSettings();
    EXPECT_EQ(block->channelCount, 18);
    EXPECT_EQ(block->channelSpeaker[3], 6);
    // In the raw string \n stays a backslash and an n. A real line break could not be part of a
    // request, because on the socket it ends one.
    EXPECT_EQ(ask(R"(configfile [vehicle]\ntype=generic\n)"), "ok");
    EXPECT_EQ(ask("plug 1"), "ok");
    EXPECT_EQ(ask("plugged"), "ok 1");
    EXPECT_EQ(ask("plug 0"), "ok");
    EXPECT_EQ(ask("plugged"), "ok 0");
    EXPECT_EQ(ask("afterflash 3.15.0"), "ok");
    // Naming the version to report after a flash does not count as a flash.
    EXPECT_EQ(ask("flashed"), "ok 0");
    const std::string hex = ask("block");
    // Three characters for "ok " and two hex digits for each byte of the block.
    EXPECT_EQ(hex.size(), 3 + 2 * sizeof(VnpDspSettings));

    // The frame log, from an index on.
    device.clearLogs();
    // An empty frame with command 0x001; its checksum is 0xFF because 0x01 + 0xFF = 0x100.
    const uint8_t ping[] = {0xAA, 0x00, 0x00, 0x00, 0x01, 0xFF};
    // A closed device takes no bytes, so the frame would never reach the log.
    device.open();
    device.write(ping, sizeof ping);
    // The reply has the length of the log, then each entry as command and payload with a colon
    // between; this payload is empty.
    EXPECT_EQ(ask("frames 0"), "ok 1 001:");
    // Asked from index 1 on there is no entry to list, but the total is still 1.
    EXPECT_EQ(ask("frames 1"), "ok 1");
    EXPECT_EQ(ask("clearlog"), "ok");
    EXPECT_EQ(ask("frames 0"), "ok 0");
}

// The frames the device sent toward the host since the last call.
std::vector<vn::test::SimMdiFrame> sentFrames(SimulatedDevice &device)
{
    std::vector<vn::test::SimMdiFrame> frames;
    // Reading takes the bytes out of the device, so each call sees just what came since the one
    // before; the loop ends when no byte is left.
    vn::test::SimMdiParser parser;
    uint8_t byte = 0;
    while (device.read(&byte, 1) == 1) {
        if (parser.feed(byte))
            frames.push_back(parser.frame());
    }
    return frames;
}

TEST_F(SimDeviceControlTest, BusRequestsSendTheDevicesTrafficAsItWould)
{
    // Opened first, so that the traffic below has a host to go to.
    device.open();
    // The numbers are hexadecimal and appear in the payload in this order: 0, 04 01, 22, 01, 04
    // 00, 02. After them come a zero the request cannot set, the data length 1 and the data byte
    // 64.
    EXPECT_EQ(ask("most 0 401 22 1 400 2 64"), "ok");
    EXPECT_EQ(ask("mostevent 7"), "ok");
    EXPECT_EQ(ask("a2b ffff 22 0102"), "ok");
    EXPECT_EQ(ask("a2bevent 3 0104"), "ok");
    EXPECT_EQ(ask("can 1 3c3 0a0b"), "ok");
    // A dash stands for no data, so the payload is the single byte 0x50.
    EXPECT_EQ(ask("uds 50 -"), "ok");
    const std::vector<vn::test::SimMdiFrame> frames = sentFrames(device);
    const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> expected = {
        {0x621, {0, 0x04, 0x01, 0x22, 0x01, 0x04, 0x00, 0x02, 0x00, 1, 0x64}},
        {0x621, {7}},
        {0x646, {0, 0xFF, 0xFF, 0x22, 0x00, 0x02, 0x01, 0x02}},
        {0x646, {3, 0x01, 0x04}},
        {0x615, {0, 0, 0, 0, 0, 0, 1, 0x00, 0x00, 0x03, 0xC3, 0x0A, 0x0B}},
        {0x651, {0x50}},
    };
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].command, expected[i].first) << i;
        EXPECT_EQ(frames[i].payload, expected[i].second) << i;
    }

    // Debug text goes out only once the host switched the output on.
    EXPECT_EQ(ask("debugtext 411b5b324a42"), "error debug output off");
    EXPECT_TRUE(sentFrames(device).empty());

    // Some of these just miss a limit: 20000000 needs one bit more than the 29 of a CAN
    // identifier, nine data bytes are one more than a classic CAN frame holds, and uds 100 does
    // not fit a byte. Others have half a byte of hex, a digit that is none, or a word missing.
    for (const char *request :
         {"most 2 401 22 1 400 2", "most 0 10000 22 1 400 2", "mostevent 1", "a2b ffff 22 0", "a2bevent 6",
          "can 3 3c3", "can 0 20000000", "can 0 3c3 010203040506070809", "uds 100", "uds 10 0g", "debugtext",
          "debugtext -", "busopen most maybe", "busopen uds accept", "busopen can"}) {
        const std::string reply = ask(request);
        // rfind with position 0 can match at the start alone, so this tests for the prefix.
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << "'" << request << "' -> " << reply;
    }
    // A refused request must not have sent part of its message before the error was found.
    EXPECT_TRUE(sentFrames(device).empty());
}

// An opening the device refuses gets its error reply; one it leaves
// unanswered gets nothing; either way the bus stays closed.
TEST_F(SimDeviceControlTest, BusOpeningsAreAcceptedRefusedOrLeftUnanswered)
{
    // The A2B bus is given no mode, so the last row shows what happens by default: the opening is
    // accepted.
    EXPECT_EQ(ask("busopen can refuse"), "ok");
    EXPECT_EQ(ask("busopen most silent"), "ok");
    struct Row
    {
        uint16_t command;
        std::vector<uint8_t> payload;
        std::vector<uint16_t> replies;
    };
    // A refused opening is answered with command 0xFFF, a silent one with nothing, and an accepted
    // one with its own command number.
    const Row rows[] = {
        {0x612, {0x00, 0x07, 0xA1, 0x20}, {0xFFF}},
        {0x620, {}, {}},
        {0x644, {}, {0x644}},
    };
    // A local copy with the modes just set; simAnswerJob marks the opened buses in it, and the
    // checks at the end read them there.
    vn::test::SimMdiJobs jobs = device.jobs();
    for (const Row &row : rows) {
        std::vector<uint16_t> replies;
        // The callback notes each reply's command and ignores its payload, since the command tells
        // the three outcomes apart.
        vn::test::simAnswerJob(
            jobs, {row.command, row.payload},
            [&](uint16_t command, const std::vector<uint8_t> &) { replies.push_back(command); });
        EXPECT_EQ(replies, row.replies) << row.command;
    }
    EXPECT_FALSE(jobs.canOpen);
    EXPECT_FALSE(jobs.mostOpen);
    EXPECT_TRUE(jobs.a2bOpen);
}

TEST_F(SimDeviceControlTest, BadRequestsAreRefusedAndChangeNothing)
{
    const auto before = device.dspSettings();
    const vn::test::SimIdentity identity = device.identity();
    // Covers words too many and too few, versions with two parts or a part over 255, and trailing
    // characters as in 1x. The numbers sit just outside their ranges: channel counts 0 and 65,
    // speaker channel 64 and speaker value 256.
    for (const char *request : {"",
                                "jump",
                                "ping now",
                                "identity 5000 1.2 3.14.2 TV1",
                                "identity xyz 1.2.0 3.14.2 TV1",
                                "identity 5000 1.2.0 3.14.256 TV1",
                                "identity 5000 1.2.0 3.14.2 TV0000000000000001",
                                "identity 5000",
                                "channels 0",
                                "channels 65",
                                "channels -1",
                                "channels 1x",
                                "speaker 64 1",
                                "speaker 0 256",
                                "speaker 0",
                                "plug 2",
                                "plug",
                                "frames",
                                "frames -1",
                                "afterflash 3.x.0",
                                "block 1"}) {
        const std::string reply = ask(request);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << "'" << request << "' -> " << reply;
    }
    // Compares the whole block, so a rejected channels or speaker request that had already changed
    // something would be found.
    EXPECT_EQ(std::memcmp(before.get(), device.dspSettings().get(), sizeof(VnpDspSettings)), 0);
    EXPECT_EQ(device.identity().usbSerialNumber, identity.usbSerialNumber);
    EXPECT_FALSE(bus.plugged);
}

TEST(SimDeviceControl, ListenerAnswersLinesOnItsSocket)
{
    // The listener lives as long as the process: so do the device and bus.
    static OneDeviceBus bus;
    static SimulatedDevice device;
    // A writable array, because mkdtemp replaces the six X characters in place.
    char folder[] = "/tmp/simcontrolXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/control.sock";
    // The listener takes its socket path from this variable, so it must be set before the start;
    // it is removed right after, so that nothing later in the process picks it up.
    setenv(vn::test::kSimDeviceControlVariable, path.c_str(), 1);
    ASSERT_TRUE(vn::test::startSimDeviceControl(bus, device));
    unsetenv(vn::test::kSimDeviceControlVariable);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Fits with room to spare: the path has 34 characters.
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Two requests in one write, the second split over two: each gets its line.
    const std::string first = "ping\nplug 1\r\npl";
    ASSERT_EQ(write(fd, first.data(), first.size()), ssize_t(first.size()));
    // Completes the "pl" left over from the first write to "plugged", so the listener has to keep
    // an unfinished line between reads. The plug line before it ended in \r\n, and the \r must not
    // count as part of its argument.
    ASSERT_EQ(write(fd, "ugged\n", 6), 6);
    std::string replies;
    char chunk[256];
    // A stream socket may deliver the replies in pieces or all at once, so they are collected
    // until the whole text is there.
    while (replies != "ok\nok\nok 1\n") {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        ASSERT_GT(n, 0) << replies;
        replies.append(chunk, size_t(n));
        // The expected text has 12 characters; more than that can never match, and the test fails
        // instead of reading on.
        ASSERT_LE(replies.size(), 12u) << replies;
    }
    // The reply "ok 1" has arrived by now, so the listener has finished with the plug request.
    EXPECT_TRUE(bus.plugged);
    close(fd);
}

} // namespace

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
    SimulatedDevice *addDevice(uint32_t) override { return nullptr; }
    void setPlugged(SimulatedDevice *, bool value) override { plugged = value; }
    bool isPlugged(const SimulatedDevice *) const override { return plugged; }
    void reset() override {}

    bool plugged = false;
};

class SimDeviceControlTest : public ::testing::Test
{
protected:
    std::string ask(const std::string &request)
    {
        return vn::test::simDeviceControlReply(bus, device, request);
    }

    OneDeviceBus bus;
    SimulatedDevice device;
};

TEST_F(SimDeviceControlTest, RequestsSetUpAndReportTheDevice)
{
    EXPECT_EQ(ask("ping"), "ok");
    EXPECT_EQ(ask("identity 5000 1.2.0 3.14.2 TV005000"), "ok");
    EXPECT_EQ(ask("identity"), "ok 5000 3.14.2");
    EXPECT_EQ(device.identity().usbSerialNumber, "TV005000");
    EXPECT_EQ(ask("channels 18"), "ok");
    EXPECT_EQ(ask("speaker 3 6"), "ok");
    const auto block = device.dspSettings();
    EXPECT_EQ(block->channelCount, 18);
    EXPECT_EQ(block->channelSpeaker[3], 6);
    EXPECT_EQ(ask(R"(configfile [vehicle]\ntype=generic\n)"), "ok");
    EXPECT_EQ(ask("plug 1"), "ok");
    EXPECT_EQ(ask("plugged"), "ok 1");
    EXPECT_EQ(ask("plug 0"), "ok");
    EXPECT_EQ(ask("plugged"), "ok 0");
    EXPECT_EQ(ask("afterflash 3.15.0"), "ok");
    EXPECT_EQ(ask("flashed"), "ok 0");
    const std::string hex = ask("block");
    EXPECT_EQ(hex.size(), 3 + 2 * sizeof(VnpDspSettings));

    // The frame log, from an index on.
    device.clearLogs();
    const uint8_t ping[] = {0xAA, 0x00, 0x00, 0x00, 0x01, 0xFF};
    device.open();
    device.write(ping, sizeof ping);
    EXPECT_EQ(ask("frames 0"), "ok 1 001:");
    EXPECT_EQ(ask("frames 1"), "ok 1");
    EXPECT_EQ(ask("clearlog"), "ok");
    EXPECT_EQ(ask("frames 0"), "ok 0");
}

TEST_F(SimDeviceControlTest, BadRequestsAreRefusedAndChangeNothing)
{
    const auto before = device.dspSettings();
    const vn::test::SimIdentity identity = device.identity();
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
    EXPECT_EQ(std::memcmp(before.get(), device.dspSettings().get(), sizeof(VnpDspSettings)), 0);
    EXPECT_EQ(device.identity().usbSerialNumber, identity.usbSerialNumber);
    EXPECT_FALSE(bus.plugged);
}

TEST(SimDeviceControl, ListenerAnswersLinesOnItsSocket)
{
    // The listener lives as long as the process: so do the device and bus.
    static OneDeviceBus bus;
    static SimulatedDevice device;
    char folder[] = "/tmp/simcontrolXXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/control.sock";
    setenv(vn::test::kSimDeviceControlVariable, path.c_str(), 1);
    ASSERT_TRUE(vn::test::startSimDeviceControl(bus, device));
    unsetenv(vn::test::kSimDeviceControlVariable);

    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Two requests in one write, the second split over two: each gets its line.
    const std::string first = "ping\nplug 1\r\npl";
    ASSERT_EQ(write(fd, first.data(), first.size()), ssize_t(first.size()));
    ASSERT_EQ(write(fd, "ugged\n", 6), 6);
    std::string replies;
    char chunk[256];
    while (replies != "ok\nok\nok 1\n") {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        ASSERT_GT(n, 0) << replies;
        replies.append(chunk, size_t(n));
        ASSERT_LE(replies.size(), 12u) << replies;
    }
    EXPECT_TRUE(bus.plugged);
    close(fd);
}

} // namespace

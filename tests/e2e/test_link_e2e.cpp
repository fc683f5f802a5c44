// The link from device search to the MDI entry sequence over the run-time
// loaded driver: the simulated device's driver library named by
// TONVALE_D2XX_LIBRARY, a real vn::FtdiDevice with its I/O thread, and the
// link engine driven on its own thread as the protocol client drives it.

#include "engine_pump.h"
#include "platform/ftdi_driver_loader.h"
#include "protocol/ftdi_device.h"
#include "simdevice_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vn::FtdiDevice;
using vn::test::EnginePump;
using vn::test::SimulatedDevice;

// Generous: probing, a baud change and the entry sequence take about a second.
constexpr auto kBound = 15s;

constexpr uint32_t kSlow = 115200;
constexpr uint32_t kFast = 230400;

vn::test::SimIdentity testIdentity()
{
    vn::test::SimIdentity id;
    id.versions = {{0x0B42, 3, 1, 4, 2}, {0x0B42, 3, 2, 7, 9}};
    id.serialNumber = {0xCA, 0xFE, 0x01, 0x02};
    id.dip = {5, 6, 0x11223344, 0x55667788, "E2E-DIP"};
    id.systemStatus = 0x00A5F00D;
    id.usbSerialNumber = "TVE2E001";
    id.usbDescription = "Tonvale DSP E2E";
    return id;
}

// One MDI frame the device heard: command and the host's rate.
using Heard = std::pair<uint16_t, uint32_t>;

// The MDI frames in order, a request repeated at once (the authentication is
// resent every 100 ms until answered) counted once.
std::vector<Heard> heardMdi(const std::vector<SimulatedDevice::ReceivedFrame> &frames)
{
    std::vector<Heard> out;
    for (const auto &frame : frames) {
        if (frame.kind != SimulatedDevice::ReceivedFrame::Kind::Mdi)
            continue;
        const Heard heard{frame.command, frame.rate};
        if (out.empty() || out.back() != heard)
            out.push_back(heard);
    }
    return out;
}

class LinkEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
        library = std::make_unique<vn::test::SimDeviceDriverLibrary>(vn::test::kSimDeviceDriverPath);
        ASSERT_TRUE(library->isLoaded()) << vn::test::kSimDeviceDriverPath;
        sim = library->device();
        sim->reset();
        sim->setIdentity(identity);
    }

    void TearDown() override
    {
        if (HasFailure() && pump) {
            const std::vector<std::string> lines = pump->logLines();
            const size_t from = lines.size() > 60 ? lines.size() - 60 : 0;
            for (size_t i = from; i < lines.size(); ++i)
                std::printf("  %s\n", lines[i].c_str());
        }
        // The pump lets go of the device before the device closes.
        pump.reset();
        device.reset();
        unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }

    // Opens the device, connects, and waits for the entry sequence to end in
    // the MDI mode at the fast rate.
    void connectAtTheFastRate()
    {
        ASSERT_NO_FATAL_FAILURE(openThroughDriver());
        std::future<int> connected = pump->connect();
        ASSERT_EQ(connected.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(connected.get(), VNP_OK);
        ASSERT_TRUE(waitForEntrySequence());
        EXPECT_EQ(modeAndBaud(), std::make_pair(int32_t{VNP_MODE_MDI}, kFast));
    }

    // Device search as the connection does it: list, pick by serial, open.
    void openThroughDriver()
    {
        std::list<FtdiDevice::DeviceInfo> list;
        ASSERT_EQ(FtdiDevice::deviceList(&list), 1);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list.front().serialNumber, identity.usbSerialNumber);
        EXPECT_EQ(list.front().description, identity.usbDescription);
        device = std::make_unique<FtdiDevice>();
        ASSERT_TRUE(device->openBySerial(list.front()));
        pump = std::make_unique<EnginePump>(*device);
    }

    // The index of the first mode notification from `from` on that tells the
    // mode (and, when given, the rate).
    std::optional<size_t> modeNote(int32_t mode, size_t from, uint32_t baud = 0) const
    {
        const std::vector<EnginePump::Notification> notes = pump->notifications();
        for (size_t i = from; i < notes.size(); ++i) {
            if (notes[i].kind == VNP_NOTIFY_MODE && notes[i].mode == mode &&
                (baud == 0 || notes[i].baud == baud))
                return i;
        }
        return std::nullopt;
    }

    bool waitForModeNote(int32_t mode, size_t from, size_t *index, uint32_t baud = 0) const
    {
        return pump->waitUntil(
            [&] {
                const std::optional<size_t> found = modeNote(mode, from, baud);
                *index = found.value_or(0);
                return found.has_value();
            },
            kBound);
    }

    // The entry sequence ends with the system status read.
    bool waitForEntrySequence() const
    {
        return pump->waitUntil(
            [&] {
                uint32_t status = 0;
                vnp_system_status(pump->engine(), &status);
                return status == identity.systemStatus;
            },
            kBound);
    }

    // Mode and rate as the engine holds them, read on its thread.
    std::pair<int32_t, uint32_t> modeAndBaud() const
    {
        auto result =
            pump->call([](VnpEngine *engine) { return std::make_pair(vnp_mode(engine), engine->baud); });
        if (result.wait_for(kBound) != std::future_status::ready)
            return {-1, 0};
        return result.get();
    }

    void expectIdentityLearned() const
    {
        const VnpEngine *engine = pump->engine();
        uint16_t product = 0;
        ASSERT_EQ(vnp_product_id(engine, &product), VNP_OK);
        EXPECT_EQ(product, 0x0B42);
        vn::Version boot;
        ASSERT_EQ(vnp_boot_version(engine, &boot), VNP_OK);
        EXPECT_EQ(boot, (vn::Version{0x0B42, 3, 1, 4, 2}));
        vn::Version app;
        ASSERT_EQ(vnp_app_version(engine, &app), VNP_OK);
        EXPECT_EQ(app, (vn::Version{0x0B42, 3, 2, 7, 9}));
        uint8_t serial[4] = {};
        ASSERT_EQ(vnp_serial_number(engine, serial, sizeof serial), VNP_OK);
        EXPECT_EQ(std::vector<uint8_t>(serial, serial + 4), identity.serialNumber);
        VnpDipConfig dip{};
        ASSERT_EQ(vnp_dip_config(engine, &dip), VNP_OK);
        EXPECT_EQ(dip.value1, 5);
        EXPECT_EQ(dip.value2, 6);
        EXPECT_EQ(dip.value3, 0x11223344u);
        EXPECT_EQ(dip.value4, 0x55667788u);
        EXPECT_STREQ(dip.text, "E2E-DIP");
        uint32_t status = 0;
        ASSERT_EQ(vnp_system_status(engine, &status), VNP_OK);
        EXPECT_EQ(status, 0x00A5F00Du);
    }

    const vn::test::SimIdentity identity = testIdentity();
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    SimulatedDevice *sim = nullptr;
    std::unique_ptr<FtdiDevice> device;
    std::unique_ptr<EnginePump> pump;
};

// The device starts at 115200: found on the first attempt, it agrees to
// 230400, both ends switch (the host through the I/O thread), and the
// repeated request is refused, so the entry sequence runs at 230400.
TEST_F(LinkEndToEnd, ProbesRaisesTheRateAndLearnsTheDevice)
{
    ASSERT_NO_FATAL_FAILURE(connectAtTheFastRate());
    size_t index = 0;
    EXPECT_TRUE(waitForModeNote(VNP_MODE_MDI, 0, &index, kFast));
    expectIdentityLearned();
    // Bytes at 230400 pass only while both ends run at it.
    EXPECT_EQ(device->baudRate(), kFast);
    EXPECT_EQ(sim->baudRate(), kFast);
    EXPECT_EQ(sim->deviceBaudRate(), kFast);

    const std::vector<SimulatedDevice::ReceivedFrame> frames = sim->receivedFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().kind, SimulatedDevice::ReceivedFrame::Kind::Abort)
        << "the attempt starts by cancelling any transfer";
    EXPECT_EQ(frames.front().rate, kSlow);
    std::vector<Heard> heard = heardMdi(frames);
    // Pings (0x001) may follow once the sequence is through.
    ASSERT_GE(heard.size(), 9u);
    heard.resize(9);
    EXPECT_EQ(heard, (std::vector<Heard>{{0x000, kSlow},
                                         {0x002, kSlow},
                                         {0x000, kFast},
                                         {0x002, kFast},
                                         {0x001, kFast},
                                         {0x020, kFast},
                                         {0x025, kFast},
                                         {0x400, kFast},
                                         {0x012, kFast}}));
    EXPECT_FALSE(sim->debugOutputEnabled()) << "debug output stays off until asked for";

    // A job handed over on the held link reads the device afresh.
    vn::test::SimIdentity changed = identity;
    changed.systemStatus = 0x0000BEEF;
    sim->setIdentity(changed);
    std::future<int> statusRead = pump->runJob(VNP_JOB_SYSTEM_STATUS);
    ASSERT_EQ(statusRead.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(statusRead.get(), VNP_OK);
    uint32_t status = 0;
    EXPECT_EQ(vnp_system_status(pump->engine(), &status), VNP_OK);
    EXPECT_EQ(status, 0x0000BEEFu);
}

// A device that runs only at 230400 is found on the second attempt; when it
// falls silent the pings go unanswered and the engine is back to probing,
// which finds it again once it answers.
TEST_F(LinkEndToEnd, FindsTheFastDeviceLosesItAndFindsItAgain)
{
    sim->setDeviceBaudRate(kFast);
    ASSERT_NO_FATAL_FAILURE(connectAtTheFastRate());
    expectIdentityLearned();
    // Nothing was heard at 115200; the device refused to change a rate it
    // already runs at.
    const std::vector<Heard> heard = heardMdi(sim->receivedFrames());
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard[0], (Heard{0x000, kFast}));
    EXPECT_EQ(heard[1], (Heard{0x002, kFast}));
    EXPECT_EQ(heard[2], (Heard{0x001, kFast}));

    size_t connectedAt = 0;
    ASSERT_TRUE(waitForModeNote(VNP_MODE_MDI, 0, &connectedAt));
    sim->setFault(SimulatedDevice::Fault::Silent);
    size_t lostAt = 0;
    ASSERT_TRUE(waitForModeNote(VNP_MODE_UNKNOWN, connectedAt + 1, &lostAt));
    EXPECT_EQ(vnp_product_id(pump->engine(), nullptr), VNP_ERR_NOT_REPORTED)
        << "what the lost device reported is forgotten";

    sim->setFault(SimulatedDevice::Fault::None);
    size_t foundAgainAt = 0;
    ASSERT_TRUE(waitForModeNote(VNP_MODE_MDI, lostAt + 1, &foundAgainAt, kFast));
    ASSERT_TRUE(waitForEntrySequence());
    expectIdentityLearned();
}

} // namespace

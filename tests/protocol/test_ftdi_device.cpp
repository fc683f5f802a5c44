#include "protocol/ftdi_device.h"

#include "platform/ftdi_driver_loader.h"

#include "ftdi_test_driver.h"
#include "sim_mdi_frame.h"
#include "simdevice_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vn::FtdiDevice;
using vn::IODevice;

namespace {

// Every device in these tests talks to the recording test driver, loaded at
// run time through TONVALE_D2XX_LIBRARY.
class FtdiDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, ftdiTestDriverPath(), 1);
        driver.reset();
    }
    void TearDown() override { unsetenv(vn::platform::ftdiDriverLibraryVariable); }

    std::vector<std::string> calls() { return driver.read(&FtdiTestDriverState::calls); }
    int statusCalls() { return driver.read(&FtdiTestDriverState::statusCalls); }
    // Waits for the I/O thread to finish further passes.
    bool waitForPasses(int passes)
    {
        const int target = statusCalls() + passes;
        return driver.waitFor([&] { return driver.statusCalls >= target; });
    }

    FtdiTestDriverState &driver = ftdiTestDriver();
};

// The events a device reports, recorded on its I/O thread. It must outlive the
// device it watches.
class EventLog
{
public:
    void watch(IODevice &device)
    {
        device.setEventHandler([this](IODevice::IODeviceEvent event) {
            {
                std::lock_guard lock(m_mutex);
                m_events.push_back(event);
            }
            m_changed.notify_all();
        });
    }

    int count(IODevice::IODeviceEvent event)
    {
        std::lock_guard lock(m_mutex);
        return int(std::count(m_events.begin(), m_events.end(), event));
    }

    bool waitFor(IODevice::IODeviceEvent event, int atLeast)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::count(m_events.begin(), m_events.end(), event) >= atLeast;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<IODevice::IODeviceEvent> m_events;
};

// For state that nothing signals: looks again until it holds, within a generous bound.
template <typename Condition> bool pollUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed = 0)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7 + seed + i / 251);
    return bytes;
}

const std::vector<std::string> setUpCalls = {
    "FT_Open(0)",  "FT_SetBaudRate(115200)", "FT_SetDataCharacteristics(8,0,0)", "FT_SetFlowControl(0,0,0)",
    "FT_Purge(3)", "FT_SetTimeouts(0,0)",    "FT_SetEventNotification(7)",
};

} // namespace

TEST_F(FtdiDeviceTest, SetUpRunsInOrderAndStopsAtTheFirstFailure)
{
    for (const char *failing :
         {"", "FT_Open", "FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetFlowControl", "FT_Purge",
          "FT_SetTimeouts", "FT_SetEventNotification"}) {
        SCOPED_TRACE(failing);
        driver.reset();
        driver.setFailing(failing);
        FtdiDevice device(0);
        const bool opened = device.open();
        EXPECT_EQ(opened, *failing == '\0');
        EXPECT_EQ(device.isOpen(), opened);
        device.close();

        std::vector<std::string> expected;
        for (const std::string &call : setUpCalls) {
            expected.push_back(call);
            if (call.rfind(std::string(failing) + "(", 0) == 0)
                break;
        }
        // A device that opened is closed again, whether by close or by the failed set-up.
        if (std::string(failing) != "FT_Open")
            expected.push_back("FT_Close()");
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(FtdiDeviceTest, DeviceListReportsTheDriversDevicesInOrder)
{
    FtDeviceListInfoNode second{};
    second.flags = FT_FLAGS_OPENED;
    second.id = 0x04036001;
    second.locId = 0x0204;
    second.handle = reinterpret_cast<FtHandle>(0x1234);
    // Fixed-size fields of the driver need not end in a NUL.
    std::fill(std::begin(second.serialNumber), std::end(second.serialNumber), 'S');
    std::fill(std::begin(second.description), std::end(second.description), 'D');
    {
        std::lock_guard lock(driver.mutex);
        driver.devices.push_back(second);
    }

    std::list<FtdiDevice::DeviceInfo> list(3);
    ASSERT_EQ(FtdiDevice::deviceList(&list), 2);
    ASSERT_EQ(list.size(), 2u);
    const FtdiDevice::DeviceInfo &a = list.front();
    EXPECT_EQ(a.index, 0);
    EXPECT_FALSE(a.opened);
    EXPECT_TRUE(a.highSpeed);
    EXPECT_EQ(a.vendorId, 0x0403);
    EXPECT_EQ(a.productId, 0x6014);
    EXPECT_EQ(a.id, 0x04036014u);
    EXPECT_EQ(a.locationId, 0x0103u);
    EXPECT_EQ(a.handle, nullptr);
    EXPECT_EQ(a.serialNumber, "TV000001");
    EXPECT_EQ(a.description, "Tonvale test device");
    const FtdiDevice::DeviceInfo &b = list.back();
    EXPECT_EQ(b.index, 1);
    EXPECT_TRUE(b.opened);
    EXPECT_FALSE(b.highSpeed);
    EXPECT_EQ(b.handle, reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(b.serialNumber, std::string(16, 'S'));
    EXPECT_EQ(b.description, std::string(64, 'D'));

    EXPECT_EQ(FtdiDevice::deviceList(nullptr), 2) << "the count alone";

    FtdiDevice device;
    ASSERT_TRUE(device.openBySerial(a));
    EXPECT_EQ(calls().at(3), "FT_OpenEx(TV000001,1)");
    EXPECT_EQ(calls().at(4), "FT_SetBaudRate(115200)");
}

TEST_F(FtdiDeviceTest, WithoutALoadableDriverNothingIsFoundOrOpened)
{
    setenv(vn::platform::ftdiDriverLibraryVariable, "/nonexistent/libnodriver.so", 1);
    std::list<FtdiDevice::DeviceInfo> list(1);
    EXPECT_EQ(FtdiDevice::deviceList(&list), 0);
    EXPECT_TRUE(list.empty());

    FtdiDevice device(0);
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.isOpen());
    FtdiDevice::DeviceInfo info;
    info.serialNumber = "TV000001";
    EXPECT_FALSE(device.openBySerial(info));
    EXPECT_TRUE(calls().empty());
}

TEST_F(FtdiDeviceTest, WritesAcceptWhatFitsAndReachTheDriver)
{
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());

    // A stalled driver keeps the transmit ring full; each failure is reported once.
    driver.setFailing("FT_Write");
    const std::vector<uint8_t> bytes = pattern(70000);
    EXPECT_EQ(device.write(bytes.data(), 70000), 0u) << "more than the ring holds is refused whole";
    EXPECT_EQ(device.write(bytes.data(), 65536 - 600), 65536u - 600);
    EXPECT_EQ(device.write(bytes.data() + 65536 - 600, 1000), 0u) << "a frame is never cut at the ring's end";
    EXPECT_EQ(device.write(bytes.data() + 65536 - 600, 600), 600u);
    EXPECT_EQ(device.writeSpace(), 0u);
    EXPECT_EQ(device.unsentBytes(), 65536u);
    ASSERT_TRUE(driver.waitFor([&] { return driver.writeCalls >= 3; }));
    EXPECT_EQ(events.count(IODevice::Error), 1);
    EXPECT_EQ(device.errorFlags(), IODevice::WriteFailure);

    // The ring goes out at the line's pace: the fastest rate keeps it short.
    ASSERT_TRUE(device.setBaudRate(460800));
    driver.setFailing("");
    ASSERT_TRUE(driver.waitFor([&] { return driver.written.size() >= 65536; }));
    ASSERT_TRUE(pollUntil([&] { return device.writeSpace() == 65536u; }))
        << "the ring drops what was written once the driver returns";
    EXPECT_EQ(driver.read(&FtdiTestDriverState::written),
              std::vector<uint8_t>(bytes.begin(), bytes.begin() + 65536));
    EXPECT_EQ(device.writeSpace(), 65536u);
}

// The adapter gets the ring in pieces the line takes in about 10 ms, the
// next once the line should have taken the one before; bytes the device
// sends meanwhile are read between them, and what the line has not taken
// is known throughout.
TEST_F(FtdiDeviceTest, WritesGoInPiecesTheLineTakesAndReadsHappenBetween)
{
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());
    constexpr uint32_t total = 4608; // 0.4 s of line at 115,200 baud
    const std::vector<uint8_t> bytes = pattern(total);
    ASSERT_EQ(device.write(bytes.data(), total), total);
    EXPECT_GT(device.unsentBytes(), total / 2);

    ASSERT_TRUE(driver.waitFor([&] { return !driver.written.empty(); }));
    driver.deliver(pattern(10, 3));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
    const size_t writtenWhenRead = driver.read(&FtdiTestDriverState::written).size();
    EXPECT_LT(writtenWhenRead, total) << "the device's bytes waited for the whole ring";
    EXPECT_GT(device.unsentBytes(), 0u);

    ASSERT_TRUE(driver.waitFor([&] { return driver.written.size() == total; }));
    EXPECT_EQ(driver.read(&FtdiTestDriverState::written), bytes);
    // About 115 bytes a piece at this rate.
    EXPECT_GE(driver.read(&FtdiTestDriverState::writeCalls), int(total / 200));
    ASSERT_TRUE(pollUntil([&] { return device.unsentBytes() == 0; }));
}

TEST_F(FtdiDeviceTest, ArrivingBytesAreReadWithADataEvent)
{
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());

    EXPECT_NE(driver.read(&FtdiTestDriverState::notifier).signal, nullptr)
        << "the driver can wake the thread";
    const std::vector<uint8_t> sent = pattern(300, 5);
    driver.deliver(sent);
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
    ASSERT_EQ(device.bytesAvailable(), 300u);
    std::vector<uint8_t> got(400);
    ASSERT_EQ(device.read(got.data(), 400), 300u);
    got.resize(300);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(events.count(IODevice::Error), 0);
    EXPECT_EQ(device.bytesAvailable(), 0u);
}

TEST_F(FtdiDeviceTest, OverflowIsReportedOnceAndLosesNoBytes)
{
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());

    const std::vector<uint8_t> sent = pattern(70000, 1);
    driver.deliver(sent);
    ASSERT_TRUE(events.waitFor(IODevice::Error, 1));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
    EXPECT_EQ(device.errorFlags(), IODevice::ReceiveOverflow);
    EXPECT_EQ(device.bytesAvailable(), 65536u);

    // Making room lets the next pass read more and overflow again, silently.
    std::vector<uint8_t> got(70000);
    uint32_t total = device.read(got.data(), 1000);
    ASSERT_EQ(total, 1000u);
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 2));
    ASSERT_TRUE(waitForPasses(2));
    EXPECT_EQ(driver.read(&FtdiTestDriverState::incoming).size(), 70000u - 65536 - 1000);
    EXPECT_EQ(events.count(IODevice::Error), 1);

    // The bytes left in the driver follow once the owner reads on.
    for (int arrivals = 3; total < 70000; ++arrivals) {
        total += device.read(got.data() + total, 70000 - total);
        if (total < 70000) {
            ASSERT_TRUE(events.waitFor(IODevice::DataArrived, arrivals));
        }
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(events.count(IODevice::Error), 1);
}

TEST_F(FtdiDeviceTest, StatusAndReadFailuresAreReportedOnceAndTheThreadGoesOn)
{
    for (const char *failing : {"FT_GetStatus", "FT_Read"}) {
        SCOPED_TRACE(failing);
        driver.reset();
        EventLog events;
        FtdiDevice device(0);
        events.watch(device);
        ASSERT_TRUE(device.open());
        driver.setFailing(failing);
        const std::vector<uint8_t> sent = pattern(10);
        driver.deliver(sent);
        ASSERT_TRUE(events.waitFor(IODevice::Error, 1));
        ASSERT_TRUE(waitForPasses(3));
        EXPECT_EQ(events.count(IODevice::Error), 1);
        EXPECT_EQ(device.errorFlags(), IODevice::IoFailure);
        EXPECT_EQ(device.bytesAvailable(), 0u);

        driver.setFailing("");
        ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
        std::vector<uint8_t> got(10);
        EXPECT_EQ(device.read(got.data(), 10), 10u);
        EXPECT_EQ(got, sent);
    }
}

TEST_F(FtdiDeviceTest, BaudRateChangesOnlyWhileOpenAndIsRetriedUntilApplied)
{
    FtdiDevice device(0);
    EXPECT_FALSE(device.setBaudRate(230400));
    EXPECT_EQ(device.baudRate(), 115200u);
    ASSERT_TRUE(device.open());
    EXPECT_EQ(calls().at(1), "FT_SetBaudRate(115200)");

    auto appliedCount = [&](const std::string &call) {
        return std::count(driver.calls.begin(), driver.calls.end(), call);
    };
    driver.setFailing("FT_SetBaudRate");
    EXPECT_TRUE(device.setBaudRate(230400));
    ASSERT_TRUE(driver.waitFor([&] { return appliedCount("FT_SetBaudRate(230400)") >= 2; }));
    EXPECT_EQ(device.baudRate(), 115200u) << "a refused change is not the current rate";

    driver.setFailing("");
    ASSERT_TRUE(driver.waitFor([&] { return appliedCount("FT_SetBaudRate(230400)") >= 3; }));
    ASSERT_TRUE(pollUntil([&] { return device.baudRate() == 230400u; }));

    device.close();
    EXPECT_FALSE(device.setBaudRate(460800));
    driver.reset();
    ASSERT_TRUE(device.open());
    // Counted from the reset: the reopened thread may have made its one pass,
    // and gone to sleep for want of work, before this line runs.
    ASSERT_TRUE(driver.waitFor([&] { return driver.statusCalls >= 1; }));
    const std::vector<std::string> reopened = calls();
    EXPECT_EQ(reopened.at(1), "FT_SetBaudRate(230400)") << "the next open uses the rate last applied";
    EXPECT_EQ(std::count(reopened.begin(), reopened.end(), "FT_SetBaudRate(460800)"), 0);
}

TEST_F(FtdiDeviceTest, CloseEndsTheWaitingThreadAndTheDeviceOpensAgain)
{
    EventLog events;
    auto device = std::make_unique<FtdiDevice>(0);
    events.watch(*device);
    ASSERT_TRUE(device->open());
    driver.deliver(pattern(2));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1)) << "the thread has run and waits again";

    auto closed = std::async(std::launch::async, [&] { return device->close(); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(closed.get());
    EXPECT_FALSE(device->isOpen());
    EXPECT_EQ(calls().back(), "FT_Close()");
    const int passes = statusCalls();
    driver.deliver(pattern(4));
    EXPECT_EQ(statusCalls(), passes) << "no pass after close";

    driver.reset();
    ASSERT_TRUE(device->open());
    driver.deliver(pattern(4));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 2));
    EXPECT_EQ(device->bytesAvailable(), 4u);

    device.reset();
    EXPECT_EQ(calls().back(), "FT_Close()") << "destroying an open device closes it";
}

// A driver that signals every arrival is not looked at in between: the
// thread sleeps until the driver, a writer or close wakes it. The window only
// gives a thread that polls the time to show itself; however busy the
// machine, a thread that waits makes no pass in it.
TEST_F(FtdiDeviceTest, AnIdleDeviceIsNotPolledWhenTheDriverSignalsArrivals)
{
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());
    driver.deliver(pattern(3));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
    const int passes = statusCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(statusCalls(), passes);

    // Each arrival and each write still gets its pass at once.
    driver.deliver(pattern(3));
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 2));
    const std::vector<uint8_t> bytes = pattern(5);
    ASSERT_EQ(device.write(bytes.data(), 5), 5u);
    ASSERT_TRUE(driver.waitFor([&] { return driver.written.size() >= 5; }));
}

// A driver that cannot tell of arrivals (libftdi's) is looked at every few
// milliseconds while the device is open.
TEST_F(FtdiDeviceTest, ADriverThatCannotSignalArrivalsIsPolled)
{
    {
        std::lock_guard lock(driver.mutex);
        driver.signalsArrivals = false;
    }
    EventLog events;
    FtdiDevice device(0);
    events.watch(device);
    ASSERT_TRUE(device.open());
    const std::vector<uint8_t> sent = pattern(7, 3);
    driver.deliver(sent, false);
    ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
    std::vector<uint8_t> got(7);
    ASSERT_EQ(device.read(got.data(), 7), 7u);
    EXPECT_EQ(got, sent);
}

// The run-time loading path end to end: the simulated device's driver library,
// named by TONVALE_D2XX_LIBRARY, behind a real FtdiDevice and its I/O thread.
class FtdiDeviceOverSimulatedDevice : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
    }
    void TearDown() override { unsetenv(vn::platform::ftdiDriverLibraryVariable); }
};

TEST_F(FtdiDeviceOverSimulatedDevice, FindsOpensAndExchangesAFrameThroughTheDriverLibrary)
{
    vn::test::SimDeviceDriverLibrary library(vn::test::kSimDeviceDriverPath);
    ASSERT_TRUE(library.isLoaded());
    vn::test::SimulatedDevice &sim = *library.device();
    sim.reset();

    std::list<FtdiDevice::DeviceInfo> list;
    ASSERT_EQ(FtdiDevice::deviceList(&list), 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().serialNumber, sim.identity().usbSerialNumber);

    EventLog events;
    {
        FtdiDevice device;
        events.watch(device);
        ASSERT_TRUE(device.openBySerial(list.front()));

        const std::vector<uint8_t> authenticate = vn::test::simMdiEncode(vn::test::CmdAuthenticate, {});
        ASSERT_EQ(device.write(authenticate.data(), uint32_t(authenticate.size())), authenticate.size());
        ASSERT_TRUE(events.waitFor(IODevice::DataArrived, 1));
        std::vector<uint8_t> reply(authenticate.size());
        ASSERT_EQ(device.read(reply.data(), uint32_t(reply.size())), reply.size());
        EXPECT_EQ(reply, authenticate) << "the device answers command 0 with an empty command 0";

        // The I/O thread hands the new rate to the driver on its next pass.
        ASSERT_TRUE(device.setBaudRate(230400));
        ASSERT_TRUE(pollUntil([&] { return device.baudRate() == 230400; }));
        EXPECT_EQ(sim.baudRate(), 230400u);
    }

    const std::vector<vn::test::SimulatedDevice::ReceivedFrame> frames = sim.receivedFrames();
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, vn::test::CmdAuthenticate);
    EXPECT_EQ(frames[0].rate, 115200u);
}

// The simulated device behind the FTDI driver table, loaded as a shared
// library the way the application loads its driver.

#include "base/event_count.h"
#include "platform/ftdi_driver.h"
#include "simdevice_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vn::test::SimDeviceDriverLibrary;

namespace {

// The driver's functions as typed pointers, looked up by name in the loaded library. Names that
// cannot be found are collected in missing, which must be checked before anything is called, since
// their pointers stay null.
struct DriverTable
{
    explicit DriverTable(const SimDeviceDriverLibrary &lib)
    {
        resolve(lib, "FT_Open", open);
        resolve(lib, "FT_OpenEx", openEx);
        resolve(lib, "FT_Close", close);
        resolve(lib, "FT_ListDevices", listDevices);
        resolve(lib, "FT_CreateDeviceInfoList", createDeviceInfoList);
        resolve(lib, "FT_GetDeviceInfoList", getDeviceInfoList);
        resolve(lib, "FT_GetDeviceInfo", getDeviceInfo);
        resolve(lib, "FT_Read", read);
        resolve(lib, "FT_Write", write);
        resolve(lib, "FT_ResetDevice", resetDevice);
        resolve(lib, "FT_SetBaudRate", setBaudRate);
        resolve(lib, "FT_SetDataCharacteristics", setDataCharacteristics);
        resolve(lib, "FT_SetFlowControl", setFlowControl);
        resolve(lib, "FT_SetBreakOff", setBreakOff);
        resolve(lib, "FT_Purge", purge);
        resolve(lib, "FT_SetTimeouts", setTimeouts);
        resolve(lib, "FT_GetQueueStatus", getQueueStatus);
        resolve(lib, "FT_GetStatus", getStatus);
        resolve(lib, "FT_GetModemStatus", getModemStatus);
        resolve(lib, "FT_SetEventNotification", setEventNotification);
    }

    // The function type comes from the member passed in, so a name and its member must be paired
    // correctly in the constructor: the cast cannot detect a mismatch.
    template <typename Fn> void resolve(const SimDeviceDriverLibrary &lib, const char *name, Fn &fn)
    {
        fn = reinterpret_cast<Fn>(lib.symbol(name));
        if (fn == nullptr)
            missing.push_back(name);
    }

    std::vector<std::string> missing;
    // These null values are set before the constructor body runs, so they do not undo what
    // resolve() has stored.
    FT_Open_t open = nullptr;
    FT_OpenEx_t openEx = nullptr;
    FT_Close_t close = nullptr;
    FT_ListDevices_t listDevices = nullptr;
    FT_CreateDeviceInfoList_t createDeviceInfoList = nullptr;
    FT_GetDeviceInfoList_t getDeviceInfoList = nullptr;
    FT_GetDeviceInfo_t getDeviceInfo = nullptr;
    FT_Read_t read = nullptr;
    FT_Write_t write = nullptr;
    FT_ResetDevice_t resetDevice = nullptr;
    FT_SetBaudRate_t setBaudRate = nullptr;
    FT_SetDataCharacteristics_t setDataCharacteristics = nullptr;
    FT_SetFlowControl_t setFlowControl = nullptr;
    FT_SetBreakOff_t setBreakOff = nullptr;
    FT_Purge_t purge = nullptr;
    FT_SetTimeouts_t setTimeouts = nullptr;
    FT_GetQueueStatus_t getQueueStatus = nullptr;
    FT_GetStatus_t getStatus = nullptr;
    FT_GetModemStatus_t getModemStatus = nullptr;
    FT_SetEventNotification_t setEventNotification = nullptr;
};

// Has the plain function form the driver's notifier calls; the context is the EventCount put into
// the notifier next to it.
void signalEvent(void *context)
{
    static_cast<vn::EventCount *>(context)->ring();
}

} // namespace

TEST(SimDeviceDriver, EnumeratesOpensAndExchangesAFrameThroughTheDriverTable)
{
    SimDeviceDriverLibrary lib(vn::test::kSimDeviceDriverPath);
    ASSERT_TRUE(lib.isLoaded()) << vn::test::kSimDeviceDriverPath;
    const DriverTable ft(lib);
    // front() is evaluated just when the check fails, and then the list has at least one name.
    ASSERT_TRUE(ft.missing.empty()) << ft.missing.front();

    vn::test::SimulatedDevice &device = *lib.device();
    // The device lives in the loaded library, so it is brought to a known state first, and then
    // changed through the C++ interface while the rest goes through the driver table.
    device.reset();
    // Changes a copy of the identity and sets it back, which keeps the fields not named here.
    vn::test::SimIdentity identity = device.identity();
    identity.usbSerialNumber = "SIM42";
    identity.usbDescription = "Simulated DSP";
    device.setIdentity(identity);

    uint32_t count = 0;
    ASSERT_EQ(ft.createDeviceInfoList(&count), FT_OK);
    // Must stop the test if wrong: the node below has room for a single entry.
    ASSERT_EQ(count, 1u);
    FtDeviceListInfoNode node{};
    ASSERT_EQ(ft.getDeviceInfoList(&node, &count), FT_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(node.serialNumber, "SIM42");
    EXPECT_STREQ(node.description, "Simulated DSP");
    // The opened flag is checked before and after opening, so that a flag fixed at either value
    // would fail.
    EXPECT_EQ(node.flags & FT_FLAGS_OPENED, 0u);

    FtHandle handle = nullptr;
    // A serial number other than the one just set must not open the device.
    EXPECT_EQ(ft.openEx("TV000001", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(ft.openEx("SIM42", FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    FtHandle second = nullptr;
    // An open device refuses a second handle; the first one goes on working below.
    EXPECT_NE(ft.open(0, &second), FT_OK);
    ASSERT_EQ(ft.getDeviceInfoList(&node, &count), FT_OK);
    EXPECT_EQ(node.flags & FT_FLAGS_OPENED, FT_FLAGS_OPENED);

    // The byte device's set-up, in its order.
    vn::EventCount arrived;
    // The notifier holds a pointer to arrived, so both must stay alive as long as the open handle
    // may signal.
    FtEventNotifier notifier{signalEvent, &arrived, 0};
    ASSERT_EQ(ft.setBaudRate(handle, 115200), FT_OK);
    ASSERT_EQ(ft.setDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    ASSERT_EQ(ft.setFlowControl(handle, FT_FLOW_NONE, 0, 0), FT_OK);
    ASSERT_EQ(ft.purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    // With zero timeouts set, the test waits for the event first and reads afterwards, so the read
    // does not have to wait for data.
    ASSERT_EQ(ft.setTimeouts(handle, 0, 0), FT_OK);
    ASSERT_EQ(ft.setEventNotification(handle, FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS | FT_EVENT_LINE_STATUS,
                                      &notifier),
              FT_OK);

    const uint8_t authenticate[] = {0xAA, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint32_t written = 0;
    ASSERT_EQ(ft.write(handle, authenticate, sizeof authenticate, &written), FT_OK);
    EXPECT_EQ(written, sizeof authenticate);
    // The count starts at 0, so a ring that came before this call is not lost: it already lies
    // past 0. A result of 0 means that the ten seconds ran out.
    ASSERT_NE(arrived.waitPast(0, vn::EventCount::Clock::now() + 10s), 0u);

    uint32_t rx = 0, tx = 0, events = 0;
    ASSERT_EQ(ft.getStatus(handle, &rx, &tx, &events), FT_OK);
    // The whole reply has to be waiting, as long as the request, because the read below happens
    // once.
    ASSERT_EQ(rx, sizeof authenticate);
    uint8_t reply[16] = {};
    uint32_t got = 0;
    ASSERT_EQ(ft.read(handle, reply, sizeof reply, &got), FT_OK);
    ASSERT_EQ(got, sizeof authenticate);
    // An authentication request is answered with the very same six bytes.
    EXPECT_EQ(std::memcmp(reply, authenticate, got), 0);

    const auto frames = device.receivedFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, 0);
    // The rate set through the table has to reach the device, which logs it with the frame.
    EXPECT_EQ(frames[0].rate, 115200u);

    ASSERT_EQ(ft.close(handle), FT_OK);
    // The closed handle must be recognised as invalid even though its value and the buffers are
    // unchanged.
    EXPECT_EQ(ft.read(handle, reply, sizeof reply, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(ft.getStatus(handle, &rx, &tx, &events), FT_INVALID_HANDLE);
    // Closed, it can be opened again, by index this time.
    ASSERT_EQ(ft.open(0, &handle), FT_OK);
    EXPECT_EQ(ft.close(handle), FT_OK);
}

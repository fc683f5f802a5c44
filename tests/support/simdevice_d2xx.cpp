// The simulated device as an FTDI driver library: the 20 driver functions of
// the driver table over one simulated device per process, plus the control
// entry point through which tests reach that device (simdevice_driver.h).

#include "platform/ftdi_driver.h"
#include "simdevice_driver.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

#define SIMDEVICE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vn::test::SimulatedDevice;

// What the enumeration reports besides the identity's texts.
constexpr uint32_t kChipType = 5;
constexpr uint32_t kUsbId = 0x04036001; // vendor id above product id
constexpr uint32_t kLocationId = 0x0111;
// FT_ListDevices: only the device count is supported.
constexpr uint32_t kListNumberOnly = 0x80000000u;

struct Driver
{
    Driver()
    {
        device.setEventHandler([this](vn::IODevice::IODeviceEvent event) {
            if (event == vn::IODevice::DataArrived)
                signal();
        });
    }

    // The notifier is called with the lock held, so once FT_Close has cleared
    // it no signal reaches an owner that may already be gone.
    void signal()
    {
        std::lock_guard lock(mutex);
        if (open && (mask & FT_EVENT_RXCHAR) != 0 && notifier.signal != nullptr)
            notifier.signal(notifier.context);
    }

    bool isHandle(FtHandle handle) const { return open && handle == static_cast<const void *>(this); }

    std::mutex mutex; // guards the fields below and orders the driver calls
    bool open = false;
    uint32_t mask = 0;
    FtEventNotifier notifier{};
    // Last, so it is destroyed (and its thread stopped) before the fields the
    // event handler uses.
    SimulatedDevice device;
};

Driver &driver()
{
    static Driver instance;
    return instance;
}

void copyText(char *dest, size_t size, const std::string &text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

FtStatus openDevice(FtHandle *handle)
{
    Driver &d = driver();
    std::lock_guard lock(d.mutex);
    if (d.open)
        return FT_DEVICE_NOT_OPENED;
    d.device.open();
    d.open = true;
    d.mask = 0;
    d.notifier = {};
    *handle = &d;
    return FT_OK;
}

// Runs op on the device when the handle is the open device's.
template <typename Op> FtStatus withDevice(FtHandle handle, Op op)
{
    Driver &d = driver();
    std::lock_guard lock(d.mutex);
    if (!d.isHandle(handle))
        return FT_INVALID_HANDLE;
    op(d);
    return FT_OK;
}

} // namespace

SIMDEVICE_EXPORT SimulatedDevice *tonvale_simdevice_instance()
{
    return &driver().device;
}

SIMDEVICE_EXPORT FtStatus FT_CreateDeviceInfoList(uint32_t *count)
{
    if (count == nullptr)
        return FT_INVALID_PARAMETER;
    *count = 1;
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_GetDeviceInfoList(FtDeviceListInfoNode *nodes, uint32_t *count)
{
    if (nodes == nullptr || count == nullptr)
        return FT_INVALID_PARAMETER;
    Driver &d = driver();
    const vn::test::SimIdentity identity = d.device.identity();
    std::lock_guard lock(d.mutex);
    FtDeviceListInfoNode &node = nodes[0];
    std::memset(&node, 0, sizeof node);
    node.flags = d.open ? uint32_t{FT_FLAGS_OPENED} : 0u;
    node.type = kChipType;
    node.id = kUsbId;
    node.locId = kLocationId;
    copyText(node.serialNumber, sizeof node.serialNumber, identity.usbSerialNumber);
    copyText(node.description, sizeof node.description, identity.usbDescription);
    node.handle = d.open ? &d : nullptr;
    *count = 1;
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_GetDeviceInfo(FtHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                           char *description, void *)
{
    const vn::test::SimIdentity identity = driver().device.identity();
    return withDevice(handle, [&](Driver &) {
        if (type != nullptr)
            *type = kChipType;
        if (id != nullptr)
            *id = kUsbId;
        if (serialNumber != nullptr)
            copyText(serialNumber, 16, identity.usbSerialNumber);
        if (description != nullptr)
            copyText(description, 64, identity.usbDescription);
    });
}

SIMDEVICE_EXPORT FtStatus FT_ListDevices(void *arg1, void *, uint32_t flags)
{
    if (arg1 == nullptr || (flags & kListNumberOnly) == 0)
        return FT_INVALID_PARAMETER;
    *static_cast<uint32_t *>(arg1) = 1;
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_Open(int index, FtHandle *handle)
{
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    if (index != 0)
        return FT_DEVICE_NOT_FOUND;
    return openDevice(handle);
}

SIMDEVICE_EXPORT FtStatus FT_OpenEx(const void *arg, uint32_t flags, FtHandle *handle)
{
    if (arg == nullptr || handle == nullptr)
        return FT_INVALID_PARAMETER;
    const vn::test::SimIdentity identity = driver().device.identity();
    const auto *wanted = static_cast<const char *>(arg);
    if (flags == FT_OPEN_BY_SERIAL_NUMBER) {
        if (identity.usbSerialNumber != wanted)
            return FT_DEVICE_NOT_FOUND;
    } else if (flags == FT_OPEN_BY_DESCRIPTION) {
        if (identity.usbDescription != wanted)
            return FT_DEVICE_NOT_FOUND;
    } else {
        return FT_INVALID_PARAMETER;
    }
    return openDevice(handle);
}

SIMDEVICE_EXPORT FtStatus FT_Close(FtHandle handle)
{
    return withDevice(handle, [](Driver &d) {
        d.open = false;
        d.mask = 0;
        d.notifier = {};
        d.device.close();
    });
}

SIMDEVICE_EXPORT FtStatus FT_Read(FtHandle handle, void *buffer, uint32_t toRead, uint32_t *read)
{
    if (buffer == nullptr || read == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle,
                      [&](Driver &d) { *read = d.device.read(static_cast<uint8_t *>(buffer), toRead); });
}

SIMDEVICE_EXPORT FtStatus FT_Write(FtHandle handle, const void *buffer, uint32_t toWrite, uint32_t *written)
{
    if (buffer == nullptr || written == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(
        handle, [&](Driver &d) { *written = d.device.write(static_cast<const uint8_t *>(buffer), toWrite); });
}

SIMDEVICE_EXPORT FtStatus FT_ResetDevice(FtHandle handle)
{
    return withDevice(handle, [](Driver &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetBaudRate(FtHandle handle, uint32_t baud)
{
    return withDevice(handle, [&](Driver &d) { d.device.setBaudRate(baud); });
}

// Word length, stop bits, parity, flow control and time-outs are accepted as
// given: the simulated line only compares baud rates.
SIMDEVICE_EXPORT FtStatus FT_SetDataCharacteristics(FtHandle handle, uint8_t, uint8_t, uint8_t)
{
    return withDevice(handle, [](Driver &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetFlowControl(FtHandle handle, uint16_t, uint8_t, uint8_t)
{
    return withDevice(handle, [](Driver &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetBreakOff(FtHandle handle)
{
    return withDevice(handle, [](Driver &) {});
}

// Opening already emptied the receive side, and the transmit side never holds
// bytes: the device takes them as they are written.
SIMDEVICE_EXPORT FtStatus FT_Purge(FtHandle handle, uint32_t)
{
    return withDevice(handle, [](Driver &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetTimeouts(FtHandle handle, uint32_t, uint32_t)
{
    return withDevice(handle, [](Driver &) {});
}

SIMDEVICE_EXPORT FtStatus FT_GetQueueStatus(FtHandle handle, uint32_t *rxBytes)
{
    if (rxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Driver &d) { *rxBytes = d.device.bytesAvailable(); });
}

SIMDEVICE_EXPORT FtStatus FT_GetStatus(FtHandle handle, uint32_t *rxBytes, uint32_t *txBytes,
                                       uint32_t *eventStatus)
{
    if (rxBytes == nullptr || txBytes == nullptr || eventStatus == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Driver &d) {
        *rxBytes = d.device.bytesAvailable();
        *txBytes = 0;
        *eventStatus = 0;
    });
}

SIMDEVICE_EXPORT FtStatus FT_GetModemStatus(FtHandle handle, uint32_t *modemStatus)
{
    if (modemStatus == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Driver &) { *modemStatus = 0; });
}

SIMDEVICE_EXPORT FtStatus FT_SetEventNotification(FtHandle handle, uint32_t mask, FtEventNotifier *notifier)
{
    return withDevice(handle, [&](Driver &d) {
        d.mask = mask;
        d.notifier = notifier != nullptr ? *notifier : FtEventNotifier{};
    });
}

// The exported functions must match the driver table's types exactly.
static_assert(std::is_same_v<decltype(&FT_Open), FT_Open_t>);
static_assert(std::is_same_v<decltype(&FT_OpenEx), FT_OpenEx_t>);
static_assert(std::is_same_v<decltype(&FT_Close), FT_Close_t>);
static_assert(std::is_same_v<decltype(&FT_ListDevices), FT_ListDevices_t>);
static_assert(std::is_same_v<decltype(&FT_CreateDeviceInfoList), FT_CreateDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfoList), FT_GetDeviceInfoList_t>);
static_assert(std::is_same_v<decltype(&FT_GetDeviceInfo), FT_GetDeviceInfo_t>);
static_assert(std::is_same_v<decltype(&FT_Read), FT_Read_t>);
static_assert(std::is_same_v<decltype(&FT_Write), FT_Write_t>);
static_assert(std::is_same_v<decltype(&FT_ResetDevice), FT_ResetDevice_t>);
static_assert(std::is_same_v<decltype(&FT_SetBaudRate), FT_SetBaudRate_t>);
static_assert(std::is_same_v<decltype(&FT_SetDataCharacteristics), FT_SetDataCharacteristics_t>);
static_assert(std::is_same_v<decltype(&FT_SetFlowControl), FT_SetFlowControl_t>);
static_assert(std::is_same_v<decltype(&FT_SetBreakOff), FT_SetBreakOff_t>);
static_assert(std::is_same_v<decltype(&FT_Purge), FT_Purge_t>);
static_assert(std::is_same_v<decltype(&FT_SetTimeouts), FT_SetTimeouts_t>);
static_assert(std::is_same_v<decltype(&FT_GetQueueStatus), FT_GetQueueStatus_t>);
static_assert(std::is_same_v<decltype(&FT_GetStatus), FT_GetStatus_t>);
static_assert(std::is_same_v<decltype(&FT_GetModemStatus), FT_GetModemStatus_t>);
static_assert(std::is_same_v<decltype(&FT_SetEventNotification), FT_SetEventNotification_t>);

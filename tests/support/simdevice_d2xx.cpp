// The simulated device as an FTDI driver library: the 20 driver functions of
// the driver table over the simulated devices of one bus per process, plus
// the control entry points through which tests reach them (simdevice_driver.h).

#include "platform/ftdi_driver.h"
#include "simdevice_control.h"
#include "simdevice_driver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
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

class Bus;

// One device on the bus; its address is the handle while it is open.
struct Slot
{
    explicit Slot(Bus &owner, uint32_t index);

    Bus &bus;
    const uint32_t index;
    bool plugged = true;
    bool free = false; // unplugged by a bus reset, ready for reuse
    bool open = false;
    uint32_t flags = 0;
    uint32_t mask = 0;
    FtEventNotifier notifier{};
    // Last, so it is destroyed (and its thread stopped) before the fields the
    // event handler uses.
    SimulatedDevice device;
};

class Bus : public vn::test::SimDeviceBus
{
public:
    Bus() { slots.push_back(std::make_unique<Slot>(*this, 0)); }

    SimulatedDevice *addDevice(uint32_t flags) override
    {
        std::lock_guard lock(mutex);
        Slot *slot = nullptr;
        for (auto &candidate : slots) {
            if (candidate->free) {
                slot = candidate.get();
                break;
            }
        }
        if (slot == nullptr) {
            slots.push_back(std::make_unique<Slot>(*this, uint32_t(slots.size())));
            slot = slots.back().get();
        }
        slot->free = false;
        slot->device.reset();
        slot->flags = flags & ~uint32_t{FT_FLAGS_OPENED};
        plug(*slot, true);
        return &slot->device;
    }

    void setPlugged(SimulatedDevice *device, bool plugged) override
    {
        std::lock_guard lock(mutex);
        if (Slot *slot = find(device))
            plug(*slot, plugged);
    }

    bool isPlugged(const SimulatedDevice *device) const override
    {
        std::lock_guard lock(mutex);
        const Slot *slot = find(device);
        return slot != nullptr && slot->plugged;
    }

    void reset() override
    {
        std::lock_guard lock(mutex);
        for (auto &slot : slots) {
            if (slot->index != 0) {
                plug(*slot, false);
                slot->free = true;
            }
        }
        slots.front()->device.reset();
        slots.front()->flags = 0;
        plug(*slots.front(), true);
    }

    // The notifier is called with the lock held, so once FT_Close has cleared
    // it no signal reaches an owner that may already be gone.
    void signal(Slot &slot)
    {
        std::lock_guard lock(mutex);
        if (slot.open && (slot.mask & FT_EVENT_RXCHAR) != 0 && slot.notifier.signal != nullptr)
            slot.notifier.signal(slot.notifier.context);
    }

    SimulatedDevice &first()
    {
        std::lock_guard lock(mutex);
        return slots.front()->device;
    }

    // The device a handle names, open or not; null for a foreign handle.
    Slot *slotOf(FtHandle handle)
    {
        for (auto &slot : slots) {
            if (handle == static_cast<void *>(slot.get()))
                return slot.get();
        }
        return nullptr;
    }

    // The open, plugged device of a handle; null for any other handle.
    Slot *openSlot(FtHandle handle)
    {
        Slot *slot = slotOf(handle);
        return slot != nullptr && slot->open && slot->plugged ? slot : nullptr;
    }

    std::vector<Slot *> pluggedSlots()
    {
        std::vector<Slot *> out;
        for (auto &slot : slots) {
            if (slot->plugged)
                out.push_back(slot.get());
        }
        return out;
    }

    FtStatus open(Slot *slot, FtHandle *handle)
    {
        if (slot == nullptr)
            return FT_DEVICE_NOT_FOUND;
        if (slot->open)
            return FT_DEVICE_NOT_OPENED;
        slot->device.open();
        slot->open = true;
        slot->mask = 0;
        slot->notifier = {};
        *handle = slot;
        return FT_OK;
    }

    // Guards the slots and orders the driver calls.
    mutable std::mutex mutex;

private:
    Slot *find(const SimulatedDevice *device) const
    {
        for (const auto &slot : slots) {
            if (&slot->device == device)
                return slot.get();
        }
        return nullptr;
    }

    // Pulling the plug closes the device under its handle; a later FT_Close
    // of that handle only forgets it.
    static void plug(Slot &slot, bool plugged)
    {
        if (slot.plugged == plugged)
            return;
        slot.plugged = plugged;
        if (plugged) {
            slot.device.powerCycle();
            return;
        }
        // A driver tells of a device that went as of a change of line
        // status: the owner's next call finds the handle gone.
        if (slot.open && slot.notifier.signal != nullptr)
            slot.notifier.signal(slot.notifier.context);
        slot.mask = 0;
        slot.notifier = {};
        slot.device.cutHostLine();
        slot.device.close();
    }

    std::deque<std::unique_ptr<Slot>> slots;
};

Slot::Slot(Bus &owner, uint32_t position)
    : bus(owner)
    , index(position)
{
    device.setEventHandler([this](vn::IODevice::IODeviceEvent event) {
        if (event == vn::IODevice::DataArrived)
            bus.signal(*this);
    });
}

Bus &bus()
{
    static Bus instance;
    return instance;
}

void copyText(char *dest, size_t size, const std::string &text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// Runs op on the device when the handle is an open, plugged device's.
template <typename Op> FtStatus withDevice(FtHandle handle, Op op)
{
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    Slot *slot = b.openSlot(handle);
    if (slot == nullptr)
        return FT_INVALID_HANDLE;
    op(*slot);
    return FT_OK;
}

// With the control channel asked for, the first device waits unplugged until
// the test outside the process has set it up and plugs it in.
__attribute__((constructor)) void startControlChannel()
{
    Bus &b = bus();
    if (std::getenv(vn::test::kSimDeviceControlVariable) == nullptr)
        return;
    b.setPlugged(&b.first(), false);
    vn::test::startSimDeviceControl(b, b.first());
}

} // namespace

SIMDEVICE_EXPORT SimulatedDevice *tonvale_simdevice_instance()
{
    return &bus().first();
}

SIMDEVICE_EXPORT vn::test::SimDeviceBus *tonvale_simdevice_bus()
{
    return &bus();
}

SIMDEVICE_EXPORT FtStatus FT_CreateDeviceInfoList(uint32_t *count)
{
    if (count == nullptr)
        return FT_INVALID_PARAMETER;
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    *count = uint32_t(b.pluggedSlots().size());
    return FT_OK;
}

// Lists as many plugged devices as fit; the count says how many were written.
SIMDEVICE_EXPORT FtStatus FT_GetDeviceInfoList(FtDeviceListInfoNode *nodes, uint32_t *count)
{
    if (nodes == nullptr || count == nullptr)
        return FT_INVALID_PARAMETER;
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    const std::vector<Slot *> plugged = b.pluggedSlots();
    const size_t n = std::min<size_t>(plugged.size(), *count);
    for (size_t i = 0; i < n; ++i) {
        Slot &slot = *plugged[i];
        const vn::test::SimIdentity identity = slot.device.identity();
        FtDeviceListInfoNode &node = nodes[i];
        std::memset(&node, 0, sizeof node);
        node.flags = slot.flags | (slot.open ? uint32_t{FT_FLAGS_OPENED} : 0u);
        node.type = kChipType;
        node.id = kUsbId;
        node.locId = kLocationId + slot.index;
        copyText(node.serialNumber, sizeof node.serialNumber, identity.usbSerialNumber);
        copyText(node.description, sizeof node.description, identity.usbDescription);
        node.handle = slot.open ? &slot : nullptr;
    }
    *count = uint32_t(n);
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_GetDeviceInfo(FtHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                           char *description, void *)
{
    return withDevice(handle, [&](Slot &slot) {
        const vn::test::SimIdentity identity = slot.device.identity();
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
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    *static_cast<uint32_t *>(arg1) = uint32_t(b.pluggedSlots().size());
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_Open(int index, FtHandle *handle)
{
    if (handle == nullptr)
        return FT_INVALID_PARAMETER;
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    const std::vector<Slot *> plugged = b.pluggedSlots();
    if (index < 0 || size_t(index) >= plugged.size())
        return FT_DEVICE_NOT_FOUND;
    return b.open(plugged[size_t(index)], handle);
}

SIMDEVICE_EXPORT FtStatus FT_OpenEx(const void *arg, uint32_t flags, FtHandle *handle)
{
    if (arg == nullptr || handle == nullptr)
        return FT_INVALID_PARAMETER;
    if (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION)
        return FT_INVALID_PARAMETER;
    const auto *wanted = static_cast<const char *>(arg);
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    for (Slot *slot : b.pluggedSlots()) {
        const vn::test::SimIdentity identity = slot->device.identity();
        const std::string &text =
            flags == FT_OPEN_BY_SERIAL_NUMBER ? identity.usbSerialNumber : identity.usbDescription;
        if (text == wanted)
            return b.open(slot, handle);
    }
    return FT_DEVICE_NOT_FOUND;
}

// Also forgets the handle of a device that was unplugged while open.
SIMDEVICE_EXPORT FtStatus FT_Close(FtHandle handle)
{
    Bus &b = bus();
    std::lock_guard lock(b.mutex);
    Slot *slot = b.slotOf(handle);
    if (slot == nullptr || !slot->open)
        return FT_INVALID_HANDLE;
    slot->open = false;
    slot->mask = 0;
    slot->notifier = {};
    slot->device.close();
    return FT_OK;
}

SIMDEVICE_EXPORT FtStatus FT_Read(FtHandle handle, void *buffer, uint32_t toRead, uint32_t *read)
{
    if (buffer == nullptr || read == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle,
                      [&](Slot &slot) { *read = slot.device.read(static_cast<uint8_t *>(buffer), toRead); });
}

SIMDEVICE_EXPORT FtStatus FT_Write(FtHandle handle, const void *buffer, uint32_t toWrite, uint32_t *written)
{
    if (buffer == nullptr || written == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Slot &slot) {
        *written = slot.device.write(static_cast<const uint8_t *>(buffer), toWrite);
    });
}

SIMDEVICE_EXPORT FtStatus FT_ResetDevice(FtHandle handle)
{
    return withDevice(handle, [](Slot &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetBaudRate(FtHandle handle, uint32_t baud)
{
    return withDevice(handle, [&](Slot &slot) { slot.device.setBaudRate(baud); });
}

// Word length, stop bits, parity, flow control and time-outs are accepted as
// given: the simulated line only compares baud rates.
SIMDEVICE_EXPORT FtStatus FT_SetDataCharacteristics(FtHandle handle, uint8_t, uint8_t, uint8_t)
{
    return withDevice(handle, [](Slot &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetFlowControl(FtHandle handle, uint16_t, uint8_t, uint8_t)
{
    return withDevice(handle, [](Slot &) {});
}

SIMDEVICE_EXPORT FtStatus FT_SetBreakOff(FtHandle handle)
{
    return withDevice(handle, [](Slot &) {});
}

// The receive side drops what has reached the host so far; the transmit side
// never holds bytes: the device takes them as they are written.
SIMDEVICE_EXPORT FtStatus FT_Purge(FtHandle handle, uint32_t mask)
{
    return withDevice(handle, [mask](Slot &slot) {
        if ((mask & FT_PURGE_RX) == 0)
            return;
        uint8_t dropped[256];
        while (slot.device.read(dropped, sizeof dropped) > 0) {
        }
    });
}

SIMDEVICE_EXPORT FtStatus FT_SetTimeouts(FtHandle handle, uint32_t, uint32_t)
{
    return withDevice(handle, [](Slot &) {});
}

SIMDEVICE_EXPORT FtStatus FT_GetQueueStatus(FtHandle handle, uint32_t *rxBytes)
{
    if (rxBytes == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Slot &slot) { *rxBytes = slot.device.bytesAvailable(); });
}

SIMDEVICE_EXPORT FtStatus FT_GetStatus(FtHandle handle, uint32_t *rxBytes, uint32_t *txBytes,
                                       uint32_t *eventStatus)
{
    if (rxBytes == nullptr || txBytes == nullptr || eventStatus == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Slot &slot) {
        *rxBytes = slot.device.bytesAvailable();
        *txBytes = slot.device.unsentBytes();
        *eventStatus = 0;
    });
}

SIMDEVICE_EXPORT FtStatus FT_GetModemStatus(FtHandle handle, uint32_t *modemStatus)
{
    if (modemStatus == nullptr)
        return FT_INVALID_PARAMETER;
    return withDevice(handle, [&](Slot &) { *modemStatus = 0; });
}

SIMDEVICE_EXPORT FtStatus FT_SetEventNotification(FtHandle handle, uint32_t mask, FtEventNotifier *notifier)
{
    return withDevice(handle, [&](Slot &slot) {
        slot.mask = mask;
        slot.notifier = notifier != nullptr ? *notifier : FtEventNotifier{};
        // Every arrival is signalled (Slot's event handler), and so is an unplug.
        if (notifier != nullptr && (mask & FT_EVENT_RXCHAR) != 0)
            notifier->signalsArrivals = 1;
    });
}

TV_FT_CHECK_EXPORTS()

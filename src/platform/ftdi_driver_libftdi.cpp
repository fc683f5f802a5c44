// The default FTDI driver library: the 20 functions of the driver table over
// libftdi1, for real FTDI hardware on Linux.
//
// libftdi1 differs from what the table promises in two ways, bridged here:
// it cannot tell how many bytes wait in the chip, so each port keeps a small
// receive buffer that FT_GetStatus tops up with a short read and reports; and
// it has no arrival notification, so FT_SetEventNotification accepts the
// notifier, never calls it and leaves signalsArrivals 0: the byte device
// then looks at the chip every 10 ms while it is open. (The chip answers a
// read with its status bytes at every latency period in any case, and holds
// only a few hundred received bytes, so the host must ask that often.)
// A multi-channel chip is listed once and opened on its first channel.
//
// ftdi.h declares global names such as NONE and ODD; it is included here only.

#include "platform/ftdi_driver.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#define TV_FT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The chip answers every bulk read within its latency timer, with only its
// status bytes when nothing arrived; this bound only catches a dead device.
constexpr int pollTimeoutMs = 100;
// Every short reply of the device would otherwise wait the chip's 16 ms default.
constexpr unsigned char latencyTimerMs = 2;
// libftdi's own default, used where the caller asks for no write time-out, so
// that a stalled device cannot hang the I/O thread for ever.
constexpr int defaultWriteTimeoutMs = 5000;
constexpr uint32_t listNumberOnly = 0x80000000u;

struct Port
{
    ftdi_context *ftdi = nullptr;
    FtDeviceListInfoNode info{};
    uint32_t readTimeoutMs = 0;
    ftdi_bits_type bits = BITS_8;
    ftdi_stopbits_type stopBits = STOP_BIT_1;
    ftdi_parity_type parity = NONE;
    uint8_t received[4096];
    uint32_t receivedCount = 0;
};

Port *port(FtHandle handle)
{
    return static_cast<Port *>(handle);
}

// D2XX device type numbers, told apart by the chip's release number.
uint32_t chipType(uint16_t bcdDevice)
{
    switch (bcdDevice) {
    case 0x0400:
        return 0; // BM
    case 0x0200:
        return 1; // AM
    case 0x0500:
        return 4; // 2232C
    case 0x0600:
        return 5; // 232R
    case 0x0700:
        return 6; // 2232H
    case 0x0800:
        return 7; // 4232H
    case 0x0900:
        return 8; // 232H
    case 0x1000:
        return 9; // X series
    default:
        return 3; // unknown
    }
}

bool isHighSpeed(uint16_t bcdDevice)
{
    return bcdDevice == 0x0700 || bcdDevice == 0x0800 || bcdDevice == 0x0900;
}

FtDeviceListInfoNode describe(ftdi_context *ftdi, libusb_device *dev)
{
    FtDeviceListInfoNode node{};
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(dev, &descriptor) == 0) {
        node.id = uint32_t(descriptor.idVendor) << 16 | descriptor.idProduct;
        node.type = chipType(descriptor.bcdDevice);
        if (isHighSpeed(descriptor.bcdDevice))
            node.flags |= FT_FLAGS_HISPEED;
    }
    node.locId = uint32_t(libusb_get_bus_number(dev)) << 8 | libusb_get_device_address(dev);
    // Without access to the device node the strings stay empty; the device is
    // still listed so that the user learns it exists.
    ftdi_usb_get_strings(ftdi, dev, nullptr, 0, node.description, sizeof node.description, node.serialNumber,
                         sizeof node.serialNumber);
    node.serialNumber[sizeof node.serialNumber - 1] = '\0';
    node.description[sizeof node.description - 1] = '\0';
    return node;
}

// Walks the FTDI devices on the bus in libusb's order. With a matcher, opens
// the first device it accepts on the given context and describes it in info.
FtStatus enumerate(ftdi_context *ftdi, std::vector<FtDeviceListInfoNode> *nodes,
                   const std::function<bool(int, const FtDeviceListInfoNode &)> &match = {},
                   FtDeviceListInfoNode *info = nullptr)
{
    ftdi_device_list *list = nullptr;
    if (ftdi_usb_find_all(ftdi, &list, 0, 0) < 0)
        return FT_IO_ERROR;
    FtStatus status = match ? FT_DEVICE_NOT_FOUND : FT_OK;
    int index = 0;
    for (ftdi_device_list *item = list; item; item = item->next, ++index) {
        const FtDeviceListInfoNode node = describe(ftdi, item->dev);
        if (nodes)
            nodes->push_back(node);
        if (match && match(index, node)) {
            status = ftdi_usb_open_dev(ftdi, item->dev) == 0 ? FT_OK : FT_DEVICE_NOT_OPENED;
            if (info)
                *info = node;
            break;
        }
    }
    ftdi_list_free(&list);
    return status;
}

FtStatus listDevices(std::vector<FtDeviceListInfoNode> &nodes)
{
    ftdi_context *ftdi = ftdi_new();
    if (!ftdi)
        return FT_INSUFFICIENT_RESOURCES;
    const FtStatus status = enumerate(ftdi, &nodes);
    ftdi_free(ftdi);
    return status;
}

FtStatus openMatching(const std::function<bool(int, const FtDeviceListInfoNode &)> &match, FtHandle *handle)
{
    if (!handle)
        return FT_INVALID_PARAMETER;
    *handle = nullptr;
    auto *opened = new Port;
    opened->ftdi = ftdi_new();
    if (!opened->ftdi) {
        delete opened;
        return FT_INSUFFICIENT_RESOURCES;
    }
    FtStatus status = enumerate(opened->ftdi, nullptr, match, &opened->info);
    if (status == FT_OK && ftdi_set_latency_timer(opened->ftdi, latencyTimerMs) < 0) {
        ftdi_usb_close(opened->ftdi);
        status = FT_IO_ERROR;
    }
    if (status != FT_OK) {
        ftdi_free(opened->ftdi);
        delete opened;
        return status;
    }
    opened->ftdi->usb_read_timeout = pollTimeoutMs;
    opened->ftdi->usb_write_timeout = defaultWriteTimeoutMs;
    *handle = opened;
    return FT_OK;
}

// Tops up the port's receive buffer with what the chip holds.
FtStatus poll(Port &p)
{
    const int room = int(sizeof p.received - p.receivedCount);
    if (room == 0)
        return FT_OK;
    const int got = ftdi_read_data(p.ftdi, p.received + p.receivedCount, room);
    if (got < 0)
        return FT_IO_ERROR;
    p.receivedCount += uint32_t(got);
    return FT_OK;
}

uint32_t take(Port &p, uint8_t *dest, uint32_t wanted)
{
    const uint32_t n = std::min(wanted, p.receivedCount);
    std::memcpy(dest, p.received, n);
    std::memmove(p.received, p.received + n, p.receivedCount - n);
    p.receivedCount -= n;
    return n;
}

FtStatus result(int libftdiResult)
{
    return libftdiResult < 0 ? FT_IO_ERROR : FT_OK;
}

// The last enumeration, which FT_GetDeviceInfoList hands out.
std::mutex listMutex;
std::vector<FtDeviceListInfoNode> lastList;

} // namespace

TV_FT_EXPORT FtStatus FT_CreateDeviceInfoList(uint32_t *count)
{
    if (!count)
        return FT_INVALID_PARAMETER;
    std::vector<FtDeviceListInfoNode> nodes;
    const FtStatus status = listDevices(nodes);
    std::lock_guard lock(listMutex);
    lastList = status == FT_OK ? nodes : std::vector<FtDeviceListInfoNode>();
    *count = uint32_t(lastList.size());
    return status;
}

TV_FT_EXPORT FtStatus FT_GetDeviceInfoList(FtDeviceListInfoNode *nodes, uint32_t *count)
{
    if (!nodes || !count)
        return FT_INVALID_PARAMETER;
    std::lock_guard lock(listMutex);
    const uint32_t n = std::min<uint32_t>(*count, uint32_t(lastList.size()));
    std::copy_n(lastList.begin(), n, nodes);
    *count = n;
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_ListDevices(void *arg1, void *, uint32_t flags)
{
    if (flags != listNumberOnly || !arg1)
        return FT_INVALID_PARAMETER;
    std::vector<FtDeviceListInfoNode> nodes;
    const FtStatus status = listDevices(nodes);
    *static_cast<uint32_t *>(arg1) = uint32_t(nodes.size());
    return status;
}

TV_FT_EXPORT FtStatus FT_Open(int index, FtHandle *handle)
{
    return openMatching([index](int i, const FtDeviceListInfoNode &) { return i == index; }, handle);
}

TV_FT_EXPORT FtStatus FT_OpenEx(const void *arg, uint32_t flags, FtHandle *handle)
{
    if (!arg || (flags != FT_OPEN_BY_SERIAL_NUMBER && flags != FT_OPEN_BY_DESCRIPTION))
        return FT_INVALID_PARAMETER;
    const char *wanted = static_cast<const char *>(arg);
    return openMatching(
        [wanted, flags](int, const FtDeviceListInfoNode &node) {
            const char *have = flags == FT_OPEN_BY_SERIAL_NUMBER ? node.serialNumber : node.description;
            return *have && std::strcmp(have, wanted) == 0;
        },
        handle);
}

TV_FT_EXPORT FtStatus FT_Close(FtHandle handle)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    ftdi_usb_close(port(handle)->ftdi);
    ftdi_free(port(handle)->ftdi);
    delete port(handle);
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_GetDeviceInfo(FtHandle handle, uint32_t *type, uint32_t *id, char *serialNumber,
                                       char *description, void *)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    const FtDeviceListInfoNode &info = port(handle)->info;
    if (type)
        *type = info.type;
    if (id)
        *id = info.id;
    if (serialNumber)
        std::memcpy(serialNumber, info.serialNumber, sizeof info.serialNumber);
    if (description)
        std::memcpy(description, info.description, sizeof info.description);
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_ResetDevice(FtHandle handle)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    port(handle)->receivedCount = 0;
    return result(ftdi_usb_reset(port(handle)->ftdi));
}

TV_FT_EXPORT FtStatus FT_SetBaudRate(FtHandle handle, uint32_t baud)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if (baud == 0 || baud > uint32_t(std::numeric_limits<int>::max()))
        return FT_INVALID_PARAMETER;
    return result(ftdi_set_baudrate(port(handle)->ftdi, int(baud)));
}

TV_FT_EXPORT FtStatus FT_SetDataCharacteristics(FtHandle handle, uint8_t wordLength, uint8_t stopBits,
                                                uint8_t parity)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    // D2XX numbers word length, stop bits (0 one, 2 two) and parity (0 none to
    // 4 space) as libftdi does.
    if ((wordLength != 7 && wordLength != 8) || (stopBits != 0 && stopBits != 2) || parity > 4)
        return FT_INVALID_PARAMETER;
    Port &p = *port(handle);
    p.bits = ftdi_bits_type(wordLength);
    p.stopBits = ftdi_stopbits_type(stopBits);
    p.parity = ftdi_parity_type(parity);
    return result(ftdi_set_line_property(p.ftdi, p.bits, p.stopBits, p.parity));
}

TV_FT_EXPORT FtStatus FT_SetFlowControl(FtHandle handle, uint16_t flow, uint8_t xon, uint8_t xoff)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    // D2XX's flow-control values are the chip's own (none, RTS/CTS, DTR/DSR, XON/XOFF).
    if (flow != SIO_DISABLE_FLOW_CTRL && flow != SIO_RTS_CTS_HS && flow != SIO_DTR_DSR_HS &&
        flow != SIO_XON_XOFF_HS)
        return FT_INVALID_PARAMETER;
    if (flow == SIO_XON_XOFF_HS)
        return result(ftdi_setflowctrl_xonxoff(port(handle)->ftdi, xon, xoff));
    return result(ftdi_setflowctrl(port(handle)->ftdi, flow));
}

TV_FT_EXPORT FtStatus FT_SetBreakOff(FtHandle handle)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    Port &p = *port(handle);
    return result(ftdi_set_line_property2(p.ftdi, p.bits, p.stopBits, p.parity, BREAK_OFF));
}

TV_FT_EXPORT FtStatus FT_Purge(FtHandle handle, uint32_t mask)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    Port &p = *port(handle);
    if (mask & FT_PURGE_RX) {
        p.receivedCount = 0;
        if (ftdi_tciflush(p.ftdi) < 0)
            return FT_IO_ERROR;
    }
    if (mask & FT_PURGE_TX)
        return result(ftdi_tcoflush(p.ftdi));
    return FT_OK;
}

// The read time-out bounds how long FT_Read waits for bytes the driver does
// not hold yet (0: one look at the chip); the write time-out bounds one USB
// transfer (0: the library default).
TV_FT_EXPORT FtStatus FT_SetTimeouts(FtHandle handle, uint32_t readTimeout, uint32_t writeTimeout)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if (writeTimeout > uint32_t(std::numeric_limits<int>::max()))
        return FT_INVALID_PARAMETER;
    port(handle)->readTimeoutMs = readTimeout;
    port(handle)->ftdi->usb_write_timeout = writeTimeout ? int(writeTimeout) : defaultWriteTimeoutMs;
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_GetQueueStatus(FtHandle handle, uint32_t *rxBytes)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if (!rxBytes)
        return FT_INVALID_PARAMETER;
    const FtStatus status = poll(*port(handle));
    *rxBytes = port(handle)->receivedCount;
    return status;
}

// libftdi writes synchronously, so nothing ever waits to be sent, and no
// events are recorded.
TV_FT_EXPORT FtStatus FT_GetStatus(FtHandle handle, uint32_t *rxBytes, uint32_t *txBytes,
                                   uint32_t *eventStatus)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if (!rxBytes || !txBytes || !eventStatus)
        return FT_INVALID_PARAMETER;
    const FtStatus status = poll(*port(handle));
    *rxBytes = port(handle)->receivedCount;
    *txBytes = 0;
    *eventStatus = 0;
    return status;
}

TV_FT_EXPORT FtStatus FT_GetModemStatus(FtHandle handle, uint32_t *modemStatus)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if (!modemStatus)
        return FT_INVALID_PARAMETER;
    // Modem status in the low byte, line status in the next, as D2XX reports them.
    unsigned short status = 0;
    if (ftdi_poll_modem_status(port(handle)->ftdi, &status) < 0)
        return FT_IO_ERROR;
    *modemStatus = status;
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_SetEventNotification(FtHandle handle, uint32_t, FtEventNotifier *)
{
    return handle ? FT_OK : FT_INVALID_HANDLE;
}

TV_FT_EXPORT FtStatus FT_Read(FtHandle handle, void *buffer, uint32_t toRead, uint32_t *read)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if ((!buffer && toRead) || !read)
        return FT_INVALID_PARAMETER;
    Port &p = *port(handle);
    auto *dest = static_cast<uint8_t *>(buffer);
    uint32_t done = take(p, dest, toRead);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(p.readTimeoutMs);
    while (done < toRead) {
        if (poll(p) != FT_OK) {
            *read = done;
            return FT_IO_ERROR;
        }
        done += take(p, dest + done, toRead - done);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    *read = done;
    return FT_OK;
}

TV_FT_EXPORT FtStatus FT_Write(FtHandle handle, const void *buffer, uint32_t toWrite, uint32_t *written)
{
    if (!handle)
        return FT_INVALID_HANDLE;
    if ((!buffer && toWrite) || !written || toWrite > uint32_t(std::numeric_limits<int>::max()))
        return FT_INVALID_PARAMETER;
    *written = 0;
    const int sent =
        ftdi_write_data(port(handle)->ftdi, static_cast<const unsigned char *>(buffer), int(toWrite));
    if (sent < 0)
        return FT_IO_ERROR;
    *written = uint32_t(sent);
    return FT_OK;
}

TV_FT_CHECK_EXPORTS()

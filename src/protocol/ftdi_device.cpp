#include "protocol/ftdi_device.h"

#include "base/debug_trace.h"
#include "platform/ftdi_driver_loader.h"
#include "protocol/event_queue.h"
#include "protocol/ring_buffer.h"
#include "protocol/thread_wrapper.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace vn {

namespace {

constexpr uint32_t ringSize = 65536;
constexpr uint32_t initialBaudRate = 115200;
constexpr int openByIndex = 0;
constexpr int openBySerialNumber = 2;
// How often the I/O thread looks at a driver that does not signal arrivals,
// and at any driver while a pass left something undone (a failed call, a
// rate not yet applied, bytes the driver did not take or the ring could not
// hold).
constexpr std::chrono::milliseconds passInterval{10};

// A fixed-size text field of the driver, which need not end in a NUL.
std::string fieldText(const char *field, size_t size)
{
    return std::string(field, strnlen(field, size));
}

// The driver table of one device: the library's functions, the wake-up the
// driver (and every writer) posts to wake the I/O thread, and the handle.
struct D2xxApi
{
    D2xxApi()
        : notifier{[](void *event) { static_cast<threadwrapper::WakeUp *>(event)->post(); }, &event, 0}
    {}

    platform::FtdiDriver driver;
    threadwrapper::WakeUp event;
    FtEventNotifier notifier;
    FtHandle handle = nullptr;
};

} // namespace

class FtdiDevice::Private : public threadwrapper::ThreadWrapper
{
public:
    Private(FtdiDevice *device, int index)
        : index(index)
        , q(device)
    {}
    ~Private() override { stop(); }

    // Runs the port set-up calls in order and stops at the first failure.
    bool setUpPort();
    void resetRings();

    RingBuffer receive;
    RingBuffer transmit;
    std::vector<uint8_t> receiveStorage = std::vector<uint8_t>(ringSize);
    std::vector<uint8_t> transmitStorage = std::vector<uint8_t>(ringSize);
    D2xxApi api;
    int index;
    int openMode = openByIndex;
    std::string serialNumber;
    // Read by the owner while the I/O thread applies them.
    std::atomic<uint32_t> baudRate{initialBaudRate};
    std::atomic<uint32_t> requestedBaudRate{initialBaudRate};
    // Held by each pass and by a change of rate.
    std::mutex passMutex;
    FtdiDevice *q;

protected:
    void threadBody() override;
    const char *threadName() const override { return "ftdi"; }

private:
    // True when the pass left something for the next one.
    bool pass();
    // Both report the error flags they met in raised, or return them.
    bool receiveBytes(uint32_t waiting, uint32_t &raised);
    uint32_t transmitBytes();
};

bool FtdiDevice::Private::setUpPort()
{
    const platform::FtdiDriver &ft = api.driver;
    return ft.FT_SetBaudRate(api.handle, baudRate.load()) == FT_OK &&
           ft.FT_SetDataCharacteristics(api.handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) == FT_OK &&
           ft.FT_SetFlowControl(api.handle, FT_FLOW_NONE, 0, 0) == FT_OK &&
           ft.FT_Purge(api.handle, FT_PURGE_RX | FT_PURGE_TX) == FT_OK &&
           ft.FT_SetTimeouts(api.handle, 0, 0) == FT_OK &&
           ft.FT_SetEventNotification(api.handle,
                                      FT_EVENT_RXCHAR | FT_EVENT_MODEM_STATUS | FT_EVENT_LINE_STATUS,
                                      &api.notifier) == FT_OK;
}

void FtdiDevice::Private::resetRings()
{
    receive.init(receiveStorage.data(), ringSize);
    transmit.init(transmitStorage.data(), ringSize);
}

// A driver that signals arrivals wakes the thread for them, as writes,
// changes of rate and close do: until then it sleeps without a limit. Only a
// driver that cannot tell, or a pass that left work undone, makes it look
// again after passInterval.
void FtdiDevice::Private::threadBody()
{
    bool again = true;
    for (;;) {
        if (again || api.notifier.signalsArrivals == 0)
            api.event.waitUntil(*this, threadwrapper::WakeUp::Clock::now() + passInterval);
        else
            api.event.waitUntil(*this, threadwrapper::WakeUp::Clock::time_point::max());
        checkRunState();
        again = pass();
    }
}

bool FtdiDevice::Private::pass()
{
    uint32_t raised = 0;
    bool arrived = false;
    bool again = false;
    {
        // A change of rate waits for the pass under way, so that the bytes
        // written after it go out at the new rate; what the driver heard
        // before the new rate was applied is dropped with the old rate.
        std::lock_guard lock(passMutex);
        uint32_t waiting = 0;
        uint32_t toSend = 0;
        uint32_t events = 0;
        if (api.driver.FT_GetStatus(api.handle, &waiting, &toSend, &events) != FT_OK) {
            raised = IoFailure;
        } else {
            // A failed change is tried again on the next pass.
            const uint32_t requested = requestedBaudRate.load();
            if (requested != baudRate.load() && api.driver.FT_SetBaudRate(api.handle, requested) == FT_OK) {
                baudRate.store(requested);
                api.driver.FT_Purge(api.handle, FT_PURGE_RX);
                waiting = 0;
            }
            arrived = receiveBytes(waiting, raised);
            raised |= transmitBytes();
            again = requestedBaudRate.load() != baudRate.load() || transmit.count() > 0;
        }
    }
    again = again || (raised & (IoFailure | ReceiveOverflow)) != 0;
    // Outside the lock: a handler may well change the rate.
    for (const ErrorFlag flag : {ReceiveOverflow, IoFailure, WriteFailure}) {
        if (raised & flag)
            q->setErrorFlag(flag);
    }
    if (arrived)
        q->emitEvent(DataArrived);
    return again;
}

// Bytes that do not fit stay in the driver until the owner has read some.
bool FtdiDevice::Private::receiveBytes(uint32_t waiting, uint32_t &raised)
{
    uint32_t arrived = 0;
    while (waiting > 0) {
        const auto [area, room] = receive.writeArea(waiting);
        if (room == 0) {
            raised |= ReceiveOverflow;
            break;
        }
        uint32_t got = 0;
        if (api.driver.FT_Read(api.handle, area, room, &got) != FT_OK) {
            raised |= IoFailure;
            break;
        }
        // A driver that returns nothing, or claims more than it was given
        // room for, ends this pass's reading.
        got = std::min(got, room);
        receive.commit(got);
        arrived += got;
        if (got == 0)
            break;
        waiting -= std::min(got, waiting);
    }
    return arrived > 0;
}

uint32_t FtdiDevice::Private::transmitBytes()
{
    for (;;) {
        const auto [area, length] = transmit.readArea();
        if (length == 0)
            return 0;
        uint32_t sent = 0;
        if (api.driver.FT_Write(api.handle, area, length, &sent) != FT_OK)
            return WriteFailure;
        transmit.skip(sent);
        if (sent == 0)
            return 0;
    }
}

FtdiDevice::FtdiDevice(int index)
    : d(std::make_unique<Private>(this, index))
{
    d->resetRings();
}

FtdiDevice::~FtdiDevice()
{
    close();
}

int FtdiDevice::deviceList(std::list<DeviceInfo> *list)
{
    if (list)
        list->clear();
    platform::FtdiDriver driver;
    uint32_t count = 0;
    if (!driver.isLoaded() || driver.FT_CreateDeviceInfoList(&count) != FT_OK)
        return 0;
    if (!list || count == 0)
        return int(count);
    std::vector<FtDeviceListInfoNode> nodes(count);
    uint32_t listed = count;
    if (driver.FT_GetDeviceInfoList(nodes.data(), &listed) != FT_OK)
        return 0;
    nodes.resize(std::min(listed, count));
    int index = 0;
    for (const FtDeviceListInfoNode &node : nodes) {
        DeviceInfo info;
        info.index = index++;
        info.opened = node.flags & FT_FLAGS_OPENED;
        info.highSpeed = node.flags & FT_FLAGS_HISPEED;
        info.vendorId = uint16_t(node.id >> 16);
        info.productId = uint16_t(node.id & 0xFFFF);
        info.id = node.id;
        info.locationId = node.locId;
        info.handle = node.handle;
        info.serialNumber = fieldText(node.serialNumber, sizeof node.serialNumber);
        info.description = fieldText(node.description, sizeof node.description);
        list->push_back(std::move(info));
    }
    return int(count);
}

bool FtdiDevice::openBySerial(const DeviceInfo &info)
{
    close();
    d->openMode = openBySerialNumber;
    d->serialNumber = info.serialNumber;
    return open();
}

bool FtdiDevice::setBaudRate(uint32_t rate)
{
    if (!isOpen())
        return false;
    {
        std::lock_guard lock(d->passMutex);
        d->requestedBaudRate.store(rate);
    }
    d->api.event.post();
    return true;
}

uint32_t FtdiDevice::baudRate() const
{
    return d->baudRate.load();
}

bool FtdiDevice::open()
{
    if (isOpen())
        return true;
    D2xxApi &api = d->api;
    if (!api.driver.isLoaded()) {
        debugTrace(nullptr, "FTDI: no driver library: " + api.driver.errorText());
        return false;
    }
    const FtStatus opened =
        d->openMode == openBySerialNumber
            ? api.driver.FT_OpenEx(d->serialNumber.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &api.handle)
            : api.driver.FT_Open(d->index, &api.handle);
    if (opened != FT_OK)
        return false;
    if (!d->setUpPort()) {
        // The driver would otherwise keep the device open for nobody.
        api.driver.FT_Close(api.handle);
        api.handle = nullptr;
        return false;
    }
    // Bytes and rate requests of an earlier session do not belong to this one.
    d->resetRings();
    d->requestedBaudRate.store(d->baudRate.load());
    // Open before the thread runs, so that its first arrival is reported.
    setOpen(true);
    try {
        d->start(false);
    } catch (...) {
        setOpen(false);
        api.driver.FT_Close(api.handle);
        api.handle = nullptr;
        throw;
    }
    return isOpen();
}

bool FtdiDevice::close()
{
    if (isOpen()) {
        d->api.event.post();
        d->stop();
        d->api.driver.FT_Close(d->api.handle);
        d->api.handle = nullptr;
        setOpen(false);
    }
    return true;
}

uint32_t FtdiDevice::bytesAvailable() const
{
    return d->receive.count();
}

uint32_t FtdiDevice::read(uint8_t *dest, uint32_t max)
{
    return d->receive.get(dest, max);
}

uint32_t FtdiDevice::writeSpace() const
{
    return d->transmit.space();
}

uint32_t FtdiDevice::write(const uint8_t *bytes, uint32_t count)
{
    const uint32_t accepted = d->transmit.put(bytes, count);
    if (accepted > 0)
        d->api.event.post();
    return accepted;
}

} // namespace vn

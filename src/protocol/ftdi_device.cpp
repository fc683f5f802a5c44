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
// The adapter is given the ring's bytes in pieces of about this much line
// time, the next once it holds less than one: the pass reads between them,
// and what the program has written but the line not yet taken stays known.
constexpr std::chrono::milliseconds pieceTime{10};
constexpr uint32_t smallestPiece = 64;
// An adapter that still says it holds bytes this long after the line should
// have taken them is not draining: the next write or arrival looks again.
constexpr std::chrono::seconds stalledAdapter{1};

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
    // When the line will have taken what the adapter was given (nanoseconds
    // of the steady clock), and what the adapter last said it holds.
    std::atomic<int64_t> lineFreeAt{0};
    std::atomic<uint32_t> adapterHeld{0};
    // When the adapter last answered: what it held is known as of then, and
    // what the line took after it is not (a cable pulled meanwhile took it).
    std::atomic<int64_t> seenAt{0};
    // Set once the adapter failed: what it held when last seen never leaves.
    std::atomic<bool> gone{false};

    uint32_t bytesPerSecond() const { return std::max<uint32_t>(baudRate.load() / 10, 1); }
    // What the adapter still holds by the line's pace, or by its own word
    // when that is more.
    uint32_t adapterBacklog(std::chrono::steady_clock::time_point now) const;
    std::chrono::steady_clock::time_point lastSeen() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(seenAt.load()));
    }

protected:
    void threadBody() override;
    const char *threadName() const override { return "ftdi"; }

private:
    // True when the pass left something for the next one; due: when the
    // adapter can take the next piece of the ring, if it holds any.
    bool pass(threadwrapper::WakeUp::Clock::time_point &due);
    // Both report the error flags they met in raised, or return them.
    bool receiveBytes(uint32_t waiting, uint32_t &raised);
    uint32_t transmitBytes(uint32_t adapterHolds, threadwrapper::WakeUp::Clock::time_point &due);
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
    lineFreeAt.store(0);
    adapterHeld.store(0);
    seenAt.store(0);
    gone.store(false);
    receive.init(receiveStorage.data(), ringSize);
    transmit.init(transmitStorage.data(), ringSize);
}

// A driver that signals arrivals wakes the thread for them, as writes,
// changes of rate and close do: until then it sleeps without a limit. Only a
// driver that cannot tell, or a pass that left work undone, makes it look
// again after passInterval.
void FtdiDevice::Private::threadBody()
{
    using Clock = threadwrapper::WakeUp::Clock;
    bool again = true;
    Clock::time_point due = Clock::time_point::max();
    for (;;) {
        if (again || api.notifier.signalsArrivals == 0)
            due = std::min(due, Clock::now() + passInterval);
        api.event.waitUntil(*this, due);
        checkRunState();
        due = Clock::time_point::max();
        again = pass(due);
    }
}

uint32_t FtdiDevice::Private::adapterBacklog(std::chrono::steady_clock::time_point now) const
{
    const auto left = std::chrono::nanoseconds(lineFreeAt.load()) - now.time_since_epoch();
    const uint64_t paced =
        left.count() <= 0 ? 0 : uint64_t(left.count()) * bytesPerSecond() / 1'000'000'000u + 1;
    return uint32_t(std::max<uint64_t>(std::min<uint64_t>(paced, UINT32_MAX), adapterHeld.load()));
}

bool FtdiDevice::Private::pass(threadwrapper::WakeUp::Clock::time_point &due)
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
            adapterHeld.store(toSend);
            seenAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
            raised |= transmitBytes(toSend, due);
            // Bytes the driver would not take are offered again.
            again = requestedBaudRate.load() != baudRate.load() ||
                    (transmit.count() > 0 && due == threadwrapper::WakeUp::Clock::time_point::max());
        }
    }
    // What the adapter held when it failed never leaves.
    if ((raised & (IoFailure | WriteFailure)) != 0 && !gone.load()) {
        adapterHeld.store(adapterBacklog(lastSeen()));
        gone.store(true);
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

// One piece, once the adapter holds less than one: a driver's write takes
// as long as the line needs for it, and nothing is read meanwhile.
uint32_t FtdiDevice::Private::transmitBytes(uint32_t adapterHolds,
                                            threadwrapper::WakeUp::Clock::time_point &due)
{
    using Clock = threadwrapper::WakeUp::Clock;
    const uint32_t rate = bytesPerSecond();
    const uint32_t piece =
        std::max<uint32_t>(smallestPiece, uint32_t(uint64_t(rate) * pieceTime.count() / 1000));
    const auto lineFree = [&] {
        return Clock::time_point(
            std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(lineFreeAt.load())));
    };
    const auto pieceDue = [&](Clock::time_point now) { return std::max(now, lineFree() - pieceTime); };
    Clock::time_point now = Clock::now();
    if (transmit.count() == 0) {
        // Looked at once more when the line should be done, so that what it
        // took is known; again only while the adapter says it still holds
        // bytes, when the line should have taken those.
        if (lineFree() > now) {
            due = std::min(due, lineFree() + std::chrono::milliseconds(1));
        } else if (adapterHolds > 0 && lineFree() > now - stalledAdapter) {
            const auto drain = std::chrono::nanoseconds(int64_t(adapterHolds) * 1'000'000'000 / rate);
            due = std::min(due, now + std::max<Clock::duration>(drain, std::chrono::milliseconds(1)));
        }
        return 0;
    }
    if (std::max(adapterHolds, adapterBacklog(now)) >= piece) {
        // Looked at again when the line should have taken it, or sooner
        // should the adapter say so at another pass.
        due = std::min(due, std::max(pieceDue(now), now + std::chrono::milliseconds(1)));
        return 0;
    }
    uint32_t left = piece;
    while (left > 0) {
        const auto [area, length] = transmit.readArea();
        if (length == 0)
            break;
        uint32_t sent = 0;
        if (api.driver.FT_Write(api.handle, area, std::min(length, left), &sent) != FT_OK)
            return WriteFailure;
        sent = std::min(sent, std::min(length, left));
        if (sent == 0)
            break;
        // On the line's clock before it leaves the ring: the bytes are never
        // missing from what is unsent.
        now = Clock::now();
        const int64_t start =
            std::max<int64_t>(lineFreeAt.load(), std::chrono::nanoseconds(now.time_since_epoch()).count());
        lineFreeAt.store(start + int64_t(sent) * 1'000'000'000 / rate);
        transmit.skip(sent);
        left -= sent;
    }
    now = Clock::now();
    if (transmit.count() > 0)
        due = std::min(due, std::max(pieceDue(now), now + std::chrono::milliseconds(1)));
    else
        due = std::min(due, std::max(lineFree(), now) + std::chrono::milliseconds(1));
    return 0;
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

uint32_t FtdiDevice::unsentBytes() const
{
    const uint32_t held = d->gone.load() ? d->adapterHeld.load() : d->adapterBacklog(d->lastSeen());
    return d->transmit.count() + held;
}

// Whole or not at all: a frame cut at the ring's end would reach the device
// as garbage.
uint32_t FtdiDevice::write(const uint8_t *bytes, uint32_t count)
{
    if (count > d->transmit.space())
        return 0;
    const uint32_t accepted = d->transmit.put(bytes, count);
    if (accepted > 0)
        d->api.event.post();
    return accepted;
}

} // namespace vn

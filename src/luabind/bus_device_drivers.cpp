/*
 * Links the MOST, A2B, CAN and UDS device objects to the script libraries. Incoming traffic
 * arrives in batches; the callback made by subscribe sorts each entry into a lost link, a failed
 * send, an event or a message and calls the matching method of the driver, which calls the
 * script's handler under handlerMutex. Outgoing records are queued under the owner number of the
 * run, and by that number later failures are matched to the run and its unsent records are dropped
 * in close. Without a device or endpoint, sends return NoDevice and requests give a failed or
 * default answer.
 */
#include "luabind/bus_device_drivers.h"

#include "protocol/vnp_types.h"

#include <algorithm>
#include <thread>
#include <variant>

using namespace vndsp::connect;

namespace vnluabind {

namespace {

// A driver made for the modules: deleted with deleteLater, so its Qt
// connections end on the thread they live on whichever thread drops it.
template <class Driver, class Device> std::shared_ptr<Driver> createDriver(Device *device)
{
    // deleteLater takes effect in the event loop of the driver's thread, so the object can outlive
    // its last shared pointer for a while.
    return std::shared_ptr<Driver>(new Driver(device), [](Driver *driver) { driver->deleteLater(); });
}

// Calls the handler under the lock that its setter takes.
template <class Handler, class... Args>
void callLocked(std::mutex &mutex, const Handler &handler, Args &&...args)
{
    // The lock is held for the whole call. Once a setter returns, the handler it replaced is no
    // longer running, and a handler must not call a setter of the same driver, since std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard guard(mutex);
    // With no handler set, the event is dropped without a word.
    if (handler)
        handler(std::forward<Args>(args)...);
}

// Two enums share the name SendResult: the parameter is the connection's, the result is the one of
// this namespace. A value outside the three cases also ends as QueueFull.
SendResult sendResult(vndsp::connect::SendResult result)
{
    switch (result) {
    case vndsp::connect::SendResult::Queued:
        return SendResult::Sent;
    case vndsp::connect::SendResult::NoDevice:
        return SendResult::NoDevice;
    case vndsp::connect::SendResult::QueueFull:
        break;
    }
    return SendResult::QueueFull;
}

// The device's traffic in batches, handed to the driver record by record.
template <class Driver, class Device>
auto subscribe(Driver *driver, Device *device, std::atomic<uint64_t> &dropped)
{
    // The callback keeps a raw driver pointer and a reference to the driver's counter, so the
    // subscription must not outlast the driver.
    return device->trafficFeed().subscribe(
        [driver, &dropped](auto &&batch) {
            dropped += batch.dropped;
            for (auto &entry : batch.entries) {
                // The tests run from the special entries to the plain one, and each match ends
                // with continue, so an entry reaches one method of the driver at most.
                if (entry.linkLost) {
                    // Each run hears of its own sends; the log counts all.
                    driver->onLinkLost(ownSendsLost(entry, driver->owner()));
                    continue;
                }
                // Decided at compile time: the block exists only for drivers with an onSendFailed
                // that fits the entry, as A2B and UDS have. For the others the failure field need
                // not even exist.
                if constexpr (requires { driver->onSendFailed(entry.failure); }) {
                    if (entry.failure != 0) {
                        // Another run's send, or one from the page.
                        if (entry.owner == driver->owner())
                            driver->onSendFailed(entry.failure);
                        // This stands outside the owner test on purpose of order: a failure that
                        // belongs to another run is skipped too and must not fall through to
                        // onMessage.
                        continue;
                    }
                }
                if constexpr (requires { driver->onEvent(entry.kind, entry.data); }) {
                    if (entry.isEvent) {
                        // Moving the data out is possible because the entry is not used again
                        // after this.
                        driver->onEvent(entry.kind, std::move(entry.data));
                        continue;
                    }
                }
                driver->onMessage(entry.message);
            }
        },
        DeliverySpacing, DeliveryBound);
}

// The endpoint's word on a failed send (only refusals and time-outs reach
// the drivers; sends the link took are told with the loss).
SendFailure sendFailure(int how)
{
    // Every code other than VNP_BUS_REFUSED counts as unanswered.
    return how == VNP_BUS_REFUSED ? SendFailure::Refused : SendFailure::Unanswered;
}

// Queues the record as the run's, through the device object's endpoint.
template <class Device, class Record>
SendResult sendOwned(Device *device, RunSends &run, const Record &record)
{
    auto *endpoint = device ? device->endpoint() : nullptr;
    if (!endpoint)
        return SendResult::NoDevice;
    // The run supplies the owner number, and the endpoint stores the record under it. The same
    // number lets subscribe recognise the run's failures and endRun find what is still queued.
    return run.send([&](quint64 owner) { return sendResult(endpoint->trySend(record, owner)); });
}

// Ends the run: what it queued and has not left goes, counted in the log.
template <class Device> void endRun(Device *device, RunSends &run)
{
    auto *endpoint = device ? device->endpoint() : nullptr;
    // With no endpoint there is no queue to clear, so the count is zero.
    run.end([&](quint64 owner) { return endpoint ? endpoint->dropOwned(owner) : std::size_t{0}; },
            [&](std::size_t dropped) { device->markDropped(dropped); });
}

// Gives null when the variant holds another type. Callers test the pointer, so an event whose data
// does not fit its kind is ignored instead of throwing.
template <class Value, class Data> const Value *payload(const Data &data)
{
    return std::get_if<Value>(&data);
}

} // namespace

// --- MOST --------------------------------------------------------------------

QVnpMostDeviceBind::QVnpMostDeviceBind(QVnpMostDevice *device)
    : device(device)
{
    registerBusTypes();
    // A driver without a device is still valid: it never gets a feed, and its methods find no
    // endpoint.
    if (!device)
        return;
    feed = subscribe(this, device, m_dropped);
}

QVnpMostDeviceBind::~QVnpMostDeviceBind() = default;

std::shared_ptr<QVnpMostDeviceBind> QVnpMostDeviceBind::create(QVnpMostDevice *device)
{
    return createDriver<QVnpMostDeviceBind>(device);
}

void QVnpMostDeviceBind::open()
{
    // The endpoint is asked for at each call and not kept, so the call acts on what the device has
    // at that moment. Without one, nothing happens and the caller is not told.
    if (QVnpMost *endpoint = device ? device->endpoint() : nullptr)
        endpoint->open();
}

SendResult QVnpMostDeviceBind::sendMessage(const MostMsgStruct &message)
{
    return sendOwned(device, run, message);
}

void QVnpMostDeviceBind::setEventHandler(EventHandler handler)
{
    std::lock_guard guard(handlerMutex);
    eventHandler = std::move(handler);
}

void QVnpMostDeviceBind::setMessageHandler(MessageHandler handler)
{
    std::lock_guard guard(handlerMutex);
    messageHandler = std::move(handler);
}

void QVnpMostDeviceBind::close()
{
    // Only this run's queued records are dropped. The endpoint itself stays open, as other runs
    // and the page may send through it.
    endRun(device, run);
}

void QVnpMostDeviceBind::setLinkLostHandler(LinkLostHandler handler)
{
    std::lock_guard guard(handlerMutex);
    linkLostHandler = std::move(handler);
}

// The handler is called for each lost link, even when the run lost no sends and the count is zero.
void QVnpMostDeviceBind::onLinkLost(uint64_t sendsLost)
{
    callLocked(handlerMutex, linkLostHandler, sendsLost);
}

most::MostStatus QVnpMostDeviceBind::status()
{
    return {};
}

void QVnpMostDeviceBind::setMode(bool) {}

bool QVnpMostDeviceBind::isMaster()
{
    return false;
}

void QVnpMostDeviceBind::onEvent(QVnpMostEvent kind, QVnpMostEventData data)
{
    const int k = kind;
    // Kinds 0 and 1 carry a message and go to the message handler; a null message is ignored.
    // Kinds 3 to 5 carry values for the event handler: kind 3 with the value 2 arrives as (3, 2,
    // 0), and only kind 5 fills the last place. Kinds 2 and 6 to 8 have no data and pass zeros.
    // Other kinds are dropped.
    if (k == 0 || k == 1) {
        if (const auto *message = payload<std::shared_ptr<MostMsgStruct>>(data); message && *message)
            callLocked(handlerMutex, messageHandler, message->get());
    } else if (k == 3) {
        if (const auto *npr = payload<Npr>(data))
            callLocked(handlerMutex, eventHandler, kind, npr->value, 0);
    } else if (k == 4) {
        if (const auto *mpr = payload<Mpr>(data))
            callLocked(handlerMutex, eventHandler, kind, mpr->value, 0);
    } else if (k == 5) {
        if (const auto *delayed = payload<MprDelayed>(data))
            callLocked(handlerMutex, eventHandler, kind, delayed->value, delayed->second);
    } else if (k == 2 || (k >= 6 && k <= 8)) {
        callLocked(handlerMutex, eventHandler, kind, 0, 0);
    }
}

void QVnpMostDeviceBind::onMessage(QVnpMostMsg message)
{
    // The pointer leads to this method's own parameter, so a handler must copy whatever it needs
    // after it returns.
    callLocked(handlerMutex, messageHandler, &message);
}

// --- A2B ---------------------------------------------------------------------

QVnpA2bDeviceBind::QVnpA2bDeviceBind(QVnpA2bDevice *device)
    : device(device)
{
    registerBusTypes();
    if (!device)
        return;
    feed = subscribe(this, device, m_dropped);
}

QVnpA2bDeviceBind::~QVnpA2bDeviceBind() = default;

std::shared_ptr<QVnpA2bDeviceBind> QVnpA2bDeviceBind::create(QVnpA2bDevice *device)
{
    return createDriver<QVnpA2bDeviceBind>(device);
}

SendResult QVnpA2bDeviceBind::sendMessage(const A2bMsgStruct &message)
{
    return sendOwned(device, run, message);
}

std::future<a2b::A2bLibDriver::I2cResult>
QVnpA2bDeviceBind::i2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data, int readLength)
{
    // This future is ready at once with the result -1, so a caller that waits for it does not
    // hang. It serves both the missing device and the run's fallback.
    const auto none = [] { return readyFuture<I2cResult>({-1, {}}); };
    if (!device)
        return none();
    // The run's own request: dropped with the run's end if it has not left.
    return run.request([&](quint64 owner) { return device->a2bI2c(address, value, data, readLength, owner); },
                       none);
}

std::shared_ptr<vn::EventCount> QVnpA2bDeviceBind::requestsEnded()
{
    // Has to be the same endpoint that ends the jobs, since a waiter on another count would not be
    // woken when its request ends.
    if (QVnpA2b *endpoint = device ? device->endpoint() : nullptr)
        return endpoint->jobsEnded();
    // Without an endpoint every request is failed when returned.
    return std::make_shared<vn::EventCount>();
}

void QVnpA2bDeviceBind::setEventHandler(EventHandler handler)
{
    std::lock_guard guard(handlerMutex);
    eventHandler = std::move(handler);
}

void QVnpA2bDeviceBind::setMessageHandler(MessageHandler handler)
{
    std::lock_guard guard(handlerMutex);
    messageHandler = std::move(handler);
}

void QVnpA2bDeviceBind::close()
{
    endRun(device, run);
}

void QVnpA2bDeviceBind::setLinkLostHandler(LinkLostHandler handler)
{
    std::lock_guard guard(handlerMutex);
    linkLostHandler = std::move(handler);
}

void QVnpA2bDeviceBind::onLinkLost(uint64_t sendsLost)
{
    callLocked(handlerMutex, linkLostHandler, sendsLost);
}

void QVnpA2bDeviceBind::setSendFailedHandler(SendFailedHandler handler)
{
    std::lock_guard guard(handlerMutex);
    sendFailedHandler = std::move(handler);
}

void QVnpA2bDeviceBind::onSendFailed(int how)
{
    // Only failures of this run's own sends get here, because subscribe has compared the owner
    // before the call.
    callLocked(handlerMutex, sendFailedHandler, sendFailure(how));
}

void QVnpA2bDeviceBind::setStatusWait(std::chrono::milliseconds wait)
{
    // status reads this once when it works out its deadline, so a change applies to the next query
    // and not to one already waiting.
    statusWaitMs = wait.count();
}

// The wait is bounded like other device jobs and ends at once on the
// caller's stop request.
a2b::A2bStatus QVnpA2bDeviceBind::status(A2bEventType kind, std::stop_token stop)
{
    QVnpA2b *endpoint = device ? device->endpoint() : nullptr;
    // A missing endpoint, a time-out, a stop and a failed job all return the same default status,
    // so the caller cannot tell them apart.
    if (!endpoint)
        return {};
    auto answer = endpoint->getA2bStatus(kind);
    // The deadline is fixed once, on the steady clock, so a change of the system time neither
    // stretches nor cuts the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(statusWaitMs.load());
    if (!awaitJob(*endpoint->jobsEnded(), answer, end, std::move(stop)))
        return {};
    try {
        const auto [result, flag, byteValue, wordValue] = answer.get();
        // A negative result marks a failed job, whose other three values are not passed on.
        if (result < 0)
            return {};
        return {flag, byteValue, wordValue};
    } catch (const std::future_error &) {
        return {};
    }
}

void QVnpA2bDeviceBind::setParam(int parameter, bool value)
{
    // The future of the request is not kept, so the caller does not learn the outcome. The
    // parameter is queued under the run's owner number, like its sends.
    if (QVnpA2b *endpoint = device ? device->endpoint() : nullptr)
        run.request([&](quint64 owner) { return endpoint->queueParam(owner, parameter, value ? 1 : 0); },
                    [] { return readyFuture(-1); });
}

void QVnpA2bDeviceBind::onEvent(QVnpA2bEvent kind, QVnpA2bEventData data)
{
    switch (static_cast<int>(kind)) {
    case 0:
        // The variant may hold another type and the shared pointer in it may be null, so both are
        // tested before the message is used.
        if (const auto *message = payload<std::shared_ptr<A2bMsgStruct>>(data); message && *message)
            callLocked(handlerMutex, messageHandler, message->get());
        break;
    case 1:
    case 2:
        // These two kinds have no data; the kind itself is the whole news.
        callLocked(handlerMutex, eventHandler, kind, 0, 0);
        break;
    case 3:
        if (const auto *discovery = payload<Discovery>(data))
            callLocked(handlerMutex, eventHandler, kind, discovery->success, discovery->nodes);
        break;
    case 4:
        // The code comes first and the location second, cut to its low 8 bits.
        if (const auto *fault = payload<PowerDiag>(data))
            callLocked(handlerMutex, eventHandler, kind, fault->code, static_cast<uint8_t>(fault->location));
        break;
    case 5:
        // Here the location takes the first place, unlike in a power fault, and the second is
        // zero.
        if (const auto *drop = payload<BusDrop>(data))
            callLocked(handlerMutex, eventHandler, kind, static_cast<uint8_t>(drop->location), 0);
        break;
    default:
        break;
    }
}

void QVnpA2bDeviceBind::onMessage(QVnpA2bMsg message)
{
    callLocked(handlerMutex, messageHandler, &message);
}

// --- CAN ---------------------------------------------------------------------

QVnpCanDeviceBind::QVnpCanDeviceBind(QVnpCanDevice *device)
    : device(device)
{
    registerBusTypes();
    if (!device)
        return;
    feed = subscribe(this, device, m_dropped);
}

QVnpCanDeviceBind::~QVnpCanDeviceBind() = default;

std::shared_ptr<QVnpCanDeviceBind> QVnpCanDeviceBind::create(QVnpCanDevice *device)
{
    return createDriver<QVnpCanDeviceBind>(device);
}

void QVnpCanDeviceBind::open(int bitRate)
{
    if (QVnpCan *endpoint = device ? device->endpoint() : nullptr)
        endpoint->open(bitRate);
}

SendResult QVnpCanDeviceBind::sendMessage(const CanFrameStruct &frame)
{
    return sendOwned(device, run, frame);
}

void QVnpCanDeviceBind::setParam(int parameter, bool value)
{
    // Goes straight to the endpoint without an owner number, unlike the A2B parameter, so the end
    // of the run does not take it back.
    if (QVnpCan *endpoint = device ? device->endpoint() : nullptr)
        endpoint->setParam(parameter, value ? 1 : 0);
}

void QVnpCanDeviceBind::setEventHandler(EventHandler handler)
{
    std::lock_guard guard(handlerMutex);
    eventHandler = std::move(handler);
}

void QVnpCanDeviceBind::setMessageHandler(MessageHandler handler)
{
    std::lock_guard guard(handlerMutex);
    messageHandler = std::move(handler);
}

void QVnpCanDeviceBind::close()
{
    endRun(device, run);
}

void QVnpCanDeviceBind::setLinkLostHandler(LinkLostHandler handler)
{
    std::lock_guard guard(handlerMutex);
    linkLostHandler = std::move(handler);
}

void QVnpCanDeviceBind::onLinkLost(uint64_t sendsLost)
{
    callLocked(handlerMutex, linkLostHandler, sendsLost);
}

// Received frames come as events of kind 1 (the device object never emits
// single frames): they go to the message handler, or scripts would never
// see a frame.
void QVnpCanDeviceBind::onEvent(QVnpCanEvent kind, QVnpCanEventData data)
{
    // Kind 0 is the only one that reaches the event handler, without data. Kinds other than this
    // and CanEventReceive are dropped.
    if (kind == 0) {
        callLocked(handlerMutex, eventHandler, kind, 0, 0);
    } else if (kind == CanEventReceive) {
        if (const auto *frame = payload<std::shared_ptr<CanFrameStruct>>(data); frame && *frame)
            callLocked(handlerMutex, messageHandler, frame->get());
    }
}

// The callback in subscribe calls onMessage for every driver type, so this method has to exist
// although frames come in through onEvent.
void QVnpCanDeviceBind::onMessage(QVnpCanFrame frame)
{
    callLocked(handlerMutex, messageHandler, &frame);
}

// --- UDS ---------------------------------------------------------------------

QVnpUdsDeviceBind::QVnpUdsDeviceBind(QVnpUdsDevice *device)
    : device(device)
{
    registerBusTypes();
    // The UDS driver defines no onEvent here, so an entry that is neither a lost link nor a failed
    // send goes to onMessage.
    if (device)
        feed = subscribe(this, device, m_dropped);
}

QVnpUdsDeviceBind::~QVnpUdsDeviceBind() = default;

std::shared_ptr<QVnpUdsDeviceBind> QVnpUdsDeviceBind::create(QVnpUdsDevice *device)
{
    return createDriver<QVnpUdsDeviceBind>(device);
}

SendResult QVnpUdsDeviceBind::sendMessage(const UdsMsgStruct &message)
{
    return sendOwned(device, run, message);
}

void QVnpUdsDeviceBind::setMessageHandler(MessageHandler handler)
{
    std::lock_guard guard(handlerMutex);
    messageHandler = std::move(handler);
}

void QVnpUdsDeviceBind::close()
{
    // As for the other buses, this clears the run's own unsent records and leaves the endpoint as
    // it is.
    endRun(device, run);
}

void QVnpUdsDeviceBind::setLinkLostHandler(LinkLostHandler handler)
{
    std::lock_guard guard(handlerMutex);
    linkLostHandler = std::move(handler);
}

void QVnpUdsDeviceBind::onLinkLost(uint64_t sendsLost)
{
    callLocked(handlerMutex, linkLostHandler, sendsLost);
}

void QVnpUdsDeviceBind::setSendFailedHandler(SendFailedHandler handler)
{
    std::lock_guard guard(handlerMutex);
    sendFailedHandler = std::move(handler);
}

void QVnpUdsDeviceBind::onSendFailed(int how)
{
    // The raw code is turned into Refused or Unanswered before the handler sees it, so scripts do
    // not depend on the protocol's numbers.
    callLocked(handlerMutex, sendFailedHandler, sendFailure(how));
}

void QVnpUdsDeviceBind::onMessage(QVnpUdsMsg message)
{
    // The message lives only until this call returns; a handler that keeps the pointer would be
    // left with a dangling one.
    callLocked(handlerMutex, messageHandler, &message);
}

} // namespace vnluabind

/*
 * Passes each bus's callbacks on to up to three outlets: the log source the windows read, the
 * traffic feed the script drivers read, and a Qt signal. Each handler fills its feeds before it
 * emits, so a directly connected slot finds the entry already pushed. Messages and log records
 * arrive through separate handlers: onLog never touches the traffic feed, and the message handlers
 * never touch the log. Failed sends on UDS and A2B come back from the endpoint through a direct
 * connection and join the same two feeds.
 */
#include "connect/bus_devices.h"

#include "protocol/vnp_types.h"

#include <QMetaType>

namespace vndsp::connect {

namespace {

// Entry is deduced from the feed alone, since decltype makes the second parameter non-deduced. The
// fields left at their defaults (isEvent false, failure 0) are what mark the entry as a message.
template <typename Entry> void pushMessage(LogFeed<Entry> &feed, const decltype(Entry::message) &message)
{
    feed.push([&] {
        Entry entry;
        entry.message = message;
        return entry;
    });
}

template <typename Entry, typename Kind, typename Data>
void pushEvent(LogFeed<Entry> &feed, Kind kind, const Data &data)
{
    // The builder captures by reference, so it is valid only while this call runs.
    feed.push([&] {
        Entry entry;
        entry.isEvent = true;
        entry.kind = kind;
        entry.data = data;
        return entry;
    });
}

// The endpoint tells the device of each failed send, on the endpoint's thread.
template <typename Device> void hearFailedSends(Device *device, QVnpBusEndpoint *endpoint)
{
    // A null endpoint connects nothing. The direct connection runs markSendFailed inside the emit,
    // so the failure enters the feeds before the endpoint goes on.
    if (endpoint)
        QObject::connect(endpoint, &QVnpBusEndpoint::sendFailed, device, &Device::markSendFailed,
                         Qt::DirectConnection);
}

template <typename LogEntry, typename TrafficEntry>
void noteSendFailed(BusLogSource<LogEntry> &log, LogFeed<TrafficEntry> &traffic, int how, quint64 owner)
{
    // A late answer is the log's to show; a script heard the answer itself
    // and was told of the wait's end before.
    if (how == VNP_BUS_LATE)
        log.sendFailed(how);
    // A late answer stops here with its one log row. A refused or unanswered send passes and gives
    // one log row and one traffic entry; any other value gives neither.
    if (how != VNP_BUS_REFUSED && how != VNP_BUS_UNANSWERED)
        return;
    log.sendFailed(how);
    pushSendFailed(traffic, how, owner);
}

} // namespace

// ---- MOST ----

QVnpMostDevice::QVnpMostDevice(QObject *parent)
    : QObject(parent)
{}

void QVnpMostDevice::setEndpoint(QVnpMost *endpoint)
{
    m_endpoint = endpoint;
}

void QVnpMostDevice::onEvent(MostEventType kind, QVnpMostEventData data)
{
    // These kinds never become events. If the payload holds another alternative or a null pointer,
    // the call ends without an entry or a signal.
    if (kind == MostEventReceive || kind == MostEventTransmit) {
        if (const auto record = std::get_if<std::shared_ptr<MostMsgStruct>>(&data); record && *record) {
            pushMessage(m_traffic, **record);
            emit onQVnpMostMessage(**record);
        }
        return;
    }
    m_log.event(kind, data);
    pushEvent(m_traffic, kind, data);
    // The move must come last, as the log and the traffic feed read data first.
    emit onQVnpMostEvent(kind, std::move(data));
}

void QVnpMostDevice::onLog(std::shared_ptr<MostMsgStruct> message, uint8_t rx)
{
    if (!message)
        return;
    // A nonzero rx also refreshes the time by which linkLost judges recent traffic; a sent message
    // (rx 0) leaves it alone.
    m_log.message(*message, rx);
    emit onQVnpMostLog(*message, rx);
}

// ---- UDS ----

QVnpUdsDevice::QVnpUdsDevice(QObject *parent)
    : QObject(parent)
{}

void QVnpUdsDevice::setEndpoint(QVnpUds *endpoint)
{
    m_endpoint = endpoint;
    hearFailedSends(this, endpoint);
}

void QVnpUdsDevice::markSendFailed(int how, quint64 owner)
{
    noteSendFailed(m_log, m_traffic, how, owner);
}

void QVnpUdsDevice::onMessage(const UdsMsgStruct *message)
{
    if (!message)
        return;
    pushMessage(m_traffic, *message);
    emit onQVnpUdsMsg(*message);
}

void QVnpUdsDevice::onLog(const UdsMsgStruct *message, uint8_t rx)
{
    if (!message)
        return;
    m_log.message(*message, rx);
    emit onQvnpUdsLog(*message, rx);
}

// ---- A2B ----

QVnpA2bDevice::QVnpA2bDevice(QObject *parent)
    : QObject(parent)
{}

void QVnpA2bDevice::setEndpoint(QVnpA2b *endpoint)
{
    m_endpoint = endpoint;
    hearFailedSends(this, endpoint);
}

void QVnpA2bDevice::markSendFailed(int how, quint64 owner)
{
    noteSendFailed(m_log, m_traffic, how, owner);
}

void QVnpA2bDevice::onEvent(A2bEventType kind, QVnpA2bEventData data)
{
    // Only the receive kind carries a message here, while MOST treats its transmit kind as one
    // too.
    if (kind == A2bEventReceive) {
        if (const auto record = std::get_if<std::shared_ptr<A2bMsgStruct>>(&data); record && *record) {
            pushMessage(m_traffic, **record);
            emit onQVnpA2bMessage(**record);
        }
        return;
    }
    m_log.event(kind, data);
    pushEvent(m_traffic, kind, data);
    emit onQVnpA2bEvent(kind, std::move(data));
}

void QVnpA2bDevice::onLog(std::shared_ptr<A2bMsgStruct> message, uint8_t rx)
{
    if (!message)
        return;
    m_log.message(*message, rx);
    emit onQvnpA2bLog(*message, rx);
}

std::future<QVnpA2bDevice::I2cResult> QVnpA2bDevice::a2bI2c(uint16_t address, uint8_t value,
                                                            const std::vector<uint8_t> &data, int readLength,
                                                            quint64 owner)
{
    if (m_endpoint)
        return m_endpoint->queueI2c(owner, address, value, data, readLength);
    // The future is already fulfilled, so a caller that waits on it without an endpoint does not
    // block.
    return readyFuture<I2cResult>({-1, {}});
}

// ---- CAN ----

QVnpCanDevice::QVnpCanDevice(QObject *parent)
    : QObject(parent)
{}

void QVnpCanDevice::setEndpoint(QVnpCan *endpoint)
{
    m_endpoint = endpoint;
}

void QVnpCanDevice::onEvent(CanEventType kind, QVnpCanEventData data)
{
    // CAN events skip the log, whose entry type has no event payload, so they do not count as
    // recent traffic for linkLost either.
    pushEvent(m_traffic, kind, data);
    emit onQVnpCanEvent(kind, std::move(data));
}

void QVnpCanDevice::onLog(std::shared_ptr<CanFrameStruct> frame, uint8_t rx)
{
    if (!frame)
        return;
    m_log.message(*frame, rx);
    emit onQVnpCanLog(*frame, rx);
}

void registerBusTypes()
{
    // Each record under its own name and, where that differs, the name the
    // signals use.
    qRegisterMetaType<MostMsgStruct>("MostMsgStruct");
    // An alias is the same C++ type, but queued connections look up argument types by the name
    // spelled in the signal, so that spelling needs its own registration.
    qRegisterMetaType<MostMsgStruct>("QVnpMostMsg");
    qRegisterMetaType<UdsMsgStruct>("UdsMsgStruct");
    qRegisterMetaType<UdsMsgStruct>("QVnpUdsMsg");
    qRegisterMetaType<A2bMsgStruct>("A2bMsgStruct");
    qRegisterMetaType<A2bMsgStruct>("QVnpA2bMsg");
    qRegisterMetaType<CanFrameStruct>("QVnpCanFrame");
    qRegisterMetaType<MostEventType>("QVnpMostEvent");
    qRegisterMetaType<A2bEventType>("QVnpA2bEvent");
    qRegisterMetaType<CanEventType>("QVnpCanEvent");
    qRegisterMetaType<QVnpMostEventData>("QVnpMostEventData");
    qRegisterMetaType<QVnpA2bEventData>("QVnpA2bEventData");
    qRegisterMetaType<QVnpCanEventData>("QVnpCanEventData");
    // Needed for onQvnpUdsLog, whose rx is a BOOLEAN where the other log signals use int.
    qRegisterMetaType<BOOLEAN>("BOOLEAN");
}

} // namespace vndsp::connect

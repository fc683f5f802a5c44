#include "connect/bus_endpoints.h"

#include "protocol/ring_buffer.h"
#include "protocol/vnp_client.h"

#include <algorithm>
#include <climits>
#include <mutex>

namespace vndsp::connect {

QVnpBusEndpoint::QVnpBusEndpoint(QObject *parent)
    : QObject(parent)
{}

void QVnpBusEndpoint::setVnp(vn::Vnp *vnp)
{
    std::lock_guard lock(m_engineMutex);
    m_vnp = vnp;
    if (vnp)
        installHandler(*vnp);
}

vn::Vnp *QVnpBusEndpoint::vnp() const
{
    std::lock_guard lock(m_engineMutex);
    return m_vnp;
}

// ---- MOST ----

void QVnpMost::setEventCallback(EventCallback callback)
{
    setCallback(m_event, std::move(callback));
}

void QVnpMost::setLogCallback(LogCallback callback)
{
    setCallback(m_log, std::move(callback));
}

void QVnpMost::sendMessage(const MostMsgStruct &message)
{
    if (const LogCallback log = callback(m_log))
        log(std::make_shared<MostMsgStruct>(message), 0);
    enqueue(m_queue, message);
}

std::future<int> QVnpMost::open()
{
    return request<int>([](vn::Vnp &vnp) { return vnp.mostOpen(); }, -1);
}

std::future<int> QVnpMost::close()
{
    return request<int>([](vn::Vnp &vnp) { return vnp.mostClose(); }, -1);
}

int QVnpMost::processQueue()
{
    return drain(m_queue, [](vn::Vnp &vnp, const MostMsgStruct &m) { return vnp.mostMsgSend(m); });
}

void QVnpMost::installHandler(vn::Vnp &vnp)
{
    vnp.setMostHandler([this](MostEventType kind, QVnpMostEventData data) {
        if (kind == MostEventReceive) {
            if (const auto record = recordOf<MostMsgStruct>(data); record) {
                if (const LogCallback log = callback(m_log))
                    log(std::make_shared<MostMsgStruct>(*record), 1);
            }
        }
        if (const EventCallback event = callback(m_event))
            event(kind, std::move(data));
    });
}

// ---- UDS ----

void QVnpUds::setEventCallback(MessageCallback callback)
{
    setCallback(m_message, std::move(callback));
}

void QVnpUds::setLogCallback(LogCallback callback)
{
    setCallback(m_log, std::move(callback));
}

void QVnpUds::sendMessage(const UdsMsgStruct &message)
{
    if (const LogCallback log = callback(m_log))
        log(&message, 0);
    enqueue(m_queue, message);
}

int QVnpUds::processQueue()
{
    return drain(m_queue, [](vn::Vnp &vnp, const UdsMsgStruct &m) { return vnp.udsMsgSend(m); });
}

void QVnpUds::installHandler(vn::Vnp &vnp)
{
    vnp.setUdsHandler([this](const UdsMsgStruct *message) {
        if (!message)
            return;
        if (const LogCallback log = callback(m_log))
            log(message, 1);
        if (const MessageCallback receive = callback(m_message))
            receive(message);
    });
}

// ---- A2B ----

void QVnpA2b::setEventCallback(EventCallback callback)
{
    setCallback(m_event, std::move(callback));
}

void QVnpA2b::setLogCallback(LogCallback callback)
{
    setCallback(m_log, std::move(callback));
}

void QVnpA2b::sendMessage(const A2bMsgStruct &message)
{
    if (const LogCallback log = callback(m_log))
        log(std::make_shared<A2bMsgStruct>(message), 0);
    enqueue(m_queue, message);
}

std::future<int> QVnpA2b::open()
{
    return request<int>([](vn::Vnp &vnp) { return vnp.a2bOpen(); }, -1);
}

std::future<int> QVnpA2b::close()
{
    return request<int>([](vn::Vnp &vnp) { return vnp.a2bClose(); }, -1);
}

std::future<QVnpA2b::I2cResult> QVnpA2b::a2bI2c(uint16_t address, uint8_t value,
                                                const std::vector<uint8_t> &data, int readLength)
{
    return request<I2cResult>([&](vn::Vnp &vnp) { return vnp.a2bI2c(address, value, data, readLength); },
                              I2cResult{-1, {}});
}

int QVnpA2b::processQueue()
{
    return drain(m_queue, [](vn::Vnp &vnp, const A2bMsgStruct &m) { return vnp.a2bMsgSend(m); });
}

void QVnpA2b::installHandler(vn::Vnp &vnp)
{
    vnp.setA2bHandler([this](A2bEventType kind, QVnpA2bEventData data) {
        if (kind == A2bEventReceive) {
            if (const auto record = recordOf<A2bMsgStruct>(data); record) {
                if (const LogCallback log = callback(m_log))
                    log(std::make_shared<A2bMsgStruct>(*record), 1);
            }
        }
        if (const EventCallback event = callback(m_event))
            event(kind, std::move(data));
    });
}

// ---- CAN ----

void QVnpCan::setEventCallback(EventCallback callback)
{
    setCallback(m_event, std::move(callback));
}

void QVnpCan::setLogCallback(LogCallback callback)
{
    setCallback(m_log, std::move(callback));
}

void QVnpCan::sendFrame(const CanFrameStruct &frame)
{
    if (const LogCallback log = callback(m_log))
        log(std::make_shared<CanFrameStruct>(frame), 0);
    enqueue(m_queue, frame);
}

std::future<int> QVnpCan::open(int bitRate)
{
    return request<int>([bitRate](vn::Vnp &vnp) { return vnp.canOpen(bitRate); }, -1);
}

std::future<int> QVnpCan::close()
{
    return request<int>([](vn::Vnp &vnp) { return vnp.canClose(); }, -1);
}

int QVnpCan::processQueue()
{
    return drain(m_queue, [](vn::Vnp &vnp, const CanFrameStruct &f) { return vnp.canFrameSend(f); });
}

void QVnpCan::installHandler(vn::Vnp &vnp)
{
    vnp.setCanHandler([this](CanEventType kind, QVnpCanEventData data) {
        if (kind == CanEventReceive) {
            if (const auto record = recordOf<CanFrameStruct>(data); record) {
                if (const LogCallback log = callback(m_log))
                    log(std::make_shared<CanFrameStruct>(*record), 1);
            }
        }
        if (const EventCallback event = callback(m_event))
            event(kind, std::move(data));
    });
}

} // namespace vndsp::connect

namespace vn {

class QVnpDebugDevicePrivate
{
public:
    virtual ~QVnpDebugDevicePrivate() = default;

    static constexpr uint32_t RingSize = 1024;
    uint8_t storage[RingSize];
    RingBuffer ring;
    // Held across a write's hand-over to the engine and taken by setVnp, so
    // once the engine is unbound no write still reaches it.
    std::mutex vnpMutex;
    std::atomic<Vnp *> vnp{nullptr};
};

QVnpDebugDevice::QVnpDebugDevice(QObject *parent)
    : QIODevice(parent)
    , d(std::make_unique<QVnpDebugDevicePrivate>())
{
    reset(nullptr);
}

QVnpDebugDevice::~QVnpDebugDevice() = default;

bool QVnpDebugDevice::isSequential() const
{
    return true;
}

qint64 QVnpDebugDevice::bytesAvailable() const
{
    return d->ring.count();
}

void QVnpDebugDevice::reset(Vnp *vnp)
{
    d->ring.init(d->storage, QVnpDebugDevicePrivate::RingSize);
    setVnp(vnp);
    // Unbuffered: reads run on the notification thread, writes on the GUI
    // thread, and a buffer would hold bytes bytesAvailable does not count.
    if (!isOpen())
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void QVnpDebugDevice::setVnp(Vnp *vnp)
{
    std::lock_guard lock(d->vnpMutex);
    d->vnp = vnp;
    if (vnp)
        vnp->setDebugDataHandler([this](const uint8_t *bytes, int count) {
            appendData(QByteArray(reinterpret_cast<const char *>(bytes), count));
        });
}

Vnp *QVnpDebugDevice::vnp() const
{
    return d->vnp;
}

void QVnpDebugDevice::appendData(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    d->ring.put(reinterpret_cast<const uint8_t *>(bytes.constData()), uint32_t(bytes.size()));
    emit readyRead();
}

qint64 QVnpDebugDevice::readData(char *data, qint64 maxSize)
{
    const uint32_t wanted = uint32_t(std::min<qint64>(maxSize, QVnpDebugDevicePrivate::RingSize));
    return d->ring.get(reinterpret_cast<uint8_t *>(data), wanted);
}

// Typed text is lost while no device is bound; saying so lets the caller know.
qint64 QVnpDebugDevice::writeData(const char *data, qint64 maxSize)
{
    std::lock_guard lock(d->vnpMutex);
    Vnp *vnp = d->vnp;
    if (!vnp)
        return -1;
    vnp->debugSend(reinterpret_cast<const uint8_t *>(data), int(std::min<qint64>(maxSize, INT_MAX)));
    return maxSize;
}

} // namespace vn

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
    m_vnp = vnp;
}

vn::Vnp *QVnpBusEndpoint::vnp() const
{
    return m_vnp;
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

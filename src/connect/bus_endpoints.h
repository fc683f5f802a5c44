#pragma once

#include <QIODevice>
#include <QObject>

#include <atomic>
#include <memory>

namespace vn {
class Vnp;
}

// The connection's bus endpoints and debug text channel. Each holds the
// engine of the open device while one is connected; the connection attaches
// and detaches them. Bus diagnostics and scripts reach them from above.

namespace vndsp::connect {

// What the four bus endpoints share: the engine they send through.
class QVnpBusEndpoint : public QObject
{
    Q_OBJECT

public:
    explicit QVnpBusEndpoint(QObject *parent = nullptr);

    // Null detaches: the endpoint then has no engine.
    virtual void setVnp(vn::Vnp *vnp);
    vn::Vnp *vnp() const;

signals:
    // A message was queued for sending (emitted on the sending thread).
    void onMsgQueued();

private:
    std::atomic<vn::Vnp *> m_vnp{nullptr};
};

class QVnpMost : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using QVnpBusEndpoint::QVnpBusEndpoint;
};

class QVnpUds : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using QVnpBusEndpoint::QVnpBusEndpoint;
};

class QVnpA2b : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using QVnpBusEndpoint::QVnpBusEndpoint;
};

class QVnpCan : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using QVnpBusEndpoint::QVnpBusEndpoint;
};

} // namespace vndsp::connect

namespace vn {

class QVnpDebugDevicePrivate;

// The device's debug text channel as a QIODevice, bound to the engine of the
// open device. Text from the device is kept in a 1 KiB ring and announced
// with readyRead on the engine's notification thread, where the one reader
// (the console's stream) takes it; what does not fit is dropped. Writes go to
// the device's debug input and fail while no engine is bound.
class QVnpDebugDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit QVnpDebugDevice(QObject *parent = nullptr);
    ~QVnpDebugDevice() override;

    bool isSequential() const override;
    qint64 bytesAvailable() const override;

    // Null unbinds; returns only once no write uses the previous engine.
    virtual void setVnp(Vnp *vnp);
    // Empties the ring, binds vnp and opens the device.
    virtual void reset(Vnp *vnp);
    // Stores what fits (nothing when longer than the ring) and announces it.
    virtual void appendData(const QByteArray &bytes);

    Vnp *vnp() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    std::unique_ptr<QVnpDebugDevicePrivate> d;
};

} // namespace vn

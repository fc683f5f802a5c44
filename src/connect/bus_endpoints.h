#pragma once

#include <QIODevice>
#include <QObject>

#include <atomic>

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

// The device's debug text channel as a QIODevice, bound to the engine of the
// open device.
class QVnpDebugDevice : public QIODevice
{
    Q_OBJECT

public:
    explicit QVnpDebugDevice(QObject *parent = nullptr);

    // Null unbinds.
    void setVnp(Vnp *vnp);
    Vnp *vnp() const;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    std::atomic<Vnp *> m_vnp{nullptr};
};

} // namespace vn

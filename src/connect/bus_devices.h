#pragma once

// The bus traffic as Qt signals: one small object per bus over the
// connection's endpoint, for the bus logs, test forms and scripts. The
// signals are emitted on the engine's thread (received traffic) or the
// sending thread (the log of sent traffic); each carries its own copy of the
// record, so queued receivers keep theirs.

#include "connect/bus_endpoints.h"

#include <QObject>

#include <cstdint>
#include <future>
#include <memory>
#include <tuple>
#include <vector>

// The names under which the bus records and kinds travel in signals.
using QVnpMostMsg = MostMsgStruct;
using QVnpUdsMsg = UdsMsgStruct;
using QVnpA2bMsg = A2bMsgStruct;
using QVnpCanFrame = CanFrameStruct;
using QVnpMostEvent = MostEventType;
using QVnpA2bEvent = A2bEventType;
using QVnpCanEvent = CanEventType;
using BOOLEAN = uint8_t;

namespace vndsp::connect {

class QVnpMostDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpMostDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpMost *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpMost *endpoint() const { return m_endpoint; }

    // Message kinds (received, sent) give onQVnpMostMessage, the others
    // onQVnpMostEvent.
    void onEvent(MostEventType kind, QVnpMostEventData data);
    void onLog(std::shared_ptr<MostMsgStruct> message, uint8_t rx);

signals:
    void onQVnpMostEvent(QVnpMostEvent ev, QVnpMostEventData evtdata);
    void onQVnpMostMessage(QVnpMostMsg msg);
    void onQVnpMostLog(QVnpMostMsg msg, int rx);

private:
    QVnpMost *m_endpoint = nullptr;
};

class QVnpUdsDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpUdsDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpUds *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpUds *endpoint() const { return m_endpoint; }

    void onMessage(const UdsMsgStruct *message);
    void onLog(const UdsMsgStruct *message, uint8_t rx);

signals:
    void onQVnpUdsMsg(QVnpUdsMsg msg);
    void onQvnpUdsLog(QVnpUdsMsg msg, BOOLEAN rx);

private:
    QVnpUds *m_endpoint = nullptr;
};

class QVnpA2bDevice : public QObject
{
    Q_OBJECT
public:
    using I2cResult = std::tuple<int, std::vector<uint8_t>>;

    explicit QVnpA2bDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpA2b *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpA2b *endpoint() const { return m_endpoint; }

    void onEvent(A2bEventType kind, QVnpA2bEventData data);
    void onLog(std::shared_ptr<A2bMsgStruct> message, uint8_t rx);
    // Through the endpoint; without one -1 and no bytes at once.
    virtual std::future<I2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                          int readLength);

signals:
    void onQVnpA2bEvent(QVnpA2bEvent ev, QVnpA2bEventData evtdata);
    void onQVnpA2bMessage(QVnpA2bMsg msg);
    void onQvnpA2bLog(QVnpA2bMsg msg, int rx);

private:
    QVnpA2b *m_endpoint = nullptr;
};

class QVnpCanDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpCanDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpCan *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpCan *endpoint() const { return m_endpoint; }

    // Every kind gives onQVnpCanEvent; frames are logged, never messaged.
    void onEvent(CanEventType kind, QVnpCanEventData data);
    void onLog(std::shared_ptr<CanFrameStruct> frame, uint8_t rx);

signals:
    void onQVnpCanEvent(QVnpCanEvent ev, QVnpCanEventData evtdata);
    // Declared for receivers of single frames; nothing emits it.
    void onQVnpCanMessage(QVnpCanFrame msg);
    void onQVnpCanLog(QVnpCanFrame msg, int rx);

private:
    QVnpCan *m_endpoint = nullptr;
};

// Registers the records' and kinds' signal type names; idempotent.
void registerBusTypes();

} // namespace vndsp::connect

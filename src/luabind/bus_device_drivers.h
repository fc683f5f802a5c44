#pragma once

#include "connect/bus_devices.h"
#include "luabind/bus_driver_interfaces.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

// The bus modules' drivers over the connection's bus device objects: requests
// go to the device object's endpoint, received traffic comes from the device
// object's traffic feed in batches (on the GUI thread, where the drivers
// live: at most one queued call per DeliverySpacing, at most DeliveryBound
// records waiting, the oldest dropped and counted beyond that) and leaves as
// calls of the handlers the module installed, one per record in arrival
// order, with the device object's marks of a lost link among them.
//
// sendMessage tells why a record was not sent: no device to take it (also
// when the device object has no endpoint) or a full transmit queue.
//
// A driver is one script run's hold on its bus: the records it queues carry
// its owner, a device's word on a failed send reaches only the driver that
// sent it, and close ends the run: the records it queued that have not left
// are dropped and counted in the bus log, and sends after it are refused
// (NoDevice). A send already handed to the device ends as it would.
//
// Handlers are called under the driver's handler lock, which the setters
// take too: once a module has installed empty handlers, no call of the old
// ones runs or starts. Message objects may keep a driver past its module, so
// the last reference can drop on the Lua thread; create() makes drivers whose
// deletion is handed to the GUI thread, where their connections live.

namespace vnluabind {

// The batches the drivers take, spaced like the bus logs' (and at most
// DeliveryBound records each).
inline constexpr std::chrono::milliseconds DeliverySpacing{50};

// The sends of one run over one bus, until the run ends.
class RunSends
{
public:
    quint64 owner() const { return m_owner; }
    // Calls queue(owner) unless the run has ended: a send racing the end
    // either is queued before the end drops the run's records or is refused.
    template <class Queue> SendResult send(Queue &&queue)
    {
        std::lock_guard guard(m_mutex);
        return m_ended ? SendResult::NoDevice : queue(m_owner);
    }
    // Calls start(owner) unless the run has ended; failed() then: a request
    // racing the end either is queued before the end drops it or fails.
    template <class Start, class Failed> auto request(Start &&start, Failed &&failed)
    {
        std::lock_guard guard(m_mutex);
        return m_ended ? failed() : start(m_owner);
    }
    // Ends the run once: drop(owner) removes its queued records and gives
    // how many, and a count above 0 goes to mark.
    template <class Drop, class Mark> void end(Drop &&drop, Mark &&mark)
    {
        std::lock_guard guard(m_mutex);
        if (std::exchange(m_ended, true))
            return;
        if (const std::size_t dropped = drop(m_owner); dropped > 0)
            mark(dropped);
    }

private:
    const quint64 m_owner = vndsp::connect::QVnpBusEndpoint::newOwner();
    std::mutex m_mutex;
    bool m_ended = false;
};

class QVnpMostDeviceBind : public most::MostLibDriver, public QObject
{
public:
    explicit QVnpMostDeviceBind(vndsp::connect::QVnpMostDevice *device);
    ~QVnpMostDeviceBind() override;
    static std::shared_ptr<QVnpMostDeviceBind> create(vndsp::connect::QVnpMostDevice *device);

    void open() override;
    SendResult sendMessage(const MostMsgStruct &message) override;
    void setEventHandler(EventHandler handler) override;
    void setMessageHandler(MessageHandler handler) override;
    void close() override;
    most::MostStatus status() override;
    void setMode(bool master) override;
    bool isMaster() override;

    void onEvent(QVnpMostEvent kind, QVnpMostEventData data);
    void onMessage(QVnpMostMsg message);

    uint64_t dropped() const override { return m_dropped; }
    void setLinkLostHandler(LinkLostHandler handler) override;
    void onLinkLost(uint64_t sendsLost);
    // The owner of this run's records on the endpoint.
    quint64 owner() const { return run.owner(); }

private:
    vndsp::connect::QVnpMostDevice *device;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::MostTrafficEntry>> feed;
    std::atomic<uint64_t> m_dropped{0};
    RunSends run;
    std::mutex handlerMutex;
    EventHandler eventHandler;
    MessageHandler messageHandler;
    LinkLostHandler linkLostHandler;
};

class QVnpA2bDeviceBind : public a2b::A2bLibDriver, public QObject
{
public:
    static constexpr std::chrono::milliseconds DefaultStatusWait{15000};

    explicit QVnpA2bDeviceBind(vndsp::connect::QVnpA2bDevice *device);
    ~QVnpA2bDeviceBind() override;
    static std::shared_ptr<QVnpA2bDeviceBind> create(vndsp::connect::QVnpA2bDevice *device);

    SendResult sendMessage(const A2bMsgStruct &message) override;
    std::future<I2cResult> i2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                               int readLength) override;
    std::shared_ptr<vn::EventCount> requestsEnded() override;
    void setEventHandler(EventHandler handler) override;
    void setMessageHandler(MessageHandler handler) override;
    void close() override;
    a2b::A2bStatus status(A2bEventType kind, std::stop_token stop = {}) override;
    void setParam(int parameter, bool value) override;

    // How long status waits for the device (tests shorten it).
    void setStatusWait(std::chrono::milliseconds wait);

    void onEvent(QVnpA2bEvent kind, QVnpA2bEventData data);
    void onMessage(QVnpA2bMsg message);

    uint64_t dropped() const override { return m_dropped; }
    void setLinkLostHandler(LinkLostHandler handler) override;
    void onLinkLost(uint64_t sendsLost);
    // The owner of this run's records on the endpoint.
    quint64 owner() const { return run.owner(); }
    void setSendFailedHandler(SendFailedHandler handler) override;
    void onSendFailed(int how);

private:
    vndsp::connect::QVnpA2bDevice *device;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::A2bTrafficEntry>> feed;
    std::atomic<uint64_t> m_dropped{0};
    RunSends run;
    std::mutex handlerMutex;
    EventHandler eventHandler;
    MessageHandler messageHandler;
    LinkLostHandler linkLostHandler;
    SendFailedHandler sendFailedHandler;
    std::atomic<std::chrono::milliseconds::rep> statusWaitMs{DefaultStatusWait.count()};
};

class QVnpCanDeviceBind : public can::CanLibDriver, public QObject
{
public:
    explicit QVnpCanDeviceBind(vndsp::connect::QVnpCanDevice *device);
    ~QVnpCanDeviceBind() override;
    static std::shared_ptr<QVnpCanDeviceBind> create(vndsp::connect::QVnpCanDevice *device);

    void open(int bitRate) override;
    SendResult sendMessage(const CanFrameStruct &frame) override;
    void setParam(int parameter, bool value) override;
    void setEventHandler(EventHandler handler) override;
    void setMessageHandler(MessageHandler handler) override;
    void close() override;

    void onEvent(QVnpCanEvent kind, QVnpCanEventData data);
    void onMessage(QVnpCanFrame frame);

    uint64_t dropped() const override { return m_dropped; }
    void setLinkLostHandler(LinkLostHandler handler) override;
    void onLinkLost(uint64_t sendsLost);
    // The owner of this run's records on the endpoint.
    quint64 owner() const { return run.owner(); }

private:
    vndsp::connect::QVnpCanDevice *device;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::CanTrafficEntry>> feed;
    std::atomic<uint64_t> m_dropped{0};
    RunSends run;
    std::mutex handlerMutex;
    EventHandler eventHandler;
    MessageHandler messageHandler;
    LinkLostHandler linkLostHandler;
};

class QVnpUdsDeviceBind : public uds::UdsLibDriver, public QObject
{
public:
    explicit QVnpUdsDeviceBind(vndsp::connect::QVnpUdsDevice *device);
    ~QVnpUdsDeviceBind() override;
    static std::shared_ptr<QVnpUdsDeviceBind> create(vndsp::connect::QVnpUdsDevice *device);

    SendResult sendMessage(const UdsMsgStruct &message) override;
    void setMessageHandler(MessageHandler handler) override;
    void close() override;

    void onMessage(QVnpUdsMsg message);

    uint64_t dropped() const override { return m_dropped; }
    void setLinkLostHandler(LinkLostHandler handler) override;
    void onLinkLost(uint64_t sendsLost);
    // The owner of this run's records on the endpoint.
    quint64 owner() const { return run.owner(); }
    void setSendFailedHandler(SendFailedHandler handler) override;
    void onSendFailed(int how);

private:
    vndsp::connect::QVnpUdsDevice *device;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::UdsTrafficEntry>> feed;
    std::atomic<uint64_t> m_dropped{0};
    RunSends run;
    std::mutex handlerMutex;
    MessageHandler messageHandler;
    LinkLostHandler linkLostHandler;
    SendFailedHandler sendFailedHandler;
};

} // namespace vnluabind

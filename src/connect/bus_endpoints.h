#pragma once

#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_notify_dispatch.h"

#include <QIODevice>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace vn {
class Vnp;
}

// The connection's bus endpoints and debug text channel. Each holds the
// engine of the open device while one is connected; the connection attaches
// and detaches them. Bus diagnostics and scripts reach them from above.

namespace vndsp::connect {

// Event payloads: alternative 0 is the bus record, which message kinds
// always carry.
using QVnpMostEventData = vn::vnp::MostEventData;
using QVnpA2bEventData = vn::vnp::A2bEventData;
using QVnpCanEventData = vn::vnp::CanEventData;

// The record an event payload carries; null for kinds without one.
template <typename Record, typename Data> std::shared_ptr<Record> recordOf(const Data &data)
{
    const auto *record = std::get_if<std::shared_ptr<Record>>(&data);
    return record ? *record : nullptr;
}

// What the four bus endpoints share: the engine they send through. A request
// made without an engine fails at once; the engine is only used under the
// endpoint's lock, so a detach waits for a request being started.
class QVnpBusEndpoint : public QObject
{
    Q_OBJECT

public:
    explicit QVnpBusEndpoint(QObject *parent = nullptr);

    // Null detaches: the endpoint then has no engine. With an engine, its bus
    // notifications reach the endpoint's callbacks.
    void setVnp(vn::Vnp *vnp);
    vn::Vnp *vnp() const;

    // Sends every queued message through the engine, waiting for each;
    // returns how many went. Nothing is taken while no engine is attached.
    virtual int processQueue() = 0;

signals:
    // A message was queued for sending (emitted on the sending thread).
    void onMsgQueued();

protected:
    virtual void installHandler(vn::Vnp &vnp) = 0;
    // Starts a job on the engine; without one a ready future holding failure.
    template <typename R, typename Start> std::future<R> request(Start &&start, R failure)
    {
        std::lock_guard lock(m_engineMutex);
        if (!m_vnp) {
            std::promise<R> failed;
            failed.set_value(std::move(failure));
            return failed.get_future();
        }
        return start(*m_vnp);
    }
    // Sends the queue's messages one by one through send.
    template <typename Record, typename Send> int drain(std::deque<Record> &queue, Send &&send)
    {
        int sent = 0;
        for (;;) {
            Record record;
            {
                std::lock_guard lock(m_queueMutex);
                if (queue.empty() || !vnp())
                    return sent;
                record = std::move(queue.front());
                queue.pop_front();
            }
            std::future<int> job = request<int>([&](vn::Vnp &engine) { return send(engine, record); }, -1);
            try {
                job.get();
            } catch (const std::future_error &) {
                // The engine went away with the job.
            }
            ++sent;
        }
    }
    template <typename Record> void enqueue(std::deque<Record> &queue, const Record &record)
    {
        {
            std::lock_guard lock(m_queueMutex);
            queue.push_back(record);
        }
        emit onMsgQueued();
    }
    // Copies a callback under the lock, so it may be replaced while called.
    template <typename F> F callback(const F &member) const
    {
        std::lock_guard lock(m_callbackMutex);
        return member;
    }
    template <typename F> void setCallback(F &member, F value)
    {
        std::lock_guard lock(m_callbackMutex);
        member = std::move(value);
    }

private:
    mutable std::mutex m_engineMutex;
    std::mutex m_queueMutex;
    mutable std::mutex m_callbackMutex;
    vn::Vnp *m_vnp = nullptr;
};

class QVnpMost : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(MostEventType, QVnpMostEventData)>;
    // The record and 1 when received, 0 when sent.
    using LogCallback = std::function<void(std::shared_ptr<MostMsgStruct>, uint8_t rx)>;
    using QVnpBusEndpoint::QVnpBusEndpoint;

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    // Queues the message for the next pump; any thread.
    void sendMessage(const MostMsgStruct &message);
    std::future<int> open();
    std::future<int> close();
    int processQueue() override;

protected:
    void installHandler(vn::Vnp &vnp) override;

private:
    std::deque<MostMsgStruct> m_queue;
    EventCallback m_event;
    LogCallback m_log;
};

class QVnpUds : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    // The message is valid only during the call.
    using MessageCallback = std::function<void(const UdsMsgStruct *)>;
    using LogCallback = std::function<void(const UdsMsgStruct *, uint8_t rx)>;
    using QVnpBusEndpoint::QVnpBusEndpoint;

    void setEventCallback(MessageCallback callback);
    void setLogCallback(LogCallback callback);
    void sendMessage(const UdsMsgStruct &message);
    int processQueue() override;

protected:
    void installHandler(vn::Vnp &vnp) override;

private:
    std::deque<UdsMsgStruct> m_queue;
    MessageCallback m_message;
    LogCallback m_log;
};

class QVnpA2b : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(A2bEventType, QVnpA2bEventData)>;
    using LogCallback = std::function<void(std::shared_ptr<A2bMsgStruct>, uint8_t rx)>;
    using I2cResult = std::tuple<int, std::vector<uint8_t>>;
    using QVnpBusEndpoint::QVnpBusEndpoint;

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    void sendMessage(const A2bMsgStruct &message);
    std::future<int> open();
    std::future<int> close();
    // Without an engine: -1 and no bytes, at once.
    std::future<I2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                  int readLength);
    int processQueue() override;

protected:
    void installHandler(vn::Vnp &vnp) override;

private:
    std::deque<A2bMsgStruct> m_queue;
    EventCallback m_event;
    LogCallback m_log;
};

class QVnpCan : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(CanEventType, QVnpCanEventData)>;
    using LogCallback = std::function<void(std::shared_ptr<CanFrameStruct>, uint8_t rx)>;
    using QVnpBusEndpoint::QVnpBusEndpoint;

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    void sendFrame(const CanFrameStruct &frame);
    std::future<int> open(int bitRate);
    std::future<int> close();
    int processQueue() override;

protected:
    void installHandler(vn::Vnp &vnp) override;

private:
    std::deque<CanFrameStruct> m_queue;
    EventCallback m_event;
    LogCallback m_log;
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

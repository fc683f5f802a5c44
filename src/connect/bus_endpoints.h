#pragma once

#include "connect/bus_engine.h"
#include "connect/bus_event_data.h"
#include "connect/send_result.h"
#include "protocol/vnp_bus_records.h"

#include <QIODevice>
#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stop_token>
#include <tuple>
#include <vector>

namespace vn {
class Vnp;
}

// The connection's bus endpoints and debug text channel. Each endpoint holds
// the engine of the open device while one is connected; the connection
// attaches and detaches them. Bus diagnostics and scripts reach them from
// above, through the connection's device objects.

namespace vndsp::connect {

namespace endpoint {
class Flight;
class DeviceRequests;
} // namespace endpoint

// What the four bus endpoints share: the engine they use and the signal that
// asks the connection's worker for a pump.
//
// Sending never waits for the device: send queues the record, logs it as sent
// and emits onMsgQueued on the sending thread; the worker's pump turns then
// hands the records to the engine one job at a time, oldest first. Requests
// (open, close, ...) start a job and return its future at once; without an
// engine they return a future that already holds failure.
//
// A send without an attached device is refused (NoDevice, neither logged nor
// announced): nothing would take it, and a vehicle bus must not get stale
// commands at the next connection. A script can send far faster than a device
// takes records, so the transmit queue holds at most queueLimit records: a
// send beyond that is refused too (QueueFull, counted, neither logged nor
// announced). Whatever is still queued when a device goes is dropped at the
// next attach.
//
// Each record carries its owner: the script run that queued it, or NoOwner
// (the page's forms). A run that ends takes its records that have not left
// with it (dropOwned), and how the device ended an answered send is told
// with that send's owner, so no run hears of another's sends.
//
// The worker shares its time between the buses and the device's own
// commands: however many records wait, one pump per bus waits in its queue
// (claimPump), and each pumpTurn gives way once a device command or a model
// write waits, or after its budget; another bus's pump is no reason to stop
// early, so two buses sending at once share the link turn about.
class QVnpBusEndpoint : public QObject
{
    Q_OBJECT

public:
    static constexpr std::size_t queueLimit = 1024;
    // The longest one pump turn keeps the worker from its other work; a turn
    // sends at least one record.
    static constexpr std::chrono::milliseconds pumpTurnBudget{50};
    // The most records one turn hands over: the link's buffer takes a whole
    // queue within the budget, and another bus's turn then waits behind it.
    static constexpr int pumpTurnRecords = 32;

    // The owner of records queued for nobody in particular.
    static constexpr quint64 NoOwner = 0;
    // A new owner, never NoOwner and never given before; any thread.
    static quint64 newOwner();
    // Sends counted by their owner.
    using OwnerCounts = std::map<quint64, uint64_t>;
    // What the link took with it: all the sends, and each owner's.
    struct LinkLoss
    {
        std::size_t sends = 0;
        OwnerCounts byOwner;
    };
    // What the program has handed to the link but the line not yet taken
    // stays within about this much line time: a device job, a keep-alive or
    // a request queued meanwhile waits behind no more, and a pull can count
    // what was on its way.
    static constexpr std::chrono::milliseconds lineBacklog{100};
    // What a bus of bulk records hands the line while a request of another
    // bus awaits its answer or waits to go: the request then finds a short
    // line ahead of it, and its answer comes back soon.
    static constexpr std::chrono::milliseconds shortBacklog{20};
    // requestsWait: whether such a request waits (called per record).
    void setShortLineWhile(std::function<bool()> requestsWait);

    struct PumpResult
    {
        int sent = 0;
        // Handed over, but the device never got them (the link went).
        int failed = 0;
        // A turn left records for the next one.
        bool more = false;
        // The turn waited for the line to take what was ahead.
        bool paced = false;
    };
    // The worker's wait while the line takes what is ahead: returns at the
    // time given, or sooner when other work arrives.
    using LineWait = std::function<void(std::chrono::steady_clock::time_point)>;

    explicit QVnpBusEndpoint(QObject *parent = nullptr);
    ~QVnpBusEndpoint() override;

    // Attaches the protocol client of the open device (its notifications then
    // reach this endpoint's callbacks); null detaches. Returns only once no
    // request or pump is inside the previous engine, so its owner may free it.
    // A detached engine keeps this endpoint's handler; its owner discards it.
    // Attaching drops what is queued.
    void setVnp(vn::Vnp *vnp);
    // The same for any engine the caller owns (tests stand in for a device).
    void setEngine(BusEngine *engine);
    bool isAttached() const;
    // Rung whenever a job this endpoint started ends: a wait for one of its
    // futures sleeps on it (see awaitJob).
    const std::shared_ptr<vn::EventCount> &jobsEnded() const;
    // The protocol client last attached with setVnp; null otherwise.
    vn::Vnp *vnp() const;

    // True for the first call since the last pump turn ended: the caller
    // then asks the worker for a pump. So at most one pump per bus waits
    // for the worker or runs, however many records are queued.
    bool claimPump();
    // The pump claimed was not asked for after all (the worker refused it).
    void releasePump();
    // The worker's pump: sends queued records oldest first, waiting for each
    // job, until none is left, yield() says other work waits, or
    // pumpTurnBudget has passed or pumpTurnRecords went; at least one record
    // goes when one is queued. Sends during the turn ask for no pump; when
    // records are left at its end for a device still attached (more), the
    // worker asks for the next turn itself, behind the work that waits.
    // A record goes only while the line's backlog is below lineBacklog;
    // until it falls the turn waits in waitForLine (without one it ends).
    // A stop request ends the wait for a record's job at once, and the turn
    // with it; the record counts as failed.
    PumpResult pumpTurn(const std::function<bool()> &yield, const LineWait &waitForLine = {},
                        std::stop_token stop = {});

    // Sends refused because the queue was full, since construction.
    quint64 refusedSends() const;
    // The link went: the records still queued never reach the device, nor
    // did those handed over that the line had not taken (lineTaken: the
    // link's count of bytes the line took, as last seen; the engine may be
    // detached by now). They are dropped and counted; returns how many, with
    // those whose job the link failed since the last loss, all told and by
    // owner (each run is told of its own).
    LinkLoss dropOnLinkLoss(uint64_t lineTaken = 0);
    // Sends the device never got because the link went (queued at the loss,
    // or awaiting their answer then), since construction.
    virtual quint64 lostSends();
    // Records queued and not yet handed to the engine.
    virtual std::size_t queuedCount() = 0;
    // Anything queued for the pump: records, or device requests.
    virtual bool hasQueued() { return queuedCount() > 0; }
    // Drops the records of owner that have not left; returns how many. A
    // record already handed to the engine ends as it would.
    virtual std::size_t dropOwned(quint64 owner) = 0;

signals:
    // A record was queued for sending (emitted on the sending thread).
    void onMsgQueued();
    // A send awaiting its answer (UDS, A2B) was refused or not answered in
    // time (how: VNP_BUS_REFUSED, VNP_BUS_UNANSWERED), or the answer of one
    // told unanswered came after all (VNP_BUS_LATE); owner is the send's.
    // Emitted on the link's thread.
    void sendFailed(int how, quint64 owner);
    // The send before was settled and records wait: the caller asks the
    // worker for a pump, as for a record queued.
    void readyForMore();

protected:
    // Hands queued records to the engine until none is left; stop is asked
    // after each record whether to end there.
    virtual PumpResult pump(const std::function<bool()> &stop) = 0;

    virtual void installHandler(BusEngine &engine) = 0;
    // Drops what is queued; counts, when given, gets the records by owner.
    virtual void dropQueued(OwnerCounts *counts) = 0;
    // False while the last send awaits its answer.
    virtual bool readyToSend();
    // What is queued may go at the next turn.
    virtual bool moreToPump() { return queuedCount() > 0 && readyToSend(); }
    // The engine was detached: nothing that waits for it will end.
    virtual void detached() {}
    // The link ended the wait of owner's send (ended: it was still awaited).
    void answerEnded(bool ended, int how, quint64 owner);
    endpoint::Flight &flight() { return *m_flight; }
    BusEngineSlot &engineSlot() { return m_engine; }
    // Counts a send refused for a full queue.
    SendResult refuseFull();

private:
    BusEngineSlot m_engine;
    const std::unique_ptr<endpoint::Flight> m_flight;
    std::atomic<vn::Vnp *> m_vnp{nullptr};
    std::atomic<quint64> m_refused{0};
    std::atomic<quint64> m_droppedAtLoss{0};
    std::atomic<bool> m_pumpClaimed{false};
};

namespace endpoint {
class AnswerWait;
}

// A bus whose sends await the device's answer (UDS, A2B): one request at a
// time, since a diagnostic server takes no more. The next send leaves once
// the one before was answered, refused, or its time-out passed; the link
// counts that time from when the request left. The wait holds nothing else:
// the link, other buses and the worker go on meanwhile.
class QVnpAnsweredBusEndpoint : public QVnpBusEndpoint
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultAnswerTime{1000};
    ~QVnpAnsweredBusEndpoint() override;

    // How long a send waits for its answer; a change counts for the sends
    // that follow.
    void setAnswerTime(std::chrono::milliseconds time);
    // 1 while a send awaits its answer, else 0.
    std::size_t awaitingAnswers();
    // Since construction: sends not answered within the answer time (or
    // when the link went while they awaited it), and refused by the device.
    // Those lost with the link count among lostSends.
    quint64 unansweredSends();
    quint64 refusedByDevice();

protected:
    // bus: the link's id of the bus whose answers these are.
    QVnpAnsweredBusEndpoint(int bus, QObject *parent);

    bool readyToSend() override;
    endpoint::AnswerWait &answers() { return *m_answers; }
    // The link tells this endpoint how each send's wait ended.
    void installAnswerHandler(BusEngine &engine);

private:
    void onAnswer(int how);

private:
    const int m_bus;
    const std::unique_ptr<endpoint::AnswerWait> m_answers;
};

class QVnpMostPrivate;
class QVnpUdsPrivate;
class QVnpA2bPrivate;
class QVnpCanPrivate;

class QVnpMost : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(MostEventType, QVnpMostEventData)>;
    // The record and 1 when received, 0 when queued or reported as sent.
    using LogCallback = std::function<void(std::shared_ptr<MostMsgStruct>, uint8_t rx)>;

    explicit QVnpMost(QObject *parent = nullptr);
    ~QVnpMost() override;

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    // Queues a copy for the next pump; any thread. False when refused.
    bool send(const MostMsgStruct &message);
    // owner: the run the record belongs to.
    SendResult trySend(const MostMsgStruct &message, quint64 owner = NoOwner);
    std::future<int> open();
    std::future<int> close();
    std::size_t queuedCount() override;
    std::size_t dropOwned(quint64 owner) override;

protected:
    PumpResult pump(const std::function<bool()> &stop) override;
    void installHandler(BusEngine &engine) override;
    void dropQueued(OwnerCounts *counts) override;

private:
    std::unique_ptr<QVnpMostPrivate> d;
};

// A send's answer is 0x650, or the service's own response in 0x651. Every
// message also reaches the receivers.
class QVnpUds : public QVnpAnsweredBusEndpoint
{
    Q_OBJECT
public:
    // The message is valid only during the call; receivers copy it.
    using MessageCallback = std::function<void(const UdsMsgStruct *)>;
    using LogCallback = std::function<void(const UdsMsgStruct *, uint8_t rx)>;

    explicit QVnpUds(QObject *parent = nullptr);
    ~QVnpUds() override;

    void setEventCallback(MessageCallback callback);
    void setLogCallback(LogCallback callback);
    // Queues a copy; the log callback gets the caller's pointer. Null does
    // nothing and gives false.
    bool send(const UdsMsgStruct *message);
    SendResult trySend(const UdsMsgStruct &message, quint64 owner = NoOwner);
    std::size_t queuedCount() override;
    std::size_t dropOwned(quint64 owner) override;

protected:
    PumpResult pump(const std::function<bool()> &stop) override;
    void installHandler(BusEngine &engine) override;
    void dropQueued(OwnerCounts *counts) override;

private:
    std::unique_ptr<QVnpUdsPrivate> d;
};

// A message send's answer is 0x645.
class QVnpA2b : public QVnpAnsweredBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(A2bEventType, QVnpA2bEventData)>;
    using LogCallback = std::function<void(std::shared_ptr<A2bMsgStruct>, uint8_t rx)>;
    using A2bStatus = BusEngine::A2bStatus;
    using I2cResult = BusEngine::A2bI2cResult;

    explicit QVnpA2b(QObject *parent = nullptr);
    ~QVnpA2b() override;

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    bool send(const A2bMsgStruct &message);
    SendResult trySend(const A2bMsgStruct &message, quint64 owner = NoOwner);
    std::future<int> open();
    std::future<int> close();
    // Without an engine: {-1, false, 0, 0}.
    std::future<A2bStatus> getA2bStatus(A2bEventType kind);
    std::future<int> a2bDescriptorAddress();
    // Without an engine: -1 and no bytes.
    std::future<I2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                  int readLength);
    // One byte each reaches the device.
    std::future<int> setParam(int parameter, int value);
    // The same as a run's device requests: queued like its records (at most
    // requestLimit), owned by owner, and started by the worker's pump one at
    // a time, the next once the one before ended, so the user's own work
    // never waits behind them. dropOwned drops those of owner that have not
    // left; a request that never leaves gets the answer it would have
    // without an engine (so does one asked without an engine, or beyond the
    // limit).
    static constexpr std::size_t requestLimit = 4096;
    std::future<I2cResult> queueI2c(quint64 owner, uint16_t address, uint8_t value,
                                    const std::vector<uint8_t> &data, int readLength);
    std::future<int> queueParam(quint64 owner, int parameter, int value);
    // Device requests queued and not yet started.
    std::size_t queuedRequests();
    std::size_t queuedCount() override;
    std::size_t dropOwned(quint64 owner) override;
    bool hasQueued() override;

protected:
    PumpResult pump(const std::function<bool()> &stop) override;
    void installHandler(BusEngine &engine) override;
    void dropQueued(OwnerCounts *counts) override;
    bool moreToPump() override;
    void detached() override;

private:
    // The request in flight may have ended: once it did, the next may go.
    void onJobEnded();
    template <typename Request, typename R>
    std::future<R> queueRequest(Request request, std::future<R> told, R failure);

    std::unique_ptr<QVnpA2bPrivate> d;
};

class QVnpCan : public QVnpBusEndpoint
{
    Q_OBJECT
public:
    using EventCallback = std::function<void(CanEventType, QVnpCanEventData)>;
    using LogCallback = std::function<void(std::shared_ptr<CanFrameStruct>, uint8_t rx)>;

    explicit QVnpCan(QObject *parent = nullptr);
    ~QVnpCan() override;

    // Bits per second of an entry of the "10k" to "1M" choice list; unknown
    // entries give 100000.
    static int bitRateForIndex(int index);

    void setEventCallback(EventCallback callback);
    void setLogCallback(LogCallback callback);
    bool send(const CanFrameStruct &frame);
    SendResult trySend(const CanFrameStruct &frame, quint64 owner = NoOwner);
    std::future<int> open(int bitRate);
    std::future<int> close();
    // One byte each reaches the device.
    std::future<int> setParam(int parameter, int value);
    std::size_t queuedCount() override;
    std::size_t dropOwned(quint64 owner) override;

protected:
    PumpResult pump(const std::function<bool()> &stop) override;
    void installHandler(BusEngine &engine) override;
    void dropQueued(OwnerCounts *counts) override;

private:
    std::unique_ptr<QVnpCanPrivate> d;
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

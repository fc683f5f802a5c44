#pragma once

// The bus traffic as Qt signals: one small object per bus over the
// connection's endpoint, for the bus logs, test forms and scripts. The
// signals are emitted on the engine's thread (received traffic) or the
// sending thread (the log of sent traffic); each carries its own copy of the
// record, so queued receivers keep theirs. The bus logs take the same
// traffic from each object's log feed, and the scripts' drivers from its
// traffic feed, in batches.

#include "connect/bus_endpoints.h"
#include "connect/bus_log_feed.h"

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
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

// One row's worth of a bus as it reached the application: a message with its
// receive flag, a network event, the mark that the link was lost while the
// bus carried traffic, or that a script run ended with sends still queued;
// stamped on the monotonic clock when it arrived.
template <typename Msg, typename Kind, typename Data> struct BusLogEntry
{
    using MessageType = Msg;
    enum What : uint8_t { Message, Event, LinkLost, SendFailed, Dropped };
    What what = Message;
    uint8_t rx = 0;
    // SendFailed: how the device failed a send (VNP_BUS_REFUSED or
    // VNP_BUS_UNANSWERED).
    int8_t failure = 0;
    // LinkLost: the sends the link took with it. Dropped: the sends the
    // ended run had queued, which never left.
    uint64_t sendsLost = 0;
    Kind kind{};
    Msg message{};
    Data data{};
    std::chrono::steady_clock::time_point arrived;
};

// Buses whose log shows no events of their own.
struct NoBusEvent
{
};

using MostLogEntry = BusLogEntry<MostMsgStruct, MostEventType, QVnpMostEventData>;
using A2bLogEntry = BusLogEntry<A2bMsgStruct, A2bEventType, QVnpA2bEventData>;
using CanLogEntry = BusLogEntry<CanFrameStruct, NoBusEvent, NoBusEvent>;
using UdsLogEntry = BusLogEntry<UdsMsgStruct, NoBusEvent, NoBusEvent>;

// What a device object hands the scripts' bus drivers, in batches like the
// logs: a message, or an event with its payload.
template <typename Msg, typename Kind, typename Data> struct BusTrafficEntry
{
    bool isEvent = false;
    // The mark of a link lost under traffic, as in the logs, with the sends
    // it took with it: all of them, and each owner's (none: no owner's).
    bool linkLost = false;
    uint64_t sendsLost = 0;
    std::shared_ptr<const QVnpBusEndpoint::OwnerCounts> lostByOwner;
    // A send the device refused (VNP_BUS_REFUSED) or left unanswered
    // (VNP_BUS_UNANSWERED); 0 for traffic.
    int failure = 0;
    // The owner of the failed send (QVnpBusEndpoint::newOwner): only its
    // run is told.
    quint64 owner = 0;
    Msg message{};
    Kind kind{};
    Data data{};
};

using MostTrafficEntry = BusTrafficEntry<MostMsgStruct, MostEventType, QVnpMostEventData>;
using A2bTrafficEntry = BusTrafficEntry<A2bMsgStruct, A2bEventType, QVnpA2bEventData>;
using CanTrafficEntry = BusTrafficEntry<CanFrameStruct, CanEventType, QVnpCanEventData>;
using UdsTrafficEntry = BusTrafficEntry<UdsMsgStruct, NoBusEvent, NoBusEvent>;

template <typename Entry>
void pushLinkLost(LogFeed<Entry> &feed, uint64_t sendsLost,
                  std::shared_ptr<const QVnpBusEndpoint::OwnerCounts> byOwner = nullptr)
{
    feed.push([&] {
        Entry entry;
        entry.linkLost = true;
        entry.sendsLost = sendsLost;
        entry.lostByOwner = byOwner;
        return entry;
    });
}

// The sends of owner that a link-lost mark counts.
template <typename Entry> uint64_t ownSendsLost(const Entry &entry, quint64 owner)
{
    if (!entry.lostByOwner)
        return 0;
    const auto it = entry.lostByOwner->find(owner);
    return it == entry.lostByOwner->end() ? 0 : it->second;
}

template <typename Entry> void pushSendFailed(LogFeed<Entry> &feed, int how, quint64 owner)
{
    feed.push([how, owner] {
        Entry entry;
        entry.failure = how;
        entry.owner = owner;
        return entry;
    });
}

// A device object's log entries for the windows, and when the device last
// reported traffic.
template <typename Entry> class BusLogSource
{
public:
    // How recent traffic must be for a lost link to have cut it off.
    static constexpr std::chrono::seconds TrafficWindow{1};

    // Recent traffic is judged on clock.
    explicit BusLogSource(FeedClock clock = &std::chrono::steady_clock::now)
        : m_clock(std::move(clock))
    {}

    LogFeed<Entry> &feed() { return m_feed; }

    void message(const typename Entry::MessageType &msg, uint8_t rx)
    {
        if (rx)
            noteTraffic();
        m_feed.push([&] {
            Entry entry;
            entry.rx = rx;
            entry.message = msg;
            entry.arrived = std::chrono::steady_clock::now();
            return entry;
        });
    }
    template <typename Kind, typename Data> void event(Kind kind, const Data &data)
    {
        noteTraffic();
        m_feed.push([&] { return eventEntry(kind, data); });
    }
    // The entry of an event that arrives now.
    template <typename Kind, typename Data> static Entry eventEntry(Kind kind, const Data &data)
    {
        Entry entry;
        entry.what = Entry::Event;
        entry.kind = kind;
        entry.data = data;
        entry.arrived = std::chrono::steady_clock::now();
        return entry;
    }
    // Frames that were on their way when the link went were lost: a log
    // whose bus carried traffic in the moment before says so, and one whose
    // sends went with it (sendsLost, counted in the mark). A bus quiet then
    // lost nothing, however busy it was earlier. True when marked.
    bool linkLost(uint64_t sendsLost = 0)
    {
        const auto last = m_lastTraffic.exchange(NoTraffic);
        const bool recent =
            last != NoTraffic && m_clock().time_since_epoch().count() - last <=
                                     std::chrono::steady_clock::duration(TrafficWindow).count();
        if (!recent && sendsLost == 0)
            return false;
        m_feed.push([sendsLost] {
            Entry entry;
            entry.what = Entry::LinkLost;
            entry.sendsLost = sendsLost;
            entry.arrived = std::chrono::steady_clock::now();
            return entry;
        });
        return true;
    }
    // A script run ended with sends that had not left: they were dropped,
    // and a row says how many.
    void dropped(uint64_t sends)
    {
        m_feed.push([sends] {
            Entry entry;
            entry.what = Entry::Dropped;
            entry.sendsLost = sends;
            entry.arrived = std::chrono::steady_clock::now();
            return entry;
        });
    }
    // A send the device refused or left unanswered: its row says so.
    void sendFailed(int how)
    {
        m_feed.push([how] {
            Entry entry;
            entry.what = Entry::SendFailed;
            entry.failure = int8_t(how);
            entry.arrived = std::chrono::steady_clock::now();
            return entry;
        });
    }

private:
    static constexpr std::chrono::steady_clock::rep NoTraffic =
        std::numeric_limits<std::chrono::steady_clock::rep>::min();

    void noteTraffic()
    {
        m_lastTraffic.store(m_clock().time_since_epoch().count(), std::memory_order_relaxed);
    }

    LogFeed<Entry> m_feed;
    FeedClock m_clock;
    std::atomic<std::chrono::steady_clock::rep> m_lastTraffic{NoTraffic};
};

class QVnpMostDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpMostDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpMost *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpMost *endpoint() const { return m_endpoint; }
    // What the bus logs show, in batches: every logged message and event,
    // and the mark of a link lost under traffic.
    LogFeed<MostLogEntry> &logFeed() { return m_log.feed(); }
    // sendsLost: the sends that went with the link.
    void markLinkLost(uint64_t sendsLost = 0)
    {
        if (m_log.linkLost(sendsLost))
            pushLinkLost(m_traffic, sendsLost);
    }
    // The log counts all the sends the link took; each script run is told
    // of its own.
    void markLinkLost(const QVnpBusEndpoint::LinkLoss &loss)
    {
        if (m_log.linkLost(loss.sends))
            pushLinkLost(m_traffic, loss.sends,
                         std::make_shared<const QVnpBusEndpoint::OwnerCounts>(loss.byOwner));
    }
    // A script run ended: sends of it that had not left were dropped. Its
    // log says so; no other run is told.
    void markDropped(uint64_t sends) { m_log.dropped(sends); }
    // What the scripts' drivers take, in batches: the traffic the signals
    // carry and the logs' marks of a lost link, for subscribers only.
    LogFeed<MostTrafficEntry> &trafficFeed() { return m_traffic; }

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
    BusLogSource<MostLogEntry> m_log;
    LogFeed<MostTrafficEntry> m_traffic;
};

class QVnpUdsDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpUdsDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpUds *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpUds *endpoint() const { return m_endpoint; }
    // What the bus logs show, in batches: every logged message and event,
    // and the mark of a link lost under traffic.
    LogFeed<UdsLogEntry> &logFeed() { return m_log.feed(); }
    // sendsLost: the sends that went with the link.
    void markLinkLost(uint64_t sendsLost = 0)
    {
        if (m_log.linkLost(sendsLost))
            pushLinkLost(m_traffic, sendsLost);
    }
    // The log counts all the sends the link took; each script run is told
    // of its own.
    void markLinkLost(const QVnpBusEndpoint::LinkLoss &loss)
    {
        if (m_log.linkLost(loss.sends))
            pushLinkLost(m_traffic, loss.sends,
                         std::make_shared<const QVnpBusEndpoint::OwnerCounts>(loss.byOwner));
    }
    // A script run ended: sends of it that had not left were dropped. Its
    // log says so; no other run is told.
    void markDropped(uint64_t sends) { m_log.dropped(sends); }
    // A send the device refused or left unanswered reaches the log, and the
    // script run that sent it (owner), in its place among the traffic; one
    // the link took is counted with the loss's mark. A late answer
    // (VNP_BUS_LATE) reaches the log only.
    void markSendFailed(int how, quint64 owner);
    // What the scripts' drivers take, in batches: the traffic the signals
    // carry and the logs' marks of a lost link, for subscribers only.
    LogFeed<UdsTrafficEntry> &trafficFeed() { return m_traffic; }

    void onMessage(const UdsMsgStruct *message);
    void onLog(const UdsMsgStruct *message, uint8_t rx);

signals:
    void onQVnpUdsMsg(QVnpUdsMsg msg);
    void onQvnpUdsLog(QVnpUdsMsg msg, BOOLEAN rx);

private:
    QVnpUds *m_endpoint = nullptr;
    BusLogSource<UdsLogEntry> m_log;
    LogFeed<UdsTrafficEntry> m_traffic;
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
    // What the bus logs show, in batches: every logged message and event,
    // and the mark of a link lost under traffic.
    LogFeed<A2bLogEntry> &logFeed() { return m_log.feed(); }
    // sendsLost: the sends that went with the link.
    void markLinkLost(uint64_t sendsLost = 0)
    {
        if (m_log.linkLost(sendsLost))
            pushLinkLost(m_traffic, sendsLost);
    }
    // The log counts all the sends the link took; each script run is told
    // of its own.
    void markLinkLost(const QVnpBusEndpoint::LinkLoss &loss)
    {
        if (m_log.linkLost(loss.sends))
            pushLinkLost(m_traffic, loss.sends,
                         std::make_shared<const QVnpBusEndpoint::OwnerCounts>(loss.byOwner));
    }
    // A script run ended: sends of it that had not left were dropped. Its
    // log says so; no other run is told.
    void markDropped(uint64_t sends) { m_log.dropped(sends); }
    // A send the device refused or left unanswered reaches the log, and the
    // script run that sent it (owner), in its place among the traffic; one
    // the link took is counted with the loss's mark. A late answer
    // (VNP_BUS_LATE) reaches the log only.
    void markSendFailed(int how, quint64 owner);
    // What the scripts' drivers take, in batches: the traffic the signals
    // carry and the logs' marks of a lost link, for subscribers only.
    LogFeed<A2bTrafficEntry> &trafficFeed() { return m_traffic; }

    void onEvent(A2bEventType kind, QVnpA2bEventData data);
    void onLog(std::shared_ptr<A2bMsgStruct> message, uint8_t rx);
    // Through the endpoint, as owner's device request (see
    // QVnpA2b::queueI2c); without one -1 and no bytes at once.
    virtual std::future<I2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                          int readLength, quint64 owner = QVnpBusEndpoint::NoOwner);

signals:
    void onQVnpA2bEvent(QVnpA2bEvent ev, QVnpA2bEventData evtdata);
    void onQVnpA2bMessage(QVnpA2bMsg msg);
    void onQvnpA2bLog(QVnpA2bMsg msg, int rx);

private:
    QVnpA2b *m_endpoint = nullptr;
    BusLogSource<A2bLogEntry> m_log;
    LogFeed<A2bTrafficEntry> m_traffic;
};

class QVnpCanDevice : public QObject
{
    Q_OBJECT
public:
    explicit QVnpCanDevice(QObject *parent = nullptr);
    void setEndpoint(QVnpCan *endpoint);
    // The endpoint the connection set; requests and sends go through it.
    QVnpCan *endpoint() const { return m_endpoint; }
    // What the bus logs show, in batches: every logged message and event,
    // and the mark of a link lost under traffic.
    LogFeed<CanLogEntry> &logFeed() { return m_log.feed(); }
    // sendsLost: the sends that went with the link.
    void markLinkLost(uint64_t sendsLost = 0)
    {
        if (m_log.linkLost(sendsLost))
            pushLinkLost(m_traffic, sendsLost);
    }
    // The log counts all the sends the link took; each script run is told
    // of its own.
    void markLinkLost(const QVnpBusEndpoint::LinkLoss &loss)
    {
        if (m_log.linkLost(loss.sends))
            pushLinkLost(m_traffic, loss.sends,
                         std::make_shared<const QVnpBusEndpoint::OwnerCounts>(loss.byOwner));
    }
    // A script run ended: sends of it that had not left were dropped. Its
    // log says so; no other run is told.
    void markDropped(uint64_t sends) { m_log.dropped(sends); }
    // What the scripts' drivers take, in batches: the traffic the signals
    // carry and the logs' marks of a lost link, for subscribers only.
    LogFeed<CanTrafficEntry> &trafficFeed() { return m_traffic; }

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
    BusLogSource<CanLogEntry> m_log;
    LogFeed<CanTrafficEntry> m_traffic;
};

// Registers the records' and kinds' signal type names; idempotent.
void registerBusTypes();

} // namespace vndsp::connect

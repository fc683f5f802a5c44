#pragma once

#include "connect/bus_event_data.h"
#include "protocol/vnp_bus_records.h"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

// One row of a bus log. A busy bus adds thousands of rows a second and a log
// keeps up to hundreds of thousands, so a record keeps only what arrived (the
// message up to its length, or the event and its payload) and the moment it
// reached the GUI thread; the column texts are built when a view or a filter
// asks for them. Each text can also be appended to a string that a search
// reuses for every row, so matching a log builds no string per cell.

namespace vndsp::masternode {

// Upper-case hex with at least two digits; data bytes each followed by one
// blank.
QString logHexText(uint32_t value);
QString logHexBytes(const uint8_t *bytes, int count);
void appendLogHex(QString &out, uint32_t value);
void appendLogHexBytes(QString &out, const uint8_t *bytes, int count);

// The local time of day for the records of one batch: read once, each
// record adding its own offset on the monotonic clock, so a batch of
// thousands costs one reading of the time zone.
class LogClock
{
public:
    LogClock();
    // The time of day, in milliseconds, at a moment of the monotonic clock.
    int msecsOfDay(std::chrono::steady_clock::time_point at) const;

private:
    int m_msecs;
    std::chrono::steady_clock::time_point m_at;
};

class AbstractLog
{
public:
    // What the row stands for; its Type text.
    enum Kind : uint8_t { Sent, Received, NetworkEvent, LinkLost, Refused, Unanswered, Dropped, Late };
    // The mark a log shows where the link was lost under traffic.
    struct LinkLostMark
    {
        // The bus's sends the link took with it.
        uint64_t sendsLost = 0;
    };
    // The mark a log shows where the device refused a send or left it
    // unanswered past its time-out: the send's TX row came when it was
    // queued, and this row says the device did not take it.
    struct SendFailedMark
    {
        bool refused = true;
    };
    // The mark a log shows where a script run ended with sends queued: their
    // TX rows came when they were queued, and they never left.
    struct DroppedMark
    {
        uint64_t sends = 0;
    };
    // The mark where the answer (or refusal) of a send already marked
    // unanswered came after all: it settled no later send.
    struct LateAnswerMark
    {
    };

    AbstractLog(Kind kind, int msecsOfDay);
    virtual ~AbstractLog();
    AbstractLog(const AbstractLog &) = delete;
    AbstractLog &operator=(const AbstractLog &) = delete;

    // Local wall-clock time of arrival, "hh:mm:ss.zzz".
    QString time() const { return textOf(*this, &AbstractLog::appendTime); }
    void appendTime(QString &out) const;
    // "TX", "RX" or "Network".
    QString type() const;
    void appendType(QString &out) const;
    int msecsOfDay() const { return m_msecs; }
    bool isEvent() const { return m_kind == NetworkEvent; }
    bool isLinkLost() const { return m_kind == LinkLost; }
    // A row that stands for no message: a lost link, a failed send or the
    // sends an ended script run left queued.
    bool isMark() const { return m_kind >= LinkLost; }
    // The decoded text of a link-lost row.
    static QString linkLostText();
    // The decoded text of a mark row.
    QString markText() const;

    // The current local time of day in milliseconds, as records take it.
    static int now();
    // A message's kind from the receive flag of the bus signals.
    static Kind messageKind(int rx) { return rx ? Received : Sent; }

protected:
    // Kept in the room the row has anyway; a larger count reads as the
    // largest it keeps.
    void setSendsLost(uint64_t count) { m_sendsLost = uint16_t(std::min<uint64_t>(count, UINT16_MAX)); }

    template <typename Log> static QString textOf(const Log &log, void (Log::*append)(QString &) const)
    {
        QString text;
        (log.*append)(text);
        return text;
    }

private:
    int m_msecs;
    Kind m_kind;
    uint16_t m_sendsLost = 0;
};

// A bus record kept to the bytes its length covers: the fields before the
// data and at most the data field's capacity. Rebuilding gives the record
// with the length clipped to what was kept and zeros after it. An empty one
// stands in an event row.
template <typename Msg, size_t DataOffset, size_t Capacity> class KeptMessage
{
    static_assert(std::is_trivially_copyable_v<Msg>);

public:
    KeptMessage() = default;
    explicit KeptMessage(const Msg &msg)
        : m_length(uint16_t(std::min<size_t>(msg.length, Capacity)))
        , m_bytes(new uint8_t[DataOffset + m_length])
    {
        Msg clipped = msg;
        clipped.length = m_length;
        std::memcpy(m_bytes.get(), &clipped, DataOffset + m_length);
    }
    Msg message() const
    {
        Msg msg{};
        if (m_bytes)
            std::memcpy(&msg, m_bytes.get(), DataOffset + m_length);
        return msg;
    }
    // The data bytes kept; none for an event row.
    int length() const { return m_length; }
    const uint8_t *data() const { return m_bytes ? m_bytes.get() + DataOffset : nullptr; }

private:
    uint16_t m_length = 0;
    std::unique_ptr<uint8_t[]> m_bytes;
};

using KeptMost = KeptMessage<MostMsgStruct, offsetof(MostMsgStruct, data), MOST_MSG_DATA_SIZE>;
using KeptA2b = KeptMessage<A2bMsgStruct, offsetof(A2bMsgStruct, payload), A2B_MSG_PAYLOAD_SIZE>;
using KeptCan = KeptMessage<CanFrameStruct, offsetof(CanFrameStruct, data), CAN_FRAME_DATA_SIZE>;
using KeptUds = KeptMessage<UdsMsgStruct, offsetof(UdsMsgStruct, data), UDS_MSG_DATA_SIZE>;

// A row of one bus: a message, or a network event with its payload (only on
// buses that report events). The payload sits apart so message rows, the
// great majority, stay small.
template <typename Kept, typename Msg, typename EventKind, typename EventData>
class BusLog : public AbstractLog
{
public:
    BusLog(const Msg &msg, int rx, int msecsOfDay)
        : AbstractLog(messageKind(rx), msecsOfDay)
        , m_message(msg)
    {}
    BusLog(EventKind kind, EventData data, int msecsOfDay)
        : AbstractLog(NetworkEvent, msecsOfDay)
        , m_event(std::make_unique<Event>(Event{kind, std::move(data)}))
    {}
    BusLog(LinkLostMark mark, int msecsOfDay)
        : AbstractLog(LinkLost, msecsOfDay)
    {
        setSendsLost(mark.sendsLost);
    }
    BusLog(SendFailedMark mark, int msecsOfDay)
        : AbstractLog(mark.refused ? Refused : Unanswered, msecsOfDay)
    {}
    BusLog(DroppedMark mark, int msecsOfDay)
        : AbstractLog(Dropped, msecsOfDay)
    {
        setSendsLost(mark.sends);
    }
    BusLog(LateAnswerMark, int msecsOfDay)
        : AbstractLog(Late, msecsOfDay)
    {}

    // The data bytes; empty for an event.
    QString param() const { return textOf(*this, &BusLog::appendParam); }
    void appendParam(QString &out) const { appendLogHexBytes(out, m_message.data(), m_message.length()); }

protected:
    // A number of the message in log hex; nothing for an event or a mark.
    template <typename Field> void appendMessageField(QString &out, Field field) const
    {
        if (!isEvent() && !isMark())
            appendLogHex(out, field(m_message.message()));
    }

    struct Event
    {
        EventKind kind;
        EventData data;
    };
    Kept m_message;
    std::unique_ptr<Event> m_event;
};

// Buses without events of their own in the log.
struct NoEvent
{
};

class MostLog : public BusLog<KeptMost, MostMsgStruct, MostEventType, QVnpMostEventData>
{
public:
    using BusLog::BusLog;

    QString addr() const { return textOf(*this, &MostLog::appendAddr); }
    QString fb() const { return textOf(*this, &MostLog::appendFb); }
    QString ii() const { return textOf(*this, &MostLog::appendIi); }
    QString fid() const { return textOf(*this, &MostLog::appendFid); }
    QString op() const { return textOf(*this, &MostLog::appendOp); }
    QString disasm() const;
    void appendAddr(QString &out) const;
    void appendFb(QString &out) const;
    void appendIi(QString &out) const;
    void appendFid(QString &out) const;
    void appendOp(QString &out) const;
    void appendDisasm(QString &out) const { out.append(disasm()); }
};

class A2bLog : public BusLog<KeptA2b, A2bMsgStruct, A2bEventType, QVnpA2bEventData>
{
public:
    using BusLog::BusLog;

    QString targetNode() const { return textOf(*this, &A2bLog::appendTargetNode); }
    QString id() const { return textOf(*this, &A2bLog::appendId); }
    QString disasm() const;
    void appendTargetNode(QString &out) const;
    void appendId(QString &out) const;
    void appendDisasm(QString &out) const { out.append(disasm()); }
};

class CanLog : public BusLog<KeptCan, CanFrameStruct, NoEvent, NoEvent>
{
public:
    using BusLog::BusLog;

    QString id() const { return textOf(*this, &CanLog::appendId); }
    void appendId(QString &out) const;
    // CAN frames have no decoded text.
    QString disasm() const { return isMark() ? markText() : QString(); }
    void appendDisasm(QString &out) const
    {
        if (isMark())
            out.append(markText());
    }
};

class UdsLog : public BusLog<KeptUds, UdsMsgStruct, NoEvent, NoEvent>
{
public:
    using BusLog::BusLog;

    QString sid() const { return textOf(*this, &UdsLog::appendSid); }
    QString disasm() const;
    void appendSid(QString &out) const;
    void appendDisasm(QString &out) const { out.append(disasm()); }
};

} // namespace vndsp::masternode

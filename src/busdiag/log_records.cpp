/*
 * Turns log records into column texts: hex numbers and bytes, the time of day, the type of row and
 * the decoded text. The append functions add to the caller's string without clearing it, so one
 * string can gather a whole row. Field columns pass a small accessor to appendMessageField, which
 * rebuilds the kept message and writes nothing for events and marks. The decoded text tests for a
 * mark first, then for an event on buses that have them, and only then decodes the message.
 * LogClock supplies times of day for records from moments of the monotonic clock.
 */
#include "busdiag/log_records.h"

#include "busdiag/bus_interfaces.h"

#include <QCoreApplication>
#include <QTime>

namespace vndsp::masternode {

namespace {
constexpr char16_t HexDigits[] = u"0123456789ABCDEF";
}

QString logHexText(uint32_t value)
{
    QString text;
    appendLogHex(text, value);
    return text;
}

QString logHexBytes(const uint8_t *bytes, int count)
{
    QString text;
    appendLogHexBytes(text, bytes, count);
    return text;
}

void appendLogHex(QString &out, uint32_t value)
{
    // Eight digits hold the largest uint32_t, and the padding zero is added only after a single
    // digit, so the buffer cannot overflow.
    char16_t buffer[8];
    int n = 0;
    // Digits come out lowest first and are reversed when copied: 0x1A5 is gathered as 5, A, 1. The
    // body runs once even for 0, which together with the padding gives "00".
    do {
        buffer[n++] = HexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    if (n < 2)
        buffer[n++] = u'0';
    const qsizetype start = out.size();
    out.resize(start + n);
    QChar *p = out.data() + start;
    for (int i = 0; i < n; ++i)
        p[i] = QChar(buffer[n - 1 - i]);
}

void appendLogHexBytes(QString &out, const uint8_t *bytes, int count)
{
    // Also covers event and mark rows, whose data pointer is null and whose length is 0.
    if (count <= 0)
        return;
    const qsizetype start = out.size();
    // Three characters a byte, the blank after the last one included: 0A and FF become "0A FF ".
    out.resize(start + qsizetype(count) * 3);
    QChar *p = out.data() + start;
    for (int i = 0; i < count; ++i) {
        *p++ = QChar(HexDigits[bytes[i] >> 4]);
        *p++ = QChar(HexDigits[bytes[i] & 0xF]);
        *p++ = QChar(u' ');
    }
}

AbstractLog::AbstractLog(Kind kind, int msecsOfDay)
    : m_msecs(msecsOfDay)
    , m_kind(kind)
{}

AbstractLog::~AbstractLog() = default;

void AbstractLog::appendTime(QString &out) const
{
    // Built for every row a search checks: digits written directly.
    const int parts[] = {m_msecs / 3600000, m_msecs / 60000 % 60, m_msecs / 1000 % 60};
    // Exactly 12 characters are written, so m_msecs must lie within one day and not be negative.
    // For example, 45296789 gives 12, 34 and 56 with 789 ms left, shown as 12:34:56.789.
    const qsizetype start = out.size();
    out.resize(start + 12);
    QChar *p = out.data() + start;
    for (int i = 0; i < 3; ++i) {
        *p++ = QChar(u'0' + parts[i] / 10 % 10);
        *p++ = QChar(u'0' + parts[i] % 10);
        *p++ = QChar(i < 2 ? u':' : u'.');
    }
    const int ms = m_msecs % 1000;
    *p++ = QChar(u'0' + ms / 100);
    *p++ = QChar(u'0' + ms / 10 % 10);
    *p = QChar(u'0' + ms % 10);
}

QString AbstractLog::type() const
{
    // The same words stand in appendType, so a new kind needs a case in both; without one it reads
    // as "Network".
    switch (m_kind) {
    case Sent:
        return QStringLiteral("TX");
    case Received:
        return QStringLiteral("RX");
    case LinkLost:
        return QStringLiteral("Link");
    case Refused:
        return QStringLiteral("Refused");
    case Unanswered:
        return QStringLiteral("Unanswered");
    case Dropped:
        return QStringLiteral("Dropped");
    case Late:
        return QStringLiteral("Late");
    case NetworkEvent:
        break;
    }
    return QStringLiteral("Network");
}

void AbstractLog::appendType(QString &out) const
{
    switch (m_kind) {
    case Sent:
        out.append(QLatin1String("TX"));
        return;
    case Received:
        out.append(QLatin1String("RX"));
        return;
    case LinkLost:
        out.append(QLatin1String("Link"));
        return;
    case Refused:
        out.append(QLatin1String("Refused"));
        return;
    case Unanswered:
        out.append(QLatin1String("Unanswered"));
        return;
    case Dropped:
        out.append(QLatin1String("Dropped"));
        return;
    case Late:
        out.append(QLatin1String("Late"));
        return;
    case NetworkEvent:
        break;
    }
    out.append(QLatin1String("Network"));
}

int AbstractLog::now()
{
    return QTime::currentTime().msecsSinceStartOfDay();
}

QString AbstractLog::linkLostText()
{
    return QCoreApplication::translate("LogWidget", "link lost: frames may be missing");
}

QString AbstractLog::markText() const
{
    // Kinds that are not marks fall to the default and give an empty string.
    switch (m_kind) {
    case Refused:
        return QCoreApplication::translate("LogWidget", "refused: the device did not take the send");
    case Unanswered:
        return QCoreApplication::translate("LogWidget", "unanswered: no answer within its time");
    case Late:
        return QCoreApplication::translate("LogWidget",
                                           "late: the answer of a send marked unanswered came after all");
    case LinkLost:
        if (m_sendsLost == 0)
            return linkLostText();
        // setSendsLost caps the count at 65535, so that value is shown as "65535+" to say there
        // may be more; 12 is shown as "12".
        return QCoreApplication::translate("LogWidget",
                                           "link lost: frames may be missing, %1 sends never reached "
                                           "the device")
            .arg(m_sendsLost == UINT16_MAX ? QStringLiteral("%1+").arg(m_sendsLost)
                                           : QString::number(m_sendsLost));
    case Dropped:
        return QCoreApplication::translate("LogWidget",
                                           "dropped: the script run ended, %1 of its sends never left")
            .arg(m_sendsLost == UINT16_MAX ? QStringLiteral("%1+").arg(m_sendsLost)
                                           : QString::number(m_sendsLost));
    default:
        return QString();
    }
}

// The two clocks are read one right after the other, so m_msecs and m_at describe practically the
// same moment; msecsOfDay measures every offset from that pair.
LogClock::LogClock()
    : m_msecs(AbstractLog::now())
    , m_at(std::chrono::steady_clock::now())
{}

int LogClock::msecsOfDay(std::chrono::steady_clock::time_point at) const
{
    constexpr qint64 Day = 24 * 3600 * 1000;
    // Rounds down on both sides of m_at: a moment 0.4 ms before it gives -1, where a plain
    // duration_cast would give 0.
    const qint64 offset = std::chrono::floor<std::chrono::milliseconds>(at - m_at).count();
    // Wraps over midnight in both directions. With m_msecs at 500 and an offset of -2000, the
    // remainder is -1500, and adding Day makes it 86398500, or 23:59:58.500 of the day before. The
    // second remainder brings sums that were not negative back below Day.
    return int(((m_msecs + offset) % Day + Day) % Day);
}

void MostLog::appendAddr(QString &out) const
{
    // The message is rebuilt from its kept bytes on each call, and small values are padded:
    // address 5 shows as 05.
    appendMessageField(out, [](const MostMsgStruct &m) { return uint32_t(m.address); });
}

void MostLog::appendFb(QString &out) const
{
    appendMessageField(out, [](const MostMsgStruct &m) { return uint32_t(m.fblockId); });
}

void MostLog::appendIi(QString &out) const
{
    appendMessageField(out, [](const MostMsgStruct &m) { return uint32_t(m.instId); });
}

void MostLog::appendFid(QString &out) const
{
    appendMessageField(out, [](const MostMsgStruct &m) { return uint32_t(m.fktId); });
}

void MostLog::appendOp(QString &out) const
{
    appendMessageField(out, [](const MostMsgStruct &m) { return uint32_t(m.opType); });
}

void A2bLog::appendTargetNode(QString &out) const
{
    appendMessageField(out, [](const A2bMsgStruct &m) { return uint32_t(m.targetNode); });
}

// The one-byte function that follows the target node.
void A2bLog::appendId(QString &out) const
{
    // The cast through uint8_t keeps the low byte and stops a sign from spreading: 0x81 in a
    // signed byte would otherwise print as FFFFFF81.
    appendMessageField(out, [](const A2bMsgStruct &m) { return uint32_t(uint8_t(m.functionBlock)); });
}

void CanLog::appendId(QString &out) const
{
    // Identifiers are not padded to a common width: 0x7DF shows as 7DF, 0x5 as 05.
    appendMessageField(out, [](const CanFrameStruct &m) { return uint32_t(m.identifier); });
}

void UdsLog::appendSid(QString &out) const
{
    appendMessageField(out, [](const UdsMsgStruct &m) { return uint32_t(m.serviceId); });
}

QString MostLog::disasm() const
{
    // Must come before the decoding: a mark keeps no bytes, so message() would return an all-zero
    // record that would be decoded as if it had arrived.
    if (isMark())
        return markText();
    // Set only by the event constructor, so a null pointer here means a real message.
    if (m_event)
        return MostInterface::eventText(m_event->kind, m_event->data);
    return MostInterface::messageText(m_message.message());
}

QString A2bLog::disasm() const
{
    if (isMark())
        return markText();
    if (m_event)
        return A2bInterface::eventText(m_event->kind, m_event->data);
    // The record passed on has its length clipped to the bytes kept, with zeros after them.
    return A2bInterface::messageText(m_message.message());
}

QString UdsLog::disasm() const
{
    if (isMark())
        return markText();
    // There is no event branch because UDS rows use NoEvent, which carries nothing to decode.
    return UdsInterface::messageText(m_message.message());
}

} // namespace vndsp::masternode

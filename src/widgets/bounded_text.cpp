#include "widgets/bounded_text.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <vector>

namespace BoundedText {

namespace {

// UTF-16 code units of the character a UTF-8 byte starts: none for a
// continuation byte, two for a character beyond the basic plane.
inline qsizetype unitsOf(unsigned char byte)
{
    return ((byte & 0xC0) != 0x80 ? 1 : 0) + (byte >= 0xF0 ? 1 : 0);
}

// At most n characters from the start, never half of a surrogate pair.
qsizetype wholeLeft(QStringView text, qsizetype n)
{
    if (n <= 0)
        return 0;
    if (n >= text.size())
        return text.size();
    return text[n - 1].isHighSurrogate() ? n - 1 : n;
}

// The characters UTF-8 bytes convert to, counted slice by slice so that
// nothing long is ever held converted. Slices end before a character's first
// byte, so each converts as it would within the whole; a malformed byte
// counts as the one replacement character it becomes.
qsizetype convertedLength(const unsigned char *begin, const unsigned char *end)
{
    // Called for every piece a script writes, mostly with nothing hidden:
    // the buffer is only as large as the longest slice it will convert.
    if (begin >= end)
        return 0;
    const qsizetype slice = std::min<qsizetype>(qsizetype(1) << 16, end - begin);
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    std::vector<QChar> buffer(static_cast<size_t>(decoder.requiredSpace(slice)));
    qsizetype length = 0;
    for (const unsigned char *at = begin; at < end;) {
        const unsigned char *sliceEnd = end - at > slice ? at + slice : end;
        for (int back = 0; back < 3 && sliceEnd < end && sliceEnd > at + 1 && (*sliceEnd & 0xC0) == 0x80;
             ++back)
            --sliceEnd;
        length += decoder.appendToBuffer(buffer.data(), QByteArrayView(at, sliceEnd - at)) - buffer.data();
        at = sliceEnd;
    }
    return length;
}

} // namespace

QString marker(qsizetype hidden)
{
    return QCoreApplication::translate("ScriptText", "\u2026 [%1 more characters not shown]").arg(hidden);
}

QString cut(QStringView text, qsizetype limit)
{
    if (text.size() <= limit)
        return text.toString();
    const qsizetype kept = wholeLeft(text, limit);
    return text.left(kept).toString() + marker(text.size() - kept);
}

qsizetype keptLength(QStringView text, qsizetype limit)
{
    return wholeLeft(text, limit);
}

MarkerAt markerAt(QStringView text)
{
    // The marker as translated, split around its count.
    constexpr qsizetype probe = 7654321;
    const QString sample = marker(probe);
    const QString number = QString::number(probe);
    const qsizetype at = sample.indexOf(number);
    if (at < 0)
        return {};
    const QStringView before = QStringView(sample).left(at);
    const QStringView after = QStringView(sample).mid(at + number.size());
    if (!text.startsWith(before))
        return {};
    qsizetype end = before.size();
    qsizetype hidden = 0;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9' && hidden < (qsizetype(1) << 56))
        hidden = hidden * 10 + (text[end++].unicode() - u'0');
    if (end == before.size() || !text.mid(end).startsWith(after))
        return {};
    return {hidden, end + after.size()};
}

QString cutLines(QStringView text)
{
    if (text.size() <= lineLimit)
        return text.toString();
    StreamedLine line;
    QString shown = line.feed(text);
    return shown + line.finish();
}

QString cutLinesUtf8(std::string_view text, QStringView prefix)
{
    StreamedLine line;
    QString shown = line.feed(prefix);
    shown += line.feedUtf8(text);
    return shown + line.finish();
}

qsizetype StreamedLine::room() const
{
    return std::max<qsizetype>(0, lineLimit - m_shown);
}

QString StreamedLine::feed(QStringView piece)
{
    QString shown;
    qsizetype from = 0;
    for (;;) {
        const qsizetype end = piece.indexOf(u'\n', from);
        const QStringView part = piece.mid(from, (end < 0 ? piece.size() : end) - from);
        const qsizetype taken = wholeLeft(part, room());
        shown += part.left(taken);
        m_shown += taken;
        m_hidden += part.size() - taken;
        if (end < 0)
            return shown;
        shown += finish();
        shown += u'\n';
        from = end + 1;
    }
}

QString StreamedLine::feedUtf8(std::string_view piece)
{
    QString shown;
    const auto *from = reinterpret_cast<const unsigned char *>(piece.data());
    const unsigned char *const pieceEnd = from + piece.size();
    for (;;) {
        const auto *found = static_cast<const unsigned char *>(std::memchr(from, '\n', pieceEnd - from));
        const unsigned char *partEnd = found ? found : pieceEnd;
        // Whole characters while they fit; malformed bytes may convert to
        // more, so the count is checked after.
        const qsizetype fits = room();
        const unsigned char *keptEnd = from;
        for (qsizetype units = 0; keptEnd < partEnd; ++keptEnd) {
            units += unitsOf(*keptEnd);
            if (units > fits)
                break;
        }
        QString kept = QString::fromUtf8(reinterpret_cast<const char *>(from), keptEnd - from);
        if (kept.size() > fits) {
            const qsizetype whole = wholeLeft(kept, fits);
            m_hidden += kept.size() - whole;
            kept.truncate(whole);
        }
        m_hidden += convertedLength(keptEnd, partEnd);
        m_shown += kept.size();
        shown += kept;
        if (!found)
            return shown;
        shown += finish();
        shown += u'\n';
        from = partEnd + 1;
    }
}

QString StreamedLine::finish()
{
    const qsizetype hidden = m_hidden;
    m_shown = m_hidden = 0;
    return hidden > 0 ? marker(hidden) : QString();
}

bool StreamedLine::eraseHidden()
{
    if (m_hidden == 0)
        return false;
    --m_hidden;
    return true;
}

void StreamedLine::restart(qsizetype shown)
{
    m_shown = shown;
    m_hidden = 0;
}

} // namespace BoundedText

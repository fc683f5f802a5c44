/*
 * Finds colour sequences in console text and holds output until it is taken. One scanner template
 * serves QString and UTF-8 text through small overloads that read a unit and find an ESC. The
 * buffer splits what is appended into complete lines and one unfinished line, with a running
 * character count. Text that leaves it, taken or dropped, first passes its last colour on to the
 * carried colour, which take() writes ahead of the next text.
 */
#include "luabind/console_output.h"

#include <limits>

namespace QtLua {

namespace {

inline char16_t unitAt(const QString &text, qsizetype i)
{
    return text[i].unicode();
}

inline char16_t unitAt(std::string_view text, qsizetype i)
{
    // Through unsigned char, so that a byte such as 0xC3 becomes 0x00C3 and not 0xFFC3 where char
    // is signed.
    return static_cast<unsigned char>(text[size_t(i)]);
}

inline qsizetype escapeFrom(const QString &text, qsizetype from)
{
    return text.indexOf(QChar(0x1b), from);
}

inline qsizetype escapeFrom(std::string_view text, qsizetype from)
{
    const size_t at = text.find('\x1b', size_t(from));
    return at == std::string_view::npos ? -1 : qsizetype(at);
}

template <typename Text> ColourSequence nextSequence(const Text &text, qsizetype from)
{
    const auto size = qsizetype(text.size());
    // An ESC that begins no colour sequence is passed over alone: in ESC ESC "[3m" the search goes
    // on at index 1 and finds the sequence there.
    for (qsizetype start = escapeFrom(text, from); start >= 0; start = escapeFrom(text, start + 1)) {
        qsizetype i = start + 1;
        if (i >= size || unitAt(text, i) != u'[')
            continue;
        ++i;
        // Stays 0 when no digit follows, so ESC "[m" selects the default colour as ESC "[0m" does.
        qint64 number = 0;
        while (i < size && unitAt(text, i) >= u'0' && unitAt(text, i) <= u'9') {
            // Saturate: any number above 19 keeps the colour anyway.
            number = std::min<qint64>(number * 10 + (unitAt(text, i) - u'0'), 1000);
            ++i;
        }
        if (i >= size || unitAt(text, i) != u'm')
            continue;
        // "ab" ESC "[12m" gives start 2, end 7 and colour 12; end is one past the "m", where the
        // next search begins.
        return {start, i + 1, number <= 19 ? static_cast<int>(number) : -1};
    }
    return {};
}

} // namespace

ColourSequence nextColourSequence(const QString &text, qsizetype from)
{
    return nextSequence(text, from);
}

ColourSequence nextColourSequence(std::string_view text, qsizetype from)
{
    return nextSequence(text, from);
}

int colourAfter(std::string_view text, int colour)
{
    for (ColourSequence s = nextColourSequence(text, 0); s.start >= 0; s = nextColourSequence(text, s.end)) {
        if (s.colour >= 0)
            colour = s.colour;
    }
    return colour;
}

void OutputBuffer::append(const QString &text, int maxLines, qsizetype maxCharacters)
{
    // A negative limit would turn huge in the cast to size_t below.
    maxLines = std::max(maxLines, 1);
    m_size += text.size();
    qsizetype from = 0;
    for (qsizetype newline = text.indexOf(u'\n'); newline >= 0; newline = text.indexOf(u'\n', from)) {
        m_partial += QStringView(text).mid(from, newline + 1 - from);
        // The line keeps its newline, so m_partial never holds one and the sizes add up to m_size.
        m_lines.push_back(std::move(m_partial));
        m_partial.clear();
        from = newline + 1;
    }
    m_partial += QStringView(text).mid(from);

    while (m_lines.size() > static_cast<size_t>(maxLines))
        dropFront();
    // The newest line stays, whatever its length.
    while (m_size > maxCharacters && (m_lines.size() > 1 || (!m_lines.empty() && !m_partial.isEmpty())))
        dropFront();
}

qsizetype OutputBuffer::keepNewest(qsizetype maxCharacters)
{
    const size_t before = m_lines.size();
    // Appending nothing runs the trimming alone, here with no practical limit on lines.
    append({}, std::numeric_limits<int>::max(), maxCharacters);
    return qsizetype(before - m_lines.size());
}

void OutputBuffer::dropFront()
{
    carryColoursOf(m_lines.front());
    m_size -= m_lines.front().size();
    m_lines.pop_front();
}

void OutputBuffer::carryColoursOf(const QString &line)
{
    for (ColourSequence s = nextColourSequence(line, 0); s.start >= 0; s = nextColourSequence(line, s.end)) {
        if (s.colour >= 0)
            m_carriedColour = s.colour;
    }
}

QString OutputBuffer::take(qsizetype maxCharacters)
{
    QString text;
    if (m_carriedColour != 0)
        text = QStringLiteral("\x1b[%1m").arg(m_carriedColour);
    // The colour prefix counts towards maxCharacters, but the first line is taken regardless: with
    // a 4 character prefix, a limit of 10 and lines of 8 and 3, only the first goes out.
    const qsizetype start = text.size();
    while (!m_lines.empty() &&
           (text.size() == start || text.size() + m_lines.front().size() <= maxCharacters)) {
        carryColoursOf(m_lines.front());
        text += m_lines.front();
        m_size -= m_lines.front().size();
        m_lines.pop_front();
    }
    if (m_lines.empty() && (text.size() == start || text.size() + m_partial.size() <= maxCharacters)) {
        carryColoursOf(m_partial);
        text += m_partial;
        m_size -= m_partial.size();
        m_partial.clear();
    }
    // Without this a drained buffer would never be empty to isEmpty() and would hand out a bare
    // colour sequence again.
    if (m_lines.empty() && m_partial.isEmpty())
        m_carriedColour = 0;
    return text;
}

void OutputBuffer::dropAll()
{
    // Oldest first, since the last sequence read decides the colour.
    for (const QString &line : m_lines)
        carryColoursOf(line);
    carryColoursOf(m_partial);
    m_lines.clear();
    m_partial.clear();
    m_size = 0;
}

void OutputBuffer::carryColour(int colour)
{
    m_carriedColour = colour;
}

void OutputBuffer::endLine()
{
    if (m_partial.isEmpty())
        return;
    m_partial += u'\n';
    ++m_size;
    m_lines.push_back(std::move(m_partial));
    m_partial.clear();
}

QString OutputBuffer::take()
{
    return take(std::numeric_limits<qsizetype>::max());
}

bool OutputBuffer::isEmpty() const
{
    // After dropAll() a colour may be all that is left, and it still has to be handed out.
    return m_lines.empty() && m_partial.isEmpty() && m_carriedColour == 0;
}

} // namespace QtLua

#include "luabind/console_output.h"

namespace QtLua {

ColourSequence nextColourSequence(const QString &text, qsizetype from)
{
    for (qsizetype start = text.indexOf(QChar(0x1b), from); start >= 0;
         start = text.indexOf(QChar(0x1b), start + 1)) {
        qsizetype i = start + 1;
        if (i >= text.size() || text[i] != u'[')
            continue;
        ++i;
        qint64 number = 0;
        while (i < text.size() && text[i].isDigit() && text[i].unicode() < 0x80) {
            // Saturate: any number above 19 keeps the colour anyway.
            number = std::min<qint64>(number * 10 + (text[i].unicode() - '0'), 1000);
            ++i;
        }
        if (i >= text.size() || text[i] != u'm')
            continue;
        return {start, i + 1, number <= 19 ? static_cast<int>(number) : -1};
    }
    return {};
}

void OutputBuffer::append(const QString &text, int maxLines)
{
    maxLines = std::max(maxLines, 1);
    qsizetype from = 0;
    for (qsizetype newline = text.indexOf(u'\n'); newline >= 0; newline = text.indexOf(u'\n', from)) {
        m_partial += QStringView(text).mid(from, newline + 1 - from);
        m_lines.push_back(std::move(m_partial));
        m_partial.clear();
        from = newline + 1;
    }
    m_partial += QStringView(text).mid(from);

    while (m_lines.size() > static_cast<size_t>(maxLines)) {
        const QString &dropped = m_lines.front();
        for (ColourSequence s = nextColourSequence(dropped, 0); s.start >= 0;
             s = nextColourSequence(dropped, s.end)) {
            if (s.colour >= 0)
                m_carriedColour = s.colour;
        }
        m_lines.pop_front();
    }
}

QString OutputBuffer::take()
{
    QString text;
    if (m_carriedColour != 0)
        text = QStringLiteral("\x1b[%1m").arg(m_carriedColour);
    for (QString &line : m_lines)
        text += line;
    text += m_partial;
    m_lines.clear();
    m_partial.clear();
    m_carriedColour = 0;
    return text;
}

bool OutputBuffer::isEmpty() const
{
    return m_lines.empty() && m_partial.isEmpty() && m_carriedColour == 0;
}

} // namespace QtLua

#pragma once

#include <QString>

#include <deque>

namespace QtLua {

// One colour sequence in console output: ESC "[" decimal digits "m".
struct ColourSequence
{
    qsizetype start = -1;
    qsizetype end = -1;
    // 0 for the default colour, 1 to 19 a Qt::GlobalColor, -1 for a number
    // that names no colour (the colour in effect stays).
    int colour = 0;
};

// The next colour sequence at or after from; start is -1 when there is none.
ColourSequence nextColourSequence(const QString &text, qsizetype from);

// Console output not written yet, bounded to the last maxLines complete lines
// (and the unfinished one). Dropped lines leave their colour behind: the text
// handed out starts with the colour that was in effect where it was cut.
class OutputBuffer
{
public:
    void append(const QString &text, int maxLines);
    QString take();
    bool isEmpty() const;

private:
    std::deque<QString> m_lines;
    QString m_partial;
    int m_carriedColour = 0;
};

} // namespace QtLua

#pragma once

#include <QString>

#include <deque>
#include <string_view>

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
// The same in UTF-8 text, whose sequences are the same bytes.
ColourSequence nextColourSequence(std::string_view text, qsizetype from);

// The colour the last sequence of the text selects, or `colour` when the text
// selects none.
int colourAfter(std::string_view text, int colour);

// Console output not written yet, bounded to the last maxLines complete lines
// (and the unfinished one) and to maxCharacters, the oldest lines going first;
// the newest line always stays. Dropped lines leave their colour behind: the
// text handed out starts with the colour that was in effect where it was cut.
class OutputBuffer
{
public:
    void append(const QString &text, int maxLines, qsizetype maxCharacters);
    QString take();
    // The oldest lines, as many as fit in maxCharacters (at least one); the
    // rest stays, starting with the colour in effect where it starts.
    QString take(qsizetype maxCharacters);
    // Only the newest lines that fit in maxCharacters stay (at least the
    // newest one). Returns how many lines were dropped.
    qsizetype keepNewest(qsizetype maxCharacters);
    // Everything is dropped; what follows starts with the colour in effect.
    void dropAll();
    // Output dropped before it reached the buffer selected this colour.
    void carryColour(int colour);
    // The unfinished line, when there is one, ends here.
    void endLine();
    bool hasPartial() const { return !m_partial.isEmpty(); }
    bool isEmpty() const;
    // The characters held.
    qsizetype size() const { return m_size; }

private:
    void carryColoursOf(const QString &line);
    void dropFront();

    std::deque<QString> m_lines;
    QString m_partial;
    qsizetype m_size = 0;
    int m_carriedColour = 0;
};

} // namespace QtLua

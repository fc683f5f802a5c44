#pragma once

#include <QString>
#include <QStringView>

#include <string_view>

// The one rule by which texts are cut before a view lays them out: Qt takes
// very long to lay out a long text, and a line without a break opportunity
// costs time that grows with the square of its length. A cut text keeps its
// first characters up to the limit and shows that it was cut: the marker,
// with the number of characters left out, follows what is kept.
namespace BoundedText {

// Widgets that lay out their whole text at once (labels, buttons).
inline constexpr qsizetype displayLimit = 10000;
// Each line of a text view or editor.
inline constexpr qsizetype lineLimit = 10000;

// What follows a cut text in place of the characters left out.
QString marker(qsizetype hidden);

// The text, or its first limit characters and the marker.
QString cut(QStringView text, qsizetype limit);

// How many of the text's first characters a cut to limit keeps.
qsizetype keptLength(QStringView text, qsizetype limit);

// A marker at the start of a text: its length and the count it gives; the
// count is -1 when the text does not start with one.
struct MarkerAt
{
    qsizetype hidden = -1;
    qsizetype length = 0;
};
MarkerAt markerAt(QStringView text);

// Every line of the text cut to lineLimit.
QString cutLines(QStringView text);

// The same for UTF-8 text, which may be far longer than anything that
// should be converted: only the characters kept are converted, the rest is
// only counted. The prefix is the start of the first line.
QString cutLinesUtf8(std::string_view text, QStringView prefix = {});

// Lines shown while they arrive in pieces, cut by the same rule: the first
// lineLimit characters of a line show as they come, the rest is counted, and
// the marker follows at the line's end.
class StreamedLine
{
public:
    // What of the piece to show; the marker of a cut line comes before its
    // line end.
    QString feed(QStringView piece);
    // The same for UTF-8 text: what is left out is only counted, never
    // converted.
    QString feedUtf8(std::string_view piece);
    // The line ends here without a line end (the text it was part of is
    // over): its marker, when it was cut.
    QString finish();
    // The character before the end is erased: true when it was one left
    // out, so the view has nothing to erase.
    bool eraseHidden();
    // The view's line changed under it (erased, or a step back into the
    // line before): it shows this many characters, none left out.
    void restart(qsizetype shown);
    // A line is under way: shown or left out, something came since its start.
    bool isOpen() const { return m_shown > 0 || m_hidden > 0; }
    // The characters of the line under way left out so far.
    qsizetype hidden() const { return m_hidden; }

private:
    qsizetype room() const;

    qsizetype m_shown = 0;
    qsizetype m_hidden = 0;
};

} // namespace BoundedText

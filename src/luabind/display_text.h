#pragma once

#include <QByteArrayView>
#include <QMetaObject>
#include <QString>
#include <QTextCursor>

#include <string_view>

class QObject;

namespace vnluabind::widget {

// How a script's text is cut before the member of an object it is given to
// gets it, where Qt would take very long to lay it out or keep it.
enum class TextRule {
    // Objects that are not widgets: the text whole.
    Whole,
    // Widgets that lay out their whole text at once (labels, buttons, line
    // edits), and the texts of a text editor beside its document
    // (placeholder, tool tip, style sheet ...): at most
    // BoundedText::displayLimit characters.
    Display,
    // Plain text for a text editor's document: each line cut to
    // BoundedText::lineLimit, at most editorLines lines and about
    // editorCharacters characters in all.
    Document,
    // Rich text (HTML, Markdown) for a text editor's document: its source
    // cut as a label's text is, never inside a tag, since markup costs far
    // more to read than plain text. The lines it makes are bounded once it
    // is in the document.
    RichDocument,
};

// What the document of a text editor that scripts fill keeps, as the
// console's transcript is bounded: lines, and characters in all. A text
// larger than that is cut where it is handed over; a document that grows
// past it by further calls loses its oldest lines, and the marker at its
// top counts the characters gone.
inline constexpr int editorLines = 2000;
inline constexpr qsizetype editorCharacters = 100000;

// The rule for a text given to the target's method or property of that
// name. Read on the GUI thread, when the object is bound.
TextRule textRule(const QObject *target, QByteArrayView member);

// The text cut by the rule; UTF-8 text that is left out is only counted,
// never converted, so this may run on the thread that has the text before
// the window gets it. A cut shows the marker with the count of characters
// left out: after a cut line, and at the end for the lines left out.
QString fitText(TextRule rule, std::string_view text);

// Around a call that may add text to a text editor (QTextEdit,
// QPlainTextEdit): each argument is cut by itself, but text added at the
// cursor continues the editor's line there. Once the call is over, every line
// it touched is cut to BoundedText::lineLimit, whatever method or property
// added to it, the marker counting all that was left out; and a document
// grown past the editor bound loses its oldest lines.
//
// A line at its cut grown at its end by inserts only has its marker's count
// raised: that count is written a moment later, once for many calls, or at
// once before the editor is read or changed otherwise (settleMarkers).
class EditorLineGuard
{
public:
    // growing: the call inserts at the cursor (fitAtCursor).
    explicit EditorLineGuard(QObject *target, bool growing = false);
    ~EditorLineGuard();
    EditorLineGuard(const EditorLineGuard &) = delete;
    EditorLineGuard &operator=(const EditorLineGuard &) = delete;

    // Plain text about to be inserted at the editor's cursor: its first line
    // cut to the room left in the cursor's line, so the line is never laid
    // out much beyond the limit. Where that line ends in its marker at the
    // cursor, the marker counts the first line, which is not inserted.
    QString fitAtCursor(const QString &text);

private:
    bool countAtCursor(const QTextCursor &cursor, qsizetype hidden);

    QObject *m_target = nullptr;
    QMetaObject::Connection m_watch;
    int m_from = -1;
    int m_to = -1;
};

// Before a text editor's text is read: the counts its markers hold back are
// written.
void settleMarkers(QObject *target);

} // namespace vnluabind::widget

#include "luabind/display_text.h"

#include "widgets/bounded_text.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace vnluabind::widget {

namespace {

QTextDocument *documentOf(const QObject *target)
{
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(target))
        return plain->document();
    if (auto *rich = qobject_cast<const QTextEdit *>(target))
        return rich->document();
    return nullptr;
}

QTextCursor cursorOf(const QObject *target)
{
    if (auto *plain = qobject_cast<const QPlainTextEdit *>(target))
        return plain->textCursor();
    if (auto *rich = qobject_cast<const QTextEdit *>(target))
        return rich->textCursor();
    return {};
}

bool isAnyOf(QByteArrayView member, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [member](const char *name) { return member == name; });
}

// UTF-16 units that valid UTF-8 bytes convert to: one per character, two
// beyond the basic plane.
qsizetype unitsOf(std::string_view bytes)
{
    qsizetype units = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        units += ((byte & 0xC0) != 0x80 ? 1 : 0) + (byte >= 0xF0 ? 1 : 0);
    }
    return units;
}

// The bytes of the longest start of the text within units UTF-16 units,
// ending before a character's first byte.
size_t bytesWithin(std::string_view text, qsizetype units)
{
    qsizetype taken = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xC0) == 0x80)
            continue;
        taken += byte >= 0xF0 ? 2 : 1;
        if (taken > units)
            return at;
    }
    return text.size();
}

// The first end bytes converted, the rest counted, and the marker when
// anything is left out. Malformed bytes may convert to more units than
// counted: the count is checked after.
QString keepAndCount(std::string_view text, size_t end, qsizetype limit)
{
    QString kept = QString::fromUtf8(text.data(), qsizetype(end));
    qsizetype hidden = unitsOf(text.substr(end));
    if (kept.size() > limit) {
        const qsizetype whole = BoundedText::keptLength(kept, limit);
        hidden += kept.size() - whole;
        kept.truncate(whole);
    }
    return hidden > 0 ? kept + BoundedText::marker(hidden) : kept;
}

QString cutUtf8(std::string_view text, qsizetype limit)
{
    return keepAndCount(text, bytesWithin(text, limit), limit);
}

// Lines cut one by one, until the lines or the characters of the editor
// bound are spent; the marker on the last line counts what follows.
QString documentText(std::string_view text)
{
    QString shown;
    int lines = 1;
    for (size_t at = 0;;) {
        const auto *found = static_cast<const char *>(std::memchr(text.data() + at, '\n', text.size() - at));
        const size_t end = found ? size_t(found - text.data()) : text.size();
        const qsizetype room = std::min(BoundedText::lineLimit, editorCharacters - shown.size());
        shown += cutUtf8(text.substr(at, end - at), std::max<qsizetype>(room, 0));
        if (!found)
            return shown;
        shown += u'\n';
        at = end + 1;
        if (at < text.size() && (++lines == editorLines || shown.size() >= editorCharacters)) {
            shown += BoundedText::marker(unitsOf(text.substr(at)));
            return shown;
        }
    }
}

// Markup is cut before the tag the limit falls in, which would otherwise
// take the marker into it.
QString richText(std::string_view text, qsizetype limit)
{
    size_t end = bytesWithin(text, limit);
    if (end < text.size() && end > 0) {
        const size_t open = text.rfind('<', end - 1);
        const size_t close = text.rfind('>', end - 1);
        if (open != std::string_view::npos && (close == std::string_view::npos || close < open))
            end = open;
    }
    return keepAndCount(text, end, limit);
}

// Each marker in the text, in order: where it starts and what it counts.
template <typename Found> void forEachMarker(QStringView text, Found found)
{
    const QChar first = BoundedText::marker(0).front();
    for (qsizetype at = text.indexOf(first); at >= 0; at = text.indexOf(first, at)) {
        const BoundedText::MarkerAt marked = BoundedText::markerAt(text.mid(at));
        if (marked.hidden < 0) {
            ++at;
            continue;
        }
        found(at, marked);
        at += marked.length;
    }
}

// The characters a shown text stands for: those it shows, each marker
// counted by the characters it stands for.
qsizetype standsFor(QStringView text)
{
    qsizetype total = text.size();
    forEachMarker(
        text, [&total](qsizetype, BoundedText::MarkerAt marked) { total += marked.hidden - marked.length; });
    return total;
}

// Where a text cut to limit ends, never inside a marker, and the characters
// left out: a marker after the cut counts by what it stood for.
std::pair<qsizetype, qsizetype> cutAt(QStringView text, qsizetype limit)
{
    qsizetype kept = BoundedText::keptLength(text, limit);
    qsizetype hidden = 0;
    forEachMarker(text, [&](qsizetype at, BoundedText::MarkerAt marked) {
        if (at + marked.length <= kept)
            return;
        kept = std::min(kept, at);
        hidden += marked.hidden - marked.length;
    });
    return {kept, hidden + text.size() - kept};
}

// A line longer than the limit keeps its first characters and the marker. A
// line cut before keeps its markers' counts: what was added after them adds
// to the count. Returns where the kept text ends and the marker to put there.
std::pair<qsizetype, QString> lineCut(QStringView text)
{
    const auto [kept, hidden] = cutAt(text, BoundedText::lineLimit);
    return {kept, BoundedText::marker(hidden)};
}

bool cutBlock(QTextDocument *document, const QTextBlock &block)
{
    const QString text = block.text();
    if (text.size() <= BoundedText::lineLimit)
        return false;
    const auto [kept, marker] = lineCut(text);
    // A line cut before is left alone: laying it out again costs as much as
    // the first time.
    if (QStringView(text).mid(kept) == marker)
        return false;
    QTextCursor cursor(document);
    cursor.setPosition(block.position() + int(kept));
    cursor.setPosition(block.position() + int(text.size()), QTextCursor::KeepAnchor);
    cursor.insertText(marker);
    return true;
}

// A history of what was cut would grow with every call: a document the
// scripts overfilled starts its history anew.
void restartHistory(QTextDocument *document)
{
    if (document->isUndoRedoEnabled()) {
        document->setUndoRedoEnabled(false);
        document->setUndoRedoEnabled(true);
    }
}

// What calls growing a line at its cut left out, not yet in the line's
// marker: each change of the marker lays the whole line out again, so its
// count is written once for the calls of a moment, and before anything else
// reads or changes the editor.
class HeldCount : public QObject
{
public:
    explicit HeldCount(QTextDocument *document)
        : QObject(document)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(100);
        connect(&m_timer, &QTimer::timeout, this, &HeldCount::write);
    }

    static HeldCount *of(const QTextDocument *document)
    {
        if (!document)
            return nullptr;
        for (QObject *child : document->children()) {
            if (auto *held = dynamic_cast<HeldCount *>(child))
                return held;
        }
        return nullptr;
    }

    // The marker from start to end counts this many more characters.
    void add(QTextDocument *document, int start, int end, qsizetype count)
    {
        if (m_count == 0 || m_marker.position() != start || m_length != end - start) {
            write();
            // At the marker's start, which text added after it leaves alone.
            m_marker = QTextCursor(document);
            m_marker.setPosition(start);
            m_length = end - start;
        }
        m_count += count;
        if (!m_timer.isActive())
            m_timer.start();
    }

    // The lines before position go: what the marker among them held back
    // goes with them.
    qsizetype takeBefore(int position)
    {
        if (m_count > 0 && m_marker.position() < position) {
            m_timer.stop();
            return std::exchange(m_count, 0);
        }
        return 0;
    }

    void write()
    {
        m_timer.stop();
        const qsizetype count = std::exchange(m_count, 0);
        if (count == 0)
            return;
        // Only the marker as it was: an edit of the user's into it leaves
        // it to the user.
        QTextCursor edit = m_marker;
        edit.setPosition(m_marker.position() + m_length, QTextCursor::KeepAnchor);
        const QString shown = edit.selectedText();
        const BoundedText::MarkerAt marked = BoundedText::markerAt(shown);
        if (shown.size() != m_length || marked.length != m_length)
            return;
        edit.insertText(BoundedText::marker(marked.hidden + count));
        restartHistory(edit.document());
    }

private:
    QTextCursor m_marker;
    int m_length = 0;
    qsizetype m_count = 0;
    QTimer m_timer;
};

// The oldest lines go while the document is beyond the editor bound; the
// newest line always stays. A marker line at the top counts all that went,
// with what an earlier one counted; its line end stands for the last one
// that went.
bool trimDocument(QTextDocument *document)
{
    const int blocks = document->blockCount();
    qsizetype characters = document->characterCount();
    if (blocks <= editorLines && characters <= editorCharacters + BoundedText::lineLimit)
        return false;
    qsizetype hidden = -1;
    QTextBlock first = document->firstBlock();
    const QString top = first.text();
    if (const BoundedText::MarkerAt marked = BoundedText::markerAt(top);
        marked.hidden >= 0 && marked.length == top.size() && first.next().isValid()) {
        hidden = marked.hidden;
        characters -= first.length();
        first = first.next();
    }
    int kept = blocks - first.blockNumber();
    HeldCount *const held = HeldCount::of(document);
    QTextBlock from = first;
    // A tenth below the bound, so that an editor appended to line by line
    // is not trimmed at every line; one line is left for the marker.
    const int keptLines = editorLines - editorLines / 10;
    const qsizetype keptCharacters = editorCharacters - editorCharacters / 10;
    // A line that goes counts by what it stood for: a marker on it by the
    // characters it counted.
    while (from.next().isValid() && (kept >= keptLines || characters > keptCharacters)) {
        hidden += standsFor(from.text()) + 1;
        characters -= from.length();
        from = from.next();
        --kept;
    }
    if (from == first)
        return false;
    if (held)
        hidden += held->takeBefore(from.position());
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.setPosition(from.position(), QTextCursor::KeepAnchor);
    cursor.insertText(BoundedText::marker(hidden) + u'\n');
    cursor.endEditBlock();
    return true;
}

} // namespace

TextRule textRule(const QObject *target, QByteArrayView member)
{
    if (!target || !target->isWidgetType())
        return TextRule::Whole;
    if (!documentOf(target))
        return TextRule::Display;
    if (isAnyOf(member, {"setPlainText", "plainText", "appendPlainText", "insertPlainText"}))
        return TextRule::Document;
    if (isAnyOf(member, {"setHtml", "html", "appendHtml", "insertHtml", "setText", "append", "setMarkdown",
                         "markdown"}))
        return TextRule::RichDocument;
    return TextRule::Display;
}

QString fitText(TextRule rule, std::string_view text)
{
    switch (rule) {
    case TextRule::Whole:
        break;
    case TextRule::Display:
        return cutUtf8(text, BoundedText::displayLimit);
    case TextRule::Document:
        return documentText(text);
    case TextRule::RichDocument:
        return richText(text, BoundedText::displayLimit);
    }
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

void settleMarkers(QObject *target)
{
    if (HeldCount *held = HeldCount::of(documentOf(target)))
        held->write();
}

EditorLineGuard::EditorLineGuard(QObject *target, bool growing)
{
    QTextDocument *document = documentOf(target);
    if (!document)
        return;
    if (!growing)
        settleMarkers(target);
    m_target = target;
    m_watch = QObject::connect(document, &QTextDocument::contentsChange, document,
                               [this](int position, int, int added) {
                                   m_from = m_from < 0 ? position : std::min(m_from, position);
                                   m_to = std::max(m_to, position + added);
                               });
}

EditorLineGuard::~EditorLineGuard()
{
    if (!m_target)
        return;
    QObject::disconnect(m_watch);
    QTextDocument *document = documentOf(m_target);
    if (!document || m_from < 0)
        return;
    // Positions of earlier changes may have moved with later ones: every
    // line from the first change to the end of the last is looked at.
    bool changed = false;
    const QTextBlock last = document->findBlock(std::min(m_to, document->characterCount() - 1));
    for (QTextBlock block = document->findBlock(m_from); block.isValid(); block = block.next()) {
        changed = cutBlock(document, block) || changed;
        if (block == last)
            break;
    }
    changed = trimDocument(document) || changed;
    if (changed)
        restartHistory(document);
}

QString EditorLineGuard::fitAtCursor(const QString &text)
{
    const QTextCursor cursor = cursorOf(m_target);
    if (cursor.isNull())
        return text;
    const QTextBlock block = cursor.block();
    const qsizetype room = std::max<qsizetype>(0, BoundedText::lineLimit - (block.length() - 1));
    qsizetype firstEnd = text.indexOf(u'\n');
    if (firstEnd < 0)
        firstEnd = text.size();
    if (firstEnd <= room)
        return text;
    // The text comes cut already: its own marker counts by what it stands for.
    const auto [kept, hidden] = cutAt(QStringView(text).left(firstEnd), room);
    if (kept == 0 && !cursor.hasSelection() && countAtCursor(cursor, hidden))
        return text.mid(firstEnd);
    return text.left(kept) + BoundedText::marker(hidden) + text.mid(firstEnd);
}

// A line at its cut that ends in its marker at the cursor, as a line grown
// by many calls does: the marker counts the characters left out of it too.
// A second marker would have the whole line laid out again twice.
bool EditorLineGuard::countAtCursor(const QTextCursor &cursor, qsizetype hidden)
{
    const QTextBlock block = cursor.block();
    const int inBlock = cursor.position() - block.position();
    if (inBlock != block.length() - 1)
        return false;
    const QString line = block.text();
    const qsizetype at = line.lastIndexOf(BoundedText::marker(0).front());
    if (at < 0)
        return false;
    const BoundedText::MarkerAt marked = BoundedText::markerAt(QStringView(line).mid(at));
    if (marked.hidden < 0 || at + marked.length != line.size())
        return false;
    QTextDocument *document = cursor.document();
    HeldCount *held = HeldCount::of(document);
    if (!held)
        held = new HeldCount(document);
    held->add(document, block.position() + int(at), cursor.position(), hidden);
    return true;
}

} // namespace vnluabind::widget

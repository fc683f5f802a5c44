#include "luabind/display_text.h"

#include "widgets/bounded_text.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <initializer_list>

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

// A line longer than the limit keeps its first characters and the marker. A
// line cut before keeps its markers' counts: what was added after them adds
// to the count. Returns where the kept text ends and the marker to put there.
std::pair<qsizetype, QString> lineCut(QStringView text)
{
    const qsizetype kept = BoundedText::keptLength(text, BoundedText::lineLimit);
    const QStringView rest = text.mid(kept);
    qsizetype hidden = 0;
    qsizetype at = 0;
    for (BoundedText::MarkerAt marked = BoundedText::markerAt(rest); marked.hidden >= 0;
         marked = BoundedText::markerAt(rest.mid(at))) {
        hidden += marked.hidden;
        at += marked.length;
    }
    hidden += rest.size() - at;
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
    QTextBlock from = first;
    // A tenth below the bound, so that an editor appended to line by line
    // is not trimmed at every line; one line is left for the marker.
    const int keptLines = editorLines - editorLines / 10;
    const qsizetype keptCharacters = editorCharacters - editorCharacters / 10;
    while (from.next().isValid() && (kept >= keptLines || characters > keptCharacters)) {
        hidden += from.length();
        characters -= from.length();
        from = from.next();
        --kept;
    }
    if (from == first)
        return false;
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

EditorLineGuard::EditorLineGuard(QObject *target)
{
    QTextDocument *document = documentOf(target);
    if (!document)
        return;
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
    // What was cut stays in the undo history, which would grow with every
    // call: a document the scripts overfilled starts its history anew.
    if (changed && document->isUndoRedoEnabled()) {
        document->setUndoRedoEnabled(false);
        document->setUndoRedoEnabled(true);
    }
}

QString EditorLineGuard::fitAtCursor(const QString &text) const
{
    const QTextCursor cursor = cursorOf(m_target);
    if (cursor.isNull())
        return text;
    const qsizetype room = std::max<qsizetype>(0, BoundedText::lineLimit - (cursor.block().length() - 1));
    qsizetype firstEnd = text.indexOf(u'\n');
    if (firstEnd < 0)
        firstEnd = text.size();
    if (firstEnd <= room)
        return text;
    const qsizetype kept = BoundedText::keptLength(text, room);
    return text.left(kept) + BoundedText::marker(firstEnd - kept) + text.mid(firstEnd);
}

} // namespace vnluabind::widget

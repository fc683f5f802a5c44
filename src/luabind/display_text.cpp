#include "luabind/display_text.h"

#include "widgets/bounded_text.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

namespace vnluabind::widget {

namespace {

bool isTextEditor(const QObject *target)
{
    return qobject_cast<const QPlainTextEdit *>(target) || qobject_cast<const QTextEdit *>(target) ||
           qobject_cast<const QLineEdit *>(target);
}

} // namespace

QString fitText(const QObject *target, const QString &text)
{
    if (!target || !target->isWidgetType())
        return text;
    if (!isTextEditor(target))
        return BoundedText::cut(text, BoundedText::displayLimit);
    return BoundedText::cutLines(text);
}

namespace {

QTextDocument *documentOf(QObject *target)
{
    if (auto *plain = qobject_cast<QPlainTextEdit *>(target))
        return plain->document();
    if (auto *rich = qobject_cast<QTextEdit *>(target))
        return rich->document();
    return nullptr;
}

// A line longer than the limit keeps its first characters and the marker. A
// line cut before keeps its marker's count: what was added after it adds to
// the count. Returns where the kept text ends and the marker to put there.
std::pair<qsizetype, QString> lineCut(QStringView text)
{
    const qsizetype kept = BoundedText::keptLength(text, BoundedText::lineLimit);
    const QStringView rest = text.mid(kept);
    qsizetype hidden = rest.size();
    if (const BoundedText::MarkerAt marked = BoundedText::markerAt(rest); marked.hidden >= 0)
        hidden += marked.hidden - marked.length;
    return {kept, BoundedText::marker(hidden)};
}

void cutBlock(QTextDocument *document, const QTextBlock &block)
{
    const QString text = block.text();
    if (text.size() <= BoundedText::lineLimit)
        return;
    const auto [kept, marker] = lineCut(text);
    QTextCursor cursor(document);
    cursor.setPosition(block.position() + int(kept));
    cursor.setPosition(block.position() + int(text.size()), QTextCursor::KeepAnchor);
    cursor.insertText(marker);
}

} // namespace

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
    const QTextBlock last = document->findBlock(std::min(m_to, document->characterCount() - 1));
    for (QTextBlock block = document->findBlock(m_from); block.isValid(); block = block.next()) {
        cutBlock(document, block);
        if (block == last)
            break;
    }
}

} // namespace vnluabind::widget

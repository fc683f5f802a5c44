#include "luabind/display_text.h"

#include "widgets/bounded_text.h"

#include <QLineEdit>
#include <QPlainTextEdit>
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

} // namespace vnluabind::widget

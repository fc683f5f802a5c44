#include "luabind/display_text.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextEdit>
#include <QWidget>

namespace vnluabind::widget {

namespace {

QString cut(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    return text.left(limit) +
           QCoreApplication::translate("ScriptText", "\u2026 [%1 more characters not shown]")
               .arg(text.size() - limit);
}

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
        return cut(text, displayLimit);
    if (text.size() <= lineLimit)
        return text;
    QStringList lines = text.split(u'\n');
    for (QString &line : lines)
        line = cut(line, lineLimit);
    return lines.join(u'\n');
}

} // namespace vnluabind::widget

#pragma once

#include "luabind/lua_console.h"

#include <QCoreApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <functional>

namespace consoletest {

// Polls the event loop until the condition holds, within a generous bound.
inline bool waitFor(const std::function<bool()> &condition, int ms = 20000)
{
    return QTest::qWaitFor(condition, ms);
}

inline QStringList lines(const QTextEdit *edit)
{
    return edit->toPlainText().split(u'\n');
}

// The colour of the character at the position.
inline QColor colourAt(const QTextEdit *edit, int position)
{
    QTextCursor cursor(edit->document());
    cursor.setPosition(position + 1);
    const QTextCharFormat format = cursor.charFormat();
    return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
}

// The input line: from the console's input position to the end.
inline QString inputLine(const QtLua::Console *console)
{
    return console->toPlainText().mid(console->inputPos());
}

} // namespace consoletest

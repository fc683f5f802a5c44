#pragma once

#include "luabind/lua_console.h"

#include <QCoreApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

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

// Lines typed each just before a reset (type(i), then reset()), at delays
// from none to a millisecond, then a last line: every line is shown once, or
// the console says, in its place, that the reset stopped it. The console
// keeps its whole transcript meanwhile.
inline void expectEveryLineTypedBeforeAResetShownOrCounted(QtLua::Console *console, int rounds,
                                                            const std::function<void(const QString &)> &type,
                                                            const std::function<void()> &reset)
{
    console->setProperty("scroll_back", 4 * rounds + 100);
    for (int i = 0; i < rounds; ++i) {
        type(QStringLiteral("print('typed %1')").arg(i));
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50 * (i % 21));
        while (std::chrono::steady_clock::now() < until) {
        }
        reset();
    }
    type(QStringLiteral("print('typed last')"));
    ASSERT_TRUE(waitFor([&] { return lines(console).contains("typed last"); }, 120000));
    std::map<QString, int> shown;
    int stopped = 0;
    int missing = 0;
    const auto count = [&] {
        shown.clear();
        stopped = 0;
        for (const QString &line : lines(console)) {
            if (line.startsWith(QStringLiteral("typed ")))
                ++shown[line];
            else if (line.contains(QStringLiteral("the reset stopped this line before its end")))
                ++stopped;
        }
        missing = 0;
        for (int i = 0; i < rounds; ++i) {
            if (shown[QStringLiteral("typed %1").arg(i)] == 0)
                ++missing;
        }
        return missing <= stopped;
    };
    // Lines carried to a later engine may run after the last line typed (a
    // slow engine start carries many): wait for them, not for that line.
    waitFor(count, 120000);
    count();
    for (int i = 0; i < rounds; ++i)
        EXPECT_LE(shown[QStringLiteral("typed %1").arg(i)], 1) << "line " << i;
    EXPECT_LE(missing, stopped) << missing << " lines of " << rounds << " neither shown nor counted";
    ::testing::Test::RecordProperty("stopped", stopped);
    ::testing::Test::RecordProperty("missing", missing);
}

} // namespace consoletest

/*
 * Renders a script pane and its console to PNG files and checks that neither picture is blank. The
 * test fills the pane with two widgets, types Lua lines, prints styled text, waits for the output
 * to show, then grabs both widgets from the same live pane.
 */
#include "console_test_support.h"

#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace consoletest;

namespace {

// Not blank: a picture of a working pane has more than a handful of colours.
int colourCount(const QImage &image)
{
    // Sampling every second pixel both ways quarters the work: a 630 by 640 image needs 315 * 320
    // = 100800 lookups.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return static_cast<int>(colours.size());
}

QString save(QWidget *widget, const QString &name)
{
    QDir().mkpath(TONVALE_TEST_OUTPUT_DIR);
    const QString path = QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name;
    const QImage image = widget->grab().toImage();
    EXPECT_TRUE(image.save(path));
    EXPECT_GT(colourCount(image), 8) << name.toStdString();
    return path;
}

TEST(Render, ConsoleAndScriptWidget)
{
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    {
        // The inner block destroys the pane before HOME is put back and the temporary folder is
        // removed.
        ScriptWidget widget;
        widget.resize(630, 640);
        auto *layout = widget.findChild<QVBoxLayout *>("scriptLayout");
        ASSERT_NE(layout, nullptr);
        // What a script would place above the console.
        layout->insertWidget(0, new QLabel("Amplifier level check"));
        layout->insertWidget(1, new QPushButton("Measure"));
        widget.show();

        QtLua::Console *console = widget.console()->console();
        // C++ turns the doubled backslash into one, so Lua reads \27 as the escape character.
        QTest::keyClicks(console, "for i = 1, 3 do print('\\27[9mchannel\\27[m', i) end");
        QTest::keyClick(console, Qt::Key_Return);
        QTest::keyClicks(console, "error('no device')");
        QTest::keyClick(console, Qt::Key_Return);
        console->print(QStringLiteral("\x1b[8mpass\x1b[m level within \x1b[7m0.5 dB\x1b[m"), true);
        // No Return follows, so this stays in the picture as unfinished input.
        QTest::keyClicks(console, "print(LOGF");
        ASSERT_TRUE(waitFor([&] { return console->toPlainText().contains("Error 0"); }));
        // Matching "pass level" also shows that the escape sequences between the words were not
        // kept as text.
        ASSERT_TRUE(waitFor([&] { return console->toPlainText().contains("pass level"); }));
        save(&widget, QStringLiteral("script_widget.png"));
        save(console, QStringLiteral("lua_console.png"));
    }
    qputenv("HOME", savedHome);
}

} // namespace

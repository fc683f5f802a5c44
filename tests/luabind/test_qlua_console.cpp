#include "console_test_support.h"

#include "luabind/gui_executor.h"
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "platform/sanitizers.h"

#include "scripting/lua_state.h"

#include "widgets/bounded_text.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <future>

#include <pthread.h>
#include <time.h>

using namespace consoletest;
using namespace std::chrono_literals;

namespace {

class QLuaConsoleTest : public ::testing::Test
{
protected:
    QLuaConsoleTest() { widget.show(); }

    QtLua::Console *console() const { return widget.console(); }
    void enter(const QString &line)
    {
        QTest::keyClicks(console(), line);
        QTest::keyClick(console(), Qt::Key_Return);
    }
    // The transcript line just above the last prompt, once it is there.
    bool showsAbovePrompt(const QString &text)
    {
        return waitFor([&] {
            const QStringList shown = lines(console());
            return shown.size() >= 2 && shown.at(shown.size() - 2) == text && shown.last() == "$ ";
        });
    }
    // The line entered last has run and its output is written: its prompt
    // shows. The bound only matters when it never comes.
    bool promptIsBack(int ms = 120000)
    {
        return waitFor([&] { return !console()->isPromptHeld() && lines(console()).last().endsWith("$ "); },
                       ms);
    }
    // The CPU clock of the thread running Lua now.
    clockid_t luaClock()
    {
        clockid_t clock = CLOCK_MONOTONIC;
        std::future<bool> asked =
            widget.state()->execute([&clock] { pthread_getcpuclockid(pthread_self(), &clock); });
        EXPECT_TRUE(vnluabind::widget::waitServing(*widget.state(), asked));
        return clock;
    }
    // The same for a line that may run long: waited for as long as it makes
    // progress, the thread running it working or the console writing.
    bool promptIsBackWhileWorking(clockid_t lua)
    {
        const auto used = [lua] {
            timespec t{};
            clock_gettime(lua, &t);
            return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
        };
        qint64 usedBefore = used();
        int charactersBefore = console()->document()->characterCount();
        QElapsedTimer still;
        still.start();
        while (!promptIsBack(1000)) {
            const qint64 usedNow = used();
            const int charactersNow = console()->document()->characterCount();
            if (usedNow - usedBefore >= 10 || charactersNow != charactersBefore) {
                usedBefore = usedNow;
                charactersBefore = charactersNow;
                still.restart();
            } else if (still.elapsed() > 30000) {
                return false;
            }
        }
        return true;
    }

    QLuaConsole widget;
};

TEST_F(QLuaConsoleTest, LinesRunAndTheirOutputAndErrorsShow)
{
    enter(QStringLiteral("print(\"hi\")"));
    EXPECT_TRUE(showsAbovePrompt("hi"));

    enter(QStringLiteral("error(\"boom\")"));
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("Error 0"); }));
    const QStringList shown = lines(console());
    const auto error =
        std::find_if(shown.begin(), shown.end(), [](const QString &l) { return l.startsWith("Error"); });
    ASSERT_NE(error, shown.end()) << console()->toPlainText().toStdString();
    EXPECT_TRUE(error->startsWith("Error 0 : [string \"\"]:1: boom")) << error->toStdString();

    // A number raised without position stays a number; error(42) gains the
    // position and so becomes text.
    enter(QStringLiteral("error(42, 0)"));
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("Error 0 : error?\n"); }))
        << console()->toPlainText().toStdString();

    enter(QStringLiteral("for i=1,1e5 do print(i) end"));
    EXPECT_TRUE(showsAbovePrompt("100000"));
    EXPECT_LE(console()->document()->blockCount(), 2 * console()->scrollBack() + 1);
}

// What a script writes to the standard output shows as written, without a
// line end of its own; a file it makes the default output still gets what
// is written to it.
TEST_F(QLuaConsoleTest, WritesToTheStandardOutputShow)
{
    enter(QStringLiteral("io.write('a', 1, 'b') io.stdout:write('c\\n') print(io.write('') == io.stdout)"));
    EXPECT_TRUE(waitFor([&] {
        return lines(console()).contains("a1bc") && lines(console()).contains("true");
    })) << console()->toPlainText().toStdString();
    enter(QStringLiteral("local f = io.tmpfile() io.output(f) io.write('kept') io.output(io.stdout) "
                         "f:seek('set') print('file', f:read('*a'))"));
    EXPECT_TRUE(showsAbovePrompt("file\tkept")) << console()->toPlainText().toStdString();
    enter(QStringLiteral("io.write({})"));
    EXPECT_TRUE(waitFor([&] {
        return console()->toPlainText().contains("bad argument #1 to 'write' (string expected, got table)");
    })) << console()->toPlainText().toStdString();
}

TEST_F(QLuaConsoleTest, ResetKeepsTheTranscriptButNotTheGlobals)
{
    enter(QStringLiteral("x = 5 print(x)"));
    ASSERT_TRUE(showsAbovePrompt("5"));
    const QString before = console()->toPlainText();
    widget.reset();
    enter(QStringLiteral("print(x)"));
    EXPECT_TRUE(showsAbovePrompt("nil"));
    EXPECT_TRUE(console()->toPlainText().startsWith(before));
    EXPECT_EQ(console()->history(), (QStringList{"x = 5 print(x)", "print(x)", ""}));
    EXPECT_EQ(console()->prompt(), "$");
}

TEST_F(QLuaConsoleTest, ResetEndsARunawayLine)
{
    enter(QStringLiteral("print('spinning') while true do end"));
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("spinning"); }));
    // The line still runs: no prompt below its output yet.
    EXPECT_TRUE(console()->isPromptHeld());
    EXPECT_EQ(lines(console()).last(), "");
    QElapsedTimer clock;
    clock.start();
    widget.reset();
    ::testing::Test::RecordProperty("reset_ms", static_cast<int>(clock.elapsed()));
    ASSERT_TRUE(promptIsBack()) << console()->toPlainText().toStdString();
    enter(QStringLiteral("print(1)"));
    EXPECT_TRUE(showsAbovePrompt("1")) << console()->toPlainText().toStdString();
}

// The console's own "widget" library places what scripts make above the
// console; the console itself is not among what its root layout holds.
TEST_F(QLuaConsoleTest, ItsWidgetLibraryCannotReachTheConsole)
{
    // The library's registration is not waited for; the queue serves it
    // before the line after this one.
    enter(QStringLiteral("print('ready')"));
    ASSERT_TRUE(showsAbovePrompt("ready"));
    enter(QStringLiteral("w = require 'widget' print('first', w.rootLayout.itemAt(1) == nil)"));
    ASSERT_TRUE(showsAbovePrompt("first\ttrue")) << console()->toPlainText().toStdString();
    enter(QStringLiteral("w.add(w.label()) w.rootLayout.itemAt(1).deleteLater() print('gone', "
                         "w.rootLayout.itemAt(2) == nil)"));
    ASSERT_TRUE(showsAbovePrompt("gone\ttrue")) << console()->toPlainText().toStdString();
    widget.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    enter(QStringLiteral("print('works')"));
    EXPECT_TRUE(showsAbovePrompt("works"));
}

// The console's reset deletes the layout that the registration it queued just
// before was given; that registration may run on the Lua thread at the same
// time. Here it pauses right after taking the layout while the layout goes:
// it must never read the deleted layout, and the library it registers places
// nothing anywhere.
TEST_F(QLuaConsoleTest, ARegistrationWhoseLayoutIsDeletedMeanwhileReadsNothingOfIt)
{
    const std::shared_ptr<vnlua::State> state = widget.state();
    std::future<bool> earlier = state->execute([] {});
    ASSERT_TRUE(vnluabind::widget::waitServing(*state, earlier));
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> hasEntered = entered->get_future();
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    struct PauseGuard
    {
        ~PauseGuard() { vnluabind::widget::setRegistrationPause({}); }
    } guard;
    vnluabind::widget::setRegistrationPause([entered, resumed] {
        entered->set_value();
        resumed.wait_for(20s);
    });
    auto *host = new QWidget;
    auto *box = new QVBoxLayout(host);
    std::future<bool> registered = state->addLib(new vnluabind::widget::WidgetLib(box));
    ASSERT_EQ(hasEntered.wait_for(20s), std::future_status::ready);
    delete host;
    resume.set_value();
    ASSERT_TRUE(vnluabind::widget::waitServing(*state, registered));
    enter(
        QStringLiteral("w = require 'widget' print('placed', w.rootLayout == nil, w.add(w.label()) == nil)"));
    EXPECT_TRUE(showsAbovePrompt("placed\ttrue\ttrue")) << console()->toPlainText().toStdString();
}

TEST_F(QLuaConsoleTest, AFloodOfOutputStaysBounded)
{
    console()->setScrollBack(100);
    enter(QStringLiteral("while true do print(1) end"));
    // The GUI keeps up: the transcript fills and stays within its bound.
    ASSERT_TRUE(waitFor([&] { return console()->document()->blockCount() >= 100; }));
    for (int i = 0; i < 20; ++i) {
        QTest::qWait(5);
        EXPECT_LE(console()->document()->blockCount(), 201);
    }
    widget.reset();
    enter(QStringLiteral("print('done')"));
    EXPECT_TRUE(showsAbovePrompt("done"));
}

// Many short lines cost what the last scroll-back of them costs: the
// older ones are dropped where the script hands them over, and the console
// never holds more than its scroll-back.
TEST_F(QLuaConsoleTest, ManyShortLinesKeepOnlyTheScrollBack)
{
    console()->setScrollBack(50);
    enter(QStringLiteral("print('\\27[7mred' .. string.rep('\\n', 3e6) .. 'last')"));
    ASSERT_TRUE(showsAbovePrompt("last")) << console()->toPlainText().right(200).toStdString();
    EXPECT_LE(console()->document()->blockCount(), 50);
    // The colour of the dropped lines carries to what is shown.
    EXPECT_EQ(colourAt(console(), console()->toPlainText().indexOf("last")), QColor(Qt::red));

    // In pieces too, and a reset during the flood returns and the console
    // goes on.
    enter(QStringLiteral("while true do io.write(string.rep('w\\n', 1000)) end"));
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("w"); }));
    widget.reset();
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
    EXPECT_LE(console()->document()->blockCount(), 50);
}

// The line the cut counts is the line the console shows: a line the console
// starts itself (a command) starts the count again, and a reset ends a line
// the script left unended.
TEST_F(QLuaConsoleTest, TheCutCountsTheViewsLine)
{
    const auto linesStartingWith = [&](const QString &start) {
        const QStringList shown = lines(console());
        return std::count_if(shown.begin(), shown.end(),
                             [&](const QString &l) { return l.startsWith(start); });
    };
    enter(QStringLiteral("io.write(string.rep('x', 9500))"));
    ASSERT_TRUE(waitFor([&] { return linesStartingWith(QString(9500, u'x')) == 1; }));
    enter(QStringLiteral("print(string.rep('y', 2000))"));
    EXPECT_TRUE(showsAbovePrompt(QString(2000, u'y'))) << console()->toPlainText().right(200).toStdString();

    constexpr int runs = 8;
    for (int run = 0; run < runs; ++run) {
        enter(QStringLiteral("io.write(string.rep('z', 9999))"));
        ASSERT_TRUE(waitFor([&] { return linesStartingWith(QString(9999, u'z')) == run + 1; }));
        widget.reset();
        // The line ends before the prompt that followed it.
        ASSERT_TRUE(waitFor([&] { return lines(console()).count(QString(9999, u'z')) == run + 1; }));
    }
    enter(QStringLiteral("print('end')"));
    ASSERT_TRUE(showsAbovePrompt("end"));
    for (const QString &line : lines(console()))
        EXPECT_LE(line.size(), 10000);
    EXPECT_EQ(linesStartingWith(QString(9999, u'z')), runs);
}

// A line's output comes before the prompt after it, also when the next
// lines were typed before it ended: they wait for their prompt, and what is
// typed meanwhile stays in the input line.
TEST_F(QLuaConsoleTest, OutputComesBeforeTheNextPrompt)
{
    const QString slow =
        QStringLiteral("local t = os.clock() while os.clock() - t < 0.3 do end print('slow')");
    enter(slow);
    enter(QStringLiteral("print('second')"));
    enter(QStringLiteral("print('third')"));
    QTest::keyClicks(console(), QStringLiteral("pri"));
    const QStringList expected{"$ " + slow, "slow", "$ print('second')", "second", "$ print('third')",
                               "third",     "$ pri"};
    ASSERT_TRUE(waitFor([&] { return lines(console()).mid(lines(console()).size() - 7) == expected; }))
        << console()->toPlainText().toStdString();
    EXPECT_EQ(console()->history(), (QStringList{slow, "print('second')", "print('third')", ""}));
    EXPECT_EQ(inputLine(console()), "pri");
    EXPECT_FALSE(console()->isPromptHeld());
}

// A cut line shows its marker whatever ends it: the next command, an
// abandoned line, or an error report, which starts a line of its own.
TEST_F(QLuaConsoleTest, ACutLineKeepsItsMarkerWhateverEndsIt)
{
    const QString cut = QString(10000, u'x') + QStringLiteral("\u2026 [10000 more characters not shown]");
    const QString write = QStringLiteral("io.write(string.rep('x', 20000))");
    struct Case
    {
        const char *name;
        QString line;
        // Typed after the line has run, then Return or Control+C.
        QString next;
        bool abandon;
        QStringList shown;
    };
    const Case cases[] = {
        {"next command", write, "print('next')", false, {cut + "$ print('next')", "next"}},
        {"abandoned line", write, "draft", true, {cut + "$ draft"}},
        {"error after it", write + " error('boom', 0)", {}, false, {cut, "Error 0 : boom"}},
        {"error after a short write",
         "io.write('abc') error('boom', 0)",
         {},
         false,
         {"abc", "Error 0 : boom"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        enter(c.line);
        ASSERT_TRUE(promptIsBack());
        if (!c.next.isEmpty()) {
            QTest::keyClicks(console(), c.next);
            QTest::keyClick(console(), c.abandon ? Qt::Key_C : Qt::Key_Return,
                            c.abandon ? Qt::ControlModifier : Qt::NoModifier);
            ASSERT_TRUE(promptIsBack());
        }
        // The lines follow each other (an error's traceback follows it).
        const QStringList shown = lines(console());
        const qsizetype at = shown.lastIndexOf(c.shown.first());
        EXPECT_EQ(shown.mid(at, c.shown.size()), c.shown)
            << console()->toPlainText().right(300).toStdString();
    }
}

// An error reported just before a reset is shown, even when the reset comes
// while the report is still being cut.
TEST_F(QLuaConsoleTest, AnErrorReportedJustBeforeAResetIsShown)
{
    widget.state()->post([](vnlua::State *state) {
        std::string message(50000000, 'x');
        state->callPrintHandler("raising");
        state->callErrorHandler(0, std::move(message), {});
    });
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("raising"); }));
    widget.reset();
    const QString expected = "Error 0 : " + QString(9990, u'x') +
                             QStringLiteral("\u2026 [%1 more characters not shown]").arg(50000000 - 9990);
    EXPECT_TRUE(waitFor([&] { return lines(console()).contains(expected); }, 120000))
        << console()->toPlainText().left(300).toStdString();
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
}

struct LongLineCase
{
    const char *name;
    // %1 is the amount.
    const char *line;
    qsizetype amount;
    // The transcript line it shows, then the characters it leaves out.
    QString shown;
    qsizetype hidden;
};

// The sanitizers run the biggest lines ten times smaller: the same paths,
// without minutes of instrumented copying.
constexpr qsizetype huge =
    vn::platform::ThreadSanitizer || vn::platform::AddressSanitizer ? 5000000 : 50000000;

const QString xs(10000, u'x');
const LongLineCase longLineCases[] = {
    {"PrintOneMegabyte", "print(string.rep('x', %1))", 1000000, xs, 990000},
    {"PrintFiftyMegabytes", "print(string.rep('x', %1))", huge, xs, huge - 10000},
    {"PrintWideCharacters", "print(string.rep('\\195\\169', %1))", 20000, QString(10000, u'\u00e9'), 10000},
    {"WriteFiftyMegabytes", "io.write(string.rep('x', %1), '\\n')", huge, xs, huge - 10000},
    {"WriteInPieces", "for i = 1, %1 do io.write('xx') end io.write('\\n')", 20000, xs, 30000},
    {"ErrorFiftyMegabytes", "error(string.rep('x', %1), 0)", huge, "Error 0 : " + xs.left(9990), huge - 9990},
};

class QLuaConsoleLongLine : public QLuaConsoleTest, public ::testing::WithParamInterface<LongLineCase>
{
};

// A long line reaches the console cut, with the marker saying how much was
// left out, and the console goes on: a reset returns and the next line runs.
TEST_P(QLuaConsoleLongLine, IsShownCutAndTheConsoleGoesOn)
{
    const LongLineCase &c = GetParam();
    // The window's own timer: the worst gap between its ticks while the line
    // runs and shows.
    QElapsedTimer sinceTick;
    qint64 worstGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { worstGap = std::max(worstGap, sinceTick.restart()); });
    ticker.start(5);
    sinceTick.start();

    const clockid_t lua = luaClock();
    enter(QString::fromUtf8(c.line).arg(c.amount));
    const QString expected = c.shown + QStringLiteral("\u2026 [%1 more characters not shown]").arg(c.hidden);
    // Its output comes before the next prompt, however long the line runs.
    ASSERT_TRUE(promptIsBackWhileWorking(lua)) << console()->toPlainText().left(200).toStdString();
    EXPECT_TRUE(lines(console()).contains(expected)) << console()->toPlainText().left(200).toStdString();
    for (const QString &line : lines(console()))
        EXPECT_LE(line.size(), expected.size());
    ::testing::Test::RecordProperty("worst_timer_gap_ms", static_cast<int>(worstGap));

    widget.reset();
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
}

INSTANTIATE_TEST_SUITE_P(Cases, QLuaConsoleLongLine, ::testing::ValuesIn(longLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(QLuaConsoleTest, TheStateOutlivingTheConsoleReportsNowhere)
{
    std::shared_ptr<vnlua::State> state;
    {
        QLuaConsole other;
        state = other.state();
    }
    state->init(vnlua::State::allLibraries);
    state->doString("print('after')");
    state->doString("error('after')");
    state->close();
    SUCCEED();
}

// error() called just before a reset, its long text still being made and
// handed over when the reset comes: it is shown, cut as any long line.
TEST_F(QLuaConsoleTest, AnErrorRaisedJustBeforeAResetIsShownCut)
{
    enter(QStringLiteral("local s = string.rep('x', %1) print('raising') error(s)").arg(huge));
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("raising"); }, 120000));
    widget.reset();
    const QString start = QStringLiteral("Error 0 : [string \"\"]:1: ");
    const qsizetype shown = BoundedText::lineLimit - start.size();
    const QString expected = start + QString(shown, u'x') + BoundedText::marker(huge - shown);
    EXPECT_TRUE(waitFor([&] { return lines(console()).contains(expected); }, 120000))
        << console()->toPlainText().right(300).toStdString();
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
}

} // namespace

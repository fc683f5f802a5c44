#include "console_test_support.h"
#include "native_hold.h"

#include "luabind/gui_executor.h"
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"

#include "scripting/lua_state.h"

#include "platform/sanitizers.h"
#include "widgets/bounded_text.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <lua.hpp>

#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

using namespace consoletest;

namespace {

// The sanitizers raise and print the biggest texts ten times smaller: the
// same paths, without a hold outrun by minutes of instrumented copying.
const char *const hugeRep = vn::platform::ThreadSanitizer || vn::platform::AddressSanitizer ? "5e6" : "5e7";

class ConsoleReset : public ::testing::Test
{
protected:
    ConsoleReset() { widget.show(); }

    QtLua::Console *console() const { return widget.console(); }
    void enter(const QString &line)
    {
        QTest::keyClicks(console(), line);
        QTest::keyClick(console(), Qt::Key_Return);
    }
    bool showsAbovePrompt(const QString &text)
    {
        return waitFor(
            [&] {
                const QStringList shown = lines(console());
                return shown.size() >= 2 && shown.at(shown.size() - 2) == text && shown.last() == "$ ";
            },
            120000);
    }
    qsizetype linesStartingWith(const QString &start) const
    {
        const QStringList shown = lines(console());
        return std::count_if(shown.begin(), shown.end(),
                             [&](const QString &line) { return line.startsWith(start); });
    }

    QLuaConsole widget;
};

} // namespace

// A reset while a script prints long lines without end: the next line's
// answer follows no more than about one pass of what the ended run printed,
// however much of it was waiting for the window.
TEST_F(ConsoleReset, TheNextAnswerDoesNotWaitForTheEndedRunsBacklog)
{
    const QString long20k = QString(100, u'a');
    enter(QStringLiteral("while true do print(string.rep('a', 20000)) end"));
    // The window writes a line a pass while the script prints many: by the
    // time a few are shown, far more wait.
    ASSERT_TRUE(waitFor([&] { return linesStartingWith(long20k) >= 5; }, 120000));
    qsizetype written = 0;
    QObject::connect(console()->document(), &QTextDocument::contentsChange, console(),
                     [&written](int, int, int added) { written += added; });
    widget.reset();
    enter(QStringLiteral("print('after')"));
    ASSERT_TRUE(showsAbovePrompt("after")) << console()->toPlainText().right(300).toStdString();
    // What the console had (a pass), and the newest of what the ended run
    // handed over before and while it stopped (a screenful and a cut line
    // each), a pass being at most a screenful or one cut line.
    const qsizetype pass = std::max<qsizetype>(console()->outputPerPass(), BoundedText::lineLimit + 100);
    EXPECT_LE(written, 5 * pass);
    for (const QString &line : lines(console()))
        EXPECT_LE(line.size(), BoundedText::lineLimit + 100);
}

// A line typed just before a reset runs on one engine or the other and is
// shown, or the console says the reset stopped it: never lost without a word.
TEST_F(ConsoleReset, ALineTypedJustBeforeAResetIsShownOrCounted)
{
    expectEveryLineTypedBeforeAResetShownOrCounted(
        console(), 1000, [this](const QString &line) { widget.validateLine(line); },
        [this] { widget.reset(); });
}

// A reset of a line stuck in native code, where no stop reaches it: the
// ended engine says nothing more, and the next line's answer does not wait
// for it to the end of the console's bound for an ended run (its own clock:
// a timer of the same length started at the reset has not fired).
TEST_F(ConsoleReset, TheNextAnswerAfterAResetOfAStuckRunWaitsNotForIt)
{
    // Lives as long as the process: the stuck thread leaves it in its time.
    NativeHold &stuck = *new NativeHold;
    NativeHold::current = &stuck;
    widget.state()->protect([](lua_State *L) { lua_register(L, "hold", &NativeHold::hold); });
    enter(QStringLiteral("hold()"));
    ASSERT_TRUE(stuck.waitEntered(std::chrono::seconds(20)));
    QElapsedTimer clock;
    clock.start();
    widget.reset();
    bool boundPassed = false;
    QTimer::singleShot(5000, console(), [&boundPassed] { boundPassed = true; });
    enter(QStringLiteral("print('after')"));
    ASSERT_TRUE(showsAbovePrompt("after")) << console()->toPlainText().right(300).toStdString();
    RecordProperty("first_answer_ms", static_cast<int>(clock.elapsed()));
    EXPECT_FALSE(boundPassed) << "the answer waited " << clock.elapsed() << " ms";
    stuck.release();
}

// An error report that arrives just before a reset, its traceback after its
// long first line, is shown whole, that line cut.
TEST_F(ConsoleReset, ALongErrorReportedJustBeforeShowsWithItsTraceback)
{
    widget.state()->post([](vnlua::State *state) {
        std::string message =
            std::string(50000000, 'x') +
            "\nstack traceback:\n\t[C]: in function 'error'\n\t[string \"\"]:1: in main chunk";
        state->callPrintHandler("raising");
        state->callErrorHandler(0, std::move(message), {});
    });
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("raising"); }));
    widget.reset();
    const QString cut = "Error 0 : " + QString(9990, u'x') +
                        QStringLiteral("\u2026 [%1 more characters not shown]").arg(50000000 - 9990);
    EXPECT_TRUE(
        waitFor([&] { return lines(console()).contains("\t[string \"\"]:1: in main chunk"); }, 120000));
    EXPECT_TRUE(lines(console()).contains(cut));
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
}

// Lines handed over just before a reset that the console has not written
// yet: it shows the newest and says how many it left out, where they were.
TEST_F(ConsoleReset, LinesLeftOutAtAResetAreCounted)
{
    constexpr int printed = 200;
    std::future<bool> handedOver = widget.state()->post([](vnlua::State *state) {
        for (int i = 1; i <= printed; ++i)
            state->callPrintHandler(QStringLiteral("line %1 ").arg(i).leftJustified(100, u'.').toStdString());
    });
    // Waited for outside the event loop: nothing of it is written yet.
    ASSERT_TRUE(vnluabind::widget::waitServing(*widget.state(), handedOver));
    widget.reset();
    enter(QStringLiteral("print('after')"));
    ASSERT_TRUE(showsAbovePrompt("after"));
    const QStringList shown = lines(console());
    const QRegularExpression note(QStringLiteral("^\u2026 \\[(\\d+) lines not shown\\]$"));
    const auto noted = std::find_if(shown.begin(), shown.end(),
                                    [&](const QString &line) { return note.match(line).hasMatch(); });
    ASSERT_NE(noted, shown.end()) << console()->toPlainText().left(600).toStdString();
    const int left = note.match(*noted).captured(1).toInt();
    // The newest lines follow the note, each once, up to the last.
    int next = left + 1;
    for (auto line = noted + 1; line != shown.end() && line->startsWith("line "); ++line, ++next)
        EXPECT_TRUE(line->startsWith(QStringLiteral("line %1 ").arg(next))) << line->toStdString();
    EXPECT_EQ(next, printed + 1);
    EXPECT_GT(left, 0);
    EXPECT_EQ(linesStartingWith("line "), printed - left);
}

namespace {

std::atomic<int> raised{0};

// Raises its argument as the error, and counts the raise as it is made.
int raiseCounted(lua_State *L)
{
    lua_settop(L, 1);
    raised.fetch_add(1);
    return lua_error(L);
}

} // namespace

// An error of 50 MB raised a moment before the reset is shown, cut, above
// the output of the line typed after it: at each delay, every time.
TEST_F(ConsoleReset, ALargeErrorRaisedJustBeforeShowsAboveTheNextLine)
{
    const QString cut = "Error 0 : " + QString(100, u'x');
    raised.store(0);
    for (const int delayMs : {0, 25, 50, 100}) {
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(testing::Message() << delayMs << " ms, run " << run);
            widget.state()->protect([](lua_State *L) { lua_register(L, "raise", raiseCounted); });
            const QString after = QStringLiteral("after %1 %2").arg(delayMs).arg(run);
            const int before = raised.load();
            // Told apart by a comment: the transcript keeps only so much of
            // such long lines, so earlier runs' lines go.
            const QString line =
                QStringLiteral("raise(string.rep('x', %1)) -- %2 %3").arg(hugeRep).arg(delayMs).arg(run);
            enter(line);
            ASSERT_TRUE(waitFor([&] { return raised.load() > before; }, 120000));
            QTest::qWait(delayMs);
            widget.reset();
            enter(QStringLiteral("print('%1')").arg(after));
            const auto shown = [&] {
                const QStringList all = lines(console());
                return all.mid(all.indexOf("$ " + line));
            };
            const auto error = [&] {
                const QStringList now = shown();
                return std::find_if(now.begin(), now.end(),
                                    [&](const QString &text) { return text.startsWith(cut); }) -
                       now.begin();
            };
            ASSERT_TRUE(showsAbovePrompt(after)) << console()->toPlainText().right(300).toStdString();
            ASSERT_TRUE(waitFor([&] { return error() < shown().size(); }, 120000))
                << "not shown: " << shown().join(u'\n').left(400).toStdString();
            EXPECT_LT(error(), shown().indexOf(after));
            EXPECT_LE(shown().at(error()).size(), BoundedText::lineLimit + 100);
        }
    }
}

namespace {

double residentMiB()
{
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace

// Finalizers that each make two more never run out of work: a reset while
// they multiply frees the engine without growing the program's memory, the
// freeing ends, and the console answers at once.
TEST_F(ConsoleReset, FinalizersThatMakeMoreAreFreedWithinBounds)
{
    enter(QStringLiteral("local function make() local p = newproxy(true) getmetatable(p).__gc = function() "
                         "make() make() end end for i = 1, 1000 do make() end print('multiplying') "
                         "while true do local t = {} end"));
    ASSERT_TRUE(waitFor([&] { return lines(console()).contains("multiplying"); }, 120000));
    QTest::qWait(300);
    const std::shared_ptr<vnlua::State> state = widget.state();
    widget.reset();
    const double atReset = residentMiB();
    enter(QStringLiteral("print('after')"));
    EXPECT_TRUE(showsAbovePrompt("after"));
    // Looked at all along the four seconds after the reset, not only at
    // their end.
    QElapsedTimer sinceReset;
    sinceReset.start();
    double most = atReset;
    waitFor([&] {
        most = std::max(most, residentMiB());
        return sinceReset.elapsed() >= 4000;
    });
    // The sanitizers' shadow memory grows with every byte the engine holds.
    if (!vn::platform::AddressSanitizer && !vn::platform::ThreadSanitizer) {
        EXPECT_LT(most - atReset, 200.0) << atReset << " MiB at the reset";
    }
    EXPECT_TRUE(waitFor(
        [&] {
            const vnlua::State::Stopping left = state->stopping();
            return left.stopping + left.givenUp + left.closing == 0;
        },
        120000))
        << "the ended engine is still being freed";
}

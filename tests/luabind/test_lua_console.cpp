/*
 * Exercises the console widget the way a user does, through synthetic key and mouse events, and
 * reads the result back from its text, cursor, colours, history and signals. Each test gets a
 * fresh console from the fixture, whose prompt is "$", together with a spy that records the lines
 * the console hands over. Printed output may reach the document later than the call that printed
 * it, so tests wait for it before they look at the transcript. Editing, history, completion,
 * coloured output, trimming and mouse selection are each checked for leaving the line being typed
 * intact.
 */
#include "console_test_support.h"

#include "luabind/lua_console.h"

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace consoletest;
using QtLua::Console;

namespace {

class ConsoleTest : public ::testing::Test
{
protected:
    // Members are initialised in declaration order, so the spy connects to a console that already
    // exists, and it is destroyed before the console.
    ConsoleTest()
        : console(nullptr, QStringLiteral("$"))
        , validated(&console, &Console::line_validate)
    {
        console.resize(500, 300);
        console.show();
    }

    void type(const QString &text) { QTest::keyClicks(&console, text); }
    void key(Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&console, k, modifiers);
    }
    // Submits one line. Each call with a line that is not blank adds one entry to the spy, so the
    // expected counts below follow from the number of calls.
    void enter(const QString &text)
    {
        type(text);
        key(Qt::Key_Return);
    }
    int cursor() const { return console.textCursor().position(); }
    QString selection() const { return console.textCursor().selectedText(); }

    Console console;
    QSignalSpy validated;
};

TEST_F(ConsoleTest, PromptAndLineEditing)
{
    EXPECT_EQ(console.toPlainText(), "$ ");
    EXPECT_EQ(colourAt(&console, 0), QColor(Qt::blue));
    EXPECT_NE(colourAt(&console, 1), QColor(Qt::blue));
    // The prompt "$" is shown with a blank after it, so input starts at position 2.
    EXPECT_EQ(console.inputPos(), 2);

    type("abc");
    key(Qt::Key_Home);
    EXPECT_EQ(cursor(), console.inputPos());
    // At the start of the input neither Backspace nor Left may reach into the prompt.
    key(Qt::Key_Backspace);
    key(Qt::Key_Left);
    EXPECT_EQ(cursor(), console.inputPos());
    EXPECT_EQ(inputLine(&console), "abc");
    type("x");
    EXPECT_EQ(inputLine(&console), "xabc");
    key(Qt::Key_End);
    key(Qt::Key_Backspace);
    EXPECT_EQ(inputLine(&console), "xab");
    type("c");

    key(Qt::Key_Return);
    ASSERT_EQ(validated.count(), 1);
    EXPECT_EQ(validated.at(0).at(0).toString(), "xabc");
    EXPECT_EQ(console.toPlainText(), "$ xabc\n$ ");

    // A line of blanks is neither handed over nor stored. The empty last entry in the history is
    // the line now being edited.
    enter("   ");
    EXPECT_EQ(validated.count(), 1);
    EXPECT_EQ(console.history(), (QStringList{"xabc", ""}));
}

TEST_F(ConsoleTest, HistoryRecallKeepsEditsAndDropsDuplicates)
{
    enter("a");
    enter("b");
    enter("a");
    // Entering "a" again removes its older entry and puts it last: a, b, a leaves b, a and the
    // empty current line.
    EXPECT_EQ(console.history(), (QStringList{"b", "a", ""}));

    // Down on the newest entry has nowhere to go and leaves the empty line.
    key(Qt::Key_Down);
    EXPECT_EQ(inputLine(&console), "");
    type("new");
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "a");
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "b");
    // "b" is the oldest entry, so a third Up stays on it.
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "b");
    // The edit belongs to the recalled entry. Two Downs pass "a" and return to the unfinished
    // "new", and two Ups then find "b2", so neither edit is lost.
    type("2");
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_EQ(inputLine(&console), "new");
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "b2");
}

TEST_F(ConsoleTest, HistorySearchAndAbandonedLine)
{
    enter("print(1)");
    enter("x = 2");
    enter("print(3)");
    type("pri");
    // The search pattern is the typed "pri". The match replaces the input line and the pattern is
    // selected in it, here at the very start.
    key(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "print(3)");
    EXPECT_EQ(selection(), "pri");
    EXPECT_EQ(console.textCursor().selectionStart(), console.inputPos());
    // Searching again goes on from the last match and skips "x = 2", which does not contain the
    // pattern.
    key(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "print(1)");
    EXPECT_EQ(selection(), "pri");
    // No older match is left, so the line stays as it is. Ctrl+F then walks back towards the newer
    // one.
    key(Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "print(1)");
    key(Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "print(3)");

    // Abandoned: not validated, not stored, and the next Up shows the newest entry.
    key(Qt::Key_End);
    type(" -- draft");
    key(Qt::Key_C, Qt::ControlModifier);
    // Still the three lines entered at the start; the draft added nothing.
    EXPECT_EQ(validated.count(), 3);
    EXPECT_EQ(console.history(), (QStringList{"print(1)", "x = 2", "print(3)", ""}));
    EXPECT_TRUE(console.toPlainText().endsWith("$ print(3) -- draft\n$ "));
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "print(3)");
}

TEST_F(ConsoleTest, KillYankWordsAndIgnoredKeys)
{
    type("one two three");
    // Five steps left from the end of the 13 characters put the cursor at 8, just before "three",
    // so Ctrl+K cuts that word alone.
    for (int i = 0; i < 5; ++i)
        key(Qt::Key_Left);
    key(Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "one two ");
    key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "one two three");

    // Three words need three steps; the two extra ones must stop at the start of the input.
    for (int i = 0; i < 5; ++i)
        key(Qt::Key_B, Qt::AltModifier);
    EXPECT_EQ(cursor(), console.inputPos());
    key(Qt::Key_F, Qt::AltModifier);
    // A word step forward also passes the blank: "one " is 4 characters.
    EXPECT_EQ(cursor(), console.inputPos() + 4);
    key(Qt::Key_D, Qt::AltModifier);
    EXPECT_EQ(inputLine(&console), "one three");
    key(Qt::Key_Backspace, Qt::AltModifier);
    EXPECT_EQ(inputLine(&console), "three");
    // The cursor is now at the start of the input, so there is no word before it to delete and the
    // prompt must survive.
    key(Qt::Key_Backspace, Qt::AltModifier);
    EXPECT_EQ(inputLine(&console), "three");
    EXPECT_EQ(console.toPlainText(), "$ three");

    // None of these key presses may change the input line.
    key(Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    QTest::keyClick(&console, Qt::Key_Adiaeresis, Qt::NoModifier);
    QTest::keyClick(&console, Qt::Key_Adiaeresis, Qt::ShiftModifier);
    // AltGr reported as Control with Alt.
    QTest::keyClick(&console, Qt::Key_At, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(inputLine(&console), "three");
    key(Qt::Key_E, Qt::ControlModifier);
    // Ctrl+U cuts from the cursor back to the start of the input, hence the move to the end first.
    // The cut text lands on the clipboard.
    key(Qt::Key_U, Qt::ControlModifier);
    EXPECT_EQ(inputLine(&console), "");
    EXPECT_EQ(QApplication::clipboard()->text(), "three");
}

TEST_F(ConsoleTest, CompletionThroughTheSignal)
{
    QStringList answer;
    int answerOffset = 0;
    QString asked;
    // A connection without a context object calls the lambda directly during the emit, so the list
    // and offset filled in here are ready when the signal returns to the console.
    QObject::connect(&console, &Console::get_completion_list,
                     [&](const QString &prefix, QStringList &list, int &offset) {
                         asked = prefix;
                         list = answer;
                         offset = answerOffset;
                     });

    // Both candidates share no more than the "string.f" already typed, so Tab adds nothing and
    // lists them above the prompt instead.
    answer = {"string.find", "string.format"};
    type("x = string.f");
    key(Qt::Key_Tab);
    EXPECT_EQ(asked, "string.f");
    EXPECT_EQ(inputLine(&console), "x = string.f");
    EXPECT_EQ(lines(&console), (QStringList{"string.find", "string.format", "$ x = string.f"}));
    EXPECT_EQ(colourAt(&console, 0), QColor(Qt::darkRed));
    // "string.find" takes 11 characters and a line break, so position 12 is the first letter of
    // the second candidate.
    EXPECT_EQ(colourAt(&console, 12), QColor(Qt::darkRed));
    EXPECT_EQ(cursor(), console.toPlainText().size());
    key(Qt::Key_Return);
    EXPECT_EQ(validated.at(0).at(0).toString(), "x = string.f");
    // The candidate list is temporary: after Return only the input line and the new prompt remain.
    EXPECT_EQ(lines(&console), (QStringList{"$ x = string.f", "$ "}));

    answer = {"print()"};
    // The offset moves the cursor relative to the end of the inserted text; -1 leaves it between
    // the parentheses of "print()".
    answerOffset = -1;
    type("pr");
    key(Qt::Key_Tab);
    EXPECT_EQ(inputLine(&console), "print()");
    EXPECT_EQ(cursor(), console.toPlainText().size() - 1);

    key(Qt::Key_C, Qt::ControlModifier);
    answer.clear();
    // Names run from name000 to name199, so their common part "name" is completed and all 200 are
    // listed before the overflow line.
    for (int i = 0; i < 200; ++i)
        answer << QStringLiteral("name%1").arg(i, 3, 10, QChar(u'0'));
    answerOffset = 0;
    type("na");
    key(Qt::Key_Tab);
    EXPECT_EQ(inputLine(&console), "name");
    const QStringList shown = lines(&console);
    const qsizetype overflow = shown.indexOf("...too many entries...");
    ASSERT_GT(overflow, 0);
    EXPECT_EQ(shown.at(overflow - 1), "name199");
    EXPECT_EQ(shown.at(overflow - 200), "name000");
    const int overflowPos = static_cast<int>(console.toPlainText().indexOf("...too many"));
    EXPECT_EQ(colourAt(&console, overflowPos), QColor(Qt::darkBlue));

    // No pattern match (a blank before the cursor): nothing is asked.
    asked.clear();
    type(" ");
    key(Qt::Key_Tab);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_FALSE(console.toPlainText().contains("too many"));
}

TEST_F(ConsoleTest, ColouredOutputLandsAboveTheInputLine)
{
    type("half");
    key(Qt::Key_Left);
    // Code 7 colours the "b" red and the empty code ends that, so "c" is plain again.
    console.print(QStringLiteral("a\x1b[7mb\x1b[mc"), true);
    console.print(QStringLiteral("\x1b[9md\x1b[42me\x1b[0mf"), true);
    ASSERT_TRUE(waitFor([&] { return console.toPlainText().startsWith("abc"); }));
    EXPECT_EQ(lines(&console), (QStringList{"abc", "def", "$ half"}));
    EXPECT_FALSE(console.toPlainText().contains(QChar(0x1b)));
    EXPECT_NE(colourAt(&console, 0), QColor(Qt::red));
    EXPECT_EQ(colourAt(&console, 1), QColor(Qt::red));
    EXPECT_NE(colourAt(&console, 2), QColor(Qt::red));
    EXPECT_EQ(colourAt(&console, 4), QColor(Qt::blue));
    EXPECT_EQ(colourAt(&console, 5), QColor(Qt::blue)); // 42 names no colour: blue stays
    // With the line break at position 3, "d", "e" and "f" sit at 4, 5 and 6. After the reset "f"
    // carries no colour, which reads as an invalid QColor.
    EXPECT_EQ(colourAt(&console, 6), QColor());
    // The cursor stood one place before the end of "half" and must still do so after the output
    // was inserted above it.
    EXPECT_EQ(cursor(), console.toPlainText().size() - 1);
    EXPECT_EQ(inputLine(&console), "half");
    key(Qt::Key_Return);
    EXPECT_EQ(validated.at(0).at(0).toString(), "half");
}

TEST_F(ConsoleTest, ScrollBackBoundsTranscriptAndPendingOutput)
{
    console.setScrollBack(50);
    type("typed");
    // The colour is never reset, so it also applies to all the numbers printed after this line.
    console.print(QStringLiteral("\x1b[8mgreen"), true);
    for (int i = 1; i <= 200; ++i)
        console.print(QString::number(i), true);
    ASSERT_TRUE(waitFor([&] { return console.toPlainText().contains("200\n"); }));
    // The document keeps the scroll-back, prompt line included.
    const QStringList shown = lines(&console);
    QStringList expected;
    // 50 blocks less the prompt line leave 49 for output, which are the numbers 152 to 200.
    for (int i = 152; i <= 200; ++i)
        expected << QString::number(i);
    EXPECT_EQ(shown.mid(0, 49), expected);
    EXPECT_EQ(console.document()->blockCount(), 50);
    // The colour in effect where the output was cut survives.
    EXPECT_EQ(colourAt(&console, 0), QColor(Qt::green));
    key(Qt::Key_Return);
    ASSERT_EQ(validated.count(), 1);
    EXPECT_EQ(validated.at(0).at(0).toString(), "typed");
    // Return adds a new prompt line, so one block above the limit is accepted here.
    EXPECT_LE(console.document()->blockCount(), 51);
    EXPECT_EQ(lines(&console).last(), "$ ");
}

// Long wrapped lines bound the transcript by its text as well: at most
// scroll_back lines of four view rows each stay, the oldest going first, and
// the newest line and what the user types stay whole.
TEST_F(ConsoleTest, LongLinesBoundTheTranscriptByItsText)
{
    console.setScrollBack(50);
    console.setTextWidth(80);
    // The bound is 50 * 80 * 4 = 16000 characters.
    const qsizetype budget = 50 * 80 * 4;
    type("typed");
    struct Case
    {
        int length;
        int lines;
    };
    // Thirty lines of 1000 and three of 10000 both exceed 16000 in total, while a single line of
    // 20000 exceeds it alone. The cases share one console, so each starts with what the previous
    // one left.
    for (const Case c : {Case{1000, 30}, Case{10000, 3}, Case{20000, 1}}) {
        SCOPED_TRACE(c.length);
        for (int i = 1; i <= c.lines; ++i)
            console.print(QStringLiteral("%1:").arg(i) + QString(c.length, u'x'), true);
        const QString last = QStringLiteral("%1:").arg(c.lines) + QString(c.length, u'x');
        ASSERT_TRUE(waitFor([&] { return lines(&console).contains(last); }));
        const QStringList shown = lines(&console);
        // The newest line is there whole, older ones only while they fit.
        EXPECT_EQ(shown.at(shown.size() - 2), last);
        EXPECT_EQ(shown.last(), "$ typed");
        const qsizetype kept = console.document()->characterCount();
        // The 20 leaves room for the number, the line break and the prompt line. The 20000 case is
        // exempt because its newest line must stay whole even over the bound.
        if (c.length + 20 < budget) {
            EXPECT_LE(kept, budget);
        }
        EXPECT_LE(console.document()->blockCount(), 50);
        // A lower bound as well: at least 14000 characters must remain, so that trimming does not
        // drop more than it needs to.
        if (c.length == 1000) {
            EXPECT_GE(kept, budget - 2 * c.length);
        }
    }
    key(Qt::Key_Return);
    ASSERT_EQ(validated.count(), 1);
    EXPECT_EQ(validated.at(0).at(0).toString(), "typed");
}

// The ending an owner gives when the console starts a line of its own goes
// where the output line ends: in the transcript before the prompt, or after
// an unfinished line still waiting to be written, which then ends.
TEST_F(ConsoleTest, TheOwnersEndingGoesWhereTheOutputLineEnds)
{
    QObject::connect(&console, &Console::lineStarting,
                     [](QString &ending) { ending = QStringLiteral("[end]"); });
    // Printed without a line end, so the output line stays open and the prompt follows it
    // directly.
    console.print(QStringLiteral("written"), false);
    ASSERT_TRUE(waitFor([&] { return !console.hasPendingOutput(); }));
    enter("first");
    EXPECT_EQ(lines(&console), (QStringList{"written[end]$ first", "$ "}));

    // There is no wait here: the output is still pending when the line is entered, so the ending
    // joins the pending text and not the transcript.
    console.print(QStringLiteral("waiting"), false);
    enter("second");
    ASSERT_TRUE(waitFor([&] { return !console.hasPendingOutput(); }));
    EXPECT_EQ(lines(&console), (QStringList{"written[end]$ first", "$ second", "waiting[end]", "$ "}));
}

TEST_F(ConsoleTest, MouseSelectionLeavesTheInputCursor)
{
    console.print(QStringLiteral("some output here"), true);
    ASSERT_TRUE(waitFor([&] { return console.toPlainText().startsWith("some"); }));
    type("abc");
    const int before = cursor();
    QWidget *viewport = console.viewport();
    const QRect first = console.cursorRect(QTextCursor(console.document()));
    // One pixel right of the document's first cursor position, so the drag starts in the word
    // "some".
    const QPoint from = first.center() + QPoint(1, 0);
    QTest::mousePress(viewport, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(viewport, from + QPoint(60, 0));
    // Built by hand to state that the left button is held during the move, which is what makes it
    // a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(60, 0)),
                     viewport->mapToGlobal(from + QPoint(60, 0)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, Qt::NoModifier, from + QPoint(60, 0));
    // Selecting output copies it to the clipboard but must leave the input cursor in place, so the
    // next typed letter still lands after "abc".
    EXPECT_EQ(cursor(), before);
    EXPECT_FALSE(console.isReadOnly());
    EXPECT_TRUE(QApplication::clipboard()->text().startsWith("some"));
    type("d");
    EXPECT_EQ(inputLine(&console), "abcd");
}

TEST_F(ConsoleTest, PropertiesAndSizeHint)
{
    enter("1");
    enter("2");
    enter("3");
    // The limit is clamped to 1, and the three stored lines are dropped at once.
    console.setProperty("history_size", 0);
    EXPECT_EQ(console.property("history_size").toInt(), 1);
    EXPECT_EQ(console.history().size(), 1);
    enter("4");
    // Even at the smallest limit the line entered last can be recalled.
    key(Qt::Key_Up);
    EXPECT_EQ(inputLine(&console), "4");

    const QSize narrow = console.sizeHint();
    console.setProperty("text_width", 160);
    EXPECT_GT(console.sizeHint().width(), narrow.width() + 50);
    console.setProperty("prompt", QStringLiteral("lua>"));
    key(Qt::Key_Return);
    EXPECT_TRUE(console.toPlainText().endsWith("lua> "));
}

} // namespace

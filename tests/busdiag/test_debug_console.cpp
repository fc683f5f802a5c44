/*
 * Drives the debug console as a user and a device would: bytes fed into a channel must appear as
 * formatted text, keys must go back as bytes, and the saved log must match what the view shows.
 * Most tests use a DebugChannel in place of the device; the last two use a simulated device, first
 * behind a client and then behind the program's own connection. Text fed on the test's thread is
 * in the view when feed() returns, while text from another thread needs the event loop to run,
 * which is why those tests wait with qWaitFor.
 */
#include "busdiag/debug_console_widget.h"
#include "busdiag/debug_text_edit.h"
#include "connect/bus_endpoints.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "protocol/vnp_client.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include "debug_channel.h"
#include "sim_presets.h"
#include "simdevice_driver.h"
#include "simulated_device.h"
#include "style_test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Each test has a settings store and a folder of its own.
class DebugConsoleTest : public StyledTest
{
protected:
    // The settings path must be set before a test first uses AppSettings, or the settings would
    // come from outside the test's folder.
    void SetUp() override
    {
        StyledTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        QCoreApplication::setOrganizationName("Tonvale");
        QCoreApplication::setApplicationName("Tonvale DSP");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    }
    void TearDown() override
    {
        // The settings object outlives a single test unless it is deleted. Removing it here makes
        // the next test start with one that reads its own folder, and it happens while this test's
        // folder still exists.
        delete AppSettings::instance();
        StyledTest::TearDown();
    }

    QString path(const char *name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    // The console's log: console.txt in the test's folder.
    std::shared_ptr<QFile> logTo(QDebugConsoleWidget &console) const
    {
        // The file is shared with the console, so the test still knows its name after the console
        // has moved on to another log.
        auto log = std::make_shared<QFile>(path("console.txt"));
        console.setLogFile(log);
        return log;
    }

    QTemporaryDir m_dir;
};

// Finds a part of the console by object name, so these names are part of what the tests rely on. A
// wrong name or type is reported with the name that was looked for.
template <class T> T *child(QWidget *console, const char *name)
{
    T *found = console->findChild<T *>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// The character format of the document text at position.
QTextCharFormat formatAt(QTextEdit *view, int position)
{
    // For position 4 of "red ok" the cursor goes to 5 and reports the format of the 'o'.
    QTextCursor cursor(view->document());
    cursor.setPosition(position + 1); // the format of the character before
    return cursor.charFormat();
}

// Opens the file anew, so it sees only what the console has really written out, not what is still
// in a buffer. A file that is missing or cannot be opened reads as empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST_F(DebugConsoleTest, DeviceTextShowsWithItsAttributes)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&channel);
    auto *view = child<DebugTextEdit>(&console, "textEdit");

    // From another thread, as the device's notification thread feeds it.
    std::thread feeder([&] { channel.feed("\x1b[1;31mred\x1b[0m ok\r\n"); });
    feeder.join();
    // The join only shows that the bytes were fed. The view is changed on the GUI thread, so the
    // event loop has to run before the text appears.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == "red ok\n"; }, 20000))
        << view->toPlainText().toStdString();

    const QTextCharFormat red = formatAt(view, 0);
    EXPECT_EQ(red.foreground().color(), QColor("#ff0000"));
    EXPECT_EQ(red.fontWeight(), 700);
    // Position 4 is the 'o' after the reset, which sets black on white and normal weight outright
    // and does not bring back an earlier format.
    const QTextCharFormat ok = formatAt(view, 4);
    EXPECT_EQ(ok.foreground().color(), QColor(Qt::black));
    EXPECT_EQ(ok.fontWeight(), 400);
    EXPECT_EQ(ok.background().color(), QColor(Qt::white));
}

TEST_F(DebugConsoleTest, KeysGoToTheDeviceAndNeverEditTheView)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&channel);
    auto *view = child<DebugTextEdit>(&console, "textEdit");

    QTest::keyClick(view, Qt::Key_A);
    QTest::keyClick(view, Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Down);
    // Shift alone carries no text, so it must not write anything.
    QTest::keyClick(view, Qt::Key_Shift);
    // Built by hand to carry a character outside ASCII. Keys are sent as UTF-8, two bytes here,
    // although the device's own text is read as Latin-1.
    QKeyEvent accented(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, QString::fromUtf8("\u00e9"));
    QCoreApplication::sendEvent(view, &accented);
    EXPECT_EQ(channel.writes(), (QList<QByteArray>{"a", "\x1b[A", "\x1b[B", "\xc3\xa9"}));
    EXPECT_TRUE(view->toPlainText().isEmpty());

    // Without a device keys are lost quietly.
    console.setDevice(nullptr);
    QTest::keyClick(view, Qt::Key_B);
    EXPECT_EQ(channel.writes().size(), 4);
}

TEST_F(DebugConsoleTest, EraseSequencesEditTheShownText)
{
    DebugChannel channel;
    DebugTextEdit view;
    view.setDevice(&channel);
    // Without a console around it the view still acts on erase sequences: [K takes one character,
    // [2K the whole line.
    channel.feed("abc\x1b[K");
    EXPECT_EQ(view.toPlainText(), "ab");
    channel.feed("\x1b[2K");
    EXPECT_EQ(view.toPlainText(), "");
    // Erasing a line stops at the line end before it, so "one" and its line break stay.
    channel.feed("one\ntwo\x1b[2K");
    EXPECT_EQ(view.toPlainText(), "one\n");
}

// One device line of many W's, what is sent after it, and the text that both the view and the log
// must then hold.
struct TextLineCase
{
    const char *name;
    // Sent after a line of `before` W's (no line end yet).
    int before;
    QByteArray then;
    QString shown;
};

// The text that takes the place of characters beyond the line limit, with their number.
QString marker(int hidden)
{
    return QStringLiteral("\u2026 [%1 more characters not shown]").arg(hidden);
}

// A line shows at most 10000 characters. Of 25000, 15000 are counted in the marker. With 10002,
// two are hidden: the first two backspaces take those and the marker goes, the third takes a shown
// one and leaves 9999. Erasing the line drops the hidden count as well, so the text after it is
// shown uncut.
const TextLineCase textLineCases[] = {
    {"EraseLineTakesTheWholeWrappedLine", 400, "\x1b[2Kafter\r\n", "after\n"},
    {"BackspaceTakesTheLastCharacterOfAWrappedLine", 400, "\x1b[K\x1b[K\r\n", QString(398, u'W') + "\n"},
    {"ALongLineIsCutWithTheMarker", 25000, "\r\n", QString(10000, u'W') + marker(15000) + "\n"},
    {"BackspaceTakesCharactersLeftOutFirst", 10002, "\x1b[K\x1b[K\x1b[K\r\n", QString(9999, u'W') + "\n"},
    {"EraseLineEndsTheCut", 12000, "\x1b[2Kx\r\nnext\r\n", "x\nnext\n"},
};

// Adds the parameter through WithParamInterface, because the fixture already derives from the test
// base and TestWithParam would bring in a second one.
class DebugConsoleTextLine : public DebugConsoleTest, public ::testing::WithParamInterface<TextLineCase>
{
};

// Erasing and cutting act on the device's text line, whatever the view's
// width wraps it into, and the saved log holds what the view shows.
TEST_P(DebugConsoleTextLine, InTheViewAndTheLog)
{
    const TextLineCase &c = GetParam();
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    // Narrow and shown before the feed, so that 400 W's are laid out over several rows. Without
    // wrapping, erasing a row and erasing a line would look the same.
    console.resize(220, 300);
    console.setDevice(&channel);
    console.show();
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    const auto log = logTo(console);

    channel.feed(QByteArray(c.before, 'W'));
    // Checks the condition the cases depend on, before anything is erased.
    const QTextBlock line = view->document()->lastBlock();
    ASSERT_NE(line.layout(), nullptr);
    ASSERT_GT(line.layout()->lineCount(), 1) << "the console is narrow enough to wrap the line";
    channel.feed(c.then);
    EXPECT_EQ(view->toPlainText(), c.shown);
    // The log takes a line once it has ended. Each case ends with a line end, so the log and the
    // view must be equal here.
    EXPECT_EQ(QString::fromUtf8(readFile(log->fileName())), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, DebugConsoleTextLine, ::testing::ValuesIn(textLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugConsoleTest, PauseHoldsTheViewUntilDraggedToTheTop)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.resize(541, 425);
    console.setDevice(&channel);
    console.show();
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    auto *pauseButton = child<QToolButton>(&console, "pauseButton");
    QScrollBar *bar = view->verticalScrollBar();

    // Enough lines to overflow the view, so the scroll bar has a range and following the end can
    // be told from standing still.
    for (int i = 0; i < 100; ++i)
        channel.feed(QByteArray::number(i) + "\r\n");
    EXPECT_EQ(bar->value(), bar->maximum());

    // Called by name, so pause must stay known to the meta-object system.
    ASSERT_TRUE(QMetaObject::invokeMethod(&console, "pause"));
    EXPECT_EQ(pauseButton->text(), "Unpause");
    EXPECT_TRUE(pauseButton->isChecked());
    // Setting the value is not a drag and leaves the pause alone; position 5 is only a place the
    // view must not leave while more text arrives.
    bar->setValue(5);
    for (int i = 0; i < 50; ++i)
        channel.feed("more\r\n");
    EXPECT_EQ(bar->value(), 5);
    EXPECT_GT(bar->maximum(), 5);

    // Acts as a mouse drag: with the slider down, setSliderPosition emits sliderMoved, which a
    // plain setValue does not.
    auto dragTo = [bar](int position) {
        bar->setSliderDown(true);
        bar->setSliderPosition(position);
        bar->setSliderDown(false);
    };
    // Dragging to the top ends the pause, and the next line moves the view to the end again.
    // Dragging to any other place tried here, position 3, starts a pause.
    dragTo(0);
    EXPECT_EQ(pauseButton->text(), "Pause");
    EXPECT_FALSE(pauseButton->isChecked());
    channel.feed("follow\r\n");
    EXPECT_EQ(bar->value(), bar->maximum());
    dragTo(3);
    EXPECT_EQ(pauseButton->text(), "Unpause");
    EXPECT_TRUE(view->isPaused());

    // The button itself toggles it too.
    pauseButton->click();
    EXPECT_FALSE(view->isPaused());
    EXPECT_EQ(pauseButton->text(), "Pause");
}

TEST_F(DebugConsoleTest, ClearEmptiesTheViewButNotTheLog)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&channel);
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    const auto log = logTo(console);

    // The second piece has no line end, so it is still open when the view is cleared.
    channel.feed("kept\r\nopen> ");
    child<QToolButton>(&console, "clearButton")->click();
    EXPECT_TRUE(view->toPlainText().isEmpty());
    // Clearing writes the open text to the log first; otherwise it would be lost with the view.
    EXPECT_EQ(readFile(log->fileName()), "kept\nopen> ");
    channel.feed("\x1b[1mnext\r\n");
    EXPECT_EQ(view->toPlainText(), "next\n");
    // The device's line goes on after the clearing: the log joins "open> " and "next", while the
    // view has only the new part.
    EXPECT_EQ(readFile(log->fileName()), "kept\nopen> next\n");
}

// The log holds what the view shows: characters the device erased before a
// line ended never reach it, also when the erasing crosses a line end.
TEST_F(DebugConsoleTest, TheLogHoldsWhatTheViewShows)
{
    DebugChannel channel;
    auto log = std::make_shared<QFile>(path("console.txt"));
    {
        // The inner scope ends the console before the last check, since its destruction is what
        // writes the line still open.
        QDebugConsoleWidget console("Tonvale", "txt", nullptr);
        console.setDevice(&channel);
        auto *view = child<DebugTextEdit>(&console, "textEdit");
        console.setLogFile(log);
        // Two erasures turn "passwd" into "pass", and "word" completes it to "password".
        channel.feed("passwd\x1b[K\x1b[Kword\r\n");
        channel.feed("one\r\ntwo\x1b[2Kthree\r\n");
        // The first erasure takes the line end and the second the 'x', so 'y' stands on the line
        // where 'x' was.
        channel.feed("x\r\n\x1b[K\x1b[Ky\r\n");
        // The line end is taken back and '!' joins the line before. The two Latin-1 bytes become
        // UTF-8 in the log.
        channel.feed("\xe9t\xe9\r\n\x1b[K!\r\n");
        channel.feed("> ");
        const QString shown = QStringLiteral("password\none\nthree\ny\n\u00e9t\u00e9!\n> ");
        EXPECT_EQ(view->toPlainText(), shown);
        // chopped(2) removes the open "> ", which is in the view but not yet in the log.
        EXPECT_EQ(QString::fromUtf8(readFile(log->fileName())), shown.chopped(2));

        // The line still open goes in once the log is let go.
        auto next = std::make_shared<QFile>(path("next.txt"));
        console.setLogFile(next);
        EXPECT_EQ(QString::fromUtf8(readFile(log->fileName())), shown);
        channel.feed("ls\r\nend");
        // The new log begins with the open line from its start, so "> " is in both files.
        EXPECT_EQ(readFile(next->fileName()), "> ls\n");
    }
    // The end of the console wrote the unfinished "end".
    EXPECT_EQ(readFile(path("next.txt")), "> ls\nend");
}

// While no console reads the device's debug text, it fills the device's
// buffer; opening one reads that at once, so the next message fits and is
// shown whole instead of being dropped behind the old text.
TEST_F(DebugConsoleTest, TheFirstMessageAfterOpeningShowsWhole)
{
    vn::QVnpDebugDevice device;
    QByteArray early;
    for (int i = 0; i < 32; ++i) {
        const QByteArray line = QByteArray("early line ") + QByteArray::number(i).rightJustified(2, '0') +
                                ' ' + QByteArray(48, '.') + "\r\n";
        ASSERT_EQ(line.size(), 64);
        device.appendData(line);
        early += line;
    }
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    // Attaching the device reads the buffer empty. Only then does the next message find room.
    console.setDevice(&device);
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    device.appendData("hello from the device\r\n");
    // What the buffer held (its first 1 KiB), then the new message whole.
    const QString kept = QString::fromLatin1(early.left(1024)).remove('\r');
    EXPECT_EQ(view->toPlainText(), kept + "hello from the device\n");
    console.setDevice(nullptr);
}

TEST_F(DebugConsoleTest, TheViewKeepsTheLastLinesAndTheLogKeepsAll)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&channel);
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    const auto log = logTo(console);

    constexpr int MaxLines = 100000;
    // 50 lines more than the view can hold.
    constexpr int Lines = MaxLines + 50;
    QByteArray piece;
    for (int i = 0; i < Lines; ++i) {
        piece += "line " + QByteArray::number(i) + "\r\n";
        // Feeds pieces of about 60000 bytes, which saves a feed for each of the 100050 lines.
        if (piece.size() > 60000) {
            channel.feed(piece);
            piece.clear();
        }
    }
    channel.feed(piece);

    QTextDocument *document = view->document();
    // The last block is the empty line the device's next text starts.
    EXPECT_EQ(document->blockCount(), MaxLines);
    EXPECT_EQ(document->firstBlock().text(), "line 51");
    EXPECT_EQ(document->lastBlock().previous().text(), QString("line %1").arg(Lines - 1));
    const QByteArray logged = readFile(log->fileName());
    EXPECT_EQ(logged.count('\n'), Lines);
    EXPECT_TRUE(logged.startsWith("line 0\nline 1\n"));

    child<QToolButton>(&console, "clearButton")->click();
    EXPECT_EQ(document->maximumBlockCount(), MaxLines) << "clearing keeps the bound";
}

TEST_F(DebugConsoleTest, PasswordAndLoopbackAreSentWhenInvokedByName)
{
    DebugChannel channel;
    DebugTextEdit view;
    view.setDevice(&channel);
    // Nothing is stored yet, so this sends the built-in default. After the setting changes, the
    // same call sends the new value, so it is read at each send.
    ASSERT_TRUE(QMetaObject::invokeMethod(&view, "sendPassword"));
    AppSettings::instance()->setConsolePassword("pw-test");
    ASSERT_TRUE(QMetaObject::invokeMethod(&view, "sendPassword"));
    ASSERT_TRUE(QMetaObject::invokeMethod(&view, "sendLoopbackTest"));
    // Each password call is one write and the loopback call three, each with a line end on both
    // sides.
    EXPECT_EQ(channel.writes(), (QList<QByteArray>{"\r\nq#zuk4\r\n", "\r\npw-test\r\n", "\r\n/\r\n",
                                                   "\r\nparrotck\r\n", "\r\nloopback\r\n"}));
}

// The device's notification thread keeps feeding while consoles come and go:
// a parse must never run on a stream its console has deleted.
TEST_F(DebugConsoleTest, ConsolesComeAndGoWhileTheDeviceTalks)
{
    DebugChannel channel;
    std::atomic<bool> stop{false};
    // Counts finished feeds, so the loop below can tell that the device has talked since a given
    // moment.
    std::atomic<int> pieces{0};
    std::thread feeder([&] {
        // About the link's rate: faster would only flood the GUI thread's queue.
        while (!stop) {
            channel.feed("\x1b[32mtick\x1b[0m\r\n");
            ++pieces;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The feeder ends however the loop does.
    struct Join
    {
        // Runs on every way out, also when an ASSERT returns early: a std::thread destroyed while
        // still joinable would end the program. It is declared after the thread and so destroyed
        // before it.
        std::atomic<bool> &stop;
        std::thread &feeder;
        ~Join()
        {
            stop = true;
            feeder.join();
        }
    } join{stop, feeder};
    for (int i = 0; i < 200; ++i) {
        auto *console = new QDebugConsoleWidget("Tonvale", "txt", nullptr);
        // Closing the dialog emits finished, which schedules its deletion. The delete happens
        // later in the event loop, while the feeder may be inside a feed.
        QObject::connect(console, &QDialog::finished, console, &QObject::deleteLater);
        console->setDevice(&channel);
        console->show();
        // Each console is closed with the device feeding it.
        const int before = pieces;
        // At least one more feed must finish while this console is attached; the loop then handles
        // what that feed queued.
        ASSERT_TRUE(QTest::qWaitFor([&] { return pieces > before; }, 20000));
        QCoreApplication::processEvents();
        console->close();
        // The spy can be made after close() because the deletion needs the event loop, which
        // wait() runs. The count covers a signal that came without wait() seeing it.
        QSignalSpy destroyed(console, &QObject::destroyed);
        ASSERT_TRUE(destroyed.wait(20000) || destroyed.count() == 1);
    }
}

TEST_F(DebugConsoleTest, RendersWithTheProgramStyle)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setWindowTitle("Device Debug");
    console.setDevice(&channel);
    console.resize(541, 425);
    console.show();
    // Covers bold with a colour, a colour alone and a coloured background, and ends with an open
    // prompt line.
    channel.feed("Tonvale DSP debug console\r\n"
                 "> \x1b[1;32mstatus\x1b[0m\r\n"
                 "link \x1b[32mup\x1b[0m, bus \x1b[1;31mfault\x1b[0m at node \x1b[44m 3 \x1b[0m\r\n"
                 "\x1b[33mwarning:\x1b[0m amplifier temperature 71 C\r\n"
                 "> ");
    // The window must be on screen before it is rendered, so that its layout and style are
    // complete.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&console));
    saveRendered(&console, "debug_console.png");
}

} // namespace

namespace {

TEST_F(DebugConsoleTest, SavedLogStartsWithTheShownTextAndKeepsGrowing)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&channel);
    channel.feed("first\r\n");

    Dialogs::RecordingResponder dialogs;
    // One answer for each save, in order; the empty name stands for a cancelled dialog.
    dialogs.fileAnswers = {QString(), path("one.txt"), path("two.txt")};
    console.save(); // cancelled
    ASSERT_EQ(dialogs.prompts.size(), 1);
    // Refers into the list of prompts and so is used only before the next save adds to it.
    const Dialogs::FileRequest &asked = dialogs.prompts[0].file;
    EXPECT_EQ(asked.kind, Dialogs::FileRequest::Save);
    EXPECT_EQ(asked.title, "Save log");
    EXPECT_EQ(asked.filter, "Tonvale Log (*.txt)");
    EXPECT_EQ(asked.parent, &console);
    // A cancelled save must not leave a file behind.
    EXPECT_TRUE(QDir(m_dir.path()).entryList(QDir::Files).filter(".txt").isEmpty());

    const QDateTime before = QDateTime::currentDateTime();
    QMetaObject::invokeMethod(&console, "save");
    channel.feed("second\r\n");
    const QString saved = QString::fromUtf8(readFile(path("one.txt")));
    const QStringList lines = saved.split('\n');
    ASSERT_GE(lines.size(), 5) << saved.toStdString();
    EXPECT_EQ(lines[0], "Tonvale Log Data Starting");
    // mid(6) skips "Time: ". A two-digit year is read as 19xx, so a hundred years are added.
    const QDateTime stamp = QDateTime::fromString(lines[1].mid(6), "dd/MM/yy - hh:mm:ss").addYears(100);
    EXPECT_TRUE(lines[1].startsWith("Time: "));
    // The stamp has whole seconds and is taken a little after "before", so up to two seconds of
    // difference are allowed.
    EXPECT_LE(std::abs(stamp.secsTo(before)), 2) << lines[1].toStdString();
    // The header ends with a blank line. After it comes the text shown at the time of saving, then
    // what arrived later.
    EXPECT_EQ(saved.mid(saved.indexOf("\n\n") + 2), "first\nsecond\n");

    console.save();
    channel.feed("third\r\n");
    // The second save moves the log to the new file: the first stops growing, and the new one
    // starts with all the text in the view.
    EXPECT_TRUE(readFile(path("one.txt")).endsWith("first\nsecond\n"));
    EXPECT_TRUE(readFile(path("two.txt")).endsWith("\n\nfirst\nsecond\nthird\n"));
}

TEST_F(DebugConsoleTest, ALogNamedWithoutItsSuffixGetsTheFiltersOne)
{
    DebugChannel channel;
    QDebugConsoleWidget console("Tonvale", "log", nullptr);
    console.setDevice(&channel);
    channel.feed("kept\r\n");
    Dialogs::RecordingResponder dialogs;
    // One name for each of the four saves below.
    dialogs.fileAnswers = {path("dbg"), path("dbg"), path("a2b v1.2"), path("LOUD.LOG")};
    console.save();
    // The suffix is added before anything is written, so no file appears under the bare name.
    EXPECT_FALSE(QFile::exists(path("dbg")));
    EXPECT_TRUE(readFile(path("dbg.log")).endsWith("\n\nkept\n"));

    // The completed name exists: declined, the file keeps what it has (a
    // save would have written the emptied view).
    dialogs.messageAnswers = {QMessageBox::No};
    channel.feed("more\r\n");
    child<QToolButton>(&console, "clearButton")->click();
    // Read after the clearing, so it already holds "more", and before the declined save, so the
    // comparison shows any change.
    const QByteArray held = readFile(path("dbg.log"));
    console.save();
    // Two file dialogs and one question. The question names the completed file, which the file
    // dialog itself never saw.
    ASSERT_EQ(dialogs.prompts.size(), 3);
    EXPECT_TRUE(dialogs.prompts[2].message.text.contains("dbg.log"));
    EXPECT_EQ(readFile(path("dbg.log")), held);
    EXPECT_TRUE(held.endsWith("\n\nkept\nmore\n"));

    // A dot inside the name is no suffix; the suffix in any case is.
    console.save();
    // ".2" does not count as a suffix, so ".log" is added after it.
    EXPECT_TRUE(QFile::exists(path("a2b v1.2.log")));
    EXPECT_FALSE(QFile::exists(path("a2b v1.2")));
    console.save();
    EXPECT_TRUE(QFile::exists(path("LOUD.LOG")));
    EXPECT_FALSE(QFile::exists(path("LOUD.LOG.log")));
}

TEST_F(DebugConsoleTest, UnnamedConsoleSavesUnderTheMakersName)
{
    // Null strings for the name and the suffix make the console use its defaults, both in the
    // dialog's filter and in the log's header.
    QDebugConsoleWidget console(QString(), QString(), nullptr);
    Dialogs::RecordingResponder dialogs;
    dialogs.fileAnswers = {path("unnamed.txt")};
    console.save();
    ASSERT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(dialogs.prompts[0].file.filter, "Corvenel Log (*.txt)");
    EXPECT_TRUE(readFile(path("unnamed.txt")).startsWith("Corvenel Log Data Starting\nTime: "));
}

} // namespace

namespace {

// The console on the connection's debug device, over a client linked to the
// simulated device: text arrives on the client's notification thread.
TEST_F(DebugConsoleTest, TalksToTheDeviceThroughTheDebugDevice)
{
    auto sim = std::make_shared<vn::test::SimulatedDevice>();
    auto client = std::make_unique<vn::Vnp>();
    vn::QVnpDebugDevice device;
    sim->open();
    client->setIODevice(sim);
    device.setVnp(client.get()); // before connecting: the device then sends its text
    std::future<int> connected = client->connect();
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(connected.get(), 1);
    // The device sends text once the link's switch-on job has reached it.
    ASSERT_TRUE(sim->waitForFrames(
        [](const auto &frames) {
            return std::any_of(frames.begin(), frames.end(), [](const auto &f) {
                return f.command == vn::test::CmdDebugEnable && f.payload == std::vector<uint8_t>{1};
            });
        },
        std::chrono::seconds(20)));

    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    console.setDevice(&device);
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    sim->sendDebugText("\x1b[1;31mred\x1b[0m ok\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == "red ok\n"; }, 20000))
        << view->toPlainText().toStdString();
    EXPECT_EQ(formatAt(view, 0).foreground().color(), QColor("#ff0000"));
    EXPECT_EQ(formatAt(view, 0).fontWeight(), 700);

    QTest::keyClick(view, Qt::Key_A);
    // Picks out the payloads of the debug text frames, leaving aside the other frames of the link.
    const auto typed = [](const std::vector<vn::test::SimulatedDevice::ReceivedFrame> &frames) {
        std::vector<std::vector<uint8_t>> pieces;
        for (const auto &f : frames)
            if (f.command == vn::test::CmdDebugText)
                pieces.push_back(f.payload);
        return pieces;
    };
    ASSERT_TRUE(sim->waitForFrames([&](const auto &frames) { return !typed(frames).empty(); },
                                   std::chrono::seconds(20)));
    // The key 'a' arrives as a single frame with the byte 0x61. The view stays as it was, since a
    // key is shown only if the device sends it back.
    EXPECT_EQ(typed(sim->receivedFrames()), (std::vector<std::vector<uint8_t>>{{0x61}}));
    EXPECT_EQ(view->toPlainText(), "red ok\n");

    // Taken apart from the outside in: the console lets go of the debug device and that of the
    // client, and only then is the client destroyed.
    console.setDevice(nullptr);
    device.setVnp(nullptr);
    client.reset();
}

} // namespace

namespace {

// The program's own path: the connection's worker finds the simulated device
// behind the driver table and binds its debug device to the link; the
// device sends its console text only once the link has switched it on.
TEST_F(DebugConsoleTest, ShowsTheDevicesTextThroughTheConnectionsWorker)
{
    constexpr int Bound = 20000;
    // The link's trace is kept for a failure's report, not printed.
    std::mutex traceMutex;
    std::string trace;
    const vn::platform::DebugOutputSink previous =
        vn::platform::setDebugOutputSink([&](std::string_view line) {
            // The sink may be called from the connection's own threads, so the trace is added to
            // under a lock.
            std::lock_guard lock(traceMutex);
            trace.append(line);
        });
    // Must be set before the connection starts, as it names the driver library to load.
    setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
    auto library = std::make_unique<vn::test::SimDeviceDriverLibrary>(vn::test::kSimDeviceDriverPath);
    ASSERT_TRUE(library->isLoaded());
    library->bus()->reset();
    vn::test::SimulatedDevice *sim = library->device();
    vn::test::prepareTwelveOutputs(sim, 0x2019, "TV002019", "Tonvale DSP",
                                   vndsp::model::DspModel::FrontLeftWoofer);
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    auto *connection = new vndsp::connect::FtdiConnect;
    connection->initialize();
    connection->start();

    QDebugConsoleWidget console("Tonvale", "txt", nullptr);
    // The console is attached before the link is up, so it is already reading when the device
    // first sends text.
    console.setDevice(connection->debugDevice());
    auto *view = child<DebugTextEdit>(&console, "textEdit");
    // Failures from here on are EXPECTs and not ASSERTs, so the test goes on to the cleanup below,
    // which restores the sink and the environment.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return connection->state() == vndsp::connect::AbstractVnpConnect::Connected; }, Bound));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim->debugOutputEnabled(); }, Bound))
        << "the link asks the device for its debug text";
    EXPECT_TRUE(sim->sendDebugText("\x1b[32mTonvale console\x1b[0m\r\n> "));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->toPlainText() == "Tonvale console\n> "; }, Bound))
        << view->toPlainText().toStdString();

    QTest::keyClick(view, Qt::Key_A);
    EXPECT_TRUE(sim->waitForFrames(
        [](const auto &frames) {
            return std::any_of(frames.begin(), frames.end(), [](const auto &f) {
                return f.command == vn::test::CmdDebugText && f.payload == std::vector<uint8_t>{'a'};
            });
        },
        std::chrono::seconds(20)));

    // The console lets go of the debug device before the connection that owns it is deleted.
    console.setDevice(nullptr);
    delete connection;
    // The deadline is already now, so each call only asks whether the generator is idle. The
    // waiting is done by qWaitFor, which keeps the event loop running; the model is deleted after
    // that.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, 30000));
    delete model;
    library->bus()->reset();
    unsetenv(vn::platform::ftdiDriverLibraryVariable);
    vn::platform::setDebugOutputSink(previous);
    // Printed only on a failure, and at most the last 20000 characters. The sink has been put back
    // by then, so nothing adds to the trace any more.
    if (HasFailure())
        std::fprintf(stderr, "%s", trace.substr(trace.size() > 20000 ? trace.size() - 20000 : 0).c_str());
}

} // namespace

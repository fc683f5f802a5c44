// The "widget" module from script files (GUI thread) and console lines (Lua
// thread): elements, containers, layouts, ownership and waits.
#include "gtest_wait.h"
#include "widget_test_support.h"

#include "base/gui_hand_over.h"
#include "luabind/display_text.h"
#include "widgets/bounded_text.h"
#include "widgets/recording_dialogs.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>

namespace widgettest {

namespace {

// Plain substring search, with no patterns; an empty list gives false, so a call expected to raise
// fails its check when nothing was raised.
bool anyContains(const std::vector<std::string> &errors, const std::string &text)
{
    return std::any_of(errors.begin(), errors.end(),
                       [&](const std::string &error) { return error.find(text) != std::string::npos; });
}

// Classes, object names, stretches and alignments of a layout tree.
QString describe(QLayout *layout)
{
    // Walks the items in layout order and descends both into nested layouts and into the layouts
    // of contained widgets, so one string pins the whole tree. An item that is neither a widget
    // nor a layout is taken as a space.
    QStringList parts;
    auto *box = qobject_cast<QBoxLayout *>(layout);
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        QString part;
        if (QWidget *widget = item->widget()) {
            part = QStringLiteral("%1 '%2'").arg(widget->metaObject()->className(), widget->objectName());
            if (widget->layout())
                part += QStringLiteral(" [%1]").arg(describe(widget->layout()));
        } else if (QLayout *inner = item->layout()) {
            part = QStringLiteral("%1 [%2]").arg(inner->metaObject()->className(), describe(inner));
        } else {
            part = QStringLiteral("space");
        }
        // Stretches belong to box layouts; for a form or another kind of layout the cast above
        // gave null and the "s" part is left out.
        if (box)
            part += QStringLiteral(" s%1").arg(box->stretch(i));
        part += QStringLiteral(" a%1").arg(int(item->alignment()));
        parts << part;
    }
    return parts.join(QStringLiteral(", "));
}

// The number after b1 is its stretch, so the expected tree has s1 for b1 and s0 for b2. The label
// is a global because the click handler looks it up when it runs, long after the script has ended.
// The rawequal check holds widget.add to returning the very element it was given.
const char *treeScript = R"(
local f = widget.frame(); f.name = 'main'
lbl = widget.label(); lbl.name = 'lbl'
local e = widget.lineedit(); e.name = 'edit'
local h = widget.hlayout()
b1 = widget.button(); b1.name = 'b1'
local b2 = widget.button(); b2.name = 'b2'
h.add(b1, 1, b2)
f.add(lbl); f.add(e); f.add(h)
assert(rawequal(widget.add(f), f))
b1.register('clicked', function(c) lbl.setText(tostring(c)) end)
)";

using WidgetLibrary = WidgetLibTest;

} // namespace

TEST_F(WidgetLibrary, OneScriptBuildsTheSameTreeAsFileAndAsLine)
{
    host.show();
    // The last "s0 a0" belongs to the frame as an item of the host's layout, the ones inside the
    // brackets to the frame's own items.
    const QString expected =
        QStringLiteral("QFrame 'main' [QLabel 'lbl' s0 a0, QLineEdit 'edit' s0 a0, "
                       "QHBoxLayout [QPushButton 'b1' s1 a0, QPushButton 'b2' s0 a0] s0 a0] "
                       "s0 a0");
    for (const bool asFile : {true, false}) {
        SCOPED_TRACE(asFile ? "file" : "line");
        // Clears the tree of the pass before; otherwise the second pass would describe two frames,
        // and the lookups by name could find the old button and label.
        qDeleteAll(host.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
        const std::vector<std::string> errors = asFile ? runFile(treeScript) : run(treeScript);
        ASSERT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
        WAIT_EQ(describe(hostLayout), expected);
        auto *b1 = host.findChild<QPushButton *>(QStringLiteral("b1"));
        auto *lbl = host.findChild<QLabel *>(QStringLiteral("lbl"));
        ASSERT_TRUE(b1 && lbl);
        QTest::mouseClick(b1, Qt::LeftButton);
        // The button is not checkable, so Qt's clicked signal carries false, which the handler
        // turns into the text "false".
        WAIT_EQ(lbl->text(), QStringLiteral("false"));
    }
}

// The calls are chained in places, so this also holds append to returning its element. Captures
// are numbered in the order of the capture calls: 0 is the button, 1 the text editor, 2 the line
// edit.
TEST_F(WidgetLibrary, WidgetMembers)
{
    ASSERT_TRUE(run(R"(
b = widget.button(); capture(b)
print('text', b.text); b.setText('Go'); print('text', b.text)
b.setHeight(40); b.enabled = nil
print('class', b.className); b.className = 'QLabel'; print('class', b.className)
t = widget.textedit(); capture(t)
t.append(nil, true, 3).append({})
e = widget.lineedit(); capture(e)
)")
                    .empty());
    EXPECT_TRUE(printed("text\t"));
    EXPECT_TRUE(printed("text\tGo"));
    // Two lines with the same class show that the write to className in between changed nothing,
    // and the empty error list above shows that it did not raise either.
    EXPECT_EQ(printCount("class\tQPushButton"), 2u);
    auto *button = capturedAs<QPushButton>(0);
    ASSERT_NE(button, nullptr);
    WAIT_EQ(button->text(), QStringLiteral("Go"));
    // setHeight fixes the height, so both the lower and the upper bound have to come out as 40.
    EXPECT_EQ(button->minimumHeight(), 40);
    EXPECT_EQ(button->maximumHeight(), 40);
    // Writing nil to enabled counts as writing false.
    EXPECT_FALSE(button->isEnabled());
    auto *text = capturedAs<QPlainTextEdit>(1);
    ASSERT_NE(text, nullptr);
    // The arguments of one append are joined by tabs and a table shows as its type name; the
    // second append starts a new line.
    EXPECT_EQ(text->toPlainText(), QStringLiteral("nil\ttrue\t3\ntable"));
    EXPECT_TRUE(anyContains(run("t.append()"), "Unknown type found"));

    // With updates off, a line's append does not wait for this thread.
    ASSERT_TRUE(run("t.clear(); t.updates = false; print('updates', t.updates)").empty());
    EXPECT_TRUE(printed("updates\tfalse"));
    // This thread serves no events meanwhile: an append that waited for it
    // would end in its own time-out's error instead.
    state->doString("t.append('late'); print('appended')");
    // The prints and errors are filled while the Lua thread runs, so both are read under their
    // mutex; the condition's wait releases it while blocked, which lets the print be recorded.
    std::unique_lock guard(data.mutex);
    EXPECT_TRUE(data.condition.wait_for(guard, std::chrono::seconds(20), [&] {
        return std::find(data.prints.begin(), data.prints.end(), "appended") != data.prints.end();
    }));
    EXPECT_FALSE(anyContains(data.errors, "timed out waiting for the GUI thread"));
    // Released before the wait below, which serves events and may last: holding the mutex through
    // it would keep a print or an error from being recorded.
    guard.unlock();
    WAIT_EQ(text->toPlainText(), QStringLiteral("late"));

    auto *edit = capturedAs<QLineEdit>(2);
    ASSERT_NE(edit, nullptr);
    // The text is typed into the widget, not set by the script, so getText has to read the live
    // widget to print "abc".
    QTest::keyClicks(edit, "abc");
    ASSERT_TRUE(run("print('got', e.getText()); e.clear(); print('got', e.getText())").empty());
    EXPECT_TRUE(printed("got\tabc"));
    EXPECT_TRUE(printed("got\t"));
    EXPECT_TRUE(edit->text().isEmpty());
}

// Runs one line per case, then lets the case look at what the line captured. The argument numbers
// in the raised texts count the element itself as #1: in l.add(label, 2, 3) the 3 is the third
// argument given, hence #4. That call leaves the layout empty, so a bad argument refuses the whole
// call, including the label before it.
TEST_F(WidgetLibrary, ContainersAndLayouts)
{
    struct Case
    {
        const char *name;
        const char *line;
        // Raised error texts, all of which must appear; none when empty.
        std::vector<std::string> raised;
        std::function<void()> check;
    };
    // A capture is either a widget, whose own layout is wanted, or a layout itself; the checks use
    // the same index for both. Anything else gives null.
    const auto layoutOf = [&](size_t index) {
        QObject *object = captured(index).data();
        if (auto *widget = qobject_cast<QWidget *>(object))
            return widget->layout();
        return qobject_cast<QLayout *>(object);
    };
    // Spaces and nested layouts show as "-", so their places can be checked too. A null layout
    // gives an empty string.
    const auto names = [](QLayout *layout) {
        QStringList list;
        for (int i = 0; layout && i < layout->count(); ++i)
            list << (layout->itemAt(i)->widget() ? layout->itemAt(i)->widget()->objectName()
                                                 : QStringLiteral("-"));
        return list.join(QLatin1Char(','));
    };
    // The index of the current case's first capture. The checks hold it by reference and read it
    // when they run, so the loop must set it before each line; the captures of earlier cases stay
    // in the list and shift the numbers.
    size_t next = 0;
    const std::vector<Case> cases{
        {"frame add with stretch and centre",
         "local f = widget.frame(); capture(f); f.add(widget.label().setName('w'), 1, 0)",
         {},
         [&] {
             // After the widget come the stretch and then the alignment: the 1 ends up as the
             // stretch and the 0 as centred.
             auto *box = qobject_cast<QBoxLayout *>(layoutOf(next));
             ASSERT_EQ(box->count(), 1);
             EXPECT_EQ(box->stretch(0), 1);
             EXPECT_EQ(box->itemAt(0)->alignment(), Qt::AlignCenter);
         }},
        {"frame add passes over the second widget",
         "local f = widget.frame(); capture(f)\n"
         "f.add(widget.label().setName('w1'), widget.label().setName('w2'), 5)",
         {},
         [&] {
             // The second widget stands where the stretch would and is neither added nor an error,
             // so the stretch stays 0. The 5 in third place still gives a centred item, as the 0
             // does in the case above.
             auto *box = qobject_cast<QBoxLayout *>(layoutOf(next));
             EXPECT_EQ(names(box), "w1");
             EXPECT_EQ(box->stretch(0), 0);
             EXPECT_EQ(box->itemAt(0)->alignment(), Qt::AlignCenter);
         }},
        {"frame insert puts first",
         "local g = widget.groupbox(); capture(g); g.add(widget.label().setName('c'))\n"
         "g.insert(0, widget.label().setName('a'), widget.label().setName('b'))",
         {},
         [&] { EXPECT_EQ(names(layoutOf(next)), "a,b,c"); }},
        {"frame insert past the end appends",
         "local f = widget.frame(); capture(f); f.add(widget.label().setName('a'))\n"
         "f.insert(99, widget.label().setName('b')).insertStretch(99).insertSpacing(99, 4)",
         {},
         [&] {
             // Index 99 is far beyond the end for all three inserts, and they land behind "a" in
             // the order of the calls. The stretch and the spacing are the two "-".
             QLayout *box = layoutOf(next);
             EXPECT_EQ(names(box), "a,b,-,-");
         }},
        {"loops are refused",
         "local f = widget.frame(); capture(f); local l = widget.vlayout(); capture(l); l.add(l); f.add(f)\n"
         "local g = widget.groupbox(); g.add(f); f.add(g); local t = widget.tabwidget(); t.add(t, 'self')",
         {},
         [&] {
             // Refusing is silent here: the case expects no error. The first capture is the frame,
             // which must hold neither itself nor the group box that already contains it; the
             // second is the layout, which was added to itself.
             EXPECT_EQ(layoutOf(next)->count(), 0);
             EXPECT_EQ(layoutOf(next + 1)->count(), 0);
         }},
        {"tab add takes widgets only",
         "local t = widget.tabwidget(); capture(t); t.add(widget.label(), 'one'); t.add(widget.vlayout(), "
         "'t')",
         {"expected widget", "#2"},
         [&] {
             // The first add is complete before the second raises, and the error does not undo it,
             // so one tab remains.
             auto *tabs = qobject_cast<QTabWidget *>(captured(next).data());
             ASSERT_EQ(tabs->count(), 1);
             EXPECT_EQ(tabs->tabText(0), "one");
         }},
        {"stacked add adds a page",
         "local s = widget.stackedwidget(); capture(s); s.add(widget.label())",
         {},
         [&] { EXPECT_EQ(qobject_cast<QStackedWidget *>(captured(next).data())->count(), 1); }},
        {"box add stops at a second number",
         "local l = widget.hlayout(); capture(l); l.add(widget.label(), 2, 3)",
         {"Not a Widget or Layout", "#4"},
         [&] { EXPECT_EQ(layoutOf(next)->count(), 0); }},
        {"box add refuses a leading number",
         "local l = widget.vlayout(); capture(l); assert(rawequal(l.add(), l)); l.add(5)",
         {"Not a Widget or Layout", "#2"},
         [&] { EXPECT_EQ(layoutOf(next)->count(), 0); }},
        {"form add with a text label",
         "local l = widget.formlayout(); capture(l); l.add('Name', widget.lineedit().setName('n'))",
         {},
         [&] {
             // The form layout makes the QLabel for a text label itself; no script element stands
             // for it, so it is reached through the label role of row 0.
             auto *form = qobject_cast<QFormLayout *>(layoutOf(next));
             ASSERT_EQ(form->rowCount(), 1);
             auto *label = qobject_cast<QLabel *>(form->itemAt(0, QFormLayout::LabelRole)->widget());
             ASSERT_NE(label, nullptr);
             EXPECT_EQ(label->text(), "Name");
             EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget()->objectName(), "n");
         }},
        {"form add refuses a number field",
         "local l = widget.formlayout(); capture(l); l.add('x', 5)",
         {"Not a widget or layout", "#3"},
         [&] { EXPECT_EQ(layoutOf(next)->count(), 0); }},
        {"itemAt gives new plain objects",
         "local l = widget.vlayout(); capture(l); l.add(widget.label().setName('first'), 3)\n"
         "local a, b = l.itemAt(0), l.itemAt(1)\n"
         "assert(a.className == 'QLabel' and b.className == 'QLabel' and not rawequal(a, b))\n"
         "assert(not pcall(l.add, a) and not pcall(widget.vlayout().add, b))\n"
         "assert(l.itemAt(-1) == nil and l.itemAt(2) == nil)\n"
         "l.setStretch()",
         {},
         [&] {
             // With a single item in the layout, both 0 and 1 give a QLabel element, a new one
             // each time, while -1 and 2 give nil. Adding such an element again raises, inside
             // pcall, and the layout still holds just the one widget.
             auto *box = qobject_cast<QBoxLayout *>(layoutOf(next));
             EXPECT_EQ(names(box), "first");
             // The label was added with stretch 3; setStretch without arguments puts it back to 0.
             EXPECT_EQ(box->stretch(0), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next = data.captured.size();
        const std::vector<std::string> errors = run(c.line);
        // The streamed message is evaluated on failure alone, so front() is not called when the
        // list is empty.
        if (c.raised.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            // A line ends at its first error, so a case that raises has exactly one. All its texts
            // are looked for in that one error.
            ASSERT_EQ(errors.size(), 1u);
            for (const std::string &text : c.raised)
                EXPECT_TRUE(anyContains(errors, text)) << errors.front();
        }
        // Serves what the line may have left queued for this thread, so that the check sees the
        // finished widgets.
        QCoreApplication::processEvents();
        // An ASSERT inside a check returns from that lambda alone: the loop goes on with the next
        // case, and the failure is still recorded.
        c.check();
    }
}

// Neither label has a Lua variable left once the line ends. The unplaced one lives until the
// collection, while the placed one is held by the host's widget tree.
TEST_F(WidgetLibrary, PlacedElementsStayUnplacedOnesGo)
{
    ASSERT_TRUE(run("do local l = widget.label(); l.name = 'lonely' end\n"
                    "widget.add(widget.label().setName('placed'))")
                    .empty());
    // Seeing the label before the collection proves that the zero afterwards is the collector's
    // work and not a label that was never made.
    WAIT_EQ(widgetsNamed("lonely"), 1);
    collect();
    EXPECT_EQ(widgetsNamed("lonely"), 0);
    EXPECT_NE(host.findChild<QLabel *>("placed"), nullptr);
}

// A layout not yet in a widget keeps its widgets; when it goes, those that no
// wrapper still holds go with it, the form's text labels included.
TEST_F(WidgetLibrary, AnUnplacedLayoutOwnsItsParentlessWidgets)
{
    // The layout is kept in the global lay while the button has no variable of its own, so after
    // the collection the layout alone keeps the button alive.
    ASSERT_TRUE(
        run("do local l = widget.vlayout(); l.add(widget.button().setName('held')); lay = l end").empty());
    collect();
    ASSERT_EQ(widgetsNamed("held"), 1);
    ASSERT_TRUE(run("widget.add(lay)").empty());
    WAIT_TRUE(host.findChild<QPushButton *>("held"));

    // The reverse of the case above: the layout is collected, and the button survives because the
    // global kept still holds its element. It must then be fit to be placed elsewhere.
    ASSERT_TRUE(run("do local l = widget.hlayout(); kept = widget.button().setName('kept'); l.add(kept) end")
                    .empty());
    collect();
    ASSERT_EQ(widgetsNamed("kept"), 1);
    ASSERT_TRUE(run("widget.add(kept)").empty());
    WAIT_TRUE(host.findChild<QPushButton *>("kept"));

    ASSERT_TRUE(run("do local l = widget.vlayout(); local f = widget.formlayout()\n"
                    "for i = 1, 3 do l.add(widget.label().setName('gone')) end\n"
                    "f.add('Formtext', widget.lineedit().setName('gone')); l.add(f) end")
                    .empty());
    // Three labels and the form's line edit carry the name, which makes four. The form sits inside
    // the outer layout, so this also checks that the removal goes down through nested layouts.
    WAIT_EQ(widgetsNamed("gone"), 4);
    collect();
    EXPECT_EQ(widgetsNamed("gone"), 0);
    // The form's text label was made without an object name, so it is counted by its text among
    // all widgets of the application.
    int formLabels = 0;
    for (QWidget *widget : QApplication::allWidgets()) {
        auto *label = qobject_cast<QLabel *>(widget);
        formLabels += label && label->text() == "Formtext";
    }
    EXPECT_EQ(formLabels, 0);
}

// The elements stay in the globals keep and box while the Qt objects behind them are deleted from
// C++, first the widgets and then the host's layout.
TEST_F(WidgetLibrary, ElementsOverDeadObjectsReadNilAndIgnoreWrites)
{
    ASSERT_TRUE(run("keep = widget.add(widget.label()); box = widget.frame(); widget.add(box)").empty());
    WAIT_EQ(hostLayout->count(), 2);
    qDeleteAll(host.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly));
    // The text is the exception among these reads: after setText it gives "x" although no widget
    // is left. The chained call shows that an ignored write still returns its element, and adding
    // to the dead frame raises nothing.
    EXPECT_TRUE(run("assert(keep.enabled == nil and keep.visible == nil and keep.className == nil)\n"
                    "keep.enabled = true; keep.setText('x').setHeight(3); box.add(widget.label())\n"
                    "assert(keep.text == 'x')")
                    .empty());
    delete hostLayout;
    // Without a host layout there is nowhere to place the label, and widget.add says so by
    // returning nil instead of raising.
    EXPECT_TRUE(run("assert(widget.rootLayout == nil and widget.add(widget.label()) == nil)").empty());
}

TEST_F(WidgetLibrary, GetOpenFilenameAsksThroughTheDialogSeam)
{
    Dialogs::RecordingResponder dialogs;
    // One answer is queued for two calls: the first returns this path, the second finds none left
    // and returns an empty text.
    dialogs.fileAnswers.push_back(QStringLiteral("/srv/scripts/level.lua"));
    ASSERT_TRUE(run("print('file', widget.getOpenFilename('Pick', '/srv/scripts', '*.lua'))\n"
                    "print('file', widget.getOpenFilename('Again'))")
                    .empty());
    EXPECT_TRUE(printed("file\t/srv/scripts/level.lua"));
    EXPECT_TRUE(printed("file\t"));
    ASSERT_EQ(dialogs.prompts.size(), 2);
    // The three arguments of the first call arrive as title, folder and filter in that order.
    const Dialogs::FileRequest &request = dialogs.prompts.at(0).file;
    EXPECT_EQ(request.kind, Dialogs::FileRequest::Open);
    EXPECT_EQ(request.title, "Pick");
    EXPECT_EQ(request.folder, "/srv/scripts");
    EXPECT_EQ(request.filter, "*.lua");
    // The later arguments may be left out, as the second call above shows, but the title may not.
    EXPECT_TRUE(anyContains(run("widget.getOpenFilename()"), "bad argument #1"));
}

TEST_F(WidgetLibrary, RestartEndsALineWaitingToCreate)
{
    // The line's call to the GUI thread rings its bell once it is posted.
    vn::EventCount &bell = vn::GuiHandOver::instance().bell();
    // The count has to be read before the line starts. Read afterwards, it could already include
    // the ring, and the wait below would run into its bound.
    const uint64_t seen = bell.count();
    state->doString("local l = widget.label()");
    // A result equal to the old count means that 20 seconds passed without a ring. Once it has
    // rung, the creation is queued and the line waits on it, because this thread serves nothing in
    // between.
    ASSERT_NE(bell.waitPast(seen, vn::EventCount::Clock::now() + std::chrono::seconds(20)), seen);
    expectRestartRunsTheNextLine();
}

// A creation the GUI thread does not take in time raises; nothing is made,
// and the empty value left behind is collected quietly.
// Writes a script posts faster than the window shows them are served in
// passes: an event posted behind them gets its turn before they are all
// done, and every write still lands, in order. (The slice is made as short
// as it goes, so that the test does not hang on how fast a write is.)
TEST_F(WidgetLibrary, PostedWritesLeaveTheEventLoopItsTurn)
{
    host.show();
    ASSERT_TRUE(run("lbl = widget.label(); capture(lbl); widget.add(lbl)").empty());
    auto *label = capturedAs<QLabel>(0);
    ASSERT_NE(label, nullptr);
    GuiExecutor::setEventSlice(std::chrono::milliseconds(0));
    // The line does not wait for its writes to be shown, so "posted" can appear while this thread
    // is blocked, with all 50 writes still queued.
    state->doString("for i = 1, 50 do lbl.text = tostring(i) end; print('posted')");
    // Nothing is served here until every write is queued.
    ASSERT_TRUE(
        waitBlocked([&] { return std::count(data.prints.begin(), data.prints.end(), "posted") > 0; }));
    QString textAtEvent;
    bool eventRan = false;
    // Posted after the writes, so it runs between them only if the executor returns to the event
    // loop before its queue is empty.
    QMetaObject::invokeMethod(
        &host,
        [&] {
            textAtEvent = label->text();
            eventRan = true;
        },
        Qt::QueuedConnection);
    const bool ran = QTest::qWaitFor([&] { return eventRan; }, 20000);
    const bool allLanded = QTest::qWaitFor([&] { return label->text() == "50"; }, 20000);
    // Both waits keep their outcome in a variable so that the slice is restored before the ASSERT
    // below can leave the test; it is set through a static call and would otherwise carry over
    // into later tests.
    GuiExecutor::setEventSlice(std::chrono::milliseconds(10));
    ASSERT_TRUE(ran);
    // Any earlier text will do, even an empty one, which is why the ASSERT on the event having run
    // comes first: without it a callback that never ran would pass here.
    EXPECT_NE(textAtEvent.toStdString(), "50");
    // The last write has to be the last one shown; ending on "50" rules out that an earlier one
    // was applied after it.
    EXPECT_TRUE(allLanded);
}

TEST_F(WidgetLibrary, ACreationNotStartedInTimeRaises)
{
    // Counts the labels of the whole application, with or without a parent, so one made late and
    // never placed would be noticed too.
    const auto labels = [] {
        int count = 0;
        for (QWidget *widget : QApplication::allWidgets())
            count += qobject_cast<QLabel *>(widget) != nullptr;
        return count;
    };
    const int before = labels();
    GuiExecutor::setStartBound(std::chrono::milliseconds(100));
    // pcall turns the time-out into a value the line can print, and the collection right after it
    // meets the element whose widget was never made.
    state->doString("local ok, message = pcall(widget.label); collectgarbage(); print('made', ok, message)");
    // This thread serves nothing until the line has printed.
    EXPECT_TRUE(waitBlocked([&] {
        // rfind with position 0 looks at the start of the line only, which makes it a prefix test.
        return std::any_of(data.prints.begin(), data.prints.end(),
                           [](const std::string &line) { return line.rfind("made", 0) == 0; });
    }));
    // Back to a longer bound before the next line runs, as that one is served and must not fail on
    // 100 milliseconds.
    GuiExecutor::setStartBound(std::chrono::seconds(5));
    EXPECT_TRUE(run("collectgarbage()").empty());
    const std::vector<std::string> lines = prints();
    const auto made = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string &line) { return line.rfind("made", 0) == 0; });
    ASSERT_NE(made, lines.end());
    EXPECT_EQ(made->rfind("made\tfalse\t", 0), 0u) << *made;
    EXPECT_NE(made->find("timed out waiting for the GUI thread"), std::string::npos) << *made;
    // Gives a creation that was still queued its chance to run; the unchanged count shows that the
    // timed-out call was withdrawn and not merely late.
    QCoreApplication::processEvents();
    EXPECT_EQ(labels(), before);
}

} // namespace widgettest

namespace widgettest {

namespace {

// A text of a million characters, whichever way a script hands it over, is cut
// where a widget lays out its whole text at once, and in a text editor's
// texts beside its document, with a marker that says so: "big" is one line,
// "tall" many short ones, which are cut by their characters all the same.
struct LongTextCase
{
    // Becomes part of the test's name through the generator at the instantiation, so it must be
    // unique in the table and made of letters and digits.
    const char *name;
    // Runs behind the definitions of big and tall. It must capture its widget first, since the
    // test reads capture 0, and keep it in the global w, because no case places its widget and a
    // collection would delete it.
    const char *line;
    // The widget's text as it ends up.
    QString (*shown)(QObject *);
};

// Like the readers after it, gives an empty string for an object of another class or for null. The
// test waits for a text that is not empty, so a mismatch ends as a failed wait and not as a crash.
QString labelText(QObject *object)
{
    auto *label = qobject_cast<QLabel *>(object);
    return label ? label->text() : QString();
}

QString buttonText(QObject *object)
{
    auto *button = qobject_cast<QPushButton *>(object);
    return button ? button->text() : QString();
}

QString editText(QObject *object)
{
    auto *edit = qobject_cast<QPlainTextEdit *>(object);
    return edit ? edit->toPlainText() : QString();
}

QString groupTitle(QObject *object)
{
    auto *group = qobject_cast<QGroupBox *>(object);
    return group ? group->title() : QString();
}

QString editPlaceholder(QObject *object)
{
    auto *edit = qobject_cast<QPlainTextEdit *>(object);
    return edit ? edit->placeholderText() : QString();
}

QString toolTip(QObject *object)
{
    auto *widget = qobject_cast<QWidget *>(object);
    return widget ? widget->toolTip() : QString();
}

// The title of the first tab; before the script's add has arrived there is none, which reads as
// empty and keeps the test waiting.
QString tabTitle(QObject *object)
{
    auto *tabs = qobject_cast<QTabWidget *>(object);
    return tabs && tabs->count() > 0 ? tabs->tabText(0) : QString();
}

const LongTextCase longTextCases[] = {
    {"LabelProperty", "w = widget.label() capture(w) w.text = big", labelText},
    {"ButtonMethod", "w = widget.button() capture(w) w.setText(big)", buttonText},
    {"QtPropertyOfAContainer", "w = widget.groupbox() capture(w) w.title = big", groupTitle},
    {"TabTitle", "w = widget.tabwidget() capture(w) w.add(widget.label(), big)", tabTitle},
    {"TextEditAppendOfOneLine", "w = widget.textedit() capture(w) w.append(big)", editText},
    {"TextEditQtSlot", "w = widget.textedit() capture(w) w.setPlainText(big)", editText},
    {"TextEditPlaceholder", "w = widget.textedit() capture(w) w.placeholderText = tall", editPlaceholder},
    {"TextEditToolTipSetter", "w = widget.textedit() capture(w) w.setToolTip(tall)", toolTip},
};

class LongTexts : public WidgetLibTest, public ::testing::WithParamInterface<LongTextCase>
{
};

} // namespace

TEST_P(LongTexts, AreCutWhereTheyWouldHoldTheWindow)
{
    const LongTextCase &c = GetParam();
    host.show();
    // Both texts have 1000000 characters: big is one run of that length, tall is 500000 times a
    // letter and a line end.
    ASSERT_TRUE(run(std::string("big = string.rep('a', 1000000) tall = string.rep('a\\n', 500000) ") + c.line)
                    .empty());
    QObject *target = captured(0);
    ASSERT_NE(target, nullptr);
    WAIT_TRUE(!c.shown(target).isEmpty());
    const QString shown = c.shown(target);
    // Of the 1000000 characters 10000 stay, which leaves 990000 for the marker to count.
    const QString marker = QStringLiteral("\u2026 [990000 more characters not shown]");
    const bool tall = std::string_view(c.line).find("tall") != std::string_view::npos;
    // The kept part is 10000 characters either way: for tall that is 5000 pairs of a letter and a
    // line end, so the cut goes by characters and not by lines.
    const QString kept = tall ? QString("a\n").repeated(5000) : QString(10000, u'a');
    EXPECT_EQ(shown, kept + marker);
}

INSTANTIATE_TEST_SUITE_P(Cases, LongTexts, ::testing::ValuesIn(longTextCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each argument is cut by itself, but text a call adds at the cursor
// continues the editor's line there: the line is cut as a whole, with the
// count of every character left out, whichever call added to it.
TEST_F(WidgetLibTest, AnEditorLineGrownByManyCallsIsCutAsAWhole)
{
    host.show();
    const std::vector<std::string> errors =
        run("e = widget.textedit() capture(e) piece = string.rep('c', 9000) "
            "for i = 1, 30 do e.insertPlainText(piece) end "
            "e.appendPlainText('next') e.insertPlainText(' line')");
    ASSERT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    auto *edit = qobject_cast<QPlainTextEdit *>(captured(0));
    ASSERT_NE(edit, nullptr);
    WAIT_TRUE(edit->toPlainText().endsWith("next line"));
    const QString marker = QStringLiteral("\u2026 [%1 more characters not shown]");
    // 270000 less the 10000 kept gives 260000. appendPlainText starts a new line and the following
    // insert continues it, so "next line" stands uncut below the marker.
    EXPECT_EQ(edit->toPlainText(), QString(10000, u'c') + marker.arg(260000) + "\nnext line");
}

namespace {

// A text editor's document holds a bounded amount, whichever call fills it:
// lines and characters, with markers that count every character left out.
struct EditorBoundCase
{
    const char *name;
    // A Lua expression, not the text itself: the test assigns its value to s, and the call refers
    // to it by that name.
    const char *text;
    const char *call;
    // The characters of the whole text as the editor would have held it;
    // 0 for markup, whose tags are no characters of the document.
    qsizetype whole;
};

// Ten characters a line, the line end included, times 50000 gives the 500000 that the cases below
// state as their whole.
const char *const shortLines = "string.rep('abcdefghi\\n', 50000)";

// The totals count line ends as characters. A long line is 20000 letters and its line end, 30
// times over. Five appends of 100000 characters are joined by four line ends that the editor adds
// between them, hence the 4.
const EditorBoundCase editorBoundCases[] = {
    {"SetPlainTextOfShortLines", shortLines, "e.setPlainText(s)", 500000},
    {"PlainTextProperty", shortLines, "e.plainText = s", 500000},
    {"QtAppendPlainText", shortLines, "e.appendPlainText(s)", 500000},
    {"LibraryAppend", shortLines, "e.append(s)", 500000},
    {"LongLines", "string.rep(string.rep('a', 20000) .. '\\n', 30)", "e.setPlainText(s)", 30 * 20001},
    {"LineEndsOnly", "string.rep('\\n', 100000)", "e.setPlainText(s)", 100000},
    // Each append fits; together they push out the oldest lines.
    {"ManyAppends", "string.rep(string.rep('x', 99) .. '\\n', 1000)",
     "for i = 1, 5 do e.appendPlainText(s) end", 5 * 100000 + 4},
    {"AppendHtml", "string.rep('<p>abcdefghi</p>\\n', 100000)", "e.appendHtml(s)", 0},
};

class EditorBound : public WidgetLibTest, public ::testing::WithParamInterface<EditorBoundCase>
{
};

} // namespace

TEST_P(EditorBound, KeepsLinesAndCharactersBoundedAndCountsTheRest)
{
    const EditorBoundCase &c = GetParam();
    host.show();
    ASSERT_TRUE(
        run(std::string("e = widget.textedit() capture(e) s = ") + c.text + " " + c.call + " e.append('end')")
            .empty());
    QPlainTextEdit *edit = boundedEditor();
    ASSERT_NE(edit, nullptr);
    const QString shown = edit->toPlainText();
    QTextDocument *document = edit->document();
    // The text appended last has to be there in full, so the bound gives up older or surplus text
    // and not the newest line.
    EXPECT_TRUE(shown.endsWith(u"\nend"));
    EXPECT_TRUE(shown.contains(u"more characters not shown]"));
    if (c.whole > 0) {
        // The 4 is what the closing append adds, a line end and "end": for the short lines the
        // result must stand for 500004 characters.
        EXPECT_EQ(standsFor(shown), c.whole + 4);
    }
    // The allowance of 40 is for the marker at the end of a cut line: its fixed wording takes 30
    // characters, which leaves room for a count of ten digits.
    for (QTextBlock block = document->firstBlock(); block.isValid(); block = block.next())
        ASSERT_LE(block.text().size(), BoundedText::lineLimit + 40) << block.blockNumber();
}

INSTANTIATE_TEST_SUITE_P(Cases, EditorBound, ::testing::ValuesIn(editorBoundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The cut on the thread that has the text: characters beyond the basic
// plane are never split, and markup is never cut inside a tag.
TEST(DisplayText, CutsWholeCharactersAndTags)
{
    using vnluabind::widget::fitText;
    using vnluabind::widget::TextRule;
    const QString marker = QStringLiteral("\u2026 [%1 more characters not shown]");
    // Two bytes in UTF-8 but one QString character each, so 20000 of them lose 10000: the limit
    // goes by characters, not by bytes.
    std::string accents;
    for (int i = 0; i < 20000; ++i)
        accents += "\xC3\xA9";
    // Four bytes in UTF-8 and two UTF-16 units each, so 6000 make 12000 units. The limit of 10000
    // falls after 5000 whole ones, and the marker counts the rest in units: 2000, not 1000.
    std::string faces;
    for (int i = 0; i < 6000; ++i)
        faces += "\xF0\x9F\x98\x80";
    // The opening tag begins two characters before the limit and ends beyond it. The cut moves
    // back to before the tag, and the marker counts all of "<b>x</b>", which is 8.
    const std::string markup = std::string(size_t(BoundedText::displayLimit) - 2, 'a') + "<b>x</b>";
    // The Document rule cuts line by line, so the "ok" after the long line survives behind the
    // marker; the Whole rule returns all 20000 characters without one.
    struct Case
    {
        TextRule rule;
        std::string text;
        QString expected;
    } cases[] = {
        {TextRule::Display, accents, QString(10000, QChar(0xE9)) + marker.arg(10000)},
        {TextRule::Display, faces, QString::fromUtf8(faces.substr(0, 5000 * 4)) + marker.arg(2000)},
        {TextRule::Document, accents + "\nok", QString(10000, QChar(0xE9)) + marker.arg(10000) + "\nok"},
        {TextRule::RichDocument, markup, QString(BoundedText::displayLimit - 2, u'a') + marker.arg(8)},
        {TextRule::Whole, accents, QString(20000, QChar(0xE9))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.rule));
        EXPECT_EQ(fitText(c.rule, c.text).toStdString(), c.expected.toStdString());
    }
}

} // namespace widgettest

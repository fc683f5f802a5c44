// Qt Quick views and colours of the "widget" module, from console lines, and
// a picture of a pane with every element kind.
#include "gtest_wait.h"
#include "widget_test_support.h"

#include "luabind/quick_element.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <thread>

namespace widgettest {

namespace {

const char *goodQml = R"(import QtQuick 2.0
Rectangle { objectName: "top"; width: 50; height: 50
    Item { objectName: "middle"; Rectangle { objectName: "deep"; width: 5; height: 5 } } }
)";
const char *redQml = R"(import QtQuick 2.0
Rectangle { objectName: "r"; width: 50; height: 50; color: "red" })";

class QuickElements : public WidgetLibTest
{
protected:
    QuickElements()
    {
        writeFile(QStringLiteral("good.qml"), goodQml);
        writeFile(QStringLiteral("missing1.qml"), "import No.Such.Module 1.0\nItem {}\n");
        writeFile(QStringLiteral("missing2.qml"),
                  "import No.Such.Module 1.0\nimport Nor.This.One 2.0\nItem {}\n");
        writeFile(QStringLiteral("text.qml"),
                  "import QtQuick 2.0\nText { objectName: \"t\"; text: m.label }\n");
        EXPECT_TRUE(run("q = widget.quick(); capture(q)").empty());
    }

    QQuickWidget *view() { return capturedAs<QQuickWidget>(0); }

    QPointer<QQuickWidget> makeWorkerView(bool loops, size_t index);

    // The view's errors as Lua reads them, one print line.
    QStringList luaErrors()
    {
        EXPECT_TRUE(run("print('errors', table.concat(q.errors, '|'), #q.errors)").empty());
        for (const std::string &line : prints()) {
            if (line.rfind("errors\t", 0) == 0)
                last = QString::fromStdString(line);
        }
        const QStringList fields = last.split(QLatin1Char('\t'));
        const QString joined = fields.value(1);
        return joined.isEmpty() ? QStringList() : joined.split(QLatin1Char('|'));
    }

    QString last;
};

} // namespace

TEST_F(QuickElements, SourcesRootItemsAndErrors)
{
    EXPECT_TRUE(run("assert(q.rootObject == nil and #q.errors == 0)\n"
                    "assert(rawequal(q.setSource(ROOT .. '/good.qml'), q))\n"
                    "local root = q.rootObject\n"
                    "assert(root.objectName == 'top', root.objectName)\n"
                    "local a, b = root.findChild('deep'), root.findChild('deep')\n"
                    "assert(a.objectName == 'deep' and b.objectName == 'deep' and not rawequal(a, b))\n"
                    "assert(root.findChild('nobody') == nil)\n"
                    "assert(not pcall(widget.vlayout().add, root))")
                    .empty());
    EXPECT_TRUE(luaErrors().isEmpty());

    ASSERT_TRUE(run("q.setSource(ROOT .. '/missing1.qml')").empty());
    EXPECT_EQ(luaErrors().size(), 1);
    ASSERT_TRUE(run("q.setSource(ROOT .. '/missing2.qml')").empty());
    QStringList expected;
    for (const QQmlError &error : view()->errors())
        expected << error.toString();
    EXPECT_GE(expected.size(), 2);
    EXPECT_EQ(luaErrors(), expected);

    for (const char *unload : {"q.setSource()", "q.setSource({})"}) {
        ASSERT_TRUE(run(std::string("q.setSource(ROOT .. '/good.qml'); ") + unload).empty());
        EXPECT_EQ(view()->rootObject(), nullptr) << unload;
        EXPECT_TRUE(run("assert(q.rootObject == nil)").empty()) << unload;
    }
}

// QML text becomes the view's content; a failing text keeps what was shown.
TEST_F(QuickElements, SourceDataLoadsTheView)
{
    ASSERT_TRUE(run(std::string("q.setSourceData([[") + redQml + "]])\n" +
                    "assert(q.rootObject.objectName == 'r' and #q.errors == 0)")
                    .empty());
    QQuickItem *red = view()->rootObject();
    ASSERT_NE(red, nullptr);
    ASSERT_TRUE(run("q.setSourceData('import QtQuick 2.0\\nRectangle { noSuchProperty: 1 }')").empty());
    EXPECT_EQ(luaErrors().size(), 1);
    EXPECT_EQ(view()->rootObject(), red);
    EXPECT_TRUE(run("assert(q.rootObject.objectName == 'r')").empty());
    ASSERT_TRUE(run("q.setSourceData('import QtQuick 2.0\\nTimer {}')").empty());
    EXPECT_EQ(luaErrors().size(), 1);
    EXPECT_EQ(view()->rootObject(), red);

    // A collected wrapper leaves the root to its view.
    ASSERT_TRUE(run("do local r = q.rootObject end").empty());
    collect();
    EXPECT_EQ(view()->rootObject(), red);

    ASSERT_TRUE(run("q.setSource(ROOT .. '/good.qml'); assert(q.rootObject.objectName == 'top')\n"
                    "assert(#q.errors == 0)")
                    .empty());
}

TEST_F(QuickElements, ContextPropertiesTakeLuaDefinedObjects)
{
    ASSERT_TRUE(run("local ob = widget.objectbuilder(); ob.addProperty('label', 'string')\n"
                    "m = ob.create(); q.setContextProperty('m', m); m.label = 'hi'\n"
                    "q.setSource(ROOT .. '/text.qml')\n"
                    "assert(q.rootObject.text == 'hi', q.rootObject.text)")
                    .empty());
    const std::vector<std::string> errors = run("q.setContextProperty('n', widget.label())");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors.front().find("#3"), std::string::npos) << errors.front();
    EXPECT_NE(errors.front().find("LuaObjectBind"), std::string::npos) << errors.front();
}

TEST_F(QuickElements, Colours)
{
    EXPECT_TRUE(run("local c = widget.color('#336699')\n"
                    "assert(c.lighter().get() == '#4c99e5' and c.darker().get() == '#19334c')\n"
                    "assert(c.get() == '#336699' and tostring(c) == c.get())\n"
                    "for _, v in ipairs({widget.color(), widget.color({}), widget.color(255)}) do\n"
                    "  assert(v.get() == '#000000') end\n"
                    "assert(c.set('red').get() == '#ff0000')\n"
                    "local ok, message = pcall(c.set, nil)\n"
                    "assert(not ok and message:find('Invalid setting'), message)")
                    .empty());
}

// A view whose JavaScript counts as long as it runs.
const char *countingQml = "import QtQuick 2.0\nRectangle { property int n: 0\n"
                          "Timer { interval: 1; running: true; repeat: true; onTriggered: parent.n++ } }";

struct JavaScriptLoop
{
    const char *name;
    const char *qml;
};

const JavaScriptLoop javaScriptLoops[] = {
    {"AtCreation", "import QtQuick 2.0\nRectangle { Component.onCompleted: { while (true) {} } }"},
    {"InATimer", "import QtQuick 2.0\nRectangle { Timer { interval: 1; running: true; repeat: true\n"
                 "onTriggered: { while (true) {} } } }"},
};

class QuickJavaScriptLoops : public QuickElements, public ::testing::WithParamInterface<JavaScriptLoop>
{
};

// JavaScript of a view that never returns: the GUI thread gets back to its
// event loop, the script's log names the interruption, and the view runs
// JavaScript again once it loads new content.
TEST_P(QuickJavaScriptLoops, AreInterruptedAndReported)
{
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    clock.start();
    ticker.start();
    // The report may come before the line ends.
    for (const std::string &error : run(std::string("q.setSourceData([[") + GetParam().qml + "]])"))
        EXPECT_NE(error.find("was interrupted"), std::string::npos) << error;
    ASSERT_TRUE(QTest::qWaitFor([&] { return errorContaining("was interrupted"); }, 20000));
    EXPECT_TRUE(errorContaining("the JavaScript of a Qt Quick view ran longer than 2 s"));
    const qint64 reported = clock.elapsed();
    WAIT_TRUE_FOR(last > reported, 20000);
    RecordProperty("longestGuiStallMs", static_cast<int>(longest));

    ASSERT_TRUE(run(std::string("q.setSourceData([[") + countingQml + "]])").empty());
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > 3, 20000);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuickJavaScriptLoops, ::testing::ValuesIn(javaScriptLoops),
                         [](const auto &info) { return std::string(info.param.name); });

// A GUI thread that waits past the bound computes nothing: the views'
// JavaScript goes on.
TEST_F(QuickElements, AWaitingGuiThreadIsNoJavaScriptLoop)
{
    ASSERT_TRUE(run(std::string("q.setSourceData([[") + countingQml + "]])").empty());
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > 0, 20000);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(vnluabind::widget::QuickWidget::javaScriptBoundMs + 1000));
    const int before = view()->rootObject()->property("n").toInt();
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > before + 3, 20000);
    EXPECT_FALSE(errorContaining("interrupted"));
}

// One view's JavaScript loops while another's, tried first, runs as it
// should: only the looping one is stopped.
TEST_F(QuickElements, OnlyTheLoopingViewIsInterrupted)
{
    ASSERT_TRUE(run(std::string("q.setSourceData([[") + countingQml + "]])").empty());
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > 0, 20000);
    run(std::string("q2 = widget.quick(); capture(q2); q2.setSourceData([[") + javaScriptLoops[0].qml +
        "]])");
    WAIT_TRUE_FOR(errorContaining("was interrupted"), 20000);
    const int before = view()->rootObject()->property("n").toInt();
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > before + 3, 20000);
}

// The GUI thread computes past the bound in code of its own, no JavaScript:
// no view loses its JavaScript.
TEST_F(QuickElements, AStallOfOtherCodeStopsNoView)
{
    ASSERT_TRUE(run(std::string("q.setSourceData([[") + countingQml + "]])").empty());
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > 0, 20000);
    // Computes, on the GUI thread, well past the bound and the watchdog's
    // look at each view.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(vnluabind::widget::QuickWidget::javaScriptBoundMs + 4000);
    volatile unsigned spin = 0;
    while (std::chrono::steady_clock::now() < until)
        spin = spin + 1;
    const int before = view()->rootObject()->property("n").toInt();
    WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > before + 3, 20000);
    EXPECT_FALSE(errorContaining("interrupted"));
}

// Worker scripts run on a thread of the view's engine. The view goes whatever
// they do; the thread of one that finished goes with it, and the other views
// keep their JavaScript.
// A view whose worker script answers a first message, then loops or not.
QPointer<QQuickWidget> QuickElements::makeWorkerView(bool loops, size_t index)
{
    writeFile(QStringLiteral("worker.js"),
              QByteArray("WorkerScript.onMessage = function(m) { WorkerScript.sendMessage({}); ") +
                  (loops ? "while (true) {} " : "") + "}");
    const std::string line = "w = widget.quick(); capture(w); w.setSourceData([[import QtQuick 2.0\n"
                             "import QtQml.WorkerScript\n"
                             "Rectangle { id: root; property bool started: false\n"
                             "WorkerScript { id: worker; source: 'worker.js'\n"
                             "onMessage: root.started = true\n"
                             "Component.onCompleted: worker.sendMessage({}) } }]], ROOT .. '/view.qml')";
    const std::vector<std::string> errors = run(line);
    EXPECT_TRUE(errors.empty()) << errors.front();
    QPointer<QQuickWidget> view = capturedAs<QQuickWidget>(index);
    if (!view || !view->rootObject())
        return {};
    if (!QTest::qWaitFor([&] { return view->rootObject()->property("started").toBool(); }, 20000))
        return {};
    return view;
}

// Worker scripts run on a thread of the view's engine. The view goes whatever
// they do; the thread of one that finished goes with it, and the other views
// keep their JavaScript.
TEST_F(QuickElements, AViewGoesWhateverItsWorkerScriptDoes)
{
    for (const bool loops : {true, false}) {
        SCOPED_TRACE(loops ? "looping worker" : "idle worker");
        QPointer<QQuickWidget> workerView = makeWorkerView(loops, loops ? 1 : 2);
        ASSERT_TRUE(workerView);
        const QList<QThread *> threads = workerView->engine()->findChildren<QThread *>();
        ASSERT_EQ(threads.size(), 1);
        QPointer<QThread> worker = threads.front();

        ASSERT_TRUE(run(std::string("q.setSourceData([[") + countingQml + "]])").empty());
        delete workerView.data();
        EXPECT_TRUE(workerView.isNull());
        const int before = view()->rootObject()->property("n").toInt();
        WAIT_TRUE_FOR(view()->rootObject()->property("n").toInt() > before + 3, 20000);
        if (!loops) {
            WAIT_TRUE_FOR(worker.isNull(), 20000);
        }
    }
}

// The program ends while a worker script of a view that went still loops.
TEST_F(QuickElements, TheProgramEndsBesideALoopingWorkerScript)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            QPointer<QQuickWidget> workerView = makeWorkerView(true, 1);
            if (!workerView)
                std::_Exit(2);
            delete workerView.data();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(QuickElements, PictureOfEveryElementKind)
{
    host.show();
    const std::vector<std::string> errors = runFile(R"(
local g = widget.groupbox(); g.title = 'Amplifier'
local form = widget.formlayout()
form.add('Name', widget.lineedit().setText('Front left'))
local mute = widget.checkbox(); mute.text = 'Mute'; mute.checked = true
form.add('Output', mute)
local level = widget.progressbar(); level.value = 40
form.add('Level', level)
g.add(form)
local tabs = widget.tabwidget()
local page = widget.textedit(); page.append('Gain set to -3 dB')
tabs.add(page, 'Log'); tabs.add(widget.label().setText('Nothing yet'), 'Notes')
local q = widget.quick(); q.setHeight(120)
q.setSourceData('import QtQuick 2.0\nRectangle { color: "#336699"; width: 620; height: 120\n' ..
                'Text { anchors.centerIn: parent; text: "Quick view"; color: "white" } }')
local buttons = widget.hlayout()
buttons.add(widget.button().setText('Measure'), 1, widget.button().setText('Close'))
widget.add(g); widget.add(tabs); widget.add(q); widget.rootLayout.add(buttons)
)");
    ASSERT_TRUE(errors.empty()) << errors.front();
    WAIT_EQ(hostLayout->count(), 4);
    QImage image;
    // The view draws once the loop has run; the picture waits for its colour.
    WAIT_TRUE((image = host.grab().toImage()).pixel(320, 380) == qRgb(0x33, 0x66, 0x99));
    QDir().mkpath(TONVALE_TEST_OUTPUT_DIR);
    ASSERT_TRUE(image.save(QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/widget_library_pane.png")));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 8);
}

} // namespace widgettest

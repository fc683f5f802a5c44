#include "console_test_support.h"
#include "platform/sanitizers.h"
#include "qt_printers.h"

#include "luabind/element_base.h"
#include "luabind/gui_executor.h"
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "luabind/timer_lib.h"

#include "scripting/lua_lib.h"
#include "scripting/lua_state.h"
#include "widgets/bounded_text.h"
#include "widgets/recording_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QtCore/private/qcoreapplication_p.h>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>

using namespace consoletest;
using namespace std::chrono_literals;

namespace {

// Each test gets a home of its own: in test mode the data folders live below
// $HOME, and tests of this binary run in parallel processes.
class ScriptWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    }
    void TearDown() override
    {
        widget.reset();
        qputenv("HOME", savedHome);
    }

    void makeDataFolders(bool withLib = true)
    {
        ASSERT_TRUE(QDir().mkpath(dataFolder + "/script/module"));
        if (withLib) {
            ASSERT_TRUE(QDir().mkpath(dataFolder + "/script/lib"));
        }
    }
    void create() { widget = std::make_unique<ScriptWidget>(); }
    std::shared_ptr<vnlua::State> state() const { return widget->console()->state(); }
    QtLua::Console *console() const { return widget->console()->console(); }

    QString writeFile(const QString &relative, const QByteArray &content)
    {
        const QString path = home.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return QFileInfo(path).absoluteFilePath();
    }

    // Runs Lua on this thread.
    void lua(const QString &source) { state()->runString(source.toUtf8().constData()); }
    // Runs the script file (or reruns the last one) and waits for its end.
    void runScript(const QString &script, const QString &root)
    {
        QSignalSpy finished(widget.get(), &ScriptWidget::scriptFinished);
        widget->run(script, root);
        ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    }
    void restartScript()
    {
        QSignalSpy finished(widget.get(), &ScriptWidget::scriptFinished);
        widget->restart();
        ASSERT_TRUE(waitFor([&] { return finished.count() == 1; }));
    }
    // A global as text; "nil" when unset.
    QString global(const char *name)
    {
        QString text;
        state()->protect([&](lua_State *L) {
            lua_getglobal(L, "tostring");
            lua_getglobal(L, name);
            lua_call(L, 1, 1);
            text = QString::fromUtf8(lua_tostring(L, -1));
            lua_pop(L, 1);
        });
        return text;
    }
    static QStringList fileLines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    QTemporaryDir home;
    QByteArray savedHome;
    QString dataFolder;
    std::unique_ptr<ScriptWidget> widget;
};

// The folders added to package.path, in order of addition: each addition
// appends the four patterns <folder>/?.lua, ?.luo, lib/?.lua and lib/?.luo.
QStringList searchFolders(const QString &path)
{
    const QStringList patterns = path.split(u';');
    QStringList folders;
    for (qsizetype i = 0; i + 3 < patterns.size(); ++i) {
        if (!patterns[i].endsWith("/?.lua"))
            continue;
        const QString folder = patterns[i].chopped(6);
        if (patterns[i + 1] == folder + "/?.luo" && patterns[i + 2] == folder + "/lib/?.lua" &&
            patterns[i + 3] == folder + "/lib/?.luo") {
            folders << folder;
            i += 3;
        }
    }
    return folders;
}

TEST_F(ScriptWidgetTest, RunSetsRootsAndTheSearchPath)
{
    makeDataFolders();
    create();
    const QString script =
        writeFile("scripts/demo/main.lua", "RAN = (RAN or 0) + 1 print('ran') PATH = package.path");
    const QString scriptFolder = QFileInfo(script).absolutePath();
    const QString root = QDir(dataFolder + "/script").absolutePath();

    runScript(script, {});
    EXPECT_EQ(global("SCRIPTROOT"), root);
    EXPECT_EQ(global("INITROOT"), scriptFolder);
    EXPECT_EQ(global("RAN"), "1");
    const QStringList folders = searchFolders(global("PATH"));
    const QStringList expected = {QDir(dataFolder + "/script/lib").absolutePath(),
                                  QCoreApplication::applicationDirPath() + "/script/lib", root, root + "/lib",
                                  scriptFolder};
    // The widget's five; running the file adds the script's folder once more.
    EXPECT_EQ(folders.mid(0, 5).join(u'\n').toStdString(), expected.join(u'\n').toStdString());
    EXPECT_EQ(folders.size(), 6);

    // A root that names no folder is kept, but SCRIPTROOT stays unset.
    runScript(script, home.filePath("no-such-root"));
    EXPECT_EQ(global("SCRIPTROOT"), "nil");
    EXPECT_EQ(global("RAN"), "1");

    // Restart reruns the last script with the last root in a fresh State.
    lua("RAN = 41");
    restartScript();
    EXPECT_EQ(global("RAN"), "1");
    EXPECT_EQ(global("SCRIPTROOT"), "nil");

    // An empty or missing script only resets.
    widget->run({}, {});
    EXPECT_EQ(global("RAN"), "nil");
    EXPECT_EQ(global("SCRIPTROOT"), "nil");
    widget->run(home.filePath("missing.lua"), {});
    EXPECT_EQ(global("RAN"), "nil");
    EXPECT_EQ(global("SCRIPTROOT"), root);
    EXPECT_EQ(global("INITROOT"), "nil");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().count("ran\n") == 3; }));
}

TEST_F(ScriptWidgetTest, RestartBeforeAnyRunLeavesAFreshState)
{
    create();
    lua("LEFT = 1");
    widget->restart();
    EXPECT_EQ(global("LEFT"), "nil");
    EXPECT_EQ(global("LOG"), "Functor");
}

TEST_F(ScriptWidgetTest, LogWritesOneLinePerCall)
{
    create();
    lua("FILE = LOGFILE()");
    EXPECT_EQ(global("FILE"), "nil");
    lua("LOG('before')");
    const QString log = home.filePath("log.txt");
    widget->setLogFile(log);
    lua("FILE = LOGFILE()");
    EXPECT_EQ(global("FILE"), log);

    struct Case
    {
        const char *call;
        const char *text;
    };
    const Case cases[] = {
        {"LOG('a', 1, true, nil)", "a,1,true,nil"},
        {"LOG('x', {1, 'b', false, 'c'})", "x,1,b"},
        {"LOG({1, 2})", "table"},
        {"LOG('a', io.stdout)", "a,"},
        {"LOG('\xc3\xa4')", "\xc3\xa4"},
    };
    for (const Case &c : cases)
        lua(c.call);
    lua("LOG()");
    const QStringList lines = fileLines(log);
    ASSERT_EQ(lines.size(), std::size(cases));
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d,"));
    for (int i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(cases[i].call);
        EXPECT_TRUE(stamp.match(lines[i]).hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(lines[i].mid(20), QString::fromUtf8(cases[i].text));
    }
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("Unknown type found"); }));

    // The log survives a reset and keeps appending.
    widget->reset();
    lua("LOG('after reset')");
    EXPECT_EQ(fileLines(log).size(), std::size(cases) + 1);
}

TEST_F(ScriptWidgetTest, ALogThatCannotOpenWarnsAndLogsNothing)
{
    create();
    const QString log = home.filePath("log.txt");
    widget->setLogFile(log);
    Dialogs::RecordingResponder responder;
    widget->setLogFile(home.path());
    ASSERT_EQ(responder.prompts.size(), 1);
    const Dialogs::MessageRequest &box = responder.prompts.first().message;
    EXPECT_EQ(box.title, "Failure to set Log File");
    EXPECT_EQ(box.text, "The log file you have chosen is not valid");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(box.parent, widget.get());
    lua("LOG('lost') FILE = LOGFILE()");
    EXPECT_EQ(global("FILE"), "nil");
    EXPECT_TRUE(fileLines(log).isEmpty());
    EXPECT_TRUE(QFileInfo(home.path()).isDir());
}

// A 1 ms timer logs from the Lua thread while the GUI thread keeps switching
// the log between two files: every line arrives whole, in exactly one file.
TEST_F(ScriptWidgetTest, LoggingRacesNoReopening)
{
    create();
    auto *library = new vnluabind::TimerLib();
    library->addConstructor("create", &vnluabind::TimerLib::create);
    ASSERT_EQ(state()->addLib(library).wait_for(20s), std::future_status::ready);
    const QString a = home.filePath("a.txt"), b = home.filePath("b.txt");
    widget->setLogFile(a);
    state()->doString("local timer = require 'timer' T = timer.create() local n = 0 "
                      "T.register('timeout', function() if n < 2000 then n = n + 1 "
                      "LOG('line', n, string.rep('x', 300)) end end) T.start(1, 1) print('started')");
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("started"); }))
        << console()->toPlainText().toStdString();
    for (int i = 0; i < 100; ++i) {
        widget->setLogFile(i % 2 ? a : b);
        QTest::qWait(2);
    }
    ASSERT_TRUE(waitFor([&] { return fileLines(a).size() + fileLines(b).size() >= 2000; }, 60000))
        << console()->toPlainText().toStdString() << fileLines(a).size() << " " << fileLines(b).size();
    widget->reset();
    const QRegularExpression whole(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d,line,(\\d+),x{300}$"));
    std::set<int> seen;
    for (const QString &line : fileLines(a) + fileLines(b)) {
        const QRegularExpressionMatch match = whole.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_TRUE(seen.insert(match.captured(1).toInt()).second);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST_F(ScriptWidgetTest, ResetEmptiesTheScriptPane)
{
    create();
    auto *layout = widget->findChild<QVBoxLayout *>("scriptLayout");
    ASSERT_NE(layout, nullptr);
    QPointer<QLabel> label = new QLabel("from a script");
    layout->addWidget(label);
    auto *inner = new QVBoxLayout;
    QPointer<QLabel> nested = new QLabel("nested");
    inner->addWidget(nested);
    layout->addLayout(inner);
    widget->reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(label.isNull());
    EXPECT_TRUE(nested.isNull());
    EXPECT_EQ(layout->count(), 0);
    EXPECT_FALSE(widget->console()->isHidden());
}

// Runaway scripts on the real script pane: the window keeps serving events
// while they loop, a reset ends them quickly, and so does closing the pane
// (what the program's exit does).
struct LoopCase
{
    const char *name;
    const char *script; // run as a module's script file; null: a console line
    const char *line;
};

const LoopCase loopCases[] = {
    {"TopLevelLoop", "print('looping') while true do end", nullptr},
    {"CallbackLoop",
     "t = require'timer'.create() t.register('timeout', function() print('looping') while true do end end) "
     "t.start(10)",
     nullptr},
    {"CompilerTurnedOn", "jit.on() print('looping') while true do end", nullptr},
    {"ConsoleLine", nullptr, "print('looping') while true do end"},
};

class LoopingScript : public ScriptWidgetTest, public ::testing::WithParamInterface<LoopCase>
{
protected:
    // Starts the case and counts the GUI timer's ticks from then on. A
    // window that waits on the script gets none while the script runs; how
    // late a tick comes says more about the machine's load than about the
    // program, so the gaps are shown, not judged. With waitForTicks, the
    // script's loop first spins until the window's timer has ticked that
    // often (the tick writes a file the loop looks for), prints "served 10",
    // and then loops for good.
    void startLooping(int waitForTicks = 0)
    {
        const LoopCase &c = GetParam();
        QByteArray source = c.script ? QByteArray(c.script) : QByteArray(c.line);
        const QString served = home.filePath("served");
        if (waitForTicks > 0)
            source.replace("while true do end", "while not io.open('" + served.toUtf8() +
                                                    "') do end print('served ' .. 2 * 5) while true do end");
        create();
        widget->show();
        if (c.script)
            widget->run(writeFile("loop/main.lua", source), {});
        else
            widget->console()->validateLine(QString::fromUtf8(source));
        ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("looping"); }));
        QObject::connect(&tick, &QTimer::timeout, [this, waitForTicks, served] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
            if (++ticks == waitForTicks) {
                QFile file(served);
                file.open(QIODevice::WriteOnly);
            }
        });
        clock.start();
        tick.start(100);
    }

    // A console line typed while the script runs, then a reset: the line
    // runs on the next engine once it is set up as every run is, with the
    // pane's libraries and search path, whether the old engine stopped or
    // was given up.
    void expectALineTypedMeanwhileRunsOnTheNextEngineSetUp()
    {
        startLooping();
        tick.stop();
        const QString programLib = QCoreApplication::applicationDirPath() + "/script/lib/?.lua";
        widget->console()->validateLine("print('sees', pcall(require, 'widget') and pcall(require, 'timer'), "
                                        "package.path:find('" +
                                        programLib + "', 1, true) ~= nil)");
        widget->reset();
        EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("sees"); }));
        EXPECT_TRUE(lines(console()).contains("sees\ttrue\ttrue")) << console()->toPlainText().toStdString();
    }

    QTimer tick;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    int ticks = 0;
};

TEST_P(LoopingScript, ALineTypedMeanwhileRunsOnTheNextEngineSetUp)
{
    expectALineTypedMeanwhileRunsOnTheNextEngineSetUp();
}

TEST_P(LoopingScript, TheWindowAnswersAndResetEndsIt)
{
    // The script's first loop ends only once the window's timer has served
    // ten ticks while it ran; a window that waits for the script never gets
    // there. It then loops until the reset.
    startLooping(10);
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("served 10"); })) << ticks << " ticks";
    EXPECT_GE(ticks, 10);
    tick.stop();
    RecordProperty("worst_gap_ms", static_cast<int>(worst));
    QElapsedTimer resetClock;
    resetClock.start();
    widget->reset();
    RecordProperty("reset_ms", static_cast<int>(resetClock.elapsed()));

    widget->console()->validateLine("print('after ' .. 6 * 7)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("after 42"); }));
}

TEST_P(LoopingScript, RunningAnotherScriptEndsIt)
{
    startLooping();
    const QString next = writeFile("next/main.lua", "print('next ' .. 6 * 7)");
    QElapsedTimer runClock;
    runClock.start();
    widget->run(next, {});
    RecordProperty("run_ms", static_cast<int>(runClock.elapsed()));
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("next 42"); }));
}

TEST_P(LoopingScript, ClosingThePaneEndsIt)
{
    startLooping();
    QPointer<QLuaConsole> console = widget->console();
    const std::shared_ptr<vnlua::State> state = console->state();
    QElapsedTimer closeClock;
    closeClock.start();
    widget.reset();
    RecordProperty("close_ms", static_cast<int>(closeClock.elapsed()));
    // The pane and its console are gone, the State is closed, and the engine
    // that looped has ended rather than been left behind.
    EXPECT_TRUE(console.isNull());
    EXPECT_EQ(state->luaState(), nullptr);
    EXPECT_TRUE(waitFor([&] {
        const vnlua::State::Stopping left = state->stopping();
        return left.stopping + left.givenUp + left.closing == 0;
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopingScript, ::testing::ValuesIn(loopCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Scripts stuck where no interrupt reaches them (a command they wait for,
// native code, a finalizer): a reset still returns at once with the window
// answering, the pane says the old script is stopping, the new State runs,
// and a command the old script waited for is ended with it.
const LoopCase stuckCases[] = {
    {"WaitingForACommand", "print('looping') io.popen('sleep 60'):read('*a')", nullptr},
    {"PathologicalPattern", "print('looping') string.rep('a', 3000):find('.-.-.-.-.-.-.-.-b')", nullptr},
    {"FinalizerLoop",
     "local p = newproxy(true) getmetatable(p).__gc = function() print('looping') while true do end end "
     "p = nil collectgarbage()",
     nullptr},
};

class StuckScript : public LoopingScript
{
};

TEST_P(StuckScript, ResetKeepsTheWindowAnsweringAndTheNextScriptRuns)
{
    startLooping();
    auto *stopping = widget->findChild<QLabel *>("stoppingLabel");
    ASSERT_NE(stopping, nullptr);
    const bool endsWithItsCommand = std::string(GetParam().name) == "WaitingForACommand";
    QElapsedTimer resetClock;
    resetClock.start();
    widget->reset();
    RecordProperty("reset_ms", static_cast<int>(resetClock.elapsed()));
    // The reset gives a stuck engine up instead of waiting for it: it
    // returned while the old engine is still stopping (below).
    // Stuck for good: still there when the reset has returned, and the
    // window goes on serving its timer meanwhile.
    if (!endsWithItsCommand) {
        EXPECT_TRUE(stopping->isVisible());
        const int before = ticks;
        EXPECT_TRUE(waitFor([&] { return ticks >= before + 3; })) << ticks - before << " ticks";
        EXPECT_TRUE(stopping->isVisible());
    }
    tick.stop();
    RecordProperty("worst_gap_ms", static_cast<int>(worst));

    widget->console()->validateLine("print('after ' .. 6 * 7)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("after 42"); }));
    if (endsWithItsCommand) {
        EXPECT_TRUE(waitFor([&] { return stopping->isHidden(); }));
    }
}

TEST_P(StuckScript, ALineTypedMeanwhileRunsOnTheNextEngineSetUp)
{
    expectALineTypedMeanwhileRunsOnTheNextEngineSetUp();
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckScript, ::testing::ValuesIn(stuckCases),
                         [](const auto &info) { return std::string(info.param.name); });

// What a script reaches of the pane is what scripts made: the console stays
// out of reach, and deleting everything reachable harms nothing.
TEST_F(ScriptWidgetTest, ScriptsCannotReachTheConsole)
{
    makeDataFolders();
    create();
    widget->show();
    const QString reach = writeFile("reach/main.lua", R"(
        local w = require 'widget'
        local l = w.label() l.text = 'mine'
        local box = w.vlayout() box.add(w.button())
        w.add(l) w.add(box)
        -- Everything first, then the deletions: a deleted widget leaves its
        -- layout, which renumbers the items after it.
        local found = {}
        local function collect(layout, depth)
            local i = 1
            while true do
                local item = layout.itemAt(i)
                if not item then break end
                found[#found + 1] = item
                if item.itemAt and depth < 5 then collect(item, depth + 1) end
                i = i + 1
            end
            return i - 1
        end
        local top = collect(w.rootLayout, 0)
        for _, item in ipairs(found) do item.deleteLater() end
        print('reached ' .. top .. ' of ' .. #found)
    )");
    runScript(reach, {});
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("reached 2 of 3"); }))
        << console()->toPlainText().toStdString();
    QPointer<QLuaConsole> held = widget->console();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(held.isNull());

    // Again after a reset and a rerun, then the console still answers.
    runScript(reach, {});
    widget->reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    widget->console()->validateLine("print('still ' .. 2 * 21)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("still 42"); }));
}

// Should the console go all the same, the pane makes a new one at its next
// reset instead of using a dangling one.
TEST_F(ScriptWidgetTest, ALostConsoleIsMadeAgainAtTheNextReset)
{
    create();
    delete widget->console();
    EXPECT_EQ(widget->console(), nullptr);
    widget->reset();
    ASSERT_NE(widget->console(), nullptr);
    widget->console()->validateLine("print('new ' .. 40 + 2)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("new 42"); }));
}

// Copies the named test modules into a folder, under the given file names.
void installModules(const QString &folder, const QList<QPair<QString, QString>> &files)
{
    QDir().mkpath(folder);
    for (const auto &[module, name] : files) {
        QFile::remove(folder + "/" + name);
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(TONVALE_NATIVE_MODULE_DIR "/%1.so").arg(module), folder + "/" + name));
    }
}

// All native module cases in one test: the program folder's "script/lib" is
// shared by every test of this binary, and only this one fills it.
TEST_F(ScriptWidgetTest, NativeModulesLoadFromBothLibFolders)
{
    makeDataFolders();
    const QString dataLib = dataFolder + "/script/lib";
    installModules(dataLib, {{"raising", "araise.so"}, {"nosymbol", "bnosym.so"}, {"testmod", "testmod.so"}});
    {
        QFile text(dataLib + "/x.so");
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not a library");
    }
    create();
    lua("M = require('testmod').origin");
    EXPECT_EQ(global("M"), "native");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("loader refused"); }));
    EXPECT_EQ(console()->toPlainText().count("Error 0"), 1);

    // The base name ends at the first dot.
    QDir(dataLib).removeRecursively();
    installModules(dataLib, {{"testmod", "testmod.v2.so"}});
    widget->reset();
    lua("M = require('testmod').origin");
    EXPECT_EQ(global("M"), "native");

    // From the program folder: this process's program path points into a
    // folder of the test's own, so no test running beside it sees the module.
    QDir(dataLib).removeRecursively();
    const auto setProgramPath = [](const QString &file) {
        if (file.isEmpty())
            QCoreApplicationPrivate::clearApplicationFilePath();
        else
            QCoreApplicationPrivate::setApplicationFilePath(file);
        static_cast<QCoreApplicationPrivate *>(QObjectPrivate::get(QCoreApplication::instance()))
            ->cachedApplicationDirPath.clear();
    };
    struct ProgramPathGuard
    {
        std::function<void(const QString &)> set;
        ~ProgramPathGuard() { set({}); }
    } programPathGuard{setProgramPath};
    setProgramPath(home.path() + "/program/test_luabind");
    ASSERT_EQ(QCoreApplication::applicationDirPath(), home.path() + "/program");
    const QString programLib = home.path() + "/program/script/lib";
    installModules(programLib, {{"testmod", "testmod.so"}});
    widget->reset();
    lua("M = require('testmod').origin");
    EXPECT_EQ(global("M"), "native");
    QDir(home.path() + "/program").removeRecursively();

    // Without a data "script/lib", a library in the current folder is not run.
    widget.reset();
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(home.path()));
    installModules(home.path(), {{"testmod", "testmod.so"}});
    create();
    lua("P = package.preload.testmod");
    EXPECT_EQ(global("P"), "nil");
    QDir::setCurrent(cwd);
}

// A script pane whose library registration waits for a GUI item, as a
// library that opens a dialog would.
class WaitingLib : public vnlua::Lib
{
public:
    explicit WaitingLib(std::function<void()> *inItem)
        : Lib("waiting")
        , m_inItem(inItem)
    {}

protected:
    void onRegistered(vnlua::State *) override
    {
        vnluabind::widget::ElementBase::waitExecuteFromGuiThread([hook = m_inItem] {
            if (*hook)
                (*hook)();
        });
    }

private:
    std::function<void()> *m_inItem;
};

class WaitingWidget : public ScriptWidget
{
public:
    std::function<void()> inItem;
    int installs = 0;

protected:
    void installLibraries() override
    {
        ++installs;
        const std::shared_ptr<vnlua::State> state = console()->state();
        std::future<bool> registered = state->addLib(new WaitingLib(&inItem));
        EXPECT_TRUE(vnluabind::widget::waitServing(*state, registered));
    }
};

// A reset asked for from inside work that a reset is waiting for runs after
// that reset, not inside it.
TEST_F(ScriptWidgetTest, AResetAskedForDuringAResetRunsAfterIt)
{
    auto *waiting = new WaitingWidget;
    widget.reset(waiting);
    // The constructor's reset is the base's own: no libraries.
    ASSERT_EQ(waiting->installs, 0);
    bool asked = false;
    int installsWhenAsked = 0;
    waiting->inItem = [&] {
        if (asked)
            return;
        asked = true;
        waiting->reset();
        installsWhenAsked = waiting->installs;
    };
    waiting->reset();
    EXPECT_TRUE(asked);
    EXPECT_EQ(installsWhenAsked, 1);
    EXPECT_EQ(waiting->installs, 2);
    lua("after = 1");
    EXPECT_EQ(global("after"), "1");
}

// --- what a reset leaves of the run it ends ---------------------------------------

std::atomic<bool> finalizerLetGo{false};

int finalizerHolds(lua_State *L)
{
    lua_pushboolean(L, !finalizerLetGo.load());
    return 1;
}

// The old engine's finalizer never returns (until the test lets it go): the
// reset returns while it is still being closed, the window serves its timer,
// the next run works and the pane closes.
TEST_F(ScriptWidgetTest, AFinalizerThatDoesNotReturnHoldsNeitherResetNorClose)
{
    finalizerLetGo.store(false);
    create();
    widget->show();
    state()->protect([](lua_State *L) { lua_register(L, "holds", finalizerHolds); });
    widget->console()->validateLine(
        "local p = newproxy(true) getmetatable(p).__gc = function() while holds() do end end KEEP = p "
        "print('kept')");
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("kept"); }));

    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(20);
    const std::shared_ptr<vnlua::State> kept = state();
    widget->reset();
    const vnlua::State::Stopping left = kept->stopping();
    EXPECT_EQ(left.stopping + left.givenUp + left.closing, 1u);
    EXPECT_TRUE(waitFor([&] { return ticks >= 5; })) << ticks << " ticks";
    widget->console()->validateLine("print('after ' .. 6 * 7)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("after 42"); }));
    // Past the bound the pane says the old script does not stop.
    auto *stopping = widget->findChild<QLabel *>("stoppingLabel");
    ASSERT_NE(stopping, nullptr);
    EXPECT_TRUE(waitFor([&] { return stopping->isVisible(); }));

    widget.reset();
    tick.stop();
    finalizerLetGo.store(true);
    EXPECT_TRUE(waitFor([&] {
        const vnlua::State::Stopping now = kept->stopping();
        return now.stopping + now.givenUp + now.closing == 0;
    }));
}

std::atomic<int> printsStarted{0};

// Prints its argument through the script's own print, counting the print as
// it starts.
int printCounted(lua_State *L)
{
    printsStarted.fetch_add(1);
    lua_getglobal(L, "print");
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 0);
    return 0;
}

// A long print the line under way is making as the pane resets: shown, cut,
// above the output of the line typed after the reset, every time.
TEST_F(ScriptWidgetTest, APrintUnderWayDuringAResetShowsAboveTheNextLine)
{
    create();
    widget->show();
    const QString printed = QString(100, u'y');
    for (const int delayMs : {0, 25, 50, 100}) {
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(testing::Message() << delayMs << " ms, run " << run);
            state()->protect([](lua_State *L) { lua_register(L, "printCounted", printCounted); });
            const QString after = QStringLiteral("after %1 %2").arg(delayMs).arg(run);
            const int before = printsStarted.load();
            // Typed, so the transcript shows where the run starts; told apart
            // by a comment.
            const QString line =
                QStringLiteral("printCounted(string.rep('y', %1)) -- %2 %3")
                    .arg(vn::platform::ThreadSanitizer || vn::platform::AddressSanitizer ? "5e6" : "5e7")
                    .arg(delayMs)
                    .arg(run);
            const auto enter = [&](const QString &text) {
                QTest::keyClicks(console(), text);
                QTest::keyClick(console(), Qt::Key_Return);
            };
            enter(line);
            ASSERT_TRUE(waitFor([&] { return printsStarted.load() > before; }, 120000));
            QTest::qWait(delayMs);
            widget->reset();
            enter(QStringLiteral("print('%1')").arg(after));
            const auto shown = [&] {
                const QStringList all = lines(console());
                return all.mid(all.indexOf("$ " + line));
            };
            const auto printedAt = [&] {
                const QStringList now = shown();
                return std::find_if(now.begin(), now.end(),
                                    [&](const QString &text) { return text.startsWith(printed); }) -
                       now.begin();
            };
            ASSERT_TRUE(
                waitFor([&] { return shown().contains(after) && printedAt() < shown().size(); }, 120000))
                << shown().join(u'\n').left(400).toStdString();
            EXPECT_LT(printedAt(), shown().indexOf(after));
            EXPECT_LE(shown().at(printedAt()).size(), BoundedText::lineLimit + 100);
        }
    }
}

// Through the pane: a line typed just before a reset is shown, or the
// console says the reset stopped it.
TEST_F(ScriptWidgetTest, ALineTypedJustBeforeAResetIsShownOrCounted)
{
    create();
    widget->show();
    expectEveryLineTypedBeforeAResetShownOrCounted(
        console(), 200, [this](const QString &line) { widget->console()->validateLine(line); },
        [this] { widget->reset(); });
}

// After a reset nothing of the ended run reaches the window, the console or
// the log: not its finalizer's print, LOG or os.exit.
TEST_F(ScriptWidgetTest, AnEndedRunIsSilent)
{
    create();
    const QString log = home.filePath("script.log");
    widget->setLogFile(log);
    std::atomic<int> exits{0};
    vnlua::State::setExitRequest([&](int) { exits.fetch_add(1); });
    widget->console()->validateLine("local p = newproxy(true) getmetatable(p).__gc = function() "
                                    "print('old finalizer') LOG('old finalizer') os.exit(1) end "
                                    "KEEP = p LOG('old run') print('kept')");
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("kept"); }));
    const std::shared_ptr<vnlua::State> kept = state();
    widget->reset();
    widget->console()->validateLine("LOG('new run') print('after')");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("after"); }));
    EXPECT_TRUE(waitFor([&] {
        const vnlua::State::Stopping now = kept->stopping();
        return now.stopping + now.givenUp + now.closing == 0;
    }));
    QCoreApplication::processEvents();
    vnlua::State::setExitRequest({});
    EXPECT_FALSE(console()->toPlainText().contains("old finalizer"));
    EXPECT_EQ(exits.load(), 0);
    const QStringList lines = fileLines(log);
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].endsWith(",old run"));
    EXPECT_TRUE(lines[1].endsWith(",new run"));
}

// A script that asks for a file in a loop keeps the window behind modal
// dialogs: the dialog itself offers the reset, and the reset ends the loop.
TEST_F(ScriptWidgetTest, AScriptAskingForFilesInALoopIsStoppedFromItsDialog)
{
    create();
    widget->show();
    int dialogs = 0;
    bool stopped = false;
    QTimer finder;
    QObject::connect(&finder, &QTimer::timeout, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog || dialog->property("seen").toBool())
            return;
        dialog->setProperty("seen", true);
        ++dialogs;
        auto *stop = dialog->findChild<QPushButton *>("stopButton");
        if (dialogs < 3 || !stop) {
            dialog->reject();
            return;
        }
        stopped = true;
        QTest::mouseClick(stop, Qt::LeftButton);
    });
    finder.start(10);
    widget->console()->validateLine("w = require 'widget' while true do w.getOpenFilename('pick') end");
    ASSERT_TRUE(waitFor([&] { return stopped || dialogs > 10; }));
    EXPECT_TRUE(stopped) << "no stop button in the dialog";
    // The reset the button posted runs before anything typed after the
    // click, as the user's keys queue behind it; this line is given
    // directly, so the posted reset is delivered first. Given to the
    // stopping engine instead, the line went with it when a busy machine
    // kept it from stopping within the grace.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    widget->console()->validateLine("print('after ' .. 6 * 7)");
    EXPECT_TRUE(waitFor([&] { return console()->toPlainText().contains("after 42"); }));
    finder.stop();
    // The dialog asked for while the reset was on its way is not shown.
    EXPECT_EQ(dialogs, 3);
}

} // namespace

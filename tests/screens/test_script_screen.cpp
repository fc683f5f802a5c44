/*
 * Drives the script page the way a user does: it clicks the run, restart, reset or log buttons and
 * looks at prompts, labels, console text and the log file. Each test works in a temporary home
 * with its own settings path and current folder, where addModule() writes the modules that the
 * page finds. Answers to the dialogs are queued before the click that opens them, and the prompts
 * are examined afterwards. Scripts run on a Lua thread, so their results are awaited with
 * waitFor(), while what the click itself changes is checked at once.
 */
#include "screens/script_screen.h"

#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "platform/debug_output.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include "qt_printers.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <mutex>

namespace {

// Handles events while it waits, so work queued from the Lua thread to the page can arrive. It
// gives up after 20 seconds and returns false.
bool waitFor(const std::function<bool()> &condition)
{
    return QTest::qWaitFor(condition, 20000);
}

// Receives the URLs the screen hands to the desktop services.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name, "open", so it has to be a slot of a QObject with a
    // matching signature.
    void open(const QUrl &url) { urls << url; }
};

// A home, a settings store and a current folder of its own per test; every
// prompt is answered by the recorder.
class ScriptScreenTest : public ::testing::Test
{
protected:
    // The home folder is moved first, because the paths asked for further down may be derived from
    // it. What is changed for the whole process is kept in members, so that TearDown() can put it
    // back.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        savedCurrent = QDir::currentPath();
        QDir(home.path()).mkpath("work");
        QDir::setCurrent(home.filePath("work"));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.filePath("settings"));
        dataScript = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/script";
        // The settings object lives for the process: start from its default.
        AppSettings::instance()->setDefaultLogFile(QDir::homePath());
        // Scripts run on a thread of their own, so the text is collected under a mutex. The sink
        // captures the fixture and must be taken out before the fixture goes.
        previousSink = vn::platform::setDebugOutputSink([this](std::string_view text) {
            std::lock_guard guard(traceMutex);
            traces += QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        });
    }
    // The screen goes first, while the sink, the current folder and the home it was built with are
    // still in place.
    void TearDown() override
    {
        screen.reset();
        vn::platform::setDebugOutputSink(previousSink);
        QDir::setCurrent(savedCurrent);
        qputenv("HOME", savedHome);
    }

    void create()
    {
        screen = std::make_unique<ScriptScreen>();
        screen->resize(800, 560);
        screen->show();
    }
    template <class T> T *child(const char *name) const { return screen->findChild<T *>(name); }
    QtLua::Console *console() const { return screen->scriptWidget()->console()->console(); }

    // A module "<name>" in the data folder's script/module/<folder>.
    QString addModule(const QString &folder, const QString &name, const QByteArray &script,
                      const QString &description = "Checks the outputs")
    {
        const QString dir = dataScript + "/module/" + folder;
        QDir().mkpath(dir);
        // Both files are closed when their QFile objects go out of scope, so the module is
        // complete on disk once the method returns.
        QFile lua(dir + "/main.lua");
        EXPECT_TRUE(lua.open(QIODevice::WriteOnly));
        lua.write(script);
        // The descriptor carries the folder's name, while the Name line inside is what the chooser
        // lists. That lets two folders hold modules with the same name.
        QFile descriptor(dir + "/" + folder + ".module.yaml");
        EXPECT_TRUE(descriptor.open(QIODevice::WriteOnly));
        descriptor.write(
            QStringLiteral("Name: %1\nDescription: %2\nScript: main.lua\nProduct: Amp\nTest: Level\n")
                .arg(name, description)
                .toUtf8());
        // The page's title shows the script's path with links resolved. canonicalFilePath() gives
        // an empty string for a missing file, so it is asked after main.lua has been created.
        return QFileInfo(dir + "/main.lua").canonicalFilePath();
    }
    // A file that does not exist yet gives an empty list, so a test can poll for a log before the
    // script has written it. Empty parts are dropped, so a newline at the end does not count as a
    // line.
    static QStringList lines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir home;
    QByteArray savedHome;
    QString savedCurrent;
    QString dataScript;
    std::mutex traceMutex;
    QString traces;
    vn::platform::DebugOutputSink previousSink;
    // Records each prompt and answers from its queues. A prompt that finds no answer queued counts
    // as cancelled, which the tests use on purpose.
    Dialogs::RecordingResponder responder;
    std::unique_ptr<ScriptScreen> screen;
};

TEST_F(ScriptScreenTest, StartsWithNothingToRestart)
{
    create();
    EXPECT_EQ(screen->objectName(), "ScriptScreen");
    EXPECT_EQ(screen->parent(), nullptr);
    EXPECT_FALSE(child<QPushButton>("restartScriptButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("resetScriptButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("runScriptButton")->isEnabled());
    EXPECT_EQ(child<QLabel>("scriptTitleLabel")->text(), "No script selected");
    EXPECT_FALSE(child<QPushButton>("logFileStatusButton")->isVisible());
}

TEST_F(ScriptScreenTest, NoModuleGivesOneWarningNamingBothFolders)
{
    // An empty script folder: it exists, so it is named as the first place to search, but it holds
    // no module.
    QDir().mkpath(dataScript);
    create();
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    ASSERT_EQ(responder.prompts.size(), 1);
    const Dialogs::MessageRequest &box = responder.prompts.first().message;
    EXPECT_EQ(responder.prompts.first().kind, Dialogs::RecordingResponder::Prompt::Message);
    EXPECT_EQ(box.title, "Tonvale DSP");
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    const QString a = QDir(dataScript).absolutePath(), b = home.filePath("work/script");
    EXPECT_EQ(box.text,
              "No script modules found!\n\nPlease place scripts and script modules at this directory:\n" + a +
                  " or " + b);
    EXPECT_TRUE(traces.contains("searching: " + a));
    EXPECT_TRUE(traces.contains("searching: " + b));
    // The data folder has to be searched before the current folder's "script".
    EXPECT_LT(traces.indexOf("searching: " + a), traces.indexOf("searching: " + b));

    // Without a data folder the first place is the current folder.
    QDir(dataScript).removeRecursively();
    // A new screen is made so that it meets the missing folder from its start. The recorder is
    // kept, so its second prompt is the one to look at.
    screen.reset();
    create();
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    ASSERT_EQ(responder.prompts.size(), 2);
    EXPECT_TRUE(responder.prompts.last().message.text.endsWith(":\n" + home.filePath("work") + " or " + b));
}

TEST_F(ScriptScreenTest, RunsTheChosenModuleWithALog)
{
    // The doubled backslash leaves \27 for Lua, its decimal escape for the ESC character, so
    // "running" is printed between two terminal sequences.
    const QString script = addModule("demo", "Demo", "LOG('ran') print('\\27[8mrunning\\27[m')");
    create();
    const QString log = home.filePath("documents-choice.txt");
    // The answer is the complete entry, name and description with a line break between them, as
    // the chooser lists it.
    responder.itemAnswers.push_back("Demo\nChecks the outputs");
    responder.fileAnswers.push_back(log);
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);

    // The module is asked for first and the log file second, since no log has been chosen yet.
    ASSERT_EQ(responder.prompts.size(), 2);
    const Dialogs::ItemRequest &chooser = responder.prompts.at(0).item;
    EXPECT_EQ(chooser.title, "Script Selector");
    EXPECT_EQ(chooser.label, "Choose a script module:\n");
    EXPECT_EQ(chooser.items, QStringList{"Demo\nChecks the outputs"});
    EXPECT_EQ(chooser.okText, "RUN");
    EXPECT_EQ(chooser.cancelText, "CANCEL");
    EXPECT_TRUE(chooser.listView);
    EXPECT_FALSE(chooser.editable);
    EXPECT_EQ(chooser.size, QSize(400, 400));
    const Dialogs::FileRequest &file = responder.prompts.at(1).file;
    EXPECT_EQ(file.kind, Dialogs::FileRequest::Save);
    EXPECT_EQ(file.title, "Choose Log File");
    EXPECT_EQ(file.filter, "Log File (*.txt)");
    EXPECT_EQ(file.folder, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));

    EXPECT_EQ(AppSettings::instance()->defaultLogFile(), log);
    EXPECT_TRUE(child<QPushButton>("logFileStatusButton")->isVisible());
    EXPECT_EQ(child<QPushButton>("logFileStatusButton")->text(), "Logging to " + log);
    EXPECT_EQ(child<QLabel>("scriptTitleLabel")->text(), script);
    EXPECT_TRUE(child<QPushButton>("restartScriptButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("resetScriptButton")->isEnabled());
    // The script runs on the Lua thread.
    ASSERT_TRUE(waitFor([&] { return lines(log).size() == 1; }));
    // The logged text comes last on its line, after a comma, so the part before it is left out of
    // the check.
    EXPECT_TRUE(lines(log).first().endsWith(",ran"));

    // The stored log is used again without asking.
    responder.itemAnswers.push_back("Demo\nChecks the outputs");
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    // Two prompts from the first run and one more for the chooser; a question about the log would
    // have made it four.
    EXPECT_EQ(responder.prompts.size(), 3);
    ASSERT_TRUE(waitFor([&] { return lines(log).size() == 2; }));

    // Cancelling the chooser runs nothing.
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    // No answer was queued for this click, so the chooser counts as cancelled and the log keeps
    // its two lines.
    EXPECT_EQ(responder.prompts.size(), 4);
    EXPECT_EQ(lines(log).size(), 2);

    // Restart runs the script again.
    QTest::mouseClick(child<QPushButton>("restartScriptButton"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return lines(log).size() == 3; }));
    // The first run, the second and the restart each print the word once, and the console keeps
    // the earlier output.
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().count("running") == 3; }));

    // The footer button opens the log in the desktop's viewer.
    UrlCatcher catcher;
    // While the handler is set, file URLs go to the catcher and no viewer opens. It is removed
    // right after the click, before the catcher goes out of scope.
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    QTest::mouseClick(child<QPushButton>("logFileStatusButton"), Qt::LeftButton);
    QDesktopServices::unsetUrlHandler("file");
    EXPECT_EQ(catcher.urls, QList<QUrl>{QUrl::fromLocalFile(log)});
}

TEST_F(ScriptScreenTest, CancellingTheLogFileStillRuns)
{
    const QString script = addModule("demo", "Demo", "LOG('ran') RAN = true");
    create();
    responder.itemAnswers.push_back("Demo\nChecks the outputs");
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    // An answer is queued for the chooser alone, so the second prompt, the one for the log file,
    // is cancelled.
    ASSERT_EQ(responder.prompts.size(), 2);
    EXPECT_EQ(responder.prompts.at(1).kind, Dialogs::RecordingResponder::Prompt::File);
    // The home folder as log file is the state in which the page still asks for one, and
    // cancelling leaves it so.
    EXPECT_EQ(AppSettings::instance()->defaultLogFile(), QDir::homePath());
    EXPECT_FALSE(child<QPushButton>("logFileStatusButton")->isVisible());
    EXPECT_EQ(child<QLabel>("scriptTitleLabel")->text(), script);
    EXPECT_TRUE(child<QPushButton>("resetScriptButton")->isEnabled());
}

TEST_F(ScriptScreenTest, TheRowChoosesAmongIdenticalTexts)
{
    addModule("first", "Twin", "LOG('first')");
    addModule("second", "Twin", "LOG('second')");
    const QString log = home.filePath("log.txt");
    // Opening the file for writing creates it empty, so the stored log is there and the chooser
    // stays the only prompt.
    QFile(log).open(QIODevice::WriteOnly);
    AppSettings::instance()->setDefaultLogFile(log);
    create();
    // Which folder the walk meets first is the file system's business: find
    // the row of the "second" module from what the chooser listed.
    responder.itemRowAnswers.push_back(1);
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    ASSERT_EQ(responder.prompts.size(), 1);
    EXPECT_EQ(responder.prompts.first().item.items,
              (QStringList{"Twin\nChecks the outputs", "Twin\nChecks the outputs"}));
    const QString title = child<QLabel>("scriptTitleLabel")->text();
    ASSERT_TRUE(waitFor([&] { return lines(log).size() == 1; }));
    const QStringList logged = lines(log);
    // The title shows which folder the second row stood for, and each script logs its own folder's
    // name. If the title contains "/second/", the log has to end in ",second"; otherwise both have
    // to name "first".
    const bool secondListedSecond = title.contains("/second/");
    EXPECT_TRUE(logged.first().endsWith(secondListedSecond ? ",second" : ",first"));
    EXPECT_TRUE(title.contains(secondListedSecond ? "/second/" : "/first/"));
}

TEST_F(ScriptScreenTest, TheConnectionChangesNothing)
{
    addModule("demo", "Demo", "print('x')");
    create();
    const QString title = child<QLabel>("scriptTitleLabel")->text();
    // The slot is called by name through the meta-object system, once for each state. The events
    // are handled before the checks, so that an effect that was queued would show too.
    for (bool connected : {true, false}) {
        QMetaObject::invokeMethod(screen.get(), "onDspConnected", Q_ARG(bool, connected));
        QCoreApplication::processEvents();
        EXPECT_FALSE(child<QPushButton>("restartScriptButton")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("resetScriptButton")->isEnabled());
        EXPECT_EQ(child<QLabel>("scriptTitleLabel")->text(), title);
        EXPECT_TRUE(responder.prompts.isEmpty());
    }
}

TEST_F(ScriptScreenTest, Picture)
{
    addModule("levels", "Level check",
              "for i = 1, 4 do print('\\27[9mchannel\\27[m ' .. i .. ' \\27[8mpass\\27[m') end "
              "print('\\27[7mchannel 5 fail\\27[m') LOG('done')");
    const QString log = home.filePath("levels.txt");
    // An existing stored log keeps the file dialog away, so the chooser's answer is the only one
    // needed.
    QFile(log).open(QIODevice::WriteOnly);
    AppSettings::instance()->setDefaultLogFile(log);
    create();
    responder.itemAnswers.push_back("Level check\nChecks the outputs");
    QTest::mouseClick(child<QPushButton>("runScriptButton"), Qt::LeftButton);
    // The line with "fail" is printed last, so once it is there the four channel lines are in the
    // console and in the picture too.
    ASSERT_TRUE(waitFor([&] { return console()->toPlainText().contains("fail"); }));
    QDir().mkpath(TONVALE_TEST_OUTPUT_DIR);
    EXPECT_TRUE(screen->grab().save(TONVALE_TEST_OUTPUT_DIR "/script_screen.png"));
}

} // namespace

#include "test_script_screen.moc"

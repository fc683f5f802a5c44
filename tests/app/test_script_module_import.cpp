#include "app/data_folders.h"
#include "app/script_module_import.h"
#include "scripting/module_catalogue.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include "../platform/script_archives.h"

#include "gtest_wait.h"
#include "qt_printers.h"

#include <QCursor>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include <csignal>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Shown
{
    QString kind; // "information" or "warning"
    QString title;
    QString text;
};

// A data folder and prompts that hand over a chosen archive and record every
// message.
class ScriptModuleImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(data()));
        m_path = qgetenv("PATH");
    }
    void TearDown() override { qputenv("PATH", m_path); }
    QString data() const { return m_dir.path() + "/data"; }
    QString scriptDir() const { return data() + "/script"; }

    // Puts a "tar" first on the search path that runs the shell lines, then
    // the system's tar with the same arguments.
    void wrapTar(const QString &lines)
    {
        const auto real = vn::platform::ArchiveTool::findProgram("tar");
        ASSERT_TRUE(real);
        const QString bin = m_dir.path() + "/bin";
        ASSERT_TRUE(QDir().mkpath(bin));
        QFile script(bin + "/tar");
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            ("#!/bin/sh\n" + lines + "\nexec " + QString::fromStdString(*real) + " \"$@\"\n").toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", bin.toLocal8Bit() + ":" + m_path);
    }

    // Runs the command as the window does, with the user choosing archive,
    // until its message (if any) has been shown; ticks runs on the GUI
    // thread meanwhile, every 100 ms.
    void runImport(const QString &archive, const std::function<void()> &tick = {})
    {
        Dialogs::RecordingResponder dialogs;
        dialogs.fileAnswers = {archive};
        dialogs.messageAnswers = {QMessageBox::Ok};
        const auto shown = [&] {
            return std::count_if(dialogs.prompts.begin(), dialogs.prompts.end(), [](const auto &p) {
                return p.kind == Dialogs::RecordingResponder::Prompt::Message;
            });
        };
        QTimer timer;
        timer.setInterval(100);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (tick)
                tick();
        });
        timer.start();
        vn::app::importScriptModuleArchive(nullptr, data(), "/start/here.rax");
        if (!archive.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return shown() > 0; }, 120000));
        }
        for (const auto &prompt : dialogs.prompts) {
            if (prompt.kind == Dialogs::RecordingResponder::Prompt::File)
                m_asked << prompt.file.title + "|" + prompt.file.folder + "|" + prompt.file.filter;
            else
                m_shown.push_back({prompt.message.icon == QMessageBox::Warning ? "warning" : "information",
                                   prompt.message.title, prompt.message.text});
        }
    }
    QStringList extracted() const
    {
        QStringList files;
        QDirIterator it(data(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(data()).relativeFilePath(it.next());
        files.sort();
        return files;
    }
    void expectFailureOnly(const char *what)
    {
        ASSERT_EQ(m_shown.size(), 1u) << what;
        EXPECT_EQ(m_shown[0].kind, "warning") << what;
        EXPECT_EQ(m_shown[0].title, "Failure") << what;
        EXPECT_EQ(m_shown[0].text, "Failed to import the script archive.") << what;
        EXPECT_TRUE(extracted().isEmpty() || extracted() == QStringList{"script"})
            << what << ": " << extracted().join(", ").toStdString();
    }

    QTemporaryDir m_dir;
    QByteArray m_path;
    QStringList m_asked;
    std::vector<Shown> m_shown;
};

} // namespace

TEST_F(ScriptModuleImportTest, ImportsAModuleArchiveIntoTheScriptFolder)
{
    scriptarchives::Workshop w;
    runImport(QString::fromStdString(w.goodArchive()));

    EXPECT_EQ(m_asked, QStringList{"Script Module Archive|/start/here.rax|Script Module Archive (*.sma)"});
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].kind, "information");
    EXPECT_EQ(m_shown[0].title, "Success");
    EXPECT_EQ(m_shown[0].text,
              "Successfully imported the script module archive.\n\nThe script module(s):\n\neq\n\n"
              "should now be available to use under the Scripting tab.");
    EXPECT_EQ(extracted(),
              QStringList({"script", "script/lib", "script/lib/x.so", "script/module", "script/module/eq",
                           "script/module/eq/eq.lua", "script/module/eq/eq.module.yaml"}));
}

TEST_F(ScriptModuleImportTest, NamesEveryModuleOnceInOrder)
{
    scriptarchives::Workshop w;
    for (const char *file : {"module/b/b.lua", "module/a/a.lua", "module/b/more.lua"})
        w.writeFile(file);
    runImport(QString::fromStdString(w.pack("two.sma", "module/b/b.lua module/a/a.lua module/b/more.lua")));
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_TRUE(m_shown[0].text.contains("\n\nb\na\n\n")) << m_shown[0].text.toStdString();
}

TEST_F(ScriptModuleImportTest, HostileOrBrokenArchivesFailWithNothingExtracted)
{
    for (const auto &c : scriptarchives::hostileCases()) {
        scriptarchives::Workshop w;
        ASSERT_TRUE(w.valid());
        QDir(data()).removeRecursively();
        QDir().mkpath(data());
        m_shown.clear();
        runImport(QString::fromStdString(c.make(w)));
        expectFailureOnly(c.what);
    }
}

TEST_F(ScriptModuleImportTest, TarMissingFromTheSearchPathFails)
{
    scriptarchives::Workshop w;
    const QString archive = QString::fromStdString(w.goodArchive());
    qputenv("PATH", m_dir.path().toLocal8Bit());
    runImport(archive);
    expectFailureOnly("no tar");
}

// The archive is replaced by a hostile one after it was listed: what is
// unpacked is still what was listed.
TEST_F(ScriptModuleImportTest, AnArchiveSwappedAfterItsListingCannotPass)
{
    scriptarchives::Workshop w;
    const std::string good = w.goodArchive();
    scriptarchives::Workshop h;
    h.writeFile("module/eq/eq.lua", "hostile");
    h.writeFile("etc/passwd", "hostile");
    const std::string hostile = h.pack("hostile.sma", "module etc");
    wrapTar(QString("case \" $* \" in *\" -xf \"*) cp '%1' '%2';; esac")
                .arg(QString::fromStdString(hostile), QString::fromStdString(good)));

    runImport(QString::fromStdString(good));
    std::ifstream swapped(good, std::ios::binary), wanted(hostile, std::ios::binary);
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(swapped), {}),
              std::string(std::istreambuf_iterator<char>(wanted), {}))
        << "the archive was swapped before unpacking";
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Success");
    EXPECT_FALSE(extracted().contains("script/etc")) << extracted().join(", ").toStdString();
    QFile lua(scriptDir() + "/module/eq/eq.lua");
    ASSERT_TRUE(lua.open(QIODevice::ReadOnly));
    EXPECT_EQ(lua.readAll(), "return {}");
}

TEST_F(ScriptModuleImportTest, AnArchiveThatUnpacksPastTheLimitsIsRefused)
{
    scriptarchives::Workshop w;
    // 2 GiB from an archive of a few kilobytes.
    const QString bomb = QString::fromStdString(w.sparseArchive("bomb.sma", std::uintmax_t{2} << 30));
    QElapsedTimer took;
    took.start();
    runImport(bomb);
    expectFailureOnly("2 GiB");
    EXPECT_LT(took.elapsed(), 30000);

    // 10,001 empty files.
    w.clearSource();
    w.writeFile("module/many/0.lua");
    for (int i = 1; i <= 10000; ++i)
        std::ofstream(w.src() / "module/many" / (std::to_string(i) + ".lua"));
    const QString many = QString::fromStdString(w.pack("many.sma", "module/many"));
    m_shown.clear();
    runImport(many);
    expectFailureOnly("10,001 entries");
}

TEST_F(ScriptModuleImportTest, UnpackedFoldersAndFilesGetTheModesOfInstalledModules)
{
    scriptarchives::Workshop w;
    runImport(QString::fromStdString(w.modesArchive()));
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Success");
    const std::pair<const char *, mode_t> expected[] = {
        {"/module", 0755},
        {"/module/m", 0755},
        {"/module/m/plain.lua", 0644},
        {"/module/m/tool.sh", 0755},
        {"/module/m/setuid.lua", 0755},
    };
    for (const auto &[name, mode] : expected) {
        struct stat st
        {
        };
        ASSERT_EQ(::stat(QFile::encodeName(scriptDir() + name).constData(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

TEST_F(ScriptModuleImportTest, AFifoChosenAsTheArchiveFailsAtOnce)
{
    const QString fifo = m_dir.path() + "/fifo.sma";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QElapsedTimer took;
    took.start();
    runImport(fifo);
    expectFailureOnly("FIFO");
    EXPECT_LT(took.elapsed(), 10000) << "nothing waits for a writer";
}

// tar is slowed down as on a slow disk or a large archive: each tar run waits
// until a tick of the window's timer has answered it, so the import ends only
// if the window kept handling events while tar ran; it shows that it is busy
// meanwhile, and the message comes at the end.
TEST_F(ScriptModuleImportTest, TheWindowStaysResponsiveWhileTarRuns)
{
    scriptarchives::Workshop w;
    w.writeFile("module/big/data.bin", std::string(32 << 20, 'x'));
    w.writeFile("module/big/big.lua", "return {}");
    const QString archive = QString::fromStdString(w.pack("big.sma", "module"));
    const QString waiting = m_dir.path() + "/tar-waiting";
    // Bounded, so that a window that never answers fails the import instead
    // of leaving tar behind.
    wrapTar(QString(": > '%1'\n"
                    "i=0\n"
                    "while [ -e '%1' ]; do\n"
                    "  i=$((i + 1)); [ $i -gt 12000 ] && exit 3\n"
                    "  sleep 0.01\n"
                    "done")
                .arg(waiting));

    QElapsedTimer clock;
    std::vector<qint64> ticks;
    int answered = 0;
    int answeredBusy = 0;
    clock.start();
    runImport(archive, [&] {
        ticks.push_back(clock.elapsed());
        if (!QFile::exists(waiting))
            return;
        ++answered;
        if (QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor)
            ++answeredBusy;
        QFile::remove(waiting);
    });
    const qint64 ended = clock.elapsed();
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Success") << m_shown[0].text.toStdString();
    EXPECT_GE(answered, 3) << "every tar run of the import waited for a tick of the window";
    EXPECT_EQ(answeredBusy, answered) << "the busy cursor shows while tar runs";
    // How long the window's timer waited at most, for a person to look at.
    ticks.insert(ticks.begin(), 0);
    ticks.push_back(ended);
    qint64 longest = 0;
    for (size_t i = 1; i < ticks.size(); ++i)
        longest = std::max(longest, ticks[i] - ticks[i - 1]);
    RecordProperty("longestTimerGapMs", int(longest));
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the busy cursor goes with the import";
    QFile data(scriptDir() + "/module/big/data.bin");
    EXPECT_EQ(data.size(), qint64(32) << 20);
}

TEST_F(ScriptModuleImportTest, ACancelledChoiceShowsNothing)
{
    runImport(QString());
    EXPECT_EQ(m_asked.size(), 1);
    EXPECT_TRUE(m_shown.empty());
}

// The window closes during a long import: tar is stopped and nothing waits
// for it.
TEST_F(ScriptModuleImportTest, AnImportGoesWithItsWindowWithoutWaitingForTar)
{
    scriptarchives::Workshop w;
    const QString archive = QString::fromStdString(w.goodArchive());
    wrapTar("exec sleep 60");
    auto tar = vn::platform::ArchiveTool::findProgram("tar");
    ASSERT_TRUE(tar);
    QElapsedTimer took;
    took.start();
    {
        auto window = std::make_unique<QObject>();
        auto *importer = new vn::app::ScriptModuleImporter(window.get());
        ASSERT_TRUE(importer->start(archive, scriptDir(), vn::platform::ArchiveTool(*tar)));
        EXPECT_FALSE(importer->start(archive, scriptDir(), vn::platform::ArchiveTool(*tar)))
            << "one at a time";
        EXPECT_TRUE(importer->isBusy());
        EXPECT_NE(QGuiApplication::overrideCursor(), nullptr);
    }
    EXPECT_LT(took.elapsed(), 10000);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

namespace {

// Version v of module "eq": 24 files of a few kilobytes each, every byte
// telling the version and the file, and a native library.
void writeVersion(scriptarchives::Workshop &w, char v)
{
    for (int i = 0; i < 24; ++i)
        w.writeFile("module/eq/f" + std::to_string(i) + ".lua",
                    std::string(static_cast<size_t>(3000 + 97 * i + (v - '1') * 1500), v));
    w.writeFile("lib/eq.so", std::string(5000, v));
}

// What a file holds, or "missing".
std::string contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "missing";
    return file.readAll().toStdString();
}

} // namespace

// An import of v2 over v1 that is cancelled, wherever it is, leaves v1 whole:
// no file of v2, none cut short, no folder of its own behind. Cancelled
// while tar unpacks (after so many of its records) and after tar has ended.
TEST_F(ScriptModuleImportTest, ACancelledImportLeavesTheInstalledModuleAsItWas)
{
    scriptarchives::Workshop w1;
    writeVersion(w1, '1');
    const std::string v1 = w1.pack("v1.sma", "module lib");
    scriptarchives::Workshop w2;
    writeVersion(w2, '2');
    const std::string v2 = w2.pack("v2.sma", "module lib");
    const auto realTar = vn::platform::ArchiveTool::findProgram("tar");
    ASSERT_TRUE(realTar);
    ASSERT_TRUE(vn::app::importScriptModules(QString::fromStdString(v1), scriptDir(),
                                             vn::platform::ArchiveTool(*realTar))
                    .succeeded);
    QDir module(scriptDir() + "/module/eq");
    const QStringList files = module.entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 24);
    const auto holds = [&](char v) {
        for (const QString &file : files) {
            const std::string text = contents(module.filePath(file));
            if (text.empty() || text != std::string(text.size(), v) ||
                text.size() != 3000 + 97 * static_cast<size_t>(file.mid(1).split('.')[0].toInt()) +
                                   static_cast<size_t>(v - '1') * 1500)
                return false;
        }
        return module.entryList(QDir::Files).size() == 24 &&
               contents(scriptDir() + "/lib/eq.so") == std::string(5000, v);
    };
    ASSERT_TRUE(holds('1'));

    const QString reached = m_dir.path() + "/reached";
    const QString real = QString::fromStdString(*realTar);
    // tar stops at its checkpoint (or after it has unpacked everything)
    // until it is killed; the mark tells the test it got there. Paths are
    // quoted: the temporary folder is named after the application, which
    // may hold a space.
    const auto stopAtRecord = [&](int record) {
        return QString("exec '%1' --checkpoint=%3 '--checkpoint-action=exec=touch \"%2\"' "
                       "--checkpoint-action=sleep=600 \"$@\"")
            .arg(real, reached)
            .arg(record);
    };
    const struct
    {
        const char *where;
        QString unpack;
    } points[] = {
        {"after the first record", stopAtRecord(1)},
        {"halfway", stopAtRecord(8)},
        {"near the end", stopAtRecord(15)},
        {"after tar has unpacked everything",
         QString("'%1' \"$@\" && touch '%2' && exec sleep 600").arg(real, reached)},
    };
    for (const auto &point : points) {
        SCOPED_TRACE(point.where);
        QFile::remove(reached);
        qputenv("PATH", m_path);
        wrapTar(QString("case \" $* \" in *\" -xf \"*) %1;; esac").arg(point.unpack));
        const auto tar = vn::platform::ArchiveTool::findProgram("tar");
        ASSERT_TRUE(tar);
        std::atomic<bool> cancel{false};
        auto import = std::async(std::launch::async, [&] {
            return vn::app::importScriptModules(QString::fromStdString(v2), scriptDir(),
                                                vn::platform::ArchiveTool(*tar), {}, &cancel);
        });
        // Or the import ended without getting there.
        const bool got = QTest::qWaitFor(
            [&] {
                return QFile::exists(reached) ||
                       import.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            60000);
        cancel = true;
        const vn::app::ScriptModuleImport result = import.get();
        ASSERT_TRUE(got);
        ASSERT_TRUE(QFile::exists(reached)) << "tar never got there";
        EXPECT_FALSE(result.succeeded);
        EXPECT_TRUE(holds('1'));
        EXPECT_EQ(QDir(scriptDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList({"lib", "module"}));
    }

    // Not cancelled, the import replaces v1 whole.
    qputenv("PATH", m_path);
    runImport(QString::fromStdString(v2));
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Success");
    EXPECT_TRUE(holds('2'));
    EXPECT_EQ(QDir(scriptDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"lib", "module"}));
}

// Symbolic links already in the script folder are never written through: a
// module installed as a link is replaced by the new folder, its target left
// as it was; a "lib" or "module" folder that is a link fails the import
// before anything moves.
TEST_F(ScriptModuleImportTest, ALinkInTheScriptFolderIsNotFollowed)
{
    scriptarchives::Workshop w;
    w.writeFile("module/eq/eq.lua", "new");
    w.writeFile("lib/x.so", "new");
    // Files only, without folder entries: tar would pass through a link
    // standing for one of their folders.
    const QString archive = QString::fromStdString(w.pack("eq.sma", "module/eq/eq.lua lib/x.so"));
    const QString outside = m_dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside + "/eq"));
    ASSERT_TRUE(QDir().mkpath(outside + "/lib"));
    for (const char *file : {"/eq/eq.lua", "/lib/x.so"}) {
        QFile f(outside + file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("outside");
    }
    ASSERT_TRUE(QDir().mkpath(scriptDir() + "/module"));
    ASSERT_TRUE(QFile::link(outside + "/eq", scriptDir() + "/module/eq"));

    runImport(archive);
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Success");
    EXPECT_EQ(contents(outside + "/eq/eq.lua"), "outside");
    EXPECT_FALSE(QFileInfo(scriptDir() + "/module/eq").isSymLink());
    EXPECT_EQ(contents(scriptDir() + "/module/eq/eq.lua"), "new");
    EXPECT_EQ(contents(scriptDir() + "/lib/x.so"), "new");

    // The whole "lib" folder a link: refused, nothing installed or written.
    QDir(scriptDir()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(scriptDir()));
    ASSERT_TRUE(QFile::link(outside + "/lib", scriptDir() + "/lib"));
    m_shown.clear();
    runImport(archive);
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].title, "Failure");
    EXPECT_EQ(contents(outside + "/lib/x.so"), "outside");
    EXPECT_EQ(QDir(outside + "/lib").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"x.so"});
    EXPECT_EQ(
        QDir(scriptDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System),
        QStringList({"lib"}));
    EXPECT_FALSE(QFile::exists(scriptDir() + "/module/eq")) << "no module without its library";
}

// An import of v2 over v1 killed while tar unpacks and between two moves of
// the install: the next start rolls the install back and removes what the
// killed run left (its staging folder, its private copy of the archive), and
// the module list shows each module once.
TEST_F(ScriptModuleImportTest, AnImportKilledMidwayIsUndoneByTheNextStart)
{
    QTemporaryDir store;
    ASSERT_TRUE(store.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
    std::unique_ptr<AppSettings> settings(AppSettings::instance());
    const QString tmp = m_dir.path() + "/tmp";
    ASSERT_TRUE(QDir().mkpath(tmp));
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.toLocal8Bit());

    const auto write = [](scriptarchives::Workshop &w, char v) {
        for (const char *file : {"module/a/a.lua", "module/b/b.lua", "lib/x.so", "lib/y.so"})
            w.writeFile(file, std::string(file) + " " + v);
        w.writeFile("module/a/a.module.yaml",
                    std::string("Name: A\nDescription: d\nScript: a.lua\nProduct: p\nTest: ") + v + "\n");
    };
    scriptarchives::Workshop w1;
    write(w1, '1');
    const QString v1 = QString::fromStdString(w1.pack("v1.sma", "module lib"));
    scriptarchives::Workshop w2;
    write(w2, '2');
    w2.writeFile("lib/z.so", "lib/z.so 2");
    const QString v2 = QString::fromStdString(w2.pack("v2.sma", "module lib"));
    const auto realTar = vn::platform::ArchiveTool::findProgram("tar");
    ASSERT_TRUE(realTar);

    const QString pidFile = m_dir.path() + "/tar.pid";
    // -1: killed while tar unpacks; otherwise before that step of the install.
    for (const int step : {-1, 0, 3, 5}) {
        SCOPED_TRACE(step);
        QDir(scriptDir()).removeRecursively();
        QFile::remove(pidFile);
        ASSERT_TRUE(
            vn::app::importScriptModules(v1, scriptDir(), vn::platform::ArchiveTool(*realTar)).succeeded);
        const QString versionOne = QString::fromStdString(contents(scriptDir() + "/module/a/a.lua"));

        std::optional<vn::platform::ArchiveTool> tar(std::in_place, *realTar);
        if (step < 0) {
            wrapTar("case \"$*\" in *-xf*) echo $$ > '" + pidFile + "'; exec sleep 600;; esac");
            const auto wrapped = vn::platform::ArchiveTool::findProgram("tar");
            ASSERT_TRUE(wrapped);
            tar.emplace(*wrapped);
        }
        const pid_t importer = ::fork();
        ASSERT_GE(importer, 0);
        if (importer == 0) {
            vn::platform::setInstallStepHook([step](int at) {
                if (at == step)
                    ::raise(SIGKILL);
            });
            vn::app::importScriptModules(v2, scriptDir(), tar);
            ::_exit(0);
        }
        if (step < 0) {
            WAIT_TRUE_FOR(QFile::exists(pidFile) && !contents(pidFile).empty(), 30000);
            ::kill(importer, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(importer, &status, 0), importer);
        ASSERT_TRUE(WIFSIGNALED(status));
        qputenv("PATH", m_path);
        if (step < 0) {
            // The unpacking tar went with its importer.
            const pid_t child = std::stoi(contents(pidFile));
            const auto ended = [child] {
                const std::string state = contents("/proc/" + QString::number(child) + "/stat");
                const size_t close = state.rfind(')');
                return state == "missing" ||
                       (close != std::string::npos && state.size() > close + 2 && state[close + 2] == 'Z');
            };
            WAIT_TRUE_FOR(ended(), 30000);
        }
        EXPECT_FALSE(QDir(scriptDir()).entryList({".import-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
        EXPECT_FALSE(QDir(tmp).entryList({"tonvale-sma-*"}, QDir::Dirs).isEmpty());
        // The killed importer counts as a run before the next start, which
        // takes only copies and staging folders made before it.
        const auto madeEarlier = [](const QString &path) {
            std::filesystem::last_write_time(QFile::encodeName(path).toStdString(),
                                             std::filesystem::file_time_type::clock::now() -
                                                 std::chrono::hours(1));
        };
        for (const QString &copy : QDir(tmp).entryList({"tonvale-sma-*"}, QDir::Dirs))
            madeEarlier(tmp + "/" + copy);
        for (const QString &staging : QDir(scriptDir()).entryList({".import-*"}, QDir::Dirs | QDir::Hidden))
            madeEarlier(scriptDir() + "/" + staging);

        vn::app::initDataFolders(data(), true, *settings);
        EXPECT_TRUE(QDir(scriptDir()).entryList({".import-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
        EXPECT_TRUE(QDir(tmp).entryList({"tonvale-sma-*"}, QDir::Dirs).isEmpty());
        EXPECT_EQ(contents(scriptDir() + "/module/a/a.lua"), versionOne.toStdString());
        EXPECT_EQ(contents(scriptDir() + "/module/b/b.lua"), "module/b/b.lua 1");
        EXPECT_EQ(contents(scriptDir() + "/lib/x.so"), "lib/x.so 1");
        EXPECT_EQ(contents(scriptDir() + "/lib/y.so"), "lib/y.so 1");
        EXPECT_FALSE(QFile::exists(scriptDir() + "/lib/z.so"));
        const auto modules = vnlua::ModuleCatalogue::collect({QFile::encodeName(scriptDir()).toStdString()});
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(modules.front().name, "A");
    }
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
}

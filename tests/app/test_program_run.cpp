#include "qt_printers.h"
#include "simulated_device.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>

namespace {

// A child process of its own, with its own home and XDG folders, on the
// offscreen platform.
QProcessEnvironment ownEnvironment(const QTemporaryDir &root)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_RUNTIME_DIR", root.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}

// Waits until the channel has said text, keeping what it said in seen;
// false when the program ended or the bound passed first.
bool waitForText(QProcess &program, QProcess::ProcessChannel channel, QByteArray &seen, const char *text,
                 int boundMs)
{
    const auto read = [&] {
        seen += channel == QProcess::StandardOutput ? program.readAllStandardOutput()
                                                    : program.readAllStandardError();
        return seen.contains(text);
    };
    // What the program said before it ended counts too.
    static_cast<void>(
        QTest::qWaitFor([&] { return read() || program.state() == QProcess::NotRunning; }, boundMs));
    return read();
}

} // namespace

// The whole start-up and shut-down. The splash goes up over the window's
// bare form, whose pages are built while it is up.
TEST(ProgramRun, ExitCodeZeroAndShutDownOrder)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcess program;
    program.setProcessEnvironment(ownEnvironment(root));
    program.start(QStringLiteral(TONVALE_APP_PROBE), {});
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << "the loop ended with 3";
    EXPECT_EQ(program.readAllStandardOutput().toStdString(),
              std::string("logo resolves\n"
                          "product picture resolves\n"
                          "splash over the window, without pages\n"
                          "window shown with its pages\n"
                          "MainWindow\n"
                          "AppOptions\n"
                          "FtdiConnect\n"
                          "DspModel\n"
                          "Masternode\n"
                          "AppSettings\n"))
        << program.readAllStandardError().toStdString();
}

// The program flashes the simulated device and its window is closed during
// the upload, the device's restart or the reading back after it, the exit
// question answered Yes by a click, or closed once the device is back. Each
// time the process ends by itself after the job, with one question at most,
// the window and then the connection (its worker stopped) deleted, and exit
// code 0. Each stage runs twice: the end must not depend on a race.
TEST(ProgramRun, QuitAnywayEndsTheProcessAfterTheDeviceJob)
{
    const std::string asked = "asked: A process is being performed on the device.\n"
                              "answered Yes during the job\n";
    for (const char *stage : {"uploading", "restarting", "reading", "reconnected"}) {
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(stage) + " run " + std::to_string(run));
            QTemporaryDir root;
            ASSERT_TRUE(root.isValid());
            QProcess program;
            program.setProcessEnvironment(ownEnvironment(root));
            program.start(QStringLiteral(TONVALE_QUIT_PROBE), {QString::fromLatin1(stage), root.path()});
            const bool ended = program.waitForFinished(120000);
            if (!ended)
                program.kill();
            const std::string out = program.readAllStandardOutput().toStdString();
            ASSERT_TRUE(ended) << out;
            EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(program.exitCode(), 0) << out;
            // The lines, without the figures after the deletions.
            std::string lines;
            for (const QString &line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts))
                lines += line.section(' ', 0, line.startsWith("Main") || line.startsWith("Ftdi") ? 0 : -1)
                             .toStdString() +
                         "\n";
            const std::string questions = std::string(stage) == "reconnected" ? "" : asked;
            const std::string expected =
                "flashing\n" + questions + "job over\nMainWindow\nFtdiConnect\nexit 0\n";
            // A device back before the click: the question gave way unanswered.
            const std::string withdrawn = "flashing\nasked: A process is being performed on the device.\n"
                                          "job over\nMainWindow\nFtdiConnect\nexit 0\n";
            if (std::string(stage) == "restarting" && lines == withdrawn)
                std::cout << "[ restarting ] the device was back before the answer" << std::endl;
            else
                EXPECT_EQ(lines, expected) << out;
            std::cout
                << "[ " << stage << " ] "
                << QString::fromStdString(out).split('\n').filter("after the job").join("; ").toStdString()
                << std::endl;
        }
    }
}

// A signal that came during a device job waits for the job; any second
// signal, of whichever kind, ends the program at once, while the flash is
// still held on the device for up to a minute.
TEST(ProgramRun, ASecondSignalOfAnyKindEndsTheProgramAtOnce)
{
    const struct
    {
        int first;
        int second;
        const char *what;
    } pairs[] = {{SIGTERM, SIGINT, "SIGTERM then SIGINT"},
                 {SIGINT, SIGHUP, "SIGINT then SIGHUP"},
                 {SIGHUP, SIGTERM, "SIGHUP then SIGTERM"}};
    for (const auto &pair : pairs) {
        SCOPED_TRACE(pair.what);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        QProcess program;
        program.setProcessEnvironment(ownEnvironment(root));
        program.start(QStringLiteral(TONVALE_SIGNAL_PROBE), {QStringLiteral("job"), root.path()});
        QByteArray out;
        QByteArray err;
        const bool running = waitForText(program, QProcess::StandardOutput, out, "job running", 120000);
        if (!running)
            program.kill();
        ASSERT_TRUE(running) << out.toStdString() << err.toStdString();
        ::kill(pid_t(program.processId()), pair.first);
        const bool waits =
            waitForText(program, QProcess::StandardError, err, "A device job is under way", 60000);
        if (!waits)
            program.kill();
        ASSERT_TRUE(waits) << err.toStdString();
        EXPECT_EQ(program.state(), QProcess::Running);
        QElapsedTimer sinceSecond;
        sinceSecond.start();
        ::kill(pid_t(program.processId()), pair.second);
        const bool ended = program.waitForFinished(20000);
        const qint64 took = sinceSecond.elapsed();
        if (!ended)
            program.kill();
        ASSERT_TRUE(ended) << "still running 20 s after the second signal";
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), pair.second) << "ended by another signal";
        std::cout << "[ " << pair.what << " ] ended " << took << " ms after the second signal" << std::endl;
    }
}

// A signal as the device restarts after a flash waits, as the window's quit
// does, for the reconnection the flash still owns: the program ends only
// once the vehicle type the product forgot is written back.
TEST(ProgramRun, ASignalAfterAFlashsRestartWaitsForItsReconnection)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcess program;
    program.setProcessEnvironment(ownEnvironment(root));
    program.start(QStringLiteral(TONVALE_SIGNAL_PROBE), {QStringLiteral("reconnection"), root.path()});
    const bool ended = program.waitForFinished(180000);
    if (!ended)
        program.kill();
    const std::string out = program.readAllStandardOutput().toStdString();
    const std::string err = program.readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << out << err;
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit) << out << err;
    EXPECT_EQ(program.exitCode(), SIGTERM) << out << err;
    const std::size_t signalled = out.find("restarting: signalled\n");
    const std::size_t written = out.find("vehicle type written: [vehicle] type=bmw");
    ASSERT_NE(signalled, std::string::npos) << out;
    EXPECT_NE(written, std::string::npos) << "ended before the reconnection's work\n" << out << err;
    EXPECT_LT(signalled, written) << out;
    EXPECT_NE(err.find("A device job is under way"), std::string::npos) << err;
}

// A save cut by a signal on a file system without unnamed temporary files,
// while its temporary file takes text, leaves nothing but the tune, whole:
// the signal's clean-up removes the save's temporary file beside it.
TEST(ProgramRun, ASaveCutByASignalLeavesOnlyTheTune)
{
    namespace fs = std::filesystem;
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const fs::path folder = fs::path(root.path().toStdString()) / "tunes";
        fs::create_directories(folder);
        const fs::path texts = folder.string() + "-texts";
        fs::create_directories(texts);
        QProcess program;
        program.setProcessEnvironment(ownEnvironment(root));
        program.start(QStringLiteral(TONVALE_SIGNAL_PROBE),
                      {QStringLiteral("save"), QString::fromStdString(folder.string())});
        QByteArray out;
        const bool saving = waitForText(program, QProcess::StandardOutput, out, "saving", 60000);
        if (!saving)
            program.kill();
        if (out.contains("unnamed temporary files not refused"))
            GTEST_SKIP() << "this system cannot refuse unnamed temporary files to a process";
        ASSERT_TRUE(saving) << out.toStdString() << program.readAllStandardError().toStdString();
        QFile tune(QString::fromStdString((folder / "tune.rax").string()));
        // Cut while a save writes: its temporary file has taken text.
        const auto cutBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() < cutBy) {
            std::error_code error;
            for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                if (name.size() == std::string("tune.rax.XXXXXX").size() && name.rfind("tune.rax.", 0) == 0 &&
                    entry.file_size(error) > 0 && !error) {
                    ::kill(pid_t(program.processId()), SIGTERM);
                    cut = true;
                    break;
                }
            }
            std::this_thread::yield();
        }
        ASSERT_TRUE(cut) << "no save was seen under way";
        const bool ended = program.waitForFinished(20000);
        if (!ended)
            program.kill();
        ASSERT_TRUE(ended);
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), SIGTERM);
        std::set<std::string> left;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"tune.rax"});
        ASSERT_TRUE(tune.open(QIODevice::ReadOnly));
        // The save before the one cut, or the one cut, whole.
        const QByteArray whole = tune.readAll();
        const auto text = [&texts](const char *name) {
            QFile file(QString::fromStdString((texts / name).string()));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        EXPECT_TRUE(whole == text("a.rax") || whole == text("b.rax")) << "a tune of " << whole.size() << " bytes";
    }
}

namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const fs::path &folder)
{
    std::set<std::string> names;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

QByteArray fileBytes(const fs::path &path)
{
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Saves cut by SIGTERM at random moments, on a file system without unnamed
// temporary files and on one with them: each leaves the tune alone in its
// folder, whole, with the text of the save before or of the one cut. A few
// programs run at a time; the seed is printed. Each cut costs a program's
// start: the suite cuts 60 saves of each kind, TONVALE_CUT_SAVES asks for
// more (300 take about a minute a kind on a loaded machine).
TEST(ProgramRun, SavesCutAtRandomMomentsLeaveOnlyAWholeTune)
{
    const int Runs = std::max(1, qEnvironmentVariableIntValue("TONVALE_CUT_SAVES") > 0
                                     ? qEnvironmentVariableIntValue("TONVALE_CUT_SAVES")
                                     : 60);
    constexpr int AtATime = 3;
    const unsigned seed = std::random_device{}();
    std::cout << "[ seed ] " << seed << std::endl;
    std::mt19937 random(seed);
    for (const char *mode : {"save", "save-unnamed"}) {
        SCOPED_TRACE(mode);
        QElapsedTimer took;
        took.start();
        struct Run
        {
            std::unique_ptr<QTemporaryDir> root;
            fs::path folder;
            std::unique_ptr<QProcess> program;
            QByteArray out;
        };
        int started = 0;
        int checked = 0;
        int failures = 0;
        qsizetype tuneBytes = 0;
        std::vector<Run> running;
        while (checked < Runs && failures == 0) {
            while (started < Runs && int(running.size()) < AtATime) {
                Run run;
                run.root = std::make_unique<QTemporaryDir>();
                ASSERT_TRUE(run.root->isValid());
                run.folder = fs::path(run.root->path().toStdString()) / "tunes";
                fs::create_directories(run.folder);
                fs::create_directories(run.folder.string() + "-texts");
                run.program = std::make_unique<QProcess>();
                run.program->setProcessEnvironment(ownEnvironment(*run.root));
                run.program->start(QStringLiteral(TONVALE_SIGNAL_PROBE),
                                   {QString::fromLatin1(mode), QString::fromStdString(run.folder.string())});
                running.push_back(std::move(run));
                ++started;
            }
            Run run = std::move(running.front());
            running.erase(running.begin());
            const bool saving = waitForText(*run.program, QProcess::StandardOutput, run.out, "saving", 60000);
            if (!saving)
                run.program->kill();
            if (run.out.contains("unnamed temporary files not refused"))
                GTEST_SKIP() << "this system cannot refuse unnamed temporary files to a process";
            ASSERT_TRUE(saving) << run.out.toStdString() << run.program->readAllStandardError().toStdString();
            // Anywhere in the saves that follow one another.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
            ::kill(pid_t(run.program->processId()), SIGTERM);
            const bool ended = run.program->waitForFinished(20000);
            if (!ended)
                run.program->kill();
            ASSERT_TRUE(ended);
            EXPECT_EQ(run.program->exitStatus(), QProcess::CrashExit);
            EXPECT_EQ(run.program->exitCode(), SIGTERM);
            const std::set<std::string> left = namesIn(run.folder);
            EXPECT_EQ(left, std::set<std::string>{"tune.rax"}) << "run " << checked;
            const QByteArray tune = fileBytes(run.folder / "tune.rax");
            tuneBytes = tune.size();
            const fs::path texts = run.folder.string() + "-texts";
            const bool whole = tune == fileBytes(texts / "a.rax") || tune == fileBytes(texts / "b.rax");
            EXPECT_TRUE(whole) << "run " << checked << ": a tune of " << tune.size() << " bytes";
            if (left != std::set<std::string>{"tune.rax"} || !whole)
                ++failures;
            ++checked;
        }
        for (Run &run : running) {
            run.program->kill();
            run.program->waitForFinished(20000);
        }
        std::cout << "[ " << mode << " ] " << checked << " saves cut, " << failures
                  << " left more or less than a whole tune, " << took.elapsed() << " ms (tune of " << tuneBytes
                  << " bytes)" << std::endl;
    }
}

// An NVM download cut by a second signal leaves nothing beside the file
// the user chose; one signal alone waits for the download, which ends whole.
TEST(ProgramRun, ADownloadCutByASecondSignalLeavesNoPartAndOneSignalWaitsForIt)
{
    const std::vector<uint8_t> area = vn::test::simNvmAreaBytes(1, 512 * 1024);
    for (const bool second : {true, false}) {
        SCOPED_TRACE(second ? "SIGTERM then SIGINT" : "SIGTERM alone");
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const fs::path folder = fs::path(root.path().toStdString()) / "nvm";
        fs::create_directories(folder);
        QProcess program;
        program.setProcessEnvironment(ownEnvironment(root));
        program.start(QStringLiteral(TONVALE_SIGNAL_PROBE),
                      {QStringLiteral("download"), QString::fromStdString(folder.string())});
        QByteArray out;
        QByteArray err;
        const bool running = waitForText(program, QProcess::StandardOutput, out, "download running", 120000);
        if (!running)
            program.kill();
        ASSERT_TRUE(running) << out.toStdString() << program.readAllStandardError().toStdString();
        // The part file has taken bytes: the transfer is under way.
        const auto partWritten = [&folder] {
            std::error_code error;
            for (const fs::directory_entry &entry : fs::directory_iterator(folder, error)) {
                const std::string name = entry.path().filename().string();
                if (name.size() > 5 && name.ends_with(".part") && entry.file_size(error) > 0 && !error)
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(QTest::qWaitFor(partWritten, 60000)) << "no part file was written";
        ::kill(pid_t(program.processId()), SIGTERM);
        const bool waits = waitForText(program, QProcess::StandardError, err, "A device job is under way", 60000);
        if (!waits)
            program.kill();
        ASSERT_TRUE(waits) << err.toStdString();
        if (second) {
            EXPECT_FALSE(fs::exists(folder / "nvm.bin")) << "the download ended before the second signal";
            ::kill(pid_t(program.processId()), SIGINT);
        }
        const bool ended = program.waitForFinished(120000);
        if (!ended)
            program.kill();
        ASSERT_TRUE(ended);
        EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
        EXPECT_EQ(program.exitCode(), second ? SIGINT : SIGTERM);
        const std::set<std::string> left = namesIn(folder);
        if (second) {
            EXPECT_TRUE(left.empty() || left == std::set<std::string>{"nvm.bin"})
                << "left: " << (left.empty() ? std::string() : *left.begin());
        } else {
            EXPECT_EQ(left, std::set<std::string>{"nvm.bin"});
            const QByteArray bytes = fileBytes(folder / "nvm.bin");
            EXPECT_EQ(bytes, QByteArray(reinterpret_cast<const char *>(area.data()), qsizetype(area.size())));
        }
        std::cout << "[ " << (second ? "SIGTERM then SIGINT" : "SIGTERM alone") << " ] left:";
        for (const std::string &name : left)
            std::cout << " " << name;
        std::cout << std::endl;
    }
}

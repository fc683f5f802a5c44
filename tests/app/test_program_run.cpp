#include "qt_printers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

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

#include "qt_printers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

// The whole start-up and shut-down in a child process of its own, with its own
// home and XDG folders, on the offscreen platform. The splash goes up over the
// window's bare form, whose pages are built while it is up.
TEST(ProgramRun, ExitCodeZeroAndShutDownOrder)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root.filePath("home"));
    env.insert("XDG_CONFIG_HOME", root.filePath("config"));
    env.insert("XDG_DATA_HOME", root.filePath("data"));
    env.insert("XDG_RUNTIME_DIR", root.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess program;
    program.setProcessEnvironment(env);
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

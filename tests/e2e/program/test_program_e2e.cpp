/*
 * Runs the real program as a child process on a virtual X screen, waits until its window has drawn
 * something, saves a picture, then requests a close and expects a normal exit with code 0.
 */
#include "qt_printers.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

// Last: Xlib's macros would clash with the names of the headers above.
#include "x_desktop.h"

using namespace vn::test;

TEST(ProgramE2e, StartsShowsItsWindowAndClosesOnRequest)
{
    // Xlib's default error handler ends the process, and the program's windows can go away between
    // two requests.
    tolerateVanishedWindows();
    VirtualScreen screen;
    ASSERT_TRUE(screen.start()) << "Xvfb did not start";

    // Locals are destroyed in reverse order: QProcess kills a program still running before its
    // directory and screen go.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QProcessEnvironment env = freshUserEnvironment(root, screen.name());

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TONVALE_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    // The window appears, then draws; both are the program's own pace, so
    // they are polled with a generous bound.
    Display *display = screen.display();
    std::optional<Window> window;
    QImage shot;
    QElapsedTimer clock;
    clock.start();
    // An early exit of the program also ends the wait; the checks below then tell which stage was
    // missed.
    while (clock.elapsed() < 60000 && program.state() == QProcess::Running) {
        if (!window)
            window = findViewableWindow(display, "Tonvale DSP - v26.11.0");
        if (window) {
            shot = screenshot(display);
            // Only the window's own area counts: 8 colours are still blank, 9 end the wait.
            if (colourCount(shot.copy(windowRect(display, *window))) > 8)
                break;
        }
        QThread::msleep(50);
    }
    ASSERT_TRUE(window.has_value()) << program.readAllStandardError().toStdString();
    const QString artefact = QStringLiteral(TONVALE_ARTEFACT_DIR "/program_e2e.png");
    // Saved before the size and colour checks, so a failure there leaves its picture.
    ASSERT_TRUE(shot.save(artefact)) << artefact.toStdString();
    const QRect area = windowRect(display, *window);
    EXPECT_GE(area.width(), 320);
    EXPECT_GE(area.height(), 200);
    EXPECT_GT(colourCount(shot.copy(area)), 8) << "the window is blank";

    requestClose(display, *window);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    EXPECT_FALSE(findViewableWindow(display, "Tonvale DSP - v26.11.0").has_value());
}

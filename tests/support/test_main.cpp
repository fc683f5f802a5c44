#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#ifdef TONVALE_TEST_WITH_QT
#include <QApplication>
#include <QStandardPaths>
#endif
#ifdef TONVALE_TSAN_QT_HANDOVER
#include "tsan_qt_handover.h"
#endif

int main(int argc, char **argv)
{
    // Test discovery runs the binary without CTest's environment, so the
    // platform is chosen here, before any application object exists.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The program's start-up policy: a write to a pipe or socket whose reader
    // has gone is an error for the writer, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef TONVALE_TEST_WITH_QT
    // Tests never touch the user's own settings or data folders.
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
#ifdef TONVALE_TSAN_QT_HANDOVER
    tonvaleInstallQtHandoverAnnotations();
#endif
    return RUN_ALL_TESTS();
#else
    return RUN_ALL_TESTS();
#endif
}

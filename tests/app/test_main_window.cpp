#include "app/application.h"
#include "app/main_window.h"

#include "qt_printers.h"

#include <QApplication>
#include <QPalette>
#include <QTest>
#include <gtest/gtest.h>

TEST(MainWindow, ShowsApplicationNameAndVersion)
{
    vn::app::setupApplication();
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Tonvale DSP"));
    EXPECT_EQ(QApplication::applicationVersion(), QStringLiteral("26.11.0"));
    EXPECT_EQ(QApplication::organizationName(), QStringLiteral("Tonvale"));
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(80, 80, 80));
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Light).alpha(), 0);

    MainWindow *window = MainWindow::create();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->titleText(), QStringLiteral("Tonvale DSP 26.11.0"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tonvale DSP"));
    delete window;
    EXPECT_EQ(MainWindow::instance(), nullptr);
}

TEST(MainWindow, SecondCreationKeepsTheFirstWindow)
{
    testing::internal::CaptureStderr();
    MainWindow *first = MainWindow::create();
    const std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");

    testing::internal::CaptureStderr();
    MainWindow *second = MainWindow::create();
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second, first);
    EXPECT_EQ(MainWindow::instance(), first);
    EXPECT_EQ(complaint, "Cannot instantiate Singleton again!\n");
    delete first;
}

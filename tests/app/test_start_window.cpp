/*
 * Checks that the application's set-up step gives the program its name, version, organization and
 * disabled palette colours, and that the start window, once exposed, carries a title made of that
 * name and version.
 */
#include "app/start_window.h"

#include "qt_printers.h"

#include <QApplication>
#include <QPalette>
#include <QTest>
#include <gtest/gtest.h>

TEST(StartWindow, ShowsApplicationNameAndVersion)
{
    vn::app::setupApplication();
    EXPECT_EQ(QApplication::applicationName(), QStringLiteral("Tonvale DSP"));
    EXPECT_EQ(QApplication::applicationVersion(), QStringLiteral("26.11.0"));
    EXPECT_EQ(QApplication::organizationName(), QStringLiteral("Tonvale"));
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Text), QColor(80, 80, 80));
    // Alpha 0 makes this colour fully transparent, whatever its red, green and blue are.
    EXPECT_EQ(QApplication::palette().color(QPalette::Disabled, QPalette::Light).alpha(), 0);

    vn::app::StartWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.titleText(), QStringLiteral("Tonvale DSP 26.11.0"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tonvale DSP"));
}

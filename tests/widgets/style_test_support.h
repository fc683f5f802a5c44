#pragma once

// Shared by the widget tests: the application style sheet applied for one
// test, and rendered widgets saved where a person can look at them.

#include "resources/application_style.h"
#include "resources/resource_trees.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

// The program's pictures, fonts and style sheet, as the entry point sets them.
inline void applyProgramStyle()
{
    registerCommonResources();
    registerDspResources();
    for (const QString &path : startupFontPaths())
        QFontDatabase::addApplicationFont(path);
    insertFontSubstitutions();
    qApp->setStyleSheet(applicationStyleSheet());
}

class StyledTest : public ::testing::Test
{
protected:
    void SetUp() override { applyProgramStyle(); }
    void TearDown() override { qApp->setStyleSheet(QString()); }
};

inline QString renderedPath(const QString &name)
{
    QDir().mkpath(QStringLiteral(TONVALE_TEST_OUTPUT_DIR));
    return QStringLiteral(TONVALE_TEST_OUTPUT_DIR "/") + name;
}

inline void saveRendered(QWidget *widget, const QString &name)
{
    const QPixmap picture = widget->grab();
    ASSERT_FALSE(picture.isNull());
    ASSERT_TRUE(picture.save(renderedPath(name)));
}

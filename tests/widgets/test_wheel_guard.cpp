#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "wheel_events.h"

namespace {} // namespace

// A wheel over an unfocused box scrolls the page around it; boxes added after
// the guard was installed are guarded too.
TEST(WheelGuard, AnUnfocusedBoxPassesTheWheelToThePage)
{
    QScrollArea page;
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *combo = new QComboBox;
    combo->addItems({"one", "two", "three"});
    layout->addWidget(combo);
    layout->addSpacing(3000);
    page.setWidget(content);
    page.resize(300, 300);
    guardWheel(&page);
    auto *later = new QSpinBox;
    layout->insertWidget(1, later);
    page.show();
    page.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
    page.setFocus();
    ASSERT_FALSE(combo->hasFocus());
    QScrollBar *bar = page.verticalScrollBar();
    ASSERT_EQ(bar->value(), 0);

    ASSERT_TRUE(turnWheel(combo, -1));
    EXPECT_EQ(combo->currentIndex(), 0);
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(later->focusPolicy(), Qt::StrongFocus);
    bar->setValue(0);
    ASSERT_TRUE(turnWheel(later, 1));
    EXPECT_EQ(later->value(), 0);
    bar->setValue(0);

    combo->setFocus();
    ASSERT_TRUE(combo->hasFocus());
    ASSERT_TRUE(turnWheel(combo, -1));
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(bar->value(), 0);
}

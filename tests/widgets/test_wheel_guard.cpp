/*
 * Builds one tall scrolling page of boxes and sliders, then turns the wheel over each in turn and
 * compares two numbers: the control's own value and the page's scroll position. Without focus the
 * page must move and the control must not; with focus it is the other way round. The steps share
 * one scroll bar, so they depend on it being put back to 0 between turns.
 */
#include "widgets/wheel_guard.h"

#include <QApplication>
#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "wheel_events.h"

namespace {} // namespace

// A wheel over an unfocused box or slider scrolls the page around it; ones
// added after the guard was installed are guarded too; the page's own scroll
// bar keeps the wheel.
TEST(WheelGuard, AnUnfocusedBoxPassesTheWheelToThePage)
{
    QScrollArea page;
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *combo = new QComboBox;
    combo->addItems({"one", "two", "three"});
    layout->addWidget(combo);
    auto *slider = new QSlider(Qt::Horizontal);
    slider->setRange(0, 100);
    slider->setValue(50);
    layout->addWidget(slider);
    // Makes the content far taller than the 300-pixel page, so the vertical bar has room to move.
    layout->addSpacing(3000);
    page.setWidget(content);
    page.resize(300, 300);
    // Must stay between the two groups: combo and slider exist before it, later and laterSlider
    // are created after.
    installWheelGuard();
    auto *later = new QSpinBox;
    later->setValue(5);
    layout->insertWidget(1, later);
    auto *laterSlider = new QSlider(Qt::Vertical);
    // The range spans 0, so the slider keeps its default value of 0 and can move either way.
    laterSlider->setRange(-270, 90);
    layout->insertWidget(1, laterSlider);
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
    for (QWidget *unfocused : std::initializer_list<QWidget *>{later, slider, laterSlider}) {
        SCOPED_TRACE(unfocused->metaObject()->className());
        // Back to the top, so a value above 0 can only come from this widget's turn.
        bar->setValue(0);
        ASSERT_TRUE(turnWheel(unfocused, -1));
        EXPECT_GT(bar->value(), 0);
        EXPECT_EQ(unfocused->focusPolicy(), Qt::StrongFocus);
    }
    EXPECT_EQ(later->value(), 5);
    EXPECT_EQ(slider->value(), 50);
    EXPECT_EQ(laterSlider->value(), 0);
    bar->setValue(0);
    ASSERT_TRUE(turnWheel(bar, -1));
    EXPECT_GT(bar->value(), 0);
    bar->setValue(0);

    combo->setFocus();
    ASSERT_TRUE(combo->hasFocus());
    ASSERT_TRUE(turnWheel(combo, -1));
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_EQ(bar->value(), 0);
    laterSlider->setFocus();
    ASSERT_TRUE(turnWheel(laterSlider, 1));
    EXPECT_GT(laterSlider->value(), 0);
    EXPECT_EQ(bar->value(), 0);
}

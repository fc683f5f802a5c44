// The small input widgets the forms use in place of the stock ones.

#include "style_test_support.h"

#include "widgets/clickable_label.h"
#include "widgets/combo_box_util.h"
#include "widgets/grid_check_box.h"
#include "widgets/improved_slider.h"
#include "widgets/split_tool_buttons.h"
#include "widgets/stacked_widget.h"

#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QSignalSpy>
#include <QTest>


namespace {

class SmallWidgets : public StyledTest
{
};

// A slider sized as in the forms, styled by the application sheet, whose
// handle extent (16 px) the click mapping depends on.
struct SliderCase
{
    const char *name;
    Qt::Orientation orientation;
    int start; // far from the click, so that the click misses the handle
    QPoint click;
    int expected;
};

TEST_F(SmallWidgets, SliderJumpsToTheClickedPosition)
{
    const SliderCase cases[] = {
        {"middle", Qt::Horizontal, 0, {100, 10}, 50},
        {"left edge", Qt::Horizontal, 100, {3, 10}, 0},
        {"right edge never reaches the maximum", Qt::Horizontal, 0, {199, 10}, 99},
        {"bottom edge", Qt::Vertical, 100, {10, 197}, 0},
        {"top edge as the right edge", Qt::Vertical, 0, {10, 1}, 99},
    };
    for (const SliderCase &c : cases) {
        SCOPED_TRACE(c.name);
        QImprovedSlider slider;
        slider.setOrientation(c.orientation);
        slider.setRange(0, 100);
        slider.setValue(c.start);
        if (c.orientation == Qt::Horizontal)
            slider.resize(200, 20);
        else
            slider.resize(20, 200);
        slider.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider));
        QSignalSpy moved(&slider, &QSlider::valueChanged);
        QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, c.click);
        EXPECT_EQ(slider.value(), c.expected);
        EXPECT_EQ(moved.size(), 1);
    }
}

class ProbedSlider : public QImprovedSlider
{
public:
    QRect handle() const { return handleRect(); }
};

TEST_F(SmallWidgets, SliderKeepsStockBehaviourOnTheHandleAndForOtherButtons)
{
    ProbedSlider slider;
    slider.setOrientation(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.resize(200, 20);
    slider.setValue(20);
    slider.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&slider));

    const QRect handle = slider.handle();
    ASSERT_EQ(handle.width(), 16) << "handle width from the sheet";

    // A press on the handle grabs it: dragging moves the value with the pointer.
    QTest::mousePress(&slider, Qt::LeftButton, Qt::NoModifier, handle.center());
    EXPECT_EQ(slider.value(), 20);
    EXPECT_TRUE(slider.isSliderDown());
    QTest::mouseMove(&slider, handle.center() + QPoint(92, 0));
    QTest::mouseRelease(&slider, Qt::LeftButton, Qt::NoModifier, handle.center() + QPoint(92, 0));
    EXPECT_GT(slider.value(), 60);

    // A right click is not a jump; QSlider leaves the value where it is.
    const int before = slider.value();
    QTest::mouseClick(&slider, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(slider.value(), before);

    // Inverted appearance mirrors the value.
    slider.setInvertedAppearance(true);
    QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(3, 10));
    EXPECT_EQ(slider.value(), 100);
}

TEST_F(SmallWidgets, LimiterSliderShowsZeroUntilItsValueChanges)
{
    LimiterSlider slider;
    slider.setOrientation(Qt::Vertical);
    slider.resize(40, 200);
    EXPECT_EQ(slider.valueText(), QStringLiteral("0"));
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(slider.graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 15);
    slider.setValue(12);
    EXPECT_EQ(slider.valueText(), QStringLiteral("12"));
    saveRendered(&slider, QStringLiteral("limiter_slider.png"));
}

TEST_F(SmallWidgets, GridCheckBoxReportsTheInnerBoxClick)
{
    GridCheckBox box;
    box.resize(121, 63);
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    QSignalSpy clicked(&box, &GridCheckBox::clicked);
    QCheckBox *inner = box.innerCheckBox();
    // The inner box sits centred in the cell.
    EXPECT_NEAR(inner->geometry().center().x(), box.rect().center().x(), 2);
    EXPECT_NEAR(inner->geometry().center().y(), box.rect().center().y(), 2);
    QTest::mouseClick(inner, Qt::LeftButton, Qt::NoModifier, inner->rect().center());
    ASSERT_EQ(clicked.size(), 1);
    EXPECT_EQ(clicked[0][0].toBool(), true);
    QTest::mouseClick(inner, Qt::LeftButton, Qt::NoModifier, inner->rect().center());
    ASSERT_EQ(clicked.size(), 2);
    EXPECT_EQ(clicked[1][0].toBool(), false);
    // The cell around the inner box shows and takes nothing itself.
    QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box.height() / 2));
    EXPECT_EQ(clicked.size(), 2);
    EXPECT_FALSE(box.isChecked());
    saveRendered(&box, QStringLiteral("grid_check_box.png"));
}

TEST_F(SmallWidgets, StackedWidgetRemembersThePageItLeft)
{
    StackedWidget stack;
    for (int i = 0; i < 3; ++i)
        stack.addWidget(new QWidget);
    EXPECT_EQ(stack.previousIndex(), 0);
    stack.setCurrentIndexRemember(2);
    EXPECT_EQ(stack.currentIndex(), 2);
    EXPECT_EQ(stack.previousIndex(), 0);
    stack.setCurrentIndexRemember(1);
    EXPECT_EQ(stack.previousIndex(), 2);
    // No meta-object of its own: style rules see a QStackedWidget.
    EXPECT_STREQ(stack.metaObject()->className(), "QStackedWidget");
}

TEST_F(SmallWidgets, ClickableLabelReportsAnyButton)
{
    ClickableLabel label;
    label.setText(QStringLiteral("logo"));
    label.resize(100, 30);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    QSignalSpy clicked(&label, &ClickableLabel::clicked);
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
        QTest::mousePress(&label, button, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(clicked.size(), 3);

    ClickableSvgWidget svg;
    svg.resize(50, 50);
    svg.show();
    QSignalSpy svgClicked(&svg, &ClickableSvgWidget::clicked);
    QTest::mousePress(&svg, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(svgClicked.size(), 1);
}

TEST_F(SmallWidgets, StyleSheetClassNamesAreTheClassNames)
{
    LeftToolButton left;
    RightToolButton right;
    LimiterSlider limiter;
    EXPECT_STREQ(left.metaObject()->className(), "LeftToolButton");
    EXPECT_STREQ(right.metaObject()->className(), "RightToolButton");
    EXPECT_STREQ(limiter.metaObject()->className(), "LimiterSlider");
}

TEST_F(SmallWidgets, SetCurrentIndexSilentlyEmitsNothingAndUnblocks)
{
    for (bool blockedBefore : {false, true}) {
        SCOPED_TRACE(blockedBefore);
        QComboBox box;
        box.addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        box.blockSignals(blockedBefore);
        QSignalSpy changed(&box, &QComboBox::currentIndexChanged);
        setCurrentIndexSilently(&box, 2);
        EXPECT_EQ(box.currentIndex(), 2);
        EXPECT_EQ(changed.size(), 0);
        EXPECT_FALSE(box.signalsBlocked());
        box.setCurrentIndex(1);
        EXPECT_EQ(changed.size(), 1);
    }
}

} // namespace

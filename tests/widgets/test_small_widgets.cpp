// The small input widgets the forms use in place of the stock ones.

#include "style_test_support.h"

#include "widgets/clickable_label.h"
#include "widgets/combo_box_util.h"
#include "widgets/editable_spin_box.h"
#include "widgets/grid_check_box.h"
#include "widgets/improved_slider.h"
#include "widgets/split_tool_buttons.h"
#include "widgets/stacked_widget.h"

#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStyleOptionSpinBox>
#include <QTest>

#include <functional>
#include <utility>
#include <vector>

namespace {

class SmallWidgets : public StyledTest
{
};

// A slider sized as in the forms, styled by the application sheet, whose
// handle extent (16 px) the click mapping depends on.
struct SliderCase
{
    // Shown through SCOPED_TRACE, so that a failure names the row it belongs to.
    const char *name;
    Qt::Orientation orientation;
    int start; // far from the click, so that the click misses the handle
    QPoint click;
    int expected;
};

TEST_F(SmallWidgets, SliderJumpsToTheClickedPosition)
{
    // Clicks are in the slider's own pixels, along a length of 200. The middle, 100, gives 50 of 0
    // to 100. A vertical slider has its minimum at the bottom, so y = 197 gives 0 and y = 1 gives
    // 99. Each start value lies away from the click, so every row also needs a real change.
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
        // Set up after the start value, so it counts only what the click causes. One signal means
        // that the slider jumps in a single move, without passing through page steps.
        QSignalSpy moved(&slider, &QSlider::valueChanged);
        QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, c.click);
        EXPECT_EQ(slider.value(), c.expected);
        EXPECT_EQ(moved.size(), 1);
    }
}

// Makes the handle's rectangle public for the tests, so they can press on the handle where the
// style really puts it.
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
    // The distance dragged below is worked out from this width, so a different sheet has to stop
    // the test here.
    ASSERT_EQ(handle.width(), 16) << "handle width from the sheet";

    // A press on the handle grabs it: dragging moves the value with the pointer.
    QTest::mousePress(&slider, Qt::LeftButton, Qt::NoModifier, handle.center());
    // Pressing the handle at its centre leaves the value alone; a jump to the pointer is only for
    // clicks beside the handle.
    EXPECT_EQ(slider.value(), 20);
    EXPECT_TRUE(slider.isSliderDown());
    // The handle can travel 200 - 16 = 184 pixels, so 92 is half the range and takes 20 to about
    // 70. The check asks only for more than 60, which leaves room for rounding.
    QTest::mouseMove(&slider, handle.center() + QPoint(92, 0));
    QTest::mouseRelease(&slider, Qt::LeftButton, Qt::NoModifier, handle.center() + QPoint(92, 0));
    EXPECT_GT(slider.value(), 60);

    // A right click is not a jump; QSlider leaves the value where it is.
    const int before = slider.value();
    // Pixel 10 is far to the left of the handle, which stands above 60 by now, so a left click
    // here would have moved it.
    QTest::mouseClick(&slider, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(slider.value(), before);

    // Inverted appearance mirrors the value.
    slider.setInvertedAppearance(true);
    // When mirrored, the left edge is the maximum, so a click at pixel 3 gives 100 where it gave 0
    // before.
    QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, QPoint(3, 10));
    EXPECT_EQ(slider.value(), 100);
}

TEST_F(SmallWidgets, LimiterSliderShowsZeroUntilItsValueChanges)
{
    LimiterSlider slider;
    slider.setOrientation(Qt::Vertical);
    slider.resize(40, 200);
    // The text is there from the start, without any change of value to set it.
    EXPECT_EQ(slider.valueText(), QStringLiteral("0"));
    auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(slider.graphicsEffect());
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(shadow->blurRadius(), 15);
    // The text follows the value, here without the slider being shown.
    slider.setValue(12);
    EXPECT_EQ(slider.valueText(), QStringLiteral("12"));
    saveRendered(&slider, QStringLiteral("limiter_slider.png"));
}

// What a finished-edit box reports, and when: each row starts a box that may
// be typed into from 20 to 100 and shows `start`, does what a user does, and
// lists the numbers reported. The number a report carries is the one the box
// holds as it comes, never the one shown when the typing began.
struct FinishedEditCase
{
    const char *name;
    // May lie below the typing range, as in the row that starts at 10: such a value is held as it
    // is and not raised to 20.
    double start;
    // Takes the common base class, so that one table serves the whole number box and the decimal
    // one. The second widget is somewhere for the focus to go.
    std::function<void(QAbstractSpinBox *box, QWidget *other)> act;
    // In order of arrival, repeats included. An empty list means that nothing at all may be
    // reported.
    std::vector<double> reported;
};

void typeOver(QAbstractSpinBox *box, const char *text)
{
    // Selecting first makes the typed digits replace the shown number; otherwise they would be
    // added to it.
    box->selectAll();
    QTest::keyClicks(box, QString::fromLatin1(text));
}

void leave(QAbstractSpinBox *box, QWidget *other)
{
    other->setFocus();
    // Lets the events that follow the change of focus run before the caller looks at the reports.
    // The ASSERT after it ends this helper only.
    QCoreApplication::processEvents();
    ASSERT_FALSE(box->hasFocus());
}

// The up arrow button where the application style puts it.
void clickUpButton(QAbstractSpinBox *box)
{
    // Built by hand, because the box's own initStyleOption is protected. The fields have to match
    // how the box is drawn, or the style would place the arrow elsewhere.
    QStyleOptionSpinBox option;
    option.initFrom(box);
    option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxEditField;
    option.buttonSymbols = box->buttonSymbols();
    option.frame = box->hasFrame();
    option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
    const QRect up = box->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, box);
    // An empty rectangle has no useful centre, so the click would miss the button and the test
    // would fail for the wrong reason.
    ASSERT_FALSE(up.isEmpty());
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, up.center());
}

// A report needs both a finished edit and a number that differs from the one last settled. Typing
// 42 and pressing Up gives just {43}: the typed number is taken, stepped, and reported once. 700
// is brought down to the top of the range, 100. The last row sets the value by property, since the
// base class has no setValue, and a change made by the program is not reported.
const FinishedEditCase finishedEditCases[] = {
    {"typed, then Return",
     50,
     [](auto *box, auto *) { typeOver(box, "42"), QTest::keyClick(box, Qt::Key_Return); },
     {42}},
    {"typed, then Enter",
     50,
     [](auto *box, auto *) { typeOver(box, "42"), QTest::keyClick(box, Qt::Key_Enter); },
     {42}},
    {"typed, then leaving the box",
     50,
     [](auto *box, auto *other) { typeOver(box, "42"), leave(box, other); },
     {42}},
    {"typed beyond the range, then Return",
     50,
     [](auto *box, auto *) { typeOver(box, "700"), QTest::keyClick(box, Qt::Key_Return); },
     {100}},
    {"an arrow key", 50, [](auto *box, auto *) { QTest::keyClick(box, Qt::Key_Up); }, {51}},
    {"an arrow button", 50, [](auto *box, auto *) { clickUpButton(box); }, {51}},
    {"a step takes the typed number first",
     50,
     [](auto *box, auto *) { typeOver(box, "42"), QTest::keyClick(box, Qt::Key_Up); },
     {43}},
    {"typed, Return, then leaving",
     50,
     [](auto *box, auto *other) {
         // Return has already reported 42, so leaving the box afterwards must not report it again.
         typeOver(box, "42"), QTest::keyClick(box, Qt::Key_Return), leave(box, other);
     },
     {42}},
    {"Return on the shown number", 50, [](auto *box, auto *) { QTest::keyClick(box, Qt::Key_Return); }, {}},
    {"first digits alone", 50, [](auto *box, auto *) { typeOver(box, "4"); }, {}},
    {"passing through the box", 50, [](auto *box, auto *other) { leave(box, other); }, {}},
    {"Return on a value held below the typing range, then leaving",
     10,
     [](auto *box, auto *other) { QTest::keyClick(box, Qt::Key_Return), leave(box, other); },
     {}},
    {"a value the program sets", 50, [](auto *box, auto *) { box->setProperty("value", 60); }, {}},
};

// Runs the whole table on one type of box, with a fresh window for each row so that no edit
// carries over. Box has to offer setTypingRange, showHeld, value and the
// valueChangedAndEditingDone signal.
template <typename Box> void checkFinishedEdits()
{
    for (const FinishedEditCase &c : finishedEditCases) {
        SCOPED_TRACE(c.name);
        // Declared before the window, so it is destroyed after it: the connected lambda writes
        // here, and the box could still send a signal while the window goes away.
        std::vector<std::pair<double, double>> reports;
        QWidget window;
        auto *box = new Box(&window);
        auto *other = new QLineEdit(&window);
        // Keeps the line edit from lying over the box, as no layout places the two.
        other->move(0, 40);
        box->setTypingRange(20, 100);
        // Comes before the connection is made, so that showing the start value cannot count as a
        // report.
        box->showHeld(c.start);
        // Stores the number sent next to the one the box holds at that moment, so the two can be
        // compared once the action is over.
        QObject::connect(box, &Box::valueChangedAndEditingDone, box,
                         [&reports, box](auto value) { reports.emplace_back(value, box->value()); });
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // A widget has keyboard focus only in the active window, and without focus there would be
        // no leaving of the box to test.
        QApplication::setActiveWindow(&window);
        box->setFocus();
        QCoreApplication::processEvents();
        ASSERT_TRUE(box->hasFocus());

        c.act(box, other);
        std::vector<double> carried;
        for (const auto &[value, held] : reports) {
            // A mismatch would mean that the signal went out before the box had taken the new
            // number, or that it carried an old one.
            EXPECT_EQ(value, held);
            carried.push_back(value);
        }
        // Whole numbers convert to double without loss, so an exact comparison suits both types of
        // box.
        EXPECT_EQ(carried, c.reported);
    }
}

TEST_F(SmallWidgets, SpinBoxesReportTheFinishedNumber)
{
    {
        // The inner scope ends this trace before the second type runs. A failed ASSERT in the
        // first call returns from that call only, so the second type is still checked.
        SCOPED_TRACE("EditableSpinBox");
        checkFinishedEdits<EditableSpinBox>();
    }
    SCOPED_TRACE("EditableDoubleSpinBox");
    checkFinishedEdits<EditableDoubleSpinBox>();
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
    // Two pixels of slack allow for rounding when the inner box is centred in a cell of odd size.
    EXPECT_NEAR(inner->geometry().center().y(), box.rect().center().y(), 2);
    // The position is in the inner box's coordinates, and the click goes straight to it instead of
    // through the cell.
    QTest::mouseClick(inner, Qt::LeftButton, Qt::NoModifier, inner->rect().center());
    ASSERT_EQ(clicked.size(), 1);
    // The signal carries the state after the click: true for the first, false for the second.
    EXPECT_EQ(clicked[0][0].toBool(), true);
    QTest::mouseClick(inner, Qt::LeftButton, Qt::NoModifier, inner->rect().center());
    ASSERT_EQ(clicked.size(), 2);
    EXPECT_EQ(clicked[1][0].toBool(), false);
    // The cell around the inner box shows and takes nothing itself.
    QTest::mouseClick(&box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box.height() / 2));
    EXPECT_EQ(clicked.size(), 2);
    // The cell stays unchecked itself; the inner box holds the state.
    EXPECT_FALSE(box.isChecked());
    saveRendered(&box, QStringLiteral("grid_check_box.png"));
}

TEST_F(SmallWidgets, StackedWidgetRemembersThePageItLeft)
{
    StackedWidget stack;
    for (int i = 0; i < 3; ++i)
        stack.addWidget(new QWidget);
    // Before any switch the remembered page is 0, the same as the page shown.
    EXPECT_EQ(stack.previousIndex(), 0);
    stack.setCurrentIndexRemember(2);
    EXPECT_EQ(stack.currentIndex(), 2);
    EXPECT_EQ(stack.previousIndex(), 0);
    // Going 0, 2, 1 leaves 2 as the page before. Only the last page left is kept, not the whole
    // path.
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
    // The label reports on the press: no button is released here, and there are still three
    // signals.
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton})
        QTest::mousePress(&label, button, Qt::NoModifier, QPoint(10, 10));
    EXPECT_EQ(clicked.size(), 3);

    ClickableSvgWidget svg;
    svg.resize(50, 50);
    svg.show();
    QSignalSpy svgClicked(&svg, &ClickableSvgWidget::clicked);
    // The picture version keeps the same rule, tried here with the right button.
    QTest::mousePress(&svg, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(svgClicked.size(), 1);
}

TEST_F(SmallWidgets, StyleSheetClassNamesAreTheClassNames)
{
    // A style sheet's type selector goes by the name in the meta-object. If a class lost its
    // Q_OBJECT macro it would answer with its base class's name, and rules written for it would
    // stop matching.
    LeftToolButton left;
    RightToolButton right;
    LimiterSlider limiter;
    EXPECT_STREQ(left.metaObject()->className(), "LeftToolButton");
    EXPECT_STREQ(right.metaObject()->className(), "RightToolButton");
    EXPECT_STREQ(limiter.metaObject()->className(), "LimiterSlider");
    // The spin boxes' rules are QSpinBox's and QDoubleSpinBox's.
    EditableSpinBox spin;
    EditableDoubleSpinBox doubleSpin;
    EXPECT_STREQ(spin.metaObject()->className(), "EditableSpinBox");
    // Type selectors match derived classes too, so a QSpinBox rule reaches this box as long as
    // QSpinBox is among its bases.
    EXPECT_STREQ(spin.metaObject()->superClass()->className(), "QSpinBox");
    EXPECT_STREQ(doubleSpin.metaObject()->className(), "EditableDoubleSpinBox");
    EXPECT_STREQ(doubleSpin.metaObject()->superClass()->className(), "QDoubleSpinBox");
}

TEST_F(SmallWidgets, SetCurrentIndexSilentlyEmitsNothingAndUnblocks)
{
    // Both starting states lead to the same end: signals are on afterwards, even if the caller had
    // blocked them. A caller that needs them to stay blocked has to block them again.
    for (bool blockedBefore : {false, true}) {
        SCOPED_TRACE(blockedBefore);
        QComboBox box;
        // Filling an empty combo box selects its first item, so index 2 is a real change that
        // would normally send the signal.
        box.addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        box.blockSignals(blockedBefore);
        QSignalSpy changed(&box, &QComboBox::currentIndexChanged);
        setCurrentIndexSilently(&box, 2);
        EXPECT_EQ(box.currentIndex(), 2);
        EXPECT_EQ(changed.size(), 0);
        EXPECT_FALSE(box.signalsBlocked());
        // An ordinary change has to be reported again, which proves the silence was limited to the
        // one call.
        box.setCurrentIndex(1);
        EXPECT_EQ(changed.size(), 1);
    }
}

} // namespace

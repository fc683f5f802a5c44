/*
 * Checks a level bar by grabbing it into an image and reading single pixels, and by following its
 * value while it animates. The bar and frame colours are fixed, so a pixel equal to the bar colour
 * means filled and a different one means not filled. Drawing tests use a horizontal bar 400 pixels
 * long with a range of 0 to 100, where one unit is four pixels. Animation tests need the event
 * loop to run, so they wait on conditions and judge the recorded values, not the time taken.
 */
#include "widgets/signal_bar.h"

#include "widget_pictures.h"

#include <QEvent>
#include <QGridLayout>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace {

// Upper limit in milliseconds for one wait on the animation.
constexpr int bound = 5000;
const QColor bar(0xd1, 0x23, 0x23);
const QColor frame(0x30, 0x30, 0x30);

// Records the bar's value at every tool-tip change, that is at every value
// that reached setValue.
class ValueTrace : public QObject
{
public:
    // Records from its construction on, so create it after the values that should not count. The
    // bar is held by reference and must outlive any event passed on to the filter.
    explicit ValueTrace(SignalBar &bar)
        : m_bar(bar)
    {
        bar.installEventFilter(this);
    }
    std::vector<int> values;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ToolTipChange)
            values.push_back(m_bar.value());
        // Returning false lets the event go on to the bar, so watching does not change its
        // behaviour.
        return false;
    }

private:
    SignalBar &m_bar;
};

QImage picture(SignalBar &b)
{
    return b.grab().toImage();
}

// Where the bar colour ends along the middle row, starting after the frame.
// The frame's antialiased line covers half of the first and the last column.
int barEnd(const QImage &image)
{
    // In a bar 5 pixels high this is row 2, clear of the frame lines at the top and bottom.
    const int y = image.height() / 2;
    for (int x = 1; x < image.width(); ++x)
        if (image.pixelColor(x, y) != bar)
            return x;
    // Reached when the bar colour runs through to the last column. An empty bar gives 1, the first
    // column looked at.
    return image.width();
}

std::unique_ptr<SignalBar> horizontalBar()
{
    // The numbers are value, minimum, maximum and offset, in that order.
    auto b = std::make_unique<SignalBar>(SignalBar::Horizontal, bar, frame, 0, 0, 100, 0);
    b->resize(400, 5);
    return b;
}

TEST(SignalBar, NewBarIsAFrameWithoutToolTip)
{
    SignalBar b;
    b.resize(b.sizeHint());
    EXPECT_EQ(b.sizeHint(), QSize(400, 5));
    EXPECT_EQ(b.value(), 0);
    EXPECT_TRUE(b.toolTip().isEmpty());
    const QImage image = picture(b);
    // Two pixels far apart on the same row have the same colour, so nothing is filled from the
    // left.
    EXPECT_EQ(image.pixelColor(1, 2), image.pixelColor(300, 2)) << "no bar";
    EXPECT_NE(image.pixelColor(200, 0), image.pixelColor(200, 2)) << "a frame line";
}

TEST(SignalBar, HalfOfTheRangeFillsHalfOfTheBarAndEightyPercentOfItsHeight)
{
    auto b = horizontalBar();
    b->setValue(50);
    const QImage image = picture(*b);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 400; ++x) {
            // 50 of 100 over 400 pixels gives 200 columns, and four fifths of 5 rows gives 4.
            const bool inside = x < 200 && y < 4;
            // Column 0 and row 0 inside the bar are blended with the frame line, so no exact
            // colour is expected there.
            if (inside && x > 0 && y > 0) {
                EXPECT_EQ(image.pixelColor(x, y), bar) << x << "," << y;
            } else if (!inside) {
                EXPECT_NE(image.pixelColor(x, y), bar) << x << "," << y;
            }
        }
    }
}

TEST(SignalBar, BarLengthFollowsValueOffsetAndRange)
{
    struct
    {
        const char *name;
        // The end is the distance from the minimum, over the range, times 400. For -300 in -600 to
        // 0 that is 300/600, so 200. With offset 10, the value 40 counts as 50 and ends at 200,
        // while 10 is not above 0 + 10, stays 10 and ends at 40. A full bar ends at 399, because
        // the frame blends into the last column.
        int value, minimum, maximum, offset, end;
    } const cases[] = {
        {"half", 50, 0, 100, 0, 200},
        {"below the minimum counts like above it", -50, 0, 100, 0, 200},
        {"negative range in tenths of a dB", -300, -600, 0, 0, 200},
        {"offset added above minimum plus offset", 40, 0, 100, 10, 200},
        {"offset ignored at or below minimum plus offset", 10, 0, 100, 10, 40},
        {"beyond the maximum is clipped", 150, 0, 100, 0, 399},
        {"far beyond the maximum is clipped", 2000000000, 0, 1, 0, 399},
        {"empty range draws no bar", 70, 50, 50, 0, 1},
        {"empty range at its value draws no bar", 50, 50, 50, 0, 1},
    };
    for (const auto &c : cases) {
        auto b = horizontalBar();
        b->setMinimum(c.minimum);
        b->setMaximum(c.maximum);
        b->setValueOffset(c.offset);
        b->setValue(c.value);
        EXPECT_EQ(barEnd(picture(*b)), c.end) << c.name;
    }
}

TEST(SignalBar, VerticalBarGrowsUpFromTheBottom)
{
    // 25 of 100 over 200 pixels fills 50 rows, 150 to 199. Across, four fifths of 10 columns fills
    // 0 to 7.
    SignalBar b(SignalBar::Vertical, bar, frame, 25, 0, 100, 0);
    EXPECT_EQ(b.sizeHint(), QSize(5, 200));
    b.resize(10, 200);
    const QImage image = picture(b);
    EXPECT_EQ(image.pixelColor(4, 198), bar);
    EXPECT_EQ(image.pixelColor(4, 150), bar);
    EXPECT_NE(image.pixelColor(4, 149), bar);
    EXPECT_EQ(image.pixelColor(7, 170), bar);
    EXPECT_NE(image.pixelColor(8, 170), bar) << "four fifths of the width";
}

TEST(SignalBar, ToolTipShowsTheValueInDecibels)
{
    struct
    {
        // Values are tenths of a decibel. A zero after the point is dropped, so -600 reads "-60"
        // and not "-60.0".
        int value;
        const char *text;
    } const cases[] = {{-123, "-12.3 dBFS (RMS)"},
                       {5, "0.5 dBFS (RMS)"},
                       {-600, "-60 dBFS (RMS)"},
                       {12345, "1234.5 dBFS (RMS)"},
                       {-1, "-0.1 dBFS (RMS)"}};
    for (const auto &c : cases) {
        SignalBar b;
        b.setValue(c.value);
        EXPECT_EQ(b.toolTip(), QString::fromLatin1(c.text));
    }
}

TEST(SignalBar, TheSameValueTwiceChangesNothing)
{
    auto b = horizontalBar();
    ValueTrace trace(*b);
    b->setValue(-123);
    // Clearing the text is the probe: if the second setValue did its work again, the tool tip
    // would come back.
    b->setToolTip(QString());
    b->setValue(-123);
    EXPECT_TRUE(b->toolTip().isEmpty());
    EXPECT_EQ(trace.values.size(), 2u) << "one for the value, one for clearing";
}

TEST(SignalBar, AnimationStartsOnlyForANewValueAndRestartsFromWhereItIs)
{
    auto b = horizontalBar();
    b->setValue(20);
    // The bar already shows 20, so there is nothing to animate.
    b->setValueAnimated(20);
    EXPECT_FALSE(b->isAnimating());

    ValueTrace trace(*b);
    // The target lies above the maximum of 100. The range limits only what is drawn, so the value
    // itself can climb past 400.
    b->animateTo(1000);
    EXPECT_TRUE(b->isAnimating());
    ASSERT_TRUE(QTest::qWaitFor([&] { return b->value() >= 400; }, bound));

    // Far from both the old start (20) and the old target (1000), so a
    // restart from either would show.
    const int present = b->value();
    // Drops the steps of the first run, so that the checks below see only those after the restart.
    trace.values.clear();
    b->setValueAnimated(0);
    EXPECT_TRUE(b->isAnimating());
    // Starting the animation leaves the value alone; it moves with the first step, once the event
    // loop runs.
    EXPECT_EQ(b->value(), present);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !b->isAnimating(); }, bound));
    EXPECT_EQ(b->value(), 0);
    ASSERT_FALSE(trace.values.empty());
    // However late the first step comes, a restart from the old start would
    // begin at or below it.
    EXPECT_GT(trace.values.front(), 20) << "restarted from the present value";
    for (int v : trace.values)
        EXPECT_LE(v, present) << "still heading for the first target";
}

TEST(SignalBar, Picture)
{
    QWidget panel;
    panel.setStyleSheet(QStringLiteral("background: #1e1e1e"));
    auto *layout = new QGridLayout(&panel);
    // On the range -600 to 0 these levels fill 0, 25, 50, 80 and 100 percent.
    const int levels[] = {-600, -450, -300, -120, 0};
    for (int i = 0; i < 5; ++i) {
        auto *v = new SignalBar(SignalBar::Vertical, bar, frame, levels[i], -600, 0, 0, &panel);
        v->setMinimumSize(12, 160);
        layout->addWidget(v, 0, i);
        auto *h = new SignalBar(SignalBar::Horizontal, bar, frame, levels[i], -600, 0, 0, &panel);
        h->setMinimumSize(300, 10);
        // The vertical bars share row 0, one to a column. Each horizontal bar gets a row of its
        // own below and spans six columns.
        layout->addWidget(h, 1 + i, 0, 1, 6);
    }
    panel.resize(320, 300);
    EXPECT_TRUE(saveWidgetPicture(panel, QStringLiteral("signal_bar")));
}

} // namespace

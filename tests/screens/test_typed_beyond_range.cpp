// A number typed beyond a box's range, on every box of the tuning pages:
// the box and the model take the nearest bound, never the digits that
// happened to fit ("700" into a box ending at 655.3 is not 70).
#include "tuning_pages_fixture.h"

#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/limiter_screen.h"
#include "screens/limiter_widget.h"
#include "screens/time_align_screen.h"

#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "scenes/time_align_widget.h"
#include "widgets/qswitch.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <memory>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

class TypedBeyondRangeTest : public TuningPagesTest
{
protected:
    // Types text into the focused box and ends the edit with Return.
    static void type(QAbstractSpinBox *box, const QString &text)
    {
        box->setFocus(Qt::MouseFocusReason);
        box->selectAll();
        QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Return);
        settleEvents();
    }

    // Return on what the box shows, then away from it: no number was
    // finished, so nothing may be written.
    static void passThrough(QAbstractSpinBox *box)
    {
        box->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(box->hasFocus());
        QTest::keyClick(box, Qt::Key_Return);
        box->clearFocus();
        ASSERT_FALSE(box->hasFocus());
        settleEvents();
    }

    // Every visible, enabled spin box of the page, typed past its top (and
    // past its foot where that is negative): each ends on the bound. The
    // boxes named in mustHold must be among them.
    void checkPage(QWidget *page, const QStringList &mustHold)
    {
        checkEveryBox(page, mustHold, [](QAbstractSpinBox *box) {
            const double maximum = box->property("maximum").toDouble();
            const double minimum = box->property("minimum").toDouble();
            // One digit too many and one unit too far: neither may lose digits.
            const double top = std::ceil(maximum);
            for (const double typed : {top + 1, top * 10 + 7}) {
                type(box, QString::number(typed));
                EXPECT_DOUBLE_EQ(boxValue(box), maximum) << "typed " << typed;
            }
            if (minimum < 0) {
                const double foot = std::floor(minimum);
                for (const double typed : {foot - 1, foot * 10 - 7}) {
                    type(box, QString::number(typed));
                    EXPECT_DOUBLE_EQ(boxValue(box), minimum) << "typed " << typed;
                }
            }
        });
    }
};

} // namespace

TEST_F(TypedBeyondRangeTest, ConfigurationPage)
{
    ConfigurationScreen page;
    checkPage(&page, {"inputGainDoubleSpinBox", "gainDbDoubleSpinBox", "delayDoubleSpinBox"});
}

TEST_F(TypedBeyondRangeTest, ChannelEqPage)
{
    ChannelEqScreen page;
    checkPage(&page, {"gainDbDoubleSpinBox", "hiPSpinBox", "hiPSlopeSpinBox"});
}

TEST_F(TypedBeyondRangeTest, LimiterPage)
{
    LimiterScreen page;
    checkPage(&page, {"limiterDbfsDoubleSpinBox"});
}

// In both units, and the delays edited by hand; 700 cm is the case a user
// met: the speaker's distance is the device's furthest, not 70 cm.
TEST_F(TypedBeyondRangeTest, TimeAlignmentPage)
{
    for (const auto unit : {TimeAlignModel::Metric, TimeAlignModel::Imperial}) {
        SCOPED_TRACE(unit);
        model->timeAlign(-1)->setDistanceMeasurementSystem(unit);
        TimeAlignScreen page;
        checkPage(&page, {"timeAlignDistance"});
        page.findChild<QSwitch *>("editTimeDelaySwitch")->setChecked(true);
        checkPage(&page, {"timeAlignDelay"});
    }
    model->timeAlign(-1)->setDistanceMeasurementSystem(TimeAlignModel::Metric);
    TimeAlignScreen page;
    checkPage(&page, {});
    auto *row = page.findChild<TimeAlignWidget *>();
    ASSERT_NE(row, nullptr);
    auto *distance = row->findChild<QDoubleSpinBox *>("timeAlignDistance");
    ASSERT_NE(distance, nullptr);
    type(distance, QStringLiteral("700"));
    EXPECT_DOUBLE_EQ(distance->value(), 655.3);
    EXPECT_DOUBLE_EQ(row->speaker()->timeAlignDistance(), 655.3);
}

// A box's range is for typing: what a tune (or a device) gives the model
// beyond it is shown as held, stays held while the user only passes through
// the box, and a number typed afterwards is taken within the typing range
// again.
TEST_F(TypedBeyondRangeTest, HeldValuesBeyondTheTypingRangeAreShownAsHeld)
{
    model->setModelOption(DspModel::OptionBiquadEq, true);
    model->updateEqualizerLimits();
    SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer);
    woofer->setFilter(SpeakerModel::LowPass, SpeakerModel::RBJ, 300, -1, 6, 6);
    woofer->setLimitDbfs(-60);
    woofer->setTimeAlignDelay(30);
    QTemporaryDir dir;
    const QString tune = dir.filePath(QStringLiteral("held.rax"));
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    model->reset(true, true, false, false, false);
    ASSERT_EQ(model->load(tune, 0, true), 0);
    woofer = model->speaker(DspModel::FrontLeftWoofer);
    ASSERT_EQ(woofer->loPSlope(), 6);
    ASSERT_DOUBLE_EQ(woofer->limitDbfs(), -60.0);
    ASSERT_DOUBLE_EQ(woofer->timeAlignDelay(), 30.0);
    model->setCurrentSpeakerType(DspModel::FrontLeftWoofer);

    {
        ChannelEqScreen page;
        showPage(&page);
        auto *slope = page.findChild<QSpinBox *>(QStringLiteral("loPSlopeSpinBox"));
        ASSERT_NE(slope, nullptr);
        EXPECT_EQ(slope->value(), 6);
        passThrough(slope);
        EXPECT_EQ(woofer->loPSlope(), 6);
        // Typed below the floor of whole sections, the slope is one section.
        type(slope, QStringLiteral("8"));
        EXPECT_EQ(woofer->loPSlope(), 12);
        EXPECT_EQ(slope->value(), 12);
    }
    {
        LimiterScreen page;
        showPage(&page);
        QDoubleSpinBox *limit = nullptr;
        for (LimiterWidget *row : page.findChildren<LimiterWidget *>())
            if (row->speaker() == woofer)
                limit = row->findChild<QDoubleSpinBox *>(QStringLiteral("limiterDbfsDoubleSpinBox"));
        ASSERT_NE(limit, nullptr);
        EXPECT_DOUBLE_EQ(limit->value(), -60.0);
        passThrough(limit);
        EXPECT_DOUBLE_EQ(woofer->limitDbfs(), -60.0);
        type(limit, QStringLiteral("-50"));
        EXPECT_DOUBLE_EQ(woofer->limitDbfs(), -36.0);
        EXPECT_DOUBLE_EQ(limit->value(), -36.0);
    }
    {
        TimeAlignScreen page;
        showPage(&page);
        page.findChild<QSwitch *>("editTimeDelaySwitch")->setChecked(true);
        settleEvents();
        QDoubleSpinBox *delay = nullptr;
        for (TimeAlignWidget *row : page.findChildren<TimeAlignWidget *>())
            if (row->speaker() == woofer)
                delay = row->delaySpinBox();
        ASSERT_NE(delay, nullptr);
        EXPECT_DOUBLE_EQ(delay->value(), 30.0);
        passThrough(delay);
        EXPECT_DOUBLE_EQ(woofer->timeAlignDelay(), 30.0);
        type(delay, QStringLiteral("25"));
        EXPECT_DOUBLE_EQ(woofer->timeAlignDelay(), 20.0);
        EXPECT_DOUBLE_EQ(delay->value(), 20.0);
    }
}

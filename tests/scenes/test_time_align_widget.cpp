/*
 * Drives the two spin boxes that edit a speaker's time alignment, a distance and a delay, against
 * a speaker taken from the test's model. Numbers go in through enterNumber, and signal spies on
 * the speaker count the writes that arrive, so a box that merely shows a number is told apart from
 * one that stores it. Spies are set up after the widget is built, which keeps anything raised
 * during construction out of the counts. The last case checks the form around such a widget, which
 * follows the model's current speaker, profile and load signal.
 */
#include "cabin_test_support.h"

#include "scenes/time_align_delay_form.h"
#include "scenes/time_align_widget.h"
#include "typed_number.h"

#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QSignalSpy>

namespace {

class TimeAlignWidgetTest : public CabinTest
{
protected:
    // Enables the type before asking for its speaker. The pointer is the model's own object, so
    // setting values on it is the same as changing what the widget shows.
    SpeakerModel *enabled(DspModel::SpeakerType type)
    {
        model->enableSpeaker(type);
        return model->speaker(type);
    }
};

} // namespace

TEST_F(TimeAlignWidgetTest, ModesChooseTheBoxesAndWhichEditsReachTheSpeaker)
{
    SpeakerModel *speaker = enabled(DspModel::FrontLeftTweeter);
    const struct
    {
        int mode;
        bool distanceShown, distanceEnabled, delayShown, delayEnabled;
        // A box writes exactly when it is both shown and enabled. Mode 0 has the distance enabled
        // but hidden, mode 2 has the delay shown but disabled, and neither of those boxes writes.
        bool distanceWrites, delayWrites;
        // Modes 1 and 2 put the distance first in the tab order; the rest, including those where
        // both boxes write, start with the delay.
        bool distanceFirst;
    } cases[] = {
        {0, false, true, true, true, false, true, false}, {1, true, true, false, true, true, false, true},
        {2, true, true, true, false, true, false, true},  {3, true, true, true, true, true, true, false},
        {4, true, false, true, true, false, true, false}, {7, true, true, true, true, true, true, false},
    };
    // One speaker serves all rows, so each row types fresh numbers: 11 and 1.1 for the first, 16
    // and 1.6 for the last. A repeated number might count as no change and raise no signal.
    double value = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        TimeAlignWidget widget(speaker, c.mode);
        QDoubleSpinBox *distance = widget.distanceSpinBox();
        QDoubleSpinBox *delay = widget.delaySpinBox();
        // isVisibleTo tells whether the box would show if the widget did, so the widget need not
        // be on screen.
        EXPECT_EQ(distance->isVisibleTo(&widget), c.distanceShown);
        EXPECT_EQ(distance->isEnabled(), c.distanceEnabled);
        EXPECT_EQ(delay->isVisibleTo(&widget), c.delayShown);
        EXPECT_EQ(delay->isEnabled(), c.delayEnabled);
        EXPECT_EQ(widget.firstTabSpinBox(), c.distanceFirst ? distance : delay);
        EXPECT_EQ(widget.secondTabSpinBox(), c.distanceFirst ? delay : distance);

        QSignalSpy distances(speaker, &SpeakerModel::timeAlignDistanceChanged);
        QSignalSpy delays(speaker, &SpeakerModel::timeAlignDelayChanged);
        value += 1;
        enterNumber(distance, value);
        EXPECT_EQ(distances.count(), c.distanceWrites ? 1 : 0);
        EXPECT_EQ(delays.count(), 0);
        enterNumber(delay, value / 10);
        EXPECT_EQ(delays.count(), c.delayWrites ? 1 : 0);
        // Asked again after the delay edit, so that a delay that also moved the distance would be
        // noticed.
        EXPECT_EQ(distances.count(), c.distanceWrites ? 1 : 0);
        if (c.delayWrites) {
            EXPECT_DOUBLE_EQ(speaker->timeAlignDelay(), value / 10);
        }
    }
}

TEST_F(TimeAlignWidgetTest, SwitchingModesNeverWritesAnEditTwice)
{
    SpeakerModel *speaker = enabled(DspModel::FrontLeftTweeter);
    TimeAlignWidget widget(speaker, 2);
    // Goes away from mode 2, back to it, and then sets it once more. A connection added at each
    // switch and not removed would make the single edit below raise more than one signal.
    widget.setMode(4);
    widget.setMode(2);
    widget.setMode(2);
    QSignalSpy distances(speaker, &SpeakerModel::timeAlignDistanceChanged);
    QSignalSpy delays(speaker, &SpeakerModel::timeAlignDelayChanged);
    enterNumber(widget.distanceSpinBox(), 123.4);
    EXPECT_EQ(distances.count(), 1);
    enterNumber(widget.delaySpinBox(), 2);
    EXPECT_EQ(delays.count(), 0);

    // The disabled delay box still shows the speaker's delay.
    speaker->setTimeAlignDelay(5.25);
    EXPECT_DOUBLE_EQ(widget.delaySpinBox()->value(), 5.25);
    // The one signal comes from the setter itself; a box that wrote the shown value back could add
    // to it.
    EXPECT_EQ(delays.count(), 1);

    widget.setMode(4);
    enterNumber(widget.delaySpinBox(), 3);
    enterNumber(widget.distanceSpinBox(), 50);
    // One signal from the setter above and one from typing 3. The distance box is now the disabled
    // one, so 50 goes nowhere and 123.4 stays.
    EXPECT_EQ(delays.count(), 2);
    EXPECT_EQ(distances.count(), 1);
    EXPECT_DOUBLE_EQ(speaker->timeAlignDistance(), 123.4);
}

TEST_F(TimeAlignWidgetTest, AUnitChangeRereadsTheConvertedDistanceWithoutWritingBack)
{
    useUnits(TimeAlignModel::Metric);
    SpeakerModel *speaker = enabled(DspModel::FrontLeftTweeter);
    speaker->setTimeAlignDistance(100);
    TimeAlignWidget widget(speaker, 3);
    QDoubleSpinBox *distance = widget.distanceSpinBox();
    // The device's furthest (655.35 cm, 258.01 in), to the box's tenth and
    // never beyond it.
    EXPECT_EQ(distance->maximum(), 655.3);
    EXPECT_EQ(distance->suffix(), QStringLiteral(" cm"));
    EXPECT_EQ(widget.delaySpinBox()->maximum(), 20);
    EXPECT_DOUBLE_EQ(distance->value(), 100);

    QSignalSpy distances(speaker, &SpeakerModel::timeAlignDistanceChanged);
    useUnits(TimeAlignModel::Imperial);
    // The conversion itself raises one signal. Writing the box's rounded number back would raise a
    // second and lose the digits the speaker keeps.
    EXPECT_EQ(distances.count(), 1);
    // 100 cm is 39.3701 in, which the box shows as 39.4 while the speaker keeps the fuller number.
    EXPECT_DOUBLE_EQ(distance->value(), 39.4);
    EXPECT_EQ(distance->suffix(), QStringLiteral(" in"));
    EXPECT_EQ(distance->maximum(), 258.0);
    EXPECT_NEAR(speaker->timeAlignDistance(), 39.3701, 1e-9);

    useUnits(TimeAlignModel::Metric);
    EXPECT_EQ(distances.count(), 2);
    EXPECT_EQ(distance->maximum(), 655.3);
    EXPECT_EQ(distance->suffix(), QStringLiteral(" cm"));
    // 39.3701 in converts back to 100 cm. Had the rounded 39.4 been stored, the box would now read
    // 100.1.
    EXPECT_DOUBLE_EQ(distance->value(), 100);
}

TEST_F(TimeAlignWidgetTest, RebindingLeavesThePreviousSpeakerAndNoSpeakerKeepsTheBoxes)
{
    SpeakerModel *first = enabled(DspModel::FrontLeftTweeter);
    SpeakerModel *second = enabled(DspModel::FrontRightTweeter);
    first->setTimeAlignDelay(1);
    second->setTimeAlignDelay(2);
    TimeAlignWidget widget(first, 3);
    EXPECT_EQ(widget.speaker(), first);
    EXPECT_DOUBLE_EQ(widget.delaySpinBox()->value(), 1);
    widget.setSpeaker(second);
    EXPECT_EQ(widget.property("speaker").value<SpeakerModel *>(), second);
    EXPECT_DOUBLE_EQ(widget.delaySpinBox()->value(), 2);
    first->setTimeAlignDelay(7);
    first->setTimeAlignDistance(70);
    EXPECT_DOUBLE_EQ(widget.delaySpinBox()->value(), 2);
    // The second speaker's distance was never set, so 0 shows that the 70 given to the first did
    // not get through.
    EXPECT_DOUBLE_EQ(widget.distanceSpinBox()->value(), 0);
    enterNumber(widget.delaySpinBox(), 3);
    EXPECT_DOUBLE_EQ(second->timeAlignDelay(), 3);
    EXPECT_DOUBLE_EQ(first->timeAlignDelay(), 7);

    // No speaker given and none current: the boxes keep what they show.
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    ASSERT_EQ(model->currentSpeaker(), nullptr);
    TimeAlignWidget unbound(nullptr, 3);
    EXPECT_EQ(unbound.speaker(), nullptr);
    enterNumber(unbound.distanceSpinBox(), 42);
    enterNumber(unbound.delaySpinBox(), 4);
    widget.setSpeaker(nullptr);
    EXPECT_DOUBLE_EQ(widget.delaySpinBox()->value(), 3);
    // With no speaker to reread from, a unit change leaves the typed 42 as it is, without
    // converting it.
    useUnits(TimeAlignModel::Metric);
    EXPECT_DOUBLE_EQ(unbound.distanceSpinBox()->value(), 42);
    // Binding replaces the typed 4 with the delay the speaker holds.
    unbound.setSpeaker(first);
    EXPECT_DOUBLE_EQ(unbound.delaySpinBox()->value(), 7);
}

TEST_F(TimeAlignWidgetTest, TheDelayFormFollowsTheCurrentSpeaker)
{
    SpeakerModel *left = enabled(DspModel::FrontLeftTweeter);
    SpeakerModel *right = enabled(DspModel::FrontRightTweeter);
    left->setTimeAlignDelay(3);
    right->setTimeAlignDelay(4);
    // The same speaker type has a separate object in profile 1, and its delay of 6 tells it apart
    // from the 4 in the current profile.
    model->speaker(DspModel::FrontRightTweeter, 1)->setTimeAlignDelay(6);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);

    TimeAlignDelayForm form;
    TimeAlignWidget *widget = form.widget();
    EXPECT_EQ(widget->mode(), 0);
    EXPECT_FALSE(widget->distanceSpinBox()->isVisibleTo(&form));
    EXPECT_TRUE(widget->delaySpinBox()->isVisibleTo(&form));
    EXPECT_DOUBLE_EQ(widget->delaySpinBox()->value(), 3);

    model->setCurrentSpeakerType(DspModel::FrontRightTweeter);
    EXPECT_DOUBLE_EQ(widget->delaySpinBox()->value(), 4);

    model->setProfile(1);
    EXPECT_EQ(widget->speaker(), model->speaker(DspModel::FrontRightTweeter, 1));
    EXPECT_DOUBLE_EQ(widget->delaySpinBox()->value(), 6);

    // A change the model does not announce is picked up by the next load.
    {
        const QSignalBlocker quiet(model);
        model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    }
    model->speaker(DspModel::FrontLeftTweeter, 1)->setTimeAlignDelay(8);
    // Still the right speaker's 6: with the signals blocked, the form does not know that the
    // current speaker has changed.
    EXPECT_DOUBLE_EQ(widget->delaySpinBox()->value(), 6);
    emit model->loaded();
    EXPECT_DOUBLE_EQ(widget->delaySpinBox()->value(), 8);
}

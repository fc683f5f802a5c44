// The per-profile models besides the speakers: master, upmix and time alignment.

#include "model_test.h"
#include "update_spy.h"

#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QSignalSpy>

#include <algorithm>
#include <functional>
#include <limits>

using namespace vndsp::model;

using MasterTest = ModelTest;
using UpmixTest = ModelTest;
using TimeAlignTest = ModelTest;

namespace {

using S = DspModel;
using TA = TimeAlignModel;

// Used for a stored distance that fails every ordered comparison, so a range check written the
// wrong way round would let it through.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Maps the types to channels 0, 1, 2 ... of the tune, so that time alignment
// sees them, and returns their speakers in profile 0.
std::vector<SpeakerModel *> mapped(DspModel *model, std::initializer_list<S::SpeakerType> types)
{
    std::vector<SpeakerModel *> out;
    int channel = 0;
    for (S::SpeakerType type : types) {
        // EXPECT and not ASSERT, since a fatal GoogleTest assertion returns without a value and so
        // does not compile in a function that returns the vector.
        EXPECT_TRUE(model->mapSpeaker(type, channel++, true));
        out.push_back(model->speaker(type, 0));
    }
    return out;
}

} // namespace

TEST_F(MasterTest, FreshMasterAndTune)
{
    MasterModel fresh(1);
    // Its list reset queued the flat total, which may mark the curve bit
    // before or after the constructor cleared the pending set.
    ASSERT_TRUE(settle());
    EXPECT_EQ(fresh.gainDb(), 0.0);
    EXPECT_EQ(fresh.equalizer()->listMode(), EqualizerPointListModel::MasterList);
    EXPECT_EQ(fresh.equalizer()->owner(), &fresh);
    EXPECT_EQ(fresh.equalizer()->count(), 0u);
    EXPECT_EQ(fresh.volumePoints()->count(), 0u);
    // The curve bit is masked out because its state depends on when the queued total ran; the
    // other bits must be clear either way.
    EXPECT_EQ(fresh.toSync() & ~MasterModel::SyncBins, 0u);

    // A fresh or reset tune has nothing unsaved.
    EXPECT_FALSE(model->isModified());
    // The two edits touch different kinds of model in different profiles, so the tune's flag has
    // to gather both, and the reset has to clear both.
    model->master(2)->equalizer()->addPoint(300, 2, 1, 1, EqualizerPointModel::Peaking, false);
    model->timeAlign(1)->setDistanceFurthest(50);
    EXPECT_TRUE(model->isModified());
    model->reset(false, true, false, false, true);
    EXPECT_FALSE(model->isModified());

    // The master's own reset leaves its cleared lists modified.
    model->master(0)->reset(false);
    EXPECT_TRUE(model->master(0)->isModified());
    model->master(0)->setModified(false);
    EXPECT_FALSE(model->master(0)->isModified());
}

// Follows two separate records through each setter: the pending sync bits (0x01 gain, 0x20 curve,
// 0x40 equalizer) and the modified flag. An update reads as model kind, bit mask, profile and a
// last field that is 0 here.
TEST_F(MasterTest, GainCurveAndEqualizerMarks)
{
    MasterModel *master = model->master(3);
    // The reset at start-up computed the empty list's curve and the master
    // total, which marked the equalizer and the curve bits.
    EXPECT_EQ(master->toSync(), 0x60u);
    // Clears both records left by start-up, so that the exact masks below come from this test's
    // own calls.
    master->syncReset();
    master->setModified(false);
    QSignalSpy gain(master, &MasterModel::gainDbChanged);
    QSignalSpy bins(master, &MasterModel::binsChanged);
    UpdateSpy updated(model);

    // A step of 1e-13 from 0 dB counts as no change. The upmix setters differ: they take a step of
    // that size as a change.
    master->setGainDb(1e-13);
    EXPECT_EQ(gain.count(), 0);
    master->setGainDb(-3);
    EXPECT_EQ(master->gainDb(), -3.0);
    EXPECT_EQ(gain.count(), 1);
    EXPECT_EQ(master->toSync(), 0x01u);
    EXPECT_TRUE(master->isModified());

    // Cleared again so that the check after setBins shows that a new curve, unlike a new gain,
    // leaves the master unmodified.
    master->setModified(false);
    EqualizerBins curve{};
    curve[3] = 1.5;
    master->setBins(curve, false);
    EXPECT_EQ(master->bins(), curve);
    EXPECT_EQ(bins.count(), 0);
    // The same curve again: the signal follows the second argument, not a comparison with the
    // stored curve.
    master->setBins(curve, true);
    EXPECT_EQ(bins.count(), 1);
    EXPECT_EQ(master->toSync(), 0x21u);
    EXPECT_FALSE(master->isModified());
    // The spy still holds the gain's update, and the two setBins calls add just one between them.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{2, 0x1, 3, 0}, {2, 0x20, 3, 0}}));

    // The list curve marks the equalizer bit directly; the total, computed
    // at once as well, the curve bit.
    master->syncReset();
    master->equalizer()->addPoint(1000, 4, 1, 1, EqualizerPointModel::Peaking, false);
    EXPECT_EQ(master->toSync(), 0x60u);

    master->setGainDb(2);
    master->syncAll();
    // The full mask, 0x01 | 0x20 | 0x40; copyFrom must leave the same one.
    EXPECT_EQ(master->toSync(), 0x61u);
}

TEST_F(MasterTest, VolumePoints)
{
    VolumePointListModel *list = model->master(0)->volumePoints();
    EXPECT_EQ(list->listTag(), "vol");
    EXPECT_EQ(list->itemTag(), "volpoint");
    QSignalSpy added(list, &AbstractPointListModel::pointAdded);
    for (int i = 0; i < 16; ++i)
        EXPECT_FALSE(list->addPoint(i, i * 0.5).expired()) << i;
    // The list holds 16 points. One more is refused with an expired pointer instead of an error,
    // so a caller has to check the result before using it.
    EXPECT_TRUE(list->addPoint(99, 1.0).expired());
    EXPECT_EQ(list->count(), 16u);
    EXPECT_EQ(added.count(), 0);

    VolumePointListModel source;
    source.addPoint(3, -10.0);
    source.addPoint(1, 2.5);
    source.addPoint(7, 0.25);
    // The copy replaces the 16 points instead of appending to them, and keeps the source's order
    // 3, 1, 7 without sorting by type.
    list->copyFrom(&source);
    ASSERT_EQ(list->count(), 3u);
    const struct
    {
        int type;
        double value;
    } expected[] = {{3, -10.0}, {1, 2.5}, {7, 0.25}};
    for (unsigned i = 0; i < 3; ++i) {
        // The list hands out weak pointers to the base point type, so the point is locked and cast
        // down to reach its type and value. A wrong type gives null, which the assertion stops on
        // before the point is used.
        auto point = std::dynamic_pointer_cast<VolumePointModel>(list->at(i).lock());
        ASSERT_TRUE(point);
        EXPECT_EQ(point->type(), expected[i].type);
        EXPECT_EQ(point->value(), expected[i].value);
        EXPECT_EQ(point->responseAt(i), 0.0);
    }
    // A copy that cleared the target before reading the source would lose all three points here.
    list->copyFrom(list);
    EXPECT_EQ(list->count(), 3u) << "copying a list onto itself keeps it";

    VolumePointListModel empty;
    list->copyFrom(&empty);
    EXPECT_EQ(list->count(), 0u);
}

TEST_F(MasterTest, CopyFromMarksEverythingEvenWhenEqual)
{
    MasterModel *source = model->master(0);
    MasterModel *target = model->master(1);
    // Without this the bits pending since start-up would already supply 0x60 of the expected mask.
    target->syncReset();
    UpdateSpy updated(model);
    target->copyFrom(source);
    EXPECT_EQ(target->toSync(), 0x61u);
    // Only the last update is compared, since copying the list may announce changes of its own
    // before the final one that carries the full mask.
    EXPECT_EQ(updates(updated).back(), (Update{2, 0x61, 1, 0}));

    source->setGainDb(-6);
    source->equalizer()->addPoint(120, 3, 1, 1, EqualizerPointModel::LowShelf, false);
    source->volumePoints()->addPoint(2, 0.5);
    EqualizerBins curve{};
    curve[0] = -2;
    source->setBins(curve, false);
    target->copyFrom(source);
    EXPECT_EQ(target->gainDb(), -6.0);
    EXPECT_EQ(target->equalizer()->count(), 1u);
    EXPECT_EQ(target->volumePoints()->count(), 1u);
    // The curve is copied too, but the total that the list copy queued may
    // replace it with the copied list's own, whenever the generator gets to it.
    ASSERT_TRUE(settle());
    EXPECT_TRUE(target->bins() == curve || target->bins() == target->equalizer()->bins());

    // Profile 2's list is empty, so the copy has to remove the low shelf taken over above.
    target->copyEqualizerFrom(model->master(2)->equalizer());
    EXPECT_EQ(target->equalizer()->count(), 0u);
}

TEST_F(UpmixTest, SettersCompareExactly)
{
    UpmixModel *upmix = model->upmix(2);
    EXPECT_FALSE(upmix->enabled());
    EXPECT_EQ(upmix->algorithm(), UpmixModel::Summing);
    EXPECT_EQ(upmix->lmsRate(), 0.08);
    EXPECT_EQ(upmix->adpRate(), 0.0);
    EXPECT_EQ(upmix->adpGamma(), 0.0);

    QSignalSpy rate(upmix, &UpmixModel::lmsRateChanged);
    UpdateSpy updated(model);
    upmix->setLmsRate(0.08);
    EXPECT_EQ(rate.count(), 0);
    // Differs from the stored rate by 1e-13, which a fuzzy comparison would drop.
    upmix->setLmsRate(0.0800000000001);
    EXPECT_EQ(rate.count(), 1);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{5, 0x4, 2, 0}}));

    // Each row pairs one setter with the single bit it may mark. The values differ from the
    // defaults, so the first call is a real change.
    const struct
    {
        const char *name;
        std::function<void()> set;
        uint32_t bit;
    } cases[] = {
        {"enabled", [upmix] { upmix->setEnabled(true); }, 0x01},
        {"algorithm", [upmix] { upmix->setAlgorithm(UpmixModel::LUX); }, 0x02},
        {"lmsRate", [upmix] { upmix->setLmsRate(0.5); }, 0x04},
        {"adpRate", [upmix] { upmix->setAdpRate(1e-300); }, 0x08},
        {"adpGamma", [upmix] { upmix->setAdpGamma(-0.25); }, 0x10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Bits and updates add up across calls, so both are cleared before each row; otherwise the
        // previous row's bit would show in this one.
        upmix->syncReset();
        updated.clear();
        c.set();
        // The repeated call must add no second update, as the value is now equal.
        c.set();
        EXPECT_EQ(upmix->toSync(), c.bit);
        EXPECT_EQ(updates(updated), (std::vector<Update>{{5, static_cast<int>(c.bit), 2, 0}}));
    }
    // Against the default of 0 even 1e-300 is a change, and it is stored unrounded.
    EXPECT_EQ(upmix->adpRate(), 1e-300);
    EXPECT_TRUE(upmix->isModified());

    // The copy marks everything and announces once, without change signals.
    UpmixModel *target = model->upmix(0);
    // Cleared first, so that the check below shows that the copy itself does not mark the target
    // modified.
    target->setModified(false);
    QSignalSpy enabled(target, &UpmixModel::enabledChanged);
    updated.clear();
    target->copyFrom(upmix);
    EXPECT_TRUE(target->enabled());
    EXPECT_EQ(target->algorithm(), UpmixModel::LUX);
    EXPECT_EQ(target->adpGamma(), -0.25);
    // All five setter bits together: 0x01 | 0x02 | 0x04 | 0x08 | 0x10.
    EXPECT_EQ(target->toSync(), 0x1Fu);
    EXPECT_EQ(enabled.count(), 0);
    EXPECT_FALSE(target->isModified());
    EXPECT_EQ(updates(updated), (std::vector<Update>{{5, 0x1F, 0, 0}}));

    QSignalSpy algorithm(upmix, &UpmixModel::algorithmChanged);
    // The last row left 0x10 pending and the model modified. The reset clears both and restores
    // the defaults without a signal, so whoever needs the values sent again has to call syncAll,
    // as below.
    upmix->reset();
    EXPECT_FALSE(upmix->enabled());
    EXPECT_EQ(upmix->algorithm(), UpmixModel::Summing);
    EXPECT_EQ(upmix->lmsRate(), 0.08);
    EXPECT_EQ(upmix->adpRate(), 0.0);
    EXPECT_EQ(upmix->toSync(), 0u);
    EXPECT_FALSE(upmix->isModified());
    EXPECT_EQ(algorithm.count(), 0);
    upmix->syncAll();
    EXPECT_EQ(upmix->toSync(), 0x1Fu);
}

TEST_F(TimeAlignTest, FreshModelAndSync)
{
    TimeAlignModel *ta = model->timeAlign(1);
    EXPECT_EQ(ta->distanceMeasurementSystem(), TA::Imperial);
    EXPECT_EQ(ta->unitName(), "in");
    // About 258.01 inches.
    EXPECT_EQ(ta->maxDistance(), 655.35 * 0.393701) << "655.35 cm, the device's furthest";
    EXPECT_EQ(ta->maxDelay(), 20.0);
    EXPECT_EQ(TA::convertDistance(10, TA::Metric, TA::Metric), 10.0);
    // This is 100 / 0.393701, not 100 x 2.54 = 254. Changing the factor shifts every converted
    // distance that these tests compare exactly.
    EXPECT_EQ(TA::convertDistance(100, TA::Imperial, TA::Metric), 253.99986284007406);

    // syncAll only ORs the closest-distance bit.
    ta->syncAll();
    EXPECT_EQ(ta->toSync(), 0x02u);
    ta->syncReset();
    // Marks 0x04, which syncAll must keep while adding its own 0x02, giving 0x06.
    ta->setDistanceFurthest(30);
    ta->syncAll();
    EXPECT_EQ(ta->toSync(), 0x06u);

    UpdateSpy updated(model);
    QSignalSpy units(ta, &TA::distanceMeasurementSystemChanged);
    ta->copyFrom(model->timeAlign(0));
    EXPECT_EQ(ta->distanceFurthest(), 0.0);
    // A copy marks the unit 0x01, the closest distance 0x02 and the furthest 0x04, but announces
    // them in a single update.
    EXPECT_EQ(ta->toSync(), 0x07u);
    EXPECT_EQ(updates(updated), (std::vector<Update>{{6, 0x7, 1, 0}}));
    EXPECT_EQ(units.count(), 0);
}

TEST_F(TimeAlignTest, UnitSwitchConvertsDistancesButNotDelays)
{
    const auto speakers = mapped(model, {S::FrontLeftTweeter});
    SpeakerModel *s = speakers[0];
    // Not mapped to a channel, so the unit switch must pass it by.
    SpeakerModel *notEnabled = model->speaker(S::FrontLeftMidrange, 0);
    s->setTimeAlignDistance(100);
    s->setTimeAlignDelay(3);
    notEnabled->setTimeAlignDistance(100);
    TimeAlignModel *ta = model->timeAlign(0);
    ta->setDistanceFurthest(100);
    // Drops the bit that setting the furthest distance marked, so the mask below belongs to the
    // unit switch alone.
    ta->syncReset();
    QSignalSpy units(ta, &TA::distanceMeasurementSystemChanged);
    UpdateSpy updated(model);

    ta->setDistanceMeasurementSystem(TA::Metric);
    EXPECT_EQ(s->timeAlignDistance(), 253.99986284007406);
    EXPECT_EQ(ta->distanceFurthest(), 253.99986284007406);
    EXPECT_EQ(s->timeAlignDelay(), 3.0);
    EXPECT_EQ(notEnabled->timeAlignDistance(), 100.0) << "only enabled speakers";
    EXPECT_EQ(ta->unitName(), "cm");
    EXPECT_EQ(ta->maxDistance(), 655.35) << "65535 hundredths, the device's furthest";
    EXPECT_EQ(units.count(), 1);
    // Unit 0x01 and furthest distance 0x04; the closest distance's 0x02 stays clear.
    EXPECT_EQ(ta->toSync(), 0x05u);
    // The unit itself is not announced; the converted distance is.
    EXPECT_EQ(updates(updated), (std::vector<Update>{{6, 0x4, 0, 0}}));

    ta->setDistanceMeasurementSystem(TA::Imperial);
    // Converting there and back must return exactly 100, so that switching units to and fro does
    // not make distances drift.
    EXPECT_EQ(s->timeAlignDistance(), 100.0);
    EXPECT_EQ(ta->distanceFurthest(), 100.0);
}

TEST_F(TimeAlignTest, MetricOptionConvertsEachProfileOnce)
{
    // With two profiles in use, profiles 2 and 3 must still convert their own
    // speakers, not the current profile's again.
    const auto speakers = mapped(model, {S::FrontLeftTweeter});
    SpeakerModel *unused = model->speaker(S::FrontLeftTweeter, 3);
    model->setProfileMax(2);
    speakers[0]->setTimeAlignDistance(100);
    unused->setTimeAlignDistance(10);
    model->setModelOption(DspModel::OptionMetricUnits, true);
    // A second conversion of the current profile would give about 645 here, and profile 3's
    // speaker would still read 10.
    EXPECT_EQ(speakers[0]->timeAlignDistance(), 253.99986284007406);
    EXPECT_EQ(unused->timeAlignDistance(), 10 * TA::CentimetresPerInch);
}

TEST_F(TimeAlignTest, DistancesToDelays)
{
    const auto speakers = mapped(model, {S::FrontLeftTweeter, S::FrontLeftMidrange, S::FrontLeftWoofer});
    TimeAlignModel *ta = model->timeAlign(0);
    ta->setDistanceMeasurementSystem(TA::Metric);
    speakers[0]->setTimeAlignDistance(100);
    speakers[0]->setTimeAlignIndividual(true);
    speakers[0]->setTimeAlignDelay(7);
    speakers[1]->setTimeAlignDistance(200);
    speakers[2]->setTimeAlignDistance(300);

    ta->updateDelays();
    EXPECT_EQ(ta->distanceClosest(), 100.0);
    EXPECT_EQ(ta->distanceFurthest(), 300.0);
    // Sound covers 34.3 cm per ms, so a speaker 100 cm nearer than the furthest one waits 100 /
    // 34.3 = 2.915 ms; the furthest waits 0.
    EXPECT_EQ(speakers[1]->timeAlignDelay(), 2.9154518950437316);
    EXPECT_EQ(speakers[2]->timeAlignDelay(), 0.0);
    // Its distance would give 200 / 34.3 = 5.83 ms. The hand-set delay is kept, yet its 100 cm
    // still counts as the closest distance.
    EXPECT_EQ(speakers[0]->timeAlignDelay(), 7.0) << "set by hand";

    ta->setDistanceFurthest(343);
    EXPECT_EQ(ta->delayForDistance(0), 10.0);
    // Beyond the furthest distance the formula would turn negative, (343 - 400) / 34.3, so the
    // delay is held at 0.
    EXPECT_EQ(ta->delayForDistance(400), 0.0);

    model->unmapAll(false);
    ta->updateDelays();
    // With nothing to compare, the closest distance stands at the maximum and the furthest at 0,
    // so closest exceeds furthest.
    EXPECT_EQ(ta->distanceClosest(), 655.35) << "no speakers";
    EXPECT_EQ(ta->distanceFurthest(), 0.0);
}

TEST_F(TimeAlignTest, DelaysToDistances)
{
    const auto speakers = mapped(model, {S::FrontLeftTweeter, S::FrontLeftMidrange, S::FrontLeftWoofer});
    TimeAlignModel *ta = model->timeAlign(0);
    // The factor is the double nearest to the device-independent product used by the model, not
    // 34.3, so the exact comparisons below expect 343.00000000000006.
    const double needed = 10 * 34.300000000000004;
    ASSERT_EQ(needed, 343.00000000000006);
    // The furthest distance is reset to min(maximum, closest + largest
    // delay x speed) only when forced without hand-set delays, or when it is
    // not consistent with the delays.
    const struct
    {
        // The unit of the row's distances. In the rows, 342.6 is kept against a needed 343 but
        // 342.4 is not; in inches 134.9 is kept against 135.04 but 134.8 is not. A closest
        // distance outside 0 to the maximum is clamped before it is used, so 900 gives 655.35 for
        // both.
        TA::DistanceMeasurementSystem system;
        double closest;
        double furthest;
        bool force;
        bool individual;
        double expectClosest;
        double expectFurthest;
    } cases[] = {
        {TA::Metric, 0, 0, false, false, 0, needed},
        {TA::Metric, 0, 400, false, false, 0, 400},
        {TA::Metric, 0, 400, true, false, 0, needed},
        {TA::Metric, 0, 400, true, true, 0, 400},
        {TA::Metric, 0, 342.6, false, false, 0, 342.6},
        {TA::Metric, 0, 342.4, false, false, 0, needed},
        {TA::Metric, 0, NaN, false, false, 0, needed},
        {TA::Metric, 0, 700, false, false, 0, needed},
        {TA::Metric, 100, 50, false, false, 100, 100 + needed},
        {TA::Metric, -20, 400, false, false, 0, 400},
        {TA::Metric, 900, 400, false, false, 655.35, 655.35},
        {TA::Imperial, 0, 134.9, false, false, 0, 134.9},
        {TA::Imperial, 0, 134.8, false, false, 0, 135.039443},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.system << " closest " << c.closest << " furthest " << c.furthest
                                        << (c.force ? " forced" : "") << (c.individual ? " individual" : ""));
        // Must come before the distances are set, because a switch converts the stored ones and
        // would alter the row's figures.
        ta->setDistanceMeasurementSystem(c.system);
        speakers[0]->setTimeAlignDelay(0);
        speakers[1]->setTimeAlignDelay(10);
        speakers[2]->setTimeAlignIndividual(c.individual);
        // The hand-set 15 ms would need 514.5 cm. The row expects 400 to stand, so such a delay
        // must not count towards the largest.
        speakers[2]->setTimeAlignDelay(c.individual ? 15 : 0);
        // A marker value: it survives when the delay is set by hand and is overwritten otherwise.
        speakers[2]->setTimeAlignDistance(33);
        ta->setDistanceClosest(c.closest);
        ta->setDistanceFurthest(c.furthest);

        ta->updateDistancesFromDelays(c.force);
        EXPECT_DOUBLE_EQ(ta->distanceClosest(), c.expectClosest);
        EXPECT_DOUBLE_EQ(ta->distanceFurthest(), c.expectFurthest);
        const double furthest = ta->distanceFurthest();
        EXPECT_DOUBLE_EQ(speakers[0]->timeAlignDistance(), std::clamp(furthest, 0.0, ta->maxDistance()));
        // With furthest at 400 the 10 ms speaker lands at 400 - 343 = 57 cm; with 342.6 the result
        // would be -0.4 and is held at 0.
        EXPECT_DOUBLE_EQ(speakers[1]->timeAlignDistance(),
                         std::clamp(furthest - 10 * ta->distancePerMs(), 0.0, ta->maxDistance()));
        EXPECT_EQ(speakers[2]->timeAlignDistance(), c.individual ? 33.0 : furthest);
    }

    // The exact figures of the first row, from zero distances (the setters
    // would take a value within 1e-12 of the stored one as unchanged).
    ta->setDistanceMeasurementSystem(TA::Metric);
    for (SpeakerModel *s : speakers)
        s->setTimeAlignDistance(0);
    ta->setDistanceClosest(0);
    ta->setDistanceFurthest(0);
    // Works on the delays left by the last row, 0, 10 and 0 ms, none of them set by hand.
    ta->updateDistancesFromDelays(false);
    EXPECT_EQ(ta->distanceFurthest(), 343.00000000000006);
    EXPECT_EQ(speakers[0]->timeAlignDistance(), 343.00000000000006);
    EXPECT_EQ(speakers[1]->timeAlignDistance(), 0.0);

    // With every delay set by hand the geometry stays.
    for (SpeakerModel *s : speakers)
        s->setTimeAlignIndividual(true);
    // Far below the 343 cm that 10 ms needs, so it would be replaced, even without force, if any
    // delay still counted.
    ta->setDistanceFurthest(5);
    ta->updateDistancesFromDelays(true);
    EXPECT_EQ(ta->distanceFurthest(), 5.0);
    EXPECT_EQ(speakers[0]->timeAlignDistance(), 343.00000000000006);
}

TEST_F(TimeAlignTest, ResetKeepsTheUnitsAndClearsTheSpeakers)
{
    const auto speakers = mapped(model, {S::LeftSurround, S::FrontLeftTweeter});
    // The surround starts with its delay marked as hand-set, so the full reset below has a flag to
    // clear.
    EXPECT_TRUE(speakers[0]->timeAlignIndividual());
    TimeAlignModel *ta = model->timeAlign(0);
    ta->setDistanceMeasurementSystem(TA::Metric);
    ta->setDistanceClosest(20);
    ta->setDistanceFurthest(200);
    speakers[1]->setTimeAlignDistance(50);
    speakers[1]->setTimeAlignDelay(4);

    ta->reset(false);
    EXPECT_EQ(ta->distanceFurthest(), 0.0);
    // This test did not set the 12 ms; reset(false) leaves the surround with it, while reset(true)
    // brings it to 0.
    EXPECT_EQ(speakers[0]->timeAlignDelay(), 12.0);

    ta->reset(true);
    EXPECT_EQ(ta->distanceMeasurementSystem(), TA::Metric);
    for (const SpeakerModel *s : speakers) {
        EXPECT_EQ(s->timeAlignDelay(), 0.0);
        EXPECT_EQ(s->timeAlignDistance(), 0.0);
        EXPECT_FALSE(s->timeAlignIndividual());
    }
}

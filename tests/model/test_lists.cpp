/*
 * Checks how a list of equalizer points turns its contents into curves and guards those contents.
 * Points go in through addPoint, whose weak handle locks to the new point, or is expired when the
 * list refuses it. The curves are read straight after list.addPoint, but after settle() where a
 * change queues the work. Some tests build a list on the stack, while those about limits, modes
 * and speaker totals take lists from the fixture's model. The flag that ends the adding, removing
 * and clearing calls decides whether signals go out.
 */
#include "model_fixtures.h"
#include "model_test.h"
#include "update_spy.h"

#include "model/abstract_model_p.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace vndsp::model;

using ListTest = ModelTest;

namespace {

// The list hands out weak handles to the abstract point type, so the handle is locked and then
// cast. An index past the end gives an expired handle and therefore a null result here. The
// returned pointer shares ownership, so a caller that stores it keeps the point alive after the
// list drops it.
std::shared_ptr<EqualizerPointModel> pointAt(const AbstractPointListModel &list, unsigned index)
{
    return std::dynamic_pointer_cast<EqualizerPointModel>(list.at(index).lock());
}

} // namespace

TEST_F(ListTest, ListCurvesEqualTheReferenceWalk)
{
    modeltest::checkListCurves(TONVALE_TEST_DATA_DIR);
}

TEST_F(ListTest, EmptyListIsFlat)
{
    EqualizerPointListModel list;
    // No point is added whose insertion would compute the curves, so the computation is requested
    // by hand; otherwise the loop would see just the initial contents.
    list.requestUpdate(true, true, true);
    for (int i = 0; i < GridSize; ++i) {
        EXPECT_EQ(list.datapoints()[i], 0.0);
        EXPECT_EQ(list.bins()[i], 0.0);
    }
}

// A point in the device curve is drawn as its bins play, read between
// them; a point that goes as a section is drawn as the section plays.
TEST_F(ListTest, OnePointListCurveIsWhatThePointPlays)
{
    EqualizerPointListModel list;
    QSignalSpy curve(&list, &EqualizerPointListModel::datapointsChanged);
    auto point = list.addPoint(1000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, true).lock();
    ASSERT_TRUE(point);
    // Compared exactly: a lone point's bins must come through the list without rounding. The drawn
    // curve is read between bins, hence the 0.05 dB tolerance on the next checks.
    EXPECT_EQ(list.bins(), point->binsResponse());
    EXPECT_NEAR(list.datapoints()[DspModel::logGridIndex(1000.0)], 6.0, 0.05);
    EXPECT_NEAR(list.datapoints()[0], 0.0, 0.05);
    // The number of recomputations is left open; what counts is that the last signal carries the
    // curve the list now holds.
    ASSERT_GE(curve.count(), 1);
    EXPECT_EQ(curve.last().at(0).value<EqualizerBins>(), list.datapoints());

    EqualizerPointListModel low;
    auto section = low.addPoint(200.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, true).lock();
    ASSERT_TRUE(section);
    // The same peak at 200 Hz instead of 1000 Hz counts as a biquad in this list's mode. That is
    // confirmed first, because only then must the curve follow the point's own response.
    ASSERT_TRUE(section->isBiquad(low.listMode()));
    for (int i = 0; i < GridSize; ++i)
        EXPECT_NEAR(low.datapoints()[i], section->responseAt(i), 1e-3) << i;
}

TEST_F(ListTest, ComputationSortsPointsByFrequency)
{
    EqualizerPointListModel list;
    for (double hz : {5000.0, 100.0, 1000.0})
        list.addPoint(hz, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // Added as 5000, 100, 1000 and read back as 100, 1000, 5000. Index 3 is one past the end and
    // must give an expired handle.
    EXPECT_EQ(pointAt(list, 0)->frequency(), 100.0);
    EXPECT_EQ(pointAt(list, 1)->frequency(), 1000.0);
    EXPECT_EQ(pointAt(list, 2)->frequency(), 5000.0);
    EXPECT_TRUE(list.at(3).expired());

    // Equal frequencies keep their adding order (stable sort).
    auto first = list.addPoint(200.0, 1.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    auto second = list.addPoint(200.0, 2.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    // The list now reads 100, 200, 200, 1000, 5000, so the equal pair sits at indices 1 and 2.
    // Pointers are compared, which tells the two points apart whatever their values.
    EXPECT_EQ(pointAt(list, 1), first);
    EXPECT_EQ(pointAt(list, 2), second);
}

TEST_F(ListTest, AllPassPointsNeverEnterTheListCurves)
{
    EqualizerPointListModel list;
    // Both all-pass points are given 6 dB on purpose: a magnitude that leaked into either curve
    // would show up as a value other than 0.
    list.addPoint(1000.0, 6.0, 1.0, 1.0, EqualizerPointModel::AllPass1, false);
    list.addPoint(3000.0, 6.0, 1.0, 1.0, EqualizerPointModel::AllPass2, false);
    for (int i = 0; i < GridSize; ++i) {
        EXPECT_EQ(list.datapoints()[i], 0.0);
        EXPECT_EQ(list.bins()[i], 0.0);
    }
}

TEST_F(ListTest, MasterListRefusesThe65thPoint)
{
    EqualizerPointListModel *list = model->master(0)->equalizer();
    ASSERT_EQ(list->listMode(), EqualizerPointListModel::MasterList);
    // Spreads 64 points from 30 Hz to 30 + 300 * 63 = 18930 Hz, so no two share a frequency and
    // the list is exactly full.
    for (int k = 0; k < 64; ++k)
        ASSERT_FALSE(
            list->addPoint(30.0 + 300.0 * k, 1.0, 1.0, 1.0, EqualizerPointModel::Peaking, true).expired());
    QSignalSpy added(list, &AbstractPointListModel::pointAdded);
    // A refusal shows in three ways: the handle is expired, no pointAdded goes out although
    // notification was asked for, and the count stays at 64.
    EXPECT_TRUE(list->addPoint(100.0, 1.0, 1.0, 1.0, EqualizerPointModel::Peaking, true).expired());
    EXPECT_EQ(added.count(), 0);
    EXPECT_EQ(list->count(), 64u);
}

TEST_F(ListTest, DeviceBiquadLimitDependsOnVersionAndCrossover)
{
    // After initialisation a tweeter has a high-pass at 24 dB per octave:
    // two biquad sections in biquad mode.
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, 0);
    // The model option, not a call on the list, moves the tweeter's list to DeviceBiquadList. The
    // mode and the section count are asserted before the limits, since both feed into them.
    model->setModelOption(DspModel::OptionBiquadEq, true);
    EqualizerPointListModel *list = tweeter->equalizer();
    ASSERT_EQ(list->listMode(), EqualizerPointListModel::DeviceBiquadList);
    ASSERT_EQ(tweeter->filterBiquadCount(), 2);

    // The versions sit on both sides of each step: from 205 to 206 the limit rises from 7 to 15,
    // and from 211 to 212 from 15 to 22.
    const struct
    {
        int version;
        unsigned limit;
    } cases[] = {{0, 7}, {205, 7}, {206, 15}, {210, 15}, {211, 15}, {212, 22}, {215, 22}};
    for (const auto &c : cases) {
        model->setVersion(c.version);
        EXPECT_EQ(list->maxPoints(), c.limit) << "version " << c.version;
    }

    model->setVersion(210);
    // Starts from an empty list so that exactly 15 points, at 50 to 1450 Hz, reach the limit for
    // version 210 and the next one is refused.
    list->clear(false);
    for (int k = 0; k < 15; ++k)
        ASSERT_FALSE(
            list->addPoint(50.0 + 100 * k, 2.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).expired());
    EXPECT_TRUE(list->addPoint(10000.0, 2.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).expired());
    EXPECT_EQ(list->count(), 15u);

    // Back in curve mode the limit is 64 again and the crossover at 5 kHz takes
    // no section.
    model->setModelOption(DspModel::OptionBiquadEq, false);
    EXPECT_EQ(list->maxPoints(), 64u);
    EXPECT_EQ(tweeter->filterBiquadCount(), 0);
}

TEST_F(ListTest, DeviceBiquadListComputesNoLinearCurveAndNoTotal)
{
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftMidrange, 0);
    EqualizerPointListModel *list = speaker->equalizer();
    list->setListMode(EqualizerPointListModel::DeviceBiquadList);
    UpdateSpy updates(model);
    list->addPoint(1000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // In this mode the drawn curve is still computed, while the linear bins keep their zeros.
    EXPECT_NE(list->datapoints(), EqualizerBins{});
    EXPECT_EQ(list->bins(), EqualizerBins{});
    // Only the speaker's own EQ mark, no speaker total announcement.
    for (const Update &u : ::updates(updates))
        EXPECT_NE(u.flags, static_cast<int>(SpeakerModel::SyncEq)) << "speaker total requested";
}

TEST_F(ListTest, RemoveClearAndSignals)
{
    EqualizerPointListModel list;
    QSignalSpy added(&list, &AbstractPointListModel::pointAdded);
    QSignalSpy removed(&list, &AbstractPointListModel::pointRemoved);
    auto a = list.addPoint(100.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, true);
    auto b = list.addPoint(1000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, true);
    list.addPoint(3000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    EXPECT_EQ(added.count(), 2);
    // Adding marked the list as modified. The mark is cleared here so that the later check proves
    // the removal sets it again.
    list.setModified(false);

    list.removePoint(b, true);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_TRUE(b.expired()); // the list held the only owning handle
    EXPECT_TRUE(list.isModified());
    EXPECT_EQ(list.count(), 2u);
    // The curve was recomputed without the removed point.
    EqualizerPointListModel without;
    without.addPoint(100.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    without.addPoint(3000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    // Exact equality with a list built from just the two remaining points: subtracting the removed
    // point's response from the old sum could leave rounding residue.
    EXPECT_EQ(list.datapoints(), without.datapoints());

    list.removePoint(b, true); // already gone: nothing
    EXPECT_EQ(removed.count(), 1);

    // Clearing without notification leaves the signal count at 1, yet it still empties the list
    // and flattens its curve.
    list.clear(false);
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.datapoints(), EqualizerBins{});
}

// Clearing takes each announced point from the front; a receiver that edits
// the list meanwhile must not make it drop a point unannounced.
TEST_F(ListTest, ClearAnnouncesEachPointOnceWhileAReceiverRemovesPoints)
{
    EqualizerPointListModel list;
    std::vector<EqualizerPointHandle> handles;
    std::vector<AbstractPointModel *> points;
    for (double hz : {100.0, 200.0, 300.0, 400.0}) {
        handles.push_back(list.addPoint(hz, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false));
        // These raw pointers serve for identity comparison alone. They dangle once the points are
        // gone and must not be dereferenced.
        points.push_back(handles.back().lock().get());
    }
    std::vector<AbstractPointModel *> announced;
    QObject::connect(&list, &AbstractPointListModel::pointRemoved, &list, [&](AbstractPointModel *point) {
        announced.push_back(point);
        // Acts on the first announcement only. Removing the point being announced must not
        // announce it twice; removing the 300 Hz point silently takes it out before its turn, so
        // the expected order is points 0, 1 and 3.
        if (announced.size() == 1) {
            list.removePoint(handles[0], false);
            list.removePoint(handles[2], false);
        }
    });
    // The list has to be empty before the scope ends: the vectors the receiver refers to are
    // destroyed before the list, whose destructor announces the points it still holds.
    list.clear(true);
    EXPECT_EQ(announced, (std::vector<AbstractPointModel *>{points[0], points[1], points[3]}));
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(std::all_of(handles.begin(), handles.end(), [](const auto &h) { return h.expired(); }));
}

TEST_F(ListTest, DestroyingAListAnnouncesEveryPoint)
{
    // Held by pointer so that the destructor runs while the spy is still there to count. The
    // points were added silently, but their removal is announced all the same.
    auto list = std::make_unique<EqualizerPointListModel>();
    list->addPoint(100.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    list->addPoint(200.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    QSignalSpy removed(list.get(), &AbstractPointListModel::pointRemoved);
    list.reset();
    EXPECT_EQ(removed.count(), 2);
}

TEST_F(ListTest, ModifiedCoversThePoints)
{
    EqualizerPointListModel list;
    auto point = list.addPoint(100.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    list.setModified(false);
    EXPECT_FALSE(list.isModified());
    // Changes the point behind the list's back. The list must report itself modified through the
    // point, and clearing the list's mark must reach the point too.
    point->setMagnitude(3.0);
    EXPECT_TRUE(list.isModified());
    list.setModified(false);
    EXPECT_FALSE(point->isModified());
    EXPECT_TRUE(settle()) << "the queued curves ran while the list lived";
}

TEST_F(ListTest, CopyFromReplacesThePoints)
{
    EqualizerPointListModel source;
    source.addPoint(100.0, 6.0, 0.5, 2.0, EqualizerPointModel::LowShelf, false);
    source.addPoint(2000.0, -3.0, 1.0, 1.0, EqualizerPointModel::AllPass2, false);
    EqualizerPointListModel target;
    target.addPoint(50.0, 1.0, 1.0, 1.0, EqualizerPointModel::Peaking, false);
    QSignalSpy loaded(&target, &AbstractPointListModel::loaded);
    QSignalSpy added(&target, &AbstractPointListModel::pointAdded);

    target.copyFrom(&source);
    ASSERT_EQ(target.count(), 2u);
    // A copy is reported as one loaded signal instead of a pointAdded for each point, and it
    // leaves the target unmodified.
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(added.count(), 0);
    EXPECT_FALSE(target.isModified());
    auto copy = pointAt(target, 0);
    EXPECT_EQ(copy->frequency(), 100.0);
    EXPECT_EQ(copy->magnitude(), 6.0);
    EXPECT_EQ(copy->qLeft(), 0.5);
    EXPECT_EQ(copy->qRight(), 2.0);
    EXPECT_EQ(copy->pointType(), EqualizerPointModel::LowShelf);
    // The target must own new points; a shared one would let an edit in one list change the other.
    EXPECT_NE(copy, pointAt(source, 0));
    ASSERT_TRUE(settle());
    EXPECT_EQ(target.datapoints(), source.datapoints());

    // Copying a list onto itself keeps its points.
    target.copyFrom(&target);
    // Emptying the target before reading the source would leave nothing to copy here, as both are
    // the same object.
    EXPECT_EQ(target.count(), 2u);
    ASSERT_TRUE(settle());
    EXPECT_EQ(target.datapoints(), source.datapoints());
}

TEST_F(ListTest, OnlyEqualizerPointsEnterAnEqualizerList)
{
    // A complete point type with a flat response that is not an EqualizerPointModel, so its type
    // is the one ground for refusing it.
    class OtherPoint : public AbstractPointModel
    {
    public:
        OtherPoint()
            : AbstractPointModel(std::make_unique<vndsp::model::AbstractModelPrivate>(), nullptr)
        {}
        void computeResponse() override {}
        double responseAt(int) const override { return 0; }
    };
    EqualizerPointListModel list;
    EXPECT_FALSE(list.addPoint(std::make_shared<OtherPoint>(), true));
    EXPECT_EQ(list.count(), 0u);
}

// A total is held to the device curve's range once, whatever its parts.
TEST(EqualizerBinsAdd, SumsAreHeldToTheDeviceCurve)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Infinities of opposite sign give NaN, which is held to -96, and 1e308 + 1e308 overflows to
    // infinity, held to 9. The pair 12 and -6 shows that the sum is limited, not the parts: the
    // result is 6, where limiting 12 to 9 first would give 3.
    const struct
    {
        double a;
        double b;
        double sum;
    } cases[] = {{-inf, 3, -96}, {inf, -inf, -96}, {inf, 1, 9},        {1e308, 1e308, 9}, {nan, 0, -96},
                 {200, 100, 9},  {-300, -1, -96},  {1.5, -0.25, 1.25}, {12, -6, 6},       {-90, -10, -96}};
    for (const auto &c : cases) {
        EqualizerBins a;
        EqualizerBins b;
        a.fill(c.a);
        b.fill(c.b);
        const EqualizerBins sum = EqualizerBinsModel::heldSum(a, b);
        EXPECT_EQ(sum.front(), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(sum.back(), c.sum) << c.a << " + " << c.b;
    }
}

// A high-pass point (no response: -inf) at 1 kHz and a peak at 4 kHz in a
// curve-mode speaker list. The blend past the peak's index once weighted the
// -inf neighbour below zero, which made +inf and +128 dB on the device.
TEST_F(ListTest, HighPassBesideAPeakBlendsToFiniteValues)
{
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, 0);
    const EqualizerPointListModel *list = speaker->equalizer();
    ASSERT_EQ(list->listMode(), EqualizerPointListModel::SpeakerList);
    speaker->addEqualizerPoint(1000.0, 0.0, 0.7, 0.7, EqualizerPointModel::HighPass);
    // Locked at once because the loop below compares the bins with this point's own response.
    const auto peak = speaker->addEqualizerPoint(4000.0, 6.0, 1.0, 1.0, EqualizerPointModel::Peaking).lock();
    ASSERT_TRUE(peak);
    ASSERT_TRUE(settle());

    // The curve drawn reads these bins, held to the device curve's range.
    for (const double db : list->datapoints()) {
        EXPECT_GE(db, EqualizerBinsModel::DeviceCurveMinDb);
        EXPECT_LE(db, 6.0 + 1e-9);
    }
    const struct
    {
        const char *grid;
        EqualizerBins curve;
        int peakIndex;
        double (EqualizerPointModel::*own)(int) const;
    } grids[] = {
        {"linear", list->bins(), DspModel::linearGridIndex(4000.0), &EqualizerPointModel::binsResponseAt},
    };
    for (const auto &g : grids) {
        SCOPED_TRACE(g.grid);
        // Nothing passes the high pass until the weight reaches the peak,
        // from there on the peak's own response stands.
        for (int i = 0; i < GridSize; ++i) {
            ASSERT_TRUE(std::isfinite(g.curve[i])) << i;
            // With the peak at index n, bins 0 to n - 2 hold -128 and bins from n - 1 on must
            // equal the peak's response exactly.
            if (i < g.peakIndex - 1)
                EXPECT_EQ(g.curve[i], -128.0) << i;
            else
                EXPECT_EQ(g.curve[i], (peak.get()->*g.own)(i)) << i;
        }
    }
    // The speaker's total, as the device gets it: no bin above the peak.
    const EqualizerBins total = speaker->bins();
    // The bound of 6.5 leaves half a decibel above the 6 dB peak.
    for (int i = 0; i < GridSize; ++i) {
        EXPECT_TRUE(std::isfinite(total[i])) << i;
        EXPECT_LT(total[i], 6.5) << i;
    }
}

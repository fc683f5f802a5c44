// Opening the largest tune: every list's curve and every owner's total are
// computed once its points are read, so that what a caller sees when load
// returns is what the model held when the tune was saved, and a list read
// empty ends with 0 dB curves instead of keeping those of its old points.

#include "tune_file_fixture.h"

#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QSignalSpy>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace vndsp::model;
using tunetest::Form;

namespace {

void fill(EqualizerPointListModel *list, int seed)
{
    for (int k = 0; k < 64; ++k)
        list->addPoint(20.0 * std::pow(1.113, k), -12.0 + ((k + seed) % 25), 0.5 + (k % 7) * 0.25,
                       0.5 + (k % 5) * 0.25, EqualizerPointModel::Peaking, false);
}

// Four profiles of 31 mapped speakers and a master, every equalizer full.
void buildLargestTune(DspModel *model)
{
    model->setVersion(212);
    model->setName("Largest tune");
    for (int t = DspModel::FrontLeftTweeter; t <= DspModel::RearRightMidwoofer; ++t)
        model->mapSpeaker(static_cast<DspModel::SpeakerType>(t), t - 1, false);
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        fill(model->master(p)->equalizer(), p);
        for (SpeakerModel *speaker : model->speakers(p))
            fill(speaker->equalizer(), speaker->speakerType() + p);
    }
}

// Every list curve on both grids and every speaker and master total.
std::vector<EqualizerBins> allCurves(const DspModel *model)
{
    std::vector<EqualizerBins> curves;
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        const MasterModel *master = model->master(p);
        curves.push_back(master->equalizer()->datapoints());
        curves.push_back(master->equalizer()->bins());
        curves.push_back(master->bins());
        for (const SpeakerModel *speaker : model->speakers(p)) {
            curves.push_back(speaker->equalizer()->datapoints());
            curves.push_back(speaker->equalizer()->bins());
            curves.push_back(speaker->bins());
        }
    }
    return curves;
}

// Every point curve, list curve and owner total, synchronously.
void recomputeAll(DspModel *model)
{
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        std::vector<EqualizerPointListModel *> lists{model->master(p)->equalizer()};
        for (SpeakerModel *speaker : model->speakers(p))
            lists.push_back(speaker->equalizer());
        for (EqualizerPointListModel *list : lists) {
            for (const SharedPoint &point : list->points())
                static_cast<EqualizerPointModel *>(point.get())->computeResponse();
            list->requestUpdate(true, true, false);
        }
    }
}

// The curves as they are against the same curves computed again from
// scratch, curve by curve; returns the curves as they were.
std::vector<EqualizerBins> expectCurvesAsRecomputed(DspModel *model)
{
    const std::vector<EqualizerBins> found = allCurves(model);
    recomputeAll(model);
    const std::vector<EqualizerBins> recomputed = allCurves(model);
    EXPECT_EQ(found.size(), recomputed.size());
    for (size_t n = 0; n < std::min(found.size(), recomputed.size()); ++n)
        EXPECT_TRUE(found[n] == recomputed[n]) << "curve " << n;
    return found;
}

// What a speaker's crossover computation leaves: its curves on both grids,
// its biquad, its corner gains and its total.
struct CrossoverState
{
    EqualizerBins datapoints;
    EqualizerBins bins;
    std::array<float, 5> biquad;
    double loAttenuation;
    double hiAttenuation;
    EqualizerBins total;
    bool operator==(const CrossoverState &) const = default;
};

std::vector<CrossoverState> crossovers(const DspModel *model)
{
    std::vector<CrossoverState> states;
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        for (const SpeakerModel *speaker : model->speakers(p)) {
            const Biquad q = speaker->iirBiquad();
            states.push_back({speaker->crossoverFilterDatapoints(),
                              speaker->crossoverFilterBins(),
                              {q.b0, q.b1, q.b2, q.a1, q.a2},
                              speaker->loPAttenuation(),
                              speaker->hiPAttenuation(),
                              speaker->bins()});
        }
    }
    return states;
}

class TuneLoad : public TuneFileTest, public ::testing::WithParamInterface<Form>
{
protected:
    int format() const { return static_cast<int>(GetParam()); }
};

} // namespace

// The curves seen when load returns are those of the points it read,
// computed afresh here on the test's thread; the JSON form keeps every digit,
// so there they are also the curves the tune was saved with.
TEST_P(TuneLoad, TheLargestTuneLoadsWithTheCurvesOfItsPoints)
{
    buildLargestTune(model);
    ASSERT_TRUE(settle());
    const std::string expected = tunetest::describe(model, GetParam());
    const std::vector<EqualizerBins> savedCurves = allCurves(model);
    const QString file = path("largest.rax");
    ASSERT_TRUE(model->saveAs(file, true, format()));

    freshModel();
    QSignalSpy loaded(model, &DspModel::loaded);
    ASSERT_EQ(model->load(file, format(), false), 0);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(tunetest::describe(model, GetParam()), expected);
    const std::vector<EqualizerBins> loadedCurves = expectCurvesAsRecomputed(model);
    if (GetParam() == Form::Json) {
        EXPECT_TRUE(loadedCurves == savedCurves);
    }
}

// A load that starts while the generator still computes edits of the tune
// before it: the edited points go with the load's reset while their requests
// wait, and the new points' curves are computed beside the reading. What load
// returns with is still exactly the curves of the points read.
TEST_P(TuneLoad, ALoadBehindQueuedEditsEndsWithTheCurvesOfItsPoints)
{
    buildLargestTune(model);
    ASSERT_TRUE(settle());
    const QString file = path("largest.rax");
    ASSERT_TRUE(model->saveAs(file, true, format()));
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        for (SpeakerModel *speaker : model->speakers(p)) {
            for (unsigned k = 0; k < speaker->equalizer()->count(); k += 16) {
                auto point =
                    std::static_pointer_cast<EqualizerPointModel>(speaker->equalizer()->at(k).lock());
                point->setMagnitude(point->magnitude() + 1.5);
            }
        }
    }
    ASSERT_EQ(model->load(file, format(), false), 0);
    expectCurvesAsRecomputed(model);
}

// The crossovers seen when load returns are those of the filters read, also
// where the model held other filters before and where the tune's filters
// are the defaults that the load's reset starts from.
TEST_P(TuneLoad, CrossoversAreThoseOfTheFiltersRead)
{
    tunetest::buildTune(model);
    ASSERT_TRUE(settle());
    const QString file = path("crossovers.rax");
    ASSERT_TRUE(model->saveAs(file, true, format()));
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        for (SpeakerModel *speaker : model->speakers(p))
            speaker->setFilter(SpeakerModel::LowPass, SpeakerModel::Chebyshev, 300 + 10 * p, 40, 36, 36);
    }
    ASSERT_TRUE(settle());

    ASSERT_EQ(model->load(file, format(), false), 0);
    const std::vector<CrossoverState> loaded = crossovers(model);
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        for (SpeakerModel *speaker : model->speakers(p))
            speaker->requestCrossover(true, false);
    }
    const std::vector<CrossoverState> recomputed = crossovers(model);
    ASSERT_EQ(loaded.size(), recomputed.size());
    for (size_t n = 0; n < loaded.size(); ++n)
        EXPECT_TRUE(loaded[n] == recomputed[n]) << "speaker " << n;
}

// The list held points before the load; the tune has none for it.
TEST_P(TuneLoad, AListReadEmptyEndsWithFlatCurves)
{
    buildLargestTune(model);
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, 1);
    speaker->equalizer()->clear(false);
    ASSERT_TRUE(settle());
    const EqualizerBins savedTotal = speaker->bins();
    const QString file = path("empty-eq.rax");
    ASSERT_TRUE(model->saveAs(file, true, format()));
    fill(speaker->equalizer(), 3);
    ASSERT_TRUE(settle());
    ASSERT_FALSE(speaker->bins() == savedTotal);

    QSignalSpy loaded(model, &DspModel::loaded);
    ASSERT_EQ(model->load(file, format(), false), 0);
    EXPECT_EQ(loaded.count(), 1);
    EXPECT_EQ(speaker->equalizer()->count(), 0u);
    EXPECT_TRUE(speaker->equalizer()->datapoints() == EqualizerBins{});
    EXPECT_TRUE(speaker->equalizer()->bins() == EqualizerBins{});
    EXPECT_TRUE(speaker->bins() == savedTotal);
}

// The points of a tune with different values, bit for bit: each such set
// of values has its own curves, shared by its points.
size_t distinctPointValues(const DspModel *model)
{
    std::set<std::array<uint64_t, 5>> values;
    const auto add = [&](const EqualizerPointListModel *list) {
        for (const SharedPoint &shared : list->points()) {
            const auto *point = static_cast<const EqualizerPointModel *>(shared.get());
            values.insert({uint64_t(point->pointType()), std::bit_cast<uint64_t>(point->frequency()),
                           std::bit_cast<uint64_t>(point->magnitude()),
                           std::bit_cast<uint64_t>(point->qLeft()),
                           std::bit_cast<uint64_t>(point->qRight())});
        }
    };
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        add(model->master(p)->equalizer());
        for (const SpeakerModel *speaker : model->speakers(p))
            add(speaker->equalizer());
    }
    return values.size();
}

// The curves of a tune's points are made once, in the shared curves' blocks,
// even when the generator reaches the requests the load's reset queued (one
// per cleared list) only after the lists were read and the helpers made their
// points' curves: those requests take the helpers' curves over. Computed
// again there, a largest tune's curves existed twice over, the blocks ran out
// and the rest came from the heap one by one, 40 MB and more that the
// allocator kept.
TEST_P(TuneLoad, ALateResetRequestTakesOverTheCurvesMadeForItsList)
{
    buildLargestTune(model);
    ASSERT_TRUE(settle());
    const QString file = path("largest.rax");
    ASSERT_TRUE(model->saveAs(file, true, format()));
    // One list left empty, so that the generator can be held in its curve
    // while holding none of the old tune's points.
    EqualizerPointListModel *held = model->master(0)->equalizer();
    held->clear(false);
    ASSERT_TRUE(settle());
    ASSERT_EQ(EqualizerPointModel::sharedCurveFigures().beyondBlocks, 0u);
    const size_t tuneCurves = distinctPointValues(model);
    ASSERT_EQ(EqualizerPointModel::sharedCurveFigures().lent, tuneCurves);

    // The generator is held in the held list's curve until the helpers have
    // made the curves of every list the load reads, as a busy machine may
    // hold it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> armed = true;
    QObject::connect(
        held, &EqualizerPointListModel::datapointsChanged, held,
        [&] {
            if (!armed.exchange(false))
                return;
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
        },
        Qt::DirectConnection);
    std::atomic<bool> prepared = false;
    std::thread releaser([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (EqualizerPointModel::sharedCurveFigures().lent < tuneCurves &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        prepared = EqualizerPointModel::sharedCurveFigures().lent >= tuneCurves;
        std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    });
    model->requestListResponse(held, 0, true);
    const int result = model->load(file, format(), false);
    releaser.join();
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(prepared) << "the helpers made the tune's curves while the generator was held";

    const EqualizerPointModel::SharedCurveFigures store = EqualizerPointModel::sharedCurveFigures();
    EXPECT_EQ(store.beyondBlocks, 0u) << "curves made beyond the store's blocks";
    EXPECT_EQ(store.lent, distinctPointValues(model)) << "one set of curves for each set of point values";
    EXPECT_EQ(held->count(), 64u);
    expectCurvesAsRecomputed(model);
}

INSTANTIATE_TEST_SUITE_P(BothForms, TuneLoad, ::testing::Values(Form::Xml, Form::Json),
                         [](const auto &info) { return info.param == Form::Xml ? "Xml" : "Json"; });

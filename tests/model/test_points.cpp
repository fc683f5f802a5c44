#include "model_fixtures.h"
#include "model_test.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <QSignalSpy>

#include <cmath>
#include <memory>

using namespace vndsp::model;

using PointTest = ModelTest;

TEST_F(PointTest, ResponsesEqualTheFormulaAndFreqz)
{
    modeltest::checkPointResponses(TONVALE_TEST_DATA_DIR);
}

TEST_F(PointTest, HighPassAndLowPassPointsHaveNoResponse)
{
    for (auto type : {EqualizerPointModel::HighPass, EqualizerPointModel::LowPass}) {
        auto point = std::make_shared<EqualizerPointModel>(nullptr, 1000.0, 6.0, 1.0, 1.0, type);
        point->computeResponse();
        for (int i = 0; i < GridSize; ++i) {
            EXPECT_TRUE(std::isinf(point->responseAt(i)) && point->responseAt(i) < 0) << i;
            EXPECT_TRUE(std::isinf(point->binsResponseAt(i)) && point->binsResponseAt(i) < 0) << i;
        }
        const Biquad b = point->biquad();
        EXPECT_EQ(b.b0, 0.0f);
        EXPECT_EQ(b.b1, 0.0f);
        EXPECT_EQ(b.b2, 0.0f);
        EXPECT_EQ(b.a1, 0.0f);
        EXPECT_EQ(b.a2, 0.0f);
    }
}

TEST_F(PointTest, CutBelow500HzKeepsItsDeepestEvaluation)
{
    // A narrow cut 22.5 Hz above the 187.5 Hz bin: one of the bin's seven
    // evaluations (210.9 Hz) lands in the notch, and the deepest one is kept.
    auto point =
        std::make_shared<EqualizerPointModel>(nullptr, 210.0, -12.0, 8.0, 8.0, EqualizerPointModel::Peaking);
    point->computeResponse();
    EXPECT_LT(point->binsResponseAt(4), -11.9);
    // Above 500 Hz a bin is its own frequency's value, far from the notch.
    EXPECT_GT(point->binsResponseAt(11), -0.5);
}

TEST_F(PointTest, IsBiquadByTypeAndListMode)
{
    const struct
    {
        EqualizerPointModel::PointType type;
        double hz;
        bool mode0;
        bool mode1;
        bool mode2;
    } cases[] = {
        {EqualizerPointModel::Peaking, 400, false, true, true},
        {EqualizerPointModel::Peaking, 600, false, false, true},
        {EqualizerPointModel::LowShelf, 499.9, false, true, true},
        {EqualizerPointModel::HighShelf, 500, false, false, true},
        {EqualizerPointModel::AllPass1, 5000, true, true, true},
        {EqualizerPointModel::AllPass2, 100, true, true, true},
        {EqualizerPointModel::HighPass, 100, false, false, true},
        {EqualizerPointModel::LowPass, 100, false, false, true},
    };
    for (const auto &c : cases) {
        EqualizerPointModel point(nullptr, c.hz, 0, 1, 1, c.type);
        EXPECT_EQ(point.isBiquad(0), c.mode0) << c.type << " at " << c.hz;
        EXPECT_EQ(point.isBiquad(1), c.mode1) << c.type << " at " << c.hz;
        EXPECT_EQ(point.isBiquad(2), c.mode2) << c.type << " at " << c.hz;
    }
}

TEST_F(PointTest, SetterComparisons)
{
    EqualizerPointListModel list;
    auto point = list.addPoint(1000.0, 0.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    ASSERT_TRUE(point);
    point->setModified(false);
    QSignalSpy frequency(point.get(), &EqualizerPointModel::frequencyChanged);
    QSignalSpy magnitude(point.get(), &EqualizerPointModel::magnitudeChanged);
    QSignalSpy qLeft(point.get(), &EqualizerPointModel::qLeftChanged);
    QSignalSpy curve(&list, &EqualizerPointListModel::datapointsChanged);

    // Fuzzy without offset for the frequency and the qualities, with offset
    // for the magnitude: these are no changes.
    point->setFrequency(1000.0 * (1 + 1e-13));
    point->setMagnitude(1e-13);
    point->setQLeft(1.0 + 1e-13);
    EXPECT_EQ(frequency.count() + magnitude.count() + qLeft.count() + curve.count(), 0);
    EXPECT_FALSE(point->isModified());
    EXPECT_EQ(point->frequency(), 1000.0);
    EXPECT_EQ(point->magnitude(), 0.0);

    // A frequency is held to what the device plays stably: 0 and a tiny
    // value next to it are both the lowest frequency, one change.
    point->setFrequency(0.0);
    point->setFrequency(1e-13);
    EXPECT_EQ(frequency.count(), 1);
    EXPECT_EQ(point->frequency(), EqualizerPointModel::MinFrequencyHz);
    point->setFrequency(1000.0);

    point->setMagnitude(6.0);
    ASSERT_EQ(magnitude.count(), 1);
    EXPECT_EQ(magnitude.at(0).at(0).toDouble(), 6.0);
    EXPECT_TRUE(point->isModified());
    // The point's curve and the list curve were queued by the edit.
    ASSERT_TRUE(settle());
    EXPECT_NEAR(point->responseAt(DspModel::logGridIndex(1000.0)), 6.0, 0.1);
    EXPECT_GE(curve.count(), 1);
    EXPECT_EQ(list.bins(), point->binsResponse());
    EXPECT_NEAR(list.datapoints()[DspModel::logGridIndex(1000.0)], 6.0, 0.1);
}

TEST_F(PointTest, PairedPointFollowsEdits)
{
    EqualizerPointListModel a;
    EqualizerPointListModel b;
    auto p = a.addPoint(500.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    auto q = b.addPoint(500.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    p->setPairedPoint(q);
    q->setPairedPoint(p);
    QSignalSpy twinFrequency(q.get(), &EqualizerPointModel::frequencyChanged);

    p->setFrequency(800.0);
    p->setQRight(3.0);
    p->setQLeftRightMirror(true);
    EXPECT_EQ(q->frequency(), 800.0);
    EXPECT_EQ(q->qRight(), 3.0);
    EXPECT_TRUE(q->qLeftRightMirror());
    EXPECT_EQ(twinFrequency.count(), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(b.bins(), q->binsResponse());

    // Neither Q is copied into the other by the model itself.
    EXPECT_EQ(p->qLeft(), 1.0);

    // A twin that is gone is simply not reached.
    b.clear(false);
    q.reset();
    EXPECT_TRUE(p->pairedPoint().expired());
    p->setMagnitude(-2.0);
    EXPECT_EQ(p->magnitude(), -2.0);
    EXPECT_TRUE(settle()) << "the queued curves of list a ran while it lived";
}

TEST_F(PointTest, PointOutlivingItsListStaysUsable)
{
    std::shared_ptr<EqualizerPointModel> point;
    {
        EqualizerPointListModel list;
        point = list.addPoint(1000.0, 3.0, 1.0, 1.0, EqualizerPointModel::Peaking, false).lock();
    }
    point->setFrequency(2000.0);
    EXPECT_EQ(point->frequency(), 2000.0);
    ASSERT_TRUE(settle());
    EXPECT_NEAR(point->responseAt(DspModel::logGridIndex(2000.0)), 3.0, 0.1);
}

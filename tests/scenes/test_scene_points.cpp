/*
 * Moves equalizer points and crossover handles on a scene and checks both where they come to rest
 * and what the speaker receives. A move is limited or refused where the model's ranges demand it,
 * and otherwise converted to hertz and decibels and written to the model. Updates from the model
 * go the other way and must not be written back. The scene is laid out with onResize() before
 * points are looked up or handles created, since positions depend on the plot's size.
 */
#include "scene_test_support.h"

// The model tests' recorder of modelUpdated, which also sees the generator's thread.
#include "../model/update_spy.h"

#include <QSignalSpy>

#include <cmath>

using ScenePoints = SceneTest;

TEST_F(ScenePoints, ADragBeyondThePlotClampsThePointAndWritesTheClampedPosition)
{
    for (double gain : {0.0, 3.0}) {
        SpeakerModel *speaker = useSpeaker();
        speaker->equalizer()->clear(true);
        speaker->addEqualizerPoint(1000, 0, 3, 3, EqualizerPointModel::Peaking);
        ASSERT_TRUE(settle());
        EqualizerScene scene(1);
        scene.setGainDb(gain);
        scene.onResize();
        SceneView view(&scene);
        EqualizerScenePoint *point = eqPoints(scene).front();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));
        UpdateSpy updates(model, UpdateSpy::AllThreads);

        const QPoint from = view.toViewport(point->pos());
        const QPoint to = view.toViewport(QPointF(516, 146));
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, from);
        QTest::mouseMove(view.viewport(), (from + to) / 2);
        QTest::mouseMove(view.viewport(), to);
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, to);

        // The plot's right edge lies beyond the highest frequency a point
        // holds: the point is held there.
        EXPECT_EQ(point->pos().y(), 128) << gain;
        EXPECT_EQ(point->frequency(), EqualizerPointModel::MaxFrequencyHz) << gain;
        // The bottom of the plot stands for a level of -27 dB, and the level is magnitude plus
        // gain: at gain 3 the stored magnitude is -27 - 3 = -30.
        EXPECT_NEAR(point->magnitude(), -27 - gain, 1e-9) << gain;
        ASSERT_TRUE(settle());
        bool synced = false;
        for (const Update &u : updates.seen())
            synced |= u.type == vndsp::model::AbstractModel::UpdateSpeaker &&
                      (u.flags & SpeakerModel::SyncEq) && u.speaker == DspModel::FrontLeftMidrange;
        EXPECT_TRUE(synced) << gain;

        // Setting the magnitude re-places the point without a second write.
        auto pointModel = point->pointModel().lock();
        ASSERT_TRUE(pointModel);
        QSignalSpy magnitudeChanged(pointModel.get(), &EqualizerPointModel::magnitudeChanged);
        point->setMagnitude(-6);
        EXPECT_EQ(magnitudeChanged.count(), 1);
        EXPECT_NEAR(point->pos().y(), scene.dbToY(-6, true), 1e-9);
        // Gives up the shared ownership taken by lock(), so that the next round's clear() is not
        // left with a point this test keeps alive.
        pointModel.reset();
        ASSERT_TRUE(settle());
    }
}

// The scene's item holds only a weak reference to its model, so after clear() it is still there
// but has nothing to read or write. Its setters must then leave the position alone, and moving it
// must not create a new point.
TEST_F(ScenePoints, APointWhoseModelIsGoneAnswersZeroAndWritesNothing)
{
    SpeakerModel *speaker = useSpeaker();
    speaker->addEqualizerPoint(1000, 2, 3, 3, EqualizerPointModel::Peaking);
    EqualizerScene scene(1);
    scene.onResize();
    EqualizerScenePoint *point = eqPoints(scene).front();
    speaker->equalizer()->clear(true);
    ASSERT_TRUE(settle());
    const QPointF before = point->pos();
    point->setFrequency(500);
    point->setMagnitude(3);
    point->setQLeft(2);
    EXPECT_EQ(point->frequency(), 0.0);
    EXPECT_EQ(point->magnitude(), 0.0);
    EXPECT_EQ(point->qRight(), 0.0);
    EXPECT_EQ(point->pos(), before);
    point->setPos(100, 10);
    EXPECT_TRUE(speaker->equalizer()->points().empty());
}

namespace {

// The scene owns both handles once they are added, so these pointers are valid only as long as the
// scene is.
struct HandleFixture
{
    SpeakerModel *speaker;
    std::unique_ptr<EqualizerScene> scene;
    EqualizerFilterScenePoint *highPass;
    EqualizerFilterScenePoint *lowPass;
};

} // namespace

class CrossoverHandles : public SceneTest
{
protected:
    // A band-pass speaker with hiP 500 and loP 5000, gain 0, and its two handles.
    HandleFixture make()
    {
        HandleFixture f{useSpeaker(), std::make_unique<EqualizerScene>(1), nullptr, nullptr};
        f.speaker->setFilterType(SpeakerModel::BandPass);
        f.speaker->setHiP(500);
        f.speaker->setLoP(5000);
        f.scene->onResize();
        f.highPass =
            new EqualizerFilterScenePoint(f.scene.get(), EqualizerFilterScenePoint::HighPassHandle, 500);
        f.lowPass =
            new EqualizerFilterScenePoint(f.scene.get(), EqualizerFilterScenePoint::LowPassHandle, 5000);
        f.scene->addItem(f.highPass);
        f.scene->addItem(f.lowPass);
        return f;
    }
};

TEST_F(CrossoverHandles, AHandleStaysOnItsLevelLine)
{
    HandleFixture f = make();
    for (EqualizerFilterScenePoint *handle : {f.highPass, f.lowPass}) {
        EXPECT_NEAR(handle->pos().y(), -42.67, 0.005);
        handle->setPos(handle->pos().x(), 60);
        EXPECT_NEAR(handle->pos().y(), -42.67, 0.005);
    }
}

// A corner is cut to whole hertz: 80.9 is written as 80, while the handle stays where it was
// dropped. With the high-pass corner at 500, 515 is too close and refused but 530 is accepted;
// 4990 is likewise too close to 5000. The extra half hertz keeps rounding in the conversion to x
// and back from tipping a value below the intended whole number.
TEST_F(CrossoverHandles, CornersReceiveWholeHertzAndKeepTheirDistance)
{
    {
        HandleFixture f = make();
        f.highPass->setPos(f.scene->frequencyToX(80.9), 0);
        EXPECT_EQ(f.speaker->hiP(), 80);
        EXPECT_NEAR(f.highPass->pos().x(), f.scene->frequencyToX(80.9), 1e-9);
    }
    {
        HandleFixture f = make();
        QSignalSpy loP(f.speaker, &SpeakerModel::loPChanged);
        f.lowPass->setPos(f.scene->frequencyToX(515), 0);
        EXPECT_EQ(loP.count(), 0);
        EXPECT_NEAR(f.lowPass->pos().x(), f.scene->frequencyToX(5000), 1e-9);
        f.lowPass->setPos(f.scene->frequencyToX(530.5), 0);
        EXPECT_EQ(f.speaker->loP(), 530);
    }
    {
        HandleFixture f = make();
        f.highPass->setPos(f.scene->frequencyToX(4990.5), 0);
        EXPECT_EQ(f.speaker->hiP(), 500);
        EXPECT_NEAR(f.highPass->pos().x(), f.scene->frequencyToX(500), 1e-9);
    }
}

// A corner the speaker refuses, as its sections would leave points off the
// device, leaves the handle where the speaker's corner is.
TEST_F(CrossoverHandles, ARefusedCornerLeavesTheHandleAtTheHeldOne)
{
    HandleFixture f = make();
    auto *points = f.speaker->equalizer();
    // Fills the equalizer until no section is free, with points 10 Hz apart. A failed insertion
    // returns an expired pointer, and the assertion then ends a loop that might otherwise not
    // finish.
    while (points->hasFreeSection())
        ASSERT_FALSE(points->addPoint(40 + 10 * points->count(), 3, 1, 1, EqualizerPointModel::Peaking, false)
                         .expired());
    f.highPass->setPos(f.scene->frequencyToX(300.5), 0);
    EXPECT_EQ(f.speaker->hiP(), 500);
    EXPECT_NEAR(f.highPass->pos().x(), f.scene->frequencyToX(500), 1e-9);
    EXPECT_DOUBLE_EQ(f.highPass->frequency(), 500);
}

TEST_F(CrossoverHandles, InTheMarginTheHandleFollowsWithoutWritingAndOutsideItStays)
{
    HandleFixture f = make();
    QSignalSpy loP(f.speaker, &SpeakerModel::loPChanged);
    // x -10 lies left of the axis but within the margin, so the handle goes there and keeps its
    // corner of 5000. x -50 lies beyond the margin, and the handle returns to that corner.
    f.lowPass->setPos(-10, 0);
    EXPECT_EQ(f.lowPass->pos().x(), -10);
    EXPECT_DOUBLE_EQ(f.lowPass->frequency(), 5000);
    f.lowPass->setPos(-50, 0);
    EXPECT_NEAR(f.lowPass->pos().x(), f.scene->frequencyToX(5000), 1e-9);
    EXPECT_EQ(loP.count(), 0);
    // Back on the axis it writes again.
    f.lowPass->setPos(f.scene->frequencyToX(3000.5), 0);
    EXPECT_EQ(f.speaker->loP(), 3000);
}

TEST_F(CrossoverHandles, UpdateFromModelMovesTheHandleWithoutWritingBack)
{
    HandleFixture f = make();
    QSignalSpy loP(f.speaker, &SpeakerModel::loPChanged);
    f.speaker->setLoP(2000);
    ASSERT_EQ(loP.count(), 1);
    // Called by hand, after the one signal from setLoP(). Writing back could cut a converted
    // 1999.99 to 1999, so both the signal count and the corner are checked again.
    f.lowPass->updateFromModel();
    EXPECT_NEAR(f.lowPass->pos().x(), f.scene->frequencyToX(2000), 1e-9);
    EXPECT_NEAR(f.lowPass->frequency(), 2000, 1e-6);
    EXPECT_EQ(loP.count(), 1);
    EXPECT_EQ(f.speaker->loP(), 2000);
}

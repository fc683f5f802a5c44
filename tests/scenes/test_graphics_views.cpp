/*
 * Drives the equalizer view and the gain handle against a model and checks what reaches the scene,
 * the speaker and the master. An edit in the view goes through the scene's active point to the
 * speaker's equalizer, while a gain shifts the drawn points and leaves the stored curve alone. The
 * handle turns decibels into slider ticks and writes them to the current speaker or master. The
 * view tests build speaker, scene and view in that order and take the view down before the scene,
 * which it points to.
 */
#include "scene_connection_harness.h"
#include "scene_test_support.h"

#include "model/master_model.h"
#include "scenes/curve_plots.h"
#include "scenes/equalizer_gain_handle.h"
#include "scenes/graphics_views.h"
#include "widgets/improved_slider.h"

#include <QGraphicsPathItem>
#include <QSignalSpy>

#include <atomic>
#include <memory>

namespace {

class ViewTest : public SceneTest
{
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
        speaker = useSpeaker();
        for (auto [hz, dB] : {std::pair{200.0, 4.0}, {1000.0, -3.0}, {5000.0, 2.0}})
            speaker->addEqualizerPoint(hz, dB, 2, 2, EqualizerPointModel::Peaking);
        ASSERT_TRUE(settle());
        scene = std::make_unique<EqualizerScene>(1);
        scene->connectModel();
        view = std::make_unique<EqualizerGraphicsView>(scene.get(), 1);
        // Without a frame and scroll bars the viewport is as large as the widget, so the size
        // given to showAt() is also the scene's: 600 x 181 gives a scene rectangle of 600 x 181.
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    void TearDown() override
    {
        view.reset();
        scene.reset();
        harness.reset();
        SceneTest::TearDown();
    }
    void showAt(QSize size)
    {
        // The qualified call is needed because the view's signal named resize hides
        // QWidget::resize().
        view->QWidget::resize(size);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    std::unique_ptr<ConnectHarness> harness;
    SpeakerModel *speaker = nullptr;
    std::unique_ptr<EqualizerScene> scene;
    std::unique_ptr<EqualizerGraphicsView> view;
};

} // namespace

TEST_F(ViewTest, ResizeFitsTheSceneAndRebuildsBeforeLaterReceivers)
{
    int pointsSeen = -1;
    double rightEdgeSeen = -1;
    // Qt calls slots in the order they were connected, so this one runs after anything the view's
    // constructor connected to the same signal. The points counted here must already be the
    // rebuilt ones, and 24000 Hz must already map to the new right edge, 555.
    QObject::connect(view.get(), &AbstractGraphicsView::resize, view.get(), [&] {
        pointsSeen = 0;
        for (EqualizerScenePoint *point : eqPoints(*scene))
            pointsSeen += point->scene() == scene.get();
        rightEdgeSeen = scene->frequencyToX(24000);
    });
    QSignalSpy selected(view.get(), &AbstractCurveGraphicsView::pointSelected);
    // An active point has to exist first, or its loss could not be observed.
    ASSERT_NE(scene->activePoint(), nullptr);
    showAt(QSize(600, 181));
    EXPECT_EQ(scene->sceneRect(), QRectF(-40, -90, 600, 181));
    // A width of 600 less 45 of margins gives 555, and a height of 181 less 40 gives 141.
    EXPECT_EQ(scene->plotWidth(), 555);
    EXPECT_EQ(scene->plotHeight(), 141);
    EXPECT_EQ(pointsSeen, 3);
    EXPECT_DOUBLE_EQ(rightEdgeSeen, 555);
    // The rebuild dropped the selected point.
    ASSERT_FALSE(selected.isEmpty());
    EXPECT_EQ(selected.last().at(0).value<AbstractCurveScenePoint *>(), nullptr);
    EXPECT_EQ(scene->activePoint(), nullptr);
}

// With a null scene the view emits no resize, reports zero gain and zero points and lets edits
// pass without effect, yet keeps its minimum height.
TEST_F(ViewTest, AViewWithoutSceneIgnoresResizes)
{
    EqualizerGraphicsView empty(nullptr, 1);
    QSignalSpy resized(&empty, &AbstractGraphicsView::resize);
    empty.QWidget::resize(400, 200);
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    EXPECT_TRUE(resized.isEmpty());
    EXPECT_DOUBLE_EQ(empty.gainDb(), 0);
    EXPECT_EQ(empty.pointCount(), 0);
    empty.deleteActivePoint();
    empty.onShowWatermark(2);
    EXPECT_GE(empty.minimumHeight(), 180);
}

TEST_F(ViewTest, ForwardsTheEditorsEdits)
{
    model->enableSpeaker(DspModel::FrontLeftTweeter);
    showAt(QSize(600, 181));
    ASSERT_TRUE(settle());

    // The order counts: 0 in the middle proves that hiding works, and ending on 2 leaves the
    // watermark on for the resize below.
    for (auto [state, shown] : {std::pair{1, true}, {0, false}, {2, true}}) {
        view->onShowWatermark(state);
        EXPECT_EQ(scene->watermarkPlot()->pathItem()->isVisible(), shown) << state;
    }
    // A resize rebuilds the plots and keeps the wanted watermark.
    view->QWidget::resize(640, 200);
    EXPECT_EQ(scene->plotWidth(), 595);
    EXPECT_TRUE(scene->watermarkPlot()->pathItem()->isVisible());
    EXPECT_FALSE(scene->watermarkPlot()->polygon().isEmpty());

    // Without an active point nothing is deleted.
    ASSERT_EQ(scene->activePoint(), nullptr);
    view->deleteActivePoint();
    EXPECT_EQ(view->pointCount(), 3);
    EXPECT_EQ(speaker->equalizer()->points().size(), 3u);

    // A gain moves what is drawn and computes no curve again: the speaker's
    // curves are not announced. A recompute would announce them from the
    // generator's thread, so the count is atomic and outlives the
    // connection's functor.
    auto updates = std::make_shared<std::atomic<int>>(0);
    // The functor has no receiver object, so it runs directly in the emitting thread and stays
    // connected until the explicit disconnect below.
    const QMetaObject::Connection counting = QObject::connect(
        model, &DspModel::modelUpdated,
        [updates](vndsp::model::AbstractModel::ModelUpdateType, int, int, DspModel::SpeakerType type) {
            if (type == DspModel::FrontLeftMidrange)
                ++*updates;
        });
    // Scene y grows downwards, so a higher gain must give a smaller y.
    const double yBefore = eqPoints(*scene)[0]->pos().y();
    view->onGainDbChanged(3);
    ASSERT_TRUE(settle());
    EXPECT_DOUBLE_EQ(view->gainDb(), 3);
    EXPECT_LT(eqPoints(*scene)[0]->pos().y(), yBefore);
    EXPECT_EQ(updates->load(), 0);
    const double yAfter = eqPoints(*scene)[0]->pos().y();
    view->onGainDbChanged(3);
    ASSERT_TRUE(settle());
    EXPECT_EQ(updates->load(), 0);
    EXPECT_DOUBLE_EQ(eqPoints(*scene)[0]->pos().y(), yAfter);
    QObject::disconnect(counting);

    // The editor's level is the magnitude plus the gain.
    view->onGainDbChanged(-3);
    // Selecting makes this the active point, which the calls below act on. At gain -3 a level of 5
    // is stored as the magnitude 5 - (-3) = 8.
    eqPoints(*scene)[1]->setSelected(true);
    view->setActivePointMagnitude(5);
    EXPECT_DOUBLE_EQ(eqPoints(*scene)[1]->magnitude(), 8);
    view->setActivePointFrequency(1500);
    EXPECT_DOUBLE_EQ(eqPoints(*scene)[1]->frequency(), 1500);
    view->deleteActivePoint();
    EXPECT_EQ(view->pointCount(), 2);
}

using GainHandle = SceneTest;

// The version decides the tick size. At 201 a tick is 0.5 dB, so 3.3 / 0.5 = 6.6 rounds to tick 7
// and reads back as 3.5, and -2.25 gives -4.5, which rounds away from zero to -5. At 202 a tick is
// 0.1 dB, so -27 is tick -270, while 12 dB stops at the top of the range, 90.
TEST_F(GainHandle, TicksFollowTheSettingsVersion)
{
    SpeakerModel *speaker = useSpeaker();
    struct Case
    {
        int version;
        double gain;
        int slider;
        double shown;
    };
    for (const Case &c :
         {Case{201, 3.3, 7, 3.5}, {202, -27, -270, -27}, {202, 12, 90, 9}, {201, -2.25, -5, -2.5}}) {
        model->setVersion(c.version);
        speaker->setGainDb(c.gain);
        EqualizerGainHandle handle(1);
        EXPECT_EQ(handle.slider()->value(), c.slider) << c.version << " " << c.gain;
        EXPECT_DOUBLE_EQ(handle.gainDb(), c.shown) << c.version << " " << c.gain;
    }
}

TEST_F(GainHandle, WritesOnlyRealChanges)
{
    SpeakerModel *speaker = useSpeaker();
    speaker->setGainDb(2);
    EqualizerGainHandle handle(1);
    QSignalSpy changed(&handle, &EqualizerGainHandle::gainDbChanged);
    // 2.04 is less than half a tick away from 2, so the tick stays the same and neither a signal
    // nor a write follows.
    handle.onGainDbChanged(2.04);
    EXPECT_TRUE(changed.isEmpty());
    EXPECT_DOUBLE_EQ(speaker->gainDb(), 2);
    handle.onGainDbChanged(-4.5);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_DOUBLE_EQ(changed.last().at(0).toDouble(), -4.5);
    EXPECT_DOUBLE_EQ(speaker->gainDb(), -4.5);
}

TEST_F(GainHandle, MasterModeWritesTheCurrentMaster)
{
    useSpeaker();
    model->master(-1)->setGainDb(-2);
    EqualizerGainHandle handle(0);
    // The slider shows the master's gain from the start, as its box does.
    EXPECT_EQ(handle.slider()->minimum(), -270);
    EXPECT_EQ(handle.slider()->maximum(), 90);
    EXPECT_EQ(handle.slider()->value(), -20);
    QSignalSpy changed(&handle, &EqualizerGainHandle::gainDbChanged);
    handle.slider()->setValue(-35);
    ASSERT_EQ(changed.size(), 1);
    EXPECT_DOUBLE_EQ(model->master(-1)->gainDb(), -3.5);
    // Emitted by hand to make the handle read the model again. Range and value must come out the
    // same without a change being announced, so the count stays at 1.
    emit model->loaded();
    EXPECT_EQ(handle.slider()->minimum(), -270);
    EXPECT_EQ(handle.slider()->maximum(), 90);
    EXPECT_EQ(handle.slider()->value(), -35);
    EXPECT_EQ(changed.size(), 1);
}

TEST_F(GainHandle, PassThroughDisablesTheSlider)
{
    SpeakerModel *first = useSpeaker(DspModel::FrontLeftMidrange);
    first->setDirectPassThrough(true);
    EqualizerGainHandle handle(1);
    EXPECT_FALSE(handle.slider()->isEnabled());
    useSpeaker(DspModel::FrontLeftTweeter);
    EXPECT_TRUE(handle.slider()->isEnabled());
    // Switching off and on again produces real changes on the former speaker; a handle still
    // listening to it would disable its slider.
    first->setDirectPassThrough(false);
    first->setDirectPassThrough(true);
    EXPECT_TRUE(handle.slider()->isEnabled());
    model->currentSpeaker()->setDirectPassThrough(true);
    EXPECT_FALSE(handle.slider()->isEnabled());
}

// With no current speaker the slider keeps the value it is given and still announces it, and the
// scene takes its usual calls with no points and no speaker to follow.
TEST_F(GainHandle, WithoutCurrentSpeakerNothingFails)
{
    ConnectHarness harness;
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    ASSERT_EQ(model->currentSpeaker(), nullptr);
    EqualizerGainHandle handle(1);
    QSignalSpy changed(&handle, &EqualizerGainHandle::gainDbChanged);
    handle.slider()->setValue(20);
    EXPECT_EQ(changed.size(), 1);
    emit model->currentSpeakerChanged();
    EXPECT_EQ(handle.slider()->value(), 20);

    EqualizerScene scene(1);
    scene.connectModel();
    EXPECT_EQ(scene.pointCount(), 0);
    scene.setShowWatermark(true);
    scene.setGainDb(2);
    scene.onUpdateBinsPlot(vndsp::model::EqualizerBins{});
    emit model->currentSpeakerChanged();
    EXPECT_EQ(scene.followedSpeaker(), nullptr);
}

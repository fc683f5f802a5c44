/*
 * Checks the equalizer scene against the model behind it: clicks that add or select points,
 * deletions, the drawn curve and the effect of gain. Built with 1 the scene works on the current
 * speaker, with 0 on the current master, and onResize() loads the points, so it runs before a test
 * looks at them. A press creates a point in the scene's list and in the model, and tests compare
 * both. A deleted point leaves them at once but stays a scene item until its fade ends, so item
 * counts and pointCount() can differ for a while.
 */
#include "scene_test_support.h"

#include "../model/update_spy.h"

#include "model/master_model.h"
#include "scenes/scene_grid.h"

#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QSignalSpy>

namespace {

// The equalizer points, not the crossover handles.
int pointItemsInScene(const QGraphicsScene &scene)
{
    // Also counts points still fading out, which pointCount() no longer includes.
    int count = 0;
    for (QGraphicsItem *item : scene.items())
        count += dynamic_cast<EqualizerScenePoint *>(item) != nullptr;
    return count;
}

QGraphicsSimpleTextItem *labelWithText(const QGraphicsScene &scene, const QString &text)
{
    for (QGraphicsItem *item : scene.items()) {
        auto *label = dynamic_cast<QGraphicsSimpleTextItem *>(item);
        if (label && label->text() == text)
            return label;
    }
    return nullptr;
}

} // namespace

using CurveSceneClicks = SceneTest;

TEST_F(CurveSceneClicks, APressOnTheGridAddsOnePointSelectedUnderTheCursor)
{
    SpeakerModel *speaker = useSpeaker();
    EqualizerScene scene(1);
    scene.onResize();
    SceneView view(&scene);
    QSignalSpy selected(&scene, &AbstractCurveScene::pointSelected);

    const QPointF target(150, 30);
    // A click lands on a whole pixel, so the point goes to that pixel's scene position rather than
    // exactly to the target; the checks below compare with this value.
    const QPointF pressed = view.pressedAt(target);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(target));

    ASSERT_EQ(scene.pointCount(), 1);
    EXPECT_EQ(pointItemsInScene(scene), 1);
    auto *point = eqPoints(scene).front();
    EXPECT_TRUE(point->isSelected());
    EXPECT_EQ(scene.activePoint(), point);
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<AbstractCurveScenePoint *>(), point);
    EXPECT_NEAR(point->pos().x(), pressed.x(), 1e-9);
    EXPECT_NEAR(point->pos().y(), pressed.y(), 1e-9);

    const auto models = speaker->equalizer()->points();
    ASSERT_EQ(models.size(), 1u);
    const auto *pointModel = dynamic_cast<EqualizerPointModel *>(models.front().get());
    ASSERT_NE(pointModel, nullptr);
    EXPECT_DOUBLE_EQ(pointModel->qLeft(), 3.0);
    EXPECT_DOUBLE_EQ(pointModel->qRight(), 3.0);
    EXPECT_NEAR(pointModel->frequency(), scene.xToFrequency(pressed.x()), 1e-9);
    EXPECT_NEAR(pointModel->magnitude(), scene.yToDb(pressed.y()), 1e-9);

    // A press on the point, on a level label or in the left margin adds nothing.
    QGraphicsSimpleTextItem *label = labelWithText(scene, QStringLiteral("-12 dB"));
    // Of the three positions below, the first hits the point made above, and x = -6 lies left of
    // the plot, which starts at x = 0.
    ASSERT_NE(label, nullptr);
    for (const QPointF &at : {target, label->sceneBoundingRect().center(), QPointF(-6, 0)})
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(at));
    EXPECT_EQ(scene.pointCount(), 1);
    EXPECT_EQ(speaker->equalizer()->points().size(), 1u);
}

TEST_F(CurveSceneClicks, AnInactiveSceneSwallowsPresses)
{
    SpeakerModel *speaker = useSpeaker();
    EqualizerScene scene(1);
    scene.onResize();
    SceneView view(&scene);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(QPointF(200, 0)));
    ASSERT_EQ(scene.pointCount(), 1);
    auto *point = eqPoints(scene).front();
    const QPointF before = point->pos();
    ASSERT_TRUE(point->isSelected());

    scene.setActive(false);
    // Made after the first click, so it would catch only a selection change caused while the scene
    // is inactive.
    QSignalSpy selected(&scene, &AbstractCurveScene::pointSelected);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(QPointF(400, 50)));
    // A full drag on the point, since a bare click could not show that moving is blocked too.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, view.toViewport(before));
    QTest::mouseMove(view.viewport(), view.toViewport(before + QPointF(40, 40)));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, view.toViewport(before + QPointF(40, 40)));

    EXPECT_EQ(scene.pointCount(), 1);
    EXPECT_EQ(speaker->equalizer()->points().size(), 1u);
    EXPECT_EQ(point->pos(), before);
    EXPECT_TRUE(point->isSelected());
    EXPECT_EQ(selected.count(), 0);
    // The curve is hidden and the points fade out.
    for (QGraphicsItem *item : scene.items()) {
        if (auto *curve = dynamic_cast<QGraphicsPathItem *>(item)) {
            EXPECT_FALSE(curve->isVisible());
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !point->isVisible(); }, 5000));
}

// The list holds at most 64 points. They are put into the model first, spread from 500 Hz to 500 *
// 1.045^63, about 8 kHz, and an expired handle would mean that one was refused.
TEST_F(CurveSceneClicks, AFullListTakesNoFurtherPoint)
{
    SpeakerModel *speaker = useSpeaker();
    // 64 points along the top of the plot leave its lower half free; from
    // 500 Hz on they go in the device curve, which takes them all.
    for (int i = 0; i < 64; ++i)
        ASSERT_FALSE(
            speaker
                ->addEqualizerPoint(500.0 * std::pow(1.045, i), 8.0, 1.0, 1.0, EqualizerPointModel::Peaking)
                .expired());
    EqualizerScene scene(1);
    scene.onResize();
    ASSERT_EQ(scene.pointCount(), 64);
    SceneView view(&scene);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(QPointF(300, 100)));
    EXPECT_EQ(scene.pointCount(), 64);
    EXPECT_EQ(pointItemsInScene(scene), 64);
    // The limit also holds for a direct addPoint(), which returns null, so its callers have to
    // check the result.
    EXPECT_EQ(scene.addPoint(QPointF(300, 100)), nullptr);
    EXPECT_EQ(speaker->equalizer()->points().size(), 64u);
}

TEST_F(CurveSceneClicks, MasterModeAddsToTheCurrentMaster)
{
    SpeakerModel *speaker = useSpeaker();
    EqualizerScene scene(0);
    scene.onResize();
    SceneView view(&scene);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(QPointF(100, 10)));
    EXPECT_EQ(scene.pointCount(), 1);
    // The speaker is current as well, so a point that went to the wrong one of the two would show
    // here.
    EXPECT_EQ(model->master(-1)->equalizer()->points().size(), 1u);
    EXPECT_TRUE(speaker->equalizer()->points().empty());
}

TEST_F(CurveSceneClicks, WithoutCurrentSpeakerNothingIsAddedOrWritten)
{
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    // Created after the speaker is cleared, so that change is not counted, but before the scene,
    // so anything its construction writes is.
    UpdateSpy updates(model, UpdateSpy::AllThreads);
    EqualizerScene scene(1);
    scene.onResize();
    SceneView view(&scene);
    scene.resizeScene(QRectF(-40, -148, 600, 300));
    scene.onResize();
    view.view.fitInView(scene.itemsRect());
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, view.toViewport(QPointF(100, 10)));
    scene.setGainDb(2);
    scene.deleteAllPoints();
    EXPECT_EQ(scene.pointCount(), 0);
    EXPECT_EQ(pointItemsInScene(scene), 0);
    // Updates may still be on their way, so a count of 0 means something only after settling.
    ASSERT_TRUE(settle());
    EXPECT_EQ(updates.count(), 0);
    EXPECT_FALSE(model->isModified());
}

using CurveSceneLists = SceneTest;

TEST_F(CurveSceneLists, DeletingFadesThePointOutOfTheSceneAfterLeavingTheList)
{
    SpeakerModel *speaker = useSpeaker();
    speaker->addEqualizerPoint(200, 4, 3, 3, EqualizerPointModel::Peaking);
    speaker->addEqualizerPoint(2000, -4, 3, 3, EqualizerPointModel::Peaking);
    EqualizerScene scene(1);
    scene.onResize();
    AbstractCurveScenePoint *point = scene.pointList()->snapshot().front();

    scene.pointList()->deletePoint(point);
    EXPECT_EQ(scene.pointCount(), 1);
    EXPECT_EQ(speaker->equalizer()->points().size(), 1u);
    EXPECT_TRUE(scene.items().contains(point));
    // The point may be destroyed by the time this ends, so only its address is compared.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !scene.items().contains(point); }, 5000));
    EXPECT_EQ(pointItemsInScene(scene), 1);
}

TEST_F(CurveSceneLists, DeletingWithoutPointsOrSelection)
{
    useSpeaker();
    EqualizerScene scene(1);
    scene.onResize();
    QSignalSpy selected(&scene, &AbstractCurveScene::pointSelected);

    // With nothing selected this sends no signal, and emptying the list alone sends none either;
    // deleteAllPoints() reports a null selection even when there was nothing to delete.
    scene.deleteActivePoint();
    EXPECT_EQ(selected.count(), 0);
    scene.pointList()->removeAll();
    EXPECT_EQ(selected.count(), 0);
    scene.deleteAllPoints();
    ASSERT_EQ(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<AbstractCurveScenePoint *>(), nullptr);
}

TEST_F(CurveSceneLists, DeleteActivePointRemovesTheSelectedPointAndItsModel)
{
    SpeakerModel *speaker = useSpeaker();
    speaker->addEqualizerPoint(1000, 2, 3, 3, EqualizerPointModel::Peaking);
    EqualizerScene scene(1);
    scene.onResize();
    AbstractCurveScenePoint *point = scene.pointList()->snapshot().front();
    point->setSelected(true);
    ASSERT_EQ(scene.activePoint(), point);
    QSignalSpy selected(&scene, &AbstractCurveScene::pointSelected);

    scene.deleteActivePoint();
    EXPECT_EQ(scene.activePoint(), nullptr);
    EXPECT_EQ(scene.pointCount(), 0);
    EXPECT_TRUE(speaker->equalizer()->points().empty());
    ASSERT_GE(selected.count(), 1);
    EXPECT_EQ(selected.at(0).at(0).value<AbstractCurveScenePoint *>(), nullptr);
}

TEST_F(CurveSceneLists, PolygonDrawsEachLevelAtItsFrequency)
{
    SpeakerModel *speaker = useSpeaker();
    // A point on a frequency of the curve's grid.
    const double hz = model->datapointsScale()[300];
    speaker->addEqualizerPoint(hz, 6, 3, 3, EqualizerPointModel::Peaking);
    // Taken once, because the levels do not depend on the width; only their mapping to scene
    // positions does.
    const vndsp::model::DrawnCurve drawn = speaker->equalizer()->drawnCurve();
    EqualizerScene scene(1);
    for (int width : {512, 555}) {
        // The rect runs from -40 to width + 5. Two widths show that the polygon is rebuilt on a
        // resize rather than kept.
        scene.resizeScene(QRectF(-40, -148, width + 45, 296));
        scene.onResize();
        const QList<QPointF> &polygon = scene.pointList()->polygon();
        ASSERT_EQ(polygon.size(), static_cast<qsizetype>(drawn.size())) << width;
        EXPECT_EQ(polygon.front().x(), 0) << width;
        for (size_t k = 0; k < drawn.size(); ++k) {
            EXPECT_NEAR(polygon[k].x(), scene.frequencyToX(drawn[k].hz), 1e-9) << width << " " << k;
            // The same call with the same level gives the same number, so this is compared
            // exactly. Passing true takes the gain into account.
            EXPECT_EQ(polygon[k].y(), scene.dbToY(drawn[k].db, true)) << width << " " << k;
        }
        // The peak lies above the 0 dB line, drawn under the point.
        const auto top =
            std::min_element(polygon.begin(), polygon.end(), [](auto a, auto b) { return a.y() < b.y(); });
        // Scene y grows downwards, so the smallest y is the peak; the bound of 3 dB is half the
        // point's 6 dB.
        EXPECT_LT(top->y(), scene.dbToY(3, true)) << width;
        // A curve point peaks where the device curve does: on its bin
        // nearest the point.
        EXPECT_NEAR(drawn[static_cast<size_t>(top - polygon.begin())].hz, hz, 24000.0 / 512 / 2) << width;
    }
}

TEST_F(CurveSceneLists, MasterListFollowsTheProfileCurrentAtEachLoad)
{
    useSpeaker();
    model->master(1)->equalizer()->addPoint(300, 3, 3, 3, EqualizerPointModel::Peaking, true);
    EqualizerScene scene(0);
    scene.onResize();
    auto *list = static_cast<EqualizerSceneList *>(scene.pointList());
    EXPECT_EQ(list->pointListModel(), model->master(0)->equalizer());
    EXPECT_EQ(scene.pointCount(), 0);

    model->setProfile(1);
    // The list looks up its model again when it loads, so this call after the profile change takes
    // it from master(0) to master(1).
    scene.onResize();
    EXPECT_EQ(list->pointListModel(), model->master(1)->equalizer());
    ASSERT_EQ(scene.pointCount(), 1);
    EXPECT_NEAR(eqPoints(scene).front()->frequency(), 300, 1e-9);
}

TEST_F(CurveSceneLists, PointsFollowTheGain)
{
    SpeakerModel *speaker = useSpeaker();
    for (double m : {4.0, -3.0, 2.0})
        speaker->addEqualizerPoint(200 * (m + 5), m, 3, 3, EqualizerPointModel::Peaking);
    EqualizerScene scene(1);
    scene.onResize();
    EqualizerScenePoint *selected = eqPoints(scene).back();
    selected->setSelected(true);
    const double selectedMagnitude = selected->magnitude();

    // The gain shifts where points are drawn, not their magnitude: with 4 dB of gain a point of 2
    // dB is drawn at the 6 dB level. The selected point's magnitude is checked because moving its
    // item must not be taken for a drag that changes the level.
    scene.setGainDb(4);
    for (EqualizerScenePoint *point : eqPoints(scene)) {
        EXPECT_NEAR(point->pos().y(), scene.dbToY(point->magnitude(), true), 1e-9);
        EXPECT_NEAR(point->pos().y(), scene.dbToY(point->magnitude() + 4, false), 1e-9);
    }
    EXPECT_NEAR(selected->magnitude(), selectedMagnitude, 1e-9);
    EXPECT_EQ(scene.zeroLineY(), int(scene.dbToY(4, false)));
}

namespace {

// Counts its own deletions, to show that a fading point dies exactly once.
class CountedPoint : public EqualizerScenePoint
{
public:
    CountedPoint(const vndsp::model::EqualizerPointHandle &model, AbstractCurveScene *scene, int *deaths)
        : EqualizerScenePoint(model, scene)
        , m_deaths(deaths)
    {}
    ~CountedPoint() override { ++*m_deaths; }

private:
    // Not owned; the counter belongs to the test and has to outlive the point.
    int *m_deaths;
};

} // namespace

TEST_F(CurveSceneLists, AFadingPointIsDeletedExactlyOnce)
{
    SpeakerModel *speaker = useSpeaker();
    enum Interruption { Resize, SecondDelete, DestroyScene, None };
    for (Interruption interruption : {Resize, SecondDelete, DestroyScene, None}) {
        const auto handle = speaker->addEqualizerPoint(1000, 1, 3, 3, EqualizerPointModel::Peaking);
        auto scene = std::make_unique<EqualizerScene>(1);
        scene->onResize();
        int deaths = 0;
        // onResize() has already made a plain point for this model, so the counted one is put into
        // list and scene by hand.
        auto *point = new CountedPoint(handle, scene.get(), &deaths);
        scene->pointList()->appendPoint(point);
        scene->addItem(point);
        // Starts a fade-in, so the deletion also has to cope with an animation begun just before
        // it.
        point->setVisibleAnimated(true);

        scene->pointList()->deletePoint(point);
        switch (interruption) {
        case Resize:
            scene->onResize();
            break;
        case SecondDelete:
            scene->pointList()->deletePoint(point);
            break;
        case DestroyScene:
            scene.reset();
            break;
        case None:
            break;
        }
        // Resizing or destroying the scene cuts the fade short and deletes the point at once,
        // hence 1; a second delete neither hastens nor repeats the deletion, hence still 0.
        EXPECT_EQ(deaths, interruption == None || interruption == SecondDelete ? 0 : 1) << interruption;
        // The fade ends with the point's end, once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return deaths >= 1; }, 20000)) << interruption;
        // Lets pending events run, so that a second deletion among them would be counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(deaths, 1) << interruption;
        speaker->equalizer()->clear(true);
    }
}

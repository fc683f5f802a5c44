#include "scene_connection_harness.h"
#include "scene_test_support.h"

#include "gtest_wait.h"

#include "model/master_model.h"
#include "scenes/curve_plots.h"
#include "scenes/graphics_views.h"

#include <QGraphicsPathItem>
#include <QGraphicsSimpleTextItem>
#include <QSignalSpy>

#include <algorithm>
#include <cmath>
#include <limits>

using vndsp::model::EqualizerBins;

namespace {

QStringList textsOf(const QGraphicsScene &scene)
{
    QStringList texts;
    for (QGraphicsItem *item : scene.items(Qt::AscendingOrder))
        if (auto *text = dynamic_cast<QGraphicsSimpleTextItem *>(item))
            texts << text->text();
    return texts;
}

EqualizerBins filled(double v)
{
    EqualizerBins bins;
    bins.fill(v);
    return bins;
}

// Levels on the logarithmic grid as a drawn curve, each at its frequency.
vndsp::model::DrawnCurve onLogGrid(const EqualizerBins &levels)
{
    const vndsp::model::EqualizerScale &hz = vndsp::model::DspModel::instance()->datapointsScale();
    std::vector<vndsp::model::CurveVertex> vertices;
    for (int i = 0; i < vndsp::model::GridSize; ++i)
        vertices.push_back({hz[i], levels[i]});
    return vndsp::model::DrawnCurve(std::move(vertices));
}

} // namespace

// The model and the connection of a tuning session; the connection is
// installed before any scene exists.
class EqualizerFollow : public SceneTest
{
protected:
    void SetUp() override
    {
        SceneTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
    }
    void TearDown() override
    {
        view.reset();
        scene.reset();
        harness.reset();
        SceneTest::TearDown();
    }

    // The session of the whole-scene check: a band-pass midrange with three
    // points and +3 dB, its tweeter and woofer enabled.
    SpeakerModel *prepareMidrange()
    {
        SpeakerModel *speaker = prepareMidrangeSession(model, *harness);
        EXPECT_TRUE(settle());
        return speaker;
    }

    // The scene wired to the model, in a view whose viewport has this size.
    void makeScene(int mode, QSize viewport = QSize(1000, 213))
    {
        scene = std::make_unique<EqualizerScene>(mode);
        scene->connectModel();
        view = std::make_unique<EqualizerGraphicsView>(scene.get(), mode);
        view->setFrameShape(QFrame::NoFrame);
        view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view->QWidget::resize(viewport);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        EXPECT_TRUE(settle());
    }

    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<EqualizerScene> scene;
    std::unique_ptr<EqualizerGraphicsView> view;
};

TEST_F(EqualizerFollow, WholeChannelSceneInItsView)
{
    prepareMidrange();
    auto bare = std::make_unique<EqualizerScene>(1);
    EXPECT_TRUE(bare->items().isEmpty());
    QSignalSpy selected(bare.get(), &AbstractCurveScene::pointSelected);
    bare->connectModel();
    ASSERT_EQ(bare->pointCount(), 3);
    // The last point in list order is selected and announced.
    EXPECT_EQ(bare->activePoint(), eqPoints(*bare).back());
    EXPECT_DOUBLE_EQ(eqPoints(*bare).back()->frequency(), 5000);
    ASSERT_FALSE(selected.isEmpty());
    EXPECT_EQ(selected.last().at(0).value<AbstractCurveScenePoint *>(), bare->activePoint());
    bare.reset();

    makeScene(1);
    EXPECT_EQ(view->viewport()->size(), QSize(1000, 213));
    const QStringList texts = textsOf(*scene);
    EXPECT_EQ(texts.count(QStringLiteral("CHANNEL EQ")), 1);
    for (const char *label : {"50 Hz", "100 Hz", "500 Hz", "1 kHz", "5 kHz", "10 kHz", "20 kHz"})
        EXPECT_EQ(texts.count(QString::fromLatin1(label)), 1) << label;
    for (int dB = 9; dB >= -27; dB -= 3)
        EXPECT_EQ(texts.count(QStringLiteral("%1 dB").arg(dB)), 1) << dB;
    EXPECT_EQ(scene->pointCount(), 3);
    // The view's first resize rebuilt the items without a selection.
    EXPECT_EQ(scene->activePoint(), nullptr);
    EXPECT_DOUBLE_EQ(scene->gainDb(), 3);
    EXPECT_FALSE(scene->isLocked());
    // The connection's state reaches the scene, which shows nothing for it.
    emit harness.get()->stateChanged(vndsp::connect::AbstractVnpConnect::Tuning);
    EXPECT_TRUE(QObject::disconnect(harness.get(), &vndsp::connect::AbstractVnpConnect::stateChanged,
                                    scene.get(), &EqualizerScene::onStateChanged));
    QGraphicsPathItem *curve = nullptr;
    for (QGraphicsItem *item : scene->items())
        if (item->zValue() == 2 && (curve = dynamic_cast<QGraphicsPathItem *>(item)))
            break;
    ASSERT_NE(curve, nullptr);
    EXPECT_TRUE(curve->isVisible());
    EXPECT_TRUE(scene->binsPlot()->pathItem()->isVisible());
    EXPECT_FALSE(scene->binsPlot()->polygon().isEmpty());
    EXPECT_TRUE(scene->filterPlot()->pathItem()->isVisible());
    EXPECT_FALSE(scene->filterPlot()->polygon().isEmpty());
    EXPECT_TRUE(scene->filterPlot()->lowPassHandle()->isVisible());
    EXPECT_TRUE(scene->filterPlot()->highPassHandle()->isVisible());
    EXPECT_FALSE(scene->watermarkPlot()->pathItem()->isVisible());

    scene->setShowWatermark(true);
    EXPECT_TRUE(scene->watermarkPlot()->pathItem()->isVisible());
    EXPECT_TRUE(scene->watermarkPlot()->secondPathItem()->isVisible());
    EXPECT_FALSE(scene->watermarkPlot()->polygon().isEmpty());
    EXPECT_FALSE(scene->watermarkPlot()->secondPolygon().isEmpty());

    // The woofer leaves the group: its curve goes with it.
    model->disableSpeaker(DspModel::FrontLeftWoofer);
    scene->onSpeakerChanged();
    EXPECT_TRUE(scene->watermarkPlot()->pathItem()->isVisible());
    EXPECT_FALSE(scene->watermarkPlot()->polygon().isEmpty());
    EXPECT_TRUE(scene->watermarkPlot()->secondPolygon().isEmpty());
    EXPECT_TRUE(scene->watermarkPlot()->secondPathItem()->path().isEmpty());
}

// Curves on the plot of the scene's design size, 512 x 256, gain 0 unless set.
TEST_F(EqualizerFollow, CurvePlots)
{
    useSpeaker();
    EqualizerScene eq(1);
    eq.onResize();
    EqualizerBinsPlot bins(&eq);
    const EqualizerBins zeros{};

    // A flat curve just off zero: the interpolated 20 Hz point keeps its
    // level, the bins at or above 20 Hz snap to the zero line.
    QList<QPointF> curve = bins.buildCurve(filled(0.005), zeros, 0, false);
    ASSERT_EQ(curve.size(), 512);
    EXPECT_DOUBLE_EQ(curve[0].x(), 0);
    EXPECT_NEAR(curve[0].y(), -64.04, 0.005);
    for (int i = 1; i < curve.size(); ++i)
        ASSERT_EQ(curve[i].y(), -64) << i;
    EXPECT_DOUBLE_EQ(curve.last().x(), eq.frequencyToX(511 * 24000.0 / 512));

    // Gain -30: nothing at or above 20 Hz reaches the axis.
    curve = bins.buildCurve(filled(0), zeros, -30, true);
    ASSERT_EQ(curve.size(), 1);
    EXPECT_EQ(curve[0], QPointF(0, 128));

    // A NaN bin is left out, the rest stays; infinities are clamped and drawn.
    EqualizerBins holes = filled(3);
    holes[100] = std::numeric_limits<double>::quiet_NaN();
    holes[200] = std::numeric_limits<double>::infinity();
    curve = bins.buildCurve(holes, zeros, 0, false);
    EXPECT_EQ(curve.size(), 511);
    EXPECT_TRUE(curve.contains(QPointF(eq.frequencyToX(200 * 24000.0 / 512), -128)));

    // Crossover bins below -27 - gain leave their bins out.
    EqualizerBins crossover{};
    for (int i = 300; i < 512; ++i)
        crossover[i] = -25;
    EXPECT_EQ(bins.buildCurve(filled(1), crossover, 0, true).size(), 512);
    EXPECT_EQ(bins.buildCurve(filled(1), crossover, -3, true).size(), 300);

    // The filter plot: gaps where level + gain reaches 9 or -27; each level
    // at its own frequency, where the handles and the response curve put it.
    EqualizerFilterPlot filter(&eq);
    EqualizerBins levels = filled(-6);
    levels[10] = 9;
    levels[20] = -27;
    levels[30] = -26.9;
    filter.updateFilterPlot(onLogGrid(levels));
    ASSERT_EQ(filter.polygon().size(), 510);
    EXPECT_NEAR(filter.polygon()[0].x(), 0, 1e-9);
    EXPECT_NEAR(filter.polygon()[10].x(), 11, 1e-9);
    eq.resizeScene(QRectF(-40, -100, 600, 200));
    filter.updateFilterPlot(onLogGrid(filled(0)));
    EXPECT_NEAR(filter.polygon()[1].x(), 555.0 / 512, 1e-9);
    EXPECT_EQ(filter.polygon()[0].y(), eq.zeroLineY());
}

TEST_F(EqualizerFollow, BandPassHandlesSitOnTheirOwnCorners)
{
    SpeakerModel *speaker = useSpeaker();
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 3000, 300, 12, 48);
    EqualizerScene eq(1);
    eq.onResize();
    speaker->setLoPAttenuation(-6);
    speaker->setHiPAttenuation(-3);
    EqualizerFilterPlot filter(&eq);
    filter.updateFilterPlot(onLogGrid(filled(-1)));
    EXPECT_DOUBLE_EQ(filter.lowPassHandle()->levelDb(), -6);
    EXPECT_DOUBLE_EQ(filter.highPassHandle()->levelDb(), -3);
    EXPECT_DOUBLE_EQ(filter.lowPassHandle()->pos().y(), eq.dbToY(-6, true));
    EXPECT_DOUBLE_EQ(filter.highPassHandle()->pos().y(), eq.dbToY(-3, true));
    EXPECT_NEAR(filter.lowPassHandle()->pos().x(), eq.frequencyToX(3000), 1e-9);
    EXPECT_NEAR(filter.highPassHandle()->pos().x(), eq.frequencyToX(300), 1e-9);
    filter.setVisible(true);
    EXPECT_TRUE(filter.lowPassHandle()->isVisible());
    EXPECT_TRUE(filter.highPassHandle()->isVisible());
    speaker->setFilterType(SpeakerModel::HighPass);
    filter.setVisible(true);
    EXPECT_FALSE(filter.lowPassHandle()->isVisible());
    EXPECT_TRUE(filter.highPassHandle()->isVisible());
}

TEST_F(EqualizerFollow, WatermarkShowsTheFirstAndTheLastGroupSpeaker)
{
    useSpeaker();
    EqualizerScene eq(1);
    eq.onResize();
    EqualizerWatermarkBinsPlot mark(&eq);
    const EqualizerBins zeros{};
    mark.setWatermark(filled(1), zeros, 0, 0);
    mark.setWatermark(filled(2), zeros, 1, 0);
    mark.setWatermark(filled(3), zeros, 2, 0);
    EXPECT_DOUBLE_EQ(mark.polygon()[5].y(), eq.dbToY(1, true, 0, true));
    EXPECT_DOUBLE_EQ(mark.secondPolygon()[5].y(), eq.dbToY(3, true, 0, true));
    // Each speaker's curve is drawn with its own gain.
    mark.setWatermark(filled(1), zeros, 0, -6);
    EXPECT_DOUBLE_EQ(mark.polygon()[5].y(), eq.dbToY(-5, false));
}

namespace {

// A press and release on the viewport pixel of a scene position.
void clickAt(QGraphicsView &view, const QPointF &scenePos)
{
    const QPoint at = view.mapFromScene(scenePos);
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, at);
}

QGraphicsPathItem *curvePathOf(const QGraphicsScene &scene)
{
    for (QGraphicsItem *item : scene.items())
        if (auto *path = dynamic_cast<QGraphicsPathItem *>(item); path && item->zValue() == 2)
            return path;
    return nullptr;
}

} // namespace

TEST_F(EqualizerFollow, LockByProductFlags)
{
    SpeakerModel *speaker = prepareMidrange();
    makeScene(1);
    const QPointF free(scene->frequencyToX(2000), scene->dbToY(6, true));

    connectWithFlags(*harness, 0x2019, 0x10000);
    EXPECT_TRUE(scene->isLocked());
    clickAt(*view, free);
    EXPECT_EQ(speaker->equalizer()->points().size(), 3u);
    emit model->loaded();
    ASSERT_TRUE(settle());
    EXPECT_EQ(scene->pointCount(), 0);
    ASSERT_NE(curvePathOf(*scene), nullptr);
    EXPECT_FALSE(curvePathOf(*scene)->isVisible());
    // Turning active again does not bring the locked curve back.
    speaker->setDirectPassThrough(true);
    speaker->setDirectPassThrough(false);
    EXPECT_TRUE(scene->active());
    EXPECT_FALSE(curvePathOf(*scene)->isVisible());
    // The crossover stays editable.
    EqualizerFilterScenePoint *low = scene->filterPlot()->lowPassHandle();
    ASSERT_TRUE(low->isVisible());
    low->setPos(scene->frequencyToX(2000), low->pos().y());
    EXPECT_NEAR(speaker->loP(), 2000, 20);

    connectWithFlags(*harness, 0x2019, 0x10001);
    EXPECT_FALSE(scene->isLocked());
    clickAt(*view, free);
    EXPECT_EQ(speaker->equalizer()->points().size(), 4u);

    connectWithFlags(*harness, 0x2019, 0x10000);
    // A product without any of the lock flags unlocks again.
    connectWithFlags(*harness, 0x2019, 0);
    EXPECT_FALSE(scene->isLocked());
    clickAt(*view, QPointF(scene->frequencyToX(8000), scene->dbToY(-9, true)));
    EXPECT_EQ(speaker->equalizer()->points().size(), 5u);
}

TEST_F(EqualizerFollow, DirectPassThroughMakesTheSceneInactive)
{
    SpeakerModel *speaker = prepareMidrange();
    makeScene(1);
    for (EqualizerScenePoint *point : eqPoints(*scene))
        EXPECT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));
    const QPointF free(scene->frequencyToX(2000), scene->dbToY(6, true));

    speaker->setDirectPassThrough(true);
    EXPECT_FALSE(scene->active());
    EXPECT_FALSE(curvePathOf(*scene)->isVisible());
    EXPECT_FALSE(scene->filterPlot()->pathItem()->isVisible());
    EXPECT_FALSE(scene->filterPlot()->lowPassHandle()->isVisible());
    EXPECT_FALSE(scene->binsPlot()->pathItem()->isVisible());
    for (EqualizerScenePoint *point : eqPoints(*scene))
        EXPECT_TRUE(QTest::qWaitFor([&] { return !point->isVisible(); }, 5000));
    clickAt(*view, free);
    EXPECT_EQ(speaker->equalizer()->points().size(), 3u);

    speaker->setDirectPassThrough(false);
    EXPECT_TRUE(scene->active());
    EXPECT_TRUE(curvePathOf(*scene)->isVisible());
    EXPECT_TRUE(scene->filterPlot()->pathItem()->isVisible());
    EXPECT_TRUE(scene->binsPlot()->pathItem()->isVisible());
    for (EqualizerScenePoint *point : eqPoints(*scene))
        EXPECT_TRUE(QTest::qWaitFor([&] { return fadedIn(point); }, 5000));

    // A new current speaker already in pass-through gets no rebuilt points.
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter);
    tweeter->addEqualizerPoint(700, 1, 2, 2, EqualizerPointModel::Peaking);
    tweeter->setDirectPassThrough(true);
    const std::vector<EqualizerScenePoint *> before = eqPoints(*scene);
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    EXPECT_FALSE(scene->active());
    EXPECT_EQ(eqPoints(*scene), before);
    // The previous speaker no longer reaches the scene.
    speaker->setDirectPassThrough(false);
    EXPECT_FALSE(scene->active());
}

TEST_F(EqualizerFollow, FollowingTheCurrentSpeaker)
{
    SpeakerModel *midrange = prepareMidrange();
    scene = std::make_unique<EqualizerScene>(1);
    scene->connectModel();
    ASSERT_EQ(scene->pointCount(), 3);

    // Neither mapped nor enabled: nothing shown changes.
    model->setCurrentSpeakerType(DspModel::RearLeftTweeter);
    EXPECT_EQ(scene->pointCount(), 3);
    EXPECT_DOUBLE_EQ(scene->gainDb(), 3);

    // An enabled speaker's gain becomes the scene's; the scene does not follow
    // later gain edits itself.
    SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer);
    woofer->setGainDb(-6);
    woofer->addEqualizerPoint(90, -2, 2, 2, EqualizerPointModel::Peaking);
    ASSERT_TRUE(settle());
    model->setCurrentSpeakerType(DspModel::FrontLeftWoofer);
    EXPECT_DOUBLE_EQ(scene->gainDb(), -6);
    EXPECT_EQ(scene->zeroLineY(), -21);
    ASSERT_EQ(scene->pointCount(), 1);
    EXPECT_DOUBLE_EQ(eqPoints(*scene)[0]->frequency(), 90);
    woofer->setGainDb(-3);
    EXPECT_DOUBLE_EQ(scene->gainDb(), -6);
    // The previous speaker's list no longer reaches the scene.
    midrange->addEqualizerPoint(3000, 1, 2, 2, EqualizerPointModel::Peaking);
    EXPECT_EQ(scene->pointCount(), 1);

    // Option 2 puts every list in mode 2, which never shows the bins plot.
    model->setModelOption(DspModel::OptionBiquadEq, true);
    model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scene->mode(), 2);
    EXPECT_FALSE(scene->binsPlot()->pathItem()->isVisible());
    emit midrange->binsChanged(midrange->bins());
    EXPECT_FALSE(scene->binsPlot()->pathItem()->isVisible());
}

TEST_F(EqualizerFollow, AnEqualizerCopyRebuildsThePoints)
{
    SpeakerModel *speaker = prepareMidrange();
    makeScene(1);
    auto *master = model->master(-1)->equalizer();
    master->addPoint(150, -4, 2, 2, EqualizerPointModel::Peaking, true);
    master->addPoint(4000, 5, 2, 2, EqualizerPointModel::Peaking, true);
    model->copyEqualizer(DspModel::NoSpeaker, DspModel::FrontLeftMidrange);
    ASSERT_TRUE(settle());
    ASSERT_EQ(speaker->equalizer()->points().size(), 2u);
    ASSERT_EQ(scene->pointCount(), 2);
    std::vector<double> shown;
    for (EqualizerScenePoint *point : eqPoints(*scene)) {
        EXPECT_FALSE(point->pointModel().expired());
        shown.push_back(point->frequency());
    }
    EXPECT_EQ(shown, (std::vector<double>{150, 4000}));
    // A drag reaches the copied point's model.
    eqPoints(*scene)[0]->setFrequency(200);
    EXPECT_DOUBLE_EQ(eqPoints(*scene)[0]->pointModel().lock()->frequency(), 200);
}

TEST_F(EqualizerFollow, MasterMode)
{
    useSpeaker();
    model->setProfileMax(4);
    model->master(-1)->equalizer()->addPoint(300, 2, 2, 2, EqualizerPointModel::Peaking, true);
    model->master(1)->equalizer()->addPoint(120, -2, 2, 2, EqualizerPointModel::Peaking, true);
    model->master(1)->equalizer()->addPoint(6000, 4, 2, 2, EqualizerPointModel::Peaking, true);
    model->master(1)->setGainDb(-2);
    ASSERT_TRUE(settle());
    makeScene(0);
    EXPECT_TRUE(textsOf(*scene).contains(QStringLiteral("MASTER EQ")));
    EXPECT_EQ(scene->filterPlot(), nullptr);
    EXPECT_EQ(scene->watermarkPlot(), nullptr);
    EXPECT_EQ(scene->pointCount(), 1);
    // Drawn against zeros: no bin of a flat master falls off.
    EXPECT_EQ(scene->binsPlot()->polygon().size(), 512);
    EXPECT_TRUE(scene->binsPlot()->pathItem()->isVisible());
    scene->setShowWatermark(true);

    model->setProfile(1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(scene->followedMaster(), model->master(1));
    EXPECT_EQ(scene->pointCount(), 2);
    EXPECT_DOUBLE_EQ(scene->gainDb(), -2);
}

namespace {

// Counts the paints a widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

// A gain step, as the gain handle makes it (the speaker's gain, then the
// scene's), moves the point items the scene has to the levels their points
// play at the new gain and draws the held curves there at once: no item is
// made anew, nothing waits for the curve generator, and the view paints the
// step once.
TEST_F(EqualizerFollow, AGainSweepMovesTheItemsItHasAndPaintsEachStepOnce)
{
    SpeakerModel *speaker = prepareMidrange();
    makeScene(1);
    const std::vector<EqualizerScenePoint *> items = eqPoints(*scene);
    ASSERT_EQ(items.size(), 3u);
    WAIT_TRUE(
        std::all_of(items.begin(), items.end(), [](EqualizerScenePoint *item) { return fadedIn(item); }));
    QCoreApplication::processEvents();
    PaintCounter counter(view->viewport());
    const auto step = [&](double gain) {
        speaker->setGainDb(gain);
        scene->setGainDb(gain);
    };

    for (const double gain : {2.9, 2.8, -6.0, -27.0, 9.0, 0.1}) {
        SCOPED_TRACE(gain);
        const int before = counter.paints;
        step(gain);
        EXPECT_EQ(eqPoints(*scene), items);
        for (EqualizerScenePoint *item : items) {
            const auto point = item->pointModel().lock();
            ASSERT_TRUE(point);
            EXPECT_EQ(item->pos(), QPointF(scene->frequencyToX(point->frequency()),
                                           scene->dbToY(point->magnitude(), true)));
        }
        const vndsp::model::DrawnCurve levels = speaker->equalizer()->drawnCurve();
        const QList<QPointF> &curve = scene->pointList()->polygon();
        ASSERT_EQ(curve.size(), static_cast<qsizetype>(levels.size()));
        for (size_t i = 0; i < levels.size(); i += 51)
            EXPECT_EQ(curve[i].y(), scene->dbToY(levels[i].db, true)) << i;
        EXPECT_EQ(scene->binsPlot()->polygon(),
                  scene->binsPlot()->buildCurve(speaker->bins(), speaker->crossoverFilterBins(), 0, false));

        ASSERT_TRUE(settle());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
        EXPECT_EQ(counter.paints - before, 1);
    }
}

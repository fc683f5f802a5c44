// The equalizer scene under a 64-point speaker list: one drag step of a point
// (its item change and the two model setters with the curve requests they
// queue), a burst of 200 steps followed by the wait for the curve generator,
// and the rebuild after a resize. GUI-thread time on the offscreen platform.
//
// Then the whole scene in its view at editor size, with the crossover, the
// watermark and the 64 points: a full drag step until its curves are shown
// and painted, a gain sweep step against a bare frame, the time from the
// last move of a burst until the final curve is painted, and a view resize
// with its repaint. The view paints as on
// screen, through its own paint events; every one is counted and timed.

#include "gui_bench_support.h"
#include "load_average.h"
#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scene_connection_harness.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPathItem>
#include <QGraphicsView>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

using namespace vndsp::model;
using namespace guibench;

namespace {

// A fresh tune whose current speaker holds 64 points, and a built scene.
struct Setup
{
    Setup()
    {
        model = freshModel();
        model->enableSpeaker(DspModel::FrontLeftMidrange);
        model->setCurrentSpeakerType(DspModel::FrontLeftMidrange);
        SpeakerModel *speaker = model->currentSpeaker();
        for (int k = 0; k < 64; ++k)
            speaker->addEqualizerPoint(25.0 * std::pow(1.11, k), -6.0 + (k % 13), 2.0, 2.0,
                                       EqualizerPointModel::Peaking);
        waitIdle(model);
        scene = std::make_unique<EqualizerScene>(1);
        scene->onResize();
        point = scene->pointList()->snapshot().at(32);
    }
    ~Setup()
    {
        scene.reset();
        waitIdle(model);
        delete DspModel::instance();
    }

    // Alternates the point between two nearby positions, so every step moves.
    void step(int i) { point->setPos(QPointF(250 + (i & 1) * 3, -20 - (i & 1) * 2)); }

    DspModel *model = nullptr;
    std::unique_ptr<EqualizerScene> scene;
    AbstractCurveScenePoint *point = nullptr;
};

void BM_DragStep(benchmark::State &state)
{
    Setup setup;
    int i = 0;
    for (auto _ : state) {
        setup.step(i++);
        if (i % 200 == 0) {
            state.PauseTiming();
            waitIdle(setup.model);
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DragStep)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_DragBurstThenIdle(benchmark::State &state)
{
    Setup setup;
    double steps = 0;
    double idle = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 200; ++i)
            setup.step(i);
        steps += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        idle += waitIdle(setup.model);
    }
    state.counters["steps_ms"] = benchmark::Counter(steps, benchmark::Counter::kAvgIterations);
    state.counters["idle_after_ms"] = benchmark::Counter(idle, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DragBurstThenIdle)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Resize(benchmark::State &state)
{
    Setup setup;
    for (auto _ : state)
        setup.scene->onResize();
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

// The editor's view, counting and timing the paints it makes.
class CountingView : public EqualizerGraphicsView
{
public:
    using EqualizerGraphicsView::EqualizerGraphicsView;

    int paints = 0;
    double paintMs = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        const Clock::time_point start = Clock::now();
        EqualizerGraphicsView::paintEvent(event);
        paintMs += msSince(start);
        ++paints;
    }
};

// The scene of the whole-scene check in its view: a band-pass midrange with
// 64 points and +3 dB, its tweeter and woofer enabled, the watermark on.
struct ViewSetup
{
    ViewSetup()
    {
        model = freshModel();
        // The harness installs itself as the scenes' connection.
        harness = std::make_unique<ConnectHarness>();
        SpeakerModel *speaker = prepareMidrangeSession(model, *harness);
        // The list fills up to its 64 points.
        for (int k = 0; k < 64; ++k)
            speaker->addEqualizerPoint(25.0 * std::pow(1.11, k), -6.0 + (k % 13), 2.0, 2.0,
                                       EqualizerPointModel::Peaking);
        waitIdle(model);
        scene = std::make_unique<EqualizerScene>(1);
        scene->connectModel();
        view = std::make_unique<CountingView>(scene.get(), 1);
        view->setFrameShape(QFrame::NoFrame);
        view->QWidget::resize(1000, 300);
        view->show();
        QCoreApplication::processEvents();
        scene->setShowWatermark(true);
        waitIdle(model);
        QCoreApplication::processEvents();
        point = scene->pointList()->snapshot().at(32);
    }
    ~ViewSetup()
    {
        view.reset();
        scene.reset();
        harness.reset();
        waitIdle(model);
        delete DspModel::instance();
    }

    void move(int i) { point->setPos(QPointF(450 + (i & 1) * 3, -20 - (i & 1) * 2)); }
    // Delivers the generator's results and paints the view once.
    void showResults()
    {
        waitGenerator();
        deliver();
        paint();
    }
    // Milliseconds until the generator has nothing left to compute. No event
    // runs meanwhile, so the view does not paint itself inside this time.
    double waitGenerator()
    {
        const Clock::time_point start = Clock::now();
        while (!model->waitGeneratorIdle(std::chrono::steady_clock::now()))
            std::this_thread::yield();
        return msSince(start);
    }
    // The generator's results reach the scene as queued calls, and the scene
    // passes its own changes on as queued calls. The view paints what they
    // changed from within them, as it does on screen (it hands its pending
    // update to the window at once).
    void deliver() { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); }
    // Paints what the view still has to show, as the event loop would: the
    // window's update request.
    void paint() { QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); }
    // The offscreen window takes a new size without an update request: the
    // whole view is drawn into an image of its size instead.
    void renderWhole()
    {
        if (image.size() != view->viewport()->size())
            image = QImage(view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&image);
        view->render(&painter);
    }

    DspModel *model = nullptr;
    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<EqualizerScene> scene;
    std::unique_ptr<CountingView> view;
    AbstractCurveScenePoint *point = nullptr;
    QImage image;
};

void BM_ViewDragStep(benchmark::State &state)
{
    ViewSetup setup;
    std::vector<double> steps;
    // Where a step's time goes: the move with its model writes, the wait for
    // the generator (its own work alone), the delivery of its results, and
    // the view's paint (made within the delivery, timed apart).
    double moveMs = 0, generatorMs = 0, deliveryMs = 0;
    const int paintsBefore = setup.view->paints;
    const double paintMsBefore = setup.view->paintMs;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const Clock::time_point start = Clock::now();
            setup.move(i);
            const Clock::time_point moved = Clock::now();
            setup.waitGenerator();
            const Clock::time_point computed = Clock::now();
            setup.deliver();
            setup.paint();
            steps.push_back(msSince(start));
            moveMs += std::chrono::duration<double, std::milli>(moved - start).count();
            generatorMs += std::chrono::duration<double, std::milli>(computed - moved).count();
            deliveryMs += msSince(computed);
        }
    }
    const double n = double(steps.size());
    const int paints = setup.view->paints - paintsBefore;
    const double paintMs = setup.view->paintMs - paintMsBefore;
    state.counters["median_ms"] = percentile(steps, 0.5);
    state.counters["p95_ms"] = percentile(steps, 0.95);
    state.counters["move_ms"] = moveMs / n;
    state.counters["generator_ms"] = generatorMs / n;
    state.counters["delivery_ms"] = (deliveryMs - paintMs) / n;
    state.counters["paint_ms"] = paintMs / n;
    // Every paint of the view is counted: one per step shows the curves
    // that step changed, and nothing paints them twice.
    state.counters["paints_per_step"] = paints / n;
    if (paints != static_cast<int>(steps.size()))
        state.SkipWithError("the view did not paint exactly once per step");
}
BENCHMARK(BM_ViewDragStep)->Unit(benchmark::kMillisecond)->Iterations(1);

// A point drawn as the scene's points are, with nothing behind it.
class BarePoint : public QGraphicsItem
{
public:
    BarePoint() { setCacheMode(DeviceCoordinateCache); }
    QRectF boundingRect() const override { return QRectF(-31, -31, 62, 62); }
    void paint(QPainter *painter, const QStyleOptionGraphicsItem *, QWidget *) override
    {
        QRadialGradient shadow(QPointF(0, 0), 15);
        shadow.setColorAt(0, QColor(0, 0, 0, 128));
        shadow.setColorAt(1, QColor(0, 0, 0, 0));
        painter->setPen(Qt::transparent);
        painter->setBrush(shadow);
        painter->drawEllipse(QRectF(-30, -30, 60, 60));
        QRadialGradient body(QPointF(0, 0), 15);
        body.setColorAt(0, QColor(224, 224, 224));
        body.setColorAt(0.9, QColor(32, 32, 32));
        painter->setBrush(body);
        painter->drawEllipse(QRectF(-15, -15, 30, 30));
    }
};

// A plain view counting and timing its paints.
class CountingBareView : public QGraphicsView
{
public:
    int paints = 0;
    double paintMs = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        const Clock::time_point start = Clock::now();
        QGraphicsView::paintEvent(event);
        paintMs += msSince(start);
        ++paints;
    }
};

// The bare frame of a gain step: a plain scene and view of the equalizer
// view's size, transform and settings, with the 64 points and the three
// curves that a gain step moves (the response curve, the bins and the
// crossover), all moved by Qt alone, with no model, scene logic or curve
// behind them, and painted.
struct BareFrame
{
    explicit BareFrame(const EqualizerGraphicsView &like, const QList<QPointF> &places)
    {
        scene.setSceneRect(like.sceneRect());
        scene.setBackgroundBrush(QColor(40, 40, 40));
        for (const QPointF &place : places) {
            auto *point = new BarePoint;
            point->setPos(place);
            point->setZValue(2);
            scene.addItem(point);
            points.push_back(point);
        }
        const auto path = [this](const QColor &color, bool cached) {
            auto *item = new QGraphicsPathItem;
            if (cached)
                item->setCacheMode(QGraphicsItem::DeviceCoordinateCache);
            item->setPen(QPen(QBrush(color), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            item->setZValue(1);
            scene.addItem(item);
            return item;
        };
        curves = {path(QColor(255, 103, 47), false), path(QColor(253, 253, 125), true),
                  path(QColor(Qt::darkCyan), true)};
        view.setScene(&scene);
        view.setFrameShape(QFrame::NoFrame);
        view.setCacheMode(QGraphicsView::CacheBackground);
        view.setViewportUpdateMode(QGraphicsView::BoundingRectViewportUpdate);
        view.setRenderHint(QPainter::Antialiasing, true);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.resize(like.size());
        view.setTransform(like.transform());
        view.show();
        QCoreApplication::processEvents();
    }

    // Every point and curve moved by dy pixels from where they started.
    void moveTo(double dy, double width)
    {
        for (size_t k = 0; k < points.size(); ++k)
            points[k]->setPos(points[k]->pos().x(), -64 + 2.0 * (k % 13) + dy);
        for (size_t c = 0; c < curves.size(); ++c) {
            QPolygonF polygon;
            polygon.reserve(GridSize);
            for (int i = 0; i < GridSize; ++i)
                polygon.append(QPointF(i * width / GridSize, -60 + 20 * std::sin(i / 40.0 + c) + dy));
            QPainterPath path;
            path.addPolygon(polygon);
            curves[c]->setPath(path);
        }
    }

    QGraphicsScene scene;
    CountingBareView view;
    std::vector<BarePoint *> points;
    std::vector<QGraphicsPathItem *> curves;
};

// A sweep of the channel's gain over -27 .. +9 dB in 0.1 dB steps, as the
// gain handle makes it (the speaker's gain, then the scene's), each step
// until its results are shown and painted; beside it, in the same run, the
// bare frame of the same step. Reported: both p95s and their ratio, and the
// paints per step. The point items must stay the same objects all along.
void BM_ViewGainSweep(benchmark::State &state)
{
    ViewSetup setup;
    SpeakerModel *speaker = setup.model->currentSpeaker();
    const QList<AbstractCurveScenePoint *> items = setup.scene->pointList()->snapshot();
    // A sweep comes long after the points faded in: the fades end first, as
    // the event loop ends them on screen.
    const auto faded = [&] {
        return std::all_of(items.begin(), items.end(), [](AbstractCurveScenePoint *item) {
            const auto *effect = dynamic_cast<QGraphicsOpacityEffect *>(item->graphicsEffect());
            return !effect || effect->opacity() >= 1.0;
        });
    };
    const Clock::time_point fading = Clock::now();
    while (!faded() && msSince(fading) < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!faded()) {
        state.SkipWithError("the points did not fade in");
        return;
    }
    std::vector<double> steps;
    std::vector<double> bare;
    int paints = 0;
    bool kept = true;
    // Where a step's time goes: the two gain writes, and the paint.
    double writeMs = 0;
    const double paintMsBefore = setup.view->paintMs;
    QList<QPointF> places;
    for (AbstractCurveScenePoint *item : items)
        places.append(item->pos());
    BareFrame bareFrame(*setup.view, places);
    const double width = setup.scene->plotWidth();
    for (auto _ : state) {
        const bool up = state.iterations() % 2 == 0;
        for (int i = 0; i <= 360; ++i) {
            const double gain = (up ? -270 + i : 90 - i) / 10.0;
            const int before = setup.view->paints;
            const Clock::time_point start = Clock::now();
            speaker->setGainDb(gain);
            setup.scene->setGainDb(gain);
            writeMs += msSince(start);
            setup.waitGenerator();
            setup.deliver();
            setup.paint();
            steps.push_back(msSince(start));
            paints += setup.view->paints - before;

            const Clock::time_point frame = Clock::now();
            bareFrame.moveTo(setup.scene->dbToY(0, true) - setup.scene->dbToY(0, false), width);
            setup.deliver();
            setup.paint();
            bare.push_back(msSince(frame));
        }
        kept = kept && setup.scene->pointList()->snapshot() == items;
    }
    const double n = double(steps.size());
    const double sweepP95 = percentile(steps, 0.95);
    const double bareP95 = percentile(bare, 0.95);
    state.counters["median_ms"] = percentile(steps, 0.5);
    state.counters["p95_ms"] = sweepP95;
    state.counters["bare_frame_p95_ms"] = bareP95;
    state.counters["p95_per_bare"] = sweepP95 / bareP95;
    state.counters["paints_per_step"] = paints / n;
    state.counters["bare_paints_per_step"] = bareFrame.view.paints / n;
    state.counters["bare_paint_ms"] = bareFrame.view.paintMs / n;
    state.counters["write_ms"] = writeMs / n;
    state.counters["paint_ms"] = (setup.view->paintMs - paintMsBefore) / n;
    state.SetLabel(loadAverage());
    if (!kept)
        state.SkipWithError("the sweep replaced the point items");
    else if (paints != static_cast<int>(n))
        state.SkipWithError("the view did not paint exactly once per step");
}
BENCHMARK(BM_ViewGainSweep)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_ViewFinalCurveAfterBurst(benchmark::State &state)
{
    ViewSetup setup;
    std::vector<double> finals;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            setup.move(i);
            QCoreApplication::processEvents();
        }
        const Clock::time_point last = Clock::now();
        setup.showResults();
        finals.push_back(msSince(last));
    }
    state.counters["median_ms"] = percentile(finals, 0.5);
    state.counters["max_ms"] = percentile(finals, 1.0);
}
BENCHMARK(BM_ViewFinalCurveAfterBurst)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ViewResize(benchmark::State &state)
{
    ViewSetup setup;
    int i = 0;
    std::vector<double> resizes;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        setup.view->QWidget::resize(1000 + (i++ & 1) * 40, 300);
        setup.renderWhole();
        resizes.push_back(msSince(start));
    }
    state.counters["median_ms"] = percentile(resizes, 0.5);
    state.counters["p95_ms"] = percentile(resizes, 0.95);
}
BENCHMARK(BM_ViewResize)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

// The cabin view at the speaker selector's size (169 x 159): one background
// paint (the picture copied and smoothly scaled, the four rings, the clipped
// picture), and how many background paints a view resized continuously for
// one second causes with the view's background cache. GUI-thread time on the
// offscreen platform.

#include "load_average.h"
#include "model/dsp_model.h"
#include "scenes/cabin_crosshairs.h"
#include "scenes/time_align_scene.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_cabin_scene";
    static char *argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
}

// Counts background paints: every one starts with refresh.
class CountingScene : public TimeAlignScene
{
public:
    CountingScene()
        : TimeAlignScene(false, true)
    {}
    void refresh() override
    {
        ++paints;
        TimeAlignScene::refresh();
    }
    void paintBackground(QPainter *painter, const QRectF &rect) { drawBackground(painter, rect); }

    int paints = 0;
};

struct ShownView
{
    explicit ShownView(QSize viewport)
        : view(&scene)
    {
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.QWidget::resize(viewport);
        view.show();
        (void)QTest::qWaitForWindowExposed(&view);
        (void)QTest::qWaitFor([this] { return scene.crosshairs() != nullptr; }, 5000);
    }

    CountingScene scene;
    TimeAlignGraphicsView view;
};

void BM_CabinBackgroundPaint(benchmark::State &state)
{
    ensureApplication();
    vndsp::model::DspModel::instance();
    ShownView shown(QSize(169, 159));
    const QRectF rect = shown.scene.sceneRect();
    QImage image(169, 159, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&image);
        painter.translate(-rect.topLeft());
        shown.scene.paintBackground(&painter, rect);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_CabinBackgroundPaint)->Unit(benchmark::kMillisecond);

// The user drags the selector's edge for a second: a new size every 16 ms,
// each step waiting for the view's repaint as a frame would.
void BM_CabinResizeForOneSecond(benchmark::State &state)
{
    ensureApplication();
    vndsp::model::DspModel::instance();
    for (auto _ : state) {
        ShownView shown(QSize(169, 159));
        const int before = shown.scene.paints;
        int steps = 0;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 1000) {
            ++steps;
            shown.view.QWidget::resize(169 + steps % 90, 159 + steps % 60);
            shown.view.viewport()->repaint();
            QTest::qWait(16);
        }
        state.counters["resize_steps"] = steps;
        state.counters["background_paints"] = shown.scene.paints - before;
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_CabinResizeForOneSecond)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

// The channel equalizer editor at its design size over a 64-point speaker
// list: a sweep of the gain slider over all 361 ticks of -27 .. +9 dB, each
// tick running the whole gain loop (the handle's model write, the scene's
// new gain moving its points and drawing its curves again, the form's boxes)
// and a repaint of the form; the point items must stay the same objects. Reported: the median and 95th
// percentile per tick, and the time from the last tick until the curve generator is idle. A second run drags
// the slider's handle with the mouse, a pixel per frame, from one end of its groove to the other and back:
// per frame the mouse move, the events it causes and the repaint (a frame's budget at 60 Hz is 16.7 ms).
// GUI-thread time on the offscreen platform.

#include "connect_harness.h"
#include "editors/equalizer_editor_form.h"
#include "gui_bench_support.h"
#include "load_average.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scene_connection_harness.h"
#include "scenes/curve_scene_list.h"
#include "scenes/equalizer_gain_handle.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views.h"
#include "widgets/improved_slider.h"

#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionSlider>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

using namespace vndsp::model;
using namespace guibench;

namespace {

// The tuned midrange of the form checks with its list filled to 64 points,
// in a shown channel editor.
struct EditorSetup
{
    EditorSetup()
    {
        model = freshModel();
        harness = std::make_unique<ConnectHarness>();
        SpeakerModel *speaker = prepareMidrangeSession(model, *harness);
        while (speaker->equalizer()->count() < 64) {
            const double k = speaker->equalizer()->count();
            speaker->addEqualizerPoint(25.0 * std::pow(1.11, k), -6.0 + std::fmod(k, 13.0), 2.0, 2.0,
                                       EqualizerPointModel::Peaking);
        }
        waitIdle(model);
        form = std::make_unique<EqualizerEditorForm>(1);
        form->resize(1169, 253);
        form->setVisible(true);
        QCoreApplication::processEvents();
        waitIdle(model);
        slider = form->findChild<EqualizerGainHandle *>()->slider();
    }
    ~EditorSetup()
    {
        form.reset();
        harness.reset();
        waitIdle(model);
        delete DspModel::instance();
    }

    DspModel *model = nullptr;
    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<EqualizerEditorForm> form;
    QSlider *slider = nullptr;
};

void BM_GainSweep(benchmark::State &state)
{
    EditorSetup setup;
    auto *scene = static_cast<EqualizerScene *>(setup.form->findChild<EqualizerGraphicsView *>()->scene());
    const QList<AbstractCurveScenePoint *> items = scene->pointList()->snapshot();
    bool kept = true;
    std::vector<double> ticks;
    // Where a tick's time goes: the gain loop itself; the posted events, among
    // them the view's own update of the rebuilt points (fading in) and curves,
    // which is most of it; the form's repaint.
    double loopMs = 0, eventsMs = 0, paintMs = 0;
    double idle = 0;
    for (auto _ : state) {
        // Up the whole range, then down again, so every tick moves.
        const bool up = state.iterations() % 2 == 0;
        for (int i = 0; i <= setup.slider->maximum() - setup.slider->minimum(); ++i) {
            const int value = up ? setup.slider->minimum() + i : setup.slider->maximum() - i;
            const Clock::time_point start = Clock::now();
            setup.slider->setValue(value);
            const Clock::time_point looped = Clock::now();
            QCoreApplication::processEvents();
            const Clock::time_point handled = Clock::now();
            setup.form->repaint();
            ticks.push_back(msSince(start));
            loopMs += std::chrono::duration<double, std::milli>(looped - start).count();
            eventsMs += std::chrono::duration<double, std::milli>(handled - looped).count();
            paintMs += msSince(handled);
            kept = kept && scene->pointList()->snapshot() == items;
        }
        idle += waitIdle(setup.model);
    }
    state.counters["ticks"] = double(ticks.size()) / double(state.iterations());
    state.counters["median_ms"] = percentile(ticks, 0.5);
    state.counters["p95_ms"] = percentile(ticks, 0.95);
    const double n = double(ticks.size());
    state.counters["loop_ms"] = loopMs / n;
    state.counters["events_ms"] = eventsMs / n;
    state.counters["paint_ms"] = paintMs / n;
    state.counters["idle_after_ms"] = benchmark::Counter(idle, benchmark::Counter::kAvgIterations);
    state.SetLabel(loadAverage());
    if (!kept)
        state.SkipWithError("the sweep replaced the point items");
}
BENCHMARK(BM_GainSweep)->Unit(benchmark::kMillisecond)->Iterations(6);

// A mouse event as the window system delivers it to the slider.
void sendMouse(QWidget *widget, QEvent::Type type, const QPoint &at, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)), Qt::LeftButton, buttons,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

void BM_GainDrag(benchmark::State &state)
{
    EditorSetup setup;
    QSlider *slider = setup.slider;
    std::vector<double> frames;
    size_t moved = 0;
    double idle = 0;
    for (auto _ : state) {
        slider->setValue(slider->maximum());
        QCoreApplication::processEvents();
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        option.sliderPosition = slider->sliderPosition();
        option.sliderValue = slider->value();
        // As QSlider lays itself out: a vertical one has its maximum on top.
        option.upsideDown =
            slider->orientation() == Qt::Horizontal
                ? slider->invertedAppearance() != (slider->layoutDirection() == Qt::RightToLeft)
                : !slider->invertedAppearance();
        option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
        const QRect handle =
            slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
        const QPoint grip = handle.center();
        sendMouse(slider, QEvent::MouseButtonPress, grip, Qt::LeftButton);
        // Down the groove and back up, a pixel a frame.
        const int span = slider->height();
        for (int i = 1; i <= 2 * span; ++i) {
            const int dy = i <= span ? i : 2 * span - i;
            const int before = slider->value();
            const Clock::time_point start = Clock::now();
            sendMouse(slider, QEvent::MouseMove, grip + QPoint(0, dy), Qt::LeftButton);
            QCoreApplication::processEvents();
            setup.form->repaint();
            frames.push_back(msSince(start));
            if (slider->value() != before)
                ++moved;
        }
        sendMouse(slider, QEvent::MouseButtonRelease, grip, Qt::NoButton);
        idle += waitIdle(setup.model);
    }
    // A drag that never moved the slider measured nothing.
    if (moved == 0)
        state.SkipWithError("the drag did not move the slider");
    state.counters["frames"] = double(frames.size()) / double(state.iterations());
    state.counters["moving_frames"] = double(moved) / double(state.iterations());
    state.counters["median_ms"] = percentile(frames, 0.5);
    state.counters["p95_ms"] = percentile(frames, 0.95);
    state.counters["idle_after_ms"] = benchmark::Counter(idle, benchmark::Counter::kAvgIterations);
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_GainDrag)->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace

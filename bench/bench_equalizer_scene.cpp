// The equalizer scene under a 64-point speaker list: one drag step of a point
// (its item change and the two model setters with the curve requests they
// queue), a burst of 200 steps followed by the wait for the curve generator,
// and the rebuild after a resize. GUI-thread time on the offscreen platform.

#include "model/dsp_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_scene_list.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_scene.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

using namespace vndsp::model;
using Clock = std::chrono::steady_clock;

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_equalizer_scene";
    static char *argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
}

// Milliseconds until the generator has nothing left to compute.
double waitIdle(DspModel *model)
{
    const Clock::time_point start = Clock::now();
    while (!model->isGeneratorIdle()) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A fresh tune whose current speaker holds 64 points, and a built scene.
struct Setup
{
    Setup()
    {
        ensureApplication();
        delete DspModel::instance();
        model = DspModel::instance();
        model->setVersion(212);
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

} // namespace

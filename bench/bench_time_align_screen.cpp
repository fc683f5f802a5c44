// The time alignment page with every speaker type of the tune mapped (one row
// each), under the application style sheet on the offscreen platform.
//
// BM_TimeAlignRebuild: one rebuild as on a load, a profile change or a
// mapping change: the rows cleared and built again, the posted events
// (deferred deletes, layout requests) delivered, the page laid out and
// rendered once. median_ms is the median of the single rebuilds; build,
// events, layout and render are the mean milliseconds of each step.
// BM_TimeAlignRenderOnly: a render of the built page, for comparison: what
// the first render after a rebuild costs beyond it is the new widgets' polish.
// The label carries the machine's load.

#include "load_average.h"
#include "model/dsp_model.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "screens/time_align_screen.h"

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QLayout>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

using vndsp::model::DspModel;
using Clock = std::chrono::steady_clock;

namespace {

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_time_align_screen";
    static char *argv[] = {name, nullptr};
    if (qApp)
        return;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto *app = new QApplication(argc, argv);
    registerCommonResources();
    registerDspResources();
    for (const QString &path : startupFontPaths())
        QFontDatabase::addApplicationFont(path);
    insertFontSubstitutions();
    app->setStyleSheet(applicationStyleSheet());
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A fresh tune with every speaker type mapped, one output each, and the
// page at window size, built and rendered once.
struct Setup
{
    Setup()
    {
        ensureApplication();
        delete DspModel::instance();
        model = DspModel::instance();
        model->setVersion(212);
        for (int type = DspModel::FrontLeftTweeter; type < DspModel::MaxSpeaker; ++type) {
            if (model->mapSpeaker(static_cast<DspModel::SpeakerType>(type), rows, false))
                ++rows;
        }
        screen = std::make_unique<TimeAlignScreen>();
        screen->resize(1300, 800);
        image = QImage(screen->size(), QImage::Format_ARGB32_Premultiplied);
        QCoreApplication::sendPostedEvents();
        screen->layout()->activate();
        screen->render(&image);
    }
    ~Setup()
    {
        screen.reset();
        QCoreApplication::sendPostedEvents();
        delete DspModel::instance();
    }

    DspModel *model = nullptr;
    int rows = 0;
    std::unique_ptr<TimeAlignScreen> screen;
    QImage image;
};

void BM_TimeAlignRebuild(benchmark::State &state)
{
    Setup setup;
    std::vector<double> times;
    double build = 0, events = 0, layout = 0, render = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        emit setup.model->loaded();
        const Clock::time_point built = Clock::now();
        QCoreApplication::sendPostedEvents();
        const Clock::time_point delivered = Clock::now();
        setup.screen->layout()->activate();
        const Clock::time_point laidOut = Clock::now();
        setup.screen->render(&setup.image);
        const Clock::time_point rendered = Clock::now();
        build += msBetween(start, built);
        events += msBetween(built, delivered);
        layout += msBetween(delivered, laidOut);
        render += msBetween(laidOut, rendered);
        times.push_back(msBetween(start, rendered));
    }
    std::sort(times.begin(), times.end());
    const double n = static_cast<double>(times.size());
    state.counters["rows"] = setup.rows;
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["build"] = build / n;
    state.counters["events"] = events / n;
    state.counters["layout"] = layout / n;
    state.counters["render"] = render / n;
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_TimeAlignRebuild)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_TimeAlignRenderOnly(benchmark::State &state)
{
    Setup setup;
    for (auto _ : state)
        setup.screen->render(&setup.image);
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_TimeAlignRenderOnly)->Unit(benchmark::kMillisecond)->Iterations(100);

} // namespace

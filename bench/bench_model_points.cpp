// The work of one equalizer point edit: the point's responses on both grids,
// then the list curves on both grids of the list that holds it. Compared with
// scipy.signal.freqz of the same biquads, timed by the fixture script.

#include "python_reference.h"

#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

using namespace vndsp::model;

namespace {

// Points spread over the band, mixed gains. A channel of the newest data
// versions has 24 sections: the points below 500 Hz, which go as sections,
// are fewer, so the list takes every point.
std::unique_ptr<EqualizerPointListModel> makeList(int count)
{
    DspModel::instance()->setVersion(212);
    auto list = std::make_unique<EqualizerPointListModel>();
    for (int k = 0; k < count; ++k)
        list->addPoint(150.0 * std::pow(1.07, k), -6.0 + (k % 13), 1.2, 1.2, EqualizerPointModel::Peaking,
                       false);
    return list;
}

void BM_PointResponse(benchmark::State &state)
{
    DspModel::instance();
    auto list = makeList(1);
    auto point = list->at(0).lock();
    for (auto _ : state) {
        point->computeResponse();
        benchmark::DoNotOptimize(point->responseAt(100));
    }
}
BENCHMARK(BM_PointResponse)->Unit(benchmark::kMicrosecond);

void BM_PointEdit(benchmark::State &state)
{
    DspModel::instance();
    const int count = static_cast<int>(state.range(0));
    auto list = makeList(count);
    if (list->count() != static_cast<unsigned>(count)) {
        state.SkipWithError("the list did not take every point");
        return;
    }
    auto point = list->at(static_cast<unsigned>(count / 2)).lock();
    for (auto _ : state) {
        point->computeResponse();
        list->computeDatapoints(EqualizerPointListModel::LogGrid, false);
        list->computeDatapoints(EqualizerPointListModel::LinearGrid, false);
        benchmark::DoNotOptimize(list.get());
    }
}
BENCHMARK(BM_PointEdit)->Arg(10)->Arg(64)->Unit(benchmark::kMicrosecond);

// Runs the script's scipy timing once and shows its figures as counters (µs).
void BM_ScipyFreqzReference(benchmark::State &state)
{
    const std::string command =
        std::string("/usr/bin/python3 ") + TONVALE_SOURCE_DIR + "/tests/model/make_model_fixtures.py --bench";
    runPythonReference(state, command, 3, "the scipy timing did not run (is scipy installed?)",
                       [&state](const char *line) {
                           int count = 0;
                           double micros = 0;
                           if (std::sscanf(line, "scipy.signal.freqz, %d biquad(s) on both grids: %lf us",
                                           &count, &micros) != 2)
                               return false;
                           state.counters["scipy_" + std::to_string(count) + "_us"] = micros;
                           return true;
                       });
}
BENCHMARK(BM_ScipyFreqzReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

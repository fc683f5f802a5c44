// The curve work of the model: one crossover computation per design and
// order (both grids, as a curve-EQ speaker with its corner at 500 Hz needs
// them), and the total of one speaker. Compared in the same run with scipy's
// design and sosfreqz at 512 points, timed by the fixture script.

#include "model/crossover_response.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

using namespace vndsp::model;

namespace {

const char *const DesignNames[] = {"butter", "cheby1", "bessel", "linkwitz-riley", "rbj"};

void BM_Crossover(benchmark::State &state)
{
    DspModel *model = DspModel::instance();
    const auto design = static_cast<SpeakerModel::FilterDesign>(state.range(0));
    const int slope = 6 * static_cast<int>(state.range(1));
    SpeakerModel *speaker = model->speaker(DspModel::CenterFullrange, 0);
    speaker->setFilter(SpeakerModel::LowPass, design, 500, 0, slope, slope);
    EqualizerFilterModel filters;
    for (auto _ : state) {
        filters.computeCrossover(speaker, true, false);
        benchmark::DoNotOptimize(speaker);
    }
    state.SetLabel(DesignNames[state.range(0)]);
}
BENCHMARK(BM_Crossover)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}})
    ->ArgNames({"design", "order"})
    ->Unit(benchmark::kMicrosecond);

// The total of a speaker with an 8-point equalizer and a band pass.
void BM_SpeakerTotal(benchmark::State &state)
{
    DspModel *model = DspModel::instance();
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftMidrange, 0);
    speaker->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 600, 24, 24);
    for (int k = 0; k < 8; ++k)
        speaker->addEqualizerPoint(700.0 * (k + 1), k % 2 ? 3 : -3, 1.5, 1.5, EqualizerPointModel::Peaking);
    for (auto _ : state)
        model->requestSpeakerTotal(speaker, speaker->equalizer(), 1, false);
}
BENCHMARK(BM_SpeakerTotal)->Unit(benchmark::kMicrosecond);

// Runs the script's scipy timing once and shows its figures as counters (us).
void BM_ScipyCrossoverReference(benchmark::State &state)
{
    const std::string command = std::string("/usr/bin/python3 ") + TONVALE_SOURCE_DIR +
                                "/tests/model/make_crossover_fixtures.py --bench";
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("cannot run /usr/bin/python3");
            return;
        }
        char line[256];
        int found = 0;
        while (std::fgets(line, sizeof line, pipe)) {
            char name[32] = {};
            int order = 0;
            double micros = 0;
            if (std::sscanf(line, "scipy %31s order %d: %lf us", name, &order, &micros) == 3) {
                state.counters[std::string(name) + "_" + std::to_string(order) + "_us"] = micros;
                ++found;
            }
        }
        if (pclose(pipe) != 0 || found != 40)
            state.SkipWithError("the scipy timing did not run (is scipy installed?)");
    }
}
BENCHMARK(BM_ScipyCrossoverReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

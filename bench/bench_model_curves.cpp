// The curve work of the model: one crossover computation per design and
// order on one grid (the 512-point log grid, as a speaker whose low-pass
// corner lies below 500 Hz needs it: the device runs that one as biquads, so
// no linear-grid curve is made), and the total of one speaker, compared in the
// same run with scipy's design and sosfreqz on the same 512 points (timed by
// the fixture script); and the settings-block conversions that identification
// and every device write run.

#include "python_reference.h"

#include "model/crossover_response.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include "protocol/vnp_dsp_settings.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

using namespace vndsp::model;

namespace {

const char *const DesignNames[] = {"butter", "cheby1", "bessel", "linkwitz-riley", "rbj"};

// Mean microseconds of one crossover computation, by "design_order", for the
// ratio the scipy reference reports.
std::map<std::string, double> crossoverMicros;

// The computer keeps the curves of the last 16 crossovers: every call here
// designs anew, its low-pass corner one step on from the last one's within
// 400..499 Hz, where one grid is computed (the scipy reference computes one).
void BM_Crossover(benchmark::State &state)
{
    DspModel *model = DspModel::instance();
    const auto design = static_cast<SpeakerModel::FilterDesign>(state.range(0));
    const int slope = 6 * static_cast<int>(state.range(1));
    SpeakerModel *speaker = model->speaker(DspModel::CenterFullrange, 0);
    EqualizerFilterModel filters;
    int corner = 400;
    double seconds = 0;
    for (auto _ : state) {
        corner = corner < 499 ? corner + 1 : 400;
        speaker->setFilter(SpeakerModel::LowPass, design, corner, 0, slope, slope);
        const auto start = std::chrono::steady_clock::now();
        filters.computeCrossover(speaker, true, false);
        benchmark::DoNotOptimize(speaker);
        const double lap = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(lap);
        seconds += lap;
    }
    // Below the biquad corner the speaker's bins stay flat: a linear-grid
    // curve here would mean the benchmark timed two grids.
    if (!speaker->crossoverUsesBiquads() || speaker->crossoverFilterBins() != EqualizerBins{}) {
        state.SkipWithError("the crossover computed its linear grid too");
        return;
    }
    crossoverMicros[std::string(DesignNames[state.range(0)]) + "_" + std::to_string(state.range(1))] =
        seconds * 1e6 / double(state.iterations());
    state.SetLabel(DesignNames[state.range(0)]);
}
BENCHMARK(BM_Crossover)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}})
    ->ArgNames({"design", "order"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The same crossover again: a hit of the kept curves (the filter design and
// the corner gains are still worked out each time).
void BM_CrossoverCacheHit(benchmark::State &state)
{
    DspModel *model = DspModel::instance();
    const auto design = static_cast<SpeakerModel::FilterDesign>(state.range(0));
    const int slope = 6 * static_cast<int>(state.range(1));
    SpeakerModel *speaker = model->speaker(DspModel::CenterFullrange, 0);
    speaker->setFilter(SpeakerModel::LowPass, design, 500, 0, slope, slope);
    EqualizerFilterModel filters;
    filters.computeCrossover(speaker, true, false);
    for (auto _ : state) {
        filters.computeCrossover(speaker, true, false);
        benchmark::DoNotOptimize(speaker);
    }
    state.SetLabel(DesignNames[state.range(0)]);
}
BENCHMARK(BM_CrossoverCacheHit)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {2, 8}})
    ->ArgNames({"design", "order"})
    ->Unit(benchmark::kMicrosecond);

// The total of a speaker with an 8-point equalizer and a band pass: its
// equalizer's and its crossover's curves, both already computed, summed.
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

// A device with every channel in use: speaker codes 1..31 in turn, four
// presets, 64 equalizer points on every channel and master.
std::unique_ptr<VnpDspSettings> fullDevice(int channels)
{
    auto b = std::make_unique<VnpDspSettings>();
    b->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(b.get());
    b->version = 215;
    b->presetCount = 4;
    std::strcpy(b->name, "Full");
    const auto fill = [](VnpDspEqPoint *points, int32_t &count, int seed) {
        count = VNP_DSP_MAX_POINTS;
        for (int k = 0; k < VNP_DSP_MAX_POINTS; ++k)
            points[k] = {25.0 * std::pow(1.11, k), -6.0 + (k + seed) % 13, 1.4, 1.4, 0};
    };
    for (int c = 0; c < channels; ++c)
        b->channelSpeaker[c] = static_cast<uint8_t>(c % DspModel::SpeakerCount + 1);
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        fill(b->presets[p].masterPoints, b->presets[p].masterPointCount, p);
        for (int c = 0; c < channels; ++c) {
            VnpDspChannel &ch = b->channels[c][p];
            ch.gain = static_cast<uint16_t>(0xED00 - 256 * (c % 8));
            ch.filterType = static_cast<uint8_t>(c % 4);
            ch.filterDesign = static_cast<uint8_t>(c % 5);
            ch.hiP = static_cast<uint16_t>(60 + 40 * c);
            ch.loP = static_cast<uint16_t>(3000 + 100 * c);
            ch.loPSlope = 24;
            ch.hiPSlope = 12;
            fill(ch.points, ch.pointCount, c);
        }
    }
    return b;
}

// Identification's load of a whole device, until the generator is idle.
void BM_ToModel(benchmark::State &state)
{
    DspModel::instance();
    const int channels = static_cast<int>(state.range(0));
    const auto device = fullDevice(channels);
    auto block = std::make_unique<VnpDspSettings>();
    VnpDspModelConverter converter(block.get());
    for (auto _ : state) {
        std::memcpy(block.get(), device.get(), sizeof(VnpDspSettings));
        converter.headerToModel();
        if (!converter.toModel(true, true)) {
            state.SkipWithError("the block was not loaded");
            break;
        }
    }
    state.SetLabel(std::to_string(channels) + " channels");
}
BENCHMARK(BM_ToModel)->Arg(18)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full write of a loaded model into the block.
void BM_AllFromModel(benchmark::State &state)
{
    DspModel *model = DspModel::instance();
    const int channels = static_cast<int>(state.range(0));
    const auto device = fullDevice(channels);
    auto block = std::make_unique<VnpDspSettings>();
    std::memcpy(block.get(), device.get(), sizeof(VnpDspSettings));
    VnpDspModelConverter converter(block.get());
    converter.headerToModel();
    if (!converter.toModel(true, true))
        state.SkipWithError("the block was not loaded");
    DspWriteRequest out;
    for (auto _ : state) {
        model->syncAll();
        converter.allFromModel(out, true);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(std::to_string(channels) + " channels");
}
BENCHMARK(BM_AllFromModel)->Arg(18)->Arg(64)->Unit(benchmark::kMicrosecond);

// Runs the script's scipy timing once and shows its figures as counters (us).
void BM_ScipyCrossoverReference(benchmark::State &state)
{
    const std::string command = std::string("/usr/bin/python3 ") + TONVALE_SOURCE_DIR +
                                "/tests/model/make_crossover_fixtures.py --bench";
    runPythonReference(state, command, 40, "the scipy timing did not run (is scipy installed?)",
                       [&state](const char *line) {
                           char name[32] = {};
                           int order = 0;
                           double micros = 0;
                           if (std::sscanf(line, "scipy %31s order %d: %lf us", name, &order, &micros) != 3)
                               return false;
                           const std::string key = std::string(name) + "_" + std::to_string(order);
                           state.counters[key + "_us"] = micros;
                           // How many times faster the model's crossover is, where it ran.
                           if (const auto ours = crossoverMicros.find(key); ours != crossoverMicros.end())
                               state.counters[key + "_x"] = micros / ours->second;
                           return true;
                       });
}
BENCHMARK(BM_ScipyCrossoverReference)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

/*
 * Turns a channel of the settings block back into biquad sections and a curve in dB, and computes
 * from the model what the page draws, so that tests can compare the two. The fixture half prepares
 * one mapped speaker and writes the model into the block; decoding the block is meaningful only
 * after that write.
 */
#include "played_fixture.h"

#include "converter_fixture.h"
#include "model/point_list_model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace vndsp::model;

namespace playedtest {

Played fromBlock(const VnpDspSettings &block, int channel, int preset)
{
    const VnpDspChannel &ch = block.channels[channel][preset];
    Played out;
    for (int k = 0; k < ch.biquadCount && k < VNP_DSP_MAX_BIQUADS; ++k)
        out.sections.push_back(
            {ch.biquadB[k][0], ch.biquadB[k][1], ch.biquadB[k][2], ch.biquadA[k][0], ch.biquadA[k][1]});
    const int zero = block.version < 208 ? 0xE700 : 0xED00;
    const uint8_t *bytes = vnp_dsp_bin_bytes(ch.bins);
    for (int i = 0; i < GridSize; ++i) {
        // The cast keeps codes above 0x7FFF positive; without it 0xED00 would read as -4864, or
        // -128 dB instead of 0. Before version 207 a byte is the code's high half: 0xE8 becomes
        // 0xE800, 256 steps above 0xE700, which is 0.5 dB.
        const int code = block.version >= 207 ? static_cast<uint16_t>(ch.bins[i]) : bytes[i] << 8;
        out.bins[i] = (code - zero) / 512.0;
    }
    return out;
}

double poleRadius(const Biquad &section)
{
    const double a1 = section.a1;
    const double a2 = section.a2;
    const double disc = a1 * a1 - 4 * a2;
    // A complex pair has the product a2, its radius squared. With a1 = -1.8 and a2 = 0.9 disc is
    // -0.36 and the radius about 0.949.
    if (disc < 0)
        return std::sqrt(a2);
    const double root = std::sqrt(disc);
    return std::max(std::fabs((-a1 + root) / 2), std::fabs((-a1 - root) / 2));
}

double sectionsDb(const std::vector<Biquad> &sections, double hz)
{
    using C = std::complex<double>;
    const C z1 = std::polar(1.0, -2 * std::numbers::pi * hz / 48000.0);
    C h = 1;
    for (const Biquad &b : sections)
        h *= (double(b.b0) + double(b.b1) * z1 + double(b.b2) * z1 * z1) /
             (1.0 + double(b.a1) * z1 + double(b.a2) * z1 * z1);
    return 20 * std::log10(std::abs(h));
}

EqualizerBins drawn(const SpeakerModel *speaker)
{
    const EqualizerBins list = speaker->equalizer()->datapoints();
    const EqualizerBins crossover = speaker->crossoverFilterDatapoints();
    EqualizerBins sum;
    for (int i = 0; i < GridSize; ++i)
        sum[i] = list[i] + crossover[i];
    return sum;
}

std::vector<double> drawnAt(const SpeakerModel *speaker, const std::vector<double> &hz)
{
    // A drawn line read between its corners, straight on the logarithmic
    // axis as the page draws it.
    const auto at = [](const DrawnCurve &line, double f) {
        // The binary search needs the line's vertices in ascending frequency.
        const auto above = std::lower_bound(line.begin(), line.end(), f,
                                            [](const CurveVertex &v, double x) { return v.hz < x; });
        if (above != line.begin() && above != line.end()) {
            const CurveVertex &below = *(above - 1);
            // Between 100 Hz at 0 dB and 400 Hz at 6 dB, 200 Hz gives t = 0.5 and so 3 dB.
            const double t = std::log(f / below.hz) / std::log(above->hz / below.hz);
            return below.db + t * (above->db - below.db);
        }
        // An empty line adds 0 dB; outside its ends a line keeps its end value.
        if (line.empty())
            return 0.0;
        return above == line.end() ? line.back().db : above->db;
    };
    const DrawnCurve list = speaker->equalizer()->drawnCurve();
    const DrawnCurve crossover = speaker->crossoverDrawnCurve();
    std::vector<double> out;
    for (const double f : hz)
        out.push_back(at(list, f) + at(crossover, f));
    return out;
}

void PlayedTest::SetUp()
{
    ModelTest::SetUp();
    model->setVersion(215);
    model->syncReset();
    block = convtest::hostBlock(18);
    block->version = 215;
    converter = std::make_unique<VnpDspModelConverter>(block.get());
}

SpeakerModel *PlayedTest::speaker(bool deviceBiquads)
{
    model->setModelOption(DspModel::OptionBiquadEq, deviceBiquads);
    if (model->channelSpeaker(Channel) != DspModel::FrontLeftWoofer)
        model->mapSpeaker(DspModel::FrontLeftWoofer, Channel, true);
    SpeakerModel *s = model->speaker(DspModel::FrontLeftWoofer, 0);
    s->setFilter(SpeakerModel::NoFilter, SpeakerModel::Butterworth, -1, -1, -1, -1);
    s->equalizer()->clear(true);
    return s;
}

void PlayedTest::writeAll()
{
    EXPECT_TRUE(settle());
    // The converter encodes by the model's version and fromBlock decodes by the block's, so the
    // two must agree.
    block->version = static_cast<uint32_t>(model->version());
    DspWriteRequest out;
    converter->allFromModel(out, true);
}

} // namespace playedtest

#pragma once
// What a channel of the settings block makes the device play: its sections
// and its curve, as the block holds them, and a fixture that writes a model
// into a block the way the connection does.
#include "model/dsp_converter.h"
#include "model/model_types.h"
#include "model/speaker_model.h"
#include "model_test.h"
#include "protocol/vnp_dsp_settings.h"

#include <complex>
#include <memory>
#include <vector>

namespace playedtest {

struct Played
{
    std::vector<vndsp::model::Biquad> sections;
    // The curve in dB, decoded from the block's codes by its version.
    vndsp::model::EqualizerBins bins{};
};

Played fromBlock(const VnpDspSettings &block, int channel, int preset);
// The largest radius of a section's poles, from its coefficients as stored.
double poleRadius(const vndsp::model::Biquad &section);
// |H| in dB of cascaded sections at a frequency (48 kHz), in double.
double sectionsDb(const std::vector<vndsp::model::Biquad> &sections, double hz);
// What the page draws for a speaker: the list curve plus the crossover's.
vndsp::model::EqualizerBins drawn(const vndsp::model::SpeakerModel *speaker);
// The same at any frequencies (20 Hz .. 24 kHz), read off the lines the page
// draws: the list's drawn curve and the crossover's, each straight between
// its corners on the logarithmic axis.
std::vector<double> drawnAt(const vndsp::model::SpeakerModel *speaker, const std::vector<double> &hz);

class PlayedTest : public ModelTest
{
protected:
    void SetUp() override;
    // The speaker on channel Channel of preset 0, with the list mode the
    // device-biquad option gives, no crossover and no points.
    vndsp::model::SpeakerModel *speaker(bool deviceBiquads);
    // Writes every mapped speaker into the block, as a full write does.
    void writeAll();
    Played played() const { return fromBlock(*block, Channel, 0); }

    static constexpr int Channel = 2;
    std::unique_ptr<VnpDspSettings> block;
    std::unique_ptr<vndsp::model::VnpDspModelConverter> converter;
};

} // namespace playedtest

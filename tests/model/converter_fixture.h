#pragma once

// Settings blocks for the converter tests: the connection's own block before
// its first read, and a device's block with a small tune in it.

#include "model_test.h"

#include "model/dsp_converter.h"
#include "protocol/vnp_dsp_settings.h"

#include <memory>
#include <string>

namespace convtest {

using Block = std::unique_ptr<VnpDspSettings>;

// The connection's block: product 0x0A21, the channel count, the defaults.
Block hostBlock(int channels);

// A model of the newest data version with nothing pending (building it
// marked the masters' curves), and a converter over an 18-channel host block.
class ConverterModelTest : public ModelTest
{
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        model->setVersion(215);
        model->syncReset();
        block = hostBlock(18);
        converter = std::make_unique<vndsp::model::VnpDspModelConverter>(block.get());
    }

    Block block;
    std::unique_ptr<vndsp::model::VnpDspModelConverter> converter;
};

// A device's block at a data version, 18 channels, four presets, preset 1
// playing. Channels 0..4 carry the front tweeters (0 and 1, crossover-linked,
// high pass at 3 kHz, two equalizer points on channel 0), the front woofers
// (2 and 3, band pass 80 Hz to 3 kHz) and the left sub (4, low pass at 80 Hz,
// muted in preset 2); channel 5 carries nothing and channel 6 the unknown
// code 40. Channel c in preset p has the gain -(c + p) dB and the delay
// 0.25 (c + 1) ms; preset p's master is at -p dB and its inputs at -p/2 dB.
Block deviceBlock(uint32_t version, int channels = 18);

// The fields a DSP read fills, of the first channels, compared one by one
// (curves and biquad sections travel only to the device). Empty when equal,
// else one line per difference.
std::string readableDiff(const VnpDspSettings &a, const VnpDspSettings &b, int channels);

} // namespace convtest

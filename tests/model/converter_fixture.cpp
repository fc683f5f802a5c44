#include "converter_fixture.h"

#include <cstring>

namespace convtest {

Block hostBlock(int channels)
{
    Block block = std::make_unique<VnpDspSettings>();
    block->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(block.get());
    block->productId = 0x0A21;
    return block;
}

Block deviceBlock(uint32_t version, int channels)
{
    Block b = hostBlock(channels);
    b->version = version;
    std::strcpy(b->name, "Coupe");
    b->presetCount = 4;
    b->currentPreset = 1;
    b->sourceSelect = 2;
    b->headunit.bass = 3;
    b->headunit.fade = static_cast<uint8_t>(-6);

    const uint8_t speakers[] = {1, 4, 3, 6, 13, 0, 40};
    for (int c = 0; c < 7; ++c) {
        b->channelSpeaker[c] = speakers[c];
        b->channelMap[c] = uint64_t{1} << (c % 2);
    }
    b->channelMap[2] = 0x3;

    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
            b->inputGain[k][p] = static_cast<uint16_t>(0xED00 - 256 * p);
        b->inputDelay[p] = 1500;
        VnpDspPreset &preset = b->presets[p];
        preset.masterGain = static_cast<uint16_t>(0xED00 - 512 * p);
        if (p == 0) {
            preset.masterPointCount = 1;
            preset.masterPoints[0] = {250, 2, 1, 1, 0};
        }
        b->timeAlign[p] = {1, 1000, 5000};
        b->upmix[p] = {static_cast<uint8_t>(p == 1), 1, 0.125f, 0.5f, 0.25f};

        for (int c = 0; c < 5; ++c) {
            VnpDspChannel &ch = b->channels[c][p];
            ch.gain = static_cast<uint16_t>(0xED00 - 512 * (c + p));
            ch.delay = static_cast<uint16_t>(250 * (c + 1));
            ch.mute = c == 4 && p == 2;
            ch.channelOptions = c == 1 ? 0x8 : 0;
            ch.loPSlope = 24;
            ch.hiPSlope = 24;
            if (c < 2) {
                ch.filterType = 2; // high pass
                ch.filterDesign = 3;
                ch.hiP = 3000;
                ch.links = 0x1;
            } else if (c < 4) {
                ch.filterType = 3; // band pass
                ch.filterDesign = 3;
                ch.hiP = 80;
                ch.loP = 3000;
            } else {
                ch.filterType = 1; // low pass
                ch.filterDesign = 2;
                ch.loP = 80;
                ch.loPSlope = 12;
            }
        }
        VnpDspChannel &tweeter = b->channels[0][p];
        tweeter.pointCount = 2;
        tweeter.points[0] = {1000, 3, 1, 1, 0};
        tweeter.points[1] = {8000, -2, 1.5, 1.5, 4};
    }
    return b;
}

} // namespace convtest

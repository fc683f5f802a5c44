/*
 * Puts the DSP settings block into its default state, whole or one channel block at a time, and
 * maps a head-unit wire index to the field that stores it. Both resets go through one helper, so a
 * channel reset later ends up with the same block as after a full initialisation. Pointers are
 * used unchecked, so callers must pass valid ones.
 */
#include "protocol/vnp_dsp_settings.h"

#include <cstring>

namespace {

void resetChannelBlock(VnpDspChannel *block)
{
    std::memset(block, 0, sizeof *block);
    for (int16_t &bin : block->bins) {
        // The bins are signed: 0xED00 is held as -4864 with the same bit pattern.
        bin = static_cast<int16_t>(VNP_DSP_GAIN_0DB);
    }
    block->limit = VNP_DSP_LIMIT_FULL_SCALE;
}

} // namespace

void vnp_dsp_settings_init(VnpDspSettings *settings)
{
    // Saved before the memset would wipe it, so the caller must have set channelCount before the
    // first call.
    const uint8_t channelCount = settings->channelCount;
    std::memset(settings, 0, sizeof *settings);
    settings->channelCount = channelCount;
    std::strcpy(settings->name, "Default");
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
            resetChannelBlock(&settings->channels[c][p]);
        }
        for (int input = 0; input < VNP_DSP_MAX_INPUTS; ++input) {
            settings->inputGain[input][p] = VNP_DSP_GAIN_0DB;
        }
        settings->upmix[p].lmsRate = 0.08f;
        for (int16_t &bin : settings->presets[p].masterBins) {
            bin = static_cast<int16_t>(VNP_DSP_GAIN_0DB);
        }
    }
}

uint16_t vnp_dsp_settings_reset_channel(VnpDspSettings *settings, int32_t channel, int32_t preset)
{
    if (channel >= 0 && channel < VNP_DSP_MAX_CHANNELS && preset >= 0 && preset < VNP_DSP_MAX_PRESETS) {
        resetChannelBlock(&settings->channels[channel][preset]);
        settings->channelSpeaker[channel] = 0;
    }
    // The same value comes back whether or not anything was reset, so it does not reveal a
    // rejected index.
    return VNP_DSP_GAIN_0DB;
}

uint8_t *vnp_dsp_headunit_control(VnpDspHeadunit *headunit, int32_t index)
{
    switch (index) {
    case VNP_HEADUNIT_BASS:
        return &headunit->bass;
    case VNP_HEADUNIT_MID:
        return &headunit->mid;
    case VNP_HEADUNIT_TREBLE:
        return &headunit->treble;
    case VNP_HEADUNIT_BALANCE:
        return &headunit->balance;
    case VNP_HEADUNIT_FADE:
        return &headunit->fade;
    case VNP_HEADUNIT_VOLUME:
        return &headunit->volume;
    case VNP_HEADUNIT_AUX:
        return &headunit->aux;
    default:
        return nullptr;
    }
}

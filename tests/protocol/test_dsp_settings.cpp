// The DSP settings block's defaults and channel reset, and the half-precision
// form of equalizer values against numpy's conversion.

#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_half.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Compares floats by bit pattern, so a check demands the exact stored value; memcpy reinterprets
// the bytes without breaking the aliasing rules.
uint32_t floatBits(float f)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

TEST(DspSettings, DefaultsKeepChannelCountAndSetZeroDbWhereTheDeviceExpectsIt)
{
    auto block = std::make_unique<VnpDspSettings>();
    // make_unique already zeroes the block, so the zero checks below would pass even for fields
    // the init never touched. Filling with 0xA5 first makes each skipped field show up.
    std::memset(block.get(), 0xA5, sizeof *block);
    block->channelCount = 18;
    vnp_dsp_settings_init(block.get());

    EXPECT_EQ(block->channelCount, 18);
    EXPECT_STREQ(block->name, "Default");
    // EXPECT_STREQ stops at the first null. This compares the whole array, 7 letters plus 57 zero
    // bytes, so leftover 0xA5 after the terminator fails.
    EXPECT_EQ(std::string(block->name, sizeof block->name), std::string("Default") + std::string(57, '\0'));
    EXPECT_EQ(block->version, 0u);
    EXPECT_EQ(block->productId, 0);
    EXPECT_EQ(block->presetCount, 0);
    EXPECT_EQ(block->currentPreset, 0);
    EXPECT_EQ(block->headunitPending, 0u);
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        SCOPED_TRACE(p);
        // 0x3DA3D70A is the float nearest 0.08.
        EXPECT_EQ(floatBits(block->upmix[p].lmsRate), 0x3DA3D70Au);
        EXPECT_EQ(block->upmix[p].adpRate, 0.0f);
        EXPECT_EQ(block->presets[p].masterGain, 0); // 0, not 0 dB
        EXPECT_EQ(block->presets[p].masterPointCount, 0);
        for (const int16_t bin : block->presets[p].masterBins) {
            // Bins are signed 16-bit. Without the cast, a bin with its top bit set would widen to
            // a negative int and could not equal an unsigned constant.
            ASSERT_EQ(uint16_t(bin), VNP_DSP_GAIN_0DB);
        }
        for (int input = 0; input < VNP_DSP_MAX_INPUTS; ++input) {
            ASSERT_EQ(block->inputGain[input][p], VNP_DSP_GAIN_0DB);
        }
        EXPECT_EQ(block->inputDelay[p], 0);
        for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
            const VnpDspChannel &ch = block->channels[c][p];
            ASSERT_EQ(ch.gain, 0);
            ASSERT_EQ(ch.limit, 0x7FFFFFFF);
            ASSERT_EQ(ch.pointCount, 0);
            ASSERT_EQ(ch.biquadCount, 0);
            ASSERT_EQ(ch.points[63].frequency, 0.0);
            for (const int16_t bin : ch.bins) {
                ASSERT_EQ(uint16_t(bin), VNP_DSP_GAIN_0DB);
            }
        }
    }
    for (const uint8_t speaker : block->channelSpeaker) {
        ASSERT_EQ(speaker, 0);
    }
    EXPECT_EQ(block->anc[3].ir[1][1023], 0);
    EXPECT_EQ(block->timeAlign[3].distanceFurthest, 0);
}

TEST(DspSettings, ResettingAChannelClearsItsSpeakerForEveryPreset)
{
    auto block = std::make_unique<VnpDspSettings>();
    block->channelCount = 8;
    vnp_dsp_settings_init(block.get());
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        // Every preset is dirtied, so the checks can tell the reset of preset 2 from the untouched
        // preset 1.
        VnpDspChannel &ch = block->channels[5][p];
        ch.gain = 0x1234;
        ch.limit = 5;
        ch.bins[7] = 3;
        ch.pointCount = 2;
        ch.points[1].magnitude = 4.5;
    }
    block->channelSpeaker[5] = 9;
    // A neighbouring channel's value, which must survive both the reset of channel 5 and the
    // rejected calls at the end.
    block->channelSpeaker[6] = 4;

    // The call returns the 0 dB constant although the channel's gain field is left at 0.
    EXPECT_EQ(vnp_dsp_settings_reset_channel(block.get(), 5, 2), VNP_DSP_GAIN_0DB);
    const VnpDspChannel &reset = block->channels[5][2];
    EXPECT_EQ(reset.gain, 0);
    EXPECT_EQ(reset.limit, 0x7FFFFFFF);
    EXPECT_EQ(uint16_t(reset.bins[7]), VNP_DSP_GAIN_0DB);
    EXPECT_EQ(reset.pointCount, 0);
    EXPECT_EQ(reset.points[1].magnitude, 0.0);
    // The speaker is stored once per channel, not per preset, so resetting a single preset clears
    // it for all of them.
    EXPECT_EQ(block->channelSpeaker[5], 0);
    EXPECT_EQ(block->channelSpeaker[6], 4);
    EXPECT_EQ(block->channels[5][1].gain, 0x1234); // other presets keep their blocks

    // Out of range: nothing changes.
    EXPECT_EQ(vnp_dsp_settings_reset_channel(block.get(), 64, 0), VNP_DSP_GAIN_0DB);
    EXPECT_EQ(vnp_dsp_settings_reset_channel(block.get(), 6, 4), VNP_DSP_GAIN_0DB);
    EXPECT_EQ(block->channelSpeaker[6], 4);
}

TEST(DspSettings, HeadunitWireIndexThreeIsBalanceAndFourIsFade)
{
    VnpDspHeadunit hu{1, 2, 3, 4, 5, 6, 7}; // storage order: bass mid treble fade balance volume aux
    // Each field holds its storage position, so a value identifies the field reached: index 3 must
    // give 5, the balance field, and index 4 must give 4, the fade field.
    const int expected[] = {1, 2, 3, 5, 4, 6, 7};
    for (int index = 0; index < VNP_DSP_HEADUNIT_CONTROLS; ++index) {
        ASSERT_NE(vnp_dsp_headunit_control(&hu, index), nullptr);
        EXPECT_EQ(*vnp_dsp_headunit_control(&hu, index), expected[index]) << index;
    }
    EXPECT_EQ(vnp_dsp_headunit_control(&hu, 7), nullptr);
    EXPECT_EQ(vnp_dsp_headunit_control(&hu, -1), nullptr);
}

// numpy's float64 -> float16 table: ties, overflow, subnormals, values just
// above a tie (where going through float32 would round twice) and random
// values; NaN only as the quiet patterns.
TEST(DspHalf, MatchesNumpyAndReadsBackExactly)
{
    std::ifstream table(TONVALE_TEST_DATA_DIR "/half_table.txt");
    ASSERT_TRUE(table) << "missing fixture";
    std::string line;
    int rows = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string text;
        std::string hex;
        ASSERT_TRUE(fields >> text >> hex) << line;
        // Parsed straight to double, since a float in between would round before the conversion
        // under test does.
        const double value = std::strtod(text.c_str(), nullptr);
        const auto expected = static_cast<uint16_t>(std::stoul(hex, nullptr, 16));
        const uint16_t half = vnp_half_from_double(value);
        ASSERT_EQ(half, expected) << text;
        const double back = vnp_half_to_double(half);
        if (std::isnan(value)) {
            // A NaN compares unequal to everything, itself included, so only its kind and sign are
            // checked.
            EXPECT_TRUE(std::isnan(back));
            EXPECT_EQ(std::signbit(back), std::signbit(value));
        } else {
            // Exact: the half read back converts to the same half again.
            EXPECT_EQ(vnp_half_from_double(back), half) << text;
        }
        // Overflow to infinity has no meaningful error and is skipped. Otherwise the bound is
        // twice the worst rounding error, relative for normal halves and absolute for subnormals:
        // 2049 reads back as 2048, an error of 1 against about 2 allowed.
        if (std::isfinite(back)) {
            EXPECT_LE(std::fabs(back - value), std::fabs(value) * (1.0 / 1024) + 0x1p-24) << text;
        }
        ++rows;
    }
    // An empty or cut-off table would otherwise pass with few or no rows compared.
    EXPECT_GT(rows, 1000);
    // The cases that matter most, named.
    EXPECT_EQ(vnp_half_from_double(2049.0), 0x6800);
    // Halves between 2048 and 4096 are 2 apart, so odd integers are ties and go to the even
    // pattern: 2049 down to 2048 (0x6800), 2051 up to 2052 (0x6802) rather than 2050 (0x6801).
    EXPECT_EQ(vnp_half_from_double(2051.0), 0x6802);
    // Halfway between 65504, the largest finite half, and 65536; the tie rounds up to infinity.
    EXPECT_EQ(vnp_half_from_double(65520.0), 0x7C00);
    EXPECT_EQ(vnp_half_to_double(0x0001), 0x1p-24);
    EXPECT_EQ(vnp_half_to_double(0x7BFF), 65504.0);
}

// Only the sign of a NaN survives. The first and third payloads sit below the ten mantissa bits a
// half keeps, so plain truncation would turn them into infinity, and the second would stay a
// signalling NaN (0x7D00).
TEST(DspHalf, EveryNanIsQuiet)
{
    const uint64_t payloads[] = {0x7FF0000000000001ull, 0x7FF4000000000000ull, 0xFFF0000000000100ull,
                                 0x7FF8000000000000ull};
    for (const uint64_t bits : payloads) {
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        EXPECT_EQ(vnp_half_from_double(value), (bits >> 63) ? 0xFE00 : 0x7E00) << std::hex << bits;
    }
}

} // namespace

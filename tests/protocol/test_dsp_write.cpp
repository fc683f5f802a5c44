// The DSP write against the simulated device: what is written is read back
// in every data version, the per-preset section follows the preset mask, and
// the write's own rules (preset bytes, the source delay, the replies it
// accepts, the one-shot tuning request, head-unit indices, bounds).

#include "test_dsp_support.h"

namespace dsptest {
namespace {

using vn::test::SimMdiFrame;

constexpr int CHANNELS = 4;

bool sameBins(const int16_t *a, const int16_t *b, bool byteCurves)
{
    return std::memcmp(a, b, byteCurves ? VNP_DSP_BIN_COUNT : VNP_DSP_BIN_COUNT * 2) == 0;
}

bool sameSection(const VnpDspChannel &a, const VnpDspChannel &b, int k)
{
    return std::memcmp(a.biquadA[k], b.biquadA[k], sizeof a.biquadA[k]) == 0 &&
           std::memcmp(a.biquadB[k], b.biquadB[k], sizeof a.biquadB[k]) == 0;
}

// Write the whole block, then read it into a fresh block: every field that
// travels both ways comes back in the version's wire form. Known exceptions:
// below 209 the feature records go to the current preset on write and come
// back into record 0; only one impulse-response half is written; the tuning
// request is cleared by the write and never read; the test-tone option is
// read as 0.
TEST(DspWrite, WhatIsWrittenIsReadBackInEveryVersion)
{
    for (const VersionCase &v : kVersions) {
        SCOPED_TRACE(caseName(v));
        DspLink link;
        const Block original = randomBlock(v.version, CHANNELS, 4, 100 + v.version);
        link.device.setDspSettings(*original);
        ASSERT_TRUE(link.connect());

        // The host holds what its own read would have stored as version.
        Block host = randomBlock(v.stored, CHANNELS, 4, 200 + v.version);
        host->headunitPending = 0x7F;
        host->channels[1][2].biquadCount = 3;
        for (int p = 0; p < 4; ++p) {
            host->anc[p].startTuning = uint8_t(p + 1);
        }
        const Block written = copyOf(*host);
        ASSERT_EQ(link.write(host.get(), ALL_PARTS, 0xF, channelBits(CHANNELS)), VNP_OK);

        // Write-only parts, on the device.
        const Block device = link.device.dspSettings();
        for (int p = 0; p < 4; ++p) {
            SCOPED_TRACE(p);
            EXPECT_TRUE(
                sameBins(device->presets[p].masterBins, written->presets[p].masterBins, v.byteCurves));
            for (int c = 0; c < CHANNELS; ++c) {
                const VnpDspChannel &got = device->channels[c][p];
                const VnpDspChannel &sent = written->channels[c][p];
                ASSERT_TRUE(sameBins(got.bins, sent.bins, v.byteCurves)) << c;
                EXPECT_EQ(got.testToneOption, sent.testToneOption);
                if (!v.noBiquads) {
                    ASSERT_EQ(got.biquadCount, sent.biquadCount);
                    for (int k = 0; k < sent.biquadCount; ++k) {
                        ASSERT_TRUE(sameSection(got, sent, k)) << c << " section " << k;
                    }
                } else if (v.sectionInFilter) {
                    ASSERT_TRUE(sameSection(got, sent, 0)) << c;
                } else {
                    ASSERT_TRUE(sameSection(got, original->channels[c][p], 0)) << c;
                }
            }
        }
        // The tuning request went out (to the current preset's record below
        // 209) and is gone from the host's block.
        const int tuned = v.boolOptions ? written->currentPreset : 0;
        EXPECT_EQ(device->anc[tuned].startTuning, written->anc[tuned].startTuning);
        EXPECT_EQ(host->anc[tuned].startTuning, 0);
        EXPECT_EQ(host->headunitPending, 0u);

        Block back = freshBlock(CHANNELS);
        back->currentPreset = 0;
        back->headunitPending = 0x7F;
        const Block before = copyOf(*back);
        ASSERT_EQ(link.read(back.get(), IDENT_PARTS, 15, channelBits(CHANNELS), true), VNP_OK);

        // The device answers with what was written, except for the impulse-
        // response half that was not.
        Block expectedDevice = copyOf(*written);
        expectedDevice->version = v.version;
        const int kept = 1 - written->anc[0].irHalf;
        std::memcpy(expectedDevice->anc[0].ir[kept], original->anc[0].ir[kept],
                    sizeof original->anc[0].ir[kept]);
        EXPECT_EQ(joined(blockDiff(*back, *expectedRead(*expectedDevice, *before, v))), "");
    }
}

// Presets 0 and 2 only: the per-preset section runs twice and the device's
// other presets keep what they held.
TEST(DspWrite, PresetMaskSelectsThePerPresetSection)
{
    DspLink link;
    const Block original = randomBlock(215, CHANNELS, 4, 1);
    link.device.setDspSettings(*original);
    ASSERT_TRUE(link.connect());
    Block host = randomBlock(215, CHANNELS, 4, 2);
    ASSERT_EQ(link.write(host.get(), ALL_PARTS, 0b0101, channelBits(CHANNELS)), VNP_OK);

    std::vector<uint8_t> masterPresets;
    for (const Sent &s : link.sentOf(0x700)) {
        if (s.payload.at(1) == 0) {
            masterPresets.push_back(s.payload[0]);
        }
    }
    EXPECT_EQ(masterPresets, (std::vector<uint8_t>{0, 2}));
    EXPECT_EQ(link.sentOf(0x708).size(), 2u * CHANNELS);
    const Block device = link.device.dspSettings();
    for (int p = 0; p < 4; ++p) {
        const Block &from = (p == 0 || p == 2) ? host : original;
        EXPECT_EQ(device->presets[p].masterGain, from->presets[p].masterGain) << p;
        EXPECT_EQ(device->inputDelay[p], from->inputDelay[p]) << p;
        EXPECT_EQ(device->channels[3][p].gain, from->channels[3][p].gain) << p;
        EXPECT_EQ(device->channels[3][p].pointCount, from->channels[3][p].pointCount) << p;
    }
}

// Without presets no preset byte goes out, except in the input gains and
// the input delay.
TEST(DspWrite, WithoutPresetsOnlyInputGainAndDelayCarryAPresetByte)
{
    DspLink link;
    link.device.setDspSettings(*randomBlock(215, 2, 0, 3));
    ASSERT_TRUE(link.connect());
    Block host = randomBlock(215, 2, 0, 4);
    host->channels[0][0].pointCount = 1;
    ASSERT_EQ(link.write(host.get(), ALL_PARTS & ~VNP_DSP_PRESETS, 0xF, channelBits(2)), VNP_OK);

    auto payloadOf = [&](uint16_t command, uint8_t first) {
        for (const Sent &s : link.sentOf(command)) {
            if (!s.payload.empty() && s.payload[0] == first) {
                return s.payload;
            }
        }
        return std::vector<uint8_t>{};
    };
    const uint16_t delay = host->inputDelay[0];
    EXPECT_EQ(payloadOf(0x704, 8), (std::vector<uint8_t>{8, 0, uint8_t(delay >> 8), uint8_t(delay)}));
    const std::vector<uint8_t> gains = payloadOf(0x704, 7);
    ASSERT_EQ(gains.size(), 2u + 64 * 2);
    EXPECT_EQ(gains[1], 0);
    EXPECT_EQ(gains[2], host->inputGain[1][0] >> 8);
    const uint16_t master = host->presets[0].masterGain;
    EXPECT_EQ(payloadOf(0x700, 0), (std::vector<uint8_t>{0, uint8_t(master >> 8), uint8_t(master)}));
    EXPECT_EQ(payloadOf(0x700, 2).size(), 1u + 2 + 1 + 2 + 1 + 1 + 2 + 1 + 4);
    EXPECT_EQ(payloadOf(0x704, 5).size(), 2u + 11); // [5][channel] and one point
    EXPECT_EQ(link.sentOf(0x701).at(0).payload.size(), 2u * 8);
    EXPECT_EQ(link.sentOf(0x707).at(0).payload.size(), 1u + 2 + 1 + 7 * 4 + 4);
    EXPECT_EQ(link.sentOf(0x716).size(), 0u);
}

// The 500 ms pause follows a source change only.
TEST(DspWrite, SourceSelectionIsFollowedByAPause)
{
    for (const bool withSource : {true, false}) {
        SCOPED_TRACE(withSource);
        DspLink link;
        ASSERT_TRUE(link.connect());
        Block host = randomBlock(215, CHANNELS, 4, 5);
        const uint32_t parts =
            VNP_DSP_CHAN_MAP | VNP_DSP_MASTER | (withSource ? uint32_t{VNP_DSP_SOURCE} : 0u);
        ASSERT_EQ(link.write(host.get(), parts, 1, 0), VNP_OK);
        const int64_t before = withSource ? link.sentOf(0x703).at(0).time : link.sentOf(0x701).at(0).time;
        const int64_t pause = link.sentOf(0x700).at(0).time - before;
        if (withSource) {
            EXPECT_GE(pause, 500);
            EXPECT_LE(pause, 600);
        } else {
            EXPECT_EQ(pause, 0);
        }
    }
}

// Refused master curves and master points still let the write go on; a
// refused channel curve ends it.
TEST(DspWrite, MasterCurveAndMasterPointsAcceptAnErrorReply)
{
    struct Case
    {
        bool refuseChannelCurve;
        int32_t result;
    };
    for (const Case c : {Case{false, VNP_OK}, Case{true, VNP_ERR_FAILED}}) {
        DspLink link;
        link.device.setDspReplyHook([&](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
            const bool masterCurve = request.command == 0x702 && request.payload.at(1) == 0;
            const bool masterPoints = request.command == 0x704 && request.payload.at(0) == 6;
            const bool channelCurve = request.command == 0x702 && request.payload.at(1) != 0;
            if (masterCurve || masterPoints || (c.refuseChannelCurve && channelCurve)) {
                replies = {{0xFFF, {0, 1, uint8_t(request.command >> 8), uint8_t(request.command)}}};
            }
        });
        ASSERT_TRUE(link.connect());
        Block host = randomBlock(215, 2, 4, 6);
        EXPECT_EQ(link.write(host.get(), ALL_PARTS, 0xF, channelBits(2)), c.result);
    }
}

// The noise-cancellation record takes any feature reply as its answer; the
// upmix record waits for its own.
TEST(DspWrite, FeatureRepliesWithAnotherFeatureByte)
{
    DspLink link;
    link.device.setDspReplyHook([](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
        if (request.command == 0x707 && !replies.empty() && replies[0].command == 0x707) {
            replies[0].payload[0] = 9;
        }
    });
    ASSERT_TRUE(link.connect());
    Block host = randomBlock(215, 1, 4, 12);
    int64_t start = link.now;
    ASSERT_EQ(link.write(host.get(), VNP_DSP_ANC, 0, 0), VNP_OK);
    EXPECT_LT(link.now - start, 1000);
    EXPECT_EQ(link.sentOf(0x707).size(), 1u); // no paging on a foreign answer
    start = link.now;
    ASSERT_EQ(link.write(host.get(), VNP_DSP_UPMIX, 0, 0), VNP_OK);
    EXPECT_GE(link.now - start, 1000);
}

TEST(DspWrite, HeadunitControlsGoOutByWireIndex)
{
    DspLink link;
    ASSERT_TRUE(link.connect());
    Block host = randomBlock(215, 1, 4, 7);
    host->headunit.balance = 11;
    host->headunit.fade = 22;
    host->headunitPending = 0x18;
    ASSERT_EQ(link.write(host.get(), VNP_DSP_HEADUNIT, 0, 0), VNP_OK);
    const auto sent = link.sentOf(0x705);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, (std::vector<uint8_t>{3, 11}));
    EXPECT_EQ(sent[1].payload, (std::vector<uint8_t>{4, 22}));
    EXPECT_EQ(link.device.dspSettings()->headunit.fade, 22);
    EXPECT_EQ(host->headunitPending, 0u);

    link.device.setDspReplyHook([](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
        if (request.command == 0x705) {
            replies[0].payload[0] = 6; // another control
        }
    });
    host->headunitPending = 0x01;
    EXPECT_EQ(link.write(host.get(), VNP_DSP_HEADUNIT, 0, 0), VNP_ERR_FAILED);
    EXPECT_EQ(host->headunitPending, 0x01u);
}

// Counts and indices in the host's block are bounded before they are used:
// biquad sections, points, channels and the current preset.
TEST(DspWrite, CountsInTheBlockAreBounded)
{
    DspLink link;
    link.device.setDspSettings(*randomBlock(208, CHANNELS, 4, 8));
    ASSERT_TRUE(link.connect());
    Block host = randomBlock(208, CHANNELS, 4, 9);
    host->channelCount = 200;
    host->channels[0][0].biquadCount = 200;
    host->channels[0][0].pointCount = 1000;
    host->currentPreset = 9;
    host->anc[3].params[0] = 0x5A;
    ASSERT_EQ(link.write(host.get(), ALL_PARTS & ~VNP_DSP_PRESETS, 1, 1), VNP_OK);

    const std::vector<uint8_t> biquads = link.sentOf(0x708).at(0).payload;
    ASSERT_EQ(biquads.size(), 3u + 24 * 5 * 4);
    EXPECT_EQ(biquads[2], 24);
    for (const Sent &s : link.sentOf(0x704)) {
        if (s.payload[0] == 5) {
            EXPECT_EQ(s.payload.size(), 3u + 64 * 10);
        }
    }
    EXPECT_EQ(link.sentOf(0x701).at(0).payload.size(), 1u + 64 * 8);
    // Below 209 the feature record is the current preset's, bounded to 3.
    EXPECT_EQ(link.sentOf(0x707).at(0).payload.at(1), 0x5A);
}

} // namespace
} // namespace dsptest

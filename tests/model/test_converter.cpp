// The settings-block converter: device encodings, loading a device's block
// into the model, and every model change becoming the block contents and
// masks of one DSP write.

#include "converter_fixture.h"
#include "model_test.h"
#include "update_spy.h"

#include "model/config_file.h"
#include "model/crossover_response.h"
#include "model/dsp_converter.h"
#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "protocol/vnp_client.h"
#include "protocol/vnp_half.h"
#include "sim_client.h"
#include "simulated_device.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <thread>
#include <utility>

using namespace vndsp::model;

namespace {

using S = DspModel;
using convtest::Block;

class ConverterTest : public convtest::ConverterModelTest
{
protected:
    // Identification: the header, then the whole block.
    bool load(const VnpDspSettings &device, bool resetSync = true, bool applyMapping = true)
    {
        *block = device;
        converter->headerToModel();
        return converter->toModel(resetSync, applyMapping);
    }

    DspWriteRequest write()
    {
        DspWriteRequest out;
        converter->allFromModel(out, false);
        return out;
    }
};

uint16_t rawBin(const int16_t *bins, int i)
{
    return static_cast<uint16_t>(bins[i]);
}

// Every floating-point field of the block is finite, points' fields also in
// the precision they travel in (single for the frequency, half for the rest).
bool allFinite(const VnpDspSettings &s)
{
    const auto half = [](double v) { return std::isfinite(vnp_half_to_double(vnp_half_from_double(v))); };
    const auto point = [&](const VnpDspEqPoint &p) {
        return std::isfinite(static_cast<float>(p.frequency)) && half(p.magnitude) && half(p.qLeft) &&
               half(p.qRight);
    };
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
            const VnpDspChannel &ch = s.channels[c][p];
            for (int k = 0; k < VNP_DSP_MAX_BIQUADS; ++k) {
                for (const float v : {ch.biquadB[k][0], ch.biquadB[k][1], ch.biquadB[k][2], ch.biquadA[k][0],
                                      ch.biquadA[k][1]}) {
                    if (!std::isfinite(v))
                        return false;
                }
            }
            for (const VnpDspEqPoint &record : ch.points) {
                if (!point(record))
                    return false;
            }
        }
        for (const VnpDspEqPoint &record : s.presets[p].masterPoints) {
            if (!point(record))
                return false;
        }
        for (const float v : s.anc[p].values) {
            if (!std::isfinite(v))
                return false;
        }
        const VnpDspUpmix &u = s.upmix[p];
        if (!std::isfinite(u.lmsRate) || !std::isfinite(u.adpRate) || !std::isfinite(u.adpGamma))
            return false;
    }
    return true;
}

} // namespace

// The gain code by model version, both ways, and its saturation: a level the
// code cannot hold becomes its end, never a wrapped (and loud) code.
TEST_F(ConverterTest, GainCodes)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct
    {
        int version;
        double db;
        int code;
    } cases[] = {
        {208, 0, 0xED00},
        {208, 9, 0xFF00},
        {208, -96, 0x2D00},
        {215, -1, 0xEB00},
        {207, 0, 0xE700},
        {100, 9, 0xF900},
        {208, 1.0 / 1024, 0xED01},
        {208, -1.0 / 1024, 0xED00},
        {208, 9.5, 0xFFFF},
        {208, 20, 0xFFFF},
        {208, -119.5, 0},
        {208, -200, 0},
        {207, 12.5, 0xFFFF},
        {208, nan, 0},
        // Below version 202 the device takes the high byte: the nearest.
        {201, -0.001, 0xE700},
        {201, 0.24, 0xE700},
        {201, 0.26, 0xE800},
        {201, -0.26, 0xE600},
        {201, 20, 0xFF00},
        {201, -200, 0},
    };
    for (const auto &c : cases) {
        model->setVersion(c.version);
        EXPECT_EQ(converter->encodeGain(c.db), c.code) << c.db << " dB at " << c.version;
    }
    model->setVersion(207);
    EXPECT_EQ(converter->decodeGain(0xED00), 3.0);
    EXPECT_EQ(converter->decodeGain(0xE700), 0.0);
    model->setVersion(208);
    EXPECT_EQ(converter->decodeGain(0xED00), 0.0);
    EXPECT_EQ(converter->decodeGain(0x2D00), -96.0);
}

// Speaker, master and input levels reach the block through the same code.
TEST_F(ConverterTest, LevelsSaturateOnTheWayToTheBlock)
{
    model->setVersion(212);
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 2, true));
    SpeakerModel *woofer = model->speaker(S::FrontLeftWoofer, 0);
    const struct
    {
        double db;
        uint16_t code;
    } cases[] = {{20, 0xFFFF}, {9.5, 0xFFFF}, {-119.5, 0}, {-200, 0}, {-3, 0xE700}};
    for (const auto &c : cases) {
        woofer->setGainDb(c.db);
        model->master(0)->setGainDb(c.db);
        write();
        EXPECT_EQ(block->channels[2][0].gain, c.code) << c.db;
        EXPECT_EQ(block->presets[0].masterGain, c.code) << c.db;
    }
    model->setInputGain(7, -48, 3);
    model->setMonoDelay(3.0f, 2);
    const DspWriteRequest out = write();
    EXPECT_EQ(block->inputGain[7][3], 0xED00 - 48 * 512);
    EXPECT_EQ(block->inputGain[7][0], 0xED00);
    EXPECT_EQ(block->inputDelay[2], 3000);
    EXPECT_TRUE(out.partMask & VNP_DSP_INPUT_GAIN);
    EXPECT_TRUE(out.partMask & VNP_DSP_INPUT_DELAY);
    // Each goes to the preset it was edited on, whichever is current.
    EXPECT_EQ(out.presetMask & 0xCu, 0xCu) << out.presetMask;
}

// Curves are held to -96 .. +9 dB, as 16-bit codes from model version 207 and
// as their high bytes before.
TEST_F(ConverterTest, CurveCodesByVersion)
{
    ASSERT_TRUE(model->mapSpeaker(S::CenterMidrange, 0, true));
    SpeakerModel *s = model->speaker(S::CenterMidrange, 0);
    EqualizerBins curve{};
    curve[1] = 12;
    curve[2] = -120;
    curve[3] = 9;
    curve[4] = -96;
    curve[5] = -std::numeric_limits<double>::max();
    curve[6] = std::numeric_limits<double>::quiet_NaN();
    // One-byte curves take the nearest half decibel.
    curve[7] = -0.001;
    curve[8] = 0.3;

    model->setVersion(212);
    s->setBins(curve, true);
    DspWriteRequest out = write();
    EXPECT_TRUE(out.partMask & VNP_DSP_CHAN_BINS);
    const uint16_t wide[] = {0xED00, 0xFF00, 0x2D00, 0xFF00, 0x2D00, 0x2D00, 0x2D00};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(rawBin(block->channels[0][0].bins, i), wide[i]) << i;

    model->setVersion(206);
    s->setBins(curve, true);
    write();
    const uint8_t narrow[] = {0xE7, 0xF9, 0x27, 0xF9, 0x27, 0x27, 0x27, 0xE7, 0xE8};
    const uint8_t *bytes = vnp_dsp_bin_bytes(block->channels[0][0].bins);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(bytes[i], narrow[i]) << i;

    // The master's curve likewise.
    model->setVersion(215);
    model->master(0)->setBins(curve, true);
    out = write();
    EXPECT_TRUE(out.partMask & VNP_DSP_MASTER_BINS);
    EXPECT_EQ(rawBin(block->presets[0].masterBins, 1), 0xFF00);
}

TEST_F(ConverterTest, LimitCodes)
{
    ASSERT_TRUE(model->mapSpeaker(S::CenterMidrange, 0, true));
    SpeakerModel *s = model->speaker(S::CenterMidrange, 0);
    const struct
    {
        double dbfs;
        int32_t raw;
    } cases[] = {
        {-6, static_cast<int32_t>(std::llround(static_cast<float>(std::pow(10.0, -0.3)) * 2147483648.0))},
        {0, 0x7FFFFFFF},
        {3, 0x7FFFFFFF},
        {-1e-9, 0x7FFFFFFF},
        {-400, 0},
    };
    for (const auto &c : cases) {
        s->setLimitDbfs(c.dbfs);
        write();
        EXPECT_EQ(block->channels[0][0].limit, c.raw) << c.dbfs;
    }

    // Read back: full scale is 0 dBFS, zero (minus infinity) the lowest
    // threshold the code holds, listed, and a negative threshold is read by
    // its magnitude.
    Block device = convtest::deviceBlock(215);
    device->channels[0][0].limit = 0x7FFFFFFF;
    device->channels[1][0].limit = 0;
    device->channels[2][0].limit = 0x40000000;
    device->channels[3][0].limit = -0x40000000;
    ASSERT_TRUE(load(*device));
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 0)->limitDbfs(), 0.0);
    EXPECT_NEAR(model->speaker(S::FrontRightTweeter, 0)->limitDbfs(), 20 * std::log10(1 / 2147483647.0),
                1e-3);
    ASSERT_EQ(lastTunePassedOverCount(), 1);
    EXPECT_EQ(lastTunePassedOver().at(0).element, "Front Right Tweeter (preset 1) limit");
    EXPECT_NEAR(model->speaker(S::FrontLeftWoofer, 0)->limitDbfs(), -6.0206, 1e-4);
    EXPECT_NEAR(model->speaker(S::FrontRightWoofer, 0)->limitDbfs(), -6.0206, 1e-4);
}

TEST_F(ConverterTest, NameIsCutToTheFieldAndZeroFilled)
{
    model->setName(std::string(70, 'n'));
    DspWriteRequest out = write();
    EXPECT_EQ(out.partMask, VNP_DSP_NAME);
    EXPECT_EQ(std::string(block->name, 63), std::string(63, 'n'));
    EXPECT_EQ(block->name[63], 0);
    model->setName("Van");
    write();
    EXPECT_STREQ(block->name, "Van");
    EXPECT_EQ(std::memcmp(block->name + 3, std::string(61, '\0').data(), 61), 0) << "no remnant";
}

// Only the changed controls travel, by their wire bits (fade 0x10, balance
// 0x8), whatever the number of profiles.
TEST_F(ConverterTest, HeadunitChangeAlone)
{
    for (int profiles : {4, 1}) {
        SCOPED_TRACE(profiles);
        model->setProfileMax(profiles);
        model->syncReset();
        model->headunit()->setFade(static_cast<signed char>(-5 * profiles));
        model->headunit()->setBalance(static_cast<signed char>(3 * profiles));
        const DspWriteRequest out = write();
        EXPECT_EQ(out.partMask, VNP_DSP_HEADUNIT);
        EXPECT_EQ(block->headunitPending, 0x18u);
        EXPECT_EQ(block->headunit.fade, static_cast<uint8_t>(-5 * profiles));
        EXPECT_EQ(block->headunit.balance, 3 * profiles);
        EXPECT_EQ(out.channelMask, 0u);
        EXPECT_EQ(out.presetMask, 1u);
        EXPECT_EQ(model->headunit()->toSync(), 0u);
    }
    // Nothing pending: the pending word is cleared and no part is set.
    EXPECT_EQ(write().partMask, 0u);
    EXPECT_EQ(block->headunitPending, 0u);
}

// A channel that lost its speaker is reset in every preset, and every preset
// is written.
TEST_F(ConverterTest, UnmappingResetsTheChannelEverywhere)
{
    ASSERT_TRUE(model->mapSpeaker(S::RearLeftWoofer, 5, true));
    for (int p = 0; p < 4; ++p)
        model->speaker(S::RearLeftWoofer, p)->setGainDb(-4);
    write();
    ASSERT_EQ(block->channels[5][3].gain, 0xED00 - 4 * 512);
    ASSERT_EQ(block->channelSpeaker[5], 9);

    model->syncReset();
    model->unmapSpeaker(S::RearLeftWoofer, true);
    const DspWriteRequest out = write();
    EXPECT_EQ(out.partMask & 0x703A0000u, 0x703A0000u);
    EXPECT_EQ(out.channelMask, uint64_t{1} << 5);
    EXPECT_EQ(out.presetMask, 0xFu);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(block->channels[5][p].gain, 0u) << p;
        EXPECT_EQ(block->channels[5][p].limit, 0x7FFFFFFF) << p;
        EXPECT_EQ(rawBin(block->channels[5][p].bins, 100), 0xED00) << p;
    }
    EXPECT_EQ(block->channelSpeaker[5], 0);
    EXPECT_TRUE(model->unmappedChannels().empty());
    EXPECT_EQ(write().channelMask, 0u) << "once";
}

// Options travel as DSP parameter 12: the flag exactly when they changed,
// the word holding only the option fields.
TEST_F(ConverterTest, OptionsWordAndParameterFlag)
{
    block->options = 0xFFFFFFFF;
    model->setLoudnessLevel(S::Loudness2);
    model->setModelOption(S::OptionRearFill, true);
    DspWriteRequest out = write();
    EXPECT_EQ(out.paramFlags, 0x1000u);
    EXPECT_EQ(block->options, 0x1u | (2u << 3) | 0x4u);
    EXPECT_EQ(out.partMask, 0u);
    EXPECT_EQ(write().paramFlags, 0u);
    model->setModelOption(S::OptionBassControlSub, true);
    model->setLoudnessLevel(S::Loudness0);
    out = write();
    EXPECT_EQ(out.paramFlags, 0x1000u);
    EXPECT_EQ(block->options, 0x2u | 0x4u);
}

// Time alignment and upmix of another profile add no preset bit; the write
// job sends those records for every preset anyway. Distances beyond the
// furthest the device holds go out as that furthest, in either unit.
TEST_F(ConverterTest, FeatureRecordsAndTheirCodes)
{
    model->setModelOption(S::OptionMetricUnits, true);
    model->setProfile(1);
    model->syncReset();
    model->timeAlign(3)->setDistanceFurthest(686);
    model->timeAlign(3)->setDistanceClosest(655.36);
    model->upmix(2)->setLmsRate(0.25);
    model->upmix(2)->setAlgorithm(UpmixModel::ADP);
    DspWriteRequest out = write();
    EXPECT_EQ(out.partMask, VNP_DSP_TIME_ALIGN | VNP_DSP_UPMIX);
    EXPECT_EQ(out.presetMask, 0x2u);
    EXPECT_EQ(block->timeAlign[3].distanceFurthest, 0xFFFF) << "686 cm, not 30.64 cm";
    EXPECT_EQ(block->timeAlign[3].distanceClosest, 0xFFFF);
    EXPECT_EQ(block->timeAlign[3].imperial, 0);
    // In inches the device's field would hold more than the same length in
    // centimetres: the bound is the length, not the field.
    model->timeAlign(2)->setDistanceMeasurementSystem(TimeAlignModel::Imperial);
    model->timeAlign(2)->setDistanceFurthest(300);
    model->timeAlign(2)->setDistanceClosest(258.01);
    write();
    EXPECT_EQ(block->timeAlign[2].distanceFurthest, 25801);
    EXPECT_EQ(block->timeAlign[2].distanceClosest, 25801);
    EXPECT_EQ(block->timeAlign[2].imperial, 1);
    EXPECT_EQ(block->upmix[2].lmsRate, 0.25f);
    EXPECT_EQ(block->upmix[2].algorithm, UpmixModel::ADP);

    ASSERT_TRUE(model->mapSpeaker(S::LeftSurround, 7, true));
    SpeakerModel *surround = model->speaker(S::LeftSurround, 1);
    surround->setTimeAlignDelay(70.0);
    write();
    EXPECT_EQ(block->channels[7][1].delay, 0xFFFF) << "70 ms, not 4.464 ms";
    surround->setTimeAlignDelay(1.25);
    write();
    EXPECT_EQ(block->channels[7][1].delay, 1250);
}

// A device's block becomes the tune.
TEST_F(ConverterTest, LoadingADevice)
{
    const Block device = convtest::deviceBlock(215);
    QSignalSpy loaded(model, &DspModel::loaded);
    ASSERT_TRUE(load(*device));

    EXPECT_EQ(model->version(), 215);
    EXPECT_EQ(model->product(), 0x0A21);
    EXPECT_EQ(model->name(), "Coupe");
    EXPECT_EQ(model->profile(), 1);
    EXPECT_EQ(model->speakerChannel(S::FrontLeftTweeter), 0);
    EXPECT_EQ(model->speakerChannel(S::LeftSubWoofer), 4);
    EXPECT_EQ(model->channelSpeaker(5), S::NoSpeaker);
    EXPECT_EQ(model->channelSpeaker(6), S::NoSpeaker) << "code 40 has no speaker";
    EXPECT_EQ(model->inputMask(2), 0x3u);
    EXPECT_EQ(model->sourceSelect(), 2);
    EXPECT_EQ(model->headunit()->fade(), -6);

    for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        SpeakerModel *woofer = model->speaker(S::FrontLeftWoofer, p);
        EXPECT_EQ(woofer->gainDb(), -(2.0 + p));
        EXPECT_EQ(woofer->timeAlignDelay(), 0.75);
        EXPECT_EQ(woofer->filterType(), SpeakerModel::BandPass);
        EXPECT_EQ(woofer->hiP(), 80);
        EXPECT_EQ(woofer->loP(), 3000);
        EXPECT_EQ(model->master(p)->gainDb(), -p * 1.0);
        EXPECT_EQ(model->inputGain(1, p), -0.5 * p);
        EXPECT_EQ(model->monoDelay(p), 1.5f);
        EXPECT_EQ(model->timeAlign(p)->distanceFurthest(), 50.0);
        EXPECT_EQ(model->speaker(S::FrontLeftTweeter, p)->xOverLink(),
                  model->speaker(S::FrontRightTweeter, p));
        EXPECT_EQ(model->speaker(S::FrontRightTweeter, p)->invertPhase(), true);
        EXPECT_EQ(model->speaker(S::LeftSubWoofer, p)->mute(), p == 2);
    }
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 1)->equalizer()->count(), 2u);
    EXPECT_EQ(model->master(0)->equalizer()->count(), 1u);
    EXPECT_TRUE(model->upmix(1)->enabled());
    EXPECT_EQ(model->upmix(1)->lmsRate(), static_cast<double>(0.125f));

    // The generator has computed everything the load queued, the block holds
    // the model's view (the curves included) and nothing is pending.
    EXPECT_TRUE(model->waitGeneratorIdle(std::chrono::steady_clock::now()));
    SpeakerModel *tweeter = model->speaker(S::FrontLeftTweeter, 1);
    EXPECT_NE(tweeter->bins(), EqualizerBins{});
    EXPECT_EQ(rawBin(block->channels[0][1].bins, 200), converter->encodeGain(tweeter->bins()[200]));
    EXPECT_EQ(model->syncFlags(), 0u);
    EXPECT_EQ(tweeter->toSync().toInt(), 0);
    EXPECT_EQ(model->master(0)->toSync(), 0u);
    EXPECT_FALSE(model->isModified());
    EXPECT_EQ(loaded.count(), 2) << "the header's reset, then the load";
    DspWriteRequest nothing = write();
    EXPECT_EQ(nothing.partMask | nothing.channelMask | nothing.paramFlags, 0u);
}

// A device's presets and outputs bound the model before its settings are
// read, whatever the device before it had: a tune's open and a reset keep
// them, so they must be the new device's from the start of its read.
TEST_F(ConverterTest, ADevicesPresetsAndOutputsAreTheModelsBeforeItsSettingsAreRead)
{
    model->setProfileMax(1);
    model->setDeviceOutputs(4);
    Block device = convtest::deviceBlock(215);
    device->presetCount = 2;
    ASSERT_TRUE(load(*device));
    EXPECT_EQ(model->profileMax(), 2);
    EXPECT_EQ(model->outputCount(), 18);
    EXPECT_EQ(model->speakerChannel(S::LeftSubWoofer), 4);
    EXPECT_EQ(model->master(1)->gainDb(), -1.0);
    EXPECT_EQ(model->speaker(S::FrontLeftWoofer, 1)->gainDb(), -3.0);
}

TEST_F(ConverterTest, LoadingRules)
{
    // The two versions around the limit.
    Block device = convtest::deviceBlock(216);
    model->setName("Before");
    *block = *device;
    EXPECT_FALSE(converter->toModel(true, true));
    EXPECT_FALSE(converter->headunitToModel(true));
    EXPECT_EQ(model->name(), "Before");
    EXPECT_EQ(model->speakerChannel(S::FrontLeftTweeter), -1) << "the model is left as it was";
    EXPECT_EQ(block->version, 216u);

    // Two channels with one speaker: the later one's settings, the first
    // one's points. All-zero corners and slopes keep the model's crossover
    // but take the block's type and design.
    device = convtest::deviceBlock(215);
    device->channelSpeaker[5] = 1;
    for (int p = 0; p < 4; ++p) {
        VnpDspChannel &later = device->channels[5][p];
        later.gain = 0xED00 - 10 * 512;
        later.pointCount = 1;
        later.points[0] = {12000, -6, 2, 2, EqualizerPointModel::Peaking};
        later.filterType = SpeakerModel::LowPass;
        later.filterDesign = SpeakerModel::Chebyshev;
        later.loP = later.hiP = 0;
        later.loPSlope = later.hiPSlope = 0;
    }
    ASSERT_TRUE(load(*device));
    SpeakerModel *tweeter = model->speaker(S::FrontLeftTweeter, 2);
    EXPECT_EQ(tweeter->gainDb(), -10.0);
    EXPECT_EQ(tweeter->equalizer()->count(), 2u);
    EXPECT_EQ(std::static_pointer_cast<EqualizerPointModel>(tweeter->equalizer()->at(0).lock())->frequency(),
              1000.0);
    EXPECT_EQ(tweeter->filterType(), SpeakerModel::LowPass);
    EXPECT_EQ(tweeter->filterDesign(), SpeakerModel::Chebyshev);
    EXPECT_EQ(tweeter->hiP(), 3000) << "from the first channel";
    EXPECT_EQ(model->speakerChannel(S::FrontLeftTweeter), 5);

    // Inputs are read from rows 1..64 whatever the version; below 208 the
    // block's 0 dB default reads +3 dB.
    device = convtest::deviceBlock(203);
    for (int k = 0; k < VNP_DSP_MAX_INPUTS; ++k)
        device->inputGain[k][0] = 0xED00;
    device->inputGain[0][0] = 0xE700 - 20 * 512;
    device->inputGain[3][0] = 0xE700 - 6 * 512;
    ASSERT_TRUE(load(*device));
    EXPECT_EQ(model->inputGain(3, 0), -6.0);
    EXPECT_EQ(model->inputGain(8, 0), 3.0);
    EXPECT_EQ(model->inputGain(64, 0), 3.0);
    EXPECT_EQ(model->inputGain(1, 0), 3.0) << "row 0 carries no input";

    // Without the mapping step no speaker is mapped, so the load's closing
    // full conversion resets every channel of the block; with resetSync
    // false what the load marked on the speakers stays pending.
    device = convtest::deviceBlock(215);
    ASSERT_TRUE(load(*device, false, false));
    EXPECT_TRUE(model->mappedSpeakers().empty());
    EXPECT_EQ(block->channelSpeaker[0], 0);
    EXPECT_EQ(block->channels[2][1].gain, 0u);
    EXPECT_NE(model->speaker(S::FrontLeftWoofer, 1)->toSync().toInt(), 0);
}

// The crossover's sections fill the first sections, then the equalizer's
// biquad points, up to the version's limit: every point the list takes; a bypassed
// equalizer leaves the crossover's alone. Versions 201 and 202 also carry the
// crossover's biquad with the filter.
TEST_F(ConverterTest, BiquadSections)
{
    model->setVersion(212);
    model->setModelOption(S::OptionBiquadEq, true);
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 3, true));
    SpeakerModel *s = model->speaker(S::FrontLeftWoofer, 0);
    s->setFilter(SpeakerModel::HighPass, SpeakerModel::L_R, -1, 100, -1, 36);
    ASSERT_EQ(s->filterBiquadCount(), 3);
    const unsigned room = s->equalizer()->maxPoints();
    ASSERT_EQ(room, 21u);
    for (unsigned k = 0; k < room; ++k)
        s->addEqualizerPoint(200.0 + 500 * k, 1, 1, 1, EqualizerPointModel::Peaking);
    ASSERT_TRUE(settle());
    DspWriteRequest out = write();
    EXPECT_TRUE(out.partMask & (VNP_DSP_CHAN_BIQUADS | VNP_DSP_CHAN_POINTS));
    const VnpDspChannel &ch = block->channels[3][0];
    EXPECT_EQ(ch.biquadCount, 24) << "every point the list holds is on the device";
    EXPECT_EQ(ch.pointCount, 21);
    const std::vector<Biquad> crossover = EqualizerFilterModel::crossoverSections(s->crossoverSettings());
    ASSERT_EQ(crossover.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ch.biquadB[k][0], crossover[k].b0) << k;
        EXPECT_EQ(ch.biquadA[k][1], crossover[k].a2) << k;
    }
    const auto first = std::static_pointer_cast<EqualizerPointModel>(s->equalizer()->at(0).lock());
    EXPECT_EQ(ch.biquadB[3][0], first->biquad().b0);
    EXPECT_EQ(ch.biquadA[3][1], first->biquad().a2);

    s->setBypassEq(true);
    ASSERT_TRUE(settle());
    model->syncAll();
    write();
    EXPECT_EQ(block->channels[3][0].biquadCount, 3);

    model->setVersion(202);
    model->setModelOption(S::OptionBiquadEq, false);
    block->version = 202;
    s->setFilter(SpeakerModel::LowPass, SpeakerModel::L_R, 300, -1, 24, -1);
    write();
    EXPECT_EQ(block->channels[3][0].filterType, SpeakerModel::LowPass);
    EXPECT_EQ(block->channels[3][0].biquadB[0][0],
              EqualizerFilterModel::rbjBiquad(SpeakerModel::LowPass, 300, 0).b0);
}

// The connection's conversion fills the block while the curve generator
// recomputes a point: every section it stores is one whole design, never a
// mix of the old and the new coefficients.
TEST_F(ConverterTest, SectionsAreWholeDesignsWhileTheGeneratorRewritesThem)
{
    model->setVersion(212);
    model->setModelOption(S::OptionBiquadEq, true);
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 3, true));
    SpeakerModel *s = model->speaker(S::FrontLeftWoofer, 0);
    s->addEqualizerPoint(200.0, 6, 2, 2, EqualizerPointModel::Peaking);
    ASSERT_TRUE(settle());
    const auto point = std::static_pointer_cast<EqualizerPointModel>(s->equalizer()->at(0).lock());
    ASSERT_TRUE(point);
    const auto design = [&](double frequency) {
        EqualizerPointModel::CurveInputs inputs = point->curveInputs();
        inputs.frequency = frequency;
        return EqualizerPointModel::preparedBiquad(EqualizerPointModel::prepareCurves(inputs));
    };
    const Biquad designs[] = {design(200.0), design(300.0)};
    ASSERT_NE(designs[0].b0, designs[1].b0);
    ASSERT_NE(designs[0].a1, designs[1].a1);

    // The point's section follows the crossover's.
    const int section = std::clamp(s->filterBiquadCount(), 0, 4);
    const auto sectionIs = [&](const Biquad &b) {
        const VnpDspChannel &ch = block->channels[3][0];
        return ch.biquadB[section][0] == b.b0 && ch.biquadB[section][1] == b.b1 &&
               ch.biquadB[section][2] == b.b2 && ch.biquadA[section][0] == b.a1 &&
               ch.biquadA[section][1] == b.a2;
    };
    // The connection converts on the model's thread, between two edits,
    // while the generator stores the sections on its own.
    const auto convert = [&] {
        DspWriteRequest out;
        converter->allFromModel(out, true);
    };
    convert();
    ASSERT_TRUE(sectionIs(designs[0]));

    int torn = 0;
    int writes = 0;
    // Edits go on until the connection has written often beside them
    // (bounded generously for a busy machine).
    const QDeadlineTimer bound(60000);
    for (int k = 0; (k < 2000 || writes < 200) && !bound.hasExpired(); ++k) {
        point->setFrequency(k % 2 ? 300.0 : 200.0);
        if (k % 8 == 0) {
            convert();
            torn += sectionIs(designs[0]) || sectionIs(designs[1]) ? 0 : 1;
            ++writes;
        }
        if (k % 64 == 0)
            QCoreApplication::processEvents();
    }
    EXPECT_EQ(torn, 0);
    EXPECT_GE(writes, 200);
    EXPECT_TRUE(settle());
}

namespace {

// A curve owner as the conversion sees it: its marks, the curve store the
// generator calls, and where the curve lands in the block.
struct CurveOwner
{
    const char *name;
    const AbstractPointListModel *list;
    std::function<uint32_t()> marks;
    std::function<void(const EqualizerBins &)> store;
    uint32_t binsMark;
    const int16_t *blockBins;
    uint32_t part;
};

std::vector<CurveOwner> curveOwners(DspModel *model, VnpDspSettings *block, int channel, int profile)
{
    SpeakerModel *speaker = model->speaker(model->channelSpeaker(channel), profile);
    MasterModel *master = model->master(profile);
    return {
        {"speaker", speaker->equalizer(), [speaker] { return uint32_t(speaker->toSync().toInt()); },
         [speaker](const EqualizerBins &bins) { speaker->setBins(bins, true); }, SpeakerModel::SyncBins,
         block->channels[channel][profile].bins, VNP_DSP_CHAN_BINS},
        {"master", master->equalizer(), [master] { return master->toSync(); },
         [master](const EqualizerBins &bins) { master->setBins(bins, true); }, MasterModel::SyncBins,
         block->presets[profile].masterBins, VNP_DSP_MASTER_BINS},
    };
}

EqualizerBins flatCurve(double db)
{
    EqualizerBins bins;
    bins.fill(db);
    return bins;
}

// The bins of the block that do not hold the flat curve's code.
int binsOff(const VnpDspModelConverter &converter, const int16_t *bins, double db)
{
    int off = 0;
    for (int i = 0; i < GridSize; ++i)
        off += rawBin(bins, i) == static_cast<uint16_t>(converter.encodeGain(db)) ? 0 : 1;
    return off;
}

} // namespace

// The generator stores a curve after the conversion took its owner's marks
// and before it is done with the owner's values (held here at the owner's
// point list, which the conversion reads after the curve): the new curve's
// mark stays, and the next write carries the curve.
TEST_F(ConverterTest, ACurveStoredWhileItsOwnerConvertsStaysMarkedForTheNextWrite)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 2, true));
    ASSERT_TRUE(settle());
    for (const CurveOwner &owner : curveOwners(model, block.get(), 2, 3)) {
        SCOPED_TRACE(owner.name);
        model->syncAll();
        std::atomic<bool> listHeld{false};
        std::atomic<bool> marksTaken{false};
        std::thread generator([&] {
            owner.list->lock();
            listHeld = true;
            const QDeadlineTimer bound(20000);
            while (owner.marks() != 0 && !bound.hasExpired())
                std::this_thread::yield();
            marksTaken = owner.marks() == 0;
            owner.store(flatCurve(-6.0));
            owner.list->unlock();
        });
        while (!listHeld)
            std::this_thread::yield();
        write();
        generator.join();
        EXPECT_TRUE(marksTaken) << "the conversion read the values before it took the marks";
        EXPECT_TRUE(owner.marks() & owner.binsMark) << "the curve stored meanwhile lost its mark";

        const DspWriteRequest next = write();
        EXPECT_TRUE(next.partMask & owner.part);
        EXPECT_EQ(binsOff(*converter, owner.blockBins, -6.0), 0);
        EXPECT_EQ(owner.marks(), 0u);
    }
    ASSERT_TRUE(settle());
}

// Curves stored in bursts while the connection converts over and over: once
// the bursts end, the write that takes what is left leaves the last curves
// in the block, every run.
TEST_F(ConverterTest, CurveBurstsBesideConversionsEndWithTheLastCurvesInTheBlock)
{
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 2, true));
    ASSERT_TRUE(settle());
    const std::vector<CurveOwner> owners = curveOwners(model, block.get(), 2, 3);
    constexpr int Runs = 200;
    int runsOff = 0;
    for (int run = 0; run < Runs; ++run) {
        const double last = -1.0 - run % 24;
        std::atomic<bool> done{false};
        std::thread generator([&] {
            for (int k = 8; k >= 0; --k) {
                for (const CurveOwner &owner : owners)
                    owner.store(flatCurve(last - 0.5 * k));
            }
            done = true;
        });
        while (!done)
            write();
        generator.join();
        write();
        for (const CurveOwner &owner : owners)
            runsOff += binsOff(*converter, owner.blockBins, last) == 0 ? 0 : 1;
    }
    EXPECT_EQ(runsOff, 0) << "of " << Runs << " runs";
    ASSERT_TRUE(settle());
}

// A device that reports no presets plays one: the model holds that one, and
// the conversion writes that preset only.
TEST_F(ConverterTest, ADeviceWithoutPresetsHasOne)
{
    Block device = convtest::deviceBlock(215);
    device->presetCount = 0;
    device->currentPreset = 0;
    ASSERT_TRUE(load(*device));
    EXPECT_EQ(model->profileMax(), 1);
    model->setProfile(3);
    EXPECT_EQ(model->profile(), 0);
    model->speaker(S::FrontLeftWoofer, -1)->setGainDb(-4.0);
    model->syncAll();
    EXPECT_EQ(write().presetMask, 1u);
}

// With every global bit pending the write is a full one: every mapped
// speaker's crossover and sections, every other channel reset.
TEST_F(ConverterTest, FullConversion)
{
    model->setVersion(215);
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftMidrange, 1, true));
    ASSERT_TRUE(model->mapSpeaker(S::FrontRightMidrange, 2, true));
    write();
    block->channels[1][3].filterType = 0;
    block->channels[9][2].gain = 0x1234;
    model->syncReset();
    model->syncAll();
    ASSERT_EQ(model->syncFlags(), 0x3E7Fu);
    const DspWriteRequest out = write();
    EXPECT_EQ(out.channelMask, (uint64_t{1} << 18) - 1) << "every channel of the device";
    EXPECT_EQ(out.presetMask, 0xFu);
    EXPECT_EQ(block->channels[1][3].filterType, SpeakerModel::BandPass);
    EXPECT_EQ(block->channels[9][2].gain, 0u);
    EXPECT_TRUE(out.partMask & VNP_DSP_CHAN_FILTER);
    EXPECT_TRUE(out.partMask & VNP_DSP_CHAN_BIQUADS);
    EXPECT_EQ(model->syncFlags(), 0u);
}

// The connection's load followed by one edit: exactly the channel and preset
// edited, with the new code; an edit in another profile adds its preset.
// Profile copies and resets rewrite their whole destination.
TEST_F(ConverterTest, EachEditBecomesOneWrite)
{
    ASSERT_TRUE(load(*convtest::deviceBlock(215)));
    ASSERT_EQ(model->profile(), 1);
    model->speaker(S::FrontLeftWoofer, 1)->setGainDb(-7.5);
    DspWriteRequest out = write();
    EXPECT_EQ(out.partMask, VNP_DSP_CHANNEL);
    EXPECT_EQ(out.channelMask, uint64_t{1} << 2);
    EXPECT_EQ(out.presetMask, 0x2u);
    EXPECT_EQ(block->channels[2][1].gain, 0xED00 - 3840);

    model->speaker(S::FrontLeftWoofer, 3)->setGainDb(1);
    out = write();
    EXPECT_EQ(out.channelMask, uint64_t{1} << 2);
    EXPECT_EQ(out.presetMask, 0xAu);
    EXPECT_EQ(block->channels[2][3].gain, 0xED00 + 512);

    // A copy of profile 0 onto 2, its links rebuilt inside profile 2.
    UpdateSpy updated(model);
    model->copyProfile(2, 0);
    EXPECT_EQ(model->syncFlags() & 0x830u, 0x830u);
    EXPECT_EQ(updates(updated).back(), (Update{0, 0x830, 2, 0}));
    ASSERT_TRUE(settle());
    out = write();
    EXPECT_EQ(out.presetMask, 0x4u);
    EXPECT_TRUE(out.partMask & VNP_DSP_INPUT_GAIN);
    EXPECT_TRUE(out.partMask & VNP_DSP_INPUT_DELAY);
    EXPECT_EQ(out.channelMask, 0x1Fu) << "every mapped channel";
    EXPECT_EQ(block->channels[2][2].gain, block->channels[2][0].gain);
    EXPECT_EQ(block->channels[0][2].links & 0x1, 0x1);
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 2)->xOverLink(), model->speaker(S::FrontRightTweeter, 2));

    // A reset rewrites its whole profile too, the speakers' settings included.
    model->resetProfile(3);
    EXPECT_EQ(model->syncFlags() & 0x1030u, 0x1030u);
    ASSERT_TRUE(settle());
    out = write();
    EXPECT_EQ(out.presetMask, 0x8u);
    EXPECT_EQ(out.channelMask, 0x1Fu);
    EXPECT_EQ(block->channels[2][3].gain, 0xED00);
    EXPECT_EQ(block->channels[2][3].loP, 500) << "a woofer's default band";
    EXPECT_EQ(block->presets[3].masterGain, 0xED00);
}

// End to end, as the connection does it: read a device through the protocol
// client, load its block, change the model, and write exactly what changed.
TEST_F(ConverterTest, DeviceSeesExactlyWhatChanged)
{
    using namespace std::chrono_literals;
    constexpr int Channels = 6;
    constexpr uint64_t AllChannels = (uint64_t{1} << Channels) - 1;
    auto device = std::make_shared<vn::test::SimulatedDevice>();
    device->setDspSettings(*convtest::deviceBlock(215, Channels));
    device->open();
    vn::Vnp client;
    ASSERT_TRUE(vn::test::connectClientTo(client, device));
    const auto run = [](std::future<int> job) {
        return job.wait_for(15s) == std::future_status::ready ? job.get() : 0;
    };

    block = convtest::hostBlock(Channels);
    converter = std::make_unique<VnpDspModelConverter>(block.get());
    converter->headerToModel();
    ASSERT_EQ(run(client.dspRead(block.get(), 0xFF3F001F, 15, AllChannels, true)), 1);
    converter->headerToModel();
    ASSERT_TRUE(converter->toModel(true, true));
    ASSERT_EQ(model->profile(), 1);

    // The channel-properties frames the device received: preset, channel.
    const auto channelFrames = [&] {
        std::vector<std::pair<int, int>> seen;
        for (const auto &frame : device->receivedFrames()) {
            if (frame.command >= 0x700 && frame.command <= 0x716) {
                EXPECT_EQ(frame.command, 0x700) << "no other DSP message";
                if (frame.payload.size() >= 4)
                    seen.emplace_back(frame.payload[0], frame.payload[1]);
            }
        }
        return seen;
    };

    model->speaker(S::FrontLeftWoofer, 1)->setGainDb(-7.5);
    DspWriteRequest out = write();
    device->clearLogs();
    ASSERT_EQ(run(client.dspWrite(block.get(), out.partMask, out.presetMask, out.channelMask)), 1);
    EXPECT_EQ(channelFrames(), (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_EQ(device->dspSettings()->channels[2][1].gain, 0xED00 - 3840);

    // An edit in another profile adds its preset: one frame per preset.
    model->speaker(S::FrontLeftWoofer, 3)->setGainDb(1);
    out = write();
    device->clearLogs();
    ASSERT_EQ(run(client.dspWrite(block.get(), out.partMask, out.presetMask, out.channelMask)), 1);
    EXPECT_EQ(channelFrames(), (std::vector<std::pair<int, int>>{{1, 3}, {3, 3}}));
    EXPECT_EQ(device->dspSettings()->channels[2][3].gain, 0xED00 + 512);

    // A metric distance beyond the 16-bit code reaches the device saturated.
    model->setModelOption(S::OptionMetricUnits, true);
    model->timeAlign(1)->setDistanceFurthest(686);
    out = write();
    ASSERT_TRUE(out.partMask & VNP_DSP_TIME_ALIGN);
    ASSERT_EQ(run(client.dspWrite(block.get(), out.partMask, out.presetMask, out.channelMask)), 1);
    EXPECT_EQ(device->dspSettings()->timeAlign[1].distanceFurthest, 0xFFFF);
    EXPECT_EQ(device->dspSettings()->timeAlign[1].imperial, 0);

    // A later full read gives the model's view.
    Block back = convtest::hostBlock(Channels);
    ASSERT_EQ(run(client.dspRead(back.get(), 0xFF3F001F, 15, AllChannels, true)), 1);
    EXPECT_EQ(convtest::readableDiff(*back, *block, Channels), "");
}

// Values that have no filter never reach the device. Through the point
// setters: a quality below 0.05 (the editors' minimum) is stored as 0.05, a
// value that is not finite is ignored. Through a tune file likewise. A band
// pass with a corner of 0, and a point given a NaN level from outside the
// setters, still leave only finite values in the block.
TEST_F(ConverterTest, OnlyFiniteValuesReachTheBlock)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(model->mapSpeaker(S::FrontLeftWoofer, 2, true));
    SpeakerModel *woofer = model->speaker(S::FrontLeftWoofer, 0);
    using P = EqualizerPointModel;
    const struct
    {
        const char *name;
        void (P::*setter)(double);
        double (P::*getter)() const;
        double value;
        double stored; // NaN: unchanged
    } rows[] = {
        {"Q left 0", &P::setQLeft, &P::qLeft, 0, 0.05},
        {"Q left -1", &P::setQLeft, &P::qLeft, -1, 0.05},
        {"Q left NaN", &P::setQLeft, &P::qLeft, nan, nan},
        {"Q right 0", &P::setQRight, &P::qRight, 0, 0.05},
        {"Q right +inf", &P::setQRight, &P::qRight, inf, nan},
        {"frequency NaN", &P::setFrequency, &P::frequency, nan, nan},
        {"frequency +inf", &P::setFrequency, &P::frequency, inf, nan},
        {"frequency -inf", &P::setFrequency, &P::frequency, -inf, nan},
        {"magnitude NaN", &P::setMagnitude, &P::magnitude, nan, nan},
        // Finite, but beyond what a section plays stably: held to the bound.
        {"Q left 1e6", &P::setQLeft, &P::qLeft, 1e6, P::MaxQ},
        {"magnitude 1e5", &P::setMagnitude, &P::magnitude, 1e5, P::MaxMagnitudeDb},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto point = woofer->addEqualizerPoint(200.0, 6.0, 1.0, 1.0, P::Peaking).lock();
        ASSERT_TRUE(point);
        const double before = (point.get()->*row.getter)();
        (point.get()->*row.setter)(row.value);
        EXPECT_EQ((point.get()->*row.getter)(), std::isnan(row.stored) ? before : row.stored);
        ASSERT_TRUE(settle());
        DspWriteRequest out;
        converter->allFromModel(out, true);
        EXPECT_TRUE(allFinite(*block));
        woofer->removeEqualizerPoint(point);
    }

    // A band pass with its high-pass corner at 0.
    woofer->setFilter(SpeakerModel::BandPass, SpeakerModel::L_R, 5000, 0, 24, 24);
    ASSERT_TRUE(settle());
    const Biquad b = woofer->iirBiquad();
    for (const float v : {b.b0, b.b1, b.b2, b.a1, b.a2})
        EXPECT_TRUE(std::isfinite(v));
    DspWriteRequest out;
    converter->allFromModel(out, true);
    EXPECT_TRUE(allFinite(*block));

    // A point made with a NaN level (the constructor keeps it, as a device
    // block may carry one): its section goes out as a pass-through and its
    // record as a flat point.
    woofer->setFilter(SpeakerModel::NoFilter, SpeakerModel::L_R, -1, -1, -1, -1);
    woofer->equalizer()->addPoint(200.0, nan, 1.0, 1.0, P::Peaking, false);
    ASSERT_TRUE(settle());
    converter->allFromModel(out, true);
    EXPECT_TRUE(allFinite(*block));
    const VnpDspChannel &channel = block->channels[2][0];
    ASSERT_EQ(channel.biquadCount, 1);
    EXPECT_EQ(channel.biquadB[0][0], 1.0f);
    EXPECT_EQ(channel.biquadB[0][1], 0.0f);
    EXPECT_EQ(channel.biquadA[0][0], 0.0f);
    ASSERT_EQ(channel.pointCount, 1);
    EXPECT_EQ(channel.points[0].magnitude, 0.0);

    // Upmix rates beyond single precision keep the block's values.
    UpmixModel *upmix = model->upmix(0);
    upmix->setLmsRate(0.25);
    ASSERT_TRUE(settle());
    converter->allFromModel(out, true);
    upmix->setLmsRate(nan);
    upmix->setAdpRate(inf);
    upmix->setAdpGamma(1e300);
    ASSERT_TRUE(settle());
    converter->allFromModel(out, true);
    EXPECT_TRUE(allFinite(*block));
    EXPECT_EQ(block->upmix[0].lmsRate, 0.25f);
}

// A device holding 20 low point records beside an 8-section band pass: the
// 16 the channel plays are held, the other 4 of each preset are listed, and
// nothing is written back until an edit of the points.
TEST_F(ConverterTest, AReadListsThePointRecordsItCannotHoldAndWritesNothingBack)
{
    Block device = convtest::deviceBlock(215);
    for (int p = 0; p < 4; ++p) {
        VnpDspChannel &ch = device->channels[2][p];
        ch.filterType = SpeakerModel::BandPass;
        ch.filterDesign = SpeakerModel::L_R;
        ch.hiP = 80;
        ch.loP = 500;
        ch.hiPSlope = ch.loPSlope = 48;
        ch.pointCount = 20;
        for (int k = 0; k < 20; ++k)
            ch.points[k] = {30.0 + 15 * k, -3, 2, 2, EqualizerPointModel::Peaking};
    }
    QSignalSpy listed(model, &DspModel::deviceReadPassedOver);
    ASSERT_TRUE(load(*device));

    SpeakerModel *woofer = model->speaker(S::FrontLeftWoofer, 1);
    EXPECT_EQ(woofer->filterBiquadCount(), 8);
    EXPECT_EQ(woofer->equalizer()->count(), 16u);
    ASSERT_EQ(listed.count(), 1);
    const QString text = listed.at(0).at(0).toString();
    EXPECT_EQ(lastTunePassedOverCount(), 16);
    EXPECT_TRUE(
        text.contains("Woofer (preset 2) point 17 \"270\": beyond the 16 sections the channel has for "
                      "points"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("point 16 ")) << text.toStdString();

    const DspWriteRequest nothing = write();
    EXPECT_EQ(nothing.partMask | nothing.channelMask, 0u);
    woofer->setGainDb(-1);
    EXPECT_FALSE(write().partMask & VNP_DSP_CHAN_POINTS) << "a gain leaves the device's points as they are";
}

// Codes outside their tables and corners the window does not hold are
// listed as a tune's open lists them, and none is taken as something else
// without a word: a point of no known type is not taken, a crossover of no
// known type shows as none, a design of no known kind is not kept to be
// written back, and a corner or slope the speaker holds differently says
// what it holds.
TEST_F(ConverterTest, CodesOutsideTheirTablesAndHeldCornersAreListed)
{
    Block device = convtest::deviceBlock(215);
    device->channels[0][1].points[1].type = 255;
    device->channels[4][1].filterType = 255;
    VnpDspChannel &woofer = device->channels[2][1];
    woofer.filterDesign = 255;
    woofer.hiP = 10;
    woofer.hiPSlope = 47;

    QSignalSpy listed(model, &DspModel::deviceReadPassedOver);
    ASSERT_TRUE(load(*device));
    ASSERT_TRUE(settle());
    ASSERT_EQ(listed.count(), 1);
    const QString text = passedOverText(lastTunePassedOver(), 100, lastTunePassedOverCount());
    std::cout << text.toStdString() << "\n";
    EXPECT_EQ(lastTunePassedOverCount(), 5) << text.toStdString();
    for (const char *entry : {"(preset 2) point 2 type \"255\": no such point type",
                              "(preset 2) crossover type \"255\": no such crossover type",
                              "(preset 2) crossover design \"255\": no such filter design",
                              "(preset 2) crossover high pass corner \"10\": held to 20 Hz",
                              "(preset 2) crossover high pass slope \"47\": held to 48 dB/oct"})
        EXPECT_TRUE(text.contains(QLatin1StringView(entry))) << entry << "\n" << text.toStdString();

    SpeakerModel *tweeter = model->speaker(S::speakerTypeFromByte(device->channelSpeaker[0]), 1);
    ASSERT_EQ(tweeter->equalizer()->count(), 1u);
    EXPECT_EQ(std::static_pointer_cast<EqualizerPointModel>(tweeter->equalizer()->at(0).lock())->frequency(),
              1000.0);
    EXPECT_EQ(model->speaker(S::speakerTypeFromByte(device->channelSpeaker[4]), 1)->filterType(),
              SpeakerModel::NoFilter);
    SpeakerModel *held = model->speaker(S::speakerTypeFromByte(device->channelSpeaker[2]), 1);
    EXPECT_EQ(held->filterType(), SpeakerModel::BandPass);
    EXPECT_LE(held->filterDesign(), SpeakerModel::RBJ);
    EXPECT_EQ(held->hiP(), 20);
    EXPECT_EQ(held->hiPSlope(), 48);
    EXPECT_EQ(held->loP(), 3000);

    // An edit of the crossover writes a design the device knows, never the
    // damaged code read.
    held->setLoP(2500);
    ASSERT_TRUE(settle());
    write();
    EXPECT_LE(block->channels[2][1].filterDesign, SpeakerModel::RBJ);
    EXPECT_EQ(block->channels[2][1].hiP, 20);
}

// Damaged values in a device's block (erased flash reads NaN, a threshold
// code of 0 is minus infinity) never reach the model: a point holding one is
// passed over, and so is a point count the block cannot hold; a limit is
// held to the lowest the code holds, a rate keeps the model's own; each is
// listed. The next edit of another point sends a curve with no more bins at
// the device's floor than before.
TEST_F(ConverterTest, DamagedDeviceValuesAreBoundedOrPassedOverAndListed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Block device = convtest::deviceBlock(215);
    VnpDspChannel &tweeter = device->channels[0][1];
    tweeter.pointCount = 5;
    tweeter.points[0] = {nan, -3, 2, 2, EqualizerPointModel::Peaking};
    tweeter.points[1] = {2000, inf, 2, 2, EqualizerPointModel::Peaking};
    tweeter.points[2] = {5000, -3, nan, 2, EqualizerPointModel::Peaking};
    tweeter.points[3] = {-inf, -3, 2, 2, EqualizerPointModel::Peaking};
    tweeter.points[4] = {8000, 3, 2, 2, EqualizerPointModel::Peaking};
    VnpDspPreset &preset = device->presets[1];
    preset.masterPointCount = 3;
    preset.masterPoints[0] = {1000, nan, 1, 1, EqualizerPointModel::Peaking};
    preset.masterPoints[1] = {3000, 2, 1, inf, EqualizerPointModel::Peaking};
    preset.masterPoints[2] = {6000, 2, 1, 1, EqualizerPointModel::Peaking};
    device->presets[3].masterPointCount = -1;
    device->channels[2][1].limit = 0;
    device->upmix[1].lmsRate = std::numeric_limits<float>::quiet_NaN();
    device->upmix[1].adpGamma = std::numeric_limits<float>::infinity();

    QSignalSpy listed(model, &DspModel::deviceReadPassedOver);
    ASSERT_TRUE(load(*device));
    ASSERT_TRUE(settle());

    const auto finitePoints = [](const EqualizerPointListModel *list) {
        for (const SharedPoint &shared : list->points()) {
            const auto *point = static_cast<const EqualizerPointModel *>(shared.get());
            for (const double v : {point->frequency(), point->magnitude(), point->qLeft(), point->qRight()})
                if (!std::isfinite(v))
                    return false;
        }
        return true;
    };
    SpeakerModel *speaker = model->speaker(S::FrontLeftTweeter, 1);
    EXPECT_EQ(speaker->equalizer()->count(), 1u);
    EXPECT_TRUE(finitePoints(speaker->equalizer()));
    EXPECT_EQ(model->master(1)->equalizer()->count(), 1u);
    EXPECT_TRUE(finitePoints(model->master(1)->equalizer()));
    const double limit = model->speaker(S::FrontLeftWoofer, 1)->limitDbfs();
    EXPECT_TRUE(std::isfinite(limit));
    EXPECT_LT(limit, -180.0);
    EXPECT_TRUE(std::isfinite(model->upmix(1)->lmsRate()));
    EXPECT_TRUE(std::isfinite(model->upmix(1)->adpGamma()));
    EXPECT_EQ(model->upmix(1)->adpRate(), 0.5);
    ASSERT_EQ(listed.count(), 1);
    EXPECT_EQ(lastTunePassedOverCount(), 10) << listed.at(0).at(0).toString().toStdString();

    // The floor's code: -96 dB at 512 steps a dB below the 0 dB code.
    const auto floorBins = [&](const int16_t *bins) {
        int n = 0;
        for (int i = 0; i < GridSize; ++i)
            n += rawBin(bins, i) == 0xED00 - 96 * 512;
        return n;
    };
    const int speakerFloor = floorBins(block->channels[0][1].bins);
    const int masterFloor = floorBins(block->presets[1].masterBins);
    std::static_pointer_cast<EqualizerPointModel>(speaker->equalizer()->at(0).lock())->setMagnitude(4);
    std::static_pointer_cast<EqualizerPointModel>(model->master(1)->equalizer()->at(0).lock())
        ->setMagnitude(4);
    ASSERT_TRUE(settle());
    const DspWriteRequest out = write();
    EXPECT_TRUE(out.partMask & VNP_DSP_CHAN_BINS);
    EXPECT_TRUE(out.partMask & VNP_DSP_MASTER_BINS);
    EXPECT_LE(floorBins(block->channels[0][1].bins), speakerFloor);
    EXPECT_LE(floorBins(block->presets[1].masterBins), masterFloor);
    const VnpDspChannel &written = block->channels[0][1];
    ASSERT_EQ(written.pointCount, 1);
    EXPECT_EQ(written.points[0].frequency, 8000.0);
    EXPECT_EQ(written.points[0].magnitude, 4.0);
}

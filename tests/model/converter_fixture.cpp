/*
 * Builds settings blocks with known contents for converter tests and lists, as text, the fields in
 * which two blocks differ. hostBlock gives an initialized block, and deviceBlock starts from one
 * and overwrites it with values that vary by channel and preset, so that a mixed-up index tends to
 * show. readableDiff takes two finished blocks and passes field after field to a Differ, which
 * gathers one line for each mismatch. No state is kept between calls, and each builder returns a
 * block of its own.
 */
#include "converter_fixture.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace convtest {

Block hostBlock(int channels)
{
    // make_unique zeroes the block, and the channel count goes in before vnp_dsp_settings_init, so
    // the call already finds it there. The product id follows the call so that the initialization
    // can't overwrite it.
    Block block = std::make_unique<VnpDspSettings>();
    block->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(block.get());
    block->productId = 0x0A21;
    return block;
}

// The channels argument only reaches hostBlock: the loops below write seven speaker and map
// entries and five channel setups whatever its value. Fields not written here keep what hostBlock
// left in them.
Block deviceBlock(uint32_t version, int channels)
{
    Block b = hostBlock(channels);
    b->version = version;
    std::strcpy(b->name, "Coupe");
    b->presetCount = 4;
    b->currentPreset = 1;
    b->sourceSelect = 2;
    b->headunit.bass = 3;
    // As an unsigned byte, -6 is stored as 250.
    b->headunit.fade = static_cast<uint8_t>(-6);

    // Seven entries, one for each pass of the loop below; a shorter list would be read past its
    // end.
    const uint8_t speakers[] = {1, 4, 3, 6, 13, 0, 40};
    for (int c = 0; c < 7; ++c) {
        b->channelSpeaker[c] = speakers[c];
        // Even channels get 0x1 and odd ones 0x2. The 64-bit one makes the shift happen at the
        // full width of the map.
        b->channelMap[c] = uint64_t{1} << (c % 2);
    }
    // Must follow the loop, which gave channel 2 the single bit 0x1; now it carries two.
    b->channelMap[2] = 0x3;

    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        // Starts at 1, so input 0 keeps its initialized gain; readableDiff skips input 0 too.
        for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
            b->inputGain[k][p] = static_cast<uint16_t>(0xED00 - 256 * p);
        b->inputDelay[p] = 1500;
        VnpDspPreset &preset = b->presets[p];
        preset.masterGain = static_cast<uint16_t>(0xED00 - 512 * p);
        // Only preset 0 gets a master point, so the presets differ in count as well as in values.
        if (p == 0) {
            preset.masterPointCount = 1;
            preset.masterPoints[0] = {250, 2, 1, 1, 0};
        }
        b->timeAlign[p] = {1, 1000, 5000};
        b->upmix[p] = {static_cast<uint8_t>(p == 1), 1, 0.125f, 0.5f, 0.25f};

        for (int c = 0; c < 5; ++c) {
            VnpDspChannel &ch = b->channels[c][p];
            // Channel and preset both lower the gain: channel 4 in preset 2 gets 0xED00 - 512 * 6
            // = 0xE100. Equal sums share a value, such as channel 1 in preset 0 and channel 0 in
            // preset 1.
            ch.gain = static_cast<uint16_t>(0xED00 - 512 * (c + p));
            ch.delay = static_cast<uint16_t>(250 * (c + 1));
            // True for a single pair, channel 4 in preset 2.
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
                // Replaces the 24 set above for this channel; its hiPSlope stays 24.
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

namespace {

// Collects mismatches as lines of the form "name: a vs b"; equal values leave no trace, so an
// empty text means that nothing compared was different.
class Differ
{
public:
    // Both values must have the same type, since T is deduced from each. Floating-point values are
    // compared exactly, without a tolerance.
    template <typename T> void field(const std::string &name, const T &a, const T &b)
    {
        if (a == b)
            return;
        // The unary plus promotes a uint8_t to int, so 250 prints as a number and not as a
        // character. Strings have no such operator, hence the compile-time branch.
        if constexpr (std::is_arithmetic_v<T>)
            out << name << ": " << +a << " vs " << +b << "\n";
        else
            out << name << ": " << a << " vs " << b << "\n";
    }
    void points(const std::string &name, const VnpDspEqPoint *a, const VnpDspEqPoint *b, int count)
    {
        // The clamp keeps a count taken from a damaged block from leading past VNP_DSP_MAX_POINTS;
        // zero or less compares nothing.
        for (int i = 0; i < std::clamp(count, 0, VNP_DSP_MAX_POINTS); ++i) {
            const std::string at = name + "[" + std::to_string(i) + "].";
            field(at + "frequency", a[i].frequency, b[i].frequency);
            field(at + "magnitude", a[i].magnitude, b[i].magnitude);
            field(at + "qLeft", a[i].qLeft, b[i].qLeft);
            field(at + "qRight", a[i].qRight, b[i].qRight);
            field(at + "type", a[i].type, b[i].type);
        }
    }
    std::string text() const { return out.str(); }

private:
    std::ostringstream out;
};

} // namespace

// An empty result covers only the fields listed here: productId and channelCount, for example,
// aren't compared. The channels argument limits the channel rows alone and must not exceed the
// channel arrays.
std::string readableDiff(const VnpDspSettings &a, const VnpDspSettings &b, int channels)
{
    Differ d;
    d.field("version", a.version, b.version);
    // As strings, the names are compared up to their terminator, so leftover bytes behind it don't
    // count.
    d.field("name", std::string(a.name), std::string(b.name));
    d.field("presetCount", a.presetCount, b.presetCount);
    d.field("currentPreset", a.currentPreset, b.currentPreset);
    d.field("sourceSelect", a.sourceSelect, b.sourceSelect);
    // These lines carry an index for a name; "headunit 0" is bass.
    for (int k = 0; k < 7; ++k)
        d.field("headunit " + std::to_string(k), (&a.headunit.bass)[k], (&b.headunit.bass)[k]);
    for (int c = 0; c < channels; ++c) {
        const std::string ch = "channel " + std::to_string(c);
        d.field(ch + " map", a.channelMap[c], b.channelMap[c]);
        d.field(ch + " speaker", a.channelSpeaker[c], b.channelSpeaker[c]);
        // Goes through all preset slots, whatever presetCount says in either block.
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            const VnpDspChannel &x = a.channels[c][p];
            const VnpDspChannel &y = b.channels[c][p];
            const std::string at = ch + " preset " + std::to_string(p) + " ";
            d.field(at + "gain", x.gain, y.gain);
            d.field(at + "mixOption", x.mixOption, y.mixOption);
            d.field(at + "delay", x.delay, y.delay);
            d.field(at + "channelOptions", x.channelOptions, y.channelOptions);
            d.field(at + "mute", x.mute, y.mute);
            d.field(at + "testTone", x.testTone, y.testTone);
            d.field(at + "limit", x.limit, y.limit);
            d.field(at + "links", x.links, y.links);
            d.field(at + "filterType", x.filterType, y.filterType);
            d.field(at + "filterDesign", x.filterDesign, y.filterDesign);
            d.field(at + "loP", x.loP, y.loP);
            d.field(at + "hiP", x.hiP, y.hiP);
            d.field(at + "loPSlope", x.loPSlope, y.loPSlope);
            d.field(at + "hiPSlope", x.hiPSlope, y.hiPSlope);
            d.field(at + "pointCount", x.pointCount, y.pointCount);
            // Only points that both blocks count are compared. With counts 2 and 3, the pointCount
            // line reports the difference and points 0 and 1 are checked; the third isn't listed.
            d.points(at + "points", x.points, y.points, std::min(x.pointCount, y.pointCount));
        }
    }
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        const std::string at = "preset " + std::to_string(p) + " ";
        d.field(at + "masterGain", a.presets[p].masterGain, b.presets[p].masterGain);
        d.field(at + "masterPointCount", a.presets[p].masterPointCount, b.presets[p].masterPointCount);
        d.points(at + "masterPoints", a.presets[p].masterPoints, b.presets[p].masterPoints,
                 std::min(a.presets[p].masterPointCount, b.presets[p].masterPointCount));
        for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
            d.field(at + "inputGain " + std::to_string(k), a.inputGain[k][p], b.inputGain[k][p]);
        d.field(at + "inputDelay", a.inputDelay[p], b.inputDelay[p]);
        d.field(at + "imperial", a.timeAlign[p].imperial, b.timeAlign[p].imperial);
        d.field(at + "distanceClosest", a.timeAlign[p].distanceClosest, b.timeAlign[p].distanceClosest);
        d.field(at + "distanceFurthest", a.timeAlign[p].distanceFurthest, b.timeAlign[p].distanceFurthest);
        d.field(at + "upmix enabled", a.upmix[p].enabled, b.upmix[p].enabled);
        d.field(at + "upmix algorithm", a.upmix[p].algorithm, b.upmix[p].algorithm);
        d.field(at + "lmsRate", a.upmix[p].lmsRate, b.upmix[p].lmsRate);
        d.field(at + "adpRate", a.upmix[p].adpRate, b.upmix[p].adpRate);
        d.field(at + "adpGamma", a.upmix[p].adpGamma, b.upmix[p].adpGamma);
    }
    return d.text();
}

} // namespace convtest

#pragma once

// The device's whole DSP configuration as the application holds it: header,
// presets, input map and gains, one block per output channel and preset, the
// master records, the head-unit controls and the per-preset feature records.
// The DSP read and write jobs move parts of it, chosen by a part mask, and
// the model converter translates it. It is a plain record in host byte order;
// byte order and the reduced forms of older data versions only exist on the
// wire. It is large (about a megabyte): keep it on the heap.

#include <cstdint>
#include <type_traits>

constexpr int VNP_DSP_MAX_CHANNELS = 64;
constexpr int VNP_DSP_MAX_PRESETS = 4;
// Input 0 and inputs 1..64 (data versions below 204 use inputs 0..7).
constexpr int VNP_DSP_MAX_INPUTS = 65;
constexpr int VNP_DSP_MAX_POINTS = 64;
constexpr int VNP_DSP_BIN_COUNT = 512;
constexpr int VNP_DSP_MAX_BIQUADS = 24;
constexpr int VNP_DSP_HEADUNIT_CONTROLS = 7;
constexpr int VNP_DSP_IR_VALUES = 1024;
constexpr int VNP_DSP_NAME_SIZE = 64;

// The raw gain encoding: one step is 1/512 dB, 0xED00 is 0 dB.
constexpr uint16_t VNP_DSP_GAIN_0DB = 0xED00;
// Limiter threshold at full scale (Q31).
constexpr int32_t VNP_DSP_LIMIT_FULL_SCALE = 0x7FFFFFFF;

// Part mask bits: a DSP read or write handles a step only when its bit is
// set. R = read only, W = write only.
enum : uint32_t {
    VNP_DSP_ANC = 0x1,                   // anc records except the impulse response
    VNP_DSP_ANC_IR = 0x2,                // anc impulse response
    VNP_DSP_UPMIX = 0x4,                 // upmix records
    VNP_DSP_TIME_ALIGN = 0x8,            // timeAlign records (data version 208 on)
    VNP_DSP_HEADUNIT = 0x10,             // pending head-unit controls
    VNP_DSP_MASTER = 0x10000,            // masterGain (and version 100's input gains)
    VNP_DSP_CHANNEL = 0x20000,           // gain, mix option, delay, options, mute, test tone, limit
    VNP_DSP_PRESETS = 0x40000,           // presetCount (R) and currentPreset
    VNP_DSP_CHAN_MAP = 0x80000,          // channelMap
    VNP_DSP_SOURCE = 0x100000,           // sourceSelect
    VNP_DSP_CHAN_BINS = 0x200000,        // channel bins (W)
    VNP_DSP_CHAN_BIQUADS = 0x400000,     // channel biquad sections (W, data version 203 on)
    VNP_DSP_MASTER_BINS = 0x800000,      // masterBins (W)
    VNP_DSP_INPUT_GAIN = 0x1000000,      // inputGain
    VNP_DSP_INPUT_DELAY = 0x2000000,     // inputDelay
    VNP_DSP_NAME = 0x4000000,            // name
    VNP_DSP_VERSION = 0x8000000,         // version (R)
    VNP_DSP_APP_CHANNEL = 0x10000000,    // channelSpeaker and channel links
    VNP_DSP_CHAN_POINTS = 0x20000000,    // channel equalizer points
    VNP_DSP_CHAN_FILTER = 0x40000000,    // channel crossover fields
    VNP_DSP_MASTER_POINTS = 0x80000000u, // masterPoints
};

// Head-unit controls by their wire index (and pending bit). Index 3 is the
// balance and 4 the fade, the reverse of their storage order.
enum : int32_t {
    VNP_HEADUNIT_BASS = 0,
    VNP_HEADUNIT_MID = 1,
    VNP_HEADUNIT_TREBLE = 2,
    VNP_HEADUNIT_BALANCE = 3,
    VNP_HEADUNIT_FADE = 4,
    VNP_HEADUNIT_VOLUME = 5,
    VNP_HEADUNIT_AUX = 6,
};

struct VnpDspEqPoint
{
    double frequency; // Hz
    double magnitude; // dB
    double qLeft;
    double qRight;
    uint8_t type; // PointType number
};

// One output channel in one preset.
struct VnpDspChannel
{
    uint16_t gain;          // raw gain
    uint8_t mixOption;      // MixOption number (data version 214 on)
    uint16_t delay;         // time alignment in microseconds
    uint8_t channelOptions; // bit 0 direct pass-through, bit 2 own time alignment, bit 3 phase inverted
    uint8_t mute;           // nonzero = muted
    uint16_t testTone;
    uint8_t testToneOption;
    int32_t limit; // Q31 fraction of full scale
    // Response curve in the raw gain encoding. Below data version 207 the
    // first 512 bytes of this storage hold one-byte values instead (each the
    // high byte of the 16-bit form): see vnp_dsp_bin_bytes.
    int16_t bins[VNP_DSP_BIN_COUNT];
    float biquadA[VNP_DSP_MAX_BIQUADS][2]; // a1, a2 (normalised by a0)
    float biquadB[VNP_DSP_MAX_BIQUADS][3]; // b0, b1, b2 (normalised by a0)
    uint8_t biquadCount;                   // valid sections, at most 24
    uint8_t links;                         // bit 0 crossover linked, bit 1 equalizer linked
    uint8_t filterType;                    // FilterType number
    uint8_t filterDesign;                  // FilterDesign number
    uint16_t loP;                          // lower crossover corner, Hz
    uint16_t hiP;                          // upper crossover corner, Hz
    uint8_t loPSlope;                      // dB per octave
    uint8_t hiPSlope;
    int32_t pointCount; // valid entries in points, at most 64
    VnpDspEqPoint points[VNP_DSP_MAX_POINTS];
};

// The master record of one preset.
struct VnpDspPreset
{
    uint16_t masterGain;                   // raw gain
    int16_t masterBins[VNP_DSP_BIN_COUNT]; // as a channel's bins
    int32_t masterPointCount;              // at most 64
    VnpDspEqPoint masterPoints[VNP_DSP_MAX_POINTS];
};

// Head-unit control values in storage order (wire indices differ: above).
struct VnpDspHeadunit
{
    uint8_t bass;
    uint8_t mid;
    uint8_t treble;
    uint8_t fade;
    uint8_t balance;
    uint8_t volume;
    uint8_t aux;
};

// Noise cancellation of one preset; the values are moved, not interpreted.
struct VnpDspAnc
{
    uint8_t params[2];
    uint8_t startTuning; // one-shot: the write sends it, then clears it
    float values[7];
    uint8_t extra[4];
    uint8_t irHalf; // which impulse-response half a write sends, 0 or 1
    uint16_t ir[2][VNP_DSP_IR_VALUES];
};

struct VnpDspUpmix
{
    uint8_t enabled;
    uint8_t algorithm; // UpmixAlgorithm number
    float lmsRate;
    float adpRate;
    float adpGamma;
};

struct VnpDspTimeAlign
{
    uint8_t imperial;          // 1 = inches, 0 = centimetres
    uint16_t distanceClosest;  // distance x 100
    uint16_t distanceFurthest; // distance x 100
};

struct VnpDspSettings
{
    uint32_t version;   // data version the device reports
    uint16_t productId; // set by the connection; no job moves it
    char name[VNP_DSP_NAME_SIZE];
    uint8_t presetCount;                       // 0 = the device has no presets
    uint8_t currentPreset;                     // the preset the device plays
    uint8_t channelCount;                      // output channels, 1..64; survives the defaults
    uint64_t channelMap[VNP_DSP_MAX_CHANNELS]; // inputs mixed into each output
    uint16_t inputGain[VNP_DSP_MAX_INPUTS][VNP_DSP_MAX_PRESETS]; // [input][preset], raw gain
    uint16_t inputDelay[VNP_DSP_MAX_PRESETS];                    // mono inputs, microseconds
    uint32_t options;                                            // mirror of DSP parameter 12
    uint8_t sourceSelect;
    VnpDspChannel channels[VNP_DSP_MAX_CHANNELS][VNP_DSP_MAX_PRESETS]; // [channel][preset]
    uint8_t channelSpeaker[VNP_DSP_MAX_CHANNELS];                      // SpeakerType number, 0 = none
    VnpDspPreset presets[VNP_DSP_MAX_PRESETS];
    uint32_t headunitPending; // bit n: control n (wire index) to be read or written
    VnpDspHeadunit headunit;
    VnpDspAnc anc[VNP_DSP_MAX_PRESETS];
    VnpDspUpmix upmix[VNP_DSP_MAX_PRESETS];
    VnpDspTimeAlign timeAlign[VNP_DSP_MAX_PRESETS];
};
// Copied and zeroed whole; never sent as it lies in memory.
static_assert(std::is_trivially_copyable_v<VnpDspSettings>);
static_assert(std::is_standard_layout_v<VnpDspSettings>);

// Fills the block with its defaults, keeping channelCount: every field zero
// except the name "Default", curves and input gains at 0 dB (0xED00), limits
// at full scale and each upmix lmsRate 0.08.
void vnp_dsp_settings_init(VnpDspSettings *settings);
// Resets one channel block (as the defaults do) and clears the channel's
// speaker number, which is shared by all presets. Returns the raw 0 dB gain
// 0xED00. A channel or preset out of range changes nothing.
uint16_t vnp_dsp_settings_reset_channel(VnpDspSettings *settings, int32_t channel, int32_t preset);

// A head-unit control by its wire index (0..6); null for another index.
uint8_t *vnp_dsp_headunit_control(VnpDspHeadunit *headunit, int32_t index);

// The one-byte curve form of data versions below 207: the first 512 bytes of
// a curve's storage.
inline uint8_t *vnp_dsp_bin_bytes(int16_t *bins)
{
    return reinterpret_cast<uint8_t *>(bins);
}
inline const uint8_t *vnp_dsp_bin_bytes(const int16_t *bins)
{
    return reinterpret_cast<const uint8_t *>(bins);
}

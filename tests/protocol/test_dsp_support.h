#pragma once

// What the DSP job tests share: an engine wired straight to the simulated
// device with simulated time (a whole 64-channel read runs in milliseconds),
// the table of data versions with the wire reductions each one applies,
// deterministic device blocks, the expected result of a read and a
// field-by-field comparison of two blocks.

#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_engine.h"
#include "sim_dsp.h"
#include "simulated_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace dsptest {

using vn::test::SimulatedDevice;
using Block = std::unique_ptr<VnpDspSettings>;

// The part mask of the connection's identification read.
constexpr uint32_t IDENT_PARTS = 0xFF3F001F;
// Every part bit a write knows.
constexpr uint32_t ALL_PARTS = 0xFFFF001F;

inline uint64_t channelBits(int count)
{
    return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

// The data versions and what each does on the wire, written out per row
// rather than derived from thresholds, so the table reads as the list of
// version rules.
struct VersionCase
{
    uint32_t version;     // what the device reports
    uint32_t stored;      // what the read leaves in the block
    bool wide;            // f64 frequencies, corners and values; index byte per point
    bool byteGain;        // gains as their high byte
    bool sectionInFilter; // the crossover write carries biquad section 0
    bool noBiquads;       // no biquad-section write
    bool eightInputs;     // inputs 0..7 instead of 1..64
    bool byteMap;         // one-byte channel map entries
    bool noLimit;         // no limiter threshold
    bool byteCurves;      // one-byte curve values
    bool noTimeAlign;     // no time-alignment feature
    bool boolOptions;     // channel options bit 0 only; feature messages without preset byte
    bool noPointType;     // points without type
    bool noMixOption;     // phase inversion in its own byte, no mix option
    bool legacyMaster;    // version 100: four input gains in the master message
};

// clang-format off
inline const VersionCase kVersions[] = {
    //  v    stored wide  bGain  sect  noBq   in8   bMap  noLim bCurv noTA  bOpt  noTyp noMix legacy
    {215, 215, false, false, false, false, false, false, false, false, false, false, false, false, false},
    {213, 213, false, false, false, false, false, false, false, false, false, false, false, true,  false},
    {209, 209, false, false, false, false, false, false, false, false, false, false, true,  true,  false},
    {208, 208, false, false, false, false, false, false, false, false, false, true,  true,  true,  false},
    {207, 207, false, false, false, false, false, false, false, false, true,  true,  true,  true,  false},
    {206, 206, false, false, false, false, false, false, false, true,  true,  true,  true,  true,  false},
    {205, 205, false, false, false, false, false, false, true,  true,  true,  true,  true,  true,  false},
    {204, 204, false, false, false, false, false, true,  true,  true,  true,  true,  true,  true,  false},
    {202, 202, false, false, true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  false},
    {201, 201, false, true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  true,  false},
    {200, 200, false, true,  false, true,  true,  true,  true,  true,  true,  true,  true,  true,  false},
    {199, 199, true,  true,  false, true,  true,  true,  true,  true,  true,  true,  true,  true,  false},
    {100, 100, true,  true,  false, true,  true,  true,  true,  true,  true,  true,  true,  true,  true},
    // 300 and above: reported as 0 and read in the version-0 forms.
    {300, 0,   true,  true,  false, true,  true,  true,  true,  true,  true,  true,  true,  true,  false},
};
// clang-format on

inline std::string caseName(const VersionCase &c)
{
    return "version " + std::to_string(c.version);
}

inline Block newBlock()
{
    auto block = std::make_unique<VnpDspSettings>();
    std::memset(block.get(), 0, sizeof *block);
    return block;
}

inline Block copyOf(const VnpDspSettings &block)
{
    auto copy = newBlock();
    std::memcpy(copy.get(), &block, sizeof block);
    return copy;
}

// The connection's block before its identification read: zeroed, product
// and channel count set, defaults applied.
inline Block freshBlock(int channels)
{
    Block block = newBlock();
    block->productId = 0x0A21;
    block->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(block.get());
    return block;
}

// A block with every field set to deterministic pseudo-random values that
// fit their wire forms in the given version (points and corners that travel
// as integers, float coefficients, ...).
inline Block randomBlock(uint32_t version, int channels, int presets, uint32_t seed)
{
    std::mt19937 rng(seed);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    auto word = [&] { return static_cast<uint16_t>(rng()); };
    auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto point = [&](VnpDspEqPoint &p) {
        p.frequency = real(20.0, 20000.0);
        p.magnitude = real(-12.0, 12.0);
        p.qLeft = real(0.3, 10.0);
        p.qRight = real(0.3, 10.0);
        p.type = byte() % 6;
    };
    Block b = newBlock();
    b->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(b.get());
    b->version = version;
    b->productId = 0x0A21;
    std::snprintf(b->name, sizeof b->name, "Tune %u-%u", version, seed);
    b->presetCount = static_cast<uint8_t>(presets);
    b->currentPreset = presets > 1 ? static_cast<uint8_t>(1 + rng() % (presets - 1)) : 0;
    for (int c = 0; c < channels; ++c) {
        b->channelMap[c] = uint64_t(rng()) << 32 | rng();
        b->channelSpeaker[c] = byte() % 32;
    }
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (auto &gains : b->inputGain) {
            gains[p] = word();
        }
        b->inputDelay[p] = word() % 10001;
        VnpDspPreset &pre = b->presets[p];
        pre.masterGain = word();
        for (int16_t &bin : pre.masterBins) {
            bin = static_cast<int16_t>(word());
        }
        pre.masterPointCount = static_cast<int32_t>(rng() % 65);
        for (VnpDspEqPoint &pt : pre.masterPoints) {
            point(pt);
        }
        for (int c = 0; c < channels; ++c) {
            VnpDspChannel &ch = b->channels[c][p];
            ch.gain = word();
            ch.mixOption = byte() % 8;
            ch.delay = word();
            ch.channelOptions = byte() & 0x0D;
            ch.mute = byte() % 2;
            ch.testTone = word();
            ch.testToneOption = byte();
            ch.limit = static_cast<int32_t>(rng() & 0x7FFFFFFF);
            for (int16_t &bin : ch.bins) {
                bin = static_cast<int16_t>(word());
            }
            ch.biquadCount = static_cast<uint8_t>(rng() % 25);
            for (int k = 0; k < VNP_DSP_MAX_BIQUADS; ++k) {
                for (float &f : ch.biquadB[k]) {
                    f = static_cast<float>(real(-2.0, 2.0));
                }
                for (float &f : ch.biquadA[k]) {
                    f = static_cast<float>(real(-2.0, 2.0));
                }
            }
            ch.links = byte() % 4;
            ch.filterType = byte() % 4;
            ch.filterDesign = byte() % 5;
            ch.loP = static_cast<uint16_t>(20 + rng() % 2000);
            ch.hiP = static_cast<uint16_t>(2000 + rng() % 20000);
            ch.loPSlope = static_cast<uint8_t>(6 * (1 + rng() % 8));
            ch.hiPSlope = static_cast<uint8_t>(6 * (1 + rng() % 8));
            ch.pointCount = static_cast<int32_t>(rng() % 65);
            for (VnpDspEqPoint &pt : ch.points) {
                point(pt);
            }
        }
        VnpDspAnc &anc = b->anc[p];
        anc.params[0] = byte();
        anc.params[1] = byte();
        for (float &f : anc.values) {
            f = static_cast<float>(real(-1.0, 1.0));
        }
        for (uint8_t &e : anc.extra) {
            e = byte();
        }
        anc.irHalf = byte() % 2;
        for (auto &half : anc.ir) {
            for (uint16_t &value : half) {
                value = word();
            }
        }
        VnpDspUpmix &u = b->upmix[p];
        u.enabled = byte() % 2;
        u.algorithm = byte() % 4;
        u.lmsRate = static_cast<float>(real(0, 1));
        u.adpRate = static_cast<float>(real(0, 1));
        u.adpGamma = static_cast<float>(real(0, 1));
        VnpDspTimeAlign &t = b->timeAlign[p];
        t.imperial = byte() % 2;
        t.distanceClosest = word();
        t.distanceFurthest = word();
    }
    b->sourceSelect = byte();
    b->headunit = {byte(), byte(), byte(), byte(), byte(), byte(), byte()};
    return b;
}

inline double viaHalf(double value)
{
    return vn::test::simHalfToDouble(vn::test::simHalfFromDouble(value));
}

inline void reducePoint(const VersionCase &v, const VnpDspEqPoint &from, VnpDspEqPoint &to)
{
    if (v.wide) {
        to.frequency = from.frequency;
        to.magnitude = from.magnitude;
        to.qLeft = from.qLeft;
        to.qRight = from.qRight;
        return; // no type in the wide form
    }
    to.frequency = static_cast<float>(from.frequency);
    to.magnitude = viaHalf(from.magnitude);
    to.qLeft = viaHalf(from.qLeft);
    to.qRight = viaHalf(from.qRight);
    if (!v.noPointType) {
        to.type = from.type;
    }
}

// What a read of every part (IDENT_PARTS, all channels) into `before` should
// leave, given the device's block: the device's values after each wire
// reduction of the version.
inline Block expectedRead(const VnpDspSettings &device, const VnpDspSettings &before, const VersionCase &v)
{
    Block e = copyOf(before);
    auto gain = [&](uint16_t g) { return v.byteGain ? static_cast<uint16_t>(g & 0xFF00) : g; };
    std::memset(e->name, 0, sizeof e->name);
    std::memcpy(e->name, device.name, strnlen(device.name, sizeof e->name - 1));
    e->version = v.stored;
    e->presetCount = device.presetCount;
    e->currentPreset = device.currentPreset;
    e->sourceSelect = device.sourceSelect;
    const int channels = std::min<int>(before.channelCount, 64);
    for (int c = 0; c < channels; ++c) {
        e->channelMap[c] = v.byteMap ? (device.channelMap[c] & 0xFF) : device.channelMap[c];
        e->channelSpeaker[c] = device.channelSpeaker[c];
    }
    const bool presets = device.presetCount != 0;
    const int pages = presets ? std::min<int>(device.presetCount, 4) : 1;
    for (int p = 0; p < pages; ++p) {
        const VnpDspPreset &dp = device.presets[p];
        VnpDspPreset &ep = e->presets[p];
        ep.masterGain = gain(dp.masterGain);
        ep.masterPointCount = dp.masterPointCount;
        for (int i = 0; i < dp.masterPointCount; ++i) {
            reducePoint(v, dp.masterPoints[i], ep.masterPoints[i]);
        }
        if (v.legacyMaster) {
            // The master message's four gains; the input-gain reply only
            // fills entries that are still 0, and the defaults left none.
            for (const int input : {2, 5, 3, 4}) {
                e->inputGain[input][p] = gain(device.inputGain[input][p]);
            }
        } else {
            for (int input = v.eightInputs ? 0 : 1; input <= (v.eightInputs ? 7 : 64); ++input) {
                e->inputGain[input][p] = gain(device.inputGain[input][p]);
            }
        }
        e->inputDelay[p] = device.inputDelay[p];
        for (int c = 0; c < channels; ++c) {
            const VnpDspChannel &d = device.channels[c][p];
            VnpDspChannel &x = e->channels[c][p];
            x.gain = gain(d.gain);
            x.delay = d.delay;
            x.channelOptions = v.boolOptions ? (d.channelOptions & 0x9) : d.channelOptions;
            if (!v.noMixOption) {
                x.mixOption = d.mixOption;
            }
            x.mute = d.mute;
            x.testTone = d.testTone;
            x.testToneOption = 0;
            if (!v.noLimit) {
                x.limit = d.limit;
            }
            x.links = d.links;
            x.filterType = d.filterType;
            x.filterDesign = d.filterDesign;
            x.loP = d.loP;
            x.hiP = d.hiP;
            x.loPSlope = d.loPSlope;
            x.hiPSlope = d.hiPSlope;
            x.pointCount = d.pointCount;
            for (int i = 0; i < d.pointCount; ++i) {
                reducePoint(v, d.points[i], x.points[i]);
            }
        }
    }
    // Feature records: per preset with presets from version 209; otherwise
    // one, the device's current preset's, into record 0.
    const int featurePages = presets && !v.boolOptions ? pages : 1;
    for (int p = 0; p < featurePages; ++p) {
        const int from = presets && !v.boolOptions ? p : device.currentPreset;
        std::memcpy(e->anc[p].params, device.anc[from].params, sizeof e->anc[p].params);
        std::memcpy(e->anc[p].values, device.anc[from].values, sizeof e->anc[p].values);
        std::memcpy(e->anc[p].extra, device.anc[from].extra, sizeof e->anc[p].extra);
        e->upmix[p] = device.upmix[from];
        if (!v.noTimeAlign) {
            e->timeAlign[p] = device.timeAlign[from];
        }
    }
    std::memcpy(e->anc[0].ir, device.anc[0].ir, sizeof e->anc[0].ir);
    // Pending head-unit controls, by wire index.
    for (int n = 0; n < VNP_DSP_HEADUNIT_CONTROLS; ++n) {
        if (before.headunitPending >> n & 1) {
            VnpDspHeadunit from = device.headunit;
            *vnp_dsp_headunit_control(&e->headunit, n) = *vnp_dsp_headunit_control(&from, n);
        }
    }
    e->headunitPending = before.headunitPending & ~uint32_t{0x7F};
    return e;
}

// Names of the fields in which two blocks differ (at most `limit`).
inline std::vector<std::string> blockDiff(const VnpDspSettings &a, const VnpDspSettings &b, size_t limit = 12)
{
    std::vector<std::string> out;
    // The name is only built for a field that differs.
#define DSP_CHECK(name, field)                                                                               \
    if (out.size() < limit && std::memcmp(&a.field, &b.field, sizeof a.field) != 0) {                        \
        out.push_back(name);                                                                                 \
    }
    DSP_CHECK("version", version);
    DSP_CHECK("productId", productId);
    DSP_CHECK("name", name);
    DSP_CHECK("presetCount", presetCount);
    DSP_CHECK("currentPreset", currentPreset);
    DSP_CHECK("channelCount", channelCount);
    DSP_CHECK("channelMap", channelMap);
    DSP_CHECK("inputGain", inputGain);
    DSP_CHECK("inputDelay", inputDelay);
    DSP_CHECK("options", options);
    DSP_CHECK("sourceSelect", sourceSelect);
    DSP_CHECK("channelSpeaker", channelSpeaker);
    DSP_CHECK("headunitPending", headunitPending);
    DSP_CHECK("headunit", headunit);
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        const std::string at = "[" + std::to_string(p) + "]";
        DSP_CHECK("masterGain" + at, presets[p].masterGain);
        DSP_CHECK("masterBins" + at, presets[p].masterBins);
        DSP_CHECK("masterPointCount" + at, presets[p].masterPointCount);
        DSP_CHECK("masterPoints" + at, presets[p].masterPoints);
        DSP_CHECK("anc.params" + at, anc[p].params);
        DSP_CHECK("anc.startTuning" + at, anc[p].startTuning);
        DSP_CHECK("anc.values" + at, anc[p].values);
        DSP_CHECK("anc.extra" + at, anc[p].extra);
        DSP_CHECK("anc.irHalf" + at, anc[p].irHalf);
        DSP_CHECK("anc.ir" + at, anc[p].ir);
        DSP_CHECK("upmix" + at, upmix[p]);
        DSP_CHECK("timeAlign" + at, timeAlign[p]);
        for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
            auto ch = [&](const char *field) {
                return "channels[" + std::to_string(c) + "]" + at + "." + field;
            };
            DSP_CHECK(ch("gain"), channels[c][p].gain);
            DSP_CHECK(ch("mixOption"), channels[c][p].mixOption);
            DSP_CHECK(ch("delay"), channels[c][p].delay);
            DSP_CHECK(ch("channelOptions"), channels[c][p].channelOptions);
            DSP_CHECK(ch("mute"), channels[c][p].mute);
            DSP_CHECK(ch("testTone"), channels[c][p].testTone);
            DSP_CHECK(ch("testToneOption"), channels[c][p].testToneOption);
            DSP_CHECK(ch("limit"), channels[c][p].limit);
            DSP_CHECK(ch("bins"), channels[c][p].bins);
            DSP_CHECK(ch("biquadA"), channels[c][p].biquadA);
            DSP_CHECK(ch("biquadB"), channels[c][p].biquadB);
            DSP_CHECK(ch("biquadCount"), channels[c][p].biquadCount);
            DSP_CHECK(ch("links"), channels[c][p].links);
            DSP_CHECK(ch("filter"), channels[c][p].filterType);
            DSP_CHECK(ch("filterDesign"), channels[c][p].filterDesign);
            DSP_CHECK(ch("loP"), channels[c][p].loP);
            DSP_CHECK(ch("hiP"), channels[c][p].hiP);
            DSP_CHECK(ch("loPSlope"), channels[c][p].loPSlope);
            DSP_CHECK(ch("hiPSlope"), channels[c][p].hiPSlope);
            DSP_CHECK(ch("pointCount"), channels[c][p].pointCount);
            for (int i = 0; i < VNP_DSP_MAX_POINTS; ++i) {
                auto pt = [&](const char *field) { return ch("points[") + std::to_string(i) + "]." + field; };
                DSP_CHECK(pt("frequency"), channels[c][p].points[i].frequency);
                DSP_CHECK(pt("magnitude"), channels[c][p].points[i].magnitude);
                DSP_CHECK(pt("qLeft"), channels[c][p].points[i].qLeft);
                DSP_CHECK(pt("qRight"), channels[c][p].points[i].qRight);
                DSP_CHECK(pt("type"), channels[c][p].points[i].type);
            }
        }
    }
#undef DSP_CHECK
    return out;
}

inline std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &n : names) {
        text += n + " ";
    }
    return text;
}

// One request the engine sent, with the simulated time it left.
struct Sent
{
    uint16_t command;
    std::vector<uint8_t> payload;
    int64_t time;
};

// The engine driven by hand on the test's thread, its far end the simulated
// device with a manual clock. Replies are handed back as soon as the device
// has them, so a job only takes simulated time where a state waits.
class DspLink
{
public:
    DspLink()
    {
        VnpEngineCallbacks cb{};
        cb.write = [](VnpEngine *e, const uint8_t *bytes, int32_t length) { of(e)->written(bytes, length); };
        cb.setBaud = [](VnpEngine *e, uint32_t baud) { of(e)->device.setBaudRate(baud); };
        cb.notify = [](VnpEngine *e, const VnpNotification *n) { of(e)->notes.push_back(n->kind); };
        engine = vnp_engine_create(&cb, this);
        device.open();
    }
    ~DspLink() { vnp_engine_free(engine); }
    DspLink(const DspLink &) = delete;
    DspLink &operator=(const DspLink &) = delete;

    void pump()
    {
        uint8_t buffer[4096];
        while (const uint32_t n = device.read(buffer, sizeof buffer)) {
            vnp_receive(engine, buffer, static_cast<int32_t>(n));
        }
    }

    void tick(int32_t ms = 100)
    {
        now += ms;
        device.advanceTime(std::chrono::milliseconds(ms));
        pump();
        vnp_tick(engine, ms);
        pump();
    }

    std::string mdiState() const
    {
        const VnsmState *s = vnsm_current_state(&engine->mdi.machine);
        return vnp_mode(engine) == VNP_MODE_MDI && s ? s->name : "";
    }

    bool runUntil(const std::function<bool()> &done, int64_t maxMs)
    {
        for (const int64_t end = now + maxMs; !done(); tick()) {
            if (now >= end) {
                return false;
            }
        }
        return true;
    }

    // Probing, then the MDI entry sequence up to Idle.
    bool connect()
    {
        vnp_set_auto_connect_off(engine, 0);
        if (!start(connectJob, VNP_JOB_CONNECT)) {
            return false;
        }
        return runUntil([&] { return mdiState() == "Idle"; }, 15000);
    }

    // Runs one job to its end; its result, or 0 when it did not finish.
    int32_t run(VnpJobStruct &job, int64_t maxMs = 60000)
    {
        if (!start(job, job.type)) {
            return 0;
        }
        runUntil([&] { return job.state == VNP_JOB_FINISHED; }, maxMs);
        return job.state == VNP_JOB_FINISHED ? job.result : 0;
    }

    int32_t read(VnpDspSettings *block, uint32_t parts, uint32_t presets, uint64_t channels, bool initialise)
    {
        VnpJobStruct job{};
        job.type = VNP_JOB_DSP_READ;
        job.data.dspRead = {block, parts, presets, channels, uint8_t(initialise ? 1 : 0)};
        return run(job);
    }

    int32_t write(VnpDspSettings *block, uint32_t parts, uint32_t presets, uint64_t channels)
    {
        VnpJobStruct job{};
        job.type = VNP_JOB_DSP_WRITE;
        job.data.dspWrite = {block, parts, presets, channels};
        return run(job);
    }

    std::vector<Sent> sentOf(uint16_t command) const
    {
        std::vector<Sent> out;
        std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
                     [&](const Sent &s) { return s.command == command; });
        return out;
    }

    size_t notesOfKind(int32_t kind) const { return size_t(std::count(notes.begin(), notes.end(), kind)); }

    SimulatedDevice device{SimulatedDevice::Clock::Manual};
    VnpEngine *engine = nullptr;
    int64_t now = 0;
    std::vector<Sent> sent;
    std::vector<int32_t> notes;

private:
    static DspLink *of(VnpEngine *e) { return static_cast<DspLink *>(vnp_owner(e)); }

    bool start(VnpJobStruct &job, int32_t type)
    {
        job.type = type;
        job.state = VNP_JOB_QUEUED;
        job.engine = engine;
        if (!vnp_job_idle(engine)) {
            return false;
        }
        engine->currentJob = &job;
        vnp_start_job(engine);
        pump();
        return true;
    }

    // Frames are whole in one write; the device gets them as they are.
    void written(const uint8_t *bytes, int32_t length)
    {
        if (length >= 6 && bytes[0] == 0xAA) {
            sent.push_back({uint16_t(bytes[3] << 8 | bytes[4]),
                            std::vector<uint8_t>(bytes + 5, bytes + length - 1), now});
        }
        device.write(bytes, static_cast<uint32_t>(length));
    }

    VnpJobStruct connectJob{};
};

} // namespace dsptest

// The DSP read (job 26). Each state sends one request (or one per preset
// page, per head-unit control or per impulse-response half) and stores its
// reply; the wire forms follow the block's data version. Most states are
// described by a row of a step table run by one generic handler; the few
// with their own rules have handlers of their own.

#include "protocol/vnp_dsp_jobs.h"

#include "protocol/vnp_dsp_job_shared.h"
#include "protocol/vnp_half.h"

#include <cstring>
#include <iterator>

using namespace vnp_dsp;

namespace {

// Minimum sizes are checked before fields are read, so each must match the reads it guards: here 1
// + 4 * 8 = 33 bytes.
constexpr int32_t WIDE_POINT_SIZE = 33; // u8 index and four f64
constexpr int32_t POINT_SIZE = 10;      // f32 and three halves (a type byte may follow)
// The ANC reply holds two parameter bytes, seven floats and four extra bytes, 34 in all; storeAnc
// loops over the arrays themselves, so resizing them means changing this sum too.
constexpr int32_t ANC_REPLY_SIZE = 2 + 7 * 4 + 4;
constexpr int32_t UPMIX_REPLY_SIZE = 2 + 3 * 4;
constexpr int32_t TIME_ALIGN_REPLY_SIZE = 1 + 2 + 2;

bool getGain(const Ctx &c, MdiMessage *message, uint16_t *gain)
{
    // Before version 202 a gain travels as one byte, which becomes the high half of the 16-bit
    // value: a wire byte of 0x12 gives 0x1200. False tells the caller that the reply ran out.
    if (c.v() < 202) {
        uint8_t high = 0;
        if (!mdi_get_u8(message, &high)) {
            return false;
        }
        *gain = static_cast<uint16_t>(high << 8);
        return true;
    }
    return mdi_get_u16(message, gain) != 0;
}

double getHalf(MdiMessage *message)
{
    // The read's result is ignored, so bits starts at zero; getPoints has already checked that the
    // three halves are there.
    uint16_t bits = 0;
    mdi_get_u16(message, &bits);
    return vnp_half_to_double(bits);
}

// Points while a whole one remains; at most 64 are kept, the rest ignored.
void getPoints(const Ctx &c, MdiMessage *message, VnpDspEqPoint *points, int32_t *count)
{
    int32_t n = 0;
    const bool wide = c.v() < 200;
    while (mdi_remaining(message) >= (wide ? WIDE_POINT_SIZE : POINT_SIZE)) {
        // Starting from a cleared point matters for version 213 and up, where the type byte lies
        // outside the size check. With 21 bytes left, the first point takes 11 and the second has
        // its 10 bytes but no type.
        VnpDspEqPoint p{};
        if (wide) {
            uint8_t index = 0;
            mdi_get_u8(message, &index);
            mdi_get_double(message, &p.frequency);
            mdi_get_double(message, &p.magnitude);
            mdi_get_double(message, &p.qLeft);
            mdi_get_double(message, &p.qRight);
        } else {
            float frequency = 0;
            mdi_get_float(message, &frequency);
            p.frequency = frequency;
            p.magnitude = getHalf(message);
            p.qLeft = getHalf(message);
            p.qRight = getHalf(message);
            if (c.v() >= 213) {
                mdi_get_u8(message, &p.type);
            }
        }
        // Surplus points are still parsed, which moves the message on and lets the loop end; only
        // the copy into the array is held back.
        if (n < VNP_DSP_MAX_POINTS) {
            // Fields are copied one by one so that a form without a type byte leaves the stored
            // type as it was. Entries past the new count also keep their old contents, so the
            // count alone says which points are valid.
            VnpDspEqPoint &stored = points[n++];
            stored.frequency = p.frequency;
            stored.magnitude = p.magnitude;
            stored.qLeft = p.qLeft;
            stored.qRight = p.qRight;
            if (!wide && c.v() >= 213) {
                stored.type = p.type;
            }
        }
    }
    *count = n;
}

// A wide corner value truncated to an integer of the field's range; what a
// device cannot mean (NaN, negative, too large) is clamped.
template <typename T> T truncated(double value)
{
    // Written as a negated comparison because NaN fails any ordering test and so lands here along
    // with zero and negative values.
    if (!(value > 0)) {
        return 0;
    }
    // The largest value of T, for instance 255 for uint8_t. The test comes before the cast because
    // converting an out-of-range double to an integer is undefined: 300.0 gives 255, while 12.9
    // gives 12.
    constexpr double top = static_cast<double>(T(~T(0)));
    return value >= top ? T(~T(0)) : static_cast<T>(value);
}

// ---- the read ---------------------------------------------------------

enum ReadState : int32_t {
    // The order is the job's path: identity and presets, the master parts, then ChanProps to
    // NextChan once for each selected channel, then the features. These values index readSteps and
    // name the states handlers return, so a new state needs its place in the enum and in both
    // tables.
    R_Start,
    R_AppName,
    R_AppVersion,
    R_ReadPresets,
    R_CurrentPreset,
    R_ChanMap,
    R_SourceSel,
    R_MasterProps,
    R_AppMasterPoints,
    R_InputGain,
    R_InputDelay,
    R_SelectChan,
    R_ChanProps,
    R_AppChanProps,
    R_AppChanFilter,
    R_AppChanPoints,
    R_NextChan,
    R_FeatureStart,
    R_FeatHeadunitCtrl,
    R_FeatAnc,
    R_FeatAncIr,
    R_FeatUpmix,
    R_FeatTimeAlign,
    R_Complete,
    R_Error,
    R_StateCount,
};

enum class PresetByte {
    // Names when a step carries a preset byte. The reply side matters as much as the request: a
    // byte that is expected but absent would shift the fields that follow.
    None,    // never
    Presets, // with presets, in request and reply
    Feature, // with presets from version 209, in the request only
};

// Master sends channel 0 and Current sends the zero-based channel plus one, so the two can't
// collide on the wire.
enum class ChannelByte { None, Master, Current };

// What storing a reply found.
enum class Stored { Done, Bad, Finish };

// One row says when a step runs, how its request is built and where each outcome leads. The store
// function sees the message after the command, sub and preset bytes, and runReadStep turns its
// result into a state.
struct ReadStep
{
    uint32_t bit;
    uint16_t command;
    int16_t sub;
    PresetByte preset;
    ChannelByte channel;
    bool paged;
    uint32_t minVersion;
    Stored (*store)(const Ctx &c, MdiMessage *message);
    int32_t onError;   // error reply or an incomplete one: a state, NEXT or STAY
    int32_t onTimeout; // a state or NEXT
};

Stored storeName(const Ctx &c, MdiMessage *message)
{
    // The string goes into a zeroed buffer and the whole buffer is copied, so a shorter name
    // leaves no tail of the previous one. The read's result isn't checked, and the step counts as
    // done either way.
    char name[VNP_DSP_NAME_SIZE] = {};
    mdi_get_string(message, name, sizeof name);
    std::memcpy(c.s->name, name, sizeof name);
    return Stored::Done;
}

// 216 to 299 end the read here; 300 and above read on in the version-0 forms.
Stored storeVersion(const Ctx &c, MdiMessage *message)
{
    uint32_t version = 0;
    if (!mdi_get_u32(message, &version)) {
        return Stored::Bad;
    }
    // Finish takes the job straight to Complete, so for these versions the masks for presets,
    // channels and features have no effect. 215 reads on as itself, 216 stops here, and 300 is
    // stored as 0.
    if (version >= 216 && version <= 299) {
        c.s->version = version;
        return Stored::Finish;
    }
    c.s->version = version >= 300 ? 0 : version;
    return Stored::Done;
}

Stored storePresetCount(const Ctx &c, MdiMessage *message)
{
    return mdi_get_u8(message, &c.s->presetCount) ? Stored::Done : Stored::Bad;
}

Stored storeCurrentPreset(const Ctx &c, MdiMessage *message)
{
    return mdi_get_u8(message, &c.s->currentPreset) ? Stored::Done : Stored::Bad;
}

// Only channelCount entries are read, whatever else the reply holds.
Stored storeMap(const Ctx &c, MdiMessage *message)
{
    const bool narrow = c.v() < 205;
    // Entries are one byte before version 205 and eight from then on. A short reply isn't an
    // error: the loop stops at the last whole entry and the remaining channels keep their earlier
    // values.
    for (int32_t i = 0; i < c.channelCount() && mdi_remaining(message) >= (narrow ? 1 : 8); ++i) {
        if (narrow) {
            uint8_t entry = 0;
            mdi_get_u8(message, &entry);
            c.s->channelMap[i] = entry;
        } else {
            mdi_get_u64(message, &c.s->channelMap[i]);
        }
    }
    return Stored::Done;
}

Stored storeSource(const Ctx &c, MdiMessage *message)
{
    return mdi_get_u8(message, &c.s->sourceSelect) ? Stored::Done : Stored::Bad;
}

// Version 100 and older devices add four input gains to the master reply.
Stored storeMaster(const Ctx &c, MdiMessage *message)
{
    uint8_t channel = 0;
    uint16_t gain = 0;
    if (!mdi_get_u8(message, &channel)) {
        return Stored::Bad;
    }
    // A reply for another channel stores nothing, yet it counts as this page's answer, so the step
    // moves on and doesn't wait for a second one.
    if (channel != 0) {
        return Stored::Done;
    }
    if (!getGain(c, message, &gain)) {
        return Stored::Bad;
    }
    const int32_t p = c.d->page;
    c.s->presets[p].masterGain = gain;
    // These forms have seven more bytes after the gain that the block doesn't keep; they must be
    // passed over to reach the input gains behind them.
    if (c.v() < 200) {
        uint8_t skipped[7];
        for (uint8_t &byte : skipped) {
            mdi_get_u8(message, &byte);
        }
    }
    if (c.v() <= 100 && message->length > 10) {
        // The wire order of the four gains is inputs 2, 5, 3 and 4. Each is a single high byte, as
        // in getGain, and a missing one is stored as 0, which storeInputGains later treats as not
        // yet held.
        for (const int input : {2, 5, 3, 4}) {
            uint8_t high = 0;
            mdi_get_u8(message, &high);
            c.s->inputGain[input][p] = static_cast<uint16_t>(high << 8);
        }
        // Marks the block as holding gains from the master reply. The InputGain state runs later
        // and, seeing exactly 100, keeps the non-zero ones.
        c.s->version = 100;
    }
    return Stored::Done;
}

Stored storeMasterPoints(const Ctx &c, MdiMessage *message)
{
    VnpDspPreset &preset = c.s->presets[c.d->page];
    // The older form puts a double before the points. It isn't stored, but leaving it in the
    // message would misalign each point after it.
    if (c.v() < 200) {
        double skipped = 0;
        if (mdi_remaining(message) < 8) {
            return Stored::Bad;
        }
        mdi_get_double(message, &skipped);
    }
    getPoints(c, message, preset.masterPoints, &preset.masterPointCount);
    return Stored::Done;
}

// Version 100 keeps every gain that already holds a value.
Stored storeInputGains(const Ctx &c, MdiMessage *message)
{
    // From version 204 the reply lists inputs 1 to 64, before that 0 to 7. The loop also ends when
    // the gains run out, so a short reply updates the first inputs and still succeeds.
    const int32_t first = c.v() >= 204 ? 1 : 0;
    const int32_t last = c.v() >= 204 ? 64 : 7;
    uint16_t gain = 0;
    for (int32_t input = first; input <= last && getGain(c, message, &gain); ++input) {
        uint16_t &entry = c.s->inputGain[input][c.d->page];
        // The gain has already been taken from the message by the loop condition, so keeping an
        // old entry doesn't shift the ones after it. At version 100, an entry of 0x1200 stays and
        // an entry of 0 takes the new value.
        if (c.v() != 100 || entry == 0) {
            entry = gain;
        }
    }
    return Stored::Done;
}

Stored storeInputDelay(const Ctx &c, MdiMessage *message)
{
    return mdi_get_u16(message, &c.s->inputDelay[c.d->page]) ? Stored::Done : Stored::Bad;
}

// The reply's channel byte (1-based): a reply for another channel stores
// nothing but still counts as the page's answer.
bool forThisChannel(const Ctx &c, MdiMessage *message, bool *ok)
{
    uint8_t wire = 0;
    *ok = mdi_get_u8(message, &wire) != 0;
    return *ok && wire == c.d->channel + 1;
}

Stored storeChannel(const Ctx &c, MdiMessage *message)
{
    bool ok = false;
    if (!forThisChannel(c, message, &ok)) {
        return ok ? Stored::Done : Stored::Bad;
    }
    uint16_t gain = 0;
    uint8_t a = 0, b = 0, mute = 0;
    uint16_t testTone = 0, delay = 0;
    uint32_t limit = 0;
    // Three bytes and two 16-bit values make 7, and the limit adds 4 from version 206. Checking
    // them all before touching the block means a short reply leaves the channel unchanged.
    if (!getGain(c, message, &gain) || mdi_remaining(message) < 7 + (c.v() >= 206 ? 4 : 0)) {
        return Stored::Bad;
    }
    mdi_get_u8(message, &a);
    mdi_get_u8(message, &b);
    mdi_get_u8(message, &mute);
    mdi_get_u16(message, &testTone);
    mdi_get_u16(message, &delay);
    VnpDspChannel &ch = c.block();
    ch.gain = gain;
    ch.delay = delay;
    // Before version 209 the byte is a plain flag, so any non-zero value becomes 1; from 209 it is
    // stored as a set of bits.
    ch.channelOptions = c.v() < 209 ? (b ? 1 : 0) : b;
    // Bit 0x8 is taken from byte a alone here, whatever b held. At version 208, a = 1 and b = 5
    // give 1 | 8 = 9; at 210, a = 0 and b = 0x0A give 0x02. From 214 the same byte is the mix
    // option and b supplies the bit.
    if (c.v() < 214) {
        // Phase inversion travels in its own byte.
        ch.channelOptions = static_cast<uint8_t>(a ? (ch.channelOptions | 0x8) : (ch.channelOptions & ~0x8));
    } else {
        ch.mixOption = a;
    }
    ch.mute = mute;
    ch.testTone = testTone;
    // The reply has no field for this, so it is reset and doesn't keep a value from an earlier
    // read.
    ch.testToneOption = 0;
    if (c.v() >= 206) {
        mdi_get_u32(message, &limit);
        ch.limit = static_cast<int32_t>(limit);
    }
    return Stored::Done;
}

Stored storeAppChannel(const Ctx &c, MdiMessage *message)
{
    bool ok = false;
    if (!forThisChannel(c, message, &ok)) {
        return ok ? Stored::Done : Stored::Bad;
    }
    uint8_t speaker = 0, skipped = 0, links = 0;
    // The order of the tests is the wire order: speaker, an unused byte before version 200, then
    // links. Nothing is stored until all of them have been read.
    if (!mdi_get_u8(message, &speaker) || (c.v() < 200 && !mdi_get_u8(message, &skipped)) ||
        !mdi_get_u8(message, &links)) {
        return Stored::Bad;
    }
    // The speaker is indexed by channel only, so when several presets are read the last page's
    // reply is the one that remains.
    c.s->channelSpeaker[c.d->channel] = speaker;
    c.block().links = links;
    return Stored::Done;
}

Stored storeFilter(const Ctx &c, MdiMessage *message)
{
    bool ok = false;
    if (!forThisChannel(c, message, &ok)) {
        return ok ? Stored::Done : Stored::Bad;
    }
    const bool wide = c.v() < 200;
    // The two type bytes are followed by four doubles in the wide form, 34 bytes in all, or by two
    // 16-bit corners and two slope bytes, 8 in all.
    if (mdi_remaining(message) < (wide ? 2 + 4 * 8 : 2 + 6)) {
        return Stored::Bad;
    }
    VnpDspChannel &ch = c.block();
    mdi_get_u8(message, &ch.filterType);
    mdi_get_u8(message, &ch.filterDesign);
    if (wide) {
        double corners[4] = {};
        for (double &value : corners) {
            mdi_get_double(message, &value);
        }
        // The wide form sends corners and slopes alike as doubles, while the block keeps 16-bit
        // corners and 8-bit slopes, so a slope above 255 is stored as 255.
        ch.loP = truncated<uint16_t>(corners[0]);
        ch.hiP = truncated<uint16_t>(corners[1]);
        ch.loPSlope = truncated<uint8_t>(corners[2]);
        ch.hiPSlope = truncated<uint8_t>(corners[3]);
    } else {
        mdi_get_u16(message, &ch.loP);
        mdi_get_u16(message, &ch.hiP);
        mdi_get_u8(message, &ch.loPSlope);
        mdi_get_u8(message, &ch.hiPSlope);
    }
    return Stored::Done;
}

Stored storePoints(const Ctx &c, MdiMessage *message)
{
    bool ok = false;
    if (!forThisChannel(c, message, &ok)) {
        return ok ? Stored::Done : Stored::Bad;
    }
    VnpDspChannel &ch = c.block();
    // A reply with no points is valid and sets the count to 0.
    getPoints(c, message, ch.points, &ch.pointCount);
    return Stored::Done;
}

// A short feature reply is no answer: the state waits for its time-out as it
// does for an error reply.
Stored storeAnc(const Ctx &c, MdiMessage *message)
{
    if (mdi_remaining(message) < ANC_REPLY_SIZE) {
        return Stored::Bad;
    }
    // Feature replies carry no preset byte, so the record is chosen by the page that was last
    // requested.
    VnpDspAnc &anc = c.s->anc[c.d->page];
    mdi_get_u8(message, &anc.params[0]);
    mdi_get_u8(message, &anc.params[1]);
    for (float &value : anc.values) {
        mdi_get_float(message, &value);
    }
    for (uint8_t &value : anc.extra) {
        mdi_get_u8(message, &value);
    }
    return Stored::Done;
}

Stored storeUpmix(const Ctx &c, MdiMessage *message)
{
    if (mdi_remaining(message) < UPMIX_REPLY_SIZE) {
        return Stored::Bad;
    }
    VnpDspUpmix &u = c.s->upmix[c.d->page];
    mdi_get_u8(message, &u.enabled);
    mdi_get_u8(message, &u.algorithm);
    mdi_get_float(message, &u.lmsRate);
    mdi_get_float(message, &u.adpRate);
    mdi_get_float(message, &u.adpGamma);
    return Stored::Done;
}

Stored storeTimeAlign(const Ctx &c, MdiMessage *message)
{
    if (mdi_remaining(message) < TIME_ALIGN_REPLY_SIZE) {
        return Stored::Bad;
    }
    VnpDspTimeAlign &t = c.s->timeAlign[c.d->page];
    mdi_get_u8(message, &t.imperial);
    mdi_get_u16(message, &t.distanceClosest);
    mdi_get_u16(message, &t.distanceFurthest);
    return Stored::Done;
}

// Rows by state index; states with handlers of their own have no command.
const ReadStep readSteps[] = {
    /* Start */ {},
    /* AppName */
    {VNP_DSP_NAME, CMD_GET_APP, APP_NAME, PresetByte::None, ChannelByte::None, false, 0, &storeName, R_Error,
     R_Error},
    /* AppVersion */
    {VNP_DSP_VERSION, CMD_GET_APP, APP_VERSION, PresetByte::None, ChannelByte::None, false, 0, &storeVersion,
     R_Error, R_Error},
    /* ReadPresets */
    {VNP_DSP_PRESETS, CMD_PRESETS, PRESET_GET_COUNT, PresetByte::None, ChannelByte::None, false, 0,
     &storePresetCount, STAY, NEXT},
    /* CurrentPreset */
    {VNP_DSP_PRESETS, CMD_PRESETS, PRESET_GET_CURRENT, PresetByte::None, ChannelByte::None, false, 0,
     &storeCurrentPreset, STAY, R_Error},
    /* ChanMap */
    {VNP_DSP_CHAN_MAP, CMD_GET_MAP, NO_SUB, PresetByte::Presets, ChannelByte::None, false, 0, &storeMap,
     R_Error, R_Error},
    /* SourceSel */
    {VNP_DSP_SOURCE, CMD_GET_SOURCE, NO_SUB, PresetByte::None, ChannelByte::None, false, 0, &storeSource,
     R_Error, R_Error},
    /* MasterProps */
    {VNP_DSP_MASTER, CMD_GET_CHANNEL, NO_SUB, PresetByte::Presets, ChannelByte::Master, true, 0, &storeMaster,
     R_Error, R_Error},
    /* AppMasterPoints */
    {VNP_DSP_MASTER_POINTS, CMD_GET_APP, APP_MASTER_POINTS, PresetByte::Presets, ChannelByte::None, true, 0,
     &storeMasterPoints, R_Error, R_Error},
    /* InputGain */
    {VNP_DSP_INPUT_GAIN, CMD_GET_APP, APP_INPUT_GAIN, PresetByte::Presets, ChannelByte::None, true, 0,
     &storeInputGains, NEXT, NEXT},
    /* InputDelay */
    {VNP_DSP_INPUT_DELAY, CMD_GET_APP, APP_INPUT_DELAY, PresetByte::Presets, ChannelByte::None, true, 0,
     &storeInputDelay, NEXT, NEXT},
    /* SelectChan */ {},
    /* ChanProps */
    {VNP_DSP_CHANNEL, CMD_GET_CHANNEL, NO_SUB, PresetByte::Presets, ChannelByte::Current, true, 0,
     &storeChannel, R_Error, R_Error},
    /* AppChanProps */
    {VNP_DSP_APP_CHANNEL, CMD_GET_APP, APP_CHANNEL, PresetByte::Presets, ChannelByte::Current, true, 0,
     &storeAppChannel, R_Error, R_Error},
    /* AppChanFilter */
    {VNP_DSP_CHAN_FILTER, CMD_GET_APP, APP_FILTER, PresetByte::Presets, ChannelByte::Current, true, 0,
     &storeFilter, R_Error, R_Error},
    /* AppChanPoints */
    {VNP_DSP_CHAN_POINTS, CMD_GET_APP, APP_POINTS, PresetByte::Presets, ChannelByte::Current, true, 0,
     &storePoints, R_Error, R_Error},
    /* NextChan */ {},
    /* FeatureStart */ {},
    /* FeatHeadunitCtrl */ {},
    /* FeatAnc */
    {VNP_DSP_ANC, CMD_GET_FEATURE, FEATURE_ANC, PresetByte::Feature, ChannelByte::None, true, 0, &storeAnc,
     STAY, NEXT},
    /* FeatAncIr */ {},
    /* FeatUpmix */
    {VNP_DSP_UPMIX, CMD_GET_FEATURE, FEATURE_UPMIX, PresetByte::Feature, ChannelByte::None, true, 0,
     &storeUpmix, STAY, NEXT},
    /* FeatTimeAlign */
    {VNP_DSP_TIME_ALIGN, CMD_GET_FEATURE, FEATURE_TIME_ALIGN, PresetByte::Feature, ChannelByte::None, true,
     208, &storeTimeAlign, STAY, NEXT},
    /* Complete */ {},
    /* Error */ {},
};
// Only the number of rows is checked; keeping them in the order of ReadState is left to whoever
// edits the table.
static_assert(std::size(readSteps) == R_StateCount, "one row per read state");

int32_t pageCount(const Ctx &c, PresetByte rule)
{
    // A device that doesn't page its features gets one request, and the answer goes into the
    // record of page 0.
    if (rule == PresetByte::Feature) {
        return c.featurePaged() ? c.presetPages() : 1;
    }
    return c.presetPages();
}

void sendRead(const Ctx &c, const ReadStep &step)
{
    // The byte order is fixed: sub-command, preset, channel. With presets in use, the filter of
    // channel 2 on page 1 is asked for with APP_FILTER, 1, 3.
    MdiRequest *r = mdi_begin(c.engine, step.command);
    if (step.sub != NO_SUB) {
        mdi_put_u8(r, static_cast<uint8_t>(step.sub));
    }
    if ((step.preset == PresetByte::Presets && c.presets()) ||
        (step.preset == PresetByte::Feature && c.featurePaged())) {
        mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
    }
    if (step.channel == ChannelByte::Master) {
        mdi_put_u8(r, 0);
    } else if (step.channel == ChannelByte::Current) {
        mdi_put_u8(r, static_cast<uint8_t>(c.d->channel + 1));
    }
    mdi_send(c.engine, r);
}

// One request per page; the state's time-out covers them all.
int32_t runReadStep(const Ctx &c, uint32_t event, void *ptr)
{
    const ReadStep &step = readSteps[c.m->current];
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        // A part that wasn't selected, or that the device's version lacks, is skipped before
        // anything is sent, so it costs no waiting time.
        if (!(c.partMask & step.bit) || c.v() < step.minVersion) {
            return NEXT;
        }
        c.d->page = 0;
        sendRead(c, step);
        return STAY;
    case VNSM_EV_STATE_EXIT:
        c.d->page = 0;
        return STAY;
    default:
        break;
    }
    int32_t outcome = STAY;
    // A null message means the event is already dealt with, and outcome holds the answer: the
    // row's error or time-out target, or STAY.
    MdiMessage *message = replyToRead(event, ptr, step.onTimeout, step.onError, &outcome);
    if (!message) {
        return outcome;
    }
    // Replies to other requests are ignored and the state keeps waiting for its own.
    if (!matches(message, step.command, step.sub)) {
        return STAY;
    }
    uint8_t presetByte = 0;
    // The preset byte is consumed so that the store function starts at its own fields; the page to
    // store under comes from c.d->page.
    if (step.preset == PresetByte::Presets && c.presets() && !mdi_get_u8(message, &presetByte)) {
        return step.onError;
    }
    switch (step.store(c, message)) {
    case Stored::Bad:
        return step.onError;
    case Stored::Finish:
        return R_Complete;
    case Stored::Done:
        break;
    }
    // With four pages the requests go out for 0, 1, 2 and 3, each after the previous answer was
    // stored. An unpaged step such as ChanMap ends after page 0 even though it sends a preset
    // byte.
    if (step.paged && c.d->page + 1 < pageCount(c, step.preset)) {
        ++c.d->page;
        sendRead(c, step);
        return STAY;
    }
    return NEXT;
}

int32_t onReadStep(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    // runReadStep may answer NEXT, which resolve has to translate for this machine. The handlers
    // that name their own target states return them directly.
    return resolve(m, runReadStep(c, event, ptr));
}

int32_t onReadStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    vnp_set_job_state(c.job, VNP_JOB_PROGRESS_START);
    // Clears the page, channel, half and hasPresets left from an earlier run. Until CurrentPreset
    // sets it, hasPresets is therefore false.
    std::memset(c.d, 0, sizeof *c.d);
    // A job that reads the version leaves the block as it stands here, even when initialise is
    // set.
    if (!(c.partMask & VNP_DSP_VERSION) && c.initialise) {
        vnp_dsp_settings_init(c.s);
    }
    return R_AppName;
}

// An unanswered count leaves 255, which paging bounds to the block's four.
int32_t onReadPresets(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    // This must be set before onReadStep sends the request. When presets aren't part of the job,
    // the count already in the block stands, and the next state works from it.
    if (event == VNSM_EV_STATE_ENTER && (c.partMask & VNP_DSP_PRESETS)) {
        c.s->presetCount = 255;
    }
    return onReadStep(m, event, arg, ptr);
}

int32_t onReadCurrentPreset(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    // Runs even when the presets part isn't selected, because later requests need to know whether
    // to carry a preset byte. A count of 255 also sets it; the current preset is then asked for if
    // selected, and silence there fails the job, unlike silence on the count.
    c.d->hasPresets = c.s->presetCount != 0;
    if (!c.presets()) {
        return R_ChanMap;
    }
    return onReadStep(m, event, arg, ptr);
}

int32_t onReadSelectChan(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // Finds the lowest selected channel; a negative result means none is selected, and the channel
    // states are passed over entirely.
    c.d->channel = bitFrom(c.channelMask, 0, VNP_DSP_MAX_CHANNELS);
    return c.d->channel < 0 ? R_FeatureStart : R_ChanProps;
}

int32_t onReadNextChan(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // The search resumes one past the channel just read. With mask 0b1010, SelectChan picks
    // channel 1, this picks 3, and the next search finds none and goes on to the features.
    const int32_t next = bitFrom(c.channelMask, c.d->channel + 1, VNP_DSP_MAX_CHANNELS);
    if (next < 0) {
        return R_FeatureStart;
    }
    c.d->channel = next;
    return R_ChanProps;
}

void sendIrRequest(const Ctx &c)
{
    // The byte after the sub-command is the half wanted, 0 or 1; no preset is sent.
    MdiRequest *r = mdi_begin(c.engine, CMD_GET_FEATURE);
    mdi_put_u8(r, FEATURE_IR);
    mdi_put_u8(r, c.d->irPage);
    mdi_send(c.engine, r);
}

// Both halves, always into the record of preset 0.
int32_t onReadAncIr(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        if (!(c.partMask & VNP_DSP_ANC_IR)) {
            return R_FeatUpmix;
        }
        c.d->irPage = 0;
        sendIrRequest(c);
        return STAY;
    // Silence doesn't fail the job, and a first half that has already arrived stays stored.
    case VNSM_EV_STATE_TIMEOUT:
        return R_FeatUpmix;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    // Error, foreign and short replies are all ignored, so the time-out is what ends the state if
    // no usable answer comes. The size covers the half number and a full set of 16-bit values, so
    // a half is never stored in part.
    if (!message || isError(message) || !matches(message, CMD_GET_FEATURE, FEATURE_IR) ||
        mdi_remaining(message) < 1 + 2 * VNP_DSP_IR_VALUES) {
        return STAY;
    }
    uint8_t half = 0;
    mdi_get_u8(message, &half);
    // The reply's own half number picks the destination, with anything above 1 treated as 1 to
    // stay inside the array.
    uint16_t *values = c.s->anc[0].ir[half >= 1 ? 1 : 0];
    for (int32_t i = 0; i < VNP_DSP_IR_VALUES; ++i) {
        mdi_get_u16(message, &values[i]);
    }
    // irPage counts the accepted replies: after the first, half 1 is requested; after the second,
    // the state is finished.
    if (c.d->irPage < 1) {
        ++c.d->irPage;
        sendIrRequest(c);
        return STAY;
    }
    return R_FeatUpmix;
}

int32_t onReadHeadunit(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    // An answer for another control than the one asked for fails the job;
    // anything else ends the controls and goes on to the features.
    static constexpr HeadunitExchange exchange{CMD_GET_HEADUNIT, true,      R_FeatAnc,
                                               R_FeatAnc,        R_FeatAnc, R_Error};
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    return runHeadunitStep(c, exchange, event, ptr);
}

} // namespace

// The entries must stand in the order of ReadState, since handlers return those values as states
// and runReadStep uses the current index to find its row in readSteps. The data entry gives the
// size of the DspJobData that onReadStart clears.
const VnsmState vnp_dsp_read_states[] = {
    {"Start", &onReadStart, 0, {}, 1000},
    {"AppName", &onReadStep, 0, {}, 1000},
    {"AppVersion", &onReadStep, 0, {}, 1000},
    {"ReadPresets", &onReadPresets, 0, {}, 1000},
    {"CurrentPreset", &onReadCurrentPreset, 0, {}, 1000},
    {"ChanMap", &onReadStep, 0, {}, 1000},
    {"SourceSel", &onReadStep, 0, {}, 1000},
    {"MasterProps", &onReadStep, 0, {}, 1000},
    {"AppMasterPoints", &onReadStep, 0, {}, 1000},
    {"InputGain", &onReadStep, 0, {}, 1000},
    {"InputDelay", &onReadStep, 0, {}, 1000},
    {"SelectChan", &onReadSelectChan, 0, {}, 1000},
    {"ChanProps", &onReadStep, 0, {}, 1000},
    {"AppChanProps", &onReadStep, 0, {}, 4000},
    {"AppChanFilter", &onReadStep, 0, {}, 1000},
    {"AppChanPoints", &onReadStep, 0, {}, 4000},
    {"NextChan", &onReadNextChan, 0, {}, 1000},
    {"FeatureStart", &onFeatureStart, 0, {}, 1000},
    {"FeatHeadunitCtrl", &onReadHeadunit, 0, {}, 1000},
    {"FeatAnc", &onReadStep, 0, {}, 1000},
    {"FeatAncIr", &onReadAncIr, 0, {}, 4000},
    {"FeatUpmix", &onReadStep, 0, {}, 1000},
    {"FeatTimeAlign", &onReadStep, 0, {}, 1000},
    {"Complete", &onFinal, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onFinal, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    vnsm_data_entry(sizeof(DspJobData)),
    {},
};

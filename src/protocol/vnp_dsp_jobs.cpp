// DSP read and write. Each state sends one request (or one per preset page,
// per head-unit control or per impulse-response half) and reads its reply;
// the wire forms follow the block's data version. Most states are described
// by a row of a step table run by one generic handler; the few with their
// own rules have handlers of their own.
//
// Everything that comes from the device or the block and is used as a count
// or an index is bounded where it is used: presets to 4, points to 64,
// biquad sections to 24, channels to 64, the current preset to 0..3.

#include "protocol/vnp_dsp_jobs.h"

#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_half.h"
#include "protocol/vnp_modes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// The read twin of a set command is 0x10 higher for the channel, map, source and app commands
// (0x700 and 0x710), but not for the head unit (0x705 and 0x706) or the features (0x707 and
// 0x70F), so a twin can't be computed from its partner.
constexpr uint16_t CMD_SET_CHANNEL = 0x700;
constexpr uint16_t CMD_SET_MAP = 0x701;
constexpr uint16_t CMD_SET_CURVE = 0x702;
constexpr uint16_t CMD_SET_SOURCE = 0x703;
constexpr uint16_t CMD_SET_APP = 0x704;
constexpr uint16_t CMD_SET_HEADUNIT = 0x705;
constexpr uint16_t CMD_GET_HEADUNIT = 0x706;
constexpr uint16_t CMD_SET_FEATURE = 0x707;
constexpr uint16_t CMD_SET_BIQUADS = 0x708;
constexpr uint16_t CMD_GET_FEATURE = 0x70F;
constexpr uint16_t CMD_GET_CHANNEL = 0x710;
constexpr uint16_t CMD_GET_MAP = 0x711;
constexpr uint16_t CMD_GET_SOURCE = 0x713;
constexpr uint16_t CMD_GET_APP = 0x714;
constexpr uint16_t CMD_PRESETS = 0x716;

// Sub-commands of 0x704 and 0x714.
constexpr int16_t APP_VERSION = 0;
constexpr int16_t APP_NAME = 1;
constexpr int16_t APP_CHANNEL = 2;
constexpr int16_t APP_FILTER = 3;
constexpr int16_t APP_POINTS = 5;
constexpr int16_t APP_MASTER_POINTS = 6;
constexpr int16_t APP_INPUT_GAIN = 7;
constexpr int16_t APP_INPUT_DELAY = 8;

// Sub-commands of 0x716.
constexpr int16_t PRESET_SET_CURRENT = 1;
constexpr int16_t PRESET_GET_COUNT = 2;
constexpr int16_t PRESET_GET_CURRENT = 3;

// Features of 0x707 and 0x70F.
constexpr int16_t FEATURE_ANC = 0;
constexpr int16_t FEATURE_IR = 1;
constexpr int16_t FEATURE_UPMIX = 2;
constexpr int16_t FEATURE_TIME_ALIGN = 3;

// A sub-command is compared as a byte, 0 to 255, so -1 can't collide with a real one; the field
// has to stay signed for that.
constexpr int16_t NO_SUB = -1;

// Covers the low VNP_DSP_HEADUNIT_CONTROLS bits; three controls, for example, would give 0b111.
constexpr int32_t HEADUNIT_BITS = (1 << VNP_DSP_HEADUNIT_CONTROLS) - 1;
constexpr int32_t WIDE_POINT_SIZE = 33; // u8 index and four f64
constexpr int32_t POINT_SIZE = 10;      // f32 and three halves (a type byte may follow)
// Two parameter bytes, seven floats and four extra bytes, 34 in all. storeAnc tests this once and
// then reads without further checks, so the sum has to follow the record when fields change.
constexpr int32_t ANC_REPLY_SIZE = 2 + 7 * 4 + 4;
constexpr int32_t UPMIX_REPLY_SIZE = 2 + 3 * 4;
constexpr int32_t TIME_ALIGN_REPLY_SIZE = 1 + 2 + 2;

// Step outcomes besides a state index.
constexpr int32_t STAY = -1;
// Both outcomes are negative, so they can't be mistaken for a state index, which counts from 0.
constexpr int32_t NEXT = -2;

// The working block of both machines.
struct DspJobData
{
    int32_t channel;    // output channel being processed, 0..63
    // The read restarts this at 0 in each paged state. In the write it is the preset of the outer
    // loop from SelectPreset to NextPreset, and the paged feature states reuse it afterwards.
    int32_t page;       // preset being processed
    uint8_t irPage;     // read: impulse-response half counter
    // Stays 0 from the Start state until the CurrentPreset state derives it from presetCount;
    // requests built before that carry no preset byte.
    uint8_t hasPresets; // the device reports presets
};

// Everything a step needs, gathered from the machine and the current job.
struct Ctx
{
    VnsmMachine *m;
    VnpEngine *engine;
    VnpJobStruct *job;
    VnpDspSettings *s;
    DspJobData *d;
    uint32_t partMask;
    uint32_t presetMask;
    uint64_t channelMask;
    bool initialise;

    uint32_t v() const { return s->version; }
    bool presets() const { return d->hasPresets != 0; }
    // Presets a state pages over: never more than the block holds, whatever
    // the device reported (an unanswered count request leaves 255).
    int32_t presetPages() const
    {
        // A count of 2 gives two pages and 255 gives four; without presets there is one page,
        // index 0.
        return presets() ? std::min<int32_t>(s->presetCount, VNP_DSP_MAX_PRESETS) : 1;
    }
    // Feature records carry a preset byte only with presets, from version 209.
    bool featurePaged() const { return presets() && v() >= 209; }
    int32_t currentPreset() const { return std::min<int32_t>(s->currentPreset, VNP_DSP_MAX_PRESETS - 1); }
    int32_t channelCount() const { return std::min<int32_t>(s->channelCount, VNP_DSP_MAX_CHANNELS); }
    // Does no bounds check. The channel has to come from SelectChan or NextChan and the page from
    // a bounded loop, because channel is -1 after an empty channel mask.
    VnpDspChannel &block() const { return s->channels[d->channel][d->page]; }
};

// Builds the context afresh for each event, since the job and its settings belong to the engine
// and the context holds just pointers and copies of the masks. It returns false without an engine,
// a current job, a working block or a settings record, and handlers then go to their error state.
bool gather(VnsmMachine *m, Ctx *c)
{
    VnpEngine *engine = vnp_machine_engine(m);
    VnpJobStruct *job = engine ? engine->currentJob : nullptr;
    if (!job || !m->data) {
        return false;
    }
    *c = Ctx{m, engine, job, nullptr, static_cast<DspJobData *>(m->data), 0, 0, 0, false};
    if (job->type == VNP_JOB_DSP_READ) {
        const VnpJobDspRead &r = job->data.dspRead;
        c->s = r.settings;
        c->partMask = r.partMask;
        c->presetMask = r.presetMask;
        c->channelMask = r.channelMask;
        c->initialise = r.initialise != 0;
    } else if (job->type == VNP_JOB_DSP_WRITE) {
        const VnpJobDspWrite &w = job->data.dspWrite;
        c->s = w.settings;
        c->partMask = w.partMask;
        c->presetMask = w.presetMask;
        c->channelMask = w.channelMask;
    }
    // A job that is neither a DSP read nor a DSP write leaves s null and is refused here.
    return c->s != nullptr;
}

// Lowest set bit of mask at or above from, or -1.
int32_t bitFrom(uint64_t mask, int32_t from, int32_t limit)
{
    // The limit must not exceed 64, the width of the mask, because a larger shift is undefined.
    // With mask 0b10100 and from 3 the result is 4; with from 5 it is -1.
    for (int32_t bit = std::max(from, 0); bit < limit; ++bit) {
        if (mask >> bit & 1) {
            return bit;
        }
    }
    return -1;
}

MdiMessage *replyOf(uint32_t event, void *ptr)
{
    // The pointer is a message only for this event, so the event has to be tested before the cast.
    return event == VNP_EV_MDI_MESSAGE ? static_cast<MdiMessage *>(ptr) : nullptr;
}

bool isError(const MdiMessage *message)
{
    return message->command == MDI_CMD_ERROR;
}

// A reply with the command and, unless NO_SUB, the sub-command byte first;
// the read position is left after it.
bool matches(MdiMessage *message, uint16_t command, int16_t sub)
{
    // The command is compared before anything is consumed. When the command fits but the
    // sub-command differs, one byte has already been read, so the caller can't parse the message
    // from its start any more.
    if (message->command != command) {
        return false;
    }
    if (sub == NO_SUB) {
        return true;
    }
    uint8_t first = 0;
    return mdi_get_u8(message, &first) && first == sub;
}

// ---- wire forms -------------------------------------------------------

void putGain(const Ctx &c, MdiRequest *r, uint16_t gain)
{
    // Devices below version 202 take the high byte alone: 0x1234 goes out as 0x12, and getGain
    // turns that back into 0x1200.
    if (c.v() < 202) {
        mdi_put_u8(r, static_cast<uint8_t>(gain >> 8));
    } else {
        mdi_put_u16(r, gain);
    }
}

bool getGain(const Ctx &c, MdiMessage *message, uint16_t *gain)
{
    // Mirror of putGain. A missing byte is reported as false, which storeInputGains uses as the
    // end of its list.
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

void putHalf(MdiRequest *r, double value)
{
    mdi_put_u16(r, vnp_half_from_double(value));
}

double getHalf(MdiMessage *message)
{
    // Reports no failure, so the caller has to know that two bytes remain; getPoints tests the
    // size of a whole point first.
    uint16_t bits = 0;
    mdi_get_u16(message, &bits);
    return vnp_half_to_double(bits);
}

void putPoints(const Ctx &c, MdiRequest *r, const VnpDspEqPoint *points, int32_t count)
{
    // The count comes from the settings block, and a negative or oversized one must not drive the
    // loop past the 64 points the array holds.
    count = std::clamp<int32_t>(count, 0, VNP_DSP_MAX_POINTS);
    for (int32_t i = 0; i < count; ++i) {
        const VnpDspEqPoint &p = points[i];
        // Below version 200 a point is its index and four doubles. Later versions drop the index,
        // so position alone identifies a point, and narrow the frequency to a float and the other
        // values to halves.
        if (c.v() < 200) {
            mdi_put_u8(r, static_cast<uint8_t>(i));
            mdi_put_double(r, p.frequency);
            mdi_put_double(r, p.magnitude);
            mdi_put_double(r, p.qLeft);
            mdi_put_double(r, p.qRight);
            continue;
        }
        mdi_put_float(r, static_cast<float>(p.frequency));
        putHalf(r, p.magnitude);
        putHalf(r, p.qLeft);
        putHalf(r, p.qRight);
        // The type byte follows each point rather than the list, so it shifts the points behind
        // it; getPoints uses the same version limit.
        if (c.v() >= 213) {
            mdi_put_u8(r, p.type);
        }
    }
}

// Points while a whole one remains; at most 64 are kept, the rest ignored.
void getPoints(const Ctx &c, MdiMessage *message, VnpDspEqPoint *points, int32_t *count)
{
    // Counts the points kept, not those received. A reply without a whole point sets the count to
    // 0, while the array entries behind the new count keep their old contents.
    int32_t n = 0;
    const bool wide = c.v() < 200;
    while (mdi_remaining(message) >= (wide ? WIDE_POINT_SIZE : POINT_SIZE)) {
        VnpDspEqPoint p{};
        if (wide) {
            uint8_t index = 0;
            // The index is read to step over it; points are stored in the order they arrive.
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
        // Points beyond the 64th are still read, which uses up the message and lets the loop end,
        // but they are not stored.
        if (n < VNP_DSP_MAX_POINTS) {
            VnpDspEqPoint &stored = points[n++];
            stored.frequency = p.frequency;
            stored.magnitude = p.magnitude;
            stored.qLeft = p.qLeft;
            stored.qRight = p.qRight;
            // Fields are copied one by one so that a version without the type byte leaves the type
            // already in the block alone, where a whole-struct copy would reset it to 0.
            if (!wide && c.v() >= 213) {
                stored.type = p.type;
            }
        }
    }
    *count = n;
}

void putBins(const Ctx &c, MdiRequest *r, const int16_t *bins)
{
    for (int32_t i = 0; i < VNP_DSP_BIN_COUNT; ++i) {
        // From version 207 a bin goes out as its 16-bit pattern, the cast keeping the bits of
        // negative values. Older versions get one byte per bin, taken from the byte view of the
        // same array.
        if (c.v() >= 207) {
            mdi_put_u16(r, static_cast<uint16_t>(bins[i]));
        } else {
            mdi_put_u8(r, vnp_dsp_bin_bytes(bins)[i]);
        }
    }
}

// A wide corner value truncated to an integer of the field's range; what a
// device cannot mean (NaN, negative, too large) is clamped.
template <typename T> T truncated(double value)
{
    // Written as a negated comparison because every comparison with NaN is false: NaN takes this
    // branch as well, along with zero and negative values.
    if (!(value > 0)) {
        return 0;
    }
    // The inner cast is needed because ~ promotes a small type to int; T(~T(0)) is 255 for uint8_t
    // and 65535 for uint16_t. Converting an out-of-range double to an integer is undefined, so the
    // limit is tested first: 300.0 becomes 255 and 24.7 becomes 24 for uint8_t.
    constexpr double top = static_cast<double>(T(~T(0)));
    return value >= top ? T(~T(0)) : static_cast<T>(value);
}

// ---- the read ---------------------------------------------------------

enum ReadState : int32_t {
    // The order is part of the logic: the current state indexes readSteps, the handlers return
    // these values as rows of vnp_dsp_read_states, and NEXT means the following value. A new state
    // has to go into all three places at the same position.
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

// Decides three things together: whether the request carries the page, whether a preset byte is
// skipped in the reply, and, through pageCount, how many pages a paged step runs.
enum class PresetByte {
    None,    // never
    Presets, // with presets, in request and reply
    Feature, // with presets from version 209, in the request only
};

// Master puts 0 on the wire and Current puts the channel number plus one, so output channel 0 is
// sent as 1 and can't be confused with the master.
enum class ChannelByte { None, Master, Current };

// What storing a reply found.
enum class Stored { Done, Bad, Finish };

// One row describes a whole exchange for runReadStep: which part bit asks for it, how the request
// is put together, who stores the reply and where each ending leads.
struct ReadStep
{
    // The step is skipped when this bit is clear in the job's part mask.
    uint32_t bit;
    uint16_t command;
    int16_t sub;
    PresetByte preset;
    ChannelByte channel;
    bool paged;
    uint32_t minVersion;
    // Called with the read position behind the sub-command and, for PresetByte::Presets, behind
    // the preset byte. The page to store into is c.d->page.
    Stored (*store)(const Ctx &c, MdiMessage *message);
    int32_t onError;   // error reply or an incomplete one: a state, NEXT or STAY
    int32_t onTimeout; // a state or NEXT
};

Stored storeName(const Ctx &c, MdiMessage *message)
{
    // The zeroed buffer is copied whole, so the tail of a longer earlier name doesn't survive
    // behind a shorter new one.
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
    // Finish leads to the Complete state, so a version of 250, for instance, is stored and the job
    // ends with success while the parts after it stay unread.
    if (version >= 216 && version <= 299) {
        c.s->version = version;
        return Stored::Finish;
    }
    // Ctx::v() reads this field directly, so from here on each request and reply of the job
    // follows the new version. That is why this state stands before those whose form depends on
    // it.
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
    // Below version 205 an entry is one byte, from 205 on eight.
    const bool narrow = c.v() < 205;
    // A short reply is not an error: with ten channels and six one-byte entries, entries 0 to 5
    // are updated and 6 to 9 keep their values.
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
    // A reply for an output channel changes nothing, yet it counts as this page's answer and the
    // step moves on.
    if (channel != 0) {
        return Stored::Done;
    }
    if (!getGain(c, message, &gain)) {
        return Stored::Bad;
    }
    const int32_t p = c.d->page;
    c.s->presets[p].masterGain = gain;
    // Seven bytes stand between the gain and whatever follows in this form; they have to be
    // consumed so that the input gains are read from the right place.
    if (c.v() < 200) {
        uint8_t skipped[7];
        for (uint8_t &byte : skipped) {
            mdi_get_u8(message, &byte);
        }
    }
    if (c.v() <= 100 && message->length > 10) {
        // This is the order on the wire, not a sorted one, and buildMaster sends the gains in the
        // same order. Each carries the high byte alone, so 0x12 becomes 0x1200.
        for (const int input : {2, 5, 3, 4}) {
            uint8_t high = 0;
            mdi_get_u8(message, &high);
            c.s->inputGain[input][p] = static_cast<uint16_t>(high << 8);
        }
        // Marks the block as the legacy form, even if the version was lower, such as 0.
        // storeInputGains then keeps the gains stored here, and a later write makes buildMaster
        // send them again.
        c.s->version = 100;
    }
    return Stored::Done;
}

Stored storeMasterPoints(const Ctx &c, MdiMessage *message)
{
    VnpDspPreset &preset = c.s->presets[c.d->page];
    // The old form puts a double before the points. It is stepped over here, and buildMasterPoints
    // sends 0.0 in its place.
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
    // Inputs 1 to 64 from version 204, inputs 0 to 7 before; buildInputGains uses the same ranges.
    // The list may end early, in which case the remaining inputs keep their values.
    const int32_t first = c.v() >= 204 ? 1 : 0;
    const int32_t last = c.v() >= 204 ? 64 : 7;
    uint16_t gain = 0;
    for (int32_t input = first; input <= last && getGain(c, message, &gain); ++input) {
        uint16_t &entry = c.s->inputGain[input][c.d->page];
        // Protects the four gains storeMaster took from the master reply: an input holding 0x1200
        // stays as it is, and one holding 0 takes the new value. The gain is consumed either way,
        // which keeps the following inputs aligned.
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
    // For channel 4 the reply has to say 5. A false result has two meanings, told apart by ok:
    // true for another channel's reply, false for one without a channel byte.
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
    // Three single bytes and two 16-bit values make 7, and the limit adds 4 from version 206.
    // Testing the whole length before the first store keeps a short reply from leaving the block
    // half updated.
    if (!getGain(c, message, &gain) || mdi_remaining(message) < 7 + (c.v() >= 206 ? 4 : 0)) {
        return Stored::Bad;
    }
    // The order differs from buildChannel, where the delay follows the first byte; in the reply it
    // comes after the test tone.
    mdi_get_u8(message, &a);
    mdi_get_u8(message, &b);
    mdi_get_u8(message, &mute);
    mdi_get_u16(message, &testTone);
    mdi_get_u16(message, &delay);
    VnpDspChannel &ch = c.block();
    ch.gain = gain;
    ch.delay = delay;
    // Has to come before the phase bit is merged in below. In version 208, a = 1 and b = 4 give
    // 0x1 and then 0x9; from version 209 on b is kept with all its bits.
    ch.channelOptions = c.v() < 209 ? (b ? 1 : 0) : b;
    if (c.v() < 214) {
        // Phase inversion travels in its own byte.
        ch.channelOptions = static_cast<uint8_t>(a ? (ch.channelOptions | 0x8) : (ch.channelOptions & ~0x8));
    } else {
        // From version 214 the first byte holds the mix option, and the 0x8 bit arrives within the
        // options byte itself.
        ch.mixOption = a;
    }
    ch.mute = mute;
    ch.testTone = testTone;
    // The reply has no field for this option, so a value left from earlier is reset rather than
    // kept beside a fresh test tone.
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
    // Below version 200 an unused byte lies between the speaker and the links. The short-circuit
    // reads it for those versions alone.
    if (!mdi_get_u8(message, &speaker) || (c.v() < 200 && !mdi_get_u8(message, &skipped)) ||
        !mdi_get_u8(message, &links)) {
        return Stored::Bad;
    }
    // The speaker is kept per channel and the links per channel and preset, so when several pages
    // are read the last page's speaker is the one that stays.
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
    // The old form needs 2 + 4 × 8 = 34 bytes, the newer one 2 + 6 = 8: two 16-bit corners and two
    // slope bytes.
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
        // The block holds the narrow types for all versions, so the old doubles are cut down here:
        // a corner of 80.9 is stored as 80 and one of 70000 as 65535.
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
    // Replaces the list of this channel and page, including its count, even when the reply holds
    // no points.
    getPoints(c, message, ch.points, &ch.pointCount);
    return Stored::Done;
}

// A short feature reply is no answer: the state waits for its time-out as it
// does for an error reply.
Stored storeAnc(const Ctx &c, MdiMessage *message)
{
    // The test comes before the first store, so a short reply leaves the record untouched. Feature
    // replies have no preset byte to skip; the page that was asked for picks the record.
    if (mdi_remaining(message) < ANC_REPLY_SIZE) {
        return Stored::Bad;
    }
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
    // 14 bytes: two flags and three floats.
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
    // 5 bytes: the unit flag and two 16-bit distances.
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
// Catches a missing or surplus row but not two rows in the wrong order, which would pair a state
// with another state's request.
static_assert(std::size(readSteps) == R_StateCount, "one row per read state");

// Turns the relative outcome into a state index: NEXT in state 4 gives 5. STAY and real indexes
// pass through unchanged.
int32_t resolve(const VnsmMachine *m, int32_t outcome)
{
    return outcome == NEXT ? m->current + 1 : outcome;
}

// With four presets, a feature step runs one page in version 208 and four in version 209; the
// other paged steps run four in both.
int32_t pageCount(const Ctx &c, PresetByte rule)
{
    if (rule == PresetByte::Feature) {
        return c.featurePaged() ? c.presetPages() : 1;
    }
    return c.presetPages();
}

// The order on the wire is sub-command, preset, channel. Reading the filter of channel 4 on page 1
// of a device with presets sends command 0x714 with the bytes 3, 1, 5.
void sendRead(const Ctx &c, const ReadStep &step)
{
    MdiRequest *r = mdi_begin(c.engine, step.command);
    if (step.sub != NO_SUB) {
        mdi_put_u8(r, static_cast<uint8_t>(step.sub));
    }
    // Has to agree with pageCount: without this byte the device couldn't tell the pages apart, so
    // a feature without it is asked for once.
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
    // The row is found by the running state, so this handler may be installed just for states
    // whose row is filled in; an empty row has no store function to call.
    const ReadStep &step = readSteps[c.m->current];
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        // An unwanted part or a device too old for it is passed over without sending, so it can't
        // cost a time-out.
        if (!(c.partMask & step.bit) || c.v() < step.minVersion) {
            return NEXT;
        }
        c.d->page = 0;
        sendRead(c, step);
        return STAY;
    case VNSM_EV_STATE_EXIT:
        // Puts the page back for the next state whichever way this one ended, including a time-out
        // in the middle of the pages.
        c.d->page = 0;
        return STAY;
    case VNSM_EV_STATE_TIMEOUT:
        return step.onTimeout;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    if (!message) {
        return STAY;
    }
    if (isError(message)) {
        // For rows with STAY here, the presets and the features, the error reply is dropped and
        // the time-out decides where the machine goes.
        return step.onError;
    }
    // Replies to other requests may arrive while this one is open; they are ignored and the state
    // keeps waiting.
    if (!matches(message, step.command, step.sub)) {
        return STAY;
    }
    uint8_t presetByte = 0;
    // Read to move past it, so that the store function starts at the payload.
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
    // With three presets the requests go out for pages 0, 1 and 2, each sent after the reply to
    // the one before, and the third reply ends the step.
    if (step.paged && c.d->page + 1 < pageCount(c, step.preset)) {
        ++c.d->page;
        sendRead(c, step);
        return STAY;
    }
    return NEXT;
}

// Handler for the states described fully by their row. Handlers with an extra rule apply it first
// and then call this one.
int32_t onReadStep(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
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
    // Clears the preset flag, page, channel and half counter, so values of an earlier run can't
    // leak into this job.
    std::memset(c.d, 0, sizeof *c.d);
    // The record is reset just when the caller wants it and the version is not among the parts;
    // when the version is read, existing contents stay until replies overwrite them.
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
    // Depends on the part bit because without it no reply would replace the 255; presetCount then
    // keeps the caller's value, which the next state still relies on.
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
    // Derived from the block, not from this state's own reply, so it is set even when the preset
    // part was not asked for. A count of 0 skips the request, while the 255 of an unanswered count
    // request counts as having presets.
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
    // An empty mask gives -1, which no channel state may see as an index, so the machine jumps
    // past all of them.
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
    // Closes the loop over the channels: mask 0b1010 runs the channel states for channel 1 and
    // then for channel 3. Each of those states goes through all its presets before the next state
    // starts, whereas the write has the presets as its outer loop.
    const int32_t next = bitFrom(c.channelMask, c.d->channel + 1, VNP_DSP_MAX_CHANNELS);
    if (next < 0) {
        return R_FeatureStart;
    }
    c.d->channel = next;
    return R_ChanProps;
}

// Shared by both machines, so it can't name a state: it relies on the first feature state standing
// directly behind FeatureStart in both tables.
int32_t onFeatureStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    return event == VNSM_EV_STATE_ENTER ? m->current + 1 : STAY;
}

int32_t lowestPendingControl(const Ctx &c)
{
    // Masks off bits above the last control, which have no field in the head-unit record. The
    // pending mask itself is the progress marker, so no index has to be kept between events.
    return bitFrom(c.s->headunitPending & HEADUNIT_BITS, 0, VNP_DSP_HEADUNIT_CONTROLS);
}

void sendHeadunitControl(const Ctx &c, uint16_t command, int32_t index)
{
    MdiRequest *r = mdi_begin(c.engine, command);
    mdi_put_u8(r, static_cast<uint8_t>(index));
    // Used for both directions; a read request therefore also carries the value currently in the
    // block.
    mdi_put_u8(r, *vnp_dsp_headunit_control(&c.s->headunit, index));
    mdi_send(c.engine, r);
}

// One pending control after the other; an answer for another control than
// the one asked for fails the job.
int32_t onReadHeadunit(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return R_Error;
    }
    // Taken again on each event, and until the reply clears its bit it is still the control that
    // was asked for.
    int32_t index = lowestPendingControl(c);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        if (!(c.partMask & VNP_DSP_HEADUNIT) || index < 0) {
            return R_FeatAnc;
        }
        sendHeadunitControl(c, CMD_GET_HEADUNIT, index);
        return STAY;
    case VNSM_EV_STATE_TIMEOUT:
        // Ends the head-unit part without failing the job. Controls not yet answered keep their
        // pending bits.
        return R_FeatAnc;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    if (!message) {
        return STAY;
    }
    if (isError(message)) {
        return R_FeatAnc;
    }
    uint8_t replied = 0, value = 0;
    // The index test guards the shift and the field access below against -1 when a late reply
    // comes with no control pending.
    if (message->command != CMD_GET_HEADUNIT || index < 0) {
        return STAY;
    }
    if (!mdi_get_u8(message, &replied) || !mdi_get_u8(message, &value) || replied != index) {
        return R_Error;
    }
    *vnp_dsp_headunit_control(&c.s->headunit, index) = value;
    // Cleared after the value is stored and before the next lookup. With pending bits 0b101,
    // control 0 is asked for first, its reply leaves 0b100, and control 2 follows.
    c.s->headunitPending &= ~(uint32_t{1} << index);
    index = lowestPendingControl(c);
    if (index < 0) {
        return R_FeatAnc;
    }
    sendHeadunitControl(c, CMD_GET_HEADUNIT, index);
    return STAY;
}

void sendIrRequest(const Ctx &c)
{
    MdiRequest *r = mdi_begin(c.engine, CMD_GET_FEATURE);
    mdi_put_u8(r, FEATURE_IR);
    // This byte is the half, 0 or 1, not a preset; the impulse response is requested without one.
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
    case VNSM_EV_STATE_TIMEOUT:
        return R_FeatUpmix;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    // The order counts: matches consumes the feature byte, so the length test that follows covers
    // the half number and the values alone. Error and short replies are ignored too, which leaves
    // it to the time-out to move on.
    if (!message || isError(message) || !matches(message, CMD_GET_FEATURE, FEATURE_IR) ||
        mdi_remaining(message) < 1 + 2 * VNP_DSP_IR_VALUES) {
        return STAY;
    }
    uint8_t half = 0;
    mdi_get_u8(message, &half);
    // The reply's own half number picks the target, and anything from 1 upwards maps to 1, which
    // keeps the index within the two halves.
    uint16_t *values = c.s->anc[0].ir[half >= 1 ? 1 : 0];
    for (int32_t i = 0; i < VNP_DSP_IR_VALUES; ++i) {
        mdi_get_u16(message, &values[i]);
    }
    // Counts accepted replies: the first raises it to 1 and asks for the second half, the second
    // ends the state.
    if (c.d->irPage < 1) {
        ++c.d->irPage;
        sendIrRequest(c);
        return STAY;
    }
    return R_FeatUpmix;
}

int32_t onFinal(VnsmMachine *m, uint32_t event, int32_t arg, void *)
{
    if (event == VNSM_EV_STATE_ENTER) {
        // The argument is the parameter of the state's table row, VNP_OK for Complete and
        // VNP_ERR_FAILED for Error, so one handler serves both endings.
        m->result = arg;
        VnpEngine *engine = vnp_machine_engine(m);
        vnp_finish_job(engine ? engine->currentJob : nullptr, arg);
    }
    return STAY;
}

// ---- the write --------------------------------------------------------

enum WriteState : int32_t {
    // As with the read, the values index writeSteps and vnp_dsp_write_states, and NEXT depends on
    // their order. SelectPreset to NextPreset is the loop over the presets, with SelectChan to
    // NextChan as the loop over the channels inside it.
    W_Start,
    W_AppName,
    W_CurrentPreset,
    W_ChanMap,
    W_SourceSel,
    W_SourceSelDelay,
    W_SelectPreset,
    W_MasterProps,
    W_MasterBins,
    W_AppMasterPoints,
    W_InputGain,
    W_InputDelay,
    W_SelectChan,
    W_ChanProps,
    W_ChanBins,
    W_ChanIirBiquad,
    W_AppChanProps,
    W_AppChanFilter,
    W_AppChanPoints,
    W_NextChan,
    W_NextPreset,
    W_FeatureStart,
    W_HeadunitCtrl,
    W_FeatureAnc,
    W_FeatureAncIr,
    W_FeatureUpmix,
    W_FeatureTimeAlign,
    W_Complete,
    W_Error,
    W_StateCount,
};

// Counterpart of ReadStep for the write. The request body comes from a build function because its
// fields vary by version, while the reply is just matched and not stored.
struct WriteStep
{
    uint32_t bit;
    uint16_t command;
    int16_t replySub; // the reply's first byte, or NO_SUB for any reply of the command
    uint32_t minVersion;
    bool paged;     // feature records: one request per preset from version 209
    // Followed for a clear part bit only; a device below minVersion goes to the next state
    // instead.
    int32_t skipTo; // where a clear part bit leads: a state or NEXT
    // Writes the whole body, including any sub-command, preset and channel bytes. It runs once per
    // request sent, so a change it makes to the block, as in buildAnc, happens each time.
    void (*build)(const Ctx &c, MdiRequest *r);
    int32_t onError; // a state, NEXT or STAY
    int32_t onTimeout;
    // FeatureAnc is the one row that sets this, to NEXT; the others ignore such a reply and go on
    // waiting.
    int32_t onOtherSub = STAY; // a reply of the command with another first byte
};

void putPreset(const Ctx &c, MdiRequest *r)
{
    // Left out entirely without presets, which moves the following bytes forward; the reading side
    // skips a preset byte under the same condition.
    if (c.presets()) {
        mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
    }
}

void putChannel(const Ctx &c, MdiRequest *r)
{
    // Numbered from 1 on the wire, since 0 in this place stands for the master.
    mdi_put_u8(r, static_cast<uint8_t>(c.d->channel + 1));
}

void buildName(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, APP_NAME);
    mdi_put_string(r, c.s->name, VNP_DSP_NAME_SIZE);
}

void buildCurrentPreset(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, PRESET_SET_CURRENT);
    mdi_put_u8(r, c.s->currentPreset);
}

void buildMap(const Ctx &c, MdiRequest *r)
{
    // The map is not kept per preset, so the byte is a constant 0 and is there just to keep the
    // form.
    if (c.presets()) {
        mdi_put_u8(r, 0);
    }
    for (int32_t i = 0; i < c.channelCount(); ++i) {
        // Old devices get the low 8 bits of an entry: 0x0102 would go out as 0x02.
        if (c.v() < 205) {
            mdi_put_u8(r, static_cast<uint8_t>(c.s->channelMap[i]));
        } else {
            mdi_put_u64(r, c.s->channelMap[i]);
        }
    }
}

void buildSource(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, c.s->sourceSelect);
}

// Version 100's legacy master message also carries four input gains.
void buildMaster(const Ctx &c, MdiRequest *r)
{
    const int32_t p = c.d->page;
    putPreset(c, r);
    // Channel 0 addresses the master, through the same command buildChannel uses for an output.
    mdi_put_u8(r, 0);
    putGain(c, r, c.s->presets[p].masterGain);
    // Eight zero bytes fill the channel fields that have no meaning for the master, so that the
    // input gains land at their place behind them.
    if (c.v() == 100) {
        mdi_put_u8(r, 0);
        mdi_put_u16(r, 0);
        mdi_put_u8(r, 0);
        mdi_put_u8(r, 0);
        mdi_put_u16(r, 0);
        mdi_put_u8(r, 0);
        // The same order as in storeMaster; the low byte of each gain is dropped.
        for (const int input : {2, 5, 3, 4}) {
            mdi_put_u8(r, static_cast<uint8_t>(c.s->inputGain[input][p] >> 8));
        }
    }
}

void buildMasterBins(const Ctx &c, MdiRequest *r)
{
    putPreset(c, r);
    mdi_put_u8(r, 0);
    putBins(c, r, c.s->presets[c.d->page].masterBins);
}

void buildMasterPoints(const Ctx &c, MdiRequest *r)
{
    const VnpDspPreset &preset = c.s->presets[c.d->page];
    mdi_put_u8(r, APP_MASTER_POINTS);
    putPreset(c, r);
    // Stands for the leading double that storeMasterPoints steps over when it reads this form.
    if (c.v() < 200) {
        mdi_put_double(r, 0.0);
    }
    putPoints(c, r, preset.masterPoints, preset.masterPointCount);
}

// Input gains and delay carry the preset byte with or without presets.
void buildInputGains(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, APP_INPUT_GAIN);
    mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
    // The range has to match storeInputGains. From version 204 on, 64 gains of two bytes follow,
    // starting at input 1; a version 201 device gets eight gains of one byte, starting at input 0.
    for (int32_t input = c.v() >= 204 ? 1 : 0; input <= (c.v() >= 204 ? 64 : 7); ++input) {
        putGain(c, r, c.s->inputGain[input][c.d->page]);
    }
}

void buildInputDelay(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, APP_INPUT_DELAY);
    mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
    mdi_put_u16(r, c.s->inputDelay[c.d->page]);
}

void buildChannel(const Ctx &c, MdiRequest *r)
{
    const VnpDspChannel &ch = c.block();
    putPreset(c, r);
    putChannel(c, r);
    putGain(c, r, ch.gain);
    // Below version 214 the phase bit goes out as 0 or 8, not as 0 or 1; storeChannel accepts any
    // nonzero value for it.
    mdi_put_u8(r, c.v() < 214 ? (ch.channelOptions & 0x8) : ch.mixOption);
    mdi_put_u16(r, ch.delay);
    // With options 0x9, version 208 gets 8 above and 1 here, version 210 gets 8 and 9, and version
    // 214 gets the mix option and 9.
    mdi_put_u8(r, c.v() < 209 ? (ch.channelOptions & 0x1) : ch.channelOptions);
    mdi_put_u8(r, ch.mute);
    mdi_put_u16(r, ch.testTone);
    mdi_put_u8(r, ch.testToneOption);
    if (c.v() >= 206) {
        mdi_put_u32(r, static_cast<uint32_t>(ch.limit));
    }
}

void buildChannelBins(const Ctx &c, MdiRequest *r)
{
    putPreset(c, r);
    putChannel(c, r);
    putBins(c, r, c.block().bins);
}

void putSection(MdiRequest *r, const VnpDspChannel &ch, int32_t k)
{
    // All B coefficients come first, then the A coefficients; buildBiquads and buildFilter both
    // rely on this layout.
    for (const float coefficient : ch.biquadB[k]) {
        mdi_put_float(r, coefficient);
    }
    for (const float coefficient : ch.biquadA[k]) {
        mdi_put_float(r, coefficient);
    }
}

void buildBiquads(const Ctx &c, MdiRequest *r)
{
    const VnpDspChannel &ch = c.block();
    // The same bounded number is sent and used for the loop, so the device isn't told of more
    // sections than follow.
    const int32_t count = std::min<int32_t>(ch.biquadCount, VNP_DSP_MAX_BIQUADS);
    putPreset(c, r);
    putChannel(c, r);
    mdi_put_u8(r, static_cast<uint8_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        putSection(r, ch, k);
    }
}

void buildAppChannel(const Ctx &c, MdiRequest *r)
{
    mdi_put_u8(r, APP_CHANNEL);
    putPreset(c, r);
    putChannel(c, r);
    mdi_put_u8(r, c.s->channelSpeaker[c.d->channel]);
    // Fills the place of the byte storeAppChannel skips between speaker and links.
    if (c.v() < 200) {
        mdi_put_u8(r, 0);
    }
    mdi_put_u8(r, c.block().links);
    // The old form ends with 13 more bytes, all sent as zero because the block has no fields for
    // them.
    if (c.v() < 200) {
        mdi_put_double(r, 0.0);
        mdi_put_u8(r, 0);
        mdi_put_u8(r, 0);
        mdi_put_u16(r, 0);
        mdi_put_u8(r, 0);
    }
}

// Versions 201 and 202 take the first biquad section with the crossover.
void buildFilter(const Ctx &c, MdiRequest *r)
{
    const VnpDspChannel &ch = c.block();
    mdi_put_u8(r, APP_FILTER);
    putPreset(c, r);
    putChannel(c, r);
    mdi_put_u8(r, ch.filterType);
    mdi_put_u8(r, ch.filterDesign);
    // The stored integers widen to double without loss, while a value storeFilter truncated on
    // reading goes back without its fraction.
    if (c.v() < 200) {
        mdi_put_double(r, ch.loP);
        mdi_put_double(r, ch.hiP);
        mdi_put_double(r, ch.loPSlope);
        mdi_put_double(r, ch.hiPSlope);
    } else {
        mdi_put_u16(r, ch.loP);
        mdi_put_u16(r, ch.hiP);
        mdi_put_u8(r, ch.loPSlope);
        mdi_put_u8(r, ch.hiPSlope);
    }
    // From version 203 on the sections travel in a message of their own, sent by the ChanIirBiquad
    // state.
    if (c.v() == 201 || c.v() == 202) {
        putSection(r, ch, 0);
    }
}

void buildPoints(const Ctx &c, MdiRequest *r)
{
    const VnpDspChannel &ch = c.block();
    mdi_put_u8(r, APP_POINTS);
    putPreset(c, r);
    putChannel(c, r);
    putPoints(c, r, ch.points, ch.pointCount);
}

// The feature record a write sends: the page's from version 209 with
// presets, otherwise the current preset's without a preset byte.
int32_t featureRecord(const Ctx &c, MdiRequest *r, int16_t feature)
{
    // Writes the start of the request as well as choosing the record, so a builder has to call it
    // before putting any field. In version 209 with page 1 it sends the feature and 1 and returns
    // 1; in version 208 with current preset 2 it sends the feature alone and returns 2.
    mdi_put_u8(r, static_cast<uint8_t>(feature));
    if (c.featurePaged()) {
        mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
        return c.d->page;
    }
    return c.currentPreset();
}

// The tuning request is sent once: the record forgets it after sending.
void buildAnc(const Ctx &c, MdiRequest *r)
{
    VnpDspAnc &anc = c.s->anc[featureRecord(c, r, FEATURE_ANC)];
    mdi_put_u8(r, anc.params[0]);
    mdi_put_u8(r, anc.params[1]);
    mdi_put_u8(r, anc.startTuning);
    for (const float value : anc.values) {
        mdi_put_float(r, value);
    }
    for (const uint8_t value : anc.extra) {
        mdi_put_u8(r, value);
    }
    // Cleared as the request is built, without waiting for the reply, so a later write doesn't
    // start tuning again even if this one is refused or times out.
    anc.startTuning = 0;
}

void buildAncIr(const Ctx &c, MdiRequest *r)
{
    const VnpDspAnc &anc = c.s->anc[0];
    // A write carries one half, the one the record names, unlike the read, which fetches both. Any
    // nonzero value selects the second.
    const uint8_t half = anc.irHalf ? 1 : 0;
    mdi_put_u8(r, FEATURE_IR);
    mdi_put_u8(r, half);
    for (const uint16_t value : anc.ir[half]) {
        mdi_put_u16(r, value);
    }
}

void buildUpmix(const Ctx &c, MdiRequest *r)
{
    const VnpDspUpmix &u = c.s->upmix[featureRecord(c, r, FEATURE_UPMIX)];
    mdi_put_u8(r, u.enabled);
    mdi_put_u8(r, u.algorithm);
    mdi_put_float(r, u.lmsRate);
    mdi_put_float(r, u.adpRate);
    mdi_put_float(r, u.adpGamma);
}

void buildTimeAlign(const Ctx &c, MdiRequest *r)
{
    const VnpDspTimeAlign &t = c.s->timeAlign[featureRecord(c, r, FEATURE_TIME_ALIGN)];
    mdi_put_u8(r, t.imperial);
    mdi_put_u16(r, t.distanceClosest);
    mdi_put_u16(r, t.distanceFurthest);
}

// Rows by WriteState; the empty ones belong to states with handlers of their own. SourceSel skips
// to SelectPreset when the source is not written, which bypasses the delay state standing behind
// it, whereas its reply leads to NEXT and thus into the delay.
const WriteStep writeSteps[] = {
    /* Start */ {},
    /* AppName */ {VNP_DSP_NAME, CMD_SET_APP, APP_NAME, 0, false, NEXT, &buildName, W_Error, W_Error},
    /* CurrentPreset */
    {VNP_DSP_PRESETS, CMD_PRESETS, PRESET_SET_CURRENT, 0, false, NEXT, &buildCurrentPreset, W_Error, W_Error},
    /* ChanMap */ {VNP_DSP_CHAN_MAP, CMD_SET_MAP, NO_SUB, 0, false, NEXT, &buildMap, W_Error, W_Error},
    /* SourceSel */
    {VNP_DSP_SOURCE, CMD_SET_SOURCE, NO_SUB, 0, false, W_SelectPreset, &buildSource, W_Error, W_Error},
    /* SourceSelDelay */ {},
    /* SelectPreset */ {},
    /* MasterProps */
    {VNP_DSP_MASTER, CMD_SET_CHANNEL, NO_SUB, 0, false, NEXT, &buildMaster, W_Error, W_Error},
    /* MasterBins */
    {VNP_DSP_MASTER_BINS, CMD_SET_CURVE, NO_SUB, 0, false, NEXT, &buildMasterBins, NEXT, W_Error},
    /* AppMasterPoints */
    {VNP_DSP_MASTER_POINTS, CMD_SET_APP, APP_MASTER_POINTS, 0, false, NEXT, &buildMasterPoints, NEXT,
     W_Error},
    /* InputGain */ {VNP_DSP_INPUT_GAIN, CMD_SET_APP, NO_SUB, 0, false, NEXT, &buildInputGains, NEXT, NEXT},
    /* InputDelay */ {VNP_DSP_INPUT_DELAY, CMD_SET_APP, NO_SUB, 0, false, NEXT, &buildInputDelay, NEXT, NEXT},
    /* SelectChan */ {},
    /* ChanProps */
    {VNP_DSP_CHANNEL, CMD_SET_CHANNEL, NO_SUB, 0, false, NEXT, &buildChannel, W_Error, W_Error},
    /* ChanBins */
    {VNP_DSP_CHAN_BINS, CMD_SET_CURVE, NO_SUB, 0, false, NEXT, &buildChannelBins, W_Error, W_Error},
    /* ChanIirBiquad */
    {VNP_DSP_CHAN_BIQUADS, CMD_SET_BIQUADS, NO_SUB, 203, false, NEXT, &buildBiquads, W_Error, W_Error},
    /* AppChanProps */
    {VNP_DSP_APP_CHANNEL, CMD_SET_APP, APP_CHANNEL, 0, false, NEXT, &buildAppChannel, W_Error, W_Error},
    /* AppChanFilter */
    {VNP_DSP_CHAN_FILTER, CMD_SET_APP, APP_FILTER, 0, false, NEXT, &buildFilter, W_Error, W_Error},
    /* AppChanPoints */
    {VNP_DSP_CHAN_POINTS, CMD_SET_APP, APP_POINTS, 0, false, NEXT, &buildPoints, W_Error, W_Error},
    /* NextChan */ {},
    /* NextPreset */ {},
    /* FeatureStart */ {},
    /* HeadunitCtrl */ {},
    /* FeatureAnc */ {VNP_DSP_ANC, CMD_SET_FEATURE, FEATURE_ANC, 0, true, NEXT, &buildAnc, NEXT, NEXT, NEXT},
    /* FeatureAncIr */ {VNP_DSP_ANC_IR, CMD_SET_FEATURE, FEATURE_IR, 0, false, NEXT, &buildAncIr, NEXT, NEXT},
    /* FeatureUpmix */
    {VNP_DSP_UPMIX, CMD_SET_FEATURE, FEATURE_UPMIX, 0, true, NEXT, &buildUpmix, NEXT, NEXT},
    /* FeatureTimeAlign */
    {VNP_DSP_TIME_ALIGN, CMD_SET_FEATURE, FEATURE_TIME_ALIGN, 208, true, NEXT, &buildTimeAlign, NEXT, NEXT},
    /* Complete */ {},
    /* Error */ {},
};
// Compares the number of rows only; their order has to be kept by hand.
static_assert(std::size(writeSteps) == W_StateCount, "one row per write state");

void sendWrite(const Ctx &c, const WriteStep &step)
{
    MdiRequest *r = mdi_begin(c.engine, step.command);
    step.build(c, r);
    mdi_send(c.engine, r);
}

int32_t runWriteStep(const Ctx &c, uint32_t event, void *ptr)
{
    const WriteStep &step = writeSteps[c.m->current];
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        // Tested before the version, since the two lead to different places: a clear bit follows
        // the row's skipTo, a device that is too old goes to the next state.
        if (!(c.partMask & step.bit)) {
            return step.skipTo;
        }
        if (c.v() < step.minVersion) {
            return NEXT;
        }
        // Restricted to the feature rows because for the others the page is the preset of the
        // running outer loop; resetting it there would send the data of preset 0 for each preset.
        if (step.paged) {
            c.d->page = 0;
        }
        sendWrite(c, step);
        return STAY;
    case VNSM_EV_STATE_EXIT:
        // Same restriction as on entry: the master and channel states have to leave the loop's
        // preset in place.
        if (step.paged) {
            c.d->page = 0;
        }
        return STAY;
    case VNSM_EV_STATE_TIMEOUT:
        return step.onTimeout;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    if (!message) {
        return STAY;
    }
    if (isError(message)) {
        return step.onError;
    }
    if (!matches(message, step.command, step.replySub)) {
        // The command fits here but the first byte doesn't, and the row decides whether that ends
        // the wait. Replies to other commands are ignored.
        return message->command == step.command ? step.onOtherSub : STAY;
    }
    // Goes over all the preset pages and doesn't consult presetMask, which governs the master and
    // channel states. Without paging, one request for the current preset is enough.
    if (step.paged && c.featurePaged() && c.d->page + 1 < c.presetPages()) {
        ++c.d->page;
        sendWrite(c, step);
        return STAY;
    }
    return NEXT;
}

int32_t onWriteStep(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    // The row may answer NEXT, which the state machine doesn't know, so it is turned into an index
    // here.
    return resolve(m, runWriteStep(c, event, ptr));
}

int32_t onWriteStart(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    vnp_set_job_state(c.job, VNP_JOB_PROGRESS_START);
    // Page, channel and preset flag start at 0; the next states depend on the flag being clear
    // until it is derived.
    std::memset(c.d, 0, sizeof *c.d);
    return W_AppName;
}

int32_t onWriteCurrentPreset(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    // The write doesn't ask the device: the presetCount in the block, from an earlier read or from
    // the caller, decides whether the requests carry preset bytes.
    c.d->hasPresets = c.s->presetCount != 0;
    if (!c.presets()) {
        return W_ChanMap;
    }
    return onWriteStep(m, event, arg, ptr);
}

// Only after a source change: the device needs a moment to switch.
int32_t onSourceSelDelay(VnsmMachine *, uint32_t event, int32_t, void *)
{
    // Sends nothing and ignores replies; the time-out in the state table is the length of the
    // pause.
    return event == VNSM_EV_STATE_TIMEOUT ? W_SelectPreset : STAY;
}

int32_t lowestPreset(const Ctx &c, int32_t from)
{
    // Bits above the fourth preset are not looked at, so the result can be used as a page index.
    return bitFrom(c.presetMask, from, VNP_DSP_MAX_PRESETS);
}

// Without presets the per-preset section runs once, for preset 0.
int32_t onSelectPreset(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // The preset mask is ignored here: a device without presets gets its master and channel data
    // even if the mask is 0.
    if (!c.presets()) {
        c.d->page = 0;
        return W_MasterProps;
    }
    const int32_t first = lowestPreset(c, 0);
    // Keeps the page at a usable index when the mask is empty, although the machine then goes
    // straight to the features.
    c.d->page = std::max(first, 0);
    return first < 0 ? W_FeatureStart : W_MasterProps;
}

int32_t onWriteSelectChan(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // Runs once per preset, so the channel loop starts at the lowest channel each time. An empty
    // mask skips the channels but not the remaining presets.
    c.d->channel = bitFrom(c.channelMask, 0, VNP_DSP_MAX_CHANNELS);
    return c.d->channel < 0 ? W_NextPreset : W_ChanProps;
}

int32_t onWriteNextChan(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // Mask 0b101 leads from channel 0 to channel 2, and from there to NextPreset.
    const int32_t next = bitFrom(c.channelMask, c.d->channel + 1, VNP_DSP_MAX_CHANNELS);
    if (next < 0) {
        return W_NextPreset;
    }
    c.d->channel = next;
    return W_ChanProps;
}

int32_t onNextPreset(VnsmMachine *m, uint32_t event, int32_t, void *)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    if (event != VNSM_EV_STATE_ENTER) {
        return STAY;
    }
    // The single pass is over, so there is no further preset to look for.
    if (!c.presets()) {
        return W_FeatureStart;
    }
    // Searching from the page just done closes the outer loop: mask 0b1010 writes preset 1, then
    // preset 3, and then goes on to the features.
    const int32_t next = lowestPreset(c, c.d->page + 1);
    if (next < 0) {
        // Ends the page's use as loop variable; the feature states start their own count from 0.
        c.d->page = 0;
        return W_FeatureStart;
    }
    c.d->page = next;
    return W_MasterProps;
}

int32_t onWriteHeadunit(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    // The same pending mask as in the read: each acknowledged control loses its bit, and the
    // lowest bit left is the next one to send.
    int32_t index = lowestPendingControl(c);
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        if (!(c.partMask & VNP_DSP_HEADUNIT) || index < 0) {
            return W_FeatureAnc;
        }
        sendHeadunitControl(c, CMD_SET_HEADUNIT, index);
        return STAY;
    case VNSM_EV_STATE_TIMEOUT:
        // Stricter than the read, where a time-out or an error reply just ends the head-unit part:
        // here either one fails the job.
        return W_Error;
    default:
        break;
    }
    MdiMessage *message = replyOf(event, ptr);
    if (!message) {
        return STAY;
    }
    if (isError(message)) {
        return W_Error;
    }
    if (message->command != CMD_SET_HEADUNIT || index < 0) {
        return STAY;
    }
    uint8_t replied = 0;
    // The reply has to name the control just sent; a value behind it would not be looked at.
    if (!mdi_get_u8(message, &replied) || replied != index) {
        return W_Error;
    }
    // Cleared on acknowledgement, so after a failure the mask still shows which controls have not
    // been confirmed.
    c.s->headunitPending &= ~(uint32_t{1} << index);
    index = lowestPendingControl(c);
    if (index < 0) {
        return W_FeatureAnc;
    }
    sendHeadunitControl(c, CMD_SET_HEADUNIT, index);
    return STAY;
}

} // namespace

// Rows in ReadState order, because handlers return those values as indexes. The last number is the
// state's time-out, and 0 goes with the final states. The data entry, which gives the size of the
// working block, and the empty end row stand behind the states so that they shift no index.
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

// Rows in WriteState order, laid out like the read table. SourceSelDelay's time-out is its purpose
// rather than a failure limit, so changing it changes the pause after a source switch.
const VnsmState vnp_dsp_write_states[] = {
    {"Start", &onWriteStart, 0, {}, 1000},
    {"AppName", &onWriteStep, 0, {}, 1000},
    {"CurrentPreset", &onWriteCurrentPreset, 0, {}, 1000},
    {"ChanMap", &onWriteStep, 0, {}, 1000},
    {"SourceSel", &onWriteStep, 0, {}, 1000},
    {"SourceSelDelay", &onSourceSelDelay, 0, {}, 500},
    {"SelectPreset", &onSelectPreset, 0, {}, 1000},
    {"MasterProps", &onWriteStep, 0, {}, 1000},
    {"MasterBins", &onWriteStep, 0, {}, 2000},
    {"AppMasterPoints", &onWriteStep, 0, {}, 1000},
    {"InputGain", &onWriteStep, 0, {}, 1000},
    {"InputDelay", &onWriteStep, 0, {}, 1000},
    {"SelectChan", &onWriteSelectChan, 0, {}, 1000},
    {"ChanProps", &onWriteStep, 0, {}, 1000},
    {"ChanBins", &onWriteStep, 0, {}, 2000},
    {"ChanIirBiquad", &onWriteStep, 0, {}, 2000},
    {"AppChanProps", &onWriteStep, 0, {}, 1000},
    {"AppChanFilter", &onWriteStep, 0, {}, 1000},
    {"AppChanPoints", &onWriteStep, 0, {}, 1000},
    {"NextChan", &onWriteNextChan, 0, {}, 1000},
    {"NextPreset", &onNextPreset, 0, {}, 1000},
    {"FeatureStart", &onFeatureStart, 0, {}, 1000},
    {"HeadunitCtrl", &onWriteHeadunit, 0, {}, 1000},
    {"FeatureAnc", &onWriteStep, 0, {}, 1000},
    {"FeatureAncIr", &onWriteStep, 0, {}, 1000},
    {"FeatureUpmix", &onWriteStep, 0, {}, 1000},
    {"FeatureTimeAlign", &onWriteStep, 0, {}, 1000},
    {"Complete", &onFinal, VNSM_FINAL, VnsmParam(intptr_t{VNP_OK}), 0},
    {"Error", &onFinal, VNSM_FINAL, VnsmParam(intptr_t{VNP_ERR_FAILED}), 0},
    vnsm_data_entry(sizeof(DspJobData)),
    {},
};

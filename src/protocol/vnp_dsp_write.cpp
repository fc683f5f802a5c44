// The DSP write (job 27). Each state sends one request (or one per preset
// page or per head-unit control) and waits for its acknowledgement; the wire
// forms follow the block's data version. Most states are described by a row
// of a step table run by one generic handler; the few with their own rules
// have handlers of their own.

#include "protocol/vnp_dsp_jobs.h"

#include "protocol/vnp_dsp_job_shared.h"
#include "protocol/vnp_half.h"

#include <algorithm>
#include <cstring>
#include <iterator>

using namespace vnp_dsp;

namespace {

// Before version 202 only the high byte is sent, which drops the gain to a multiple of 256 steps,
// or 0.5 dB. For example 0xEE80 (+0.75 dB) goes out as 0xEE, which stands for 0xEE00 (+0.5 dB).
void putGain(const Ctx &c, MdiRequest *r, uint16_t gain)
{
    if (c.v() < 202) {
        mdi_put_u8(r, static_cast<uint8_t>(gain >> 8));
    } else {
        mdi_put_u16(r, gain);
    }
}

void putHalf(MdiRequest *r, double value)
{
    mdi_put_u16(r, vnp_half_from_double(value));
}

void putPoints(const Ctx &c, MdiRequest *r, const VnpDspEqPoint *points, int32_t count)
{
    // The count comes straight from the settings block. Clamping keeps the loop inside the
    // 64-entry array, and a negative count sends no points.
    count = std::clamp<int32_t>(count, 0, VNP_DSP_MAX_POINTS);
    for (int32_t i = 0; i < count; ++i) {
        const VnpDspEqPoint &p = points[i];
        // The old form names each point by its index and uses doubles. The newer one leaves the
        // position to the order of sending and narrows the frequency to a float and the other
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
        // Below version 213 the point type is left out, so the device is not told about it.
        if (c.v() >= 213) {
            mdi_put_u8(r, p.type);
        }
    }
}

void putBins(const Ctx &c, MdiRequest *r, const int16_t *bins)
{
    for (int32_t i = 0; i < VNP_DSP_BIN_COUNT; ++i) {
        if (c.v() >= 207) {
            mdi_put_u16(r, static_cast<uint16_t>(bins[i]));
        } else {
            // In these versions the storage already holds one-byte values, so byte i is read
            // directly and nothing is narrowed. The curve must therefore have been stored in the
            // form that matches the block's version.
            mdi_put_u8(r, vnp_dsp_bin_bytes(bins)[i]);
        }
    }
}

// ---- the write --------------------------------------------------------

enum WriteState : int32_t {
    // These numbers index writeSteps through the machine's current state, and vnp_dsp_write_states
    // lists its rows in the same order. A state added or moved here must be added or moved in both
    // tables.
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

// One table-driven request: when it applies, how it is built, which reply confirms it and where
// each outcome leads. runWriteStep is its only reader.
struct WriteStep
{
    uint32_t bit;
    uint16_t command;
    int16_t replySub; // the reply's first byte, or NO_SUB for any reply of the command
    // 0 admits every version. A device that is too old moves on to NEXT, not to skipTo, which
    // serves only the clear part bit.
    uint32_t minVersion;
    bool paged;     // feature records: one request per preset from version 209
    int32_t skipTo; // where a clear part bit leads: a state or NEXT
    void (*build)(const Ctx &c, MdiRequest *r);
    int32_t onError; // a state, NEXT or STAY
    int32_t onTimeout;
    // By default such a reply is ignored and the wait goes on; the ANC row overrides this and
    // moves on.
    int32_t onOtherSub = STAY; // a reply of the command with another first byte
};

// Without presets the byte is left out altogether, not sent as zero, so every later field moves up
// by one place.
void putPreset(const Ctx &c, MdiRequest *r)
{
    if (c.presets()) {
        mdi_put_u8(r, static_cast<uint8_t>(c.d->page));
    }
}

// Output channels count from 1 on the wire: index 0 is sent as 1 and index 63 as 64. The value 0
// is left for the master messages.
void putChannel(const Ctx &c, MdiRequest *r)
{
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
    // The map is not kept per preset and is sent before the preset loop starts, so its preset byte
    // is a fixed 0.
    if (c.presets()) {
        mdi_put_u8(r, 0);
    }
    for (int32_t i = 0; i < c.channelCount(); ++i) {
        if (c.v() < 205) {
            // Only inputs 0 to 7 fit the one-byte form; higher bits are dropped, so a map of 0x103
            // goes out as 0x03.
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
    // Channel number 0 addresses the master. That is how this request shares CMD_SET_CHANNEL with
    // buildChannel, whose numbers start at 1.
    mdi_put_u8(r, 0);
    putGain(c, r, c.s->presets[p].masterGain);
    if (c.v() == 100) {
        // These zeros fill the places where buildChannel puts mix option, delay, options, mute,
        // test tone and test tone option. They must keep the same widths so that the input gains
        // land behind them.
        mdi_put_u8(r, 0);
        mdi_put_u16(r, 0);
        mdi_put_u8(r, 0);
        mdi_put_u8(r, 0);
        mdi_put_u16(r, 0);
        mdi_put_u8(r, 0);
        // The order 2, 5, 3, 4 is the order on the wire, and each gain is cut to its high byte as
        // in putGain.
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
    // From version 204 entry 0 is skipped and 64 gains follow, starting with input 1; older
    // versions get the 8 gains of inputs 0 to 7. The device sees no input numbers, so the order
    // alone assigns the gains.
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
    // Before version 214 this byte carries just the phase bit, as 0 or 8. With channelOptions 0x0D
    // it is 8, while the options byte below is 1 before version 209 and 0x0D from then on.
    mdi_put_u8(r, c.v() < 214 ? (ch.channelOptions & 0x8) : ch.mixOption);
    mdi_put_u16(r, ch.delay);
    mdi_put_u8(r, c.v() < 209 ? (ch.channelOptions & 0x1) : ch.channelOptions);
    mdi_put_u8(r, ch.mute);
    mdi_put_u16(r, ch.testTone);
    mdi_put_u8(r, ch.testToneOption);
    // Older versions take no limit, so their message ends with the test tone option.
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

// Sends b0, b1, b2 and then a1, a2, although the block stores the a pair first. The caller must
// keep k below 24.
void putSection(MdiRequest *r, const VnpDspChannel &ch, int32_t k)
{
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
    // The limited count is both announced and used for the loop, so the number in the message
    // matches the sections that follow it. A count of 0 sends the header alone.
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
    // The speaker number belongs to the channel and not to a preset, so each preset's message
    // repeats the same value.
    mdi_put_u8(r, c.s->channelSpeaker[c.d->channel]);
    if (c.v() < 200) {
        mdi_put_u8(r, 0);
    }
    mdi_put_u8(r, c.block().links);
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
    // The separate biquad step starts at version 203, so for these two versions the section
    // travels here. Section 0 is sent whatever biquadCount says.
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
    // This writes the start of the message as well as choosing the record, so builders must call
    // it before they put any field of their own.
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
    // The reference is not const because building the message also changes the settings block.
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
    // Cleared when the request is built, not when it is acknowledged, so a lost reply does not
    // make a later write start the tuning again.
    anc.startTuning = 0;
}

void buildAncIr(const Ctx &c, MdiRequest *r)
{
    const VnpDspAnc &anc = c.s->anc[0];
    // Any nonzero irHalf selects half 1, which keeps the index inside the two-entry array. One
    // write sends one half; sending the whole response takes two writes with irHalf changed in
    // between.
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

// Empty rows belong to states with their own handlers and must not reach runWriteStep, as they
// have no build function. A clear source bit jumps to W_SelectPreset and so also avoids the
// switching delay. Failures are graded: master bins and points tolerate an error reply but not a
// timeout, input and feature rows carry on after either, and the remaining filled rows fail the
// job.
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
// This checks the number of rows but not their order; two swapped rows would still compile.
static_assert(std::size(writeSteps) == W_StateCount, "one row per write state");

void sendWrite(const Ctx &c, const WriteStep &step)
{
    // The builders read the page and channel from the job data, so both must be set before this is
    // called.
    MdiRequest *r = mdi_begin(c.engine, step.command);
    step.build(c, r);
    mdi_send(c.engine, r);
}

int32_t runWriteStep(const Ctx &c, uint32_t event, void *ptr)
{
    const WriteStep &step = writeSteps[c.m->current];
    switch (event) {
    case VNSM_EV_STATE_ENTER:
        if (!(c.partMask & step.bit)) {
            // Returning from the enter event without sending means a skipped part costs no
            // exchange with the device.
            return step.skipTo;
        }
        if (c.v() < step.minVersion) {
            return NEXT;
        }
        // Only feature rows may reset the page. Inside the preset loop it holds the preset being
        // written, and clearing it there would send the wrong preset's data.
        if (step.paged) {
            c.d->page = 0;
        }
        sendWrite(c, step);
        return STAY;
    case VNSM_EV_STATE_EXIT:
        if (step.paged) {
            c.d->page = 0;
        }
        return STAY;
    default:
        break;
    }
    int32_t outcome = STAY;
    // Either a message comes back to be checked, or null with the outcome already decided from the
    // row's timeout and error targets.
    MdiMessage *message = replyToRead(event, ptr, step.onTimeout, step.onError, &outcome);
    if (!message) {
        return outcome;
    }
    if (!matches(message, step.command, step.replySub)) {
        // Replies to another command leave the state waiting. The same command with an unexpected
        // first byte follows the row's onOtherSub.
        return message->command == step.command ? step.onOtherSub : STAY;
    }
    // The acknowledgement of one page triggers the next without leaving the state. With 4 preset
    // pages, replies to pages 0, 1 and 2 each send another request, and the reply to page 3 moves
    // on.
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
    // Page, channel and the preset flag must not carry over from earlier use of the job data, as
    // later states rely on them.
    std::memset(c.d, 0, sizeof *c.d);
    return W_AppName;
}

int32_t onWriteCurrentPreset(VnsmMachine *m, uint32_t event, int32_t arg, void *ptr)
{
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    // Set before the first message whose layout depends on it. With a presetCount of 0 the request
    // is passed over even if its part bit is set.
    c.d->hasPresets = c.s->presetCount != 0;
    if (!c.presets()) {
        return W_ChanMap;
    }
    return onWriteStep(m, event, arg, ptr);
}

// Only after a source change: the device needs a moment to switch.
int32_t onSourceSelDelay(VnsmMachine *, uint32_t event, int32_t, void *)
{
    // Here the timeout is the normal way out and not a failure; its length is the 500 in the state
    // table.
    return event == VNSM_EV_STATE_TIMEOUT ? W_SelectPreset : STAY;
}

int32_t lowestPreset(const Ctx &c, int32_t from)
{
    // Gives the first selected preset at or after from, or a negative number if none is left. With
    // mask 0b1010, from 0 gives 1, from 2 gives 3 and from 4 gives none.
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
    if (!c.presets()) {
        c.d->page = 0;
        return W_MasterProps;
    }
    const int32_t first = lowestPreset(c, 0);
    // An empty mask yields a negative number, which must not remain as the page because it is used
    // as an array index. In that case the master, input and channel steps are all passed over.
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
    // Runs once for each preset, so every preset starts again at the lowest selected channel. An
    // empty mask passes over the channel steps but not the master and input steps before them.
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
    // The search starts behind the current channel. With channels 0 and 5 selected it finds 5
    // after 0, then nothing after 5, and the preset is finished.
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
    // The single pass for preset 0 is done, and the preset mask plays no part without presets.
    if (!c.presets()) {
        return W_FeatureStart;
    }
    const int32_t next = lowestPreset(c, c.d->page + 1);
    if (next < 0) {
        // The preset loop is over, so the page goes back to 0 for the feature states that reuse
        // it.
        c.d->page = 0;
        return W_FeatureStart;
    }
    c.d->page = next;
    // Goes back to the master step and not to W_SelectPreset, which would pick the lowest preset
    // again and never finish.
    return W_MasterProps;
}

// runHeadunitStep does the exchange itself; this handler supplies the write's command and its
// targets, with W_FeatureAnc as the way onward.
int32_t onWriteHeadunit(VnsmMachine *m, uint32_t event, int32_t, void *ptr)
{
    // Every failure to confirm a control fails the job.
    static constexpr HeadunitExchange exchange{CMD_SET_HEADUNIT, false,   W_FeatureAnc,
                                               W_Error,          W_Error, W_Error};
    Ctx c;
    if (!gather(m, &c)) {
        return W_Error;
    }
    return runHeadunitStep(c, exchange, event, ptr);
}

} // namespace

// The rows must stay in WriteState order, and unlike writeSteps no assertion checks their number.
// The last value of a row is its timeout: curves and biquads get 2000, twice the usual 1000. The
// data entry behind the states reserves the DspJobData that onWriteStart clears, and the empty
// entry closes the table.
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

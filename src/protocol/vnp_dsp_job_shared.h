#pragma once

// What the DSP read and the DSP write share: the device's commands, the
// working block of both machines, the context a step gathers from the
// current job, reply matching, the head-unit controls (one request per
// pending control) and the final states.
//
// Everything that comes from the device or the block and is used as a count
// or an index is bounded where it is used: presets to 4, points to 64,
// biquad sections to 24, channels to 64, the current preset to 0..3.

#include "protocol/mdi_frame.h"
#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnsm.h"

#include <algorithm>
#include <cstdint>

namespace vnp_dsp {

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

constexpr int16_t NO_SUB = -1;

constexpr int32_t HEADUNIT_BITS = (1 << VNP_DSP_HEADUNIT_CONTROLS) - 1;

// Step outcomes besides a state index.
constexpr int32_t STAY = -1;
constexpr int32_t NEXT = -2;

// The working block of both machines.
struct DspJobData
{
    int32_t channel;    // output channel being processed, 0..63
    int32_t page;       // preset being processed
    uint8_t irPage;     // read: impulse-response half counter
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
        return presets() ? std::min<int32_t>(s->presetCount, VNP_DSP_MAX_PRESETS) : 1;
    }
    // Feature records carry a preset byte only with presets, from version 209.
    bool featurePaged() const { return presets() && v() >= 209; }
    int32_t currentPreset() const { return std::min<int32_t>(s->currentPreset, VNP_DSP_MAX_PRESETS - 1); }
    int32_t channelCount() const { return std::min<int32_t>(s->channelCount, VNP_DSP_MAX_CHANNELS); }
    VnpDspChannel &block() const { return s->channels[d->channel][d->page]; }
};

bool gather(VnsmMachine *m, Ctx *c);

// Lowest set bit of mask at or above from, or -1.
inline int32_t bitFrom(uint64_t mask, int32_t from, int32_t limit)
{
    for (int32_t bit = std::max(from, 0); bit < limit; ++bit) {
        if (mask >> bit & 1) {
            return bit;
        }
    }
    return -1;
}

inline MdiMessage *replyOf(uint32_t event, void *ptr)
{
    return event == VNP_EV_MDI_MESSAGE ? static_cast<MdiMessage *>(ptr) : nullptr;
}

inline bool isError(const MdiMessage *message)
{
    return message->command == MDI_CMD_ERROR;
}

// What every exchange settles alike once its own entering and leaving are
// handled: a time-out, an event that carries no reply (stay) and the device's
// error reply. Returns the reply to read on, or null with *outcome set.
inline MdiMessage *replyToRead(uint32_t event, void *ptr, int32_t onTimeout, int32_t onError,
                               int32_t *outcome)
{
    *outcome = STAY;
    if (event == VNSM_EV_STATE_TIMEOUT) {
        *outcome = onTimeout;
        return nullptr;
    }
    MdiMessage *message = replyOf(event, ptr);
    if (message && isError(message)) {
        *outcome = onError;
        return nullptr;
    }
    return message;
}

// A reply with the command and, unless NO_SUB, the sub-command byte first;
// the read position is left after it.
bool matches(MdiMessage *message, uint16_t command, int16_t sub);

inline int32_t resolve(const VnsmMachine *m, int32_t outcome)
{
    return outcome == NEXT ? m->current + 1 : outcome;
}

// The head-unit controls, the lowest pending one after the other: a request
// names the control and carries its value, and the reply names the control
// again (and, for a read, carries the device's value). The state each
// ending leads to is the job's own.
struct HeadunitExchange
{
    uint16_t command;
    bool readsValue;
    int32_t done;       // part not asked for, nothing pending, all answered
    int32_t onTimeout;  // a state
    int32_t onError;    // the device's error reply
    int32_t onBadReply; // a reply for another control, or one cut short
};

int32_t runHeadunitStep(const Ctx &c, const HeadunitExchange &exchange, uint32_t event, void *ptr);

// The state between the per-channel part and the features: on to the next row.
int32_t onFeatureStart(VnsmMachine *m, uint32_t event, int32_t, void *);
// Complete and Error: finish the job with the state's parameter.
int32_t onFinal(VnsmMachine *m, uint32_t event, int32_t arg, void *);

} // namespace vnp_dsp

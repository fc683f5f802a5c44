// Speaker mapping, enabled speakers, routing and levels of the tune.

#include "model/dsp_model.h"

#include "model/dsp_model_p.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace vndsp::model {

namespace {

bool hasModel(DspModel::SpeakerType type)
{
    return type >= DspModel::FrontLeftTweeter && type <= DspModel::RearRightMidwoofer;
}

// Outputs outside 0 .. 63 read and write output 0.
size_t outputIndex(int output)
{
    return output >= 0 && output < DspModel::ChannelCount ? static_cast<size_t>(output) : 0;
}

// Inputs outside 1 .. 64 read and write input 1.
size_t inputIndex(int input)
{
    return input >= 1 && input <= DspModel::InputCount ? static_cast<size_t>(input) : 1;
}

std::atomic<DspModel::ProductOutputs> g_productOutputs = nullptr;

struct PointSnapshot
{
    double frequency;
    double magnitude;
    double qLeft;
    double qRight;
    EqualizerPointModel::PointType type;
};

// What goes with a speaker when it moves, said once for every move:
// - Its own settings (gain, phase, pass-through, mute, limit, delays,
//   equalizer, crossover) live in its speaker models: they go with it on
//   every move, and the output it leaves goes back to its reset state.
// - Its input routing (the mask of the output it leaves) goes with it on a
//   step (stepSpeaker); a choice from the list (mapSpeaker) leaves it behind,
//   cleared with the output.
// - Onto an output another speaker holds (mapSpeaker only), it takes that
//   output's channel settings (ChannelSnapshot) and routing over.

// What a channel hands over to the speaker newly mapped to it: everything of
// the channel except the crossover, which belongs to the speaker position.
struct ChannelSnapshot
{
    double gainDb;
    bool invertPhase;
    bool directPassThrough;
    bool mute;
    double limitDbfs;
    double timeAlignDistance;
    double timeAlignDelay;
    bool timeAlignIndividual;
    std::vector<PointSnapshot> points;
};

ChannelSnapshot takeSnapshot(const SpeakerModel *speaker)
{
    ChannelSnapshot s{speaker->gainDb(),         speaker->invertPhase(),         speaker->directPassThrough(),
                      speaker->mute(),           speaker->limitDbfs(),           speaker->timeAlignDistance(),
                      speaker->timeAlignDelay(), speaker->timeAlignIndividual(), {}};
    for (const SharedPoint &shared : speaker->equalizer()->points()) {
        if (const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get()))
            s.points.push_back({point->frequency(), point->magnitude(), point->qLeft(), point->qRight(),
                                point->pointType()});
    }
    return s;
}

void applySnapshot(SpeakerModel *speaker, const ChannelSnapshot &s)
{
    speaker->setGainDb(s.gainDb);
    speaker->setInvertPhase(s.invertPhase);
    speaker->setDirectPassThrough(s.directPassThrough);
    speaker->setMute(s.mute);
    speaker->setLimitDbfs(s.limitDbfs);
    speaker->setTimeAlignDistance(s.timeAlignDistance);
    speaker->setTimeAlignDelay(s.timeAlignDelay);
    speaker->setTimeAlignIndividual(s.timeAlignIndividual);
    for (const PointSnapshot &point : s.points)
        speaker->addEqualizerPoint(point.frequency, point.magnitude, point.qLeft, point.qRight, point.type);
}

} // namespace

SpeakerModel *DspModel::speakerIn(SpeakerType type, int profileIndex) const
{
    if (profileIndex < 0 || profileIndex >= ProfileCount)
        return nullptr;
    return d()->lockedValue(d()->speakerMaps[static_cast<size_t>(profileIndex)], type);
}

DspModel::SpeakerType DspModel::channelSpeaker(int channel) const
{
    const DspModelPrivate *p = d();
    std::lock_guard guard(*p);
    const auto it = p->channelToType.find(channel);
    return it == p->channelToType.end() ? NoSpeaker : it->second;
}

int DspModel::speakerChannel(SpeakerType type) const
{
    const DspModelPrivate *p = d();
    std::lock_guard guard(*p);
    const auto it = p->typeToChannel.find(type);
    return it == p->typeToChannel.end() ? -1 : it->second;
}

std::vector<int> DspModel::mappedChannels() const
{
    return d()->lockedKeys(d()->channelToType);
}

std::vector<DspModel::SpeakerType> DspModel::mappedSpeakers() const
{
    return d()->lockedKeys(d()->typeToChannel);
}

int DspModel::outputCount() const
{
    const int device = d()->deviceOutputs;
    if (device >= 0)
        return std::min(device, ChannelCount);
    const ProductOutputs lookup = g_productOutputs;
    const int product = lookup && d()->product != 0 ? lookup(d()->product) : -1;
    return product >= 0 ? std::min(product, ChannelCount) : ChannelCount;
}

void DspModel::setDeviceOutputs(int count)
{
    d()->deviceOutputs = count < 0 ? -1 : std::min(count, ChannelCount);
}

bool DspModel::hasDevice() const
{
    return d()->deviceOutputs >= 0;
}

uint16_t DspModel::deviceProduct() const
{
    return hasDevice() ? d()->product : 0;
}

void DspModel::setProductOutputs(ProductOutputs lookup)
{
    g_productOutputs = lookup;
}

bool DspModel::mapSpeaker(SpeakerType type, int channel, bool notify)
{
    return placeSpeaker(type, channel, notify, false);
}

bool DspModel::stepSpeaker(SpeakerType type, int channel, bool notify)
{
    const SpeakerType holder = channelSpeaker(channel);
    if (holder != NoSpeaker && holder != type)
        return false;
    return placeSpeaker(type, channel, notify, true);
}

bool DspModel::placeSpeaker(SpeakerType type, int channel, bool notify, bool step)
{
    DspModelPrivate *p = d();
    // Refused before anything changes: a channel out of range would later be
    // used as an index by every reader of the mapping, and a channel the
    // device lacks would be shown but never reach it.
    if (channel < 0 || channel >= outputCount() || !hasModel(type))
        return false;

    // A mapped speaker is enabled through its mapping.
    p->enabledBits &= ~speakerBit(type).toInt();

    uint64_t handedMask = 0;
    std::vector<std::optional<ChannelSnapshot>> snapshots;
    if (d()->lockedContains(p->channelToType, channel)) {
        const SpeakerType previous = channelSpeaker(channel);
        if (previous == type)
            return true;
        handedMask = p->inputMasks[outputIndex(channel)];
        for (int profile = 0; profile < p->profileMax; ++profile) {
            const SpeakerModel *speaker = speakerIn(previous, profile);
            snapshots.push_back(speaker ? std::optional(takeSnapshot(speaker)) : std::nullopt);
        }
        unmapSpeaker(previous, false);
    }
    // A speaker moved from another output stays what it was: the current
    // speaker (the page the user works on stays on it) with its own gain,
    // mute and crossover, not the reset state of a speaker taken out of use.
    // Only the output it leaves goes back to its reset state.
    const bool moved = speakerChannel(type) != -1;
    // The routing goes along on a step only (see "What goes with a speaker").
    const bool carryRouting = moved && step;
    uint64_t routing = 0;
    if (moved) {
        const int left = speakerChannel(type);
        p->lockedErase(p->channelToType, left);
        p->lockedErase(p->typeToChannel, type);
        uint64_t &leftMask = p->inputMasks[outputIndex(left)];
        routing = leftMask;
        if (leftMask != 0) {
            leftMask = 0;
            p->syncFlags |= GlobalSyncInputMasks;
        }
        std::lock_guard guard(*p);
        p->unmappedChannels.insert(left);
    }

    p->lockedInsert(p->channelToType, channel, type);
    p->lockedInsert(p->typeToChannel, type, channel);
    p->modified = true;
    p->syncFlags |= GlobalSyncMapping;

    for (int profile = 0; profile < p->profileMax; ++profile) {
        if (SpeakerModel *speaker = speakerIn(type, profile))
            speaker->syncAll();
    }
    for (int profile = 0; profile < p->profileMax && profile < static_cast<int>(snapshots.size());
         ++profile) {
        SpeakerModel *speaker = speakerIn(type, profile);
        if (speaker && snapshots[static_cast<size_t>(profile)]) {
            // The channel's points replace the moved speaker's own.
            if (moved)
                speaker->equalizer()->reset(true);
            applySnapshot(speaker, *snapshots[static_cast<size_t>(profile)]);
        }
    }

    uint64_t &mask = p->inputMasks[static_cast<size_t>(channel)];
    if (carryRouting && routing != mask) {
        mask = routing;
        p->syncFlags |= GlobalSyncInputMasks;
        if (notify)
            announce(UpdateGlobal, GlobalSyncInputMasks, -1);
    } else if (handedMask != 0 && handedMask != mask) {
        mask = handedMask;
        if (notify) {
            p->syncFlags |= GlobalSyncInputMasks;
            p->modified = true;
            announce(UpdateGlobal, GlobalSyncInputMasks, -1);
        }
    }

    if (notify) {
        emit speakerMappingChanged(type);
        emit speakerEnabled(type);
    }
    announce(UpdateGlobal, GlobalSyncMapping, -1);
    return true;
}

void DspModel::unmapSpeaker(SpeakerType type, bool notify)
{
    DspModelPrivate *p = d();
    const int channel = speakerChannel(type);
    if (channel == -1)
        return;
    p->lockedErase(p->channelToType, channel);
    p->lockedErase(p->typeToChannel, type);
    // An unmapped speaker stays current: the page the user works on stays
    // on it, reads "No Mapping" and maps it again with its next choice.
    p->modified = true;

    uint64_t &mask = p->inputMasks[outputIndex(channel)];
    if (mask != 0) {
        mask = 0;
        if (notify) {
            p->syncFlags |= GlobalSyncInputMasks;
            p->modified = true;
            announce(UpdateGlobal, GlobalSyncInputMasks, -1);
        }
    }

    for (int profile = 0; profile < p->profileMax; ++profile) {
        if (SpeakerModel *speaker = speakerIn(type, profile)) {
            speaker->syncAll();
            speaker->reset(true);
        }
    }

    {
        std::lock_guard guard(*p);
        p->unmappedChannels.insert(channel);
    }

    if (notify) {
        emit speakerMappingChanged(type);
        emit speakerDisabled(type);
        announce(UpdateGlobal, GlobalSyncMapping, -1);
    }
}

void DspModel::unmapAll(bool notify)
{
    DspModelPrivate *p = d();
    for (SpeakerType type : mappedSpeakers())
        unmapSpeaker(type, notify);
    p->lockedClear(p->typeToChannel);
    p->lockedClear(p->channelToType);
    if (notify)
        emit unloaded();
}

std::vector<int> DspModel::unmappedChannels() const
{
    const DspModelPrivate *p = d();
    std::lock_guard guard(*p);
    return {p->unmappedChannels.begin(), p->unmappedChannels.end()};
}

void DspModel::clearUnmappedChannels()
{
    d()->lockedClear(d()->unmappedChannels);
}

void DspModel::enableSpeaker(SpeakerType type)
{
    DspModelPrivate *p = d();
    const uint32_t bit = speakerBit(type).toInt();
    if (!hasModel(type) || (p->enabledBits & bit))
        return;
    p->enabledBits |= bit;
    p->modified = true;
    emit speakerEnabled(type);
}

void DspModel::disableSpeaker(SpeakerType type)
{
    DspModelPrivate *p = d();
    const uint32_t bit = speakerBit(type).toInt();
    if (!hasModel(type) || !(p->enabledBits & bit))
        return;
    p->enabledBits &= ~bit;
    p->modified = true;
    pairSpeaker(type, false);
    emit speakerDisabled(type);
}

DspModel::SpeakerMask DspModel::enabledSpeakers() const
{
    uint32_t bits = d()->enabledBits;
    for (SpeakerType type : mappedSpeakers())
        bits |= speakerBit(type).toInt();
    return SpeakerMask::fromInt(bits);
}

DspModel::SpeakerMask DspModel::enabledSpeakerBits() const
{
    return SpeakerMask::fromInt(d()->enabledBits);
}

std::vector<SpeakerModel *> DspModel::enabledSpeakerModelsIn(int profileIndex) const
{
    if (profileIndex < 0 || profileIndex >= ProfileCount)
        return {};
    const SpeakerMask enabled = enabledSpeakers();
    // Keyed by channel + 1: unmapped speakers share key 0, where the last
    // (highest) type stays.
    std::map<int, SpeakerModel *> byChannel;
    for (SpeakerModel *speaker : lockedValuesOf(profileIndex)) {
        const SpeakerType type = speaker->speakerType();
        if (enabled & speakerBit(type))
            byChannel[speakerChannel(type) + 1] = speaker;
    }
    std::vector<SpeakerModel *> ordered;
    ordered.reserve(byChannel.size());
    for (const auto &entry : byChannel)
        ordered.push_back(entry.second);
    return ordered;
}

std::vector<SpeakerModel *> DspModel::enabledSpeakerModels(int profile) const
{
    return enabledSpeakerModelsIn(resolveProfile(profile));
}

bool DspModel::isPairEnabled(const SpeakerModel *speaker) const
{
    if (!speaker)
        speaker = currentSpeaker();
    if (!speaker)
        return false;
    const SpeakerType type = speaker->speakerType();
    const SpeakerType partner = pairType(type);
    if (partner == NoSpeaker)
        return false;
    const SpeakerMask enabled = enabledSpeakers();
    return (enabled & speakerBit(type)) && (enabled & speakerBit(partner));
}

SpeakerModel *DspModel::pairSpeaker(SpeakerType type, bool keepLinks)
{
    SpeakerModel *partner = speaker(pairType(type), -1);
    if (partner && !keepLinks && type == d()->currentSpeakerType) {
        if (SpeakerModel *current = currentSpeaker())
            current->setXOverLink(nullptr);
        partner->setXOverLink(nullptr);
    }
    return partner;
}

void DspModel::linkMappedPairs(int profileIndex)
{
    if (!modelOption(OptionAutoLink))
        return;
    for (SpeakerType type : mappedSpeakers()) {
        const SpeakerType partnerType = pairType(type);
        // Each pair once, from its lower member.
        if (partnerType == NoSpeaker || partnerType < type || speakerChannel(partnerType) == -1)
            continue;
        SpeakerModel *speaker = speakerIn(type, profileIndex);
        SpeakerModel *partner = speakerIn(partnerType, profileIndex);
        if (speaker && partner)
            speaker->linkResetPair(partner);
    }
}

void DspModel::setLink(int kind, bool link, SpeakerModel *speakerModel, int profile)
{
    if (!speakerModel)
        return;
    SpeakerModel *partner = link ? speaker(pairType(speakerModel->speakerType()), profile) : nullptr;
    switch (kind) {
    case 0:
        speakerModel->setXOverLink(partner);
        emit speakerModel->xOverLinkChanged(speakerModel->xOverLink());
        break;
    case 1:
        speakerModel->setEqLink(partner, true);
        emit speakerModel->eqLinkChanged(speakerModel->eqLink());
        break;
    default:
        break;
    }
}

int DspModel::inputCount() const
{
    return InputCount;
}

uint64_t DspModel::inputMask(int output) const
{
    return d()->inputMasks[outputIndex(output)];
}

void DspModel::setInputMask(int output, uint64_t mask, bool notify)
{
    DspModelPrivate *p = d();
    uint64_t &stored = p->inputMasks[outputIndex(output)];
    if (stored == mask)
        return;
    stored = mask;
    // Without notify (a device read) the mask is only stored.
    if (!notify)
        return;
    p->syncFlags |= GlobalSyncInputMasks;
    p->modified = true;
    announce(UpdateGlobal, GlobalSyncInputMasks, -1);
}

double DspModel::inputGain(int input, int profile) const
{
    return d()->inputGains[inputIndex(input)][static_cast<size_t>(resolveProfile(profile))];
}

void DspModel::setInputGain(int input, double gainDb, int profile)
{
    DspModelPrivate *p = d();
    // A value that is not a number cannot be clamped into the device's range.
    if (std::isnan(gainDb))
        return;
    const double clamped = std::clamp(gainDb, MinInputGainDb, MaxInputGainDb);
    const int target = resolveProfile(profile);
    double &stored = p->inputGains[inputIndex(input)][static_cast<size_t>(target)];
    if (stored == clamped)
        return;
    stored = clamped;
    p->modified = true;
    // The mark carries its preset: the write goes to the preset edited, not
    // to the one current when it is written.
    p->syncFlags |= GlobalSyncInputGains | (static_cast<uint32_t>(GlobalSyncProfile0) << target);
    announce(UpdateGlobal, GlobalSyncInputGains, -1);
}

float DspModel::monoDelay(int profile) const
{
    return d()->monoDelays[static_cast<size_t>(resolveProfile(profile))];
}

void DspModel::setMonoDelay(float delayMs, int profile)
{
    DspModelPrivate *p = d();
    if (std::isnan(delayMs))
        return;
    const float clamped = std::clamp(delayMs, 0.0f, MaxMonoDelayMs);
    const int target = resolveProfile(profile);
    float &stored = p->monoDelays[static_cast<size_t>(target)];
    if (sameFuzzyWithOffset(stored, clamped))
        return;
    stored = clamped;
    p->modified = true;
    p->syncFlags |= GlobalSyncMonoDelay | (static_cast<uint32_t>(GlobalSyncProfile0) << target);
    announce(UpdateGlobal, GlobalSyncMonoDelay, -1);
}

void DspModel::muteAllSpeakers(bool mute, int profile)
{
    for (SpeakerType type : mappedSpeakers()) {
        if (SpeakerModel *s = speaker(type, profile))
            s->setMute(mute);
    }
}

bool DspModel::allSpeakersMuted(int profile) const
{
    const std::vector<SpeakerType> mapped = mappedSpeakers();
    if (mapped.empty())
        return false;
    return std::all_of(mapped.begin(), mapped.end(), [&](SpeakerType type) {
        const SpeakerModel *s = speaker(type, profile);
        return !s || s->mute();
    });
}

} // namespace vndsp::model

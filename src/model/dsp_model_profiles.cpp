// Operations on whole profiles and on many speakers at once.

#include "model/dsp_model.h"

#include "base/debug_trace.h"
#include "model/dsp_model_p.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"

#include <QStringList>

#include <functional>
#include <vector>

namespace vndsp::model {

namespace {

// The pending bits that make the connection rewrite a whole profile with its
// input gains and mono delay.
uint32_t profileBits(int profile)
{
    return DspModel::GlobalSyncInputGains | DspModel::GlobalSyncMonoDelay |
           (static_cast<uint32_t>(DspModel::GlobalSyncProfile0) << profile);
}

} // namespace

void DspModel::resetProfile(int profile)
{
    DspModelPrivate *p = d();
    const int target = resolveProfile(profile);
    const auto index = static_cast<size_t>(target);
    // The sub-models announce on this object: blocking it keeps their
    // notifications from reaching the connection one by one.
    const bool wasBlocked = blockSignals(true);
    // The resets store silently and leave little pending; everything is
    // marked so that the device gets the cleared profile, not just its curves.
    p->masters[index]->reset(true);
    p->masters[index]->syncAll();
    for (SpeakerModel *speaker : lockedValuesOf(target)) {
        speaker->reset(true);
        speaker->syncAll();
    }
    linkMappedPairs(target);
    p->monoDelays[index] = 0.0f;
    for (auto &row : p->inputGains)
        row[index] = 0.0;
    p->modified = true;
    const uint32_t bits = profileBits(target);
    p->syncFlags |= bits;
    blockSignals(wasBlocked);
    if (updatesEnabled())
        emit modelUpdated(UpdateGlobal, static_cast<int>(bits), target);
    emit loaded();
}

void DspModel::copyProfile(int destination, int source)
{
    DspModelPrivate *p = d();
    const int from = resolveProfile(source);
    const int to = resolveProfile(destination);
    if (from == to) {
        emit loaded();
        return;
    }
    const auto fromIndex = static_cast<size_t>(from);
    const auto toIndex = static_cast<size_t>(to);
    const bool wasBlocked = blockSignals(true);

    p->masters[toIndex]->copyFrom(p->masters[fromIndex]);
    p->upmixes[toIndex]->copyFrom(p->upmixes[fromIndex]);
    p->timeAligns[toIndex]->copyFrom(p->timeAligns[fromIndex]);

    for (SpeakerModel *speaker : lockedValuesOf(to)) {
        if (speaker->xOverLink())
            speaker->setXOverLink(nullptr);
        if (speaker->eqLink())
            speaker->setEqLink(nullptr, true);
    }
    // Both maps hold every type, in ascending order.
    const std::vector<SpeakerModel *> sources = lockedValuesOf(from);
    for (SpeakerModel *sourceSpeaker : sources) {
        if (SpeakerModel *target = speakerIn(sourceSpeaker->speakerType(), to))
            target->copyFrom(sourceSpeaker);
    }
    // Links point at the destination profile's partners, never back into the
    // source profile.
    for (SpeakerModel *sourceSpeaker : sources) {
        SpeakerModel *target = speakerIn(sourceSpeaker->speakerType(), to);
        if (!target)
            continue;
        if (const SpeakerModel *partner = sourceSpeaker->xOverLink(); partner && !target->xOverLink()) {
            if (SpeakerModel *own = speakerIn(partner->speakerType(), to))
                target->setXOverLink(own);
        }
        if (const SpeakerModel *partner = sourceSpeaker->eqLink(); partner && !target->eqLink()) {
            if (SpeakerModel *own = speakerIn(partner->speakerType(), to))
                target->setEqLink(own, true);
        }
    }

    p->monoDelays[toIndex] = p->monoDelays[fromIndex];
    for (auto &row : p->inputGains)
        row[toIndex] = row[fromIndex];
    p->modified = true;
    const uint32_t bits = profileBits(to);
    p->syncFlags |= bits;
    blockSignals(wasBlocked);
    if (updatesEnabled())
        emit modelUpdated(UpdateGlobal, static_cast<int>(bits), to);
    emit loaded();
}

void DspModel::copyEqualizer(SpeakerType from, SpeakerType to)
{
    const int current = profile();
    MasterModel *currentMaster = master(current);
    SpeakerModel *sourceSpeaker = nullptr;
    const EqualizerPointListModel *list = currentMaster->equalizer();
    if (from != NoSpeaker) {
        sourceSpeaker = speakerIn(from, current);
        if (!sourceSpeaker) {
            debugTrace(nullptr, "No speaker to copy from");
            return;
        }
        list = sourceSpeaker->equalizer();
    }

    // The lists the copy reaches; the master onto itself copies nothing.
    std::vector<std::function<void()>> copies;
    std::vector<const EqualizerPointListModel *> targets;
    if ((to == NoSpeaker || to == MaxSpeaker) && sourceSpeaker) {
        targets.push_back(currentMaster->equalizer());
        copies.emplace_back([currentMaster, list] { currentMaster->copyEqualizerFrom(list); });
    }
    const auto addSpeaker = [&](SpeakerModel *speaker) {
        targets.push_back(speaker->equalizer());
        // A linked partner takes the copy too: it must hold it as well.
        if (const SpeakerModel *partner = speaker->eqLink())
            targets.push_back(partner->equalizer());
        copies.emplace_back([speaker, list] { speaker->copyEqualizerFrom(list); });
    };
    if (to == MaxSpeaker) {
        const SpeakerMask enabled = enabledSpeakers();
        for (SpeakerModel *speaker : lockedValuesOf(current)) {
            if (speaker != sourceSpeaker && (enabled & speakerBit(speaker->speakerType())))
                addSpeaker(speaker);
        }
    } else if (to != NoSpeaker) {
        if (SpeakerModel *target = speakerIn(to, current))
            addSpeaker(target);
    }

    // Decided whole before any list changes: a copy that would leave points
    // out anywhere copies nothing.
    const std::vector<SharedPoint> points = list->points();
    QStringList refusals;
    for (const EqualizerPointListModel *target : targets) {
        QString why;
        if (!target->takesWhole(points, &why))
            refusals << why;
    }
    if (!refusals.isEmpty()) {
        emit equalizerRefused(QStringLiteral("Nothing was copied. ") + refusals.join(QLatin1Char('\n')));
        return;
    }
    for (const std::function<void()> &copy : copies)
        copy();
}

void DspModel::clearFilterTypes()
{
    for (int profile = 0; profile < d()->profileMax; ++profile) {
        for (SpeakerModel *speaker : lockedValuesOf(profile))
            speaker->setFilterType(SpeakerModel::NoFilter);
    }
}

} // namespace vndsp::model

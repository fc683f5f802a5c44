// A speaker's identity, its channel settings and time alignment, and its
// copy, reset and pending sync set.

#include "model/speaker_model.h"

#include "model/speaker_model_p.h"

#include <QMetaType>

#include <mutex>

namespace vndsp::model {

namespace {

// All fourteen sync bits.
constexpr uint32_t AllSyncBits = 0x3FFF;
// Slope in dB per octave that reset gives both corners: 24 is four steps of SlopeStep, so a fourth
// order.
constexpr int DefaultSlope = 24;

} // namespace

// The identity fields are filled before reset(true) runs, because reset reads the speaker type to
// choose the crossover corners and the surround delay. The list's mode and owner and the
// datapoints connection are in place by then too, so a list curve computed during the reset
// already reaches onDatapointsChanged.
SpeakerModel::SpeakerModel(const std::string &key, const std::string &name, DspModel::SpeakerType type,
                           int profile, QObject *parent)
    : AbstractModel(std::make_unique<SpeakerModelPrivate>(), parent)
{
    // Registered by name so that Qt can carry the type in queued signal connections.
    qRegisterMetaType<FilterType>("FilterType");
    SpeakerModelPrivate *p = d();
    p->owner = this;
    p->key = key;
    p->name = name;
    p->speakerType = type;
    p->profile = profile;
    p->equalizer.setListMode(DspModel::instance()->modelOption(DspModel::OptionBiquadEq)
                                 ? EqualizerPointListModel::DeviceBiquadList
                                 : EqualizerPointListModel::SpeakerList);
    p->equalizer.setOwner(this);
    // Direct: the list curve may be computed on the generator thread.
    connect(&p->equalizer, &EqualizerPointListModel::datapointsChanged, this,
            &SpeakerModel::onDatapointsChanged, Qt::DirectConnection);
    reset(true);
}

SpeakerModel::~SpeakerModel() = default;

SpeakerModelPrivate *SpeakerModel::d() const
{
    // The cast holds because the constructor hands the base a SpeakerModelPrivate.
    return static_cast<SpeakerModelPrivate *>(privatePart());
}

void SpeakerModel::onDatapointsChanged()
{
    SpeakerModelPrivate *p = d();
    // fetch_or returns the set as it was before the OR, so the two bits are ORed in once more to
    // announce the new set. With SyncGainDb (4) pending, 4 + 4096 + 8192 = 12292 is both stored
    // and announced. The atomic step keeps a bit that another thread sets at the same moment.
    const uint32_t pending = p->pending.fetch_or(SyncIirBiquad | SyncEq) | SyncIirBiquad | SyncEq;
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
}

// Steps 3 and 4 of the setter rule: OR the property's bit and set modified.
void SpeakerModel::mark(uint32_t bit)
{
    // Bits pile up until takeSync or syncReset clears them, so several edits of one property
    // before a device write leave a single bit.
    d()->pending |= bit;
    d()->modified = true;
}

// Step 6: announce the property's bit, or for a few properties the whole
// pending set.
void SpeakerModel::announceChange(uint32_t bit, bool wholeSet)
{
    const SpeakerModelPrivate *p = d();
    // With gain (4) already pending, a limit change (512) announced as the whole set sends 516,
    // while a mute change announced alone sends just 16.
    announce(UpdateSpeaker, static_cast<int>(wholeSet ? p->pending.load() : bit), p->profile, p->speakerType);
}

// ---- identity ----

std::string SpeakerModel::key() const
{
    return d()->key;
}

// Shortens by the count of spaces: none returns the name whole, one cuts the first word to its
// initial ("Center Tweeter" gives "C Tweeter"), and two or more join the initials of the first two
// words and keep the rest unchanged.
std::string SpeakerModel::name(bool abbreviated) const
{
    const std::string &full = d()->name;
    if (!abbreviated)
        return full;
    const size_t first = full.find(' ');
    if (first == std::string::npos)
        return full;
    const size_t second = full.find(' ', first + 1);
    if (second == std::string::npos)
        return full.substr(0, 1) + ' ' + full.substr(first + 1);
    return full.substr(0, 1) + full.substr(first + 1, 1) + ' ' + full.substr(second + 1);
}

DspModel::SpeakerType SpeakerModel::speakerType() const
{
    return d()->speakerType;
}

int SpeakerModel::profile() const
{
    return d()->profile;
}

DspModel::SpeakerClass SpeakerModel::speakerClass() const
{
    return DspModel::speakerClass(d()->speakerType);
}

DspModel::SpeakerLocation SpeakerModel::speakerLocation() const
{
    return DspModel::speakerLocation(d()->speakerType);
}

EqualizerPointListModel *SpeakerModel::equalizer() const
{
    return &d()->equalizer;
}

// ---- channel settings ----

double SpeakerModel::gainDb() const
{
    return d()->gainDb;
}

void SpeakerModel::setGainDb(double gainDb)
{
    SpeakerModelPrivate *p = d();
    // A value that compares equal to the held one leaves no bit, no modified flag and no signal.
    // This also ends the loop when a control answers gainDbChanged by setting the same value
    // again.
    if (sameFuzzyWithOffset(p->gainDb, gainDb))
        return;
    mark(SyncGainDb);
    // Stored before the signal, so that a slot reading gainDb() gets the new value.
    p->gainDb = gainDb;
    emit gainDbChanged(gainDb);
    announceChange(SyncGainDb, false);
}

double SpeakerModel::limitDbfs() const
{
    return d()->limitDbfs;
}

void SpeakerModel::setLimitDbfs(double limitDbfs)
{
    SpeakerModelPrivate *p = d();
    if (sameFuzzyWithOffset(p->limitDbfs, limitDbfs))
        return;
    mark(SyncLimitDbfs);
    p->limitDbfs = limitDbfs;
    emit limitDbfsChanged(limitDbfs);
    announceChange(SyncLimitDbfs, true);
}

bool SpeakerModel::mute() const
{
    return d()->mute;
}

void SpeakerModel::setMute(bool mute)
{
    SpeakerModelPrivate *p = d();
    if (p->mute == mute)
        return;
    mark(SyncMute);
    p->mute = mute;
    emit muteChanged(mute);
    announceChange(SyncMute, false);
}

bool SpeakerModel::directPassThrough() const
{
    return d()->directPassThrough;
}

void SpeakerModel::setDirectPassThrough(bool passThrough)
{
    SpeakerModelPrivate *p = d();
    if (p->directPassThrough == passThrough)
        return;
    // Pass-through, phase and individual time alignment share this one bit, so it cannot tell
    // which of the three changed.
    mark(SyncChannelOptions);
    p->directPassThrough = passThrough;
    emit directPassThroughChanged(passThrough);
    announceChange(SyncChannelOptions, false);
}

bool SpeakerModel::invertPhase() const
{
    return d()->invertPhase;
}

void SpeakerModel::setInvertPhase(bool invert)
{
    SpeakerModelPrivate *p = d();
    if (p->invertPhase == invert)
        return;
    mark(SyncChannelOptions);
    p->invertPhase = invert;
    // Phase has no change signal of its own; listeners learn of it from the UpdateSpeaker
    // announcement alone.
    announceChange(SyncChannelOptions, false);
}

bool SpeakerModel::bypassEq() const
{
    return d()->bypassEq;
}

void SpeakerModel::setBypassEq(bool bypass)
{
    SpeakerModelPrivate *p = d();
    if (p->bypassEq == bypass)
        return;
    // Stored before the update is requested, since the curve computed for that request depends on
    // the flag. It is atomic because that may happen on the generator thread.
    p->bypassEq = bypass;
    p->modified = true;
    // The flag reaches the device through the total curve, which leaves the
    // EQ out while it is set; the new list curve marks the EQ bits.
    p->equalizer.requestUpdate(false, false, true);
    emit bypassEqChanged(bypass);
}

int SpeakerModel::testTone() const
{
    return d()->testTone;
}

void SpeakerModel::setTestTone(int tone)
{
    SpeakerModelPrivate *p = d();
    if (p->testTone == tone)
        return;
    mark(SyncTestTone);
    p->testTone = tone;
    announceChange(SyncTestTone, false);
}

uint8_t SpeakerModel::testToneAux() const
{
    return d()->testToneAux;
}

SpeakerModel::MixOption SpeakerModel::mixOption() const
{
    return d()->mixOption;
}

void SpeakerModel::setMixOption(MixOption option)
{
    SpeakerModelPrivate *p = d();
    if (p->mixOption == option)
        return;
    mark(SyncMixOption);
    p->mixOption = option;
    emit mixOptionChanged(option);
    announceChange(SyncMixOption, true);
}

// ---- time alignment ----

double SpeakerModel::timeAlignDistance() const
{
    return d()->timeAlignDistance;
}

void SpeakerModel::setTimeAlignDistance(double distance)
{
    SpeakerModelPrivate *p = d();
    if (sameFuzzyWithOffset(p->timeAlignDistance, distance))
        return;
    // The distance itself never reaches the device; the delay does.
    p->timeAlignDistance = distance;
    // Set directly rather than through mark(), which would also need a sync bit, and the distance
    // has none.
    p->modified = true;
    emit timeAlignDistanceChanged(distance);
}

double SpeakerModel::timeAlignDelay() const
{
    return d()->timeAlignDelay;
}

void SpeakerModel::setTimeAlignDelay(double delayMs)
{
    SpeakerModelPrivate *p = d();
    if (sameFuzzyWithOffset(p->timeAlignDelay, delayMs))
        return;
    mark(SyncTime);
    p->timeAlignDelay = delayMs;
    emit timeAlignDelayChanged(delayMs);
    announceChange(SyncTime, false);
}

bool SpeakerModel::timeAlignIndividual() const
{
    return d()->timeAlignIndividual;
}

void SpeakerModel::setTimeAlignIndividual(bool individual)
{
    SpeakerModelPrivate *p = d();
    if (p->timeAlignIndividual == individual)
        return;
    mark(SyncChannelOptions);
    p->timeAlignIndividual = individual;
    announceChange(SyncChannelOptions, false);
}

// ---- copy, reset, sync ----

void SpeakerModel::copyFrom(const SpeakerModel *other)
{
    if (!other)
        return;
    SpeakerModelPrivate *p = d();
    const SpeakerModelPrivate *o = other->d();
    // Fields are written directly instead of through the setters, which avoids a signal and an
    // announcement for each one; a single announcement at the end covers them.
    p->gainDb = o->gainDb;
    p->invertPhase = o->invertPhase;
    p->directPassThrough = o->directPassThrough;
    // An atomic cannot be assigned from another atomic, hence the explicit load.
    p->bypassEq = o->bypassEq.load();
    p->mute = o->mute;
    p->limitDbfs = o->limitDbfs;
    p->testTone = o->testTone;
    p->testToneAux = o->testToneAux;

    // The crossover first: the sections it leaves free decide how many
    // points the list takes, and the source's left room for all of its own.
    const CrossoverSettings source = other->crossoverSettings();
    {
        // The source's settings were copied under its own lock, already released, so the two
        // speakers' locks are never nested here. Holding this one across all six fields keeps
        // crossoverSettings() from returning a mix of old and new.
        std::lock_guard guard(p->settings);
        p->filterType = source.filterType;
        p->filterDesign = source.filterDesign;
        p->loP = source.loP;
        p->hiP = source.hiP;
        p->loPSlope = static_cast<uint16_t>(source.loPSlope);
        p->hiPSlope = static_cast<uint16_t>(source.hiPSlope);
    }
    // Asked for after the guard is gone, because the curve generator takes the same lock to read
    // the settings.
    requestCrossover(true, false);

    p->equalizer.copyFrom(&o->equalizer);

    p->timeAlignDistance = o->timeAlignDistance;
    p->timeAlignDelay = o->timeAlignDelay;
    p->timeAlignIndividual = o->timeAlignIndividual;

    // Assigned once everything is copied, so that the device write this announces finds the
    // finished settings.
    p->pending = AllSyncBits;
    announce(UpdateSpeaker, AllSyncBits, p->profile, p->speakerType);
}

bool SpeakerModel::isModified() const
{
    // The list keeps its own flag, so an edited point counts as a change of the speaker;
    // setModified therefore has to pass the flag to both.
    return d()->equalizer.isModified() || AbstractModel::isModified();
}

void SpeakerModel::setModified(bool modified)
{
    d()->equalizer.setModified(modified);
    AbstractModel::setModified(modified);
}

void SpeakerModel::reset(bool notify)
{
    SpeakerModelPrivate *p = d();

    if (SpeakerModel *partner = xOverLink()) {
        // Called without this speaker's lock, because undoing a mutual link reaches back into this
        // speaker.
        partner->setXOverLink(nullptr);
        // A one-sided link, which the partner could not undo, goes too.
        std::lock_guard guard(p->settings);
        p->xOverLink = nullptr;
    }
    if (SpeakerModel *partner = p->eqLink) {
        // With notify false the partner's updates are off just while it unlinks, and they are on
        // afterwards whatever their state was before.
        partner->setUpdatesEnabled(notify);
        partner->setEqLink(nullptr, true);
        partner->setUpdatesEnabled(true);
        p->eqLink = nullptr;
    }

    p->gainDb = 0;
    p->invertPhase = false;
    p->directPassThrough = false;
    p->mute = false;
    p->testTone = 0;
    p->limitDbfs = 0;
    p->testToneAux = 0;
    // Cleared before the list reset and the crossover request below, so that bits raised by their
    // new curves stay pending for the next device write.
    p->pending = 0;

    p->equalizer.reset(notify);

    // Corners the class does not name keep their values (-1 here).
    FilterType type = NoFilter;
    // -1 means no corner is named: a tweeter sets hiP to 5000 and leaves loP as it was. With the
    // auto crossover option off, both corners stay and only the type becomes NoFilter.
    int hiP = -1;
    int loP = -1;
    DspModel *model = DspModel::instance();
    if (model->modelOption(DspModel::OptionAutoCrossover)) {
        // Neighbouring classes meet at the same corner: subwoofer and woofer at 80 Hz, woofer and
        // midrange at 500, midrange and tweeter at 5000. A midwoofer spans 80 to 5000, the woofer
        // and midrange bands together. Change one corner and its neighbour's must follow.
        switch (speakerClass()) {
        case DspModel::Tweeter:
            type = HighPass;
            hiP = 5000;
            break;
        case DspModel::Midrange:
            type = BandPass;
            hiP = 500;
            loP = 5000;
            break;
        case DspModel::Woofer:
            type = BandPass;
            hiP = 80;
            loP = 500;
            break;
        case DspModel::SubWoofer:
            type = LowPass;
            loP = 80;
            break;
        case DspModel::Fullrange:
            type = HighPass;
            hiP = p->speakerType == DspModel::CenterFullrange ? 200 : 80;
            break;
        case DspModel::Surround:
            type = HighPass;
            hiP = 80;
            break;
        case DspModel::Midwoofer:
            type = BandPass;
            hiP = 80;
            loP = 5000;
            break;
        default:
            type = NoFilter;
            break;
        }
    }

    {
        std::lock_guard guard(p->settings);
        p->loPSlope = DefaultSlope;
        p->hiPSlope = DefaultSlope;
        p->filterType = type;
        if (hiP != -1)
            p->hiP = hiP;
        if (loP != -1)
            p->loP = loP;
        // A speaker reset alone links to nobody: a link only one side holds
        // would hand its crossover to a partner that kept its own. A reset of
        // a whole preset or tune links its mapped pairs afterwards, both
        // sides (linkResetPair).
        p->xOverLink = nullptr;
        p->filterDesign = L_R;
    }
    // While a tune is read, the curve generator computes the crossover beside
    // the reading, and the load waits for it; otherwise it is here at once.
    requestCrossover(!model->isLoading(), notify);

    p->timeAlignDistance = 0;
    const bool surround =
        p->speakerType == DspModel::LeftSurround || p->speakerType == DspModel::RightSurround;
    // Decided by the two surround positions, not by speaker class: these start at 12 ms with
    // individual alignment on, the others at 0 with it off.
    p->timeAlignDelay = surround ? SurroundDelayMs : 0.0;
    p->timeAlignIndividual = surround;

    // Comes last so that flags raised by the steps above, on the speaker or its list, are cleared
    // too. The pending set is left alone.
    setModified(false);
}

SpeakerModel::SyncProperties SpeakerModel::toSync() const
{
    // Only looks: the bits stay pending, unlike with takeSync.
    return SyncProperties::fromInt(d()->pending);
}

SpeakerModel::SyncProperties SpeakerModel::takeSync()
{
    // Calling toSync and then syncReset instead would lose a bit marked between the two calls.
    return SyncProperties::fromInt(d()->pending.exchange(0));
}

void SpeakerModel::syncReset()
{
    // Drops what the device has yet to learn, but leaves the modified flag as it is.
    d()->pending = 0;
}

void SpeakerModel::syncAll()
{
    // Neither announces anything nor marks the speaker modified; it only fills the set for the
    // next write.
    d()->pending = AllSyncBits;
}

void SpeakerModel::syncMap()
{
    // No value is stored with this bit, so each call marks and announces, without the equality
    // check the setters have.
    mark(SyncMap);
    announceChange(SyncMap, false);
}

} // namespace vndsp::model

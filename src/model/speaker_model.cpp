#include "model/speaker_model.h"

#include "model/abstract_model_p.h"
#include "model/crossover_response.h"
#include "model/point_list_model.h"

#include <QMetaType>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vndsp::model {

class SpeakerModelPrivate : public AbstractModelPrivate
{
public:
    SpeakerModel *owner = nullptr;
    std::string key;
    std::string name;
    DspModel::SpeakerType speakerType = DspModel::NoSpeaker;
    // The crossover (filter type, design, corners, slopes) and the crossover
    // link are written on the GUI thread and read by the curve generator;
    // both sides hold this lock, which is never held across a call into
    // another model or an emit.
    mutable std::mutex settings;
    SpeakerModel::FilterType filterType = SpeakerModel::NoFilter;
    SpeakerModel::FilterDesign filterDesign = SpeakerModel::Butterworth;
    int loP = 0;
    int hiP = 0;
    uint16_t loPSlope = 24;
    uint16_t hiPSlope = 24;
    double loPAttenuation = -3.0;
    double hiPAttenuation = -3.0;
    bool invertPhase = false;
    bool directPassThrough = false;
    // Read by the generator when it adds up the speaker's total.
    std::atomic<bool> bypassEq = false;
    bool mute = false;
    int testTone = 0;
    uint8_t testToneAux = 0;
    double gainDb = 0;
    EqualizerPointListModel equalizer;
    // The EQ list's curve marks the EQ bits on whichever thread computed it.
    std::atomic<uint32_t> pending = 0;
    double timeAlignDistance = 0;
    double timeAlignDelay = 0;
    bool timeAlignIndividual = false;
    double limitDbfs = 0;
    SpeakerModel *xOverLink = nullptr;
    SpeakerModel *eqLink = nullptr;
    SpeakerModel::MixOption mixOption = SpeakerModel::Stereo;
    // The curves, the biquad and the corner gains are written by the curve
    // generator's thread and read by the screens and the converter; each
    // access copies under this lock, which is never held across a call.
    mutable std::mutex curves;
    EqualizerBins crossoverFilterBins{};
    EqualizerBins crossoverFilterDatapoints{};
    Biquad iirBiquad;
    EqualizerBins bins{};
    int profile = 0;
};

namespace {

// All fourteen sync bits.
constexpr uint32_t AllSyncBits = 0x3FFF;
constexpr int DefaultSlope = 24;
// Below this corner a curve-EQ speaker realises its crossover as biquads.
constexpr int BiquadCornerHz = 500;
// The two corners of a band-pass stay at least this far apart.
constexpr int MinBandHz = 20;

int clampSlope(int slope)
{
    return SpeakerModel::heldSlope(slope);
}

// The band-pass corners a speaker class starts from.
struct BandDefaults
{
    int high;
    int low;
};

BandDefaults bandDefaults(DspModel::SpeakerClass speakerClass)
{
    switch (speakerClass) {
    case DspModel::Tweeter:
    case DspModel::Midrange:
        return {500, 5000};
    case DspModel::Woofer:
    case DspModel::SubWoofer:
        return {80, 500};
    default:
        return {80, 5000};
    }
}

} // namespace

SpeakerModel::SpeakerModel(const std::string &key, const std::string &name, DspModel::SpeakerType type,
                           int profile, QObject *parent)
    : AbstractModel(std::make_unique<SpeakerModelPrivate>(), parent)
{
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

int SpeakerModel::heldSlope(int slope)
{
    const int held = std::clamp(slope, MinSlope, MaxSlope);
    return (held + SlopeStep / 2) / SlopeStep * SlopeStep;
}

int SpeakerModel::heldCorner(int hz)
{
    return hz == 0 ? 0 : std::clamp(hz, MinCornerHz, MaxCornerHz);
}

SpeakerModelPrivate *SpeakerModel::d() const
{
    return static_cast<SpeakerModelPrivate *>(privatePart());
}

void SpeakerModel::onDatapointsChanged()
{
    SpeakerModelPrivate *p = d();
    const uint32_t pending = p->pending.fetch_or(SyncIirBiquad | SyncEq) | SyncIirBiquad | SyncEq;
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
}

// Steps 3 and 4 of the setter rule: OR the property's bit and set modified.
void SpeakerModel::mark(uint32_t bit)
{
    d()->pending |= bit;
    d()->modified = true;
}

// Step 6: announce the property's bit, or for a few properties the whole
// pending set.
void SpeakerModel::announceChange(uint32_t bit, bool wholeSet)
{
    const SpeakerModelPrivate *p = d();
    announce(UpdateSpeaker, static_cast<int>(wholeSet ? p->pending.load() : bit), p->profile, p->speakerType);
}

// ---- identity ----

std::string SpeakerModel::key() const
{
    return d()->key;
}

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
    if (sameFuzzyWithOffset(p->gainDb, gainDb))
        return;
    mark(SyncGainDb);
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

// ---- crossover ----

SpeakerModel::FilterType SpeakerModel::filterType() const
{
    std::lock_guard guard(d()->settings);
    return d()->filterType;
}

SpeakerModel::FilterDesign SpeakerModel::filterDesign() const
{
    std::lock_guard guard(d()->settings);
    return d()->filterDesign;
}

int SpeakerModel::loP() const
{
    std::lock_guard guard(d()->settings);
    return d()->loP;
}

int SpeakerModel::hiP() const
{
    std::lock_guard guard(d()->settings);
    return d()->hiP;
}

int SpeakerModel::loPSlope() const
{
    std::lock_guard guard(d()->settings);
    return d()->loPSlope;
}

int SpeakerModel::hiPSlope() const
{
    std::lock_guard guard(d()->settings);
    return d()->hiPSlope;
}

bool SpeakerModel::hasHighPass() const
{
    const FilterType type = filterType();
    return type == HighPass || type == BandPass;
}

bool SpeakerModel::hasLowPass() const
{
    const FilterType type = filterType();
    return type == LowPass || type == BandPass;
}

SpeakerModel::CrossoverSettings SpeakerModel::crossoverSettings() const
{
    const SpeakerModelPrivate *p = d();
    CrossoverSettings settings;
    settings.listMode = p->equalizer.listMode();
    std::lock_guard guard(p->settings);
    settings.filterType = p->filterType;
    settings.filterDesign = p->filterDesign;
    settings.loP = p->loP;
    settings.hiP = p->hiP;
    settings.loPSlope = p->loPSlope;
    settings.hiPSlope = p->hiPSlope;
    settings.xOverLink = p->xOverLink;
    return settings;
}

bool SpeakerModel::storeCorner(int SpeakerModelPrivate::*field, int value, void (SpeakerModel::*changed)(int))
{
    SpeakerModelPrivate *p = d();
    value = heldCorner(value);
    {
        std::lock_guard guard(p->settings);
        if (p->*field == value)
            return false;
        p->*field = value;
    }
    p->pending |= SyncFilter;
    p->modified = true;
    requestCrossover(false, true);
    emit(this->*changed)(value);
    announce(UpdateSpeaker, SyncFilter, p->profile, p->speakerType);
    return true;
}

bool SpeakerModel::storeSlope(uint16_t SpeakerModelPrivate::*field, int value,
                              void (SpeakerModel::*changed)(int))
{
    SpeakerModelPrivate *p = d();
    // Clamped before the comparison: a linked pair would otherwise pass an
    // out-of-range slope back and forth forever, each side storing the limit
    // and never holding the value asked for.
    const int slope = clampSlope(value);
    {
        std::lock_guard guard(p->settings);
        if (p->*field == slope)
            return false;
        p->*field = static_cast<uint16_t>(slope);
    }
    p->pending |= SyncFilter;
    p->modified = true;
    requestCrossover(false, true);
    emit(this->*changed)(slope);
    announce(UpdateSpeaker, SyncFilter, p->profile, p->speakerType);
    return true;
}

bool SpeakerModel::storeDesign(FilterDesign design)
{
    SpeakerModelPrivate *p = d();
    // Device-biquad speakers keep the design the device realises.
    if (p->equalizer.listMode() == EqualizerPointListModel::DeviceBiquadList)
        return false;
    {
        std::lock_guard guard(p->settings);
        if (p->filterDesign == design)
            return false;
        p->filterDesign = design;
    }
    p->pending |= SyncFilter;
    p->modified = true;
    requestCrossover(false, true);
    emit filterDesignChanged(design);
    announce(UpdateSpeaker, SyncFilter, p->profile, p->speakerType);
    return true;
}

// The walks below end at the first speaker that already holds the value, so
// a linked pair is visited once each.

bool SpeakerModel::crossoverFits(const CrossoverSettings &next, QString *why) const
{
    const int needed = next.biquadCount();
    if (needed <= crossoverSettings().biquadCount())
        return true;
    const int left = std::max(EqualizerPointListModel::deviceSections(DspModel::instance()->version()) -
                                  d()->equalizer.sectionPoints(),
                              0);
    if (needed <= left)
        return true;
    if (why) {
        *why = QStringLiteral("%1: the crossover would take %2 sections, beyond the %3 sections the channel "
                              "has beside its points")
                   .arg(QString::fromStdString(name(false)))
                   .arg(needed)
                   .arg(left);
    }
    return false;
}

bool SpeakerModel::crossoverChangeFits(const std::function<void(CrossoverSettings &)> &change)
{
    std::vector<const SpeakerModel *> seen;
    for (const SpeakerModel *s = this; s && std::find(seen.begin(), seen.end(), s) == seen.end();
         s = s->xOverLink()) {
        seen.push_back(s);
        CrossoverSettings next = s->crossoverSettings();
        change(next);
        QString why;
        if (!s->crossoverFits(next, &why)) {
            emit crossoverRefused(why);
            return false;
        }
    }
    return true;
}

void SpeakerModel::setLoP(int hz)
{
    if (!crossoverChangeFits([held = heldCorner(hz)](CrossoverSettings &c) { c.loP = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeCorner(&SpeakerModelPrivate::loP, hz, &SpeakerModel::loPChanged); s = s->xOverLink()) {
    }
}

void SpeakerModel::setHiP(int hz)
{
    if (!crossoverChangeFits([held = heldCorner(hz)](CrossoverSettings &c) { c.hiP = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeCorner(&SpeakerModelPrivate::hiP, hz, &SpeakerModel::hiPChanged); s = s->xOverLink()) {
    }
}

void SpeakerModel::setLoPSlope(int slope)
{
    if (!crossoverChangeFits([held = clampSlope(slope)](CrossoverSettings &c) { c.loPSlope = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeSlope(&SpeakerModelPrivate::loPSlope, slope, &SpeakerModel::loPSlopeChanged);
         s = s->xOverLink()) {
    }
}

void SpeakerModel::setHiPSlope(int slope)
{
    if (!crossoverChangeFits([held = clampSlope(slope)](CrossoverSettings &c) { c.hiPSlope = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeSlope(&SpeakerModelPrivate::hiPSlope, slope, &SpeakerModel::hiPSlopeChanged);
         s = s->xOverLink()) {
    }
}

void SpeakerModel::setFilterDesign(FilterDesign design)
{
    for (SpeakerModel *s = this; s && s->storeDesign(design); s = s->xOverLink()) {
    }
}

bool SpeakerModel::setFilterType(FilterType type)
{
    SpeakerModelPrivate *p = d();
    // Only this thread writes the settings, so this copy stays current until
    // the corner setters below change it.
    const CrossoverSettings current = crossoverSettings();
    const FilterType old = current.filterType;
    if (old == type)
        return false;

    // The corners the type starts from, decided before anything is stored
    // (-1 keeps one): the partner takes them through the corner walks.
    int newLoP = -1;
    int newHiP = -1;
    switch (type) {
    case LowPass:
        if (current.loP == 0)
            newLoP = 80;
        break;
    case HighPass:
        if (current.hiP == 0)
            newHiP = 5000;
        break;
    case BandPass: {
        const BandDefaults defaults = bandDefaults(speakerClass());
        int high = defaults.high;
        int low = defaults.low;
        if (old == LowPass) {
            low = current.loP > 0 && current.loP - defaults.high >= MinBandHz ? current.loP : defaults.low;
            if (current.hiP > 0 && low - current.hiP >= MinBandHz) {
                high = current.hiP;
            } else if (low - defaults.high >= MinBandHz) {
                high = defaults.high;
            } else {
                high = defaults.high;
                low = defaults.low;
            }
        } else if (old == HighPass) {
            high = current.hiP > 0 && defaults.low - current.hiP >= MinBandHz ? current.hiP : defaults.high;
            low = current.loP > 0 && current.loP - high >= MinBandHz ? current.loP : defaults.low;
            if (low - high < MinBandHz) {
                high = defaults.high;
                low = defaults.low;
            }
        }
        newHiP = high;
        newLoP = low;
        break;
    }
    case NoFilter:
        break;
    }
    if (!crossoverChangeFits([&](CrossoverSettings &c) {
            c.filterType = type;
            if (newLoP != -1)
                c.loP = heldCorner(newLoP);
            if (newHiP != -1)
                c.hiP = heldCorner(newHiP);
        }))
        return false;
    if (newHiP != -1)
        setHiP(newHiP);
    if (newLoP != -1)
        setLoP(newLoP);

    {
        std::lock_guard guard(p->settings);
        p->filterType = type;
    }
    p->pending |= SyncFilter;
    p->modified = true;
    requestCrossover(false, true);
    emit filterTypeChanged(type);
    announce(UpdateSpeaker, SyncFilter, p->profile, p->speakerType);
    if (SpeakerModel *partner = xOverLink())
        partner->setFilterType(type);
    return true;
}

bool SpeakerModel::storeFilter(FilterType type, FilterDesign design, int loP, int hiP, int loPSlope,
                               int hiPSlope)
{
    SpeakerModelPrivate *p = d();
    const bool designFixed = p->equalizer.listMode() == EqualizerPointListModel::DeviceBiquadList;
    // Stored in one step under the lock, announced after it.
    bool typeChanged = false;
    bool designChanged = false;
    bool loCornerChanged = false;
    bool hiCornerChanged = false;
    bool loSlopeChanged = false;
    bool hiSlopeChanged = false;
    // Corners held as their own setters hold them.
    if (loP != -1)
        loP = heldCorner(loP);
    if (hiP != -1)
        hiP = heldCorner(hiP);
    {
        std::lock_guard guard(p->settings);
        typeChanged = p->filterType != type;
        p->filterType = type;
        designChanged = p->filterDesign != design && !designFixed;
        if (designChanged)
            p->filterDesign = design;
        loCornerChanged = loP != -1 && p->loP != loP;
        if (loCornerChanged)
            p->loP = loP;
        hiCornerChanged = hiP != -1 && p->hiP != hiP;
        if (hiCornerChanged)
            p->hiP = hiP;
        // Slopes are clamped before the comparison, as in their own setters.
        loSlopeChanged = loPSlope != -1 && p->loPSlope != clampSlope(loPSlope);
        if (loSlopeChanged)
            p->loPSlope = static_cast<uint16_t>(clampSlope(loPSlope));
        hiSlopeChanged = hiPSlope != -1 && p->hiPSlope != clampSlope(hiPSlope);
        if (hiSlopeChanged)
            p->hiPSlope = static_cast<uint16_t>(clampSlope(hiPSlope));
    }
    if (typeChanged)
        emit filterTypeChanged(type);
    if (designChanged)
        emit filterDesignChanged(design);
    if (loCornerChanged)
        emit loPChanged(loP);
    if (hiCornerChanged)
        emit hiPChanged(hiP);
    if (loSlopeChanged)
        emit loPSlopeChanged(clampSlope(loPSlope));
    if (hiSlopeChanged)
        emit hiPSlopeChanged(clampSlope(hiPSlope));
    const bool changed = typeChanged || designChanged || loCornerChanged || hiCornerChanged ||
                         loSlopeChanged || hiSlopeChanged;
    if (!changed)
        return false;
    const uint32_t pending = p->pending.fetch_or(SyncFilter | SyncIirBiquad) | SyncFilter | SyncIirBiquad;
    p->modified = true;
    requestCrossover(true, false);
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
    return true;
}

void SpeakerModel::setFilter(FilterType type, FilterDesign design, int loP, int hiP, int loPSlope,
                             int hiPSlope)
{
    if (!crossoverChangeFits([&](CrossoverSettings &c) {
            c.filterType = type;
            if (loP != -1)
                c.loP = heldCorner(loP);
            if (hiP != -1)
                c.hiP = heldCorner(hiP);
            if (loPSlope != -1)
                c.loPSlope = clampSlope(loPSlope);
            if (hiPSlope != -1)
                c.hiPSlope = clampSlope(hiPSlope);
        }))
        return;
    for (SpeakerModel *s = this; s && s->storeFilter(type, design, loP, hiP, loPSlope, hiPSlope);
         s = s->xOverLink()) {
    }
}

int SpeakerModel::CrossoverSettings::biquadCount() const
{
    if (!usesBiquads())
        return 0;
    // The named design at each side's order, as cascaded sections.
    const int lo = filterType == HighPass ? 0 : EqualizerFilterModel::sectionsForSlope(loPSlope);
    const int hi = filterType == LowPass ? 0 : EqualizerFilterModel::sectionsForSlope(hiPSlope);
    return lo + hi;
}

bool SpeakerModel::CrossoverSettings::usesBiquads() const
{
    if (filterType == NoFilter)
        return false;
    if (listMode == EqualizerPointListModel::DeviceBiquadList)
        return true;
    return (filterType == LowPass ? loP : hiP) < BiquadCornerHz;
}

int SpeakerModel::filterBiquadCount() const
{
    return crossoverSettings().biquadCount();
}

bool SpeakerModel::crossoverUsesBiquads() const
{
    return crossoverSettings().usesBiquads();
}

void SpeakerModel::requestCrossover(bool synchronous, bool notify)
{
    DspModel::instance()->requestCrossover(this, true, synchronous ? 1 : 0, notify);
}

// ---- links ----

SpeakerModel *SpeakerModel::xOverLink() const
{
    std::lock_guard guard(d()->settings);
    return d()->xOverLink;
}

SpeakerModel *SpeakerModel::eqLink() const
{
    return d()->eqLink;
}

void SpeakerModel::announceXOverLink()
{
    SpeakerModelPrivate *p = d();
    p->pending |= SyncXOverLink;
    p->modified = true;
    emit xOverLinkChanged(xOverLink());
    announce(UpdateSpeaker, SyncXOverLink, p->profile, p->speakerType);
}

// Links this speaker alone to the partner (or to nobody), first releasing
// its previous partner.
void SpeakerModel::attachXOver(SpeakerModel *partner)
{
    SpeakerModel *previous = xOverLink();
    if (previous == partner)
        return;
    // Only a partner that points back is released; one linked elsewhere
    // keeps its own pair intact.
    if (previous && previous->releaseXOver(this))
        previous->announceXOverLink();
    {
        std::lock_guard guard(d()->settings);
        d()->xOverLink = partner;
    }
    announceXOverLink();
}

SpeakerModel *SpeakerModel::sharedXOverPartner() const
{
    SpeakerModel *partner = xOverLink();
    return partner && partner->xOverLink() == this ? partner : nullptr;
}

void SpeakerModel::linkResetPair(SpeakerModel *partner)
{
    if (!partner || partner == this)
        return;
    std::scoped_lock guard(d()->settings, partner->d()->settings);
    if (d()->xOverLink || partner->d()->xOverLink)
        return;
    d()->xOverLink = partner;
    partner->d()->xOverLink = this;
}

bool SpeakerModel::releaseXOver(const SpeakerModel *partner)
{
    std::lock_guard guard(d()->settings);
    if (d()->xOverLink != partner)
        return false;
    d()->xOverLink = nullptr;
    return true;
}

void SpeakerModel::setXOverLink(SpeakerModel *partner)
{
    // A one-sided link is completed from the partner.
    SpeakerModel *target = this;
    SpeakerModel *next = partner;
    if (xOverLink() == partner && partner && partner->xOverLink() != this) {
        target = partner;
        next = this;
    }
    if (target->xOverLink() == next)
        return;
    // The pair shares the crossover of the speaker that was asked: a partner
    // that could not hold it beside its points is not linked.
    const CrossoverSettings shared = crossoverSettings();
    if (next) {
        CrossoverSettings taken = next->crossoverSettings();
        taken.filterType = shared.filterType;
        taken.loP = shared.loP;
        taken.hiP = shared.hiP;
        taken.loPSlope = shared.loPSlope;
        taken.hiPSlope = shared.hiPSlope;
        QString why;
        if (!next->crossoverFits(taken, &why)) {
            emit crossoverRefused(why);
            return;
        }
    }
    target->attachXOver(next);
    if (!next)
        return;
    next->attachXOver(target);
    next->setFilter(shared.filterType, shared.filterDesign, shared.loP, shared.hiP, shared.loPSlope,
                    shared.hiPSlope);
    target->requestCrossover(true, true);
    next->requestCrossover(true, true);
}

void SpeakerModel::setEqLink(SpeakerModel *partner, bool pair)
{
    SpeakerModelPrivate *p = d();
    if (p->eqLink == partner)
        return;
    // The partner's list becomes a copy of this one: one without room for
    // every point is not linked, and nothing changes.
    if (pair && partner) {
        QString why;
        if (!partner->d()->equalizer.takesWhole(p->equalizer.points(), &why)) {
            emit DspModel::instance()->equalizerRefused(QStringLiteral("The equalizers were not linked. ") +
                                                        why);
            return;
        }
    }
    if (pair && partner) {
        // Keeps links mutual: a previous partner of either side is released
        // first, so that no speaker is left pointing at a pair it left.
        if (p->eqLink)
            setEqLink(nullptr, true);
        if (SpeakerModel *other = partner->d()->eqLink; other && other != this)
            partner->setEqLink(nullptr, true);
    }
    SpeakerModel *previous = p->eqLink;
    p->eqLink = partner;

    if (pair && partner) {
        SpeakerModelPrivate *q = partner->d();
        q->eqLink = this;
        q->pending |= SyncEqLink;
        q->modified = true;
        emit partner->eqLinkChanged(this);
        partner->announce(UpdateSpeaker, SyncEqLink, q->profile, q->speakerType);

        // The partner's equalizer becomes a copy of this one, twin by twin.
        // Its old points go without signals or curve requests.
        q->equalizer.AbstractPointListModel::clear(false);
        for (const SharedPoint &shared : p->equalizer.points()) {
            auto own = std::dynamic_pointer_cast<EqualizerPointModel>(shared);
            if (!own)
                continue;
            const std::shared_ptr<EqualizerPointModel> twin =
                q->equalizer
                    .addPoint(own->frequency(), own->magnitude(), own->qLeft(), own->qRight(),
                              own->pointType(), false)
                    .lock();
            if (!twin)
                continue;
            twin->setPairedPoint(own);
            own->setPairedPoint(twin);
        }
    } else if (pair) {
        if (previous)
            previous->setEqLink(nullptr, true);
        for (const SharedPoint &shared : p->equalizer.points()) {
            if (auto own = std::dynamic_pointer_cast<EqualizerPointModel>(shared))
                own->setPairedPoint({});
        }
    }

    p->pending |= SyncEqLink;
    p->modified = true;
    emit eqLinkChanged(partner);
    announce(UpdateSpeaker, SyncEqLink, p->profile, p->speakerType);
}

// ---- curves ----

EqualizerBins SpeakerModel::bins() const
{
    std::lock_guard guard(d()->curves);
    return d()->bins;
}

void SpeakerModel::setBins(const EqualizerBins &bins, bool notify)
{
    SpeakerModelPrivate *p = d();
    {
        std::lock_guard guard(p->curves);
        p->bins = bins;
    }
    if (!notify)
        return;
    p->pending |= SyncBins;
    emit binsChanged(bins);
    announce(UpdateSpeaker, SyncBins, p->profile, p->speakerType);
}

EqualizerBins SpeakerModel::crossoverFilterBins() const
{
    std::lock_guard guard(d()->curves);
    return d()->crossoverFilterBins;
}

void SpeakerModel::setCrossoverFilterBins(const EqualizerBins &bins, bool toPartner, bool notify)
{
    SpeakerModelPrivate *p = d();
    {
        std::lock_guard guard(p->curves);
        p->crossoverFilterBins = bins;
    }
    if (toPartner) {
        if (SpeakerModel *partner = sharedXOverPartner())
            partner->setCrossoverFilterBins(bins, false, notify);
    }
    if (notify)
        emit crossoverFilterBinsChanged(bins);
}

EqualizerBins SpeakerModel::crossoverFilterDatapoints() const
{
    std::lock_guard guard(d()->curves);
    return d()->crossoverFilterDatapoints;
}

void SpeakerModel::setCrossoverFilterDatapoints(const EqualizerBins &datapoints, bool toPartner, bool notify)
{
    SpeakerModelPrivate *p = d();
    {
        std::lock_guard guard(p->curves);
        p->crossoverFilterDatapoints = datapoints;
    }
    if (toPartner) {
        if (SpeakerModel *partner = sharedXOverPartner())
            partner->setCrossoverFilterDatapoints(datapoints, false, notify);
    }
    if (notify)
        emit crossoverFilterDatapointsChanged(datapoints);
}

Biquad SpeakerModel::iirBiquad() const
{
    std::lock_guard guard(d()->curves);
    return d()->iirBiquad;
}

void SpeakerModel::setIirBiquad(const Biquad &coefficients, bool toPartner, bool notify)
{
    SpeakerModelPrivate *p = d();
    {
        std::lock_guard guard(p->curves);
        p->iirBiquad = coefficients;
    }
    if (toPartner) {
        if (SpeakerModel *partner = sharedXOverPartner())
            partner->setIirBiquad(coefficients, false, notify);
    }
    if (!notify)
        return;
    const uint32_t pending = p->pending.fetch_or(SyncIirBiquad) | SyncIirBiquad;
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
}

double SpeakerModel::loPAttenuation() const
{
    std::lock_guard guard(d()->curves);
    return d()->loPAttenuation;
}

void SpeakerModel::setLoPAttenuation(double db)
{
    std::lock_guard guard(d()->curves);
    if (!sameFuzzy(d()->loPAttenuation, db))
        d()->loPAttenuation = db;
}

double SpeakerModel::hiPAttenuation() const
{
    std::lock_guard guard(d()->curves);
    return d()->hiPAttenuation;
}

void SpeakerModel::setHiPAttenuation(double db)
{
    std::lock_guard guard(d()->curves);
    if (!sameFuzzy(d()->hiPAttenuation, db))
        d()->hiPAttenuation = db;
}

// ---- equalizer ----

EqualizerPointHandle SpeakerModel::addEqualizerPoint(double frequency, double magnitude, double qLeft,
                                                     double qRight, EqualizerPointModel::PointType type)
{
    SpeakerModelPrivate *p = d();
    // A linked pair takes the point on both sides or on neither.
    if (SpeakerModel *partner = p->eqLink) {
        std::vector<SharedPoint> twins = partner->equalizer()->points();
        twins.push_back(std::make_shared<EqualizerPointModel>(partner->equalizer(), frequency, magnitude,
                                                              qLeft, qRight, type));
        QString why;
        if (!partner->equalizer()->takesWhole(twins, &why)) {
            emit DspModel::instance()->equalizerRefused(QStringLiteral("The point was not added. ") + why);
            return {};
        }
    }
    const std::shared_ptr<EqualizerPointModel> point =
        p->equalizer.addPoint(frequency, magnitude, qLeft, qRight, type, false).lock();
    if (!point)
        return {};
    if (p->equalizer.listMode() == EqualizerPointListModel::DeviceBiquadList)
        point->setQLeftRightMirror(true);
    if (SpeakerModel *partner = p->eqLink) {
        if (const std::shared_ptr<EqualizerPointModel> twin =
                partner->equalizer()->addPoint(frequency, magnitude, qLeft, qRight, type, false).lock()) {
            twin->setPairedPoint(point);
            point->setPairedPoint(twin);
        }
    }
    return point;
}

void SpeakerModel::removeEqualizerPoint(const EqualizerPointHandle &point)
{
    const std::shared_ptr<EqualizerPointModel> alive = point.lock();
    if (!alive)
        return;
    if (SpeakerModel *partner = d()->eqLink)
        partner->equalizer()->removePoint(alive->pairedPoint(), false);
    d()->equalizer.removePoint(alive, false);
}

void SpeakerModel::copyEqualizerFrom(const EqualizerPointListModel *list)
{
    d()->equalizer.copyFrom(list);
}

// ---- copy, reset, sync ----

void SpeakerModel::copyFrom(const SpeakerModel *other)
{
    if (!other)
        return;
    SpeakerModelPrivate *p = d();
    const SpeakerModelPrivate *o = other->d();
    p->gainDb = o->gainDb;
    p->invertPhase = o->invertPhase;
    p->directPassThrough = o->directPassThrough;
    p->bypassEq = o->bypassEq.load();
    p->mute = o->mute;
    p->limitDbfs = o->limitDbfs;
    p->testTone = o->testTone;
    p->testToneAux = o->testToneAux;

    // The crossover first: the sections it leaves free decide how many
    // points the list takes, and the source's left room for all of its own.
    const CrossoverSettings source = other->crossoverSettings();
    {
        std::lock_guard guard(p->settings);
        p->filterType = source.filterType;
        p->filterDesign = source.filterDesign;
        p->loP = source.loP;
        p->hiP = source.hiP;
        p->loPSlope = static_cast<uint16_t>(source.loPSlope);
        p->hiPSlope = static_cast<uint16_t>(source.hiPSlope);
    }
    requestCrossover(true, false);

    p->equalizer.copyFrom(&o->equalizer);

    p->timeAlignDistance = o->timeAlignDistance;
    p->timeAlignDelay = o->timeAlignDelay;
    p->timeAlignIndividual = o->timeAlignIndividual;

    p->pending = AllSyncBits;
    announce(UpdateSpeaker, AllSyncBits, p->profile, p->speakerType);
}

bool SpeakerModel::isModified() const
{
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
        partner->setXOverLink(nullptr);
        // A one-sided link, which the partner could not undo, goes too.
        std::lock_guard guard(p->settings);
        p->xOverLink = nullptr;
    }
    if (SpeakerModel *partner = p->eqLink) {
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
    p->pending = 0;

    p->equalizer.reset(notify);

    // Corners the class does not name keep their values (-1 here).
    FilterType type = NoFilter;
    int hiP = -1;
    int loP = -1;
    DspModel *model = DspModel::instance();
    if (model->modelOption(DspModel::OptionAutoCrossover)) {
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
    p->timeAlignDelay = surround ? SurroundDelayMs : 0.0;
    p->timeAlignIndividual = surround;

    setModified(false);
}

SpeakerModel::SyncProperties SpeakerModel::toSync() const
{
    return SyncProperties::fromInt(d()->pending);
}

SpeakerModel::SyncProperties SpeakerModel::takeSync()
{
    return SyncProperties::fromInt(d()->pending.exchange(0));
}

void SpeakerModel::syncReset()
{
    d()->pending = 0;
}

void SpeakerModel::syncAll()
{
    d()->pending = AllSyncBits;
}

void SpeakerModel::syncMap()
{
    mark(SyncMap);
    announceChange(SyncMap, false);
}

} // namespace vndsp::model

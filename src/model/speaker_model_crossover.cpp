// A speaker's crossover: its filter type, design, corners and slopes, the
// walks that carry an edit to the crossover partner, and the sections the
// crossover takes from the channel.

#include "model/speaker_model.h"

#include "model/crossover_response.h"
#include "model/speaker_model_p.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace vndsp::model {

namespace {

// Below this corner a curve-EQ speaker realises its crossover as biquads.
constexpr int BiquadCornerHz = 500;
// The two corners of a band-pass stay at least this far apart.
constexpr int MinBandHz = 20;

// File-local short form of heldSlope. The fit checks and the stores both go through it, so the
// slope whose sections are counted is the slope that ends up stored.
int clampSlope(int slope)
{
    return SpeakerModel::heldSlope(slope);
}

// The band-pass corners a speaker class starts from.
struct BandDefaults
{
    // High is the high-pass corner, the lower edge of the band, and low is the low-pass corner
    // above it, so high is the smaller number in each pair below.
    int high;
    int low;
};

// Each pair lies well over MinBandHz apart, the closest being 80 and 500, so setFilterType can
// fall back on a whole pair without testing its width.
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

// Clamps first, then rounds to the nearest multiple of SlopeStep, with a value exactly halfway
// going up. The result stays inside the limits as long as both limits are themselves multiples of
// SlopeStep.
int SpeakerModel::heldSlope(int slope)
{
    const int held = std::clamp(slope, MinSlope, MaxSlope);
    return (held + SlopeStep / 2) / SlopeStep * SlopeStep;
}

// Zero passes through unclamped because it stands for a corner that was never set, which
// setFilterType tests for. The -1 that means "keep" in storeFilter must be filtered out before
// this call, or it would come back as MinCornerHz.
int SpeakerModel::heldCorner(int hz)
{
    return hz == 0 ? 0 : std::clamp(hz, MinCornerHz, MaxCornerHz);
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
    // Read once into a local, so both comparisons judge the same value even if the type changes in
    // between.
    const FilterType type = filterType();
    return type == HighPass || type == BandPass;
}

bool SpeakerModel::hasLowPass() const
{
    const FilterType type = filterType();
    return type == LowPass || type == BandPass;
}

// Takes all the fields under one lock, so the caller gets a consistent set. Calling the single
// getters in turn locks once per field and could mix values from before and after an edit.
SpeakerModel::CrossoverSettings SpeakerModel::crossoverSettings() const
{
    const SpeakerModelPrivate *p = d();
    CrossoverSettings settings;
    // Read before the lock is taken, because the settings lock must not be held across a call into
    // another model.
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

// The shared body of setLoP and setHiP: the field pointer picks the corner and the signal pointer
// the notification. Returns false when the held value is already there, which is what stops the
// caller's walk, so a call with an unchanged corner never reaches the partner.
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
    // The lock is released by now, since a slot run by the signal may read this speaker back
    // through getters that take the same non-recursive mutex.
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

// Either false return also ends the walk in setFilterDesign, so a device-biquad speaker neither
// takes the design nor passes it on.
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
    // Judged against this speaker's own list mode, so the same edit can cost sections on one
    // speaker of a link and none on its partner.
    const int needed = next.biquadCount();
    // A change that needs no more than the present crossover passes even when the points already
    // fill the channel, so a crossover can still be reduced or switched off there.
    if (needed <= crossoverSettings().biquadCount())
        return true;
    // Floored at zero in case the points outnumber the device's sections. With 10 sections and 7
    // points, 3 are left: growing the crossover from 2 sections to 4 is refused, growing it to 3
    // is accepted.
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

// A dry run over the whole link before anything is stored, so a refusal by the last speaker leaves
// the first one untouched. The change is applied to a copy of each speaker's settings. A refusal
// is emitted from the speaker the edit began on, with the text naming the one that lacks room.
bool SpeakerModel::crossoverChangeFits(const std::function<void(CrossoverSettings &)> &change)
{
    // The walk needs its own record of visited speakers: nothing is stored here, so it cannot stop
    // at a speaker that already holds the value, and two speakers linked to each other would loop
    // forever.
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

// The check uses the held corner because that is what storeCorner will keep. A corner edit can
// cost sections: on a curve-EQ low-pass, moving from 600 to 400 crosses BiquadCornerHz and turns a
// crossover of no sections into one of biquads.
void SpeakerModel::setLoP(int hz)
{
    if (!crossoverChangeFits([held = heldCorner(hz)](CrossoverSettings &c) { c.loP = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeCorner(&SpeakerModelPrivate::loP, hz, &SpeakerModel::loPChanged); s = s->xOverLink()) {
    }
}

// For a band-pass this is the corner that decides between curve and biquads, so moving it can add
// or free the sections of both sides at once.
void SpeakerModel::setHiP(int hz)
{
    if (!crossoverChangeFits([held = heldCorner(hz)](CrossoverSettings &c) { c.hiP = held; }))
        return;
    for (SpeakerModel *s = this;
         s && s->storeCorner(&SpeakerModelPrivate::hiP, hz, &SpeakerModel::hiPChanged); s = s->xOverLink()) {
    }
}

// A slope sets the order of its side and with it the number of sections, so a steeper one may be
// refused while the crossover runs as biquads.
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

// No fit check is needed, as biquadCount depends on type, corners, slopes and list mode but not on
// the design.
void SpeakerModel::setFilterDesign(FilterDesign design)
{
    for (SpeakerModel *s = this; s && s->storeDesign(design); s = s->xOverLink()) {
    }
}

// Returns true when this speaker took the new type, and false when it already had it or the change
// does not fit somewhere on the link. The partner's own result is not reported.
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
        // Coming from no filter, the class corners are used as they are and replace whatever
        // corners were stored.
        const BandDefaults defaults = bandDefaults(speakerClass());
        int high = defaults.high;
        int low = defaults.low;
        if (old == LowPass) {
            // From a low-pass, its corner is kept if it clears the default high-pass corner by
            // MinBandHz. For a tweeter, 3000 stays because 3000 - 500 is enough, while 80 gives
            // way to 5000. A stored high-pass corner is then kept if it lies far enough below:
            // 2000 would stay, 2990 would become 500.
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
            // The mirror case: the high-pass corner is tested against the default low-pass corner,
            // then the stored low-pass corner against the result. A tweeter at 2000 with no
            // low-pass corner becomes 2000 to 5000; one at 4990 falls back to 500.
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
    // Type and corners are tried as one change, because the count depends on them together: the
    // type says which sides exist and which corner is compared with BiquadCornerHz.
    if (!crossoverChangeFits([&](CrossoverSettings &c) {
            c.filterType = type;
            if (newLoP != -1)
                c.loP = heldCorner(newLoP);
            if (newHiP != -1)
                c.hiP = heldCorner(newHiP);
        }))
        return false;
    // Corners go out before the type, so the partner has them when its own setFilterType runs. A
    // low-pass started at 80 leaves 80 on the partner too, whose test for a zero corner then
    // changes nothing.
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
    // The type travels by recursion instead of a loop. When the partner links back here, the type
    // is already stored and the early return ends it.
    if (SpeakerModel *partner = xOverLink())
        partner->setFilterType(type);
    return true;
}

// Stores a whole crossover on one speaker, where -1 for a corner or slope keeps the present one.
// Returns whether anything changed, which decides if setFilter walks on.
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
        // On a device-biquad speaker a different design does not count as a change, so a call that
        // differs in nothing else returns false and announces nothing.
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
    // The signals carry the held values, not the raw arguments, and go out once all fields are
    // stored, so a slot that reads another field finds the new crossover complete.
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
    // A crossover in the curve changes the curve the device plays: the
    // total, computed below before the announcement, goes with the filter.
    const uint32_t bits =
        SyncFilter | SyncIirBiquad |
        (p->equalizer.listMode() == EqualizerPointListModel::SpeakerList ? uint32_t{SyncBins} : 0u);
    // fetch_or returns the bits from before, so they are joined with the new ones again. The
    // announcement thus also carries work still pending from earlier, unlike the single setters,
    // which announce SyncFilter alone.
    const uint32_t pending = p->pending.fetch_or(bits) | bits;
    p->modified = true;
    requestCrossover(true, false);
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
    return true;
}

// The check skips -1 exactly as storeFilter does, so both see the same crossover. Testing the
// whole set at once avoids refusing an edit whose slope alone would not fit but whose new corner
// frees the sections.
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

// Zero means the crossover is part of the curve and takes nothing from the channel. Otherwise each
// side that exists adds its own sections, so a band-pass with 2 on one side and 3 on the other
// takes 5.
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
    // A band-pass is judged by its high-pass corner alone: 80 to 5000 uses biquads, while 500 to
    // 5000 stays in the curve because the comparison is strict. An unset corner of 0 counts as
    // below the limit.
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

} // namespace vndsp::model

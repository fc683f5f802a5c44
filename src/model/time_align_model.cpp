/*
 * Converts between speaker distance and channel delay for one profile, with the furthest distance
 * as the reference that gets no delay. One direction takes the closest and furthest distance from
 * the speakers and derives the delays from them; the other rebuilds the distances from the delays
 * and corrects the stored furthest distance where they contradict it. Both write the pair of
 * distances before touching the speakers, because the speaker values are computed from the stored
 * furthest distance. Setters collect bits in a pending mask, which stays until syncReset clears
 * it, and announce each change.
 */
#include "model/time_align_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"

#include <QMetaType>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace vndsp::model {

class TimeAlignModelPrivate : public AbstractModelPrivate
{
public:
    int profile = 0;
    double distanceFurthest = 0;
    double distanceClosest = 0;
    // Read once at construction; a later change of the default leaves existing models as they are.
    TimeAlignModel::DistanceMeasurementSystem system = TimeAlignModel::defaultSystem();
    uint32_t pending = 0;
};

namespace {

// Shared by all models and atomic, so reading and setting it from different threads is no data
// race.
std::atomic<TimeAlignModel::DistanceMeasurementSystem> g_defaultSystem = TimeAlignModel::Imperial;

// The double just above 34.3.
constexpr double CentimetresPerMs = 34.300000000000004;
// 34.3 cm times 0.393701. The two factors below are the reciprocals of the per-ms distances, so
// these four constants must change together.
constexpr double InchesPerMs = 13.5039443;
constexpr double MsPerCentimetre = 0.029154518950437316;
constexpr double MsPerInch = 0.07405243814579418;
// How far the furthest distance may lie below the one the delays need.
constexpr double ToleranceCm = 0.5;
// Nearly the same slack as the metric one: 0.2 in is about 0.51 cm.
constexpr double ToleranceIn = 0.2;

} // namespace

TimeAlignModel::DistanceMeasurementSystem TimeAlignModel::defaultSystem()
{
    return g_defaultSystem;
}

void TimeAlignModel::setDefaultSystem(DistanceMeasurementSystem system)
{
    // Any value other than Metric is stored as Imperial.
    g_defaultSystem = system == Metric ? Metric : Imperial;
}

TimeAlignModel::TimeAlignModel(int profile, QObject *parent)
    : AbstractModel(std::make_unique<TimeAlignModelPrivate>(), parent)
{
    qRegisterMetaType<DistanceMeasurementSystem>("DistanceMeasurementSystem");
    d()->profile = DspModel::instance()->resolveProfile(profile);
}

TimeAlignModel::~TimeAlignModel() = default;

TimeAlignModelPrivate *TimeAlignModel::d() const
{
    return static_cast<TimeAlignModelPrivate *>(privatePart());
}

int TimeAlignModel::profile() const
{
    return d()->profile;
}

TimeAlignModel::DistanceMeasurementSystem TimeAlignModel::distanceMeasurementSystem() const
{
    return d()->system;
}

void TimeAlignModel::setDistanceMeasurementSystem(DistanceMeasurementSystem system)
{
    TimeAlignModelPrivate *p = d();
    if (p->system == system)
        return;
    // The new unit is stored first, so that the limits and factors read from here on belong to it.
    p->pending |= SyncUnits;
    p->system = system;
    p->modified = true;
    emit distanceMeasurementSystemChanged(system);
    // With two systems, the new one alone tells the direction: 100 cm becomes 39.37 in, and 39.37
    // in becomes 100 cm again.
    const double factor = system == Imperial ? InchesPerCentimetre : CentimetresPerInch;
    for (SpeakerModel *speaker : DspModel::instance()->enabledSpeakerModelsIn(p->profile))
        speaker->setTimeAlignDistance(speaker->timeAlignDistance() * factor);
    setDistanceClosest(p->distanceClosest * factor);
    setDistanceFurthest(p->distanceFurthest * factor);
}

double TimeAlignModel::distanceClosest() const
{
    return d()->distanceClosest;
}

double TimeAlignModel::distanceFurthest() const
{
    return d()->distanceFurthest;
}

void TimeAlignModel::setDistanceClosest(double distance)
{
    TimeAlignModelPrivate *p = d();
    // Nearly equal values are dropped, so rounding noise neither marks the distance nor announces
    // it. The value is not limited here; callers that need the range clamp it first.
    if (sameFuzzyWithOffset(p->distanceClosest, distance))
        return;
    p->pending |= SyncClosest;
    p->distanceClosest = distance;
    p->modified = true;
    announce(UpdateTimeAlign, SyncClosest, p->profile);
}

void TimeAlignModel::setDistanceFurthest(double distance)
{
    TimeAlignModelPrivate *p = d();
    if (sameFuzzyWithOffset(p->distanceFurthest, distance))
        return;
    p->pending |= SyncFurthest;
    p->distanceFurthest = distance;
    p->modified = true;
    announce(UpdateTimeAlign, SyncFurthest, p->profile);
}

double TimeAlignModel::maxDelay() const
{
    return MaxDelayMs;
}

double TimeAlignModel::maxDistance() const
{
    return maxDistanceOf(d()->system);
}

QString TimeAlignModel::unitName() const
{
    return d()->system == Imperial ? QStringLiteral("in") : QStringLiteral("cm");
}

double TimeAlignModel::distancePerMs() const
{
    return d()->system == Imperial ? InchesPerMs : CentimetresPerMs;
}

double TimeAlignModel::delayPerDistance() const
{
    return d()->system == Imperial ? MsPerInch : MsPerCentimetre;
}

double TimeAlignModel::convertDistance(double value, DistanceMeasurementSystem from,
                                       DistanceMeasurementSystem to)
{
    if (from == to)
        return value;
    return value * (to == Imperial ? InchesPerCentimetre : CentimetresPerInch);
}

double TimeAlignModel::delayForDistance(double distance) const
{
    // With the furthest distance at 200 cm, a speaker at 100 cm gets 100 * 0.02915, about 2.92 ms.
    // Distances within 0 to 655.35 cm give at most about 19.11 ms, which stays below MaxDelayMs.
    const double difference = d()->distanceFurthest - distance;
    return difference < 0 ? 0.0 : difference * delayPerDistance();
}

void TimeAlignModel::reset(bool alsoSpeakers)
{
    setDistanceClosest(0);
    setDistanceFurthest(0);
    if (!alsoSpeakers)
        return;
    for (SpeakerModel *speaker : DspModel::instance()->enabledSpeakerModelsIn(d()->profile)) {
        speaker->setTimeAlignDelay(0);
        speaker->setTimeAlignDistance(0);
        speaker->setTimeAlignIndividual(false);
    }
}

void TimeAlignModel::updateDelays()
{
    const std::vector<SpeakerModel *> speakers = DspModel::instance()->enabledSpeakerModelsIn(d()->profile);
    // Speakers with a delay set by hand still count for the geometry.
    double closest = maxDistance();
    // The starting values are the opposite ends of the range, so the first speaker replaces them.
    // Without speakers they stay: closest is the maximum and furthest 0.
    double furthest = 0;
    for (const SpeakerModel *speaker : speakers) {
        closest = std::min(closest, speaker->timeAlignDistance());
        furthest = std::max(furthest, speaker->timeAlignDistance());
    }
    // Must come before the loop below, since delayForDistance reads the stored furthest distance.
    // Speakers at 100 and 200 cm give 100 and 200 here, then delays of about 2.92 and 0 ms.
    setDistanceClosest(closest);
    setDistanceFurthest(furthest);
    for (SpeakerModel *speaker : speakers) {
        if (!speaker->timeAlignIndividual())
            speaker->setTimeAlignDelay(delayForDistance(speaker->timeAlignDistance()));
    }
}

void TimeAlignModel::updateDistancesFromDelays(bool forceFurthest)
{
    TimeAlignModelPrivate *p = d();
    const std::vector<SpeakerModel *> speakers = DspModel::instance()->enabledSpeakerModelsIn(p->profile);
    bool anyIndividual = false;
    bool anyDerived = false;
    double largestDelay = 0;
    for (const SpeakerModel *speaker : speakers) {
        // A delay set by hand says nothing about the geometry: it does not count towards the
        // largest delay, and the speaker keeps its distance. It does block forceFurthest below.
        if (speaker->timeAlignIndividual()) {
            anyIndividual = true;
            continue;
        }
        anyDerived = true;
        largestDelay = std::max(largestDelay, speaker->timeAlignDelay());
    }

    const double perMs = distancePerMs();
    const double maximum = maxDistance();
    // If every delay is set by hand, or there are no speakers, both stored distances stay.
    if (anyDerived) {
        // A closest distance that is not a number counts as 0.
        const double closest =
            std::isnan(p->distanceClosest) ? 0.0 : std::clamp(p->distanceClosest, 0.0, maximum);
        // The speaker with the largest delay is taken to stand at the closest distance. With
        // closest at 100 cm and a delay of 5 ms, the furthest must be 100 + 5 * 34.3 = 271.5 cm.
        const double needed = closest + largestDelay * perMs;
        const double tolerance = p->system == Metric ? ToleranceCm : ToleranceIn;
        const double furthest = p->distanceFurthest;
        // In that example a stored 271.2 cm is kept, as 271.7 reaches 271.5, while 270 cm is
        // replaced. The finite check also rejects a furthest distance that is not a number.
        const bool consistent = std::isfinite(furthest) && closest <= furthest && furthest <= maximum &&
                                furthest + tolerance >= needed;
        setDistanceClosest(closest);
        // An inconsistent value is replaced even when speakers are set by hand; a consistent one
        // only when forced and none is. The cap can leave less room than the delays ask for, and
        // then a speaker may come out nearer than the closest distance.
        if ((forceFurthest && !anyIndividual) || !consistent)
            setDistanceFurthest(std::min(maximum, needed));
    }

    // Uses the furthest distance just settled: at 271.5 cm, a delay of 5 ms gives 100 cm and no
    // delay gives 271.5 cm.
    for (SpeakerModel *speaker : speakers) {
        if (!speaker->timeAlignIndividual())
            speaker->setTimeAlignDistance(
                std::clamp(p->distanceFurthest - speaker->timeAlignDelay() * perMs, 0.0, maximum));
    }
}

void TimeAlignModel::copyFrom(const TimeAlignModel *other)
{
    if (!other)
        return;
    // The profile stays this model's own. Every bit is set even where the values were already
    // equal, so that the whole set is sent for this profile.
    TimeAlignModelPrivate *p = d();
    p->system = other->d()->system;
    p->distanceClosest = other->d()->distanceClosest;
    p->distanceFurthest = other->d()->distanceFurthest;
    p->pending = SyncAllBits;
    announce(UpdateTimeAlign, SyncAllBits, p->profile);
}

void TimeAlignModel::syncAll()
{
    d()->pending |= SyncClosest;
}

void TimeAlignModel::syncReset()
{
    // Clears only the pending mask; the modified flag stays.
    d()->pending = 0;
}

uint32_t TimeAlignModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model

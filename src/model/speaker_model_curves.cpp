// The curves of a speaker that the curve generator and the filter design
// store: its bins, its crossover curves and biquad, and its corner gains.

#include "model/speaker_model.h"

#include "model/speaker_model_p.h"

#include <mutex>

namespace vndsp::model {

// ---- curves ----

EqualizerBins SpeakerModel::bins() const
{
    // The returned copy is made before the guard is released, so the caller never sees bins that
    // are half written.
    std::lock_guard guard(d()->curves);
    return d()->bins;
}

// Stores the bins in any case; with notify off, no bit is marked and nothing is sent, which leaves
// the announcement to the caller. Unlike the crossover curves, these bins are not handed to the
// partner.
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

// A shared partner gets the same curve with toPartner off, which stops it from handing the curve
// straight back. This speaker's lock is released first, so no thread holds both curve locks and
// two linked speakers cannot block each other.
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

// Follows the same order as the filter bins: store, hand over once, then signal. With notify on,
// the partner's signal therefore comes before this speaker's.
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

DrawnCurve SpeakerModel::crossoverDrawnCurve() const
{
    std::lock_guard guard(d()->curves);
    return d()->crossoverDrawn;
}

// Sends no signal and leaves the partner alone, so a reader has to fetch the curve again to see a
// change.
void SpeakerModel::setCrossoverDrawnCurve(const DrawnCurve &curve)
{
    std::lock_guard guard(d()->curves);
    d()->crossoverDrawn = curve;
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
    // Bits that were already pending go out with this one: if SyncFilter was still set, the
    // announcement carries both.
    const uint32_t pending = p->pending.fetch_or(SyncIirBiquad) | SyncIirBiquad;
    announce(UpdateSpeaker, static_cast<int>(pending), p->profile, p->speakerType);
}

double SpeakerModel::loPAttenuation() const
{
    std::lock_guard guard(d()->curves);
    return d()->loPAttenuation;
}

// A value that sameFuzzy counts as equal leaves the stored gain exactly as it was. The comparison
// and the write share one lock, so no other write can fall between them.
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

// Kept apart from the low-pass gain, as a band-pass has a gain at each of its two corners.
void SpeakerModel::setHiPAttenuation(double db)
{
    std::lock_guard guard(d()->curves);
    if (!sameFuzzy(d()->hiPAttenuation, db))
        d()->hiPAttenuation = db;
}

} // namespace vndsp::model

#include "model/time_align_model.h"

#include "model/abstract_model_p.h"
#include "model/dsp_model.h"

#include <QMetaType>

namespace vndsp::model {

class TimeAlignModelPrivate : public AbstractModelPrivate
{
public:
    int profile = 0;
    double distanceFurthest = 0;
    double distanceClosest = 0;
    TimeAlignModel::DistanceMeasurementSystem system = TimeAlignModel::Imperial;
    uint32_t pending = 0;
};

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
    p->system = system;
    p->pending |= SyncUnits;
    p->modified = true;
    emit distanceMeasurementSystemChanged(system);
    // The geometry stays the same: the distances are converted, the delays not.
    const double factor = system == Imperial ? InchesPerCentimetre : CentimetresPerInch;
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

void TimeAlignModel::reset(bool)
{
    setDistanceClosest(0);
    setDistanceFurthest(0);
}

void TimeAlignModel::syncAll()
{
    d()->pending |= SyncClosest;
}

void TimeAlignModel::syncReset()
{
    d()->pending = 0;
}

uint32_t TimeAlignModel::toSync() const
{
    return d()->pending;
}

} // namespace vndsp::model

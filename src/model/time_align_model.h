#pragma once

#include "model/abstract_model.h"

#include <cstdint>

namespace vndsp::model {

class TimeAlignModelPrivate;

// The listening geometry of one profile: the unit system of distances and the
// closest and furthest listening distance. This form keeps the distances of
// the profile itself; the speakers' distances and delays, which the unit
// switch and the reset also change, arrive with the speaker's time alignment.
class TimeAlignModel : public AbstractModel
{
    Q_OBJECT
    Q_PROPERTY(vndsp::model::TimeAlignModel::DistanceMeasurementSystem distanceMeasurementSystem READ
                   distanceMeasurementSystem WRITE setDistanceMeasurementSystem NOTIFY
                       distanceMeasurementSystemChanged)

public:
    enum DistanceMeasurementSystem : int { Metric = 0, Imperial = 1 };
    Q_ENUM(DistanceMeasurementSystem)

    enum : uint32_t {
        SyncUnits = 0x01,
        SyncClosest = 0x02,
        SyncFurthest = 0x04,
    };

    static constexpr double InchesPerCentimetre = 0.393701;
    static constexpr double CentimetresPerInch = 2.5399986284007405;

    explicit TimeAlignModel(int profile, QObject *parent = nullptr);
    ~TimeAlignModel() override;

    int profile() const;
    DistanceMeasurementSystem distanceMeasurementSystem() const;
    void setDistanceMeasurementSystem(DistanceMeasurementSystem system);
    double distanceClosest() const;
    double distanceFurthest() const;
    void setDistanceClosest(double distance);
    void setDistanceFurthest(double distance);

    // Zeroes the two distances; the unit system stays.
    void reset(bool alsoSpeakers);

    void syncAll();
    void syncReset();
    uint32_t toSync() const;

signals:
    void distanceMeasurementSystemChanged(vndsp::model::TimeAlignModel::DistanceMeasurementSystem dm);

private:
    TimeAlignModelPrivate *d() const;
};

} // namespace vndsp::model

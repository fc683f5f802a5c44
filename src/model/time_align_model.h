#pragma once

#include "model/abstract_model.h"

#include <QString>

#include <cstdint>

namespace vndsp::model {

class TimeAlignModelPrivate;

// The listening geometry of one profile: the unit system of distances and the
// closest and furthest listening distance. It turns the speakers' distances
// into channel delays and back, keeping distance and delay of every speaker
// of the profile consistent. "The speakers" here are those that the DSP
// model's enabledSpeakerModels gives for the profile.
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
        SyncAllBits = 0x07,
    };

    static constexpr double InchesPerCentimetre = 0.393701;
    static constexpr double CentimetresPerInch = 2.5399986284007405;
    static constexpr double MaxDelayMs = 20.0;
    // The furthest a distance can be: the device keeps distances as 16-bit
    // hundredths of the unit, so 655.35 cm. The inch bound is the same
    // length (about 258.012 in, which the device holds as 258.01), so that a
    // distance within one bound is within the other in the other unit.
    static constexpr double MaxDistanceCm = 655.35;
    static constexpr double MaxDistanceIn = MaxDistanceCm * InchesPerCentimetre;
    static constexpr double maxDistanceOf(DistanceMeasurementSystem system)
    {
        return system == Imperial ? MaxDistanceIn : MaxDistanceCm;
    }

    // The unit a new tune and a time alignment reset from its page take: the
    // user's choice, which the application sets from its settings. Imperial
    // until it does.
    static DistanceMeasurementSystem defaultSystem();
    static void setDefaultSystem(DistanceMeasurementSystem system);

    // A profile outside the valid range stands for the current profile.
    explicit TimeAlignModel(int profile, QObject *parent = nullptr);
    ~TimeAlignModel() override;

    int profile() const;
    DistanceMeasurementSystem distanceMeasurementSystem() const;
    // Converts every distance to the new unit; delays stay, since the
    // geometry does not change.
    void setDistanceMeasurementSystem(DistanceMeasurementSystem system);
    double distanceClosest() const;
    double distanceFurthest() const;
    void setDistanceClosest(double distance);
    void setDistanceFurthest(double distance);

    // Constants of the current unit system.
    double maxDelay() const;
    double maxDistance() const;
    QString unitName() const;
    // Distance sound travels per ms, and its reciprocal.
    double distancePerMs() const;
    double delayPerDistance() const;

    static double convertDistance(double value, DistanceMeasurementSystem from, DistanceMeasurementSystem to);
    // The delay in ms that brings a speaker at this distance in line with the
    // furthest distance; 0 for a speaker further away.
    double delayForDistance(double distance) const;

    // Zeroes the two distances and, with alsoSpeakers, every speaker's
    // distance, delay and individual flag; the unit system stays.
    void reset(bool alsoSpeakers);
    // Distances to delays.
    void updateDelays();
    // Delays to distances.
    void updateDistancesFromDelays(bool forceFurthest);
    // Takes the other model's units and distances and marks them pending,
    // without change signals.
    void copyFrom(const TimeAlignModel *other);

    // ORs only the closest-distance bit; the converter writes the unit system
    // with any of the three.
    void syncAll();
    void syncReset();
    uint32_t toSync() const;

signals:
    void distanceMeasurementSystemChanged(vndsp::model::TimeAlignModel::DistanceMeasurementSystem dm);

private:
    TimeAlignModelPrivate *d() const;
};

} // namespace vndsp::model

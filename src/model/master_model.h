#pragma once

#include "model/abstract_model.h"
#include "model/model_types.h"

#include <cstdint>

namespace vndsp::model {

class EqualizerPointListModel;
class MasterModelPrivate;
class VolumePointListModel;

// The settings of one profile that act on all outputs together: the master
// gain, the master equalizer, the volume points and the master's total curve.
class MasterModel : public AbstractModel
{
    Q_OBJECT
    Q_PROPERTY(double gainDb READ gainDb WRITE setGainDb NOTIFY gainDbChanged)
    Q_PROPERTY(vndsp::model::EqualizerBins bins READ bins NOTIFY binsChanged)

public:
    // The four mono sources.
    enum MonoGain : int { Chimes = 0, Pdc = 1, Telephone = 2, Navigation = 3 };
    Q_ENUM(MonoGain)

    // Pending bits of the master.
    enum : uint32_t {
        SyncGain = 0x01,
        SyncBins = 0x20,
        SyncEqualizer = 0x40,
        SyncAllBits = 0x61,
    };

    explicit MasterModel(int profile, QObject *parent = nullptr);
    ~MasterModel() override;

    int profile() const;
    EqualizerPointListModel *equalizer() const;
    VolumePointListModel *volumePoints() const;

    double gainDb() const;
    void setGainDb(double gainDb);
    // The master total, stored by the curve generator; never marks modified.
    EqualizerBins bins() const;
    void setBins(const EqualizerBins &bins, bool notify);

    bool isModified() const override;
    void setModified(bool modified) override;

    // Zeroes the gain and the pending set, then resets both lists; the
    // cleared lists count as modified.
    void reset(bool notify);
    // Takes the other master's gain, points and curve and marks everything
    // pending, even when nothing differed.
    void copyFrom(const MasterModel *other);
    void copyEqualizerFrom(const EqualizerPointListModel *list);

    void syncAll();
    void syncReset();
    uint32_t toSync() const;
    // The pending set, taken and cleared in one step: a curve the generator
    // stores meanwhile stays marked for the next write.
    uint32_t takeSync();

signals:
    void gainDbChanged(double gainDb);
    void binsChanged(vndsp::model::EqualizerBins bins);

private:
    MasterModelPrivate *d() const;
};

} // namespace vndsp::model

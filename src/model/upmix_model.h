#pragma once

#include "model/abstract_model.h"

#include <cstdint>

namespace vndsp::model {

class UpmixModelPrivate;

// The upmix settings of one profile: whether upmixing is on, the algorithm
// and its three parameters. Each speaker's mix option chooses how its output
// uses the upmix. No value is limited here; doubles compare exactly.
class UpmixModel : public AbstractModel
{
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(vndsp::model::UpmixModel::UpmixAlgorithm algorithm READ algorithm WRITE setAlgorithm NOTIFY
                   algorithmChanged)
    Q_PROPERTY(double lmsRate READ lmsRate WRITE setLmsRate NOTIFY lmsRateChanged)
    Q_PROPERTY(double adpRate READ adpRate WRITE setAdpRate NOTIFY adpRateChanged)
    Q_PROPERTY(double adpGamma READ adpGamma WRITE setAdpGamma NOTIFY adpGammaChanged)

public:
    enum UpmixAlgorithm : int { Summing = 0, LMS = 1, PSD_L_R = 2, ADP = 3, PSD_R_L = 4, LUX = 5 };
    Q_ENUM(UpmixAlgorithm)

    enum : uint32_t {
        SyncEnabled = 0x01,
        SyncAlgorithm = 0x02,
        SyncLmsRate = 0x04,
        SyncAdpRate = 0x08,
        SyncAdpGamma = 0x10,
        SyncAllBits = 0x1F,
    };

    static constexpr double DefaultLmsRate = 0.08;

    // A profile outside the valid range stands for the current profile.
    explicit UpmixModel(int profile, QObject *parent = nullptr);
    ~UpmixModel() override;

    int profile() const;

    bool enabled() const;
    void setEnabled(bool enabled);
    UpmixAlgorithm algorithm() const;
    void setAlgorithm(UpmixAlgorithm algorithm);
    double lmsRate() const;
    void setLmsRate(double rate);
    double adpRate() const;
    void setAdpRate(double rate);
    double adpGamma() const;
    void setAdpGamma(double rate);

    // Restores the defaults; clears modified and the pending set; emits nothing.
    void reset();
    // Takes the other model's five settings and marks them all pending,
    // without change signals.
    void copyFrom(const UpmixModel *other);

    // ORs every bit into the pending set.
    void syncAll();
    void syncReset();
    uint32_t toSync() const;

signals:
    void enabledChanged(bool enabled);
    void algorithmChanged(vndsp::model::UpmixModel::UpmixAlgorithm algorithm);
    void lmsRateChanged(double rate);
    void adpRateChanged(double rate);
    void adpGammaChanged(double rate);

private:
    UpmixModelPrivate *d() const;
    template <class T> bool store(T &field, T value, uint32_t bit);
};

} // namespace vndsp::model

#pragma once

#include "model/abstract_model.h"

#include <cstdint>

namespace vndsp::model {

class UpmixModelPrivate;

// The upmix settings of one profile. This form holds the profile and the
// pending-sync set; the upmix settings arrive with their setters.
class UpmixModel : public AbstractModel
{
    Q_OBJECT

public:
    enum UpmixAlgorithm : int { Summing = 0, LMS = 1, PSD_L_R = 2, ADP = 3, PSD_R_L = 4, LUX = 5 };
    Q_ENUM(UpmixAlgorithm)

    enum : uint32_t { SyncAllBits = 0x1F };

    explicit UpmixModel(int profile, QObject *parent = nullptr);
    ~UpmixModel() override;

    int profile() const;

    // Restores the defaults; clears modified and the pending set.
    void reset();

    void syncAll();
    void syncReset();
    uint32_t toSync() const;

private:
    UpmixModelPrivate *d() const;
};

} // namespace vndsp::model

#pragma once

#include "model/abstract_model.h"

#include <cstdint>

namespace vndsp::model {

class EqualizerPointListModel;
class MasterModelPrivate;

// The settings of one profile that act on all outputs together. This form
// holds the master equalizer and the pending-sync set; the master gain, the
// volume points and the master total curve arrive with the master's own
// setters.
class MasterModel : public AbstractModel
{
    Q_OBJECT

public:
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

    bool isModified() const override;
    void setModified(bool modified) override;

    void reset(bool notify);

    void syncAll();
    void syncReset();
    uint32_t toSync() const;

private:
    MasterModelPrivate *d() const;
};

} // namespace vndsp::model

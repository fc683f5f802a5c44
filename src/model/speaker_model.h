#pragma once

#include "model/abstract_model.h"
#include "model/dsp_model.h"

#include <QFlags>

#include <cstdint>
#include <string>

namespace vndsp::model {

class EqualizerPointListModel;
class SpeakerModelPrivate;

// The settings of one speaker position in one profile. This form holds what
// the root, the point lists and the curve requests need: identity, the channel
// equalizer, the crossover settings that decide the equalizer's point limit,
// and the pending-sync set; the channel settings, links and time alignment
// arrive with the speaker's own setters.
class SpeakerModel : public AbstractModel
{
    Q_OBJECT

public:
    enum FilterType : int { NoFilter = 0, LowPass = 1, HighPass = 2, BandPass = 3 };
    Q_ENUM(FilterType)
    enum FilterDesign : int { Butterworth = 0, Chebyshev = 1, Bessel = 2, L_R = 3, RBJ = 4 };
    Q_ENUM(FilterDesign)
    enum SyncProperty : uint32_t {
        SyncNone = 0,
        SyncMap = 1,
        SyncMixOption = 2,
        SyncGainDb = 4,
        SyncChannelOptions = 8,
        SyncMute = 16,
        SyncTestTone = 32,
        SyncXOverLink = 64,
        SyncEqLink = 128,
        SyncTime = 256,
        SyncLimitDbfs = 512,
        SyncFilter = 1024,
        SyncBins = 2048,
        SyncIirBiquad = 4096,
        SyncEq = 8192,
    };
    Q_DECLARE_FLAGS(SyncProperties, SyncProperty)
    Q_FLAG(SyncProperties)

    SpeakerModel(const std::string &key, const std::string &name, DspModel::SpeakerType type, int profile,
                 QObject *parent = nullptr);
    ~SpeakerModel() override;

    std::string key() const;
    std::string name() const;
    DspModel::SpeakerType speakerType() const;
    int profile() const;
    DspModel::SpeakerClass speakerClass() const;
    EqualizerPointListModel *equalizer() const;

    FilterType filterType() const;
    FilterDesign filterDesign() const;
    int loP() const;
    int hiP() const;
    int loPSlope() const;
    int hiPSlope() const;

    // Device biquad sections that the crossover takes from the channel.
    int filterBiquadCount() const;
    bool crossoverUsesBiquads() const;

    bool isModified() const override;
    void setModified(bool modified) override;

    // Restores the defaults of the position: an empty equalizer and the
    // crossover of the speaker's class.
    void reset(bool notify);

    // Asks the DSP model for new crossover curves.
    void requestCrossover(bool synchronous, bool notify);

public slots:
    SyncProperties toSync() const;
    void syncReset();
    void syncAll();

signals:
    void filterTypeChanged(vndsp::model::SpeakerModel::FilterType type);
    void filterDesignChanged(vndsp::model::SpeakerModel::FilterDesign design);

private:
    SpeakerModelPrivate *d() const;
    void onDatapointsChanged();
};

} // namespace vndsp::model

Q_DECLARE_OPERATORS_FOR_FLAGS(vndsp::model::SpeakerModel::SyncProperties)

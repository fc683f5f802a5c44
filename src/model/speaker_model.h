#pragma once

#include "model/abstract_model.h"
#include "model/dsp_model.h"
#include "model/equalizer_bins_model.h"
#include "model/equalizer_point_model.h"
#include "model/model_types.h"

#include <QFlags>

#include <cstdint>
#include <functional>
#include <string>

namespace vndsp::model {

class EqualizerPointListModel;
class SpeakerModelPrivate;

// The settings of one speaker position in one profile: the output channel's
// options (gain, limit, mute, phase, pass-through, test tone, mix option), its
// time alignment, its crossover, its channel equalizer, the links to its
// left/right partner and the curves that the curve generator computes for it.
// Every change the device must learn ORs a SyncProperty bit into the pending
// set and is announced as UpdateSpeaker with the speaker's profile and type.
class SpeakerModel : public AbstractModel
{
    Q_OBJECT
    Q_PROPERTY(std::string name READ name)
    Q_PROPERTY(double gainDb READ gainDb WRITE setGainDb NOTIFY gainDbChanged)
    Q_PROPERTY(double limitDbfs READ limitDbfs WRITE setLimitDbfs NOTIFY limitDbfsChanged)
    Q_PROPERTY(vndsp::model::EqualizerBins bins READ bins WRITE setBins NOTIFY binsChanged)
    Q_PROPERTY(vndsp::model::EqualizerBins crossoverFilterBins READ crossoverFilterBins WRITE
                   setCrossoverFilterBins NOTIFY crossoverFilterBinsChanged)
    Q_PROPERTY(vndsp::model::EqualizerBins crossoverFilterDatapoints READ crossoverFilterDatapoints WRITE
                   setCrossoverFilterDatapoints NOTIFY crossoverFilterDatapointsChanged)
    Q_PROPERTY(bool mute READ mute WRITE setMute NOTIFY muteChanged)
    Q_PROPERTY(bool directPassThrough READ directPassThrough WRITE setDirectPassThrough NOTIFY
                   directPassThroughChanged)
    Q_PROPERTY(bool bypassEq READ bypassEq WRITE setBypassEq NOTIFY bypassEqChanged)
    Q_PROPERTY(
        vndsp::model::SpeakerModel *xOverLink READ xOverLink WRITE setXOverLink NOTIFY xOverLinkChanged)
    Q_PROPERTY(vndsp::model::SpeakerModel *eqLink READ eqLink WRITE setEqLink NOTIFY eqLinkChanged)
    Q_PROPERTY(double timeAlignDistance READ timeAlignDistance WRITE setTimeAlignDistance NOTIFY
                   timeAlignDistanceChanged)
    Q_PROPERTY(double timeAlignDelay READ timeAlignDelay WRITE setTimeAlignDelay NOTIFY timeAlignDelayChanged)
    Q_PROPERTY(vndsp::model::SpeakerModel::FilterType filterType READ filterType WRITE setFilterType NOTIFY
                   filterTypeChanged)
    Q_PROPERTY(vndsp::model::SpeakerModel::FilterDesign filterDesign READ filterDesign WRITE setFilterDesign
                   NOTIFY filterDesignChanged)
    Q_PROPERTY(vndsp::model::SpeakerModel::MixOption mixOption READ mixOption WRITE setMixOption NOTIFY
                   mixOptionChanged)
    Q_PROPERTY(int hiP READ hiP WRITE setHiP NOTIFY hiPChanged)
    Q_PROPERTY(int loP READ loP WRITE setLoP NOTIFY loPChanged)
    Q_PROPERTY(int hiPSlope READ hiPSlope WRITE setHiPSlope NOTIFY hiPSlopeChanged)
    Q_PROPERTY(int loPSlope READ loPSlope WRITE setLoPSlope NOTIFY loPSlopeChanged)

public:
    enum FilterType : int { NoFilter = 0, LowPass = 1, HighPass = 2, BandPass = 3 };
    Q_ENUM(FilterType)
    enum FilterDesign : int { Butterworth = 0, Chebyshev = 1, Bessel = 2, L_R = 3, RBJ = 4 };
    Q_ENUM(FilterDesign)
    enum MixOption : int { Stereo = 0, UpmixCenter = 1, UpmixSurroundDiff = 2, UpmixSurroundPartialDiff = 3 };
    Q_ENUM(MixOption)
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

    // Slopes in dB per octave are kept within these limits, on steps of
    // SlopeStep (one order each).
    static constexpr int MinSlope = 6;
    static constexpr int MaxSlope = 48;
    static constexpr int SlopeStep = 6;
    // A corner other than 0 (none set) is kept within these, the corner
    // boxes' range: nearer Nyquist the steep designs do not stay stable in
    // the device's single precision.
    static constexpr int MinCornerHz = 20;
    static constexpr int MaxCornerHz = 22000;
    // A slope held to the limits and rounded to the nearest step (half up).
    static int heldSlope(int slope);
    // A corner held to its limits; 0 stays 0.
    static int heldCorner(int hz);
    // Data versions whose device plays a crossover as one cookbook section
    // at its corner, whatever its design and slope.
    static bool hasSingleCrossoverSection(int version) { return version == 201 || version == 202; }
    // Surround speakers start with a delay set by hand.
    static constexpr double SurroundDelayMs = 12.0;

    SpeakerModel(const std::string &key, const std::string &name, DspModel::SpeakerType type, int profile,
                 QObject *parent = nullptr);
    ~SpeakerModel() override;

    // Identity.
    std::string key() const;
    // The display name; abbreviated, "Front Left Tweeter" reads "FL Tweeter".
    std::string name(bool abbreviated = false) const;
    DspModel::SpeakerType speakerType() const;
    int profile() const;
    DspModel::SpeakerClass speakerClass() const;
    DspModel::SpeakerLocation speakerLocation() const;
    EqualizerPointListModel *equalizer() const;

    // Channel settings.
    double gainDb() const;
    void setGainDb(double gainDb);
    double limitDbfs() const;
    void setLimitDbfs(double limitDbfs);
    bool mute() const;
    void setMute(bool mute);
    bool directPassThrough() const;
    void setDirectPassThrough(bool passThrough);
    bool invertPhase() const;
    void setInvertPhase(bool invert);
    bool bypassEq() const;
    void setBypassEq(bool bypass);
    int testTone() const;
    void setTestTone(int tone);
    uint8_t testToneAux() const;
    MixOption mixOption() const;
    void setMixOption(MixOption option);

    // Time alignment: the listening distance in the unit of the profile's
    // time-alignment model, and the channel delay in ms.
    double timeAlignDistance() const;
    void setTimeAlignDistance(double distance);
    double timeAlignDelay() const;
    void setTimeAlignDelay(double delayMs);
    bool timeAlignIndividual() const;
    void setTimeAlignIndividual(bool individual);

    // Crossover. The corner, slope and design setters walk on to the
    // crossover partner, which shares the crossover.
    FilterType filterType() const;
    bool setFilterType(FilterType type);
    FilterDesign filterDesign() const;
    void setFilterDesign(FilterDesign design);
    int loP() const;
    void setLoP(int hz);
    int hiP() const;
    void setHiP(int hz);
    int loPSlope() const;
    void setLoPSlope(int slope);
    int hiPSlope() const;
    void setHiPSlope(int slope);
    // The crossover as one consistent copy, taken under the speaker's lock:
    // what the curve generator computes from, so that a curve never mixes old
    // and new settings while the GUI thread edits them.
    struct CrossoverSettings
    {
        FilterType filterType = NoFilter;
        FilterDesign filterDesign = Butterworth;
        int loP = 0;
        int hiP = 0;
        int loPSlope = 24;
        int hiPSlope = 24;
        int listMode = 0;
        SpeakerModel *xOverLink = nullptr;

        // Device biquad sections the crossover takes from the channel.
        int biquadCount() const;
        bool usesBiquads() const;
    };
    CrossoverSettings crossoverSettings() const;
    // All six in one step, as the converter applies device settings; -1 keeps
    // a corner or a slope.
    void setFilter(FilterType type, FilterDesign design, int loP, int hiP, int loPSlope, int hiPSlope);
    // Whether the crossover given could go to the device beside the points
    // this speaker's list sends as sections; a crossover taking no more
    // sections than the one held always can. When not, why goes to why.
    bool crossoverFits(const CrossoverSettings &next, QString *why = nullptr) const;
    bool hasHighPass() const;
    bool hasLowPass() const;
    // Device biquad sections that the crossover takes from the channel.
    int filterBiquadCount() const;
    bool crossoverUsesBiquads() const;

    // Partner links; both are kept mutual.
    SpeakerModel *xOverLink() const;
    // The crossover partner when the link is held on both sides, else null:
    // only such a partner shares this speaker's crossover curves.
    SpeakerModel *sharedXOverPartner() const;
    // Right after this speaker and the partner were reset: links the two on
    // both sides at once, without signals, as a reset stores. Speakers
    // already linked stay as they are.
    void linkResetPair(SpeakerModel *partner);
    void setXOverLink(SpeakerModel *partner);
    SpeakerModel *eqLink() const;
    // With pair, the partner's equalizer becomes a copy of this one, point by
    // point, and the twins follow each other's edits.
    void setEqLink(SpeakerModel *partner, bool pair = true);
    // Makes a link that a reader set without copying (a tune, a device's
    // settings) one list: the partner is linked back and the points are
    // paired twin by twin when both lists hold the same points in the same
    // order. Lists that differ are unlinked on both sides, each keeping its
    // points, and false is returned.
    bool joinEqualizerLink();

    // Curves; the generator and the filter design store them. None of the
    // curve setters marks the speaker modified.
    EqualizerBins bins() const;
    void setBins(const EqualizerBins &bins, bool notify = true);
    EqualizerBins crossoverFilterBins() const;
    void setCrossoverFilterBins(const EqualizerBins &bins, bool toPartner = true, bool notify = true);
    EqualizerBins crossoverFilterDatapoints() const;
    void setCrossoverFilterDatapoints(const EqualizerBins &datapoints, bool toPartner = true,
                                      bool notify = true);
    // The crossover as drawn, as finely as the points' curve: stored with
    // its datapoints, before them, so that their signal finds it.
    DrawnCurve crossoverDrawnCurve() const;
    void setCrossoverDrawnCurve(const DrawnCurve &curve);
    Biquad iirBiquad() const;
    void setIirBiquad(const Biquad &coefficients, bool toPartner = true, bool notify = true);
    double loPAttenuation() const;
    void setLoPAttenuation(double db);
    double hiPAttenuation() const;
    void setHiPAttenuation(double db);

    // Equalizer points, added to and removed from the EQ-link partner too.
    EqualizerPointHandle addEqualizerPoint(double frequency, double magnitude, double qLeft, double qRight,
                                           EqualizerPointModel::PointType type);
    void removeEqualizerPoint(const EqualizerPointHandle &point);
    // Replaces the points by copies of the list's; an EQ-link partner takes
    // the same copy, paired.
    void copyEqualizerFrom(const EqualizerPointListModel *list);

    // Asks the DSP model for new crossover curves.
    void requestCrossover(bool synchronous, bool notify);

    // Takes the other speaker's settings except its mix option, links,
    // attenuations and curves, and marks everything pending.
    void copyFrom(const SpeakerModel *other);

    bool isModified() const override;
    void setModified(bool modified) override;

    // Restores the defaults of the position without signals of its own.
    void reset(bool notify);

public slots:
    SyncProperties toSync() const;
    // The pending set, taken and cleared in one step: a mark another thread
    // sets meanwhile stays for the next write.
    SyncProperties takeSync();
    void syncReset();
    void syncAll();
    // Marks the speaker's channel mapping for the next device write.
    void syncMap();

signals:
    void filterTypeChanged(vndsp::model::SpeakerModel::FilterType type);
    void filterDesignChanged(vndsp::model::SpeakerModel::FilterDesign design);
    void loPChanged(int loP);
    void loPSlopeChanged(int loPSlope);
    void hiPChanged(int hiP);
    void hiPSlopeChanged(int hiPSlope);
    void gainDbChanged(double gainDb);
    void binsChanged(vndsp::model::EqualizerBins bins);
    void crossoverFilterBinsChanged(vndsp::model::EqualizerBins bins);
    void crossoverFilterDatapointsChanged(vndsp::model::EqualizerBins datapoints);
    void directPassThroughChanged(bool directPassThrough);
    void bypassEqChanged(bool bypassEq);
    void timeAlignDelayChanged(double time);
    void timeAlignDistanceChanged(double distance);
    void limitDbfsChanged(double limitDbfs);
    void muteChanged(bool mute);
    void xOverLinkChanged(vndsp::model::SpeakerModel *xOverLink);
    void eqLinkChanged(vndsp::model::SpeakerModel *eqLink);
    void mixOptionChanged(vndsp::model::SpeakerModel::MixOption mixOption);
    // A crossover edit was refused, as it would leave points off the device;
    // nothing was stored, on this speaker or its partner.
    void crossoverRefused(const QString &why);

private:
    SpeakerModelPrivate *d() const;
    void onDatapointsChanged();
    void mark(uint32_t bit);
    void announceChange(uint32_t bit, bool wholeSet);
    // One step of a crossover setter; false when the speaker already had the
    // value (or, for the design, may not change it), which ends the walk.
    bool storeCorner(int SpeakerModelPrivate::*field, int value, void (SpeakerModel::*changed)(int));
    bool storeSlope(uint16_t SpeakerModelPrivate::*field, int value, void (SpeakerModel::*changed)(int));
    bool storeDesign(FilterDesign design);
    bool storeFilter(FilterType type, FilterDesign design, int loP, int hiP, int loPSlope, int hiPSlope);
    // Decides for the whole walk before any speaker stores: every speaker
    // the walk reaches takes the change in its own copy, and one that could
    // not hold it refuses the edit, announced by crossoverRefused.
    bool crossoverChangeFits(const std::function<void(CrossoverSettings &)> &change);
    void attachXOver(SpeakerModel *partner);
    // Unlinks this speaker when it is linked to the partner; false otherwise.
    bool releaseXOver(const SpeakerModel *partner);
    void announceXOverLink();
};

} // namespace vndsp::model

Q_DECLARE_OPERATORS_FOR_FLAGS(vndsp::model::SpeakerModel::SyncProperties)

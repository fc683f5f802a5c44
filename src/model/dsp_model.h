#pragma once

#include "base/singleton_interface.h"
#include "model/abstract_model.h"
#include "model/model_types.h"

#include <QFlags>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

Q_MOC_INCLUDE("model/speaker_model.h")
Q_MOC_INCLUDE("model/master_model.h")
Q_MOC_INCLUDE("model/headunit_model.h")
Q_MOC_INCLUDE("model/time_align_model.h")

namespace vndsp::model {

class DspModelPrivate;
class EqualizerPointListModel;
class HeadunitModel;
class MasterModel;
class SpeakerModel;
class TimeAlignModel;
class UpmixModel;

// The one in-memory tune: four profiles (the presets of the user interface),
// each with 31 speaker models, a master, an upmix and a time-alignment model,
// plus the head-unit model that all profiles share and the settings of the
// whole tune. Every change is published through modelUpdated, which the
// connection turns into device writes.
//
// Operations that take a profile index treat -1, and any index outside
// 0 .. profileMax - 1, as the current profile.
class DspModel : public AbstractModel, public SingletonInterface
{
    Q_OBJECT
    Q_PROPERTY(std::string name READ name WRITE setName)
    Q_PROPERTY(vndsp::model::DspModel::SpeakerType currentSpeakerType READ currentSpeakerType WRITE
                   setCurrentSpeakerType)
    Q_PROPERTY(vndsp::model::SpeakerModel *currentSpeaker READ currentSpeaker)
    Q_PROPERTY(vndsp::model::DspModel::SpeakerMask enabledSpeakers READ enabledSpeakers)
    Q_PROPERTY(int profile READ profile WRITE setProfile NOTIFY profileChanged)
    Q_PROPERTY(int profileMax READ profileMax CONSTANT)
    Q_PROPERTY(
        std::string profileName READ currentProfileName WRITE setCurrentProfileName NOTIFY profileNameChanged)
    Q_PROPERTY(vndsp::model::EqualizerScale datapointsScale READ datapointsScale CONSTANT)
    Q_PROPERTY(vndsp::model::EqualizerScale binsScale READ binsScale CONSTANT)
    Q_PROPERTY(vndsp::model::MasterModel *master READ currentMaster CONSTANT)
    Q_PROPERTY(vndsp::model::HeadunitModel *headunit READ headunit CONSTANT)
    Q_PROPERTY(vndsp::model::TimeAlignModel *timeAlign READ currentTimeAlign CONSTANT)

public:
    enum SpeakerType : int {
        NoSpeaker = 0,
        FrontLeftTweeter = 1,
        FrontLeftMidrange = 2,
        FrontLeftWoofer = 3,
        FrontRightTweeter = 4,
        FrontRightMidrange = 5,
        FrontRightWoofer = 6,
        RearLeftTweeter = 7,
        RearLeftMidrange = 8,
        RearLeftWoofer = 9,
        RearRightTweeter = 10,
        RearRightMidrange = 11,
        RearRightWoofer = 12,
        LeftSubWoofer = 13,
        RightSubWoofer = 14,
        CenterMidrange = 15,
        CenterTweeter = 16,
        HeadrestLeftTweeter = 17,
        HeadrestRightTweeter = 18,
        FrontLeftFullrange = 19,
        FrontRightFullrange = 20,
        RearLeftFullrange = 21,
        RearRightFullrange = 22,
        LeftSurround = 23,
        RightSurround = 24,
        FrontSubWoofer = 25,
        RearSubWoofer = 26,
        CenterFullrange = 27,
        FrontLeftMidwoofer = 28,
        FrontRightMidwoofer = 29,
        RearLeftMidwoofer = 30,
        RearRightMidwoofer = 31,
        MaxSpeaker = 32,
    };
    Q_ENUM(SpeakerType)

    enum SpeakerClass : int {
        NoClass = 0,
        Tweeter = 1,
        Midrange = 2,
        Woofer = 4,
        SubWoofer = 8,
        Fullrange = 16,
        Surround = 32,
        Midwoofer = 64,
    };
    Q_ENUM(SpeakerClass)

    enum SpeakerLocation : int {
        NoLocation = 0,
        FrontLeft = 1,
        FrontRight = 2,
        RearLeft = 4,
        RearRight = 8,
        RearSub = 16,
        FrontCenter = 32,
        Headrest = 64,
        FrontSub = 128,
        RearSurround = 256,
    };
    Q_ENUM(SpeakerLocation)

    // One bit per speaker position, bit (type - 1).
    enum SpeakerTypeMask : uint32_t {
        NoSpeakerBits = 0,
        AllSpeakerBits = 0x7FFFFFFF,
    };
    Q_DECLARE_FLAGS(SpeakerMask, SpeakerTypeMask)
    Q_FLAG(SpeakerMask)

    // Boolean options of the tune; 7 to 16 mirror the connected product's
    // capability flags. Any integer may be stored as a key.
    enum ModelOption : int {
        OptionAutoCrossover = 0,
        OptionCrossover = 1,
        OptionBiquadEq = 2,
        OptionBassControlSub = 3,
        OptionRearFill = 4,
        OptionMetricUnits = 5,
        OptionAutoLink = 6,
        OptionChannelEq = 7,
        OptionMasterEq = 8,
        OptionTimeAlign = 9,
        OptionInputGains = 10,
        OptionVolumeCurve = 11,
        OptionChannelOptions = 12,
        OptionUpmix = 13,
        OptionAnc = 14,
        OptionLimiter = 15,
        OptionMasterNode = 16,
    };
    Q_ENUM(ModelOption)

    // Bits of the pending global sync word.
    enum GlobalSyncFlag : uint32_t {
        GlobalSyncName = 0x1,
        GlobalSyncMapping = 0x2,
        GlobalSyncCurrentProfile = 0x4,
        GlobalSyncInputMasks = 0x8,
        GlobalSyncInputGains = 0x10,
        GlobalSyncMonoDelay = 0x20,
        GlobalSyncSource = 0x40,
        GlobalSyncProfile0 = 0x200,
        GlobalSyncProfile1 = 0x400,
        GlobalSyncProfile2 = 0x800,
        GlobalSyncProfile3 = 0x1000,
        GlobalSyncOptions = 0x2000,
        GlobalSyncAllBits = 0x3E7F,
    };

    enum LoudnessLevel : int { Loudness0 = 0, Loudness1 = 1, Loudness2 = 2, Loudness3 = 3 };
    Q_ENUM(LoudnessLevel)

    static constexpr int ProfileCount = 4;
    static constexpr int SpeakerCount = 31;
    // Inputs, and output channels, of a device.
    static constexpr int InputCount = 64;
    static constexpr int ChannelCount = 64;
    static constexpr double MinInputGainDb = -48.0;
    static constexpr double MaxInputGainDb = 9.0;
    static constexpr float MaxMonoDelayMs = 10.0f;

    // The singleton accessor: creates the model on first use (no parent),
    // stores the global pointer and only then runs initialize(), because the
    // models that initialize() creates call the accessor themselves. It takes
    // no lock: the first call happens on the GUI thread before any worker
    // thread exists. Deleting the model clears the pointer.
    static DspModel *instance();

    ~DspModel() override;
    void initialize() override;

    // Identity.
    int version() const;
    void setVersion(int version);
    uint16_t product() const;
    void setProduct(uint16_t product);
    std::string name() const;
    void setName(const std::string &name);
    std::string dspSerial() const;
    void setDspSerial(const std::string &serial);
    QString fileName() const;

    // Tune files; format 0 is the XML form, 1 the JSON form. load returns 0
    // when the tune was read, 1 when the file holds no tune or breaks off,
    // 3 when it cannot be opened, 4 for a version above 215 and 5 for a tune
    // of another product (unless ignoreProduct). save writes to fileName;
    // saveAs keeps the new name only with keep.
    int load(const QString &path, int format, bool ignoreProduct);
    bool save(int format);
    bool saveAs(const QString &path, bool keep, int format);
    // True while the tune's file holds parts its open passed over
    // (lastTunePassedOver): a save over that file would write it without
    // them, so the window asks first. Set by an accepted load that passed
    // over anything; cleared by any other accepted load, a save and a save
    // under a name kept, and a reset. A refused load changes nothing, this
    // flag included.
    bool fileLosesPartsOnSave() const;

    uint8_t sourceSelect() const;
    void setSourceSelect(uint8_t source);

    // Profiles.
    int profile() const;
    Q_INVOKABLE void setProfile(int profile);
    // The connected device's preset count, kept across a tune's open and a
    // reset; ProfileCount without a device (a reset that forgets the
    // product, as when the device goes, returns to it).
    int profileMax() const;
    void setProfileMax(int count);
    int resolveProfile(int profile) const;
    std::string profileName(int profile) const;
    void setProfileName(const std::string &name, int profile);

    // Sub-models.
    MasterModel *master(int profile = -1) const;
    UpmixModel *upmix(int profile = -1) const;
    TimeAlignModel *timeAlign(int profile = -1) const;
    HeadunitModel *headunit() const;
    SpeakerModel *speaker(SpeakerType type, int profile = -1) const;
    std::vector<SpeakerModel *> speakers(int profile = -1) const;
    bool hasSpeaker(SpeakerType type, int profile = -1) const;

    // The speaker the screens edit.
    SpeakerType currentSpeakerType() const;
    void setCurrentSpeakerType(SpeakerType type);
    SpeakerModel *currentSpeaker() const;

    // The outputs a speaker can be mapped to: the connected device's, else,
    // offline, those of the tune's product, else all ChannelCount.
    int outputCount() const;
    // The connected device's outputs; a negative count: no device. A reset
    // that forgets the product forgets them too.
    void setDeviceOutputs(int count);
    // A device's settings are in the model: the device decides the tune's
    // version, product, presets and outputs. Without one, a tune file
    // decides its own version and product.
    bool hasDevice() const;
    // The product a tune file must be made for: the connected device's, 0
    // (any) without a device.
    uint16_t deviceProduct() const;
    // How many outputs a product has, -1 for a product it does not know.
    using ProductOutputs = int (*)(uint16_t product);
    // Installed by the layer that holds the product table.
    static void setProductOutputs(ProductOutputs lookup);

    // Mapping of speaker positions to output channels 0 .. outputCount() - 1.
    SpeakerType channelSpeaker(int channel) const;
    // -1 when the type is not mapped.
    int speakerChannel(SpeakerType type) const;
    std::vector<int> mappedChannels() const;
    std::vector<SpeakerType> mappedSpeakers() const;
    // Maps the type to the channel. A channel that held another speaker hands
    // its channel settings and equalizer over to the new one in every profile.
    // Refused (false, nothing changes) for a channel outside 0 ..
    // outputCount() - 1 or a type without a speaker model.
    // (What goes with a speaker that moves is said once, in the mapping's
    // source, and both moves below keep to it.)
    bool mapSpeaker(SpeakerType type, int channel, bool notify);
    // A step of the type to a free channel: the speaker goes whole, its input
    // routing included. Refused (false, nothing changes) for a channel that
    // holds another speaker, and as mapSpeaker refuses.
    bool stepSpeaker(SpeakerType type, int channel, bool notify);
    // Unmaps the type; its speakers return to the reset state and its channel
    // joins the unmapped set. The current speaker stays current.
    void unmapSpeaker(SpeakerType type, bool notify);
    void unmapAll(bool notify);
    // Channels whose speaker was unmapped since the set was last emptied; the
    // converter writes them to the device in their reset state.
    std::vector<int> unmappedChannels() const;
    void clearUnmappedChannels();

    // A speaker is enabled when it is mapped or explicitly enabled.
    void enableSpeaker(SpeakerType type);
    void disableSpeaker(SpeakerType type);
    SpeakerMask enabledSpeakers() const;
    SpeakerMask enabledSpeakerBits() const;
    // The enabled speakers of the profile in output-channel order, after at
    // most one unmapped enabled speaker (the one of the highest type).
    std::vector<SpeakerModel *> enabledSpeakerModels(int profile = -1) const;
    // Picks the current speaker from the left/right pairs: the last pair with
    // an enabled member wins, its left member first.
    void selectCurrentSpeaker();

    // Left/right pairs and location groups.
    bool isPairEnabled(const SpeakerModel *speaker = nullptr) const;
    SpeakerModel *pairSpeaker(SpeakerType type, bool keepLinks);
    // Kind 0 links (or, without link, unlinks) the speaker's crossover with
    // its partner's, kind 1 its equalizer.
    void setLink(int kind, bool link, SpeakerModel *speaker, int profile = -1);
    QList<SpeakerModel *> groupSpeakers(SpeakerType type) const;

    // Routing and levels. An output outside 0 .. 63 means output 0, an input
    // outside 1 .. 64 means input 1.
    int inputCount() const;
    uint64_t inputMask(int output) const;
    void setInputMask(int output, uint64_t mask, bool notify);
    double inputGain(int input, int profile = -1) const;
    void setInputGain(int input, double gainDb, int profile = -1);
    float monoDelay(int profile = -1) const;
    void setMonoDelay(float delayMs, int profile = -1);

    // Mute of every mapped speaker of the profile.
    void muteAllSpeakers(bool mute, int profile = -1);
    bool allSpeakersMuted(int profile = -1) const;

    // Options.
    bool modelOption(ModelOption option) const;
    void setModelOption(ModelOption option, bool value);

    LoudnessLevel loudnessLevel() const;
    void setLoudnessLevel(LoudnessLevel level);

    // Change tracking over profiles 0 .. profileMax - 1 and the head unit.
    bool isModified() const override;
    void setModified(bool modified) override;
    void syncAll();
    void syncReset();
    uint32_t syncFlags() const;
    void clearSyncFlags(uint32_t bits);
    // Sleeps until the curve generator has computed every request queued so
    // far, or until the deadline; returns whether it has. A deadline passed
    // already only looks.
    bool waitGeneratorIdle(std::chrono::steady_clock::time_point deadline) const;
    // True while load reads a tune, from its reset until the tune is read.
    bool isLoading() const;
    // True while load reads a tune it has accepted, from its reset until the
    // whole tune is read, on any thread: the device is sent nothing of a tune
    // half read. A refused file touches nothing and never sets it.
    bool isReadingTune() const;

    // Restores the empty tune (all four profiles): every value outside the
    // speakers (and with resetSpeakers theirs too) takes the program's
    // default, the tune's options included, and all of it is marked for the
    // device. With notify, the connection hears of it as of an edit.
    void reset(bool keepMapping, bool resetSpeakers, bool resetProduct, bool resetVersion, bool notify);

    // Whole-profile operations. A reset returns the profile's master and
    // speakers to their defaults with its mono delay and input gains; a copy
    // takes the source's master, upmix, time alignment, speakers, mono delay
    // and input gains, rebuilding the links inside the destination. Both end
    // with one modelUpdated for the whole profile and loaded.
    void resetProfile(int profile);
    void copyProfile(int destination, int source);
    // Copies the equalizer points of a speaker, or of the current master
    // (NoSpeaker), to a speaker, the master (NoSpeaker) or every enabled
    // speaker and the master (MaxSpeaker), in the current profile. Whole or
    // not at all: where a list it reaches has no room for every point,
    // nothing is copied and equalizerRefused says why.
    void copyEqualizer(SpeakerType from, SpeakerType to);
    void clearFilterTypes();

    // Sets every speaker list of profiles 0 .. profileMax - 1 to list mode 2
    // (device biquads) when OptionBiquadEq is set, else 1, which re-applies the
    // point limit of that mode.
    void updateEqualizerLimits();

    // Curve requests, forwarded unchanged to the curve generator. Mode 1
    // computes at once on the calling thread; any other mode queues.
    void requestSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, int mode, bool notify);
    void requestCrossover(SpeakerModel *speaker, bool corners, int mode, bool notify);
    void requestMasterResponse(MasterModel *master, EqualizerPointListModel *list, int mode, bool notify);
    void requestListResponse(EqualizerPointListModel *list, int mode, bool notify);
    void requestPointCurve(const PointHandle &point, int mode);

    // Frequency grids and their cosine tables (copies).
    EqualizerScale datapointsScale() const;
    EqualizerScale binsScale() const;
    EqualizerScale datapointsCos() const;
    EqualizerScale datapointsCos2() const;
    EqualizerScale binsCos() const;
    EqualizerScale binsCos2() const;

    // The grid tables in place, for the curve computations: they are built in
    // the constructor and never change, so any thread may read them.
    struct Grids
    {
        EqualizerScale logHz;
        EqualizerScale linearHz;
        EqualizerScale logCos;
        EqualizerScale logCos2;
        EqualizerScale linearCos;
        EqualizerScale linearCos2;
    };
    const Grids &grids() const;

    // Speaker positions and grid indexes; these need no model state.
    static int logGridIndex(double hz);
    static int linearGridIndex(double hz);
    static SpeakerMask speakerBit(SpeakerType type);
    static SpeakerLocation speakerLocation(SpeakerType type);
    static SpeakerClass speakerClass(SpeakerType type);
    static SpeakerType pairType(SpeakerType type);
    static SpeakerType speakerTypeFromName(const std::string &name);
    static SpeakerType speakerTypeFromByte(uint8_t byte);
    static uint8_t speakerTypeToByte(SpeakerType type);
    // The key name (the enumerator name, used in tune files) and the display
    // name of a position; empty for values outside 1 .. 31.
    static std::string speakerKeyName(SpeakerType type);
    static std::string speakerDisplayName(SpeakerType type);

public slots:
    void updateFilterMag();

signals:
    void currentSpeakerChanged();
    void speakerEnabled(vndsp::model::DspModel::SpeakerType type);
    void speakerDisabled(vndsp::model::DspModel::SpeakerType type);
    void speakerMappingChanged(vndsp::model::DspModel::SpeakerType type);
    void loaded();
    // After loaded, only for a tune the load accepted (read whole or with
    // parts passed over): the whole tune is marked for the device.
    void tuneAccepted();
    // After loaded, for a device's settings that held values the model could
    // not take: what was passed over, one a line as passedOverText gives it.
    // Nothing was written back.
    void deviceReadPassedOver(const QString &list);
    // A copy or a link of equalizer points was refused whole, as a list it
    // reached had no room for every point: nothing changed.
    void equalizerRefused(const QString &why);
    void unloaded();
    void saved();
    void profileChanged(int profile);
    void profileNameChanged(QString profileName);
    void syncResetted();
    void modelUpdated(vndsp::model::AbstractModel::ModelUpdateType modelUpdateType, int flags,
                      int profile = -1,
                      vndsp::model::DspModel::SpeakerType speakerType = vndsp::model::DspModel::NoSpeaker);
    void modelOptionChanged(vndsp::model::DspModel::ModelOption option, bool value);
    void loudnessLevelChanged(vndsp::model::DspModel::LoudnessLevel level);

private:
    // The per-profile models look up their own profile's speakers by its
    // index as it stands, never through the current-profile fallback.
    friend class SpeakerModel;
    friend class TimeAlignModel;

    DspModel();
    DspModelPrivate *d() const;
    std::vector<SpeakerModel *> lockedValuesOf(int profile) const;
    SpeakerModel *speakerIn(SpeakerType type, int profileIndex) const;
    std::vector<SpeakerModel *> enabledSpeakerModelsIn(int profileIndex) const;
    // After a reset of a whole profile: links the crossovers of every
    // left/right pair whose two speakers are mapped, both sides at once.
    void linkMappedPairs(int profileIndex);
    bool placeSpeaker(SpeakerType type, int channel, bool notify, bool step);

    std::string currentProfileName() const;
    void setCurrentProfileName(const std::string &name);
    MasterModel *currentMaster() const { return master(-1); }
    TimeAlignModel *currentTimeAlign() const { return timeAlign(-1); }

    void createModels();
    void rewireCurrentSpeaker();
};

} // namespace vndsp::model

Q_DECLARE_OPERATORS_FOR_FLAGS(vndsp::model::DspModel::SpeakerMask)

/*
 * Keeps the whole tune in one object for the process and routes every curve request to the curve
 * generator. Setters for values the device also holds mostly follow one path: leave early if
 * nothing changes, store the value, set its bit in syncFlags and announce the update. The bits
 * stay pending until clearSyncFlags() or syncReset() removes them. Start-up order matters: the
 * generator comes first, then the sub-models, then a silent first reset(), and only then is the
 * model marked as built. Construction, destruction and reset() cover all ProfileCount profiles,
 * while change tracking and syncing stop at profileMax.
 */
#include "model/dsp_model.h"

#include "model/dsp_model_generator.h"
#include "model/dsp_model_p.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"

#include <QMetaType>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vndsp::model {

namespace {

// Null before the first instance() call and again once the model is deleted, so a later instance()
// call would build a fresh model.
DspModel *g_dspModel = nullptr;

// Turns a frequency in Hz, divided by SampleRate, into radians per sample.
constexpr double TwoPi = 2 * std::numbers::pi;

} // namespace

// The owner is still under construction here, because this object is built for the initializer of
// its base class. The pointer is only stored and must not be called through yet.
DspModelPrivate::DspModelPrivate(DspModel *owner)
    : owner(owner)
{
    // The trigonometric tables are built once here, so that curve evaluation
    // only reads them. Products are taken before the division, in double
    // precision throughout.
    for (int i = 0; i < GridSize; ++i) {
        // Runs from 0 up to, but not including, 1: the last entry lies one step short of the upper
        // end, at (GridSize - 1) / GridSize.
        const double x = static_cast<double>(i) / GridSize;
        // Equal steps of x multiply the frequency by a constant factor, starting from 10^LogMin.
        // The cap keeps the exponent's result from passing GridHighHz.
        const double f = std::min(GridHighHz, std::pow(10.0, x * LogRange + LogMin));
        // The linear grid starts at 0 Hz and rises by GridHighHz / GridSize per entry.
        const double g = x * GridHighHz;
        const double wf = (f * TwoPi) / SampleRate;
        const double wg = (g * TwoPi) / SampleRate;
        grids.logHz[i] = f;
        grids.linearHz[i] = g;
        // The squared magnitude of a biquad depends on frequency only through cos(w) and cos(2w),
        // so these two tables for each grid spare a curve computation the trigonometric calls.
        grids.logCos[i] = std::cos(wf);
        grids.logCos2[i] = std::cos(2 * wf);
        grids.linearCos[i] = std::cos(wg);
        grids.linearCos2[i] = std::cos(2 * wg);
    }

    // Relies on these two being the first and last enumerators with no gaps between them. An
    // option added after OptionMasterNode gets no entry unless the bound moves with it.
    for (int option = DspModel::OptionAutoCrossover; option <= DspModel::OptionMasterNode; ++option)
        options[option] = true;
    // Written straight into the map instead of through setModelOption(), whose metric-units branch
    // calls into time-alignment models that do not exist yet.
    for (int option : {DspModel::OptionBiquadEq, DspModel::OptionBassControlSub, DspModel::OptionRearFill,
                       DspModel::OptionMetricUnits})
        options[option] = false;
}

DspModelPrivate::~DspModelPrivate() = default;

DspModel *DspModel::instance()
{
    if (!g_dspModel) {
        g_dspModel = new DspModel;
        static_cast<SingletonInterface *>(g_dspModel)->initialize();
    }
    return g_dspModel;
}

DspModel::DspModel()
    : AbstractModel(std::make_unique<DspModelPrivate>(this), nullptr)
{
    // Under these names the types cross threads in queued signals.
    qRegisterMetaType<SpeakerType>("DspModel::SpeakerType");
    qRegisterMetaType<EqualizerBins>("EqualizerBins");
    qRegisterMetaType<ModelUpdateType>("ModelUpdateType");
    qRegisterMetaType<ModelOption>("ModelOption");
    qRegisterMetaType<EqualizerPointModel::PointType>("EqualizerPointModel::PointType");
    qRegisterMetaType<UpmixModel::UpmixAlgorithm>("UpmixModel::UpmixAlgorithm");
}

DspModel::~DspModel()
{
    DspModelPrivate *p = d();
    // The generator is handed pointers to speakers, masters and lists, so it is destroyed before
    // the models they refer to.
    p->generator.reset();
    for (int profile = 0; profile < ProfileCount; ++profile) {
        delete p->timeAligns[profile];
        delete p->upmixes[profile];
        p->timeAligns[profile] = nullptr;
        p->upmixes[profile] = nullptr;
    }
    for (int profile = 0; profile < ProfileCount; ++profile) {
        // The loop runs over a copy of the pointers, so no speaker is deleted while its map is
        // being walked. The map is emptied afterwards so that it keeps no dangling pointers.
        for (SpeakerModel *speaker : lockedValuesOf(profile))
            delete speaker;
        p->lockedClear(p->speakerMaps[profile]);
        delete p->masters[profile];
        p->masters[profile] = nullptr;
    }
    if (g_dspModel == this)
        g_dspModel = nullptr;
}

// The downcast holds because the constructor hands the base class a DspModelPrivate.
DspModelPrivate *DspModel::d() const
{
    return static_cast<DspModelPrivate *>(privatePart());
}

// Takes the index as it stands, without resolveProfile(): it must lie in 0 .. ProfileCount - 1,
// and -1 would become a huge array index. The result is a copy, so callers can loop over it and
// call into the speakers without holding the map's lock.
std::vector<SpeakerModel *> DspModel::lockedValuesOf(int profile) const
{
    return d()->lockedValues(d()->speakerMaps[static_cast<size_t>(profile)]);
}

void DspModel::initialize()
{
    DspModelPrivate *p = d();
    // Must exist before any model can ask for a curve, as the request methods use the generator
    // without a null check.
    p->generator = std::make_unique<DspModelGenerator>();
#ifndef TONVALE_NO_CURVE_THREAD
    p->generator->start();
#endif
    createModels();
    // These have to be in place before the reset() below, which calls into every profile's models
    // without a null check.
    for (int profile = 0; profile < ProfileCount; ++profile) {
        p->timeAligns[profile] = new TimeAlignModel(profile, this);
        p->upmixes[profile] = new UpmixModel(profile, this);
    }
    // The built flag is still false, so despite notify this reset neither marks the tune for the
    // device nor announces a global update. The speakers are left alone, having just been created.
    reset(false, false, false, false, true);
    p->built = true;
    // Direct, so that the rewiring runs on the thread that changes the current
    // speaker. The current speaker of start-up is wired at its first change.
    connect(this, &DspModel::currentSpeakerChanged, this, &DspModel::rewireCurrentSpeaker,
            Qt::DirectConnection);
}

void DspModel::createModels()
{
    DspModelPrivate *p = d();
    p->masters.fill(nullptr);
    // profileMax has to equal ProfileCount at this point: reset() uses the master of each of the
    // ProfileCount profiles, and a slot skipped here would stay null.
    for (int profile = 0; profile < p->profileMax; ++profile) {
        // Covers types 1 to 31, so NoSpeaker and MaxSpeaker have no model. With four profiles that
        // makes 4 x 31 = 124 speakers.
        for (int t = FrontLeftTweeter; t <= RearRightMidwoofer; ++t) {
            const auto type = static_cast<SpeakerType>(t);
            auto *speaker =
                new SpeakerModel(speakerKeyName(type), speakerDisplayName(type), type, profile, this);
            p->lockedInsert(p->speakerMaps[static_cast<size_t>(profile)], type, speaker);
        }
        p->masters[static_cast<size_t>(profile)] = new MasterModel(profile, this);
    }
}

void DspModel::rewireCurrentSpeaker()
{
    // Resolved in the current profile. A type without an entry in the map, such as NoSpeaker,
    // leaves nothing to wire.
    SpeakerModel *speaker = currentSpeaker();
    if (!speaker)
        return;
    // A speaker that is current again must not be connected twice.
    disconnect(speaker, &SpeakerModel::filterDesignChanged, this, &DspModel::updateFilterMag);
    disconnect(speaker, &SpeakerModel::filterTypeChanged, this, &DspModel::updateFilterMag);
    // Changing the current speaker raises neither of the two filter signals, so the corners are
    // marked here by hand.
    if (modelOption(OptionCrossover))
        d()->generator->markCornersDue();
    connect(speaker, &SpeakerModel::filterDesignChanged, this, &DspModel::updateFilterMag);
    connect(speaker, &SpeakerModel::filterTypeChanged, this, &DspModel::updateFilterMag);
}

void DspModel::updateFilterMag()
{
    if (modelOption(OptionCrossover))
        d()->generator->markCornersDue();
}

int DspModel::version() const
{
    return d()->version;
}

void DspModel::setVersion(int version)
{
    DspModelPrivate *p = d();
    const int old = p->version;
    if (old == version)
        return;
    p->version = version;
    // The device's biquad budget changes across 203.
    constexpr int Boundary = 203;
    if ((version < Boundary && old > Boundary) || (old < Boundary && version > Boundary))
        updateEqualizerLimits();
}

uint16_t DspModel::product() const
{
    return d()->product;
}

// Stores silently: no sync bit, no modified mark and no signal, so anything that depends on the
// product must be brought up to date by the caller.
void DspModel::setProduct(uint16_t product)
{
    d()->product = product;
}

std::string DspModel::name() const
{
    return d()->name;
}

void DspModel::setName(const std::string &name)
{
    DspModelPrivate *p = d();
    if (p->name == name)
        return;
    // The bit and the value are both in place before announce(), so a listener that reads the
    // model at once finds the new name and its pending mark.
    p->syncFlags |= GlobalSyncName;
    p->name = name;
    p->modified = true;
    announce(UpdateGlobal, GlobalSyncName, -1);
}

std::string DspModel::dspSerial() const
{
    return d()->dspSerial;
}

void DspModel::setDspSerial(const std::string &serial)
{
    d()->dspSerial = serial;
}

QString DspModel::fileName() const
{
    return d()->fileName;
}

bool DspModel::fileLosesPartsOnSave() const
{
    return d()->fileLosesParts;
}

uint8_t DspModel::sourceSelect() const
{
    return d()->sourceSelect;
}

void DspModel::setSourceSelect(uint8_t source)
{
    DspModelPrivate *p = d();
    if (p->sourceSelect == source)
        return;
    p->syncFlags |= GlobalSyncSource;
    p->sourceSelect = source;
    p->modified = true;
    announce(UpdateGlobal, GlobalSyncSource, -1);
}

int DspModel::profile() const
{
    return d()->profile;
}

void DspModel::setProfile(int profile)
{
    DspModelPrivate *p = d();
    // An index out of range is ignored here, not folded to the current profile as in the getters.
    if (profile < 0 || profile >= p->profileMax || profile == p->profile)
        return;
    // The modified mark is left alone, so choosing a profile does not count as an edit. The index
    // is stored before profileChanged goes out, so a listener that asks for profile -1 already
    // gets the new profile's models.
    p->syncFlags |= GlobalSyncCurrentProfile;
    p->profile = profile;
    emit profileChanged(profile);
    announce(UpdateGlobal, GlobalSyncCurrentProfile, -1);
}

int DspModel::profileMax() const
{
    return d()->profileMax;
}

void DspModel::setProfileMax(int count)
{
    // The result stays within 1 .. ProfileCount: -1 gives 1, 0 gives 4, 3 stays 3 and 9 gives 4.
    d()->profileMax = count < 0 ? 1 : (count == 0 || count > ProfileCount) ? ProfileCount : count;
}

int DspModel::resolveProfile(int profile) const
{
    // With profileMax 3 and current profile 1, index 2 stays 2, while 3 and -1 both become 1.
    return profile >= 0 && profile < d()->profileMax ? profile : d()->profile.load();
}

std::string DspModel::profileName(int profile) const
{
    return d()->lockedValue(d()->profileNames, resolveProfile(profile));
}

void DspModel::setProfileName(const std::string &name, int profile)
{
    // A profile keeps its first name until the tune is reset.
    d()->lockedInsert(d()->profileNames, resolveProfile(profile), name);
}

std::string DspModel::currentProfileName() const
{
    return profileName(-1);
}

void DspModel::setCurrentProfileName(const std::string &name)
{
    setProfileName(name, -1);
}

MasterModel *DspModel::master(int profile) const
{
    return d()->masters[static_cast<size_t>(resolveProfile(profile))];
}

UpmixModel *DspModel::upmix(int profile) const
{
    return d()->upmixes[static_cast<size_t>(resolveProfile(profile))];
}

TimeAlignModel *DspModel::timeAlign(int profile) const
{
    return d()->timeAligns[static_cast<size_t>(resolveProfile(profile))];
}

HeadunitModel *DspModel::headunit() const
{
    return &d()->headunit;
}

SpeakerModel *DspModel::speaker(SpeakerType type, int profile) const
{
    return d()->lockedValue(d()->speakerMaps[static_cast<size_t>(resolveProfile(profile))], type);
}

std::vector<SpeakerModel *> DspModel::speakers(int profile) const
{
    return lockedValuesOf(resolveProfile(profile));
}

bool DspModel::hasSpeaker(SpeakerType type, int profile) const
{
    return d()->lockedContains(d()->speakerMaps[static_cast<size_t>(resolveProfile(profile))], type);
}

DspModel::SpeakerType DspModel::currentSpeakerType() const
{
    return d()->currentSpeakerType;
}

void DspModel::setCurrentSpeakerType(SpeakerType type)
{
    if (d()->currentSpeakerType == type)
        return;
    d()->currentSpeakerType = type;
    // rewireCurrentSpeaker() is connected directly, so it has run by the time this returns. No
    // sync bit is set: the selection is not part of what the device is sent.
    emit currentSpeakerChanged();
}

SpeakerModel *DspModel::currentSpeaker() const
{
    return speaker(d()->currentSpeakerType, -1);
}

bool DspModel::modelOption(ModelOption option) const
{
    return d()->lockedValue(d()->options, static_cast<int>(option));
}

void DspModel::setModelOption(ModelOption option, bool value)
{
    DspModelPrivate *p = d();
    if (modelOption(option) == value)
        return;
    // Stored before the switch, because updateEqualizerLimits() reads the option back to choose
    // the list mode.
    p->lockedAssign(p->options, static_cast<int>(option), value);
    switch (option) {
    case OptionBiquadEq:
        updateEqualizerLimits();
        break;
    case OptionBassControlSub:
    case OptionRearFill:
        p->syncFlags |= GlobalSyncOptions;
        // Announces the whole pending word, not just the new bit: with a name change still
        // waiting, 0x1 and 0x2000 go out together as 0x2001.
        announce(UpdateGlobal, static_cast<int>(p->syncFlags), -1);
        break;
    case OptionMetricUnits:
        // Covers every profile's model, including those beyond profileMax, so a later rise of
        // profileMax finds them in the right unit.
        for (TimeAlignModel *timeAlign : p->timeAligns)
            timeAlign->setDistanceMeasurementSystem(value ? TimeAlignModel::Metric
                                                          : TimeAlignModel::Imperial);
        break;
    default:
        break;
    }
    emit modelOptionChanged(option, value);
}

DspModel::LoudnessLevel DspModel::loudnessLevel() const
{
    return d()->loudness;
}

void DspModel::setLoudnessLevel(LoudnessLevel level)
{
    DspModelPrivate *p = d();
    // A level outside the enum falls back to Loudness0, so the stored value is always one of the
    // four.
    if (level < Loudness0 || level > Loudness3)
        level = Loudness0;
    if (p->loudness == level)
        return;
    p->loudness = level;
    p->syncFlags |= GlobalSyncOptions;
    announce(UpdateGlobal, static_cast<int>(p->syncFlags), -1);
    emit loudnessLevelChanged(level);
}

bool DspModel::isModified() const
{
    const DspModelPrivate *p = d();
    for (int profile = 0; profile < p->profileMax; ++profile) {
        for (const SpeakerModel *speaker : lockedValuesOf(profile)) {
            if (speaker->isModified())
                return true;
        }
        if (p->masters[profile]->isModified() || p->timeAligns[profile]->isModified() ||
            p->upmixes[profile]->isModified())
            return true;
    }
    // The base class answers for the tune's own values, such as name and source. The call is
    // qualified because a plain one would recurse into this override.
    return p->headunit.isModified() || AbstractModel::isModified();
}

void DspModel::setModified(bool modified)
{
    DspModelPrivate *p = d();
    for (int profile = 0; profile < p->profileMax; ++profile) {
        for (SpeakerModel *speaker : lockedValuesOf(profile))
            speaker->setModified(modified);
        p->masters[profile]->setModified(modified);
        p->timeAligns[profile]->setModified(modified);
        p->upmixes[profile]->setModified(modified);
    }
    p->headunit.setModified(modified);
    AbstractModel::setModified(modified);
}

void DspModel::syncAll()
{
    DspModelPrivate *p = d();
    // Only marks and announces nothing, so the caller must tell the connection, as reset() does.
    // The word 0x3E7F joins 0x7F, the seven low flags, with 0x3E00, the four profile bits and the
    // options bit.
    p->syncFlags = GlobalSyncAllBits;
    for (int profile = 0; profile < p->profileMax; ++profile) {
        for (SpeakerModel *speaker : lockedValuesOf(profile))
            speaker->syncAll();
        p->masters[profile]->syncAll();
        p->timeAligns[profile]->syncAll();
        p->upmixes[profile]->syncAll();
    }
    p->headunit.syncAll();
}

void DspModel::syncReset()
{
    DspModelPrivate *p = d();
    p->syncFlags = 0;
    for (int profile = 0; profile < p->profileMax; ++profile) {
        for (SpeakerModel *speaker : lockedValuesOf(profile))
            speaker->syncReset();
        p->masters[profile]->syncReset();
        p->timeAligns[profile]->syncReset();
        p->upmixes[profile]->syncReset();
    }
    p->headunit.syncReset();
    // Unmapped channels are pending device work too. Left in place, they would still be written in
    // their reset state after everything else was declared in sync.
    p->lockedClear(p->unmappedChannels);
    emit syncResetted();
}

uint32_t DspModel::syncFlags() const
{
    return d()->syncFlags;
}

void DspModel::clearSyncFlags(uint32_t bits)
{
    // Leaves all other bits pending: clearing 0x1 from 0x2001 keeps 0x2000 for a later write.
    d()->syncFlags &= ~bits;
}

bool DspModel::waitGeneratorIdle(std::chrono::steady_clock::time_point deadline) const
{
    return d()->generator->waitIdle(deadline);
}

bool DspModel::isLoading() const
{
    return d()->loading;
}

bool DspModel::isReadingTune() const
{
    return d()->readingTune.load();
}

void DspModel::reset(bool keepMapping, bool resetSpeakers, bool resetProduct, bool resetVersion, bool notify)
{
    DspModelPrivate *p = d();
    // Fields are set directly, not through their setters, which would announce each change while
    // the tune is only half reset.
    p->name = "Untitled";
    // Remembered before the index is cleared, so that profileChanged can wait until the rest of
    // the tune is reset.
    const bool profileChanges = p->profile != 0;
    p->profile = 0;
    p->currentSpeakerType = FrontLeftTweeter;
    if (resetVersion)
        p->version = 0;
    // The presets and outputs are the device's: a new or opened tune gets no
    // more of them than the device holds. Only the reset that forgets the
    // product (the device has gone) forgets them.
    if (resetProduct) {
        p->product = 0;
        p->profileMax = ProfileCount;
        p->deviceOutputs = -1;
    }

    for (int profile = 0; profile < ProfileCount; ++profile) {
        p->masters[profile]->reset(notify);
        p->timeAligns[profile]->reset(false);
        p->upmixes[profile]->reset();
        // The empty tune is unchanged: the master's cleared lists and the
        // zeroed distances would otherwise count as edits.
        p->masters[profile]->setModified(false);
        p->timeAligns[profile]->setModified(false);
    }

    // The two maps are inverses of each other and must be emptied together. This comes before the
    // speakers are reset, since linkMappedPairs() below goes by the mapping: with it cleared, no
    // pair is linked.
    if (!keepMapping) {
        p->lockedClear(p->typeToChannel);
        p->lockedClear(p->channelToType);
        p->lockedClear(p->unmappedChannels);
    }

    if (resetSpeakers) {
        for (int profile = 0; profile < ProfileCount; ++profile) {
            for (SpeakerModel *speaker : lockedValuesOf(profile))
                speaker->reset(notify);
            // Runs once every speaker of the profile is reset, as it links both sides of a pair at
            // once.
            linkMappedPairs(profile);
        }
    }

    p->enabledBits = 0;
    p->sourceSelect = 0;
    if (p->loudness != Loudness0) {
        p->loudness = Loudness0;
        if (notify)
            emit loudnessLevelChanged(Loudness0);
    }
    // The tune's own options take the program's defaults; the others stand
    // for the connected product's capabilities and the user's settings.
    std::vector<ModelOption> optionsReset;
    // Bypasses setModelOption(), which would announce from the middle of the reset. The options
    // that really changed are collected and signalled at the end.
    for (const ModelOption option : {OptionBassControlSub, OptionRearFill}) {
        if (modelOption(option)) {
            p->lockedAssign(p->options, static_cast<int>(option), false);
            optionsReset.push_back(option);
        }
    }

    p->modified = false;

    p->fileName.clear();
    p->fileLosesParts = false;
    // What the last JSON tune held beyond the model belongs to that tune: a
    // JSON save of whatever comes next must not write it back.
    p->json = QJsonObject();
    p->jsonText.clear();
    p->dspSerial.clear();
    p->lockedClear(p->profileNames);
    p->inputMasks.fill(0);
    p->monoDelays.fill(0.0f);
    for (auto &row : p->inputGains)
        row.fill(0.0);

    p->headunit.reset();

    // Every value the reset set goes to the device with the next write, the
    // whole tune at once.
    if (p->built)
        syncAll();

    // Sent whatever notify says, but only now, so that a receiver reading the model sees the
    // finished empty tune.
    for (const ModelOption option : optionsReset)
        emit modelOptionChanged(option, false);
    if (profileChanges && notify)
        emit profileChanged(0);
    // While a tune is being read, this reset is only its first step, so loaded would come before
    // there is anything to show.
    if (!p->loading)
        emit loaded();
    // A reset while a device is connected reaches it: the connection hears of
    // it as of any edit. A tune being read goes whole once it is accepted.
    if (notify && !p->loading && p->built)
        announce(UpdateGlobal, static_cast<int>(p->syncFlags), -1);
}

void DspModel::updateEqualizerLimits()
{
    const int mode = modelOption(OptionBiquadEq) ? EqualizerPointListModel::DeviceBiquadList
                                                 : EqualizerPointListModel::SpeakerList;
    for (int profile = 0; profile < d()->profileMax; ++profile) {
        for (SpeakerModel *speaker : lockedValuesOf(profile)) {
            // A list already in the wanted mode is skipped, so a repeated call recomputes nothing
            // and marks nothing for the device.
            if (speaker->equalizer()->listMode() == mode)
                continue;
            speaker->equalizer()->setListMode(mode);
            // Where the crossover plays (the curve or sections), what the
            // points leave beside it and the total follow the mode: every
            // curve made under the other mode is made again, and marked for
            // the device, which would otherwise keep the other mode's.
            speaker->requestCrossover(!isLoading(), true);
        }
    }
}

void DspModel::requestSpeakerTotal(SpeakerModel *speaker, EqualizerPointListModel *list, int mode,
                                   bool notify)
{
    d()->generator->requestSpeakerTotal(speaker, list, mode, notify);
    // Emitted directly to carry the profile and speaker type. In a queued mode the curve may not
    // be ready yet, so a receiver must not take this signal as its completion. A null speaker
    // still gets its request forwarded, but no signal.
    if (speaker && notify && updatesEnabled())
        emit modelUpdated(UpdateSpeaker, SpeakerModel::SyncEq, speaker->profile(), speaker->speakerType());
}

void DspModel::requestCrossover(SpeakerModel *speaker, bool corners, int mode, bool notify)
{
    // With the crossover option off the request is dropped, not postponed. The other request
    // methods forward unconditionally.
    if (modelOption(OptionCrossover))
        d()->generator->requestCrossover(speaker, corners, mode, notify);
}

void DspModel::requestMasterResponse(MasterModel *master, EqualizerPointListModel *list, int mode,
                                     bool notify)
{
    d()->generator->requestMasterResponse(master, list, mode, notify);
    // No speaker type is passed, so the signal carries its default, NoSpeaker.
    if (master && notify && updatesEnabled())
        emit modelUpdated(UpdateMaster, MasterModel::SyncEqualizer, master->profile());
}

void DspModel::requestListResponse(EqualizerPointListModel *list, int mode, bool notify)
{
    d()->generator->requestListResponse(list, mode, notify);
}

void DspModel::requestPointCurve(const PointHandle &point, int mode)
{
    d()->generator->requestPointCurve(point, mode);
}

const DspModel::Grids &DspModel::grids() const
{
    return d()->grids;
}

// In these getters "datapoints" means the logarithmic grid and "bins" the linear one.
EqualizerScale DspModel::datapointsScale() const
{
    return d()->grids.logHz;
}
EqualizerScale DspModel::binsScale() const
{
    return d()->grids.linearHz;
}
EqualizerScale DspModel::datapointsCos() const
{
    return d()->grids.logCos;
}
EqualizerScale DspModel::datapointsCos2() const
{
    return d()->grids.logCos2;
}
EqualizerScale DspModel::binsCos() const
{
    return d()->grids.linearCos;
}
EqualizerScale DspModel::binsCos2() const
{
    return d()->grids.linearCos2;
}

// A frequency above GridHighHz gives 0, not the last index, unlike linearGridIndex(), which holds
// it at the top.
int DspModel::logGridIndex(double hz)
{
    // Written so that a NaN also gives 0.
    if (!(hz >= GridLowHz && hz <= GridHighHz))
        return 0;
    // Inverts the constructor's formula and truncates, which picks the grid point at or below hz.
    // A value whose log10 is LogMin + LogRange / 4 lands a quarter of the way up the table.
    return static_cast<int>(((std::log10(hz) - LogMin) / LogRange) * GridSize);
}

// Results span 0 .. GridSize inclusive. GridSize is one past the last entry the constructor fills,
// so a caller must bound the result before indexing a table with it.
int DspModel::linearGridIndex(double hz)
{
    // Negated so that a NaN, which fails every comparison, returns 0 along with the negative
    // values.
    if (!(hz >= 0))
        return 0;
    if (hz > GridHighHz)
        return GridSize;
    // Rounds to the nearest grid point, where logGridIndex() truncates: a frequency 2.6 steps up
    // gives 3.
    return static_cast<int>(std::round(hz / GridHighHz * GridSize));
}

} // namespace vndsp::model

#include "model/dsp_converter.h"

#include "base/debug_trace.h"
#include "model/config_file.h"
#include "model/config_file_p.h"
#include "model/crossover_response.h"
#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "protocol/vnp_dsp_settings.h"
#include "protocol/vnp_half.h"

#include <QMetaEnum>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

namespace vndsp::model {

namespace {

using S = DspModel;

// The device's 0 dB code: model versions below 208 count from 0xE700.
constexpr int ZeroDbCode = 0xED00;
constexpr int OldZeroDbCode = 0xE700;
constexpr int OldZeroDbBelowVersion = 208;
constexpr double StepsPerDb = 512.0;
constexpr int MaxCode16 = 0xFFFF;
// Curve values are held to the range the device's curves cover.
constexpr double CurveMinDb = -96.0;
constexpr double CurveMaxDb = 9.0;
constexpr int WideCurveFromVersion = 207;
// Below this version a gain travels as its code's high byte.
constexpr int WideGainFromVersion = 202;
constexpr double Q31 = 2147483648.0;
constexpr double MaxMonoDelayUs = 10000.0;

// A 16-bit device code from a value already scaled to its unit, rounded half
// away from zero and held to the code's range (never wrapped). What is not a
// number becomes the lowest code.
uint16_t saturated16(double scaled)
{
    if (std::isnan(scaled))
        return 0;
    return static_cast<uint16_t>(std::clamp(std::round(scaled), 0.0, static_cast<double>(MaxCode16)));
}

int32_t encodeLimit(double dbfs)
{
    // Without a number the limiter stays open, as the block's defaults have it.
    if (std::isnan(dbfs))
        return VNP_DSP_LIMIT_FULL_SCALE;
    const float gain = static_cast<float>(std::pow(10.0, dbfs / 20.0));
    if (gain >= 1.0f)
        return VNP_DSP_LIMIT_FULL_SCALE;
    return static_cast<int32_t>(std::llround(static_cast<double>(gain) * Q31));
}

double decodeLimit(int32_t raw)
{
    // A negative threshold has no meaning of its own; its magnitude is read.
    const double fraction = raw > 0 ? raw / 2147483647.0 : raw < 0 ? -(raw / Q31) : 0.0;
    return 20 * std::log10(static_cast<double>(static_cast<float>(fraction)));
}

// A limit that is no number (a threshold code of 0 is minus infinity) is
// held to the lowest the code holds, and listed.
double readLimit(int32_t raw, const QString &place)
{
    const double limit = decodeLimit(raw);
    if (std::isfinite(limit))
        return limit;
    const double lowest = decodeLimit(1);
    passOver(0, QStringLiteral("%1 limit").arg(place), QString::number(limit),
             QStringLiteral("held to %1").arg(lowest, 0, 'g', 17));
    return lowest;
}

QString speakerPlace(const SpeakerModel *speaker, const QString &preset)
{
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(speaker->name(false)), preset);
}

bool knownPointType(uint8_t code)
{
    return code <= EqualizerPointModel::LowPass;
}

bool knownFilterType(uint8_t code)
{
    return code <= SpeakerModel::BandPass;
}

bool knownFilterDesign(uint8_t code)
{
    return code <= SpeakerModel::RBJ;
}

// Takes a channel's crossover from its block record as a tune's reader takes
// a file's: a type or design outside its table is listed and not taken, and
// so is a corner or slope the speaker holds differently (a corner outside
// the window's range, a slope off its steps) or a crossover it refuses.
void loadCrossover(SpeakerModel *speaker, const VnpDspChannel &b, const QString &place)
{
    const QString element = QStringLiteral("%1 crossover").arg(place);
    const bool typeKnown = knownFilterType(b.filterType);
    if (!typeKnown)
        passOver(0, QStringLiteral("%1 type").arg(element), QString::number(b.filterType),
                 QStringLiteral("no such crossover type: shown as none"));
    const bool designKnown = knownFilterDesign(b.filterDesign);
    if (!designKnown)
        passOver(0, QStringLiteral("%1 design").arg(element), QString::number(b.filterDesign),
                 QStringLiteral("no such filter design: shown as %1")
                     .arg(QLatin1StringView(QMetaEnum::fromType<SpeakerModel::FilterDesign>().valueToKey(
                         speaker->filterDesign()))));
    const auto type =
        typeKnown ? static_cast<SpeakerModel::FilterType>(b.filterType) : SpeakerModel::NoFilter;
    const auto design =
        designKnown ? static_cast<SpeakerModel::FilterDesign>(b.filterDesign) : speaker->filterDesign();

    // A record that holds no corners keeps the speaker's own.
    const bool keep = VnpDspModelConverter::holdsNoCorners(b);
    speaker->setFilter(type, design, keep ? -1 : b.loP, keep ? -1 : b.hiP, keep ? -1 : b.loPSlope,
                       keep ? -1 : b.hiPSlope);
    if (keep && speaker->filterType() == type)
        return;
    const bool taken = speaker->filterType() == type &&
                       (keep || (speaker->loP() == SpeakerModel::heldCorner(b.loP) &&
                                 speaker->hiP() == SpeakerModel::heldCorner(b.hiP) &&
                                 speaker->loPSlope() == SpeakerModel::heldSlope(b.loPSlope) &&
                                 speaker->hiPSlope() == SpeakerModel::heldSlope(b.hiPSlope)));
    if (!taken) {
        passOver(0, element, QString::number(b.filterType), refusedCrossoverReason(speaker));
        return;
    }
    // The corners the crossover plays: a held one is listed.
    const bool low = type == SpeakerModel::LowPass || type == SpeakerModel::BandPass;
    const bool high = type == SpeakerModel::HighPass || type == SpeakerModel::BandPass;
    const auto corner = [&](bool used, const char *name, int read, int held) {
        if (used && read != held)
            passOver(0, QStringLiteral("%1 %2 corner").arg(element, QLatin1StringView(name)),
                     QString::number(read), QStringLiteral("held to %1 Hz").arg(held));
    };
    const auto slope = [&](bool used, const char *name, int read, int held) {
        if (used && read != held)
            passOver(0, QStringLiteral("%1 %2 slope").arg(element, QLatin1StringView(name)),
                     QString::number(read), QStringLiteral("held to %1 dB/oct").arg(held));
    };
    corner(low, "low pass", b.loP, speaker->loP());
    slope(low, "low pass", b.loPSlope, speaker->loPSlope());
    corner(high, "high pass", b.hiP, speaker->hiP());
    slope(high, "high pass", b.hiPSlope, speaker->hiPSlope());
}

// Whether a value stays finite in the precision the device receives it in:
// a point's frequency travels in single precision, its level and qualities
// in half precision.
bool finiteAsFloat(double value)
{
    return std::isfinite(value) && std::fabs(value) <= FLT_MAX;
}

bool finiteAsHalf(double value)
{
    return std::isfinite(vnp_half_to_double(vnp_half_from_double(value)));
}

// The last guard before the device: a NaN or an infinity must never reach
// its filters. What is not finite goes out as the neutral value (a flat
// point, a pass-through section), with one diagnostic line.
void storePoint(VnpDspEqPoint &record, const EqualizerPointModel &point)
{
    record.frequency = point.frequency();
    record.magnitude = point.magnitude();
    record.qLeft = point.qLeft();
    record.qRight = point.qRight();
    record.type = static_cast<uint8_t>(point.pointType());
    if (!finiteAsFloat(record.frequency) || !finiteAsHalf(record.magnitude) || !finiteAsHalf(record.qLeft) ||
        !finiteAsHalf(record.qRight)) {
        debugTrace(nullptr, "Non-finite equalizer point written as a flat point");
        record = {1000.0, 0.0, 1.0, 1.0, static_cast<uint8_t>(EqualizerPointModel::Peaking)};
    }
}

// A 16-bit code rounded to the nearest code whose low byte is 0, for a
// field the device takes the high byte of.
uint16_t highByteRounded(uint16_t code)
{
    return static_cast<uint16_t>(std::min((code + 0x80) >> 8, 0xFF) << 8);
}

void storeSection(VnpDspChannel &channel, int section, const Biquad &coefficients)
{
    Biquad b = coefficients;
    if (!std::isfinite(b.b0) || !std::isfinite(b.b1) || !std::isfinite(b.b2) || !std::isfinite(b.a1) ||
        !std::isfinite(b.a2)) {
        debugTrace(nullptr, "Non-finite biquad written as a pass-through section");
        b = {1, 0, 0, 0, 0};
    } else if (!VnpDspModelConverter::playsStable(b)) {
        // An unstable section grows without bound on the amplifier.
        debugTrace(nullptr, "Unstable biquad written as a pass-through section");
        b = {1, 0, 0, 0, 0};
    }
    channel.biquadB[section][0] = b.b0;
    channel.biquadB[section][1] = b.b1;
    channel.biquadB[section][2] = b.b2;
    channel.biquadA[section][0] = b.a1;
    channel.biquadA[section][1] = b.a2;
}

// The preset bits of the presets the device has: the write job refuses a
// preset beyond them, and everything after it in the job goes nowhere.
uint32_t devicePresets(const DspModel *model)
{
    return (1u << std::clamp(model->profileMax(), 1, VNP_DSP_MAX_PRESETS)) - 1;
}

// Adds the records of a block point list to a model list, as a tune's
// reader adds a file's points: a record holding a value that is no number or
// lies beyond what a point holds (erased flash reads as NaN) is passed over,
// and so is one the list has no room for; a value the point holds to its
// bound is taken so. Each is listed under place.
int loadPoints(EqualizerPointListModel *list, const VnpDspEqPoint *records, int32_t count,
               const QString &place)
{
    static constexpr QLatin1StringView keys[] = {QLatin1StringView("freq"), QLatin1StringView("mag"),
                                                 QLatin1StringView("qleft"), QLatin1StringView("qright")};
    static constexpr const ValueRange *ranges[] = {&PointFrequencyRangeHz, &HalfRange, &QualityRange,
                                                   &QualityRange};
    const int n = std::clamp(count, 0, VNP_DSP_MAX_POINTS);
    if (n != count)
        passOver(0, QStringLiteral("%1 point count").arg(place), QString::number(count),
                 QStringLiteral("outside 0 to %1").arg(VNP_DSP_MAX_POINTS));
    list->reset(true);
    int added = 0;
    for (int i = 0; i < n; ++i) {
        const VnpDspEqPoint &r = records[i];
        const auto element = [&] { return QStringLiteral("%1 point %2").arg(place).arg(i + 1); };
        // A type outside the table would play as something the device does
        // not: the point is not taken.
        if (!knownPointType(r.type)) {
            passOver(0, QStringLiteral("%1 type").arg(element()), QString::number(r.type),
                     QStringLiteral("no such point type"));
            continue;
        }
        const double read[4] = {r.frequency, r.magnitude, r.qLeft, r.qRight};
        bool whole = true;
        for (int k = 0; k < 4; ++k) {
            if (ranges[k]->holds(read[k]))
                continue;
            whole = false;
            passOver(0, QStringLiteral("%1 %2").arg(element(), keys[k]), QString::number(read[k], 'g', 17),
                     QStringLiteral("outside %1").arg(ranges[k]->text()));
        }
        if (!whole)
            continue;
        const EqualizerPointHandle point =
            list->addPoint(r.frequency, r.magnitude, r.qLeft, r.qRight,
                           static_cast<EqualizerPointModel::PointType>(r.type), true);
        if (point.expired()) {
            passOver(0, element(), QString::number(r.frequency, 'g', 17), refusedPointReason(list));
            continue;
        }
        listHeldPointValues(0, element(), keys, read, point);
        ++added;
    }
    return added;
}

} // namespace

class VnpDspModelConverterPrivate
{
public:
    VnpDspSettings *settings = nullptr;

    int channelCount() const { return std::min<int>(settings->channelCount, VNP_DSP_MAX_CHANNELS); }
    int zeroCode() const
    {
        return DspModel::instance()->version() < OldZeroDbBelowVersion ? OldZeroDbCode : ZeroDbCode;
    }

    // A model curve into a block curve: each value held to the device's
    // range, then as the 16-bit code, or its high byte for older versions.
    void storeCurve(int16_t *bins, const EqualizerBins &curve) const
    {
        const bool wide = DspModel::instance()->version() >= WideCurveFromVersion;
        const int zero = zeroCode();
        uint8_t *bytes = vnp_dsp_bin_bytes(bins);
        for (int i = 0; i < GridSize; ++i) {
            const double value =
                std::isnan(curve[i]) ? CurveMinDb : std::clamp(curve[i], CurveMinDb, CurveMaxDb);
            const uint16_t code = saturated16(zero + value * StepsPerDb);
            if (wide)
                bins[i] = static_cast<int16_t>(code);
            else
                bytes[i] = static_cast<uint8_t>(highByteRounded(code) >> 8);
        }
    }
};

VnpDspModelConverter::VnpDspModelConverter(VnpDspSettings *settings)
    : QObject(nullptr)
    , d(std::make_unique<VnpDspModelConverterPrivate>())
{
    d->settings = settings;
}

VnpDspModelConverter::~VnpDspModelConverter() = default;

int VnpDspModelConverter::encodeGain(double db) const
{
    const uint16_t code = saturated16(d->zeroCode() + db * StepsPerDb);
    return DspModel::instance()->version() < WideGainFromVersion ? highByteRounded(code) : code;
}

bool VnpDspModelConverter::playsStable(const Biquad &section)
{
    // The stability triangle of z^2 + a1 z + a2, exact for float inputs.
    const double a1 = section.a1;
    const double a2 = section.a2;
    return std::fabs(a2) < 1 && std::fabs(a1) < 1 + a2;
}

double VnpDspModelConverter::decodeGain(int raw) const
{
    return (raw - d->zeroCode()) / StepsPerDb;
}

// ---- block to model ----

void VnpDspModelConverter::headerToModel()
{
    DspModel *model = DspModel::instance();
    const VnpDspSettings *s = d->settings;
    model->reset(false, true, false, false, true);
    model->setVersion(static_cast<int>(std::min<uint32_t>(s->version, INT_MAX)));
    model->setProduct(s->productId);
    model->setName(std::string(s->name, strnlen(s->name, VNP_DSP_NAME_SIZE)));
    // The device's header over an emptied tune is no edit: a close while the
    // rest of the device is read must not offer to save it.
    model->setModified(false);
}

void VnpDspModelConverter::headunitControlsToModel(bool resetSync)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    const VnpDspHeadunit &h = d->settings->headunit;
    headunit->setBass(static_cast<signed char>(h.bass));
    headunit->setMid(static_cast<signed char>(h.mid));
    headunit->setTreble(static_cast<signed char>(h.treble));
    headunit->setFade(static_cast<signed char>(h.fade));
    headunit->setBalance(static_cast<signed char>(h.balance));
    headunit->setVolume(static_cast<signed char>(h.volume));
    if (resetSync)
        headunit->syncReset();
}

bool VnpDspModelConverter::headunitToModel(bool resetSync)
{
    if (d->settings->version > MaxDataVersion)
        return false;
    headunitControlsToModel(resetSync);
    return true;
}

bool VnpDspModelConverter::holdsNoCorners(const VnpDspChannel &channel)
{
    return channel.loP == 0 && channel.hiP == 0 && channel.loPSlope == 0 && channel.hiPSlope == 0;
}

bool VnpDspModelConverter::sameCrossover(const VnpDspChannel &device, const VnpDspChannel &block)
{
    if (device.filterType != block.filterType)
        return false;
    if (device.filterType == SpeakerModel::NoFilter && holdsNoCorners(device))
        return true;
    return device.loP == block.loP && device.hiP == block.hiP && device.loPSlope == block.loPSlope &&
           device.hiPSlope == block.hiPSlope;
}

bool VnpDspModelConverter::toModel(bool resetSync, bool applyMapping)
{
    const VnpDspSettings *s = d->settings;
    if (s->version > MaxDataVersion)
        return false;
    DspModel *model = DspModel::instance();
    const int channels = d->channelCount();
    // What the block holds that the model cannot take is listed as a tune's
    // open lists what it passes over.
    clearTuneReadFault();
    // First: the model takes no more presets and outputs than the device has.
    // A device that reports no presets still plays one: the model holds
    // that one, and the write job's preset page 0 is it.
    model->setProfileMax(std::max<int>(s->presetCount, 1));
    model->setDeviceOutputs(channels);

    headunitControlsToModel(resetSync);
    for (int c = 0; c < channels; ++c)
        model->setInputMask(c, s->channelMap[c], false);
    model->setSourceSelect(s->sourceSelect);

    // The whole mapping first: a speaker code that several channels carry
    // ends on the last of them, and remapping it then cannot wipe what the
    // first of them already loaded.
    if (applyMapping) {
        for (int c = 0; c < channels; ++c) {
            const S::SpeakerType type = S::speakerTypeFromByte(s->channelSpeaker[c]);
            if (model->speaker(type, 0))
                model->mapSpeaker(type, c, false);
        }
    }

    for (int p = 0; p < model->profileMax(); ++p) {
        for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
            model->setInputGain(k, decodeGain(s->inputGain[k][p]), p);
        model->setMonoDelay(static_cast<float>(s->inputDelay[p] / 1000.0), p);

        TimeAlignModel *timeAlign = model->timeAlign(p);
        const VnpDspTimeAlign &ta = s->timeAlign[p];
        const auto blockUnit = ta.imperial ? TimeAlignModel::Imperial : TimeAlignModel::Metric;
        // The window shows the unit the device holds.
        timeAlign->setDistanceMeasurementSystem(blockUnit);
        const auto modelUnit = timeAlign->distanceMeasurementSystem();
        timeAlign->setDistanceClosest(
            TimeAlignModel::convertDistance(ta.distanceClosest / 100.0, blockUnit, modelUnit));
        timeAlign->setDistanceFurthest(
            TimeAlignModel::convertDistance(ta.distanceFurthest / 100.0, blockUnit, modelUnit));

        MasterModel *master = model->master(p);
        const VnpDspPreset &preset = s->presets[p];
        master->setGainDb(decodeGain(preset.masterGain));
        const QString presetName = QStringLiteral("preset %1").arg(p + 1);
        if (loadPoints(master->equalizer(), preset.masterPoints, preset.masterPointCount,
                       QStringLiteral("Master (%1)").arg(presetName)) > 0) {
            model->requestListResponse(master->equalizer(), 0, true);
            model->requestMasterResponse(master, master->equalizer(), 0, true);
        }

        std::set<S::SpeakerType> withPoints;
        std::vector<SpeakerModel *> crossoverLinked;
        std::vector<SpeakerModel *> equalizerLinked;
        for (int c = 0; c < channels; ++c) {
            const VnpDspChannel &b = s->channels[c][p];
            const S::SpeakerType type = S::speakerTypeFromByte(s->channelSpeaker[c]);
            SpeakerModel *speaker = model->speaker(type, p);
            if (!speaker)
                continue;
            speaker->setGainDb(decodeGain(b.gain));
            speaker->setInvertPhase(b.channelOptions & 0x8);
            speaker->setDirectPassThrough(b.channelOptions & 0x1);
            speaker->setTimeAlignIndividual(b.channelOptions & 0x4);
            speaker->setLimitDbfs(readLimit(b.limit, speakerPlace(speaker, presetName)));
            if (b.links & 0x1)
                crossoverLinked.push_back(speaker);
            if (b.links & 0x2)
                equalizerLinked.push_back(speaker);
            speaker->setTimeAlignDelay(b.delay / 1000.0);
            speaker->setMute(b.mute != 0);
            speaker->setMixOption(static_cast<SpeakerModel::MixOption>(b.mixOption));

            // The crossover first: the sections it leaves free decide how
            // many points that go as sections the list takes.
            loadCrossover(speaker, b, speakerPlace(speaker, presetName));

            // Points come from the first channel that carries the speaker.
            if (b.pointCount > 0 && withPoints.insert(type).second) {
                loadPoints(speaker->equalizer(), b.points, b.pointCount, speakerPlace(speaker, presetName));
                model->requestListResponse(speaker->equalizer(), 0, true);
            }
            model->requestSpeakerTotal(speaker, speaker->equalizer(), 1, false);
        }

        model->timeAlign(p)->updateDistancesFromDelays(false);
        for (SpeakerModel *speaker : crossoverLinked)
            model->setLink(0, true, speaker, p);
        for (SpeakerModel *speaker : equalizerLinked) {
            if (SpeakerModel *partner = model->speaker(S::pairType(speaker->speakerType()), p))
                speaker->setEqLink(partner, false);
        }
        joinEqualizerLinks(p);

        UpmixModel *upmix = model->upmix(p);
        const VnpDspUpmix &u = s->upmix[p];
        upmix->setEnabled(u.enabled != 0);
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(u.algorithm));
        // A rate that is no number is passed over: the model keeps its own.
        const std::pair<float, void (UpmixModel::*)(double)> rates[] = {
            {u.lmsRate, &UpmixModel::setLmsRate},
            {u.adpRate, &UpmixModel::setAdpRate},
            {u.adpGamma, &UpmixModel::setAdpGamma}};
        const char *const rateNames[] = {"lmsrate", "adprate", "adpgamma"};
        for (int k = 0; k < 3; ++k) {
            if (FloatRange.holds(rates[k].first))
                (upmix->*rates[k].second)(rates[k].first);
            else
                passOver(0, QStringLiteral("Upmix %1 (%2)").arg(QLatin1StringView(rateNames[k]), presetName),
                         QString::number(rates[k].first),
                         QStringLiteral("outside %1").arg(FloatRange.text()));
        }
    }

    model->setProfile(s->currentPreset);

    // The block written back below must carry every curve the load queued.
    model->waitGeneratorIdle(std::chrono::steady_clock::time_point::max());

    // The block stays what the device holds for the point records: the
    // device keeps a channel's records (those the model could not take
    // among them) until the user changes that channel's points, and a write
    // that carries the channel for another part sends them as they are.
    struct HeldRecords
    {
        int channel;
        int preset;
        int32_t count;
        std::vector<VnpDspEqPoint> records;
    };
    std::vector<HeldRecords> held;
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        for (int c = 0; c < channels; ++c) {
            const VnpDspChannel &b = s->channels[c][p];
            const int n = std::clamp(b.pointCount, 0, VNP_DSP_MAX_POINTS);
            held.push_back({c, p, b.pointCount, {b.points, b.points + n}});
        }
    }
    DspWriteRequest scratch;
    allFromModel(scratch, true);
    for (const HeldRecords &h : held) {
        VnpDspChannel &b = d->settings->channels[h.channel][h.preset];
        b.pointCount = h.count;
        std::copy(h.records.begin(), h.records.end(), b.points);
    }
    if (resetSync)
        model->syncReset();
    model->setModified(false);
    emit model->loaded();
    // Nothing of it is written back: the device keeps what was passed over
    // until an edit of its part replaces it.
    if (lastTunePassedOverCount() > 0)
        emit model->deviceReadPassedOver(
            passedOverText(lastTunePassedOver(), PassedOverShown, lastTunePassedOverCount()));
    return true;
}

// ---- model to block ----

void VnpDspModelConverter::allFromModel(DspWriteRequest &out, bool full)
{
    out = {};
    DspModel *model = DspModel::instance();
    VnpDspSettings *s = d->settings;
    const int channels = d->channelCount();
    s->currentPreset = static_cast<uint8_t>(model->profile());
    if (model->syncFlags() == S::GlobalSyncAllBits)
        full = true;

    uint32_t profileBits = 0;
    globalFromModel(model->syncFlags(), out.partMask, profileBits, out.paramFlags);
    out.presetMask = profileBits ? profileBits : 1u << s->currentPreset;
    for (int c = 0; c < channels; ++c)
        s->channelMap[c] = model->inputMask(c);

    const uint32_t fullBits = full ? SpeakerModel::SyncFilter | SpeakerModel::SyncIirBiquad : 0;
    for (int p = 0; p < model->profileMax(); ++p) {
        MasterModel *master = model->master(p);
        // The marks are taken before their values are read: a curve the
        // generator stores meanwhile marks its part again for the next write.
        bool changed = masterFromModel(master, master->takeSync(), out.partMask, p);
        const std::vector<int> mapped = model->mappedChannels();
        const std::vector<int> unmapped = model->unmappedChannels();
        for (int c = 0; c < channels; ++c) {
            const bool isMapped = std::find(mapped.begin(), mapped.end(), c) != mapped.end();
            if (isMapped) {
                if (SpeakerModel *speaker = model->speaker(model->channelSpeaker(c), p)) {
                    if (channelsFromModel(speaker, speaker->takeSync().toInt() | fullBits, out.partMask, c,
                                          p)) {
                        out.channelMask |= uint64_t{1} << c;
                        changed = true;
                    }
                }
            } else if (full || std::find(unmapped.begin(), unmapped.end(), c) != unmapped.end()) {
                // A channel without a speaker goes to the device in its reset
                // state, in every preset.
                vnp_dsp_settings_reset_channel(s, c, p);
                out.partMask |= VNP_DSP_CHANNEL | VNP_DSP_CHAN_MAP | VNP_DSP_SOURCE | VNP_DSP_CHAN_BINS |
                                VNP_DSP_APP_CHANNEL | VNP_DSP_CHAN_POINTS | VNP_DSP_CHAN_FILTER;
                out.channelMask |= uint64_t{1} << c;
                out.presetMask |= devicePresets(model);
                changed = true;
            }
        }
        // The write job sends upmix and time alignment for every preset.
        upmixFromModel(model->upmix(p)->toSync(), out.partMask, p);
        timeAlignFromModel(model->timeAlign(p)->toSync(), out.partMask, p);
        if (changed)
            out.presetMask |= 1u << p;
    }

    headunitFromModel(model->headunit()->toSync(), out.partMask);
    // A whole write (the model written back after a flash) carries every
    // written channel's point records as the block holds them: the model's
    // where the user changed them, else the device's own, the records the
    // model could not take included.
    if (full)
        out.partMask |= VNP_DSP_CHAN_POINTS | VNP_DSP_MASTER_POINTS;
    model->clearUnmappedChannels();
    model->clearSyncFlags(S::GlobalSyncInputMasks | S::GlobalSyncInputGains | S::GlobalSyncMapping);
}

bool VnpDspModelConverter::globalFromModel(uint32_t flags, uint32_t &partMask, uint32_t &presetMask,
                                           uint32_t &paramFlags)
{
    DspModel *model = DspModel::instance();
    VnpDspSettings *s = d->settings;
    bool converted = false;
    const auto take = [&](uint32_t bit) {
        if (!(flags & bit))
            return false;
        model->clearSyncFlags(bit);
        return true;
    };

    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        if (take(static_cast<uint32_t>(S::GlobalSyncProfile0) << p))
            presetMask |= (1u << p) & devicePresets(model);
    }
    if (take(S::GlobalSyncName)) {
        const std::string name = model->name();
        std::memset(s->name, 0, sizeof s->name);
        std::memcpy(s->name, name.data(), std::min(name.size(), sizeof s->name - 1));
        partMask |= VNP_DSP_NAME;
    }
    if (take(S::GlobalSyncCurrentProfile))
        partMask |= VNP_DSP_PRESETS;
    if (take(S::GlobalSyncSource)) {
        s->sourceSelect = model->sourceSelect();
        partMask |= VNP_DSP_SOURCE;
    }
    if (take(S::GlobalSyncInputMasks)) {
        for (int c = 0; c < d->channelCount(); ++c)
            s->channelMap[c] = model->inputMask(c);
        partMask |= VNP_DSP_CHAN_MAP;
        converted = true;
    }
    if (take(S::GlobalSyncInputGains)) {
        for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k) {
            for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p)
                s->inputGain[k][p] = static_cast<uint16_t>(encodeGain(model->inputGain(k, p)));
        }
        partMask |= s->version == 100 ? VNP_DSP_MASTER : VNP_DSP_INPUT_GAIN;
        converted = true;
    }
    if (take(S::GlobalSyncMonoDelay)) {
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            const float us = model->monoDelay(p) * 1000.0f;
            s->inputDelay[p] =
                static_cast<uint16_t>(std::clamp(static_cast<double>(us), 0.0, MaxMonoDelayUs));
        }
        partMask |= VNP_DSP_INPUT_DELAY;
        converted = true;
    }
    if (take(S::GlobalSyncOptions)) {
        const auto level = static_cast<uint32_t>(model->loudnessLevel()) & 0x3;
        s->options = (level != 0 ? 0x1u : 0u) | (level << 3) |
                     (model->modelOption(S::OptionBassControlSub) ? 0x2u : 0u) |
                     (model->modelOption(S::OptionRearFill) ? 0x4u : 0u);
        paramFlags |= ParamOptions;
        converted = true;
    }
    return converted;
}

bool VnpDspModelConverter::channelsFromModel(SpeakerModel *speaker, uint32_t flags, uint32_t &partMask,
                                             int channel, int profile)
{
    using SP = SpeakerModel;
    VnpDspSettings *s = d->settings;
    VnpDspChannel &b = s->channels[channel][profile];

    if (flags & SP::SyncGainDb)
        b.gain = static_cast<uint16_t>(encodeGain(speaker->gainDb()));
    if (flags & SP::SyncMixOption)
        b.mixOption = static_cast<uint8_t>(speaker->mixOption());
    if (flags & SP::SyncTime)
        b.delay = saturated16(speaker->timeAlignDelay() * 1000.0);
    if (flags & SP::SyncChannelOptions) {
        uint8_t options = b.channelOptions & ~0x0D;
        options |= speaker->directPassThrough() ? 0x1 : 0;
        options |= speaker->timeAlignIndividual() ? 0x4 : 0;
        options |= speaker->invertPhase() ? 0x8 : 0;
        b.channelOptions = options;
    }
    if (flags & SP::SyncLimitDbfs)
        b.limit = encodeLimit(speaker->limitDbfs());
    if (flags & SP::SyncMute)
        b.mute = speaker->mute() ? 1 : 0;
    if (flags & SP::SyncTestTone) {
        b.testTone = static_cast<uint16_t>(speaker->testTone());
        b.testToneOption = speaker->testToneAux();
    }
    if (flags & (SP::SyncGainDb | SP::SyncMixOption | SP::SyncTime | SP::SyncChannelOptions |
                 SP::SyncLimitDbfs | SP::SyncMute | SP::SyncTestTone))
        partMask |= VNP_DSP_CHANNEL;
    if (flags & SP::SyncMap) {
        s->channelSpeaker[channel] = S::speakerTypeToByte(speaker->speakerType());
        partMask |= VNP_DSP_APP_CHANNEL | VNP_DSP_CHAN_MAP | VNP_DSP_SOURCE;
    }
    if (flags & SP::SyncXOverLink) {
        b.links = static_cast<uint8_t>((b.links & ~0x1) | (speaker->xOverLink() ? 0x1 : 0));
        partMask |= VNP_DSP_APP_CHANNEL;
    }
    if (flags & SP::SyncEqLink) {
        b.links = static_cast<uint8_t>((b.links & ~0x2) | (speaker->eqLink() ? 0x2 : 0));
        partMask |= VNP_DSP_APP_CHANNEL;
    }
    if (flags & SP::SyncBins) {
        // Copied whole under the speaker's curve lock, so that the generator
        // cannot replace it halfway.
        d->storeCurve(b.bins, speaker->bins());
        partMask |= VNP_DSP_CHAN_BINS;
    }
    // These versions take one section, the crossover's, with the filter:
    // a section the curve generator stores after the filter was written
    // goes with the filter again.
    const bool singleSection = SpeakerModel::hasSingleCrossoverSection(static_cast<int>(s->version));
    if ((flags & SP::SyncIirBiquad) && !singleSection) {
        sectionsFromModel(speaker, channel, profile);
        partMask |= VNP_DSP_CHAN_BIQUADS;
    }
    if (flags & SP::SyncEq) {
        speakerPointsFromModel(speaker, channel, profile);
        partMask |= VNP_DSP_CHAN_POINTS;
    }
    if ((flags & SP::SyncFilter) || (singleSection && (flags & SP::SyncIirBiquad))) {
        b.filterType = static_cast<uint8_t>(speaker->filterType());
        b.filterDesign = static_cast<uint8_t>(speaker->filterDesign());
        b.loP = saturated16(speaker->loP());
        b.hiP = saturated16(speaker->hiP());
        b.loPSlope = static_cast<uint8_t>(std::clamp(speaker->loPSlope(), 0, 0xFF));
        b.hiPSlope = static_cast<uint8_t>(std::clamp(speaker->hiPSlope(), 0, 0xFF));
        if (singleSection)
            storeSection(b, 0, speaker->iirBiquad());
        partMask |= VNP_DSP_CHAN_FILTER;
    }
    return (flags & 0x3FFF) != 0;
}

void VnpDspModelConverter::sectionsFromModel(SpeakerModel *speaker, int channel, int profile)
{
    VnpDspChannel &b = d->settings->channels[channel][profile];
    // The crossover's own sections, its design at its order, from the
    // settings the block carries with them.
    const std::vector<Biquad> sections =
        EqualizerFilterModel::crossoverSections(speaker->crossoverSettings());
    const int crossover = std::min(static_cast<int>(sections.size()), VNP_DSP_MAX_BIQUADS);
    for (int k = 0; k < crossover; ++k)
        storeSection(b, k, sections[static_cast<size_t>(k)]);
    const int limit = speaker->bypassEq()
                          ? crossover
                          : EqualizerPointListModel::deviceSections(DspModel::instance()->version());
    int n = crossover;
    const EqualizerPointListModel *list = speaker->equalizer();
    const int mode = list->listMode();
    for (const SharedPoint &shared : list->points()) {
        if (n >= limit)
            break;
        const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get());
        if (point && point->isBiquad(mode))
            storeSection(b, n++, point->biquad());
    }
    b.biquadCount = static_cast<uint8_t>(n);
}

void VnpDspModelConverter::speakerPointsFromModel(SpeakerModel *speaker, int channel, int profile)
{
    VnpDspChannel &b = d->settings->channels[channel][profile];
    const EqualizerPointListModel *list = speaker->equalizer();
    const std::vector<SharedPoint> points = list->points();
    const int n =
        std::min({static_cast<int>(points.size()), static_cast<int>(list->maxPoints()), VNP_DSP_MAX_POINTS});
    int stored = 0;
    for (int i = 0; i < n; ++i) {
        if (const auto *point = qobject_cast<const EqualizerPointModel *>(points[i].get()))
            storePoint(b.points[stored++], *point);
    }
    b.pointCount = stored;
}

void VnpDspModelConverter::masterPointsFromModel(MasterModel *master, int profile)
{
    VnpDspPreset &preset = d->settings->presets[profile];
    int stored = 0;
    for (const SharedPoint &shared : master->equalizer()->points()) {
        if (stored == VNP_DSP_MAX_POINTS)
            break;
        if (const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get()))
            storePoint(preset.masterPoints[stored++], *point);
    }
    preset.masterPointCount = stored;
}

bool VnpDspModelConverter::masterFromModel(MasterModel *master, uint32_t flags, uint32_t &partMask,
                                           int profile)
{
    VnpDspPreset &preset = d->settings->presets[profile];
    if (flags & MasterModel::SyncGain) {
        preset.masterGain = static_cast<uint16_t>(encodeGain(master->gainDb()));
        partMask |= VNP_DSP_MASTER;
    }
    if (flags & MasterModel::SyncEqualizer) {
        masterPointsFromModel(master, profile);
        partMask |= VNP_DSP_MASTER_POINTS;
    }
    if (flags & MasterModel::SyncBins) {
        d->storeCurve(preset.masterBins, master->bins());
        partMask |= VNP_DSP_MASTER_BINS;
    }
    return (flags & MasterModel::SyncAllBits) != 0;
}

bool VnpDspModelConverter::headunitFromModel(uint32_t flags, uint32_t &partMask)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    VnpDspSettings *s = d->settings;
    s->headunitPending = 0;
    // Model bit, stored control, wire bit.
    const struct
    {
        uint32_t bit;
        uint8_t VnpDspHeadunit::*field;
        signed char (HeadunitModel::*value)() const;
        int wire;
    } controls[] = {
        {HeadunitModel::SyncBass, &VnpDspHeadunit::bass, &HeadunitModel::bass, VNP_HEADUNIT_BASS},
        {HeadunitModel::SyncMid, &VnpDspHeadunit::mid, &HeadunitModel::mid, VNP_HEADUNIT_MID},
        {HeadunitModel::SyncTreble, &VnpDspHeadunit::treble, &HeadunitModel::treble, VNP_HEADUNIT_TREBLE},
        {HeadunitModel::SyncFade, &VnpDspHeadunit::fade, &HeadunitModel::fade, VNP_HEADUNIT_FADE},
        {HeadunitModel::SyncBalance, &VnpDspHeadunit::balance, &HeadunitModel::balance, VNP_HEADUNIT_BALANCE},
        {HeadunitModel::SyncVolume, &VnpDspHeadunit::volume, &HeadunitModel::volume, VNP_HEADUNIT_VOLUME},
    };
    for (const auto &control : controls) {
        if (!(flags & control.bit))
            continue;
        s->headunit.*control.field = static_cast<uint8_t>((headunit->*control.value)());
        s->headunitPending |= 1u << control.wire;
        partMask |= VNP_DSP_HEADUNIT;
    }
    if (flags == 0)
        return false;
    headunit->syncReset();
    return true;
}

bool VnpDspModelConverter::upmixFromModel(uint32_t flags, uint32_t &partMask, int profile)
{
    if (flags == 0)
        return false;
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    VnpDspUpmix &u = d->settings->upmix[profile];
    if (flags & UpmixModel::SyncEnabled)
        u.enabled = upmix->enabled() ? 1 : 0;
    if (flags & UpmixModel::SyncAlgorithm)
        u.algorithm = static_cast<uint8_t>(upmix->algorithm());
    // A rate the device's single precision cannot hold leaves the device's
    // value as it was.
    const auto storeRate = [](float &field, double value) {
        if (finiteAsFloat(value))
            field = static_cast<float>(value);
        else
            debugTrace(nullptr, "Non-finite upmix value not written");
    };
    if (flags & UpmixModel::SyncLmsRate)
        storeRate(u.lmsRate, upmix->lmsRate());
    if (flags & UpmixModel::SyncAdpRate)
        storeRate(u.adpRate, upmix->adpRate());
    if (flags & UpmixModel::SyncAdpGamma)
        storeRate(u.adpGamma, upmix->adpGamma());
    if (flags & UpmixModel::SyncAllBits)
        partMask |= VNP_DSP_UPMIX;
    upmix->syncReset();
    return true;
}

bool VnpDspModelConverter::timeAlignFromModel(uint32_t flags, uint32_t &partMask, int profile)
{
    if (flags == 0)
        return false;
    TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(profile);
    VnpDspTimeAlign &t = d->settings->timeAlign[profile];
    if (flags & TimeAlignModel::SyncAllBits) {
        t.imperial = timeAlign->distanceMeasurementSystem() == TimeAlignModel::Imperial ? 1 : 0;
        partMask |= VNP_DSP_TIME_ALIGN;
    }
    // Held to the distance the device holds in the model's unit, the
    // editors' and the tune files' bound too.
    const double maximum = timeAlign->maxDistance();
    if (flags & TimeAlignModel::SyncClosest)
        t.distanceClosest = saturated16(std::min(timeAlign->distanceClosest(), maximum) * 100.0);
    if (flags & TimeAlignModel::SyncFurthest)
        t.distanceFurthest = saturated16(std::min(timeAlign->distanceFurthest(), maximum) * 100.0);
    timeAlign->syncReset();
    return true;
}

} // namespace vndsp::model

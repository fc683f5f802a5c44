// The JSON form of a tune file. It carries the head-unit controls beside the
// tune, keeps flags as booleans, and has no enable list, no volume points, no
// point types, no speaker limit and no legacy gain step. Saving fills the
// object kept from the last JSON load, so keys this program does not write
// survive a save.

#include "model/config_file.h"

#include "base/debug_trace.h"
#include "model/config_file_p.h"
#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QMetaEnum>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>

namespace vndsp::model {

namespace {

constexpr int InputGainVersion = 101;

// A value of another JSON type than the one expected counts as missing.
std::optional<QString> text(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<double> number(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
}

std::optional<bool> boolean(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

// A number that is not a whole 32-bit value reads as 0.
int wholeOrZero(double value)
{
    if (value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    return 0;
}

std::optional<int> integer(const QJsonObject &object, const QString &key)
{
    const std::optional<double> value = number(object, key);
    return value ? std::optional(wholeOrZero(*value)) : std::nullopt;
}

// The file version: written as a number, read as a number or as decimal text.
std::optional<int> version(const QJsonObject &project)
{
    if (const auto value = integer(project, QStringLiteral("version")))
        return value;
    if (const auto digits = text(project, QStringLiteral("version"))) {
        bool ok = false;
        const int value = digits->toInt(&ok, 10);
        if (ok)
            return value;
    }
    return std::nullopt;
}

uint32_t hexValue(const QString &digits)
{
    bool ok = false;
    const uint value = digits.toUInt(&ok, 16);
    return ok ? value : 0;
}

bool option(DspModel::ModelOption o)
{
    return DspModel::instance()->modelOption(o);
}

template <class Enum> QString enumKey(int value)
{
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString();
}

QString keyName(DspModel::SpeakerType type)
{
    return QString::fromStdString(DspModel::speakerKeyName(type));
}

signed char controlValue(int value)
{
    return static_cast<signed char>(std::clamp(value, -128, 127));
}

} // namespace

int readJsonHeader(const QJsonObject &top, bool ignoreProduct)
{
    const QJsonValue projectValue = top.value(QStringLiteral("project"));
    if (!projectValue.isObject())
        return 1;
    const QJsonObject project = projectValue.toObject();
    if (const auto v = version(project); v && *v > MaxTuneFileVersion)
        return 4;
    if (const auto product = text(project, QStringLiteral("product"))) {
        const uint16_t own = DspModel::instance()->product();
        if (own != 0 && own != hexValue(*product) && !ignoreProduct)
            return 5;
    }
    return 0;
}

int readJsonProject(const QJsonObject &top, bool ignoreProduct)
{
    DspModel *model = DspModel::instance();
    const QJsonValue projectValue = top.value(QStringLiteral("project"));
    if (!projectValue.isObject())
        return 1;
    const QJsonObject project = projectValue.toObject();

    if (const auto v = version(project)) {
        if (*v > MaxTuneFileVersion)
            return 4;
        if (model->version() == 0)
            model->setVersion(*v);
    }
    if (const auto productText = text(project, QStringLiteral("product"))) {
        const uint32_t value = hexValue(*productText);
        if (model->product() == 0)
            model->setProduct(static_cast<uint16_t>(value & 0xFFFF));
        else if (model->product() != value && !ignoreProduct)
            return 5;
    }
    if (const auto name = text(project, QStringLiteral("name")))
        model->setName(name->toStdString());
    if (const auto serial = text(project, QStringLiteral("dspserial")))
        model->setDspSerial(serial->toStdString());
    else if (const auto legacySerial = text(project, QStringLiteral("ampserial")))
        model->setDspSerial(legacySerial->toStdString());
    const int storedProfile = integer(project, QStringLiteral("profile")).value_or(0);
    const int finalProfile = storedProfile >= 1 ? storedProfile : 0;

    const QJsonValue outputs = top.value(QStringLiteral("outputs"));
    if (outputs.isObject())
        readJsonOutputs(outputs.toObject());

    int result = 1;
    const QJsonValue inputs = top.value(QStringLiteral("inputs"));
    if (inputs.isObject())
        result = readJsonInputs(inputs.toObject());
    const QJsonValue options = top.value(QStringLiteral("options"));
    if (options.isObject())
        result = readJsonOptions(options.toObject());
    const QJsonValue profiles = top.value(QStringLiteral("profile"));
    if (profiles.isArray()) {
        const QJsonArray elements = profiles.toArray();
        for (const QJsonValue &profile : elements)
            result = readJsonProfile(profile.toObject());
    } else {
        result = 1;
    }
    if (option(DspModel::OptionMasterNode)) {
        const QJsonValue headunit = top.value(QStringLiteral("headunit"));
        result = headunit.isObject() ? readJsonHeadunit(headunit.toObject()) : 1;
    }

    model->setProfile(finalProfile);
    return result;
}

int readJsonOutputs(const QJsonObject &outputs)
{
    const QJsonValue map = outputs.value(QStringLiteral("map"));
    if (!map.isArray())
        return 1;
    int result = 0;
    const QJsonArray entries = map.toArray();
    for (const QJsonValue &entry : entries)
        result = readJsonOutputMap(entry.toObject());
    return result;
}

int readJsonOutputMap(const QJsonObject &entry)
{
    const DspModel::SpeakerType type = DspModel::speakerTypeFromName(
        text(entry, QStringLiteral("speaker")).value_or(QString()).toStdString());
    const std::optional<int> channel = integer(entry, QStringLiteral("channel"));
    if (type == DspModel::NoSpeaker)
        return 1;
    // Mapped with notification, so a channel's settings come over to the new
    // speaker as when the user maps it.
    DspModel::instance()->mapSpeaker(type, channel.value_or(0), true);
    return channel ? 0 : 1;
}

int readJsonInputs(const QJsonObject &inputs)
{
    DspModel *model = DspModel::instance();
    int result = 1;
    const QJsonValue map = inputs.value(QStringLiteral("map"));
    if (map.isArray()) {
        const QJsonArray masks = map.toArray();
        // Entries past the device's outputs are ignored rather than being
        // taken for output 0.
        const qsizetype count = std::min<qsizetype>(masks.size(), model->inputCount());
        for (qsizetype output = 0; output < count; ++output) {
            bool ok = false;
            const qulonglong mask = masks.at(output).toString().toULongLong(&ok, 10);
            model->setInputMask(static_cast<int>(output), ok ? mask : 0, true);
        }
        result = 0;
    }

    if (option(DspModel::OptionInputGains)) {
        const QJsonValue gains = inputs.value(QStringLiteral("gain"));
        if (!gains.isArray())
            return 1;
        const QJsonArray rows = gains.toArray();
        for (int p = 0; p < model->profileMax(); ++p) {
            const QJsonArray row = rows.at(p).toArray();
            for (int input = 1; input <= DspModel::InputCount; ++input) {
                const double value = row.at(input - 1).toDouble();
                if (model->version() >= InputGainVersion)
                    model->setInputGain(input, value, p);
                else if (AbstractModel::sameFuzzyWithOffset(model->inputGain(input, -1), 0.0))
                    model->setInputGain(input, std::trunc(value), p);
            }
        }
    }
    return result;
}

int readJsonOptions(const QJsonObject &options)
{
    DspModel *model = DspModel::instance();
    if (const auto rearFill = boolean(options, QStringLiteral("rearfill")))
        model->setModelOption(DspModel::OptionRearFill, *rearFill);
    if (const auto loudness = integer(options, QStringLiteral("loudness"))) {
        const bool valid = *loudness >= DspModel::Loudness0 && *loudness <= DspModel::Loudness3;
        model->setLoudnessLevel(valid ? static_cast<DspModel::LoudnessLevel>(*loudness)
                                      : DspModel::Loudness0);
    }
    if (const auto bassSub = boolean(options, QStringLiteral("headunitbassctrlsub")))
        model->setModelOption(DspModel::OptionBassControlSub, *bassSub);
    return 0;
}

int readJsonProfile(const QJsonObject &profile)
{
    DspModel *model = DspModel::instance();
    const int id = integer(profile, QStringLiteral("id")).value_or(0);
    const QString name = text(profile, QStringLiteral("name")).value_or(QString());
    if (id < 0 || id >= model->profileMax())
        return 1;
    model->setProfileName(name.toStdString(), id);

    std::map<DspModel::SpeakerType, bool> links;
    const QJsonValue speakers = profile.value(QStringLiteral("speaker"));
    if (speakers.isArray()) {
        const QJsonArray elements = speakers.toArray();
        for (const QJsonValue &speaker : elements) {
            DspModel::SpeakerType type = DspModel::NoSpeaker;
            bool xOverLink = false;
            if (readJsonSpeaker(speaker.toObject(), id, &type, &xOverLink, nullptr) == 0 &&
                type != DspModel::NoSpeaker)
                links[type] = xOverLink;
        }
    }

    int result = 1;
    const QJsonValue master = profile.value(QStringLiteral("master"));
    if (master.isObject())
        result = readJsonMaster(master.toObject(), id);
    const QJsonValue upmix = profile.value(QStringLiteral("upmix"));
    if (option(DspModel::OptionUpmix) && upmix.isObject())
        result = readJsonUpmix(upmix.toObject(), id);
    const QJsonValue timeAlign = profile.value(QStringLiteral("timealign"));
    if (option(DspModel::OptionTimeAlign) && timeAlign.isObject())
        result = readJsonTimeAlign(timeAlign.toObject(), id);

    if (result == 0)
        applyCrossoverLinks(links, id);
    return result;
}

int readJsonSpeaker(const QJsonObject &object, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                    bool *eqLink)
{
    DspModel *model = DspModel::instance();
    const auto id = text(object, QStringLiteral("id"));
    if (!id)
        return 1;
    const DspModel::SpeakerType speakerType = DspModel::speakerTypeFromName(id->toStdString());
    if (type)
        *type = speakerType;
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    if (!model->hasSpeaker(speakerType, -1) || !speaker)
        return 1;

    int result = 1;
    bool xOverFlag = false;
    bool eqFlag = false;
    if (const auto gain = number(object, QStringLiteral("gain")))
        speaker->setGainDb(*gain);
    if (const auto invert = boolean(object, QStringLiteral("invertPhase")))
        speaker->setInvertPhase(*invert);
    if (option(DspModel::OptionCrossover))
        xOverFlag = boolean(object, QStringLiteral("xoverlink")).value_or(false);
    if (option(DspModel::OptionChannelEq))
        eqFlag = boolean(object, QStringLiteral("eqlink")).value_or(false);
    if (option(DspModel::OptionChannelOptions)) {
        if (const auto passThrough = boolean(object, QStringLiteral("passthrough")))
            speaker->setDirectPassThrough(*passThrough);
    }
    if (const auto mute = boolean(object, QStringLiteral("mute")))
        speaker->setMute(*mute);
    if (const auto tone = integer(object, QStringLiteral("testtone")))
        speaker->setTestTone(*tone);
    if (option(DspModel::OptionTimeAlign)) {
        if (const auto delay = number(object, QStringLiteral("timealign")))
            speaker->setTimeAlignDelay(*delay);
        if (const auto individual = boolean(object, QStringLiteral("timealign_ind")))
            speaker->setTimeAlignIndividual(*individual);
    }
    if (option(DspModel::OptionCrossover)) {
        const QJsonValue filter = object.value(QStringLiteral("filter"));
        if (filter.isObject())
            readJsonFilter(speaker, filter.toObject());
    }
    if (option(DspModel::OptionChannelEq)) {
        const QJsonValue eq = object.value(QStringLiteral("eq"));
        if (eq.isArray() && !eq.toArray().isEmpty())
            result = readJsonPointList(speaker->equalizer(), object);
    }

    if (xOverLink)
        *xOverLink = xOverFlag;
    if (eqLink)
        *eqLink = eqFlag;
    if (eqFlag)
        linkEqualizers(speaker, profile);
    speaker->setModified(false);
    return result;
}

int readJsonFilter(SpeakerModel *speaker, const QJsonObject &filter)
{
    bool ok = false;
    if (const auto type = text(filter, QStringLiteral("type"))) {
        const int value =
            QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(type->toLatin1().constData(), &ok);
        if (ok)
            speaker->setFilterType(static_cast<SpeakerModel::FilterType>(value));
    }
    if (const auto design = text(filter, QStringLiteral("model"))) {
        const int value = QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(
            design->toLatin1().constData(), &ok);
        // A combination that names no design of ours is refused.
        if (ok && value >= SpeakerModel::Butterworth && value <= SpeakerModel::RBJ)
            speaker->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(value));
    }
    const QJsonValue params = filter.value(QStringLiteral("param"));
    if (params.isArray()) {
        const QJsonArray elements = params.toArray();
        for (const QJsonValue &param : elements)
            readJsonFilterParam(speaker, param.toObject());
    }
    return 0;
}

int readJsonFilterParam(SpeakerModel *speaker, const QJsonObject &param)
{
    const QString name = text(param, QStringLiteral("name")).value_or(QString());
    const int value = integer(param, QStringLiteral("value")).value_or(0);
    const int slope = integer(param, QStringLiteral("slope")).value_or(0);
    if (name == QLatin1String("LoP")) {
        speaker->setLoP(value);
        speaker->setLoPSlope(slope);
        return 0;
    }
    if (name == QLatin1String("HiP")) {
        speaker->setHiP(value);
        speaker->setHiPSlope(slope);
        return 0;
    }
    return 1;
}

int readJsonMaster(const QJsonObject &object, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    int result = 1;
    if (const auto gain = text(object, QStringLiteral("gain"))) {
        bool ok = false;
        const double value = gain->toDouble(&ok);
        master->setGainDb(ok && std::isfinite(value) ? value : 0.0);
        result = 0;
    }

    if (option(DspModel::OptionInputGains) && model->version() < InputGainVersion) {
        static constexpr std::pair<const char *, int> Legacy[] = {
            {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
        for (const auto &[key, input] : Legacy) {
            if (const auto value = integer(object, QString::fromLatin1(key)))
                model->setInputGain(input, *value, -1);
            else
                result = 1;
        }
    }

    if (!option(DspModel::OptionMasterEq)) {
        master->setModified(false);
        return result;
    }
    const QJsonValue eq = object.value(QStringLiteral("eq"));
    if (!eq.isArray()) {
        result = 1;
    } else if (!eq.toArray().isEmpty()) {
        result = readJsonPointList(master->equalizer(), object);
        if (result == 0)
            model->requestMasterResponse(master, master->equalizer(), 0, true);
    }
    master->setModified(false);
    return result;
}

int readJsonPointList(EqualizerPointListModel *list, const QJsonObject &holder)
{
    emptyFileList(list);
    const QJsonValue points = holder.value(list->listTag());
    if (!points.isArray()) {
        requestFileListCurves(list);
        return 1;
    }
    int added = 0;
    // Arrays are walked as const copies, which share the document's data:
    // walking a temporary one would make it copy the whole array first.
    const QJsonArray elements = points.toArray();
    for (const QJsonValue &point : elements) {
        EqualizerPointHandle handle;
        if (readJsonEqualizerPoint(list, point.toObject(), &handle) == 0)
            ++added;
    }
    requestFileListCurves(list);
    list->setModified(false);
    return added > 0 ? 0 : 1;
}

int readJsonEqualizerPoint(EqualizerPointListModel *list, const QJsonObject &object,
                           EqualizerPointHandle *point)
{
    // Compared with the document's keys as they are stored, without
    // converting either side.
    static constexpr QLatin1StringView keys[] = {QLatin1StringView("frequency"),
                                                 QLatin1StringView("magnitude"), QLatin1StringView("qleft"),
                                                 QLatin1StringView("qright")};
    // Each key is looked up once: a tune holds thousands of points.
    QJsonValue found[4];
    for (int k = 0; k < 4; ++k)
        found[k] = object.value(keys[k]);
    if (std::none_of(std::begin(found), std::end(found),
                     [](const QJsonValue &v) { return v.isUndefined(); })) {
        double values[4];
        for (int k = 0; k < 4; ++k) {
            const double v = found[k].toDouble();
            values[k] = std::isfinite(v) ? v : 0.0;
        }
        EqualizerPointHandle added = addFilePoint(list, values[0], values[1], values[2], values[3]);
        if (!added.expired()) {
            if (point)
                *point = added;
            return 0;
        }
    }
    debugTrace(nullptr, "Failed to parse EQ point!");
    return 1;
}

int readJsonUpmix(const QJsonObject &object, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    if (const auto enabled = boolean(object, QStringLiteral("enabled")))
        upmix->setEnabled(*enabled);
    if (const auto algorithm = integer(object, QStringLiteral("algorithm")))
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(*algorithm));
    if (const auto rate = number(object, QStringLiteral("lmsrate")))
        upmix->setLmsRate(*rate);
    if (const auto rate = number(object, QStringLiteral("adprate")))
        upmix->setAdpRate(*rate);
    if (const auto gamma = number(object, QStringLiteral("adpgamma")))
        upmix->setAdpGamma(*gamma);
    upmix->setModified(false);
    return 0;
}

int readJsonTimeAlign(const QJsonObject &object, int profile)
{
    // "units" true means inches.
    const bool imperial = boolean(object, QStringLiteral("units")).value_or(false);
    applyFileDistances(profile, number(object, QStringLiteral("distanceclosest")).value_or(0.0),
                       number(object, QStringLiteral("distancefurthest")).value_or(0.0),
                       imperial ? TimeAlignModel::Imperial : TimeAlignModel::Metric);
    return 0;
}

int readJsonHeadunit(const QJsonObject &object)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    using Setter = void (HeadunitModel::*)(signed char);
    static const std::pair<QString, Setter> Controls[] = {
        {QStringLiteral("bass"), &HeadunitModel::setBass},
        {QStringLiteral("mid"), &HeadunitModel::setMid},
        {QStringLiteral("treble"), &HeadunitModel::setTreble},
        {QStringLiteral("fade"), &HeadunitModel::setFade},
        {QStringLiteral("balance"), &HeadunitModel::setBalance},
        {QStringLiteral("volume"), &HeadunitModel::setVolume},
    };
    int present = 0;
    for (const auto &[key, setter] : Controls) {
        if (const auto value = integer(object, key)) {
            (headunit->*setter)(controlValue(*value));
            ++present;
        }
    }
    headunit->setModified(false);
    return present == static_cast<int>(std::size(Controls)) ? 0 : 1;
}

bool writeJsonProject(QJsonObject &top)
{
    if (!writeJsonHeader(top) || !writeJsonInputs(top) || !writeJsonOutputs(top) || !writeJsonOptions(top) ||
        !writeJsonHeadunit(top))
        return false;
    for (int p = 0; p < DspModel::instance()->profileMax(); ++p) {
        if (!writeJsonProfileHeader(top, p) || !writeJsonSpeakers(top, p) || !writeJsonMaster(top, p) ||
            !writeJsonUpmix(top, p) || !writeJsonTimeAlign(top, p))
            return false;
    }
    return true;
}

bool writeJsonHeader(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonObject project = top.value(QStringLiteral("project")).toObject();
    // A number, so that reading the file back restores the version.
    project[QStringLiteral("version")] = model->version();
    project[QStringLiteral("product")] = QString::number(model->product(), 16);
    project[QStringLiteral("name")] = QString::fromStdString(model->name());
    project[QStringLiteral("dspserial")] = QString::fromStdString(model->dspSerial());
    project[QStringLiteral("profile")] = model->profile();
    top[QStringLiteral("project")] = project;
    return true;
}

bool writeJsonInputs(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonObject inputs = top.value(QStringLiteral("inputs")).toObject();
    // Masks as decimal text: a JSON number cannot hold all 64 bits.
    QJsonArray masks;
    for (int output = 0; output < model->inputCount(); ++output)
        masks.append(QString::number(model->inputMask(output)));
    QJsonArray gains;
    for (int p = 0; p < model->profileMax(); ++p) {
        QJsonArray row;
        for (int input = 1; input <= DspModel::InputCount; ++input)
            row.append(model->inputGain(input, p));
        gains.append(row);
    }
    inputs[QStringLiteral("map")] = masks;
    inputs[QStringLiteral("gain")] = gains;
    top[QStringLiteral("inputs")] = inputs;
    return true;
}

bool writeJsonOutputs(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonArray map;
    for (DspModel::SpeakerType type : model->mappedSpeakers()) {
        QJsonObject entry;
        entry[QStringLiteral("speaker")] = keyName(type);
        entry[QStringLiteral("channel")] = model->speakerChannel(type);
        map.append(entry);
    }
    QJsonObject outputs;
    outputs[QStringLiteral("map")] = map;
    top[QStringLiteral("outputs")] = outputs;
    return true;
}

bool writeJsonOptions(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonObject options = top.value(QStringLiteral("options")).toObject();
    options[QStringLiteral("rearfill")] = model->modelOption(DspModel::OptionRearFill);
    options[QStringLiteral("loudness")] = static_cast<int>(model->loudnessLevel());
    options[QStringLiteral("headunitbassctrlsub")] = model->modelOption(DspModel::OptionBassControlSub);
    top[QStringLiteral("options")] = options;
    return true;
}

bool writeJsonHeadunit(QJsonObject &top)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    QJsonObject object = top.value(QStringLiteral("headunit")).toObject();
    object[QStringLiteral("bass")] = static_cast<int>(headunit->bass());
    object[QStringLiteral("mid")] = static_cast<int>(headunit->mid());
    object[QStringLiteral("treble")] = static_cast<int>(headunit->treble());
    object[QStringLiteral("fade")] = static_cast<int>(headunit->fade());
    object[QStringLiteral("balance")] = static_cast<int>(headunit->balance());
    object[QStringLiteral("volume")] = static_cast<int>(headunit->volume());
    top[QStringLiteral("headunit")] = object;
    headunit->setModified(false);
    return true;
}

QJsonObject profileObject(QJsonObject &top, int profile)
{
    QJsonArray profiles = top.value(QStringLiteral("profile")).toArray();
    if (profiles.size() < profile + 1) {
        profiles.append(QJsonObject());
        top[QStringLiteral("profile")] = profiles;
        return QJsonObject();
    }
    return profiles.at(profile).toObject();
}

void storeProfileObject(QJsonObject &top, const QJsonObject &object, int profile)
{
    QJsonArray profiles = top.value(QStringLiteral("profile")).toArray();
    if (profile < profiles.size())
        profiles[profile] = object;
    else
        profiles.append(object);
    top[QStringLiteral("profile")] = profiles;
}

bool writeJsonProfileHeader(QJsonObject &top, int profile)
{
    QJsonObject object = profileObject(top, profile);
    object[QStringLiteral("id")] = profile;
    object[QStringLiteral("name")] = QString::fromStdString(DspModel::instance()->profileName(profile));
    storeProfileObject(top, object, profile);
    return true;
}

bool writeJsonSpeakers(QJsonObject &top, int profile)
{
    DspModel *model = DspModel::instance();
    const DspModel::SpeakerMask enabled = model->enabledSpeakers();
    QJsonObject object = profileObject(top, profile);
    QJsonArray speakers = object.value(QStringLiteral("speaker")).toArray();
    qsizetype i = 0;
    for (SpeakerModel *speaker : model->speakers(profile)) {
        if (!speaker || !(enabled & DspModel::speakerBit(speaker->speakerType())))
            continue;
        QJsonObject s = i < speakers.size() ? speakers.at(i).toObject() : QJsonObject();
        s[QStringLiteral("id")] = QString::fromStdString(speaker->key());
        s[QStringLiteral("gain")] = speaker->gainDb();
        s[QStringLiteral("xoverlink")] = speaker->xOverLink() != nullptr;
        s[QStringLiteral("eqlink")] = speaker->eqLink() != nullptr;
        s[QStringLiteral("passthrough")] = speaker->directPassThrough();
        s[QStringLiteral("invertPhase")] = speaker->invertPhase();
        s[QStringLiteral("timealign_ind")] = speaker->timeAlignIndividual();
        s[QStringLiteral("mute")] = speaker->mute();
        s[QStringLiteral("testtone")] = speaker->testTone();
        s[QStringLiteral("timealign")] = speaker->timeAlignDelay();
        writeJsonPointList(s, speaker->equalizer());

        QJsonObject filter = s.value(QStringLiteral("filter")).toObject();
        filter[QStringLiteral("type")] = enumKey<SpeakerModel::FilterType>(speaker->filterType());
        filter[QStringLiteral("model")] = enumKey<SpeakerModel::FilterDesign>(speaker->filterDesign());
        QJsonObject loP;
        loP[QStringLiteral("name")] = QStringLiteral("LoP");
        loP[QStringLiteral("value")] = speaker->loP();
        loP[QStringLiteral("slope")] = speaker->loPSlope();
        QJsonObject hiP;
        hiP[QStringLiteral("name")] = QStringLiteral("HiP");
        hiP[QStringLiteral("value")] = speaker->hiP();
        hiP[QStringLiteral("slope")] = speaker->hiPSlope();
        filter[QStringLiteral("param")] = QJsonArray{loP, hiP};
        s[QStringLiteral("filter")] = filter;

        if (i < speakers.size())
            speakers[i] = s;
        else
            speakers.append(s);
        speaker->setModified(false);
        ++i;
    }
    object[QStringLiteral("speaker")] = speakers;
    storeProfileObject(top, object, profile);
    return true;
}

bool writeJsonMaster(QJsonObject &top, int profile)
{
    MasterModel *master = DspModel::instance()->master(profile);
    QJsonObject object = profileObject(top, profile);
    QJsonObject m = object.value(QStringLiteral("master")).toObject();
    m[QStringLiteral("gain")] = QString::number(master->gainDb(), 'g', 6);
    if (!writeJsonPointList(m, master->equalizer()))
        return false;
    master->setModified(false);
    object[QStringLiteral("master")] = m;
    storeProfileObject(top, object, profile);
    return true;
}

bool writeJsonUpmix(QJsonObject &top, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    QJsonObject object = profileObject(top, profile);
    QJsonObject u = object.value(QStringLiteral("upmix")).toObject();
    u[QStringLiteral("enabled")] = upmix->enabled();
    u[QStringLiteral("algorithm")] = static_cast<int>(upmix->algorithm());
    u[QStringLiteral("lmsrate")] = upmix->lmsRate();
    u[QStringLiteral("adprate")] = upmix->adpRate();
    u[QStringLiteral("adpgamma")] = upmix->adpGamma();
    object[QStringLiteral("upmix")] = u;
    storeProfileObject(top, object, profile);
    upmix->setModified(false);
    return true;
}

bool writeJsonTimeAlign(QJsonObject &top, int profile)
{
    TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(profile);
    QJsonObject object = profileObject(top, profile);
    QJsonObject t = object.value(QStringLiteral("timealign")).toObject();
    t[QStringLiteral("units")] = timeAlign->distanceMeasurementSystem() == TimeAlignModel::Imperial;
    t[QStringLiteral("distanceclosest")] = timeAlign->distanceClosest();
    t[QStringLiteral("distancefurthest")] = timeAlign->distanceFurthest();
    object[QStringLiteral("timealign")] = t;
    storeProfileObject(top, object, profile);
    timeAlign->setModified(false);
    return true;
}

bool writeJsonPointList(QJsonObject &object, EqualizerPointListModel *list)
{
    QJsonArray points;
    for (const SharedPoint &point : list->points()) {
        QJsonObject p;
        if (!writeJsonPoint(p, point.get()))
            return false;
        points.append(p);
    }
    object[list->listTag()] = points;
    return true;
}

bool writeJsonPoint(QJsonObject &object, AbstractPointModel *point)
{
    auto *eq = qobject_cast<EqualizerPointModel *>(point);
    if (!eq)
        return false;
    object[QStringLiteral("frequency")] = eq->frequency();
    object[QStringLiteral("magnitude")] = eq->magnitude();
    object[QStringLiteral("qleft")] = eq->qLeft();
    object[QStringLiteral("qright")] = eq->qRight();
    eq->setModified(false);
    return true;
}

} // namespace vndsp::model

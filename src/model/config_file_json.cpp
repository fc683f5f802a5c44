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

#include <QHash>
#include <QJsonArray>
#include <QJsonValue>
#include <QMetaEnum>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace vndsp::model {

namespace {

constexpr int InputGainVersion = 101;

// A value of another JSON type than the one expected counts as missing.
std::optional<QString> text(const JsonTreeObject &object, QLatin1StringView key)
{
    const JsonTreeValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<double> number(const JsonTreeObject &object, QLatin1StringView key)
{
    const JsonTreeValue value = object.value(key);
    return value.isDouble() ? std::optional(value.toDouble()) : std::nullopt;
}

std::optional<bool> boolean(const JsonTreeObject &object, QLatin1StringView key)
{
    const JsonTreeValue value = object.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

// A number that is not a whole 32-bit value reads as 0.
int wholeOrZero(double value)
{
    if (value == std::trunc(value) && value >= INT_MIN && value <= INT_MAX)
        return static_cast<int>(value);
    return 0;
}

std::optional<int> integer(const JsonTreeObject &object, QLatin1StringView key)
{
    const std::optional<double> value = number(object, key);
    return value ? std::optional(wholeOrZero(*value)) : std::nullopt;
}

// The file version: written as a number, read as a number or as decimal text.
std::optional<int> version(const JsonTreeObject &project)
{
    if (const auto value = integer(project, QLatin1StringView("version")))
        return value;
    if (const auto digits = text(project, QLatin1StringView("version"))) {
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

int refuse(const QString &what)
{
    return refuseTune(what, 1);
}

// A key that is there but holds no value of the type expected damages the
// tune as much as one whose value is out of range.
bool wrongType(const JsonTreeObject &object, QLatin1StringView key, bool (JsonTreeValue::*expected)() const)
{
    const JsonTreeValue value = object.value(key);
    return !value.isUndefined() && !(value.*expected)();
}

// A present number that is not a whole 32-bit value (which reads as 0).
bool notWhole(const JsonTreeObject &object, QLatin1StringView key)
{
    const std::optional<double> value = number(object, key);
    return value && wholeOrZero(*value) != *value;
}

// The first of the keys present with a value of another type than expected,
// or with a number that is not whole where an integer is expected.
struct KeyKind
{
    const char *key;
    bool (JsonTreeValue::*expected)() const;
    bool whole = false;
};
std::optional<QString> badKey(const JsonTreeObject &object, std::initializer_list<KeyKind> keys)
{
    for (const KeyKind &kind : keys) {
        const QLatin1StringView key(kind.key);
        if (wrongType(object, key, kind.expected) || (kind.whole && notWhole(object, key)))
            return QString(key);
    }
    return std::nullopt;
}

} // namespace

int readJsonHeader(const JsonTreeObject &top, bool ignoreProduct)
{
    const JsonTreeValue projectValue = top.value(QLatin1StringView("project"));
    if (!projectValue.isObject())
        return 1;
    const JsonTreeObject project = projectValue.toObject();
    if (const auto v = version(project); v && *v > MaxTuneFileVersion)
        return 4;
    if (const auto product = text(project, QLatin1StringView("product"))) {
        const uint16_t own = DspModel::instance()->product();
        if (own != 0 && own != hexValue(*product) && !ignoreProduct)
            return 5;
    }
    return 0;
}

int readJsonProject(const JsonTreeObject &top, bool ignoreProduct)
{
    DspModel *model = DspModel::instance();
    const JsonTreeValue projectValue = top.value(QLatin1StringView("project"));
    if (!projectValue.isObject())
        return 1;
    const JsonTreeObject project = projectValue.toObject();

    if (const auto v = version(project)) {
        if (*v > MaxTuneFileVersion)
            return 4;
        if (model->version() == 0)
            model->setVersion(*v);
    }
    if (const auto productText = text(project, QLatin1StringView("product"))) {
        const uint32_t value = hexValue(*productText);
        if (model->product() == 0)
            model->setProduct(static_cast<uint16_t>(value & 0xFFFF));
        else if (model->product() != value && !ignoreProduct)
            return 5;
    }
    if (const auto name = text(project, QLatin1StringView("name")))
        model->setName(name->toStdString());
    if (const auto serial = text(project, QLatin1StringView("dspserial")))
        model->setDspSerial(serial->toStdString());
    else if (const auto legacySerial = text(project, QLatin1StringView("ampserial")))
        model->setDspSerial(legacySerial->toStdString());
    if (wrongType(project, QLatin1StringView("profile"), &JsonTreeValue::isDouble) ||
        notWhole(project, QLatin1StringView("profile")))
        return refuse(QStringLiteral("the tune's current profile cannot be read"));
    const int storedProfile = integer(project, QLatin1StringView("profile")).value_or(0);
    const int finalProfile = storedProfile >= 1 ? storedProfile : 0;
    if (finalProfile >= model->profileMax())
        return refuse(QStringLiteral("the tune's current profile %1 is not a profile of this device")
                          .arg(finalProfile));

    // Every section the form always carries must be there and read whole;
    // "options" is the only one a tune may leave out.
    const JsonTreeValue outputs = top.value(QLatin1StringView("outputs"));
    if (!outputs.isObject())
        return refuse(QStringLiteral("the tune has no \"outputs\""));
    if (readJsonOutputs(outputs.toObject()) != 0)
        return 1;
    const JsonTreeValue inputs = top.value(QLatin1StringView("inputs"));
    if (!inputs.isObject())
        return refuse(QStringLiteral("the tune has no \"inputs\""));
    if (readJsonInputs(inputs.toObject()) != 0)
        return 1;
    const JsonTreeValue options = top.value(QLatin1StringView("options"));
    if (!options.isUndefined() && !options.isObject())
        return refuse(QStringLiteral("the tune's \"options\" cannot be read"));
    if (options.isObject() && readJsonOptions(options.toObject()) != 0)
        return 1;
    const JsonTreeValue profiles = top.value(QLatin1StringView("profile"));
    if (!profiles.isArray() || profiles.toArray().isEmpty())
        return refuse(QStringLiteral("the tune has no profile"));
    const JsonTreeArray elements = profiles.toArray();
    for (const JsonTreeValue profile : elements) {
        if (!profile.isObject())
            return refuse(QStringLiteral("a profile of the tune cannot be read"));
        if (readJsonProfile(profile.toObject()) != 0)
            return 1;
    }
    if (option(DspModel::OptionMasterNode)) {
        const JsonTreeValue headunit = top.value(QLatin1StringView("headunit"));
        if (!headunit.isObject())
            return refuse(QStringLiteral("the tune has no \"headunit\""));
        if (readJsonHeadunit(headunit.toObject()) != 0)
            return 1;
    }

    model->setProfile(finalProfile);
    return 0;
}

int readJsonOutputs(const JsonTreeObject &outputs)
{
    const JsonTreeValue map = outputs.value(QLatin1StringView("map"));
    if (!map.isArray())
        return refuse(QStringLiteral("the outputs have no \"map\""));
    const JsonTreeArray entries = map.toArray();
    for (const JsonTreeValue entry : entries) {
        if (!entry.isObject() || readJsonOutputMap(entry.toObject()) != 0)
            return refuse(QStringLiteral("an entry of the output map cannot be read"));
    }
    return 0;
}

int readJsonOutputMap(const JsonTreeObject &entry)
{
    const QString key = text(entry, QLatin1StringView("speaker")).value_or(QString());
    const DspModel::SpeakerType type = DspModel::speakerTypeFromName(key.toStdString());
    if (type == DspModel::NoSpeaker)
        return refuse(QStringLiteral("speaker \"%1\" of the output map is unknown").arg(key));
    const std::optional<int> channel = integer(entry, QLatin1StringView("channel"));
    if (!channel || notWhole(entry, QLatin1StringView("channel")))
        return refuse(QStringLiteral("the channel of speaker \"%1\" cannot be read").arg(key));
    // Mapped with notification, so a channel's settings come over to the new
    // speaker as when the user maps it.
    if (!DspModel::instance()->mapSpeaker(type, *channel, true))
        return refuse(QStringLiteral("speaker \"%1\" cannot be mapped to channel %2").arg(key).arg(*channel));
    return 0;
}

int readJsonInputs(const JsonTreeObject &inputs)
{
    DspModel *model = DspModel::instance();
    const JsonTreeValue map = inputs.value(QLatin1StringView("map"));
    if (!map.isArray())
        return refuse(QStringLiteral("the inputs have no \"map\""));
    const JsonTreeArray masks = map.toArray();
    // Entries past the device's outputs are ignored rather than being
    // taken for output 0.
    const qsizetype count = std::min<qsizetype>(masks.size(), model->inputCount());
    for (qsizetype output = 0; output < count; ++output) {
        bool ok = false;
        const qulonglong mask = masks.at(output).toString().toULongLong(&ok, 10);
        if (!ok)
            return refuse(QStringLiteral("the input mask of output %1 cannot be read").arg(output));
        model->setInputMask(static_cast<int>(output), mask, true);
    }

    if (option(DspModel::OptionInputGains)) {
        const JsonTreeValue gains = inputs.value(QLatin1StringView("gain"));
        if (!gains.isArray())
            return refuse(QStringLiteral("the inputs have no \"gain\""));
        const JsonTreeArray rows = gains.toArray();
        // A tune of a device with more profiles brings rows this one cannot hold.
        if (rows.size() > model->profileMax())
            return refuse(QStringLiteral("the input gains hold %1 profiles, more than this device has")
                              .arg(rows.size()));
        for (int p = 0; p < model->profileMax(); ++p) {
            const JsonTreeValue rowValue = rows.at(p);
            if (!rowValue.isUndefined() && !rowValue.isArray())
                return refuse(QStringLiteral("the input gains of profile %1 cannot be read").arg(p));
            const JsonTreeArray row = rowValue.toArray();
            if (row.size() > DspModel::InputCount)
                return refuse(
                    QStringLiteral("the input gains of profile %1 name more inputs than there are").arg(p));
            for (int input = 1; input <= DspModel::InputCount; ++input) {
                const JsonTreeValue cell = row.at(input - 1);
                if (!cell.isUndefined() && !cell.isDouble())
                    return refuse(QStringLiteral("the gain of input %1 in profile %2 cannot be read")
                                      .arg(input)
                                      .arg(p));
                const double value = cell.toDouble();
                if (model->version() >= InputGainVersion)
                    model->setInputGain(input, value, p);
                else if (AbstractModel::sameFuzzyWithOffset(model->inputGain(input, -1), 0.0))
                    model->setInputGain(input, std::trunc(value), p);
            }
        }
    }
    return 0;
}

int readJsonOptions(const JsonTreeObject &options)
{
    DspModel *model = DspModel::instance();
    if (const auto key = badKey(options, {{"rearfill", &JsonTreeValue::isBool},
                                          {"loudness", &JsonTreeValue::isDouble, true},
                                          {"headunitbassctrlsub", &JsonTreeValue::isBool}}))
        return refuse(QStringLiteral("option \"%1\" cannot be read").arg(*key));
    const std::optional<int> loudness = integer(options, QLatin1StringView("loudness"));
    if (loudness && (*loudness < DspModel::Loudness0 || *loudness > DspModel::Loudness3))
        return refuse(QStringLiteral("loudness level %1 is not one of 0 to 3").arg(*loudness));
    if (const auto rearFill = boolean(options, QLatin1StringView("rearfill")))
        model->setModelOption(DspModel::OptionRearFill, *rearFill);
    if (loudness)
        model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(*loudness));
    if (const auto bassSub = boolean(options, QLatin1StringView("headunitbassctrlsub")))
        model->setModelOption(DspModel::OptionBassControlSub, *bassSub);
    return 0;
}

int readJsonProfile(const JsonTreeObject &profile)
{
    DspModel *model = DspModel::instance();
    const std::optional<int> id = integer(profile, QLatin1StringView("id"));
    if (!id || notWhole(profile, QLatin1StringView("id")) || *id < 0 || *id >= model->profileMax()) {
        const JsonTreeValue value = profile.value(QLatin1StringView("id"));
        return refuse(
            QStringLiteral("profile id %1 is not a profile of this device")
                .arg(value.isDouble() ? QString::number(value.toDouble()) : QStringLiteral("(none)")));
    }
    if (wrongType(profile, QLatin1StringView("name"), &JsonTreeValue::isString))
        return refuse(QStringLiteral("the name of profile %1 cannot be read").arg(*id));
    const QString name = text(profile, QLatin1StringView("name")).value_or(QString());
    model->setProfileName(name.toStdString(), *id);

    std::map<DspModel::SpeakerType, bool> links;
    const JsonTreeValue speakers = profile.value(QLatin1StringView("speaker"));
    if (!speakers.isUndefined() && !speakers.isArray())
        return refuse(QStringLiteral("the speakers of profile %1 cannot be read").arg(*id));
    const JsonTreeArray elements = speakers.toArray();
    for (const JsonTreeValue speaker : elements) {
        DspModel::SpeakerType type = DspModel::NoSpeaker;
        bool xOverLink = false;
        if (!speaker.isObject())
            return refuse(QStringLiteral("a speaker of profile %1 cannot be read").arg(*id));
        if (readJsonSpeaker(speaker.toObject(), *id, &type, &xOverLink, nullptr) != 0)
            return 1;
        links[type] = xOverLink;
    }

    const JsonTreeValue master = profile.value(QLatin1StringView("master"));
    if (!master.isObject())
        return refuse(QStringLiteral("profile %1 has no \"master\"").arg(*id));
    if (readJsonMaster(master.toObject(), *id) != 0)
        return 1;
    const JsonTreeValue upmix = profile.value(QLatin1StringView("upmix"));
    if (option(DspModel::OptionUpmix) && !upmix.isUndefined() &&
        (!upmix.isObject() || readJsonUpmix(upmix.toObject(), *id) != 0))
        return refuse(QStringLiteral("the upmix of profile %1 cannot be read").arg(*id));
    const JsonTreeValue timeAlign = profile.value(QLatin1StringView("timealign"));
    if (option(DspModel::OptionTimeAlign) && !timeAlign.isUndefined() &&
        (!timeAlign.isObject() || readJsonTimeAlign(timeAlign.toObject(), *id) != 0))
        return refuse(QStringLiteral("the time alignment of profile %1 cannot be read").arg(*id));

    applyCrossoverLinks(links, *id);
    return 0;
}

int readJsonSpeaker(const JsonTreeObject &object, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                    bool *eqLink)
{
    DspModel *model = DspModel::instance();
    const auto id = text(object, QLatin1StringView("id"));
    if (!id)
        return refuse(QStringLiteral("a speaker of profile %1 has no id").arg(profile));
    const DspModel::SpeakerType speakerType = DspModel::speakerTypeFromName(id->toStdString());
    if (speakerType == DspModel::NoSpeaker)
        return refuse(QStringLiteral("speaker \"%1\" is unknown").arg(*id));
    if (type)
        *type = speakerType;
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    if (!model->hasSpeaker(speakerType, -1) || !speaker)
        return refuse(QStringLiteral("speaker \"%1\" is not a speaker of this device").arg(*id));
    // Keys of parts the product does not support are not read, nor judged.
    const bool crossover = option(DspModel::OptionCrossover);
    const bool channelEq = option(DspModel::OptionChannelEq);
    const bool timeAlign = option(DspModel::OptionTimeAlign);
    std::optional<QString> bad = badKey(object, {{"gain", &JsonTreeValue::isDouble},
                                                 {"invertPhase", &JsonTreeValue::isBool},
                                                 {"mute", &JsonTreeValue::isBool},
                                                 {"testtone", &JsonTreeValue::isDouble, true}});
    if (!bad && crossover)
        bad = badKey(object, {{"xoverlink", &JsonTreeValue::isBool}, {"filter", &JsonTreeValue::isObject}});
    if (!bad && channelEq)
        bad = badKey(object, {{"eqlink", &JsonTreeValue::isBool}, {"eq", &JsonTreeValue::isArray}});
    if (!bad && option(DspModel::OptionChannelOptions))
        bad = badKey(object, {{"passthrough", &JsonTreeValue::isBool}});
    if (!bad && timeAlign)
        bad = badKey(object,
                     {{"timealign", &JsonTreeValue::isDouble}, {"timealign_ind", &JsonTreeValue::isBool}});
    if (const auto key = bad)
        return refuse(QStringLiteral("\"%1\" of speaker \"%2\" in profile %3 cannot be read")
                          .arg(*key, *id)
                          .arg(profile));

    int result = 0;
    bool xOverFlag = false;
    bool eqFlag = false;
    if (const auto gain = number(object, QLatin1StringView("gain")))
        speaker->setGainDb(*gain);
    if (const auto invert = boolean(object, QLatin1StringView("invertPhase")))
        speaker->setInvertPhase(*invert);
    if (option(DspModel::OptionCrossover))
        xOverFlag = boolean(object, QLatin1StringView("xoverlink")).value_or(false);
    if (option(DspModel::OptionChannelEq))
        eqFlag = boolean(object, QLatin1StringView("eqlink")).value_or(false);
    if (option(DspModel::OptionChannelOptions)) {
        if (const auto passThrough = boolean(object, QLatin1StringView("passthrough")))
            speaker->setDirectPassThrough(*passThrough);
    }
    if (const auto mute = boolean(object, QLatin1StringView("mute")))
        speaker->setMute(*mute);
    if (const auto tone = integer(object, QLatin1StringView("testtone")))
        speaker->setTestTone(*tone);
    if (option(DspModel::OptionTimeAlign)) {
        if (const auto delay = number(object, QLatin1StringView("timealign")))
            speaker->setTimeAlignDelay(*delay);
        if (const auto individual = boolean(object, QLatin1StringView("timealign_ind")))
            speaker->setTimeAlignIndividual(*individual);
    }
    if (option(DspModel::OptionCrossover)) {
        const JsonTreeValue filter = object.value(QLatin1StringView("filter"));
        if (filter.isObject())
            result = readJsonFilter(speaker, filter.toObject());
    }
    if (result == 0 && option(DspModel::OptionChannelEq)) {
        const JsonTreeValue eq = object.value(QLatin1StringView("eq"));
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

int readJsonFilter(SpeakerModel *speaker, const JsonTreeObject &filter)
{
    bool ok = false;
    if (const auto key = badKey(filter, {{"type", &JsonTreeValue::isString},
                                         {"model", &JsonTreeValue::isString},
                                         {"param", &JsonTreeValue::isArray}}))
        return refuse(QStringLiteral("\"%1\" of a filter cannot be read").arg(*key));
    if (const auto type = text(filter, QLatin1StringView("type"))) {
        const int value =
            QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(type->toLatin1().constData(), &ok);
        if (!ok)
            return refuse(QStringLiteral("filter type \"%1\" is unknown").arg(*type));
        speaker->setFilterType(static_cast<SpeakerModel::FilterType>(value));
    }
    if (const auto design = text(filter, QLatin1StringView("model"))) {
        const int value = QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(
            design->toLatin1().constData(), &ok);
        // A combination that names no design of ours is refused.
        if (!ok || value < SpeakerModel::Butterworth || value > SpeakerModel::RBJ)
            return refuse(QStringLiteral("filter model \"%1\" is unknown").arg(*design));
        speaker->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(value));
    }
    const JsonTreeArray elements = filter.value(QLatin1StringView("param")).toArray();
    for (const JsonTreeValue param : elements) {
        if (!param.isObject())
            return refuse(QStringLiteral("a filter pass cannot be read"));
        const JsonTreeObject object = param.toObject();
        if (const auto key = badKey(object, {{"name", &JsonTreeValue::isString},
                                             {"value", &JsonTreeValue::isDouble, true},
                                             {"slope", &JsonTreeValue::isDouble, true}}))
            return refuse(QStringLiteral("\"%1\" of a filter pass cannot be read").arg(*key));
        // A pass of another name is no part this program knows.
        readJsonFilterParam(speaker, object);
    }
    return 0;
}

int readJsonFilterParam(SpeakerModel *speaker, const JsonTreeObject &param)
{
    const QString name = text(param, QLatin1StringView("name")).value_or(QString());
    const int value = integer(param, QLatin1StringView("value")).value_or(0);
    const int slope = integer(param, QLatin1StringView("slope")).value_or(0);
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

int readJsonMaster(const JsonTreeObject &object, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    const auto gain = text(object, QLatin1StringView("gain"));
    if (!gain)
        return refuse(QStringLiteral("the master of profile %1 has no gain").arg(profile));
    bool ok = false;
    const double value = gain->toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return refuse(
            QStringLiteral("the master gain \"%1\" of profile %2 cannot be read").arg(*gain).arg(profile));
    // Read, and judged, only where they count.
    std::optional<QString> bad;
    if (option(DspModel::OptionInputGains) && model->version() < InputGainVersion)
        bad = badKey(object, {{"chimegain", &JsonTreeValue::isDouble, true},
                              {"telgain", &JsonTreeValue::isDouble, true},
                              {"navgain", &JsonTreeValue::isDouble, true},
                              {"pdcgain", &JsonTreeValue::isDouble, true}});
    if (!bad && option(DspModel::OptionMasterEq))
        bad = badKey(object, {{"eq", &JsonTreeValue::isArray}});
    if (const auto key = bad)
        return refuse(
            QStringLiteral("\"%1\" of the master of profile %2 cannot be read").arg(*key).arg(profile));
    master->setGainDb(value);
    int result = 0;

    if (option(DspModel::OptionInputGains) && model->version() < InputGainVersion) {
        static constexpr std::pair<const char *, int> Legacy[] = {
            {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
        for (const auto &[key, input] : Legacy) {
            // Left out by tunes written since; only a value that is there counts.
            if (const auto value = integer(object, QLatin1StringView(key)))
                model->setInputGain(input, *value, -1);
        }
    }

    if (!option(DspModel::OptionMasterEq)) {
        master->setModified(false);
        return result;
    }
    const JsonTreeValue eq = object.value(QLatin1StringView("eq"));
    if (eq.isArray() && !eq.toArray().isEmpty()) {
        result = readJsonPointList(master->equalizer(), object);
        if (result == 0)
            model->requestMasterResponse(master, master->equalizer(), 0, true);
    }
    master->setModified(false);
    return result;
}

int readJsonPointList(EqualizerPointListModel *list, const JsonTreeObject &holder)
{
    emptyFileList(list);
    const QByteArray tag = list->listTag().toLatin1();
    const JsonTreeValue points = holder.value(QLatin1StringView(tag));
    if (!points.isArray()) {
        requestFileListCurves(list);
        return 1;
    }
    int result = 0;
    const JsonTreeArray elements = points.toArray();
    for (const JsonTreeValue point : elements) {
        if (readJsonEqualizerPoint(list, point.toObject(), nullptr) != 0) {
            result = 1;
            break;
        }
    }
    requestFileListCurves(list);
    list->setModified(false);
    return result;
}

int readJsonEqualizerPoint(EqualizerPointListModel *list, const JsonTreeObject &object,
                           EqualizerPointHandle *point)
{
    static constexpr QLatin1StringView keys[] = {QLatin1StringView("frequency"),
                                                 QLatin1StringView("magnitude"), QLatin1StringView("qleft"),
                                                 QLatin1StringView("qright")};
    // Each key is looked up once: a tune holds thousands of points.
    JsonTreeValue found[4];
    for (int k = 0; k < 4; ++k)
        found[k] = object.value(keys[k]);
    if (std::all_of(std::begin(found), std::end(found), [](const JsonTreeValue v) { return v.isDouble(); })) {
        double values[4];
        for (int k = 0; k < 4; ++k)
            values[k] = found[k].toDouble();
        EqualizerPointHandle added = addFilePoint(list, values[0], values[1], values[2], values[3]);
        if (!added.expired()) {
            if (point)
                *point = added;
            return 0;
        }
        debugTrace(nullptr, "Failed to parse EQ point!");
        return refuse(QStringLiteral("an equalizer list holds more points than it can take (%1)")
                          .arg(list->maxPoints()));
    }
    debugTrace(nullptr, "Failed to parse EQ point!");
    return refuse(QStringLiteral("an equalizer point cannot be read"));
}

int readJsonUpmix(const JsonTreeObject &object, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    if (badKey(object, {{"enabled", &JsonTreeValue::isBool},
                        {"algorithm", &JsonTreeValue::isDouble, true},
                        {"lmsrate", &JsonTreeValue::isDouble},
                        {"adprate", &JsonTreeValue::isDouble},
                        {"adpgamma", &JsonTreeValue::isDouble}}))
        return 1;
    if (const auto algorithm = integer(object, QLatin1StringView("algorithm"));
        algorithm && (*algorithm < UpmixModel::Summing || *algorithm > UpmixModel::LUX))
        return 1;
    if (const auto enabled = boolean(object, QLatin1StringView("enabled")))
        upmix->setEnabled(*enabled);
    if (const auto algorithm = integer(object, QLatin1StringView("algorithm")))
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(*algorithm));
    if (const auto rate = number(object, QLatin1StringView("lmsrate")))
        upmix->setLmsRate(*rate);
    if (const auto rate = number(object, QLatin1StringView("adprate")))
        upmix->setAdpRate(*rate);
    if (const auto gamma = number(object, QLatin1StringView("adpgamma")))
        upmix->setAdpGamma(*gamma);
    upmix->setModified(false);
    return 0;
}

int readJsonTimeAlign(const JsonTreeObject &object, int profile)
{
    if (badKey(object, {{"units", &JsonTreeValue::isBool},
                        {"distanceclosest", &JsonTreeValue::isDouble},
                        {"distancefurthest", &JsonTreeValue::isDouble}}))
        return 1;
    // "units" true means inches.
    const bool imperial = boolean(object, QLatin1StringView("units")).value_or(false);
    applyFileDistances(profile, number(object, QLatin1StringView("distanceclosest")).value_or(0.0),
                       number(object, QLatin1StringView("distancefurthest")).value_or(0.0),
                       imperial ? TimeAlignModel::Imperial : TimeAlignModel::Metric);
    return 0;
}

int readJsonHeadunit(const JsonTreeObject &object)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    using Setter = void (HeadunitModel::*)(signed char);
    static constexpr std::pair<QLatin1StringView, Setter> Controls[] = {
        {QLatin1StringView("bass"), &HeadunitModel::setBass},
        {QLatin1StringView("mid"), &HeadunitModel::setMid},
        {QLatin1StringView("treble"), &HeadunitModel::setTreble},
        {QLatin1StringView("fade"), &HeadunitModel::setFade},
        {QLatin1StringView("balance"), &HeadunitModel::setBalance},
        {QLatin1StringView("volume"), &HeadunitModel::setVolume},
    };
    // Each control is a signed byte; a value beyond one cannot be held.
    for (const auto &[key, setter] : Controls) {
        const std::optional<int> value = integer(object, key);
        if (!value || notWhole(object, key) || *value < -128 || *value > 127)
            return refuse(QStringLiteral("head-unit control \"%1\" cannot be read").arg(QString(key)));
    }
    for (const auto &[key, setter] : Controls)
        (headunit->*setter)(controlValue(*integer(object, key)));
    headunit->setModified(false);
    return 0;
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

namespace {

// The keys of a speaker object, set from the model over what it held.
void fillSpeakerObject(QJsonObject &s, const SpeakerModel *speaker)
{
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
}

} // namespace

bool writeJsonSpeakers(QJsonObject &top, int profile)
{
    DspModel *model = DspModel::instance();
    const DspModel::SpeakerMask enabled = model->enabledSpeakers();
    QJsonObject object = profileObject(top, profile);
    // Each enabled speaker fills the kept object of its own id, so keys this
    // program does not write stay with their speaker. The kept elements of
    // the other speakers follow, filled from the model too: left as they
    // were, they would bring the opened tune back over the saved one on the
    // next open (a speaker's old values, a link to a speaker in use).
    QHash<QString, QJsonObject> kept;
    const QJsonArray keptSpeakers = object.value(QStringLiteral("speaker")).toArray();
    for (const QJsonValue &value : keptSpeakers) {
        const QJsonObject s = value.toObject();
        const QString id = s.value(QStringLiteral("id")).toString();
        if (!kept.contains(id))
            kept.insert(id, s);
    }
    QJsonArray speakers;
    std::set<QString> written;
    for (SpeakerModel *speaker : model->speakers(profile)) {
        if (!speaker || !(enabled & DspModel::speakerBit(speaker->speakerType())))
            continue;
        const QString id = QString::fromStdString(speaker->key());
        written.insert(id);
        QJsonObject s = kept.value(id);
        fillSpeakerObject(s, speaker);
        speakers.append(s);
        speaker->setModified(false);
    }
    for (const QJsonValue &value : keptSpeakers) {
        QJsonObject s = value.toObject();
        const QString id = s.value(QStringLiteral("id")).toString();
        if (written.count(id))
            continue;
        // An element that names no speaker of ours stays as it was.
        const SpeakerModel *speaker =
            model->speaker(DspModel::speakerTypeFromName(id.toStdString()), profile);
        if (!value.isObject() || !speaker) {
            speakers.append(value);
            continue;
        }
        fillSpeakerObject(s, speaker);
        speakers.append(s);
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

// The JSON form of a tune file. It carries the head-unit controls beside the
// tune, keeps flags as booleans, and has no enable list, no volume points, no
// point types, no speaker limit and no legacy gain step. This file reads it;
// config_file_json_writer.cpp saves it.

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

#include <QMetaEnum>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace vndsp::model {

namespace {

// From this version on, readJsonInputs stores each gain row in its own profile as written. Below
// it, a row only fills a gain that is still about 0, cut to whole dB, and readJsonMaster also
// looks for the four older gain keys.
constexpr int InputGainVersion = 101;

QString keyName(DspModel::SpeakerType type)
{
    return QString::fromStdString(DspModel::speakerKeyName(type));
}

bool option(DspModel::ModelOption o)
{
    return DspModel::instance()->modelOption(o);
}

// Text that is not hexadecimal, or does not fit 32 bits, counts as 0. For a device with a nonzero
// product, readJsonHeader therefore refuses such a text as another product unless ignoreProduct is
// set.
uint32_t hexValue(const QString &digits)
{
    bool ok = false;
    const uint value = digits.toUInt(&ok, 16);
    return ok ? value : 0;
}

// A value as the file holds it, for the list of what was passed over.
QString shown(const JsonTreeValue &value)
{
    if (value.isString())
        return value.toString();
    // Seventeen significant digits tell any two doubles apart, so a value just beyond a bound is
    // not shown rounded onto that bound.
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', 17);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isArray())
        return QStringLiteral("[...]");
    if (value.isObject())
        return QStringLiteral("{...}");
    return QStringLiteral("null");
}

// The keys of one object, read under the path that names it in the list of
// what was passed over ("profile 1 speaker FrontLeftTweeter"). A missing key
// gives nullopt; a value of another type, one that does not parse or lies
// outside its range gives nullopt too and is passed over.
class Keys
{
public:
    // The path serves only the list of what was passed over; lookups use the object alone. An
    // empty path stands for the top of the file, where pathOf gives the bare key.
    Keys(const JsonTreeObject &object, QString path)
        : m_object(object)
        , m_path(std::move(path))
    {}

    JsonTreeValue value(const char *key) const { return m_object.value(QLatin1StringView(key)); }
    const QString &path() const { return m_path; }
    QString pathOf(const char *key) const
    {
        return m_path.isEmpty() ? QString::fromLatin1(key)
                                : m_path + QLatin1Char(' ') + QLatin1StringView(key);
    }

    // Looks the value up again, so the entry shows what the file holds and not a converted form.
    // The line is 0 because the JSON form has no line numbers to give.
    void reject(const char *key, const QString &reason) const
    {
        passOver(0, pathOf(key), shown(value(key)), reason);
    }

    std::optional<QString> text(const char *key) const
    {
        return typed(key, &JsonTreeValue::isString, "not a text", &JsonTreeValue::toString);
    }
    std::optional<bool> flag(const char *key) const
    {
        return typed(key, &JsonTreeValue::isBool, "not true or false", &JsonTreeValue::toBool);
    }
    // The type is judged before the range, so a bad value is listed once, with the first reason
    // that applies.
    std::optional<double> number(const char *key, const ValueRange &range) const
    {
        const std::optional<double> value =
            typed(key, &JsonTreeValue::isDouble, "not a number", &JsonTreeValue::toDouble);
        return value ? judged(key, *value, range) : std::nullopt;
    }
    // JSON numbers arrive as doubles, so wholeness and range are checked here before the
    // conversion. With the bounds -128 and 127, 2.5 is listed as "not a whole number", 128 as
    // "outside -128 to 127", and 127 is returned.
    std::optional<int> integer(const char *key, int low = INT_MIN, int high = INT_MAX) const
    {
        const std::optional<double> value =
            typed(key, &JsonTreeValue::isDouble, "not a number", &JsonTreeValue::toDouble);
        if (!value)
            return std::nullopt;
        if (*value != std::trunc(*value)) {
            reject(key, QStringLiteral("not a whole number"));
            return std::nullopt;
        }
        // Compared as doubles, before the cast: converting a double that int cannot hold is
        // undefined behaviour. Low and high are ints themselves, so whatever passes here fits.
        if (*value < low || *value > high) {
            reject(key, QStringLiteral("outside %1 to %2").arg(low).arg(high));
            return std::nullopt;
        }
        return static_cast<int>(*value);
    }
    // An object or array under the key; missing gives nothing, another type
    // is passed over.
    std::optional<JsonTreeObject> object(const char *key) const
    {
        return typed(key, &JsonTreeValue::isObject, "not an object", &JsonTreeValue::toObject);
    }
    std::optional<JsonTreeArray> array(const char *key) const
    {
        return typed(key, &JsonTreeValue::isArray, "not a list", &JsonTreeValue::toArray);
    }
    // As object, with a missing one listed: a section the writer always writes.
    std::optional<JsonTreeObject> section(const char *key, const QString &reset) const
    {
        // Only an absent key is listed as missing; a key that holds another type goes on to
        // object, which lists it with its own reason. Either way the caller gets nullopt and skips
        // the section.
        if (value(key).isUndefined()) {
            passOver(0, pathOf(key), QString(), QStringLiteral("missing: ") + reset);
            return std::nullopt;
        }
        return object(key);
    }

    // Kept apart from number so that a value that came as text can be judged too: readJsonMaster
    // parses its gain itself and then passes the result here.
    std::optional<double> judged(const char *key, double value, const ValueRange &range) const
    {
        if (range.holds(value))
            return value;
        reject(key, QStringLiteral("outside %1").arg(range.text()));
        return std::nullopt;
    }

private:
    // The shared path of the typed readers: absent gives nullopt without an entry, a failed type
    // test gives nullopt with one, and otherwise the matching conversion runs. The test and the
    // conversion must be for the same type, as the conversion relies on the test.
    template <typename T>
    std::optional<T> typed(const char *key, bool (JsonTreeValue::*is)() const, const char *reason,
                           T (JsonTreeValue::*to)() const) const
    {
        const JsonTreeValue found = value(key);
        if (found.isUndefined())
            return std::nullopt;
        if (!(found.*is)()) {
            reject(key, QString::fromLatin1(reason));
            return std::nullopt;
        }
        return (found.*to)();
    }

    JsonTreeObject m_object;
    QString m_path;
};

// The file version: written as a number, read as a number or as decimal text.
std::optional<int> version(const JsonTreeObject &project)
{
    // Accepts 215 and "215" alike. A fraction such as 215.5, a number outside int or text that is
    // no decimal integer gives nullopt, the same as a missing key; callers that must tell these
    // apart look at the key again.
    const JsonTreeValue value = project.value(QLatin1StringView("version"));
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == std::trunc(number) && number >= INT_MIN && number <= INT_MAX)
            return static_cast<int>(number);
    } else if (value.isString()) {
        bool ok = false;
        const int number = value.toString().toInt(&ok, 10);
        if (ok)
            return number;
    }
    return std::nullopt;
}

QString profilePath(int profile)
{
    return QStringLiteral("profile %1").arg(profile);
}

// "profile 1 speaker FrontLeftTweeter eq", or the master's.
QString listPath(const EqualizerPointListModel *list)
{
    // The owner decides the path: a speaker gives its profile and key, a master its profile, and a
    // list with another owner or none falls back to plain "eq".
    if (const auto *speaker = qobject_cast<const SpeakerModel *>(list->owner()))
        return QStringLiteral("%1 speaker %2 eq")
            .arg(profilePath(speaker->profile()), QString::fromStdString(speaker->key()));
    if (const auto *master = qobject_cast<const MasterModel *>(list->owner()))
        return profilePath(master->profile()) + QStringLiteral(" master eq");
    return QStringLiteral("eq");
}

} // namespace

// Decides from the "project" object alone and sets nothing in the model, so a refusal here leaves
// the model as it was. The version is judged before the product: a tune that fails both is refused
// with 4.
int readJsonHeader(const JsonTreeObject &top, bool ignoreProduct)
{
    const JsonTreeValue projectValue = top.value(QLatin1StringView("project"));
    if (!projectValue.isObject())
        return 1;
    const JsonTreeObject project = projectValue.toObject();
    // A version that is missing or does not read passes this test; readJsonProject lists an
    // unreadable one later. 215 passes, 216 is refused.
    if (const auto v = version(project); v && *v > MaxTuneFileVersion)
        return refuseTune(QStringLiteral("the tune's version %1 is newer than this program reads (%2)")
                              .arg(*v)
                              .arg(MaxTuneFileVersion),
                          4);
    const JsonTreeValue product = project.value(QLatin1StringView("product"));
    if (product.isString()) {
        // A device product of 0 matches any tune. So does a tune whose product is missing or not
        // text, as only a text is compared.
        const uint16_t own = DspModel::instance()->deviceProduct();
        if (own != 0 && own != hexValue(product.toString()) && !ignoreProduct)
            return refuseTune(QStringLiteral("the tune was made for product %1").arg(product.toString()), 5);
    }
    return 0;
}

// Reads in a fixed order: the project keys first, since the version steers how gains are read,
// then outputs, inputs and options, then the profiles, then the head unit. Codes 1, 4 and 5 come
// only from the project keys; what the section readers return does not change the result, as they
// list what they pass over themselves.
int readJsonProject(const JsonTreeObject &top, bool ignoreProduct)
{
    DspModel *model = DspModel::instance();
    const JsonTreeValue projectValue = top.value(QLatin1StringView("project"));
    if (!projectValue.isObject())
        return 1;
    const Keys project(projectValue.toObject(), QStringLiteral("project"));

    if (const auto v = version(projectValue.toObject())) {
        if (*v > MaxTuneFileVersion)
            return 4;
        // A version the model already has is kept; only a model at 0 takes the file's. The input
        // gain readers ask the model, not the file, so they follow whichever version stands here.
        if (model->version() == 0)
            model->setVersion(*v);
    } else if (!project.value("version").isUndefined()) {
        // Reached only when the key is there but did not read. The text names the version the rest
        // of the file is then read with.
        project.reject("version",
                       QStringLiteral("not a whole number; read as version %1").arg(model->version()));
    }
    if (const auto productText = project.text("product")) {
        const uint32_t value = hexValue(*productText);
        // A model without a product takes the file's, cut to 16 bits. Otherwise the two must
        // agree, unless the caller set ignoreProduct.
        if (model->product() == 0)
            model->setProduct(static_cast<uint16_t>(value & 0xFFFF));
        else if (model->product() != value && !ignoreProduct)
            return 5;
    }
    if (const auto name = project.text("name"))
        model->setName(name->toStdString());
    // The older key counts only when "dspserial" gives no text. A "dspserial" of another type is
    // listed first, and "ampserial" is then still tried.
    if (const auto serial = project.text("dspserial"))
        model->setDspSerial(serial->toStdString());
    else if (const auto legacySerial = project.text("ampserial"))
        model->setDspSerial(legacySerial->toStdString());
    // Only remembered here and made current at the end. A missing, unreadable or negative number
    // becomes 0. With four profiles, 3 is kept, while 4 is listed and becomes 0.
    int finalProfile = std::max(project.integer("profile").value_or(0), 0);
    if (finalProfile >= model->profileMax()) {
        project.reject("profile", QStringLiteral("no such profile; profile 0 is current"));
        finalProfile = 0;
    }

    // These keys sit at the top of the file, so the path is empty and an entry reads "outputs" and
    // not "project outputs".
    const Keys sections(top, QString());
    // The speaker map is read before the profiles because mapping can carry a channel's settings
    // over to the newly mapped speaker; done afterwards, that could change what the profiles had
    // just set.
    if (const auto outputs = sections.section("outputs", QStringLiteral("no speaker is mapped")))
        readJsonOutputs(*outputs);
    if (const auto inputs = sections.section("inputs", QStringLiteral("input masks and gains left at 0")))
        readJsonInputs(*inputs);
    // Taken with object and not section, so a file without options is not listed and the options
    // keep their values.
    if (const auto options = sections.object("options"))
        readJsonOptions(*options);
    // Only the absent key is listed here; a value that is no list is listed by array below.
    if (sections.value("profile").isUndefined())
        passOver(0, QStringLiteral("profile"), QString(),
                 QStringLiteral("missing: every profile left empty"));
    // The ids that were read, and the largest of them, for finding gaps afterwards. An id that
    // occurs twice is read twice into the same profile and counts once.
    std::set<int> read;
    int highest = -1;
    if (const auto profiles = sections.array("profile")) {
        for (const JsonTreeValue profile : *profiles) {
            if (!profile.isObject()) {
                passOver(0, QStringLiteral("profile"), shown(profile), QStringLiteral("not an object"));
                continue;
            }
            const int id = readJsonProfile(profile.toObject());
            if (id >= 0) {
                read.insert(id);
                highest = std::max(highest, id);
            }
        }
    }
    // Lists the gaps below the highest profile read: with ids 0 and 2 in the file, profile 1 is
    // listed. Profiles after the highest one are not listed, and with no profile read the loop
    // does not run.
    for (int id = 0; id < highest; ++id) {
        if (!read.count(id))
            passOver(0, profilePath(id), QString(), QStringLiteral("missing: left empty"));
    }
    // Without this option the head-unit section is neither read nor listed as missing.
    if (option(DspModel::OptionMasterNode)) {
        if (const auto headunit =
                sections.section("headunit", QStringLiteral("head-unit controls left at 0")))
            readJsonHeadunit(*headunit);
    }

    // Done last, so the chosen profile becomes current when its contents have already been read.
    model->setProfile(finalProfile);
    return 0;
}

// Gives 1 only when there is no "map" list to read. An entry that fails is passed over by itself,
// and the entries after it are still mapped.
int readJsonOutputs(const JsonTreeObject &outputs)
{
    const Keys keys(outputs, QStringLiteral("outputs"));
    const auto map = keys.array("map");
    if (!map)
        return 1;
    for (const JsonTreeValue entry : *map) {
        if (entry.isObject())
            readJsonOutputMap(entry.toObject());
        else
            passOver(0, keys.pathOf("map"), shown(entry), QStringLiteral("not an object"));
    }
    return 0;
}

int readJsonOutputMap(const JsonTreeObject &entry)
{
    const Keys keys(entry, QStringLiteral("outputs map"));
    const auto key = keys.text("speaker");
    const auto channel = keys.integer("channel");
    // Judged before the check for missing keys, so a channel the device does not have is listed
    // even when the entry names no speaker.
    if (channel && !outputOfDevice(*channel)) {
        keys.reject("channel", noSuchOutput());
        return 1;
    }
    // A missing key drops the entry without a listing; a key of the wrong type has already been
    // listed by the reader above.
    if (!key || !channel)
        return 1;
    const DspModel::SpeakerType type = DspModel::speakerTypeFromName(key->toStdString());
    if (type == DspModel::NoSpeaker) {
        keys.reject("speaker", QStringLiteral("no such speaker"));
        return 1;
    }
    // Mapped with notification, so a channel's settings come over to the new
    // speaker as when the user maps it.
    if (!DspModel::instance()->mapSpeaker(type, *channel, true)) {
        keys.reject("speaker", QStringLiteral("not a speaker of this device"));
        return 1;
    }
    return 0;
}

// The masks are read on any product, the gains only on one with input gains. A missing "gain" list
// then gives 1, although the masks before it have been taken.
int readJsonInputs(const JsonTreeObject &inputs)
{
    DspModel *model = DspModel::instance();
    const Keys keys(inputs, QStringLiteral("inputs"));
    if (const auto masks = keys.array("map")) {
        for (qsizetype output = 0; output < masks->size(); ++output) {
            const JsonTreeValue cell = masks->at(output);
            const QString where = QStringLiteral("inputs map %1").arg(output);
            if (output >= model->inputCount()) {
                passOver(0, where, shown(cell), QStringLiteral("no such output"));
                continue;
            }
            bool ok = false;
            // A mask is up to 64 bits wide and taken only as decimal text: "5" sets bits 0 and 2.
            // A JSON number, read as a double, would be exact only up to 2^53, so a number in this
            // place is listed and its mask left alone.
            const qulonglong mask = cell.isString() ? cell.toString().toULongLong(&ok, 10) : 0;
            if (ok)
                model->setInputMask(static_cast<int>(output), mask, true);
            else
                passOver(0, where, shown(cell), QStringLiteral("not a bit mask"));
        }
    }

    if (!option(DspModel::OptionInputGains))
        return 0;
    const auto rows = keys.array("gain");
    if (!rows)
        return 1;
    const ValueRange range = InputGainRangeDb;
    // The row index is the profile and the cell index the input less one: row 1, cell 0 is input 1
    // of profile 1. Cells beyond the last input are listed one by one, and a bad cell does not
    // stop its row.
    for (qsizetype p = 0; p < rows->size(); ++p) {
        const JsonTreeValue rowValue = rows->at(p);
        const QString where = QStringLiteral("inputs gain %1").arg(p);
        // A tune of a device with more profiles brings rows this one cannot hold.
        if (p >= model->profileMax()) {
            passOver(0, where, shown(rowValue), QStringLiteral("no such profile"));
            continue;
        }
        if (!rowValue.isArray()) {
            passOver(0, where, shown(rowValue), QStringLiteral("not a list"));
            continue;
        }
        const JsonTreeArray row = rowValue.toArray();
        for (qsizetype k = 0; k < row.size(); ++k) {
            const JsonTreeValue cell = row.at(k);
            const int input = static_cast<int>(k) + 1;
            const QString cellWhere = QStringLiteral("%1 input %2").arg(where).arg(input);
            if (input > DspModel::InputCount) {
                passOver(0, cellWhere, shown(cell), QStringLiteral("no such input"));
                continue;
            }
            if (!cell.isDouble()) {
                passOver(0, cellWhere, shown(cell), QStringLiteral("not a number"));
                continue;
            }
            const double value = cell.toDouble();
            if (!range.holds(value)) {
                passOver(0, cellWhere, shown(cell), QStringLiteral("outside %1").arg(range.text()));
                continue;
            }
            // At version 101 or later, 2.7 is stored as 2.7 in the row's profile. Below that, the
            // cell counts only while the input's gain is still about 0, and its fraction is
            // dropped towards zero: 2.7 becomes 2 and -2.7 becomes -2.
            if (model->version() >= InputGainVersion)
                model->setInputGain(input, value, static_cast<int>(p));
            else if (AbstractModel::sameFuzzyWithOffset(model->inputGain(input, -1), 0.0))
                model->setInputGain(input, std::trunc(value), static_cast<int>(p));
        }
    }
    return 0;
}

// The keys are independent: one that is missing or bad leaves its setting as it was and does not
// keep the others from being read, so the result is 0 in all cases.
int readJsonOptions(const JsonTreeObject &options)
{
    DspModel *model = DspModel::instance();
    const Keys keys(options, QStringLiteral("options"));
    if (const auto rearFill = keys.flag("rearfill"))
        model->setModelOption(DspModel::OptionRearFill, *rearFill);
    // The range is checked on the integer, so the cast yields a level between the first and the
    // last one.
    if (const auto loudness = keys.integer("loudness", DspModel::Loudness0, DspModel::Loudness3))
        model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(*loudness));
    if (const auto bassSub = keys.flag("headunitbassctrlsub"))
        model->setModelOption(DspModel::OptionBassControlSub, *bassSub);
    return 0;
}

// Returns the id so that readJsonProject can find profiles the file left out. Once the id is
// accepted the profile counts as read, whatever becomes of its parts.
int readJsonProfile(const JsonTreeObject &profile)
{
    DspModel *model = DspModel::instance();
    const Keys keys(profile, QStringLiteral("profile"));
    if (keys.value("id").isUndefined()) {
        passOver(0, QStringLiteral("profile"), QString(), QStringLiteral("has no id"));
        return -1;
    }
    // A profile that is not the device's is passed over whole, its name
    // included: it is no other profile's.
    const auto parsed = keys.integer("id", 0, model->profileMax() - 1);
    if (!parsed)
        return -1;
    const int id = *parsed;
    // From here on the path carries the number, so entries read "profile 1 master" and not just
    // "profile".
    const Keys own(profile, profilePath(id));
    // A missing or unreadable name clears the profile's name and does not keep the earlier one.
    model->setProfileName(own.text("name").value_or(QString()).toStdString(), id);

    // The crossover link flag of each speaker that was read, set or not. They are collected and
    // applied after the whole list because a linked speaker may stand later in the file; if a
    // speaker occurs twice, its last entry counts.
    std::map<DspModel::SpeakerType, bool> links;
    if (const auto speakers = own.array("speaker")) {
        for (const JsonTreeValue speaker : *speakers) {
            if (!speaker.isObject()) {
                passOver(0, own.pathOf("speaker"), shown(speaker), QStringLiteral("not an object"));
                continue;
            }
            DspModel::SpeakerType type = DspModel::NoSpeaker;
            bool xOverLink = false;
            // The equalizer flag is not asked for, as readJsonSpeaker acts on it itself;
            // joinEqualizerLinks follows below when all speakers are in.
            if (readJsonSpeaker(speaker.toObject(), id, &type, &xOverLink, nullptr) == 0)
                links[type] = xOverLink;
        }
    }

    if (const auto master = own.section("master", QStringLiteral("left at 0 dB without points")))
        readJsonMaster(*master, id);
    if (option(DspModel::OptionUpmix)) {
        if (const auto upmix = own.object("upmix"))
            readJsonUpmix(*upmix, id);
    }
    if (option(DspModel::OptionTimeAlign)) {
        if (const auto timeAlign = own.object("timealign"))
            readJsonTimeAlign(*timeAlign, id);
    }
    // Both link steps need the speakers complete, so they come after all the readers of this
    // profile.
    applyCrossoverLinks(links, id);
    joinEqualizerLinks(id);
    return id;
}

// Result 1 means the entry was dropped before anything was set, with the three out parameters
// untouched. Once the speaker is accepted the result is 0, and keys that fail are passed over one
// at a time. Each out parameter may be null.
int readJsonSpeaker(const JsonTreeObject &object, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                    bool *eqLink)
{
    DspModel *model = DspModel::instance();
    const Keys outer(object, profilePath(profile) + QStringLiteral(" speaker"));
    const auto id = outer.text("id");
    // A missing id is listed here; one that is not text has already been listed by the text
    // reader, so it gets no second entry.
    if (!id) {
        if (outer.value("id").isUndefined())
            passOver(0, outer.path(), QString(), QStringLiteral("has no id"));
        return 1;
    }
    const DspModel::SpeakerType speakerType = DspModel::speakerTypeFromName(id->toStdString());
    if (speakerType == DspModel::NoSpeaker) {
        outer.reject("id", QStringLiteral("no such speaker"));
        return 1;
    }
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    // The name is a known speaker, but both the device and this profile's model must have it. This
    // gets its own reason, apart from a name that is no speaker at all.
    if (!model->hasSpeaker(speakerType, -1) || !speaker) {
        outer.reject("id", QStringLiteral("not a speaker of this device"));
        return 1;
    }
    if (type)
        *type = speakerType;
    const Keys keys(object, outer.path() + QLatin1Char(' ') + *id);

    // Keys of parts the product does not support are not read, nor judged.
    bool xOverFlag = false;
    // Stays false when the product has no channel equalizer or the key does not read, so a caller
    // that asks for it gets a definite value.
    bool eqFlag = false;
    if (const auto gain = keys.number("gain", gainRange()))
        speaker->setGainDb(*gain);
    if (const auto invert = keys.flag("invertPhase"))
        speaker->setInvertPhase(*invert);
    if (option(DspModel::OptionCrossover))
        xOverFlag = keys.flag("xoverlink").value_or(false);
    if (option(DspModel::OptionChannelEq))
        eqFlag = keys.flag("eqlink").value_or(false);
    if (option(DspModel::OptionChannelOptions)) {
        if (const auto passThrough = keys.flag("passthrough"))
            speaker->setDirectPassThrough(*passThrough);
    }
    if (const auto mute = keys.flag("mute"))
        speaker->setMute(*mute);
    if (const auto tone = keys.integer("testtone"))
        speaker->setTestTone(*tone);
    if (option(DspModel::OptionTimeAlign)) {
        if (const auto delay = keys.number("timealign", DelayRangeMs))
            speaker->setTimeAlignDelay(*delay);
        if (const auto individual = keys.flag("timealign_ind"))
            speaker->setTimeAlignIndividual(*individual);
    }
    // The filter before the points: how many points the list takes depends
    // on it.
    if (option(DspModel::OptionCrossover)) {
        if (const auto filter = keys.object("filter"))
            readJsonFilter(speaker, *filter);
    }
    // The key is only tested here; the reader gets the whole object because it looks the list up
    // by its own tag. A missing or empty list is not handed on, so the speaker keeps the points it
    // has.
    if (option(DspModel::OptionChannelEq)) {
        if (const auto eq = keys.array("eq"); eq && !eq->isEmpty())
            readJsonPointList(speaker->equalizer(), object);
    }

    if (xOverLink)
        *xOverLink = xOverFlag;
    if (eqLink)
        *eqLink = eqFlag;
    // Linked only after this speaker's own points have been read.
    if (eqFlag)
        linkEqualizers(speaker, profile);
    // Cleared after the setters and the link, so that loading a tune does not leave the speaker
    // marked as changed.
    speaker->setModified(false);
    return 0;
}

// Type, design and corner parameters are applied in that order, each on its own: a bad type does
// not stop the design or the parameters. The result is 0 in all cases.
int readJsonFilter(SpeakerModel *speaker, const JsonTreeObject &filter)
{
    const Keys keys(filter, QStringLiteral("%1 speaker %2 filter")
                                .arg(profilePath(speaker->profile()), keyName(speaker->speakerType())));
    bool ok = false;
    if (const auto type = keys.text("type")) {
        // keyToValue wants the exact enumerator name and reports through ok; a name it does not
        // know leaves the type as it was.
        const int value =
            QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(type->toLatin1().constData(), &ok);
        if (!ok)
            keys.reject("type", QStringLiteral("no such filter type"));
        else if (speaker->setFilterType(static_cast<SpeakerModel::FilterType>(value));
                 speaker->filterType() != value)
            keys.reject("type", refusedCrossoverReason(speaker));
    }
    // A design without a name of its own is written as empty text: it is
    // missing here, and the speaker keeps its design.
    if (const auto design = keys.text("model"); design && !design->isEmpty()) {
        // keysToValue also accepts several names joined by "|" and combines their values with OR,
        // so ok alone does not prove a single design; hence the range check below.
        const int value = QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(
            design->toLatin1().constData(), &ok);
        // A combination that names no design of ours is passed over.
        if (ok && value >= SpeakerModel::Butterworth && value <= SpeakerModel::RBJ)
            speaker->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(value));
        else
            keys.reject("model", QStringLiteral("no such filter design"));
    }
    if (const auto params = keys.array("param")) {
        for (const JsonTreeValue param : *params) {
            if (param.isObject())
                readJsonFilterParam(speaker, param.toObject());
            else
                passOver(0, keys.pathOf("param"), shown(param), QStringLiteral("not an object"));
        }
    }
    return 0;
}

// Handles one corner, "LoP" or "HiP". A parameter with any other name gives 1 and is not listed.
// Value and slope are independent, so one may be taken while the other is refused.
int readJsonFilterParam(SpeakerModel *speaker, const JsonTreeObject &param)
{
    const QString name = param.value(QLatin1StringView("name")).toString();
    const Keys keys(param, QStringLiteral("%1 speaker %2 filter %3")
                               .arg(profilePath(speaker->profile()), keyName(speaker->speakerType()), name));
    const bool low = name == QLatin1String("LoP");
    if (!low && name != QLatin1String("HiP"))
        return 1;
    // A value or slope that is missing is left as it was.
    const auto value = keys.integer("value", int(CornerRangeHz.low), int(CornerRangeHz.high));
    const auto slope = keys.integer("slope", int(SlopeRange.low), int(SlopeRange.high));
    // The speaker holds a corner within the boxes' range and a slope on its
    // steps: what it holds differently is listed, and so is a value it
    // refused, as it would leave points off the device.
    const auto listHeld = [&](const char *key, int read, int held, int holds, const char *unit) {
        // Here read is the file's number, holds what the speaker should make of it, and held what
        // it has now. Reading 50 with holds 50 but held 80 means the setter refused. Reading 23
        // with holds and held both 24 lists "held to 24". When all three agree, nothing is listed.
        if (holds != held)
            keys.reject(key, refusedCrossoverReason(speaker));
        else if (held != read)
            passOver(0, keys.pathOf(key), QString::number(read),
                     QStringLiteral("held to %1%2").arg(held).arg(unit));
    };
    // The value is set before the slope, and each is compared right after its own setter, so an
    // entry tells of that one step.
    if (value) {
        (speaker->*(low ? &SpeakerModel::setLoP : &SpeakerModel::setHiP))(*value);
        listHeld("value", *value, SpeakerModel::heldCorner(*value), low ? speaker->loP() : speaker->hiP(),
                 " Hz");
    }
    if (slope) {
        (speaker->*(low ? &SpeakerModel::setLoPSlope : &SpeakerModel::setHiPSlope))(*slope);
        listHeld("slope", *slope, SpeakerModel::heldSlope(*slope),
                 low ? speaker->loPSlope() : speaker->hiPSlope(), " dB/oct");
    }
    return 0;
}

// The result starts at 1 and becomes 0 when a gain text is there, even one that is then listed. A
// point list that is not empty overrides it with its own result.
int readJsonMaster(const JsonTreeObject &object, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    const Keys keys(object, profilePath(profile) + QStringLiteral(" master"));
    int result = 1;
    // Written as text.
    if (const auto gain = keys.text("gain")) {
        bool ok = false;
        const double value = gain->toDouble(&ok);
        if (!ok || !std::isfinite(value))
            keys.reject("gain", QStringLiteral("not a number"));
        else if (keys.judged("gain", value, gainRange()))
            master->setGainDb(value);
        result = 0;
    }

    // Older tunes keep these gains in the master section. The profiles are read after the inputs
    // section, so a key found here replaces what a gain row may have set for the same input.
    if (option(DspModel::OptionInputGains) && model->version() < InputGainVersion) {
        // The key and the input it sets; the numbers do not run in key order.
        static constexpr std::pair<const char *, int> Legacy[] = {
            {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
        const ValueRange range = InputGainRangeDb;
        for (const auto &[key, input] : Legacy) {
            // Left out by tunes written since; only a value that is there counts.
            if (const auto value = keys.integer(key, int(std::ceil(range.low)), int(std::floor(range.high))))
                model->setInputGain(input, *value, -1);
        }
    }

    if (option(DspModel::OptionMasterEq)) {
        if (const auto eq = keys.array("eq"); eq && !eq->isEmpty()) {
            result = readJsonPointList(master->equalizer(), object);
            // The response is requested only when at least one point was taken.
            if (result == 0)
                model->requestMasterResponse(master, master->equalizer(), 0, true);
        }
    }
    master->setModified(false);
    return result;
}

// The list is emptied first, so it ends up with the file's points alone, even when none of them
// can be used. The result is 0 as soon as one point was added.
int readJsonPointList(EqualizerPointListModel *list, const JsonTreeObject &holder)
{
    emptyFileList(list);
    // Held in a local because the string view made from it does not own its characters; it must
    // outlive the lookup.
    const QByteArray tag = list->listTag().toLatin1();
    const JsonTreeValue points = holder.value(QLatin1StringView(tag));
    int result = 1;
    if (points.isArray()) {
        const JsonTreeArray elements = points.toArray();
        for (const JsonTreeValue point : elements) {
            if (readJsonEqualizerPoint(list, point.toObject(), nullptr) == 0)
                result = 0;
        }
    }
    // Requested once, after the last point, and not for each point added.
    requestFileListCurves(list);
    list->setModified(false);
    return result;
}

// A point is added whole or not at all, but all four keys are judged first, so a point with two
// bad values gives two entries. The out handle is set only when the list took the point.
int readJsonEqualizerPoint(EqualizerPointListModel *list, const JsonTreeObject &object,
                           EqualizerPointHandle *point)
{
    // Keys, ranges and values share one index: entry 0 is the frequency, 1 the magnitude, 2 and 3
    // the left and right quality. A change to one array's order must be made in the others and in
    // the addFilePoint call.
    static constexpr QLatin1StringView keys[] = {QLatin1StringView("frequency"),
                                                 QLatin1StringView("magnitude"), QLatin1StringView("qleft"),
                                                 QLatin1StringView("qright")};
    static constexpr ValueRange ranges[] = {PointFrequencyRangeHz, HalfRange, QualityRange, QualityRange};
    // Each key is looked up once: a tune holds thousands of points.
    double values[4];
    bool whole = true;
    for (int k = 0; k < 4; ++k) {
        const JsonTreeValue found = object.value(keys[k]);
        const bool number = found.isDouble();
        values[k] = number ? found.toDouble() : 0.0;
        if (number && ranges[k].holds(values[k]))
            continue;
        whole = false;
        // A list may hold a million bad points: past the entries listed only
        // the count grows, and texts nobody sees are not built.
        if (!passOverListed()) {
            // The empty texts are never shown: at this stage the call only raises the count.
            passOver(0, QString(), QString(), QString());
            continue;
        }
        passOver(0, QStringLiteral("%1 point %2").arg(listPath(list), keys[k]),
                 found.isUndefined() ? QString() : shown(found),
                 found.isUndefined() ? QStringLiteral("missing")
                 : number            ? QStringLiteral("outside %1").arg(ranges[k].text())
                                     : QStringLiteral("not a number"));
    }
    if (whole) {
        EqualizerPointHandle added = addFilePoint(list, values[0], values[1], values[2], values[3]);
        // An expired handle means the list did not take the point; the reason is listed below.
        // Otherwise listHeldPointValues gets the file's values and the new point, to list what the
        // point holds differently.
        if (!added.expired()) {
            listHeldPointValues(0, listPath(list) + QStringLiteral(" point"), keys, values, added);
            if (point)
                *point = added;
            return 0;
        }
        if (passOverListed())
            passOver(0, listPath(list) + QStringLiteral(" point"), QString::number(values[0]),
                     refusedPointReason(list));
        else
            passOver(0, QString(), QString(), QString());
    }
    debugTrace(nullptr, "Failed to parse EQ point!");
    return 1;
}

// Keys are read one by one; a missing or bad one leaves its setting as it was, so the result is 0
// in all cases.
int readJsonUpmix(const JsonTreeObject &object, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    const Keys keys(object, profilePath(profile) + QStringLiteral(" upmix"));
    if (const auto enabled = keys.flag("enabled"))
        upmix->setEnabled(*enabled);
    // The bounds are the first and last algorithm, which keeps the cast within the enumeration.
    if (const auto algorithm = keys.integer("algorithm", UpmixModel::Summing, UpmixModel::LUX))
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(*algorithm));
    if (const auto rate = keys.number("lmsrate", FloatRange))
        upmix->setLmsRate(*rate);
    if (const auto rate = keys.number("adprate", FloatRange))
        upmix->setAdpRate(*rate);
    if (const auto gamma = keys.number("adpgamma", FloatRange))
        upmix->setAdpGamma(*gamma);
    upmix->setModified(false);
    return 0;
}

// Units come first because both the meaning and the allowed range of the distances depend on them.
// True gives inches, false or a missing key gives metric, and any other type gives 1 with the
// distances that are there listed and not applied.
int readJsonTimeAlign(const JsonTreeObject &object, int profile)
{
    const Keys keys(object, profilePath(profile) + QStringLiteral(" timealign"));
    // "units" true means inches; distances in units that do not read cannot
    // be taken.
    const std::optional<bool> imperial = keys.flag("units");
    if (!imperial && !keys.value("units").isUndefined()) {
        for (const char *key : {"distanceclosest", "distancefurthest"}) {
            if (!keys.value(key).isUndefined())
                keys.reject(key, QStringLiteral("in units this program does not know"));
        }
        return 1;
    }
    const int units = imperial.value_or(false) ? TimeAlignModel::Imperial : TimeAlignModel::Metric;
    const ValueRange range = distanceRange(units);
    // Both distances go over in one call. One that is missing or out of range goes as 0, so a file
    // with only one of them still has that one applied.
    applyFileDistances(profile, keys.number("distanceclosest", range).value_or(0.0),
                       keys.number("distancefurthest", range).value_or(0.0), units);
    return 0;
}

// Gives 1 when at least one control is missing or bad, yet the other controls are still set. The
// caller does not use the result.
int readJsonHeadunit(const JsonTreeObject &object)
{
    HeadunitModel *headunit = DspModel::instance()->headunit();
    const Keys keys(object, QStringLiteral("headunit"));
    using Setter = void (HeadunitModel::*)(signed char);
    // Pairs each key with its setter so that one loop serves all the controls; a new control needs
    // only a row here.
    static constexpr std::pair<const char *, Setter> Controls[] = {
        {"bass", &HeadunitModel::setBass},       {"mid", &HeadunitModel::setMid},
        {"treble", &HeadunitModel::setTreble},   {"fade", &HeadunitModel::setFade},
        {"balance", &HeadunitModel::setBalance}, {"volume", &HeadunitModel::setVolume},
    };
    // Each control is a signed byte.
    int result = 0;
    for (const auto &[key, setter] : Controls) {
        // The bounds make the cast exact: 127 is taken, while 128 is listed and would otherwise
        // not fit the type.
        if (const auto value = keys.integer(key, -128, 127))
            (headunit->*setter)(static_cast<signed char>(*value));
        else
            result = 1;
    }
    headunit->setModified(false);
    return result;
}

} // namespace vndsp::model

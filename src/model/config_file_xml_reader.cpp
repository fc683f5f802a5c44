// Reads the XML form of a tune file into the model. Files of every version up
// to 215 are accepted with their older placements and values; only what the
// connected product supports (the capability options) is read; missing or
// unparsable attributes and unknown elements are passed over.

#include "model/config_file.h"

#include "base/debug_trace.h"
#include "model/config_file_p.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QMetaEnum>
#include <QXmlStreamReader>

#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

namespace vndsp::model {

namespace {

// Reader state that outlives a read (see xmlFileVersion).
std::atomic<int> g_fileVersion{0};

// Files older than this carry gains 3 dB higher than devices of this version
// and newer expect.
constexpr int GainStepVersion = 208;
constexpr double GainStepDb = 3.0;
// Up to this file version "upmix" and "timealign" sit directly under
// "Project"; later versions keep them inside each "profile".
constexpr int TopLevelPlacementVersion = 208;
// Below this model version input gains are the master's legacy attributes.
constexpr int InputGainVersion = 101;

// An attribute is present when its value is not empty.
QStringView attr(const QXmlStreamAttributes &attributes, QLatin1StringView name)
{
    return attributes.value(name);
}

QStringView attr(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return attr(reader.attributes(), name);
}

// A number's text as ASCII in a buffer on the stack, for std::from_chars:
// false when it holds anything a plain decimal number does not (non-ASCII
// characters, spaces, a plus sign) or is too long for the buffer. Those
// texts take Qt's conversion, which accepts some of them; from_chars and Qt
// convert every text both accept fully to the same, nearest value.
template <size_t Size> bool plainAscii(QStringView text, char (&ascii)[Size])
{
    if (text.size() > qsizetype(Size))
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c <= u' ' || c >= 0x7F || c == u'+')
            return false;
        ascii[i] = static_cast<char>(c);
    }
    return true;
}

// The whole text as a T by std::from_chars, or Qt's answer.
template <typename T, typename QtConversion>
std::optional<T> toNumber(QStringView text, QtConversion qtConversion)
{
    char ascii[64];
    if (plainAscii(text, ascii)) {
        const char *end = ascii + text.size();
        T value{};
        const auto [stop, error] = std::from_chars(ascii, end, value);
        if (error == std::errc() && stop == end)
            return value;
    }
    bool ok = false;
    const T value = qtConversion(text, &ok);
    return ok ? std::optional(value) : std::nullopt;
}

std::optional<int> toInt(QStringView text)
{
    return toNumber<int>(text, [](QStringView t, bool *ok) { return t.toInt(ok, 10); });
}

std::optional<uint64_t> toUInt64(QStringView text)
{
    return toNumber<uint64_t>(text, [](QStringView t, bool *ok) { return uint64_t(t.toULongLong(ok, 10)); });
}

// Infinities and NaN are no decimal numbers here: they would poison every
// curve and device value computed from them.
std::optional<double> toDouble(QStringView text)
{
    const std::optional<double> value =
        toNumber<double>(text, [](QStringView t, bool *ok) { return t.toDouble(ok); });
    return value && std::isfinite(*value) ? value : std::nullopt;
}

std::optional<int> intAttr(const QXmlStreamReader &reader, QLatin1StringView name)
{
    const QStringView text = attr(reader, name);
    return text.isEmpty() ? std::nullopt : toInt(text);
}

std::optional<double> doubleAttr(const QXmlStreamAttributes &attributes, QLatin1StringView name)
{
    const QStringView text = attr(attributes, name);
    return text.isEmpty() ? std::nullopt : toDouble(text);
}

std::optional<double> doubleAttr(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return doubleAttr(reader.attributes(), name);
}

// A flag is an integer; any value but 0 is true.
std::optional<bool> flagAttr(const QXmlStreamReader &reader, QLatin1StringView name)
{
    const std::optional<int> value = intAttr(reader, name);
    return value ? std::optional(*value != 0) : std::nullopt;
}

// "version" and "product" of "Project": 0 when present but unparsable.
int versionValue(QStringView text)
{
    return toInt(text).value_or(0);
}

uint32_t productValue(QStringView text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    return ok ? value : 0;
}

bool running(const QXmlStreamReader &reader)
{
    return !reader.atEnd() && !reader.hasError();
}

bool isStart(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return reader.isStartElement() && reader.name() == name;
}

bool isEnd(const QXmlStreamReader &reader, QLatin1StringView name)
{
    return reader.isEndElement() && reader.name() == name;
}

// Takes tokens until one with the name (normally the element's own end);
// 2 when the document ends or fails first.
int takeUntil(QXmlStreamReader &reader, QLatin1StringView name)
{
    while (running(reader)) {
        reader.readNext();
        if ((reader.isStartElement() || reader.isEndElement()) && reader.name() == name)
            return 0;
    }
    return 2;
}

double gainStep()
{
    const bool step = DspModel::instance()->version() >= GainStepVersion && g_fileVersion < GainStepVersion;
    return step ? GainStepDb : 0.0;
}

bool option(DspModel::ModelOption o)
{
    return DspModel::instance()->modelOption(o);
}

} // namespace

int xmlFileVersion()
{
    return g_fileVersion;
}

void setXmlFileVersion(int version)
{
    g_fileVersion = version;
}

int readXmlHeader(const QXmlStreamReader &reader, bool ignoreProduct)
{
    const QStringView version = attr(reader, QLatin1StringView("version"));
    if (!version.isEmpty() && versionValue(version) > MaxTuneFileVersion)
        return 4;
    const QStringView product = attr(reader, QLatin1StringView("product"));
    if (!product.isEmpty()) {
        const uint16_t own = DspModel::instance()->product();
        if (own != 0 && own != productValue(product))
            return ignoreProduct ? 0 : 5;
    }
    return 0;
}

int readXmlProject(QXmlStreamReader &reader, bool ignoreProduct)
{
    DspModel *model = DspModel::instance();
    const int modelVersion = model->version();
    model->setUpdatesEnabled(false);

    const QStringView version = attr(reader, QLatin1StringView("version"));
    if (!version.isEmpty()) {
        g_fileVersion = versionValue(version);
        if (g_fileVersion > MaxTuneFileVersion) {
            model->setUpdatesEnabled(true);
            return 4;
        }
        if (modelVersion == 0)
            model->setVersion(g_fileVersion);
    }

    const QStringView product = attr(reader, QLatin1StringView("product"));
    if (!product.isEmpty()) {
        const uint32_t value = productValue(product);
        if (model->product() == 0) {
            model->setProduct(static_cast<uint16_t>(value & 0xFFFF));
        } else if (model->product() != value && !ignoreProduct) {
            model->setUpdatesEnabled(true);
            return 5;
        }
    }

    const QStringView name = attr(reader, QLatin1StringView("name"));
    if (!name.isEmpty())
        model->setName(name.toString().toStdString());

    const QStringView profileText = attr(reader, QLatin1StringView("profile"));
    const int startProfile = profileText.isEmpty() ? -1 : toInt(profileText).value_or(0);
    const int finalProfile = startProfile >= 1 ? startProfile : 0;

    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("profile")) {
                readXmlProfile(reader);
            } else if (element == QLatin1StringView("outputs")) {
                readXmlOutputs(reader);
            } else if (element == QLatin1StringView("inputs")) {
                readXmlInputs(reader);
            } else if (element == QLatin1StringView("options")) {
                readXmlOptions(reader);
            } else if (g_fileVersion <= TopLevelPlacementVersion && element == QLatin1StringView("upmix")) {
                if (option(DspModel::OptionUpmix))
                    readXmlUpmix(reader, finalProfile);
                else
                    reader.skipCurrentElement();
            } else if (g_fileVersion <= TopLevelPlacementVersion &&
                       element == QLatin1StringView("timealign")) {
                if (option(DspModel::OptionTimeAlign))
                    readXmlTimeAlign(reader, finalProfile);
                else
                    reader.skipCurrentElement();
            }
        } else if (isEnd(reader, QLatin1StringView("Project"))) {
            model->setProfile(finalProfile);
            break;
        }
    }

    model->setUpdatesEnabled(true);
    return 0;
}

int readXmlOutputs(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    const QStringView serial = attr(reader, QLatin1StringView("dspserial"));
    const QStringView legacySerial = attr(reader, QLatin1StringView("ampserial"));
    if (!serial.isEmpty())
        model->setDspSerial(serial.toString().toStdString());
    else if (!legacySerial.isEmpty())
        model->setDspSerial(legacySerial.toString().toStdString());

    while (running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("map")))
            readXmlOutputMap(reader);
        else if (isStart(reader, QLatin1StringView("enable")))
            readXmlEnable(reader);
        else if (isEnd(reader, QLatin1StringView("outputs")))
            return 0;
    }
    return 2;
}

int readXmlOutputMap(QXmlStreamReader &reader)
{
    const QStringView speaker = attr(reader, QLatin1StringView("speaker"));
    const QStringView channel = attr(reader, QLatin1StringView("channel"));
    if (!speaker.isEmpty() && !channel.isEmpty()) {
        const DspModel::SpeakerType type = DspModel::speakerTypeFromName(speaker.toString().toStdString());
        const std::optional<int> value = toInt(channel);
        if (type != DspModel::NoSpeaker && value)
            DspModel::instance()->mapSpeaker(type, *value, false);
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

int readXmlEnable(QXmlStreamReader &reader)
{
    const QStringView speaker = attr(reader, QLatin1StringView("speaker"));
    const QStringView value = attr(reader, QLatin1StringView("value"));
    if (!speaker.isEmpty() && !value.isEmpty()) {
        const DspModel::SpeakerType type = DspModel::speakerTypeFromName(speaker.toString().toStdString());
        const std::optional<int> number = toInt(value);
        if (type != DspModel::NoSpeaker && number) {
            // Only 1 enables; any other value disables.
            if (*number == 1)
                DspModel::instance()->enableSpeaker(type);
            else
                DspModel::instance()->disableSpeaker(type);
        }
    }
    return takeUntil(reader, QLatin1StringView("enable"));
}

int readXmlInputs(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    int profile = 0;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("map")) {
                readXmlInputMap(reader);
            } else if (element == QLatin1StringView("gain")) {
                if (option(DspModel::OptionInputGains))
                    readXmlInputGain(reader, profile);
                else
                    reader.skipCurrentElement();
            } else if (element == QLatin1StringView("profile")) {
                const std::optional<int> id = intAttr(reader, QLatin1StringView("id"));
                if (id && *id >= 0 && *id < model->profileMax())
                    profile = *id;
            }
        } else if (isEnd(reader, QLatin1StringView("inputs"))) {
            return 0;
        }
    }
    return 2;
}

int readXmlInputMap(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    const QStringView output = attr(reader, QLatin1StringView("output"));
    const QStringView input = attr(reader, QLatin1StringView("input"));
    if (!output.isEmpty() && !input.isEmpty()) {
        const std::optional<int> index = toInt(output);
        const std::optional<uint64_t> mask = toUInt64(input);
        // An output the device does not have is ignored rather than being
        // taken for output 0.
        if (index && mask && *index >= 0 && *index < model->inputCount())
            model->setInputMask(*index, *mask, true);
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

int readXmlInputGain(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    const QStringView input = attr(reader, QLatin1StringView("input"));
    const QStringView value = attr(reader, QLatin1StringView("value"));
    if (!input.isEmpty() && !value.isEmpty()) {
        const std::optional<int> index = toInt(input);
        const std::optional<double> gain = toDouble(value);
        if (index && gain && *index >= 1 && *index <= DspModel::InputCount) {
            // Older tunes set some gains through the master already; those win.
            if (model->version() >= InputGainVersion ||
                AbstractModel::sameFuzzyWithOffset(model->inputGain(*index, -1), 0.0))
                model->setInputGain(*index, *gain, profile);
        }
    }
    return takeUntil(reader, QLatin1StringView("gain"));
}

int readXmlOptions(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    const QStringView rearFill = attr(reader, QLatin1StringView("rearfill"));
    if (!rearFill.isEmpty())
        model->setModelOption(DspModel::OptionRearFill, toInt(rearFill).value_or(0) != 0);
    const QStringView loudness = attr(reader, QLatin1StringView("loudness"));
    if (!loudness.isEmpty()) {
        const int level = toInt(loudness).value_or(0);
        model->setLoudnessLevel(level >= DspModel::Loudness0 && level <= DspModel::Loudness3
                                    ? static_cast<DspModel::LoudnessLevel>(level)
                                    : DspModel::Loudness0);
    }
    const QStringView bassSub = attr(reader, QLatin1StringView("headunitbassctrlsub"));
    if (!bassSub.isEmpty())
        model->setModelOption(DspModel::OptionBassControlSub, toInt(bassSub).value_or(0) != 0);
    return 0;
}

int readXmlProfile(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    const QStringView idText = attr(reader, QLatin1StringView("id"));
    if (idText.isEmpty())
        return 2;
    const std::optional<int> parsed = toInt(idText);
    const int id = parsed.value_or(0);
    const QStringView name = attr(reader, QLatin1StringView("name"));
    if (!name.isEmpty())
        model->setProfileName(name.toString().toStdString(), id);
    if (!parsed || id < 0 || id >= model->profileMax())
        return 2;

    std::map<DspModel::SpeakerType, bool> links;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("speaker")) {
                DspModel::SpeakerType type = DspModel::NoSpeaker;
                bool xOverLink = false;
                readXmlSpeaker(reader, id, &type, &xOverLink, nullptr);
                if (type != DspModel::NoSpeaker)
                    links[type] = xOverLink;
            } else if (element == QLatin1StringView("master")) {
                readXmlMaster(reader, id);
            } else if (g_fileVersion > TopLevelPlacementVersion && element == QLatin1StringView("upmix")) {
                if (option(DspModel::OptionUpmix))
                    readXmlUpmix(reader, id);
                else
                    reader.skipCurrentElement();
            } else if (g_fileVersion > TopLevelPlacementVersion &&
                       element == QLatin1StringView("timealign")) {
                if (option(DspModel::OptionTimeAlign))
                    readXmlTimeAlign(reader, id);
                else
                    reader.skipCurrentElement();
            }
        } else if (isEnd(reader, QLatin1StringView("profile"))) {
            applyCrossoverLinks(links, id);
            return 0;
        }
    }
    return 2;
}

int readXmlSpeaker(QXmlStreamReader &reader, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                   bool *eqLink)
{
    DspModel *model = DspModel::instance();
    const QStringView id = attr(reader, QLatin1StringView("id"));
    if (id.isEmpty())
        return 2;
    const DspModel::SpeakerType speakerType = DspModel::speakerTypeFromName(id.toString().toStdString());
    if (type)
        *type = speakerType;
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    // Without a model the element's children fall to the profile's loop,
    // which knows none of them.
    if (!model->hasSpeaker(speakerType, -1) || !speaker)
        return 2;

    speaker->setUpdatesEnabled(false);
    if (const auto gain = doubleAttr(reader, QLatin1StringView("gain")))
        speaker->setGainDb(*gain - gainStep());
    if (const auto invert = flagAttr(reader, QLatin1StringView("invertPhase")))
        speaker->setInvertPhase(*invert);
    bool xOverFlag = false;
    bool eqFlag = false;
    if (option(DspModel::OptionCrossover))
        xOverFlag = flagAttr(reader, QLatin1StringView("xoverlink")).value_or(false);
    if (option(DspModel::OptionChannelEq))
        eqFlag = flagAttr(reader, QLatin1StringView("eqlink")).value_or(false);
    if (option(DspModel::OptionChannelOptions)) {
        if (const auto passThrough = flagAttr(reader, QLatin1StringView("passthrough")))
            speaker->setDirectPassThrough(*passThrough);
    }
    if (const auto mute = flagAttr(reader, QLatin1StringView("mute")))
        speaker->setMute(*mute);
    if (const auto tone = flagAttr(reader, QLatin1StringView("testtone")))
        speaker->setTestTone(*tone ? 1 : 0);
    if (option(DspModel::OptionTimeAlign)) {
        if (const auto delay = doubleAttr(reader, QLatin1StringView("timealign")))
            speaker->setTimeAlignDelay(*delay);
        if (const auto individual = flagAttr(reader, QLatin1StringView("timealign_ind")))
            speaker->setTimeAlignIndividual(*individual);
    }
    if (option(DspModel::OptionLimiter)) {
        if (const auto limit = doubleAttr(reader, QLatin1StringView("limit")))
            speaker->setLimitDbfs(*limit);
    }

    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("filter"))) {
            if (option(DspModel::OptionCrossover))
                result = readXmlFilter(reader, speaker);
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("eq"))) {
            if (option(DspModel::OptionChannelEq))
                readXmlPointList(reader, speaker->equalizer());
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("speaker"))) {
            result = 2;
        } else if (isEnd(reader, QLatin1StringView("speaker"))) {
            break;
        }
    }

    if (xOverLink)
        *xOverLink = xOverFlag;
    if (eqLink)
        *eqLink = eqFlag;
    if (eqFlag)
        linkEqualizers(speaker, profile);

    speaker->setUpdatesEnabled(true);
    speaker->setModified(false);
    return result;
}

int readXmlFilter(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    const QStringView typeText = attr(reader, QLatin1StringView("type"));
    const QStringView designText = attr(reader, QLatin1StringView("model"));
    if (typeText.isEmpty() || designText.isEmpty())
        return 2;

    bool ok = false;
    const int type =
        QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(typeText.toLatin1().constData(), &ok);
    if (ok)
        speaker->setFilterType(static_cast<SpeakerModel::FilterType>(type));
    // Keys joined by "|" combine; a combination that names no design of ours
    // is refused, since the filter design indexes by it.
    const int design =
        QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(designText.toLatin1().constData(), &ok);
    if (ok && design >= SpeakerModel::Butterworth && design <= SpeakerModel::RBJ)
        speaker->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(design));

    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("param"))) {
            const QStringView name = attr(reader, QLatin1StringView("name"));
            if (name == QLatin1StringView("LoP"))
                result = readXmlLowPass(reader, speaker);
            else if (name == QLatin1StringView("HiP"))
                result = readXmlHighPass(reader, speaker);
        } else if (isStart(reader, QLatin1StringView("filter"))) {
            result = 2;
        } else if (isEnd(reader, QLatin1StringView("filter"))) {
            break;
        }
    }
    return result;
}

int readXmlLowPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    const std::optional<int> value = intAttr(reader, QLatin1StringView("value"));
    if (!value)
        return 2;
    speaker->setLoP(*value);
    if (const auto slope = intAttr(reader, QLatin1StringView("slope")))
        speaker->setLoPSlope(*slope);
    return 0;
}

int readXmlHighPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    const std::optional<int> value = intAttr(reader, QLatin1StringView("value"));
    if (!value)
        return 2;
    speaker->setHiP(*value);
    if (const auto slope = intAttr(reader, QLatin1StringView("slope")))
        speaker->setHiPSlope(*slope);
    return 0;
}

int readXmlMaster(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    if (!master)
        return 0;
    master->setUpdatesEnabled(false);

    if (const auto gain = doubleAttr(reader, QLatin1StringView("gain")))
        master->setGainDb(*gain - gainStep());

    if (option(DspModel::OptionInputGains) && model->version() < InputGainVersion) {
        // Input numbers of the legacy attributes; input 0 is taken as input 1.
        static constexpr std::pair<const char *, int> Legacy[] = {
            {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
        for (const auto &[key, input] : Legacy) {
            if (const auto value = intAttr(reader, QLatin1StringView(key)))
                model->setInputGain(input, *value, -1);
        }
    }

    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (isEnd(reader, QLatin1StringView("master")))
            break;
        if (!reader.isStartElement())
            continue;
        const QStringView element = reader.name();
        if (element == QLatin1StringView("eq")) {
            if (option(DspModel::OptionMasterEq)) {
                if (readXmlPointList(reader, master->equalizer()) == 0)
                    model->requestMasterResponse(master, master->equalizer(), 0, true);
            } else {
                reader.skipCurrentElement();
            }
        } else if (element == QLatin1StringView("vol")) {
            if (option(DspModel::OptionVolumeCurve))
                readXmlVolumePointList(reader, master->volumePoints());
            else
                reader.skipCurrentElement();
        } else if (element == QLatin1StringView("master")) {
            result = 2;
        }
    }

    master->setUpdatesEnabled(true);
    master->setModified(false);
    return result;
}

int readXmlPointList(QXmlStreamReader &reader, EqualizerPointListModel *list)
{
    emptyFileList(list);
    const QString item = list->itemTag();
    const QString end = list->listTag();
    int result = 2;
    int count = 0;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            EqualizerPointHandle point;
            if (readXmlEqualizerPoint(reader, list, &point) == 0 && !point.expired()) {
                result = 0;
                ++count;
            }
        } else if (reader.isEndElement() && reader.name() == end) {
            break;
        }
    }
    requestFileListCurves(list);
    list->setModified(false);
    return result;
}

int readXmlEqualizerPoint(QXmlStreamReader &reader, EqualizerPointListModel *list,
                          EqualizerPointHandle *point)
{
    // Taken once: a tune holds thousands of points.
    const QXmlStreamAttributes attributes = reader.attributes();
    const bool typePresent = !attr(attributes, QLatin1StringView("type")).isEmpty();
    const auto frequency = doubleAttr(attributes, QLatin1StringView("freq"));
    const auto magnitude = doubleAttr(attributes, QLatin1StringView("mag"));
    const auto qLeft = doubleAttr(attributes, QLatin1StringView("qleft"));
    const auto qRight = doubleAttr(attributes, QLatin1StringView("qright"));
    if (typePresent && frequency && magnitude && qLeft && qRight) {
        // Every point of the XML form is a peaking point, whatever "type" says.
        EqualizerPointHandle added = addFilePoint(list, *frequency, *magnitude - gainStep(), *qLeft, *qRight);
        if (!added.expired()) {
            if (point)
                *point = added;
            return 0;
        }
    }
    debugTrace(nullptr, "Failed to parse EQ point!");
    return 2;
}

int readXmlVolumePointList(QXmlStreamReader &reader, VolumePointListModel *list)
{
    list->reset(true);
    const QString item = list->itemTag();
    const QString end = list->listTag();
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            SharedPoint point;
            // A full list refuses further points silently.
            if (readXmlVolumePoint(reader, &point) == 0)
                list->addPoint(point, false);
        } else if (reader.isEndElement() && reader.name() == end) {
            break;
        }
    }
    list->setModified(false);
    return 0;
}

int readXmlVolumePoint(QXmlStreamReader &reader, SharedPoint *point)
{
    const QStringView notchText = attr(reader, QLatin1StringView("notch"));
    const QStringView magText = attr(reader, QLatin1StringView("mag"));
    const auto notch = notchText.isEmpty() ? std::nullopt : toInt(notchText);
    const auto mag = magText.isEmpty() ? std::nullopt : toDouble(magText);
    if (notch && mag) {
        auto created = std::make_shared<VolumePointModel>(*notch, *mag);
        created->setModified(false);
        if (point)
            *point = std::move(created);
        return 0;
    }
    debugTrace(nullptr, "Failed to parse VOL point!");
    return 2;
}

int readXmlUpmix(QXmlStreamReader &reader, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    if (!upmix)
        return 0;
    upmix->setUpdatesEnabled(false);
    if (const auto enabled = flagAttr(reader, QLatin1StringView("enabled")))
        upmix->setEnabled(*enabled);
    if (const auto algorithm = intAttr(reader, QLatin1StringView("algorithm")))
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(*algorithm));
    if (const auto rate = doubleAttr(reader, QLatin1StringView("lmsrate")))
        upmix->setLmsRate(*rate);
    if (const auto rate = doubleAttr(reader, QLatin1StringView("adprate")))
        upmix->setAdpRate(*rate);
    if (const auto gamma = doubleAttr(reader, QLatin1StringView("adpgamma")))
        upmix->setAdpGamma(*gamma);
    upmix->setUpdatesEnabled(true);
    upmix->setModified(false);
    return 0;
}

int readXmlTimeAlign(QXmlStreamReader &reader, int profile)
{
    applyFileDistances(profile, doubleAttr(reader, QLatin1StringView("distanceclosest")).value_or(0.0),
                       doubleAttr(reader, QLatin1StringView("distancefurthest")).value_or(0.0),
                       intAttr(reader, QLatin1StringView("units")).value_or(0));
    return 0;
}

} // namespace vndsp::model

// Reads the XML form of a tune file into the model. Files of every version up
// to 215 are accepted with their older placements and values; only what the
// connected product supports (the capability options) is read; missing
// attributes and unknown elements are passed over, while a known element
// that cannot be read refuses the tune.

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

std::optional<double> doubleAttr(const QXmlStreamAttributes &attributes, QLatin1StringView name)
{
    const QStringView text = attr(attributes, name);
    return text.isEmpty() ? std::nullopt : toDouble(text);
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

// Refuses the tune at the reader's place in the file.
int refuse(const QXmlStreamReader &reader, const QString &what)
{
    return refuseTune(QStringLiteral("line %1: %2").arg(reader.lineNumber()).arg(what), 2);
}

// The speaker type a key names; NoSpeaker, with the tune refused, for a key
// that names none.
DspModel::SpeakerType knownSpeaker(const QXmlStreamReader &reader, QStringView key)
{
    const DspModel::SpeakerType type = DspModel::speakerTypeFromName(key.toString().toStdString());
    if (type == DspModel::NoSpeaker)
        refuse(reader, QStringLiteral("speaker \"%1\" is unknown").arg(key.toString()));
    return type;
}

// The attributes of one element. A missing one gives nullopt; one present
// but not of its kind gives nullopt too and marks the element bad, naming
// the first such attribute.
class Attributes
{
public:
    explicit Attributes(const QXmlStreamReader &reader)
        : m_reader(reader)
        , m_attributes(reader.attributes())
    {}

    QStringView text(QLatin1StringView name) const { return attr(m_attributes, name); }
    std::optional<int> integer(QLatin1StringView name) { return take(name, toInt); }
    std::optional<uint64_t> mask(QLatin1StringView name) { return take(name, toUInt64); }
    std::optional<double> number(QLatin1StringView name) { return take(name, toDouble); }
    // A flag is an integer; any value but 0 is true.
    std::optional<bool> flag(QLatin1StringView name)
    {
        const std::optional<int> value = integer(name);
        return value ? std::optional(*value != 0) : std::nullopt;
    }

    bool bad() const { return !m_bad.isEmpty(); }
    // 0, or 2 with the tune refused for the first bad attribute.
    int result() const
    {
        if (!bad())
            return 0;
        return refuse(m_reader, QStringLiteral("%1 \"%2\" of \"%3\" cannot be read")
                                    .arg(m_bad, text(QLatin1StringView(m_bad.toLatin1())).toString(),
                                         m_reader.name().toString()));
    }

private:
    template <typename Convert> auto take(QLatin1StringView name, Convert convert) -> decltype(convert({}))
    {
        const QStringView value = text(name);
        if (value.isEmpty())
            return std::nullopt;
        auto parsed = convert(value);
        if (!parsed && m_bad.isEmpty())
            m_bad = QString(name);
        return parsed;
    }

    const QXmlStreamReader &m_reader;
    const QXmlStreamAttributes m_attributes;
    QString m_bad;
};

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

    Attributes attributes(reader);
    const std::optional<int> startProfile = attributes.integer(QLatin1StringView("profile"));
    const int finalProfile = startProfile && *startProfile >= 1 ? *startProfile : 0;
    int result = attributes.result();
    if (result == 0 && finalProfile >= model->profileMax())
        result =
            refuse(reader, QStringLiteral("the tune's current profile %1 is not a profile of this device")
                               .arg(finalProfile));

    bool ended = false;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("profile")) {
                result = readXmlProfile(reader);
            } else if (element == QLatin1StringView("outputs")) {
                result = readXmlOutputs(reader);
            } else if (element == QLatin1StringView("inputs")) {
                result = readXmlInputs(reader);
            } else if (element == QLatin1StringView("options")) {
                result = readXmlOptions(reader);
            } else if (g_fileVersion <= TopLevelPlacementVersion && element == QLatin1StringView("upmix")) {
                if (option(DspModel::OptionUpmix))
                    result = readXmlUpmix(reader, finalProfile);
                else
                    reader.skipCurrentElement();
            } else if (g_fileVersion <= TopLevelPlacementVersion &&
                       element == QLatin1StringView("timealign")) {
                if (option(DspModel::OptionTimeAlign))
                    result = readXmlTimeAlign(reader, finalProfile);
                else
                    reader.skipCurrentElement();
            }
        } else if (isEnd(reader, QLatin1StringView("Project"))) {
            ended = true;
            break;
        }
    }
    // A syntax error is the load's to report, with the parser's own words.
    if (result == 0 && !ended && !reader.hasError())
        result = refuse(reader, QStringLiteral("the tune ends before its end"));
    if (result == 0 && ended)
        model->setProfile(finalProfile);

    model->setUpdatesEnabled(true);
    return result == 0 || reader.hasError() ? 0 : 2;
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

    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("map")))
            result = readXmlOutputMap(reader);
        else if (isStart(reader, QLatin1StringView("enable")))
            result = readXmlEnable(reader);
        else if (isEnd(reader, QLatin1StringView("outputs")))
            return 0;
    }
    return 2;
}

int readXmlOutputMap(QXmlStreamReader &reader)
{
    Attributes attributes(reader);
    const QStringView speaker = attributes.text(QLatin1StringView("speaker"));
    const std::optional<int> channel = attributes.integer(QLatin1StringView("channel"));
    if (attributes.bad())
        return attributes.result();
    if (!speaker.isEmpty() && channel) {
        const DspModel::SpeakerType type = knownSpeaker(reader, speaker);
        if (type == DspModel::NoSpeaker)
            return 2;
        if (!DspModel::instance()->mapSpeaker(type, *channel, false))
            return refuse(reader, QStringLiteral("speaker \"%1\" cannot be mapped to channel %2")
                                      .arg(speaker.toString())
                                      .arg(*channel));
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

int readXmlEnable(QXmlStreamReader &reader)
{
    Attributes attributes(reader);
    const QStringView speaker = attributes.text(QLatin1StringView("speaker"));
    const std::optional<int> number = attributes.integer(QLatin1StringView("value"));
    if (attributes.bad())
        return attributes.result();
    if (!speaker.isEmpty() && number) {
        const DspModel::SpeakerType type = knownSpeaker(reader, speaker);
        if (type == DspModel::NoSpeaker)
            return 2;
        // Only 1 enables; any other value disables.
        if (*number == 1)
            DspModel::instance()->enableSpeaker(type);
        else
            DspModel::instance()->disableSpeaker(type);
    }
    return takeUntil(reader, QLatin1StringView("enable"));
}

int readXmlInputs(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    int profile = 0;
    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("map")) {
                result = readXmlInputMap(reader);
            } else if (element == QLatin1StringView("gain")) {
                if (option(DspModel::OptionInputGains))
                    result = readXmlInputGain(reader, profile);
                else
                    reader.skipCurrentElement();
            } else if (element == QLatin1StringView("profile")) {
                Attributes attributes(reader);
                const std::optional<int> id = attributes.integer(QLatin1StringView("id"));
                result = attributes.result();
                if (result == 0 && id) {
                    if (*id >= 0 && *id < model->profileMax())
                        profile = *id;
                    else
                        result = refuse(
                            reader,
                            QStringLiteral("input profile %1 is not a profile of this device").arg(*id));
                }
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
    Attributes attributes(reader);
    const std::optional<int> index = attributes.integer(QLatin1StringView("output"));
    const std::optional<uint64_t> mask = attributes.mask(QLatin1StringView("input"));
    if (attributes.bad())
        return attributes.result();
    if (index && mask) {
        if (*index < 0 || *index >= model->inputCount())
            return refuse(reader, QStringLiteral("output %1 is not an output of this device").arg(*index));
        model->setInputMask(*index, *mask, true);
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

int readXmlInputGain(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    const std::optional<int> index = attributes.integer(QLatin1StringView("input"));
    const std::optional<double> gain = attributes.number(QLatin1StringView("value"));
    if (attributes.bad())
        return attributes.result();
    if (index && gain) {
        if (*index < 1 || *index > DspModel::InputCount)
            return refuse(reader, QStringLiteral("input %1 is not an input of this device").arg(*index));
        // Older tunes set some gains through the master already; those win.
        if (model->version() >= InputGainVersion ||
            AbstractModel::sameFuzzyWithOffset(model->inputGain(*index, -1), 0.0))
            model->setInputGain(*index, *gain, profile);
    }
    return takeUntil(reader, QLatin1StringView("gain"));
}

int readXmlOptions(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    const std::optional<bool> rearFill = attributes.flag(QLatin1StringView("rearfill"));
    const std::optional<int> loudness = attributes.integer(QLatin1StringView("loudness"));
    const std::optional<bool> bassSub = attributes.flag(QLatin1StringView("headunitbassctrlsub"));
    if (attributes.bad())
        return attributes.result();
    if (loudness && (*loudness < DspModel::Loudness0 || *loudness > DspModel::Loudness3))
        return refuse(reader, QStringLiteral("loudness level %1 is not one of 0 to 3").arg(*loudness));
    if (rearFill)
        model->setModelOption(DspModel::OptionRearFill, *rearFill);
    if (loudness)
        model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(*loudness));
    if (bassSub)
        model->setModelOption(DspModel::OptionBassControlSub, *bassSub);
    return 0;
}

int readXmlProfile(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    const QStringView idText = attr(reader, QLatin1StringView("id"));
    if (idText.isEmpty())
        return refuse(reader, QStringLiteral("a profile has no id"));
    const std::optional<int> parsed = toInt(idText);
    if (!parsed || *parsed < 0 || *parsed >= model->profileMax())
        return refuse(
            reader,
            QStringLiteral("profile id \"%1\" is not a profile of this device").arg(idText.toString()));
    const int id = *parsed;
    const QStringView name = attr(reader, QLatin1StringView("name"));
    if (!name.isEmpty())
        model->setProfileName(name.toString().toStdString(), id);

    std::map<DspModel::SpeakerType, bool> links;
    int result = 0;
    while (result == 0 && running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("speaker")) {
                DspModel::SpeakerType type = DspModel::NoSpeaker;
                bool xOverLink = false;
                result = readXmlSpeaker(reader, id, &type, &xOverLink, nullptr);
                if (type != DspModel::NoSpeaker)
                    links[type] = xOverLink;
            } else if (element == QLatin1StringView("master")) {
                result = readXmlMaster(reader, id);
            } else if (g_fileVersion > TopLevelPlacementVersion && element == QLatin1StringView("upmix")) {
                if (option(DspModel::OptionUpmix))
                    result = readXmlUpmix(reader, id);
                else
                    reader.skipCurrentElement();
            } else if (g_fileVersion > TopLevelPlacementVersion &&
                       element == QLatin1StringView("timealign")) {
                if (option(DspModel::OptionTimeAlign))
                    result = readXmlTimeAlign(reader, id);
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
        return refuse(reader, QStringLiteral("a speaker has no id"));
    const DspModel::SpeakerType speakerType = knownSpeaker(reader, id);
    if (speakerType == DspModel::NoSpeaker)
        return 2;
    if (type)
        *type = speakerType;
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    if (!model->hasSpeaker(speakerType, -1) || !speaker)
        return refuse(reader,
                      QStringLiteral("speaker \"%1\" is not a speaker of this device").arg(id.toString()));

    Attributes attributes(reader);
    // Attributes of parts the product does not support are not read, nor
    // judged.
    const auto gated = [](DspModel::ModelOption o, auto read) {
        return option(o) ? read() : decltype(read())();
    };
    const auto gain = attributes.number(QLatin1StringView("gain"));
    const auto invert = attributes.flag(QLatin1StringView("invertPhase"));
    const auto xOverFlag =
        gated(DspModel::OptionCrossover, [&] { return attributes.flag(QLatin1StringView("xoverlink")); });
    const auto eqLinkFlag =
        gated(DspModel::OptionChannelEq, [&] { return attributes.flag(QLatin1StringView("eqlink")); });
    const auto passThrough = gated(DspModel::OptionChannelOptions,
                                   [&] { return attributes.flag(QLatin1StringView("passthrough")); });
    const auto mute = attributes.flag(QLatin1StringView("mute"));
    const auto tone = attributes.flag(QLatin1StringView("testtone"));
    const auto delay =
        gated(DspModel::OptionTimeAlign, [&] { return attributes.number(QLatin1StringView("timealign")); });
    const auto individual =
        gated(DspModel::OptionTimeAlign, [&] { return attributes.flag(QLatin1StringView("timealign_ind")); });
    const auto limit =
        gated(DspModel::OptionLimiter, [&] { return attributes.number(QLatin1StringView("limit")); });
    if (attributes.bad())
        return attributes.result();

    // Announced again as the caller had it: a model given back after a
    // refused tune stays silent until its pending changes are as before.
    const bool speakerUpdates = speaker->updatesEnabled();
    speaker->setUpdatesEnabled(false);
    if (gain)
        speaker->setGainDb(*gain - gainStep());
    if (invert)
        speaker->setInvertPhase(*invert);
    const bool crossoverLinked = xOverFlag.value_or(false);
    const bool eqLinked = eqLinkFlag.value_or(false);
    if (passThrough)
        speaker->setDirectPassThrough(*passThrough);
    if (mute)
        speaker->setMute(*mute);
    if (tone)
        speaker->setTestTone(*tone ? 1 : 0);
    if (delay)
        speaker->setTimeAlignDelay(*delay);
    if (individual)
        speaker->setTimeAlignIndividual(*individual);
    if (limit)
        speaker->setLimitDbfs(*limit);

    int result = 2;
    while (running(reader)) {
        reader.readNext();
        int part = 0;
        if (isStart(reader, QLatin1StringView("filter"))) {
            if (option(DspModel::OptionCrossover))
                part = readXmlFilter(reader, speaker);
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("eq"))) {
            if (option(DspModel::OptionChannelEq))
                part = readXmlPointList(reader, speaker->equalizer());
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("speaker"))) {
            part = refuse(reader, QStringLiteral("a speaker inside a speaker"));
        } else if (isEnd(reader, QLatin1StringView("speaker"))) {
            result = 0;
            break;
        }
        if (part != 0)
            break;
    }

    if (xOverLink)
        *xOverLink = crossoverLinked;
    if (eqLink)
        *eqLink = eqLinked;
    if (eqLinked)
        linkEqualizers(speaker, profile);

    speaker->setUpdatesEnabled(speakerUpdates);
    speaker->setModified(false);
    return result;
}

int readXmlFilter(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    const QStringView typeText = attr(reader, QLatin1StringView("type"));
    const QStringView designText = attr(reader, QLatin1StringView("model"));
    if (typeText.isEmpty() || designText.isEmpty())
        return refuse(reader, QStringLiteral("a filter lacks its type or model"));

    bool ok = false;
    const int type =
        QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(typeText.toLatin1().constData(), &ok);
    if (!ok)
        return refuse(reader, QStringLiteral("filter type \"%1\" is unknown").arg(typeText.toString()));
    // Keys joined by "|" combine; a combination that names no design of ours
    // is refused, since the filter design indexes by it.
    const int design =
        QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(designText.toLatin1().constData(), &ok);
    if (!ok || design < SpeakerModel::Butterworth || design > SpeakerModel::RBJ)
        return refuse(reader, QStringLiteral("filter model \"%1\" is unknown").arg(designText.toString()));
    speaker->setFilterType(static_cast<SpeakerModel::FilterType>(type));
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
            result = refuse(reader, QStringLiteral("a filter inside a filter"));
        } else if (isEnd(reader, QLatin1StringView("filter"))) {
            return 0;
        }
    }
    return 2;
}

namespace {

// The "param" of one pass of a filter: its corner frequency and slope.
int readXmlPass(QXmlStreamReader &reader, SpeakerModel *speaker, void (SpeakerModel::*setFrequency)(int),
                void (SpeakerModel::*setSlope)(int))
{
    Attributes attributes(reader);
    const std::optional<int> value = attributes.integer(QLatin1StringView("value"));
    const std::optional<int> slope = attributes.integer(QLatin1StringView("slope"));
    if (attributes.bad())
        return attributes.result();
    if (!value)
        return refuse(reader, QStringLiteral("a filter pass has no frequency"));
    (speaker->*setFrequency)(*value);
    if (slope)
        (speaker->*setSlope)(*slope);
    return 0;
}

} // namespace

int readXmlLowPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    return readXmlPass(reader, speaker, &SpeakerModel::setLoP, &SpeakerModel::setLoPSlope);
}

int readXmlHighPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    return readXmlPass(reader, speaker, &SpeakerModel::setHiP, &SpeakerModel::setHiPSlope);
}

int readXmlMaster(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    if (!master)
        return 0;

    Attributes attributes(reader);
    const std::optional<double> gain = attributes.number(QLatin1StringView("gain"));
    // Input numbers of the legacy attributes; input 0 is taken as input 1.
    static constexpr std::pair<const char *, int> Legacy[] = {
        {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
    // Read, and judged, only where they still count.
    const bool legacyGains = option(DspModel::OptionInputGains) && model->version() < InputGainVersion;
    std::optional<int> legacy[std::size(Legacy)];
    for (size_t i = 0; legacyGains && i < std::size(Legacy); ++i)
        legacy[i] = attributes.integer(QLatin1StringView(Legacy[i].first));
    if (attributes.bad())
        return attributes.result();

    // Announced again as the caller had it (see readXmlSpeaker).
    const bool masterUpdates = master->updatesEnabled();
    master->setUpdatesEnabled(false);
    if (gain)
        master->setGainDb(*gain - gainStep());
    for (size_t i = 0; i < std::size(Legacy); ++i) {
        if (legacy[i])
            model->setInputGain(Legacy[i].second, *legacy[i], -1);
    }

    int result = 2;
    while (running(reader)) {
        reader.readNext();
        if (isEnd(reader, QLatin1StringView("master"))) {
            result = 0;
            break;
        }
        if (!reader.isStartElement())
            continue;
        const QStringView element = reader.name();
        int part = 0;
        if (element == QLatin1StringView("eq")) {
            if (option(DspModel::OptionMasterEq)) {
                part = readXmlPointList(reader, master->equalizer());
                if (part == 0 && master->equalizer()->count() > 0)
                    model->requestMasterResponse(master, master->equalizer(), 0, true);
            } else {
                reader.skipCurrentElement();
            }
        } else if (element == QLatin1StringView("vol")) {
            if (option(DspModel::OptionVolumeCurve))
                part = readXmlVolumePointList(reader, master->volumePoints());
            else
                reader.skipCurrentElement();
        } else if (element == QLatin1StringView("master")) {
            part = refuse(reader, QStringLiteral("a master inside a master"));
        }
        if (part != 0)
            break;
    }

    master->setUpdatesEnabled(masterUpdates);
    master->setModified(false);
    return result;
}

int readXmlPointList(QXmlStreamReader &reader, EqualizerPointListModel *list)
{
    emptyFileList(list);
    const QString item = list->itemTag();
    const QString end = list->listTag();
    int result = 2;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            if (readXmlEqualizerPoint(reader, list, nullptr) != 0)
                break;
        } else if (reader.isEndElement() && reader.name() == end) {
            result = 0;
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
        debugTrace(nullptr, "Failed to parse EQ point!");
        return refuse(
            reader,
            QStringLiteral("the list holds more points than it can take (%1)").arg(list->maxPoints()));
    }
    debugTrace(nullptr, "Failed to parse EQ point!");
    return refuse(reader, QStringLiteral("an equalizer point cannot be read"));
}

int readXmlVolumePointList(QXmlStreamReader &reader, VolumePointListModel *list)
{
    list->reset(true);
    const QString item = list->itemTag();
    const QString end = list->listTag();
    int result = 2;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            SharedPoint point;
            if (readXmlVolumePoint(reader, &point) != 0)
                break;
            if (!list->addPoint(point, false)) {
                refuse(reader, QStringLiteral("the volume list holds more points than it can take (%1)")
                                   .arg(list->maxPoints()));
                break;
            }
        } else if (reader.isEndElement() && reader.name() == end) {
            result = 0;
            break;
        }
    }
    list->setModified(false);
    return result;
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
    return refuse(reader, QStringLiteral("a volume point cannot be read"));
}

int readXmlUpmix(QXmlStreamReader &reader, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    if (!upmix)
        return 0;
    Attributes attributes(reader);
    const auto enabled = attributes.flag(QLatin1StringView("enabled"));
    const auto algorithm = attributes.integer(QLatin1StringView("algorithm"));
    const auto lmsRate = attributes.number(QLatin1StringView("lmsrate"));
    const auto adpRate = attributes.number(QLatin1StringView("adprate"));
    const auto gamma = attributes.number(QLatin1StringView("adpgamma"));
    if (attributes.bad())
        return attributes.result();
    if (algorithm && (*algorithm < UpmixModel::Summing || *algorithm > UpmixModel::LUX))
        return refuse(reader, QStringLiteral("upmix algorithm %1 is unknown").arg(*algorithm));
    // Announced again as the caller had it (see readXmlSpeaker).
    const bool upmixUpdates = upmix->updatesEnabled();
    upmix->setUpdatesEnabled(false);
    if (enabled)
        upmix->setEnabled(*enabled);
    if (algorithm)
        upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(*algorithm));
    if (lmsRate)
        upmix->setLmsRate(*lmsRate);
    if (adpRate)
        upmix->setAdpRate(*adpRate);
    if (gamma)
        upmix->setAdpGamma(*gamma);
    upmix->setUpdatesEnabled(upmixUpdates);
    upmix->setModified(false);
    return 0;
}

int readXmlTimeAlign(QXmlStreamReader &reader, int profile)
{
    Attributes attributes(reader);
    const auto closest = attributes.number(QLatin1StringView("distanceclosest"));
    const auto furthest = attributes.number(QLatin1StringView("distancefurthest"));
    const auto units = attributes.integer(QLatin1StringView("units"));
    if (attributes.bad())
        return attributes.result();
    if (units && *units != TimeAlignModel::Metric && *units != TimeAlignModel::Imperial)
        return refuse(reader, QStringLiteral("distance units %1 are unknown").arg(*units));
    applyFileDistances(profile, closest.value_or(0.0), furthest.value_or(0.0), units.value_or(0));
    return 0;
}

} // namespace vndsp::model

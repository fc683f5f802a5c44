// Reads the XML form of a tune file into the model. Files of every version up
// to 215 are accepted with their older placements and values; only what the
// connected product supports (the capability options) is read. Missing
// attributes and unknown elements are passed over silently; a value that does
// not parse or lies outside what the device holds, a name that is no key and
// a place the model does not have are passed over and listed.

#include "model/config_file.h"

#include "base/debug_trace.h"
#include "model/config_file_p.h"
#include "model/config_file_xml_reader_p.h"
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
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <vector>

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

// "version" and "product" of "Project": 0 when present but unparsable.
int versionValue(QStringView text)
{
    // Text that is no number counts as version 0, which is not above MaxTuneFileVersion.
    // readXmlHeader therefore does not refuse a tune for an unreadable version; readXmlProject
    // deals with it.
    return toInt(text).value_or(0);
}

// Parses the product as hexadecimal: "1F" gives 31. Text that does not parse gives 0, which
// readXmlHeader then treats as a mismatch with a known device.
uint32_t productValue(QStringView text)
{
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    return ok ? value : 0;
}

bool option(DspModel::ModelOption o)
{
    return DspModel::instance()->modelOption(o);
}

// What a "Project" read has met, for the sections it must report missing.
struct ProjectRead
{
    bool outputs = false;
    bool inputs = false;
    // -1 means that no profile was read. The loop in listMissingSections then does not run, and no
    // profile is listed as missing.
    int highestProfile = -1;
    std::set<int> profiles;
};
// Points at the ProjectRead on readXmlProject's stack while that method reads its sections, and is
// null otherwise. readXmlProfile must therefore test it before use. Being per thread, it keeps
// reads on different threads apart.
thread_local ProjectRead *g_project = nullptr;

} // namespace

// The version the last project read settled on. It keeps its value between reads, and a file
// without a version is read under it. gainStep and the placement of "upmix" and "timealign" depend
// on it.
int xmlFileVersion()
{
    return g_fileVersion;
}

void setXmlFileVersion(int version)
{
    g_fileVersion = version;
}

// The step applies when the model is at version 208 or newer and the file is older. Model 210 with
// file 200 gives 3.0; model 210 with file 208 gives 0.0, and so does model 200 with file 200. It
// needs the file version to be set before any gain is read.
double gainStep()
{
    const bool step = DspModel::instance()->version() >= GainStepVersion && g_fileVersion < GainStepVersion;
    return step ? GainStepDb : 0.0;
}

// Judges the version and product without changing the model, so a tune can be refused before
// anything is overwritten. Returns 0 when acceptable, 4 for a version that is too new and 5 for
// another product. An attribute that is missing or empty is not judged.
int readXmlHeader(const QXmlStreamReader &reader, bool ignoreProduct)
{
    const QStringView version = attr(reader, QLatin1StringView("version"));
    if (!version.isEmpty() && versionValue(version) > MaxTuneFileVersion)
        return refuseTune(
            QStringLiteral("line %1: the tune's version %2 is newer than this program reads (%3)")
                .arg(reader.lineNumber())
                .arg(version.toString())
                .arg(MaxTuneFileVersion),
            4);
    const QStringView product = attr(reader, QLatin1StringView("product"));
    if (!product.isEmpty()) {
        const uint16_t own = DspModel::instance()->deviceProduct();
        // An own product of 0 means there is nothing to compare with, so the check is skipped.
        // ignoreProduct lets a tune for another product through.
        if (own != 0 && own != productValue(product) && !ignoreProduct)
            return refuseTune(QStringLiteral("line %1: the tune was made for product %2")
                                  .arg(reader.lineNumber())
                                  .arg(product.toString()),
                              5);
    }
    return 0;
}

namespace {

// Lists the sections the file lacks whose parts the open has reset: the
// writer always writes them, so a file without them was cut or edited.
void listMissingSections(const ProjectRead &read)
{
    const auto missing = [](const QString &element, const QString &reason) {
        passOver(0, element, QString(), reason);
    };
    if (!read.outputs)
        missing(QStringLiteral("outputs"), QStringLiteral("missing: no speaker is mapped"));
    if (!read.inputs)
        missing(QStringLiteral("inputs"), QStringLiteral("missing: input masks and gains left at 0"));
    // Finds gaps below the highest profile read. With profiles 0 and 3 read, 1 and 2 are listed;
    // profiles above 3 are not, since nothing in the file hints at them.
    for (int id = 0; id < read.highestProfile; ++id) {
        if (!read.profiles.count(id))
            missing(QStringLiteral("profile %1").arg(id), QStringLiteral("missing: left empty"));
    }
}

} // namespace

// Takes the attributes of "Project" first, since the sections depend on the version and product,
// then hands each child element to its own reader. Returns 0, or 4 and 5 as readXmlHeader does.
// Nothing is undone on a refusal, so values taken before it stay.
int readXmlProject(QXmlStreamReader &reader, bool ignoreProduct)
{
    DspModel *model = DspModel::instance();
    const int modelVersion = model->version();
    // Updates stay off while the model is half read. Each way out of this method has to turn them
    // on again, the two early returns included.
    model->setUpdatesEnabled(false);

    Attributes attributes(reader);
    const QStringView version = attributes.text(QLatin1StringView("version"));
    if (!version.isEmpty()) {
        if (const std::optional<int> value = toInt(version)) {
            if (*value > MaxTuneFileVersion) {
                model->setUpdatesEnabled(true);
                return 4;
            }
            // Set before any child element is read, because the gain step and the placement rules
            // look at it.
            g_fileVersion = *value;
        } else {
            // Read as the version it most likely was written at: the
            // model's, else the previous read's (as for a file without one).
            if (modelVersion != 0)
                g_fileVersion = modelVersion;
            attributes.reject(
                QLatin1StringView("version"),
                QStringLiteral("not a whole number; read as version %1").arg(g_fileVersion.load()));
        }
        // A model without a version takes the file's. The test uses the value fetched at the start
        // of the method, as does the fallback above it for an unreadable version.
        if (modelVersion == 0)
            model->setVersion(g_fileVersion);
    }

    const QStringView product = attributes.text(QLatin1StringView("product"));
    if (!product.isEmpty()) {
        const uint32_t value = productValue(product);
        // A model without a product takes the low 16 bits of the file's. Otherwise the two must be
        // equal, unless the caller chose to ignore the product.
        if (model->product() == 0) {
            model->setProduct(static_cast<uint16_t>(value & 0xFFFF));
        } else if (model->product() != value && !ignoreProduct) {
            model->setUpdatesEnabled(true);
            return 5;
        }
    }

    const QStringView name = attributes.text(QLatin1StringView("name"));
    if (!name.isEmpty())
        model->setName(name.toString().toStdString());

    const std::optional<int> startProfile = attributes.integer(QLatin1StringView("profile"));
    // A missing, unreadable, zero or negative start profile becomes 0 without a report. Only a
    // number past the last profile is listed: with four profiles, 3 is accepted and 4 is rejected.
    int finalProfile = startProfile && *startProfile >= 1 ? *startProfile : 0;
    if (finalProfile >= model->profileMax()) {
        attributes.reject(QLatin1StringView("profile"),
                          QStringLiteral("no such profile; profile 0 is current"));
        finalProfile = 0;
    }

    ProjectRead read;
    // From here readXmlProfile can record the profiles it reads. The pointer must be cleared
    // before this method returns, because the object it points at ends with it.
    g_project = &read;
    // Up to this file version "upmix" and "timealign" belong directly
    // under "Project", later only inside a "profile".
    const bool topLevelPlacement = g_fileVersion <= TopLevelPlacementVersion;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("profile")) {
                readXmlProfile(reader);
            } else if (element == QLatin1StringView("outputs")) {
                read.outputs = true;
                readXmlOutputs(reader);
            } else if (element == QLatin1StringView("inputs")) {
                read.inputs = true;
                readXmlInputs(reader);
            } else if (element == QLatin1StringView("options")) {
                readXmlOptions(reader);
            } else if (element == QLatin1StringView("upmix") || element == QLatin1StringView("timealign")) {
                // Both elements share the same three questions: whether the place fits the file's
                // version, whether the product has the feature, and which reader applies. In a
                // version 208 file "upmix" goes into the start profile; in a version 209 file it
                // is passed over and listed here.
                const bool upmix = element == QLatin1StringView("upmix");
                if (!topLevelPlacement)
                    passOverElement(reader, element.toString(), {},
                                    QStringLiteral("outside a profile in a tune of version %1")
                                        .arg(g_fileVersion.load()));
                else if (!option(upmix ? DspModel::OptionUpmix : DspModel::OptionTimeAlign))
                    reader.skipCurrentElement();
                else if (upmix)
                    readXmlUpmix(reader, finalProfile);
                else
                    readXmlTimeAlign(reader, finalProfile);
            }
        } else if (isEnd(reader, QLatin1StringView("Project"))) {
            break;
        }
    }
    // Cleared as soon as the sections are done, so a later call of readXmlProfile on its own does
    // not write through a pointer to a finished read.
    g_project = nullptr;
    listMissingSections(read);
    // The current profile is switched after the sections are read and while updates are still off,
    // so it is selected with its contents in place.
    model->setProfile(finalProfile);
    model->setUpdatesEnabled(true);
    return 0;
}

// "dspserial" wins over the older "ampserial" when both are given; with neither, the model keeps
// its serial. Returns 0 at the closing tag and 2 when the input stops before it.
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
    Attributes attributes(reader);
    // Both attributes are needed to map a speaker. An entry that lacks one has no effect and is
    // not listed.
    if (attributes.has(QLatin1StringView("speaker")) && attributes.has(QLatin1StringView("channel"))) {
        const DspModel::SpeakerType type = knownSpeaker(attributes, QLatin1StringView("speaker"));
        const std::optional<int> channel = attributes.integer(QLatin1StringView("channel"));
        // The channel is judged before the speaker is mapped, so a bad channel is reported as such
        // and mapSpeaker is not called with it. A refusal by mapSpeaker itself is reported against
        // the speaker.
        if (channel && !outputOfDevice(*channel))
            attributes.reject(QLatin1StringView("channel"), noSuchOutput());
        else if (type != DspModel::NoSpeaker && channel &&
                 !DspModel::instance()->mapSpeaker(type, *channel, false))
            attributes.reject(QLatin1StringView("speaker"), QStringLiteral("not a speaker of this device"));
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

int readXmlEnable(QXmlStreamReader &reader)
{
    Attributes attributes(reader);
    if (attributes.has(QLatin1StringView("speaker")) && attributes.has(QLatin1StringView("value"))) {
        const DspModel::SpeakerType type = knownSpeaker(attributes, QLatin1StringView("speaker"));
        const std::optional<int> number = attributes.integer(QLatin1StringView("value"));
        // Only 1 enables; any other value disables.
        if (type != DspModel::NoSpeaker && number) {
            // A value of 1 enables, while 0 and 5 alike disable. A value that is not a number gets
            // no further than the test above and leaves the speaker as it was.
            if (*number == 1)
                DspModel::instance()->enableSpeaker(type);
            else
                DspModel::instance()->disableSpeaker(type);
        }
    }
    return takeUntil(reader, QLatin1StringView("enable"));
}

// Walks through the section in order, and a "profile" element sets the target for the "gain"
// elements after it. Gains that come before any "profile" go to profile 0. Masks are not tied to a
// profile.
int readXmlInputs(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    // -1 under a profile the device does not have: its gains are passed
    // over with it, not taken for another profile's.
    int profile = 0;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("map")) {
                readXmlInputMap(reader);
            } else if (element == QLatin1StringView("gain")) {
                // A gain is skipped both when the product has no input gains and when the current
                // "profile" element named one the device lacks.
                if (option(DspModel::OptionInputGains) && profile >= 0)
                    readXmlInputGain(reader, profile);
                else
                    reader.skipCurrentElement();
            } else if (element == QLatin1StringView("profile")) {
                Attributes attributes(reader);
                // A "profile" element without an id leaves the current target unchanged.
                if (attributes.has(QLatin1StringView("id"))) {
                    const std::optional<int> id = attributes.integer(QLatin1StringView("id"));
                    // With four profiles, ids 0 to 3 are taken and 4 becomes -1, as does an id
                    // that does not parse. The next valid "profile" element ends this state.
                    profile = id && *id >= 0 && *id < model->profileMax() ? *id : -1;
                    if (id && profile < 0)
                        attributes.reject(QLatin1StringView("id"),
                                          QStringLiteral("no such profile; its input gains are left out"));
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
    // Outputs count from 0, so the last valid one is inputCount() - 1. The mask is set only when
    // both values were readable; half an entry changes nothing.
    if (attributes.has(QLatin1StringView("output")) && attributes.has(QLatin1StringView("input"))) {
        const std::optional<int> index =
            attributes.integer(QLatin1StringView("output"), 0, model->inputCount() - 1);
        const std::optional<uint64_t> mask = attributes.mask(QLatin1StringView("input"));
        if (index && mask)
            model->setInputMask(*index, *mask, true);
    }
    return takeUntil(reader, QLatin1StringView("map"));
}

// From model version 101 on, the gain is simply set. Below it, a gain is set only while the input
// still reads 0 dB with profile -1: if the master's "telgain" has already put -6 on input 3, a
// "gain" element for input 3 is left out.
int readXmlInputGain(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    if (attributes.has(QLatin1StringView("input")) && attributes.has(QLatin1StringView("value"))) {
        // Inputs count from 1 here, unlike the outputs of the input map.
        const std::optional<int> index =
            attributes.integer(QLatin1StringView("input"), 1, DspModel::InputCount);
        const std::optional<double> gain = attributes.number(QLatin1StringView("value"), InputGainRangeDb);
        // Older tunes set some gains through the master already; those win.
        if (index && gain &&
            (model->version() >= InputGainVersion ||
             AbstractModel::sameFuzzyWithOffset(model->inputGain(*index, -1), 0.0)))
            model->setInputGain(*index, *gain, profile);
    }
    return takeUntil(reader, QLatin1StringView("gain"));
}

// All three attributes are parsed before the first is applied, and one that is missing or unusable
// leaves the model's setting alone. Children are not read here; the calling loop runs on to the
// end of the element.
int readXmlOptions(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    const std::optional<bool> rearFill = attributes.flag(QLatin1StringView("rearfill"));
    const std::optional<int> loudness =
        attributes.integer(QLatin1StringView("loudness"), DspModel::Loudness0, DspModel::Loudness3);
    const std::optional<bool> bassSub = attributes.flag(QLatin1StringView("headunitbassctrlsub"));
    if (rearFill)
        model->setModelOption(DspModel::OptionRearFill, *rearFill);
    if (loudness)
        model->setLoudnessLevel(static_cast<DspModel::LoudnessLevel>(*loudness));
    if (bassSub)
        model->setModelOption(DspModel::OptionBassControlSub, *bassSub);
    return 0;
}

// Reads one profile and, at its closing tag, settles the links between its speakers. Returns 2
// when the id is missing or unusable or when the input ends early, else 0.
int readXmlProfile(QXmlStreamReader &reader)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    if (!attributes.has(QLatin1StringView("id"))) {
        passOverElement(reader, QStringLiteral("profile"), {}, QStringLiteral("has no id"));
        return 2;
    }
    // A profile that is not the device's is passed over whole, its name
    // included: it is no other profile's.
    const std::optional<int> parsed = attributes.integer(QLatin1StringView("id"), 0, model->profileMax() - 1);
    if (!parsed) {
        // The element is consumed here. Otherwise the caller's loop would meet its "upmix" or
        // "timealign" children and take them for elements directly under "Project".
        reader.skipCurrentElement();
        return 2;
    }
    const int id = *parsed;
    const QStringView name = attributes.text(QLatin1StringView("name"));
    if (!name.isEmpty())
        model->setProfileName(name.toString().toStdString(), id);
    // Null when a profile is read outside a project; there is then no record to keep.
    if (g_project) {
        g_project->profiles.insert(id);
        g_project->highestProfile = std::max(g_project->highestProfile, id);
    }

    // The counterpart of the rule in readXmlProject: at file version 208 the copies in the profile
    // are skipped, from 209 on they are the ones read.
    const bool insidePlacement = g_fileVersion > TopLevelPlacementVersion;
    // Crossover links are collected rather than applied at once, since the partner of a speaker
    // may come later in the file.
    std::map<DspModel::SpeakerType, bool> links;
    bool sawMaster = false;
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement()) {
            const QStringView element = reader.name();
            if (element == QLatin1StringView("speaker")) {
                DspModel::SpeakerType type = DspModel::NoSpeaker;
                bool xOverLink = false;
                // The equalizer link is not asked for, as readXmlSpeaker ties the equalizers
                // itself and joinEqualizerLinks completes the work below.
                readXmlSpeaker(reader, id, &type, &xOverLink, nullptr);
                // The type is still NoSpeaker when the element was passed over, and such a speaker
                // must not enter the link map.
                if (type != DspModel::NoSpeaker)
                    links[type] = xOverLink;
            } else if (element == QLatin1StringView("master")) {
                sawMaster = true;
                readXmlMaster(reader, id);
            } else if (element == QLatin1StringView("upmix") || element == QLatin1StringView("timealign")) {
                const bool upmix = element == QLatin1StringView("upmix");
                // Up to the top-level placement's last version the writer keeps
                // a copy inside every profile too; only the one under
                // "Project" is read, so the copies are no loss to report.
                if (!insidePlacement)
                    reader.skipCurrentElement();
                else if (!option(upmix ? DspModel::OptionUpmix : DspModel::OptionTimeAlign))
                    reader.skipCurrentElement();
                else if (upmix)
                    readXmlUpmix(reader, id);
                else
                    readXmlTimeAlign(reader, id);
            }
        } else if (isEnd(reader, QLatin1StringView("profile"))) {
            // Both steps need all speakers of the profile with their filters and points. Run
            // earlier, they would compare a speaker with a partner not yet read.
            applyCrossoverLinks(links, id);
            joinEqualizerLinks(id);
            if (!sawMaster)
                passOver(0, QStringLiteral("profile %1 master").arg(id), QString(),
                         QStringLiteral("missing: left at 0 dB without points"));
            return 0;
        }
    }
    return 2;
}

// Parses the attributes, applies them with the speaker's updates off, reads the child elements and
// fills the point list last. The output pointers may each be null. type is set once the speaker is
// accepted, the two link flags at the end.
int readXmlSpeaker(QXmlStreamReader &reader, int profile, DspModel::SpeakerType *type, bool *xOverLink,
                   bool *eqLink)
{
    DspModel *model = DspModel::instance();
    Attributes attributes(reader);
    if (!attributes.has(QLatin1StringView("id"))) {
        passOverElement(reader, QStringLiteral("speaker"), {}, QStringLiteral("has no id"));
        return 2;
    }
    const DspModel::SpeakerType speakerType = knownSpeaker(attributes, QLatin1StringView("id"));
    if (speakerType == DspModel::NoSpeaker) {
        reader.skipCurrentElement();
        return 2;
    }
    SpeakerModel *speaker = model->speaker(speakerType, profile);
    // The name may be a known one and still not be fitted to this device. The whole element is
    // then skipped, so its "filter" and "eq" are not read by mistake.
    if (!model->hasSpeaker(speakerType, -1) || !speaker) {
        attributes.reject(QLatin1StringView("id"), QStringLiteral("not a speaker of this device"));
        reader.skipCurrentElement();
        return 2;
    }
    if (type)
        *type = speakerType;

    // Attributes of parts the product does not support are not read, nor
    // judged.
    const auto gated = [](DspModel::ModelOption o, auto read) {
        // Without the option, a default-constructed optional is returned: it holds no value and
        // the attribute is not even looked at. The code below thus treats an unsupported attribute
        // like a missing one.
        return option(o) ? read() : decltype(read())();
    };
    // The gain is the one attribute here that takes the step between older files and newer
    // devices; delay and limit are read as they stand.
    const auto gain = attributes.number(QLatin1StringView("gain"), gainRange(), gainStep());
    const auto invert = attributes.flag(QLatin1StringView("invertPhase"));
    const auto xOverFlag =
        gated(DspModel::OptionCrossover, [&] { return attributes.flag(QLatin1StringView("xoverlink")); });
    const auto eqLinkFlag =
        gated(DspModel::OptionChannelEq, [&] { return attributes.flag(QLatin1StringView("eqlink")); });
    const auto passThrough = gated(DspModel::OptionChannelOptions,
                                   [&] { return attributes.flag(QLatin1StringView("passthrough")); });
    const auto mute = attributes.flag(QLatin1StringView("mute"));
    const auto tone = attributes.flag(QLatin1StringView("testtone"));
    const auto delay = gated(DspModel::OptionTimeAlign,
                             [&] { return attributes.number(QLatin1StringView("timealign"), DelayRangeMs); });
    const auto individual =
        gated(DspModel::OptionTimeAlign, [&] { return attributes.flag(QLatin1StringView("timealign_ind")); });
    const auto limit = gated(DspModel::OptionLimiter,
                             [&] { return attributes.number(QLatin1StringView("limit"), LimitRangeDbfs); });

    // Announced again as the caller had it.
    const bool speakerUpdates = speaker->updatesEnabled();
    // The setters below would otherwise announce the speaker while some values are from the file
    // and some from before.
    speaker->setUpdatesEnabled(false);
    if (gain)
        speaker->setGainDb(*gain);
    if (invert)
        speaker->setInvertPhase(*invert);
    // A missing link attribute counts as not linked. The flags are passed on after the element has
    // been read, since the links concern the partner too.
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

    // The points are taken once the speaker's own filter is read, whichever
    // comes first in the file: how many the list takes depends on it.
    std::optional<std::vector<FilePoint>> points;
    // Stays 2 unless the closing tag is met, so an input that breaks off inside a speaker is told
    // from a complete one.
    int result = 2;
    while (running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("filter"))) {
            if (option(DspModel::OptionCrossover))
                readXmlFilter(reader, speaker);
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("eq"))) {
            // The points are only gathered at this stage. A second "eq" in the same speaker would
            // replace those of the first.
            if (option(DspModel::OptionChannelEq))
                points = collectXmlPoints(reader, speaker->equalizer()->itemTag(),
                                          speaker->equalizer()->listTag());
            else
                reader.skipCurrentElement();
        } else if (isStart(reader, QLatin1StringView("speaker"))) {
            passOverElement(reader, QStringLiteral("speaker"), {}, QStringLiteral("inside a speaker"));
        } else if (isEnd(reader, QLatin1StringView("speaker"))) {
            result = 0;
            break;
        }
    }
    // Without an "eq" element the optional is empty and the list is not touched. An "eq" without
    // points still reaches fillXmlList, with an empty vector.
    if (points)
        fillXmlList(speaker->equalizer(), *points);

    if (xOverLink)
        *xOverLink = crossoverLinked;
    if (eqLink)
        *eqLink = eqLinked;
    // Tied after the list is filled, so the file's points go into this speaker's list as they
    // stand.
    if (eqLinked)
        linkEqualizers(speaker, profile);

    speaker->setUpdatesEnabled(speakerUpdates);
    // Comes after the setters and the filling of the list, so that taking values from a file does
    // not leave the speaker marked as changed by the user.
    speaker->setModified(false);
    return result;
}

// Takes type and design from the attributes, then the corners and slopes from the "param"
// children, so the corners meet a speaker whose filter type is already set. Returns 0 at the
// closing tag, 2 if the input ends first.
int readXmlFilter(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    Attributes attributes(reader);
    // A design without a name of its own is written as empty text: it is
    // missing here, and the speaker keeps its design.
    const QStringView typeText = attributes.text(QLatin1StringView("type"));
    const QStringView designText = attributes.text(QLatin1StringView("model"));
    bool ok = false;
    // The ok flag is written by the key lookup, which takes a Latin-1 C string. The value is used
    // only after ok has been tested, as an unknown key gives no usable number.
    if (!typeText.isEmpty()) {
        const int type =
            QMetaEnum::fromType<SpeakerModel::FilterType>().keyToValue(typeText.toLatin1().constData(), &ok);
        if (!ok)
            attributes.reject(QLatin1StringView("type"), QStringLiteral("no such filter type"));
        else if (speaker->setFilterType(static_cast<SpeakerModel::FilterType>(type));
                 speaker->filterType() != type)
            attributes.reject(QLatin1StringView("type"), refusedCrossoverReason(speaker));
    }
    if (!designText.isEmpty()) {
        // Keys joined by "|" combine; a combination that names no design of
        // ours is passed over, since the filter design indexes by it.
        const int design = QMetaEnum::fromType<SpeakerModel::FilterDesign>().keysToValue(
            designText.toLatin1().constData(), &ok);
        // keysToValue accepts several keys and combines their bits, so ok alone does not prove
        // that the result is a design. The range test keeps out a combined number beyond the last
        // design.
        if (ok && design >= SpeakerModel::Butterworth && design <= SpeakerModel::RBJ)
            speaker->setFilterDesign(static_cast<SpeakerModel::FilterDesign>(design));
        else
            attributes.reject(QLatin1StringView("model"), QStringLiteral("no such filter design"));
    }

    while (running(reader)) {
        reader.readNext();
        if (isStart(reader, QLatin1StringView("param"))) {
            // The name decides which pass the element describes. A "param" with another name is
            // passed by without a report.
            const QStringView name = attr(reader, QLatin1StringView("name"));
            if (name == QLatin1StringView("LoP"))
                readXmlLowPass(reader, speaker);
            else if (name == QLatin1StringView("HiP"))
                readXmlHighPass(reader, speaker);
        } else if (isStart(reader, QLatin1StringView("filter"))) {
            passOverElement(reader, QStringLiteral("filter"), {}, QStringLiteral("inside a filter"));
        } else if (isEnd(reader, QLatin1StringView("filter"))) {
            return 0;
        }
    }
    return 2;
}

namespace {

// The "param" of one pass of a filter: its corner frequency and slope.
int readXmlPass(QXmlStreamReader &reader, SpeakerModel *speaker, int (SpeakerModel::*frequency)() const,
                void (SpeakerModel::*setFrequency)(int), int (SpeakerModel::*slopeHeld)() const,
                void (SpeakerModel::*setSlope)(int))
{
    // One routine serves both passes. The caller supplies the getters and setters as member
    // pointers, so the low pass and the high pass are checked and reported alike.
    Attributes attributes(reader);
    const std::optional<int> value =
        attributes.integer(QLatin1StringView("value"), int(CornerRangeHz.low), int(CornerRangeHz.high));
    const std::optional<int> slope =
        attributes.integer(QLatin1StringView("slope"), int(SlopeRange.low), int(SlopeRange.high));
    // The speaker holds a corner within the boxes' range and a slope on its
    // steps: what it holds differently is listed, and so is a value it
    // refused, as it would leave points off the device.
    if (value) {
        (speaker->*setFrequency)(*value);
        // Three outcomes are told apart by reading back. Suppose 10 is asked for and heldCorner
        // gives 20: if the speaker now reads 20, "held to 20 Hz" is listed; if it still reads 80,
        // the value was refused. When asked, held and read values agree, nothing is listed.
        if (const int held = SpeakerModel::heldCorner(*value); (speaker->*frequency)() != held)
            attributes.reject(QLatin1StringView("value"), refusedCrossoverReason(speaker));
        else if (held != *value)
            attributes.reject(QLatin1StringView("value"), QStringLiteral("held to %1 Hz").arg(held));
    }
    // Handled after the corner and independently of it: a refused or missing corner does not stop
    // the slope from being set.
    if (slope) {
        (speaker->*setSlope)(*slope);
        if (const int held = SpeakerModel::heldSlope(*slope); (speaker->*slopeHeld)() != held)
            attributes.reject(QLatin1StringView("slope"), refusedCrossoverReason(speaker));
        else if (held != *slope)
            attributes.reject(QLatin1StringView("slope"), QStringLiteral("held to %1 dB/oct").arg(held));
    }
    // Success hangs on the corner alone. A "param" with just a slope still sets the slope but
    // returns 2.
    return value ? 0 : 2;
}

} // namespace

int readXmlLowPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    return readXmlPass(reader, speaker, &SpeakerModel::loP, &SpeakerModel::setLoP, &SpeakerModel::loPSlope,
                       &SpeakerModel::setLoPSlope);
}

int readXmlHighPass(QXmlStreamReader &reader, SpeakerModel *speaker)
{
    return readXmlPass(reader, speaker, &SpeakerModel::hiP, &SpeakerModel::setHiP, &SpeakerModel::hiPSlope,
                       &SpeakerModel::setHiPSlope);
}

// Reads the master's gain, the input gains that older tunes kept here, the equalizer and the
// volume points. Updates of the master are off meanwhile and are put back as they were at the end.
// Returns 2 if the closing tag is not reached.
int readXmlMaster(QXmlStreamReader &reader, int profile)
{
    DspModel *model = DspModel::instance();
    MasterModel *master = model->master(profile);
    if (!master)
        return 0;

    Attributes attributes(reader);
    const std::optional<double> gain = attributes.number(QLatin1StringView("gain"), gainRange(), gainStep());
    // Input numbers of the legacy attributes; input 0 is taken as input 1.
    static constexpr std::pair<const char *, int> Legacy[] = {
        {"chimegain", 0}, {"telgain", 3}, {"navgain", 1}, {"pdcgain", 2}};
    // Read, and judged, only where they still count.
    const bool legacyGains = option(DspModel::OptionInputGains) && model->version() < InputGainVersion;
    // The legacy gains are whole numbers, so the range is narrowed to the whole numbers inside it.
    // For bounds of -12.5 and 9.5 that would be -12 and 9, since rounding outwards would let
    // values through that the range forbids.
    const ValueRange gains = InputGainRangeDb;
    std::optional<int> legacy[std::size(Legacy)];
    // legacyGains stands in the loop condition, so without it the array stays empty and the loop
    // that applies the gains finds nothing to set.
    for (size_t i = 0; legacyGains && i < std::size(Legacy); ++i)
        legacy[i] = attributes.integer(QLatin1StringView(Legacy[i].first), int(std::ceil(gains.low)),
                                       int(std::floor(gains.high)));

    // Announced again as the caller had it.
    const bool masterUpdates = master->updatesEnabled();
    master->setUpdatesEnabled(false);
    if (gain)
        master->setGainDb(*gain);
    // These gains are set with profile -1, the same argument readXmlInputGain uses when it checks
    // whether an input already has a gain.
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
        if (element == QLatin1StringView("eq")) {
            if (option(DspModel::OptionMasterEq)) {
                // The master's response is requested only after the list has been read
                // successfully, so it is computed from the new points.
                if (readXmlPointList(reader, master->equalizer()) == 0)
                    model->requestMasterResponse(master, master->equalizer(), 0, true);
            } else {
                reader.skipCurrentElement();
            }
        } else if (element == QLatin1StringView("vol")) {
            // Skipping consumes the whole element, so its points do not turn up in this loop when
            // the product has no volume curve.
            if (option(DspModel::OptionVolumeCurve))
                readXmlVolumePointList(reader, master->volumePoints());
            else
                reader.skipCurrentElement();
        } else if (element == QLatin1StringView("master")) {
            passOverElement(reader, QStringLiteral("master"), {}, QStringLiteral("inside a master"));
        }
    }

    // The caller's setting is restored rather than simply switched on, because the caller may
    // itself be holding updates back.
    master->setUpdatesEnabled(masterUpdates);
    master->setModified(false);
    return result;
}

// Collects all points under the list's tags first and fills the list afterwards. readXmlSpeaker
// does the same in two separate steps, as it has to wait for the filter.
int readXmlPointList(QXmlStreamReader &reader, EqualizerPointListModel *list)
{
    return fillXmlList(list, collectXmlPoints(reader, list->itemTag(), list->listTag()));
}

int readXmlEqualizerPoint(QXmlStreamReader &reader, EqualizerPointListModel *list,
                          EqualizerPointHandle *point)
{
    const std::optional<FilePoint> read = parseXmlPoint(reader);
    // Gives 0 only when the point was parsed and the list took it. An unreadable point and a
    // refused one both give 2.
    return read && addXmlPoint(list, *read, point) ? 0 : 2;
}

// Empties the list, then adds points until the list's closing tag. A point that is unreadable or
// refused is left out and the read goes on, so the result is 0 either way.
int readXmlVolumePointList(QXmlStreamReader &reader, VolumePointListModel *list)
{
    list->reset(true);
    // The element names come from the list itself, so the reader follows whatever tags the list
    // uses.
    const QString item = list->itemTag();
    const QString end = list->listTag();
    while (running(reader)) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == item) {
            // Noted before the point is read, because the reader moves on while reading and a
            // refusal would otherwise be listed under a later line.
            const qint64 line = reader.lineNumber();
            SharedPoint point;
            // Only a refusal by the list is reported here. Points that failed to parse are dealt
            // with in readXmlVolumePoint, and reporting them again would list them twice.
            if (readXmlVolumePoint(reader, &point) == 0 && !list->addPoint(point, false))
                passOver(line, QStringLiteral("volpoint"), QString(),
                         QStringLiteral("beyond the %1 points the list takes").arg(list->maxPoints()));
        } else if (reader.isEndElement() && reader.name() == end) {
            break;
        }
    }
    list->setModified(false);
    return 0;
}

int readXmlVolumePoint(QXmlStreamReader &reader, SharedPoint *point)
{
    Attributes attributes(reader);
    // A notch is the point's kind, counted from 0.
    const auto notch = attributes.integer(QLatin1StringView("notch"), 0);
    const auto mag = attributes.number(QLatin1StringView("mag"), FloatRange);
    // A point is made only when both values are usable, so a half-read one does not reach the
    // list. The caller's pointer is left as it was on failure.
    if (notch && mag) {
        auto created = std::make_shared<VolumePointModel>(*notch, *mag);
        created->setModified(false);
        if (point)
            *point = std::move(created);
        return 0;
    }
    debugTrace(nullptr, "Failed to parse VOL point!");
    // Reports a missing attribute only. One that is present but unusable was already judged when
    // it was parsed.
    if (!attributes.has(QLatin1StringView("notch")) || !attributes.has(QLatin1StringView("mag")))
        passOver(attributes.line(), QStringLiteral("volpoint"), QString(), QStringLiteral("lacks a value"));
    return 2;
}

// Values are parsed first and then applied with updates off; a missing or unusable one leaves the
// model's value in place. The element's end is left to the calling loop.
int readXmlUpmix(QXmlStreamReader &reader, int profile)
{
    UpmixModel *upmix = DspModel::instance()->upmix(profile);
    if (!upmix)
        return 0;
    Attributes attributes(reader);
    const auto enabled = attributes.flag(QLatin1StringView("enabled"));
    // Bounded by the first and last algorithm, so the cast further down cannot produce a value
    // outside that span.
    const auto algorithm =
        attributes.integer(QLatin1StringView("algorithm"), UpmixModel::Summing, UpmixModel::LUX);
    const auto lmsRate = attributes.number(QLatin1StringView("lmsrate"), FloatRange);
    const auto adpRate = attributes.number(QLatin1StringView("adprate"), FloatRange);
    const auto gamma = attributes.number(QLatin1StringView("adpgamma"), FloatRange);
    // Announced again as the caller had it.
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

// Reads the unit system before the distances, since the range they are judged by depends on it. A
// missing "units" means metric, while one that is present but unusable makes both distances
// unusable.
int readXmlTimeAlign(QXmlStreamReader &reader, int profile)
{
    Attributes attributes(reader);
    const bool unitsGiven = attributes.has(QLatin1StringView("units"));
    const auto units =
        attributes.integer(QLatin1StringView("units"), TimeAlignModel::Metric, TimeAlignModel::Imperial);
    // Distances in units this program does not know cannot be taken.
    if (unitsGiven && !units) {
        // Lists each distance that is actually given, then returns without touching the profile.
        // Taking them as metric would turn 40 inches into 40 centimetres.
        for (const char *name : {"distanceclosest", "distancefurthest"}) {
            if (attributes.has(QLatin1StringView(name)))
                attributes.reject(QLatin1StringView(name),
                                  QStringLiteral("in units this program does not know"));
        }
        return 0;
    }
    const ValueRange range = distanceRange(units.value_or(TimeAlignModel::Metric));
    const auto closest = attributes.number(QLatin1StringView("distanceclosest"), range);
    const auto furthest = attributes.number(QLatin1StringView("distancefurthest"), range);
    // A distance that is missing or out of range is handed over as 0.0. The file's unit goes along
    // with the numbers, because the profile keeps its own system.
    applyFileDistances(profile, closest.value_or(0.0), furthest.value_or(0.0),
                       units.value_or(TimeAlignModel::Metric));
    return 0;
}

} // namespace vndsp::model

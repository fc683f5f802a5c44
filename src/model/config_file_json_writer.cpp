// Saving the JSON form of a tune file: each writer fills the object kept
// from the last JSON load, so keys this program does not write survive a
// save.

#include "model/config_file.h"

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

#include <set>

namespace vndsp::model {

namespace {

// Turns the number of a registered Qt enum into its key name. A number without a key makes
// valueToKey return null, which becomes an empty string here.
template <class Enum> QString enumKey(int value)
{
    const char *key = QMetaEnum::fromType<Enum>().valueToKey(value);
    return key ? QString::fromLatin1(key) : QString();
}

} // namespace

// Fills the device-wide sections first, then the sections of each profile. The first writer that
// fails ends the run with false; top then keeps what the earlier writers stored.
bool writeJsonProject(QJsonObject &top)
{
    if (!writeJsonHeader(top) || !writeJsonInputs(top) || !writeJsonOutputs(top) || !writeJsonOptions(top) ||
        !writeJsonHeadunit(top))
        return false;
    // Profiles are written upwards from 0, because profileObject and storeProfileObject lengthen
    // the "profile" array by one element at a time. Starting at a higher profile on an empty array
    // would put it at the wrong index.
    for (int p = 0; p < DspModel::instance()->profileMax(); ++p) {
        if (!writeJsonProfileHeader(top, p) || !writeJsonSpeakers(top, p) || !writeJsonMaster(top, p) ||
            !writeJsonUpmix(top, p) || !writeJsonTimeAlign(top, p))
            return false;
    }
    return true;
}

// QJsonObject::value gives a copy, so the section is taken out, overlaid with the model's values
// and put back into top. Without the last step the changes would be lost. The other section
// writers work the same way.
bool writeJsonHeader(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonObject project = top.value(QStringLiteral("project")).toObject();
    // A number, so that reading the file back restores the version.
    project[QStringLiteral("version")] = model->version();
    // Hexadecimal text without a prefix: product 4660 is written as "1234". The XML form's product
    // is parsed in base 16 too.
    project[QStringLiteral("product")] = QString::number(model->product(), 16);
    project[QStringLiteral("name")] = QString::fromStdString(model->name());
    project[QStringLiteral("dspserial")] = QString::fromStdString(model->dspSerial());
    project[QStringLiteral("profile")] = model->profile();
    top[QStringLiteral("project")] = project;
    return true;
}

// Writes two arrays that carry no numbering of their own: a mask or gain is identified by its
// position alone, so the loops must run over the full range without skipping an entry.
bool writeJsonInputs(QJsonObject &top)
{
    DspModel *model = DspModel::instance();
    QJsonObject inputs = top.value(QStringLiteral("inputs")).toObject();
    // Masks as decimal text: a JSON number cannot hold all 64 bits.
    QJsonArray masks;
    for (int output = 0; output < model->inputCount(); ++output)
        masks.append(QString::number(model->inputMask(output)));
    QJsonArray gains;
    // One row per profile, one column per input. Inputs count from 1 and columns from 0, so the
    // gain of input 3 in profile 1 is found at gain[1][2].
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
    // The map is built anew from the model rather than merged with the loaded one, so an
    // assignment that was removed since the load does not come back.
    QJsonArray map;
    for (DspModel::SpeakerType type : model->mappedSpeakers()) {
        QJsonObject entry;
        entry[QStringLiteral("speaker")] = QString::fromStdString(DspModel::speakerKeyName(type));
        entry[QStringLiteral("channel")] = model->speakerChannel(type);
        map.append(entry);
    }
    QJsonObject outputs;
    outputs[QStringLiteral("map")] = map;
    top[QStringLiteral("outputs")] = outputs;
    return true;
}

// Only these three keys are replaced in the kept "options" object. The loudness level is stored as
// its enum number, so renumbering LoudnessLevel would change the meaning of saved tunes.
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

// The six values are cast to whole numbers. The modified flag is cleared as soon as they are in
// the object.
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

// Returns a copy of the profile's object, so a caller must hand its changes to storeProfileObject.
// A missing profile is added to top as an empty object, but just one per call: the profile asked
// for may lie at most one past the end.
QJsonObject profileObject(QJsonObject &top, int profile)
{
    QJsonArray profiles = top.value(QStringLiteral("profile")).toArray();
    // With one profile held and profile 1 asked for, 1 < 2 holds and an empty second element is
    // appended. With two held, the existing element is returned further down.
    if (profiles.size() < profile + 1) {
        profiles.append(QJsonObject());
        top[QStringLiteral("profile")] = profiles;
        return QJsonObject();
    }
    return profiles.at(profile).toObject();
}

// Replaces the element at the profile's index, or appends when the array is too short. The array
// is itself a copy, so it has to go back into top after the change.
void storeProfileObject(QJsonObject &top, const QJsonObject &object, int profile)
{
    QJsonArray profiles = top.value(QStringLiteral("profile")).toArray();
    if (profile < profiles.size())
        profiles[profile] = object;
    else
        profiles.append(object);
    top[QStringLiteral("profile")] = profiles;
}

// Runs before the other writers of a profile, so the profile's element exists with its id and name
// by the time they fetch it. The id equals the array index.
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
    // Links are saved as plain flags. The partner is not named; a link is "there" when the pointer
    // to the linked object is not null.
    s[QStringLiteral("xoverlink")] = speaker->xOverLink() != nullptr;
    s[QStringLiteral("eqlink")] = speaker->eqLink() != nullptr;
    s[QStringLiteral("passthrough")] = speaker->directPassThrough();
    s[QStringLiteral("invertPhase")] = speaker->invertPhase();
    s[QStringLiteral("timealign_ind")] = speaker->timeAlignIndividual();
    s[QStringLiteral("mute")] = speaker->mute();
    s[QStringLiteral("testtone")] = speaker->testTone();
    s[QStringLiteral("timealign")] = speaker->timeAlignDelay();
    writeJsonPointList(s, speaker->equalizer());

    // The kept "filter" object is overlaid, while its "param" array is built from scratch with the
    // low pass first and the high pass second. Extra keys inside the old "param" entries are
    // therefore not carried over.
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

// Writes the enabled speakers first, in the model's order, then the remaining elements of the
// loaded array in their old order. With A, B and C loaded and B and D enabled, the result is B, D,
// A, C.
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
        // With duplicate ids the first element is the one whose extra keys are kept.
        if (!kept.contains(id))
            kept.insert(id, s);
    }
    QJsonArray speakers;
    std::set<QString> written;
    for (SpeakerModel *speaker : model->speakers(profile)) {
        // A disabled speaker gets no new element here. If the loaded file had one for it, the
        // second loop refreshes that element instead.
        if (!speaker || !(enabled & DspModel::speakerBit(speaker->speakerType())))
            continue;
        const QString id = QString::fromStdString(speaker->key());
        written.insert(id);
        // For a speaker the loaded file did not contain, value() yields an empty object, and the
        // element is made from the model alone.
        QJsonObject s = kept.value(id);
        fillSpeakerObject(s, speaker);
        speakers.append(s);
        speaker->setModified(false);
    }
    for (const QJsonValue &value : keptSpeakers) {
        QJsonObject s = value.toObject();
        const QString id = s.value(QStringLiteral("id")).toString();
        // Skips what the first loop has already written. This drops later duplicates of such an id
        // as well, so an enabled speaker appears once per entry of the model's list.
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

// The gain is saved as text with up to six significant digits, -3.25 as "-3.25", unlike a
// speaker's gain, which is a JSON number. If a point cannot be written, the method returns before
// storing, so top keeps its former "master" and the modified flag stays.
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

// The algorithm is stored as its enum number, so the order of UpmixAlgorithm is part of the file
// format.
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
    // The unit system is a boolean here: true for imperial, false for anything else.
    t[QStringLiteral("units")] = timeAlign->distanceMeasurementSystem() == TimeAlignModel::Imperial;
    t[QStringLiteral("distanceclosest")] = timeAlign->distanceClosest();
    t[QStringLiteral("distancefurthest")] = timeAlign->distanceFurthest();
    object[QStringLiteral("timealign")] = t;
    storeProfileObject(top, object, profile);
    timeAlign->setModified(false);
    return true;
}

// Replaces the whole array under the list's own tag, which lets speakers and the master share this
// writer. An empty list writes an empty array, so old points vanish. On failure the object is left
// untouched, as the array is stored last.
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

// Fails for a null point and for a point of another class, since qobject_cast gives null for both.
// On success it also clears the point's modified flag, so a list that fails halfway has its
// earlier points marked unmodified.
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

// Opening a tune is decided before anything is touched. A file that is no
// tune this program may read (cut short, too new) is refused and leaves the
// model, and so the device, as it was. A tune that passes opens: what it holds
// that cannot be taken (a value that does not parse or lies outside what the
// device holds, a name that is no key, a place the device does not have, a
// point beyond its list, a section it lacks) is passed over and listed, and
// never reaches the model.

#include "tune_file_fixture.h"

#include "converter_fixture.h"
#include "damaged_tunes.h"
#include "model/dsp_converter.h"
#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "model/volume_point_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <vector>

using namespace vndsp::model;
using tunetest::Form;

namespace {

using S = DspModel;

// One way to damage the built tune, with the two things an open must then show: a line in the list
// of what was passed over, and a model without the damaged value. Only the function of the entry's
// own form is set; the other is an empty std::function, and calling it would throw, so the form
// decides which one is called.
struct Damage
{
    // Serves as the name of the test instance, so it must be unique and hold only letters, digits
    // and underscores. It is also the key that damageNamed looks up.
    const char *name;
    Form form;
    // The XML form is damaged in its text, the JSON form in its object.
    std::function<void(QByteArray &)> xml;
    // Gets the top object of the file and changes it in place.
    std::function<void(QJsonObject &)> json;
    // A part of the line that lists what was passed over.
    const char *listed;
    // Holds when the damaged value did not reach the model.
    std::function<bool(const DspModel *)> kept;
};

// GoogleTest finds this by the type of its argument and uses it when it prints a parameter.
// Without it, the failure messages would show the raw bytes of the struct.
void PrintTo(const Damage &damage, std::ostream *os)
{
    *os << damage.name;
}

// Replaces the first match of pattern in text.
void replaceFirst(QByteArray &text, const char *pattern, const char *replacement)
{
    // Matched and replaced as a QString because the match positions count UTF-16 units. The tune's
    // name holds a letter that is one unit but two bytes in UTF-8, so the same positions in the
    // byte array would be off after it.
    QString s = QString::fromUtf8(text);
    const QRegularExpressionMatch match = QRegularExpression(QString::fromLatin1(pattern)).match(s);
    // A pattern that no longer fits what the writer produces fails the test here. Otherwise the
    // file would stay undamaged and the test would fail later with a misleading message. The
    // assertion returns at once and leaves the text as it was.
    ASSERT_TRUE(match.hasMatch()) << pattern;
    s.replace(match.capturedStart(), match.capturedLength(), QString::fromLatin1(replacement));
    text = s.toUtf8();
}

// The first match in file order counts, so a pattern such as testtone="1" hits the first speaker
// that has it. The returned function keeps the two pointers, not copies of the text; they must
// point to string literals or other text that outlives it.
std::function<void(QByteArray &)> xmlFirst(const char *pattern, const char *replacement)
{
    return [=](QByteArray &text) { replaceFirst(text, pattern, replacement); };
}

// 70 points in the first master list, which takes 64.
void xmlManyPoints(QByteArray &text)
{
    // The frequencies are 100 + 10 * k, so each point can be told apart in the list of what was
    // passed over. The points with k from 0 to 63 fill the 64 places; the first one too many has k
    // = 64 and the frequency 740, which is the value the entry in Damages looks for.
    QByteArray points;
    for (int k = 0; k < 70; ++k)
        points += QStringLiteral(
                      "<point type=\"peaking\" freq=\"%1.00\" mag=\"1.00\" qleft=\"1.00\" qright=\"1.00\"/>")
                      .arg(100 + 10 * k)
                      .toUtf8();
    // With (?s) the dot also matches line ends, and the lazy .*? stops at the first closing tag. A
    // greedy match would run to the last list of the file and swallow everything between. The
    // count is set to 70 so that it agrees with the points.
    replaceFirst(text, R"((?s)<eq count="2">.*?</eq>)", ("<eq count=\"70\">" + points + "</eq>").constData());
}

// Returns a copy: Qt's JSON classes are values, so a change to the result does not reach the top
// object until setProfileAt puts it back.
QJsonObject profileAt(const QJsonObject &top, int index)
{
    return top["profile"].toArray().at(index).toObject();
}

// The array is a copy as well and has to be stored again under its key after the replacement.
void setProfileAt(QJsonObject &top, int index, const QJsonObject &profile)
{
    QJsonArray profiles = top["profile"].toArray();
    profiles.replace(index, profile);
    top["profile"] = profiles;
}

// Takes the profile out, edits it and puts it back. The index is the place in the array and not
// the "id" inside, so an edit can change the id and the profile still goes back to where it came
// from.
std::function<void(QJsonObject &)> jsonProfile(int index, std::function<void(QJsonObject &)> edit)
{
    return [=](QJsonObject &top) {
        QJsonObject profile = profileAt(top, index);
        edit(profile);
        setProfileAt(top, index, profile);
    };
}

// Edits a speaker of a profile (the first speaker is FrontLeftTweeter).
std::function<void(QJsonObject &)> jsonSpeaker(int profile, int index,
                                               std::function<void(QJsonObject &)> edit)
{
    // One level deeper than jsonProfile and with the same need to write back: the speaker goes
    // into the array and the array into the profile, and jsonProfile then stores the profile in
    // the top object.
    return jsonProfile(profile, [=](QJsonObject &p) {
        QJsonArray speakers = p["speaker"].toArray();
        QJsonObject speaker = speakers.at(index).toObject();
        edit(speaker);
        speakers.replace(index, speaker);
        p["speaker"] = speakers;
    });
}

// For the sections that are objects directly under the top one, such as "inputs" or "options". The
// section name is kept as a pointer, so it has to be a literal or live as long as the returned
// function.
std::function<void(QJsonObject &)> jsonSection(const char *section, std::function<void(QJsonObject &)> edit)
{
    return [=](QJsonObject &top) {
        QJsonObject object = top[section].toObject();
        edit(object);
        top[section] = object;
    };
}

// Sets one key of the entry at a place in the outputs map. The value is a QJsonValue, so a case
// can pass a number for the channel or a text for the speaker.
std::function<void(QJsonObject &)> jsonMapEntry(int index, const char *key, const QJsonValue &value)
{
    return jsonSection("outputs", [=](QJsonObject &outputs) {
        QJsonArray map = outputs["map"].toArray();
        QJsonObject entry = map.at(index).toObject();
        entry[key] = value;
        map.replace(index, entry);
        outputs["map"] = map;
    });
}

// Lets the checks in Damages, which get a const model, look up a speaker. The cast is for the
// lookup alone; what comes back is const again, so a check cannot change the model it judges.
const SpeakerModel *speakerOf(const DspModel *model, S::SpeakerType type, int profile)
{
    return const_cast<DspModel *>(model)->speaker(type, profile);
}

const MasterModel *masterOf(const DspModel *model, int profile)
{
    return const_cast<DspModel *>(model)->master(profile);
}

// The tune of tunetest::buildTune, damaged one way each.
const Damage Damages[] = {
    {"XmlProfileIdNotANumber",
     Form::Xml,
     xmlFirst(R"(<profile id="1" name)", R"(<profile id="1x" name)"),
     {},
     "profile id \"1x\": not a whole number",
     [](const DspModel *m) { return m->profileName(1).empty() && masterOf(m, 1)->gainDb() == 0.0; }},
    {"XmlProfileIdOutOfRange",
     Form::Xml,
     xmlFirst(R"(<profile id="3" name)", R"(<profile id="4" name)"),
     {},
     "profile id \"4\": outside 0 to 3",
     [](const DspModel *m) { return m->profileName(3).empty() && masterOf(m, 3)->gainDb() == 0.0; }},
    {"XmlUnknownSpeaker",
     Form::Xml,
     xmlFirst(R"(<speaker id="FrontRightTweeter")", R"(<speaker id="Tweeter9")"),
     {},
     "speaker id \"Tweeter9\": no such speaker",
     [](const DspModel *m) { return speakerOf(m, S::FrontRightTweeter, 0)->gainDb() == 0.0; }},
    {"XmlUnknownSpeakerInTheMap",
     Form::Xml,
     xmlFirst(R"(speaker="FrontLeftWoofer")", R"(speaker="Woofer9")"),
     {},
     "map speaker \"Woofer9\": no such speaker",
     [](const DspModel *m) { return m->speakerChannel(S::FrontLeftWoofer) == -1; }},
    {"XmlChannelOutOfRange",
     Form::Xml,
     xmlFirst(R"(channel="\d+")", R"(channel="64")"),
     {},
     "map channel \"64\": no such output on this device (0 to 63)",
     [](const DspModel *m) { return m->speakerChannel(S::FrontLeftTweeter) == -1; }},
    {"XmlSpeakerGainNotANumber",
     Form::Xml,
     xmlFirst(R"(gain="[^"]*" invertPhase)", R"(gain="-7 dB" invertPhase)"),
     {},
     "speaker gain \"-7 dB\": not a number",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"XmlSpeakerGainAboveTheTop",
     Form::Xml,
     xmlFirst(R"(gain="[^"]*" invertPhase)", R"(gain="99.00" invertPhase)"),
     {},
     "speaker gain \"99.00\": outside",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"XmlSpeakerGainHuge",
     Form::Xml,
     xmlFirst(R"(gain="[^"]*" invertPhase)", R"(gain="1e308" invertPhase)"),
     {},
     "speaker gain \"1e308\": outside",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"XmlDelayHuge",
     Form::Xml,
     xmlFirst(R"(timealign="[^"]*")", R"(timealign="1e30")"),
     {},
     "speaker timealign \"1e30\": outside",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->timeAlignDelay() == 0.0; }},
    {"XmlFlagTrue",
     Form::Xml,
     xmlFirst(R"(invertPhase="1")", R"(invertPhase="true")"),
     {},
     "speaker invertPhase \"true\": not a whole number",
     [](const DspModel *m) { return !speakerOf(m, S::FrontLeftTweeter, 0)->invertPhase(); }},
    {"XmlValueAbc",
     Form::Xml,
     xmlFirst(R"(testtone="1")", R"(testtone="abc")"),
     {},
     "speaker testtone \"abc\": not a whole number",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->testTone() == 0; }},
    {"XmlPointNotANumber",
     Form::Xml,
     xmlFirst(R"(mag="[^"]*")", R"(mag="nan")"),
     {},
     "point mag \"nan\": not a number",
     [](const DspModel *m) { return masterOf(m, 0)->equalizer()->count() == 1; }},
    {"XmlPointFrequencyNegative",
     Form::Xml,
     xmlFirst(R"(freq="[^"]*")", R"(freq="-3000")"),
     {},
     "point freq \"-3000\": outside",
     [](const DspModel *m) { return masterOf(m, 0)->equalizer()->count() == 1; }},
    {"XmlManyPoints",
     Form::Xml,
     xmlManyPoints,
     {},
     "point \"740\": beyond the 64 points the list takes",
     [](const DspModel *m) { return masterOf(m, 0)->equalizer()->count() == 64; }},
    {"XmlNotchNegative",
     Form::Xml,
     xmlFirst(R"(notch="\d+")", R"(notch="-5")"),
     {},
     "volpoint notch \"-5\": outside 0 to",
     [](const DspModel *m) { return masterOf(m, 0)->volumePoints()->count() == 0; }},
    {"XmlInputOutOfRange",
     Form::Xml,
     xmlFirst(R"(<gain input="\d+")", R"(<gain input="65")"),
     {},
     "gain input \"65\": outside 1 to 64",
     [](const DspModel *m) { return m->inputGain(1, 0) == 0.0; }},
    {"XmlLoudnessOutOfRange",
     Form::Xml,
     xmlFirst(R"(loudness="\d")", R"(loudness="7")"),
     {},
     "options loudness \"7\": outside 0 to 3",
     [](const DspModel *m) { return m->loudnessLevel() == S::Loudness0; }},
    {"XmlUnknownFilterModel",
     Form::Xml,
     xmlFirst(R"(model="\w+")", R"(model="Elliptic")"),
     {},
     "filter model \"Elliptic\": no such filter design",
     [](const DspModel *m) {
         // Asks only that the speaker did not get the Bessel design. Which design it is left with
         // when the filter is passed over is not pinned down here.
         return speakerOf(m, S::FrontLeftTweeter, 0)->filterDesign() != SpeakerModel::Bessel;
     }},
    {"XmlCurrentProfileBeyondThePresets",
     Form::Xml,
     xmlFirst(R"(profile="2")", R"(profile="7")"),
     {},
     "Project profile \"7\": no such profile",
     [](const DspModel *m) { return m->profile() == 0; }},
    // Read at the model's version, whose profiles hold upmix and time
    // alignment.
    {"XmlVersionNotANumber",
     Form::Xml,
     xmlFirst(R"(version="210")", R"(version="210.0")"),
     {},
     "Project version \"210.0\": not a whole number; read as version 210",
     [](const DspModel *m) { return const_cast<DspModel *>(m)->upmix(1)->enabled(); }},
    {"XmlNoMaster",
     Form::Xml,
     xmlFirst(R"((?s)<master gain="-1.5">.*?</master>)", ""),
     {},
     "profile 1 master: missing",
     [](const DspModel *m) { return masterOf(m, 1)->gainDb() == 0.0; }},
    // Distances in units that do not read cannot be taken either.
    {"XmlUnknownUnits",
     Form::Xml,
     xmlFirst(R"(units="\d")", R"(units="5")"),
     {},
     "timealign units \"5\": outside 0 to 1",
     [](const DspModel *m) { return const_cast<DspModel *>(m)->timeAlign(0)->distanceFurthest() == 0.0; }},
    {"JsonFirstProfileIdNegative",
     Form::Json,
     {},
     jsonProfile(0, [](QJsonObject &p) { p["id"] = -1; }),
     "profile id \"-1\": outside 0 to 3",
     [](const DspModel *m) { return m->profileName(0).empty(); }},
    {"JsonProfileIdNotWhole",
     Form::Json,
     {},
     jsonProfile(1, [](QJsonObject &p) { p["id"] = 1.5; }),
     "profile id \"1.5\": not a whole number",
     [](const DspModel *m) { return m->profileName(1).empty(); }},
    {"JsonUnknownSpeaker",
     Form::Json,
     {},
     jsonSpeaker(0, 0, [](QJsonObject &s) { s["id"] = "Tweeter9"; }),
     "speaker id \"Tweeter9\": no such speaker",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"JsonSpeakerGainAsText",
     Form::Json,
     {},
     jsonSpeaker(0, 0, [](QJsonObject &s) { s["gain"] = "-7"; }),
     "FrontLeftTweeter gain \"-7\": not a number",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"JsonSpeakerGainHuge",
     Form::Json,
     {},
     jsonSpeaker(0, 0, [](QJsonObject &s) { s["gain"] = 1e308; }),
     "FrontLeftTweeter gain \"1e+308\": outside",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->gainDb() == 0.0; }},
    {"JsonFlagTrue",
     Form::Json,
     {},
     jsonSpeaker(0, 0, [](QJsonObject &s) { s["testtone"] = true; }),
     "FrontLeftTweeter testtone \"true\": not a number",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->testTone() == 0; }},
    {"JsonPointMagnitudeAsText",
     Form::Json,
     {},
     jsonSpeaker(0, 0,
                 [](QJsonObject &s) {
                     // Array, point and speaker are separate copies, so the changed point is
                     // written back into the array and the array into the speaker. The order
                     // matters: storing the array before the point was replaced would leave the
                     // speaker undamaged.
                     QJsonArray eq = s["eq"].toArray();
                     QJsonObject point = eq.at(0).toObject();
                     point["magnitude"] = "x";
                     eq.replace(0, point);
                     s["eq"] = eq;
                 }),
     "profile 0 speaker FrontLeftTweeter eq point magnitude \"x\": not a number",
     [](const DspModel *m) { return speakerOf(m, S::FrontLeftTweeter, 0)->equalizer()->count() == 0; }},
    {"JsonManyPoints",
     Form::Json,
     {},
     jsonProfile(0,
                 [](QJsonObject &p) {
                     // Replaces the whole list of the master, so the points that were there do not
                     // count towards the 64. As in the XML case the frequencies are 100 + 10 * k,
                     // and the first point beyond the list is the one at 740.
                     QJsonObject master = p["master"].toObject();
                     QJsonArray eq;
                     for (int k = 0; k < 70; ++k)
                         eq.append(QJsonObject{
                             {"frequency", 100 + 10 * k}, {"magnitude", 1}, {"qleft", 1}, {"qright", 1}});
                     master["eq"] = eq;
                     p["master"] = master;
                 }),
     "profile 0 master eq point \"740\": beyond the 64 points the list takes",
     [](const DspModel *m) { return masterOf(m, 0)->equalizer()->count() == 64; }},
    {"JsonChannelOutOfRange",
     Form::Json,
     {},
     jsonMapEntry(0, "channel", 64),
     "outputs map channel \"64\": no such output",
     [](const DspModel *m) { return m->speakerChannel(S::FrontLeftTweeter) == -1; }},
    {"JsonUnknownSpeakerInTheMap",
     Form::Json,
     {},
     jsonMapEntry(1, "speaker", "Woofer9"),
     "outputs map speaker \"Woofer9\": no such speaker",
     [](const DspModel *m) { return m->speakerChannel(S::FrontLeftWoofer) == -1; }},
    {"JsonMaskNotANumber",
     Form::Json,
     {},
     jsonSection("inputs",
                 [](QJsonObject &inputs) {
                     // The mask of input 5 has all its bits set in the built tune, so a mask of 0
                     // after the open shows that the text was not taken and that no old value
                     // stands in for it.
                     QJsonArray map = inputs["map"].toArray();
                     map.replace(5, "junk");
                     inputs["map"] = map;
                 }),
     "inputs map 5 \"junk\": not a bit mask",
     [](const DspModel *m) { return m->inputMask(5) == 0; }},
    {"JsonLoudnessOutOfRange",
     Form::Json,
     {},
     jsonSection("options", [](QJsonObject &o) { o["loudness"] = 7; }),
     "options loudness \"7\": outside 0 to 3",
     [](const DspModel *m) { return m->loudnessLevel() == S::Loudness0; }},
    {"JsonHeadUnitOutOfRange",
     Form::Json,
     {},
     jsonSection("headunit", [](QJsonObject &h) { h["volume"] = 200; }),
     "headunit volume \"200\": outside -128 to 127",
     [](const DspModel *m) { return const_cast<DspModel *>(m)->headunit()->volume() == 0; }},
    {"JsonCurrentProfileBeyondThePresets",
     Form::Json,
     {},
     jsonSection("project", [](QJsonObject &p) { p["profile"] = 7; }),
     "project profile \"7\": no such profile",
     [](const DspModel *m) { return m->profile() == 0; }},
    {"JsonUnitsNotAFlag",
     Form::Json,
     {},
     jsonProfile(0,
                 [](QJsonObject &p) {
                     // In the JSON form the units are true or false, so the number 1 is not
                     // accepted even though the XML form writes them as a digit. The check looks
                     // at a distance because that is the value which depends on the units.
                     QJsonObject timeAlign = p["timealign"].toObject();
                     timeAlign["units"] = 1;
                     p["timealign"] = timeAlign;
                 }),
     "profile 0 timealign units \"1\": not true or false",
     [](const DspModel *m) { return const_cast<DspModel *>(m)->timeAlign(0)->distanceFurthest() == 0.0; }},
    {"JsonNoInputs",
     Form::Json,
     {},
     [](QJsonObject &top) { top.remove("inputs"); },
     "inputs: missing",
     [](const DspModel *m) { return m->inputMask(5) == 0; }},
    {"JsonNoHeadUnit",
     Form::Json,
     {},
     [](QJsonObject &top) { top.remove("headunit"); },
     "headunit: missing",
     [](const DspModel *m) { return const_cast<DspModel *>(m)->headunit()->volume() == 0; }},
    {"JsonNoMaster",
     Form::Json,
     {},
     jsonProfile(2, [](QJsonObject &p) { p.remove("master"); }),
     "profile 2 master: missing",
     [](const DspModel *m) { return masterOf(m, 2)->gainDb() == 0.0; }},
};

// Returns a reference into Damages, which lives as long as the program, so callers may keep the
// address.
const Damage &damageNamed(const char *name)
{
    for (const Damage &damage : Damages) {
        // Made a std::string so that the characters are compared; == on two const char pointers
        // would compare addresses.
        if (std::string(damage.name) == name)
            return damage;
    }
    // A mistyped name ends the test with an exception that carries the name, instead of letting it
    // run with one kind of damage less.
    throw std::logic_error(name);
}

// Joins what the last open passed over into one text that the tests search for parts of lines. The
// list belongs to the last open and not to a model, so it has to be read before the next load
// replaces it.
std::string listing()
{
    return passedOverText(lastTunePassedOver(), 1000).toStdString();
}

// Writes the built tune, damages the file and hands back its path, leaving in model a new one that
// has not seen the tune. DamagedTune and RefusedTune build on it with their own parameters.
class TuneOpenTest : public TuneFileTest
{
protected:
    // The built tune written in the form, then damaged.
    QString damagedTune(Form form, const std::vector<const Damage *> &damages)
    {
        // Set on the model that writes and again below on the one that reads, because freshModel
        // replaces the model and its options with it.
        model->setModelOption(S::OptionMasterNode, true);
        tunetest::buildTune(model);
        const QString file = path("damaged.rax");
        // An EXPECT because ASSERT returns without a value, which a function returning a QString
        // does not allow.
        EXPECT_TRUE(model->saveAs(file, false, static_cast<int>(form)));
        QByteArray bytes = tunetest::readBytes(file);
        // For the XML form the bytes are no JSON and this gives an empty object, which is then not
        // used. For the JSON form the damage goes into this object and the bytes are replaced
        // further down.
        QJsonObject top = QJsonDocument::fromJson(bytes).object();
        // The damages work one after the other on the same text or object. Those used together
        // must therefore touch different places, or a later pattern would no longer find its
        // match.
        for (const Damage *damage : damages) {
            if (form == Form::Xml)
                damage->xml(bytes);
            else
                damage->json(top);
        }
        if (form == Form::Json)
            bytes = QJsonDocument(top).toJson();
        tunetest::writeBytes(file, bytes);
        // The open starts from a model the tune is not in.
        freshModel();
        model->setModelOption(S::OptionMasterNode, true);
        // The version of the built tune. A file whose own version does not read is read at the
        // version the model has, and the case XmlVersionNotANumber expects the number 210 in its
        // line.
        model->setVersion(210);
        return file;
    }
};

class DamagedTune : public TuneOpenTest, public ::testing::WithParamInterface<Damage>
{
};

} // namespace

TEST_P(DamagedTune, OpensWithWhatItPassedOverListed)
{
    // A reference to the parameter, which GoogleTest keeps for the whole test, so passing its
    // address to damagedTune is fine.
    const Damage &damage = GetParam();
    const QString file = damagedTune(damage.form, {&damage});

    // Created before the load, since a spy records only the signals sent after it was connected.
    QSignalSpy accepted(model, &DspModel::tuneAccepted);
    ASSERT_EQ(model->load(file, static_cast<int>(damage.form), false), 0)
        << lastTuneReadFault().toStdString();
    EXPECT_EQ(accepted.count(), 1);
    // A value passed over is not a reason to refuse the file: the two reports are separate, and a
    // tune that opens has no read fault.
    EXPECT_TRUE(lastTuneReadFault().isEmpty());
    EXPECT_NE(listing().find(damage.listed), std::string::npos) << listing();
    EXPECT_TRUE(damage.kept(model)) << tunetest::describe(model, damage.form);
    // The rest of the tune is read.
    EXPECT_EQ(model->name(), "Tune <&> \"quoted\" \xc3\xbc");
    EXPECT_EQ(model->fileName(), file);
    // Saved over, the file would lose what was passed over.
    EXPECT_TRUE(model->fileLosesPartsOnSave());
    ASSERT_TRUE(settle());
}

// Takes the names of the instances from the entries, so a single kind of damage can be picked with
// a test filter.
INSTANTIATE_TEST_SUITE_P(Kinds, DamagedTune, ::testing::ValuesIn(Damages),
                         [](const auto &info) { return std::string(info.param.name); });

// A tune holding at once a value "abc" and "true", an unknown speaker, a map
// to channel 64, 70 points in a list of 64 and a current profile beyond the
// presets opens, and lists each of them; a tune that passes over nothing
// lists nothing and may be saved over.
TEST_F(TuneOpenTest, EveryKindOfValuePassedOverAtOnce)
{
    // Each round combines damages of one form, given by their names in Damages. No two of a round
    // touch the same value, so each one must show up in the list of the same open.
    const struct
    {
        Form form;
        std::vector<const char *> damages;
    } cases[] = {
        {Form::Xml,
         {"XmlValueAbc", "XmlFlagTrue", "XmlUnknownSpeaker", "XmlChannelOutOfRange", "XmlManyPoints",
          "XmlCurrentProfileBeyondThePresets"}},
        {Form::Json,
         {"JsonFlagTrue", "JsonSpeakerGainAsText", "JsonUnknownSpeakerInTheMap", "JsonChannelOutOfRange",
          "JsonManyPoints", "JsonCurrentProfileBeyondThePresets"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form == Form::Xml ? "XML" : "JSON");
        std::vector<const Damage *> damages;
        for (const char *name : c.damages)
            damages.push_back(&damageNamed(name));
        // In the second round the tune is built in the model that the first round left behind. It
        // is damagedTune that then puts a new model in its place, so the load starts clean in both
        // rounds.
        const QString file = damagedTune(c.form, damages);
        ASSERT_EQ(model->load(file, static_cast<int>(c.form), false), 0) << lastTuneReadFault().toStdString();
        for (const Damage *damage : damages) {
            // Run for each damage after the one load: a value passed over must not end the reading
            // of what follows, nor push another line out of the list.
            EXPECT_NE(listing().find(damage->listed), std::string::npos) << damage->name << "\n" << listing();
            EXPECT_TRUE(damage->kept(model)) << damage->name;
        }
        EXPECT_TRUE(model->fileLosesPartsOnSave());
        ASSERT_TRUE(settle());

        // Saved, the tune holds only what was read, and opens again with
        // nothing passed over.
        ASSERT_TRUE(model->save(static_cast<int>(c.form)));
        // After the save the file and the model hold the same, so nothing is left that another
        // save could lose. The load below confirms this from the file itself.
        EXPECT_FALSE(model->fileLosesPartsOnSave());
        ASSERT_EQ(model->load(file, static_cast<int>(c.form), false), 0);
        EXPECT_TRUE(lastTunePassedOver().isEmpty()) << listing();
        EXPECT_FALSE(model->fileLosesPartsOnSave());
        ASSERT_TRUE(settle());
    }
}

namespace {

// One file that must not open. Unlike Damage it works on the bytes in both forms, since a JSON
// file that is cut short can no longer be expressed as an object.
struct Refusal
{
    const char *name;
    Form form;
    std::function<void(QByteArray &)> damage;
    // What load returns: in the entries below 1 for a file that is cut short or has another root
    // element, 4 for a version that is too new and 5 for another product.
    int code;
    // A part of the text that lastTuneReadFault gives after the refused load.
    const char *fault;
};

void PrintTo(const Refusal &refusal, std::ostream *os)
{
    *os << refusal.name;
}

// The version patterns look for 207, the version the test gives the tune before it writes the
// file, and not for the 210 that buildTune sets. Version 216 is refused as too new, while
// PartsNotReadAreNotJudged opens a file of version 215. xmlFirst works on plain text and so serves
// the JSON form too; its pattern counts on the space the writer puts after the colon.
const Refusal Refusals[] = {
    {"XmlCutShort", Form::Xml, [](QByteArray &t) { t.truncate(t.size() / 2); }, 1, "line "},
    {"XmlNewer", Form::Xml, xmlFirst(R"(version="207")", R"(version="216")"), 4, "version 216"},
    {"XmlOtherProduct", Form::Xml, xmlFirst(R"(product="\w+")", R"(product="99")"), 5, "product 99"},
    {"XmlNoProjectRoot", Form::Xml, xmlFirst(R"(<Project )", R"(<Tune )"), 1, ""},
    {"JsonCutShort", Form::Json, [](QByteArray &t) { t.truncate(t.size() / 2); }, 1, ""},
    {"JsonNewer", Form::Json, xmlFirst(R"("version": 207)", R"("version": 216)"), 4, "version 216"},
};

// The device's tune as the connection reads it in: a data version of 207,
// four presets, a crossover design the tune does not use (RBJ), a speaker
// without a crossover holding every point the device takes (a product
// without device biquads, whose speakers keep the design they are given), a
// shelf point, a mono delay, a source, upmix and time alignment.
struct DeviceTune
{
    static constexpr int Channels = 18;

    // Members are initialised in the order of their declaration: block has to exist before
    // converter gets its pointer. The body fills device, copies it into block and only then lets
    // the converter read.
    DeviceTune(DspModel *model)
        : device(convtest::deviceBlock(207, Channels))
        , block(convtest::hostBlock(Channels))
        , converter(block.get())
    {
        // Set before the model is filled, because it decides whether the speakers keep the RBJ
        // design put in below. The test asserts that design before it relies on it.
        model->setModelOption(S::OptionBiquadEq, false);
        VnpDspSettings &d = *device;
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            // Both tweeters: their crossovers are linked.
            d.channels[0][p].filterDesign = SpeakerModel::RBJ;
            d.channels[1][p].filterDesign = SpeakerModel::RBJ;
            VnpDspChannel &woofer = d.channels[2][p];
            woofer.filterType = SpeakerModel::NoFilter;
            woofer.pointCount = VNP_DSP_MAX_POINTS;
            // Frequencies run from 100 in steps of 100, and the magnitude is -1 for preset 0, -2
            // for preset 1 and so on, so points that moved between places or presets would change
            // the snapshot.
            for (int k = 0; k < woofer.pointCount; ++k)
                woofer.points[k] = {100.0 + 100.0 * k, -1.0 - p, 1.0, 1.0, EqualizerPointModel::Peaking};
            d.channels[1][p].pointCount = 1;
            d.channels[1][p].points[0] = {2500.0, 3.0, 0.7, 0.7, EqualizerPointModel::HighShelf};
            // The device counts in thousandths of the model's unit: 2500 for preset 0 becomes the
            // 2.5 that the test looks for in the snapshot, and 2503 for preset 3 becomes 2.503.
            d.inputDelay[p] = static_cast<uint16_t>(2500 + p);
            d.upmix[p] = {1, UpmixModel::ADP, 0.125f, 0.5f, 1.5f};
            // The casts are required: 12000 + p is an int, and a braced initialiser does not
            // accept its narrowing to uint16_t.
            d.timeAlign[p] = {0, static_cast<uint16_t>(12000 + p), static_cast<uint16_t>(30000 + p)};
        }
        d.sourceSelect = 3;
        *block = d;
        converter.headerToModel();
        // Kept in a member because a constructor cannot use ASSERT; the test checks it right after
        // the construction.
        loaded = converter.toModel(true, true);
    }

    convtest::Block device;
    convtest::Block block;
    // Works on the memory of block and must stay declared after it. The test uses it a second
    // time, after the refused load, to see what would be written to the device.
    VnpDspModelConverter converter;
    bool loaded = false;
};

// Everything of the model a refused open could touch, the device's pending
// changes included.
std::string snapshot(DspModel *model)
{
    std::ostringstream out;
    // The pending flags are part of the text, since an open that restored all values but left a
    // change marked would still make the connection write. std::hex stays in force on a stream
    // until std::dec takes it back; without that the numbers of the profiles below would come out
    // in hexadecimal.
    out << tunetest::describe(model, Form::Json) << "file " << model->fileName().toStdString() << " modified "
        << model->isModified() << " source " << int(model->sourceSelect()) << " global 0x" << std::hex
        << model->syncFlags() << std::dec << "\n";
    for (int p = 0; p < model->profileMax(); ++p) {
        out << "profile " << p << " mono " << model->monoDelay(p) << " master pending "
            << model->master(p)->toSync() << " upmix pending " << model->upmix(p)->toSync()
            << " timealign pending " << model->timeAlign(p)->toSync() << "\n";
        for (const SpeakerModel *s : model->speakers(p)) {
            // The filter design and the points are added to what describe gives, so a crossover
            // design or a point list that was reset shows in the comparison. The flags are turned
            // into an int for printing.
            out << "  " << s->key() << " design " << s->filterDesign() << " pending "
                << const_cast<SpeakerModel *>(s)->toSync().toInt() << " points";
            for (const SharedPoint &shared : s->equalizer()->points()) {
                const auto *point = qobject_cast<const EqualizerPointModel *>(shared.get());
                out << " " << point->pointType() << "@" << point->frequency() << "/" << point->magnitude();
            }
            out << "\n";
        }
    }
    return out.str();
}

class RefusedTune : public TuneOpenTest, public ::testing::WithParamInterface<Refusal>
{
};

} // namespace

// A refused file changes nothing of a device-filled model: no value, no
// pending change, no signal, so the connection has nothing to send.
TEST_P(RefusedTune, LeavesTheDeviceFilledModelAsItWas)
{
    const Refusal &refusal = GetParam();
    // The file: the built tune, at the device's version, damaged.
    model->setModelOption(S::OptionMasterNode, true);
    tunetest::buildTune(model);
    // Set after buildTune, which gives the tune a version and a product of its own and would
    // overwrite these.
    model->setVersion(207);
    model->setProduct(0x0A21);
    const QString file = path("refused.rax");
    ASSERT_TRUE(model->saveAs(file, false, static_cast<int>(refusal.form)));
    QByteArray bytes = tunetest::readBytes(file);
    // Works on the file's bytes whatever the form, after the writing and before anything reads
    // them.
    refusal.damage(bytes);
    tunetest::writeBytes(file, bytes);

    // The model that wrote the file holds the very tune to be refused. Loading into it could
    // change values without a visible difference.
    freshModel();
    // Has to live to the end of the test: its converter is asked at the end what it would send.
    DeviceTune device(model);
    ASSERT_TRUE(device.loaded);
    ASSERT_TRUE(settle());
    // The tune the device holds, and one edit of the user's not sent yet.
    const QString own = path("own.rax");
    // Saved under another path than the refused file, so an open that took over the name of the
    // refused file would change the file name in the snapshot.
    ASSERT_TRUE(model->saveAs(own, true, 0));
    // The one change that is pending when the refused load starts. It must survive the load,
    // neither dropped with a reset nor joined by others, which the masks at the end check.
    model->speaker(S::FrontLeftTweeter, 1)->setGainDb(-1.25);
    ASSERT_TRUE(settle());
    // These assertions make sure that the device's tune really arrived. If the model had stayed
    // empty, a load that resets it would leave the snapshot equal and the test would pass for
    // nothing.
    ASSERT_EQ(model->speaker(S::FrontLeftTweeter, 0)->filterDesign(), SpeakerModel::RBJ);
    ASSERT_EQ(model->speaker(S::FrontLeftWoofer, 0)->equalizer()->count(), unsigned(VNP_DSP_MAX_POINTS));
    const std::string before = snapshot(model);
    ASSERT_NE(before.find("mono 2.5"), std::string::npos) << before;

    // The spies are made after the edit has settled, so signals that belong to the edit are not
    // counted against the load.
    QSignalSpy updated(model, &DspModel::modelUpdated);
    QSignalSpy loaded(model, &DspModel::loaded);
    EXPECT_EQ(model->load(file, static_cast<int>(refusal.form), false), refusal.code);
    EXPECT_NE(lastTuneReadFault().toStdString().find(refusal.fault), std::string::npos)
        << lastTuneReadFault().toStdString();
    EXPECT_FALSE(lastTuneReadFault().isEmpty());
    // A refused file lists nothing: the decision falls before any value is passed over, and a list
    // from an earlier open must not remain.
    EXPECT_TRUE(lastTunePassedOver().isEmpty());
    // Gives work that the load might have queued the time to run, so that a late signal or change
    // would still be seen by the checks below.
    ASSERT_TRUE(settle());
    EXPECT_EQ(updated.count(), 0);
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_EQ(snapshot(model), before);

    // The connection's next write carries the user's edit and nothing else.
    DspWriteRequest out;
    device.converter.allFromModel(out, false);
    // Bit 0 is channel 0, the front left tweeter whose gain was edited. A refused load that had
    // touched the other speakers would set more bits.
    EXPECT_EQ(out.channelMask, uint64_t{1} << 0) << std::hex << out.channelMask;
    // Preset 1 gives 1 << 1 = 2, so the other presets have nothing to write. The part mask below
    // likewise names the channel part alone, without upmix or time alignment.
    EXPECT_EQ(out.presetMask, 1u << 1);
    EXPECT_EQ(out.partMask, uint32_t(VNP_DSP_CHANNEL));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedTune, ::testing::ValuesIn(Refusals),
                         [](const auto &info) { return std::string(info.param.name); });

// Two presets, the second with an id that does not read: the tune opens with
// the first preset and lists the second; a save over the file would lose it.
TEST_F(TuneFileTest, TwoPresetTuneWithABadSecondIdListsTheSecond)
{
    const QString file = path("two.rax");
    tunetest::writeBytes(file, vn::test::twoPresetTuneWithABadSecondId());
    ASSERT_EQ(model->load(file, 0, false), 0);
    // It has no inputs either.
    const QList<TunePassedOver> list = lastTunePassedOver();
    // An ASSERT because the entries are read by index below; a shorter list would be read past its
    // end.
    ASSERT_EQ(list.size(), 2) << listing();
    // The line is counted in the file's text. The second entry has no line in its text, as a
    // section that is missing stands nowhere in the file.
    EXPECT_EQ(list[0].line, 9);
    EXPECT_EQ(list[0].text(), "line 9: profile id \"1x\": not a whole number");
    EXPECT_EQ(list[1].text(), "inputs: missing: input masks and gains left at 0");
    EXPECT_EQ(model->fileName(), file);
    EXPECT_TRUE(model->fileLosesPartsOnSave());
    EXPECT_EQ(model->master(0)->gainDb(), -1.0);
    // The second preset's gain must not land in any profile by guesswork: profile 1 keeps the 0 of
    // a reset model and has no name either.
    EXPECT_EQ(model->master(1)->gainDb(), 0.0);
    EXPECT_TRUE(model->profileName(1).empty());
    ASSERT_TRUE(settle());

    // A new tune has no file to lose anything of.
    model->reset(false, true, false, false, true);
    EXPECT_FALSE(model->fileLosesPartsOnSave());
}

// What the product does not support is passed over without being read, so a
// value there that would not read is not listed; elements this program does
// not know are passed over silently as well.
TEST_F(TuneFileTest, PartsNotReadAreNotJudged)
{
    const QString file = path("gated.rax");
    tunetest::writeBytes(file, R"(<Project version="215" name="Gated">
    <profile id="0">
        <master gain="0"/>
        <speaker id="FrontLeftTweeter" gain="-2.00" limit="loud" timealign="late"/>
        <later version="9"><note text="kept as it is"/></later>
    </profile>
</Project>
)");
    // With both options off, neither word is looked at. They are switched before the load because
    // the reading goes by the options the model has at that time.
    model->setModelOption(S::OptionLimiter, false);
    model->setModelOption(S::OptionTimeAlign, false);
    ASSERT_EQ(model->load(file, 0, false), 0);
    EXPECT_EQ(lastTunePassedOver().size(), 2) << listing(); // outputs and inputs
    EXPECT_EQ(listing().find("limit"), std::string::npos) << listing();
    // The gain stands in the same element as the two values that were skipped, so this shows that
    // only these attributes were left out and not the whole speaker.
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 0)->gainDb(), -2.0);

    // The same file again with only the limiter switched on: now its value is read, does not parse
    // and is listed, which shows that the option made the difference and not the file.
    model->setModelOption(S::OptionLimiter, true);
    ASSERT_EQ(model->load(file, 0, false), 0);
    EXPECT_NE(listing().find("line 4: speaker limit \"loud\": not a number"), std::string::npos) << listing();
    // A limit that does not read costs the speaker only the limit; its gain is still taken.
    EXPECT_EQ(model->speaker(S::FrontLeftTweeter, 0)->gainDb(), -2.0);
}

// A tune any part of which cannot be read is refused whole: the file is not
// adopted, the model is left as it was before the open, and no save can
// write over the file.

#include "tune_file_fixture.h"

#include "damaged_tunes.h"
#include "model/equalizer_point_model.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>

#include <functional>
#include <ostream>

using namespace vndsp::model;
using tunetest::Form;

namespace {

struct Damage
{
    const char *name;
    Form form;
    // The XML form is damaged in its text, the JSON form in its object.
    std::function<void(QByteArray &)> xml;
    std::function<void(QJsonObject &)> json;
    const char *reason; // a part of the reason given
};

void PrintTo(const Damage &damage, std::ostream *os)
{
    *os << damage.name;
}

// Replaces the first match of pattern in text.
void replaceFirst(QByteArray &text, const char *pattern, const char *replacement)
{
    QString s = QString::fromUtf8(text);
    const QRegularExpressionMatch match = QRegularExpression(QString::fromLatin1(pattern)).match(s);
    ASSERT_TRUE(match.hasMatch()) << pattern;
    s.replace(match.capturedStart(), match.capturedLength(), QString::fromLatin1(replacement));
    text = s.toUtf8();
}

std::function<void(QByteArray &)> xmlFirst(const char *pattern, const char *replacement)
{
    return [=](QByteArray &text) { replaceFirst(text, pattern, replacement); };
}

QJsonObject profileAt(const QJsonObject &top, int index)
{
    return top["profile"].toArray().at(index).toObject();
}

void setProfileAt(QJsonObject &top, int index, const QJsonObject &profile)
{
    QJsonArray profiles = top["profile"].toArray();
    profiles.replace(index, profile);
    top["profile"] = profiles;
}

// Edits the first speaker of profile 0.
std::function<void(QJsonObject &)> jsonSpeaker(std::function<void(QJsonObject &)> edit)
{
    return [edit](QJsonObject &top) {
        QJsonObject profile = profileAt(top, 0);
        QJsonArray speakers = profile["speaker"].toArray();
        QJsonObject speaker = speakers.at(0).toObject();
        edit(speaker);
        speakers.replace(0, speaker);
        profile["speaker"] = speakers;
        setProfileAt(top, 0, profile);
    };
}

std::function<void(QJsonObject &)> jsonSection(const char *section, std::function<void(QJsonObject &)> edit)
{
    return [=](QJsonObject &top) {
        QJsonObject object = top[section].toObject();
        edit(object);
        top[section] = object;
    };
}

const Damage Damages[] = {
    {"XmlProfileIdNotANumber",
     Form::Xml,
     xmlFirst(R"(<profile id="1" name)", R"(<profile id="1x" name)"),
     {},
     "profile id \"1x\""},
    {"XmlProfileIdOutOfRange",
     Form::Xml,
     xmlFirst(R"(<profile id="3" name)", R"(<profile id="4" name)"),
     {},
     "profile id \"4\""},
    {"XmlUnknownSpeaker",
     Form::Xml,
     xmlFirst(R"(<speaker id="FrontRightTweeter")", R"(<speaker id="Tweeter9")"),
     {},
     "speaker \"Tweeter9\" is unknown"},
    {"XmlUnknownSpeakerInTheMap",
     Form::Xml,
     xmlFirst(R"(speaker="FrontLeftWoofer")", R"(speaker="Woofer9")"),
     {},
     "speaker \"Woofer9\" is unknown"},
    {"XmlChannelOutOfRange", Form::Xml, xmlFirst(R"(channel="\d+")", R"(channel="64")"), {}, "channel 64"},
    {"XmlSpeakerGainNotANumber",
     Form::Xml,
     xmlFirst(R"(gain="[^"]*" invertPhase)", R"(gain="-7 dB" invertPhase)"),
     {},
     "gain \"-7 dB\" of \"speaker\""},
    {"XmlPointNotANumber", Form::Xml, xmlFirst(R"(mag="[^"]*")", R"(mag="nan")"), {}, "point cannot be read"},
    {"XmlInputOutOfRange",
     Form::Xml,
     xmlFirst(R"(<gain input="\d+")", R"(<gain input="65")"),
     {},
     "input 65"},
    {"XmlLoudnessOutOfRange",
     Form::Xml,
     xmlFirst(R"(loudness="\d")", R"(loudness="7")"),
     {},
     "loudness level 7"},
    {"XmlUnknownFilterModel", Form::Xml, xmlFirst(R"(model="\w+")", R"(model="Elliptic")"), {}, "Elliptic"},
    {"XmlCutShort", Form::Xml, [](QByteArray &text) { text.truncate(text.size() / 2); }, {}, "line "},
    {"JsonFirstProfileIdNegative",
     Form::Json,
     {},
     [](QJsonObject &top) {
         QJsonObject profile = profileAt(top, 0);
         profile["id"] = -1;
         setProfileAt(top, 0, profile);
     },
     "profile id -1"},
    {"JsonProfileIdNotWhole",
     Form::Json,
     {},
     [](QJsonObject &top) {
         QJsonObject profile = profileAt(top, 1);
         profile["id"] = 1.5;
         setProfileAt(top, 1, profile);
     },
     "profile id 1.5"},
    {"JsonUnknownSpeaker",
     Form::Json,
     {},
     jsonSpeaker([](QJsonObject &s) { s["id"] = "Tweeter9"; }),
     "speaker \"Tweeter9\" is unknown"},
    {"JsonSpeakerGainAsText",
     Form::Json,
     {},
     jsonSpeaker([](QJsonObject &s) { s["gain"] = "-7"; }),
     "\"gain\" of speaker"},
    {"JsonPointMagnitudeAsText",
     Form::Json,
     {},
     jsonSpeaker([](QJsonObject &s) {
         QJsonArray eq = s["eq"].toArray();
         QJsonObject point = eq.at(0).toObject();
         point["magnitude"] = "x";
         eq.replace(0, point);
         s["eq"] = eq;
     }),
     "point cannot be read"},
    {"JsonChannelOutOfRange",
     Form::Json,
     {},
     jsonSection("outputs",
                 [](QJsonObject &outputs) {
                     QJsonArray map = outputs["map"].toArray();
                     QJsonObject entry = map.at(0).toObject();
                     entry["channel"] = 64;
                     map.replace(0, entry);
                     outputs["map"] = map;
                 }),
     "channel 64"},
    {"JsonMaskNotANumber",
     Form::Json,
     {},
     jsonSection("inputs",
                 [](QJsonObject &inputs) {
                     QJsonArray map = inputs["map"].toArray();
                     map.replace(3, "junk");
                     inputs["map"] = map;
                 }),
     "output 3"},
    {"JsonLoudnessOutOfRange",
     Form::Json,
     {},
     jsonSection("options", [](QJsonObject &o) { o["loudness"] = 7; }),
     "loudness level 7"},
    {"JsonHeadUnitOutOfRange",
     Form::Json,
     {},
     jsonSection("headunit", [](QJsonObject &h) { h["volume"] = 200; }),
     "\"volume\""},
    {"JsonNoInputs", Form::Json, {}, [](QJsonObject &top) { top.remove("inputs"); }, "no \"inputs\""},
    {"JsonNoHeadUnit", Form::Json, {}, [](QJsonObject &top) { top.remove("headunit"); }, "no \"headunit\""},
    {"JsonNoMaster",
     Form::Json,
     {},
     [](QJsonObject &top) {
         QJsonObject profile = profileAt(top, 2);
         profile.remove("master");
         setProfileAt(top, 2, profile);
     },
     "no \"master\""},
};

class DamagedTune : public TuneFileTest, public ::testing::WithParamInterface<Damage>
{
};

} // namespace

TEST_P(DamagedTune, IsRefusedAndNothingIsSavedOverIt)
{
    const Damage &damage = GetParam();
    const int format = static_cast<int>(damage.form);
    model->setModelOption(DspModel::OptionMasterNode, true);
    tunetest::buildTune(model);
    const QString file = path("damaged.rax");
    ASSERT_TRUE(model->saveAs(file, false, format));
    QByteArray bytes = tunetest::readBytes(file);
    if (damage.form == Form::Xml) {
        damage.xml(bytes);
    } else {
        QJsonObject top = QJsonDocument::fromJson(bytes).object();
        damage.json(top);
        bytes = QJsonDocument(top).toJson();
    }
    tunetest::writeBytes(file, bytes);

    // The tune open before is the user's own file, edited since.
    const QString own = path("own.rax");
    ASSERT_TRUE(model->saveAs(own, true, format));
    model->setName("Edited");
    model->master(1)->setGainDb(-8.0);
    // What the edited tune holds, as far as the XML form carries it, and
    // the head unit controls, which it does not.
    const QString edited = path("edited.rax");
    ASSERT_TRUE(model->saveAs(edited, false, 0));
    const signed char volume = model->headunit()->volume();
    const signed char balance = model->headunit()->balance();

    const int code = model->load(file, format, false);
    EXPECT_NE(code, 0);
    const std::string reason = lastTuneReadFault().toStdString();
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find(damage.reason), std::string::npos) << reason;
    // The model is the edited tune of the user's own file still, nothing of
    // the damaged file: a save writes the edits to the own file, and never
    // over the damaged one.
    EXPECT_EQ(model->fileName(), own);
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(model->name(), "Edited");
    EXPECT_EQ(model->master(1)->gainDb(), -8.0);
    EXPECT_EQ(model->headunit()->volume(), volume);
    EXPECT_EQ(model->headunit()->balance(), balance);
    const QString after = path("after.rax");
    ASSERT_TRUE(model->saveAs(after, false, 0));
    EXPECT_EQ(tunetest::readBytes(after), tunetest::readBytes(edited));
    EXPECT_TRUE(model->save(format));
    EXPECT_EQ(tunetest::readBytes(file), bytes);
    EXPECT_TRUE(tunetest::readBytes(own).contains("Edited"));

    // Read whole, the same file before the damage loads.
    model->setModelOption(DspModel::OptionMasterNode, true);
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(file, false, format));
    EXPECT_EQ(model->load(file, format, false), 0) << lastTuneReadFault().toStdString();
    EXPECT_TRUE(lastTuneReadFault().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedTune, ::testing::ValuesIn(Damages),
                         [](const auto &info) { return std::string(info.param.name); });

// Two presets, the second with an id that does not read: loading used to
// report success and adopt the file, and the next save wrote it back without
// the second preset's name and gain.
TEST_F(TuneFileTest, TwoPresetTuneWithABadSecondIdIsNotSavedOver)
{
    const QByteArray tune = vn::test::twoPresetTuneWithABadSecondId();
    const QString file = path("two.rax");
    tunetest::writeBytes(file, tune);
    EXPECT_EQ(model->load(file, 0, false), 2);
    EXPECT_TRUE(lastTuneReadFault().contains("line 9")) << lastTuneReadFault().toStdString();
    EXPECT_TRUE(model->fileName().isEmpty());
    EXPECT_FALSE(model->save(0));
    EXPECT_EQ(tunetest::readBytes(file), tune);
}

// An edited tune (gains and EQ points on two presets, its own file, unsaved
// edits, the second preset selected) is left as it was by a refused open:
// its values, file, unsaved state and preset, and nothing more waits for a
// connected device than waited before.
TEST_F(TuneFileTest, ARefusedOpenLeavesTheEditedTuneAsItWas)
{
    model->mapSpeaker(DspModel::FrontLeftTweeter, 0, false);
    model->mapSpeaker(DspModel::FrontLeftWoofer, 1, false);
    const QString own = path("own.rax");
    ASSERT_TRUE(model->saveAs(own, true, 0));
    for (int p : {0, 1}) {
        SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer, p);
        woofer->setGainDb(-3.5 - p);
        woofer->addEqualizerPoint(250 + p, -4.25, 1.5, 1.5, EqualizerPointModel::Peaking);
        model->master(p)->setGainDb(-2.0 * (p + 1));
        model->master(p)->equalizer()->addPoint(90.0 + p, 2.5, 0.7, 0.7, EqualizerPointModel::Peaking, false);
    }
    model->setProfile(1);
    ASSERT_TRUE(settle());
    // A device connected now was sent all of it but one last edit.
    model->syncReset();
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, 1);
    tweeter->setGainDb(-1.25);
    const uint32_t tweeterPending = tweeter->toSync().toInt();
    ASSERT_NE(tweeterPending, 0u);
    const std::string before = tunetest::describe(model, Form::Xml);

    const QString file = path("two.rax");
    tunetest::writeBytes(file, vn::test::twoPresetTuneWithABadSecondId("FrontRightTweeter"));
    QSignalSpy loaded(model, &DspModel::loaded);
    EXPECT_EQ(model->load(file, 0, false), 2);
    EXPECT_EQ(loaded.count(), 1);

    EXPECT_EQ(tunetest::describe(model, Form::Xml), before);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftWoofer, 1)->gainDb(), -4.5);
    EXPECT_EQ(model->master(0)->gainDb(), -2.0);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftWoofer), 1);
    EXPECT_EQ(model->fileName(), own);
    EXPECT_TRUE(model->isModified());
    EXPECT_EQ(model->profile(), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(model->syncFlags(), 0u);
    // The edit not yet sent is sent still (with the rest of its speaker,
    // which the reading marked again); nothing else is.
    EXPECT_EQ(tweeter->toSync().toInt() & tweeterPending, tweeterPending);
    for (int p : {0, 1}) {
        EXPECT_EQ(model->speaker(DspModel::FrontLeftWoofer, p)->toSync().toInt(), 0u) << p;
        EXPECT_EQ(model->master(p)->toSync(), 0u) << p;
    }
}

// What the reader takes from a refused file besides the tune (the product
// and version of a model that had none, the product options) is given back.
TEST_F(TuneFileTest, ARefusedTuneLeavesTheProductAndOptionsAsTheyWere)
{
    const QString file = path("refused.rax");
    tunetest::writeBytes(file, R"(<Project version="207" product="1a2" name="X">
    <options rearfill="1" headunitbassctrlsub="1"/>
    <profile id="0"><speaker id="Nobody"/></profile>
</Project>
)");
    model->setModelOption(DspModel::OptionRearFill, false);
    model->setModelOption(DspModel::OptionBassControlSub, false);
    ASSERT_EQ(model->load(file, 0, false), 2);
    EXPECT_EQ(model->product(), 0);
    EXPECT_EQ(model->version(), 0);
    EXPECT_FALSE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_FALSE(model->modelOption(DspModel::OptionBassControlSub));
}

// What the product does not support is passed over without being read, so a
// value there that would not read refuses nothing; elements this program
// does not know are passed over as well.
TEST_F(TuneFileTest, PartsNotReadAreNotJudged)
{
    const QString file = path("gated.rax");
    tunetest::writeBytes(file, R"(<Project version="215" name="Gated">
    <profile id="0">
        <speaker id="FrontLeftTweeter" gain="-2.00" limit="loud" timealign="late"/>
        <later version="9"><note text="kept as it is"/></later>
    </profile>
</Project>
)");
    model->setModelOption(DspModel::OptionLimiter, false);
    model->setModelOption(DspModel::OptionTimeAlign, false);
    ASSERT_EQ(model->load(file, 0, false), 0) << lastTuneReadFault().toStdString();
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 0)->gainDb(), -2.0);

    model->setModelOption(DspModel::OptionLimiter, true);
    EXPECT_EQ(model->load(file, 0, false), 2);
    EXPECT_TRUE(lastTuneReadFault().contains("limit \"loud\"")) << lastTuneReadFault().toStdString();
}

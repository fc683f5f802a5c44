// A tune any part of which cannot be read is refused whole: the file is not
// adopted, the model holds no part of it, and no save can write over it.

#include "tune_file_fixture.h"

#include "model/master_model.h"
#include "model/speaker_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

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
    const QByteArray ownBytes = tunetest::readBytes(own);
    model->setName("Edited");

    const int code = model->load(file, format, false);
    EXPECT_NE(code, 0);
    const std::string reason = lastTuneReadFault().toStdString();
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find(damage.reason), std::string::npos) << reason;
    // Neither file is the tune's now; the model holds nothing of either.
    EXPECT_TRUE(model->fileName().isEmpty());
    EXPECT_EQ(model->name(), "Untitled");
    EXPECT_TRUE(model->mappedSpeakers().empty());
    EXPECT_EQ(model->master(1)->gainDb(), 0.0);
    EXPECT_EQ(model->profileName(2), "");
    EXPECT_FALSE(model->save(format));
    EXPECT_EQ(tunetest::readBytes(file), bytes);
    EXPECT_EQ(tunetest::readBytes(own), ownBytes);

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
    const QByteArray tune = R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" name="Two presets" profile="0">
    <outputs count="1">
        <map speaker="FrontLeftTweeter" channel="0"/>
    </outputs>
    <profile id="0" name="Day">
        <master gain="-1.00"/>
    </profile>
    <profile id="1x" name="Night">
        <master gain="-7.00"/>
    </profile>
</Project>
)";
    const QString file = path("two.rax");
    tunetest::writeBytes(file, tune);
    EXPECT_EQ(model->load(file, 0, false), 2);
    EXPECT_TRUE(lastTuneReadFault().contains("line 9")) << lastTuneReadFault().toStdString();
    EXPECT_TRUE(model->fileName().isEmpty());
    EXPECT_FALSE(model->save(0));
    EXPECT_EQ(tunetest::readBytes(file), tune);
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

// A tune that lacks a section reads that section's defaults, not the values
// of the tune opened before it; what it then saves says so.

#include "tune_file_fixture.h"

#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/upmix_model.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QXmlStreamReader>

#include <atomic>
#include <map>
#include <memory>

using namespace tunetest;
using vndsp::model::DspModel;

namespace {

using Options = std::map<QString, QString>;

// The options section of a saved tune, each value as its text.
Options savedOptions(const QByteArray &bytes, Form form)
{
    Options options;
    if (form == Form::Json) {
        const QJsonObject section = QJsonDocument::fromJson(bytes).object().value("options").toObject();
        for (auto it = section.begin(); it != section.end(); ++it)
            options[it.key()] = it.value().isBool() ? QString(it.value().toBool() ? "1" : "0")
                                                    : QString::number(it.value().toInt());
        return options;
    }
    QXmlStreamReader reader(bytes);
    while (reader.readNextStartElement() || !reader.atEnd()) {
        if (reader.isStartElement() && reader.name() == QLatin1String("options")) {
            for (const QXmlStreamAttribute &attribute : reader.attributes()) {
                const QString value = attribute.value().toString();
                options[attribute.name().toString()] = value == "true"    ? QString("1")
                                                       : value == "false" ? QString("0")
                                                                          : value;
            }
            return options;
        }
        if (!reader.isStartElement())
            reader.readNext();
    }
    return options;
}

QByteArray withoutOptions(const QByteArray &bytes, Form form)
{
    if (form == Form::Json) {
        QJsonObject top = QJsonDocument::fromJson(bytes).object();
        top.remove("options");
        return QJsonDocument(top).toJson();
    }
    QString text = QString::fromUtf8(bytes);
    text.remove(QRegularExpression(R"(<options\b[^>]*/>)"));
    return text.toUtf8();
}

class TuneSections : public TuneFileTest, public ::testing::WithParamInterface<Form>
{
protected:
    int format() const { return static_cast<int>(GetParam()); }
};

// Rear fill, head-unit bass control and loudness on in one tune; the next
// tune has no options section: it opens with the defaults and saves them.
TEST_P(TuneSections, ATuneWithoutOptionsReadsAndSavesTheirDefaults)
{
    const QString bare = path("bare.rax");
    ASSERT_TRUE(model->saveAs(bare, true, format()));
    const Options defaults = savedOptions(readBytes(bare), GetParam());
    ASSERT_EQ(defaults.size(), 3u);
    const QByteArray stripped = withoutOptions(readBytes(bare), GetParam());
    ASSERT_TRUE(savedOptions(stripped, GetParam()).empty());
    writeBytes(bare, stripped);

    model->setModelOption(DspModel::OptionRearFill, true);
    model->setModelOption(DspModel::OptionBassControlSub, true);
    model->setLoudnessLevel(DspModel::Loudness2);
    const QString on = path("on.rax");
    ASSERT_TRUE(model->saveAs(on, true, format()));
    ASSERT_NE(savedOptions(readBytes(on), GetParam()), defaults);

    ASSERT_EQ(model->load(on, format(), false), 0);
    ASSERT_TRUE(model->modelOption(DspModel::OptionRearFill));
    ASSERT_EQ(model->load(bare, format(), false), 0);
    EXPECT_FALSE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_FALSE(model->modelOption(DspModel::OptionBassControlSub));
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    // The read leaves the device's part of the options to the next device
    // write: all of the tune is marked for it.
    EXPECT_EQ(model->syncFlags() & DspModel::GlobalSyncOptions, uint32_t(DspModel::GlobalSyncOptions));

    const QString saved = path("saved.rax");
    ASSERT_TRUE(model->saveAs(saved, true, format()));
    EXPECT_EQ(savedOptions(readBytes(saved), GetParam()), defaults);
}

INSTANTIATE_TEST_SUITE_P(Forms, TuneSections, ::testing::Values(Form::Xml, Form::Json));

// Every value of the tune outside its speakers takes the program's default
// with a reset, and all of it is marked for the device, which hears of it.
TEST_F(TuneFileTest, AResetIsWholeAndMarkedForTheDevice)
{
    model->setName("Before the reset");
    model->setModelOption(DspModel::OptionRearFill, true);
    model->setModelOption(DspModel::OptionBassControlSub, true);
    model->setLoudnessLevel(DspModel::Loudness3);
    model->setSourceSelect(2);
    model->setProfile(2);
    model->headunit()->setVolume(12);
    model->master(1)->setGainDb(-6);
    model->upmix(3)->setEnabled(true);
    model->syncReset();

    // The curve threads announce their results too, on their own threads:
    // counted where they run, not by a spy that only one thread may fill.
    const auto updates = std::make_shared<std::atomic<int>>(0);
    const QMetaObject::Connection counting =
        QObject::connect(model, &DspModel::modelUpdated, [updates] { ++*updates; });
    QSignalSpy options(model, &DspModel::modelOptionChanged);
    QSignalSpy profiles(model, &DspModel::profileChanged);
    model->reset(false, true, false, false, true);

    EXPECT_EQ(model->name(), "Untitled");
    EXPECT_FALSE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_FALSE(model->modelOption(DspModel::OptionBassControlSub));
    EXPECT_EQ(model->loudnessLevel(), DspModel::Loudness0);
    EXPECT_EQ(model->sourceSelect(), 0);
    EXPECT_EQ(model->profile(), 0);
    EXPECT_EQ(model->headunit()->volume(), 0);
    EXPECT_EQ(model->master(1)->gainDb(), 0);
    EXPECT_FALSE(model->upmix(3)->enabled());

    EXPECT_EQ(model->syncFlags(), uint32_t(DspModel::GlobalSyncAllBits));
    EXPECT_NE(model->headunit()->toSync(), 0u);
    EXPECT_NE(model->master(1)->toSync(), 0u);
    EXPECT_NE(model->upmix(3)->toSync(), 0u);
    EXPECT_EQ(options.count(), 2);
    EXPECT_EQ(profiles.count(), 1);
    EXPECT_GE(updates->load(), 1);
    QObject::disconnect(counting);
    ASSERT_TRUE(settle());
}

} // namespace

// The model holds only what the connected device can hold: its presets and
// outputs outlast a tune's open and a reset until the device goes, and what a
// tune file offers beyond them, or beyond the ranges the device keeps, is
// passed over and listed rather than stored changed.
#include "tune_file_fixture.h"

#include "model/config_file.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::lastTunePassedOver;
using vndsp::model::lastTuneReadFault;
using vndsp::model::passedOverText;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

// The 18-output product of the offline cases.
constexpr uint16_t EighteenOutputs = 0x5000;

// Stands in for a table of products: it knows a single product and answers -1 for the others,
// which the model reads as "unknown" and meets with its full channel count.
int knownOutputs(uint16_t product)
{
    return product == EighteenOutputs ? 18 : -1;
}

class DeviceBoundsTest : public TuneFileTest
{
protected:
    // The lookup is set on the class and not on a model, so it would outlast the test; left in
    // place, it would go on deciding the outputs in later tests.
    void TearDown() override
    {
        DspModel::setProductOutputs(nullptr);
        TuneFileTest::TearDown();
    }

    // The model as a connected device of two presets and 18 outputs leaves it.
    void connectDevice()
    {
        // Both are counts while ids start at 0: presets 0 and 1 and outputs 0 to 17 are what the
        // device can hold.
        model->setProfileMax(2);
        model->setDeviceOutputs(18);
    }

    // Takes no model: it reads the record of the latest load, so it has to be called after the
    // load in question and before the next one.
    QString listed() const { return passedOverText(lastTunePassedOver(), 100); }
};

TEST_F(DeviceBoundsTest, TheDevicesPresetsAndOutputsOutlastAResetUntilTheDeviceGoes)
{
    connectDevice();
    model->reset(false, true, false, false, true);
    EXPECT_EQ(model->profileMax(), 2);
    EXPECT_EQ(model->outputCount(), 18);
    // Output 18 would be the nineteenth. The refused mapping leaves the speaker unmapped (-1)
    // instead of moving it to the last output, and 17 is then still free to take.
    EXPECT_FALSE(model->mapSpeaker(DspModel::CenterMidrange, 18, true));
    EXPECT_EQ(model->speakerChannel(DspModel::CenterMidrange), -1);
    EXPECT_TRUE(model->mapSpeaker(DspModel::CenterMidrange, 17, true));
    // A new tune while connected keeps the mapping, and the device's counts.
    model->reset(true, true, false, false, true);
    EXPECT_EQ(model->profileMax(), 2);

    // The device goes: offline, the tune's product decides the outputs.
    model->reset(false, true, true, true, false);
    // Without a device the limits go back to the model's own maxima; the product lookup comes into
    // play only with the lines that follow.
    EXPECT_EQ(model->profileMax(), DspModel::ProfileCount);
    EXPECT_EQ(model->outputCount(), DspModel::ChannelCount);
    DspModel::setProductOutputs(&knownOutputs);
    model->setProduct(EighteenOutputs);
    EXPECT_EQ(model->outputCount(), 18);
    EXPECT_FALSE(model->mapSpeaker(DspModel::CenterMidrange, 18, true));
    // The lookup answers -1 here, so the count returns to the full range and does not stay at the
    // 18 of the product before.
    model->setProduct(0x1234);
    EXPECT_EQ(model->outputCount(), DspModel::ChannelCount) << "a product nobody knows";
}

// Each tune, opened on the two-preset, 18-output device, lists the named item
// and stores neither it nor a changed value in its place; what lies just
// within is taken as it stands.
TEST_F(DeviceBoundsTest, WhatTheDeviceCannotHoldIsListedNotStored)
{
    using M = DspModel;
    // One tune and what must come of it. The body is placed inside a Project element, and each
    // text in listed must occur in the report of passed-over items. An empty listed means that
    // nothing about the time alignment may be reported. The check then looks at the model itself,
    // since a report alone would not show that the value was left out.
    struct Case
    {
        const char *name;
        bool metric;
        const char *body;
        std::vector<const char *> listed;
        std::function<void(const M *)> check;
    };
    const auto furthest = [](const M *m) { return m->timeAlign(0)->distanceFurthest(); };
    // A partner whose 24 low points take every section of its channel.
    std::string fullPartner = R"(<profile id="0">
        <speaker id="FrontLeftMidrange" xoverlink="1"><filter type="LowPass" model="Butterworth">
            <param name="LoP" value="300" slope="48"/><param name="HiP" value="0" slope="24"/>
        </filter></speaker>
        <speaker id="FrontRightMidrange" xoverlink="1"><eq count="24">)";
    // The points lie at 40, 50, ... 270 Hz, each at a frequency of its own. The left speaker's low
    // pass of 48 dB/oct is of order 8 and needs four sections, which the right channel no longer
    // has once these 24 are placed.
    for (int i = 0; i < 24; ++i)
        fullPartner += "<point type=\"peaking\" freq=\"" + std::to_string(40 + 10 * i) +
                       "\" mag=\"3.00\" qleft=\"1.00\" qright=\"1.00\"/>";
    // The table below keeps only the pointer from c_str(), so from here on the string must neither
    // change nor go out of scope until the loop is done.
    fullPartner += "</eq></speaker></profile>";
    const Case cases[] = {
        {"outputs beyond the device",
         true,
         R"(<outputs>
                <map speaker="CenterMidrange" channel="18"/>
                <map speaker="LeftSubWoofer" channel="17"/>
            </outputs>)",
         {"map channel \"18\""},
         [](const M *m) {
             EXPECT_EQ(m->speakerChannel(M::CenterMidrange), -1);
             EXPECT_EQ(m->speakerChannel(M::LeftSubWoofer), 17);
         }},
        {"input gains beyond -48 .. +9 dB",
         true,
         R"(<inputs><profile id="1">
                <gain input="1" value="-60"/>
                <gain input="2" value="9.5"/>
                <gain input="3" value="-48"/>
                <gain input="4" value="9"/>
            </profile></inputs>)",
         {"gain value \"-60\"", "gain value \"9.5\""},
         [](const M *m) {
             // The arguments are the input, counted from 1, and then the preset. A refused gain
             // leaves the 0 dB of a fresh model, which tells it apart from a value clamped to the
             // nearest limit; the limits themselves, -48 and 9, are accepted.
             EXPECT_EQ(m->inputGain(1, 1), 0.0) << "not -48";
             EXPECT_EQ(m->inputGain(2, 1), 0.0) << "not 9";
             EXPECT_EQ(m->inputGain(3, 1), -48.0);
             EXPECT_EQ(m->inputGain(4, 1), 9.0);
         }},
        {"qualities at or below 0",
         true,
         R"(<profile id="0"><speaker id="CenterMidrange"><eq count="3">
                <point type="peaking" freq="100.00" mag="1.00" qleft="0.00" qright="1.00"/>
                <point type="peaking" freq="200.00" mag="1.00" qleft="1.00" qright="-1.00"/>
                <point type="peaking" freq="300.00" mag="1.00" qleft="0.05" qright="0.05"/>
            </eq></speaker></profile>)",
         {"point qleft \"0.00\"", "point qright \"-1.00\""},
         [](const M *m) {
             // One bad quality costs the whole point, whichever side it is on, so of the three
             // only the one at 300 Hz remains. The count of 3 in the file does not make the load
             // fail.
             const std::vector<vndsp::model::SharedPoint> points =
                 m->speaker(M::CenterMidrange, 0)->equalizer()->points();
             ASSERT_EQ(points.size(), 1u);
             EXPECT_EQ(qobject_cast<const EqualizerPointModel *>(points[0].get())->frequency(), 300.0);
         }},
        {"a metric distance beyond 655.35 cm",
         true,
         R"(<profile id="0"><timealign units="0" distanceclosest="655.35" distancefurthest="686.00"/></profile>)",
         {"timealign distancefurthest \"686.00\""},
         [&](const M *m) {
             // The two distances are judged separately: the closest, exactly at the limit, is kept
             // although the furthest beside it is refused.
             EXPECT_EQ(m->timeAlign(0)->distanceClosest(), 655.35);
             EXPECT_EQ(furthest(m), 0.0);
         }},
        {"686 cm read into an imperial model",
         false,
         R"(<profile id="0"><speaker id="FrontLeftWoofer" timealign="0.50"/>
            <timealign units="0" distanceclosest="10.00" distancefurthest="686.00"/></profile>)",
         {"timealign distancefurthest \"686.00\""},
         [&](const M *m) { EXPECT_EQ(furthest(m), 0.0) << "not 686 cm in inches, nor another value"; }},
        {"655.35 cm read into an imperial model",
         false,
         R"(<outputs><map speaker="FrontLeftWoofer" channel="0"/></outputs>
            <profile id="0"><speaker id="FrontLeftWoofer" timealign="0.50"/>
            <timealign units="0" distanceclosest="0" distancefurthest="655.35"/></profile>)",
         {},
         [&](const M *m) {
             // 655.35 cm is about 258.01 in, right at the imperial limit, so the conversion must
             // not push it out of range. The expected value comes from the model's own conversion,
             // which lets the comparison be exact.
             EXPECT_EQ(furthest(m), TimeAlignModel::convertDistance(655.35, TimeAlignModel::Metric,
                                                                    TimeAlignModel::Imperial));
         }},
        {"imperial distances at and beyond 258.01 in",
         false,
         R"(<profile id="0"><timealign units="1" distanceclosest="258.02" distancefurthest="258.01"/></profile>)",
         {"timealign distanceclosest \"258.02\""},
         [&](const M *m) {
             EXPECT_EQ(m->timeAlign(0)->distanceClosest(), 0.0);
             EXPECT_EQ(furthest(m), 258.01);
         }},
        {"a crossover link whose partner's points leave no section for the shared crossover",
         true,
         fullPartner.c_str(),
         {"speaker FrontLeftMidrange xoverlink \"1\": beyond the 0 sections the channel has beside its "
          "points"},
         [](const M *m) {
             // Only the link is given up, and on both sides. The left speaker keeps its own slope,
             // and the right one keeps all its points and gets no crossover sections.
             const SpeakerModel *left = m->speaker(M::FrontLeftMidrange, 0);
             const SpeakerModel *right = m->speaker(M::FrontRightMidrange, 0);
             EXPECT_EQ(left->xOverLink(), nullptr);
             EXPECT_EQ(right->xOverLink(), nullptr);
             EXPECT_EQ(left->loPSlope(), 48);
             EXPECT_EQ(right->filterBiquadCount(), 0);
             EXPECT_EQ(right->equalizer()->count(), 24u);
         }},
        {"presets the device lacks",
         true,
         R"(<inputs><profile id="2"><gain input="1" value="-6"/></profile></inputs>
            <profile id="2" name="Third"><master gain="-3"/></profile>)",
         {"profile id \"2\": no such profile", "profile id \"2\": outside 0 to 1"},
         [](const M *m) {
             // The gain, the master gain and the name meant for preset 2 must not turn up in
             // preset 0 instead.
             EXPECT_EQ(m->inputGain(1, 0), 0.0);
             EXPECT_EQ(m->master(0)->gainDb(), 0.0);
             EXPECT_EQ(m->profileName(0), "");
         }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The checks compare with untouched defaults such as 0 dB and -1, so no case may inherit
        // values from the one before. The device's limits are set again afterwards, for the new
        // model.
        freshModel();
        connectDevice();
        // Set before the load, because distances in the file are converted to the unit the model
        // uses.
        model->setModelOption(M::OptionMetricUnits, c.metric);
        const QString file = path("bounds.rax");
        tunetest::writeBytes(file,
                             QByteArray(R"(<Project version="215" name="B">)") + c.body + "</Project>\n");
        // A passed-over item is not a read fault: the load still reports success, and the item
        // shows up only in the list.
        ASSERT_EQ(model->load(file, 0, false), 0) << lastTuneReadFault().toStdString();
        ASSERT_TRUE(settle());
        EXPECT_EQ(model->profileMax(), 2) << "an open keeps the device's presets";
        const QString text = listed();
        for (const char *item : c.listed)
            EXPECT_TRUE(text.contains(QLatin1StringView(item))) << item << " in:\n" << text.toStdString();
        if (c.listed.empty()) {
            EXPECT_FALSE(text.contains(QLatin1StringView("timealign"))) << text.toStdString();
        }
        c.check(model);
    }
}

// The same bounds hold for the JSON form.
TEST_F(DeviceBoundsTest, TheJsonFormListsWhatTheDeviceCannotHold)
{
    connectDevice();
    model->setModelOption(DspModel::OptionMetricUnits, true);
    // The mapping, and the point added next, give the saved file a speaker with an equalizer
    // entry, which the edits below need to have something to change.
    ASSERT_TRUE(model->mapSpeaker(DspModel::LeftSubWoofer, 0, true));
    ASSERT_FALSE(model->speaker(DspModel::LeftSubWoofer, 0)
                     ->equalizer()
                     ->addPoint(100.0, 1.0, 1.0, 1.0, EqualizerPointModel::Peaking, true)
                     .expired());
    ASSERT_TRUE(settle());
    const QString file = path("bounds.json");
    ASSERT_TRUE(model->saveAs(file, true, 1));

    // Qt's JSON objects and arrays are values, so each one taken out below is a copy. Every edit
    // has to be written back level by level, from the innermost outwards, or it would never reach
    // the file.
    QJsonObject top = QJsonDocument::fromJson(tunetest::readBytes(file)).object();
    QJsonObject outputs = top["outputs"].toObject();
    QJsonArray map = outputs["map"].toArray();
    // Appended, so that the valid mapping saved above stays in the file next to the one beyond
    // output 17.
    map.append(QJsonObject{{"speaker", "CenterMidrange"}, {"channel", 20}});
    outputs["map"] = map;
    top["outputs"] = outputs;
    QJsonObject inputs = top["inputs"].toObject();
    QJsonArray gains = inputs["gain"].toArray();
    QJsonArray first = gains[0].toArray();
    // This entry belongs to input 1 in preset 0, where the check after the load looks for it.
    first[0] = -60;
    gains[0] = first;
    inputs["gain"] = gains;
    top["inputs"] = inputs;
    QJsonArray profiles = top["profile"].toArray();
    QJsonObject profile = profiles[0].toObject();
    QJsonArray speakers = profile["speaker"].toArray();
    QJsonObject speaker = speakers[0].toObject();
    QJsonArray eq = speaker["eq"].toArray();
    ASSERT_EQ(eq.size(), 1);
    QJsonObject point = eq[0].toObject();
    point["qleft"] = 0;
    eq[0] = point;
    speaker["eq"] = eq;
    speakers[0] = speaker;
    profile["speaker"] = speakers;
    QJsonObject timeAlign = profile["timealign"].toObject();
    timeAlign["units"] = false;
    // 686 is beyond the limit in either unit, 655.35 cm or 258.01 in.
    timeAlign["distancefurthest"] = 686;
    profile["timealign"] = timeAlign;
    profiles[0] = profile;
    top["profile"] = profiles;
    tunetest::writeBytes(file, QJsonDocument(top).toJson());

    // The second argument is 1 for the JSON form, as in the saveAs above; the XML cases pass 0.
    ASSERT_EQ(model->load(file, 1, false), 0) << lastTuneReadFault().toStdString();
    ASSERT_TRUE(settle());
    const QString text = listed();
    for (const char *item : {"channel \"20\"", "input 1 \"-60\"", "qleft \"0\"", "distancefurthest \"686\""})
        EXPECT_TRUE(text.contains(QLatin1StringView(item))) << item << " in:\n" << text.toStdString();
    EXPECT_EQ(model->speakerChannel(DspModel::CenterMidrange), -1);
    EXPECT_EQ(model->inputGain(1, 0), 0.0);
    // The speaker's only point is dropped whole because of its quality of 0. The point the model
    // held before the load does not survive either, as the load replaces the list.
    EXPECT_EQ(model->speaker(DspModel::LeftSubWoofer, 0)->equalizer()->count(), 0u);
    EXPECT_NE(model->timeAlign(0)->distanceFurthest(), 686.0);
}

} // namespace

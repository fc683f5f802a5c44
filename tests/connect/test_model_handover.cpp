// Every edit of the window reaches the device, on the preset it was made on:
// the model is converted on its own thread, one record waits for the writer
// however many edits come, a write the device refuses goes once more and is
// then told, and an opened tune a lost link cut short is kept. Every value
// is read back from the simulated device's block.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "model/dsp_converter.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "sim_dsp.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

using namespace connecttest;

namespace {

using vndsp::model::DspWriteRequest;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;
using vndsp::model::VnpDspModelConverter;

// The six speakers the tests edit, on outputs 1 to 6 (indexes 0 to 5).
constexpr DspModel::SpeakerType Speakers[] = {
    DspModel::FrontLeftWoofer,   DspModel::FrontRightWoofer,  DspModel::FrontLeftTweeter,
    DspModel::FrontRightTweeter, DspModel::RearLeftFullrange, DspModel::RearRightFullrange,
};
constexpr int Outputs = 12;
constexpr int IdleBound = 60000;

class HandoverTest : public FtdiConnectTest
{
protected:
    // Connected, with the six speakers mapped and on the device.
    void connectSixSpeakers()
    {
        connectDevice();
        for (int c = 0; c < int(std::size(Speakers)); ++c) {
            ASSERT_TRUE(model->mapSpeaker(Speakers[c], c, true));
            everMapped.insert(c);
        }
        waitIdle();
    }

    // Nothing is left to write: no record waits, no write runs, and the
    // curve generator has no curve pending that would mark more.
    bool idle() const
    {
        return model->waitGeneratorIdle(std::chrono::steady_clock::now()) && d->modelWritesIdle() &&
               connection->state() == AbstractVnpConnect::Connected;
    }
    void waitIdle() { WAIT_TRUE_FOR(idle(), IdleBound); }

    // The fields in which the device differs from the model: the model is
    // converted whole into a copy of the device's block and the two are
    // compared field by field. Outputs never mapped hold what the device
    // came with and are left out.
    std::vector<std::string> differences()
    {
        const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
        auto expected = std::make_unique<VnpDspSettings>(*device);
        model->syncAll();
        DspWriteRequest written;
        VnpDspModelConverter(expected.get()).allFromModel(written, true);
        std::vector<std::string> out;
        const auto differ = [&out](bool different, const std::string &what) {
            if (different && out.size() < 20)
                out.push_back(what);
        };
        const auto at = [](const char *field, int p, int c = -1) {
            std::ostringstream name;
            name << field << " preset " << p + 1;
            if (c >= 0)
                name << " output " << c + 1;
            return name.str();
        };
        const VnpDspSettings &e = *expected;
        const VnpDspSettings &g = *device;
        differ(e.currentPreset != g.currentPreset, "current preset");
        for (int c : everMapped) {
            differ(e.channelSpeaker[c] != g.channelSpeaker[c], at("speaker", 0, c));
            differ(e.channelMap[c] != g.channelMap[c], at("input map", 0, c));
        }
        for (int p = 0; p < DspModel::ProfileCount; ++p) {
            for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
                differ(e.inputGain[k][p] != g.inputGain[k][p],
                       at("input gain", p) + " input " + std::to_string(k));
            differ(e.inputDelay[p] != g.inputDelay[p], at("mono delay", p));
            differ(e.presets[p].masterGain != g.presets[p].masterGain, at("master gain", p));
            // Each block holds its distances in its own unit.
            const auto cm = [](const VnpDspTimeAlign &t, uint16_t distance) {
                return distance / 100.0 * (t.imperial ? 2.54 : 1.0);
            };
            differ(std::fabs(cm(e.timeAlign[p], e.timeAlign[p].distanceClosest) -
                             cm(g.timeAlign[p], g.timeAlign[p].distanceClosest)) > 0.03 ||
                       std::fabs(cm(e.timeAlign[p], e.timeAlign[p].distanceFurthest) -
                                 cm(g.timeAlign[p], g.timeAlign[p].distanceFurthest)) > 0.03,
                   at("time alignment", p));
            differ(e.upmix[p].enabled != g.upmix[p].enabled || e.upmix[p].lmsRate != g.upmix[p].lmsRate,
                   at("upmix", p));
            for (int c : everMapped) {
                const VnpDspChannel &ec = e.channels[c][p];
                const VnpDspChannel &gc = g.channels[c][p];
                differ(ec.gain != gc.gain, at("gain", p, c));
                differ(ec.delay != gc.delay, at("delay", p, c));
                differ(ec.mute != gc.mute, at("mute", p, c));
                // Corners the device holds none of are unset while the
                // filter is off on both; a filter that is on is compared
                // strictly.
                differ(!VnpDspModelConverter::sameCrossover(gc, ec), at("crossover", p, c));
                differ(ec.pointCount != gc.pointCount, at("point count", p, c));
                for (int i = 0; i < std::min(ec.pointCount, gc.pointCount); ++i) {
                    // Levels travel in half precision.
                    differ(float(ec.points[i].frequency) != float(gc.points[i].frequency) ||
                               std::fabs(ec.points[i].magnitude - gc.points[i].magnitude) > 0.01,
                           at("point", p, c) + " #" + std::to_string(i + 1));
                }
            }
        }
        return out;
    }

    // One random edit of the kinds a user makes.
    void randomEdit(std::mt19937 &rng)
    {
        const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        const auto value = [&rng](double low, double high) {
            return std::round(std::uniform_real_distribution<double>(low, high)(rng) * 10) / 10;
        };
        const int p = pick(DspModel::ProfileCount);
        const DspModel::SpeakerType type = Speakers[pick(int(std::size(Speakers)))];
        SpeakerModel *speaker = model->speaker(type, p);
        switch (pick(8)) {
        case 0:
            speaker->setGainDb(value(-20, 0));
            break;
        case 1: {
            auto *list = speaker->equalizer();
            if (list->points().size() < 4) {
                list->addPoint(100.0 + 100 * pick(80), value(-6, 6), 2.0, 2.0, EqualizerPointModel::Peaking,
                               true);
            } else if (auto *point = qobject_cast<EqualizerPointModel *>(list->points()[pick(4)].get())) {
                point->setMagnitude(value(-6, 6));
            }
            break;
        }
        case 2:
            speaker->setTimeAlignDelay(value(0, 5));
            break;
        case 3: {
            // Moved to a free output.
            std::vector<int> free;
            for (int c = 0; c < Outputs; ++c) {
                if (model->channelSpeaker(c) == DspModel::NoSpeaker)
                    free.push_back(c);
            }
            const int to = free[size_t(pick(int(free.size())))];
            model->mapSpeaker(type, to, true);
            everMapped.insert(to);
            break;
        }
        case 4:
            model->setInputGain(1 + pick(4), value(-20, 6), p);
            break;
        case 5:
            model->timeAlign(p)->setDistanceClosest(value(10, 300));
            break;
        case 6:
            if (pick(2))
                model->upmix(p)->setEnabled(!model->upmix(p)->enabled());
            else
                model->upmix(p)->setLmsRate(value(0, 1));
            break;
        default:
            model->setProfile(p);
            break;
        }
    }

    std::set<int> everMapped;
};

int runsFromEnvironment(int fallback)
{
    const char *text = std::getenv("TONVALE_HANDOVER_RUNS");
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Random edits at a user's pace and in bursts, on six speakers and four
// presets: once the connection is idle, the device holds what the model
// holds, field by field.
TEST_F(HandoverTest, RandomEditsEndWithTheDeviceHoldingTheModel)
{
    connectSixSpeakers();
    const int runs = runsFromEnvironment(4);
    std::mt19937 rng(84);
    int differentRuns = 0;
    for (int run = 0; run < 2 * runs; ++run) {
        const bool burst = run % 2 == 1;
        SCOPED_TRACE(std::string(burst ? "burst" : "human pace") + " run " + std::to_string(run));
        const int edits = std::uniform_int_distribution<int>(burst ? 40 : 5, burst ? 150 : 15)(rng);
        for (int i = 0; i < edits; ++i) {
            randomEdit(rng);
            // A user's pace: the event loop runs between the edits, as the
            // worker's conversions need.
            if (!burst)
                QTest::qWait(std::uniform_int_distribution<int>(30, 150)(rng));
        }
        waitIdle();
        const std::vector<std::string> found = differences();
        if (!found.empty()) {
            ++differentRuns;
            std::ostringstream all;
            for (const std::string &line : found)
                all << line << "; ";
            ADD_FAILURE() << "the device differs from the model: " << all.str();
        }
    }
    RecordProperty("runsWithDifferences", differentRuns);
}

// A device channel with its filter off and no corners (all four 0): the
// model keeps its own corners, and a filter the user turns on there reaches
// the device with them, on each preset, also after writes that did not
// touch the crossover.
TEST_F(HandoverTest, AFilterTurnedOnWhereTheDeviceHeldNoCornersCarriesTheModels)
{
    VnpDspSettings block = *sim->dspSettings();
    for (int p = 0; p < DspModel::ProfileCount; ++p) {
        VnpDspChannel &channel = block.channels[0][p];
        channel.filterType = SpeakerModel::NoFilter;
        channel.loP = channel.hiP = 0;
        channel.loPSlope = channel.hiPSlope = 0;
    }
    sim->setDspSettings(block);
    connectSixSpeakers();
    const struct
    {
        const char *name;
        SpeakerModel::FilterType type;
    } rows[] = {
        {"high pass", SpeakerModel::HighPass},
        {"low pass", SpeakerModel::LowPass},
        {"band pass", SpeakerModel::BandPass},
    };
    for (int p = 0; p < int(std::size(rows)); ++p) {
        SCOPED_TRACE(rows[p].name);
        SpeakerModel *speaker = model->speaker(Speakers[0], p);
        ASSERT_EQ(speaker->filterType(), SpeakerModel::NoFilter);
        ASSERT_NE(speaker->loP(), 0);
        // A write of the same output that leaves the crossover alone first.
        speaker->setGainDb(-2.0 - p);
        waitIdle();
        ASSERT_TRUE(speaker->setFilterType(rows[p].type));
        waitIdle();
        const std::unique_ptr<VnpDspSettings> held = sim->dspSettings();
        const VnpDspChannel &device = held->channels[0][p];
        EXPECT_EQ(device.filterType, rows[p].type);
        EXPECT_EQ(device.loP, speaker->loP());
        EXPECT_EQ(device.hiP, speaker->hiP());
        EXPECT_EQ(device.loPSlope, speaker->loPSlope());
        EXPECT_EQ(device.hiPSlope, speaker->hiPSlope());
        EXPECT_TRUE(differences().empty()) << differences().front();
    }
}

// Edits that land while the worker is in the middle of its step (a write
// under way, the next conversion asked for) are on the device once it is
// idle: a woofer's gain, an input gain and a speaker moved from output 6 to
// output 7, whose old output goes back to its reset state.
TEST_F(HandoverTest, EditsDuringAWriteAllReachTheDevice)
{
    connectSixSpeakers();
    // Each reply comes late: the write below stays under way while the
    // edits land.
    sim->setReplyDelay(30ms);
    states->clear();
    model->speaker(DspModel::FrontLeftTweeter, 0)->setGainDb(-9.0);
    ASSERT_TRUE(waitForStateSeen(AbstractVnpConnect::Synchronizing));
    model->speaker(DspModel::FrontLeftWoofer, 0)->setGainDb(-6.5);
    model->setInputGain(2, -7.0, 0);
    ASSERT_TRUE(model->mapSpeaker(DspModel::RearRightFullrange, 6, true));
    everMapped.insert(6);
    waitIdle();
    sim->setReplyDelay(0ms);

    const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
    VnpDspModelConverter codes(device.get());
    EXPECT_EQ(device->channels[0][0].gain, codes.encodeGain(-6.5));
    EXPECT_EQ(device->inputGain[2][0], codes.encodeGain(-7.0));
    EXPECT_EQ(device->channelSpeaker[6], DspModel::speakerTypeToByte(DspModel::RearRightFullrange));
    EXPECT_NE(device->channelSpeaker[5], DspModel::speakerTypeToByte(DspModel::RearRightFullrange));
    const std::vector<std::string> found = differences();
    EXPECT_TRUE(found.empty()) << found.front();
}

// An input gain edited on preset 1 and a preset switch that follows at once
// or a little later, with the worker idle and with it busy writing: preset
// 1 of the device holds the edit every time.
TEST_F(HandoverTest, AnInputGainReachesThePresetItWasEditedOn)
{
    connectSixSpeakers();
    const struct
    {
        const char *name;
        int switchAfterMs;
        bool busy;
    } rows[] = {
        {"switch at once, worker idle", 0, false},
        {"switch at once, worker busy", 0, true},
        {"switch after 100 ms, worker busy", 100, true},
    };
    double gain = -10.0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        model->setProfile(0);
        waitIdle();
        if (row.busy) {
            // A drag on another preset's speaker keeps the worker writing.
            for (int i = 0; i < 20; ++i)
                model->speaker(DspModel::FrontRightWoofer, 2)->setGainDb(-1.0 - i * 0.5);
        }
        gain -= 1.5;
        model->setInputGain(3, gain, 0);
        bool switched = false;
        QTimer::singleShot(row.switchAfterMs, model, [&] {
            model->setProfile(1);
            switched = true;
        });
        WAIT_TRUE(switched);
        waitIdle();
        const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
        EXPECT_EQ(device->inputGain[3][0], VnpDspModelConverter(device.get()).encodeGain(gain));
        EXPECT_EQ(device->currentPreset, 1);
    }
}

// A write the device refuses goes once more; refused again, the user is
// told which parts did not reach the device, and they go with the next
// write that gets through.
TEST_F(HandoverTest, ARefusedWriteIsTriedOnceMoreThenToldAndKeptPending)
{
    connectSixSpeakers();
    prompts.prompts.clear();
    sim->clearLogs();
    sim->setCommandFault(vn::test::CmdDspSetChannel, vn::test::SimulatedDevice::Fault::ErrorReply);
    model->speaker(DspModel::FrontRightWoofer, 1)->setGainDb(-12.0);
    WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound);
    const QString text = prompts.messageTexts()[0];
    EXPECT_TRUE(text.contains("output gains, delays and options")) << text.toStdString();
    // Preset 2 among the presets named.
    EXPECT_TRUE(text.contains("2)")) << text.toStdString();
    waitIdle();
    // Tried twice, and not a third time without an edit.
    EXPECT_EQ(channelWrites(), 2);

    sim->setCommandFault(vn::test::CmdDspSetChannel, vn::test::SimulatedDevice::Fault::None);
    model->setName("After the refusal");
    waitIdle();
    const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
    EXPECT_EQ(std::string(device->name), "After the refusal");
    EXPECT_EQ(device->channels[1][1].gain, VnpDspModelConverter(device.get()).encodeGain(-12.0));
    EXPECT_EQ(prompts.messageTexts().size(), 1);
}

// However many edits come, the worker is idle within one write of the last.
TEST_F(HandoverTest, ABurstOfEditsEndsInOneWrite)
{
    connectSixSpeakers();
    sim->clearLogs();
    SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, 0);
    for (int i = 0; i < 10000; ++i)
        speaker->setGainDb(-0.01 * (i % 2000));
    waitIdle();
    EXPECT_LE(channelWrites(), 2);
    const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
    EXPECT_EQ(device->channels[0][0].gain, VnpDspModelConverter(device.get()).encodeGain(speaker->gainDb()));
}

// A link lost while an opened tune is on its way: the box says the tune did
// not reach the device whole, and a backup keeps it, though the open left
// it unmodified.
TEST_F(HandoverTest, AnOpenCutShortByALostLinkIsKeptAndTold)
{
    connectSixSpeakers();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("opened.rax");
    model->speaker(DspModel::FrontLeftWoofer, 3)->setGainDb(-4.0);
    ASSERT_TRUE(model->saveAs(path, false, 0));
    waitIdle();
    prompts.prompts.clear();
    // Slow replies keep the tune's write under way when the link goes.
    sim->setReplyDelay(50ms);
    states->clear();
    ASSERT_EQ(model->load(path, 0, true), 0);
    ASSERT_FALSE(model->isModified());
    ASSERT_TRUE(waitForStateSeen(AbstractVnpConnect::Synchronizing));
    connectedSpy->clear();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound);
    EXPECT_TRUE(prompts.messageTexts()[0].contains("before the opened tune reached it whole"))
        << prompts.messageTexts()[0].toStdString();
    const QStringList backups = QDir(home.backupFolder()).entryList({QStringLiteral("*.rax")}, QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(prompts.messageTexts()[0].contains(backups[0]));
    sim->setReplyDelay(0ms);
}

} // namespace

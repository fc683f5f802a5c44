#include "vndsp_test_support.h"

#include "base/gui_hand_over.h"
#include "model/config_file.h"
#include "model/headunit_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QDir>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsptest::VnDspBindings;
using vnluabind::widget::GuiExecutor;

using namespace std::chrono_literals;

namespace {

using ModelBinding = VnDspBindings;

TEST_F(ModelBinding, ValuesAsScriptsSeeThem)
{
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, -1);
    ASSERT_TRUE(tweeter);
    ASSERT_TRUE(runServing("s = m.getSpeakers()[1] s.gainDb = -3 h = m.headunitModel() h.bass = 200 "
                           "h.volume = -1 mm = m.masterModel() mm.gainDb = -3 s.filterDesign = 2")
                    .empty());
    EXPECT_EQ(tweeter->gainDb(), -3.0);
    EXPECT_EQ(model->headunit()->bass(), -56);
    EXPECT_EQ(model->headunit()->volume(), -1);
    EXPECT_EQ(model->master(-1)->gainDb(), -3.0);
    EXPECT_EQ(tweeter->filterDesign(), SpeakerModel::Bessel);
    EXPECT_EQ(printedOne("print(tostring(mm), h.bass, s.filterDesign)"), "MasterModel[-3,]\t-56\t2");

    // Out-of-range choices are stored as 0, the model's design 4 too.
    ASSERT_TRUE(runServing("s.filterType = 7 s.filterDesign = 4 s.mute = 1 s.passthrough = false").empty());
    EXPECT_EQ(tweeter->filterType(), SpeakerModel::NoFilter);
    EXPECT_EQ(tweeter->filterDesign(), SpeakerModel::Butterworth);
    EXPECT_TRUE(tweeter->mute());

    tweeter->setGainDb(-2.7);
    EXPECT_EQ(printedOne("print(s.gainDb, s.mute, s.id(), s.name())"),
              "-2\ttrue\tFrontLeftTweeter\tFront Left Tweeter");
    EXPECT_EQ(printedOne("print(tostring(s))"),
              "SpeakerModel[Front Left Tweeter,NoFilter," + std::to_string(tweeter->loP()) + "," +
                  std::to_string(tweeter->hiP()) + ",Muted," + std::to_string(tweeter->loPSlope()) + "," +
                  std::to_string(tweeter->hiPSlope()) + "]");
    EXPECT_EQ(printedOne("print(tostring(h))"), "HeadunitModel[-56,0,0,0,0,0,-1]");

    expectEachRaises({
        {"s.gainDb = 0/0", "number is not finite"},
        {"s.loP = 2^40", "value out of range"},
        {"s.hiPSlope = 'steep'", "number expected"},
        {"h.bass = 1/0", "number is not finite"},
        {"m.getSpeakers(-1/0)", "number is not finite"},
    });
    EXPECT_EQ(tweeter->gainDb(), -2.7);
}

// A crossover write that would take the sections the points go in raises
// why, and the speaker keeps its crossover.
TEST_F(ModelBinding, ARefusedCrossoverWriteRaisesWhy)
{
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, -1);
    ASSERT_TRUE(tweeter);
    tweeter->setFilter(SpeakerModel::LowPass, SpeakerModel::RBJ, 300, 0, 12, 12);
    ASSERT_EQ(tweeter->filterBiquadCount(), 1);
    auto *points = tweeter->equalizer();
    while (points->hasFreeSection())
        ASSERT_FALSE(points
                         ->addPoint(40 + 10 * points->count(), 3, 1, 1,
                                    vndsp::model::EqualizerPointModel::Peaking, false)
                         .expired());
    ASSERT_TRUE(runServing("s = m.getSpeakers()[1] s.loP = 250").empty());
    EXPECT_EQ(tweeter->loP(), 250);
    expectEachRaises({{"s.loPSlope = 48", "the crossover would take 4 sections, beyond the 1 sections"}});
    EXPECT_EQ(tweeter->loPSlope(), 12);
}

TEST_F(ModelBinding, SpeakersAndMapping)
{
    EXPECT_EQ(
        printedOne(
            "local all = m.getSpeakers() print(#all, all[1].id(), m.currentSpeakerType(), "
            "m.currentSpeaker().id(), m.channelMapping(), m.channelMapping(5), next(m.getMappedSpeakers()))"),
        "31\tFrontLeftTweeter\t1\tFrontLeftTweeter\t0\t0\tnil");
    ASSERT_TRUE(model->mapSpeaker(DspModel::FrontLeftWoofer, 5, true));
    EXPECT_EQ(
        printedOne("local mapped = m.getMappedSpeakers() local n = 0 for k in pairs(mapped) do n = n + 1 end "
                   "print(n, mapped[3].id(), m.channelMapping(5), m.enabledSpeakers())"),
        "1\tFrontLeftWoofer\t3\t4");

    // Without a speaker of the current type there is no object to give.
    model->setCurrentSpeakerType(DspModel::NoSpeaker);
    ASSERT_EQ(model->currentSpeaker(), nullptr);
    EXPECT_EQ(printedOne("print(m.currentSpeaker())"), "nil");

    ASSERT_TRUE(runServing("m.muteAllSpeakers()").empty());
    const std::vector<SpeakerModel *> speakers = model->speakers(-1);
    EXPECT_EQ(std::count_if(speakers.begin(), speakers.end(), [](SpeakerModel *s) { return s->mute(); }), 31);

    model->setName("Sedan");
    EXPECT_EQ(
        printedOne("print(m.name(), m.profile(), m.profileName() == m.profileName(0), m.reset(), m.name())"),
        "Sedan\t0\ttrue\t1\tUntitled");
    EXPECT_EQ(model->channelSpeaker(5), DspModel::NoSpeaker);
}

TEST_F(ModelBinding, LoadConfigurationChecksItsPath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string text = dir.filePath("x.txt").toStdString();
    std::ofstream(text) << "not a tune";
    const std::string tunes = TONVALE_TUNE_DIR;
    // Names a load would wait on for good, or read without an end.
    const std::string pipe = dir.filePath("pipe.rax").toStdString();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string zero = dir.filePath("zero.rax").toStdString();
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string folder = dir.filePath("folder.rax").toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    // Larger than any tune, one byte over and far over: one answer, the
    // model's own.
    const std::string over = dir.filePath("over.rax").toStdString();
    std::ofstream(over).close();
    std::filesystem::resize_file(over, std::uintmax_t(vndsp::model::MaxTuneFileSize) + 1);
    const std::string huge = dir.filePath("huge.rax").toStdString();
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, 26'000'000);
    model->setName("Kept");
    struct Case
    {
        std::string argument;
        const char *result;
    } cases[] = {
        {"'" + text + "'", "3"},
        {"''", "3"},
        {"'" + dir.filePath("a.rax").toStdString() + "'", "3"},
        {"'" + tunes + "/other_product.rax\\0x'", "3"},
        {"nil", "3"},
        {"'" + pipe + "'", "3"},
        {"'" + zero + "'", "3"},
        {"'" + folder + "'", "3"},
        {"'" + over + "'", "1"},
        {"'" + huge + "'", "1"},
    };
    // The code, the list of what was passed over and its count: none here.
    const auto loaded = [this](const std::string &argument) {
        return printedOne("local code, passed, count = m.loadConfiguration(" + argument +
                          ") print(code, type(passed), #passed, count)");
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(loaded(c.argument), std::string(c.result) + "\ttable\t0\t0");
    }
    EXPECT_EQ(model->name(), "Kept");

    // Only a connected device's product refuses another product's tune.
    model->setProduct(0x34);
    model->setDeviceOutputs(16);
    EXPECT_EQ(loaded("'" + tunes + "/other_product.rax'"), "5\ttable\t0\t0");
    // The hand-made tune has no inputs: the open resets them and says so.
    model->setDeviceOutputs(-1);
    model->setProduct(0);
    EXPECT_EQ(loaded("'" + tunes + "/other_product.rax'"), "0\ttable\t1\t1");
    EXPECT_EQ(model->name(), "Other product");
}

// A tune with values that do not read opens; the script learns what was
// passed over, one text per part, with its line, and how many parts in all
// when there are more than the list keeps: the masters, the channel, the
// gain and the inputs the file lacks.
TEST_F(ModelBinding, LoadConfigurationListsWhatItPassedOver)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string tune = dir.filePath("spoiled.rax").toStdString();
    std::string masters;
    for (int i = 0; i < vndsp::model::PassedOverShown + 5; ++i)
        masters += "        <master gain=\"x" + std::to_string(i) + "\"/>\n";
    std::ofstream(tune) << R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" name="Spoiled" profile="0">
    <outputs count="2">
        <map speaker="FrontLeftTweeter" channel="0"/>
        <map speaker="FrontRightTweeter" channel="64"/>
    </outputs>
    <profile id="0" name="Day">
        <master gain="-1.00"/>
        <speaker id="FrontLeftTweeter" gain="abc"/>
)" + masters + R"(    </profile>
</Project>
)";
    EXPECT_EQ(
        printedOne("local code, passed, count = m.loadConfiguration('" + tune +
                   "') local channel, gain = false, false "
                   "for _, line in ipairs(passed) do "
                   "channel = channel or line:match('^line 5:') ~= nil "
                   "gain = gain or (line:match('^line 9:') ~= nil and line:find('abc', 1, true) ~= nil) "
                   "end print(code, type(passed[1]), channel, gain, #passed, count)"),
        "0\tstring\ttrue\ttrue\t" + std::to_string(vndsp::model::PassedOverShown) + "\t" +
            std::to_string(vndsp::model::PassedOverShown + 8));
    EXPECT_EQ(model->name(), "Spoiled");
}

// Records the thread every gain change of the speaker runs on.
struct GainThreads
{
    explicit GainThreads(SpeakerModel *speaker)
    {
        QObject::connect(
            speaker, &SpeakerModel::gainDbChanged, speaker,
            [this] {
                std::lock_guard guard(mutex);
                threads.push_back(std::this_thread::get_id());
            },
            Qt::DirectConnection);
    }
    std::vector<std::thread::id> taken()
    {
        std::lock_guard guard(mutex);
        return std::exchange(threads, {});
    }
    std::mutex mutex;
    std::vector<std::thread::id> threads;
};

TEST_F(ModelBinding, TheModelIsChangedOnTheGuiThreadOnly)
{
    SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter, -1);
    GainThreads gains(tweeter);
    ASSERT_TRUE(runServing("s = m.getSpeakers()[1] s.gainDb = -3").empty());
    EXPECT_EQ(gains.taken(), std::vector<std::thread::id>{data.guiThread});

    // A script file runs on the GUI thread: the change is made inline.
    QTemporaryDir dir;
    const std::string file = dir.filePath("gain.lua").toStdString();
    std::ofstream(file) << "s.gainDb = -5\n";
    state->doFile(file);
    EXPECT_EQ(tweeter->gainDb(), -5.0);
    EXPECT_EQ(gains.taken(), std::vector<std::thread::id>{data.guiThread});

    // A GUI thread that serves nothing: the change is withdrawn, never made.
    GuiExecutor::setStartBound(100ms);
    state->doString("s.gainDb = -9");
    ASSERT_TRUE(waitBlocked([this] { return !data.errors.empty(); }));
    EXPECT_TRUE(errorContaining("timed out waiting for the GUI thread"));
    GuiExecutor::instance().serve();
    EXPECT_EQ(tweeter->gainDb(), -5.0);
    EXPECT_TRUE(gains.taken().empty());
}

TEST_F(ModelBinding, RestartEndsAWaitForTheGuiThread)
{
    ASSERT_TRUE(runServing("s = m.getSpeakers()[1]").empty());
    // The line's call to the GUI thread rings its bell once it is posted.
    vn::EventCount &bell = vn::GuiHandOver::instance().bell();
    const uint64_t seen = bell.count();
    state->doString("s.gainDb = -9");
    ASSERT_NE(bell.waitPast(seen, vn::EventCount::Clock::now() + 20s), seen);
    // The queued item never runs while this thread waits here: returning
    // at all proves the restart does not wait for it.
    state->restart();
}

} // namespace

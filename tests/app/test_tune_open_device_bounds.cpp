// A tune opened through the window against the simulated device holds no
// more than the device does: the device's presets and outputs, distances it
// can keep. Every field of every preset the device has ends as the file has
// it, no write is refused, and what the device cannot hold is listed.
#include "app/main_window.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "model/upmix_model.h"
#include "sim_dsp.h"
#include "widgets/action_combo_box.h"

#include "gtest_wait.h"
#include "sim_window_fixture.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QListView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;
using vndsp::model::UpmixModel;

namespace {

// Upper limit in milliseconds for each wait on the window or the simulated device. A wait ends as
// soon as its condition holds, so the full time passes only when a test is failing.
constexpr int Bound = 30000;

// The device's own encodings, written here apart from the converter's.
// Gains: 0 dB is 0xED00 from settings version 208 on, 512 steps a dB.
int gainCode(double db)
{
    // For example -1.5 dB is 768 steps below 0xED00, which gives 0xEA00. The input gains used here
    // run from -48 dB (0x8D00) to +9 dB (0xFF00), so their codes fit in 16 bits.
    return 0xED00 + int(std::lround(db * 512));
}

// A limit as a Q31 fraction of full scale, in single precision first.
int32_t limitCode(double dbfs)
{
    // The narrowing to float has to come before the scaling: scaling the double directly could
    // differ in the low bits, and the limit is compared for exact equality.
    const float gain = static_cast<float>(std::pow(10.0, dbfs / 20.0));
    // At 0 dBFS the gain is 1.0 and the product would be 2147483648, one more than an int32_t can
    // hold, so full scale and above becomes INT32_MAX.
    return gain >= 1.0f ? INT32_MAX : static_cast<int32_t>(std::llround(double(gain) * 2147483648.0));
}

// Takes a value to half precision and back, so that a wanted gain or Q is compared as the device
// can store it. Values such as 2.25 come back unchanged.
double half(double value)
{
    return vn::test::simHalfToDouble(vn::test::simHalfFromDouble(value));
}

// One mapped output of the tune, in one preset. Every value has at most two
// decimals and is exact in the device's precision, so the file carries it
// whole.
struct Output
{
    DspModel::SpeakerType speaker;
    // Zero-based output of the device. The gap between 2 and 5 leaves unmapped outputs in between,
    // which the comparison expects to carry no speaker.
    int channel;
};
// Speakers without a left/right partner: nothing links their crossovers.
const Output Outputs[] = {{DspModel::LeftSubWoofer, 0},
                          {DspModel::RightSubWoofer, 1},
                          {DspModel::CenterMidrange, 2},
                          {DspModel::CenterTweeter, 5}};

// What one mapped output holds in one preset. The same values are set in the model before saving
// and later expected in the device's block.
struct ChannelValues
{
    double gainDb;
    double delayMs;
    double limitDbfs;
    bool mute;
    bool invert;
    bool passThrough;
    bool individual;
    SpeakerModel::FilterType filterType;
    SpeakerModel::FilterDesign filterDesign;
    int loP;
    int hiP;
    int loPSlope;
    int hiPSlope;
    // Each entry is frequency in Hz, gain in dB, left Q and right Q, in the order that addPoints
    // and Comparison::points read them.
    std::vector<std::array<double, 4>> points;
};

// Derives the values from the preset p and from c, the index into Outputs and not the channel
// number: output 5 uses c = 3. The formulas mix p and c so that settings landing in the wrong
// preset or on the wrong output show up as differences.
ChannelValues channelValues(int p, int c)
{
    ChannelValues v;
    // Moves 1 dB per preset and 0.25 dB per output. Since c stays below 4, no two pairs of p and c
    // share a gain: p = 0, c = 3 gives -2.25 dB and p = 1, c = 0 gives -2.5 dB.
    v.gainDb = -1.5 - p - 0.25 * c;
    v.delayMs = 0.25 * (c + 1) + 0.05 * p;
    v.limitDbfs = -3.0 - p - c;
    // True for a single pair, the second output in the second preset, so a mute spread to other
    // outputs or presets is noticed.
    v.mute = p == 1 && c == 1;
    v.invert = (p + c) % 2 == 1;
    v.passThrough = c == 3 && p % 2 == 0;
    v.individual = c == 2;
    v.filterType = c < 2 ? SpeakerModel::HighPass : SpeakerModel::LowPass;
    v.filterDesign = static_cast<SpeakerModel::FilterDesign>((p + c) % 4);
    v.loP = 3000 + 100 * c + p;
    v.hiP = 80 + 10 * c + p;
    // The slopes cycle through 12, 24, 36 and 48, with the high pass one step ahead of the low
    // pass. For p = 3 and c = 3 they are 36 and 48, so swapped slopes never compare equal.
    v.loPSlope = 12 * (1 + (p + c) % 4);
    v.hiPSlope = 12 * (1 + (p + c + 1) % 4);
    for (int i = 0; i < 3; ++i)
        v.points.push_back({200.0 + 300 * i + 50 * c + 7 * p, 2.0 - i, 2.0 + 0.5 * i, 1.5 + 0.25 * p});
    return v;
}

// The values of a preset that belong to no single output. The distances are in whatever unit the
// model uses when the tune is saved.
struct PresetValues
{
    double masterGainDb;
    std::vector<std::array<double, 4>> masterPoints;
    double closest;
    double furthest;
    bool upmix;
    int algorithm;
    double lmsRate;
    double adpRate;
    double adpGamma;
};

// Needs p from 0 to 3. The algorithm then runs from 1 to 4, and upmix is on in presets 1 and 3.
PresetValues presetValues(int p)
{
    PresetValues v;
    v.masterGainDb = -2.5 - p;
    for (int i = 0; i < 2; ++i)
        v.masterPoints.push_back({1000.0 + 100 * p + 500 * i, -2.0 + i, 1.5 + 0.25 * p, 2.0});
    v.closest = 10.0 + p;
    v.furthest = 200.0 + 10 * p;
    v.upmix = p % 2 == 1;
    v.algorithm = 1 + p;
    v.lmsRate = 0.125 * (p + 1);
    v.adpRate = 0.5 * p;
    v.adpGamma = 0.25 * (p + 1);
    return v;
}

// Input k of preset p, within -48 .. +9 dB in half dB.
double inputGainDb(int k, int p)
{
    // The remainder is 0 to 114, hence the range. Input 1 of preset 0 gives 7 / 2.0 - 48 = -44.5
    // dB. As 7 and 115 share no factor, the 64 inputs of a preset all get different gains, and the
    // step of 13 gives an input a different gain in each preset.
    return ((k * 7 + p * 13) % 115) / 2.0 - 48.0;
}

// Adds the points to the list without clearing it first, so points already there would stay. It
// returns void because ASSERT_FALSE needs that; a failed assertion leaves this helper but not the
// calling test.
void addPoints(vndsp::model::EqualizerPointListModel *list, const std::vector<std::array<double, 4>> &points)
{
    for (const auto &point : points)
        ASSERT_FALSE(
            list->addPoint(point[0], point[1], point[2], point[3], EqualizerPointModel::Peaking, true)
                .expired());
}

// Fields of the device's block that differ from the tune, in the presets the
// device has; counts the fields it compared.
class Comparison
{
public:
    std::vector<std::string> differences;
    // Grows with each value checked, equal or not. With all points present a preset gives 189
    // fields, plus one for each unmapped output.
    int fields = 0;

    // Compares exactly, with no tolerance, so callers must first bring the wanted value to the
    // device's encoding and precision. Most integer fields are passed as int, since an 8-bit value
    // would be printed as a character.
    template <typename A, typename B> void check(const std::string &what, A is, B want)
    {
        ++fields;
        if (!(is == want)) {
            std::ostringstream text;
            text << what << ": " << is << ", tune " << want;
            differences.push_back(text.str());
        }
    }

    void points(const std::string &what, const VnpDspEqPoint *records, int count,
                const std::vector<std::array<double, 4>> &want)
    {
        check(what + " points", count, int(want.size()));
        // Stops at the shorter of the two lists, so a wrong count is reported once and neither
        // list is read past its end.
        for (size_t i = 0; i < want.size() && int(i) < count; ++i) {
            const std::string point = what + " point " + std::to_string(i);
            // The frequency is rounded to single precision, while the gain and both Qs are rounded
            // to half precision.
            check(point + " Hz", double(records[i].frequency), double(float(want[i][0])));
            check(point + " dB", double(records[i].magnitude), half(want[i][1]));
            check(point + " left Q", double(records[i].qLeft), half(want[i][2]));
            check(point + " right Q", double(records[i].qRight), half(want[i][3]));
        }
    }

    // The block's distances are in its own unit; the tune's in fileUnits.
    void distance(const std::string &what, int is, bool blockImperial, double want, int fileUnits)
    {
        // The block says for itself which unit it uses, so the tune's distance is converted to
        // that unit rather than assuming that both agree.
        const auto to = blockImperial ? TimeAlignModel::Imperial : TimeAlignModel::Metric;
        const double converted = TimeAlignModel::convertDistance(
            want, static_cast<TimeAlignModel::DistanceMeasurementSystem>(fileUnits), to);
        // The block counts hundredths of its unit: 200.0 with no conversion needed is expected as
        // 20000.
        check(what, is, int(std::lround(converted * 100)));
    }
};

// Lists every difference instead of stopping at the first. Only the first presets entries are
// looked at, so what the block holds in presets the device lacks does not matter.
Comparison compareWithTune(const VnpDspSettings &device, int presets, int currentPreset, int fileUnits)
{
    Comparison c;
    c.check("current preset", int(device.currentPreset), currentPreset);
    for (int p = 0; p < presets; ++p) {
        const std::string preset = "preset " + std::to_string(p);
        const PresetValues want = presetValues(p);
        c.check(preset + " master gain", int(device.presets[p].masterGain), gainCode(want.masterGainDb));
        c.points(preset + " master", device.presets[p].masterPoints, device.presets[p].masterPointCount,
                 want.masterPoints);

        const VnpDspTimeAlign &ta = device.timeAlign[p];
        c.distance(preset + " closest", ta.distanceClosest, ta.imperial != 0, want.closest, fileUnits);
        c.distance(preset + " furthest", ta.distanceFurthest, ta.imperial != 0, want.furthest, fileUnits);

        const VnpDspUpmix &u = device.upmix[p];
        c.check(preset + " upmix", int(u.enabled != 0), int(want.upmix));
        c.check(preset + " upmix algorithm", int(u.algorithm), want.algorithm);
        c.check(preset + " LMS rate", u.lmsRate, float(want.lmsRate));
        c.check(preset + " ADP rate", u.adpRate, float(want.adpRate));
        c.check(preset + " ADP gamma", u.adpGamma, float(want.adpGamma));

        // Inputs are numbered from 1 here, as in the model's setInputGain, so index 0 of the
        // block's array is left out.
        for (int k = 1; k <= 64; ++k)
            c.check(preset + " input gain " + std::to_string(k), int(device.inputGain[k][p]),
                    gainCode(inputGainDb(k, p)));

        // Walks all the device's outputs and not just the mapped ones, so a speaker placed on an
        // output the tune leaves free is reported too.
        for (int channel = 0; channel < device.channelCount; ++channel) {
            const std::string where = preset + " channel " + std::to_string(channel);
            const VnpDspChannel &is = device.channels[channel][p];
            int index = -1;
            for (int o = 0; o < int(std::size(Outputs)); ++o)
                if (Outputs[o].channel == channel)
                    index = o;
            if (index < 0) {
                // Speaker 0 means that nothing is mapped. The other settings of such an output are
                // not compared, as the tune says nothing about them.
                c.check(where + " speaker", int(device.channelSpeaker[channel]), 0);
                continue;
            }
            const ChannelValues v = channelValues(p, index);
            c.check(where + " speaker", int(device.channelSpeaker[channel]), int(Outputs[index].speaker));
            c.check(where + " gain", int(is.gain), gainCode(v.gainDb));
            // The block holds the delay in thousandths of a millisecond. Rounding matters because
            // a sum such as 0.25 + 0.05 need not be exact in binary; it must still give 300.
            c.check(where + " delay", int(is.delay), int(std::lround(v.delayMs * 1000)));
            c.check(where + " limit", is.limit, limitCode(v.limitDbfs));
            c.check(where + " mute", int(is.mute != 0), int(v.mute));
            // Three flags share channelOptions: bit 0 is pass-through, bit 2 individual and bit 3
            // inverted phase. For p = 0 and c = 3, bits 0 and 3 are set and bit 2 is clear.
            c.check(where + " invert", int((is.channelOptions >> 3) & 1), int(v.invert));
            c.check(where + " pass-through", int(is.channelOptions & 1), int(v.passThrough));
            c.check(where + " individual", int((is.channelOptions >> 2) & 1), int(v.individual));
            c.check(where + " filter", int(is.filterType), int(v.filterType));
            c.check(where + " design", int(is.filterDesign), int(v.filterDesign));
            c.check(where + " low pass", int(is.loP), v.loP);
            c.check(where + " high pass", int(is.hiP), v.hiP);
            c.check(where + " low pass slope", int(is.loPSlope), v.loPSlope);
            c.check(where + " high pass slope", int(is.hiPSlope), v.hiPSlope);
            c.points(where, is.points, is.pointCount, v.points);
        }
    }
    return c;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// Counts the device's refusals of the host's DSP writes.
struct RefusalCount
{
    // Shared with the hook, which keeps its own reference: the counter stays valid even if the
    // device outlives this object. It is atomic so that it can be read while the hook is counting.
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);

    void watch(vn::test::SimulatedDevice *sim) const
    {
        sim->setDspReplyHook([count = count](const vn::test::SimMdiFrame &request,
                                             std::vector<vn::test::SimMdiFrame> &replies) {
            // Lets through the commands from CmdDspSetChannel to CmdDspSetBiquads except the head
            // unit read, and CmdDspPresets, which lies outside that range. Refusals of other
            // requests are not counted.
            if (request.command < vn::test::CmdDspSetChannel ||
                request.command == vn::test::CmdDspGetHeadunit ||
                (request.command > vn::test::CmdDspSetBiquads && request.command != vn::test::CmdDspPresets))
                return;
            // The replies are only inspected and not changed, so watching does not alter what the
            // host receives.
            for (const vn::test::SimMdiFrame &reply : replies)
                if (reply.command == 0xFFF)
                    ++*count;
        });
    }
};

class TuneOpenOnDevice : public apptest::SimWindowTest, public ::testing::WithParamInterface<int>
{
protected:
    // The preset selector's entries the user can choose.
    static std::vector<int> offeredPresets(const ActionComboBox *box)
    {
        std::vector<int> offered;
        // Hidden rows are known to the list view and not to the combo box, so both the model's
        // flags and the view are asked. With another kind of view the result would be empty.
        const auto *list = qobject_cast<const QListView *>(box->view());
        for (int i = 0; i < box->count(); ++i) {
            const bool enabled = box->model()->flags(box->model()->index(i, 0)) & Qt::ItemIsEnabled;
            if (enabled && list && !list->isRowHidden(i))
                offered.push_back(i);
        }
        return offered;
    }
};

// A tune saved after changing every value the file carries, in all four
// presets, opened on a device of 1 to 4 presets: the device's presets end as
// the file has them, the presets it lacks are listed, no write is refused,
// and the preset selector offers the device's presets only.
TEST_P(TuneOpenOnDevice, EveryFieldOfTheDevicesPresetsIsTheFiles)
{
    const int presets = GetParam();
    // The last preset the device has, so for more than one preset the selection must move off
    // preset 0 to pass.
    const int currentPreset = presets - 1;

    vn::test::SimulatedDevice *sim = prepareDevice(0x2019, "TV002019");
    {
        // A device tune the file's matches nowhere.
        VnpDspSettings held = *sim->dspSettings();
        // held is a copy of the block, so these changes reach the device only through
        // setDspSettings below.
        held.presetCount = static_cast<uint8_t>(presets);
        // Fills all the presets of the block, including those above presetCount. The channel gains
        // start at 0x0800, far below the tune's codes near 0xE000 and above.
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            held.presets[p].masterGain = static_cast<uint16_t>(0xE000 + 0x100 * p);
            held.timeAlign[p].distanceFurthest = static_cast<uint16_t>(40000 + p);
            held.upmix[p].lmsRate = 3.0f;
            for (int k = 1; k <= 64; ++k)
                held.inputGain[k][p] = 0xE000;
            for (int c = 0; c < held.channelCount; ++c)
                held.channels[c][p].gain = static_cast<uint16_t>(0x0800 + 0x100 * p + c);
        }
        sim->setDspSettings(held);
    }

    // The tune, made and saved offline as the window would.
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("every.rax"));
    int fileUnits = TimeAlignModel::Imperial;
    {
        DspModel *model = DspModel::instance();
        model->setProduct(0x2019);
        // At 208 or later, so the gain encoding that gainCode assumes applies.
        model->setVersion(215);
        // The mapping comes before the profiles are filled, because the loop below needs a speaker
        // object for each output in every profile.
        for (const Output &output : Outputs)
            ASSERT_TRUE(model->mapSpeaker(output.speaker, output.channel, true));
        for (int p = 0; p < DspModel::ProfileCount; ++p) {
            const PresetValues v = presetValues(p);
            model->master(p)->setGainDb(v.masterGainDb);
            addPoints(model->master(p)->equalizer(), v.masterPoints);
            TimeAlignModel *timeAlign = model->timeAlign(p);
            // Remembers the unit in which the distances are entered, so the comparison can convert
            // from it later, when opening the file may have changed the model.
            fileUnits = timeAlign->distanceMeasurementSystem();
            timeAlign->setDistanceClosest(v.closest);
            timeAlign->setDistanceFurthest(v.furthest);
            UpmixModel *upmix = model->upmix(p);
            upmix->setEnabled(v.upmix);
            upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(v.algorithm));
            upmix->setLmsRate(v.lmsRate);
            upmix->setAdpRate(v.adpRate);
            upmix->setAdpGamma(v.adpGamma);
            for (int k = 1; k <= 64; ++k)
                model->setInputGain(k, inputGainDb(k, p), p);
            for (int o = 0; o < int(std::size(Outputs)); ++o) {
                SpeakerModel *speaker = model->speaker(Outputs[o].speaker, p);
                ASSERT_NE(speaker, nullptr);
                const ChannelValues c = channelValues(p, o);
                speaker->setGainDb(c.gainDb);
                speaker->setTimeAlignDelay(c.delayMs);
                speaker->setTimeAlignIndividual(c.individual);
                speaker->setLimitDbfs(c.limitDbfs);
                speaker->setMute(c.mute);
                speaker->setInvertPhase(c.invert);
                speaker->setDirectPassThrough(c.passThrough);
                speaker->setFilter(c.filterType, c.filterDesign, c.loP, c.hiP, c.loPSlope, c.hiPSlope);
                // Clears the points the speaker's equalizer may already have, so the saved list
                // has exactly the three added next.
                speaker->equalizer()->reset(true);
                addPoints(speaker->equalizer(), c.points);
            }
        }
        model->setProfile(currentPreset);
        // Waits for the model's background generator before saving. The deadline passed is the
        // present moment, so each call only asks, and qWaitFor keeps events running in between.
        ASSERT_TRUE(QTest::qWaitFor(
            [model] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, Bound));
        ASSERT_TRUE(model->saveAs(file, false, 0));
        model->setModified(false);
    }

    open(true);
    WAIT_TRUE_FOR(ui->deviceButton->text() == QStringLiteral("Connected  "), Bound);
    // Shows that the device differs from the tune beforehand; without this, the match found later
    // would prove nothing about opening the file.
    EXPECT_FALSE(compareWithTune(*sim->dspSettings(), presets, currentPreset, fileUnits).differences.empty());
    RefusalCount refusals;
    // Starts after the connection is made, so only replies from here on are counted.
    refusals.watch(sim);

    prompts.fileAnswers = {file};
    // Answers are queued before the trigger, because the prompts come up while the action runs.
    // The second one is needed only when something is listed.
    prompts.messageAnswers = {QMessageBox::Yes, QMessageBox::Ok};
    ui->actionOpen->trigger();
    // The presets the device lacks are listed, the others opened whole.
    const QString texts = prompts.messageTexts().join('|');
    // With fewer than four presets a third prompt carries the list. Profile ids start at 0, so on
    // a device of two presets the first one lacking is id 2, which equals presets. The quotes
    // appear as entities in the message text.
    if (presets < DspModel::ProfileCount) {
        ASSERT_EQ(prompts.prompts.size(), 3u) << texts.toStdString();
        EXPECT_TRUE(texts.contains(QStringLiteral("profile id &quot;%1&quot;").arg(presets)))
            << texts.toStdString();
    } else {
        ASSERT_EQ(prompts.prompts.size(), 2u) << "nothing passed over: " << texts.toStdString();
    }
    EXPECT_EQ(DspModel::instance()->profileMax(), presets);

    // Kept outside the wait so that, after a timeout, the message can name the fields that still
    // differed at the last look.
    Comparison last;
    const bool arrived = QTest::qWaitFor(
        [&] {
            last = compareWithTune(*sim->dspSettings(), presets, currentPreset, fileUnits);
            return last.differences.empty();
        },
        Bound);
    EXPECT_TRUE(arrived) << "not on the device:\n" << joined(last.differences);
    std::cout << "[ fields   ] " << presets << " presets: " << last.fields << " fields compared, "
              << last.differences.size() << " different, " << refusals.count->load() << " writes refused"
              << std::endl;
    // Checked after the block has arrived, so that it covers the writes that brought it there.
    EXPECT_EQ(refusals.count->load(), 0);

    auto *selector = window->findChild<ActionComboBox *>(QStringLiteral("presetComboBox"));
    ASSERT_NE(selector, nullptr);
    std::vector<int> want;
    for (int p = 0; p < presets; ++p)
        want.push_back(p);
    // Waits rather than checking once, since the selector may follow the device's state a little
    // later.
    WAIT_EQ(offeredPresets(selector), want);
    EXPECT_EQ(selector->currentIndex(), currentPreset);
}

INSTANTIATE_TEST_SUITE_P(DevicePresets, TuneOpenOnDevice, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "Presets";
                         });

// A tune with what the 18-output device cannot hold: opened, it lists the
// item, and the device holds what the window shows.
class TuneBeyondTheDevice : public apptest::SimWindowTest
{
protected:
    // Must run before the window is opened, so that the connection already finds the 18 outputs
    // and the identity.
    vn::test::SimulatedDevice *prepareEighteenOutputs()
    {
        vn::test::SimulatedDevice *sim = library->device();
        sim->setIdentity(vn::test::identityOf(0x5000, "TV005000", "Tonvale DSP"));
        VnpDspSettings block = *sim->dspSettings();
        block.version = 215;
        block.channelCount = 18;
        sim->setDspSettings(block);
        return sim;
    }
};

// A tune's "Project" and the mapping of the woofers to outputs 0 and 1, then
// the extra map and one profile with these speakers' settings and this time
// alignment.
QByteArray tuneText(const char *extraMap, const char *timeAlign)
{
    // Pastes both arguments in as raw XML without escaping, so they must be complete elements. The
    // leading QByteArray makes the additions join text rather than pointers.
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" product="5000" name="Bounds" profile="0">
    <outputs count="3">
        <map speaker="FrontLeftWoofer" channel="0"/>
        <map speaker="FrontRightWoofer" channel="1"/>
        )") +
           extraMap +
           R"(
        <enable speaker="FrontLeftWoofer" value="1"/>
        <enable speaker="FrontRightWoofer" value="1"/>
        <enable speaker="CenterMidrange" value="1"/>
    </outputs>
    <profile id="0" name="">
        <master gain="0"/>
        <speaker id="FrontLeftWoofer" gain="-2.00" timealign="1.50" timealign_ind="0"/>
        <speaker id="FrontRightWoofer" gain="-3.00" timealign="0.50" timealign_ind="0"/>
        <speaker id="CenterMidrange" gain="-4.00" timealign="0.25" timealign_ind="0"/>
        )" +
           timeAlign + R"(
    </profile>
</Project>
)";
}

TEST_F(TuneBeyondTheDevice, OpensWithTheItemListedAndTheDeviceHoldsWhatTheWindowShows)
{
    struct Case
    {
        const char *name;
        QByteArray tune;
        // Part of the message expected for the item passed over, with quotes written as entities.
        QString listed;
    };
    // The speaker of output 20 comes last: the page is looked at after it.
    const Case cases[] = {
        {"a distance of 686 cm",
         tuneText(R"(<map speaker="CenterMidrange" channel="2"/>)",
                  R"(<timealign units="0" distanceclosest="10.00" distancefurthest="686.00"/>)"),
         QStringLiteral("timealign distancefurthest &quot;686.00&quot;")},
        {"a speaker on output 20",
         tuneText(R"(<map speaker="CenterMidrange" channel="20"/>)",
                  R"(<timealign units="0" distanceclosest="10.00" distancefurthest="100.00"/>)"),
         QStringLiteral("map channel &quot;20&quot;")},
    };

    vn::test::SimulatedDevice *sim = prepareEighteenOutputs();
    open(true);
    WAIT_TRUE_FOR(ui->deviceButton->text() == QStringLiteral("Connected  "), Bound);
    DspModel *model = DspModel::instance();
    ASSERT_EQ(model->outputCount(), 18);
    QTemporaryDir folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = folder.filePath(QStringLiteral("bounds.rax"));
        {
            // The same file is rewritten for each case. The stream closes at the end of this
            // block, so the whole text is on disk before the window reads it.
            std::ofstream out(file.toStdString(), std::ios::trunc);
            out << c.tune.constData();
        }
        // Clears the prompts of the previous case; otherwise the exact count and the index of the
        // list's message would be off.
        prompts.prompts.clear();
        prompts.fileAnswers = {file};
        prompts.messageAnswers = {QMessageBox::Yes, QMessageBox::Ok};
        ui->actionOpen->trigger();
        ASSERT_EQ(prompts.prompts.size(), 3u);
        EXPECT_TRUE(prompts.prompts[2].message.text.contains(c.listed))
            << prompts.prompts[2].message.text.toStdString();

        // The window's mapping and time alignment, as the device must hold them.
        const TimeAlignModel *timeAlign = model->timeAlign(0);
        const bool imperial = timeAlign->distanceMeasurementSystem() == TimeAlignModel::Imperial;
        // The window itself must also have stayed within its limit, or the comparison with the
        // device would be against a distance that cannot be held.
        EXPECT_LE(timeAlign->distanceFurthest(), timeAlign->maxDistance());
        // Compares the device with the model and not with the file, since the two cases
        // deliberately contain something that cannot arrive. Each call takes a fresh copy of the
        // block and leaves in why the reason for the latest mismatch.
        const auto held = [&](std::string *why) {
            const std::unique_ptr<VnpDspSettings> device = sim->dspSettings();
            for (int channel = 0; channel < device->channelCount; ++channel) {
                if (device->channelSpeaker[channel] != model->channelSpeaker(channel)) {
                    *why = "output " + std::to_string(channel) + " speaker " +
                           std::to_string(device->channelSpeaker[channel]);
                    return false;
                }
                // An output without a speaker has no delay to compare. For the left woofer 1.50 ms
                // is expected as 1500.
                if (const SpeakerModel *speaker = model->speaker(model->channelSpeaker(channel), 0);
                    speaker &&
                    device->channels[channel][0].delay != std::lround(speaker->timeAlignDelay() * 1000)) {
                    *why = "output " + std::to_string(channel) + " delay";
                    return false;
                }
            }
            // The distances go into why before they are compared, so a timeout shows what the
            // device held.
            const VnpDspTimeAlign &ta = device->timeAlign[0];
            *why = "time alignment " + std::to_string(ta.distanceClosest) + " " +
                   std::to_string(ta.distanceFurthest);
            return (ta.imperial != 0) == imperial &&
                   ta.distanceClosest == std::lround(timeAlign->distanceClosest() * 100) &&
                   ta.distanceFurthest == std::lround(timeAlign->distanceFurthest() * 100);
        };
        std::string why;
        EXPECT_TRUE(QTest::qWaitFor([&] { return held(&why); }, Bound)) << why;
    }

    // The speaker of output 20 is on no output of the page's Output Mapping
    // box either, which offers the device's 18 outputs and no more.
    EXPECT_EQ(model->speakerChannel(DspModel::CenterMidrange), -1);
    ui->configButton->click();
    model->setCurrentSpeakerType(DspModel::CenterMidrange);
    QComboBox *box = nullptr;
    // Several boxes can have this name, so the visible one is taken. It is searched for again on
    // every poll because the page may not be shown at once.
    const auto shownBox = [&] {
        for (QComboBox *candidate : window->findChildren<QComboBox *>(QStringLiteral("outputMapComboBox")))
            if (candidate->isVisible())
                box = candidate;
        return box != nullptr;
    };
    WAIT_TRUE_FOR(shownBox(), Bound);
    // One entry for each of the 18 outputs plus the first, which stands for no output and is the
    // one selected for the unmapped speaker.
    WAIT_EQ(box->count(), 19);
    EXPECT_EQ(box->currentIndex(), 0);
}

} // namespace

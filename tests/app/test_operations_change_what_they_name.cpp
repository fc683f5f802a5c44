// Each operation of the window against the simulated device changes on the
// device exactly what it names. The device's whole settings block is read
// before and after each operation: every field the operation does not name
// is unchanged in every preset, what it names is what the operation says,
// and the device holds what the window shows.
#include "connect/abstract_connect_p.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "widgets/qswitch.h"

#include "combo_list_choice.h"
#include "gtest_wait.h"
#include "sim_window_fixture.h"
#include "wheel_events.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFloat16>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;
using vndsp::model::VnpDspModelConverter;

namespace {

// Milliseconds, the unit QTest::qWaitFor counts in. A wait ends as soon as its condition holds, so
// only a failing one takes this long.
constexpr int Bound = 30000;

// The device's code for a gain: 0xED00 is 0 dB and each dB is 512 steps, so -3 dB gives 0xED00 -
// 1536 = 0xE700. The cast wraps outside 16 bits, which keeps the usable range between -118.5 dB
// and just under 9.5 dB.
constexpr uint16_t rawDb(double db)
{
    return uint16_t(0xED00 + int(db * 512));
}

// Both indexes are zero-based and are printed from one; a negative index leaves its part out.
// name("gain", 2, 0) gives "output 3 preset 1 gain". The patterns of the operations are matched
// against this text, so its wording, order and spaces must agree with them.
std::string name(const char *what, int output = -1, int preset = -1)
{
    std::ostringstream text;
    if (output >= 0)
        text << "output " << output + 1 << ' ';
    if (preset >= 0)
        text << "preset " << preset + 1 << ' ';
    text << what;
    return text.str();
}

// Only the points in use count: what lies in the array past pointCount may differ. The values are
// compared exactly, since both sides are blocks in the device's own format.
bool samePoints(const VnpDspChannel &a, const VnpDspChannel &b)
{
    if (a.pointCount != b.pointCount)
        return false;
    // The second bound keeps the read inside the array should a count be larger than it.
    for (int i = 0; i < a.pointCount && i < VNP_DSP_MAX_POINTS; ++i) {
        const VnpDspEqPoint &p = a.points[i];
        const VnpDspEqPoint &q = b.points[i];
        if (p.frequency != q.frequency || p.magnitude != q.magnitude || p.qLeft != q.qLeft ||
            p.qRight != q.qRight || p.type != q.type)
            return false;
    }
    return true;
}

// The connection's writer, to know when it has nothing left to write.
struct WriterPeek : vndsp::connect::FtdiConnect
{
    // The pointer to member is formed inside a derived class, which gives access to d_ptr. Its
    // type names the class that declares the member, so it applies to a plain AbstractConnect
    // without a cast.
    static vndsp::connect::AbstractConnectPrivate *of(vndsp::connect::AbstractConnect *connection)
    {
        return connection->*(&WriterPeek::d_ptr);
    }
};
vndsp::connect::AbstractConnectPrivate *writerOf(vndsp::connect::AbstractConnect *connection)
{
    return WriterPeek::of(connection);
}

// The device holds a point's frequency as a float and its level and slopes
// as halves: the model's point is what the device holds once rounded so.
bool samePointsAsModel(const VnpDspChannel &device, const SpeakerModel &speaker)
{
    const auto &points = speaker.equalizer()->points();
    if (size_t(device.pointCount) != points.size())
        return false;
    // Both sides go through the same rounding, so a level that a half cannot hold still compares
    // equal. Halves between 4 and 8 are 1/256 apart: -6.1 becomes -6.1015625 on either side.
    const auto half = [](double v) { return float(qfloat16(float(v))); };
    for (size_t i = 0; i < points.size() && i < VNP_DSP_MAX_POINTS; ++i) {
        const auto *point = qobject_cast<const vndsp::model::EqualizerPointModel *>(points[i].get());
        // A point of another kind has no such fields to compare; it has still counted towards the
        // number of points above.
        if (!point)
            continue;
        const VnpDspEqPoint &held = device.points[i];
        if (float(held.frequency) != float(point->frequency()) ||
            half(held.magnitude) != half(point->magnitude()) || half(held.qLeft) != half(point->qLeft()) ||
            half(held.qRight) != half(point->qRight()) || held.type != uint8_t(point->pointType()))
            return false;
    }
    return true;
}

// What one output plays in one preset, as the user set it (the computed
// curve and sections are compared apart).
std::vector<std::string> channelDifferences(const VnpDspChannel &a, const VnpDspChannel &b, int c, int p)
{
    // The output and preset numbers only label the result. The two channels may belong to
    // different outputs, which is how speakerWent compares a speaker's settings before a move with
    // those at its new output.
    std::vector<std::string> out;
    const auto differ = [&](bool different, const char *what) {
        if (different)
            out.push_back(name(what, c, p));
    };
    differ(a.gain != b.gain, "gain");
    differ(a.mixOption != b.mixOption, "mix option");
    differ(a.delay != b.delay, "delay");
    differ(a.channelOptions != b.channelOptions, "options");
    differ(a.mute != b.mute, "mute");
    differ(a.testTone != b.testTone || a.testToneOption != b.testToneOption, "test tone");
    differ(a.limit != b.limit, "limit");
    differ(a.filterType != b.filterType || a.filterDesign != b.filterDesign || a.loP != b.loP ||
               a.hiP != b.hiP || a.loPSlope != b.loPSlope || a.hiPSlope != b.hiPSlope,
           "crossover");
    differ(a.links != b.links, "links");
    differ(!samePoints(a, b), "points");
    return out;
}

// Every field of the two blocks that differs, by name.
std::vector<std::string> blockDifferences(const VnpDspSettings &a, const VnpDspSettings &b)
{
    // The names returned here are what the test matches against an operation's patterns. The loop
    // runs over the first block's channel count, so both blocks must come from the same device.
    std::vector<std::string> out;
    const auto differ = [&](bool different, const std::string &what) {
        if (different)
            out.push_back(what);
    };
    // The comparison stops at the terminator, so leftover bytes behind a shorter name are no
    // difference.
    differ(std::strncmp(a.name, b.name, VNP_DSP_NAME_SIZE) != 0, "name");
    differ(a.currentPreset != b.currentPreset, "current preset");
    differ(a.options != b.options, "options word");
    differ(a.sourceSelect != b.sourceSelect, "source");
    differ(std::memcmp(&a.headunit, &b.headunit, sizeof a.headunit) != 0, "head unit");
    for (int c = 0; c < a.channelCount; ++c) {
        differ(a.channelSpeaker[c] != b.channelSpeaker[c], name("speaker", c));
        differ(a.channelMap[c] != b.channelMap[c], name("inputs", c));
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            const VnpDspChannel &x = a.channels[c][p];
            const VnpDspChannel &y = b.channels[c][p];
            for (std::string &d : channelDifferences(x, y, c, p))
                out.push_back(std::move(d));
            // The curve and the filter sections are compared byte for byte and under names of
            // their own, so that channelDifferences speaks only of what the user set.
            differ(std::memcmp(x.bins, y.bins, sizeof x.bins) != 0, name("curve", c, p));
            differ(x.biquadCount != y.biquadCount ||
                       std::memcmp(x.biquadA, y.biquadA, sizeof x.biquadA) != 0 ||
                       std::memcmp(x.biquadB, y.biquadB, sizeof x.biquadB) != 0,
                   name("sections", c, p));
        }
    }
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        // The input number is appended as it stands, from zero, while outputs and presets are
        // printed from one: k = 3 in the second preset reads "preset 2 input gain 3".
        for (int k = 0; k < VNP_DSP_MAX_INPUTS; ++k)
            differ(a.inputGain[k][p] != b.inputGain[k][p],
                   name("input gain", -1, p) + " " + std::to_string(k));
        differ(a.inputDelay[p] != b.inputDelay[p], name("mono delay", -1, p));
        const VnpDspPreset &x = a.presets[p];
        const VnpDspPreset &y = b.presets[p];
        differ(x.masterGain != y.masterGain || x.masterPointCount != y.masterPointCount ||
                   std::memcmp(x.masterBins, y.masterBins, sizeof x.masterBins) != 0,
               name("master", -1, p));
        differ(a.upmix[p].enabled != b.upmix[p].enabled || a.upmix[p].algorithm != b.upmix[p].algorithm ||
                   a.upmix[p].lmsRate != b.upmix[p].lmsRate,
               name("upmix", -1, p));
        differ(a.timeAlign[p].imperial != b.timeAlign[p].imperial, name("unit", -1, p));
        differ(a.timeAlign[p].distanceClosest != b.timeAlign[p].distanceClosest ||
                   a.timeAlign[p].distanceFurthest != b.timeAlign[p].distanceFurthest,
               name("distances", -1, p));
    }
    return out;
}

// No lines give an empty string. Comparing the result with "" therefore passes when nothing
// differs, and otherwise prints the whole list in the failure.
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// The outputs the test holds at the start (index: speaker, crossover type,
// corner, routing). The left and right woofer share a low pass at 300 Hz.
struct Held
{
    DspModel::SpeakerType speaker;
    // In the table 1 goes with a corner in loP and 2 with one in hiP; the unused corner is 0.
    uint8_t filterType;
    uint16_t hiP;
    uint16_t loP;
    // Written to the block's channelMap, and compared later with the model's inputMask.
    uint64_t inputs;
};
// The keys are zero-based outputs, so key 3 is "output 4" in the messages. Outputs 0 and 5 to 10
// stay free, which leaves the tweeter somewhere to move; output 4, next to it, is held by the
// other tweeter.
const std::map<int, Held> &heldOutputs()
{
    static const std::map<int, Held> outputs = {
        {1, {DspModel::FrontLeftWoofer, 1, 0, 300, 0x1}},
        {2, {DspModel::FrontRightWoofer, 1, 0, 300, 0x2}},
        {3, {DspModel::FrontLeftTweeter, 2, 4000, 0, 0x3}},
        {4, {DspModel::FrontRightTweeter, 2, 4500, 0, 0x2}},
        {11, {DspModel::LeftSubWoofer, 1, 0, 80, 0x1}},
    };
    return outputs;
}

class OperationsTest : public apptest::SimWindowTest
{
protected:
    // Prepares the simulated device before the window opens, so that the window reads these
    // settings when it connects. It returns once the model shows every speaker of heldOutputs on
    // its output, with the left tweeter's mapping box ready for input.
    void openWindow()
    {
        sim = prepareDevice(0x2019, "TV002019");
        VnpDspSettings block = *sim->dspSettings();
        // At least one preset, even if the block counts none, so that the loops over presets
        // always do some work.
        presets = std::max<int>(1, block.presetCount);
        // Clears what the prepared device had mapped: only the outputs of heldOutputs carry a
        // speaker afterwards.
        for (int c = 0; c < block.channelCount; ++c) {
            block.channelSpeaker[c] = 0;
            block.channelMap[c] = 0;
        }
        for (const auto &[c, held] : heldOutputs()) {
            block.channelSpeaker[c] = uint8_t(held.speaker);
            block.channelMap[c] = held.inputs;
            for (int p = 0; p < presets; ++p) {
                VnpDspChannel &channel = block.channels[c][p];
                // Within a preset each held output has its own gain, and within an output each
                // preset has its own, so settings that land in the wrong place show. Output index
                // 3 has -9 dB in the first preset and -21 dB in the second.
                channel.gain = rawDb(-3 * c - 12 * p);
                channel.channelOptions = 0x8;
                // The model holds the delay in units a thousand times larger: index 3 in the
                // second preset gets 310 here, which windowDifferences expects as 0.31 in the
                // model.
                channel.delay = uint16_t(100 * c + 10 * p);
                channel.filterType = held.filterType;
                channel.filterDesign = 0;
                channel.hiP = held.hiP;
                channel.loP = held.loP;
                channel.hiPSlope = channel.loPSlope = 24;
                channel.pointCount = 1;
                channel.points[0] = {1000.0 + 100 * c, -6.0 - p, 2.0, 2.0, 0};
            }
        }
        for (int p = 0; p < presets; ++p) {
            for (int k = 1; k <= 4; ++k)
                block.inputGain[k][p] = rawDb(-k - p);
            // Neighbouring presets use different units, so a unit written to the wrong preset
            // shows as a change.
            block.timeAlign[p].imperial = p % 2;
            // Distances that agree with the delays: a read keeps them.
            block.timeAlign[p].distanceFurthest = 5000;
        }
        // The block must be in the device before open, or the window would read the settings the
        // device was prepared with.
        sim->setDspSettings(block);
        open(true);
        WAIT_TRUE_FOR(ui->actionToolMuteAll->isEnabled(), Bound);
        model = DspModel::instance();
        for (const auto &[c, held] : heldOutputs())
            WAIT_TRUE_FOR(model->speakerChannel(held.speaker) == c, Bound);
        ui->configButton->click();
        showSpeaker(DspModel::FrontLeftTweeter);
    }

    // The configuration page on the speaker, its Output Mapping box shown
    // and focused.
    void showSpeaker(DspModel::SpeakerType type)
    {
        // An earlier operation may have left another page open, such as the time alignment page of
        // the unit switch.
        ui->configButton->click();
        model->setCurrentSpeakerType(type);
        const auto shown = [&] {
            // The box is looked up afresh at every poll, and only a visible one counts, so box
            // never keeps a pointer from an earlier look.
            box = nullptr;
            for (QComboBox *candidate :
                 window->findChildren<QComboBox *>(QStringLiteral("outputMapComboBox")))
                if (candidate->isVisible())
                    box = candidate;
            // Entry 0 is no mapping and output c is entry c + 1, which makes 13 entries for 12
            // outputs. A speaker without an output has channel -1 and so expects entry 0.
            return box && box->count() == 13 && box->currentIndex() == model->speakerChannel(type) + 1;
        };
        WAIT_TRUE_FOR(shown(), Bound);
        // The window is activated first because a widget gets the keyboard focus only in the
        // active window.
        window->activateWindow();
        box->setFocus(Qt::MouseFocusReason);
    }

    // Where the device differs from the window: mapping, routing, each
    // mapped output's settings in every preset, input gains, the preset
    // played and the distance unit of every preset.
    std::vector<std::string> windowDifferences(const VnpDspSettings &device) const
    {
        // The converter takes a pointer to a block it may change, so it gets a copy and the
        // caller's block stays const.
        VnpDspSettings copy = device;
        VnpDspModelConverter codes(&copy);
        std::vector<std::string> out;
        const auto differ = [&](bool different, const std::string &what) {
            if (different)
                out.push_back(what);
        };
        differ(device.currentPreset != model->profile(), "current preset");
        for (int c = 0; c < device.channelCount; ++c) {
            const DspModel::SpeakerType type = model->channelSpeaker(c);
            // Checked for unmapped outputs too, so a speaker that the device still holds after the
            // window dropped it is reported. The settings further down have a model only where a
            // speaker is mapped.
            differ(device.channelSpeaker[c] != DspModel::speakerTypeToByte(type), name("speaker", c));
            if (type == DspModel::NoSpeaker)
                continue;
            differ(device.channelMap[c] != model->inputMask(c), name("inputs", c));
            for (int p = 0; p < presets; ++p) {
                const SpeakerModel *s = model->speaker(type, p);
                const VnpDspChannel &b = device.channels[c][p];
                // Gains are compared as device codes: the model's dB value is encoded the way the
                // device holds it, so rounding to a step is no difference.
                differ(b.gain != codes.encodeGain(s->gainDb()), name("gain", c, p));
                differ((b.mute != 0) != s->mute(), name("mute", c, p));
                // Rounded, not cut off: a product such as 0.31 * 1000 may fall just below 310, and
                // a plain cast would then give 309.
                differ(b.delay != uint16_t(std::lround(s->timeAlignDelay() * 1000)), name("delay", c, p));
                differ(b.filterType != s->filterType() || b.loP != s->loP() || b.hiP != s->hiP() ||
                           b.loPSlope != s->loPSlope() || b.hiPSlope != s->hiPSlope(),
                       name("crossover", c, p));
                differ(!samePointsAsModel(b, *s), name("points", c, p));
            }
        }
        for (int p = 0; p < presets; ++p) {
            for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
                differ(device.inputGain[k][p] != codes.encodeGain(model->inputGain(k, p)),
                       name("input gain", -1, p) + " " + std::to_string(k));
            differ((device.timeAlign[p].imperial != 0) !=
                       (model->timeAlign(p)->distanceMeasurementSystem() == TimeAlignModel::Imperial),
                   name("unit", -1, p));
        }
        return out;
    }

    vn::test::SimulatedDevice *sim = nullptr;
    DspModel *model = nullptr;
    // The mapping box showSpeaker found last. It is null if no visible one was found.
    QComboBox *box = nullptr;
    int presets = 1;
};

// One operation of the table: what it does, the fields it names (patterns
// over the names of blockDifferences) and what it says of the named fields.
struct Operation
{
    // Names the row in the trace of a failure.
    std::string what;
    // Runs the operation and returns the patterns of the fields it names.
    std::function<std::vector<std::string>()> run;
    // Checks the named fields: before and after.
    std::function<void(const VnpDspSettings &, const VnpDspSettings &)> check;
};

// Matches every field of the given zero-based outputs: outputs({3, 2}) gives "output (4|3) .*".
// The space behind the group keeps output 1 from matching output 12. An index of -1 becomes 0,
// which is the number of no output.
std::string outputs(std::initializer_list<int> indexes)
{
    std::string alternatives;
    for (int c : indexes)
        alternatives += (alternatives.empty() ? "" : "|") + std::to_string(c + 1);
    return "output (" + alternatives + ") .*";
}

} // namespace

// The rows share one window and one device, and each starts from the state the row before it left.
// Their order matters: the right tweeter loses its output in one row, and from the preset switch
// on the second preset is the one played.
TEST_F(OperationsTest, EachOperationChangesOnTheDeviceWhatItNamesAndNothingElse)
{
    openWindow();
    // A fatal failure inside a helper returns only from that helper, so the test has to ask for
    // it.
    if (HasFatalFailure())
        return;
    QTemporaryDir files;
    ASSERT_TRUE(files.isValid());

    // The speaker's channel before an operation, and the expectation that
    // it went whole (routing and every preset) from one output to another.
    int from = -1;
    // Builds a check for later: type and withRouting are copied, while from is taken by reference
    // and read when the check runs, after the operation has set it.
    const auto speakerWent = [&](DspModel::SpeakerType type, bool withRouting) {
        return [this, type, withRouting, &from](const VnpDspSettings &before, const VnpDspSettings &after) {
            const int to = model->speakerChannel(type);
            ASSERT_GE(to, 0);
            EXPECT_EQ(after.channelSpeaker[to], DspModel::speakerTypeToByte(type));
            if (withRouting) {
                EXPECT_EQ(after.channelMap[to], before.channelMap[from]) << "its routing";
            }
            // The old output before is compared with the new output after, in every preset; the
            // names in the message are those of the new output.
            for (int p = 0; p < presets; ++p)
                EXPECT_EQ(joined(channelDifferences(before.channels[from][p], after.channels[to][p], to, p)),
                          "");
            // If the speaker stayed where it was, its output is still held and must not be
            // expected empty.
            if (to != from) {
                EXPECT_EQ(after.channelSpeaker[from], 0);
            }
        };
    };
    // Wraps a move of the left tweeter into a row's run function. The channel is noted before the
    // move and asked for again once pending events are handled, and both outputs are named because
    // one is left and the other taken.
    const auto step = [&](std::function<void()> move) {
        return [this, move, &from]() -> std::vector<std::string> {
            showSpeaker(DspModel::FrontLeftTweeter);
            from = model->speakerChannel(DspModel::FrontLeftTweeter);
            move();
            QCoreApplication::processEvents();
            return {outputs({from, model->speakerChannel(DspModel::FrontLeftTweeter)})};
        };
    };
    // The lambda captures this and not the box, so it uses the box that showSpeaker has found when
    // the row runs, not the one from when the table was built.
    const auto key = [&](Qt::Key k) { return step([this, k] { QTest::keyClick(box, k); }); };
    const auto wheel = [&](int notches) {
        return step([this, notches] { ASSERT_TRUE(turnWheel(box, notches)); });
    };
    const auto tweeterStepped = speakerWent(DspModel::FrontLeftTweeter, true);
    // For rows with nothing more to say of the named fields; the loop still checks that the device
    // agrees with the window and that nothing else changed.
    const auto unchecked = [](const VnpDspSettings &, const VnpDspSettings &) {};
    int copied = 1;

    const std::vector<Operation> operations = {
        {"Down", key(Qt::Key_Down), tweeterStepped},
        {"Up", key(Qt::Key_Up), tweeterStepped},
        {"End", key(Qt::Key_End), tweeterStepped},
        {"PageUp", key(Qt::Key_PageUp), tweeterStepped},
        {"Home", key(Qt::Key_Home), tweeterStepped},
        {"PageDown", key(Qt::Key_PageDown), tweeterStepped},
        {"typed C", key(Qt::Key_C), tweeterStepped},
        {"wheel down", wheel(-1), tweeterStepped},
        {"wheel up", wheel(1), tweeterStepped},
        {"list choice of a free output", step([this] { chooseFromList(box, 8); }),
         speakerWent(DspModel::FrontLeftTweeter, false)},
        {"list choice of a held output",
         step([this] { chooseFromList(box, model->speakerChannel(DspModel::FrontRightTweeter) + 1); }),
         [&](const VnpDspSettings &before, const VnpDspSettings &after) {
             // The tweeter takes the output's channel settings and routing over.
             const int to = model->speakerChannel(DspModel::FrontLeftTweeter);
             // Unlike a step to a free output, the routing compared here is the target output's
             // own. The gain tells whose settings are in place: in the first preset the left
             // tweeter started with -9 dB and the right one with -12 dB.
             EXPECT_EQ(after.channelMap[to], before.channelMap[to]);
             for (int p = 0; p < presets; ++p)
                 EXPECT_EQ(after.channels[to][p].gain, before.channels[to][p].gain);
             EXPECT_EQ(model->speakerChannel(DspModel::FrontRightTweeter), -1);
         }},
        {"No Mapping",
         [&]() -> std::vector<std::string> {
             // The output must be noted before the choice, because afterwards the speaker has
             // none. Entry 0 of the box is no mapping.
             showSpeaker(DspModel::FrontRightWoofer);
             from = model->speakerChannel(DspModel::FrontRightWoofer);
             chooseFromList(box, 0);
             return {outputs({from})};
         },
         [&](const VnpDspSettings &, const VnpDspSettings &after) {
             EXPECT_EQ(after.channelSpeaker[from], 0);
             // The left woofer shares the crossover with the right one and must keep its low pass
             // when its partner loses its output.
             EXPECT_EQ(model->speaker(DspModel::FrontLeftWoofer)->filterType(), SpeakerModel::LowPass);
         }},
        {"preset switch",
         [&]() -> std::vector<std::string> {
             ui->presetComboBox->setCurrentIndex(1);
             return {"current preset"};
         },
         [](const VnpDspSettings &, const VnpDspSettings &after) { EXPECT_EQ(after.currentPreset, 1); }},
        {"preset copy",
         [&]() -> std::vector<std::string> {
             // Copies the first preset over the last. With four presets the pattern is ".*preset 4
             // .*", which takes in both the fields of its outputs and those of the preset itself.
             copied = presets - 1;
             model->copyProfile(copied, 0);
             const std::string p = std::to_string(copied + 1);
             return {".*preset " + p + " .*"};
         },
         [&](const VnpDspSettings &, const VnpDspSettings &after) {
             for (int c : model->mappedChannels())
                 EXPECT_EQ(after.channels[c][copied].gain, after.channels[c][0].gain) << c;
         }},
        {"unit switch",
         [&]() -> std::vector<std::string> {
             ui->timeAlignButton->click();
             auto *metric = window->findChild<QSwitch *>(QStringLiteral("metricSwitch"));
             EXPECT_NE(metric, nullptr);
             if (metric)
                 metric->setChecked(!metric->isChecked());
             // Only the unit and the distances of the played preset are named, so a delay that
             // changed with the unit would fail the row.
             const std::string p = std::to_string(model->profile() + 1);
             return {"preset " + p + " (unit|distances)"};
         },
         unchecked},
        {"typed value beyond range",
         [&]() -> std::vector<std::string> {
             ui->configButton->click();
             QDoubleSpinBox *gain = nullptr;
             const bool shown = QTest::qWaitFor(
                 [&] {
                     gain = window->findChild<QDoubleSpinBox *>(QStringLiteral("inputGainDoubleSpinBox"));
                     return gain && gain->isVisible();
                 },
                 Bound);
             // An ASSERT cannot be used in a lambda that returns a value, so the failure is
             // recorded and the row ends with no field named.
             EXPECT_TRUE(shown) << "no input gain box";
             if (!shown)
                 return {};
             gain->setFocus(Qt::MouseFocusReason);
             // Selected so that the typed digits replace the old value; Return then commits it.
             gain->selectAll();
             QTest::keyClicks(gain, QStringLiteral("12"));
             QTest::keyClick(gain, Qt::Key_Return);
             QCoreApplication::processEvents();
             const std::string p = std::to_string(model->profile() + 1);
             return {"preset " + p + " input gain [0-9]+"};
         },
         [&](const VnpDspSettings &, const VnpDspSettings &after) {
             bool atTheTop = false;
             // Any input will do, as the pattern allows for any too: the row does not fix which
             // input the box found belongs to.
             for (int k = 1; k < VNP_DSP_MAX_INPUTS; ++k)
                 atTheTop |= after.inputGain[k][model->profile()] == rawDb(DspModel::MaxInputGainDb);
             EXPECT_TRUE(atTheTop) << "12 dB is the box's top, not 1 dB";
         }},
        {"open",
         [&]() -> std::vector<std::string> {
             // The tune is saved first and the gain changed afterwards, so opening the file has
             // something to bring back. The answers must be in place before the action is
             // triggered, as its prompts use them.
             const QString file = files.filePath("tune.rax");
             EXPECT_TRUE(model->saveAs(file, false, 0));
             model->speaker(DspModel::FrontLeftWoofer, 0)->setGainDb(-1.5);
             prompts.fileAnswers = {file};
             prompts.messageAnswers = {QMessageBox::Yes, QMessageBox::Yes};
             ui->actionOpen->trigger();
             return {".*"};
         },
         unchecked},
    };

    for (const Operation &operation : operations) {
        SCOPED_TRACE(operation.what);
        // Read anew for every row, so a row is compared with what the previous one left and not
        // with the start.
        const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();
        const std::vector<std::string> named = operation.run();
        if (HasFatalFailure())
            return;
        std::vector<std::string> left;
        const bool equal = QTest::qWaitFor(
            [&] {
                // Kept outside the lambda and refreshed at each poll, so after a timeout the
                // message lists the last differences found.
                left = windowDifferences(*sim->dspSettings());
                // An output a speaker left is written too, after the ones the
                // window shows: the row ends once the writer has nothing left.
                return left.empty() && model->waitGeneratorIdle(std::chrono::steady_clock::now()) &&
                       writerOf(vndsp::connect::FtdiConnect::instance())->modelWritesIdle();
            },
            Bound);
        EXPECT_TRUE(equal) << "the device is not what the window shows:\n" << joined(left);
        // Read only after the wait: a write still under way would otherwise be missing here and
        // count as a change of the next row.
        const std::unique_ptr<VnpDspSettings> after = sim->dspSettings();
        std::vector<std::string> unnamed;
        for (const std::string &field : blockDifferences(*before, *after)) {
            // A pattern has to match the whole name, not a part of it. If an operation names
            // nothing, each difference counts as unnamed.
            const bool isNamed = std::any_of(named.begin(), named.end(), [&](const std::string &pattern) {
                return std::regex_match(field, std::regex(pattern));
            });
            if (!isNamed)
                unnamed.push_back(field);
        }
        EXPECT_EQ(joined(unnamed), "") << "changed though not named";
        operation.check(*before, *after);
    }
}

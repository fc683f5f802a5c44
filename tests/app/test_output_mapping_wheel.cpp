// The focused Output Mapping box of the configuration page against the
// simulated device. Whatever moves the box (keys, the keyboard search, the
// wheel) steps the speaker the user chose among the free outputs: no other
// speaker changes and the speaker is never unmapped. Only a choice from the
// open list takes a held output over or unmaps the speaker.
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"

#include "combo_list_choice.h"
#include "gtest_wait.h"
#include "sim_window_fixture.h"
#include "wheel_events.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QKeySequence>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

using vndsp::model::DspModel;

namespace {

constexpr int Bound = 30000;
// Raw gains: 1/512 dB steps, 0xED00 is 0 dB, 0 the floor of -118.5 dB.
constexpr uint16_t rawDb(double db)
{
    return uint16_t(0xED00 + int(db * 512));
}

// What a channel plays, as the user set it. (The filter sections are
// computed from the crossover, so a rewrite may refine them.)
bool sameChannel(const VnpDspChannel &a, const VnpDspChannel &b)
{
    if (!(a.gain == b.gain && a.mute == b.mute && a.channelOptions == b.channelOptions &&
          a.delay == b.delay && a.limit == b.limit && a.filterType == b.filterType &&
          a.filterDesign == b.filterDesign && a.hiP == b.hiP && a.loP == b.loP && a.hiPSlope == b.hiPSlope &&
          a.loPSlope == b.loPSlope && a.pointCount == b.pointCount))
        return false;
    for (int i = 0; i < a.pointCount && i < VNP_DSP_MAX_POINTS; ++i) {
        const VnpDspEqPoint &p = a.points[i];
        const VnpDspEqPoint &q = b.points[i];
        if (p.frequency != q.frequency || p.magnitude != q.magnitude || p.type != q.type)
            return false;
    }
    return true;
}

// What one output of the device holds at the start: its speaker, gain and
// crossover. Each preset is 12 dB below the one before, and every output
// has its phase inverted and one equalizer point of its own.
struct Held
{
    DspModel::SpeakerType speaker;
    double gainDb;
    uint8_t filterType;
    uint16_t hiP;
    uint16_t loP;
};

// The tweeter on CH3 between held outputs: CH1, CH2 and CH4 beside it and
// CH12 at the end; CH5 to CH11 are free.
const std::map<int, Held> &tweeterAmongHeldOutputs()
{
    static const std::map<int, Held> outputs = {
        {0, {DspModel::FrontRightTweeter, -20, 2, 4500, 0}},
        {1, {DspModel::FrontLeftMidrange, -25, 4, 300, 3000}},
        {2, {DspModel::FrontLeftTweeter, -30, 2, 4000, 0}},
        {3, {DspModel::FrontRightWoofer, -40, 3, 80, 500}},
        {11, {DspModel::LeftSubWoofer, -10, 1, 0, 80}},
    };
    return outputs;
}

class OutputMappingWheelTest : public apptest::SimWindowTest
{
protected:
    // The device with these outputs held (by index), the window connected to
    // it, the front left tweeter's page shown and its Output Mapping box
    // focused.
    void openWith(const std::map<int, Held> &outputs)
    {
        sim = prepareDevice(0x2019, "TV002019");
        VnpDspSettings block = *sim->dspSettings();
        ASSERT_EQ(block.channelCount, 12);
        presets = std::max<int>(1, block.presetCount);
        for (int c = 0; c < block.channelCount; ++c)
            block.channelSpeaker[c] = 0;
        for (const auto &[c, held] : outputs) {
            block.channelSpeaker[c] = uint8_t(held.speaker);
            for (int p = 0; p < presets; ++p) {
                VnpDspChannel &channel = block.channels[c][p];
                channel.hiPSlope = channel.loPSlope = 12;
                channel.gain = rawDb(held.gainDb - 12 * p);
                channel.channelOptions = 0x8;
                channel.filterType = held.filterType;
                channel.hiP = held.hiP;
                channel.loP = held.loP;
                channel.pointCount = 1;
                channel.points[0] = {1000.0 + 100 * c, -6.0 - p, 2.0, 2.0, 0};
            }
        }
        sim->setDspSettings(block);
        open(true);
        WAIT_TRUE_FOR(ui->actionToolMuteAll->isEnabled(), Bound);
        model = DspModel::instance();
        for (const auto &[c, held] : outputs)
            WAIT_TRUE_FOR(model->speakerChannel(held.speaker) == c, Bound);
        before = *sim->dspSettings();

        ui->configButton->click();
        model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
        const auto shownBox = [&] {
            for (QComboBox *candidate :
                 window->findChildren<QComboBox *>(QStringLiteral("outputMapComboBox")))
                if (candidate->isVisible())
                    box = candidate;
            return box != nullptr;
        };
        WAIT_TRUE_FOR(shownBox(), Bound);
        WAIT_TRUE_FOR(box->count() == 13 &&
                          box->currentIndex() == model->speakerChannel(DspModel::FrontLeftTweeter) + 1,
                      Bound);
        focusBox();
    }

    void focusBox()
    {
        window->activateWindow();
        box->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(box->hasFocus());
    }

    // The user opens the list and picks item with the keyboard.
    void chooseFromList(int item) { ::chooseFromList(box, item); }

    // The page stays on the tweeter, its box shows where the tweeter is.
    void expectStillOnTheTweeter(int channel)
    {
        EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
        EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), channel);
        EXPECT_EQ(box->currentIndex(), channel + 1);
    }

    // Once the device holds the tweeter on channel (or nowhere, -1): every
    // other speaker is still on its output with everything it had, in every
    // preset, and no other output holds a speaker.
    void expectOthersUntouchedOnTheDevice(const std::map<int, Held> &outputs, int channel)
    {
        const auto tweeterSettled = [&] {
            const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
            for (int c = 0; c < now->channelCount; ++c) {
                const bool tweeterHere = now->channelSpeaker[c] == DspModel::FrontLeftTweeter;
                if (tweeterHere != (c == channel))
                    return false;
            }
            return true;
        };
        WAIT_TRUE_FOR(tweeterSettled(), Bound);
        const std::unique_ptr<VnpDspSettings> after = sim->dspSettings();
        for (const auto &[c, held] : outputs) {
            if (held.speaker == DspModel::FrontLeftTweeter)
                continue;
            SCOPED_TRACE(c);
            EXPECT_EQ(after->channelSpeaker[c], held.speaker);
            for (int p = 0; p < presets; ++p) {
                SCOPED_TRACE(p);
                EXPECT_TRUE(sameChannel(after->channels[c][p], before.channels[c][p]));
            }
        }
        for (int c = 0; c < after->channelCount; ++c) {
            if (c != channel && !outputs.count(c)) {
                EXPECT_EQ(after->channelSpeaker[c], 0) << c;
            }
        }
    }

    // The device holds on channel, in every preset, what the tweeter held on
    // from at the start.
    void expectTweeterKeptOnTheDevice(int from, int channel)
    {
        const auto kept = [&] {
            const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
            if (now->channelSpeaker[channel] != DspModel::FrontLeftTweeter)
                return false;
            for (int p = 0; p < presets; ++p) {
                if (!sameChannel(now->channels[channel][p], before.channels[from][p]))
                    return false;
            }
            return true;
        };
        const bool held = QTest::qWaitFor(kept, Bound);
        const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
        EXPECT_TRUE(held) << "preset 2 gain " << now->channels[channel][1].gain << " instead of "
                          << before.channels[from][1].gain << ", phase "
                          << int(now->channels[channel][1].channelOptions) << ", points "
                          << now->channels[channel][1].pointCount;
    }

    // Puts the tweeter back on channel and waits for the device to hold it
    // there.
    void restoreTweeter(int channel)
    {
        if (model->speakerChannel(DspModel::FrontLeftTweeter) != channel)
            chooseFromList(channel + 1);
        focusBox();
        expectTweeterKeptOnTheDevice(channel, channel);
    }

    vn::test::SimulatedDevice *sim = nullptr;
    DspModel *model = nullptr;
    QComboBox *box = nullptr;
    VnpDspSettings before{};
    int presets = 1;
};

void press(QWidget *widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(widget, key, modifiers);
}

} // namespace

// Every way the focused box moves without its list, each from the tweeter on
// CH3: it steps to the nearest free output the way it moved (CH5 down, CH11
// from the end) or stays; no other speaker's channel, gain, phase, point or
// crossover changes on the device, and the tweeter keeps its own in every
// preset, never unmapped.
TEST_F(OutputMappingWheelTest, NothingButTheListTakesAHeldOutputOrUnmaps)
{
    const std::map<int, Held> &outputs = tweeterAmongHeldOutputs();
    openWith(outputs);
    if (HasFatalFailure())
        return;
    struct Step
    {
        const char *what;
        std::function<bool(QComboBox *)> take;
        int channel;
    };
    const auto key = [](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        return [k, modifiers](QComboBox *box) {
            press(box, k, modifiers);
            return true;
        };
    };
    const std::vector<Step> steps = {
        {"typed C (CH4 next)", key(Qt::Key_C), 4},
        {"Ctrl+PageDown", key(Qt::Key_PageDown, Qt::ControlModifier), 4},
        {"Alt+PageDown", key(Qt::Key_PageDown, Qt::AltModifier), 4},
        {"Ctrl+PageUp", key(Qt::Key_PageUp, Qt::ControlModifier), 2},
        {"Alt+PageUp", key(Qt::Key_PageUp, Qt::AltModifier), 2},
        {"Ctrl+Home", key(Qt::Key_Home, Qt::ControlModifier), 2},
        {"Ctrl+End", key(Qt::Key_End, Qt::ControlModifier), 10},
        {"Up", key(Qt::Key_Up), 2},
        {"Down", key(Qt::Key_Down), 4},
        {"PageUp", key(Qt::Key_PageUp), 2},
        {"PageDown", key(Qt::Key_PageDown), 4},
        {"Home", key(Qt::Key_Home), 2},
        {"End", key(Qt::Key_End), 10},
        {"notch up", [](QComboBox *box) { return turnWheel(box, 1); }, 2},
        {"notch down", [](QComboBox *box) { return turnWheel(box, -1); }, 4},
        // Far from the other typed letter: the keyboard search starts anew.
        {"typed N (No Mapping)", key(Qt::Key_N), 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        restoreTweeter(2);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(step.take(box));
        QCoreApplication::processEvents();
        expectStillOnTheTweeter(step.channel);
        EXPECT_TRUE(box->hasFocus());
        for (const auto &[c, held] : outputs) {
            if (held.speaker != DspModel::FrontLeftTweeter) {
                EXPECT_EQ(model->speakerChannel(held.speaker), c) << c;
            }
        }
        expectOthersUntouchedOnTheDevice(outputs, step.channel);
        expectTweeterKeptOnTheDevice(2, step.channel);
    }
}

// Up, then Down, with the tweeter on the first output no other speaker
// holds: the step up finds nothing free and the step down takes it to CH5
// with everything it had in every preset.
TEST_F(OutputMappingWheelTest, UpThenDownKeepsEveryPresetOfTheSpeaker)
{
    openWith(tweeterAmongHeldOutputs());
    if (HasFatalFailure())
        return;
    press(box, Qt::Key_Up);
    expectStillOnTheTweeter(2);
    press(box, Qt::Key_Down);
    expectStillOnTheTweeter(4);
    expectTweeterKeptOnTheDevice(2, 4);
    expectOthersUntouchedOnTheDevice(tweeterAmongHeldOutputs(), 4);
}

// A choice from the open list still takes a held output over: the tweeter
// takes the woofer's output with its settings, and the woofer is unmapped.
// "No Mapping" from the list unmaps the tweeter, which stays the page's
// speaker, and the box stays where the pointer left it.
TEST_F(OutputMappingWheelTest, AChoiceFromTheListTakesAHeldOutputOverOrUnmaps)
{
    const std::map<int, Held> outputs = {
        {0, {DspModel::FrontLeftTweeter, -10, 2, 4000, 0}},
        {1, {DspModel::FrontLeftWoofer, -20, 3, 60, 400}},
    };
    openWith(outputs);
    if (HasFatalFailure())
        return;
    chooseFromList(2);
    expectStillOnTheTweeter(1);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftWoofer), -1);
    const auto takenOver = [&] {
        const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
        if (now->channelSpeaker[1] != DspModel::FrontLeftTweeter || now->channelSpeaker[0] != 0)
            return false;
        for (int p = 0; p < presets; ++p)
            if (now->channels[1][p].gain != rawDb(-20 - 12 * p))
                return false;
        return true;
    };
    const bool taken = QTest::qWaitFor(takenOver, Bound);
    std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
    ASSERT_TRUE(taken) << "CH1 holds " << int(now->channelSpeaker[0]) << ", CH2 "
                       << int(now->channelSpeaker[1]) << " at gain " << now->channels[1][0].gain
                       << " in preset 1";

    const QPoint at = box->mapTo(window, QPoint(0, 0));
    chooseFromList(0);
    expectStillOnTheTweeter(-1);
    EXPECT_EQ(box->currentText(), QStringLiteral("No Mapping"));
    QCoreApplication::processEvents();
    EXPECT_EQ(box->mapTo(window, QPoint(0, 0)), at);
    const auto unmapped = [&] {
        const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
        return now->channelSpeaker[0] == 0 && now->channelSpeaker[1] == 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(unmapped, Bound));
}

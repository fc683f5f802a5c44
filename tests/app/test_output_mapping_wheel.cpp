// The focused Output Mapping box of the configuration page, stepped by the
// wheel and the arrow keys against the simulated device: it moves the speaker
// the user chose and no other, passing over the outputs other speakers hold.
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"

#include "gtest_wait.h"
#include "sim_window_fixture.h"
#include "wheel_events.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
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
    return a.gain == b.gain && a.mute == b.mute && a.channelOptions == b.channelOptions &&
           a.delay == b.delay && a.limit == b.limit && a.filterType == b.filterType &&
           a.filterDesign == b.filterDesign && a.hiP == b.hiP && a.loP == b.loP && a.hiPSlope == b.hiPSlope &&
           a.loPSlope == b.loPSlope && a.pointCount == b.pointCount;
}

// What one output of the device holds at the start: its speaker, gain and
// crossover, the same in every preset.
struct Held
{
    DspModel::SpeakerType speaker;
    double gainDb;
    uint8_t filterType;
    uint16_t hiP;
    uint16_t loP;
};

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
                channel.gain = rawDb(held.gainDb);
                channel.filterType = held.filterType;
                channel.hiP = held.hiP;
                channel.loP = held.loP;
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
        window->activateWindow();
        box->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(box->hasFocus());
    }

    // After each step the page stays on the tweeter, its box keeps the focus
    // and shows where the tweeter now is.
    void expectStillOnTheTweeter(int channel)
    {
        EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
        EXPECT_TRUE(box->hasFocus());
        EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), channel);
        EXPECT_EQ(box->currentIndex(), channel + 1);
    }

    // Once the device holds the tweeter on channel (or nowhere, -1): every
    // other speaker is still on its output with the gain and crossover it
    // had, in every preset.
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

    vn::test::SimulatedDevice *sim = nullptr;
    DspModel *model = nullptr;
    QComboBox *box = nullptr;
    VnpDspSettings before{};
    int presets = 1;
};

} // namespace

// From CH3 three notches up pass the free CH2 and CH1 to "No Mapping"; the
// tweeter stays the page's speaker throughout, and one notch down maps it
// to CH1 again. The right woofer on CH4 and the others keep what they play.
TEST_F(OutputMappingWheelTest, NotchesUpToNoMappingAndBackStayOnTheTweeter)
{
    const std::map<int, Held> outputs = {
        {2, {DspModel::FrontLeftTweeter, -10, 2, 4000, 0}},
        {3, {DspModel::FrontRightWoofer, -40, 3, 80, 500}},
        {4, {DspModel::FrontLeftWoofer, -20, 3, 60, 400}},
        {5, {DspModel::FrontRightTweeter, -30, 2, 4500, 0}},
    };
    openWith(outputs);
    if (HasFatalFailure())
        return;
    for (const int channel : {1, 0, -1}) {
        SCOPED_TRACE(channel);
        ASSERT_TRUE(turnWheel(box, 1));
        QCoreApplication::processEvents();
        expectStillOnTheTweeter(channel);
    }
    EXPECT_EQ(box->currentText(), QStringLiteral("No Mapping"));
    ASSERT_TRUE(turnWheel(box, -1));
    QCoreApplication::processEvents();
    expectStillOnTheTweeter(0);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontRightWoofer), 3);
    expectOthersUntouchedOnTheDevice(outputs, 0);
}

// With every other output held, a step finds nothing free below the tweeter
// and leaves everything as it was; a step up passes every held output to "No
// Mapping"; a step down then finds the tweeter's own output free again. The
// arrow keys step as the wheel does.
TEST_F(OutputMappingWheelTest, StepsPassOverEveryHeldOutput)
{
    std::map<int, Held> outputs = {
        {0, {DspModel::FrontRightTweeter, -30, 2, 4500, 0}},
        {1, {DspModel::FrontLeftWoofer, -20, 3, 60, 400}},
        {2, {DspModel::FrontLeftTweeter, -10, 2, 4000, 0}},
        {3, {DspModel::FrontRightWoofer, -40, 3, 80, 500}},
    };
    const DspModel::SpeakerType rest[] = {DspModel::FrontLeftMidrange, DspModel::FrontRightMidrange,
                                          DspModel::RearLeftTweeter,   DspModel::RearRightTweeter,
                                          DspModel::RearLeftWoofer,    DspModel::RearRightWoofer,
                                          DspModel::CenterMidrange,    DspModel::LeftSubWoofer};
    for (int c = 4; c < 12; ++c)
        outputs[c] = {rest[c - 4], -6.0 - c, 0, 0, 0};
    openWith(outputs);
    if (HasFatalFailure())
        return;

    struct Step
    {
        const char *what;
        std::function<bool()> take;
        int channel;
    };
    const std::vector<Step> steps = {
        {"notch down", [&] { return turnWheel(box, -1); }, 2},
        {"notch up", [&] { return turnWheel(box, 1); }, -1},
        {"notch up at the top", [&] { return turnWheel(box, 1); }, -1},
        {"key down",
         [&] {
             QTest::keyClick(box, Qt::Key_Down);
             return true;
         },
         2},
        {"key end",
         [&] {
             QTest::keyClick(box, Qt::Key_End);
             return true;
         },
         2},
        {"key up",
         [&] {
             QTest::keyClick(box, Qt::Key_Up);
             return true;
         },
         -1},
        {"notch down again", [&] { return turnWheel(box, -1); }, 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.take());
        QCoreApplication::processEvents();
        expectStillOnTheTweeter(step.channel);
        for (const auto &[c, held] : outputs) {
            if (held.speaker != DspModel::FrontLeftTweeter) {
                EXPECT_EQ(model->speakerChannel(held.speaker), c) << c;
            }
        }
    }
    expectOthersUntouchedOnTheDevice(outputs, 2);
}

// A choice from the open list still takes a held output over: the tweeter
// takes the woofer's output with its settings, and the woofer is unmapped.
TEST_F(OutputMappingWheelTest, AChoiceFromTheListTakesAHeldOutputOver)
{
    const std::map<int, Held> outputs = {
        {0, {DspModel::FrontLeftTweeter, -10, 2, 4000, 0}},
        {1, {DspModel::FrontLeftWoofer, -20, 3, 60, 400}},
    };
    openWith(outputs);
    if (HasFatalFailure())
        return;
    box->showPopup();
    WAIT_TRUE(box->view()->isVisible());
    QAbstractItemView *list = box->view();
    list->setCurrentIndex(list->model()->index(2, 0));
    QTest::keyClick(list, Qt::Key_Return);
    WAIT_TRUE(!list->isVisible());
    expectStillOnTheTweeter(1);
    EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftWoofer), -1);
    const auto takenOver = [&] {
        const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
        if (now->channelSpeaker[1] != DspModel::FrontLeftTweeter || now->channelSpeaker[0] != 0)
            return false;
        for (int p = 0; p < presets; ++p)
            if (now->channels[1][p].gain != rawDb(-20))
                return false;
        return true;
    };
    const bool taken = QTest::qWaitFor(takenOver, Bound);
    const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
    ASSERT_TRUE(taken) << "CH1 holds " << int(now->channelSpeaker[0]) << ", CH2 "
                       << int(now->channelSpeaker[1]) << " at gain " << now->channels[1][0].gain
                       << " in preset 1";
}

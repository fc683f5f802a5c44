// The focused Output Mapping box of the configuration page, turned by the
// wheel against the simulated device: it moves the speaker the user chose and
// no other, and the moved speaker keeps what it plays.
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"

#include "gtest_wait.h"
#include "sim_window_fixture.h"
#include "wheel_events.h"

#include <QApplication>
#include <QComboBox>
#include <QPushButton>

#include <cstring>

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

class OutputMappingWheelTest : public apptest::SimWindowTest
{
protected:
    void SetUp() override
    {
        SimWindowTest::SetUp();
        // A test before may have left the update checker a link to a
        // connection it deleted since.
        UpdateChecker::setDefaultDeviceLink(UpdateDeviceLink::over(vndsp::connect::FtdiConnect::instance()));
    }
};

} // namespace

TEST_F(OutputMappingWheelTest, TwoNotchesMoveOnlyTheChosenSpeaker)
{
    vn::test::SimulatedDevice *sim = prepareDevice(0x2019, "TV002019");
    VnpDspSettings block = *sim->dspSettings();
    ASSERT_GE(block.channelCount, 6);
    // Tweeter on CH1, its woofer on CH2, the right woofer on CH4 muted at the
    // floor, CH3 and CH5 free; each channel's own crossover tells them apart.
    block.channelSpeaker[0] = DspModel::FrontLeftTweeter;
    block.channelSpeaker[1] = DspModel::FrontLeftWoofer;
    block.channelSpeaker[3] = DspModel::FrontRightWoofer;
    const int presets = std::max<int>(1, block.presetCount);
    for (int p = 0; p < presets; ++p) {
        for (int c : {0, 1, 3})
            block.channels[c][p].hiPSlope = block.channels[c][p].loPSlope = 12;
        block.channels[0][p].gain = rawDb(-10);
        block.channels[0][p].filterType = 2;
        block.channels[0][p].hiP = 4000;
        block.channels[1][p].gain = rawDb(-20);
        block.channels[1][p].filterType = 3;
        block.channels[1][p].hiP = 60;
        block.channels[1][p].loP = 400;
        block.channels[3][p].gain = 0;
        block.channels[3][p].filterType = 3;
        block.channels[3][p].hiP = 80;
        block.channels[3][p].loP = 500;
    }
    sim->setDspSettings(block);
    open(true);
    WAIT_TRUE_FOR(ui->actionToolMuteAll->isEnabled(), Bound);
    DspModel *model = DspModel::instance();
    WAIT_TRUE_FOR(model->speakerChannel(DspModel::FrontRightWoofer) == 3, Bound);
    const VnpDspSettings before = *sim->dspSettings();

    ui->configButton->click();
    model->setCurrentSpeakerType(DspModel::FrontLeftTweeter);
    QComboBox *box = nullptr;
    auto shownBox = [&] {
        for (QComboBox *candidate : window->findChildren<QComboBox *>(QStringLiteral("outputMapComboBox")))
            if (candidate->isVisible())
                box = candidate;
        return box != nullptr;
    };
    WAIT_TRUE_FOR(shownBox(), Bound);
    WAIT_TRUE_FOR(box->currentIndex() == 1 && box->count() > 5, Bound);
    window->activateWindow();
    box->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(box->hasFocus());

    for (int notch = 1; notch <= 2; ++notch) {
        SCOPED_TRACE(notch);
        ASSERT_TRUE(turnWheel(box, -1));
        QCoreApplication::processEvents();
        // The page stays on the speaker the user chose, the box keeps focus.
        EXPECT_EQ(model->currentSpeakerType(), DspModel::FrontLeftTweeter);
        EXPECT_TRUE(box->hasFocus());
        EXPECT_EQ(model->speakerChannel(DspModel::FrontLeftTweeter), notch);
    }
    EXPECT_EQ(model->speakerChannel(DspModel::FrontRightWoofer), 3);

    // On the device: the tweeter on CH3 with the gain CH2 handed it and its
    // own crossover; the right woofer's CH4 and the free CH5 untouched.
    // The device takes the settings in parts: the check waits for them all.
    const auto movedInEveryPreset = [&] {
        const std::unique_ptr<VnpDspSettings> now = sim->dspSettings();
        if (now->channelSpeaker[2] != DspModel::FrontLeftTweeter || now->channelSpeaker[0] != 0 ||
            now->channelSpeaker[1] != 0)
            return false;
        for (int p = 0; p < presets; ++p) {
            const VnpDspChannel &moved = now->channels[2][p];
            const VnpDspChannel &own = before.channels[0][p];
            if (moved.gain != rawDb(-20) || moved.filterType != own.filterType || moved.hiP != own.hiP ||
                moved.loP != own.loP)
                return false;
        }
        return true;
    };
    WAIT_TRUE_FOR(movedInEveryPreset(), Bound);
    const std::unique_ptr<VnpDspSettings> after = sim->dspSettings();
    EXPECT_EQ(after->channelSpeaker[3], DspModel::FrontRightWoofer);
    EXPECT_EQ(after->channelSpeaker[4], 0);
    for (int p = 0; p < presets; ++p) {
        SCOPED_TRACE(p);
        EXPECT_TRUE(sameChannel(after->channels[3][p], before.channels[3][p]));
        EXPECT_TRUE(sameChannel(after->channels[4][p], before.channels[4][p]));
    }
}

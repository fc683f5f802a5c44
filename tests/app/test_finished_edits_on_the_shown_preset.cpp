// The window against the simulated device: a number typed into a box goes to
// the device when it is finished, never its first digits, and the preset box,
// the window's edits and the device name one preset after every plug, pull
// and preset choice. Every value is read back from the device's block.
#include "connect/abstract_connect_p.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"

#include "gtest_wait.h"
#include "sim_window_fixture.h"

#include <QDoubleSpinBox>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>

using vndsp::model::DspModel;
using vndsp::model::VnpDspModelConverter;

namespace {

constexpr int Bound = 30000;
constexpr int Inputs = 4;

constexpr uint16_t rawDb(double db)
{
    return uint16_t(0xED00 + int(db * 512));
}

// The connection's writer, to know when it has nothing left to write.
struct WriterPeek : vndsp::connect::FtdiConnect
{
    static vndsp::connect::AbstractConnectPrivate *of(vndsp::connect::AbstractConnect *connection)
    {
        return connection->*(&WriterPeek::d_ptr);
    }
};

class FinishedEditsTest : public apptest::SimWindowTest
{
protected:
    // A device whose inputs 1 to 4 play -40 dB in every preset, on preset 1.
    void prepare()
    {
        sim = prepareDevice(0x2019, "TV002019");
        VnpDspSettings block = *sim->dspSettings();
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p)
            for (int k = 1; k <= Inputs; ++k)
                block.inputGain[k][p] = rawDb(-40);
        block.currentPreset = 0;
        sim->setDspSettings(block);
    }

    bool connected() const { return ui->actionToolMuteAll->isEnabled(); }

    // Events delivered, the generator idle and the writer with nothing left.
    bool written() const
    {
        QCoreApplication::processEvents();
        return DspModel::instance()->waitGeneratorIdle(std::chrono::steady_clock::now()) &&
               WriterPeek::of(vndsp::connect::FtdiConnect::instance())->modelWritesIdle();
    }

    // The gain boxes the configuration page shows.
    QList<QDoubleSpinBox *> gainBoxes() const
    {
        QList<QDoubleSpinBox *> shown;
        for (QDoubleSpinBox *box :
             window->findChildren<QDoubleSpinBox *>(QStringLiteral("inputGainDoubleSpinBox")))
            if (box->isVisible())
                shown << box;
        return shown;
    }

    // The loudest of inputs 1 to 4 in a preset, as the device plays it.
    uint16_t loudestInput(int preset) const
    {
        const std::unique_ptr<VnpDspSettings> block = sim->dspSettings();
        uint16_t loudest = 0;
        for (int k = 1; k <= Inputs; ++k)
            loudest = std::max(loudest, block->inputGain[k][preset]);
        return loudest;
    }

    static void typeAndReturn(QDoubleSpinBox *box, const QString &text)
    {
        box->setFocus(Qt::MouseFocusReason);
        box->selectAll();
        QTest::keyClicks(box, text);
        QTest::keyClick(box, Qt::Key_Return);
    }

    vn::test::SimulatedDevice *sim = nullptr;
};

} // namespace

// "-12" and "-30" typed key by key into input 1's box at -40 dB: the device
// never plays above the louder of -40 dB and the number typed, and ends on
// the number typed.
TEST_F(FinishedEditsTest, ATypedGainReachesTheDeviceOnlyWhenFinished)
{
    prepare();
    open(true);
    WAIT_TRUE_FOR(connected(), Bound);
    DspModel *model = DspModel::instance();
    WAIT_TRUE_FOR(model->inputGain(1, 0) == -40.0, Bound);
    ui->configButton->click();
    window->activateWindow();
    WAIT_TRUE_FOR(gainBoxes().size() >= 1, Bound);
    QDoubleSpinBox *box = gainBoxes().front();
    const int preset = model->profile();
    const std::unique_ptr<VnpDspSettings> codes = sim->dspSettings();
    VnpDspModelConverter converter(codes.get());

    for (const double typed : {-12.0, -30.0}) {
        SCOPED_TRACE(typed);
        typeAndReturn(box, QStringLiteral("-40"));
        WAIT_TRUE_FOR(written() && loudestInput(preset) == converter.encodeGain(-40), Bound);
        const uint16_t ceiling = converter.encodeGain(std::max(-40.0, typed));

        box->setFocus(Qt::MouseFocusReason);
        box->selectAll();
        for (const QChar key : QString::number(typed)) {
            QTest::keyClicks(box, QString(key));
            WAIT_TRUE_FOR(written(), Bound);
            EXPECT_LE(loudestInput(preset), ceiling) << "after " << key.toLatin1();
            for (int k = 1; k <= Inputs; ++k)
                EXPECT_LE(model->inputGain(k, preset), std::max(-40.0, typed)) << "input " << k;
        }
        QTest::keyClick(box, Qt::Key_Return);
        WAIT_TRUE_FOR(written() && loudestInput(preset) == converter.encodeGain(typed), Bound);
    }
}

// Preset 2 chosen without a device, then a device on preset 1 plugged: the
// box, the window's edits and the device name preset 1; preset 2 chosen
// then is taken, and after the cable is pulled the box names the preset the
// edits go to.
TEST_F(FinishedEditsTest, ThePresetBoxNamesThePresetTheEditsAndTheDeviceAreOn)
{
    prepare();
    open(false);
    DspModel *model = DspModel::instance();
    ui->presetComboBox->setCurrentIndex(1);
    WAIT_TRUE_FOR(model->profile() == 1, Bound);

    library->bus()->setPlugged(library->device(), true);
    WAIT_TRUE_FOR(connected(), Bound);
    WAIT_TRUE_FOR(written(), Bound);
    WAIT_TRUE_FOR(ui->presetComboBox->currentIndex() == model->profile(), Bound);
    EXPECT_EQ(model->profile(), int(sim->dspSettings()->currentPreset));
    EXPECT_EQ(model->profile(), 0) << "the device's preset is read";

    // An edit in the window lands on the preset the box names, on the device.
    ui->configButton->click();
    window->activateWindow();
    WAIT_TRUE_FOR(gainBoxes().size() >= 1, Bound);
    const std::unique_ptr<VnpDspSettings> codes = sim->dspSettings();
    VnpDspModelConverter converter(codes.get());
    typeAndReturn(gainBoxes().front(), QStringLiteral("-20"));
    WAIT_TRUE_FOR(written() && loudestInput(ui->presetComboBox->currentIndex()) == converter.encodeGain(-20),
                  Bound);
    EXPECT_EQ(loudestInput(1), converter.encodeGain(-40)) << "preset 2 is untouched";

    // Preset 2 again: taken by the model and the device.
    ui->presetComboBox->setCurrentIndex(1);
    WAIT_TRUE_FOR(written() && sim->dspSettings()->currentPreset == 1, Bound);
    EXPECT_EQ(model->profile(), 1);

    // The cable pulled on preset 2: the box names the preset edits go to.
    library->bus()->setPlugged(library->device(), false);
    WAIT_TRUE_FOR(!connected(), Bound);
    WAIT_TRUE_FOR(ui->presetComboBox->currentIndex() == model->profile(), Bound);
    QCoreApplication::processEvents();
    EXPECT_EQ(ui->presetComboBox->currentIndex(), model->profile());
}

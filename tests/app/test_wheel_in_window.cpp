// The mouse wheel over the whole window and its dialogs, with the simulated
// device behind it: a box or slider without the focus changes nothing the
// device holds, wherever it sits (header, page, dialog).
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "settings/app_options.h"

#include "gtest_wait.h"
#include "sim_dsp.h"
#include "sim_window_fixture.h"
#include "wheel_events.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>

#include <algorithm>
#include <set>

using vndsp::model::DspModel;

namespace {

constexpr int Bound = 30000;

bool isValueControl(QWidget *widget)
{
    return qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractSpinBox *>(widget) ||
           (qobject_cast<QAbstractSlider *>(widget) && !qobject_cast<QScrollBar *>(widget));
}

QString valueOf(QWidget *control)
{
    if (auto *combo = qobject_cast<QComboBox *>(control))
        return QString::number(combo->currentIndex());
    if (auto *slider = qobject_cast<QAbstractSlider *>(control))
        return QString::number(slider->value());
    return static_cast<QAbstractSpinBox *>(control)->text();
}

// Frames that change what the device holds: settings, presets, parameters.
bool changesTheDevice(const vn::test::SimulatedDevice::ReceivedFrame &frame)
{
    static const std::set<uint16_t> writes = {vn::test::CmdDspSetChannel, vn::test::CmdDspSetMap,
                                              vn::test::CmdDspSetCurve,   vn::test::CmdDspSetSource,
                                              vn::test::CmdDspSetApp,     vn::test::CmdDspSetHeadunit,
                                              vn::test::CmdDspSetFeature, vn::test::CmdDspSetBiquads,
                                              vn::test::CmdDspPresets,    0x717 /* parameter write */};
    return frame.kind == vn::test::SimulatedDevice::ReceivedFrame::Kind::Mdi && writes.count(frame.command);
}

class WheelInWindowTest : public apptest::SimWindowTest
{
protected:
    void SetUp() override
    {
        SimWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        sim = prepareDevice(0x2019, "TV002019");
        // Debug mode adds the debug console, a dialog of the window.
        enableDebugMode();
    }

    size_t deviceWrites() const
    {
        const auto frames = sim->receivedFrames();
        return size_t(std::count_if(frames.begin(), frames.end(), changesTheDevice));
    }

    // Every visible, enabled value control under root, wheeled both ways
    // without the focus: it keeps its value and the tune stays unmodified.
    // Returns the names of the controls the pointer could reach.
    QStringList wheelUnfocused(QWidget *root)
    {
        QStringList reached;
        QList<QWidget *> controls;
        for (QWidget *widget : root->findChildren<QWidget *>())
            if (isValueControl(widget) && widget->isVisible() && widget->isEnabled())
                controls << widget;
        for (QWidget *control : controls) {
            SCOPED_TRACE(control->objectName().toStdString() + " " + control->metaObject()->className());
            if (QWidget *focused = QApplication::focusWidget())
                focused->clearFocus();
            EXPECT_FALSE(control->hasFocus());
            EXPECT_EQ(control->focusPolicy(), Qt::StrongFocus);
            const QString before = valueOf(control);
            bool underPointer = true;
            for (int notches : {1, -1, -1}) {
                underPointer = turnWheel(control, notches) && underPointer;
                QCoreApplication::processEvents();
            }
            if (underPointer)
                reached << control->objectName();
            EXPECT_EQ(valueOf(control), before);
            EXPECT_FALSE(DspModel::instance()->isModified());
        }
        return reached;
    }

    vn::test::SimulatedDevice *sim = nullptr;
};

} // namespace

TEST_F(WheelInWindowTest, AnUnfocusedControlAnywhereChangesNothingOnTheDevice)
{
    open(true);
    WAIT_TRUE_FOR(ui->actionToolMuteAll->isEnabled(), Bound);
    WAIT_TRUE_FOR(ui->deviceButton->text() == QStringLiteral("Connected  "), Bound);
    DspModel *model = DspModel::instance();
    model->setModified(false);
    const size_t writesBefore = deviceWrites();

    // The header with each page below it.
    QStringList reached;
    for (QPushButton *tab : {ui->configButton, ui->channelEqButton, ui->timeAlignButton, ui->limiterButton,
                             ui->masternodeButton}) {
        SCOPED_TRACE(tab->objectName().toStdString());
        if (!tab->isVisible())
            continue;
        tab->click();
        QCoreApplication::processEvents();
        const QStringList onPage = wheelUnfocused(window);
        EXPECT_FALSE(onPage.isEmpty());
        reached << onPage;
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("presetComboBox"))) << reached.join(", ").toStdString();

    // The window's dialogs.
    ui->actionAboutVersion->trigger();
    for (QDialog *dialog : window->findChildren<QDialog *>()) {
        if (!dialog->isVisible())
            continue;
        SCOPED_TRACE(dialog->metaObject()->className());
        dialog->activateWindow();
        reached << wheelUnfocused(dialog);
        dialog->close();
    }

    // The wheel on the focused preset box does reach the device: once its
    // change has arrived, anything the unfocused wheels had sent would have
    // arrived before it.
    const int preset = ui->presetComboBox->currentIndex();
    window->activateWindow();
    ui->presetComboBox->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(ui->presetComboBox->hasFocus());
    ASSERT_TRUE(turnWheel(ui->presetComboBox, -1));
    WAIT_TRUE_FOR(ui->presetComboBox->currentIndex() != preset, Bound);
    WAIT_TRUE_FOR(deviceWrites() > writesBefore, Bound);
    const auto frames = sim->receivedFrames();
    std::vector<uint16_t> writes;
    for (const auto &frame : frames)
        if (changesTheDevice(frame))
            writes.push_back(frame.command);
    ASSERT_GT(writes.size(), writesBefore);
    EXPECT_EQ(writes[writesBefore], vn::test::CmdDspPresets)
        << "the first write after the unfocused wheels was 0x" << std::hex << writes[writesBefore];
}

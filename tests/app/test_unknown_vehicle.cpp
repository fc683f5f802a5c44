// The main window over a simulated device whose configuration names a vehicle
// its product does not list: the device is connected, and the configuration
// page says so rather than asking for a device.
#include "app/application.h"
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "editors/channel_map_form.h"
#include "model/dsp_model.h"
#include "platform/ftdi_driver_loader.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "sim_presets.h"
#include "simdevice_driver.h"
#include "ui_main_window.h"
#include "widgets/animated_widget.h"
#include "widgets/recording_dialogs.h"

#include "sim_window_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;

namespace {

constexpr int Bound = 20000;

class UnknownVehicleTest : public apptest::SimWindowTest
{
protected:
    void SetUp() override
    {
        SimWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        // A test before may have left the checker a link to a connection
        // it deleted since.
        UpdateChecker::setDefaultDeviceLink(UpdateDeviceLink::over(FtdiConnect::instance()));
    }

    void prepareDevice(uint16_t product, const std::string &config)
    {
        SimWindowTest::prepareDevice(product, "TV00VEH1")->setConfigFile(config);
    }

    AnimatedWidget *panel(const char *name) const
    {
        auto *form = window->findChild<ChannelMapForm *>();
        return form ? form->findChild<AnimatedWidget *>(QString::fromLatin1(name)) : nullptr;
    }
    static bool fadedIn(const QWidget *w) { return w && !w->isHidden() && !w->graphicsEffect(); }
    bool connectedPage() const
    {
        return fadedIn(panel("connectedPanel")) && panel("disconnectedPanel")->isHidden();
    }
};

// The page is open while the device connects and again while it restarts
// with the vehicle the user picks: both times it ends on the connected panel.
TEST_F(UnknownVehicleTest, ConnectedPageWhileTheVehicleIsUnknownAndAfterOneIsChosen)
{
    prepareDevice(0x2001, "[vehicle]\ntype=nosuchcar\n");
    open(false);
    ui->configButton->click();
    library->bus()->setPlugged(library->device(), true);
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return FtdiConnect::instance()->state() == AbstractVnpConnect::Connected &&
                   ui->deviceButton->text() == QStringLiteral("Connected  ");
        },
        Bound));
    EXPECT_TRUE(QTest::qWaitFor([this] { return connectedPage(); }, Bound));
    auto *label = window->findChild<QLabel *>(QStringLiteral("unknownVehicleLabel"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isVisibleTo(window));
    EXPECT_TRUE(label->text().contains(QStringLiteral("\"nosuchcar\""))) << label->text().toStdString();

    // The user picks a vehicle; the device restarts with it.
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("vehicleSelectComboBox"));
    ASSERT_NE(combo, nullptr);
    prompts.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(combo->findData(QStringLiteral("audi")));
    ASSERT_TRUE(QTest::qWaitFor([] { return !FtdiConnect::instance()->isConnected(); }, Bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            return FtdiConnect::instance()->isConnected() &&
                   FtdiConnect::instance()->state() == AbstractVnpConnect::Connected;
        },
        Bound));
    EXPECT_TRUE(
        QTest::qWaitFor([this, label] { return connectedPage() && !label->isVisibleTo(window); }, Bound));
    EXPECT_NE(library->device()->uploadedConfigFile().find("audi"), std::string::npos)
        << library->device()->uploadedConfigFile();
}

} // namespace

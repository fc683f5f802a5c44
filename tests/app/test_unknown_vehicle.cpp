// The main window over a simulated device whose configuration names a vehicle
// its product does not list: the device is connected, and the configuration
// page says so rather than asking for a device.
#include "app/application.h"
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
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
#include <QDir>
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

// The device refuses the configuration upload of the vehicle the user
// picks: the user is told, the device is not restarted, and the form and
// the connection name the vehicle the device kept.
TEST_F(UnknownVehicleTest, AVehicleTheDeviceRefusesIsToldAndTheDevicesOneStays)
{
    prepareDevice(0x2001, "[vehicle]\ntype=audi\n");
    library->device()->setCommandFault(vn::test::CmdConfigUpload, vn::test::SimulatedDevice::Fault::ErrorReply);
    open(true);
    ui->configButton->click();
    auto *combo = window->findChild<QComboBox *>(QStringLiteral("vehicleSelectComboBox"));
    ASSERT_NE(combo, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [combo] {
            return FtdiConnect::instance()->state() == AbstractVnpConnect::Connected &&
                   combo->currentData().toString() == QStringLiteral("audi");
        },
        Bound));
    const int other = combo->currentIndex() == 0 ? 1 : 0;
    ASSERT_GT(combo->count(), 1);
    const QString otherName = combo->itemText(other);
    const QString deviceName = combo->currentText();
    prompts.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(other);
    ASSERT_TRUE(QTest::qWaitFor([this] { return prompts.prompts.size() >= 2; }, Bound))
        << prompts.messageTexts().join(QStringLiteral(" | ")).toStdString();
    const QString told = prompts.prompts.at(1).message.text;
    EXPECT_EQ(prompts.prompts.at(1).message.icon, QMessageBox::Warning);
    EXPECT_TRUE(told.contains(otherName.toHtmlEscaped())) << told.toStdString();
    EXPECT_TRUE(told.contains(QStringLiteral("keeps \"") + deviceName.toHtmlEscaped()))
        << told.toStdString();
    EXPECT_EQ(combo->currentData().toString(), QStringLiteral("audi"));
    EXPECT_EQ(FtdiConnect::instance()->configValue(0), vndsp::connect::ConfigValue(std::string("audi")));
    EXPECT_TRUE(FtdiConnect::instance()->isConnected());
    EXPECT_EQ(FtdiConnect::instance()->state(), AbstractVnpConnect::Connected);
    EXPECT_EQ(library->device()->uploadedConfigFile(), std::string());
    // Asked once more, the choice is asked about again: the device still
    // holds its own.
    library->device()->setCommandFault(vn::test::CmdConfigUpload, vn::test::SimulatedDevice::Fault::None);
    prompts.messageAnswers = {QMessageBox::Ok};
    combo->setCurrentIndex(other);
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return library->device()->uploadedConfigFile().find("type=") != std::string::npos; }, Bound));
    EXPECT_NE(library->device()->uploadedConfigFile().find(combo->itemData(other).toString().toStdString()),
              std::string::npos);
}

// A product with a vehicle list that does not let the page choose one: the
// configuration page explains the unknown vehicle and offers no chooser, and
// the device page keeps its Vehicle line, naming what the device stores.
TEST_F(UnknownVehicleTest, AProductWithoutAVehicleChoiceExplainsAnUnknownVehicle)
{
    // The 18-output product reads a block of its own width.
    for (auto [product, outputs] : {std::pair<uint16_t, uint8_t>{0x2019, 12}, {0x5000, 18}}) {
        SCOPED_TRACE(product);
        prepareDevice(product, "[vehicle]\ntype=nosuchcar\n");
        VnpDspSettings block = *library->device()->dspSettings();
        block.channelCount = outputs;
        library->device()->setDspSettings(block);
        open(true);
        ASSERT_TRUE(QTest::qWaitFor(
            [] { return FtdiConnect::instance()->state() == AbstractVnpConnect::Connected; }, Bound))
            << FtdiConnect::instance()->state() << " " << ui->deviceButton->text().toStdString();
        ui->configButton->click();
        auto *label = window->findChild<QLabel *>(QStringLiteral("unknownVehicleLabel"));
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return label->isVisibleTo(window); }, Bound));
        EXPECT_TRUE(label->text().contains(QStringLiteral("\"nosuchcar\""))) << label->text().toStdString();
        EXPECT_TRUE(label->text().contains(QStringLiteral("not chosen here"))) << label->text().toStdString();
        auto *chooser = window->findChild<QComboBox *>(QStringLiteral("vehicleSelectComboBox"));
        EXPECT_TRUE(!chooser || !chooser->isVisibleTo(window));

        ui->deviceButton->click();
        auto *vehicle = window->findChild<QLabel *>(QStringLiteral("vehicleTypeLabel"));
        ASSERT_NE(vehicle, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return vehicle->isVisibleTo(window); }, Bound));
        EXPECT_EQ(vehicle->text(), QStringLiteral("Unknown (\"nosuchcar\")"));
        EXPECT_TRUE(
            window->findChild<QLabel *>(QStringLiteral("vehicleTypeLabelMarker"))->isVisibleTo(window));
        if (product == 0x5000) {
            QDir(QStringLiteral(TONVALE_BUILD_DIR)).mkpath(QStringLiteral("screenshots"));
            EXPECT_TRUE(window->grab().save(
                QStringLiteral(TONVALE_BUILD_DIR "/screenshots/device_page_unknown_vehicle.png")));
            ui->configButton->click();
            EXPECT_TRUE(QTest::qWaitFor([this] { return connectedPage(); }, Bound));
            EXPECT_TRUE(window->grab().save(QStringLiteral(
                TONVALE_BUILD_DIR "/screenshots/configuration_unknown_vehicle_no_choice.png")));
        }
        delete window;
        window = nullptr;
        library->bus()->setPlugged(library->device(), false);
    }
}

} // namespace

// The main window over the application's own connection, with a simulated
// device behind the driver table: the whole path from the device search to
// the window's tabs and status button.
#include "app/application.h"
#include "app/main_window.h"
#include "app/main_window_p.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "platform/ftdi_driver_loader.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "simdevice_driver.h"
#include "ui_main_window.h"
#include "widgets/recording_dialogs.h"

#include "qt_printers.h"

#include <QApplication>
#include <QDir>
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

class MainWindowDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
        library = std::make_unique<vn::test::SimDeviceDriverLibrary>(vn::test::kSimDeviceDriverPath);
        ASSERT_TRUE(library->isLoaded());
        library->bus()->reset();
        vn::test::SimulatedDevice *sim = library->device();
        vn::test::SimIdentity id = vn::test::simDefaultIdentity();
        id.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 14, 2}};
        id.usbSerialNumber = "TV002019";
        id.usbDescription = "Tonvale DSP";
        sim->setIdentity(id);
        VnpDspSettings block = *sim->dspSettings();
        block.version = 215;
        block.channelCount = 12;
        block.channelSpeaker[0] = DspModel::FrontLeftWoofer;
        sim->setDspSettings(block);
        sim->setConfigFile("[vehicle]\ntype=mbntg5\n");

        vn::app::setupApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        AppOptions::instance();
        setSceneConnection(nullptr);
    }

    void open(bool plugged)
    {
        library->bus()->setPlugged(library->device(), plugged);
        window = new MainWindow;
        window->initialize();
        ui = window->form();
        window->show();
    }

    void TearDown() override
    {
        delete window;
        delete UpdateChecker::instance();
        delete FtdiConnect::instance();
        EXPECT_TRUE(QTest::qWaitFor([] { return DspModel::instance()->isGeneratorIdle(); }, 30000));
        delete DspModel::instance();
        delete AppOptions::instance();
        delete AppSettings::instance();
        library->bus()->reset();
        unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }

    QTemporaryDir store;
    Dialogs::RecordingResponder prompts;
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    MainWindow *window = nullptr;
    Ui_MainWindow *ui = nullptr;
};

TEST_F(MainWindowDeviceTest, SearchesConnectsAndOffersTheProductsTabs)
{
    registerCommonResources();
    qApp->setStyleSheet(applicationStyleSheet());
    open(false);
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return ui->deviceButton->text() == QStringLiteral("Searching for Devices ...  "); }, Bound));
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    library->bus()->setPlugged(library->device(), true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIG && MASTER EQ"));
    EXPECT_TRUE(ui->channelEqButton->isVisible());
    EXPECT_TRUE(ui->timeAlignButton->isVisible());
    EXPECT_TRUE(ui->limiterButton->isVisible());
    EXPECT_TRUE(ui->actionToolFirmwareUpdate->isEnabled());
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Connected  "); }, Bound));
    EXPECT_TRUE(ui->deviceButton->isEnabled());
    QDir(QStringLiteral(TONVALE_BUILD_DIR)).mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(
        window->grab().save(QStringLiteral(TONVALE_BUILD_DIR "/screenshots/main_window_connected.png")));
    qApp->setStyleSheet(QString());

    // Unplugged: the tune is reset and the tabs go with its speakers.
    library->bus()->setPlugged(library->device(), false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ui->actionToolMuteAll->isEnabled(); }, Bound));
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIGURATION"));
    EXPECT_FALSE(ui->timeAlignButton->isVisible());
}

TEST_F(MainWindowDeviceTest, RecoveryLocksTheWindowToTheDevicePage)
{
    open(true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    FtdiConnect::instance()->startRecovery();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Recovery  "); }, Bound));
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->stackedWidget->currentIndex() == 5; }, Bound));
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_FALSE(ui->configButton->isEnabled());
    EXPECT_FALSE(ui->presetComboBox->isEnabled());
    EXPECT_FALSE(ui->deviceButton->isEnabled());
    // The update checker's states do not lift the recovery lock.
    window->privatePart()->onUpdateStateChanged(0);
    EXPECT_FALSE(ui->configButton->isEnabled());
}

} // namespace

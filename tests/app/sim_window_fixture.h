#pragma once

// The main window over the application's own connection, with a simulated
// device behind the driver table: what every such test sets up and takes
// down. The device is prepared by the test (prepareDevice), the window made
// by open.
#include "app/application.h"
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "platform/ftdi_driver_loader.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "sim_presets.h"
#include "simdevice_driver.h"
#include "ui_main_window.h"
#include "widgets/recording_dialogs.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace apptest {

class SimWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
        library = std::make_unique<vn::test::SimDeviceDriverLibrary>(vn::test::kSimDeviceDriverPath);
        ASSERT_TRUE(library->isLoaded());
        library->bus()->reset();
        vn::app::setupApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        AppOptions::instance();
        setSceneConnection(nullptr);
        // A test before may have left the update checker a link to a
        // connection it deleted since.
        UpdateChecker::setDefaultDeviceLink(UpdateDeviceLink::over(vndsp::connect::FtdiConnect::instance()));
    }

    void TearDown() override
    {
        delete window;
        delete UpdateChecker::instance();
        delete vndsp::connect::FtdiConnect::instance();
        // The next test's checker must not link to the connection just deleted.
        UpdateChecker::setDefaultDeviceLink({});
        EXPECT_TRUE(QTest::qWaitFor(
            [] {
                return vndsp::model::DspModel::instance()->waitGeneratorIdle(
                    std::chrono::steady_clock::now());
            },
            30000));
        delete vndsp::model::DspModel::instance();
        delete AppOptions::instance();
        delete AppSettings::instance();
        library->bus()->reset();
        unsetenv(vn::platform::ftdiDriverLibraryVariable);
    }

    // Debug mode: the device selector and the debug console.
    void enableDebugMode() { switchOptionOn("tonvaledebug"); }

    // A switch of the options file set, as a user sets it.
    void switchOptionOn(const char *key)
    {
        QSettings cfg(store.filePath("cfg.ini"), QSettings::IniFormat);
        cfg.setValue(QStringLiteral("Options/") + QLatin1String(key), 1);
        cfg.sync();
        AppOptions *options = AppOptions::instance();
        options->setBoolOptionIds({AppOptions::DebugMode, AppOptions::ScriptingArea});
        options->load(store.path());
    }

    // A twelve-output device of the product, its settings block of version
    // 215.
    vn::test::SimulatedDevice *prepareDevice(uint16_t product, const std::string &serial)
    {
        vn::test::SimulatedDevice *sim = library->device();
        vn::test::prepareTwelveOutputs(sim, product, serial, "Tonvale DSP",
                                       vndsp::model::DspModel::FrontLeftWoofer, 215);
        return sim;
    }

    void open(bool plugged)
    {
        library->bus()->setPlugged(library->device(), plugged);
        window = new MainWindow;
        window->initialize();
        ui = window->form();
        window->show();
    }

    QTemporaryDir store;
    Dialogs::RecordingResponder prompts;
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    MainWindow *window = nullptr;
    Ui_MainWindow *ui = nullptr;
};

} // namespace apptest

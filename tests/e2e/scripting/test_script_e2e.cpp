// A script module run from the scripting page of the main window, over the
// application's own connection with the simulated device behind the driver
// table: the script reads the product, and a timer callback on the Lua
// thread changes a speaker's gain, which the model takes on the GUI thread
// and the connection writes to the device.
#include "app/application.h"
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "platform/ftdi_driver_loader.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "sim_dsp.h"
#include "sim_presets.h"
#include "sim_window_fixture.h"
#include "simdevice_driver.h"
#include "ui_main_window.h"
#include "widgets/recording_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// Milliseconds allowed for each single wait. The waits return as soon as their condition holds, so
// a passing run doesn't spend this time.
constexpr int Bound = 20000;

// Lua counts from 1, so [3] is the third mapped speaker, which the test expects to be
// FrontLeftWoofer. The gain is logged after it is set, so the "gain" line in the log tells the
// test that the assignment has returned. The -3 is tied to the checks on the log, the model and
// the device block.
const char *const moduleScript = R"(local c = require("vndspconnect").instance()
local m = require("vndspmodel").instance()
LOG("product", c.productId())
local t = require("timer").create()
t.register("timeout", function()
  local s = m.getMappedSpeakers()[3]
  s.gainDb = -3
  LOG("gain", s.id(), s.gainDb)
end)
t.start(10)
)";

// Name and Description together form the entry the test picks in the prompt, and Script must match
// the file name written in SetUp().
const char *const moduleDescriptor = "Name: e2e\n"
                                     "Description: E2E check\n"
                                     "Script: e2e.lua\n"
                                     "Product: ALL\n"
                                     "Test: ALL\n";

// Adds a prepared device and a script module on disk to the window fixture. The test itself
// creates the window, after both are in place.
class ScriptEndToEnd : public apptest::SimWindowTest
{
protected:
    void SetUp() override
    {
        SimWindowTest::SetUp();
        // A fatal assertion in the base SetUp() only leaves that function, so it has to be checked
        // here before the device is prepared.
        if (HasFatalFailure())
            return;
        sim = prepareDevice(0x2019, "TV002019");
        // The scripting area.
        switchOptionOn("s");

        moduleFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                       QStringLiteral("/script/module/e2e");
        ASSERT_TRUE(QDir().mkpath(moduleFolder));
        writeFile(moduleFolder + "/e2e.lua", moduleScript);
        writeFile(moduleFolder + "/e2e.module.yaml", moduleDescriptor);
    }

    void TearDown() override
    {
        QDir(moduleFolder).removeRecursively();
        SimWindowTest::TearDown();
    }

    // Returns void because the ASSERT macros need it. The QFile closes on return, so the text is
    // on disk before the next step.
    static void writeFile(const QString &path, const char *text)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Counts all channel writes received so far, not those since the last call, so a caller
    // compares against an earlier count.
    int channelWrites() const
    {
        int count = 0;
        for (const auto &frame : sim->receivedFrames())
            count += frame.command == vn::test::CmdDspSetChannel ? 1 : 0;
        return count;
    }

    QString moduleFolder;
    vn::test::SimulatedDevice *sim = nullptr;
};

} // namespace

TEST_F(ScriptEndToEnd, ScriptOnTheScriptingPageChangesTheDevice)
{
    window = new MainWindow;
    window->initialize();
    Ui_MainWindow *ui = window->form();
    window->show();
    // The page is used only once the controls are enabled and the button reports the connection.
    // The button text is compared whole, including its two trailing spaces.
    ASSERT_TRUE(QTest::qWaitFor([ui] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    ASSERT_TRUE(
        QTest::qWaitFor([ui] { return ui->deviceButton->text() == QStringLiteral("Connected  "); }, Bound));

    SpeakerModel *speaker = DspModel::instance()->speaker(DspModel::FrontLeftWoofer);
    ASSERT_NE(speaker, nullptr);
    // Atomic because the slot runs on whichever thread emits the signal, which is the very thing
    // being tested.
    std::atomic<bool> setOnGuiThread{false};
    std::atomic<int> gainChanges{0};
    // The direct connection runs the slot in the emitting thread. A queued one would run on the
    // speaker's own thread and so hide where the change was made.
    QObject::connect(
        speaker, &SpeakerModel::gainDbChanged, speaker,
        [&](double) {
            setOnGuiThread = QThread::currentThread() == qApp->thread();
            ++gainChanges;
        },
        Qt::DirectConnection);

    ASSERT_TRUE(ui->scriptingButton->isVisible());
    QTest::mouseClick(ui->scriptingButton, Qt::LeftButton);
    auto *run = window->findChild<QPushButton *>(QStringLiteral("runScriptButton"));
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([run] { return run->isVisible(); }, Bound));

    const QString logPath = store.filePath("script-log.txt");
    // The answers are set before the click, since the prompts for module and log file come up
    // while the run is being started.
    prompts.itemAnswers = {QStringLiteral("e2e\nE2E check")};
    prompts.fileAnswers = {logPath};
    // Taken after connecting, so that channel writes made while the connection was set up aren't
    // counted as the script's.
    const int writesBefore = channelWrites();
    QTest::mouseClick(run, Qt::LeftButton);

    // Opens the file afresh on each poll and yields an empty string while it can't be opened yet,
    // so waiting can start before the log exists.
    const auto logText = [&] {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return logText().contains(QStringLiteral(",gain,")); }, Bound))
        << logText().toStdString();
    // The product line is logged before the timer starts, so it must be there once the gain line
    // is.
    EXPECT_TRUE(logText().contains(QStringLiteral(",product,0x2019\n"))) << logText().toStdString();
    EXPECT_TRUE(logText().contains(QStringLiteral(",gain,FrontLeftWoofer,-3\n"))) << logText().toStdString();

    EXPECT_DOUBLE_EQ(speaker->gainDb(), -3.0);
    EXPECT_TRUE(setOnGuiThread);
    EXPECT_EQ(gainChanges, 1);

    // One channel write carries the gain: 0 dB is 0xED00, 512 steps per dB.
    ASSERT_TRUE(QTest::qWaitFor([&] { return channelWrites() > writesBefore; }, Bound));
    // Three dB down is 3 * 512 = 1536 = 0x600 steps, and 0xED00 - 0x600 = 0xE700. Exactly one
    // channel of the first group may hold that value, which shows that the gain reached a single
    // channel.
    const std::unique_ptr<VnpDspSettings> block = sim->dspSettings();
    int written = 0;
    for (const VnpDspChannel &channel : block->channels[0])
        written += channel.gain == 0xE700 ? 1 : 0;
    EXPECT_EQ(written, 1);
    // The change queued all its commands before the script logged it.
    EXPECT_EQ(channelWrites(), writesBefore + 1);

    // Saving an image doesn't create missing folders, so the folder is made first.
    QDir(QStringLiteral(TONVALE_BUILD_DIR)).mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(window->grab().save(QStringLiteral(TONVALE_BUILD_DIR "/screenshots/script_page_e2e.png")));
}

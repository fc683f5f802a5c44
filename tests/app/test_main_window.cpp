#include "app/application.h"
#include "app/connected_device_button.h"
#include "app/main_window.h"
#include "app/main_window_p.h"
#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "scenes/placeholder_screen.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "ui_main_window.h"
#include "widgets/action_tool_button.h"
#include "widgets/crossfade_widget.h"
#include "widgets/recording_dialogs.h"

#include "qt_printers.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>

using vndsp::model::DspModel;

namespace {

// A connection whose worker does nothing: the test decides the product and
// the connected flag.
class IdleConnectPrivate : public vndsp::connect::AbstractConnectPrivate
{
protected:
    void threadBody() override {}
};

class IdleConnect : public vndsp::connect::AbstractConnect
{
public:
    IdleConnect()
        : AbstractConnect(priv = new IdleConnectPrivate)
    {}
    IdleConnectPrivate *priv;

    // Resolves the product and reports the device connected (or lost).
    void plug(uint16_t productId)
    {
        ASSERT_TRUE(priv->resolveProduct(productId));
        priv->connected = true;
    }
    void unplug() { priv->connected = false; }
};

// A fresh window over a fresh model, with the start-up options the test
// asks for written into its own "cfg.ini".
class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        vn::app::setupApplication();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        connection = std::make_unique<IdleConnect>();
        connection->initialize();
        setSceneConnection(connection.get());
    }

    void TearDown() override
    {
        delete window;
        window = nullptr;
        setSceneConnection(nullptr);
        connection.reset();
        delete UpdateChecker::instance();
        delete AppOptions::instance();
        delete DspModel::instance();
        delete AppSettings::instance();
    }

    void open(bool debug = false, bool scripting = false)
    {
        QSettings cfg(store.filePath("cfg.ini"), QSettings::IniFormat);
        cfg.setValue("Options/tonvaledebug", debug ? 1 : 0);
        cfg.setValue("Options/s", scripting ? 1 : 0);
        cfg.sync();
        AppOptions *options = AppOptions::instance();
        options->setBoolOptionIds({AppOptions::DebugMode, AppOptions::ScriptingArea});
        options->load(store.path());
        window = new MainWindow;
        window->initialize();
        ui = window->form();
        d = window->privatePart();
    }

    // A tune that maps a speaker, so the tab rules run past their first step.
    void mapSpeaker() { DspModel::instance()->mapSpeaker(DspModel::FrontLeftTweeter, 0, true); }

    void connectDevice(uint16_t productId, int version)
    {
        DspModel::instance()->setVersion(version);
        connection->plug(productId);
        d->onDspConnected(true);
    }

    QStringList pageClasses() const
    {
        QStringList names;
        for (int i = 0; i < ui->stackedWidget->count(); ++i)
            names << QString::fromLatin1(ui->stackedWidget->widget(i)->metaObject()->className());
        return names;
    }

    QTemporaryDir store;
    // Every prompt is answered here, without a window.
    Dialogs::RecordingResponder prompts;
    std::unique_ptr<IdleConnect> connection;
    MainWindow *window = nullptr;
    Ui_MainWindow *ui = nullptr;
    MainWindowPrivate *d = nullptr;
};

TEST_F(MainWindowTest, StartsWithoutDevice)
{
    registerCommonResources();
    qApp->setStyleSheet(applicationStyleSheet());
    open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tonvale DSP - v26.11.0"));
    EXPECT_EQ(pageClasses(), QStringList({"ConfigurationScreen", "ChannelEqScreen", "TimeAlignScreen",
                                          "LimiterScreen", "QWidget", "DeviceScreen", "MasternodeScreen"}));
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_TRUE(ui->configButton->isChecked());
    EXPECT_FALSE(ui->menuOptions->menuAction()->isVisible());
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    EXPECT_FALSE(ui->actionToolUnmapAll->isEnabled());
    EXPECT_FALSE(ui->actionToolFirmwareUpdate->isEnabled());
    for (QWidget *hidden :
         {static_cast<QWidget *>(ui->deviceDebugButton), static_cast<QWidget *>(ui->deviceSelectorButton),
          static_cast<QWidget *>(ui->scriptingButton), static_cast<QWidget *>(ui->masterEqButton),
          static_cast<QWidget *>(ui->bluetoothConnectButton)})
        EXPECT_FALSE(hidden->isVisible()) << hidden->objectName().toStdString();
    EXPECT_FALSE(ui->actionDeviceDebug->isVisible());
    EXPECT_FALSE(ui->actionDeviceSelector->isVisible());
    EXPECT_FALSE(ui->actionImportScriptModuleArchive->isVisible());
    EXPECT_FALSE(ui->actionCheckForUpdatesAuto->isVisible());
    EXPECT_TRUE(ui->configButton->isVisible());
    EXPECT_TRUE(ui->deviceButton->isVisible());
    // The offscreen screen is 800 pixels high: the form's size holds.
    ASSERT_EQ(window->screen()->geometry().height(), 800);
    EXPECT_EQ(window->size(), QSize(1300, 800));

    QDir(QStringLiteral(TONVALE_BUILD_DIR)).mkpath(QStringLiteral("screenshots"));
    const QString png = QStringLiteral(TONVALE_BUILD_DIR "/screenshots/main_window.png");
    EXPECT_TRUE(window->grab().save(png));
    qApp->setStyleSheet(QString());
}

TEST_F(MainWindowTest, DebugAndScriptingOptionsAddTheirEntries)
{
    open(true, true);
    window->show();
    EXPECT_EQ(pageClasses().value(7), QStringLiteral("ScriptScreen"));
    EXPECT_TRUE(ui->deviceDebugButton->isVisible());
    EXPECT_TRUE(ui->deviceSelectorButton->isVisible());
    EXPECT_TRUE(ui->actionDeviceDebug->isVisible());
    EXPECT_TRUE(ui->actionImportScriptModuleArchive->isVisible());
    // The scripting tab waits for a device.
    EXPECT_FALSE(ui->scriptingButton->isVisible());
    mapSpeaker();
    connectDevice(0x2024, 215);
    EXPECT_TRUE(ui->scriptingButton->isVisible());

    // The scripting page survives a product without channel EQ.
    ui->scriptingButton->click();
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 7);
    EXPECT_TRUE(ui->scriptingButton->isChecked());
    d->onDspConnected(true);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 7);
}

TEST_F(MainWindowTest, ProductsGateTabsAndOptions)
{
    struct Case
    {
        const char *name;
        uint16_t productId;
        int version;
        QString configText;
        bool channelEq, timeAlign, limiter, masternode, addFilter, headUnit;
    };
    const Case cases[] = {
        {"R2 A2B", 0x2022, 215, "CONFIG && MASTER EQ", true, false, false, false, true, true},
        {"master node", 0xF00D, 215, "CONFIGURATION", false, false, false, true, false, false},
        {"limiter too old", 0x2019, 205, "CONFIG && MASTER EQ", true, true, false, false, true, false},
        {"limiter", 0x2019, 206, "CONFIG && MASTER EQ", true, true, true, false, true, false},
        {"no head unit options", 0x2019, 209, "CONFIG && MASTER EQ", true, true, true, false, true, false},
        {"head unit options", 0x2019, 210, "CONFIG && MASTER EQ", true, true, true, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open();
        window->show();
        mapSpeaker();
        DspModel::instance()->setModelOption(DspModel::OptionBassControlSub, true);
        connectDevice(c.productId, c.version);

        EXPECT_EQ(ui->configButton->text(), c.configText);
        EXPECT_EQ(ui->channelEqButton->isVisible(), c.channelEq);
        EXPECT_EQ(ui->timeAlignButton->isVisible(), c.timeAlign);
        EXPECT_EQ(ui->limiterButton->isVisible(), c.limiter);
        EXPECT_EQ(ui->masternodeButton->isVisible(), c.masternode);
        EXPECT_EQ(ui->actionOptionAddFilterAuto->isVisible(), c.addFilter);
        EXPECT_EQ(ui->actionOptionAddFilterAuto->isEnabled(), c.addFilter);
        EXPECT_EQ(ui->actionOptionBassControlSetsSubGainOffset->isVisible(), c.headUnit);
        EXPECT_EQ(ui->menuOptionsHeadUnit->menuAction()->isVisible(), c.headUnit);
        EXPECT_EQ(ui->menuOptionsEffects->menuAction()->isVisible(), c.headUnit);
        if (c.headUnit) {
            EXPECT_TRUE(ui->actionOptionBassControlSetsSubGainOffset->isChecked());
            EXPECT_FALSE(ui->actionOptionRearFill->isChecked());
        }
        EXPECT_TRUE(ui->menuOptions->menuAction()->isVisible());
        EXPECT_TRUE(ui->actionToolMuteAll->isEnabled());
        EXPECT_TRUE(ui->actionToolFirmwareUpdate->isEnabled());
        TearDown();
        SetUp();
    }
}

TEST_F(MainWindowTest, ProductWithoutChannelEqLeavesThatPage)
{
    open();
    window->show();
    mapSpeaker();
    ui->channelEqButton->click();
    ASSERT_EQ(ui->stackedWidget->currentIndex(), 1);
    connectDevice(0x2024, 215);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_TRUE(ui->configButton->isChecked());
    EXPECT_FALSE(ui->channelEqButton->isVisible());
}

TEST_F(MainWindowTest, UnplugResetsTheTuneAndTheTabs)
{
    open();
    window->show();
    mapSpeaker();
    connectDevice(0xF00D, 215);
    connectDevice(0x2022, 215);
    ui->masternodeButton->click();
    ASSERT_EQ(ui->stackedWidget->currentIndex(), 6);

    connection->unplug();
    d->onDspConnected(false);
    EXPECT_FALSE(DspModel::instance()->enabledSpeakers());
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIGURATION"));
    EXPECT_FALSE(ui->masternodeButton->isVisible());
    EXPECT_FALSE(ui->channelEqButton->isVisible());
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    EXPECT_FALSE(ui->actionHelpDeviceUserManual->isVisible());
    // The Options entry stays once a device was seen.
    EXPECT_TRUE(ui->menuOptions->menuAction()->isVisible());
}

TEST_F(MainWindowTest, ConnectionSignalReachesTheWindowAndTheStatusButton)
{
    open();
    window->show();
    mapSpeaker();
    DspModel::instance()->setVersion(215);
    ASSERT_TRUE(connection->priv->resolveProduct(0x2019));
    connection->priv->setConnected(true);
    EXPECT_EQ(ui->deviceButton->text(), QStringLiteral("Connected  "));
    EXPECT_TRUE(ui->deviceButton->isEnabled());
    EXPECT_EQ(ui->deviceButton->iconSize(), QSize(28, 28));
    // The window's handler is queued.
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, 5000));
    EXPECT_TRUE(ui->limiterButton->isVisible());

    connection->priv->setConnected(false);
    EXPECT_EQ(ui->deviceButton->text(), QStringLiteral("Disconnected  "));
    EXPECT_FALSE(ui->deviceButton->isEnabled());
    EXPECT_TRUE(QTest::qWaitFor([this] { return !ui->actionToolMuteAll->isEnabled(); }, 5000));
}

TEST_F(MainWindowTest, WithoutCrossoverEverySpeakerLosesItsFilterType)
{
    open();
    mapSpeaker();
    DspModel *model = DspModel::instance();
    for (int profile = 0; profile < DspModel::ProfileCount; ++profile)
        model->speaker(DspModel::FrontLeftTweeter, profile)
            ->setFilterType(vndsp::model::SpeakerModel::HighPass);
    connectDevice(0x2022, 215);
    EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, 3)->filterType(),
              vndsp::model::SpeakerModel::HighPass);
    connectDevice(0xF00D, 215);
    EXPECT_FALSE(ui->actionOptionAddFilterAuto->isVisible());
    for (int profile = 0; profile < DspModel::ProfileCount; ++profile)
        EXPECT_EQ(model->speaker(DspModel::FrontLeftTweeter, profile)->filterType(),
                  vndsp::model::SpeakerModel::NoFilter);
}

TEST_F(MainWindowTest, TuneWithoutSpeakersHidesTheTabsAndKeepsTheLabel)
{
    open();
    window->show();
    connectDevice(0x2022, 215);
    EXPECT_FALSE(ui->channelEqButton->isVisible());
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIGURATION"));
    // A mapped speaker arrives through the model's queued signal.
    mapSpeaker();
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->channelEqButton->isVisible(); }, 5000));
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIG && MASTER EQ"));
}

TEST_F(MainWindowTest, UpdateAndRecoveryLockTheWindow)
{
    open(true);
    window->show();
    for (const int state : {3, 6, 0, 1, 2, 4, 5}) {
        SCOPED_TRACE(state);
        d->onUpdateStateChanged(state);
        const bool enabled = state != 3 && state != 6;
        for (QWidget *widget :
             {static_cast<QWidget *>(ui->configButton), static_cast<QWidget *>(ui->deviceButton),
              static_cast<QWidget *>(ui->presetComboBox), static_cast<QWidget *>(ui->fullscreenButton),
              static_cast<QWidget *>(ui->deviceDebugButton),
              static_cast<QWidget *>(ui->deviceSelectorButton)})
            EXPECT_EQ(widget->isEnabled(), enabled) << widget->objectName().toStdString();
        EXPECT_EQ(ui->menuFile->menuAction()->isEnabled(), enabled);
    }

    d->connectState = [] { return 6; };
    d->onDspConnected(true);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 5);
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_TRUE(ui->deviceButton->isEnabled());
    EXPECT_FALSE(ui->configButton->isEnabled());
    EXPECT_FALSE(ui->presetComboBox->isEnabled());
    d->onUpdateStateChanged(0);
    EXPECT_FALSE(ui->configButton->isEnabled());
}

TEST_F(MainWindowTest, UpdateCheckerStatesReachTheWindowAndTheStatusButton)
{
    open();
    window->show();
    UpdateChecker *checker = UpdateChecker::instance();
    checker->setState(UpdateChecker::State(3));
    EXPECT_TRUE(QTest::qWaitFor([this] { return !ui->configButton->isEnabled(); }, 5000));
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return ui->deviceButton->text() == QStringLiteral("Downloading Firmware Update  "); },
        5000));
    checker->setState(UpdateChecker::State(0));
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->configButton->isEnabled(); }, 5000));
    // Idle shows the connection's state again after the settle delay.
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return ui->deviceButton->text() == QStringLiteral("Offline Mode  "); }, 5000));
}

TEST_F(MainWindowTest, KeysReachTheirActionsAndTabs)
{
    open(false, true);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    mapSpeaker();
    connectDevice(0x2019, 215);

    QSignalSpy save(ui->actionSave, &QAction::triggered);
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(save.count(), 1);

    // A button's key clicks it after its short press animation.
    const auto showsPage = [this](int page) {
        return QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == page; }, 2000);
    };
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+T")));
    EXPECT_TRUE(showsPage(2));

    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+S")));
    EXPECT_TRUE(showsPage(7));
    EXPECT_EQ(save.count(), 1);

    // The ANC tab is hidden, so its keys do nothing.
    // A key that reaches a button presses it at once.
    QSignalSpy anc(ui->ancButton, &QAbstractButton::pressed);
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+A")));
    EXPECT_EQ(anc.count(), 0);
    QSignalSpy masternode(ui->masternodeButton, &QAbstractButton::pressed);
    ui->masternodeButton->show();
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+M")));
    EXPECT_EQ(masternode.count(), 1);
    EXPECT_TRUE(showsPage(6));

    QSignalSpy mute(ui->actionToolMuteAll, &QAction::triggered);
    QTest::keyClick(window, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(mute.count(), 1);
    EXPECT_TRUE(DspModel::instance()->allSpeakersMuted(-1));
    EXPECT_TRUE(ui->actionToolMuteAll->isChecked());

    window->showMaximized();
    QTest::keyClick(window, Qt::Key_F11);
    EXPECT_EQ(window->windowState(), Qt::WindowFullScreen);
    EXPECT_TRUE(ui->actionFullscreen->isChecked());
    QTest::keyClick(window, Qt::Key_F11);
    EXPECT_EQ(window->windowState(), Qt::WindowNoState);
    EXPECT_FALSE(ui->actionFullscreen->isChecked());
}

TEST_F(MainWindowTest, PresetsFollowTheModel)
{
    open();
    mapSpeaker();
    connectDevice(0x2019, 215);
    DspModel *model = DspModel::instance();

    ui->presetComboBox->setCurrentIndex(2);
    ui->presetComboBox->setCurrentIndex(1);
    EXPECT_EQ(model->profile(), 1);
    int runs = 0;
    QObject::connect(model, &DspModel::profileChanged, window, [&runs] { ++runs; });
    model->setProfile(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(ui->presetComboBox->currentIndex(), 3);
    EXPECT_EQ(runs, 1);

    // Muting preset 3 leaves preset 0 as it was.
    ui->actionToolMuteAll->trigger();
    EXPECT_TRUE(model->allSpeakersMuted(3));
    EXPECT_FALSE(model->allSpeakersMuted(0));

    model->speaker(DspModel::FrontLeftTweeter, 0)->setMute(true);
    emit ui->presetComboBox->actionClear(0);
    EXPECT_FALSE(model->speaker(DspModel::FrontLeftTweeter, 0)->mute());
    EXPECT_TRUE(model->allSpeakersMuted(3));
}

TEST_F(MainWindowTest, CopyRowCopiesOntoItsTarget)
{
    open();
    mapSpeaker();
    DspModel *model = DspModel::instance();
    model->speaker(DspModel::FrontLeftTweeter, 0)->setMute(true);
    ASSERT_FALSE(model->speaker(DspModel::FrontLeftTweeter, 2)->mute());
    // Row 0's copy menu, entry "Preset 3": preset 0 onto preset 2.
    QAction *toPreset3 = ui->presetComboBox->indexWidget(0)->copyToolButton()->registeredAction(2);
    ASSERT_NE(toPreset3, nullptr);
    toPreset3->trigger();
    EXPECT_TRUE(model->speaker(DspModel::FrontLeftTweeter, 2)->mute());
    EXPECT_FALSE(model->speaker(DspModel::FrontLeftTweeter, 1)->mute());
}

TEST_F(MainWindowTest, PageChangeFadesTheNewPageIn)
{
    open();
    window->show();
    EXPECT_TRUE(QMetaType::fromName("MainWindow::Screen").isValid());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    d->selectScreen(MainWindowPrivate::Device);
    EXPECT_EQ(ui->stackedWidget->widget(5)->findChildren<CrossfadeWidget *>().size(), 1);
    auto *page = qobject_cast<PlaceholderScreen *>(ui->stackedWidget->widget(5));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->caption(), QStringLiteral("DeviceScreen"));
    // The empty page shows with no tab checked.
    d->selectScreen(4);
    for (QAbstractButton *tab : ui->menuWidget->findChildren<QAbstractButton *>())
        EXPECT_FALSE(tab->isChecked()) << tab->objectName().toStdString();
}

TEST_F(MainWindowTest, UnmapAllAnsweredNoOrEscapeKeepsTheMapping)
{
    open();
    mapSpeaker();
    connectDevice(0x2019, 215);
    // No, then a box closed (its refusing answer), then Yes.
    prompts.messageAnswers = {QMessageBox::No};
    ui->actionToolUnmapAll->trigger();
    EXPECT_TRUE(DspModel::instance()->enabledSpeakers());
    ui->actionToolUnmapAll->trigger();
    EXPECT_TRUE(DspModel::instance()->enabledSpeakers());
    prompts.messageAnswers = {QMessageBox::Yes};
    ui->actionToolUnmapAll->trigger();
    EXPECT_FALSE(DspModel::instance()->enabledSpeakers());

    ASSERT_EQ(prompts.prompts.size(), 3);
    const Dialogs::MessageRequest &asked = prompts.prompts[0].message;
    EXPECT_EQ(asked.icon, QMessageBox::Warning);
    EXPECT_EQ(asked.title, QStringLiteral("Tonvale DSP"));
    EXPECT_EQ(asked.text, QStringLiteral("Are you sure you would like to unmap all speakers on the device?"));
    EXPECT_EQ(asked.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(asked.parent, window);
}

TEST_F(MainWindowTest, FirmwareUpdateShowsTheDevicePage)
{
    open();
    mapSpeaker();
    connectDevice(0x2019, 215);
    ui->actionToolFirmwareUpdate->trigger();
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 5);
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_FALSE(ui->configButton->isChecked());
}

TEST(MainWindowSize, LowScreensShortenTheWindow)
{
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 790), 710);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 600), 520);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 800), 800);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 1080), 800);
}

TEST(MainWindowSingleton, SecondCreationKeepsTheFirstWindow)
{
    testing::internal::CaptureStderr();
    MainWindow *first = MainWindow::create();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    MainWindow *second = MainWindow::create();
    EXPECT_EQ(second, first);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot instantiate Singleton again!\n", 0), 0u);
    delete first;
    EXPECT_EQ(MainWindow::instance(), nullptr);
    delete vndsp::connect::FtdiConnect::instance();
    delete UpdateChecker::instance();
    delete AppOptions::instance();
    delete DspModel::instance();
    delete AppSettings::instance();
}

} // namespace

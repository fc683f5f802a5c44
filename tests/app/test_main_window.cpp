/*
 * Drives the main window without hardware and checks which tabs, pages, actions and questions it
 * offers for a given product, firmware version and tune. The fixture builds a new window over new
 * singletons for a test, and a test must call open() before it touches the form or the private
 * part. Device events are either fed straight into the window's handlers, where the result shows
 * at once, or sent through the connection's or checker's own signals, where the test has to wait
 * for the event loop. Questions are answered from lists filled beforehand, so an answer has to be
 * queued before the action that asks.
 */
#include "app/application.h"
#include "app/connected_device_button.h"
#include "app/data_folders.h"
#include "app/main_window.h"
#include "app/main_window_p.h"
#include "app/version_dialog.h"
#include "busdiag/debug_console_widget.h"
#include "busdiag/masternode_screen.h"
#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "scenes/abstract_screen.h"
#include "scenes/scene_connection.h"
#include "scenes/time_align_widget.h"
#include "screens/device_screen.h"
#include "screens/limiter_widget.h"
#include "screens/script_screen.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "ui_main_window.h"
#include "widgets/action_tool_button.h"
#include "widgets/crossfade_widget.h"
#include "widgets/recording_dialogs.h"

#include "../platform/script_archives.h"
#include "opened_urls.h"
#include "qt_printers.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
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
    // Returning at once leaves the connected flag and the product to the test alone; no worker
    // changes them behind its back.
    void threadBody() override {}
};

class IdleConnect : public vndsp::connect::AbstractConnect
{
public:
    // The private object is stored in priv while the base is being constructed. The member has no
    // initializer of its own, and must not get one, as that would run after the base and overwrite
    // the pointer.
    IdleConnect()
        : AbstractConnect(priv = new IdleConnectPrivate)
    {}
    // Keeps the concrete type, so that tests can resolve a product or report a connection
    // themselves.
    IdleConnectPrivate *priv;

    // Resolves the product and reports the device connected (or lost).
    void plug(uint16_t productId)
    {
        // A failed assertion leaves only this helper, not the calling test: for an unknown product
        // the connected flag stays false and the test runs on with a recorded failure.
        ASSERT_TRUE(priv->resolveProduct(productId));
        // The flag is set directly and no signal goes out. The caller has to run the window's
        // handler itself; tests that want the signal use setConnected instead.
        priv->connected = true;
    }
    // As silent as plug(): the window learns of the loss only when the test calls
    // onDspConnected(false).
    void unplug() { priv->connected = false; }
};

// A fresh window over a fresh model, with the start-up options the test
// asks for written into its own "cfg.ini".
class MainWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The window makes its data folders below the home folder: each test
        // gets its own, apart from parallel test processes.
        savedHome = qgetenv("HOME");
        qputenv("HOME", store.filePath("home").toLocal8Bit());
        vn::app::setupApplication();
        // Moves the native per-user settings into the test's temporary folder on Unix systems, so
        // that a run neither reads nor changes the settings of the person running it.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        connection = std::make_unique<IdleConnect>();
        connection->initialize();
        // The connection is in place before a test opens its window, so the window finds this one
        // from the start.
        setSceneConnection(connection.get());
    }

    // The order matters. The window goes first, while everything it refers to still exists; the
    // scene pointer is cleared before the connection it names is destroyed; the singletons go
    // last, so that the next SetUp begins with none of the old state. Tests that loop over cases
    // also call this by hand, followed by SetUp, which leaves a valid fixture for the framework's
    // own final call.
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
        qputenv("HOME", savedHome);
    }

    // Builds the window with the chosen options. The ui and d pointers are null until this has
    // run, and the options have to be loaded before the window is made, since it decides on its
    // extra pages and buttons while starting.
    void open(bool debug = false, bool scripting = false)
    {
        QSettings cfg(store.filePath("cfg.ini"), QSettings::IniFormat);
        cfg.setValue("Options/tonvaledebug", debug ? 1 : 0);
        cfg.setValue("Options/s", scripting ? 1 : 0);
        // Flushes the values to disk while cfg is still alive; without it the load below could
        // read a file that does not hold them yet.
        cfg.sync();
        AppOptions *options = AppOptions::instance();
        options->setBoolOptionIds({AppOptions::DebugMode, AppOptions::ScriptingArea});
        // Takes the folder, not the path of the file written above.
        options->load(store.path());
        window = new MainWindow;
        window->initialize();
        ui = window->form();
        d = window->privatePart();
    }

    // A tune that maps a speaker, so the tab rules run past their first step.
    void mapSpeaker() { DspModel::instance()->mapSpeaker(DspModel::FrontLeftTweeter, 0, true); }

    // The version is set before the handler runs because the handler weighs product and version
    // together: 0x2019 shows the limiter from version 206 on, for example. The handler is called
    // directly, so a test can check the result on the next line without waiting.
    void connectDevice(uint16_t productId, int version)
    {
        DspModel::instance()->setVersion(version);
        connection->plug(productId);
        d->onDspConnected(true);
    }

    // Lists the class of each page in stack order, so that a position in the list is a page index.
    // A page not built yet reads as plain "QWidget". Tests look up index 7 with value(), which
    // gives an empty string and a failed comparison when the page is absent.
    QStringList pageClasses() const
    {
        QStringList names;
        for (int i = 0; i < ui->stackedWidget->count(); ++i)
            names << QString::fromLatin1(ui->stackedWidget->widget(i)->metaObject()->className());
        return names;
    }

    // Declared first and therefore destroyed last among the members, so the folder outlives the
    // objects that may still use files in it.
    QTemporaryDir store;
    QByteArray savedHome;
    // Every prompt is answered here, without a window.
    Dialogs::RecordingResponder prompts;
    std::unique_ptr<IdleConnect> connection;
    // Owned by the fixture and deleted in TearDown. A test that deletes the window itself must set
    // this back to null, or it would be deleted twice.
    MainWindow *window = nullptr;
    // Borrowed from the window, like d below; both are dangling once the window is deleted, until
    // the next open().
    Ui_MainWindow *ui = nullptr;
    MainWindowPrivate *d = nullptr;
};

TEST_F(MainWindowTest, StartsWithoutDevice)
{
    registerCommonResources();
    // The style sheet belongs to the application, which outlives this test, so it is taken off
    // again at the end; otherwise later windows would be laid out with it.
    qApp->setStyleSheet(applicationStyleSheet());
    open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Tonvale DSP - v26.11.0"));
    // The pages not offered yet wait for a tune or a product that offers
    // them; an empty page holds each one's index.
    EXPECT_EQ(pageClasses(), QStringList({"ConfigurationScreen", "QWidget", "QWidget", "QWidget", "QWidget",
                                          "DeviceScreen", "QWidget"}));
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 0);
    EXPECT_TRUE(ui->configButton->isChecked());
    EXPECT_FALSE(ui->menuOptions->menuAction()->isVisible());
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    EXPECT_FALSE(ui->actionToolUnmapAll->isEnabled());
    EXPECT_FALSE(ui->actionToolFirmwareUpdate->isEnabled());
    // The casts give the list a single element type, which the loop needs because the buttons are
    // of different classes.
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
    // A screen exactly as high as the form does not shorten the window; a lower one would, as the
    // startHeight cases further down show.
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
    // The scripting page comes after the seven fixed ones, at index 7, so the indexes of the other
    // pages are the same with and without scripting.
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
    // Runs the tab rules a second time with the scripting page in front. Losing channel EQ sends
    // the user back to the first page only when the page shown is one the product lacks.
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
        // The doubled ampersand is how Qt writes one literal ampersand in a button text; a single
        // one would mark a shortcut letter.
        QString configText;
        bool channelEq, timeAlign, limiter, masternode, addFilter, headUnit;
    };
    // The versions stand on both sides of each limit: 205 and 206 for the limiter, 209 and 210 for
    // the head unit options. 0x2022 has no limiter even at 215, so the version alone does not
    // grant it.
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
        // Without a mapped speaker the tabs stay hidden for lack of a tune, and the table's
        // product rules would not show.
        mapSpeaker();
        // Set in the model before the device arrives. The bass control entry must then come up
        // checked while rear fill, left alone, stays unchecked, which shows that the check marks
        // are taken from the model.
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
        // Each case gets a new window and model. Pages once built and the Options entry once shown
        // stay for the life of a window, so a shared one would carry results from one case into
        // the next.
        TearDown();
        SetUp();
    }
}

// The pages behind the channel EQ, time alignment, limiter and master-node
// tabs are built the first time a tune or a product offers them, in their
// place in the stack, with what a page there from the start would have: the
// model's state, the connected product's state they missed, and the signals
// that follow.
TEST_F(MainWindowTest, WaitingPagesAreBuiltAndWiredWhenOffered)
{
    using vndsp::model::TimeAlignModel;
    struct Case
    {
        const char *name;
        int page;
        const char *className;
        // 0: the tune alone offers the page, no device is connected.
        uint16_t productId;
        // May be empty; the case then checks only that the page is built, placed and reachable.
        std::function<void(QWidget *page)> check;
    };
    // Gathers the speaker names from time alignment and limiter rows alike, so one helper serves
    // both pages. The names are sorted because the order in which child widgets are found is not
    // what is being tested.
    const auto rowsOf = [](QWidget *page) {
        QStringList speakers;
        for (TimeAlignWidget *row : page->findChildren<TimeAlignWidget *>())
            speakers << QString::fromStdString(row->speaker()->name());
        for (LimiterWidget *row : page->findChildren<LimiterWidget *>())
            speakers << QString::fromStdString(row->speaker()->name());
        speakers.sort();
        return speakers;
    };
    // Rows are taken out of the page later than the model's signal.
    const auto settledRowsOf = [&](QWidget *page) {
        // A row removed with deleteLater remains a child of the page until its delete event is
        // handled. The null receiver handles such events for all objects, so the count that
        // follows holds no row on its way out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return rowsOf(page);
    };
    // Shows that the page also follows changes made after it was built: one more mapped speaker
    // must add exactly one row. The old rows are counted after settling, as leftovers would spoil
    // the difference.
    const auto mapsASecondSpeaker = [&](QWidget *page) {
        const QStringList before = settledRowsOf(page);
        DspModel::instance()->mapSpeaker(DspModel::FrontRightTweeter, 1, true);
        EXPECT_EQ(settledRowsOf(page).size(), before.size() + 1) << before.join('|').toStdString();
    };
    const Case cases[] = {
        {"channel EQ, offered by the tune", MainWindowPrivate::ChannelEq, "ChannelEqScreen", 0, nullptr},
        // The product has no direct pass-through: the filter form was told.
        {"channel EQ, offered by a product", MainWindowPrivate::ChannelEq, "ChannelEqScreen", 0x2022,
         [](QWidget *page) {
             auto *passThrough = page->findChild<QCheckBox *>(QStringLiteral("directPassThroughCheckBox"));
             ASSERT_TRUE(passThrough);
             // The page is not in front at this point, so isVisible would be false for a box
             // nobody had hidden. isHidden tells whether the box itself was hidden.
             EXPECT_TRUE(passThrough->isHidden());
             EXPECT_FALSE(passThrough->isEnabled());
         }},
        {"time alignment", MainWindowPrivate::TimeAlign, "TimeAlignScreen", 0x2019,
         [&](QWidget *page) {
             // The speaker was mapped before the page existed, so this row can only come from the
             // model's state being read when the page was built.
             EXPECT_EQ(settledRowsOf(page), QStringList{QStringLiteral("Front Left Tweeter")});
             auto *metric = page->findChild<QAbstractButton *>(QStringLiteral("metricSwitch"));
             ASSERT_TRUE(metric);
             // Metric was chosen in the model before the page was built; the switch must pick that
             // up without a signal.
             EXPECT_TRUE(metric->isChecked());
             mapsASecondSpeaker(page);
         }},
        {"limiter", MainWindowPrivate::Limiter, "LimiterScreen", 0x2019,
         [&](QWidget *page) {
             EXPECT_EQ(settledRowsOf(page), QStringList{QStringLiteral("Front Left Tweeter")});
             mapsASecondSpeaker(page);
         }},
        {"master node", MainWindowPrivate::Masternode, "MasternodeScreen", 0xF00D,
         [](QWidget *page) {
             auto *levels = page->findChild<QGroupBox *>(QStringLiteral("levelsBox"));
             ASSERT_TRUE(levels);
             EXPECT_TRUE(levels->isEnabled());
             // The signal is sent by the FtdiConnect instance and not by the fixture's own
             // connection, since that is the object this page listens to. The box was enabled
             // before, so the change proves the signal arrived.
             emit vndsp::connect::FtdiConnect::instance()->connected(false);
             EXPECT_FALSE(levels->isEnabled());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Scripting is on so that there is a page to stay on which none of the cases replaces.
        open(false, true);
        window->show();
        QAbstractButton *tab = d->tabButton(c.page);
        DspModel::instance()->timeAlign(-1)->setDistanceMeasurementSystem(TimeAlignModel::Metric);
        // A product that offers none of these pages builds none, whatever
        // the tune holds.
        mapSpeaker();
        connectDevice(0x2024, 215);
        QCoreApplication::processEvents();
        // The configuration, device and script pages. The mapped speaker alone would offer channel
        // EQ, but the connected product has none of the waiting pages, and the product decides.
        EXPECT_EQ(window->findChildren<AbstractScreen *>().size(), 3)
            << pageClasses().join('|').toStdString();
        // Moved away from the page about to be built, so that a change of the current index while
        // the stack is altered would be noticed.
        d->selectScreen(MainWindowPrivate::Scripting);

        if (c.productId) {
            connectDevice(c.productId, 215);
        } else {
            // Losing the device clears the tune, so the speaker has to be mapped again before the
            // tune alone can offer the page.
            connection->unplug();
            d->onDspConnected(false);
            mapSpeaker();
        }
        // In the case without a product the offer comes through the model's queued signal, so the
        // tab may appear only after events have run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return tab->isVisible(); }, 5000));
        // Fetched only after the tab shows, because building the page replaces the empty widget
        // that held this index before.
        QWidget *page = ui->stackedWidget->widget(c.page);
        EXPECT_STREQ(page->metaObject()->className(), c.className);
        // Seven fixed pages and the script page: the new page took the place of the empty one
        // instead of being added beside it, which would have shifted the later indexes.
        EXPECT_EQ(ui->stackedWidget->count(), 8);
        EXPECT_EQ(pageClasses().value(7), QStringLiteral("ScriptScreen"));
        // The page shown stays shown.
        EXPECT_EQ(ui->stackedWidget->currentIndex(), MainWindowPrivate::Scripting);
        if (c.check)
            c.check(page);

        tab->click();
        EXPECT_EQ(ui->stackedWidget->currentWidget(), page);
        EXPECT_TRUE(tab->isChecked());
        // Connecting the same product again must keep the page already built; a second one would
        // lose what the user has open on it.
        if (c.productId)
            connectDevice(c.productId, 215);
        EXPECT_EQ(ui->stackedWidget->widget(c.page), page);
        TearDown();
        SetUp();
    }
}

TEST_F(MainWindowTest, ProductWithoutChannelEqLeavesThatPage)
{
    open();
    window->show();
    mapSpeaker();
    // A button's click() needs it enabled, not visible, so there is no need to wait for the
    // model's queued signal to show the tab first.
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
    // Two products in a row give the unplugging something to undo: the first offers the
    // master-node page, the second the channel EQ tab and the longer label on the configuration
    // button.
    connectDevice(0xF00D, 215);
    connectDevice(0x2022, 215);
    ui->masternodeButton->click();
    ASSERT_EQ(ui->stackedWidget->currentIndex(), 6);

    connection->unplug();
    d->onDspConnected(false);
    // Unplugging empties the tune as well as the tabs. With no speakers left the label falls back
    // too, as it depends on the tune.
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
    // The product has to be resolved before the connection is reported, because the window's
    // handler looks it up to decide on the tabs.
    ASSERT_TRUE(connection->priv->resolveProduct(0x2019));
    // Unlike plug(), this sends the signal. The status button reacts within the call, which is why
    // its text is checked at once, while the window needs a turn of the event loop.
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
    // The filter is set in every preset, so that the loop at the end can show the removal reaches
    // all of them and not just the preset in use.
    for (int profile = 0; profile < DspModel::ProfileCount; ++profile)
        model->speaker(DspModel::FrontLeftTweeter, profile)
            ->setFilterType(vndsp::model::SpeakerModel::HighPass);
    // A product with crossovers comes first and must leave the filter alone; this rules out that
    // merely connecting clears it.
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
    // The product offers channel EQ, but an empty tune keeps the tab hidden and the label short
    // until a speaker is mapped.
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
    // The two locking states come first, so state 0 has to release a window that is really locked;
    // the states after it must then leave it free.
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

    // Stands in for the connection's state. With 6 the handler treats the device as in recovery,
    // brings up the device page and locks the rest of the window.
    d->connectState = [] { return 6; };
    d->onDspConnected(true);
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 5);
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_FALSE(ui->deviceButton->isEnabled()); // the button's own recovery state
    EXPECT_FALSE(ui->configButton->isEnabled());
    EXPECT_FALSE(ui->presetComboBox->isEnabled());
    // The checker going idle does not release the window while the connection still reports
    // recovery: either of the two is enough to hold the lock.
    d->onUpdateStateChanged(0);
    EXPECT_FALSE(ui->configButton->isEnabled());

    // Unplugged, while the checker still asks its question: the lock stays
    // until the checker gives up, then the window is free again.
    UpdateChecker::instance()->setState(UpdateChecker::Updating);
    d->connectState = [] { return 1; };
    connection->unplug();
    d->onDspConnected(false);
    EXPECT_FALSE(ui->configButton->isEnabled());
    UpdateChecker::instance()->setState(UpdateChecker::Idle);
    // The checker's own signal reaches the window later through the event loop; calling the
    // handler here makes the release visible on the next lines.
    d->onUpdateStateChanged(0);
    for (QWidget *widget :
         {static_cast<QWidget *>(ui->configButton), static_cast<QWidget *>(ui->deviceButton),
          static_cast<QWidget *>(ui->presetComboBox)})
        EXPECT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    EXPECT_TRUE(ui->menuFile->menuAction()->isEnabled());

    // Unplugged in recovery with the checker idle: the recovery lock goes
    // with the device.
    d->connectState = [] { return 6; };
    d->onDspConnected(true);
    ASSERT_FALSE(ui->configButton->isEnabled());
    d->connectState = [] { return 1; };
    d->onDspConnected(false);
    EXPECT_TRUE(ui->configButton->isEnabled());
    EXPECT_TRUE(ui->presetComboBox->isEnabled());
    EXPECT_TRUE(ui->menuFile->menuAction()->isEnabled());
}

TEST_F(MainWindowTest, UpdateCheckerStatesReachTheWindowAndTheStatusButton)
{
    open();
    window->show();
    UpdateChecker *checker = UpdateChecker::instance();
    // Goes through the checker itself instead of the window's handler, so the signal connections
    // are under test too. The window and the status button are separate receivers, hence a wait
    // for each.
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
    // Key shortcuts are delivered only in the active window, so it is exposed and activated before
    // the first key.
    window->activateWindow();
    mapSpeaker();
    connectDevice(0x2019, 215);

    QSignalSpy save(ui->actionSave, &QAction::triggered);
    // The first of two counts: the same key is used below as the second half of a tab sequence and
    // must not save again there.
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(save.count(), 1);

    // A button's key clicks it after its short press animation.
    const auto showsPage = [this](int page) {
        return QTest::qWaitFor([&] { return ui->stackedWidget->currentIndex() == page; }, 20000);
    };
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+T")));
    EXPECT_TRUE(showsPage(2));

    // Ctrl+S alone means Save, but after Ctrl+T it belongs to the sequence. The save count, still
    // 1 afterwards, shows that the action did not see it.
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+S")));
    EXPECT_TRUE(showsPage(7));
    EXPECT_EQ(save.count(), 1);

    // The ANC tab is hidden, so its keys do nothing.
    // A key that reaches a button presses it at once.
    QSignalSpy anc(ui->ancButton, &QAbstractButton::pressed);
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+A")));
    EXPECT_EQ(anc.count(), 0);
    QSignalSpy masternode(ui->masternodeButton, &QAbstractButton::pressed);
    // Shown by hand, as this product does not offer the tab. It shows that a tab's visibility is
    // what lets its keys through, the counterpart to the hidden ANC tab above.
    ui->masternodeButton->show();
    QTest::keySequence(window, QKeySequence(QStringLiteral("Ctrl+T, Ctrl+M")));
    EXPECT_EQ(masternode.count(), 1);
    EXPECT_TRUE(showsPage(6));

    QSignalSpy mute(ui->actionToolMuteAll, &QAction::triggered);
    QTest::keyClick(window, Qt::Key_M, Qt::ControlModifier);
    EXPECT_EQ(mute.count(), 1);
    EXPECT_TRUE(DspModel::instance()->allSpeakersMuted(-1));
    EXPECT_TRUE(ui->actionToolMuteAll->isChecked());

    // Leaving full screen ends in the normal state even though the window was maximized before;
    // the second F11 does not bring the maximized state back.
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
    // Counts profile changes while the box follows the model. Exactly one means that updating the
    // box did not set the profile a second time.
    int runs = 0;
    QObject::connect(model, &DspModel::profileChanged, window, [&runs] { ++runs; });
    model->setProfile(3);
    // The box follows the model through the event loop, so its index is right only after events
    // have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(ui->presetComboBox->currentIndex(), 3);
    EXPECT_EQ(runs, 1);

    // Muting preset 3 leaves preset 0 as it was.
    ui->actionToolMuteAll->trigger();
    EXPECT_TRUE(model->allSpeakersMuted(3));
    EXPECT_FALSE(model->allSpeakersMuted(0));

    // Mutes a speaker in preset 0 while preset 3 is in use. Clearing row 0 must undo this mute and
    // leave preset 3 muted, so the row given decides and not the current preset.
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
    // The mute serves as a marker: it is set in preset 0 alone, so finding it in preset 2 and not
    // in preset 1 shows where the copy went.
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
    // The lookup by name succeeds only when the enum is known to Qt's meta-type system.
    EXPECT_TRUE(QMetaType::fromName("MainWindow::Screen").isValid());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    d->selectScreen(MainWindowPrivate::Device);
    // The fade is a child widget laid over the new page, so finding exactly one right after the
    // switch shows that the fade has begun and was not stacked.
    EXPECT_EQ(ui->stackedWidget->widget(5)->findChildren<CrossfadeWidget *>().size(), 1);
    EXPECT_NE(qobject_cast<DeviceScreen *>(ui->stackedWidget->widget(5)), nullptr);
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

    // One question for each of the three triggers, so the refused attempts did ask and did not
    // simply do nothing.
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
    // Only the page change is of interest here: the device tab becomes checked and the
    // configuration tab gives up its mark, as only one tab is checked at a time.
    ui->actionToolFirmwareUpdate->trigger();
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 5);
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_FALSE(ui->configButton->isChecked());
}

TEST(MainWindowSize, LowScreensShortenTheWindow)
{
    // A screen lower than the wanted height leaves 80 pixels free: 790 gives 710 and 600 gives
    // 520. At 800 and above the wanted height is kept, so equality counts as fitting.
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 790), 710);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 600), 520);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 800), 800);
    EXPECT_EQ(MainWindowPrivate::startHeight(800, 1080), 800);
}

TEST(MainWindowSingleton, SecondCreationKeepsTheFirstWindow)
{
    // Its data folders go below a home of its own.
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    // Standard error is captured separately for each creation, so a complaint during the first is
    // not mistaken for the one expected from the second.
    testing::internal::CaptureStderr();
    MainWindow *first = MainWindow::create();
    // Only the data folders' lines.
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Singleton"), std::string::npos);

    testing::internal::CaptureStderr();
    MainWindow *second = MainWindow::create();
    EXPECT_EQ(second, first);
    // rfind with start position 0 returns 0 only if the text begins with the message, so other
    // lines may follow it.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Cannot instantiate Singleton again!\n", 0), 0u);
    delete first;
    EXPECT_EQ(MainWindow::instance(), nullptr);
    // There is no fixture here, so the singletons are deleted by hand, and only after the window
    // that uses them.
    delete vndsp::connect::FtdiConnect::instance();
    delete UpdateChecker::instance();
    delete AppOptions::instance();
    delete DspModel::instance();
    delete AppSettings::instance();
    qputenv("HOME", savedHome);
}

} // namespace

using vn::test::OpenedUrls;

TEST_F(MainWindowTest, FileActionsSaveAndOpenTheTune)
{
    open();
    mapSpeaker();
    const QString file = store.filePath("tune.rax");

    prompts.fileAnswers = {file};
    ui->actionSaveAs->trigger();
    ASSERT_TRUE(QFileInfo::exists(file));
    // The setting holds the full path of the file last saved, not just its folder.
    EXPECT_EQ(AppSettings::instance()->defaultRaxDir(), file);
    EXPECT_EQ(DspModel::instance()->fileName(), file);
    EXPECT_FALSE(DspModel::instance()->isModified());

    // New on the saved tune asks nothing and clears the speakers.
    ui->actionNew->trigger();
    EXPECT_TRUE(prompts.messageTexts().isEmpty()) << prompts.messageTexts().join('|').toStdString();
    EXPECT_EQ(DspModel::instance()->enabledSpeakers(), 0);

    // Open through the action, then through the device page's entry point.
    prompts.fileAnswers = {file};
    ui->actionOpen->trigger();
    EXPECT_NE(DspModel::instance()->enabledSpeakers(), 0);
    ui->actionNew->trigger();
    prompts.fileAnswers = {file};
    // The argument is only where the dialog starts; the result is the file picked. The second call
    // finds no answer queued, counts as cancelled and returns an empty string.
    EXPECT_EQ(window->openTuneFile(store.path()), file);
    EXPECT_NE(DspModel::instance()->enabledSpeakers(), 0);
    EXPECT_EQ(prompts.prompts.last().file.folder, store.path());
    EXPECT_EQ(window->openTuneFile(store.path()), QString()) << "a cancelled dialog loads nothing";

    // Save writes to the tune's own file without asking.
    const int asked = prompts.prompts.size();
    mapSpeaker();
    // The tune has kept its file name since it was opened, so Save needs no dialog. The unchanged
    // number of prompts covers message boxes as well as file dialogs.
    ui->actionSave->trigger();
    EXPECT_EQ(prompts.prompts.size(), asked);
    EXPECT_FALSE(DspModel::instance()->isModified());
}

// A tune with a value that does not read opens through File > Open; the
// window says what it passed over, and Ctrl+S asks before it writes over the
// file without it.
TEST_F(MainWindowTest, OpenListsWhatItPassedOverAndSaveAsks)
{
    open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    const QString file = store.filePath("spoiled.rax");
    const QByteArray tune = R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" name="Spoiled" profile="0">
    <outputs count="1">
        <map speaker="FrontLeftTweeter" channel="0"/>
    </outputs>
    <profile id="0" name="Day">
        <speaker id="FrontLeftTweeter" gain="abc"/>
    </profile>
</Project>
)";
    {
        // The inner block closes the file, so its whole content is on disk before the window opens
        // it.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(tune);
    }
    prompts.fileAnswers = {file};
    prompts.messageAnswers = {QMessageBox::Ok};
    ui->actionOpen->trigger();
    // One bad value does not reject the file: the rest of the tune, its name included, is loaded.
    EXPECT_EQ(DspModel::instance()->name(), "Spoiled");
    ASSERT_EQ(prompts.messageTexts().size(), 1);
    EXPECT_TRUE(prompts.messageTexts()[0].contains(file));
    EXPECT_TRUE(prompts.messageTexts()[0].contains(QStringLiteral("line 7:")))
        << prompts.messageTexts()[0].toStdString();

    // Cancel must leave the file byte for byte as it was, since saving would drop the value that
    // was passed over for good.
    prompts.messageAnswers = {QMessageBox::Cancel};
    QTest::keyClick(window, Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(prompts.messageTexts().size(), 2);
    EXPECT_EQ(prompts.prompts.last().message.buttons,
              QMessageBox::Save | QMessageBox::SaveAll | QMessageBox::Cancel);
    QFile kept(file);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), tune);
}

TEST_F(MainWindowTest, NewTuneReturnsThePresetBoxToTheFirstPreset)
{
    open();
    // Starts away from the first preset, so that the return to 0 is a visible change in both the
    // box and the model.
    ui->presetComboBox->setCurrentIndex(2);
    ASSERT_EQ(DspModel::instance()->profile(), 2);
    ui->actionNew->trigger();
    EXPECT_EQ(ui->presetComboBox->currentIndex(), 0);
    EXPECT_EQ(DspModel::instance()->profile(), 0);
}

TEST_F(MainWindowTest, TheHeadUnitOptionsFollowANewTune)
{
    open();
    // Both options are switched on through the menu, so New has to reset the model and also bring
    // the check marks back in line with it.
    ui->actionOptionRearFill->trigger();
    ui->actionOptionBassControlSetsSubGainOffset->trigger();
    ASSERT_TRUE(DspModel::instance()->modelOption(DspModel::OptionRearFill));
    ASSERT_TRUE(DspModel::instance()->modelOption(DspModel::OptionBassControlSub));
    ui->actionNew->trigger();
    EXPECT_FALSE(DspModel::instance()->modelOption(DspModel::OptionRearFill));
    EXPECT_FALSE(ui->actionOptionRearFill->isChecked());
    EXPECT_FALSE(ui->actionOptionBassControlSetsSubGainOffset->isChecked());
}

TEST_F(MainWindowTest, AboutShowsOneDialog)
{
    open();
    ui->actionAboutVersion->trigger();
    auto dialogs = window->findChildren<VersionDialog *>();
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs[0]->isVisible());
    EXPECT_EQ(dialogs[0]->windowTitle(), QStringLiteral("About Tonvale DSP"));
    dialogs[0]->reject();
    ui->actionAboutVersion->trigger();
    // Comparing the lists of pointers shows that the rejected dialog was only hidden and is shown
    // again, rather than a second one being made.
    EXPECT_EQ(window->findChildren<VersionDialog *>(), dialogs);
    EXPECT_TRUE(dialogs[0]->isVisible());
}

TEST_F(MainWindowTest, CloseAsksAboutRunningWorkAndUnsavedChanges)
{
    open(true);
    window->show();

    // Idle and unmodified: closes without a question.
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(prompts.prompts.isEmpty());
    EXPECT_TRUE(d->closing);
    // A completed close leaves this set, and a closing window ignores device events. It is reset
    // so that the same window can serve for the following attempts.
    d->closing = false;
    window->show();

    // One question per close: a running update asks its own, which covers
    // the busy device; the busy device alone asks its own. Cancel keeps the
    // window at either.
    UpdateChecker::instance()->setState(UpdateChecker::Updating);
    // Makes the device busy at the same time as the running update, so that two reasons to ask
    // exist but a single prompt must result.
    d->connectState = [] { return int(vndsp::connect::AbstractVnpConnect::FactoryResetting); };
    prompts.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(prompts.prompts.size(), 1);
    EXPECT_TRUE(prompts.prompts[0].message.text.startsWith("A firmware update is currently running."));
    // With the update out of the way the busy device is the only reason left, and its own question
    // appears.
    UpdateChecker::instance()->setState(UpdateChecker::Idle);
    prompts.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(prompts.prompts.size(), 2);
    EXPECT_TRUE(prompts.prompts[1].message.text.startsWith("A process is being performed on the device."));
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(d->closing);
    UpdateChecker::instance()->setState(UpdateChecker::Updating);

    // Accepted: the console goes with the window and connection events
    // change nothing any more.
    ui->deviceDebugButton->click();
    // The guarded pointer becomes null when the console is destroyed, which tells real destruction
    // apart from the window merely forgetting its pointer.
    QPointer<QDebugConsoleWidget> console = d->debugConsole;
    ASSERT_TRUE(console);
    mapSpeaker();
    // Mapping a speaker marks the tune as modified. Clearing the mark keeps the question about
    // unsaved changes out of this close.
    DspModel::instance()->setModified(false);
    prompts.messageAnswers = {QMessageBox::Ok, QMessageBox::Ok};
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(d->closing);
    EXPECT_FALSE(console);
    EXPECT_EQ(d->debugConsole, nullptr);
    // A device arriving after the accepted close must not wake the window: the handler returns
    // with the actions still disabled.
    connection->plug(0x2024);
    d->onDspConnected(true);
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    UpdateChecker::instance()->setState(UpdateChecker::Idle);
}

TEST_F(MainWindowTest, CloseWithUnsavedChangesCanBeCancelled)
{
    open();
    window->show();
    mapSpeaker();
    // The mapping has to count as an unsaved change, or neither close below would ask anything.
    ASSERT_TRUE(DspModel::instance()->isModified());
    prompts.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(window->close());
    EXPECT_EQ(prompts.prompts.size(), 1);
    EXPECT_TRUE(window->isVisible());
    // Discard closes without saving, so no file dialog needs an answer here.
    prompts.messageAnswers = {QMessageBox::Discard};
    EXPECT_TRUE(window->close());
}

// A script's os.exit goes through the window: the unsaved tune is asked
// about, and cancelling keeps the program and the window. The run that asked
// is stopped for good; a reset console asks again.
TEST_F(MainWindowTest, ScriptExitAsksAboutTheUnsavedTune)
{
    open(false, true);
    window->show();
    mapSpeaker();
    ASSERT_TRUE(DspModel::instance()->isModified());
    ASSERT_NE(d->scriptScreen, nullptr);
    QLuaConsole *console = d->scriptScreen->scriptWidget()->console();
    // Queued before the line is entered, because the question comes up later, while the test waits
    // and events run.
    prompts.messageAnswers = {QMessageBox::Cancel};
    console->validateLine("os.exit(7)");
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts.prompts.size() == 1; }, 20000));
    EXPECT_TRUE(prompts.prompts[0].message.text.contains("save", Qt::CaseInsensitive))
        << prompts.prompts[0].message.text.toStdString();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(d->closing);
    // The script stopped there, and the console answers on.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return console->console()->toPlainText().contains("the program was asked to close"); }, 20000));

    console->reset();
    prompts.messageAnswers = {QMessageBox::Discard};
    console->validateLine("os.exit()");
    // The accepted exit is seen by the closing flag, which the refused one above left false.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->closing; }, 20000));
    EXPECT_EQ(prompts.prompts.size(), 2);
}

// The program ends with a script that never ends: closing and destroying
// the window interrupts it.
TEST_F(MainWindowTest, ExitEndsALoopingScript)
{
    open(false, true);
    window->show();
    QTemporaryDir scripts;
    ASSERT_TRUE(scripts.isValid());
    const QString path = scripts.filePath("loop.lua");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The script prints before it loops, so once the word shows up in the console the script
        // is certain to be running and about to loop forever.
        file.write("print('looping') while true do end");
    }
    ScriptWidget *pane = d->scriptScreen->scriptWidget();
    pane->run(path, scripts.path());
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->console()->console()->toPlainText().contains("looping"); },
                                20000));

    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(window->close());
    // Deleted inside the measured time, as both the close and the destruction have to get past the
    // running script. The pointer is then cleared so that TearDown does not delete the window
    // again.
    delete window;
    window = nullptr;
    // Returning at all proves the close did not wait for the loop.
    ::testing::Test::RecordProperty("close_ms", static_cast<int>(clock.elapsed()));
}

TEST_F(MainWindowTest, StartMakesTheDataFolders)
{
    open(false, true);
    const QString base = vn::app::appDataFolder();
    // Checked before the folders are, so that folders already present in the real home cannot make
    // the test pass.
    ASSERT_TRUE(base.startsWith(store.filePath("home"))) << base.toStdString();
    for (const char *folder : {"firmware", "backup", "script", "script/lib", "script/module"})
        EXPECT_TRUE(QFileInfo(base + '/' + folder).isDir()) << folder;
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), base + "/firmware");
    EXPECT_EQ(AppSettings::instance()->defaultScriptDir(), base + "/script");
}

TEST_F(MainWindowTest, ImportActionUnpacksIntoTheScriptFolder)
{
    open(false, true);
    // The import dialog starts where tunes were last kept; the folder recorded in the first prompt
    // is compared with this path.
    AppSettings::instance()->setDefaultRaxDir(store.filePath("start.rax"));
    scriptarchives::Workshop w;
    prompts.fileAnswers = {QString::fromStdString(w.goodArchive())};
    prompts.messageAnswers = {QMessageBox::Ok};
    ui->actionImportScriptModuleArchive->trigger();
    // The import runs off the GUI thread and reports when it ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts.prompts.size() >= 2; }, 30000));
    // The wait accepts two or more prompts, so the exact count is checked separately: the file
    // dialog and one closing report, with no other question between them.
    ASSERT_EQ(prompts.prompts.size(), 2);
    EXPECT_EQ(prompts.prompts[0].file.folder, store.filePath("start.rax"));
    EXPECT_EQ(prompts.prompts[1].message.title, QStringLiteral("Success"));
    EXPECT_TRUE(QFileInfo::exists(vn::app::appDataFolder() + "/script/module/eq/eq.lua"));
}

TEST_F(MainWindowTest, SupportLinksOpenWebPagesUntilTheDeviceGoes)
{
    // Collects the addresses the window asks the desktop to open, so the test can compare them.
    OpenedUrls opened;
    open();
    mapSpeaker();
    connectDevice(0x2024, 215);
    EXPECT_FALSE(ui->actionHelpDeviceUserManual->isEnabled());
    // The second address names a local file. Both entries become enabled, but triggering the
    // second opens nothing: only the web page ends up in the list.
    emit UpdateChecker::instance()->productSupportInfoAvailable("https://tonvale.example/manual",
                                                                "file:///etc/passwd");
    EXPECT_TRUE(ui->actionHelpDeviceUserManual->isEnabled());
    EXPECT_TRUE(ui->actionHelpDeviceInstallGuide->isEnabled());
    EXPECT_EQ(ui->actionHelpDeviceUserManual->toolTip(), "Online user manual for connected device");
    EXPECT_EQ(ui->actionHelpDeviceInstallGuide->toolTip(), "Online install guide for connected device");
    ui->actionHelpDeviceUserManual->trigger();
    ui->actionHelpDeviceInstallGuide->trigger();
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl("https://tonvale.example/manual")});

    // The links belong to the product that was connected, so after it is gone the same action must
    // not open the old page.
    connection->unplug();
    d->onDspConnected(false);
    opened.urls.clear();
    ui->actionHelpDeviceUserManual->trigger();
    EXPECT_TRUE(opened.urls.isEmpty());
}

TEST_F(MainWindowTest, DebugConsoleOpensAndClosesFromItsButton)
{
    open(true);
    window->show();
    ui->deviceDebugButton->click();
    QPointer<QDebugConsoleWidget> console = d->debugConsole;
    ASSERT_TRUE(console);
    EXPECT_TRUE(console->isVisible());
    EXPECT_EQ(console->parent(), window);
    EXPECT_EQ(console->windowTitle(), QStringLiteral("Device Debug"));
    // The log it saves carries the window's name and extension.
    prompts.fileAnswers = {store.filePath("console.txt")};
    console->save();
    ASSERT_FALSE(prompts.prompts.isEmpty());
    EXPECT_EQ(prompts.prompts.last().file.filter, QStringLiteral("Tonvale Log (*.txt)"));
    QFile log(store.filePath("console.txt"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readLine(), QByteArray("Tonvale Log Data Starting\n"));
    EXPECT_TRUE(ui->deviceDebugButton->isChecked());

    ui->deviceDebugButton->click();
    // The window drops its pointer at once, while the console object itself is destroyed a little
    // later; hence the wait on the guarded pointer.
    EXPECT_EQ(d->debugConsole, nullptr);
    EXPECT_FALSE(ui->deviceDebugButton->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([&] { return console.isNull(); }, 5000));

    // The menu entry opens it again; the user's own close ends it the same way.
    ui->actionDeviceDebug->trigger();
    ASSERT_TRUE(d->debugConsole);
    EXPECT_TRUE(ui->deviceDebugButton->isChecked());
    // Closing from the console's own side must clear the pointer and uncheck the button too, or
    // the next click would act on a console that is gone.
    d->debugConsole->reject();
    EXPECT_EQ(d->debugConsole, nullptr);
    EXPECT_FALSE(ui->deviceDebugButton->isChecked());
}

TEST_F(MainWindowTest, ConnectionStatesGateTheDeviceSelector)
{
    using State = vndsp::connect::AbstractVnpConnect::State;
    open(true);
    // Reads the button and the menu entry together, so each check also shows that the two agree.
    const auto enabled = [this] {
        return std::make_pair(ui->deviceSelectorButton->isEnabled(), ui->actionDeviceSelector->isEnabled());
    };
    d->onConnectionStateChanged(State::Connecting);
    EXPECT_EQ(enabled(), std::make_pair(false, false));
    // Updating keeps the selector locked after Connecting; only Connected or Searching, checked
    // next, release it.
    d->onConnectionStateChanged(State::Updating);
    EXPECT_EQ(enabled(), std::make_pair(false, false));
    d->onConnectionStateChanged(State::Connected);
    EXPECT_EQ(enabled(), std::make_pair(true, true));
    // Connecting first locks the selector again, so that the enabled result after Searching comes
    // from that state and is not left over from Connected.
    d->onConnectionStateChanged(State::Connecting);
    d->onConnectionStateChanged(State::Searching);
    EXPECT_EQ(enabled(), std::make_pair(true, true));
    d->onConnectionStateChanged(State::Connecting);
    d->onConnectionStateChanged(State::Updating);
    EXPECT_EQ(enabled(), std::make_pair(false, false));
}

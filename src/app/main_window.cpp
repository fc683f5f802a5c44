/*
 * Builds the application's single main window and ties its actions, tab buttons and preset box to
 * the model, the device connection and the update checker. createFrame makes the bare window;
 * initialize then adds folders, tune commands, pages and signal connections, in an order that
 * later steps rely on. Most slots forward to MainWindowPrivate, which holds the state they share.
 * Leaving the program runs from closeEvent through the unsaved-tune question and, if the device
 * has a job, a polled wait, to endProgram, whose closing flag lets the last close through.
 */
#include "app/main_window.h"

#include "app/app_info.h"
#include "app/data_folders.h"
#include "app/main_window_p.h"
#include "app/script_module_import.h"
#include "app/speaker_type_meta_type.h"
#include "app/tune_commands.h"
#include "app/version_dialog.h"
#include "busdiag/debug_console_widget.h"
#include "busdiag/masternode_screen.h"
#include "connect/abstract_vnp_connect.h"
#include "connect/bus_endpoints.h"
#include "connect/ftdi_connect.h"
#include "connect/maker_site.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scenes/scene_connection.h"
#include "screens/channel_eq_screen.h"
#include "screens/configuration_screen.h"
#include "screens/device_screen.h"
#include "screens/script_screen.h"
#include "screens/time_align_screen.h"
#include "scripting/lua_state.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "ui_main_window.h"
#include "widgets/crossfade_widget.h"
#include "widgets/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QGraphicsDropShadowEffect>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <iostream>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {
// Why the connection refused a search or a device selection, in the status
// bar and in a box.
void showRefusal(QMainWindow *window, vndsp::connect::AbstractVnpConnect::Refusal why)
{
    const QString text = vndsp::connect::AbstractVnpConnect::refusalText(why);
    if (text.isEmpty())
        return;
    // In milliseconds: the status bar drops the message by itself after ten seconds.
    constexpr int ShownFor = 10000;
    window->statusBar()->showMessage(text, ShownFor);
    Dialogs::information(window, QCoreApplication::translate("MainWindow", "Tonvale DSP"), text);
}

// Set once the constructor has returned and cleared by the destructor, so instance() gives null
// while the window is being constructed but finds it during initialize.
MainWindow *g_mainWindow = nullptr;

// The online manual of this application.
const char uiUserManualUrl[] = "https://www.tonvale.example/support/dsp-manual";

// Screens lower than this start shorter than the form, by the margin below,
// so the window clears the desktop's panels.
constexpr int shortScreenHeight = 800;
constexpr int shortScreenMargin = 80;

// The connection's state in recovery (the connection's numbering).
constexpr int connectedRecoveryState = 6;

// The widget takes ownership of the effect, and a second call would replace the first shadow,
// since a widget has one graphics effect at a time. The zero offset spreads the shadow evenly on
// all sides.
void addDropShadow(QWidget *widget, qreal blurRadius)
{
    auto *shadow = new QGraphicsDropShadowEffect(widget);
    shadow->setColor(QColor(QRgb(0x0000000B)));
    shadow->setOffset(0);
    shadow->setBlurRadius(blurRadius);
    widget->setGraphicsEffect(shadow);
}

} // namespace

// With its signals blocked the box does not report the new index, so onPresetChanged is not run
// and the model keeps its profile.
void setCurrentIndexSilently(QComboBox *box, int index)
{
    box->blockSignals(true);
    box->setCurrentIndex(index);
    box->blockSignals(false);
}

// Decides two things in initialize that belong together: whether the script folders are made and
// whether the script page and its import action exist.
bool scriptingEnabled()
{
    return AppOptions::instance()->option(AppOptions::ScriptingArea);
}

MainWindow *MainWindow::instance()
{
    return g_mainWindow;
}

MainWindow *MainWindow::create()
{
    // initialize must run once per window, because it inserts pages and makes connections without
    // looking for earlier ones.
    MainWindow *window = createFrame();
    window->initialize();
    return window;
}

MainWindow *MainWindow::createFrame()
{
    // A second call builds nothing: it writes a message to the error stream and hands back the
    // existing window.
    if (g_mainWindow)
        std::cerr << "Cannot instantiate Singleton again!" << std::endl;
    else
        g_mainWindow = new MainWindow;
    return g_mainWindow;
}

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ui(new Ui_MainWindow)
    , d(new MainWindowPrivate(this))
{
    ui->setupUi(this);
    // A page change made here, or later in initialize before pageChangeConnection exists, runs
    // without the crossfade overlay.
    ui->stackedWidget->setCurrentIndexRemember(0);

    // The private part is made in the initializer list, so its copy function is already set here.
    // It takes the target preset first and the source second.
    for (const char *preset : {"Preset 1", "Preset 2", "Preset 3", "Preset 4"})
        ui->presetComboBox->addActionItem(tr(preset), d->copyProfileFunction);

    // A script's os.exit closes the window the way the user would, with its
    // questions about an unsaved tune and a busy device; the code is not used.
    vnlua::State::setExitRequest([window = QPointer<MainWindow>(this)](int) {
        // Queued on the application object, so the close runs from the GUI thread's event loop
        // whichever thread the script is on, and not in the middle of the script's own call.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [window] {
                // The window may be destroyed between the request and its delivery; the QPointer
                // is null then and the request lapses.
                if (window)
                    window->close();
            },
            Qt::QueuedConnection);
    });
}

MainWindow::~MainWindow()
{
    // The console's finished signal must not reach the private part while
    // it goes.
    if (d->debugConsole)
        QObject::disconnect(d->debugConsole, nullptr, this, nullptr);
    // The page-change overlay reaches the form: it must not run while the
    // pages go.
    QObject::disconnect(d->pageChangeConnection);
    // Takes the hook away from the scripting side, so a later os.exit no longer reaches for this
    // window.
    vnlua::State::setExitRequest({});
    // The private part goes first because it deletes pages that sit in the form's stack. Deleting
    // ui then frees only the struct of pointers; the widgets themselves are children of the window
    // and go with it.
    delete d;
    delete ui;
    if (g_mainWindow == this)
        g_mainWindow = nullptr;
}

Ui_MainWindow *MainWindow::form() const
{
    return ui;
}

MainWindowPrivate *MainWindow::privatePart() const
{
    return d;
}

QString MainWindow::openTuneFile(const QString &folder)
{
    // Before initialize has made the tune commands there is nothing to open with, and the answer
    // is an empty string.
    return d->tuneCommands ? d->tuneCommands->openTune(folder) : QString();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Set by endProgram: everything has been asked and waited for, so this close passes without
    // further questions.
    if (d->closing) {
        event->accept();
        return;
    }
    // The user chose to quit already: the program ends by itself once the
    // job is over.
    if (d->finishingLongCommand) {
        event->ignore();
        return;
    }
    // The unsaved tune comes before the busy check. Once the user has agreed, the wait for the
    // device needs no second question, as the wait ends in endProgram and not in another pass
    // through here.
    if (d->tuneCommands && !d->tuneCommands->confirmClose()) {
        event->ignore();
        return;
    }
    if (d->longCommandRunning()) {
        // The close is refused for now so that the window stays up during the job; endProgram
        // closes it when the job has ended.
        d->finishLongCommandThenQuit();
        event->ignore();
        return;
    }
    event->accept();
    // Sets closing first, so a close event that results from this call is accepted at the top of
    // this method.
    d->endProgram();
}

void MainWindow::initialize()
{
    DspModel *model = DspModel::instance();
    AppSettings *settings = AppSettings::instance();
    // The pages' scenes and the window serve the same connection.
    d->connect = sceneConnection();
    // Replaces the constant 0 from the private part's constructor. With another kind of
    // connection, or none, the state stays 0, and inRecovery and the state checks of deviceBusy
    // stay false.
    if (auto *vnp = qobject_cast<vndsp::connect::AbstractVnpConnect *>(d->connect))
        d->connectState = [vnp] { return int(vnp->state()); };
    d->currentSpeaker = model->currentSpeaker();

    // Only the height is adapted to the screen; the width stays as the form has it.
    resize(width(), MainWindowPrivate::startHeight(height(), screen()->geometry().height()));

    vn::app::initDataFolders(vn::app::appDataFolder(), scriptingEnabled(), *settings);

    // This and the state connection below are made before the connection is started further down,
    // so its first signals are not missed.
    if (d->connect)
        QObject::connect(
            d->connect, &vndsp::connect::AbstractConnect::connected, this,
            [this](bool connected) { d->onDspConnected(connected); }, Qt::QueuedConnection);
    if (auto *vnp = d->vnpConnection())
        QObject::connect(vnp, &vndsp::connect::AbstractVnpConnect::stateChanged, this,
                         [this](vndsp::connect::AbstractVnpConnect::State state) {
                             d->onConnectionStateChanged(int(state));
                         });

    // Tune commands put in place between createFrame and initialize are kept, and then none of
    // these hooks is used.
    if (!d->tuneCommands) {
        vn::app::TuneCommandHooks hooks;
        hooks.isConnected = [this] { return d->isConnected(); };
        hooks.updateRunning = [] { return UpdateChecker::instance()->state() != UpdateChecker::Idle; };
        // Whoever started the job: the checker, a script or a page. A job
        // is busy from its acceptance to the reconnection after the device's
        // restart, also while the state says Searching or Connected.
        hooks.deviceBusy = [this] {
            using vndsp::connect::AbstractVnpConnect;
            const int state = d->connectState();
            return d->longCommandRunning() || state == AbstractVnpConnect::Updating ||
                   state == AbstractVnpConnect::Uploading || state == AbstractVnpConnect::Restarting ||
                   state == AbstractVnpConnect::FactoryResetting || state == AbstractVnpConnect::Downloading;
        };
        hooks.selectScreen = [this](int page) { d->selectScreen(page); };
        hooks.updateScreenButtons = [this] { d->updateScreenButtons(); };
        // With signalsActive the box reports the change and onPresetChanged moves the model to
        // that preset; without it only the box changes and the model is left alone.
        hooks.setPresetIndex = [this](int index, bool signalsActive) {
            if (signalsActive)
                ui->presetComboBox->setCurrentIndex(index);
            else
                setCurrentIndexSilently(ui->presetComboBox, index);
        };
        d->tuneCommands = new vn::app::TuneCommands(*model, *settings, this, std::move(hooks));
    }

    // Pages are made inside the stack: one moved there after it was built
    // would have its whole widget tree polished a second time.
    d->configurationScreen = new ConfigurationScreen(ui->stackedWidget);
    d->deviceScreen = new DeviceScreen(ui->stackedWidget);
    d->deviceScreen->setRestoreFunction([this](const QString &folder) { openTuneFile(folder); });

    // The enum belongs to the private part but is registered under the window's name, so a lookup
    // by name has to use this string.
    qRegisterMetaType<MainWindowPrivate::Screen>("MainWindow::Screen");

    // The tuning pages behind the channel EQ, time alignment and limiter tabs
    // are built when a tune or a product first offers them; until then an
    // empty page holds each one's index.
    ui->stackedWidget->insertWidget(MainWindowPrivate::Configuration, d->configurationScreen);
    // insertWidget appends when the index lies beyond the end, so pages have to go in from the
    // lowest index up for each to land on its own number.
    for (const int page :
         {MainWindowPrivate::ChannelEq, MainWindowPrivate::TimeAlign, MainWindowPrivate::Limiter})
        ui->stackedWidget->insertWidget(page, new QWidget(ui->stackedWidget));
    ui->stackedWidget->insertWidget(MainWindowPrivate::Device, d->deviceScreen);

    // Checking the button in code does not emit clicked, which is what selects a page, so the page
    // is set separately on the next line.
    ui->configButton->setChecked(true);
    ui->stackedWidget->setCurrentIndexRemember(MainWindowPrivate::Configuration);
    ui->menuOptions->setToolTipsVisible(true);

    if (d->connect) {
        // The button follows the states from the first one on.
        ui->deviceButton->attachConnection(d->connect);
        // Started after the button is attached as well as the window's own slots; starting earlier
        // could let states pass unseen.
        d->connect->start();
    }
    // Outside the block above, so the button shows update states even when there is no connection.
    ui->deviceButton->connectUpdateChecker();

    for (QWidget *hidden :
         {static_cast<QWidget *>(ui->masterEqButton), static_cast<QWidget *>(ui->timeAlignButton),
          static_cast<QWidget *>(ui->limiterButton), static_cast<QWidget *>(ui->volumeButton),
          static_cast<QWidget *>(ui->ancButton), static_cast<QWidget *>(ui->calibrationButton),
          static_cast<QWidget *>(ui->masternodeButton), static_cast<QWidget *>(ui->scriptingButton),
          static_cast<QWidget *>(ui->deviceDebugButton), static_cast<QWidget *>(ui->deviceSelectorButton)})
        hidden->hide();
    ui->actionDeviceDebug->setVisible(false);
    // Device selection belongs to debug mode, like the debug console.
    ui->actionDeviceSelector->setVisible(false);
    ui->actionImportScriptModuleArchive->setVisible(false);
    ui->actionToolMuteAll->setEnabled(false);
    ui->actionToolUnmapAll->setEnabled(false);
    ui->actionToolFirmwareUpdate->setEnabled(false);

    setWindowTitle(QStringLiteral("%1 - v%2")
                       .arg(QString::fromLatin1(vn::app::applicationName),
                            QString::fromLatin1(vn::app::applicationVersion)));

    QPixmap logo(QStringLiteral(":/images/tonvale_logo.png"));
    // If the image cannot be loaded, the label keeps what the form gave it.
    if (!logo.isNull()) {
        const qreal ratio = ui->logo->screen()->devicePixelRatio();
        logo.setDevicePixelRatio(ratio);
        // Scaled to device pixels: on a screen with ratio 2 a label 150 wide gets up to 300
        // pixels, and the ratio set above has them drawn at the label's own size. The aspect ratio
        // is kept, so one side may stay shorter than the label.
        ui->logo->setPixmap(logo.scaled(int(ui->logo->width() * ratio), int(ui->logo->height() * ratio),
                                        Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    ui->logo->setToolTip(QString::fromLatin1(MakerSite::address));
    QObject::connect(ui->logo, &ClickableLabel::clicked, this,
                     [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(MakerSite::address))); });

    // Brings the preset box and the mute check in line with the model before the box's signal is
    // connected further down.
    d->onProfileChanged(model->profile());

    ui->actionOptionAddFilterAuto->setToolTip(settings->addFilterCrossoverAutoDesc());
    ui->actionOptionIgnoreLoadWarnings->setToolTip(settings->ignoreLoadWarningsDesc());
    ui->actionDownloadUpdatesAuto->setToolTip(settings->downloadUpdatesAutoDesc());
    ui->actionOptionIgnoreLoadWarnings->setChecked(settings->ignoreLoadWarnings());
    ui->actionCheckForUpdatesAuto->setVisible(false);
    ui->actionDownloadUpdatesAuto->setChecked(settings->downloadUpdatesAuto());

    for (QWidget *widget :
         {static_cast<QWidget *>(ui->presetComboBox), static_cast<QWidget *>(ui->fullscreenButton),
          static_cast<QWidget *>(ui->deviceDebugButton), static_cast<QWidget *>(ui->deviceSelectorButton),
          static_cast<QWidget *>(ui->bluetoothConnectButton)})
        addDropShadow(widget, 5);
    addDropShadow(ui->menuWidget, 3);
    addDropShadow(ui->menuBar, 20);

    {
        const QSignalBlocker blocker(ui->actionDownloadUpdatesAuto);
        ui->actionDownloadUpdatesAuto->setChecked(settings->downloadUpdatesAuto());
        ui->actionDownloadUpdatesAuto->setEnabled(true);
    }

    QObject::connect(ui->actionNew, &QAction::triggered, this, [this] { d->tuneCommands->newTune(); });
    QObject::connect(ui->actionOpen, &QAction::triggered, this,
                     [this] { d->tuneCommands->openTuneCommand(); });
    QObject::connect(ui->actionSave, &QAction::triggered, this,
                     [this] { d->tuneCommands->saveTuneCommand(); });
    QObject::connect(ui->actionSaveAs, &QAction::triggered, this,
                     [this] { d->tuneCommands->saveTuneAsCommand(); });
    // This choice goes to the settings as well as to the model. The next two options go to the
    // model only.
    QObject::connect(ui->actionOptionAddFilterAuto, &QAction::triggered, this, [](bool checked) {
        AppSettings::instance()->setAddFilterCrossoverAuto(checked);
        DspModel::instance()->setModelOption(DspModel::OptionAutoCrossover, checked);
    });
    QObject::connect(
        ui->actionOptionBassControlSetsSubGainOffset, &QAction::triggered, this,
        [](bool checked) { DspModel::instance()->setModelOption(DspModel::OptionBassControlSub, checked); });
    QObject::connect(ui->actionOptionRearFill, &QAction::triggered, this, [](bool checked) {
        DspModel::instance()->setModelOption(DspModel::OptionRearFill, checked);
    });
    // The option checks follow the model whoever changes it: an open, New,
    // RESET or a script.
    QObject::connect(DspModel::instance(), &DspModel::modelOptionChanged, this,
                     [this](DspModel::ModelOption option, bool value) {
                         if (option == DspModel::OptionRearFill)
                             ui->actionOptionRearFill->setChecked(value);
                         else if (option == DspModel::OptionBassControlSub)
                             ui->actionOptionBassControlSetsSubGainOffset->setChecked(value);
                     });
    QObject::connect(ui->actionOptionIgnoreLoadWarnings, &QAction::triggered, this,
                     [](bool checked) { AppSettings::instance()->setIgnoreLoadWarnings(checked); });
    // Connected to triggered, which comes from the user, so the many places that set this check
    // from the model do not mute anything.
    QObject::connect(ui->actionToolMuteAll, &QAction::triggered, this,
                     [this](bool checked) { d->muteAll(checked); });
    QObject::connect(ui->actionToolUnmapAll, &QAction::triggered, this, [this] { d->unmapAll(); });
    QObject::connect(ui->actionToolFirmwareUpdate, &QAction::triggered, this,
                     [this] { d->firmwareUpdate(); });
    QObject::connect(ui->actionDownloadUpdatesAuto, &QAction::triggered, this,
                     [](bool checked) { AppSettings::instance()->setDownloadUpdatesAuto(checked); });
    QObject::connect(ui->actionAboutVersion, &QAction::triggered, this, [this] { d->showAbout(); });
    QObject::connect(ui->actionHelpUiUserManual, &QAction::triggered, this,
                     [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(uiUserManualUrl))); });
    // Until the first connection the Options menu has no entry worth showing.
    ui->menuOptions->menuAction()->setVisible(false);
    QObject::connect(ui->actionFullscreen, &QAction::triggered, this, [this] { d->toggleFullScreen(); });
    // Takes the same way as the window's close button, with the questions and the wait in
    // closeEvent.
    QObject::connect(ui->actionExit, &QAction::triggered, this, &QWidget::close);
    QObject::connect(ui->fullscreenButton, &QAbstractButton::clicked, this,
                     [this] { d->toggleFullScreen(); });

    QObject::connect(ui->configButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::Configuration); });
    QObject::connect(ui->channelEqButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::ChannelEq); });
    QObject::connect(ui->timeAlignButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::TimeAlign); });
    QObject::connect(ui->limiterButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::Limiter); });
    QObject::connect(ui->deviceButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::Device); });
    // Kept so that the destructor can cut it before the pages are deleted, since removing pages
    // changes the current one. The receiver is the stack, yet the lambda reaches the form through
    // the window.
    d->pageChangeConnection = QObject::connect(
        ui->stackedWidget, &QStackedWidget::currentChanged, ui->stackedWidget,
        [this](int index) {
            // The index is -1 once the stack has no page left, and widget() then returns null.
            if (QWidget *page = ui->stackedWidget->widget(index))
                new CrossfadeWidget(page);
        },
        Qt::DirectConnection);
    QObject::connect(ui->presetComboBox, &QComboBox::currentIndexChanged, this,
                     [this](int index) { d->onPresetChanged(index); });
    QObject::connect(ui->presetComboBox, &ActionComboBox::actionClear, this,
                     [](int idx) { DspModel::instance()->resetProfile(idx); });
    // Kept because onPresetChanged takes this connection down around its own change of the profile
    // and makes a new one afterwards.
    d->profileConnection = QObject::connect(
        model, &DspModel::profileChanged, this, [this](int profile) { d->onProfileChanged(profile); },
        Qt::QueuedConnection);
    d->updateScreenButtons();
    QObject::connect(model, &DspModel::currentSpeakerChanged, this, [this] { d->onCurrentSpeakerChanged(); });
    // Called ahead of the queued connections that follow, because Qt can queue only arguments
    // whose types its meta-type system knows.
    speakerTypeMetaTypeId();
    QObject::connect(
        model, &DspModel::speakerDisabled, this, [this] { d->updateScreenButtons(); }, Qt::QueuedConnection);
    QObject::connect(
        model, &DspModel::speakerEnabled, this, [this] { d->updateScreenButtons(); }, Qt::QueuedConnection);
    // Queued, so onLoaded runs from the event loop after the code that emitted the signal has
    // returned.
    QObject::connect(
        model, &DspModel::loaded, this, [this] { d->onLoaded(); }, Qt::QueuedConnection);
    QObject::connect(
        UpdateChecker::instance(), &UpdateChecker::stateChanged, this,
        [this](UpdateChecker::State state) { d->onUpdateStateChanged(int(state)); }, Qt::QueuedConnection);
    QObject::connect(UpdateChecker::instance(), &UpdateChecker::productSupportInfoAvailable, this,
                     [this](const QString &usermanualUrl, const QString &installguideUrl) {
                         d->setSupportLinks(usermanualUrl, installguideUrl);
                     });

    // Brings back what was hidden above. Outside debug mode these buttons and actions stay hidden
    // and have no handlers.
    if (AppOptions::instance()->option(AppOptions::DebugMode)) {
        ui->deviceDebugButton->show();
        ui->actionDeviceDebug->setVisible(true);
        QObject::connect(ui->deviceDebugButton, &QAbstractButton::clicked, this,
                         [this] { d->showDeviceDebug(); });
        QObject::connect(ui->actionDeviceDebug, &QAction::triggered, this, [this] { d->showDeviceDebug(); });
        ui->deviceSelectorButton->show();
        ui->actionDeviceSelector->setVisible(true);
        // With another kind of connection the selector is shown, but it has nothing to scan.
        if (auto *vnp = qobject_cast<vndsp::connect::AbstractVnpConnect *>(d->connect)) {
            // Refused while the device runs a job: the selector does not
            // open, and the user reads why.
            const auto scan = [this, vnp] {
                vndsp::connect::AbstractVnpConnect::Refusal why{};
                // An accepted scan reports its end as the FinishedSearching state;
                // onConnectionStateChanged then opens the choice through selectDevice.
                if (vnp->scan(&why))
                    return;
                // The click has already checked the button, and after a refusal no selectDevice
                // follows to uncheck it.
                ui->deviceSelectorButton->setChecked(false);
                showRefusal(this, why);
            };
            QObject::connect(ui->actionDeviceSelector, &QAction::triggered, this, scan);
            QObject::connect(ui->deviceSelectorButton, &QAbstractButton::clicked, this, scan);
        }
    }

    ui->bluetoothConnectButton->hide();

    // Most products never offer the master-node page: it is built when one
    // first does, and an empty page holds its index until then.
    ui->stackedWidget->insertWidget(MainWindowPrivate::Masternode, new QWidget(ui->stackedWidget));
    QObject::connect(ui->masternodeButton, &QAbstractButton::clicked, this,
                     [this] { d->selectScreen(MainWindowPrivate::Masternode); });

    if (scriptingEnabled()) {
        ui->actionImportScriptModuleArchive->setVisible(true);
        QObject::connect(ui->actionImportScriptModuleArchive, &QAction::triggered, this, [this] {
            // The folders are read when the action is triggered, so a default changed in the
            // meantime is used.
            vn::app::importScriptModuleArchive(this, vn::app::appDataFolder(),
                                               AppSettings::instance()->defaultRaxDir());
        });
        // The private part's destructor does not delete this page; it goes with the stack that
        // holds it.
        d->scriptScreen = new ScriptScreen(ui->stackedWidget);
        ui->stackedWidget->insertWidget(MainWindowPrivate::Scripting, d->scriptScreen);
        QObject::connect(ui->scriptingButton, &QAbstractButton::clicked, this,
                         [this] { d->selectScreen(MainWindowPrivate::Scripting); });
    }
}

MainWindowPrivate::MainWindowPrivate(MainWindow *window)
    : copyProfileFunction([](int target, int source) { DspModel::instance()->copyProfile(target, source); })
    , q(window)
    , connectState([] { return 0; })
{}

MainWindowPrivate::~MainWindowPrivate()
{
    // The pages are also children of the stack. A deleted widget leaves its parent, so they are
    // not deleted twice, and a page that was never built is a null pointer, which delete accepts.
    // The tune commands go after the pages.
    delete deviceScreen;
    delete configurationScreen;
    delete channelEqScreen;
    delete timeAlignScreen;
    delete masternodeScreen;
    delete versionDialog;
    delete tuneCommands;
    destroying = true;
    copyProfileFunction = nullptr;
}

Ui_MainWindow *MainWindowPrivate::ui() const
{
    return q->form();
}

vndsp::connect::AbstractConnect *MainWindowPrivate::connection() const
{
    return connect;
}

vndsp::connect::AbstractVnpConnect *MainWindowPrivate::vnpConnection() const
{
    // Null both when there is no connection and when it is of another kind, so callers need a
    // single check.
    return qobject_cast<vndsp::connect::AbstractVnpConnect *>(connect);
}

bool MainWindowPrivate::isConnected() const
{
    return connect && connect->isConnected();
}

uint32_t MainWindowPrivate::productFlags() const
{
    // Without a connection no flag is set, so tests for a product feature fail.
    return connect ? connect->productFlags() : 0;
}

bool MainWindowPrivate::inRecovery() const
{
    return connectState() == connectedRecoveryState;
}

int MainWindowPrivate::startHeight(int formHeight, int screenHeight)
{
    // A screen 768 high gives 768 - 80 = 688; one exactly 800 high or higher gives the form's
    // height unchanged.
    return screenHeight < shortScreenHeight ? screenHeight - shortScreenMargin : formHeight;
}

void MainWindowPrivate::onPresetChanged(int index)
{
    DspModel *model = DspModel::instance();
    // The change made on the next line comes from the box itself, so it must not return through
    // onProfileChanged.
    QObject::disconnect(profileConnection);
    model->setProfile(index);
    profileConnection = QObject::connect(model, &DspModel::profileChanged, q,
                                         [this](int profile) { onProfileChanged(profile); });
    // onProfileChanged was disconnected during the change, so the mute check for the new preset is
    // brought up to date here.
    ui()->actionToolMuteAll->setChecked(model->allSpeakersMuted(-1));
}

void MainWindowPrivate::onProfileChanged(int profile)
{
    Ui_MainWindow *f = ui();
    if (profile != f->presetComboBox->currentIndex()) {
        // Without the blocker the box would report the new index to onPresetChanged, which would
        // set the profile on the model again.
        const QSignalBlocker blocker(f->presetComboBox);
        f->presetComboBox->setCurrentIndex(profile);
    }
    f->actionToolMuteAll->setChecked(DspModel::instance()->allSpeakersMuted(-1));
}

// The signal's value tells about one speaker, while the action stands for all of them, so the
// whole state is read again and the value is ignored.
void MainWindowPrivate::onSpeakerMuteChanged(bool)
{
    onLoaded();
}

void MainWindowPrivate::onLoaded()
{
    // The offered presets are updated before the index, so the box gets its index when its list is
    // already the final one.
    DspModel *model = DspModel::instance();
    ui()->actionToolMuteAll->setChecked(model->allSpeakersMuted(-1));
    // A device read and its going change the presets there are to choose.
    ui()->presetComboBox->setOfferedCount(model->profileMax());
    // A reset (New, an open, a device read, the device's going) puts the
    // model on its first preset without a profile change: the box names the
    // preset the edits go to, whatever it showed before.
    onProfileChanged(model->profile());
}

void MainWindowPrivate::listenToCurrentSpeaker(bool listen)
{
    // The model may have no current speaker; then there is nothing to connect or disconnect.
    if (!currentSpeaker)
        return;
    // UniqueConnection makes repeated calls harmless: one mute change runs the slot once. It works
    // with member functions and not with lambdas, which is why this slot has a name.
    if (listen)
        QObject::connect(currentSpeaker, &SpeakerModel::muteChanged, this,
                         &MainWindowPrivate::onSpeakerMuteChanged, Qt::UniqueConnection);
    else
        QObject::disconnect(currentSpeaker, &SpeakerModel::muteChanged, this,
                            &MainWindowPrivate::onSpeakerMuteChanged);
}

void MainWindowPrivate::muteAll(bool checked)
{
    // The bulk change's mute signals must not reach the action: it keeps the
    // state the user gave it.
    listenToCurrentSpeaker(false);
    // If the current speaker were muted while others were still to come, onLoaded would find them
    // not all muted and uncheck the action the user had just checked.
    DspModel::instance()->muteAllSpeakers(checked, -1);
    listenToCurrentSpeaker(true);
}

void MainWindowPrivate::onCurrentSpeakerChanged()
{
    // Has to come before the pointer is replaced, since the disconnect goes to the speaker it
    // still names.
    listenToCurrentSpeaker(false);
    currentSpeaker = DspModel::instance()->currentSpeaker();
    listenToCurrentSpeaker(true);
}

void MainWindowPrivate::unmapAll()
{
    const auto answer = Dialogs::warning(
        q, QCoreApplication::translate("MainWindow", "Tonvale DSP"),
        QCoreApplication::translate("MainWindow",
                                    "Are you sure you would like to unmap all speakers on the device?"),
        QMessageBox::Yes | QMessageBox::No);
    // A box closed with Escape answers No.
    if (answer != QMessageBox::No)
        DspModel::instance()->unmapAll(true);
}

void MainWindowPrivate::firmwareUpdate()
{
    Ui_MainWindow *f = ui();
    // Sets the page and the tab buttons by hand, so the device page is in view before the check
    // starts.
    f->stackedWidget->setCurrentIndexRemember(Device);
    uncheckTabButtons();
    f->deviceButton->setChecked(true);
    UpdateChecker::instance()->checkForFirmwareUpdate(false, true);
}

void MainWindowPrivate::toggleFullScreen()
{
    // The fullscreen button and the menu action both come here, so the action's check is set in
    // code to match. Leaving full screen goes to the normal state, also for a window that was
    // maximized before.
    if (q->windowState() == Qt::WindowFullScreen) {
        q->setWindowState(Qt::WindowNoState);
        ui()->actionFullscreen->setChecked(false);
    } else {
        q->setWindowState(Qt::WindowFullScreen);
        ui()->actionFullscreen->setChecked(true);
    }
}

void MainWindowPrivate::showAbout()
{
    // Built on first use and then kept for later calls; the destructor deletes it.
    if (!versionDialog)
        versionDialog = new VersionDialog(q);
    versionDialog->show();
}

void MainWindowPrivate::setSupportLinks(const QString &usermanualUrl, const QString &installguideUrl)
{
    Ui_MainWindow *f = ui();
    // The namespace is needed: the plain name would find this member function, which takes other
    // arguments.
    vn::app::setSupportLinks(*f->actionHelpDeviceUserManual, *f->actionHelpDeviceInstallGuide, q,
                             usermanualUrl, installguideUrl);
}

void MainWindowPrivate::onConnectionStateChanged(int state)
{
    using vndsp::connect::AbstractVnpConnect;
    Ui_MainWindow *f = ui();
    // A search would cut what the device is doing.
    const bool enabled =
        state != AbstractVnpConnect::Connecting && state != AbstractVnpConnect::ConnectingRecovery &&
        state != AbstractVnpConnect::Updating && state != AbstractVnpConnect::Uploading &&
        state != AbstractVnpConnect::Restarting && state != AbstractVnpConnect::FactoryResetting &&
        state != AbstractVnpConnect::Downloading;
    // The end of a scan. Searching is not among the states above, so the selector stays enabled
    // during a search and a new one can be asked for.
    if (state == AbstractVnpConnect::FinishedSearching)
        selectDevice();
    f->deviceSelectorButton->setEnabled(enabled);
    f->actionDeviceSelector->setEnabled(enabled);
}

namespace {

using FtdiProductInfo = vndsp::connect::FtdiConnect::FtdiProductInfo;

QString serialOf(const vndsp::connect::AbstractVnpConnect::ProductInfo *info)
{
    // A null record and a record of another kind both end as a null pointer here and give an empty
    // serial.
    const auto *ftdi = dynamic_cast<const FtdiProductInfo *>(info);
    return ftdi ? QString::fromStdString(ftdi->deviceInfo.serialNumber) : QString();
}

// The serial number part of a selector entry: the text before its first ":".
QString entrySerial(const QString &entry)
{
    // The dialog returns the text of an entry, not its record, so the serial has to be cut out
    // again: "A12: Amp" gives "A12". This must keep matching the format in which selectDevice
    // builds the entries.
    return entry.section(QLatin1Char(':'), 0, 0);
}

} // namespace

void MainWindowPrivate::selectDevice()
{
    using vndsp::connect::AbstractVnpConnect;
    AbstractVnpConnect *vnp = vnpConnection();
    // Without a connection of this kind there is no device list, and the hold below needs the
    // pointer.
    if (!vnp)
        return;
    Ui_MainWindow *f = ui();
    // The records below are the connection's: nothing searches, and so
    // nothing frees them, until the choice is made.
    struct ListHold
    {
        AbstractVnpConnect *vnp;
        bool held = true;
        void release()
        {
            // The exchange clears the flag as it reads it, so the list is released once, whether a
            // selection or the destructor gets here first.
            if (std::exchange(held, false))
                vnp->releaseDeviceList();
        }
        ~ListHold() { release(); }
    } hold{vnp};
    // Taken before the records are read, so that the list and the two pointers below stay valid
    // while a dialog is open.
    vnp->holdDeviceList();
    const std::list<AbstractVnpConnect::ProductInfo *> list = vnp->productInfos();
    AbstractVnpConnect::ProductInfo *current = vnp->productInfo();
    AbstractVnpConnect::ProductInfo *last = vnp->lastProductInfo();
    // Released just before the selection, which passes the connection's
    // gate itself; a refusal is shown.
    const auto select = [this, vnp, &hold](AbstractVnpConnect::ProductInfo *info) {
        hold.release();
        AbstractVnpConnect::Refusal why{};
        // A selection can fail with None as its reason; there is nothing to tell the user then.
        if (!vnp->selectDevice(info, &why) && why != AbstractVnpConnect::Refusal::None)
            showRefusal(q, why);
    };

    QStringList items;
    // Records of another kind are left out, so the number of entries, and not of records, decides
    // which dialog follows.
    for (AbstractVnpConnect::ProductInfo *info : list)
        if (const auto *ftdi = dynamic_cast<const FtdiProductInfo *>(info))
            items << QStringLiteral("%1: %2").arg(QString::fromStdString(ftdi->deviceInfo.serialNumber),
                                                  QString::fromStdString(ftdi->productName));

    const QString title = QCoreApplication::translate("MainWindow", "Tonvale DSP");
    if (items.isEmpty()) {
        Dialogs::information(
            q, title, QCoreApplication::translate("MainWindow", "There are no Tonvale devices connected!"));
    } else if (items.size() == 1) {
        Dialogs::information(
            q, title,
            QCoreApplication::translate("MainWindow", "There is only one Tonvale device connected!"));
        // With a single entry there is no choice to make, so the connection goes back to the last
        // product it recorded.
        select(last);
    } else {
        Dialogs::ItemRequest request;
        request.parent = q;
        request.title = QCoreApplication::translate("MainWindow", "Device Selector");
        request.label = QStringLiteral("\n") +
                        QCoreApplication::translate("MainWindow", "Multiple devices have been detected.") +
                        QStringLiteral("\n\n") +
                        QCoreApplication::translate("MainWindow", "Please choose a device to connect to") +
                        QStringLiteral(":\n");
        request.items = items;
        request.listView = true;
        request.okText = QCoreApplication::translate("MainWindow", "Select");
        request.size = QSize(350, 300);
        const QString lastSerial = serialOf(last);
        // The last device is offered as the preset choice. If its serial is unknown or no longer
        // in the list, the request keeps its default.
        if (!lastSerial.isEmpty()) {
            for (int i = 0; i < items.size(); ++i) {
                if (entrySerial(items.at(i)) == lastSerial) {
                    request.current = i;
                    break;
                }
            }
        }
        const std::optional<QString> chosen = Dialogs::item(request);
        if (chosen) {
            f->deviceSelectorButton->setChecked(false);
            const QString serial = entrySerial(*chosen);
            for (AbstractVnpConnect::ProductInfo *info : list) {
                // The list may hold records that got no entry, so the kind is checked again before
                // the serials are compared.
                if (dynamic_cast<const FtdiProductInfo *>(info) && serialOf(info) == serial) {
                    select(info);
                    break;
                }
            }
        } else {
            // A cancelled dialog returns to the device that was current when the list was taken.
            select(current);
        }
    }
    // Reached from each of the three branches, so the button does not stay pressed when the choice
    // is over.
    f->deviceSelectorButton->setChecked(false);
}

bool MainWindowPrivate::longCommandRunning() const
{
    const vndsp::connect::AbstractVnpConnect *vnp = vnpConnection();
    // Without a connection of this kind no job can be running, and closing goes ahead at once.
    return vnp && vnp->isBusy();
}

void MainWindowPrivate::finishLongCommandThenQuit()
{
    // From here on closeEvent ignores further attempts to close, so the questions are not asked
    // again and no second timer starts.
    finishingLongCommand = true;
    // The window stays in sight, locked, with the connection's state on its
    // button, while the job ends; a device stopped halfway through an image
    // may not start again.
    q->centralWidget()->setEnabled(false);
    q->menuBar()->setEnabled(false);
    q->statusBar()->showMessage(QCoreApplication::translate(
        "MainWindow", "Closing once the device has finished the job it is running..."));
    auto *poll = new QTimer(q);
    QObject::connect(poll, &QTimer::timeout, q, [this, poll] {
        if (longCommandRunning())
            return;
        // Stopped before endProgram, which may close dialogs and let events run; another tick must
        // not call it a second time. The timer is deleted later because this code runs inside its
        // own signal.
        poll->stop();
        poll->deleteLater();
        endProgram();
    });
    // Ten checks a second; between them the event loop runs, so the window still repaints and
    // state changes still reach the button.
    poll->start(100);
}

void MainWindowPrivate::endProgram()
{
    // Set before anything is closed, so the close at the end of this method is accepted by
    // closeEvent.
    closing = true;
    // The console is a dialog as well. Deleted and cleared here, it is not met by the loop below
    // nor touched by the destructor.
    delete debugConsole;
    debugConsole = nullptr;
    // The user chose to quit: a box still open (a report of the job's end, a
    // question left unanswered) gets its refusing answer rather than holding
    // the program up.
    for (QWidget *top : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<QDialog *>(top);
        if (!dialog || !dialog->isVisible())
            continue;
        auto *box = qobject_cast<QMessageBox *>(dialog);
        // Clicking the escape button gives the waiting code the answer it expects from Escape. A
        // box without such a button, and other dialogs, are rejected.
        if (QAbstractButton *escape = box ? box->escapeButton() : nullptr)
            escape->click();
        else
            dialog->reject();
    }
    // When the wait for a job has ended, the window is still open and has to be closed here.
    if (q->isVisible())
        q->close();
    // Comes last, when the dialogs are answered and the window has been asked to close, on both
    // ways into this method.
    emit q->quitDecided();
}

void MainWindowPrivate::showDeviceDebug()
{
    // The button works as a switch: with a console open, the second call closes it, and its
    // finished signal leads to onDebugConsoleClosed for the rest.
    if (debugConsole) {
        debugConsole->close();
        return;
    }
    debugConsole = new QDebugConsoleWidget(QStringLiteral("Tonvale"), QStringLiteral("txt"), q);
    debugConsole->setWindowTitle(QStringLiteral("Device Debug"));
    debugConsole->show();
    // Without a connection of this kind the console opens all the same, with no device set.
    if (auto *vnp = vnpConnection())
        debugConsole->setDevice(vnp->debugDevice());
    QObject::connect(debugConsole, &QDialog::finished, q, [this] { onDebugConsoleClosed(); });
    // The menu action leads here too and does not press the button by itself.
    ui()->deviceDebugButton->setChecked(true);
}

void MainWindowPrivate::onDebugConsoleClosed()
{
    // Runs inside the console's own finished signal, so the console is deleted once control is
    // back in the event loop. The pointer is cleared at once, and the next call of showDeviceDebug
    // builds a new one.
    if (debugConsole)
        debugConsole->deleteLater();
    debugConsole = nullptr;
    ui()->deviceDebugButton->setChecked(false);
}

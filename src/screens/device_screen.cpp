/*
 * Builds the page that shows the connected device and starts its maintenance: firmware updates,
 * restart, factory reset, restore from a backup and, in debug mode, NVM exports. Signals from the
 * connection and the update checker drive it, and the slots turn them into label texts, button
 * states and one shared progress panel. openPanel disables the action buttons and shows that
 * panel; the idle branches of the two state slots enable the buttons again and call clearPanel.
 * The flags updateAvailable and updateDownloaded carry an announced update to the firmware button.
 * Actions look the connection up afresh, while its signals are bound once, in the constructor.
 */
#include "screens/device_screen.h"
#include "screens/device_screen_p.h"

#include "catalogue/product_definition.h"
#include "scenes/scene_connection.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"

#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QStandardPaths>
#include <QUrl>

using vndsp::connect::AbstractVnpConnect;

namespace {

// The program's name, the title of the page's warning boxes.
constexpr const char programName[] = "Tonvale DSP";

// Capability flags of the connected product that the page reads.
constexpr uint32_t FlagRestoreBackup = 0x1;
// When this flag is set, updateVehicleType hides the vehicle row.
constexpr uint32_t FlagVehicleSelection = 0x200;

// The colour of the page's drop shadows.
const QColor shadowColor(0, 0, 11);

// Null when the scene's connection is of another kind, so callers test the result before use.
// showDevicePicture leaves that test to its caller.
AbstractVnpConnect *vnpConnection()
{
    return qobject_cast<AbstractVnpConnect *>(sceneConnection());
}

// Idle stands in for a missing connection, which sends onConnectStateChanged to its default
// branch: ordinary button text, buttons enabled, panel closed.
AbstractVnpConnect::State connectionState()
{
    AbstractVnpConnect *connection = vnpConnection();
    return connection ? connection->state() : AbstractVnpConnect::Idle;
}

// The widget takes ownership of the effect and deletes the one it had before, so calling this
// again at each connection does not pile effects up.
void setDropShadow(QWidget *widget, qreal blurRadius)
{
    auto *effect = new QGraphicsDropShadowEffect(widget);
    effect->setBlurRadius(blurRadius);
    effect->setOffset(0);
    effect->setColor(shadowColor);
    widget->setGraphicsEffect(effect);
}

// A warning box of the page, without a default button; returns the answer.
QMessageBox::StandardButton showWarning(QWidget *parent, const QString &text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok)
{
    // The call returns only with the user's answer, so code after a warning runs once the box is
    // closed. Work that must not wait for the user belongs before it.
    Dialogs::MessageRequest request;
    request.parent = parent;
    request.icon = QMessageBox::Warning;
    request.title = QString::fromUtf8(programName);
    request.text = text;
    request.buttons = buttons;
    request.defaultButton = QMessageBox::NoButton;
    return Dialogs::message(request);
}

// toHtmlEscaped leaves the single quote alone, so it is replaced separately. The order matters:
// done first, the ampersand of the inserted character reference would itself be escaped and the
// reference would show as text.
QString escapedHtml(const QString &text)
{
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QStringLiteral("&#39;"));
}

} // namespace

// Both arguments go into one arg call, which fills the two places in a single pass. With chained
// calls, a percent sequence in the link, such as the "%20" of an encoded space, could be taken for
// a place marker and overwritten by the caption.
QString deviceLinkText(const QString &link, const QString &caption)
{
    // The link sits in double quotes: rich text decodes character references
    // only in double-quoted attribute values.
    return QStringLiteral(
               "<img src=':/images/icon_extlink_12x12.png'/>&nbsp;&nbsp;&nbsp;<a href=\"%1\"><span "
               "style=' text-decoration: underline; color:#dbdbdb;'>%2</span></a>")
        .arg(escapedHtml(link), escapedHtml(caption));
}

DeviceScreen::DeviceScreen(QWidget *parent)
    : AbstractScreen(parent)
    , d(new DeviceScreenPrivate(this))
{
    Ui::DeviceScreen &ui = d->ui;
    ui.setupUi(this);

    // Restart is on the menu from the start. The restore action joins it in onDspConnected, and
    // only for products that have the flag for it.
    ui.resetToolButton->addAction(ui.actionRestart);
    ui.leftLine->show();
    ui.releaseNotesLinkLabel->hide();
    ui.checkForUpdatesAutoCheckBox->hide();

    {
        // Filling the box from the settings must not look like a user's edit. The blocker keeps
        // stateChanged from being emitted, and the slot that writes the setting is connected only
        // further down.
        const QSignalBlocker blocker(ui.downloadUpdatesAutoCheckBox);
        if (AppSettings::instance()->downloadUpdatesAuto())
            ui.downloadUpdatesAutoCheckBox->setChecked(true);
        ui.downloadUpdatesAutoCheckBox->setEnabled(true);
    }
    ui.downloadUpdatesAutoCheckBox->setToolTip(AppSettings::instance()->downloadUpdatesAutoDesc());

    ui.updateToolButton->addAction(ui.actionCheckForFirmwareUpdate);
    // The two menu buttons carry no text: the arrow says they open a menu.
    const QIcon menuArrow(QStringLiteral(":/images/icon_arrow_down_12x12.png"));
    ui.updateToolButton->setIcon(menuArrow);
    ui.resetToolButton->setIcon(menuArrow);
    setDropShadow(ui.progressBar, 10);
    ui.serialNumberLabel->hide();
    ui.serialNumberLabelMarker->hide();
    ui.userManualLinkLabel->setText(deviceLinkText(QString(), tr("User Manual")));
    ui.installGuideLinkLabel->setText(deviceLinkText(QString(), tr("Install Guide")));

    UpdateChecker *checker = UpdateChecker::instance();
    // Without a connection of this kind the page still works with the update checker, but hears
    // nothing from a device. The pointer is used here for binding only; later code asks
    // vnpConnection again.
    if (AbstractVnpConnect *connection = vnpConnection()) {
        connect(connection, &AbstractVnpConnect::connected, this, &DeviceScreen::onDspConnected);
        connect(connection, &AbstractVnpConnect::stateChanged, this, &DeviceScreen::onConnectStateChanged);
        connect(connection, &AbstractVnpConnect::vnpGlobalInfoChanged, this,
                [this] { d->updateFirmwareVersion(); });
        connect(connection, &AbstractVnpConnect::flashUpdateFailed, this, &DeviceScreen::onFlashUpdateFailed);
        connect(connection, &AbstractVnpConnect::resetFailed, this, &DeviceScreen::onResetFailed);
    }
    connect(checker, &UpdateChecker::stateChanged, this, &DeviceScreen::onUpdateStateChanged);
    connect(ui.updateFirmwareButton, &QPushButton::clicked, this, &DeviceScreen::onUpdateFirmwareClicked,
            Qt::DirectConnection);
    connect(ui.cancelButton, &QPushButton::clicked, checker, &UpdateChecker::cancelUpdate);
    connect(ui.actionRestart, &QAction::triggered, this, &DeviceScreen::onConfirmReset);
    connect(ui.actionCheckForFirmwareUpdate, &QAction::triggered, this,
            &DeviceScreen::onCheckForFirmwareUpdateTriggered, Qt::DirectConnection);
    connect(ui.factoryResetButton, &QPushButton::clicked, this, &DeviceScreen::onConfirmFactoryReset);
    connect(ui.actionRestore, &QAction::triggered, this, &DeviceScreen::onRestoreFromBackup);
    connect(ui.downloadUpdatesAutoCheckBox, &QCheckBox::stateChanged, this,
            &DeviceScreen::onDownloadUpdatesAutoChanged);
    // The handlers change widgets, which may be touched only in the GUI thread. Queuing with the
    // page as context runs them there, and the connections end when the page is destroyed. A
    // queued status can therefore arrive a little after a state change that was emitted later but
    // delivered directly.
    if (AbstractVnpConnect *connection = vnpConnection()) {
        // Both come from the connection's worker thread.
        connect(
            connection, &AbstractVnpConnect::flashUpdateStatusChanged, this,
            [this](AbstractVnpConnect::FlashStatus status, int percent) {
                d->onFlashUpdateStatusChanged(status, percent);
            },
            Qt::QueuedConnection);
        connect(
            connection, &AbstractVnpConnect::fileTransferStatusChanged, this,
            [this](AbstractVnpConnect::FileTransferStatus status, int percent) {
                d->onFileTransferStatusChanged(status, percent);
            },
            Qt::QueuedConnection);
    }
    connect(checker, &UpdateChecker::downloadStateChanged, this,
            [this](UpdateChecker::DownloadState state) { d->onDownloadStateChanged(state); });
    connect(checker, &UpdateChecker::downloadProgressChanged, this,
            [this](int percent) { d->onDownloadProgressChanged(percent); });
    connect(checker, &UpdateChecker::firmwareUpdateAvailable, this,
            [this](const QString &version, UpdateChecker::Availability availability) {
                d->onFirmwareAvailable(version, availability);
            });
    connect(checker, &UpdateChecker::productSupportInfoAvailable, this,
            [this](const QString &userManual, const QString &installGuide) {
                d->setSupportLinks(userManual, installGuide);
            });

    // stateChanged reports changes only, so the state already reached when the page is built is
    // applied here. The device's name, picture and serial number are filled in by onDspConnected
    // instead.
    onConnectStateChanged(connectionState());

    // Outside debug mode the three export buttons are hidden and left unconnected. They still
    // exist, so setButtonsEnabled can go through them in either mode.
    if (AppOptions::instance()->option(AppOptions::DebugMode)) {
        connect(ui.downloadNvmButton, &QPushButton::clicked, this, [this] { d->exportNvm(); });
        connect(ui.downloadNvmFixedButton, &QPushButton::clicked, this, [this] { d->exportNvmFixed(); });
        connect(ui.downloadNvmAppButton, &QPushButton::clicked, this, [this] { d->exportNvmApp(); });
    } else {
        ui.downloadNvmButton->hide();
        ui.downloadNvmFixedButton->hide();
        ui.downloadNvmAppButton->hide();
    }
}

DeviceScreen::~DeviceScreen()
{
    delete d;
}

// The page does not restore anything itself: it hands the backup folder to this function. Until
// one is set, the restore action has no effect.
void DeviceScreen::setRestoreFunction(RestoreFunction function)
{
    d->restore = std::move(function);
}

void DeviceScreen::showEvent(QShowEvent *) {}

void DeviceScreen::onDspConnected(bool connected)
{
    Ui::DeviceScreen &ui = d->ui;
    if (!connected) {
        // Whether a device can restore a backup depends on its product, so the action goes with
        // the connection. The other device details stay on the page until the next connection
        // overwrites them.
        ui.resetToolButton->removeAction(ui.actionRestore);
        return;
    }
    AbstractVnpConnect *connection = vnpConnection();
    if (!connection)
        return;

    d->showDevicePicture();
    setDropShadow(ui.deviceImage, 40);
    setDropShadow(ui.progressBar, 10);
    d->clearPanel();
    ui.firmwareAvailableStatusPanel->hide();
    ui.deviceName->setText(QString::fromStdString(connection->productName()));
    ui.deviceDescription->setText(QString::fromStdString(connection->productDescription()));
    d->updateFirmwareVersion();
    ui.releaseNotesLinkLabel->setTextFormat(Qt::RichText);

    // A serial that reads as the number zero, such as "0000", is shown as "N/A". Anything that
    // does not parse as a decimal number, for example "A100", an empty text or digits too many for
    // 64 bits, fails the conversion and is shown as it is.
    const QString serial = QString::fromStdString(connection->serialNumber());
    bool isNumber = false;
    const qlonglong value = serial.toLongLong(&isNumber, 10);
    ui.serialNumberLabel->setText(isNumber && value == 0 ? tr("N/A") : serial);

    d->updateVehicleType();
    // Adding an action that the button already has does not list it twice, so a repeated
    // connection leaves one entry.
    if (connection->productFlags() & FlagRestoreBackup)
        ui.resetToolButton->addAction(ui.actionRestore);
}

// Needs a connection: the pointer is used without a test, and onDspConnected has checked it before
// calling.
void DeviceScreenPrivate::showDevicePicture()
{
    QString path = QString::fromStdString(vnpConnection()->productImagePath());
    // The logo stands in only for an empty path. A path that is given but cannot be loaded clears
    // the picture below instead.
    if (path.isEmpty())
        path = QStringLiteral(":/images/tonvale_logo.png");
    QPixmap picture(path);
    if (picture.isNull()) {
        ui.deviceImage->setPixmap(QPixmap());
        return;
    }
    // The picture is scaled in physical pixels and then marked with the ratio, so it stays sharp
    // on a dense screen. For a 250 by 100 label at ratio 2, the bounds are (250 - 50) * 2 = 400 by
    // 200. A square picture becomes 200 by 200 pixels and is drawn at 100 by 100 logical ones.
    // Without setDevicePixelRatio it would be drawn at twice that size and outgrow the label.
    const qreal ratio = q->screen() ? q->screen()->devicePixelRatio() : q->devicePixelRatioF();
    const QSize bounds(static_cast<int>((ui.deviceImage->width() - 50) * ratio),
                       static_cast<int>(ui.deviceImage->height() * ratio));
    QPixmap scaled = picture.scaled(bounds, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(ratio);
    ui.deviceImage->setPixmap(scaled);
}

// Also runs when the connection reports new global information, so the label can change without a
// new connection. With no connection it keeps its last text.
void DeviceScreenPrivate::updateFirmwareVersion()
{
    if (AbstractVnpConnect *connection = vnpConnection())
        ui.firmwareVersionLabel->setText(QString::fromStdString(connection->firmwareVersion().toString()));
}

void DeviceScreenPrivate::updateVehicleType()
{
    AbstractVnpConnect *connection = vnpConnection();
    const VehicleDefinition *vehicle = connection ? connection->currentVehicle() : nullptr;
    const bool listed = connection && !(connection->productFlags() & FlagVehicleSelection);
    // A vehicle the product's list lacks is named as the device stores it.
    const VehicleList *vehicles = connection ? connection->vehicles() : nullptr;
    // An empty key in the first entry means the product has no vehicles to choose among, so a
    // missing vehicle is then no mismatch and the row stays hidden.
    const bool unknown = listed && !vehicle && vehicles && !(*vehicles)[0].key.empty();
    const bool show = listed && ((vehicle && !vehicle->displayName.empty()) || unknown);
    if (show && vehicle) {
        ui.vehicleTypeLabel->setText(QString::fromUtf8(vehicle->displayName.data(),
                                                       static_cast<qsizetype>(vehicle->displayName.size())));
    } else if (show) {
        // A stored text is quoted so that the user can recognise it. An empty text, or a value of
        // another type, leaves plain "Unknown".
        const vndsp::connect::ConfigValue stored = connection->configValue(0);
        const std::string *key = std::get_if<std::string>(&stored);
        ui.vehicleTypeLabel->setText(
            key && !key->empty() ? DeviceScreen::tr("Unknown (\"%1\")").arg(QString::fromStdString(*key))
                                 : DeviceScreen::tr("Unknown"));
    }
    ui.vehicleTypeLabelMarker->setVisible(show);
    ui.vehicleTypeLabel->setVisible(show);
}

// The captions are translated through DeviceScreen::tr because translations are looked up by class
// name; the strings of this private class are kept under the same context as the page's own.
void DeviceScreenPrivate::setSupportLinks(const QString &userManualUrl, const QString &installGuideUrl)
{
    ui.userManualLinkLabel->setText(deviceLinkText(userManualUrl, DeviceScreen::tr("User Guide")));
    ui.installGuideLinkLabel->setText(deviceLinkText(installGuideUrl, DeviceScreen::tr("Install Guide")));
}

void DeviceScreen::onDownloadUpdatesAutoChanged(int state)
{
    AppSettings::instance()->setDownloadUpdatesAuto(state == Qt::Checked);
}

// ---- update rows ----

void DeviceScreenPrivate::setButtonsEnabled(bool enabled)
{
    // The casts bring the push buttons and tool buttons to one pointer type, which the braced list
    // needs for its element type to be deduced.
    for (QWidget *button :
         {static_cast<QWidget *>(ui.updateFirmwareButton), static_cast<QWidget *>(ui.resetToolButton),
          static_cast<QWidget *>(ui.updateToolButton), static_cast<QWidget *>(ui.downloadNvmAppButton),
          static_cast<QWidget *>(ui.downloadNvmFixedButton), static_cast<QWidget *>(ui.downloadNvmButton),
          static_cast<QWidget *>(ui.factoryResetButton)})
        button->setEnabled(enabled);
}

// Resets the panel and hides it, but does not enable the action buttons. A caller that ends an
// operation pairs it with setButtonsEnabled(true).
void DeviceScreenPrivate::clearPanel()
{
    ui.statusLabel->setText(QString());
    ui.progressBar->setValue(0);
    ui.progressBar->setEnabled(false);
    ui.cancelButton->setEnabled(false);
    ui.progressBarPanel->hide();
}

// A maximum of 0 gives the bar the range 0 to 0, which Qt draws as a busy indicator without a
// percentage; 100 gives an ordinary percentage bar. The action buttons stay disabled until a state
// slot enables them, so no second operation can be started from them meanwhile.
void DeviceScreenPrivate::openPanel(bool cancelEnabled, int maximum)
{
    setButtonsEnabled(false);
    ui.progressBarPanel->show();
    ui.cancelButton->setEnabled(cancelEnabled);
    ui.progressBar->setRange(0, maximum);
}

// The device is busy in the first three states, and the panel opens without a cancel button the
// user could press. Recovery renames the firmware button and keeps the two update flags. Any other
// state, including a plain reconnection, clears the flags, so an update announced earlier has to
// be announced again.
void DeviceScreen::onConnectStateChanged(AbstractVnpConnect::State state)
{
    switch (state) {
    case AbstractVnpConnect::Updating:
    case AbstractVnpConnect::Uploading:
    case AbstractVnpConnect::Downloading:
        d->openPanel(false, 100);
        break;
    case AbstractVnpConnect::ConnectedRecovery:
        d->ui.updateFirmwareButton->setText(tr("FIRMWARE RECOVERY"));
        d->setButtonsEnabled(true);
        d->clearPanel();
        break;
    default:
        d->ui.updateFirmwareButton->setText(tr("FIRMWARE UPDATE"));
        d->updateAvailable = false;
        d->updateDownloaded = false;
        d->setButtonsEnabled(true);
        d->clearPanel();
        break;
    }
}

void DeviceScreen::onUpdateStateChanged(UpdateChecker::State state)
{
    switch (state) {
    case UpdateChecker::CheckingFirmware:
        // How long a check takes is unknown, hence the busy indicator. It can be cancelled, as the
        // download can, but the programming step below cannot.
        d->openPanel(true, 0);
        d->ui.statusLabel->setText(tr("Checking for Firmware Update..."));
        break;
    case UpdateChecker::DownloadingFirmware:
        d->openPanel(true, 100);
        break;
    case UpdateChecker::Updating:
        d->openPanel(false, 100);
        break;
    default:
        d->setButtonsEnabled(true);
        d->clearPanel();
        d->ui.releaseNotesLinkLabel->hide();
        // The checker falling idle says nothing about the device. In recovery the button must keep
        // the "FIRMWARE RECOVERY" text that onConnectStateChanged gave it.
        if (connectionState() != AbstractVnpConnect::ConnectedRecovery)
            d->ui.updateFirmwareButton->setText(tr("FIRMWARE UPDATE"));
        break;
    }
}

void DeviceScreenPrivate::onDownloadStateChanged(UpdateChecker::DownloadState state)
{
    // The status text is left alone here, while a state the switch below does not list empties it,
    // since text then stays blank.
    if (state == UpdateChecker::NothingToReport) {
        ui.updateFirmwareButton->setEnabled(true);
        return;
    }
    QString text;
    switch (state) {
    case UpdateChecker::FetchingInfo:
        text = DeviceScreen::tr("Fetching Update Information...");
        break;
    case UpdateChecker::DownloadStarting:
        text = DeviceScreen::tr("Starting Download");
        break;
    case UpdateChecker::Downloading:
        text = DeviceScreen::tr("Downloading...");
        break;
    case UpdateChecker::Verifying:
        text = DeviceScreen::tr("Verifying Download...");
        break;
    case UpdateChecker::DownloadComplete:
        text = DeviceScreen::tr("Download Complete!");
        break;
    case UpdateChecker::NetworkTimeout:
        text = DeviceScreen::tr("Network Timeout Error!");
        break;
    case UpdateChecker::NetworkError:
        text = DeviceScreen::tr("Network Reply Error!");
        break;
    case UpdateChecker::MalformedReply:
        text = DeviceScreen::tr("Host JSON Error!");
        break;
    case UpdateChecker::FileSizeError:
        text = DeviceScreen::tr("Download File Size Error!");
        break;
    case UpdateChecker::VerificationError:
        text = DeviceScreen::tr("Download Verification Error!");
        break;
    case UpdateChecker::HostError:
        text = DeviceScreen::tr("Error Reaching Host!");
        break;
    default:
        break;
    }
    ui.statusLabel->setText(text);
}

void DeviceScreenPrivate::onDownloadProgressChanged(int percent)
{
    // The signal carries only a percentage, so the checker is asked what it belongs to. With
    // nothing to report, the panel closes, and a late progress signal cannot bring it back.
    const UpdateChecker::DownloadState state = UpdateChecker::instance()->downloadState();
    if (state == UpdateChecker::NothingToReport) {
        clearPanel();
        ui.progressBar->setValue(percent);
        return;
    }
    ui.progressBarPanel->show();
    ui.cancelButton->setEnabled(true);
    // The preceding check may have left the range at 0 to 0. Unless it is set back, the bar would
    // go on showing the busy indicator instead of the percentage.
    ui.progressBar->setRange(0, 100);
    ui.progressBar->setValue(state == UpdateChecker::DownloadComplete ? 100 : percent);
}

void DeviceScreenPrivate::onFlashUpdateStatusChanged(AbstractVnpConnect::FlashStatus status, int percent)
{
    using S = AbstractVnpConnect;
    if (status == S::FlashIdle) {
        ui.updateFirmwareButton->setEnabled(true);
        return;
    }
    // Built at the first call and kept. The entries hold untranslated source texts, marked for the
    // translation tools, and tr runs at each use, so the map does not freeze the language of the
    // first call.
    static const QMap<int, const char *> texts = {
        {S::FlashUploadStarting, QT_TRANSLATE_NOOP("DeviceScreen", "Upload Starting")},
        {S::FlashUploadProgress, QT_TRANSLATE_NOOP("DeviceScreen", "Uploading...")},
        {S::FlashUploadError, QT_TRANSLATE_NOOP("DeviceScreen", "Upload Error")},
        {S::FlashStarting, QT_TRANSLATE_NOOP("DeviceScreen", "Flash Starting")},
        {S::FlashCopyFile, QT_TRANSLATE_NOOP("DeviceScreen", "Copying File...")},
        {S::FlashCheckFile, QT_TRANSLATE_NOOP("DeviceScreen", "Checking File...")},
        {S::FlashDeleteFile, QT_TRANSLATE_NOOP("DeviceScreen", "Deleting File...")},
        {S::FlashProgramming, QT_TRANSLATE_NOOP("DeviceScreen", "Programming...")},
        {S::FlashVerify, QT_TRANSLATE_NOOP("DeviceScreen", "Verifying...")},
        {S::FlashComplete, QT_TRANSLATE_NOOP("DeviceScreen", "Complete!")},
        {S::FlashError, QT_TRANSLATE_NOOP("DeviceScreen", "Error!")},
    };
    // A status missing from the map leaves the last text standing, while the bar still moves. On
    // completion the bar is set to 100, whatever percentage came with the signal.
    if (const auto text = texts.constFind(status); text != texts.constEnd())
        ui.statusLabel->setText(DeviceScreen::tr(text.value()));
    ui.progressBar->setValue(status == S::FlashComplete ? 100 : percent);
}

void DeviceScreenPrivate::onFileTransferStatusChanged(AbstractVnpConnect::FileTransferStatus status,
                                                      int percent)
{
    static const QMap<int, const char *> texts = {
        {0, QT_TRANSLATE_NOOP("DeviceScreen", "Idle")},
        {1, QT_TRANSLATE_NOOP("DeviceScreen", "Transferring...")},
        {2, QT_TRANSLATE_NOOP("DeviceScreen", "Complete")},
        {3, QT_TRANSLATE_NOOP("DeviceScreen", "Transfer Error")},
    };
    if (const auto text = texts.constFind(status); text != texts.constEnd())
        ui.statusLabel->setText(DeviceScreen::tr(text.value()));
    // Status 2 is the "Complete" entry above, so the bar ends full even if the last reported
    // percentage was lower, say 97.
    ui.progressBar->setValue(status == 2 ? 100 : percent);
}

void DeviceScreenPrivate::onFirmwareAvailable(const QString &version,
                                              UpdateChecker::Availability availability)
{
    // A device in recovery keeps its recovery button; an announcement would overwrite the text and
    // set the update flags.
    if (connectionState() == AbstractVnpConnect::ConnectedRecovery)
        return;
    const QUrl releaseNotes(UpdateChecker::instance()->getProductSupportInfo(UpdateCheckerApi::ReleaseNotes),
                            QUrl::TolerantMode);
    QString text;
    // The button's text follows where the update is: still online, it offers the download; already
    // on disk, it offers the programming. The matching flag is remembered until
    // onConnectStateChanged clears it.
    if (availability == UpdateChecker::AvailableOnline) {
        text = DeviceScreen::tr("Firmware v%1 is available for download.");
        ui.updateFirmwareButton->setText(DeviceScreen::tr("DOWNLOAD UPDATE"));
        updateAvailable = true;
    } else if (availability == UpdateChecker::ReadyOnDisk) {
        text = DeviceScreen::tr("Firmware v%1 has been downloaded and is ready to be programmed.");
        ui.updateFirmwareButton->setText(DeviceScreen::tr("FIRMWARE UPDATE"));
        updateDownloaded = true;
    }
    ui.firmwareAvailableStatusLabel->setText(text.arg(version));
    ui.firmwareAvailableStatusPanel->show();
    ui.releaseNotesLinkLabel->show();
    ui.releaseNotesLinkLabel->setText(
        deviceLinkText(releaseNotes.toString(), DeviceScreen::tr("Release Notes")));
}

void DeviceScreen::onUpdateFirmwareClicked()
{
    UpdateChecker *checker = UpdateChecker::instance();
    // In debug mode the button goes to manualUpdate when no update has been announced, or when
    // Shift is held to pass over an announced one. The modifier is read from the keyboard at this
    // moment, not from the last event handled. All other clicks take the same path as the menu's
    // check.
    if (AppOptions::instance()->option(AppOptions::DebugMode)) {
        const bool updateKnown = d->updateAvailable || d->updateDownloaded;
        if (!updateKnown || (QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier)) {
            checker->manualUpdate();
            return;
        }
    }
    checker->checkForFirmwareUpdate(false, true);
}

void DeviceScreen::onCheckForFirmwareUpdateTriggered()
{
    UpdateChecker::instance()->checkForFirmwareUpdate(false, true);
}

void DeviceScreen::onFlashUpdateFailed()
{
    // Cancelled before the box opens, because the warning waits for the user and the checker would
    // otherwise remain in its updating state behind it.
    UpdateChecker::instance()->cancelUpdate();
    showWarning(this, tr("The firmware update failed to complete successfully."));
}

void DeviceScreen::onResetFailed()
{
    showWarning(this, tr("Device reset failed to complete successfully."));
}

// ---- device actions ----

void DeviceScreen::onConfirmReset()
{
    // The restart is requested at once, without a question. A missing connection and a refused
    // request end in the same warning.
    AbstractVnpConnect *connection = vnpConnection();
    if (connection && connection->reset())
        return;
    showWarning(this, tr("Unable to reboot!") + QStringLiteral("\n\n") +
                          tr("Device cannot reboot while being programmed."));
}

void DeviceScreen::onConfirmFactoryReset()
{
    const QString question = tr("Are you sure you would like to perform a factory reset on the device?") +
                             QStringLiteral("\n\n") +
                             tr("This will reset all stored settings on the device.");
    // Anything but Yes leaves the device untouched. The question comes before the connection is
    // looked up, so a device lost while the box was open is noticed and leads to the warning
    // below.
    if (showWarning(this, question, QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    AbstractVnpConnect *connection = vnpConnection();
    if (connection && connection->factoryReset())
        return;
    showWarning(this, tr("Unable to reset!") + QStringLiteral("\n\n") +
                          tr("Device cannot reset while being programmed."));
}

void DeviceScreen::onRestoreFromBackup()
{
    // locate gives an empty string when no backup folder exists, and that is passed on unchanged,
    // so the restore function has to expect an empty folder name.
    const QString folder = QStandardPaths::locate(QStandardPaths::AppDataLocation, QStringLiteral("backup"),
                                                  QStandardPaths::LocateDirectory);
    if (d->restore)
        d->restore(folder);
}

// The three exports differ only in the caption and in the connection's method that fetches the
// data, so that method is passed in as a member pointer. An empty path means the dialog was
// cancelled, and nothing is changed.
void DeviceScreenPrivate::exportNvmArea(const QString &caption,
                                        bool (AbstractVnpConnect::*download)(std::string))
{
    Dialogs::FileRequest request;
    request.parent = q;
    request.kind = Dialogs::FileRequest::Save;
    request.title = caption;
    request.folder = AppSettings::instance()->defaultQmfDir();
    request.filter = DeviceScreen::tr("Raw Data (*.bin)");
    const QString path = Dialogs::file(request);
    if (path.isEmpty())
        return;
    // The folder is remembered as soon as a file is chosen, whether or not a connection is there
    // to download from. The next export then opens in the same place.
    AppSettings::instance()->setDefaultQmfDir(QFileInfo(path).absolutePath());
    if (AbstractVnpConnect *connection = vnpConnection())
        (connection->*download)(path.toUtf8().toStdString());
}

void DeviceScreenPrivate::exportNvm()
{
    exportNvmArea(DeviceScreen::tr("Exported NVM File"), &AbstractVnpConnect::downloadNvmSettings);
}

void DeviceScreenPrivate::exportNvmFixed()
{
    exportNvmArea(DeviceScreen::tr("Exported Fixed NVM File"), &AbstractVnpConnect::downloadNvmFixedSettings);
}

void DeviceScreenPrivate::exportNvmApp()
{
    exportNvmArea(DeviceScreen::tr("Exported NVM App File"), &AbstractVnpConnect::downloadNvmAppSettings);
}

/*
 * Finds firmware images on disk, asks the user about them, backs up the device's configuration and
 * hands the chosen image to the connection. checkLocalFirmware is the entry for a check: it reuses
 * or searches for localImage, weighs it against the server release in fileUrl and onlineVersion,
 * and falls back to a file dialog or an online announcement. Normal updates pass through
 * confirmAndFlash, which asks, saves the configuration and then calls flash; the fixed NVM path
 * asks and calls flash without a backup. The dialogs block, so the device may be gone by the time
 * flash runs, and flash handles that refusal itself.
 */
#include "connect/abstract_connect.h"
#include "connect/update_checker.h"
#include "connect/update_checker_p.h"
#include "model/dsp_model.h"
#include "settings/app_settings.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>

using namespace vndsp::connect;
using vndsp::model::DspModel;

namespace {

// These are free functions and members of the private class, so the translation context is named
// explicitly to keep their texts under one heading for translators.
QString ucTr(const char *text)
{
    return QCoreApplication::translate("UpdateChecker", text);
}

const QString &updateTitle()
{
    // Translated once, at the first call, and then kept for the life of the program.
    static const QString title = ucTr("Firmware Update");
    return title;
}

QString versionText(const vn::Version &version)
{
    return QString::fromStdString(version.toString());
}

// An existing application data folder of that name; empty when there is none.
QString dataFolder(const QString &name)
{
    return QStandardPaths::locate(QStandardPaths::AppDataLocation, name, QStandardPaths::LocateDirectory);
}

QString dataFirmwareFolder()
{
    return dataFolder(QStringLiteral("firmware"));
}

// The folder's ".qmf" files by name; the extension is matched case-sensitively.
QFileInfoList imageFiles(const QString &folder)
{
    // QDir takes an empty path as the current directory, so without this test a missing folder
    // would offer whatever images happen to lie there.
    if (folder.isEmpty())
        return {};
    return QDir(folder).entryInfoList({QStringLiteral("*.qmf")}, QDir::Files | QDir::CaseSensitive,
                                      QDir::Name);
}

bool sameVersion(const vn::Version &a, const vn::Version &b)
{
    // Equality comes from the same ordering that picks the newest image, so the two cannot
    // disagree.
    return (a <=> b) == 0;
}

// Held as source text and translated at each use, because a constant is set up before a translator
// can be installed.
constexpr const char DoNotPowerOff[] =
    "Do not power off the device or close this application until finished!";

} // namespace

// The version already in record is the bar to beat, and record stays untouched when no file beats
// it. The result tells whether record was replaced, not whether it holds an image.
bool UpdateCheckerPrivate::findNewestLocalImage(LocalFirmwareImage &record, const QString &folder)
{
    bool replaced = false;
    for (const QFileInfo &file : imageFiles(folder)) {
        vn::Version version;
        vn::Version minimum;
        const FlashFileCheckStatus status =
            checkFlashFile(folder + QLatin1Char('/') + file.fileName(), version, minimum);
        // An image that the device is too old for still counts, since the caller can offer the
        // step through its minimum version. The comparison is strict, so of equal versions the
        // first by name stays: with a.qmf at 1.2, b.qmf at 1.4 and c.qmf at 1.4, b.qmf is kept.
        if ((status == FlashFileNewer || status == FlashFileDeviceTooOld) && version > record.version) {
            record = {file, version, minimum};
            replaced = true;
        }
    }
    return replaced;
}

bool UpdateCheckerPrivate::findLocalImage(vn::Version wanted, LocalFirmwareImage &record,
                                          const QString &folder)
{
    for (const QFileInfo &file : imageFiles(folder)) {
        vn::Version version;
        vn::Version minimum;
        // Stricter than the search for the newest image: only one the device can take right now
        // will do, as this one serves as the step towards a later version. That is also why the
        // record gets no minimum version.
        if (checkFlashFile(file.absoluteFilePath(), version, minimum) == FlashFileNewer &&
            sameVersion(version, wanted)) {
            record = {file, version, vn::Version()};
            return true;
        }
    }
    return false;
}

// Returns true when an image was at hand but its question was not accepted or its flash was not
// queued. False covers the rest: the user went along, the manual dialog took over, or only the
// server's release was left to report.
bool UpdateCheckerPrivate::checkLocalFirmware()
{
    // An image remembered from an earlier check is used without a new search. It is dropped once
    // the device has caught up, for example image 2.1 with device 2.1, unless the device is in
    // recovery, where the same version may be installed again.
    if (localImage.exists()) {
        if (!deviceOlderThan(localImage.version) && !recovery()) {
            localImage.clear();
        } else if (deviceOlderThan(localImage.minimumVersion)) {
            return !confirmMinimumVersion(localImage.minimumVersion, localImage.file);
        } else {
            return !confirmAndFlash(localImage.file, localImage.version);
        }
    }

    q->setState(UpdateChecker::CheckingFirmware);
    // The program's own folder is searched only when the data folder yields nothing, so an image
    // in the data folder wins even if the other folder has a newer one.
    const bool found = findNewestLocalImage(localImage, dataFirmwareFolder()) ||
                       findNewestLocalImage(localImage, programFirmwareFolder);
    if (found) {
        // A local copy of the server's release spares the download. If the versions differ, say
        // 2.1 on disk and 2.2 online, the local image is passed over and the code below announces
        // the online one.
        const bool serverRelease = !fileUrl.isEmpty() && sameVersion(localImage.version, onlineVersion);
        if (fileUrl.isEmpty() || serverRelease) {
            // The minimum comes before the flash question: a device below it has to take the
            // intermediate version first.
            if (deviceOlderThan(localImage.minimumVersion))
                return !confirmMinimumVersion(localImage.minimumVersion, localImage.file);
            if (fileUrl.isEmpty())
                return !confirmAndFlash(localImage.file, localImage.version);
            const QString text =
                ucTr("<span><p>Firmware update <b>v%1</b> is available for the connected "
                     "device.<br><br>Would you "
                     "like to perform an update now?<br><br><i>NOTE: It is highly recommended to update the "
                     "firmware. If you choose not to, you may miss out on critical bugfixes.</i></p></span>")
                    .arg(versionText(localImage.version));
            if (Dialogs::warning(dialogParent, updateTitle(), text, QMessageBox::Yes | QMessageBox::No) !=
                QMessageBox::Yes) {
                q->setState(UpdateChecker::Idle);
                return true;
            }
            return !confirmAndFlash(localImage.file, localImage.version);
        }
    } else if (fileUrl.isEmpty()) {
        // With neither a local image nor a server release, a quiet check ends without a word,
        // while one the user asked for lets them pick a file.
        q->setState(UpdateChecker::Idle);
        if (!quiet)
            manualUpdate();
        return false;
    }

    q->setState(UpdateChecker::Idle);
    // In recovery the online release is offered whatever version the device reports.
    if (!deviceOlderThan(onlineVersion) && !recovery()) {
        q->setFirmwareAvailability(UpdateChecker::NotAvailable);
        return false;
    }
    q->setFirmwareAvailability(UpdateChecker::AvailableOnline);
    emit q->firmwareUpdateAvailable(versionText(onlineVersion), UpdateChecker::AvailableOnline);
    return false;
}

// True means that the user agreed, not that a flash began. The file is only named in the question;
// what may be flashed is a local image of the minimum version.
bool UpdateCheckerPrivate::confirmMinimumVersion(vn::Version minimum, QFileInfo file)
{
    if (quiet)
        return false;
    const QString text = ucTr("The firmware file") + QStringLiteral(" '%1' ").arg(file.fileName()) +
                         ucTr("requires that a minimum version of") +
                         QStringLiteral(" %1 ").arg(versionText(minimum)) +
                         ucTr("be installed prior to update.") + QLatin1String("\n\n") +
                         ucTr("Do you want to install this update now?");
    if (Dialogs::information(dialogParent, updateTitle(), text, QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return false;
    flashMinimumVersion(minimum);
    return true;
}

// Installs the intermediate version. For a device at 1.0 and an image 3.0 that needs 2.0, it looks
// for a 2.0 image and offers that; 3.0 can be found by a later check.
void UpdateCheckerPrivate::flashMinimumVersion(vn::Version minimum)
{
    if (localImage.exists()) {
        if (sameVersion(localImage.version, minimum)) {
            confirmAndFlash(localImage.file, localImage.version);
            return;
        }
        // The remembered image cannot be installed yet, so it is forgotten and the next check
        // searches afresh.
        localImage.clear();
    }
    LocalFirmwareImage found;
    if (!findLocalImage(minimum, found, programFirmwareFolder) &&
        !findLocalImage(minimum, found, dataFirmwareFolder())) {
        q->setState(UpdateChecker::Idle);
        return;
    }
    if (fileUrl.isEmpty() || sameVersion(found.version, onlineVersion))
        confirmAndFlash(found.file, found.version);
}

QString backupFileName(uint16_t product, const QString &productName, const QDateTime &when)
{
    // The id is padded with spaces that then become underscores: product 0x1a named "Amp 8" gives
    // "backup___1a_amp_8_" before the time. The last three values go in by one call, so a "%1"
    // inside a product name is not taken for a placeholder.
    return QStringLiteral("backup_%1_%2_%3.%4")
        .arg(QString::number(product, 16), 4, QLatin1Char(' '))
        .arg(productName, when.toString(QStringLiteral("dd-MM-yy_hh-mm-ss")), QStringLiteral("rax"))
        .replace(QLatin1Char(' '), QLatin1Char('_'))
        .toLower();
}

QString tuneBackupFileName(uint16_t product, const QString &productName, const QDateTime &when)
{
    // A name of nothing but spaces counts as no name, as it would leave only underscores in the
    // file name.
    if (product != 0 && !productName.trimmed().isEmpty())
        return backupFileName(product, productName, when);
    return QStringLiteral("backup_offline_%1.rax").arg(when.toString(QStringLiteral("dd-MM-yy_hh-mm-ss")));
}

QString UpdateCheckerPrivate::backupFileName() const
{
    // Without a connection the name is empty, which selects the offline form of the file name.
    const QString name = link.connection ? QString::fromStdString(link.connection->productName()) : QString();
    return tuneBackupFileName(DspModel::instance()->product(), name, QDateTime::currentDateTime());
}

bool UpdateCheckerPrivate::flash(const QFileInfo &file)
{
    // A missing callback is treated like a refusal, so both end in the idle state with the same
    // message.
    if (link.flashFile && link.flashFile(file.absoluteFilePath().toStdString()))
        return true;
    // The device went away during the questions, or another flash runs.
    q->setState(UpdateChecker::Idle);
    Dialogs::warning(dialogParent, updateTitle(),
                     ucTr("The connected device did not accept the firmware update: it is no longer "
                          "connected, or another update is running.") +
                         QLatin1String("<br><br>") + ucTr("Nothing was flashed."));
    return false;
}

// Runs in a fixed order: question, backup, flash. Each way out with false leaves the state idle,
// so callers need not reset it.
bool UpdateCheckerPrivate::confirmAndFlash(QFileInfo file, vn::Version version)
{
    const QString deviceText = QStringLiteral(" <b>%1</b>").arg(versionText(device().firmwareVersion));
    QString text = QStringLiteral("<span><p>");
    if (recovery()) {
        text += ucTr("The firmware on the connected device is about to be recovered to version") +
                deviceText + QLatin1Char('.');
    } else {
        text += ucTr("The firmware on the connected device is about to be updated from version") +
                deviceText + ucTr(" to") + QStringLiteral(" <b>%1</b>.").arg(versionText(version));
    }
    text += QLatin1String("<br><br>") + ucTr("A backup will automatically be made.") +
            QLatin1String("<br><br>") + ucTr(DoNotPowerOff) + QLatin1String("</span>");
    if (Dialogs::warning(dialogParent, updateTitle(), text, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok) {
        q->setState(UpdateChecker::Idle);
        return false;
    }

    q->setState(UpdateChecker::BackingUp);
    // The backup folder is used only if it exists; otherwise saveConfiguration writes to the
    // current directory. An empty result means that no backup was written.
    if (saveConfiguration(dataFolder(QStringLiteral("backup")), backupFileName()).isEmpty()) {
        // The question promised a backup: say that there is none.
        const QString failed = ucTr("The configuration of the connected device could not be backed up.") +
                               QLatin1String("<br><br>") + ucTr("Do you want to update the firmware anyway?");
        if (Dialogs::warning(dialogParent, updateTitle(), failed, QMessageBox::Ok | QMessageBox::Cancel) !=
            QMessageBox::Ok) {
            q->setState(UpdateChecker::Idle);
            return false;
        }
    }
    if (!flash(file))
        return false;
    // Withdrawn only after the flash was queued, so a refused flash leaves the offer standing.
    q->setFirmwareAvailability(UpdateChecker::NotAvailable);
    q->setState(UpdateChecker::Updating);
    return true;
}

// An empty fileName asks the user for the path, otherwise the file is written without a question.
// Returns the path written, or an empty text when the user cancelled or saving failed.
QString UpdateCheckerPrivate::saveConfiguration(const QString &folder, const QString &fileName)
{
    QString path;
    const bool keep = fileName.isEmpty();
    if (keep) {
        Dialogs::FileRequest request;
        request.parent = dialogParent;
        request.kind = Dialogs::FileRequest::Save;
        request.title = ucTr("Configuration File");
        request.folder = folder;
        request.filter = ucTr("Configuration File (*.rax)");
        path = Dialogs::file(request);
    } else {
        path = QDir(folder.isEmpty() ? QDir::currentPath() : folder).absoluteFilePath(fileName);
    }
    if (path.isEmpty())
        return QString();
    return DspModel::instance()->saveAs(path, keep, 0) ? path : QString();
}

// Makes no backup and leaves the state idle even when the flash was queued, unlike
// confirmAndFlash.
bool UpdateCheckerPrivate::confirmFlashFixedNvm(const QFileInfo &file)
{
    q->setState(UpdateChecker::Idle);
    const QString text = ucTr("The fixed NVM on the connected device is about to be flashed.") +
                         QLatin1String("<br><br>") + ucTr(DoNotPowerOff) + QLatin1String("</span>");
    if (Dialogs::warning(dialogParent, updateTitle(), text, QMessageBox::Ok | QMessageBox::Cancel) !=
        QMessageBox::Ok)
        return false;
    return flash(file);
}

void UpdateCheckerPrivate::manualUpdate()
{
    Dialogs::FileRequest request;
    request.parent = dialogParent;
    request.kind = Dialogs::FileRequest::Open;
    request.title = ucTr("Firmware Update File");
    request.folder = AppSettings::instance()->defaultQmfDir();
    request.filter = ucTr("Firmware Update (*.qmf)");
    const QString chosen = Dialogs::file(request);
    if (chosen.isEmpty()) {
        q->setState(UpdateChecker::Idle);
        return;
    }
    const QFileInfo file(chosen);
    // Called only once the chosen file is accepted for flashing, so a cancelled or unusable choice
    // does not change the folder the dialog opens in next time.
    const auto rememberFolder = [&file] { AppSettings::instance()->setDefaultQmfDir(file.absolutePath()); };
    vn::Version version;
    vn::Version minimum;
    const FlashFileCheckStatus status = checkFlashFile(file.absoluteFilePath(), version, minimum);
    switch (status) {
    case FlashFileNewer:
        rememberFolder();
        confirmAndFlash(file, version);
        break;
    case FlashFileNvmFixed:
        rememberFolder();
        confirmFlashFixedNvm(file);
        break;
    // The way to install an older or equal version: it takes this consent and then the usual
    // question of confirmAndFlash.
    case FlashFileNotNewer: {
        const QString text = ucTr("The firmware file") + QStringLiteral(" '%1' ").arg(file.fileName()) +
                             ucTr("is older than or equal to the firmware on the connected device.") +
                             QLatin1String("\n\n") + ucTr("Do you want to proceed?");
        if (Dialogs::warning(dialogParent, updateTitle(), text, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return;
        rememberFolder();
        confirmAndFlash(file, version);
        break;
    }
    case FlashFileDeviceTooOld:
        if (!confirmMinimumVersion(minimum, file))
            q->setState(UpdateChecker::Idle);
        break;
    default:
        showFlashFileStatus(status, ucTr("The firmware file") +
                                        QStringLiteral(" '%1' ").arg(file.fileName()) +
                                        ucTr("cannot be used to perform an update.") + QLatin1String("\n\n"));
        q->setState(UpdateChecker::Idle);
        break;
    }
}

// The text comes in as the caller's lead-in and gets the reason appended; a status without a case
// here shows the lead-in alone.
void UpdateCheckerPrivate::showFlashFileStatus(FlashFileCheckStatus status, QString text)
{
    switch (status) {
    case FlashFileNotNewer:
        text += ucTr("The firmware is older than or equal to the firmware on the connected device.");
        break;
    case FlashFileNeedsNewerApp:
        text +=
            QLatin1String("<br><br>") + ucTr("The firmware is incompatible with the current version of %1.")
                                            .arg(QStringLiteral("Tonvale DSP"));
        showSupportMessage(text, QString());
        // The support message is a dialog of its own, so returning here keeps the plain warning
        // below from following it.
        return;
    case FlashFileWrongProduct:
        text += ucTr("The firmware is incompatible with the connected device.");
        break;
    case FlashFileUnreadable:
        text += ucTr("The firmware is invalid or corrupted.");
        break;
    default:
        break;
    }
    Dialogs::warning(dialogParent, updateTitle(), text);
}

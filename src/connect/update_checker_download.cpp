#include "base/debug_trace.h"
#include "connect/update_checker.h"
#include "connect/update_checker_p.h"
#include "protocol/qmf_file.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <filesystem>
#include <system_error>

using namespace vndsp::connect;

namespace {

constexpr qint64 DownloadBufferSize = 1 << 20;
// The program's installers are far smaller; a body beyond this is no installer.
constexpr qint64 MaxInstallerSize = qint64(1) << 30;

// When this program started, taken as it loads.
const qint64 programStartMs = QDateTime::currentMSecsSinceEpoch();

// What a download's temporary file adds to its target's name; the marker
// tells ours from other programs' partial downloads in the user's download
// folder.
const QLatin1String PartMarker(".tonvale-");
const QLatin1String PartSuffix(".part");

QString firmwareFolder()
{
    return QStandardPaths::locate(QStandardPaths::AppDataLocation, QStringLiteral("firmware"),
                                  QStandardPaths::LocateDirectory);
}

// Whether the name is one this program gives a download's temporary file:
// the target's name, the marker, QTemporaryFile's six letters or digits and
// the suffix, in this case exactly.
bool isOwnPartName(const QString &name)
{
    static const QRegularExpression own(
        QStringLiteral("^.+%1[A-Za-z0-9]{6}%2$")
            .arg(QRegularExpression::escape(PartMarker), QRegularExpression::escape(PartSuffix)));
    return own.match(name).hasMatch();
}

void removeOwnPartsOlderThanStart(const QString &folder)
{
    if (folder.isEmpty())
        return;
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QFileInfo &file : files) {
        if (isOwnPartName(file.fileName()) && file.lastModified().toMSecsSinceEpoch() < programStartMs)
            QFile::remove(file.absoluteFilePath());
    }
}

// The status of an HTTP answer; 0 for a reply without one.
int httpStatus(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Only the body of a success answer is a download: a 300 or 303 carries a
// page about the file, never the file.
bool isDownloadStatus(int status)
{
    return status == 0 || (status >= 200 && status < 300);
}

} // namespace

QString downloadFileName(const QString &address)
{
    const qsizetype separator =
        std::max(address.lastIndexOf(QLatin1Char('/')), address.lastIndexOf(QLatin1Char('\\')));
    return address.mid(separator + 1);
}

bool isUsableFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](QChar ch) { return ch.category() == QChar::Other_Control; });
}

void UpdateCheckerPrivate::removeStaleDownloads()
{
    // Only the names this program makes: the user keeps files of their own
    // in both folders.
    removeOwnPartsOlderThanStart(firmwareFolder());
    removeOwnPartsOlderThanStart(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}

void UpdateCheckerPrivate::startDownload()
{
    // The firmware folder stays the current directory, as it always has;
    // files are written by absolute path all the same.
    const QString folder = firmwareFolder();
    if (!folder.isEmpty())
        QDir::setCurrent(folder);
    if (reply) {
        // A request still in flight (the quiet support request of a connect,
        // say) gives way: its answer would be read from the download's reply
        // and its reply wait would end the download.
        debugTrace(q, "Request dropped for a download: " + reply->url().toString().toStdString());
        QNetworkReply *superseded = reply;
        reply = nullptr;
        superseded->disconnect(q);
        superseded->abort();
        superseded->deleteLater();
    }
    replyTimer.stop();
    replyFinished = true;
    redirects = 0;
    sendDownload(QUrl(fileUrl, QUrl::TolerantMode));
    q->setState(appRequest ? UpdateChecker::DownloadingApp : UpdateChecker::DownloadingFirmware);
    q->setDownloadState(UpdateChecker::DownloadStarting);
}

void UpdateCheckerPrivate::sendDownload(const QUrl &url)
{
    abandonDownloadFile();
    downloadRefused = false;
    downloadStatusRefused = false;
    reply = get(url);
    // Qt holds at most this much unread: the body streams to disk instead
    // of piling up in memory when the disk is slower than the network.
    reply->setReadBufferSize(DownloadBufferSize);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, q, [this] { onDownloadHeaders(); });
    QObject::connect(reply, &QNetworkReply::readyRead, q, [this] { onDownloadData(); });
    QObject::connect(reply, &QNetworkReply::finished, q, [this] { onDownloadFinished(); });
    // A reply whose body Qt gave up decoding reports its error but may never
    // finish: the download ends on the error, once what Qt posted with it
    // has run, unless the reply finished meanwhile. The pointer guard keeps
    // a later reply at the same address from being taken for this one.
    const QPointer<QNetworkReply> sent(reply);
    QObject::connect(reply, &QNetworkReply::errorOccurred, q, [this, sent] {
        QMetaObject::invokeMethod(
            q,
            [this, sent] {
                if (!sent || sent != reply || sent->isFinished())
                    return;
                debugTrace(q, "Download failed without an end: " + sent->errorString().toStdString());
                sent->disconnect(q);
                onDownloadFinished();
            },
            Qt::QueuedConnection);
    });
}

qint64 UpdateCheckerPrivate::maxDownloadSize() const
{
    return appRequest ? MaxInstallerSize : qint64(vn::QmfFile::MaxDataSize);
}

void UpdateCheckerPrivate::refuseDownload(const std::string &why)
{
    debugTrace(q, why);
    downloadRefused = true;
    abandonDownloadFile();
    // Not from inside the reply's signal: the abort finishes the reply at once.
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

void UpdateCheckerPrivate::abandonDownloadFile()
{
    // The temporary file goes with its object.
    downloadFile.reset();
    downloadTarget.clear();
    downloadSize = 0;
}

bool UpdateCheckerPrivate::isRedirect() const
{
    return isRedirectStatus(httpStatus(reply));
}

void UpdateCheckerPrivate::onDownloadHeaders()
{
    if (!reply || downloadRefused || isRedirect())
        return;
    if (const int status = httpStatus(reply); !isDownloadStatus(status)) {
        refuseDownload("Download answered with HTTP status " + std::to_string(status) + ": nothing stored");
        downloadStatusRefused = true;
        return;
    }
    if (announcedSize(reply) > maxDownloadSize())
        refuseDownload("Download announced larger than the limit: " + std::to_string(announcedSize(reply)));
}

void UpdateCheckerPrivate::onDownloadData()
{
    if (!reply || downloadRefused || reply->error() != QNetworkReply::NoError || isRedirect() ||
        !isDownloadStatus(httpStatus(reply)))
        return;

    if (!downloadFile) {
        const QString name = downloadFileName(reply->url().toString());
        const QString folder = appRequest ? QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)
                                          : firmwareFolder();
        if (!isUsableFileName(name))
            return refuseDownload("Download name refused: '" + name.toStdString() + "'");
        if (folder.isEmpty())
            return refuseDownload("No folder for the download '" + name.toStdString() + "'");
        // Beside its target, so that putting it in place is a rename; its
        // name matches no image search.
        downloadTarget = QDir(folder).absoluteFilePath(name);
        downloadFile = std::make_unique<QTemporaryFile>(downloadTarget + PartMarker +
                                                        QLatin1String("XXXXXX") + PartSuffix);
        if (!downloadFile->open())
            return refuseDownload("Cannot write the download '" + name.toStdString() + "'");
    }
    const QByteArray part = reply->readAll();
    downloadSize += part.size();
    if (downloadSize > maxDownloadSize())
        return refuseDownload("Download larger than the limit");
    if (downloadFile->write(part) != part.size())
        return refuseDownload("Cannot write the download");
    // Each piece as it arrives, not Qt's own progress, which a fast
    // transfer gives only at its end.
    q->onDownloadProgress(downloadSize, announcedSize(reply));
}

QString UpdateCheckerPrivate::installDownload(bool replace)
{
    const QString temporary = downloadFile->fileName();
    const QString target = downloadTarget;
    // As any new file of the user's, not private to the owner as a temporary one.
    downloadFile->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                 QFileDevice::ReadOther);
    const bool written = downloadFile->flush();
    downloadFile->close();
    std::error_code error;
    if (written && (replace || !QFileInfo::exists(target))) {
        std::filesystem::rename(QFile::encodeName(temporary).toStdString(),
                                QFile::encodeName(target).toStdString(), error);
        if (!error) {
            downloadFile->setAutoRemove(false);
            abandonDownloadFile();
            return target;
        }
    }
    debugTrace(q, "Cannot put the download in place: '" + target.toStdString() + "'");
    abandonDownloadFile();
    return QString();
}

void UpdateCheckerPrivate::onDownloadFinished()
{
    if (!reply) {
        debugTrace(q, "Network reply is NULL!");
        q->setState(UpdateChecker::Idle);
        q->setDownloadState(UpdateChecker::NetworkError);
        finishRequest();
        return;
    }
    if (std::exchange(downloadStatusRefused, false) ||
        (reply->error() == QNetworkReply::NoError && !downloadRefused && !isRedirect() &&
         !isDownloadStatus(httpStatus(reply)))) {
        if (!downloadRefused)
            debugTrace(q, "Download answered with HTTP status " + std::to_string(httpStatus(reply)) +
                              ": nothing stored");
        downloadRefused = true;
        // The server could not deliver the file: a firmware download ends
        // as a network error, which the user is shown.
        if (!appRequest)
            onError(UpdateChecker::NetworkError, QNetworkReply::UnknownContentError, QString());
    } else if (reply->error() == QNetworkReply::NoError && !downloadRefused) {
        QUrl target;
        QNetworkReply::NetworkError refusal = QNetworkReply::NoError;
        const Redirect redirect = redirectOf(reply, target, refusal);
        if (redirect == Redirect::Follow) {
            reply->disconnect(q);
            reply->deleteLater();
            sendDownload(target);
            return;
        }
        if (redirect == Redirect::Refused) {
            debugTrace(q, "Download redirect refused: " + target.toString().toStdString());
            downloadRefused = true;
            // A refused redirect ends a firmware download as a network error.
            if (!appRequest)
                onError(UpdateChecker::NetworkError, refusal, QString());
        }
    }
    const QString name = downloadFileName(reply->url().toString());
    if (appRequest)
        finishInstallerDownload(name);
    else
        finishFirmwareDownload(name);
}

QFileInfo UpdateCheckerPrivate::saveReply(QString fileName)
{
    const QString folder = firmwareFolder();
    if (!folder.isEmpty())
        QDir::setCurrent(folder);
    // A download given up by us was traced where it was refused; the abort
    // that ended it is no network error.
    if (downloadRefused) {
        abandonDownloadFile();
        return QFileInfo();
    }
    if (reply->error() != QNetworkReply::NoError) {
        abandonDownloadFile();
        onError(UpdateChecker::NetworkError, reply->error(), QString());
        return QFileInfo();
    }
    if (!downloadFile) {
        onError(UpdateChecker::FileSizeError, 0, QString());
        return QFileInfo();
    }
    // Anything still buffered belongs to the body.
    onDownloadData();
    if (downloadRefused || !downloadFile->flush()) {
        abandonDownloadFile();
        debugTrace(q, "Cannot store '" + fileName.toStdString() + "'");
        return QFileInfo();
    }
    // The body in its temporary file, which replaces nothing before it has
    // been checked.
    return QFileInfo(downloadFile->fileName());
}

void UpdateCheckerPrivate::finishFirmwareDownload(const QString &name)
{
    const QFileInfo received = saveReply(name);
    reply->close();
    reply->deleteLater();
    reply = nullptr;

    if (received.filePath().isEmpty() || !received.exists()) {
        abandonDownloadFile();
        debugTrace(q, "Writing '" + name.toStdString() + "' to file");
        q->setState(UpdateChecker::Idle);
        q->setDownloadState(UpdateChecker::FileSizeError);
        finishRequest();
        return;
    }

    q->setDownloadState(UpdateChecker::DownloadComplete);
    vn::Version minimum;
    const FlashFileCheckStatus status = checkFlashFile(received.absoluteFilePath(), onlineVersion, minimum);
    // Only an image the checker can offer replaces one of the same name; one
    // it cannot use is kept only where no file of that name is.
    const bool usable = status == FlashFileNewer || status == FlashFileDeviceTooOld;
    QFileInfo file;
    if (status != FlashFileUnreadable) {
        const QString installed = installDownload(usable);
        if (installed.isEmpty() && usable) {
            q->setState(UpdateChecker::Idle);
            q->setDownloadState(UpdateChecker::FileSizeError);
            finishRequest();
            return;
        }
        file = QFileInfo(installed);
    }
    abandonDownloadFile();
    switch (status) {
    case FlashFileUnreadable:
        onError(UpdateChecker::VerificationError, status, QString());
        break;
    case FlashFileNewer:
        localImage = {file, onlineVersion, minimum};
        if (confirmAndFlash(file, onlineVersion)) {
            localImage.clear();
        } else {
            q->setState(UpdateChecker::Idle);
            q->setFirmwareAvailability(UpdateChecker::ReadyOnDisk);
            emit q->firmwareUpdateAvailable(QString::fromStdString(localImage.version.toString()),
                                            UpdateChecker::ReadyOnDisk);
        }
        break;
    case FlashFileDeviceTooOld:
        localImage = {file, onlineVersion, minimum};
        if (!confirmMinimumVersion(minimum, file)) {
            q->setState(UpdateChecker::Idle);
            q->setFirmwareAvailability(UpdateChecker::ReadyOnDisk);
            emit q->firmwareUpdateAvailable(QString::fromStdString(localImage.version.toString()),
                                            UpdateChecker::ReadyOnDisk);
        }
        break;
    default:
        onError(UpdateChecker::VerificationError, status, QString());
        break;
    }
}

void UpdateCheckerPrivate::finishInstallerDownload(const QString &name)
{
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    QString stored;
    if (reply->error() == QNetworkReply::NoError && !downloadRefused && downloadFile) {
        onDownloadData();
        // Complete means the announced size, or anything at all without one.
        const bool complete = announced > 0 ? downloadSize == announced : downloadSize > 0;
        if (downloadFile && complete)
            stored = installDownload(true);
    }
    abandonDownloadFile();
    reply->close();
    reply->deleteLater();
    reply = nullptr;

    if (stored.isEmpty()) {
        debugTrace(q, announced > 0 ? "App update '" + name.toStdString() + "' incomplete"
                                    : "Writing '" + name.toStdString() + "' to file");
        q->setState(UpdateChecker::Idle);
        q->setDownloadState(UpdateChecker::FileSizeError);
        q->setAppAvailability(UpdateChecker::NotAvailable);
        finishRequest();
        return;
    }
    q->setDownloadState(UpdateChecker::DownloadComplete);
    q->setState(UpdateChecker::Idle);
    q->setAppAvailability(UpdateChecker::ReadyOnDisk);
    emit q->appUpdateReadyToInstall(QString::fromStdString(onlineVersion.toString()),
                                    QFileInfo(stored).absoluteFilePath());
    finishRequest();
}

void UpdateChecker::onDownloadProgress(qint64 bytesRecieved, qint64 bytesTotal)
{
    setDownloadState(Downloading);
    // Without a size from the server the percentage stays where it is.
    if (bytesTotal > 0)
        setDownloadProgress(int(double(bytesRecieved) / double(bytesTotal) * 100.0));
}

void UpdateChecker::cancelUpdate()
{
    if (d->reply)
        d->reply->abort();
    d->appRequest = false;
    setState(Idle);
    setDownloadProgress(100);
}

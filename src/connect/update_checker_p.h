#pragma once

#include "connect/update_checker.h"
#ifndef Q_MOC_RUN
#include "protocol/vnp_version.h"
#endif

#include <QDateTime>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>

#include <memory>

class QWidget;

// A firmware image on disk that the checker considers offering.
struct LocalFirmwareImage
{
    QFileInfo file;
    vn::Version version;
    // The lowest device firmware from which the image may be installed.
    vn::Version minimumVersion;

    bool exists() const { return !file.filePath().isEmpty() && file.exists(); }
    void clear() { *this = LocalFirmwareImage(); }
};

// Closes its parent reply when the probe's time is up.
class QNetworkReplyTimeout : public QObject
{
    Q_OBJECT
public:
    explicit QNetworkReplyTimeout(QNetworkReply *reply);

public slots:
    void timeout();
};

class UpdateCheckerPrivate : public QObject
{
public:
    UpdateCheckerPrivate(UpdateChecker *q, const UpdateDeviceLink &link, QWidget *dialogParent);
    ~UpdateCheckerPrivate() override;

    // Requests.
    void issueRequest(int type);
    bool checkInternet();
    void finishRequest();
    virtual void onError(int code, int detail, QString text);
    void showSupportMessage(QString text, QString tail);
    void onReplyTimeout();
    // Sends a GET with redirects left to us and, for update requests, the
    // reply wait started.
    QNetworkReply *get(const QUrl &url);
    void sendRequest(const QUrl &url);

    // Redirects and download targets.
    QUrl baseUrl() const;
    bool isTrustedTarget(const QUrl &url) const;
    enum class Redirect { None, Follow, Refused };
    // For a redirect status: Follow with the resolved target in target, or Refused
    // (untrusted target or one redirect too many, with the error in refusal).
    Redirect redirectOf(QNetworkReply *reply, QUrl &target, QNetworkReply::NetworkError &refusal);

    // Downloads.
    // Removes the temporary files of downloads that a run before this one
    // left (killed, or the machine went down, while writing them): those
    // older than this program's start, so another running copy's download
    // stays.
    static void removeStaleDownloads();
    void startDownload();
    void sendDownload(const QUrl &url);
    qint64 maxDownloadSize() const;
    bool isRedirect() const;
    void onDownloadHeaders();
    void onDownloadData();
    // Gives the download in flight up: traced, its file removed, the reply
    // aborted.
    void refuseDownload(const std::string &why);
    virtual void onDownloadFinished();
    // Completes the body of a firmware download in its temporary file and
    // returns that file; an empty QFileInfo when nothing was stored.
    virtual QFileInfo saveReply(QString fileName);
    // Puts the complete download in place of its target (only where no file
    // of that name is when replace is false) and returns the target's path;
    // an empty text when it was not put there. The temporary file is gone
    // either way.
    QString installDownload(bool replace);
    void finishInstallerDownload(const QString &name);
    void finishFirmwareDownload(const QString &name);
    void abandonDownloadFile();

    // Local images and flashing. Versions and files are taken by value:
    // callers pass parts of localImage, which these operations may clear.
    bool checkLocalFirmware();
    bool findNewestLocalImage(LocalFirmwareImage &record, const QString &folder);
    bool findLocalImage(vn::Version wanted, LocalFirmwareImage &record, const QString &folder);
    bool confirmMinimumVersion(vn::Version minimum, QFileInfo file);
    void flashMinimumVersion(vn::Version minimum);
    bool confirmAndFlash(QFileInfo file, vn::Version version);
    bool confirmFlashFixedNvm(const QFileInfo &file);
    QString saveConfiguration(const QString &folder, const QString &fileName);
    void manualUpdate();
    void showFlashFileStatus(vndsp::connect::FlashFileCheckStatus status, QString text);

    // The connected device.
    vndsp::connect::FlashFileDevice device() const;
    vndsp::connect::FlashFileCheckStatus checkFlashFile(const QString &path, vn::Version &version,
                                                        vn::Version &minimum) const;
    bool deviceOlderThan(const vn::Version &version) const;
    bool recovery() const;
    QString backupFileName() const;
    // Hands the flash to the connection; when it refuses, resets to idle and
    // says so. True when the flash was queued.
    bool flash(const QFileInfo &file);

    UpdateDeviceLink link;
    UpdateCheckerTimings timings;
    QString programFirmwareFolder;

    QWidget *dialogParent;
    UpdateChecker::State state = UpdateChecker::Idle;
    UpdateChecker::DownloadState downloadState = UpdateChecker::NothingToReport;
    int downloadProgress = 0;
    UpdateChecker::Availability firmwareAvailability = UpdateChecker::NotAvailable;
    UpdateChecker::Availability appAvailability = UpdateChecker::NotAvailable;
    QNetworkAccessManager networkManager;
    QNetworkReply *reply = nullptr;
    QUrl pendingUrl;
    QTimer replyTimer;
    bool replyFinished = false;
    // The request in flight grew beyond its limit and is being aborted.
    bool replyTooLarge = false;
    // What the current reply has sent so far, at most the reply limit.
    QByteArray replyBody;
    bool quiet = true;
    bool appRequest = false;
    bool pendingAppCheck = false;
    QString appName;
    quint16 appProductId = 0;
    UpdateChecker *q;
    LocalFirmwareImage localImage;
    QString fileUrl;
    QString releaseNotesUrl;
    vn::Version onlineVersion;
    QString installGuideUrl;
    QString userManualUrl;

    // Redirects taken by the request or download in flight.
    int redirects = 0;
    // The body of the download in flight, written beside its target and put
    // in place only once complete and checked.
    std::unique_ptr<QTemporaryFile> downloadFile;
    QString downloadTarget;
    qint64 downloadSize = 0;
    // Why the download in flight was given up before its end (its file name
    // is unusable, its folder is missing, or it grew beyond the limit).
    bool downloadRefused = false;
    // The download's answer was no success: it was refused at its headers.
    bool downloadStatusRefused = false;
};

// The reply's Content-Length; -1 when it announced none.
qint64 announcedSize(const QNetworkReply *reply);
// Whether an HTTP status sends the request elsewhere: 301 and 302, and their
// method-keeping forms 307 and 308, whose bodies are no answer either.
bool isRedirectStatus(int status);
// The text after the last "/" or "\" of an address's text.
QString downloadFileName(const QString &address);
// The name of the tune backup made before a flash:
// "backup_" + product id in hexadecimal right-aligned in 4 places + "_" +
// product name + "_" + "dd-MM-yy_hh-mm-ss" + ".rax", spaces as "_", lower case.
QString backupFileName(uint16_t product, const QString &productName, const QDateTime &when);
// The name of every tune backup: backupFileName for a product the catalogue
// names, otherwise "backup_offline_" + "dd-MM-yy_hh-mm-ss" + ".rax", so that
// no field of the name is left empty.
QString tuneBackupFileName(uint16_t product, const QString &productName, const QDateTime &when);
// Whether a download file name can be used: not empty, "." or "..", and free
// of control characters.
bool isUsableFileName(const QString &name);

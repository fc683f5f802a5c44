#pragma once

#include "base/singleton_interface.h"
#include "connect/qqmf_file.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <string>

class QWidget;
class UpdateCheckerPrivate;

namespace vndsp::connect {
class AbstractConnect;
class AbstractVnpConnect;
} // namespace vndsp::connect

namespace UpdateCheckerApi {
enum ProductSupportType {
    UserManual = 0,
    InstallGuide = 1,
    ReleaseNotes = 2,
};
}

// The checker's waits; tests shorten them.
struct UpdateCheckerTimings
{
    // The connectivity probe.
    std::chrono::milliseconds probe{2000};
    // Each update request, its redirects and the request that waited behind it.
    std::chrono::milliseconds reply{15000};
};

// What the checker needs of the device connection: the connection itself (its
// connected flag, its signal and the product name) and what its worker knows
// of the device, and the hand-over of a flash.
struct UpdateDeviceLink
{
    vndsp::connect::AbstractConnect *connection = nullptr;
    std::function<vndsp::connect::FlashFileDevice()> device;
    // True when the connection queued the flash; false when it refused it.
    std::function<bool(const std::string &imagePath)> flashFile;
    // Installs ended, to be called on context's thread whenever a flash the
    // connection runs ends, completed or failed.
    std::function<void(QObject *context, std::function<void()> ended)> watchFlashEnd;

    // The link to a protocol connection: its device and its flash command.
    // A connection deleted before the checker leaves no device and flashes
    // nothing.
    static UpdateDeviceLink over(vndsp::connect::AbstractVnpConnect *connection);
};

// Asks the maker's update server for newer firmware for the connected product
// and for newer versions of the program, fetches the product's support links,
// downloads images and installers, finds images already on disk, backs the
// tune up and hands a flash to the connection. Lives on the GUI thread; every
// prompt goes through the dialog seam.
//
// The server is asked with GET requests below its base address (the "r" or
// "remoteurl" start-up option, else the maker's site). Redirects (301, 302,
// 307, 308) are followed by hand, at most five, and only to https or to the base address's own
// scheme, host and port; download addresses obey the same rule. A reply is
// refused as soon as it grows beyond its limit; a download is written to a
// temporary file beside its target and replaces nothing until it has been
// checked.
class UpdateChecker : public QObject, public SingletonInterface
{
    Q_OBJECT
    Q_PROPERTY(State state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(
        DownloadState downloadState READ downloadState WRITE setDownloadState NOTIFY downloadStateChanged)
    Q_PROPERTY(
        int downloadProgress READ downloadProgress WRITE setDownloadProgress NOTIFY downloadProgressChanged)
    Q_PROPERTY(Availability firmwareAvailability READ firmwareAvailability WRITE setFirmwareAvailability
                   NOTIFY firmwareAvailabilityChanged)
    Q_PROPERTY(Availability appAvailability READ appAvailability WRITE setAppAvailability NOTIFY
                   appAvailabilityChanged)

public:
    enum State {
        Idle = 0,
        CheckingFirmware = 1,
        CheckingApp = 2,
        DownloadingFirmware = 3,
        DownloadingApp = 4,
        BackingUp = 5,
        Updating = 6,
    };
    // Also the error codes: an error sets the download state to its code.
    enum DownloadState {
        NothingToReport = 0,
        NoInternet = 1,
        FetchingInfo = 2,
        DownloadStarting = 3,
        Downloading = 4,
        Verifying = 5,
        DownloadComplete = 6,
        NetworkTimeout = 7,
        NetworkError = 8,
        MalformedReply = 9,
        FileSizeError = 10,
        VerificationError = 11,
        HostError = 12,
    };
    enum Availability {
        NotAvailable = 0,
        AvailableOnline = 1,
        ReadyOnDisk = 2,
    };

    // The one checker, created on first use with the link installed before.
    static UpdateChecker *instance();
    // The connection the accessor's checker talks to; set once at start-up.
    static void setDefaultDeviceLink(const UpdateDeviceLink &link);

    explicit UpdateChecker(const UpdateDeviceLink &link, QWidget *dialogParent = nullptr,
                           QObject *parent = nullptr);
    ~UpdateChecker() override;
    void initialize() override;

    void setTimings(const UpdateCheckerTimings &timings);
    // The folder of images shipped with the program; by default "firmware"
    // beside the program's folder.
    void setProgramFirmwareFolder(const QString &folder);

    State state() const;
    DownloadState downloadState() const;
    int downloadProgress() const;
    Availability firmwareAvailability() const;
    Availability appAvailability() const;

    // Idle also clears the download state.
    void setState(State state);
    void setDownloadState(DownloadState downloadState);
    void setDownloadProgress(int downloadProgress);
    void setFirmwareAvailability(Availability availability);
    void setAppAvailability(Availability availability);

public slots:
    void checkForFirmwareUpdate(bool bQuiet = false, bool bGoOnline = true);
    void checkForAppUpdate(QString appName, ushort appProductId, bool bQuiet = false);
    QString getProductSupportInfo(UpdateCheckerApi::ProductSupportType productSupportInfoType);
    void manualUpdate();
    void cancelUpdate();

signals:
    void stateChanged(UpdateChecker::State newstate);
    void downloadStateChanged(UpdateChecker::DownloadState downloadState);
    void downloadProgressChanged(int downloadProgress);
    void firmwareAvailabilityChanged(UpdateChecker::Availability availability);
    void appAvailabilityChanged(UpdateChecker::Availability availability);
    void firmwareUpdateAvailable(QString version, UpdateChecker::Availability availability);
    void appUpdateAvailable(QString version);
    void appUpdateReadyToInstall(QString version, QString installerPath);
    void productSupportInfoAvailable(QString usermanualUrl, QString installguideUrl);

protected:
    // The address of a request: base + "/api/v3/" + endpoint + "/?product_id=".
    virtual QUrl requestUrl(const char *endpoint, ushort productId);

protected slots:
    virtual void fetchManifestReply();

private slots:
    void onDownloadProgress(qint64 bytesRecieved, qint64 bytesTotal);

private:
    friend class UpdateCheckerPrivate;
    UpdateCheckerPrivate *const d;
};

#pragma once

#include "screens/device_screen.h"
#include "ui_device_screen.h"

#include <QObject>

class DeviceScreenPrivate : public QObject
{
public:
    explicit DeviceScreenPrivate(DeviceScreen *q)
        : q(q)
    {}

    void updateFirmwareVersion();
    void updateVehicleType();
    void setSupportLinks(const QString &userManualUrl, const QString &installGuideUrl);
    void showDevicePicture();

    void onDownloadStateChanged(UpdateChecker::DownloadState state);
    void onDownloadProgressChanged(int percent);
    void onFlashUpdateStatusChanged(vndsp::connect::AbstractVnpConnect::FlashStatus status, int percent);
    void onFileTransferStatusChanged(vndsp::connect::AbstractVnpConnect::FileTransferStatus status,
                                     int percent);
    void onFirmwareAvailable(const QString &version, UpdateChecker::Availability availability);

    void exportNvm();
    void exportNvmFixed();
    void exportNvmApp();
    // Asks where to save and hands the path to the connection operation.
    void exportNvmArea(const QString &caption,
                       bool (vndsp::connect::AbstractVnpConnect::*download)(std::string));

    void setButtonsEnabled(bool enabled);
    void clearPanel();
    void openPanel(bool cancelEnabled, int maximum);

    bool updateAvailable = false;
    bool updateDownloaded = false;
    DeviceScreen *q;
    Ui::DeviceScreen ui;
    DeviceScreen::RestoreFunction restore;
};

// The anchor the page's links use; link and caption are escaped so that the
// anchor carries the link unchanged whatever characters it holds.
QString deviceLinkText(const QString &link, const QString &caption);

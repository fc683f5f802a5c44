#pragma once

#include "scenes/abstract_screen.h"

#include "connect/abstract_vnp_connect.h"
#include "connect/update_checker.h"

#include <QString>

#include <functional>

class DeviceScreenPrivate;

// The device page: what the connected device is (picture, name, description,
// firmware version, vehicle), its support links, the firmware update with its
// progress, restart, restore from a backup, factory reset and, with the debug
// option, the NVM exports. The device information comes from the connection,
// the update state from the update checker.
class DeviceScreen : public AbstractScreen
{
    Q_OBJECT

public:
    // Opens a tune from a start folder; the main window installs its own.
    using RestoreFunction = std::function<void(const QString &startFolder)>;

    // The main window makes the page inside its page stack, so that placing
    // it there does not polish its widgets a second time.
    explicit DeviceScreen(QWidget *parent = nullptr);
    ~DeviceScreen() override;

    void setRestoreFunction(RestoreFunction function);

    void onUpdateFirmwareClicked();
    void onCheckForFirmwareUpdateTriggered();
    void onFlashUpdateFailed();
    void onResetFailed();
    void onDownloadUpdatesAutoChanged(int state);

public slots:
    void onDspConnected(bool connected) override;

protected slots:
    void showEvent(QShowEvent *event) override;

public slots:
    void onConnectStateChanged(vndsp::connect::AbstractVnpConnect::State state);
    void onUpdateStateChanged(UpdateChecker::State state);
    void onConfirmReset();
    void onConfirmFactoryReset();
    void onRestoreFromBackup();

private:
    friend class DeviceScreenPrivate;
    DeviceScreenPrivate *const d;
};

#pragma once

#include "widgets/animated_widget.h"

class Ui_VehicleSelectForm;
class VehicleSelectFormPrivate;

// The configuration page's vehicle choice: lists the connected product's
// vehicles, preselects the one the device's configuration names, and writes
// a vehicle the user picks into that configuration (the connection uploads it
// and restarts the device). The page decides whether the form shows.
class VehicleSelectForm : public AnimatedWidget
{
    Q_OBJECT

public:
    explicit VehicleSelectForm(QWidget *parent = nullptr);
    ~VehicleSelectForm() override;

public slots:
    // Rebuilds the list from what the connection reports now; a disconnect
    // rebuilds it too, since the connection keeps the last product's list.
    void onConnected(bool bConnected);
    // Writes the vehicle of the row to the device configuration.
    void onVehicleSelectFormComboBoxChanged(int idx);

private:
    // Makes the vehicle the connection's copy of the device configuration
    // names current, without writing it.
    void showDeviceVehicle();
    // The device refused the configuration: the list shows the vehicle it
    // keeps, and the user is told.
    void onConfigUploadFailed();

    friend class VehicleSelectFormPrivate;
    Ui_VehicleSelectForm *ui;
    VehicleSelectFormPrivate *d;
};

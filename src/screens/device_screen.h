#pragma once

#include <QWidget>

// The device page: the connected device, its firmware and updates.
// So far it shows only its name.
class DeviceScreen : public QWidget
{
    Q_OBJECT

public:
    explicit DeviceScreen(QWidget *parent = nullptr);
};

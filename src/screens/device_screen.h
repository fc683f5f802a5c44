#pragma once

#include "scenes/placeholder_screen.h"

// The device page: the connected device, its firmware and updates.
// So far it shows only its name.
class DeviceScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit DeviceScreen(QWidget *parent = nullptr);
};

#include "screens/device_screen.h"

DeviceScreen::DeviceScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

#pragma once

#include "scenes/placeholder_screen.h"

// The master-node page.
// So far it shows only its name.
class MasternodeScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit MasternodeScreen(QWidget *parent = nullptr);
};

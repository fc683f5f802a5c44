#pragma once

#include "scenes/placeholder_screen.h"

// The configuration page: product, speakers, channel mapping and master EQ.
// So far it shows only its name.
class ConfigurationScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit ConfigurationScreen(QWidget *parent = nullptr);

public slots:
    // Refreshes which forms show for the tune's current speaker set.
    void onConfigurationChanged();
};

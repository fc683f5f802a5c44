#pragma once

#include "scenes/placeholder_screen.h"

// The limiter page.
// So far it shows only its name.
class LimiterScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit LimiterScreen(QWidget *parent = nullptr);
};

#pragma once

#include "scenes/placeholder_screen.h"

// The time alignment page.
// So far it shows only its name.
class TimeAlignScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit TimeAlignScreen(QWidget *parent = nullptr);
};

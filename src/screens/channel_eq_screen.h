#pragma once

#include "scenes/placeholder_screen.h"

// The channel equaliser page.
// So far it shows only its name.
class ChannelEqScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit ChannelEqScreen(QWidget *parent = nullptr);
};

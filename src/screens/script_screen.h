#pragma once

#include "scenes/placeholder_screen.h"

// The scripting page: script modules from the application data folder "script".
// So far it shows only its name.
class ScriptScreen : public PlaceholderScreen
{
    Q_OBJECT

public:
    explicit ScriptScreen(QWidget *parent = nullptr);
};

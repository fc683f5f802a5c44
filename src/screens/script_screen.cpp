#include "screens/script_screen.h"

ScriptScreen::ScriptScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

#include "screens/limiter_screen.h"

LimiterScreen::LimiterScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

#include "screens/time_align_screen.h"

TimeAlignScreen::TimeAlignScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

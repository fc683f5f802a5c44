#include "screens/channel_eq_screen.h"

ChannelEqScreen::ChannelEqScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

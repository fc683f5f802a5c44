#include "busdiag/masternode_screen.h"

MasternodeScreen::MasternodeScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

#include "screens/channel_eq_screen.h"

#include <QLabel>
#include <QVBoxLayout>

ChannelEqScreen::ChannelEqScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("ChannelEqScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}

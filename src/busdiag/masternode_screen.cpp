#include "busdiag/masternode_screen.h"

#include <QLabel>
#include <QVBoxLayout>

MasternodeScreen::MasternodeScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("MasternodeScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}

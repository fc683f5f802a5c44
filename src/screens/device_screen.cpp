#include "screens/device_screen.h"

#include <QLabel>
#include <QVBoxLayout>

DeviceScreen::DeviceScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("DeviceScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}

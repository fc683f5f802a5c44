#include "screens/configuration_screen.h"

#include <QLabel>
#include <QVBoxLayout>

ConfigurationScreen::ConfigurationScreen(QWidget *parent)
    : QWidget(parent)
{
    auto *name = new QLabel(QStringLiteral("ConfigurationScreen"), this);
    name->setAlignment(Qt::AlignCenter);
    name->setStyleSheet(QStringLiteral("color: white"));
    (new QVBoxLayout(this))->addWidget(name);
}

void ConfigurationScreen::onConfigurationChanged() {}

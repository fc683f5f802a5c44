#include "screens/configuration_screen.h"

ConfigurationScreen::ConfigurationScreen(QWidget *parent)
    : PlaceholderScreen(parent)
{}

void ConfigurationScreen::onConfigurationChanged()
{
    // The page has no forms yet whose visibility depends on the speakers.
}

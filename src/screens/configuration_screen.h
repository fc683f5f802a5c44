#pragma once

#include "scenes/abstract_screen.h"

class Ui_ConfigurationScreen;
class ConfigurationScreenPrivate;

// The set-up page: the speaker selector and the channel map form, and, where
// the connected product allows them, the vehicle choice, the input gains and
// the master equalizer editor. The page decides which forms show and where
// they sit; the forms do the rest.
class ConfigurationScreen : public AbstractScreen
{
    Q_OBJECT

public:
    explicit ConfigurationScreen(QWidget *parent = nullptr);
    ~ConfigurationScreen() override;

public slots:
    void onDspConnected(bool bConnected) override;

protected slots:
    void showEvent(QShowEvent *event) override;

public slots:
    // Shows or hides the master equalizer editor for the tune's speakers,
    // the connection state and the product.
    void onConfigurationChanged();

private:
    Ui_ConfigurationScreen *ui;
    ConfigurationScreenPrivate *d;
};

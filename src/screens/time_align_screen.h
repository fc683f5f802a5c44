#pragma once

#include "scenes/abstract_screen.h"

class Ui_TimeAlignScreen;
class TimeAlignScreenPrivate;

// The time alignment page: one row per enabled speaker of the current
// profile, in output-channel order, with its distance from the listening
// point and its delay; switches for the distance unit and for editing the
// delays by hand; RESET and CALC. TIME DELAYS. The style sheets select the
// page by this class name.
class TimeAlignScreen : public AbstractScreen
{
    Q_OBJECT

public:
    explicit TimeAlignScreen(QWidget *parent = nullptr);
    ~TimeAlignScreen() override;

public slots:
    // A (re)connected device brings its own speakers and unit: rebuild the
    // rows and follow the unit. A lost device changes nothing here.
    void onDspConnected(bool connected) override;

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    friend class TimeAlignScreenPrivate;
    Ui_TimeAlignScreen *ui;
    TimeAlignScreenPrivate *d;
};

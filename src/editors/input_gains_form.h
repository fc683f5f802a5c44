#pragma once

#include "widgets/animated_widget.h"

class Ui_InputGainsForm;
class InputGainsFormPrivate;

// The configuration page's panel of pre-mixing input gains: one gain box per
// enabled input group of the connected product's current vehicle, titled for
// digital or analog inputs, and, for digital inputs of newer tunes, the delay
// of the mono input streams. Rows exist only while a device is connected.
class InputGainsForm : public AnimatedWidget
{
    Q_OBJECT

public:
    explicit InputGainsForm(QWidget *parent = nullptr);
    InputGainsForm(int analog, QWidget *parent);
    ~InputGainsForm() override;

    // Titles the form for analog or digital inputs; the mono delay exists
    // only on digital inputs from tune version 101 on.
    void setAnalogInputs(bool analog);

private:
    friend class InputGainsFormPrivate;
    Ui_InputGainsForm *ui;
    InputGainsFormPrivate *d;
};

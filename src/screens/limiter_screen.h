#pragma once

#include "scenes/abstract_screen.h"

#include "model/dsp_model.h"

class LimiterScreenPrivate;

// The limiter page: a help text and, per enabled speaker of the current
// profile in output-channel order, a row with the channel number and name and
// the speaker's limiter row. The rows are rebuilt whenever the mapping, the
// profile or the tune changes and when a device connects or goes.
class LimiterScreen : public AbstractScreen
{
    Q_OBJECT

public:
    // Created without a parent: the main window places it in its page stack.
    LimiterScreen();
    ~LimiterScreen() override;

public slots:
    void onDspConnected(bool bConnected) override;

protected slots:
    void showEvent(QShowEvent *event) override;

private:
    void onSpeakerMappingChanged();
    void onSpeakerDisabled(vndsp::model::DspModel::SpeakerType type);
    void onSpeakerEnabled(vndsp::model::DspModel::SpeakerType type);
    void onModelReloaded();

    friend class LimiterScreenPrivate;
    LimiterScreenPrivate *const d;
};

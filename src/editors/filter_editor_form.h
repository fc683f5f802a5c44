#pragma once

#include "model/dsp_model.h"

#include <QWidget>

#include <memory>

class FilterEditorFormPrivate;
class EditableSpinBox;

namespace vndsp::model {
class SpeakerModel;
}

namespace Ui {
class FilterEditorForm;
}

// The crossover panel of the channel EQ page: filter type and design, the two
// corner frequencies with their slopes, mute, phase inversion, direct
// passthrough and the crossover link of the current speaker. Every edit goes
// straight into the speaker's setters. The form follows the bound speaker's
// corners and mute; everything else is read again at each rebind or refresh.
class FilterEditorForm : public QWidget
{
    Q_OBJECT

public:
    explicit FilterEditorForm(QWidget *parent = nullptr);
    ~FilterEditorForm() override;

protected slots:
    void onDspConnected(bool connected);
    void onCurrentSpeakerChanged();
    void onSpeakerEnabled(vndsp::model::DspModel::SpeakerType speakerType);
    void onFilterModelChanged(int idx);
    void onFilterTypeChanged(int idx);
    void onXOverLinkChanged(Qt::CheckState state);
    void onLoPChanged(int value);
    void onHiPChanged(int value);
    void onHiPSlopeChanged(int value);
    void onLoPSlopeChanged(int value);
    void onModelLoPChanged(int loP);
    void onModelHiPChanged(int hiP);
    void onModelMuteChanged(bool mute);
    void onInvertPhaseChanged(Qt::CheckState state);
    void onDirectPassThroughChanged(Qt::CheckState state);
    void onCrossoverRefused(const QString &why);

private:
    // Writes one slope; in biquad mode the other slope follows and its box
    // shows the speaker's result.
    // A slope goes on the box's steps: a typed value between them becomes
    // the nearest, and both boxes show what the speaker then holds.
    void writeSlope(int value, EditableSpinBox *box, int (vndsp::model::SpeakerModel::*own)() const,
                    void (vndsp::model::SpeakerModel::*set)(int),
                    void (vndsp::model::SpeakerModel::*setOther)(int),
                    int (vndsp::model::SpeakerModel::*other)() const, EditableSpinBox *otherBox);
    void updateControlsEnabled();
    void refreshFromModel();

    const std::unique_ptr<Ui::FilterEditorForm> ui;
    const std::unique_ptr<FilterEditorFormPrivate> d;
};

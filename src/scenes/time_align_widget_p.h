#pragma once

#include "model/speaker_model.h"
#include "scenes/ui_time_align_widget.h"

#include <QObject>
#include <QPointer>

class TimeAlignWidget;

// Receives the speaker's change signals and the boxes' edits in member slots,
// so that every connection can be made unique.
class TimeAlignWidgetPrivate : public QObject
{
    Q_OBJECT

public:
    explicit TimeAlignWidgetPrivate(TimeAlignWidget *widget);

    void bind(vndsp::model::SpeakerModel *speaker);
    void unbind();
    // Both boxes from the speaker, without writing back.
    void refresh();
    void applyMode();

    TimeAlignWidget *const q;
    Ui::TimeAlignWidget ui;
    QPointer<vndsp::model::SpeakerModel> speaker;
    int mode = 3;

public slots:
    void onDelayChanged(double delay);
    void onDistanceChanged(double distance);
    void onDelayEdited(double delay);
    void onDistanceEdited(double distance);
    void onUnitsChanged();
};

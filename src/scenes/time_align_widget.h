#pragma once

#include <QWidget>

namespace vndsp::model {
class SpeakerModel;
}

class QDoubleSpinBox;
class TimeAlignWidgetPrivate;

// The small editor of one speaker's time alignment: a distance box (from the
// listener) and a delay box (ms), bound both ways to the speaker. The mode
// chooses which boxes show and which pass their edits on:
//   0 delay only; 1 distance only; 2 both, delay shown but not editable;
//   3 (and any other value) both editable; 4 both, distance not editable.
// Limits and the distance unit follow the current profile's time-alignment
// model; unit changes are heard from the profile current at construction, so
// a page that follows profile changes rebuilds its widgets.
class TimeAlignWidget : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(vndsp::model::SpeakerModel *speaker READ speaker WRITE setSpeaker)

public:
    // Without a speaker the widget binds the model's current speaker.
    explicit TimeAlignWidget(vndsp::model::SpeakerModel *speaker = nullptr, int mode = 3,
                             QWidget *parent = nullptr);
    ~TimeAlignWidget() override;

    vndsp::model::SpeakerModel *speaker() const;
    void setSpeaker(vndsp::model::SpeakerModel *speaker);
    int mode() const;
    void setMode(int mode);
    // Shows the speaker's values and the current profile's limits and unit
    // again, as a new widget would: for a page that keeps its rows when a
    // tune is read into the same speakers.
    void reload();

    // The boxes in tab order: the distance box first in modes 1 and 2, the
    // delay box first otherwise. A page chains them across its rows.
    QDoubleSpinBox *firstTabSpinBox() const;
    QDoubleSpinBox *secondTabSpinBox() const;
    QDoubleSpinBox *distanceSpinBox() const;
    QDoubleSpinBox *delaySpinBox() const;

private:
    TimeAlignWidgetPrivate *const d;
};

#include "scenes/time_align_widget.h"

#include "model/dsp_model.h"
#include "model/time_align_model.h"
#include "scenes/time_align_widget_p.h"

#include <QSignalBlocker>

#include <cmath>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

// Shows a model value without the box reporting it as an edit.
void showValue(QDoubleSpinBox *box, double value)
{
    if (qFuzzyCompare(1 + box->value(), 1 + value))
        return;
    const QSignalBlocker blocker(box);
    box->setValue(value);
}

// The box rounds a maximum to its decimals, half up: the device's bound,
// rounded so, would offer a distance the device cannot hold.
void setDistanceMaximum(QDoubleSpinBox *box, double maximum)
{
    const double scale = std::pow(10.0, box->decimals());
    box->setMaximum(std::floor(maximum * scale) / scale);
}

bool distanceEditable(int mode)
{
    return mode != 0 && mode != 4;
}

bool delayEditable(int mode)
{
    return mode != 1 && mode != 2;
}

} // namespace

TimeAlignWidgetPrivate::TimeAlignWidgetPrivate(TimeAlignWidget *widget)
    : q(widget)
{}

void TimeAlignWidgetPrivate::bind(SpeakerModel *s)
{
    speaker = s;
    if (!s)
        return;
    connect(s, &SpeakerModel::timeAlignDelayChanged, this, &TimeAlignWidgetPrivate::onDelayChanged,
            Qt::UniqueConnection);
    connect(s, &SpeakerModel::timeAlignDistanceChanged, this, &TimeAlignWidgetPrivate::onDistanceChanged,
            Qt::UniqueConnection);
}

void TimeAlignWidgetPrivate::unbind()
{
    if (!speaker)
        return;
    disconnect(speaker, &SpeakerModel::timeAlignDelayChanged, this, &TimeAlignWidgetPrivate::onDelayChanged);
    disconnect(speaker, &SpeakerModel::timeAlignDistanceChanged, this,
               &TimeAlignWidgetPrivate::onDistanceChanged);
}

void TimeAlignWidgetPrivate::refresh()
{
    // Without a speaker the boxes keep what they show.
    if (!speaker)
        return;
    ui.timeAlignDelay->showHeld(speaker->timeAlignDelay());
    showValue(ui.timeAlignDistance, speaker->timeAlignDistance());
}

void TimeAlignWidgetPrivate::applyMode()
{
    ui.timeAlignDistance->setVisible(mode != 0);
    ui.timeAlignDistance->setEnabled(mode != 4);
    ui.timeAlignDelay->setVisible(mode != 1);
    ui.timeAlignDelay->setEnabled(mode != 2);

    // A box that is hidden or disabled in this mode passes nothing on.
    if (distanceEditable(mode))
        connect(ui.timeAlignDistance, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
                &TimeAlignWidgetPrivate::onDistanceEdited, Qt::UniqueConnection);
    else
        disconnect(ui.timeAlignDistance, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
                   &TimeAlignWidgetPrivate::onDistanceEdited);
    if (delayEditable(mode))
        connect(ui.timeAlignDelay, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
                &TimeAlignWidgetPrivate::onDelayEdited, Qt::UniqueConnection);
    else
        disconnect(ui.timeAlignDelay, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
                   &TimeAlignWidgetPrivate::onDelayEdited);
}

// The delay held is shown beyond the typing range too: a tune's or a
// device's 30 ms is 30 here.
void TimeAlignWidgetPrivate::onDelayChanged(double delay)
{
    ui.timeAlignDelay->showHeld(delay);
}

void TimeAlignWidgetPrivate::onDistanceChanged(double distance)
{
    const QSignalBlocker blocker(ui.timeAlignDistance);
    ui.timeAlignDistance->setValue(distance);
}

void TimeAlignWidgetPrivate::onDelayEdited(double delay)
{
    if (!speaker)
        return;
    // Only this widget's own echo is cut: every other view of the speaker
    // still hears the change.
    disconnect(speaker, &SpeakerModel::timeAlignDelayChanged, this, &TimeAlignWidgetPrivate::onDelayChanged);
    speaker->setTimeAlignDelay(ui.timeAlignDelay->typed(delay));
    connect(speaker, &SpeakerModel::timeAlignDelayChanged, this, &TimeAlignWidgetPrivate::onDelayChanged,
            Qt::UniqueConnection);
    // A number typed within the range widened for a held delay is taken
    // within the typing range, and the box shows what was taken.
    ui.timeAlignDelay->showHeld(speaker->timeAlignDelay());
}

void TimeAlignWidgetPrivate::onDistanceEdited(double distance)
{
    if (!speaker)
        return;
    disconnect(speaker, &SpeakerModel::timeAlignDistanceChanged, this,
               &TimeAlignWidgetPrivate::onDistanceChanged);
    speaker->setTimeAlignDistance(distance);
    connect(speaker, &SpeakerModel::timeAlignDistanceChanged, this,
            &TimeAlignWidgetPrivate::onDistanceChanged, Qt::UniqueConnection);
}

void TimeAlignWidgetPrivate::onUnitsChanged()
{
    // The model announces the new unit before it converts the distances:
    // this shows the old value within the new limit, and the conversion's
    // own change signal then shows the converted one.
    const TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(-1);
    {
        const QSignalBlocker delayBlocker(ui.timeAlignDelay);
        const QSignalBlocker distanceBlocker(ui.timeAlignDistance);
        ui.timeAlignDelay->setTypingRange(0.0, timeAlign->maxDelay());
        setDistanceMaximum(ui.timeAlignDistance, timeAlign->maxDistance());
        ui.timeAlignDistance->setSuffix(QLatin1Char(' ') + timeAlign->unitName());
    }
    refresh();
}

TimeAlignWidget::TimeAlignWidget(SpeakerModel *speaker, int mode, QWidget *parent)
    : QWidget(parent)
    , d(new TimeAlignWidgetPrivate(this))
{
    d->ui.setupUi(this);
    DspModel *model = DspModel::instance();
    d->speaker = speaker ? speaker : model->currentSpeaker();
    setMode(mode);
    TimeAlignModel *timeAlign = model->timeAlign(-1);
    {
        const QSignalBlocker delayBlocker(d->ui.timeAlignDelay);
        const QSignalBlocker distanceBlocker(d->ui.timeAlignDistance);
        d->ui.timeAlignDelay->setTypingRange(0.0, timeAlign->maxDelay());
        setDistanceMaximum(d->ui.timeAlignDistance, timeAlign->maxDistance());
        d->ui.timeAlignDistance->setSuffix(QLatin1Char(' ') + timeAlign->unitName());
    }
    d->bind(d->speaker);
    connect(timeAlign, &TimeAlignModel::distanceMeasurementSystemChanged, d,
            &TimeAlignWidgetPrivate::onUnitsChanged, Qt::DirectConnection);
    d->refresh();
    setFocusPolicy(Qt::TabFocus);
}

TimeAlignWidget::~TimeAlignWidget()
{
    delete d;
}

SpeakerModel *TimeAlignWidget::speaker() const
{
    return d->speaker.data();
}

void TimeAlignWidget::setSpeaker(SpeakerModel *speaker)
{
    if (speaker == d->speaker)
        return;
    d->unbind();
    d->bind(speaker);
    d->refresh();
}

void TimeAlignWidget::reload()
{
    d->onUnitsChanged();
}

int TimeAlignWidget::mode() const
{
    return d->mode;
}

void TimeAlignWidget::setMode(int mode)
{
    d->mode = mode;
    d->applyMode();
}

QDoubleSpinBox *TimeAlignWidget::firstTabSpinBox() const
{
    return d->mode == 1 || d->mode == 2 ? d->ui.timeAlignDistance : d->ui.timeAlignDelay;
}

QDoubleSpinBox *TimeAlignWidget::secondTabSpinBox() const
{
    return d->mode == 1 || d->mode == 2 ? d->ui.timeAlignDelay : d->ui.timeAlignDistance;
}

QDoubleSpinBox *TimeAlignWidget::distanceSpinBox() const
{
    return d->ui.timeAlignDistance;
}

QDoubleSpinBox *TimeAlignWidget::delaySpinBox() const
{
    return d->ui.timeAlignDelay;
}

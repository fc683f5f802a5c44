/*
 * Hosts a delay editor and binds it again whenever the model reports a load, a new current speaker
 * or a profile change. All three signals run one slot, which asks the model for the speaker
 * instead of taking it from the signal.
 */
#include "scenes/time_align_delay_form.h"

#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "scenes/time_align_widget.h"
#include "scenes/ui_time_align_delay_form.h"

#include <QPointer>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

class TimeAlignDelayFormPrivate
{
public:
    Ui::TimeAlignDelayForm ui;
    TimeAlignWidget *widget = nullptr;
    QPointer<SpeakerModel> speaker;
};

TimeAlignDelayForm::TimeAlignDelayForm(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<TimeAlignDelayFormPrivate>())
{
    d->ui.setupUi(this);
    DspModel *model = DspModel::instance();
    d->speaker = model->currentSpeaker();
    d->widget = new TimeAlignWidget(d->speaker, 0, this);
    d->ui.timeAlignHLayout->insertWidget(0, d->widget);
    connect(model, &DspModel::loaded, this, &TimeAlignDelayForm::onCurrentSpeakerChanged);
    connect(model, &DspModel::currentSpeakerChanged, this, &TimeAlignDelayForm::onCurrentSpeakerChanged);
    connect(model, &DspModel::profileChanged, this, &TimeAlignDelayForm::onCurrentSpeakerChanged);
}

TimeAlignDelayForm::~TimeAlignDelayForm() = default;

TimeAlignWidget *TimeAlignDelayForm::widget() const
{
    return d->widget;
}

void TimeAlignDelayForm::onCurrentSpeakerChanged()
{
    d->speaker = DspModel::instance()->currentSpeaker();
    // The widget ignores a speaker it already holds, so repeated signals are harmless. With a null
    // speaker it unbinds, and its boxes keep their last values.
    d->widget->setSpeaker(d->speaker);
}

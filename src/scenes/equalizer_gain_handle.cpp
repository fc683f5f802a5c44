#include "scenes/equalizer_gain_handle.h"

#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/ui_equalizer_gain_handle.h"

#include <QPointer>

#include <algorithm>
#include <cmath>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

class EqualizerGainHandlePrivate
{
public:
    Ui::EqualizerGainHandle ui;
    // Followed for its pass-through; not owned.
    QPointer<SpeakerModel> speaker;
    int mode = 0;
    double ticksPerDb = 10;
};

namespace {

// Settings versions from this one store the gain in 0.1 dB steps.
constexpr int FineGainVersion = 202;

} // namespace

EqualizerGainHandle::EqualizerGainHandle(int mode, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<EqualizerGainHandlePrivate>())
{
    d->ui.setupUi(this);
    d->mode = mode;
    DspModel *model = DspModel::instance();
    d->speaker = model->currentSpeaker();
    connect(d->ui.gainDbSlider, &QSlider::valueChanged, this, &EqualizerGainHandle::onSliderValueChanged);
    connect(d->ui.gainDbSlider, &QAbstractSlider::actionTriggered, this,
            [this](int action) { stepOutsideRange(action); });
    connect(model, &DspModel::loaded, this, &EqualizerGainHandle::onCurrentSpeakerChanged);
    connect(model, &DspModel::profileChanged, this, &EqualizerGainHandle::onCurrentSpeakerChanged);
    // The master's slider too starts at the gain its box shows, not at the
    // design position.
    onCurrentSpeakerChanged();
    if (mode != 0)
        connect(model, &DspModel::currentSpeakerChanged, this, &EqualizerGainHandle::onCurrentSpeakerChanged);
}

EqualizerGainHandle::~EqualizerGainHandle() = default;

int EqualizerGainHandle::mode() const
{
    return d->mode;
}

QImprovedSlider *EqualizerGainHandle::slider() const
{
    return d->ui.gainDbSlider;
}

double EqualizerGainHandle::gainDb() const
{
    return d->ui.gainDbSlider->value() / d->ticksPerDb;
}

void EqualizerGainHandle::onGainDbChanged(double newGain)
{
    d->ui.gainDbSlider->setValue(int(std::round(newGain * d->ticksPerDb)));
}

void EqualizerGainHandle::showGainDb(double gain)
{
    const QSignalBlocker blocker(d->ui.gainDbSlider);
    d->ui.gainDbSlider->setValue(int(std::round(gain * d->ticksPerDb)));
}

double EqualizerGainHandle::floorGainDb()
{
    // Gain code 0: 0 dB is code 0xE700 below this version and 0xED00 from
    // it on, at 512 codes per dB.
    constexpr int NewZeroVersion = 208;
    return DspModel::instance()->version() < NewZeroVersion ? -0xE700 / 512.0 : -0xED00 / 512.0;
}

double EqualizerGainHandle::modelGainDb() const
{
    DspModel *model = DspModel::instance();
    if (d->mode != 0) {
        if (const SpeakerModel *speaker = model->currentSpeaker())
            return speaker->gainDb();
    } else if (const vndsp::model::MasterModel *master = model->master(-1)) {
        return master->gainDb();
    }
    return gainDb();
}

void EqualizerGainHandle::stepOutsideRange(int action)
{
    // The slider stands at its end for a gain beyond its range (a device at
    // its floor); a step from there moves that gain by one tick, never
    // into the slider's range at once.
    QSlider *slider = d->ui.gainDbSlider;
    int ticks = 0;
    switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
        ticks = slider->singleStep();
        break;
    case QAbstractSlider::SliderSingleStepSub:
        ticks = -slider->singleStep();
        break;
    case QAbstractSlider::SliderPageStepAdd:
        ticks = slider->pageStep();
        break;
    case QAbstractSlider::SliderPageStepSub:
        ticks = -slider->pageStep();
        break;
    default:
        return;
    }
    const double held = std::round(modelGainDb() * d->ticksPerDb);
    if (held >= slider->minimum() && held <= slider->maximum())
        return;
    // Where the slider stands: the value it is about to take is its own.
    slider->setSliderPosition(slider->value());
    // Never below what the device holds, nor further above the range.
    const double lowest = std::min(held, std::ceil(floorGainDb() * d->ticksPerDb));
    const double highest = std::max(held, double(slider->maximum()));
    const double gain = std::clamp(held + ticks, lowest, highest) / d->ticksPerDb;
    DspModel *model = DspModel::instance();
    if (d->mode != 0) {
        if (SpeakerModel *speaker = model->currentSpeaker())
            speaker->setGainDb(gain);
    } else if (vndsp::model::MasterModel *master = model->master(-1)) {
        master->setGainDb(gain);
    }
    showGainDb(gain);
    emit gainDbChanged(gain);
}

void EqualizerGainHandle::onSliderValueChanged(int value)
{
    const double gain = value / d->ticksPerDb;
    DspModel *model = DspModel::instance();
    if (d->mode != 0) {
        if (SpeakerModel *speaker = model->currentSpeaker())
            speaker->setGainDb(gain);
    } else if (vndsp::model::MasterModel *master = model->master(-1)) {
        master->setGainDb(gain);
    }
    emit gainDbChanged(gain);
}

void EqualizerGainHandle::onCurrentSpeakerChanged()
{
    DspModel *model = DspModel::instance();
    QSlider *slider = d->ui.gainDbSlider;
    slider->blockSignals(true);
    if (model->version() < FineGainVersion) {
        d->ticksPerDb = 2;
        slider->setMaximum(18);
        slider->setMinimum(-54);
    } else {
        d->ticksPerDb = 10;
        slider->setMaximum(90);
        slider->setMinimum(-270);
    }
    slider->blockSignals(false);

    double gain = 0;
    if (d->mode != 0) {
        if (d->speaker)
            disconnect(d->speaker, &SpeakerModel::directPassThroughChanged, this,
                       &EqualizerGainHandle::onDirectPassThroughChanged);
        d->speaker = model->currentSpeaker();
        // Without a current speaker the slider keeps what it shows.
        if (!d->speaker)
            return;
        if (const vndsp::model::EqualizerPointListModel *list = d->speaker->equalizer())
            d->mode = list->listMode() == 2 ? 2 : 1;
        connect(d->speaker, &SpeakerModel::directPassThroughChanged, this,
                &EqualizerGainHandle::onDirectPassThroughChanged, Qt::UniqueConnection);
        gain = d->speaker->gainDb();
        slider->setEnabled(!d->speaker->directPassThrough());
    } else if (const vndsp::model::MasterModel *master = model->master(-1)) {
        gain = master->gainDb();
    }

    showGainDb(gain);
}

void EqualizerGainHandle::onDirectPassThroughChanged(bool directPassThrough)
{
    d->ui.gainDbSlider->setEnabled(!directPassThrough);
}

#include "scenes/equalizer_gain_handle.h"

#include "model/dsp_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/ui_equalizer_gain_handle.h"

#include <QPointer>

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

#include "editors/filter_editor_form.h"

#include "connect/abstract_connect.h"
#include "editors/filter_list_models.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/scene_connection.h"
#include "widgets/combo_box_util.h"
#include "widgets/editable_spin_box.h"

#include "editors/ui_filter_editor_form.h"

#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSignalBlocker>

#include <utility>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// Capability bits of the connected product that the form reads.
constexpr uint32_t DirectPassThroughCapability = 0x40;
constexpr uint32_t CrossoverCapability = 0x10000;

// The corner boxes stop short of what the form file allows.
constexpr int MinCornerHz = SpeakerModel::MinCornerHz;
constexpr int MaxCornerHz = SpeakerModel::MaxCornerHz;
constexpr int SlopeStep = SpeakerModel::SlopeStep;
// Biquads are second-order sections, so a biquad crossover slope is a
// multiple of 12 dB per octave.
constexpr int BiquadSlopeStep = 12;

const char *const BiquadDesignTip = "For Woofers/Subwoofers, \nthis must be set to Biquad";
const char *const DesignTip = "Select the filter model design.";
const char *const BiquadSlopeTip =
    "Since Biquad filters are\n2nd-order filters, only\n2nd, 4th, 6th, and 8th "
    "order\nfilters may be selected.";
const char *const SlopeTip = "Filter slope. Designates\nthe 'order' of the filter,\neg. 6 dB/8ve is a "
                             "1st-order\nfilter, 12 dB/8ve is a 2nd-order\nfilter, and so on.";

// Model to widget: a box is set only when it differs, with its signals
// blocked, so that showing never writes back.
void showChecked(QCheckBox *box, bool checked)
{
    if (box->isChecked() == checked)
        return;
    const QSignalBlocker blocker(box);
    box->setChecked(checked);
}

void showValue(QSpinBox *box, int value)
{
    if (box->value() == value)
        return;
    const QSignalBlocker blocker(box);
    box->setValue(value);
}

} // namespace

class FilterEditorFormPrivate
{
public:
    // Not owned; the DSP model keeps its speakers.
    QPointer<SpeakerModel> speaker;
    // Owned by the form through Qt's parent ownership.
    FilterTypeListModel *filterTypeModel = nullptr;
    FilterModelListModel *filterModelModel = nullptr;
    bool biquadMode = false;
    // Why the speaker refused the last crossover edit; hidden from the next
    // edit on.
    QLabel *refusal = nullptr;
};

FilterEditorForm::FilterEditorForm(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui::FilterEditorForm>())
    , d(std::make_unique<FilterEditorFormPrivate>())
{
    ui->setupUi(this);
    DspModel *model = DspModel::instance();
    d->speaker = model->currentSpeaker();

    // The combo boxes get their models before their signals are connected, so
    // setting the models writes nothing to the speaker.
    const int type = d->speaker ? int(d->speaker->speakerType()) : int(DspModel::NoSpeaker);
    d->filterTypeModel = new FilterTypeListModel(type, this);
    d->filterModelModel = new FilterModelListModel(type, this);
    ui->filterTypeComboBox->setModel(d->filterTypeModel);
    ui->filterModelComboBox->setModel(d->filterModelModel);

    ui->loPSpinBox->setRange(MinCornerHz, MaxCornerHz);
    ui->hiPSpinBox->setRange(MinCornerHz, MaxCornerHz);
    for (EditableSpinBox *slope : {ui->loPSlopeSpinBox, ui->hiPSlopeSpinBox}) {
        slope->setTypingRange(SpeakerModel::MinSlope, SpeakerModel::MaxSlope);
        slope->setSingleStep(SlopeStep);
    }
    ui->speakerNameLabel->clear();
    d->refusal = new QLabel(this);
    d->refusal->setObjectName(QStringLiteral("crossoverRefusalLabel"));
    d->refusal->setWordWrap(true);
    d->refusal->hide();
    layout()->addWidget(d->refusal);

    // speakerEnabled is connected twice on purpose: the controls are updated
    // for the enabled speaker first, then the form rebinds.
    connect(model, &DspModel::speakerEnabled, this, &FilterEditorForm::onSpeakerEnabled);
    connect(model, &DspModel::currentSpeakerChanged, this, &FilterEditorForm::onCurrentSpeakerChanged);
    connect(model, &DspModel::profileChanged, this, &FilterEditorForm::onCurrentSpeakerChanged);
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this,
            &FilterEditorForm::onDspConnected);
    connect(model, &DspModel::speakerDisabled, this, &FilterEditorForm::onCurrentSpeakerChanged);
    connect(model, &DspModel::speakerEnabled, this, &FilterEditorForm::onCurrentSpeakerChanged);
    connect(model, &DspModel::speakerMappingChanged, this, [this] { refreshFromModel(); });
    // A tune opened, a device read, a new tune or a profile copy replaces the
    // speaker's whole filter without a signal of the speaker's own.
    connect(model, &DspModel::loaded, this, &FilterEditorForm::onCurrentSpeakerChanged);
    // Queued: the speaker is written once the combo box has finished its change.
    connect(ui->filterModelComboBox, &QComboBox::currentIndexChanged, this,
            &FilterEditorForm::onFilterModelChanged, Qt::QueuedConnection);
    connect(ui->filterTypeComboBox, &QComboBox::currentIndexChanged, this,
            &FilterEditorForm::onFilterTypeChanged, Qt::QueuedConnection);
    connect(ui->loPSpinBox, &EditableSpinBox::valueChangedAndEditingDone, this,
            &FilterEditorForm::onLoPChanged);
    connect(ui->hiPSpinBox, &EditableSpinBox::valueChangedAndEditingDone, this,
            &FilterEditorForm::onHiPChanged);
    connect(ui->hiPSlopeSpinBox, &EditableSpinBox::valueChangedAndEditingDone, this,
            &FilterEditorForm::onHiPSlopeChanged);
    connect(ui->loPSlopeSpinBox, &EditableSpinBox::valueChangedAndEditingDone, this,
            &FilterEditorForm::onLoPSlopeChanged);
    connect(ui->invertPhaseCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { onInvertPhaseChanged(Qt::CheckState(state)); });
    connect(ui->xOverLinkCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { onXOverLinkChanged(Qt::CheckState(state)); });
    connect(ui->directPassThroughCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { onDirectPassThroughChanged(Qt::CheckState(state)); });
    connect(ui->muteSwitch, &SelectionControl::checkStateChanged, this, [](Qt::CheckState state) {
        if (SpeakerModel *speaker = DspModel::instance()->currentSpeaker())
            speaker->setMute(state == Qt::Checked);
    });

    onCurrentSpeakerChanged();
}

FilterEditorForm::~FilterEditorForm() = default;

void FilterEditorForm::onDspConnected(bool connected)
{
    if (!connected)
        return;
    const bool offered = (sceneConnection()->productFlags() & DirectPassThroughCapability) != 0;
    ui->directPassThroughCheckBox->setEnabled(offered);
    ui->directPassThroughCheckBox->setVisible(offered);
    onCurrentSpeakerChanged();
}

void FilterEditorForm::onCurrentSpeakerChanged()
{
    if (SpeakerModel *previous = d->speaker)
        disconnect(previous, nullptr, this, nullptr);
    d->refusal->hide();
    d->speaker = DspModel::instance()->currentSpeaker();
    // Without a current speaker the form keeps what it shows and writes nothing.
    if (!d->speaker)
        return;
    connect(d->speaker, &SpeakerModel::hiPChanged, this, &FilterEditorForm::onModelHiPChanged,
            Qt::UniqueConnection);
    connect(d->speaker, &SpeakerModel::loPChanged, this, &FilterEditorForm::onModelLoPChanged,
            Qt::UniqueConnection);
    connect(d->speaker, &SpeakerModel::muteChanged, this, &FilterEditorForm::onModelMuteChanged,
            Qt::UniqueConnection);
    connect(d->speaker, &SpeakerModel::crossoverRefused, this, &FilterEditorForm::onCrossoverRefused,
            Qt::UniqueConnection);
    // A slope set elsewhere (a script, the partner's walk) is shown as held.
    connect(d->speaker, &SpeakerModel::loPSlopeChanged, this,
            [this](int slope) { ui->loPSlopeSpinBox->showHeld(slope); });
    connect(d->speaker, &SpeakerModel::hiPSlopeChanged, this,
            [this](int slope) { ui->hiPSlopeSpinBox->showHeld(slope); });
    const vndsp::model::EqualizerPointListModel *list = d->speaker->equalizer();
    d->biquadMode = list && list->listMode() == vndsp::model::EqualizerPointListModel::DeviceBiquadList;
    refreshFromModel();
}

void FilterEditorForm::onSpeakerEnabled(DspModel::SpeakerType speakerType)
{
    if (d->speaker && d->speaker->speakerType() == speakerType)
        updateControlsEnabled();
}

// Nothing was stored: the boxes show again what the speaker holds, and the
// page says why.
void FilterEditorForm::onCrossoverRefused(const QString &why)
{
    d->refusal->setText(why);
    d->refusal->show();
    refreshFromModel();
}

void FilterEditorForm::onFilterModelChanged(int idx)
{
    if (d->speaker && idx >= 0)
        d->speaker->setFilterDesign(SpeakerModel::FilterDesign(idx));
}

void FilterEditorForm::onFilterTypeChanged(int idx)
{
    if (!d->speaker || idx < 0)
        return;
    d->refusal->hide();
    d->speaker->setFilterType(SpeakerModel::FilterType(idx));
    updateControlsEnabled();
}

void FilterEditorForm::onXOverLinkChanged(Qt::CheckState state)
{
    DspModel *model = DspModel::instance();
    d->refusal->hide();
    if (SpeakerModel *speaker = model->currentSpeaker())
        model->setLink(0, state == Qt::Checked, speaker, -1);
}

void FilterEditorForm::onLoPChanged(int value)
{
    d->refusal->hide();
    if (d->speaker)
        d->speaker->setLoP(value);
}

void FilterEditorForm::onHiPChanged(int value)
{
    d->refusal->hide();
    if (d->speaker)
        d->speaker->setHiP(value);
}

void FilterEditorForm::onHiPSlopeChanged(int value)
{
    writeSlope(value, ui->hiPSlopeSpinBox, &SpeakerModel::hiPSlope, &SpeakerModel::setHiPSlope,
               &SpeakerModel::setLoPSlope, &SpeakerModel::loPSlope, ui->loPSlopeSpinBox);
}

void FilterEditorForm::onLoPSlopeChanged(int value)
{
    writeSlope(value, ui->loPSlopeSpinBox, &SpeakerModel::loPSlope, &SpeakerModel::setLoPSlope,
               &SpeakerModel::setHiPSlope, &SpeakerModel::hiPSlope, ui->hiPSlopeSpinBox);
}

void FilterEditorForm::writeSlope(int value, EditableSpinBox *box, int (SpeakerModel::*own)() const,
                                  void (SpeakerModel::*set)(int), void (SpeakerModel::*setOther)(int),
                                  int (SpeakerModel::*other)() const, EditableSpinBox *otherBox)
{
    SpeakerModel *speaker = d->speaker;
    if (!speaker)
        return;
    d->refusal->hide();
    // The nearest step, half up, within what may be typed: a slope held
    // below the typing floor is shown, never taken from the box.
    const int step = box->singleStep();
    const int slope = box->typed((value + step / 2) / step * step);
    (speaker->*set)(slope);
    box->showHeld((speaker->*own)());
    // A biquad crossover has one order for both corners.
    if (d->biquadMode) {
        (speaker->*setOther)(slope);
        otherBox->showHeld((speaker->*other)());
    }
}

void FilterEditorForm::onModelLoPChanged(int loP)
{
    showValue(ui->loPSpinBox, loP);
}

void FilterEditorForm::onModelHiPChanged(int hiP)
{
    showValue(ui->hiPSpinBox, hiP);
}

void FilterEditorForm::onModelMuteChanged(bool mute)
{
    // Not blocked: the switch's echo writes the same value, which changes nothing.
    ui->muteSwitch->setChecked(mute);
}

void FilterEditorForm::onInvertPhaseChanged(Qt::CheckState state)
{
    if (d->speaker)
        d->speaker->setInvertPhase(state == Qt::Checked);
}

void FilterEditorForm::onDirectPassThroughChanged(Qt::CheckState state)
{
    if (!d->speaker)
        return;
    d->speaker->setDirectPassThrough(state == Qt::Checked);
    updateControlsEnabled();
}

void FilterEditorForm::updateControlsEnabled()
{
    const SpeakerModel *speaker = d->speaker;
    if (!speaker)
        return;
    QWidget *const filterControls[] = {
        ui->xOverLinkCheckBox, ui->invertPhaseCheckBox, ui->filterTypeComboBox, ui->filterModelComboBox,
        ui->hiPSpinBox,        ui->hiPSlopeSpinBox,     ui->loPSpinBox,         ui->loPSlopeSpinBox};
    if (speaker->directPassThrough()) {
        for (QWidget *control : filterControls)
            control->setEnabled(false);
        return;
    }
    ui->xOverLinkCheckBox->setEnabled(DspModel::instance()->isPairEnabled());
    ui->invertPhaseCheckBox->setEnabled(true);
    ui->filterTypeComboBox->setEnabled(true);
    ui->hiPSpinBox->setEnabled(speaker->hasHighPass());
    ui->hiPSlopeSpinBox->setEnabled(speaker->hasHighPass());
    ui->loPSpinBox->setEnabled(speaker->hasLowPass());
    ui->loPSlopeSpinBox->setEnabled(speaker->hasLowPass());
    ui->filterModelComboBox->setEnabled(speaker->filterType() != SpeakerModel::NoFilter && !d->biquadMode);
}

void FilterEditorForm::refreshFromModel()
{
    const SpeakerModel *speaker = d->speaker;
    if (!speaker)
        return;
    ui->speakerNameLabel->setText(QString::fromStdString(speaker->name(false)));
    updateControlsEnabled();
    ui->muteSwitch->setChecked(speaker->mute());

    if (ui->filterTypeComboBox->currentIndex() != int(speaker->filterType()))
        setCurrentIndexSilently(ui->filterTypeComboBox, int(speaker->filterType()));
    if (ui->filterModelComboBox->currentIndex() != int(speaker->filterDesign())) {
        setCurrentIndexSilently(ui->filterModelComboBox, int(speaker->filterDesign()));
        ui->filterModelComboBox->setToolTip(QString::fromLatin1(d->biquadMode ? BiquadDesignTip : DesignTip));
    }
    showValue(ui->loPSpinBox, speaker->loP());
    showValue(ui->hiPSpinBox, speaker->hiP());

    const int slopeStep = d->biquadMode ? BiquadSlopeStep : SlopeStep;
    const QString slopeTip = QString::fromLatin1(d->biquadMode ? BiquadSlopeTip : SlopeTip);
    const std::pair<EditableSpinBox *, int> slopes[] = {{ui->loPSlopeSpinBox, speaker->loPSlope()},
                                                        {ui->hiPSlopeSpinBox, speaker->hiPSlope()}};
    // The step is the typing floor; a slope the speaker holds below it (a
    // tune's or a device's 6 dB/8ve in biquad mode) is shown as held.
    for (auto [box, slope] : slopes) {
        box->setTypingRange(slopeStep, SpeakerModel::MaxSlope);
        box->setSingleStep(slopeStep);
        box->showHeld(slope);
        box->setToolTip(slopeTip);
    }

    showChecked(ui->invertPhaseCheckBox, speaker->invertPhase());
    showChecked(ui->directPassThroughCheckBox, speaker->directPassThrough());
    showChecked(ui->xOverLinkCheckBox, speaker->xOverLink() != nullptr);

    // Without the crossover capability only an explicitly enabled speaker may
    // have its crossover edited; a speaker that is only mapped may not.
    const uint32_t flags = sceneConnection()->productFlags();
    const bool explicitlyEnabled = (uint32_t(DspModel::instance()->enabledSpeakerBits()) &
                                    uint32_t(DspModel::speakerBit(speaker->speakerType()))) != 0;
    if ((flags & CrossoverCapability) == 0 && !explicitlyEnabled) {
        QWidget *const filterEdits[] = {ui->loPSpinBox,      ui->loPSlopeSpinBox,     ui->hiPSpinBox,
                                        ui->hiPSlopeSpinBox, ui->filterModelComboBox, ui->filterTypeComboBox};
        for (QWidget *control : filterEdits)
            control->setEnabled(false);
    }
}

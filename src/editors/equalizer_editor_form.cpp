#include "editors/equalizer_editor_form.h"

#include "connect/abstract_connect.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "scenes/curve_scene_point.h"
#include "scenes/equalizer_gain_handle.h"
#include "scenes/equalizer_scene.h"
#include "scenes/graphics_views.h"
#include "scenes/scene_connection.h"
#include "widgets/action_tool_button.h"

#include "editors/ui_equalizer_editor_form.h"

#include <QAction>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <functional>

using vndsp::model::DspModel;
using vndsp::model::EqualizerPointModel;
using vndsp::model::SpeakerModel;

namespace {

constexpr int MasterMode = 0;
// A speaker list whose points keep left and right Q equal.
constexpr int MirroredListMode = vndsp::model::EqualizerPointListModel::DeviceBiquadList;
// Settings versions below this one store gains in 0.5 dB steps.
constexpr int FineGainVersion = 202;
double floorGainDb()
{
    return EqualizerGainHandle::floorGainDb();
}

// The highest gain the device holds: the top gain code above its 0 dB code,
// which lies as far above the floor as the floor lies below 0 dB. The box
// takes every gain from the floor to here; the slider ends lower, at +9 dB.
double ceilingGainDb()
{
    constexpr int TopCode = 0xFFFF;
    constexpr double CodesPerDb = 512;
    return floorGainDb() + TopCode / CodesPerDb;
}
// Copy-menu ids: every enabled speaker, and the master.
constexpr int CopyToAllId = -1;
constexpr int CopyToMasterId = 0;

// Whether the last setVisible call on any equalizer editor form was a show:
// the editors of the pages stand in for one another, so switching pages
// shows the next one at once instead of fading it in again.
bool lastCallWasShow = false;

void showValue(QDoubleSpinBox *box, double value)
{
    const QSignalBlocker blocker(box);
    box->setValue(value);
}

// Shows a value beyond what the box sets (a gain the device reports down to
// its floor, a level against such a gain) as it is: the range grows to hold
// it and goes back to the box's own once the value lies inside again.
void showTrueValue(QDoubleSpinBox *box, double value, double low, double high)
{
    const QSignalBlocker blocker(box);
    box->setRange(std::min(low, value), std::max(high, value));
    box->setValue(value);
}

} // namespace

class EqualizerEditorFormPrivate
{
public:
    explicit EqualizerEditorFormPrivate(int mode)
        : mode(mode)
        , copyCallback([this](int id) { copyEqTo(id); })
    {}
    ~EqualizerEditorFormPrivate() { delete view; }

    void copyEqTo(int id) const;
    std::shared_ptr<EqualizerPointModel> boundPoint() const { return pointReference.lock(); }
    void showGain(double gain)
    {
        showTrueValue(ui.gainDbDoubleSpinBox, gain, floorGainDb(), ceilingGainDb());
    }
    // The bound point's level: its magnitude plus the gain the curve is
    // drawn with.
    void showLevel(const EqualizerPointModel &bound)
    {
        showTrueValue(ui.magnitudeSpinBox, bound.magnitude() + view->gainDb(), levelLow, levelHigh);
    }

    Ui::EqualizerEditorForm ui;
    // Followed for its pass-through in channel mode; not owned.
    QPointer<SpeakerModel> speaker;
    // The selected point's model, used only while the weak reference lives:
    // the model is shared by the DSP model and the scene point.
    EqualizerPointModel *point = nullptr;
    vndsp::model::EqualizerPointHandle pointReference;
    EqualizerScene *scene = nullptr;
    EqualizerGraphicsView *view = nullptr;
    EqualizerGainHandle *gainHandle = nullptr;
    // 0 in master mode; in channel mode the list mode of the current speaker.
    int mode = MasterMode;
    bool watermarkWanted = false;
    // The frequency box's own range, shown without a point.
    double frequencyLow = 0;
    double frequencyHigh = 0;
    // The level box's own range.
    double levelLow = 0;
    double levelHigh = 0;
    std::function<void(int)> copyCallback;
    // Why the last copy of points was refused; hidden from the next copy on.
    QLabel *refusal = nullptr;
};

void EqualizerEditorFormPrivate::copyEqTo(int id) const
{
    DspModel *model = DspModel::instance();
    refusal->hide();
    const SpeakerModel *current = model->currentSpeaker();
    const DspModel::SpeakerType target = id == CopyToAllId ? DspModel::MaxSpeaker : DspModel::SpeakerType(id);
    if (id != CopyToMasterId && mode == MasterMode) {
        model->copyEqualizer(DspModel::NoSpeaker, target);
        return;
    }
    // A copy from the current speaker needs one.
    if (current)
        model->copyEqualizer(current->speakerType(), target);
}

EqualizerEditorForm::EqualizerEditorForm(int mode, QWidget *parent)
    : AnimatedWidget(parent)
    , d(std::make_unique<EqualizerEditorFormPrivate>(mode))
{
    Ui::EqualizerEditorForm &ui = d->ui;
    ui.setupUi(this);
    addMenuTitle(ui.copyEqActionButton, QStringLiteral("Copy EQ to ..."));

    d->scene = new EqualizerScene(mode, this);
    d->scene->connectModel();
    d->view = new EqualizerGraphicsView(d->scene, mode, this);
    d->gainHandle = new EqualizerGainHandle(mode);
    ui.eqGainDbHandleVLayout->addWidget(d->gainHandle, 1);
    ui.eqSceneVLayout->addWidget(d->view, 1);

    ui.gainDbDoubleSpinBox->setRange(floorGainDb(), ceilingGainDb());
    // A typed gain counts once it is complete: "-6" on the way to "-60"
    // would reach the device, and a range held to it would refuse the rest.
    ui.gainDbDoubleSpinBox->setKeyboardTracking(false);
    d->frequencyLow = ui.frequencySpinBox->minimum();
    d->frequencyHigh = ui.frequencySpinBox->maximum();
    d->levelLow = ui.magnitudeSpinBox->minimum();
    d->levelHigh = ui.magnitudeSpinBox->maximum();
    onGVResize();

    DspModel *model = DspModel::instance();
    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this,
            &EqualizerEditorForm::onDspConnected);

    if (mode == MasterMode) {
        connect(model, &DspModel::loaded, this, &EqualizerEditorForm::onMasterChanged);
        connect(model, &DspModel::profileChanged, this, &EqualizerEditorForm::onMasterChanged);
        connect(model, &DspModel::speakerMappingChanged, this, [this] { rebuildCopyMenu(); });
        connect(model, &DspModel::speakerEnabled, this, [this] { rebuildCopyMenu(); });
        ui.watermarkCheckbox->hide();
        // The box agrees with the handle from the first show on.
        if (const vndsp::model::MasterModel *master = model->master(-1))
            d->showGain(master->gainDb());
    } else {
        onSpeakerChanged();
        connect(model, &DspModel::loaded, this, &EqualizerEditorForm::onSpeakerChanged);
        connect(model, &DspModel::currentSpeakerChanged, this, &EqualizerEditorForm::onSpeakerChanged);
        connect(model, &DspModel::profileChanged, this, &EqualizerEditorForm::onSpeakerChanged);
        connect(ui.watermarkCheckbox, &QCheckBox::stateChanged, d->view,
                &EqualizerGraphicsView::onShowWatermark);
        connect(ui.watermarkCheckbox, &QCheckBox::stateChanged, this,
                [this](int state) { d->watermarkWanted = state == Qt::Checked; });
        const auto followSpeakers = [this] {
            updateWatermarkCheckBox();
            rebuildCopyMenu();
        };
        connect(model, &DspModel::speakerMappingChanged, this, followSpeakers);
        connect(model, &DspModel::speakerEnabled, this, followSpeakers);
    }

    connect(ui.qFactorLeftRightMirrorCheckBox, &QCheckBox::stateChanged, this, [this](int state) {
        if (const std::shared_ptr<EqualizerPointModel> point = d->boundPoint())
            point->setQLeftRightMirror(state == Qt::Checked);
    });

    connect(d->view, &AbstractCurveGraphicsView::pointSelected, this, &EqualizerEditorForm::onPointSelected);
    connect(d->view, &AbstractGraphicsView::resize, this, &EqualizerEditorForm::onGVResize);

    // A typed gain goes to the model directly rather than through the
    // slider: the slider would hold it to its own range, or leave it unwritten
    // where it rounds to the slider's present tick.
    connect(ui.gainDbDoubleSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
            &EqualizerEditorForm::onGainBoxCommitted);
    connect(d->gainHandle, &EqualizerGainHandle::gainDbChanged, d->view,
            &EqualizerGraphicsView::onGainDbChanged);
    connect(d->gainHandle, &EqualizerGainHandle::gainDbChanged, this, &EqualizerEditorForm::onGainDbChanged);

    connect(ui.frequencySpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, d->view,
            &EqualizerGraphicsView::setActivePointFrequency);
    // A typed frequency the point cannot take (below the curve's lowest on a
    // channel without a free section) shows the one it holds.
    connect(ui.frequencySpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this, [this] {
        if (const std::shared_ptr<EqualizerPointModel> point = d->boundPoint())
            showValue(d->ui.frequencySpinBox, point->frequency());
    });
    connect(ui.magnitudeSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, d->view,
            &EqualizerGraphicsView::setActivePointMagnitude);
    // A typed level the point cannot take shows what it took.
    connect(ui.magnitudeSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this, [this] {
        if (const std::shared_ptr<EqualizerPointModel> point = d->boundPoint())
            d->showLevel(*point);
    });
    connect(ui.qFactorLeftSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
            &EqualizerEditorForm::onQFactorChanged);
    connect(ui.qFactorRightSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
            &EqualizerEditorForm::onQFactorChanged);

    d->refusal = new QLabel(this);
    d->refusal->setObjectName(QStringLiteral("equalizerRefusalLabel"));
    d->refusal->setWordWrap(true);
    d->refusal->hide();
    layout()->addWidget(d->refusal);
    connect(model, &DspModel::equalizerRefused, d->refusal, [label = d->refusal](const QString &why) {
        label->setText(why);
        label->show();
    });

    connect(ui.deleteButton, &QToolButton::clicked, d->view, &AbstractCurveGraphicsView::deleteActivePoint);
    connect(ui.clearButton, &QToolButton::clicked, d->view, &AbstractCurveGraphicsView::deleteAllPoints);

    refreshPointControls();
}

EqualizerEditorForm::~EqualizerEditorForm() = default;

void EqualizerEditorForm::setVisible(bool visible)
{
    if (visible && lastCallWasShow)
        QWidget::setVisible(true);
    else
        AnimatedWidget::setVisible(visible);
    lastCallWasShow = visible;
}

void EqualizerEditorForm::onDspConnected(bool)
{
    d->ui.gainDbDoubleSpinBox->setSingleStep(DspModel::instance()->version() < FineGainVersion ? 0.5 : 0.1);
}

void EqualizerEditorForm::onDirectPassThroughChanged(bool directPassThrough)
{
    d->ui.gainDbDoubleSpinBox->setEnabled(!directPassThrough);
}

void EqualizerEditorForm::onGVResize()
{
    const int height = d->view->viewport()->height();
    d->gainHandle->setMinimumHeight(height);
    d->gainHandle->setMaximumHeight(height);
}

void EqualizerEditorForm::onGainDbChanged(double newGain)
{
    DspModel *model = DspModel::instance();
    if (d->mode != MasterMode) {
        if (SpeakerModel *speaker = model->currentSpeaker())
            speaker->setGainDb(newGain);
    } else if (vndsp::model::MasterModel *master = model->master(-1)) {
        master->setGainDb(newGain);
    }
    d->showGain(newGain);
    if (const std::shared_ptr<EqualizerPointModel> point = d->boundPoint())
        d->showLevel(*point);
}

void EqualizerEditorForm::onGainBoxCommitted(double typed)
{
    const double ticksPerDb = DspModel::instance()->version() < FineGainVersion ? 2 : 10;
    const double gain = std::round(typed * ticksPerDb) / ticksPerDb;
    d->gainHandle->showGainDb(gain);
    d->view->onGainDbChanged(gain);
    onGainDbChanged(gain);
}

void EqualizerEditorForm::onMasterChanged()
{
    if (d->mode != MasterMode)
        return;
    rebuildCopyMenu();
    if (const vndsp::model::MasterModel *master = DspModel::instance()->master(-1))
        d->showGain(master->gainDb());
}

void EqualizerEditorForm::onSpeakerChanged()
{
    if (d->mode == MasterMode)
        return;
    Ui::EqualizerEditorForm &ui = d->ui;
    const int oldMode = d->mode;
    if (d->speaker)
        disconnect(d->speaker, &SpeakerModel::directPassThroughChanged, this,
                   &EqualizerEditorForm::onDirectPassThroughChanged);
    d->speaker = DspModel::instance()->currentSpeaker();
    // Without a current speaker the form keeps what it shows and writes nothing.
    if (!d->speaker)
        return;
    const vndsp::model::EqualizerPointListModel *list = d->speaker->equalizer();
    d->mode = list && list->listMode() == MirroredListMode ? MirroredListMode : 1;
    connect(d->speaker, &SpeakerModel::directPassThroughChanged, this,
            &EqualizerEditorForm::onDirectPassThroughChanged, Qt::UniqueConnection);

    ui.gainDbDoubleSpinBox->setEnabled(!d->speaker->directPassThrough());
    updateWatermarkCheckBox();
    rebuildCopyMenu();
    d->showGain(d->speaker->gainDb());

    // Not blocked: a bound point takes the new mirror state.
    QCheckBox *mirror = ui.qFactorLeftRightMirrorCheckBox;
    if (d->mode == MirroredListMode) {
        mirror->setChecked(true);
        mirror->setEnabled(false);
    } else {
        if (oldMode == MirroredListMode)
            mirror->setChecked(false);
        mirror->setEnabled(true);
    }
}

void EqualizerEditorForm::onPointSelected(AbstractCurveScenePoint *point)
{
    auto *scenePoint = dynamic_cast<EqualizerScenePoint *>(point);
    // Crossover handles are selectable too; they leave the bound point alone.
    if (point && !scenePoint)
        return;
    if (const std::shared_ptr<EqualizerPointModel> previous = d->boundPoint())
        disconnect(previous.get(), nullptr, this, nullptr);
    d->point = nullptr;
    d->pointReference.reset();
    if (scenePoint) {
        d->pointReference = scenePoint->pointModel();
        if (const std::shared_ptr<EqualizerPointModel> bound = d->boundPoint())
            d->point = bound.get();
    }
    refreshPointControls();
    if (!d->point)
        return;
    connect(d->point, &EqualizerPointModel::frequencyChanged, this,
            &EqualizerEditorForm::onPointFrequencyChanged, Qt::UniqueConnection);
    connect(d->point, &EqualizerPointModel::magnitudeChanged, this,
            &EqualizerEditorForm::onPointMagnitudeChanged, Qt::UniqueConnection);
    connect(d->point, &EqualizerPointModel::qLeftChanged, this, &EqualizerEditorForm::onPointQLeftChanged,
            Qt::UniqueConnection);
    connect(d->point, &EqualizerPointModel::qRightChanged, this, &EqualizerEditorForm::onPointQRightChanged,
            Qt::UniqueConnection);
}

void EqualizerEditorForm::onPointFrequencyChanged(double frequency)
{
    showValue(d->ui.frequencySpinBox, frequency);
}

void EqualizerEditorForm::onPointMagnitudeChanged(double)
{
    if (const std::shared_ptr<EqualizerPointModel> point = d->boundPoint())
        d->showLevel(*point);
}

void EqualizerEditorForm::onPointQLeftChanged(double qleft)
{
    showValue(d->ui.qFactorLeftSpinBox, qleft);
}

void EqualizerEditorForm::onPointQRightChanged(double qright)
{
    showValue(d->ui.qFactorRightSpinBox, qright);
}

void EqualizerEditorForm::onQFactorChanged(double qfactor)
{
    const std::shared_ptr<EqualizerPointModel> point = d->boundPoint();
    if (!point)
        return;
    // A list in the mirrored mode keeps both Qs equal whatever the point's own
    // flag says: points that were in the list before the mode came on keep
    // the flag off, while the box shows both sides linked.
    const bool both = d->mode == MirroredListMode || point->qLeftRightMirror();
    if (sender() == d->ui.qFactorRightSpinBox) {
        point->setQRight(qfactor);
        if (both)
            point->setQLeft(qfactor);
    } else {
        point->setQLeft(qfactor);
        if (both)
            point->setQRight(qfactor);
    }
    // What the point took, which an unchanged value does not announce.
    showValue(d->ui.qFactorLeftSpinBox, point->qLeft());
    showValue(d->ui.qFactorRightSpinBox, point->qRight());
}

void EqualizerEditorForm::refreshPointControls()
{
    Ui::EqualizerEditorForm &ui = d->ui;
    QDoubleSpinBox *const pointBoxes[] = {ui.frequencySpinBox, ui.magnitudeSpinBox, ui.qFactorLeftSpinBox,
                                          ui.qFactorRightSpinBox};
    QCheckBox *mirror = ui.qFactorLeftRightMirrorCheckBox;
    const std::shared_ptr<EqualizerPointModel> point = d->boundPoint();
    if (point) {
        {
            // A point holds what the device plays stably: the box offers that.
            const QSignalBlocker blocker(ui.frequencySpinBox);
            ui.frequencySpinBox->setRange(EqualizerPointModel::MinFrequencyHz,
                                          EqualizerPointModel::MaxFrequencyHz);
        }
        showValue(ui.frequencySpinBox, point->frequency());
        d->showLevel(*point);
        showValue(ui.qFactorLeftSpinBox, point->qLeft());
        showValue(ui.qFactorRightSpinBox, point->qRight());
        const bool mirrored = d->mode == MirroredListMode;
        const QSignalBlocker blocker(mirror);
        mirror->setEnabled(!mirrored);
        mirror->setChecked(mirrored || point->qLeftRightMirror());
    } else {
        // The Q boxes clamp 0 to their minimum; the level box takes its own
        // range back.
        {
            const QSignalBlocker blocker(ui.frequencySpinBox);
            ui.frequencySpinBox->setRange(d->frequencyLow, d->frequencyHigh);
        }
        for (QDoubleSpinBox *box : pointBoxes)
            showValue(box, 0);
        showTrueValue(ui.magnitudeSpinBox, 0, d->levelLow, d->levelHigh);
        const QSignalBlocker blocker(mirror);
        mirror->setChecked(false);
        mirror->setEnabled(false);
    }
    for (QDoubleSpinBox *box : pointBoxes)
        box->setEnabled(bool(point));
    ui.deleteButton->setEnabled(bool(point));
    ui.eqButtonFrame->setEnabled(d->view->pointCount() != 0);
}

void EqualizerEditorForm::updateWatermarkCheckBox()
{
    if (d->mode == MasterMode)
        return;
    QCheckBox *box = d->ui.watermarkCheckbox;
    const bool hasGroup =
        d->speaker && !DspModel::instance()->groupSpeakers(d->speaker->speakerType()).isEmpty();
    if (!hasGroup) {
        // The wish and the scene's setting stay for the next speaker with a group.
        const QSignalBlocker blocker(box);
        box->setChecked(false);
        box->setEnabled(false);
        return;
    }
    box->setEnabled(true);
    if (d->watermarkWanted)
        box->setChecked(true);
}

void EqualizerEditorForm::rebuildCopyMenu()
{
    ActionToolButton *button = d->ui.copyEqActionButton;
    // The button does not own its actions; the ones it drops go once the
    // event loop runs again, since one of them may be the action being
    // triggered right now.
    for (int id : {CopyToAllId, CopyToMasterId}) {
        if (QAction *action = button->registeredAction(id))
            action->deleteLater();
    }
    button->clearActions();
    button->addAction(CopyToAllId, new QAction(QStringLiteral("Copy To All"), button), d->copyCallback);
    if (d->mode != MasterMode)
        button->addAction(CopyToMasterId, new QAction(QStringLiteral("Master"), button), d->copyCallback);
    else
        button->removeAction(CopyToMasterId);
}

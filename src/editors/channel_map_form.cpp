#include "editors/channel_map_form.h"

#include "connect/maker_site.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "model/upmix_model.h"
#include "scenes/channel_lists.h"
#include "scenes/scene_connection.h"
#include "scenes/shadowed_widgets.h"
#include "ui_channel_map_form.h"
#include "widgets/combo_box_util.h"

#include <QAbstractItemView>
#include <QPointer>
#include <QShowEvent>
#include <QSignalBlocker>

#include <utility>

using vndsp::connect::AbstractConnect;
using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::UpmixModel;

namespace {

constexpr int connectedFade = 250;
constexpr int disconnectedFade = 250;
// Locations whose inputs Rear Fill mixes by itself.
constexpr int rearFillLocations = DspModel::RearLeft | DspModel::RearRight | DspModel::RearSub;
constexpr uint32_t upmixCapability = 0x80;
const QSize itemSizeHint(22, 22);

DspModel *model()
{
    return DspModel::instance();
}

AbstractConnect *connection()
{
    return sceneConnection();
}

bool isConnected()
{
    AbstractConnect *c = connection();
    return c && c->isConnected();
}

AbstractVnpConnect::State connectState()
{
    const auto *c = qobject_cast<const AbstractVnpConnect *>(connection());
    return c ? c->state() : AbstractVnpConnect::Idle;
}

} // namespace

class ChannelMapFormPrivate
{
public:
    Ui::ChannelMapForm ui;
    QList<ShadowedCheckBox *> inputCheckBoxes;
    // The handler connection of each input box, so a refresh can replace it.
    QList<QMetaObject::Connection> inputConnections;
    QPointer<SpeakerModel> speaker;
    // What the last connection report asks the panels to show. A fade that
    // ends after a newer report leaves the panels to that report's fade: a
    // device back within one fade must not end on the disconnected panel.
    bool showConnected = false;
    // The output box's open list, a window of its own, and whether it has
    // closed with no input on the box since: the box takes a choice from it
    // right after it hides, in the same call. Any other move of the box is a
    // step.
    QWidget *outputList = nullptr;
    bool listClosing = false;

    // The form's sense of a panel being shown: not hidden by itself, whether
    // or not the form is on screen.
    static bool shown(const QWidget *panel) { return !panel->isHidden(); }
    int outputChannelOfCombo(bool *ok) const { return ui.outputMapComboBox->currentData().toInt(ok); }
};

ChannelMapForm::ChannelMapForm(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<ChannelMapFormPrivate>())
{
    DspModel *dsp = model();
    AbstractConnect *link = connection();
    Ui::ChannelMapForm &ui = d->ui;
    ui.setupUi(this);
    ui.incompatibleNoticeLabel_2->setText(
        tr("<html><head/><body><p>Please download the latest version from <a href=\"%1\"><span style=\" "
           "text-decoration: underline; color:#dbdbdb;\">%2</span></a><br/>and try to connect again, or "
           "attempt recovery mode.</p></body></html>")
            .arg(QString::fromLatin1(MakerSite::address), QString::fromLatin1(MakerSite::domain)));

    ui.speakerNameLabel->setText(QString());
    ui.speakerNameLabel->show();
    ui.connectedPanel->setDuration(connectedFade);
    ui.disconnectedPanel->setDuration(disconnectedFade);
    ui.inputMapRearFillEnabledMessage->hide();
    // The rows keep their place when those below them hide (an unmapped
    // speaker has no input row): the output box stays under the pointer.
    // The height the form has to spare goes below the panels alone; shared
    // with the header, it would push the rows down as they grow shorter.
    ui.gridLayout_2->setAlignment(Qt::AlignTop);
    ui.verticalLayout->setStretch(ui.verticalLayout->indexOf(ui.verticalSpacer_2), 1);

    d->speaker = dsp->currentSpeaker();

    // The upmix texts name algorithms and stay untranslated.
    for (const char *text : {"Summing", "LMS", "PSD", "ADP", "Tonvale"}) {
        ui.upmixAlgorithmComboBox->addItem(QString::fromLatin1(text));
        ui.upmixAlgorithmComboBox->setItemData(ui.upmixAlgorithmComboBox->count() - 1, itemSizeHint,
                                               Qt::SizeHintRole);
    }

    connect(ui.upmixAlgorithmComboBox, &QComboBox::currentIndexChanged, this,
            &ChannelMapForm::onUpmixAlgorithmComboBoxChanged);
    connect(ui.outputMapComboBox, &QComboBox::currentIndexChanged, this,
            &ChannelMapForm::onSpeakerMapComboBoxChanged);
    ui.outputMapComboBox->installEventFilter(this);
    d->outputList = ui.outputMapComboBox->view()->parentWidget();
    d->outputList->installEventFilter(this);
    connect(ui.muteSwitch, &SelectionControl::checkStateChanged, this, &ChannelMapForm::onMuteSwitchChanged);
    connect(dsp, &DspModel::currentSpeakerChanged, this, &ChannelMapForm::onCurrentSpeakerChanged);
    connect(dsp, &DspModel::speakerMappingChanged, this, [this] { onCurrentSpeakerChanged(); });
    connect(dsp, &DspModel::profileChanged, this, [this] { onCurrentSpeakerChanged(); });
    connect(dsp, &DspModel::modelOptionChanged, this, [this] { onCurrentSpeakerChanged(); });
    connect(ui.enabledBox, &QCheckBox::clicked, this, &ChannelMapForm::enabledCheckBoxClicked);
    connect(ui.enabledBox_2, &QCheckBox::clicked, this, &ChannelMapForm::enabledCheckBoxClicked);
    for (QPushButton *button : {ui.connectButton, ui.connectButton1})
        connect(
            button, &QPushButton::clicked, button, [this] { onConnectClicked(); }, Qt::DirectConnection);
    for (QPushButton *button : {ui.recoveryButton, ui.recoveryButton1})
        connect(
            button, &QPushButton::clicked, button, [this] { onRecoveryClicked(); }, Qt::DirectConnection);
    connect(dsp, &DspModel::loaded, this, &ChannelMapForm::onCurrentSpeakerChanged);
    if (link) {
        connect(link, &AbstractConnect::connected, this, &ChannelMapForm::onDspConnected);
        // Queued also when emitted on this thread: the connection emits it
        // under the lock that its state() takes.
        if (auto *vnp = qobject_cast<AbstractVnpConnect *>(link))
            connect(vnp, &AbstractVnpConnect::stateChanged, this, &ChannelMapForm::onConnectStateChanged,
                    Qt::QueuedConnection);
    }

    onDspConnected(isConnected());
    // Inside a page not yet on screen the form shows with the page: showing
    // it now would polish the whole form against a style it may not keep.
    if (!parentWidget() || parentWidget()->isVisible())
        show();
    onCurrentSpeakerChanged();
}

ChannelMapForm::~ChannelMapForm() = default;

void ChannelMapForm::fadeInConnected()
{
    if (!d->showConnected)
        return;
    d->ui.connectedPanel->setVisible(true);
    fillOutputMapCombo();
    onCurrentSpeakerChanged();
}

void ChannelMapForm::onDspConnected(bool bConnected)
{
    if (connectState() == AbstractVnpConnect::ConnectedRecovery)
        return;
    Ui::ChannelMapForm &ui = d->ui;
    d->showConnected = bConnected;
    if (bConnected) {
        animateVisibility(ui.disconnectedPanel, false, [this] { fadeInConnected(); });
    } else {
        animateVisibility(ui.connectedPanel, false, [this] {
            if (!d->showConnected)
                d->ui.disconnectedPanel->setVisible(true);
        });
    }
    updateInputRows();
}

void ChannelMapForm::onConnectStateChanged(AbstractVnpConnect::State)
{
    // The state is read again when the panels change: a queued signal may
    // carry one that has passed.
    if (isVisible())
        showPanels();
}

void ChannelMapForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!isConnected()) {
        showPanels();
    } else if (ChannelMapFormPrivate::shown(d->ui.disconnectedPanel)) {
        d->showConnected = true;
        animateVisibility(d->ui.disconnectedPanel, false, [this] { fadeInConnected(); });
    }
}

void ChannelMapForm::showPanels()
{
    Ui::ChannelMapForm &ui = d->ui;
    const AbstractVnpConnect::State state = connectState();
    // Fades the first visible of the two panels out and then the target in.
    auto leaveFor = [](AnimatedWidget *target, std::initializer_list<AnimatedWidget *> from) {
        for (AnimatedWidget *panel : from) {
            if (ChannelMapFormPrivate::shown(panel)) {
                animateVisibility(panel, false, [target] { target->setVisible(true); });
                return;
            }
        }
    };
    switch (state) {
    case AbstractVnpConnect::Searching:
    case AbstractVnpConnect::Disconnected:
        leaveFor(ui.disconnectedPanel, {ui.incompatiblePanel, ui.recoveryPanel});
        break;
    case AbstractVnpConnect::Connected:
    // A device the catalogue does not know is connected all the same: the
    // panel of an earlier refusal or recovery must not stay beside it.
    case AbstractVnpConnect::ConnectedUnknown:
        leaveFor(ui.connectedPanel, {ui.incompatiblePanel, ui.recoveryPanel});
        break;
    case AbstractVnpConnect::AppVersTooHigh:
    case AbstractVnpConnect::ProductNotSupported:
        if (!ChannelMapFormPrivate::shown(ui.incompatiblePanel) &&
            ChannelMapFormPrivate::shown(ui.disconnectedPanel)) {
            leaveFor(ui.incompatiblePanel, {ui.disconnectedPanel});
        } else {
            ui.disconnectedPanel->setVisible(false);
            ui.incompatiblePanel->setVisible(true);
        }
        break;
    case AbstractVnpConnect::ConnectTimeout:
        if (ChannelMapFormPrivate::shown(ui.recoveryPanel))
            break;
        if (ChannelMapFormPrivate::shown(ui.disconnectedPanel)) {
            leaveFor(ui.recoveryPanel, {ui.disconnectedPanel});
        } else {
            ui.disconnectedPanel->setVisible(false);
            ui.recoveryPanel->setVisible(true);
        }
        break;
    default:
        break;
    }
    ui.connectButton->setEnabled(state == AbstractVnpConnect::AppVersTooHigh ||
                                 state == AbstractVnpConnect::ProductNotSupported);
    ui.recoveryButton->setEnabled(state == AbstractVnpConnect::ConnectTimeout);
}

void ChannelMapForm::onConnectClicked()
{
    if (AbstractConnect *c = connection())
        c->start();
}

void ChannelMapForm::onRecoveryClicked()
{
    if (AbstractConnect *c = connection())
        c->startRecovery();
}

void ChannelMapForm::onCurrentSpeakerChanged()
{
    Ui::ChannelMapForm &ui = d->ui;
    DspModel *dsp = model();
    if (d->speaker)
        disconnect(d->speaker, &SpeakerModel::muteChanged, this, &ChannelMapForm::onModelMuteChanged);
    d->speaker = dsp->currentSpeaker();
    SpeakerModel *speaker = d->speaker;

    int index = 0;
    if (!speaker) {
        ui.speakerNameLabel->setText(QString());
        for (QCheckBox *box : {ui.enabledBox, ui.enabledBox_2}) {
            box->setChecked(false);
            box->setEnabled(false);
        }
        setMuteRowEnabled(false);
    } else {
        connect(speaker, &SpeakerModel::muteChanged, this, &ChannelMapForm::onModelMuteChanged,
                Qt::UniqueConnection);
        ui.speakerNameLabel->setText(QString::fromStdString(speaker->name(false)));
        const DspModel::SpeakerType type = speaker->speakerType();
        const bool enabled = (dsp->enabledSpeakerBits() & DspModel::speakerBit(type)) != 0;
        for (QCheckBox *box : {ui.enabledBox, ui.enabledBox_2}) {
            box->setEnabled(true);
            box->setChecked(enabled);
        }
        const int channel = dsp->speakerChannel(type);
        if (channel < 0) {
            setMuteRowEnabled(enabled);
        } else {
            ui.muteLabel->setEnabled(true);
            ui.muteSwitch->setEnabled(true);
            ui.muteSwitch->setChecked(speaker->mute());
            index = channel + 1;
        }
    }
    {
        const QSignalBlocker blocker(ui.outputMapComboBox);
        ui.outputMapComboBox->setCurrentIndex(index);
    }
    updateInputRows();
    updateUpmixRow();
}

void ChannelMapForm::enabledCheckBoxClicked(bool checked)
{
    if (!d->speaker)
        return;
    const DspModel::SpeakerType type = d->speaker->speakerType();
    if (checked)
        model()->enableSpeaker(type);
    else
        model()->disableSpeaker(type);
    setMuteRowEnabled(checked);
}

void ChannelMapForm::setMuteRowEnabled(bool enabled)
{
    Ui::ChannelMapForm &ui = d->ui;
    ui.muteLabel->setEnabled(enabled);
    ui.muteSwitch->setEnabled(enabled);
    // Not blocked: a switch that goes off writes "unmuted" to the current
    // speaker, so a speaker taken out of use is left audible.
    if (enabled && d->speaker)
        ui.muteSwitch->setChecked(d->speaker->mute());
    else if (!enabled)
        ui.muteSwitch->setChecked(false);
}

void ChannelMapForm::onMuteSwitchChanged(Qt::CheckState state)
{
    if (SpeakerModel *speaker = model()->currentSpeaker())
        speaker->setMute(state == Qt::Checked);
}

void ChannelMapForm::onModelMuteChanged(bool mute)
{
    const QSignalBlocker blocker(d->ui.muteSwitch);
    d->ui.muteSwitch->setChecked(mute);
}

void ChannelMapForm::fillOutputMapCombo()
{
    QComboBox *box = d->ui.outputMapComboBox;
    const QSignalBlocker blocker(box);
    box->clear();
    box->addItem(QIcon(), tr("No Mapping"));
    if (AbstractConnect *c = connection()) {
        const auto outputs = c->outputChannels();
        const int n = namedLength(outputs);
        for (int k = 0; k < n; ++k) {
            box->addItem(QIcon(),
                         QStringLiteral("CH%1 [%2]")
                             .arg(k + 1)
                             .arg(QString::fromStdString(outputs[static_cast<size_t>(k)].name.toStdString())),
                         k);
        }
    }
    for (int i = 0; i < box->count(); ++i)
        box->setItemData(i, itemSizeHint, Qt::SizeHintRole);
}

int ChannelMapForm::stepTarget(int from, int to) const
{
    const QComboBox *box = d->ui.outputMapComboBox;
    const DspModel *dsp = model();
    const auto free = [&](int item) {
        bool ok = false;
        const int ch = box->itemData(item).toInt(&ok);
        return ok && dsp->channelSpeaker(ch) == DspModel::NoSpeaker;
    };
    if (to == from || free(to))
        return to;
    const int direction = to > from ? 1 : -1;
    for (int item = to + direction; item >= 0 && item < box->count(); item += direction) {
        if (free(item))
            return item;
    }
    for (int item = to - direction; item != from; item -= direction) {
        if (free(item))
            return item;
    }
    return from;
}

bool ChannelMapForm::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == d->outputList) {
        if (event->type() == QEvent::Show) {
            d->listClosing = false;
        } else if (event->type() == QEvent::Hide) {
            d->listClosing = true;
        }
    } else if (watched == d->ui.outputMapComboBox) {
        // Input on the box itself: the list closed without a choice.
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::InputMethod:
        case QEvent::MouseButtonPress:
            d->listClosing = false;
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ChannelMapForm::onSpeakerMapComboBoxChanged(int idx)
{
    const bool chosen = std::exchange(d->listClosing, false);
    if (!isConnected() || !d->speaker)
        return;
    Ui::ChannelMapForm &ui = d->ui;
    DspModel *dsp = model();
    const DspModel::SpeakerType type = d->speaker->speakerType();
    if (!chosen) {
        // Keys, the keyboard search and the wheel only step: they never take
        // another speaker's output nor unmap this one.
        const int channel = dsp->speakerChannel(type);
        const int from = channel < 0 ? 0 : ui.outputMapComboBox->findData(channel);
        if (from < 0) {
            onCurrentSpeakerChanged();
            return;
        }
        const int to = stepTarget(from, idx);
        if (to != idx) {
            const QSignalBlocker blocker(ui.outputMapComboBox);
            ui.outputMapComboBox->setCurrentIndex(to);
        }
        if (to == from)
            return;
        idx = to;
    }
    bool ok = false;
    const int ch = ui.outputMapComboBox->itemData(idx).toInt(&ok);
    if (!ok || ch < 0 || ch >= dsp->inputCount()) {
        // The speaker stays current, its settings reset: its row is turned
        // off without writing the reset mute back.
        dsp->unmapSpeaker(type, true);
        ui.muteLabel->setEnabled(false);
        ui.muteSwitch->setEnabled(false);
        const QSignalBlocker blocker(ui.muteSwitch);
        ui.muteSwitch->setChecked(false);
    } else if (type != DspModel::NoSpeaker) {
        // A step takes the speaker whole, its routing too; a choice from the
        // list follows the mapping's carry-over rule.
        const bool placed = chosen ? dsp->mapSpeaker(type, ch, true) : dsp->stepSpeaker(type, ch, true);
        if (!placed) {
            onCurrentSpeakerChanged();
            return;
        }
        ui.muteLabel->setEnabled(true);
        ui.muteSwitch->setEnabled(true);
        if (d->speaker)
            ui.muteSwitch->setChecked(d->speaker->mute());
    }
    updateInputRows();
    updateUpmixRow();
}

void ChannelMapForm::updateInputRows()
{
    Ui::ChannelMapForm &ui = d->ui;
    DspModel *dsp = model();
    bool ok = false;
    const int ch = d->outputChannelOfCombo(&ok);
    const SpeakerModel *speaker = dsp->currentSpeaker();
    AbstractConnect *c = connection();
    // Without known inputs (a device naming a vehicle its product does not
    // offer) there is no heading over an empty frame; the page says why.
    if (!c || !c->isConnected() || !ok || !speaker || namedLength(c->inputChannels()) == 0) {
        ui.inputMapLabel->hide();
        ui.inputMapRearFillEnabledMessage->hide();
        for (ShadowedCheckBox *box : std::as_const(d->inputCheckBoxes))
            box->hide();
        return;
    }
    const int cls = speaker->speakerClass();
    const int loc = speaker->speakerLocation();
    const auto inputs = c->inputChannels();
    const int n = namedLength(inputs);

    if (dsp->modelOption(DspModel::OptionRearFill) && (loc & rearFillLocations)) {
        ui.inputMapRearFillEnabledMessage->show();
        ui.inputMapLabel->show();
        for (ShadowedCheckBox *box : std::as_const(d->inputCheckBoxes))
            box->hide();
        return;
    }
    ui.inputMapRearFillEnabledMessage->hide();
    while (d->inputCheckBoxes.size() < n) {
        const int k = static_cast<int>(d->inputCheckBoxes.size());
        auto *box = new ShadowedCheckBox(this);
        d->inputCheckBoxes.append(box);
        d->inputConnections.append(QMetaObject::Connection());
        ui.inputGridLayout->addWidget(box, k / 2, k % 2);
    }
    ui.inputMapLabel->show();
    const uint64_t mask = dsp->inputMask(ch);

    for (int k = 0; k < d->inputCheckBoxes.size(); ++k) {
        ShadowedCheckBox *box = d->inputCheckBoxes[k];
        // The handler goes first, so showing the model's state writes nothing.
        disconnect(d->inputConnections[k]);
        const auto &entry = inputs[static_cast<size_t>(k)];
        if (k < n && (cls & entry.classMask) && (loc & entry.locationMask)) {
            box->setText(QString::fromStdString(entry.name.toStdString()));
            box->setEnabled(true);
            box->setChecked((mask >> k) & 1U);
            box->show();
        } else {
            box->hide();
        }
        // Queued: the handler reads the box once the click has settled.
        d->inputConnections[k] = connect(
            box, &QCheckBox::stateChanged, this, [this, k] { onInputCheckBoxToggled(k); },
            Qt::QueuedConnection);
    }
}

void ChannelMapForm::onInputCheckBoxToggled(int inputnum)
{
    onInputStateChanged(inputnum);
}

void ChannelMapForm::onInputStateChanged(int inputnum)
{
    if (inputnum < 0 || inputnum >= d->inputCheckBoxes.size() || !d->speaker)
        return;
    bool ok = false;
    const int ch = d->outputChannelOfCombo(&ok);
    const bool on = d->inputCheckBoxes[inputnum]->isChecked();
    if (!isConnected() || !ok || ch < 0 || ch >= DspModel::ChannelCount)
        return;
    DspModel *dsp = model();
    uint64_t mask = dsp->inputMask(ch);
    const uint64_t bit = uint64_t{1} << inputnum;
    mask = on ? (mask | bit) : (mask & ~bit);
    dsp->setInputMask(ch, mask, true);
}

void ChannelMapForm::updateUpmixRow()
{
    Ui::ChannelMapForm &ui = d->ui;
    DspModel *dsp = model();
    const DspModel::SpeakerType type = d->speaker ? d->speaker->speakerType() : DspModel::NoSpeaker;
    const int channel = dsp->speakerChannel(type);
    AbstractConnect *c = connection();
    const bool upmix =
        c && (c->productFlags() & upmixCapability) && type == DspModel::CenterMidrange && channel >= 0;
    ui.upmixAlgorithmComboBox->setVisible(upmix);
    ui.upmixAlgorithmLabel->setVisible(upmix);
    if (upmix) {
        const int algorithm = dsp->upmix(-1)->algorithm();
        setCurrentIndexSilently(ui.upmixAlgorithmComboBox, algorithm > 0 ? algorithm : 0);
    }
}

void ChannelMapForm::onUpmixAlgorithmComboBoxChanged(int idx)
{
    if (idx < 0)
        return;
    UpmixModel *upmix = model()->upmix(-1);
    upmix->setEnabled(idx != 0);
    upmix->setAlgorithm(static_cast<UpmixModel::UpmixAlgorithm>(idx));
}

/*
 * Lets the user pick a speaker by clicking its picture or pressing a shortcut, and keeps the
 * pictures in step with the model. Both inputs end in selectLabel, which moves the highlight and
 * then tells the model; changes made elsewhere arrive as model signals, several of which lead to
 * updateFromSettings. These paths share the map of labels, the selected label and the list of
 * shown types. While the widget is hidden, updateFromSettings only records the selected label, and
 * showEvent later repaints from the model.
 */
#include "scenes/speaker_selector.h"

#include "connect/abstract_connect.h"
#include "model/speaker_model.h"
#include "scenes/channel_lists.h"
#include "scenes/scene_connection.h"
#include "scenes/speaker_label.h"
#include "scenes/time_align_scene.h"
#include "ui_speaker_selector.h"

#include <QPointer>
#include <QShortcut>
#include <QSignalMapper>

#include <map>

using vndsp::connect::AbstractConnect;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// Above this many named outputs a product drives the headrest and headliner
// speakers.
constexpr int maxOutputsWithoutHeadrests = 12;

// Each shortcut selects the speaker on one output channel (zero-based id).
constexpr struct
{
    const char *keys;
    int id;
} shortcutTable[] = {
    {"Ctrl+1", 0}, {"Ctrl+2", 1}, {"Ctrl+3", 2}, {"Ctrl+4", 3}, {"Ctrl+5", 4},      {"Ctrl+6", 5},
    {"Ctrl+7", 6}, {"Ctrl+8", 7}, {"Ctrl+9", 8}, {"Ctrl+0", 9}, {"Ctrl+Alt+1", 10}, {"Ctrl+Alt+2", 11},
};

} // namespace

class SpeakerSelectorPrivate
{
public:
    Ui::SpeakerSelector ui;
    DspModel *dspModel = nullptr;
    TimeAlignGraphicsView *cabinView = nullptr;
    std::map<DspModel::SpeakerType, SpeakerLabel *> labels;
    // Types whose picture is shown. refreshLabel appends on every pass, so a type can be listed
    // more than once, which is why removals use removeAll.
    QList<DspModel::SpeakerType> shownTypes;
    QPointer<SpeakerModel> trackedSpeaker;
    QMetaObject::Connection trackedConnection;
    QPointer<SpeakerLabel> selectedLabel;
    bool pixmapsBuilt = false;
    int selectorMode = 0;

    bool isEnabled(DspModel::SpeakerType type) const
    {
        return type != DspModel::NoSpeaker && (dspModel->enabledSpeakers() & DspModel::speakerBit(type));
    }

    // Null for a type without a picture, NoSpeaker included, so callers must test the result.
    SpeakerLabel *labelOf(DspModel::SpeakerType type) const
    {
        const auto it = labels.find(type);
        return it == labels.end() ? nullptr : it->second;
    }

    // selectorMode must be set before this runs, since each label is handed the mode here. A type
    // without a speaker model gets no tooltip.
    void addSpeakerLabel(DspModel::SpeakerType type, SpeakerLabel *label, QLabel *channelLabel)
    {
        labels[type] = label;
        if (const SpeakerModel *speaker = dspModel->speaker(type, -1))
            label->setToolTip(QString::fromStdString(speaker->name()));
        label->setSelectorMode(selectorMode);
        label->setChannelLabel(channelLabel);
        keepChannelColours(channelLabel);
    }

    // The application's label colour would win over the form's palette: the
    // label's own sheet keeps the form's red, and its grey when disabled.
    static void keepChannelColours(QLabel *channelLabel)
    {
        const QPalette &palette = channelLabel->palette();
        // QColor::name gives #rrggbb text, so a pure red makes the first rule "color: #ff0000".
        // Both colours are read before the sheet is applied, because a sheet can change the
        // palette.
        channelLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; } QLabel:disabled { color: %2; }")
                                        .arg(palette.color(QPalette::Active, QPalette::WindowText).name(),
                                             palette.color(QPalette::Disabled, QPalette::WindowText).name()));
    }

    void hideLabel(SpeakerLabel *label, DspModel::SpeakerType type)
    {
        label->setShown(false);
        shownTypes.removeAll(type);
    }

    // Decides one picture from the mode, whether its speaker is enabled and whether it is
    // selected. In mode 0 a disabled speaker is hidden even when selected; in mode 2 it goes
    // through hideLabel and, if selected, is highlighted afterwards.
    void refreshLabel(SpeakerLabel *label, DspModel::SpeakerType type)
    {
        const bool enabled = isEnabled(type);
        if ((selectorMode == 0 || selectorMode == 1) && !enabled) {
            label->setShown(false);
            shownTypes.removeAll(type);
            return;
        }
        if (enabled) {
            if (label == selectedLabel) {
                if (!label->isShown())
                    label->setShown(true);
                label->setSelected(true);
            } else {
                label->setShown(true);
            }
            shownTypes.append(type);
        } else {
            // Here a speaker that is not enabled may stay highlighted.
            hideLabel(label, type);
            if (label == selectedLabel)
                label->setSelected(true);
        }
    }

    void refreshLabel(SpeakerLabel *label) { refreshLabel(label, typeOf(label)); }

    DspModel::SpeakerType typeOf(const SpeakerLabel *label) const
    {
        for (const auto &[type, bound] : labels) {
            if (bound == label)
                return type;
        }
        return DspModel::NoSpeaker;
    }

    // selectedLabel moves before the old label is refreshed, so that refreshLabel treats the old
    // one as no longer selected. The model is told last: if its change signal comes back here,
    // updateFromSettings finds the label already selected.
    void selectLabel(SpeakerLabel *label)
    {
        SpeakerLabel *old = selectedLabel;
        selectedLabel = label;
        if (old)
            refreshLabel(old);
        refreshLabel(label);
        dspModel->setCurrentSpeakerType(typeOf(label));
    }

    QList<QWidget *> overheadPictures() const
    {
        return {ui.headrestlefttweet, ui.headrestrighttweet, ui.headlinerlefttweet, ui.headlinerrighttweet};
    }
};

SpeakerSelector::SpeakerSelector(int mode, QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<SpeakerSelectorPrivate>())
{
    d->dspModel = DspModel::instance();
    Ui::SpeakerSelector &ui = d->ui;
    ui.setupUi(this);
    d->selectorMode = mode;
    // One loaded picture for every label of every selector, in place of a
    // load per label.
    const QPixmap speaker = SpeakerLabel::speakerPicture();
    for (SpeakerLabel *label : findChildren<SpeakerLabel *>())
        label->setPixmap(speaker);

    const struct
    {
        DspModel::SpeakerType type;
        SpeakerLabel *label;
        QLabel *channel;
    } bindings[] = {
        {DspModel::FrontRightTweeter, ui.frontrighttweeter, ui.frontrighttweeter_channel},
        {DspModel::FrontRightMidrange, ui.frontrightmid, ui.frontrightmid_channel},
        {DspModel::RearRightWoofer, ui.rearrightwoofer, ui.rearrightwoofer_channel},
        {DspModel::RearRightMidrange, ui.rearrightmid, ui.rearrightmid_channel},
        {DspModel::RearRightTweeter, ui.rearrighttweeter, ui.rearrighttweeter_channel},
        {DspModel::FrontLeftTweeter, ui.frontlefttweeter, ui.frontlefttweeter_channel},
        {DspModel::FrontLeftMidrange, ui.frontleftmid, ui.frontleftmid_channel},
        {DspModel::FrontLeftWoofer, ui.frontleftwoofer, ui.frontleftwoofer_channel},
        {DspModel::RearLeftMidrange, ui.rearleftmid, ui.rearleftmid_channel},
        {DspModel::RearLeftTweeter, ui.rearlefttweeter, ui.rearlefttweeter_channel},
        {DspModel::RearLeftWoofer, ui.rearleftwoofer, ui.rearleftwoofer_channel},
        {DspModel::LeftSubWoofer, ui.leftsubwoofer, ui.leftsubwoofer_channel},
        {DspModel::FrontRightWoofer, ui.frontrightwoofer, ui.frontrightwoofer_channel},
        {DspModel::RightSubWoofer, ui.rightsubwoofer, ui.rightsubwoofer_channel},
        {DspModel::CenterMidrange, ui.centermid, ui.centermid_channel},
        {DspModel::CenterTweeter, ui.centertweet, ui.centertweet_channel},
        {DspModel::HeadrestLeftTweeter, ui.headrestlefttweet, ui.headrestlefttweet_channel},
        {DspModel::HeadrestRightTweeter, ui.headrestrighttweet, ui.headrestrighttweet_channel},
    };
    for (const auto &binding : bindings)
        d->addSpeakerLabel(binding.type, binding.label, binding.channel);

    // Hidden explicitly, because Qt shows children along with their parent unless they were hidden
    // by hand. onConnected shows these four again for a product with enough outputs.
    for (QWidget *widget : d->overheadPictures())
        widget->hide();
    for (QWidget *widget : {ui.headrestlefttweet_channel, ui.headrestrighttweet_channel,
                            ui.headlinerlefttweet_channel, ui.headlinerrighttweet_channel})
        widget->hide();

    for (const auto &[type, label] : d->labels)
        connect(label, &ClickableLabel::clicked, this, &SpeakerSelector::onSpeakerClicked);

    // Turns the argument-free activated signals into one slot call with a channel id: Ctrl+0 maps
    // to id 9, the tenth output. Mapper and shortcuts are children of the selector and go with it.
    auto *mapper = new QSignalMapper(this);
    for (const auto &entry : shortcutTable) {
        auto *shortcut = new QShortcut(QKeySequence(QString::fromLatin1(entry.keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, mapper, qOverload<>(&QSignalMapper::map));
        mapper->setMapping(shortcut, entry.id);
    }
    connect(mapper, &QSignalMapper::mappedInt, this, &SpeakerSelector::onSpeakerShortcut);

    DspModel *model = d->dspModel;
    connect(model, &DspModel::loaded, this, &SpeakerSelector::reset);
    connect(model, &DspModel::currentSpeakerChanged, this, &SpeakerSelector::onCurrentSpeakerChanged);
    if (AbstractConnect *connection = sceneConnection())
        connect(connection, &AbstractConnect::connected, this, &SpeakerSelector::onConnected);
    connect(model, &DspModel::speakerDisabled, this, &SpeakerSelector::updateFromSettings);
    connect(model, &DspModel::speakerEnabled, this, &SpeakerSelector::updateFromSettings);
    connect(model, &DspModel::speakerMappingChanged, this, &SpeakerSelector::onSpeakerMappingChanged);
    connect(model, &DspModel::profileChanged, this, &SpeakerSelector::onProfileChanged);

    // The widget is not visible yet, so this settles the current speaker and the selected label
    // without repainting. It comes before the cabin view, whose constructor reads the current
    // speaker from the model.
    loadFromSettings();

    auto *scene = new TimeAlignScene(true, true, this);
    // Made where its layout puts it, so that it is not styled once here and
    // again when the layout moves it. Never hidden, it shows with the
    // selector; showing it now would only style it before its time.
    d->cabinView = new TimeAlignGraphicsView(scene, ui.verticalLayoutWidget);
    ui.verticalLayout->insertWidget(0, d->cabinView, 1);
}

SpeakerSelector::~SpeakerSelector() = default;

void SpeakerSelector::reset()
{
    // Iterates over a copy, because hideLabel removes entries from shownTypes inside the loop.
    const QList<DspModel::SpeakerType> shown = d->shownTypes;
    for (DspModel::SpeakerType type : shown) {
        if (SpeakerLabel *label = d->labelOf(type))
            d->hideLabel(label, type);
    }
    updateFromSettings();
}

void SpeakerSelector::loadFromSettings()
{
    if (!d->isEnabled(d->dspModel->currentSpeakerType()))
        d->dspModel->selectCurrentSpeaker();
    // Called directly, so the tracked speaker is right even when the model had no change to
    // announce.
    onCurrentSpeakerChanged();
    updateFromSettings();
}

// Finds the label through sender(), so it works only when run by a signal; called directly, the
// cast yields null and nothing is selected.
void SpeakerSelector::onSpeakerClicked()
{
    if (auto *label = qobject_cast<SpeakerLabel *>(sender()))
        d->selectLabel(label);
}

void SpeakerSelector::onSpeakerShortcut(int spkrid)
{
    // Looked up at each key press, so the shortcuts follow the current mapping of speakers to
    // outputs.
    const DspModel::SpeakerType type = d->dspModel->channelSpeaker(spkrid);
    if (type == DspModel::NoSpeaker)
        return;
    if (SpeakerLabel *label = d->labelOf(type))
        d->selectLabel(label);
}

void SpeakerSelector::updateFromSettings()
{
    SpeakerLabel *label = d->labelOf(d->dspModel->currentSpeakerType());
    if (!isVisible()) {
        // Repainting waits for the next show.
        if (label && label != d->selectedLabel)
            d->selectedLabel = label;
        return;
    }
    if (label) {
        if (label != d->selectedLabel) {
            d->selectedLabel = label;
            d->refreshLabel(label);
        }
    } else {
        // Reached for NoSpeaker or a type without a picture: with no selected label, the loop
        // below highlights nothing.
        d->selectedLabel = nullptr;
    }
    // Takes in the previously selected picture too, which is now refreshed as an ordinary one
    // because selectedLabel has already moved on.
    for (const auto &[type, bound] : d->labels)
        d->refreshLabel(bound, type);
}

void SpeakerSelector::onConnected(bool connected)
{
    AbstractConnect *connection = sceneConnection();
    const int named = connection ? namedLength(connection->outputChannels()) : 0;
    // Strictly greater: 12 named outputs leave the overhead pictures hidden, 13 show them. Losing
    // the connection hides them whatever the count.
    const bool overhead = connected && named > maxOutputsWithoutHeadrests;
    for (QWidget *picture : d->overheadPictures())
        picture->setVisible(overhead);
    reset();
    loadFromSettings();
}

// Runs both from the model's signal and from loadFromSettings, so it must bear repeats: the link
// moves only when the speaker differs. On the first run trackedConnection is empty, and
// disconnecting an empty handle does nothing.
void SpeakerSelector::onCurrentSpeakerChanged()
{
    SpeakerModel *speaker = d->dspModel->currentSpeaker();
    if (speaker != d->trackedSpeaker) {
        // Only this selector's own connection goes: other views follow the
        // same speaker's link.
        disconnect(d->trackedConnection);
        d->trackedSpeaker = speaker;
        if (speaker)
            d->trackedConnection =
                connect(speaker, &SpeakerModel::xOverLinkChanged, this, &SpeakerSelector::onXOverLinkChanged);
    }
    updateFromSettings();
}

void SpeakerSelector::onSpeakerMappingChanged(DspModel::SpeakerType type)
{
    // One change can take other speakers' outputs too (a speaker displaced
    // from the output another took), and a speaker a tune left enabled stays
    // shown without one: every number is written again.
    for (const auto &[bound, other] : d->labels)
        other->updateChannelLabel();
    SpeakerLabel *label = d->labelOf(type);
    // Past this point only the selected picture changes. The others wait for updateFromSettings,
    // which speakerEnabled and speakerDisabled trigger.
    if (!label || label != d->selectedLabel)
        return;
    if (d->isEnabled(type)) {
        label->setSelected(false);
        label->updateChannelLabel();
    } else {
        label->setShown(false);
        d->shownTypes.removeAll(type);
    }
}

void SpeakerSelector::onSpeakerAncMappingChanged(DspModel::SpeakerType) {}

void SpeakerSelector::onXOverLinkChanged(SpeakerModel *) {}

void SpeakerSelector::onProfileChanged(int) {}

// Qt sets the visible state before it delivers this event, so the updateFromSettings inside
// loadFromSettings gets past its isVisible test. The pictures are built first, so that the first
// repaint already has them.
void SpeakerSelector::showEvent(QShowEvent *)
{
    if (!d->pixmapsBuilt) {
        d->pixmapsBuilt = true;
        for (const auto &[type, label] : d->labels)
            label->updatePixmaps(type);
    }
    loadFromSettings();
}

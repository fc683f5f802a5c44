/*
 * Fills a form with a heading row, a blank row and one LimiterWidget per enabled speaker, sorted
 * by output channel. Signals that change the set or order of speakers lead to rebuildChannelRows,
 * which drops the rows and makes new ones, so a row pointer must not be kept across them. Enabling
 * or disabling a speaker only switches the controls of a row that already exists.
 */
#include "screens/limiter_screen.h"

#include "screens/limiter_widget.h"
#include "ui_limiter_screen.h"

#include "connect/abstract_connect.h"
#include "model/speaker_model.h"
#include "scenes/scene_connection.h"

#include <QLabel>
#include <QMap>
#include <QPalette>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

// The range every row offers, in dBFS.
constexpr int minLimitDbfs = -36;
constexpr int maxLimitDbfs = 0;

// The non-breaking spaces place "RTA" above the rows' check boxes.
constexpr int rtaHeaderSpaces = 169;

} // namespace

class LimiterScreenPrivate : public QObject
{
public:
    explicit LimiterScreenPrivate(LimiterScreen *q)
        : q(q)
    {}

    void rebuildChannelRows();
    void clearChannelRows();
    void setSpeakerRowEnabled(DspModel::SpeakerType type, bool enabled);

    LimiterScreen *q;
    Ui::LimiterScreen ui;
    QMap<LimiterWidget *, int> keyOfRow;
    // Ascending keys are the row order.
    QMap<int, LimiterWidget *> rowOfKey;
};

LimiterScreen::LimiterScreen()
    : AbstractScreen(nullptr)
    , d(new LimiterScreenPrivate(this))
{
    d->ui.setupUi(this);
    d->ui.leftLine->show();

    // Alpha 0 in all three colour groups lets the page show through behind the text, whether the
    // box is active, inactive or disabled.
    QPalette palette = d->ui.textEdit->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setBrush(group, QPalette::Base, QBrush(QColor(0, 0, 0, 0)));
    d->ui.textEdit->setPalette(palette);

    DspModel *model = DspModel::instance();
    if (vndsp::connect::AbstractConnect *connection = sceneConnection())
        connect(connection, &vndsp::connect::AbstractConnect::connected, this,
                &LimiterScreen::onDspConnected);
    connect(model, &DspModel::speakerMappingChanged, this, &LimiterScreen::onSpeakerMappingChanged);
    connect(model, &DspModel::speakerDisabled, this, &LimiterScreen::onSpeakerDisabled);
    connect(model, &DspModel::speakerEnabled, this, &LimiterScreen::onSpeakerEnabled);
    connect(model, &DspModel::profileChanged, this, &LimiterScreen::onModelReloaded);
    connect(model, &DspModel::loaded, this, &LimiterScreen::onModelReloaded);

    // Gives the page its rows without waiting for a signal. It needs setupUi to have run, since
    // the form layout comes from there.
    d->rebuildChannelRows();
}

LimiterScreen::~LimiterScreen()
{
    // Has to come before d is deleted, as it works on d's layout and maps. The widgets it hands to
    // deleteLater are still children of the page and go with it.
    d->clearChannelRows();
    delete d;
}

void LimiterScreen::onDspConnected(bool)
{
    d->rebuildChannelRows();
}

void LimiterScreen::showEvent(QShowEvent *) {}

void LimiterScreen::onSpeakerMappingChanged()
{
    // A tune being read maps its speakers one by one; loaded, which follows
    // every read, builds the rows once.
    if (!DspModel::instance()->isLoading())
        d->rebuildChannelRows();
}

void LimiterScreen::onSpeakerDisabled(DspModel::SpeakerType type)
{
    d->setSpeakerRowEnabled(type, false);
}

void LimiterScreen::onSpeakerEnabled(DspModel::SpeakerType type)
{
    d->setSpeakerRowEnabled(type, true);
}

void LimiterScreen::onModelReloaded()
{
    d->rebuildChannelRows();
}

void LimiterScreenPrivate::clearChannelRows()
{
    // Whole rows: taking single items would leave empty rows behind.
    QFormLayout *layout = ui.limiterFormLayout;
    while (layout->rowCount() > 0) {
        const QFormLayout::TakeRowResult row = layout->takeRow(0);
        for (QLayoutItem *item : {row.labelItem, row.fieldItem}) {
            if (!item)
                continue;
            // A layout item does not own its widget, so both are disposed of, and the widget is
            // fetched before its item is deleted. deleteLater keeps the widget alive until control
            // is back in the event loop, so code of its own that is still running can finish.
            if (QWidget *widget = item->widget())
                widget->deleteLater();
            delete item;
        }
    }
    keyOfRow.clear();
    rowOfKey.clear();
}

void LimiterScreenPrivate::rebuildChannelRows()
{
    clearChannelRows();
    DspModel *model = DspModel::instance();
    const std::vector<SpeakerModel *> speakers = model->enabledSpeakerModels(-1);

    QString rightHeader = QStringLiteral("<b>") + LimiterScreen::tr("Limit") + QStringLiteral("</b>");
    for (int i = 0; i < rtaHeaderSpaces; ++i)
        rightHeader += QStringLiteral("&nbsp;");
    rightHeader += QStringLiteral("<b>") + LimiterScreen::tr("RTA") + QStringLiteral("</b>");
    auto *channelHeader =
        new QLabel(QStringLiteral("<b>") + LimiterScreen::tr("Channel") + QStringLiteral("</b>"), q);
    channelHeader->setTextFormat(Qt::RichText);
    auto *limitHeader = new QLabel(rightHeader, q);
    limitHeader->setTextFormat(Qt::RichText);
    ui.limiterFormLayout->addRow(channelHeader, limitHeader);
    ui.limiterFormLayout->addRow(new QLabel(q), new QLabel(q));

    // Two passes: this one makes the rows and files them by key, the next adds them to the form in
    // the map's ascending order. Speakers arriving with channels 3 and 0 get keys 5 and 2, so
    // channel 0 is listed first.
    for (SpeakerModel *speaker : speakers) {
        const int channel = model->speakerChannel(speaker->speakerType());
        auto *row = new LimiterWidget(speaker, minLimitDbfs, maxLimitDbfs, q);
        // Without a channel (-1) the key is 1: listed first.
        const int key = channel + 2;
        keyOfRow.insert(row, key);
        rowOfKey.insert(key, row);
    }

    for (LimiterWidget *row : std::as_const(rowOfKey)) {
        if (!row || !row->speaker())
            continue;
        SpeakerModel *speaker = row->speaker();
        const int channel = model->speakerChannel(speaker->speakerType());
        // The model counts channels from 0, the page from 1: channel 0 reads "1: name", and a
        // speaker without a channel "0: name".
        auto *label = new QLabel(
            QStringLiteral("%1: %2").arg(channel + 1).arg(QString::fromStdString(speaker->name())), q);
        ui.limiterFormLayout->addRow(label, row);
    }
}

void LimiterScreenPrivate::setSpeakerRowEnabled(DspModel::SpeakerType type, bool enabled)
{
    SpeakerModel *speaker = DspModel::instance()->speaker(type, -1);
    if (!speaker)
        return;
    // Rows are matched by speaker object, not by channel number. A speaker that has no row changes
    // nothing here.
    for (LimiterWidget *row : std::as_const(rowOfKey))
        if (row && row->speaker() == speaker)
            row->setControlsEnabled(enabled);
}

#include "screens/time_align_screen.h"

#include "ui_time_align_screen.h"

#include "connect/abstract_connect.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "scenes/scene_connection.h"
#include "scenes/time_align_widget.h"
#include "settings/app_settings.h"

#include <QDoubleSpinBox>
#include <QMap>
#include <QPointer>
#include <QSignalBlocker>

using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;
using vndsp::model::TimeAlignModel;

namespace {

// Widget modes of the rows: distance editable, or the delay edited by hand.
constexpr int DistanceMode = 2;
constexpr int DelayMode = 4;

const char *const ChannelHeader = "<b>Channel</b>";
// The spaces put the two captions over the two boxes of a row.
const char *const DistanceHeader =
    "<b>Distance</b>&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;"
    "&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;<b>Calc. Delay</b>";

} // namespace

class TimeAlignScreenPrivate : public QObject
{
public:
    explicit TimeAlignScreenPrivate(TimeAlignScreen *q)
        : q(q)
    {}

    void rebuildChannelRows();
    void clearChannelRows();
    void updateMetricSwitch();
    void onEditSwitch(Qt::CheckState state);
    void onMetricSwitch(Qt::CheckState state);
    QLabel *richLabel(const QString &text);

    TimeAlignScreen *const q;
    // Row key: the speaker's output channel + 2 (1 for an unmapped speaker).
    QMap<TimeAlignWidget *, int> rowsByWidget;
    QMap<int, TimeAlignWidget *> widgetsByRow;
    // The profile's time alignment the rows were built under: their units
    // follow it.
    QPointer<TimeAlignModel> builtFor;
};

QLabel *TimeAlignScreenPrivate::richLabel(const QString &text)
{
    auto *label = new QLabel(text, q);
    label->setTextFormat(Qt::RichText);
    return label;
}

void TimeAlignScreenPrivate::clearChannelRows()
{
    // Whole rows are taken out: items taken one by one would leave empty
    // rows behind, and the next rows would follow them.
    QFormLayout *form = q->ui->timeAlignFormLayout;
    while (form->rowCount() > 0) {
        const QFormLayout::TakeRowResult row = form->takeRow(0);
        for (QLayoutItem *item : {row.labelItem, row.fieldItem}) {
            if (!item)
                continue;
            if (QWidget *widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
    }
    rowsByWidget.clear();
    widgetsByRow.clear();
}

void TimeAlignScreenPrivate::rebuildChannelRows()
{
    DspModel *model = DspModel::instance();
    const std::vector<SpeakerModel *> speakers = model->enabledSpeakerModels(-1);

    // The same speakers on the same rows (a tune read again, a preset of the
    // same layout): the rows stay and show the new values. Building them
    // anew costs a page of widgets per open.
    QMap<int, SpeakerModel *> wanted;
    for (SpeakerModel *speaker : speakers)
        wanted[model->speakerChannel(speaker->speakerType()) + 2] = speaker;
    TimeAlignModel *timeAlign = model->timeAlign(-1);
    bool same = !widgetsByRow.isEmpty() && builtFor == timeAlign && wanted.size() == widgetsByRow.size();
    for (auto it = wanted.cbegin(); same && it != wanted.cend(); ++it) {
        const TimeAlignWidget *widget = widgetsByRow.value(it.key());
        same = widget && widget->speaker() == it.value();
    }
    if (same) {
        for (TimeAlignWidget *widget : std::as_const(widgetsByRow))
            widget->reload();
        return;
    }

    clearChannelRows();
    builtFor = timeAlign;

    QFormLayout *form = q->ui->timeAlignFormLayout;
    form->addRow(richLabel(QString::fromLatin1(ChannelHeader)),
                 richLabel(QString::fromLatin1(DistanceHeader)));
    form->addRow(new QLabel(q), new QLabel(q));

    // New rows follow the edit switch: rows in distance mode under a switch
    // that is on would lock the delays while calculating stays disabled.
    const int mode = q->ui->editTimeDelaySwitch->isChecked() ? DelayMode : DistanceMode;
    for (SpeakerModel *speaker : speakers) {
        const int key = model->speakerChannel(speaker->speakerType()) + 2;
        auto *widget = new TimeAlignWidget(speaker, mode, q);
        // Two speakers on one key: the later one gets the row; the earlier
        // widget would otherwise sit unplaced on the page.
        if (TimeAlignWidget *earlier = widgetsByRow.value(key)) {
            rowsByWidget.remove(earlier);
            delete earlier;
        }
        rowsByWidget[widget] = key;
        widgetsByRow[key] = widget;
    }

    TimeAlignWidget *previous = nullptr;
    for (auto it = widgetsByRow.cbegin(); it != widgetsByRow.cend(); ++it) {
        TimeAlignWidget *widget = it.value();
        if (!widget->speaker())
            continue;
        const QString text =
            QStringLiteral("%1: %2").arg(it.key() - 1).arg(QString::fromStdString(widget->speaker()->name()));
        form->addRow(new QLabel(text, q), widget);
        if (previous) {
            // Tab walks down each column of boxes.
            QWidget::setTabOrder(previous->firstTabSpinBox(), widget->firstTabSpinBox());
            QWidget::setTabOrder(previous->secondTabSpinBox(), widget->secondTabSpinBox());
        }
        previous = widget;
    }
}

void TimeAlignScreenPrivate::updateMetricSwitch()
{
    // Blocked: showing a preset's unit is no choice of the user's, and writes
    // neither the preset nor the setting.
    const TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(-1);
    const QSignalBlocker blocker(q->ui->metricSwitch);
    q->ui->metricSwitch->setChecked(timeAlign->distanceMeasurementSystem() == TimeAlignModel::Metric);
}

void TimeAlignScreenPrivate::onEditSwitch(Qt::CheckState state)
{
    const bool on = state == Qt::Checked;
    for (TimeAlignWidget *widget : std::as_const(widgetsByRow))
        widget->setMode(on ? DelayMode : DistanceMode);
    q->ui->metricSwitch->setEnabled(!on);
    q->ui->metricSwitchLabel->setEnabled(!on);
    q->ui->calculateTimeDelaysBtn->setEnabled(!on);
}

void TimeAlignScreenPrivate::onMetricSwitch(Qt::CheckState state)
{
    const bool on = state == Qt::Checked;
    DspModel::instance()->timeAlign(-1)->setDistanceMeasurementSystem(on ? TimeAlignModel::Metric
                                                                         : TimeAlignModel::Imperial);
    AppSettings::instance()->setTimeAlignUnits(on);
}

TimeAlignScreen::TimeAlignScreen(QWidget *parent)
    : AbstractScreen(parent)
    , ui(new Ui_TimeAlignScreen)
    , d(new TimeAlignScreenPrivate(this))
{
    ui->setupUi(this);
    ui->leftLine->show();
    QPalette palette = ui->textEdit->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, QColor(0, 0, 0, 0));
    ui->textEdit->setPalette(palette);

    connect(sceneConnection(), &vndsp::connect::AbstractConnect::connected, this,
            &TimeAlignScreen::onDspConnected);
    DspModel *model = DspModel::instance();
    // A tune being read enables and maps its speakers one by one; the rows
    // are built once, when it has been read (loaded follows every read).
    const auto rebuild = [this] {
        if (!DspModel::instance()->isLoading())
            d->rebuildChannelRows();
    };
    connect(model, &DspModel::speakerMappingChanged, this, rebuild);
    connect(model, &DspModel::speakerDisabled, this, rebuild);
    connect(model, &DspModel::speakerEnabled, this, rebuild);
    connect(model, &DspModel::profileChanged, this, rebuild);
    connect(model, &DspModel::loaded, this, [this] { d->rebuildChannelRows(); });
    // The switch shows the current preset's unit, whatever changed it.
    connect(model, &DspModel::profileChanged, this, [this] { d->updateMetricSwitch(); });
    connect(model, &DspModel::loaded, this, [this] { d->updateMetricSwitch(); });
    for (int profile = 0; profile < DspModel::ProfileCount; ++profile)
        connect(model->timeAlign(profile), &TimeAlignModel::distanceMeasurementSystemChanged, this,
                [this] { d->updateMetricSwitch(); });
    connect(ui->calculateTimeDelaysBtn, &QPushButton::clicked, this,
            [] { DspModel::instance()->timeAlign(-1)->updateDelays(); });
    // A reset starts the preset over in the unit the user chose last.
    connect(ui->resetBtn, &QPushButton::clicked, this, [] {
        TimeAlignModel *timeAlign = DspModel::instance()->timeAlign(-1);
        timeAlign->setDistanceMeasurementSystem(TimeAlignModel::defaultSystem());
        timeAlign->reset(true);
    });
    connect(ui->editTimeDelaySwitch, &QSwitch::checkStateChanged, this,
            [this](Qt::CheckState state) { d->onEditSwitch(state); });
    connect(ui->metricSwitch, &QSwitch::checkStateChanged, this,
            [this](Qt::CheckState state) { d->onMetricSwitch(state); });

    d->rebuildChannelRows();
    d->updateMetricSwitch();
}

TimeAlignScreen::~TimeAlignScreen()
{
    d->clearChannelRows();
    delete d;
    delete ui;
}

void TimeAlignScreen::onDspConnected(bool connected)
{
    if (!connected)
        return;
    d->rebuildChannelRows();
    d->updateMetricSwitch();
}

void TimeAlignScreen::showEvent(QShowEvent *) {}

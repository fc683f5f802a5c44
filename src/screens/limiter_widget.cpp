#include "screens/limiter_widget.h"
#include "screens/limiter_widget_p.h"

#include "connect/connect_timings.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "protocol/vnp_engine.h"
#include "scenes/scene_connection.h"

#include <QSignalBlocker>

#include <algorithm>
#include <bit>
#include <cmath>

using vndsp::connect::AbstractVnpConnect;
using vndsp::model::DspModel;
using vndsp::model::SpeakerModel;

namespace {

constexpr int rtaIntervalMs = 300;

AbstractVnpConnect *vnpConnection()
{
    return qobject_cast<AbstractVnpConnect *>(sceneConnection());
}

} // namespace

LimiterWidgetPrivate::LimiterWidgetPrivate(LimiterWidget *q)
    : q(q)
    , timer(std::make_unique<QTimer>())
{
    // A named child of the row, so that its passes can be watched from
    // outside; this part still owns it and deletes it before the row's
    // children go.
    timer->setObjectName(QStringLiteral("levelTimer"));
    timer->setParent(q);
}

LimiterWidget::LimiterWidget(SpeakerModel *speaker, int minDbfs, int maxDbfs, QWidget *parent)
    : QWidget(parent)
    , d(new LimiterWidgetPrivate(this))
{
    d->minDbfs = minDbfs;
    d->maxDbfs = maxDbfs;
    d->ui.setupUi(this);

    SignalBar *bar = d->ui.signalDbfsBar;
    bar->setValue(minDbfs * 10);
    bar->setMinimum(minDbfs * 10);
    bar->setMaximum(maxDbfs * 10);
    bar->setValueOffset(0);
    bar->setBarColor(QColor(QStringLiteral("#D12323")));
    bar->setBorderColor(QColor(QStringLiteral("#303030")));
    d->ui.limiterDbfsSlider->setRange(minDbfs * 10, maxDbfs * 10);
    d->ui.limiterDbfsDoubleSpinBox->setTypingRange(minDbfs, maxDbfs);
    d->ui.checkBox->setChecked(false);

    DspModel *model = DspModel::instance();
    d->speaker = speaker ? speaker : model->currentSpeaker();
    if (d->speaker)
        d->channel = model->speakerChannel(d->speaker->speakerType());
    if (d->speaker)
        setLimitDbfs(d->speaker->limitDbfs());

    if (d->speaker) {
        connect(d->speaker, &SpeakerModel::directPassThroughChanged, d,
                &LimiterWidgetPrivate::onDirectPassThroughChanged, Qt::UniqueConnection);
        // A limit set elsewhere (a script) is shown as held.
        connect(d->speaker, &SpeakerModel::limitDbfsChanged, this, &LimiterWidget::setLimitDbfs);
    }
    if (AbstractVnpConnect *connection = vnpConnection())
        connect(connection, &AbstractVnpConnect::dspTestComplete, this,
                [this](DspTestCommand cmd, UINT64 chan, const QByteArray &results) {
                    d->onDspTestComplete(cmd, chan, results);
                });
    connect(d->ui.limiterDbfsDoubleSpinBox, &EditableDoubleSpinBox::valueChangedAndEditingDone, this,
            [this](double value) { d->onSpinBoxChanged(value); });
    connect(d->ui.limiterDbfsSlider, &QSlider::valueChanged, this,
            [this](int tenths) { d->onSliderChanged(tenths); });
    connect(
        d->timer.get(), &QTimer::timeout, d->timer.get(), [this] { d->onLevelTimer(); },
        Qt::DirectConnection);
    connect(d->ui.checkBox, &QCheckBox::stateChanged, this,
            [this](int state) { d->onLevelTestToggled(state); });

    if (d->speaker)
        setLimitDbfs(d->speaker->limitDbfs());
}

LimiterWidget::~LimiterWidget()
{
    delete d;
}

SpeakerModel *LimiterWidget::speaker() const
{
    return d->speaker;
}

void LimiterWidget::setControlsEnabled(bool enabled)
{
    d->ui.limiterDbfsSlider->setEnabled(enabled);
    d->ui.checkBox->setEnabled(enabled);
    d->ui.signalDbfsBar->setEnabled(enabled);
    d->ui.limiterDbfsDoubleSpinBox->setEnabled(enabled);
}

// The box shows the limit held, beyond its typing range too (a tune's or a
// device's -60 dBFS); the slider can only stand at its end.
void LimiterWidget::setLimitDbfs(double dbfs)
{
    d->ui.limiterDbfsDoubleSpinBox->showHeld(dbfs);
    const QSignalBlocker blocker(d->ui.limiterDbfsSlider);
    const double shown = std::clamp(dbfs, double(d->minDbfs), double(d->maxDbfs));
    d->ui.limiterDbfsSlider->setValue(static_cast<int>(std::lround(shown * 10)));
}

void LimiterWidgetPrivate::onSpinBoxChanged(double typed)
{
    // A number typed within the range the box widened to show a held limit
    // is taken within the typing range.
    const double value = ui.limiterDbfsDoubleSpinBox->typed(typed);
    ui.limiterDbfsDoubleSpinBox->showHeld(value);
    {
        const QSignalBlocker blocker(ui.limiterDbfsSlider);
        ui.limiterDbfsSlider->setValue(static_cast<int>(value * 10));
    }
    if (speaker)
        speaker->setLimitDbfs(value);
    emit q->limitDbfsChanged(value);
}

void LimiterWidgetPrivate::onSliderChanged(int tenths)
{
    const double value = tenths / 10.0;
    ui.limiterDbfsDoubleSpinBox->showHeld(value);
    if (speaker)
        speaker->setLimitDbfs(value);
    emit q->limitDbfsChanged(value);
}

void LimiterWidgetPrivate::onDirectPassThroughChanged(bool on)
{
    ui.signalDbfsBar->setEnabled(!on);
    ui.limiterDbfsSlider->setEnabled(!on);
    ui.limiterDbfsDoubleSpinBox->setEnabled(!on);
}

void LimiterWidgetPrivate::onLevelTestToggled(int state)
{
    if (state == Qt::Unchecked)
        ui.signalDbfsBar->animateTo(minDbfs * 10);
    const bool running = state != Qt::Unchecked;
    if (running == rtaRunning)
        return;
    rtaRunning = running;
    if (running)
        timer->start(rtaIntervalMs);
    else
        timer->stop();
}

std::optional<LimiterWidgetPrivate::LevelRequest> LimiterWidgetPrivate::levelRequest() const
{
    // The device reads the argument as a channel mask: one byte with
    // command 7, two with command 8, which only newer models understand.
    if (channel < 0)
        return std::nullopt;
    if (channel < 8)
        return LevelRequest{DspTestOutputMonitor, UINT64{1} << channel};
    if (channel < 16 && DspModel::instance()->version() >= DspTestWideMaskVersion)
        return LevelRequest{DspTestOutputMonitorWide, UINT64{1} << channel};
    return std::nullopt;
}

void LimiterWidgetPrivate::onLevelTimer()
{
    // A channel the device cannot be asked about has nothing to measure.
    const std::optional<LevelRequest> request = levelRequest();
    if (!request)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (requestSent && now - *requestSent < vndsp::connect::ConnectTimings{}.dspTest)
        return;
    AbstractVnpConnect *connection = vnpConnection();
    if (!connection)
        return;
    requestSent = now;
    connection->dspTest(request->command, request->mask, true);
}

void LimiterWidgetPrivate::onDspTestComplete(DspTestCommand, UINT64 chan, const QByteArray &results)
{
    // The level of this row's channel alone: the connection's own monitoring
    // of several channels answers with other masks.
    const std::optional<LevelRequest> request = levelRequest();
    if (!request || chan != request->mask)
        return;
    requestSent.reset();
    if (results.size() < 4)
        return;
    uint32_t bits = 0;
    vnp_read_u32_be(reinterpret_cast<const uint8_t *>(results.constData()), &bits);
    float level = std::bit_cast<float>(bits);
    if (!std::isfinite(level))
        return;
    if (level < minDbfs)
        level = static_cast<float>(minDbfs);
    else
        level = std::min(static_cast<float>(maxDbfs), level);
    if (rtaRunning)
        ui.signalDbfsBar->animateTo(static_cast<int>(level * 10.0f));
}

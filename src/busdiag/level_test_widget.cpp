#include "busdiag/level_test_widget.h"

#include "busdiag/bus_interfaces.h"
#include "busdiag/hex_fields.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"
#include "connect/send_result.h"
#include "model/dsp_model.h"
#include "model/headunit_model.h"
#include "ui_level_test_widget.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace vndsp::masternode {

namespace {

const QString RedStyle = QStringLiteral("QWidget {color:red;}");
const QString GreyStyle = QStringLiteral("color:gray;");

vndsp::connect::AbstractVnpConnect *connection()
{
    return vndsp::connect::FtdiConnect::instance();
}

vndsp::model::HeadunitModel *headunit()
{
    return vndsp::model::DspModel::instance()->headunit();
}

// One level: the model's setter and its bus messages (null where the bus
// has none).
struct Level
{
    void (vndsp::model::HeadunitModel::*set)(signed char);
    std::unique_ptr<MostMsgStruct> (*most)(uint8_t);
    std::unique_ptr<A2bMsgStruct> (*a2b)(uint8_t);
};

using HM = vndsp::model::HeadunitModel;

} // namespace

class LevelTestWidgetPrivate
{
public:
    explicit LevelTestWidgetPrivate(LevelTestWidget *q)
        : q(q)
    {}

    LevelTestWidget *const q;
    Ui_LevelTestWidget ui;
    LevelTestWidget::Bus bus = LevelTestWidget::Most;
    LevelTestWidget::Mode mode = LevelTestWidget::Master;
    uint16_t slaveAddress = 0;
    // Each form keeps its own: another form's valid entry must not clear it.
    bool invalidAddress = false;
    // The field shows an address the slave levels may go to. While it shows
    // none (red, or a bare "0x" being typed) nothing is sent: the previous
    // address is no longer what the user sees.
    bool addressShown = true;

    void load();
    void zeroTones();
    void apply(const Level &level, int value);
    void send(std::unique_ptr<MostMsgStruct> message);
    void send(std::unique_ptr<A2bMsgStruct> message);
    void tellIfNotSent(vndsp::connect::SendResult result);

    // While the tones are zeroed together, a refusal is told once for all
    // five.
    bool zeroing = false;
    vndsp::connect::SendResult zeroingRefusal = vndsp::connect::SendResult::Queued;
};

namespace {
// The five levels the switch and "Zero All" zero, in the order they go out.
QSlider *toneSlider(Ui_LevelTestWidget &ui, int index)
{
    QSlider *sliders[] = {ui.bassSlider, ui.midSlider, ui.trebleSlider, ui.balanceSlider, ui.fadeSlider};
    return sliders[index];
}
constexpr int ToneCount = 5;
} // namespace

void LevelTestWidgetPrivate::load()
{
    HM *model = headunit();
    const std::pair<QSlider *, signed char> levels[] = {
        {ui.bassSlider, model->bass()},     {ui.midSlider, model->mid()},
        {ui.trebleSlider, model->treble()}, {ui.balanceSlider, model->balance()},
        {ui.fadeSlider, model->fade()},     {ui.subGainSlider, model->subGain()},
    };
    for (const auto &[slider, value] : levels) {
        const QSignalBlocker blocker(slider);
        slider->setValue(value);
    }
    const QSignalBlocker blocker(ui.volumeSlider);
    const int volume = uint8_t(model->volume());
    ui.volumeSlider->setValue(LevelTestWidget::positionForVolume(volume, ui.volumeSlider->value()));
}

void LevelTestWidgetPrivate::zeroTones()
{
    zeroing = true;
    zeroingRefusal = vndsp::connect::SendResult::Queued;
    for (int i = 0; i < ToneCount; ++i)
        toneSlider(ui, i)->setValue(0);
    zeroing = false;
    tellIfNotSent(zeroingRefusal);
}

void LevelTestWidgetPrivate::apply(const Level &level, int value)
{
    const auto byte = uint8_t(value);
    if (mode == LevelTestWidget::Master) {
        (headunit()->*level.set)(static_cast<signed char>(byte));
        return;
    }
    if (mode != LevelTestWidget::Slave)
        return;
    if (bus == LevelTestWidget::Most) {
        if (level.most)
            send(level.most(byte));
    } else if (level.a2b) {
        send(level.a2b(byte));
    }
}

void LevelTestWidgetPrivate::send(std::unique_ptr<MostMsgStruct> message)
{
    if (!addressShown)
        return;
    message->address = slaveAddress;
    auto *endpoint = connection()->mostDevice()->endpoint();
    tellIfNotSent(endpoint ? endpoint->trySend(*message) : vndsp::connect::SendResult::NoDevice);
}

void LevelTestWidgetPrivate::send(std::unique_ptr<A2bMsgStruct> message)
{
    if (!addressShown)
        return;
    message->targetNode = slaveAddress;
    auto *endpoint = connection()->a2bDevice()->endpoint();
    tellIfNotSent(endpoint ? endpoint->trySend(*message) : vndsp::connect::SendResult::NoDevice);
}

// A level the bus refused never reaches the amplifier, and the slider shows
// it all the same: the user is told, as by every other sending form.
void LevelTestWidgetPrivate::tellIfNotSent(vndsp::connect::SendResult result)
{
    using vndsp::connect::SendResult;
    if (result == SendResult::Queued)
        return;
    if (zeroing) {
        zeroingRefusal = result;
        return;
    }
    Dialogs::MessageRequest request;
    request.parent = q;
    request.icon = QMessageBox::Warning;
    request.text = LevelTestWidget::tr("ERROR");
    request.informativeText = QCoreApplication::translate(
        "QVnpBusEndpoint", result == SendResult::NoDevice ? vndsp::connect::NoDeviceSendText
                                                          : vndsp::connect::QueueFullSendText);
    request.buttons = QMessageBox::Close;
    request.buttonTexts = {{QMessageBox::Close, LevelTestWidget::tr("    Close    ")}};
    request.baseSize = QSize(600, 120);
    Dialogs::message(request);
}

LevelTestWidget::LevelTestWidget(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<LevelTestWidgetPrivate>(this))
{
    static const bool registered = [] {
        qRegisterMetaType<UINT16>("UINT16");
        return true;
    }();
    (void)registered;

    Ui_LevelTestWidget &ui = d->ui;
    ui.setupUi(this);
    ui.levelsBox->setEnabled(false);

    connect(ui.volumeSlider, &QSlider::valueChanged, this, &LevelTestWidget::volumeChanged);
    connect(ui.bassSlider, &QSlider::valueChanged, this, &LevelTestWidget::bassChanged);
    connect(ui.midSlider, &QSlider::valueChanged, this, &LevelTestWidget::midChanged);
    connect(ui.trebleSlider, &QSlider::valueChanged, this, &LevelTestWidget::trebleChanged);
    connect(ui.fadeSlider, &QSlider::valueChanged, this, &LevelTestWidget::fadeChanged);
    connect(ui.balanceSlider, &QSlider::valueChanged, this, &LevelTestWidget::balanceChanged);
    connect(ui.subGainSlider, &QSlider::valueChanged, this, &LevelTestWidget::subGainChanged);
    connect(ui.inputGainVolume, &QSlider::valueChanged, this, &LevelTestWidget::inputVolumeGainChanged);
    connect(connection(), &vndsp::connect::AbstractConnect::connected, this,
            &LevelTestWidget::onAmpConnected);
    // Connected before the first item goes in: that item becomes the edit text
    // and so sets the first address.
    connect(ui.slaveAddress, &QComboBox::editTextChanged, this, &LevelTestWidget::slaveAddrTextChanged);
    connect(ui.zero_all_button, &QPushButton::clicked, this, &LevelTestWidget::zeroAllClicked);
    connect(ui.ms_switch, &SelectionControl::checkStateChanged, this,
            [this](Qt::CheckState state) { onMasterSlaveSwitchToggle(state); });

    ui.slaveAddress->addItem(QStringLiteral("0x%1").arg(257, 4, 16, QChar('0')));
    onMasterSlaveSwitchToggle(Qt::Unchecked);
}

LevelTestWidget::~LevelTestWidget() = default;

LevelTestWidget::Bus LevelTestWidget::bus() const
{
    return d->bus;
}

LevelTestWidget::Mode LevelTestWidget::mode() const
{
    return d->mode;
}

uint16_t LevelTestWidget::slaveAddress() const
{
    return d->slaveAddress;
}

int LevelTestWidget::volumeForPosition(int position)
{
    // A cubic fitted to the amplifier's loudness steps; the coefficients are
    // single-precision and the sum is taken in double, term by term.
    const double x = position;
    const double y = std::pow(x, 1) * double(3.472692f) - double(0.2381112f) -
                     std::pow(x, 2) * double(0.01665553f) + std::pow(x, 3) * double(2.728762e-05f);
    const float clamped = std::clamp(float(y), 0.0f, 255.0f);
    return int(std::roundf(clamped));
}

int LevelTestWidget::positionForVolume(int volume, int current)
{
    if (current >= 0 && current <= 255 && volumeForPosition(current) == volume)
        return current;
    // The curve rises over the whole range, so the first position reaching
    // the volume is the closest from below.
    for (int position = 0; position <= 255; ++position) {
        if (volumeForPosition(position) >= volume)
            return position;
    }
    return 255;
}

void LevelTestWidget::volumeChanged(int value)
{
    const int volume = volumeForPosition(value);
    if (d->mode == Master) {
        headunit()->setVolume(static_cast<signed char>(uint8_t(volume)));
    } else if (d->mode == Slave) {
        if (d->bus == Most)
            d->send(MostInterface::ampVolumeMessage(uint8_t(int(volume * 100.0 / 255.0))));
        else
            d->send(A2bInterface::volumeMessage(uint8_t(volume)));
    }
}

void LevelTestWidget::bassChanged(int value)
{
    d->apply({&HM::setBass, &MostInterface::bassMessage, &A2bInterface::bassMessage}, value);
}

void LevelTestWidget::midChanged(int value)
{
    // MOST has no mid message.
    d->apply({&HM::setMid, nullptr, &A2bInterface::midMessage}, value);
}

void LevelTestWidget::trebleChanged(int value)
{
    d->apply({&HM::setTreble, &MostInterface::trebleMessage, &A2bInterface::trebleMessage}, value);
}

void LevelTestWidget::fadeChanged(int value)
{
    d->apply({&HM::setFade, &MostInterface::fadeMessage, &A2bInterface::fadeMessage}, value);
}

void LevelTestWidget::balanceChanged(int value)
{
    d->apply({&HM::setBalance, &MostInterface::balanceMessage, &A2bInterface::balanceMessage}, value);
}

void LevelTestWidget::subGainChanged(int value)
{
    d->apply({&HM::setSubGain, &MostInterface::subwooferGainMessage, &A2bInterface::subGainMessage}, value);
}

void LevelTestWidget::inputVolumeGainChanged(int) {}

void LevelTestWidget::onAmpConnected(bool bConnected)
{
    Ui_LevelTestWidget &ui = d->ui;
    if (!bConnected) {
        d->bus = Most;
        ui.levelsBox->setEnabled(false);
        return;
    }
    ui.levelsBox->setEnabled(true);
    if (const BusNameList *names = connection()->busName()) {
        // The last non-empty name decides; each unchecking re-enters master
        // mode, which only loads.
        for (const StringView &name : *names) {
            const std::string_view text = name.view();
            const bool most = text == "MOST25" || text == "MOST50" || text == "MOST150";
            const bool a2b = text == "A2B";
            ui.ms_switch->setChecked(false);
            ui.ms_switch->setEnabled(most || a2b);
            d->bus = a2b ? A2b : Most;
        }
    }
    d->load();
}

void LevelTestWidget::slaveAddrTextChanged(const QString &text)
{
    // An address wider than 16 bits is refused, not cut to its low bits.
    const HexNumber number = readHexNumber(text, 0, 0xFFFF, true);
    d->addressShown = number.verdict == HexVerdict::Accepted;
    if (number.verdict == HexVerdict::Accepted) {
        if (d->invalidAddress) {
            d->ui.slaveAddress->setStyleSheet(QString());
            d->invalidAddress = false;
        }
        d->slaveAddress = uint16_t(number.value);
        emit slaveAddressChanged(d->slaveAddress);
        return;
    }
    // A bare prefix is an address still being typed.
    if (number.verdict == HexVerdict::Rejected)
        d->ui.slaveAddress->setStyleSheet(RedStyle);
    d->invalidAddress = true;
}

void LevelTestWidget::zeroAllClicked()
{
    d->zeroTones();
}

void LevelTestWidget::onMasterSlaveSwitchToggle(int state)
{
    Ui_LevelTestWidget &ui = d->ui;
    if (state == Qt::Unchecked) {
        d->mode = Master;
        ui.slaveAddress->setEnabled(false);
        ui.inputGainVolume->setEnabled(true);
        ui.slaveAddressText->setStyleSheet(GreyStyle);
        d->load();
    } else if (state == Qt::Checked) {
        d->mode = Slave;
        ui.slaveAddress->setEnabled(true);
        ui.inputGainVolume->setEnabled(false);
        ui.slaveAddressText->setStyleSheet(QString());
        d->zeroTones();
    }
}

} // namespace vndsp::masternode

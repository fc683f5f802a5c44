/*
 * Turns a tabbed form into MOST, A2B, CAN and UDS messages and queues them on the connected
 * device. On the MOST, A2B and CAN tabs the text is parsed as it changes: an accepted value goes
 * into a record kept between sends, while other text puts its field in m_heldFields and disables
 * that tab's send button. UDS requests are built at the click from masks and numbers the form's
 * slots keep current. Sends go through sendThrough, and showNotSent reports a missing device or a
 * full queue. Defaults must be in place before the field signals are connected.
 */
#include "busdiag/general_test_widget.h"

#include "busdiag/hex_fields.h"
#include "busdiag/uds_routines.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"
#include "ui_general_test_widget.h"
#include "widgets/dialogs.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <cstring>
#include <limits>

namespace vndsp::masternode {

namespace {
const QString RedStyle = QStringLiteral("QWidget {color:red;}");
// Custom MOST data stops short of the record's capacity.
constexpr int MostCustomDataLimit = 64;

// An empty style sheet gives the combo its inherited look back; it also replaces a style sheet set
// on the combo elsewhere.
void setRed(QComboBox *box, bool red)
{
    box->setStyleSheet(red ? RedStyle : QString());
}

// The other functions here see the shared FTDI connection through its abstract base, so this is
// the one that names the concrete class.
vndsp::connect::AbstractVnpConnect *connection()
{
    return vndsp::connect::FtdiConnect::instance();
}

// The endpoint behind a bus device object; null without either.
template <typename Device> auto endpointOf(Device *device) -> decltype(device->endpoint())
{
    // The return type is taken from endpoint(), so one template serves the MOST, A2B, CAN and UDS
    // device classes.
    return device ? device->endpoint() : nullptr;
}

// Queues a copy of the record on the device object's bus. The endpoint
// refuses it without a device (records queued then would never reach one)
// and while its transmit queue is full.
template <typename Device, typename Record>
vndsp::connect::SendResult sendThrough(Device *device, const Record &record)
{
    // A missing device object and one without an endpoint both end as NoDevice, so callers have
    // one result to report for either.
    auto *endpoint = endpointOf(device);
    return endpoint ? endpoint->trySend(record) : vndsp::connect::SendResult::NoDevice;
}

// Picking an entry emits textActivated, and editTextChanged too when the text differs, so a slot
// may run twice for one choice. The slots must therefore give the same result when repeated: they
// parse the text and store the value, nothing that adds up.
void connectCombo(QComboBox *box, GeneralTestWidget *form,
                  void (GeneralTestWidget::*activated)(const QString &),
                  void (GeneralTestWidget::*changed)(const QString &))
{
    QObject::connect(box, &QComboBox::textActivated, form, activated);
    QObject::connect(box, &QComboBox::editTextChanged, form, changed);
}
} // namespace

GeneralTestWidget::GeneralTestWidget(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_GeneralTestWidget>())
{
    // The static makes the registration run once per process, when the first form is built.
    // Registering under these alias names lets Qt find the types where a signature spells them
    // that way, as in queued or string-based connections.
    static const bool registered = [] {
        qRegisterMetaType<UINT8>("UINT8");
        qRegisterMetaType<UINT16>("UINT16");
        qRegisterMetaType<VEHICLE_TYPE>("VEHICLE_TYPE");
        return true;
    }();
    (void)registered;

    // Creates the widgets that everything below reads or connects, so it has to come first.
    ui->setupUi(this);
    for (int tab = MostTab; tab <= UdsTab; ++tab)
        ui->protocolTabs->setTabEnabled(tab, true);
    // Sets the start values and the starting tab before initMostTab connects currentChanged, so
    // choosing the first tab does not run protocolTabChanged.
    initConnections();
    initMostTab();
    initUdsTab();
    initA2bTab();
    initCanTab();
    // Accepts whole pairs of hex digits, or empty text. A lone digit counts as unfinished input,
    // so it can be typed, while the x of a 0x prefix is refused. The combos do not own their
    // validators, so the members have to keep them alive.
    m_bytePairsValidator = std::make_unique<QRegularExpressionValidator>(
        QRegularExpression(QStringLiteral("^([0-9a-fA-F]{2})*$")));
    // Checks the form of the text, exactly two hex digits; the range of the value is checked in
    // a2bFuncIdActivated.
    m_twoDigitValidator = std::make_unique<QRegularExpressionValidator>(
        QRegularExpression(QStringLiteral("^([0-9a-fA-F]{2})$")));
    ui->a2b_param_combo->setValidator(m_bytePairsValidator.get());
    ui->a2b_func_id_combo->setValidator(m_twoDigitValidator.get());
}

// Defaulted here, where Ui_GeneralTestWidget is a complete type, as its unique_ptr needs for
// deleting it.
GeneralTestWidget::~GeneralTestWidget() = default;

void GeneralTestWidget::initConnections()
{
    m_channelMask = 0;
    m_gpioMask = 0;
    // The spin boxes are read directly because valueChanged is connected later, in initUdsTab, and
    // reports changes, not the value a box starts with.
    m_frequency = uint16_t(ui->chanOutFreqSpinBox->value());
    m_amplitude = uint8_t(ui->chanOutAmpSpinBox->value());
    m_outputValueMask = uint16_t(ui->gpioOutValueMaskSpinBox->value());
    m_spectrumSource = uds::SourceOutputA;
    ui->protocolTabs->setCurrentIndex(GeneralTab);
    connect(Masternode::instance(), &Masternode::enableCommunication, this,
            &GeneralTestWidget::onCommunicationResponse);
    connect(connection(), &vndsp::connect::AbstractConnect::connected, this,
            &GeneralTestWidget::onAmpConnected);
    connect(ui->btnReset, &QPushButton::clicked, this, &GeneralTestWidget::onResetButtonPress);
    connect(ui->btnClearNvm, &QPushButton::clicked, this, &GeneralTestWidget::onClearNvmButtonPress);
    // Called by hand, as currentIndexChanged is connected later, in initMostTab, and would not
    // report the entry already selected.
    udsVehicleChanged(ui->uds_vehicle_select->currentIndex());
}

void GeneralTestWidget::initMostTab()
{
    // Fills the fields before their signals are connected, so the defaults do not pass through the
    // parsing slots; the record gets the same values by direct assignment.
    defaultMostComboBoxVals();
    connectCombo(ui->most_addr_combo, this, &GeneralTestWidget::mostAddrActivated,
                 &GeneralTestWidget::mostAddrTextChanged);
    connectCombo(ui->most_fblock_combo, this, &GeneralTestWidget::mostFBlockActivated,
                 &GeneralTestWidget::mostFBlockTextChanged);
    connectCombo(ui->most_inst_combo, this, &GeneralTestWidget::mostInstIdActivated,
                 &GeneralTestWidget::mostInstIdTextChanged);
    connectCombo(ui->most_fid_combo, this, &GeneralTestWidget::mostFkidActivated,
                 &GeneralTestWidget::mostFkidTextChanged);
    connectCombo(ui->most_op_combo, this, &GeneralTestWidget::mostOPActivated,
                 &GeneralTestWidget::mostOPTextChanged);
    connectCombo(ui->most_param_combo, this, &GeneralTestWidget::mostParamActivated,
                 &GeneralTestWidget::mostParamTextChanged);
    connect(ui->send_most_message, &QPushButton::clicked, this, &GeneralTestWidget::onSendMostMessage);
    connect(ui->fblockids_get, &QPushButton::clicked, this, &GeneralTestWidget::onFblockidsGetClicked);
    connect(ui->deallocate_all, &QPushButton::clicked, this, &GeneralTestWidget::onDeallocateAll);
    connect(ui->amp_connect_sink1, &QPushButton::clicked, this, &GeneralTestWidget::onConnectSink1Clicked);
    connect(ui->amp_connect_sink2, &QPushButton::clicked, this, &GeneralTestWidget::onConnectSink2Clicked);
    connect(ui->protocolTabs, &QTabWidget::currentChanged, this, &GeneralTestWidget::protocolTabChanged);
    connect(ui->uds_vehicle_select, &QComboBox::currentIndexChanged, this,
            &GeneralTestWidget::udsVehicleChanged);
}

void GeneralTestWidget::initUdsTab()
{
    connect(ui->diagSessionReq, &QPushButton::clicked, this, &GeneralTestWidget::onDiagSessionReq);
    connect(ui->chanOutRoutineStart, &QPushButton::clicked, this, &GeneralTestWidget::onChanOutRoutineStart);
    connect(ui->chanOutRoutineStop, &QPushButton::clicked, this, &GeneralTestWidget::onChanOutRoutineStop);
    connect(ui->gpioRoutineStart, &QPushButton::clicked, this, &GeneralTestWidget::onGpioRoutineStart);
    connect(ui->gpioRoutineStop, &QPushButton::clicked, this, &GeneralTestWidget::onGpioRoutineStop);
    connect(ui->freqSpecRoutineStart, &QPushButton::clicked, this,
            &GeneralTestWidget::onFreqSpecRoutineStart);
    connect(ui->freqSpecRoutineResults, &QPushButton::clicked, this,
            &GeneralTestWidget::onFreqSpecRoutineResults);
    // Each row pairs a check box with the slot that owns its mask bit. A new box needs a row here
    // and a slot taking the int state.
    const std::pair<QCheckBox *, void (GeneralTestWidget::*)(int)> boxes[] = {
        {ui->checkBoxChanSub, &GeneralTestWidget::onCheckBoxChanSub},
        {ui->checkBoxChanFR, &GeneralTestWidget::onCheckBoxChanFR},
        {ui->checkBoxChanFC, &GeneralTestWidget::onCheckBoxChanFC},
        {ui->checkBoxChanFL, &GeneralTestWidget::onCheckBoxChanFL},
        {ui->checkBoxChanRR, &GeneralTestWidget::onCheckBoxChanRR},
        {ui->checkBoxChanRL, &GeneralTestWidget::onCheckBoxChanRL},
        {ui->checkBoxGpio1, &GeneralTestWidget::onCheckBoxGpio1},
        {ui->checkBoxGpio2, &GeneralTestWidget::onCheckBoxGpio2},
        {ui->checkBoxGpio3, &GeneralTestWidget::onCheckBoxGpio3},
        {ui->checkBoxGpio4, &GeneralTestWidget::onCheckBoxGpio4},
        {ui->checkBoxGpio5, &GeneralTestWidget::onCheckBoxGpio5},
    };
    for (const auto &[box, slot] : boxes)
        connect(box, &QCheckBox::stateChanged, this, slot);
    connect(ui->chanOutFreqSpinBox, &QSpinBox::valueChanged, this, &GeneralTestWidget::onSpinBoxFreqChanged);
    connect(ui->chanOutAmpSpinBox, &QSpinBox::valueChanged, this, &GeneralTestWidget::onSpinBoxAmpChanged);
    connect(ui->gpioOutValueMaskSpinBox, &QSpinBox::valueChanged, this,
            &GeneralTestWidget::onSpinBoxOutValueMaskChanged);
    connect(ui->freqSpecOutputABtn, &QRadioButton::toggled, this, &GeneralTestWidget::onBtnFreqSpecOutputA);
    connect(ui->freqSpecInputBBtn, &QRadioButton::toggled, this, &GeneralTestWidget::onBtnFreqSpecInputB);
    connect(ui->freqSpecInputCBtn, &QRadioButton::toggled, this, &GeneralTestWidget::onBtnFreqSpecInputC);
}

void GeneralTestWidget::initA2bTab()
{
    defaultA2bComboBoxVals();
    connectCombo(ui->a2b_node_combo, this, &GeneralTestWidget::a2bAddrActivated,
                 &GeneralTestWidget::a2bAddrTextChanged);
    connectCombo(ui->a2b_func_id_combo, this, &GeneralTestWidget::a2bFuncIdActivated,
                 &GeneralTestWidget::a2bFuncIdTextChanged);
    connectCombo(ui->a2b_param_combo, this, &GeneralTestWidget::a2bParamActivated,
                 &GeneralTestWidget::a2bParamTextChanged);
    connect(ui->send_a2b_message, &QPushButton::clicked, this, &GeneralTestWidget::onSendA2bMessage);
    connect(ui->btnUpdateA2bNetworkConfig, &QPushButton::clicked, this,
            &GeneralTestWidget::a2bNetworkConfigUpdate);
    ui->btnUpdateA2bNetworkConfig->setEnabled(true);
}

void GeneralTestWidget::initCanTab()
{
    defaultCanComboBoxVals();
    // The CAN slots are given for both signals, as picking an entry and typing one are handled
    // alike.
    connectCombo(ui->can_iface_combo, this, &GeneralTestWidget::canIfaceTextChanged,
                 &GeneralTestWidget::canIfaceTextChanged);
    connectCombo(ui->can_id_combo, this, &GeneralTestWidget::canIdTextChanged,
                 &GeneralTestWidget::canIdTextChanged);
    connectCombo(ui->can_data_combo, this, &GeneralTestWidget::canDataTextChanged,
                 &GeneralTestWidget::canDataTextChanged);
    connect(ui->send_can_frame, &QPushButton::clicked, this, &GeneralTestWidget::onSendCanFrame);
    // The box shows the rate CAN opens at.
    const int rate = Masternode::instance()->canBitRate();
    // Selects the row whose rate equals the current one; without a match the selected row stays as
    // it is.
    for (int index = 0; index < ui->can_baud_combo->count(); ++index) {
        if (vndsp::connect::QVnpCan::bitRateForIndex(index) == rate)
            ui->can_baud_combo->setCurrentIndex(index);
    }
    // Connected after the loop, so showing the current rate does not set it again through
    // canBaudChanged.
    connect(ui->can_baud_combo, &QComboBox::currentIndexChanged, this, &GeneralTestWidget::canBaudChanged);
}

// ---- tabs ----

void GeneralTestWidget::protocolTabChanged(int index)
{
    // General and CAN announce nothing. The signal carries the tab index less one, the same offset
    // that onCommunicationResponse adds to get from a bus to its tab.
    if (index == MostTab || index == A2bTab || index == UdsTab)
        emit ontabChange(index - 1);
}

void GeneralTestWidget::onAmpConnected(bool bConnected)
{
    if (bConnected) {
        // A device that comes back finds the form as the first one did: the
        // bus switches are off again and every tab can be chosen.
        for (int tab = GeneralTab; tab <= UdsTab; ++tab)
            ui->protocolTabs->setTabEnabled(tab, true);
        return;
    }
    // General is enabled before the rest are disabled, so there is a usable tab to fall back to
    // when the current one goes. Selecting it last settles the choice, whichever tab Qt moved to
    // in between.
    ui->protocolTabs->setTabEnabled(GeneralTab, true);
    for (int tab = MostTab; tab <= UdsTab; ++tab)
        ui->protocolTabs->setTabEnabled(tab, false);
    ui->protocolTabs->setCurrentIndex(GeneralTab);
}

void GeneralTestWidget::onCommunicationResponse(vndsp::masternode::Masternode::Communication comm)
{
    // Values outside the range from Most to Can have no tab here and are ignored.
    if (comm < Masternode::Most || comm > Masternode::Can)
        return;
    // The enum must keep the order of the tabs, as its value plus one is used as the tab index.
    // The UDS tab is enabled along with whichever bus is reported.
    ui->protocolTabs->setTabEnabled(int(comm) + 1, true);
    ui->protocolTabs->setTabEnabled(UdsTab, true);
}

// ---- General ----

void GeneralTestWidget::onResetButtonPress()
{
    if (auto *connect = connection())
        connect->reset();
}

void GeneralTestWidget::onClearNvmButtonPress() {}

// ---- MOST ----

void GeneralTestWidget::onSendMostMessage()
{
    // Whoever calls: a message whose fields do not all show what it holds
    // is not sent.
    if (!mostShown())
        return;
    // The record is kept after sending, so a second click queues the same message again. A null
    // MOST device is allowed here, since sendThrough turns it into NoDevice.
    showNotSent(sendThrough(connection()->mostDevice(), m_mostMsg));
}

void GeneralTestWidget::onFblockidsGetClicked() {}
void GeneralTestWidget::onConnectSink1Clicked() {}
void GeneralTestWidget::onConnectSink2Clicked() {}
void GeneralTestWidget::onDeallocateAll() {}

// The record member's type sets the upper bound: an unsigned one-byte member takes up to 255, a
// two-byte one up to 65535, so the cast at the end loses nothing. Field must be a type whose
// largest value fits an int. Text that is not accepted leaves the member at its last accepted
// value, which is why markField then holds back sending.
template <typename Field>
void GeneralTestWidget::readMostNumber(QComboBox *box, const QString &text, Field &field)
{
    const HexNumber number = readHexNumber(text, 0, int(std::numeric_limits<Field>::max()), true);
    markField(box, number.verdict);
    if (number.verdict == HexVerdict::Accepted)
        field = Field(number.value);
}

// Keeps in m_heldFields the combos whose text is not what the record holds. Text that is not
// accepted puts the combo in, and the next accepted text takes it out. A field not parsed yet is
// absent from the set, so its default entry and the record's default must agree.
void GeneralTestWidget::markField(QComboBox *box, HexVerdict verdict)
{
    // A bare "0x" being typed is not marked, but it shows no value either.
    if (verdict != HexVerdict::Ignored)
        setRed(box, verdict == HexVerdict::Rejected);
    if (verdict == HexVerdict::Accepted)
        m_heldFields.remove(box);
    else
        m_heldFields.insert(box);
    // All three buttons are worked out again, so the caller need not say which tab its combo is
    // on.
    ui->send_most_message->setEnabled(mostShown());
    ui->send_a2b_message->setEnabled(a2bShown());
    ui->send_can_frame->setEnabled(canShown());
}

bool GeneralTestWidget::allShown(std::initializer_list<QComboBox *> fields) const
{
    return std::none_of(fields.begin(), fields.end(),
                        [this](QComboBox *field) { return m_heldFields.contains(field); });
}

// Names the fields behind m_mostMsg. A new MOST field has to be added here, or the button would
// stay enabled while that field shows a refused text.
bool GeneralTestWidget::mostShown() const
{
    return allShown({ui->most_addr_combo, ui->most_fblock_combo, ui->most_inst_combo, ui->most_fid_combo,
                     ui->most_op_combo, ui->most_param_combo});
}

bool GeneralTestWidget::a2bShown() const
{
    // Each tab looks at its own fields, so a refused text on one does not stop sending on another.
    return allShown({ui->a2b_node_combo, ui->a2b_func_id_combo, ui->a2b_param_combo});
}

bool GeneralTestWidget::canShown() const
{
    return allShown({ui->can_iface_combo, ui->can_id_combo, ui->can_data_combo});
}

// Parsing, marking and storing happen in the activated slots; the text-changed ones forward to
// them, so picking and typing follow the same rules.
void GeneralTestWidget::mostAddrActivated(const QString &text)
{
    readMostNumber(ui->most_addr_combo, text, m_mostMsg.address);
}

void GeneralTestWidget::mostAddrTextChanged(const QString &text)
{
    mostAddrActivated(text);
}

void GeneralTestWidget::mostFBlockActivated(const QString &text)
{
    readMostNumber(ui->most_fblock_combo, text, m_mostMsg.fblockId);
}

void GeneralTestWidget::mostFBlockTextChanged(const QString &text)
{
    mostFBlockActivated(text);
}

void GeneralTestWidget::mostInstIdActivated(const QString &text)
{
    readMostNumber(ui->most_inst_combo, text, m_mostMsg.instId);
}

void GeneralTestWidget::mostInstIdTextChanged(const QString &text)
{
    mostInstIdActivated(text);
}

void GeneralTestWidget::mostFkidActivated(const QString &text)
{
    readMostNumber(ui->most_fid_combo, text, m_mostMsg.fktId);
}

void GeneralTestWidget::mostFkidTextChanged(const QString &text)
{
    mostFkidActivated(text);
}

void GeneralTestWidget::mostOPActivated(const QString &text)
{
    readMostNumber(ui->most_op_combo, text, m_mostMsg.opType);
}

void GeneralTestWidget::mostOPTextChanged(const QString &text)
{
    mostOPActivated(text);
}

void GeneralTestWidget::mostParamActivated(const QString &text)
{
    // The copy below has no bound of its own and relies on readHexData accepting no more bytes
    // than the limit passed.
    const HexBytes data = readHexData(text, MostCustomDataLimit, true);
    markField(ui->most_param_combo, data.verdict);
    if (data.verdict != HexVerdict::Accepted)
        return;
    // Bytes past the new size keep their older content, and length alone says how many count.
    // After a ten-byte text, a two-byte one overwrites bytes 0 and 1, leaves 2 to 9 as they were
    // and sets length to 2.
    std::memcpy(m_mostMsg.data, data.bytes.constData(), size_t(data.bytes.size()));
    m_mostMsg.length = uint16_t(data.bytes.size());
}

void GeneralTestWidget::mostParamTextChanged(const QString &text)
{
    mostParamActivated(text);
}

// ---- A2B ----

void GeneralTestWidget::onSendA2bMessage()
{
    if (!a2bShown())
        return;
    showNotSent(sendThrough(connection()->a2bDevice(), m_a2bMsg));
}

void GeneralTestWidget::a2bAddrActivated(const QString &text)
{
    // The upper bound is the largest uint16_t, so the cast below keeps the whole value.
    const HexNumber node = readHexNumber(text, 0, 0xFFFF);
    markField(ui->a2b_node_combo, node.verdict);
    if (node.verdict == HexVerdict::Accepted)
        m_a2bMsg.targetNode = uint16_t(node.value);
}

void GeneralTestWidget::a2bAddrTextChanged(const QString &text)
{
    a2bAddrActivated(text);
}

void GeneralTestWidget::a2bFuncIdActivated(const QString &text)
{
    // Both bounds fit the uint8_t cast below, and the default 0x22 lies between them.
    const HexNumber function = readHexNumber(text, 0x0B, 0xFE);
    markField(ui->a2b_func_id_combo, function.verdict);
    if (function.verdict == HexVerdict::Accepted)
        m_a2bMsg.functionBlock = uint8_t(function.value);
}

void GeneralTestWidget::a2bFuncIdTextChanged(const QString &text)
{
    a2bFuncIdActivated(text);
}

void GeneralTestWidget::a2bParamActivated(const QString &text)
{
    // A2B_MSG_PAYLOAD_SIZE must not exceed the payload array, as it is the one bound on the copy
    // below.
    const HexBytes data = readHexData(text, int(A2B_MSG_PAYLOAD_SIZE));
    markField(ui->a2b_param_combo, data.verdict);
    if (data.verdict != HexVerdict::Accepted)
        return;
    std::memcpy(m_a2bMsg.payload, data.bytes.constData(), size_t(data.bytes.size()));
    m_a2bMsg.length = uint16_t(data.bytes.size());
}

void GeneralTestWidget::a2bParamTextChanged(const QString &text)
{
    a2bParamActivated(text);
}

// ---- CAN ----

void GeneralTestWidget::onSendCanFrame()
{
    if (!canShown())
        return;
    showNotSent(sendThrough(connection()->canDevice(), m_canFrame));
}

void GeneralTestWidget::canIfaceTextChanged(const QString &text)
{
    // The interface number, 0 to 2, is stored in the record's firstByte.
    const HexNumber iface = readHexNumber(text, 0, 2);
    markField(ui->can_iface_combo, iface.verdict);
    if (iface.verdict == HexVerdict::Accepted)
        m_canFrame.firstByte = uint8_t(iface.value);
}

void GeneralTestWidget::canIdTextChanged(const QString &text)
{
    // The bound is the largest number of three hex digits, the width in which the default
    // identifier is shown.
    const HexNumber id = readHexNumber(text, 0, 0xFFF);
    markField(ui->can_id_combo, id.verdict);
    if (id.verdict == HexVerdict::Accepted)
        m_canFrame.identifier = uint32_t(id.value);
}

void GeneralTestWidget::canDataTextChanged(const QString &text)
{
    const HexBytes data = readHexData(text, int(CAN_FRAME_DATA_SIZE));
    markField(ui->can_data_combo, data.verdict);
    if (data.verdict != HexVerdict::Accepted)
        return;
    // Overwrites the front of the array as in mostParamActivated: length, not the array's content,
    // tells how much is data.
    std::memcpy(m_canFrame.data, data.bytes.constData(), size_t(data.bytes.size()));
    m_canFrame.length = uint16_t(data.bytes.size());
}

void GeneralTestWidget::canBaudChanged(int index)
{
    // The rate of the bus log's CAN switch: an open bus is reopened at it, a
    // closed one opens at it when the switch is turned on, never before.
    Masternode::instance()->setCanBitRate(vndsp::connect::QVnpCan::bitRateForIndex(index));
}

// ---- defaults ----

void GeneralTestWidget::defaultMostComboBoxVals()
{
    // Each entry added must equal what the record holds, since no slot has copied it over. fktId
    // has no assignment below: it stays as the empty initialiser leaves it and is shown as 000.
    AddHexItem(ui->most_addr_combo, 4, 0x401);
    AddHexItem(ui->most_fblock_combo, 2, 0x01);
    AddHexItem(ui->most_inst_combo, 2, 0x01);
    AddHexItem(ui->most_fid_combo, 3, 0x000);
    AddHexItem(ui->most_op_combo, 1, 1);
    m_mostMsg = MostMsgStruct{};
    m_mostMsg.address = 0x0401;
    m_mostMsg.fblockId = 0x01;
    m_mostMsg.instId = 0x01;
    m_mostMsg.opType = 1;
}

void GeneralTestWidget::defaultA2bComboBoxVals()
{
    // The node entry 0000 likewise stands for a targetNode left to the empty initialiser, while
    // the function block is assigned to match its entry.
    AddHexItem(ui->a2b_node_combo, 4, 0);
    AddHexItem(ui->a2b_func_id_combo, 2, 0x22);
    m_a2bMsg = A2bMsgStruct{};
    m_a2bMsg.functionBlock = 0x22;
}

void GeneralTestWidget::defaultCanComboBoxVals()
{
    AddHexItem(ui->can_iface_combo, 2, 0);
    AddHexItem(ui->can_id_combo, 3, 0x3C3);
    m_canFrame = CanFrameStruct{};
    m_canFrame.identifier = 0x3C3;
}

// howManyZeros is the least width of the text, not a number of zeros to add: 0x401 with 4 gives
// 0401, and 0x3C3 with 3 gives 3c3. No 0x is put in front.
void GeneralTestWidget::AddHexItem(QComboBox *box, int howManyZeros, int hexVal)
{
    box->addItem(QStringLiteral("%1").arg(hexVal, howManyZeros, 16, QLatin1Char('0')));
}

// ---- UDS ----

UINT8 GeneralTestWidget::DiagInstIdInit(VEHICLE_TYPE vehicle)
{
    return uds::diagnosticInstanceId(vehicle);
}

void GeneralTestWidget::udsVehicleChanged(int index)
{
    // The combo's row number is used directly as the vehicle type, so the rows must stay in the
    // order of the VEHICLE_TYPE values.
    m_diagInstId = DiagInstIdInit(index);
}

void GeneralTestWidget::sendUds(const UdsMsgStruct &msg)
{
    // There are no held fields to check for UDS: the values come from spin boxes, check boxes and
    // radio buttons, which hand over numbers and states, not free text.
    showNotSent(sendThrough(connection()->udsDevice(), msg));
}

void GeneralTestWidget::showError(const QString &message)
{
    Dialogs::MessageRequest request;
    request.parent = this;
    request.icon = QMessageBox::Warning;
    // The heading is fixed and the message goes below it as informative text; the spaces around
    // Close widen the button.
    request.text = tr("ERROR");
    request.informativeText = message;
    request.buttons = QMessageBox::Close;
    request.buttonTexts = {{QMessageBox::Close, tr("    Close    ")}};
    request.baseSize = QSize(600, 120);
    Dialogs::message(request);
}

void GeneralTestWidget::showNotSent(vndsp::connect::SendResult result)
{
    // Without a default case, compilers that check enum switches can point here when SendResult
    // grows. Queued means the record waits in the transmit queue, not that the device has
    // answered.
    switch (result) {
    case vndsp::connect::SendResult::Queued:
        return;
    case vndsp::connect::SendResult::NoDevice:
        // The text is looked up in the QVnpBusEndpoint translation context; tr() would search this
        // class's own context instead.
        showError(QCoreApplication::translate("QVnpBusEndpoint", vndsp::connect::NoDeviceSendText));
        return;
    case vndsp::connect::SendResult::QueueFull:
        showError(QCoreApplication::translate("QVnpBusEndpoint", vndsp::connect::QueueFullSendText));
        return;
    }
}

void GeneralTestWidget::onDiagSessionReq()
{
    sendUds(uds::diagnosticSessionRequest());
}

void GeneralTestWidget::onChanOutRoutineStart()
{
    // The values are taken as they stand at the click, and a mask with no channel set is sent like
    // any other.
    sendUds(uds::channelOutputStart(m_channelMask, m_frequency, m_amplitude));
}

void GeneralTestWidget::onChanOutRoutineStop()
{
    // Takes no form values, so changing the boxes after a start makes no difference to the stop
    // request.
    sendUds(uds::channelOutputStop());
}

void GeneralTestWidget::onGpioRoutineStart()
{
    // The first mask comes from the five check boxes and the second from the spin box; nothing
    // here ties one to the other.
    sendUds(uds::gpioStart(m_gpioMask, m_outputValueMask));
}

void GeneralTestWidget::onGpioRoutineStop()
{
    sendUds(uds::gpioStop());
}

void GeneralTestWidget::onFreqSpecRoutineStart()
{
    sendUds(uds::frequencySpectrumStart(m_spectrumSource));
}

void GeneralTestWidget::onFreqSpecRoutineResults()
{
    // The source is read again at this click, not remembered from the start. If the radio choice
    // changed in between, the results are asked for the newly chosen source.
    sendUds(uds::frequencySpectrumResults(m_spectrumSource));
}

namespace {
// A box's bit is set only while it is fully checked.
template <typename Mask> void applyBit(Mask &mask, Mask bit, int state)
{
    // The arithmetic is done in int for these narrow masks, so the result is cast back. Clearing
    // bit 0x04 in 0x05 gives 0x01; a partially checked box clears its bit too.
    if (state == Qt::Checked)
        mask = Mask(mask | bit);
    else
        mask = Mask(mask & ~bit);
}
} // namespace

void GeneralTestWidget::onCheckBoxChanSub(int state)
{
    // Each channel slot changes its own bit and leaves the others alone, so the order in which
    // boxes are clicked does not matter.
    applyBit(m_channelMask, uds::ChannelSubwoofer, state);
}

void GeneralTestWidget::onCheckBoxChanFR(int state)
{
    applyBit(m_channelMask, uds::ChannelFrontRight, state);
}

void GeneralTestWidget::onCheckBoxChanFC(int state)
{
    applyBit(m_channelMask, uds::ChannelFrontCenter, state);
}

void GeneralTestWidget::onCheckBoxChanFL(int state)
{
    applyBit(m_channelMask, uds::ChannelFrontLeft, state);
}

void GeneralTestWidget::onCheckBoxChanRR(int state)
{
    applyBit(m_channelMask, uds::ChannelRearRight, state);
}

void GeneralTestWidget::onCheckBoxChanRL(int state)
{
    applyBit(m_channelMask, uds::ChannelRearLeft, state);
}

void GeneralTestWidget::onCheckBoxGpio1(int state)
{
    // applyBit deduces Mask from both the mask and the bit, and differing types would not compile.
    // The cast gives the bit the mask's type; the shifts in the next slots yield int and need it
    // as well.
    applyBit(m_gpioMask, uint16_t(uds::Gpio1), state);
}

void GeneralTestWidget::onCheckBoxGpio2(int state)
{
    applyBit(m_gpioMask, uint16_t(uds::Gpio1 << 1), state);
}

void GeneralTestWidget::onCheckBoxGpio3(int state)
{
    applyBit(m_gpioMask, uint16_t(uds::Gpio1 << 2), state);
}

void GeneralTestWidget::onCheckBoxGpio4(int state)
{
    applyBit(m_gpioMask, uint16_t(uds::Gpio1 << 3), state);
}

void GeneralTestWidget::onCheckBoxGpio5(int state)
{
    // A shift by 4 gives 16 times the value of Gpio1, so the five boxes cover consecutive bits
    // starting there.
    applyBit(m_gpioMask, uint16_t(uds::Gpio1 << 4), state);
}

void GeneralTestWidget::onSpinBoxFreqChanged(int value)
{
    // The cast keeps the low 16 bits, so the box's range must stay within 0 to 65535; 70000 would
    // become 4464.
    m_frequency = uint16_t(value);
}

void GeneralTestWidget::onSpinBoxAmpChanged(int value)
{
    // One byte is kept, so the box's range must end at 255 or below; 256 would become 0.
    m_amplitude = uint8_t(value);
}

void GeneralTestWidget::onSpinBoxOutValueMaskChanged(int value)
{
    // Replaces the whole mask at once, unlike the check boxes, which change it bit by bit.
    m_outputValueMask = uint16_t(value);
}

void GeneralTestWidget::onBtnFreqSpecOutputA(bool isChecked)
{
    // toggled also fires for the button being switched off. Reacting to that would let the old
    // button overwrite the new choice, so each of these three slots stores its source only when
    // its button goes on.
    if (isChecked)
        m_spectrumSource = uds::SourceOutputA;
}

void GeneralTestWidget::onBtnFreqSpecInputB(bool isChecked)
{
    if (isChecked)
        m_spectrumSource = uds::SourceInputB;
}

void GeneralTestWidget::onBtnFreqSpecInputC(bool isChecked)
{
    if (isChecked)
        m_spectrumSource = uds::SourceInputC;
}

} // namespace vndsp::masternode

#pragma once

#include "a2b/a2b_parser.h"
#include "busdiag/hex_fields.h"
#include "busdiag/masternode.h"
#include "connect/connect_types.h"
#include "connect/send_result.h"
#include "protocol/vnp_bus_records.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <initializer_list>
#include <memory>

class QComboBox;
class QRegularExpressionValidator;
class Ui_GeneralTestWidget;

// The names the form's invokable UDS operation is looked up by.
using UINT16 = quint16;
using VEHICLE_TYPE = qint32;

namespace vndsp::masternode {

// The "Controls" page of the master-node screen: reset the device, compose
// and send one custom MOST message, A2B message and CAN frame field by
// field, choose the CAN bit rate and run the device's UDS test routines.
// Fields read hexadecimal; a text that cannot be taken, or a value too large
// for its field, turns the field red, leaves the message as it was and
// disables the message's Send until the field is mended. Nothing is sent
// without a device, nor while the bus's transmit queue is full; the error
// box says which.
class GeneralTestWidget : public QWidget
{
    Q_OBJECT
public:
    enum Tab { GeneralTab = 0, MostTab = 1, A2bTab = 2, CanTab = 3, UdsTab = 4 };

    explicit GeneralTestWidget(QWidget *parent = nullptr);
    ~GeneralTestWidget() override;

    // The messages as composed so far.
    const MostMsgStruct &mostMessage() const { return m_mostMsg; }
    const A2bMsgStruct &a2bMessage() const { return m_a2bMsg; }
    const CanFrameStruct &canFrame() const { return m_canFrame; }
    uint8_t diagInstanceId() const { return m_diagInstId; }

    Q_INVOKABLE UINT8 DiagInstIdInit(VEHICLE_TYPE vehicle);

signals:
    // The current tab became MOST (0), A2B (1) or UDS (3).
    void ontabChange(int tabIndex);

public slots:
    void protocolTabChanged(int index);
    void onAmpConnected(bool bConnected);
    void onCommunicationResponse(vndsp::masternode::Masternode::Communication comm);

    void onResetButtonPress();
    void onClearNvmButtonPress();

    void onSendMostMessage();
    void onFblockidsGetClicked();
    void onConnectSink1Clicked();
    void onConnectSink2Clicked();
    void onDeallocateAll();
    void mostAddrActivated(const QString &text);
    void mostAddrTextChanged(const QString &text);
    void mostFBlockActivated(const QString &text);
    void mostFBlockTextChanged(const QString &text);
    void mostInstIdActivated(const QString &text);
    void mostInstIdTextChanged(const QString &text);
    void mostFkidActivated(const QString &text);
    void mostFkidTextChanged(const QString &text);
    void mostOPActivated(const QString &text);
    void mostOPTextChanged(const QString &text);
    void mostParamActivated(const QString &text);
    void mostParamTextChanged(const QString &text);

    void onSendA2bMessage();
    // Turns an A2B network description into a configuration image at the
    // device's descriptor address and has the device flash it.
    void a2bNetworkConfigUpdate();
    void a2bAddrActivated(const QString &text);
    void a2bAddrTextChanged(const QString &text);
    void a2bFuncIdActivated(const QString &text);
    void a2bFuncIdTextChanged(const QString &text);
    void a2bParamActivated(const QString &text);
    void a2bParamTextChanged(const QString &text);

    void onSendCanFrame();
    void canIfaceTextChanged(const QString &text);
    void canIdTextChanged(const QString &text);
    void canDataTextChanged(const QString &text);
    // The rate CAN opens at (the bus log switch's), reopening an open bus;
    // opens no closed bus and does not wait for the device.
    void canBaudChanged(int index);

    void defaultMostComboBoxVals();
    void defaultA2bComboBoxVals();
    void defaultCanComboBoxVals();
    // Appends hexVal in lower-case hex, '0'-padded to howManyZeros digits.
    void AddHexItem(QComboBox *box, int howManyZeros, int hexVal);

    void udsVehicleChanged(int index);
    void onDiagSessionReq();
    void onChanOutRoutineStart();
    void onChanOutRoutineStop();
    void onGpioRoutineStart();
    void onGpioRoutineStop();
    void onFreqSpecRoutineStart();
    void onFreqSpecRoutineResults();
    void onCheckBoxChanSub(int state);
    void onCheckBoxChanFR(int state);
    void onCheckBoxChanFC(int state);
    void onCheckBoxChanFL(int state);
    void onCheckBoxChanRR(int state);
    void onCheckBoxChanRL(int state);
    void onCheckBoxGpio1(int state);
    void onCheckBoxGpio2(int state);
    void onCheckBoxGpio3(int state);
    void onCheckBoxGpio4(int state);
    void onCheckBoxGpio5(int state);
    void onSpinBoxFreqChanged(int value);
    void onSpinBoxAmpChanged(int value);
    void onSpinBoxOutValueMaskChanged(int value);
    void onBtnFreqSpecOutputA(bool isChecked);
    void onBtnFreqSpecInputB(bool isChecked);
    void onBtnFreqSpecInputC(bool isChecked);

private:
    void initConnections();
    void initMostTab();
    void initUdsTab();
    void initA2bTab();
    void initCanTab();
    // Reads a MOST number field into the message; "0x" alone is left be.
    template <typename Field> void readMostNumber(QComboBox *box, const QString &text, Field &field);
    // Colours a field by its verdict; a message's Send is enabled only while
    // every one of its fields shows the value it holds.
    void markField(QComboBox *box, HexVerdict verdict);
    // Whether every field of a message shows the value the message holds.
    bool allShown(std::initializer_list<QComboBox *> fields) const;
    bool mostShown() const;
    bool a2bShown() const;
    bool canShown() const;
    void sendUds(const UdsMsgStruct &msg);
    // The form's error box.
    void showError(const QString &message);
    // Says why a send was refused; nothing for a queued one.
    void showNotSent(vndsp::connect::SendResult result);

    std::unique_ptr<Ui_GeneralTestWidget> ui;
    uint8_t m_channelMask = 0;
    uint16_t m_frequency = 0;
    uint8_t m_amplitude = 0;
    uint16_t m_gpioMask = 0;
    uint16_t m_outputValueMask = 0;
    uint8_t m_spectrumSource = 0;
    uint8_t m_diagInstId = 0;
    MostMsgStruct m_mostMsg{};
    A2bMsgStruct m_a2bMsg{};
    CanFrameStruct m_canFrame{};
    A2BParser m_a2bParser;
    std::unique_ptr<QRegularExpressionValidator> m_bytePairsValidator;
    std::unique_ptr<QRegularExpressionValidator> m_twoDigitValidator;
    // Fields whose text the message does not hold (rejected, or a bare
    // prefix being typed).
    QSet<QComboBox *> m_heldFields;
};

} // namespace vndsp::masternode

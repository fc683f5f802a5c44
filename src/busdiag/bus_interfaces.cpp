/*
 * Turns bus messages and events into one-line log texts, and builds the amplifier level messages
 * for A2B and MOST. Each text function appends names looked up from number tables, then the
 * remaining bytes in hex, and caps any length taken from the message at the size of its array
 * before reading. The lookups answer an unknown number either with a fixed "Unknown" word or with
 * an empty string, which the caller appends without effect or replaces by the number. The level
 * builders all go through one helper per bus, which fills in the same fields that the text
 * functions read back. No state is kept between calls, so their order doesn't matter.
 */
#include "busdiag/bus_interfaces.h"

#include <algorithm>

// The bus log builds these texts for every row a filter looks at, so numbers
// are appended digit by digit to a reserved string rather than through
// QString::arg.

namespace {

// Used on both buses: as the function block of A2B messages and as the fblock id of MOST messages.
constexpr uint8_t AudioAmplifierBlock = 0x22;
constexpr uint8_t A2bStatusOperation = 12;
constexpr uint16_t A2bErrorFunction = 0xFFFF;
// Function number (2 bytes), value length and operation precede the values.
constexpr int A2bPayloadHead = 4;
// Room for values once the head is taken off the payload; messageText caps the sender's count with
// it.
constexpr int A2bMaxValues = int(A2B_MSG_PAYLOAD_SIZE) - A2bPayloadHead;
constexpr uint8_t UdsNegativeResponse = 0x7F;

// Base 16, at least minDigits digits with '0' fill; never cut.
void appendHex(QString &out, unsigned value, int minDigits, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Eight digits hold any 32-bit value, so minDigits must not exceed 8 or the padding would run
    // past the buffer.
    char16_t buffer[8];
    int n = 0;
    // Digits come out lowest first, and the loop runs at least once so that 0 still gives a digit.
    // With value 0x1A and minDigits 3 the buffer becomes 'a', '1', '0', and the last loop appends
    // it backwards as "01a".
    do {
        buffer[n++] = char16_t(digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (n < minDigits)
        buffer[n++] = u'0';
    while (n > 0)
        out.append(QChar(buffer[--n]));
}

// Each byte as two upper-case hex digits, after the separator when there is
// one; written into the string's own storage in one pass.
void appendHexBytes(QString &out, const uint8_t *bytes, int count, char16_t separator)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    const qsizetype start = out.size();
    // The separator goes in front of each byte, the first included: 1E 05 with '.' gives ".1E.05",
    // and with 0 gives "1E05". A count of 0 adds nothing; a negative one is not allowed.
    const int width = separator ? 3 : 2;
    out.resize(start + qsizetype(count) * width);
    // Taken after resize(), which may move the storage. The loop must write exactly count * width
    // characters, because resize() leaves the new ones uninitialised.
    char16_t *p = reinterpret_cast<char16_t *>(out.data()) + start;
    for (int i = 0; i < count; ++i) {
        if (separator)
            *p++ = separator;
        *p++ = digits[bytes[i] >> 4];
        *p++ = digits[bytes[i] & 0xF];
    }
}

// The leading dot belongs to the name, so the caller just appends it. Numbers without a case,
// 0x108 among them, read as ".Unknown".
QLatin1String a2bFunctionName(uint16_t function)
{
    switch (function) {
    case 0x100:
        return QLatin1String(".Volume");
    case 0x101:
        return QLatin1String(".Bass");
    case 0x102:
        return QLatin1String(".Treble");
    case 0x103:
        return QLatin1String(".Mid");
    case 0x104:
        return QLatin1String(".Balance");
    case 0x105:
        return QLatin1String(".Fade");
    case 0x106:
        return QLatin1String(".Subgain");
    case 0x107:
        return QLatin1String(".Soundfocus");
    case 0x109:
        return QLatin1String(".Mute");
    case A2bErrorFunction:
        return QLatin1String(".Error");
    default:
        return QLatin1String(".Unknown");
    }
}

// The trailing space is part of the name and separates it from the values or the status word that
// messageText appends next.
QLatin1String a2bOperationName(uint8_t operation)
{
    switch (operation) {
    case 0:
        return QLatin1String(".Set ");
    case 1:
        return QLatin1String(".Get ");
    case A2bStatusOperation:
        return QLatin1String(".Status ");
    default:
        return QLatin1String(".Unknown ");
    }
}

// The code is the index into the table, so the order of the names must not change. Code 8 gives
// "Startup error"; 10 and above give an empty string, which leaves the event text ending at its
// location.
QLatin1String powerFaultName(uint8_t code)
{
    static const char *const names[] = {"Cable shorted to ground",
                                        "Cable shorted to VBat",
                                        "Cable shorted together",
                                        "Cable disconnected or Open circuit",
                                        "Cable reverse connected or wrong port",
                                        "Intermediate fault",
                                        "Non localized short to ground",
                                        "Non localized short to VBat",
                                        "Startup error",
                                        "Unknown power fault"};
    if (code >= std::size(names))
        return QLatin1String();
    return QLatin1String(names[code]);
}

// ".master." or ".slave0a." for a fault or drop location.
void appendA2bLocation(QString &out, uint16_t location)
{
    if (location == A2B_MASTER_NODE) {
        out.append(QLatin1String(".master."));
        return;
    }
    out.append(QLatin1String(".slave"));
    // Two digits are the minimum, not a limit: location 10 gives ".slave0a." and 0x123 would give
    // ".slave123.".
    appendHex(out, location, 2, false);
    out.append(QLatin1Char('.'));
}

// An empty result means the block has no name here; appendMostBlock then writes the number
// instead.
QLatin1String mostBlockName(uint16_t id)
{
    switch (id) {
    case 0x00:
        return QLatin1String("General");
    case 0x01:
        return QLatin1String("NetBlock");
    case 0x02:
        return QLatin1String("NetworkMaster");
    case 0x03:
        return QLatin1String("ConnectionMaster");
    case 0x04:
        return QLatin1String("PowerMaster");
    case 0x05:
        return QLatin1String("Vehicle");
    case 0x06:
        return QLatin1String("Diagnosis");
    case 0x0F:
        return QLatin1String("EnhancedTestability");
    case 0x20:
        return QLatin1String("AudioMaster");
    case 0x21:
        return QLatin1String("AudioDSP");
    case 0x22:
        return QLatin1String("AudioAmplifier");
    case 0x26:
        return QLatin1String("MicrophoneInput");
    case 0x31:
        return QLatin1String("DiskPlayer");
    case 0x44:
        return QLatin1String("SatelliteRadio");
    case 0x50:
        return QLatin1String("Telephone");
    case 0x51:
        return QLatin1String("Phonebook");
    case 0x52:
        return QLatin1String("NavigationSystem");
    case 0x54:
        return QLatin1String("Bluetooth");
    default:
        return QLatin1String();
    }
}

// Block 0x22 gives "AudioAmplifier", while the unnamed 0x99 gives ".099". The trailing dot is for
// lists, where it keeps one block apart from the next.
void appendMostBlock(QString &out, uint16_t id, bool trailingDot)
{
    const QLatin1String name = mostBlockName(id);
    if (name.isEmpty()) {
        out.append(QLatin1Char('.'));
        appendHex(out, id, 3, false);
    } else {
        out.append(name);
    }
    if (trailingDot)
        out.append(QLatin1Char('.'));
}

// An empty result tells MostInterface::messageText to write the function number in hex, so a new
// name needs only a new case here.
QLatin1String mostFunctionName(uint16_t id)
{
    switch (id) {
    case 0x000:
        return QLatin1String(".Fktids");
    case 0x101:
        return QLatin1String(".Allocate");
    case 0x111:
        return QLatin1String(".Connect");
    case 0x200:
        return QLatin1String(".Balance");
    case 0x202:
        return QLatin1String(".Bass");
    case 0x203:
        return QLatin1String(".Treble");
    case 0x204:
        return QLatin1String(".Fade");
    case 0x400:
        return QLatin1String(".VN_AmpVolume");
    case 0x402:
        return QLatin1String(".SubwooferGain");
    case 0x407:
        return QLatin1String(".UDS");
    case 0xA00:
        return QLatin1String(".Configuration");
    case 0xA01:
        return QLatin1String(".CentralRegistry");
    case 0xC01:
        return QLatin1String(".VN_MuteParameters");
    case 0xC02:
        return QLatin1String(".VN_FadeInFadeOut");
    case 0xE01:
        return QLatin1String(".Volume");
    default:
        return QLatin1String();
    }
}

// Indexed by the operation number, so the order matters: 2 is ".SetGet", which mostAmpMessage
// sends, and 12 is ".Status", which messageText tests for block lists. From 16 on the result is
// empty and the text shows no operation.
QLatin1String mostOperationName(uint8_t operation)
{
    static const char *const names[] = {".Set",       ".Get",          ".SetGet",        ".Increment",
                                        ".Decrement", ".GetInterface", ".Reserved",      ".AbortAck",
                                        ".StartAck",  ".ErrorAck",     ".ProcessingAck", ".Processing",
                                        ".Status",    ".ResultAck",    ".Interface",     ".Error"};
    if (operation >= std::size(names))
        return QLatin1String();
    return QLatin1String(names[operation]);
}

// Builds a Set message with one value. The target node stays 0 from the zero initialisation, and
// the caller owns the message.
std::unique_ptr<A2bMsgStruct> a2bAmpMessage(uint16_t function, uint8_t value)
{
    auto msg = std::make_unique<A2bMsgStruct>(); // value-initialised: all zero
    msg->functionBlock = AudioAmplifierBlock;
    // The four head bytes plus one value; unlike the MOST length, this one counts the head.
    msg->length = 5;
    // The function number goes low byte first, matching how messageText puts it together: 0x105 is
    // stored as 05 01.
    msg->payload[0] = uint8_t(function & 0xFF);
    msg->payload[1] = uint8_t(function >> 8);
    // The number of value bytes that follow the head.
    msg->payload[2] = 1;
    msg->payload[3] = 0; // Set
    msg->payload[4] = value;
    return msg;
}

// The counterpart of a2bAmpMessage for MOST. Function and operation have fields of their own here,
// so the data holds the value alone and the length is 1.
std::unique_ptr<MostMsgStruct> mostAmpMessage(uint16_t function, uint8_t value)
{
    auto msg = std::make_unique<MostMsgStruct>(); // value-initialised: all zero
    msg->address = 0x0401;
    msg->fblockId = AudioAmplifierBlock;
    msg->instId = 1;
    msg->fktId = function;
    msg->opType = 2; // SetGet
    msg->length = 1;
    msg->data[0] = value;
    return msg;
}

} // namespace

// Reads the node, then the block, then the payload head, and lets function and operation decide
// how the values are shown. For the master node, payload 01 01 01 00 0C is function 0x101, one
// value, operation 0 and value 0C: "Master.AudioAmplifier.Bass.Set 0C".
QString A2bInterface::messageText(const A2bMsgStruct &msg)
{
    QString text;
    // Room for the names plus two digits per value, to avoid reallocating while appending; a
    // longer text would still fit by growing.
    text.reserve(48 + 2 * A2bMaxValues);
    if (msg.targetNode == A2B_MASTER_NODE) {
        text.append(QLatin1String("Master"));
    } else {
        text.append(QLatin1String("Slave"));
        appendHex(text, msg.targetNode, 2, false);
    }
    // Only the low byte of the block travels on the bus.
    if ((msg.functionBlock & 0xFF) != AudioAmplifierBlock) {
        // The payload layout below is only applied to the amplifier block, so the text of any
        // other block ends here.
        text.append(QLatin1String(".Unknown"));
        return text;
    }
    text.append(QLatin1String(".AudioAmplifier"));

    const uint16_t function = uint16_t(msg.payload[0] | (msg.payload[1] << 8));
    // The count comes from the message itself. Without the cap, a large one would make
    // appendHexBytes read past the payload.
    const int valueCount = std::min<int>(msg.payload[2], A2bMaxValues);
    const uint8_t operation = msg.payload[3];
    const uint8_t *values = msg.payload + A2bPayloadHead;
    text.append(a2bFunctionName(function));
    text.append(a2bOperationName(operation));

    // Tested before the operation, because for the error function the first value is an error code
    // whatever the operation says. Operation 12 with value FE reads ".Error.Status .Invalid
    // Length".
    if (function == A2bErrorFunction) {
        if (values[0] == 0xFE)
            text.append(QLatin1String(".Invalid Length"));
        else if (values[0] == 0xFF)
            text.append(QLatin1String(".Invalid API"));
        else
            text.append(QLatin1String(".Unknown"));
    } else if (operation == A2bStatusOperation) {
        // Only 0 and 0xFF have a word; with another value the text ends after ".Status ".
        if (values[0] == 0)
            text.append(QLatin1String("OK"));
        else if (values[0] == 0xFF)
            text.append(QLatin1String("Failed"));
    } else {
        appendHexBytes(text, values, valueCount, 0);
    }
    return text;
}

// The kind selects the text and the variant must hold the matching record. std::get_if gives null
// when it holds another type, so a mismatch yields an empty string rather than an exception, as
// does an unknown kind.
QString A2bInterface::eventText(A2bEventType kind, const QVnpA2bEventData &data)
{
    QString text;
    switch (int(kind)) {
    case A2bEventNetworkOn:
        return QStringLiteral(".NET ON");
    case A2bEventNetworkOff:
        return QStringLiteral(".NET OFF");
    case A2bEventDiscoveryStatus:
        if (const Discovery *discovery = std::get_if<Discovery>(&data)) {
            text = QStringLiteral(".Discovery");
            if (discovery->success) {
                text.append(QLatin1String(".Success. "));
                // The node count is written in hex: 10 nodes read "0a nodes discovered".
                appendHex(text, discovery->nodes, 2, false);
                text.append(QLatin1String(" nodes discovered"));
            } else {
                text.append(QLatin1String(".Fail"));
            }
        }
        return text;
    case A2bEventPowerFault:
        if (const PowerDiag *fault = std::get_if<PowerDiag>(&data)) {
            text = QStringLiteral(".PowerFault.at");
            appendA2bLocation(text, fault->location);
            // The location already ends in a dot, so the name follows directly: slave location 2
            // with code 8 gives ".PowerFault.at.slave02.Startup error".
            text.append(powerFaultName(fault->code));
        }
        return text;
    case A2bEventBusDrop:
        if (const BusDrop *drop = std::get_if<BusDrop>(&data)) {
            text = QStringLiteral(".BusDrop.at");
            appendA2bLocation(text, drop->location);
        }
        return text;
    default:
        return text;
    }
}

// This and the six builders after it differ only in the function number, which must agree with
// a2bFunctionName for the log to name the message properly. The value is passed on as it is, with
// no range check.
std::unique_ptr<A2bMsgStruct> A2bInterface::volumeMessage(uint8_t value)
{
    return a2bAmpMessage(0x100, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::bassMessage(uint8_t value)
{
    return a2bAmpMessage(0x101, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::trebleMessage(uint8_t value)
{
    return a2bAmpMessage(0x102, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::midMessage(uint8_t value)
{
    return a2bAmpMessage(0x103, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::balanceMessage(uint8_t value)
{
    return a2bAmpMessage(0x104, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::fadeMessage(uint8_t value)
{
    return a2bAmpMessage(0x105, value);
}
std::unique_ptr<A2bMsgStruct> A2bInterface::subGainMessage(uint8_t value)
{
    return a2bAmpMessage(0x106, value);
}

QString MostInterface::fblockName(uint16_t fblockId, bool trailingDot)
{
    QString text;
    appendMostBlock(text, fblockId, trailingDot);
    return text;
}

QString MostInterface::messageText(const MostMsgStruct &msg)
{
    // The length comes from the message, so it is capped at the data array before either loop
    // below reads from it.
    const int length = std::min<int>(msg.length, MOST_MSG_DATA_SIZE);
    // Function 0 with operation 12 is ".Fktids" with ".Status"; its data bytes are block ids
    // rather than plain values.
    const bool blockList = msg.fktId == 0 && msg.opType == 12;
    QString text;
    // Each list entry is allowed 20 characters for a name and its dot, each plain byte 3 for a dot
    // and two digits. This is only an estimate; the string grows if a text is longer.
    text.reserve(48 + length * (blockList ? 20 : 3));
    appendMostBlock(text, msg.fblockId, false);
    text.append(QLatin1String(".InstId="));
    appendHex(text, msg.instId, 1, false);
    const QLatin1String function = mostFunctionName(msg.fktId);
    if (function.isEmpty()) {
        text.append(QLatin1Char('.'));
        appendHex(text, msg.fktId, 2, false);
    } else {
        text.append(function);
    }
    text.append(mostOperationName(msg.opType));
    // A device's list of function blocks reads as names.
    if (blockList) {
        // Data 22 31 reads "AudioAmplifier.DiskPlayer.". Each entry is a single byte, so a list
        // can only name blocks up to 0xFF.
        for (int i = 0; i < length; ++i)
            appendMostBlock(text, msg.data[i], true);
    } else {
        appendHexBytes(text, msg.data, length, u'.');
    }
    return text;
}

QString MostInterface::eventText(MostEventType kind, const QVnpMostEventData &data)
{
    // As an int, the kind can be matched against the bare numbers 7, 2 and 6 as well as the named
    // kinds.
    switch (int(kind)) {
    case 7:
        return QStringLiteral("Network Up");
    case 2:
    case 6:
        return QStringLiteral("Network Down");
    case MostEventNodePosition:
        // Register values are written in decimal, unlike the hex used in the message texts. If the
        // variant holds another record, the result is an empty string.
        if (const Npr *npr = std::get_if<Npr>(&data))
            return QStringLiteral("Node Position Register =") + QString::number(npr->value);
        return QString();
    case MostEventMaxPosition:
        if (const Mpr *mpr = std::get_if<Mpr>(&data))
            return QStringLiteral("Max Position Register =") + QString::number(mpr->value);
        return QString();
    case MostEventDelayedMaxPosition:
        if (const MprDelayed *delayed = std::get_if<MprDelayed>(&data))
            return QStringLiteral("Max Position Register Delayed =") + QString::number(delayed->value);
        return QString();
    default:
        return QString();
    }
}

// Sends function 0x400, which the log shows as ".VN_AmpVolume"; the one it shows as ".Volume" is
// 0xE01. The MOST function numbers don't follow the A2B ones, so the two sets of builders can't
// share them.
std::unique_ptr<MostMsgStruct> MostInterface::ampVolumeMessage(uint8_t value)
{
    return mostAmpMessage(0x400, value);
}
std::unique_ptr<MostMsgStruct> MostInterface::bassMessage(uint8_t value)
{
    return mostAmpMessage(0x202, value);
}
std::unique_ptr<MostMsgStruct> MostInterface::trebleMessage(uint8_t value)
{
    return mostAmpMessage(0x203, value);
}
std::unique_ptr<MostMsgStruct> MostInterface::balanceMessage(uint8_t value)
{
    return mostAmpMessage(0x200, value);
}
std::unique_ptr<MostMsgStruct> MostInterface::fadeMessage(uint8_t value)
{
    return mostAmpMessage(0x204, value);
}
std::unique_ptr<MostMsgStruct> MostInterface::subwooferGainMessage(uint8_t value)
{
    return mostAmpMessage(0x402, value);
}

// In UDS a positive response carries the request's id plus 0x40, which is how the two halves of
// this table pair up: 0x22 is the ReadDid request and 0x62 its response. A newly named service
// needs both entries.
QString UdsInterface::serviceText(uint8_t serviceId)
{
    switch (serviceId) {
    case 0x10:
        return QStringLiteral("DiagSessionCtrl.Request");
    case 0x19:
        return QStringLiteral("ReadDTCInfo.Request");
    case 0x22:
        return QStringLiteral("ReadDid.Request");
    case 0x23:
        return QStringLiteral("ReadByMemoryAddress.Request");
    case 0x2E:
        return QStringLiteral("WriteDid.Request");
    case 0x31:
        return QStringLiteral("RoutineCtrl.Request");
    case 0x50:
        return QStringLiteral("DiagSessionCtrl.Response");
    case 0x59:
        return QStringLiteral("ReadDTCInfo.Response");
    case 0x62:
        return QStringLiteral("ReadDid.Response");
    case 0x63:
        return QStringLiteral("ReadByMemoryAddress.Response");
    case 0x6E:
        return QStringLiteral("WriteDid.Response");
    case 0x71:
        return QStringLiteral("RoutineCtrl.Response");
    default:
        return QString();
    }
}

// The leading dot lets messageText append the reason straight after ".Error". An unlisted code
// gives an empty string, so the text then ends at ".Error".
QString UdsInterface::negativeResponseText(uint8_t code)
{
    switch (code) {
    case 0x11:
        return QStringLiteral(".ServiceNotSupported");
    case 0x12:
        return QStringLiteral(".SubfuncNotSupported");
    case 0x13:
        return QStringLiteral(".IncorrectLengthOrInvalid");
    case 0x21:
        return QStringLiteral(".BusyRepeatRequest");
    case 0x22:
        return QStringLiteral(".ConditionsNotCorrect");
    case 0x24:
        return QStringLiteral(".RequestSequenceError");
    case 0x31:
        return QStringLiteral(".RequestOutOfRange");
    case 0x33:
        return QStringLiteral(".SecurityAccessDenied");
    case 0x70:
        return QStringLiteral(".UploadDownloadNotAccepted");
    case 0x73:
        return QStringLiteral(".WrongBlockSequenceCounter");
    case 0x80:
        return QStringLiteral(".NoSupportForCurrDiagMode");
    default:
        return QString();
    }
}

// A negative response is put together from its first two data bytes, every other message from its
// service name and all its data. Service 7F with data 22 31 reads
// "ReadDid.Request.Error.RequestOutOfRange".
QString UdsInterface::messageText(const UdsMsgStruct &msg)
{
    const int length = std::min<int>(msg.length, UDS_MSG_DATA_SIZE);
    if (msg.serviceId == UdsNegativeResponse) {
        // A short answer reads its missing bytes as 0.
        const uint8_t refused = length > 0 ? msg.data[0] : 0;
        // Neither table has an entry for 0, so a missing byte adds no name and an empty answer
        // reads just ".Error".
        const uint8_t reason = length > 1 ? msg.data[1] : 0;
        return serviceText(refused) + QLatin1String(".Error") + negativeResponseText(reason);
    }
    QString text = serviceText(msg.serviceId);
    // The separator before each byte also parts the name from the data. A service without a name
    // still shows its bytes.
    appendHexBytes(text, msg.data, length, u' ');
    return text;
}

/*
 * Turns the child elements of a master or slave "Node" element into the byte sections of that
 * node's record. Each node parser's readNode walks the children through readSections and picks a
 * section reader by element name; the plain readers hand a rule table to A2BXMLParser, which
 * converts the attributes and stores them at the rules' byte indexes. GPIO and I2S sections need
 * computed positions or nest deeper, so templates used by both node kinds read them. All of them
 * share one forward-only stream reader: a section reader has to consume its own element's end for
 * the walk to reach the section after it.
 */
#include "a2b/a2b_xml_node_parsers.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_result.h"
#include "a2b/a2b_value_tables.h"
#include "a2b/a2b_xml_parser.h"

#include <QXmlStreamReader>

using namespace A2BResult;

namespace {

using Rule = A2BXMLParser::AttributeRule;
using T = A2BValueTables;
// Conversion for attributes that hold a number instead of a word. readByte then takes 0 to 255 and
// reports anything else as a malformed document, while an unknown word in a table conversion is
// read as 0.
constexpr int Integer = A2BXMLParser::Integer;

// The element that carries values as its attributes. One such element may carry several, since the
// rules of a table are all tried on it.
const QString registerField = QStringLiteral("Register_Field");

// A rule gives the attribute name, the byte index in the section and the conversion.
// "PLL_time_base" goes to byte 2 as the code its word has in T::PllTimeBase, "Pass_Up_Slots" to
// byte 4 as the number itself. An absent attribute leaves its byte as it was.
constexpr Rule masterBasicRules[] = {
    {"Early_acknowledge_for_I2C", 0, T::EnableWords},
    {"Response_cycles", 1, Integer},
    {"PLL_time_base", 2, T::PllTimeBase},
    {"BCLK_Rate", 3, T::BitClockRate},
    {"Pass_Up_Slots", 4, Integer},
    {"Pass_Down_Slots", 5, Integer},
    {"Data_control", 6, Integer},
};

// Bytes 0 to 13, from the fields directly inside the I2S section. The fields nested in
// "Rate_Settings" fill bytes 14, 15, 17 and 18 of the same section.
constexpr Rule masterI2sRules[] = {
    {"TDM_mode", 0, T::TdmMode},
    {"TDM_channel_size", 1, T::TdmChannelSize},
    {"Sync_Mode", 2, T::SyncMode},
    {"Sync_polarity", 3, T::EdgeOrPolarity},
    {"Early_frame_sync_status", 4, T::EnableWords},
    {"Serial_Rx_on_DTx1", 5, T::EnableWords},
    {"Transmit_Bit_clock_polarity", 6, T::EdgeOrPolarity},
    {"Receive_Bit_clock_polarity", 7, T::EdgeOrPolarity},
    {"TX_interleave_slots", 8, T::EnableWords},
    {"RX_interleave_slots", 9, T::EnableWords},
    {"Transmit_data_offset_in_TDM", 10, Integer},
    {"Receive_data_offset_in_TDM", 11, Integer},
    {"TxPin_TriState_before_driving_TDM_slots", 12, T::EnableWords},
    {"TxPin_TriState_after_driving_TDM_slots", 13, T::EnableWords},
};
// Kept apart from masterI2sRules, so that "LSB" and "Extra_Bit" are taken from fields inside
// "Reduced_Rate_Valid_Bits" and not from the section's own fields.
constexpr Rule masterValidBitsRules[] = {{"LSB", 14, T::EnableWords}, {"Extra_Bit", 15, T::EnableWords}};

// Not interchangeable with the slave's table: "GPIO_1_Interrupt" is byte 7 here and byte 9 there,
// because "SRF_CRC_error" and "GPIO_0_Interrupt" come before it in the slave's section.
constexpr Rule masterInterruptRules[] = {
    {"Header_count_error", 0, T::InterruptReporting},
    {"Data_decoding_error", 1, T::InterruptReporting},
    {"Data_CRC_error", 2, T::InterruptReporting},
    {"Data_parity_error", 3, T::InterruptReporting},
    {"Data_bus_power_error", 4, T::InterruptReporting},
    {"Bit_error_count_overflow_error", 5, T::InterruptReporting},
    {"SRF_miss_error", 6, T::InterruptReporting},
    {"GPIO_1_Interrupt", 7, T::InterruptReporting},
    {"GPIO_2_Interrupt", 8, T::InterruptReporting},
    {"GPIO_3_Interrupt", 9, T::InterruptReporting},
    {"GPIO_4_Interrupt", 10, T::InterruptReporting},
    {"GPIO_5_Interrupt", 11, T::InterruptReporting},
    {"GPIO_6_Interrupt", 12, T::InterruptReporting},
    {"GPIO_7_Interrupt", 13, T::InterruptReporting},
    {"I2C_failure_error", 14, T::InterruptReporting},
    {"Discovery_completion", 15, T::InterruptReporting},
    {"Interrupt_frame_error", 16, T::InterruptReporting},
    {"Slave_Interrupt_Request", 17, T::InterruptReporting},
};

// The positions belong to the master's record alone: "PLLCTL_Register" is byte 10 here but byte 4
// in the slave's table.
constexpr Rule masterRegisterRules[] = {
    {"SWCTL_Register", 0, Integer},   {"PDMCTL_Register", 1, Integer},   {"TESTMODE_Register", 2, Integer},
    {"BECCTL_Register", 3, Integer},  {"ERRMGMT_Register", 4, Integer},  {"I2STEST_Register", 5, Integer},
    {"GENERR_Register", 6, Integer},  {"RAISE_Register", 7, Integer},    {"BMMCFG_Register", 8, Integer},
    {"PDMCTL2_Register", 9, Integer}, {"PLLCTL_Register", 10, Integer},  {"TXACTL_Register", 11, Integer},
    {"TXBCTL_Register", 12, Integer}, {"CONTROL_Register", 13, Integer},
};

// Where two attributes share a byte, the later rule is applied last and wins.
constexpr Rule slaveBasicRules[] = {
    {"I2C_Interface_Frequency", 0, T::I2cInterfaceFrequency},
    {"Response_cycles", 1, Integer},
    {"Super_Frame_Rate", 2, T::SuperFrameRate},
    {"Broadcast_Slots", 3, Integer},
    {"Local_Down_Slots_Consume", 4, Integer},
    {"Local_Down_Slots", 4, Integer},
    {"Local_Up_Slots_Contribute", 5, Integer},
    {"Local_Up_Slots", 5, Integer},
    {"Pass_Up_Slots", 6, Integer},
    {"Pass_Down_Slots", 7, Integer},
    {"Use_Consume_Masks_DwnStream", 8, T::EnableWords},
    {"Slots_for_Dwnstrm_Contribute", 9, Integer},
    {"Local_UpSlots_Consume", 10, Integer},
    {"Offset_for_Downstream_Contribute", 11, Integer},
    {"Offset_for_Upstream_Contribute", 12, Integer},
};

// Byte 6 holds "Sync_Offset_with_Super_frame", which masterI2sRules lacks, so the clock polarities
// and interleave entries sit one byte higher than the master's. Bytes 11 and 12 are also written
// by readRateSettings; if an export gives such a value in both places, the one read later stays.
constexpr Rule slaveI2sRules[] = {
    {"TDM_mode", 0, T::TdmMode},
    {"TDM_channel_size", 1, T::TdmChannelSize},
    {"Sync_Mode", 2, T::SyncMode},
    {"Sync_polarity", 3, T::EdgeOrPolarity},
    {"Early_frame_sync_status", 4, T::EnableWords},
    {"Serial_Rx_on_DTx1", 5, T::EnableWords},
    {"Sync_Offset_with_Super_frame", 6, Integer},
    {"Transmit_Bit_clock_polarity", 7, T::EdgeOrPolarity},
    {"Receive_Bit_clock_polarity", 8, T::EdgeOrPolarity},
    {"TX_interleave_slots", 9, T::EnableWords},
    {"RX_interleave_slots", 10, T::EnableWords},
    {"I2S_sampling_rate", 11, T::I2sSamplingRate},
    {"Reduce_Retransmit", 12, T::EnableWords},
    {"Codec_clock_rate", 21, T::CodecClockRate},
};

// The slot counts are words looked up in T::PdmSlots, not numbers, so a count that table lacks is
// read as 0 with a trace line and does not fail the import.
constexpr Rule pdmRules[] = {
    {"Number_of_PDM0_slots", 0, T::PdmSlots},
    {"Number_of_PDM1_slots", 1, T::PdmSlots},
    {"Use_High_Pass_Filter", 2, T::EnableWords},
    {"PDM_Rate", 3, T::PdmRate},
    {"High_Pass_Filter_Cut_Off", 4, T::HighPassFilterCutOff},
    {"PDM_AltClk_Inv_OnBCLK", 5, T::EnableWords},
    {"PDM_Alt_Clk", 6, T::EnableWords},
    {"PDM0_Falling_Edge_First", 7, T::EnableWords},
    {"PDM1_Falling_Edge_First", 8, T::EnableWords},
    {"PDM_Destination", 9, T::PdmDestination},
};

// The values found are not counted for this section, so an attribute that the export leaves out is
// no failure.
constexpr Rule slaveInterruptRules[] = {
    {"Header_count_error", 0, T::InterruptReporting},
    {"Data_decoding_error", 1, T::InterruptReporting},
    {"Data_CRC_error", 2, T::InterruptReporting},
    {"Data_parity_error", 3, T::InterruptReporting},
    {"Data_bus_power_error", 4, T::InterruptReporting},
    {"Bit_error_count_overflow_error", 5, T::InterruptReporting},
    {"SRF_miss_error", 6, T::InterruptReporting},
    {"SRF_CRC_error", 7, T::InterruptReporting},
    {"GPIO_0_Interrupt", 8, T::InterruptReporting},
    {"GPIO_1_Interrupt", 9, T::InterruptReporting},
    {"GPIO_2_Interrupt", 10, T::InterruptReporting},
    {"GPIO_3_Interrupt", 11, T::InterruptReporting},
    {"GPIO_4_Interrupt", 12, T::InterruptReporting},
    {"GPIO_5_Interrupt", 13, T::InterruptReporting},
    {"GPIO_6_Interrupt", 14, T::InterruptReporting},
    {"GPIO_7_Interrupt", 15, T::InterruptReporting},
};

// "SUSCFG_Register" and the two "MBOX" entries have no counterpart in the master's table, which
// has two "PDMCTL" entries instead; the shared names therefore mostly differ in position.
constexpr Rule slaveRegisterRules[] = {
    {"SWCTL_Register", 0, Integer},   {"TESTMODE_Register", 1, Integer},  {"BECCTL_Register", 2, Integer},
    {"ERRMGMT_Register", 3, Integer}, {"PLLCTL_Register", 4, Integer},    {"I2STEST_Register", 5, Integer},
    {"GENERR_Register", 6, Integer},  {"RAISE_Register", 7, Integer},     {"BMMCFG_Register", 8, Integer},
    {"SUSCFG_Register", 9, Integer},  {"MBOX0CTL_Register", 10, Integer}, {"MBOX1CTL_Register", 11, Integer},
    {"TXACTL_Register", 12, Integer}, {"TXBCTL_Register", 13, Integer},   {"CONTROL_Register", 14, Integer},
};

// Moves from child element to child element of the node, handing each to
// readSection by name; stops at the first result other than 1 or when the
// node has no further child element.
template <typename ReadSection> int readSections(QXmlStreamReader &reader, ReadSection readSection)
{
    // readNextStartElement gives false at the end of the element the reader is in. A section
    // reader that stopped inside its section would make the walk meet that section's end here and
    // finish before the node's remaining sections.
    while (reader.readNextStartElement()) {
        const int result = readSection(reader.name());
        if (result != Success)
            return result;
    }
    return Success;
}

// The sections both node kinds have; names without a reader give 1 and leave
// the reader where it stands.
template <typename Record> int readSharedSection(QXmlStreamReader &reader, QStringView name, Record &record)
{
    // These readers do not depend on the node kind; Record just has to offer the members
    // authentication, customNodeId and clockOutput.
    if (name == u"Authentication_Settings")
        return A2BXMLParser::readAuthenticationSettings(reader, record.authentication);
    if (name == u"Custom_Node_Id_Settings")
        return A2BXMLParser::readCustomNodeIdSettings(reader, record.customNodeId);
    if (name == u"Clock_Output_Settings")
        return A2BXMLParser::readClockOutputSettings(reader, record.clockOutput);
    return Success;
}

// When the next start element is a "Register_Field", the one rule's attribute
// it may carry.
int readNextField(QXmlStreamReader &reader, const Rule &rule, quint8 *section)
{
    // The check moves the reader onto the next start element even if the wanted attribute is not
    // there. A field with another attribute is used up without being stored, so callers have to
    // ask for their rules in the export's order.
    if (!A2BXMLParser::nextStartElementIs(reader, registerField))
        return Success;
    return A2BXMLParser::readFields(reader, std::span(&rule, 1), section);
}

// The pins of a GPIO section, first to first + count - 1: per pin its
// function, then its interrupt and polarity pairs, its output values, the
// drive strength, one unused byte and the IRQ tristate.
template <int Count, typename Section>
int readGpioSection(Section &section, int first, const char *tristate, QXmlStreamReader &reader)
{
    // Four bytes per pin and three at the end: 31 bytes for 7 pins, 35 for 8. The code below
    // writes through plain pointers, so a section of another size has to fail at compile time.
    static_assert(Section::size == 4 * Count + 3);
    quint8 *bytes = section.bytes.data();
    if (!A2BXMLParser::nextStartElementIs(reader, registerField))
        return Success;
    // For 7 pins the drive strength is byte 28 and the tristate byte 30, with 29 left alone; for 8
    // pins they are bytes 32 and 34. The tristate name is a parameter because the two node kinds
    // spell it differently.
    const Rule tail[] = {{"Digital_Pin_Drive_Strength", 4 * Count, T::Level},
                         {tristate, 4 * Count + 2, T::EnableWords}};
    do {
        for (int i = 0; i < Count; ++i) {
            // The attribute name uses the pin number, the byte positions use the index: the
            // master's pins start at 1, the slave's at 0.
            const QString name = QStringLiteral("GPIO_%1_Pin_multiplexing").arg(first + i);
            // readGpioPin treats an absent attribute as a malformed document, so pins that this
            // field does not carry are passed over before the call.
            if (!A2BXMLParser::attribute(reader, name))
                continue;
            // With 7 pins, index 2 (the master's pin 3) has its function at byte 2, interrupt and
            // polarity at 7 + 4 = 11 and 12, and its output value at 21 + 2 = 23.
            const int result = A2BXMLParser::readGpioPin(reader, name, bytes + i, bytes + Count + 2 * i,
                                                         bytes + Count + 2 * i + 1, bytes + 3 * Count + i);
            if (result != Success)
                return result;
        }
        // Tried on each field after the pins, so it does not matter which field carries the drive
        // strength or the tristate.
        const int result = A2BXMLParser::readFields(reader, tail, bytes);
        if (result != Success)
            return result;
    } while (A2BXMLParser::nextStartElementIs(reader, registerField));
    return Success;
}

// An I2S section: register fields and one "Rate_Settings" element, which
// readRate reads; the rate reader leaves the stream inside that element.
template <typename Section, typename ReadRate>
int readI2sSection(Section &section, std::span<const Rule> rules, ReadRate readRate, QXmlStreamReader &reader)
{
    // Remembers that the stream went into "Rate_Settings", which changes the element the loop
    // below ends at.
    bool rateRead = false;
    while (A2BXMLParser::nextStartElementIn(reader, {registerField, QStringLiteral("Rate_Settings")})) {
        const bool field = reader.name() == registerField;
        rateRead = rateRead || !field;
        const int result =
            field ? A2BXMLParser::readFields(reader, rules, section.bytes.data()) : readRate(section, reader);
        if (result != Success)
            return result;
    }
    // The search in the loop gives up at the second end tag. After a plain field these are the
    // field's and the section's, so the section is closed. After the rate reader the second one
    // belongs to "Rate_Settings", so the section is still open and is closed here. "Rate_Settings"
    // therefore has to be the last child; fields after it are skipped unread.
    if (rateRead)
        reader.skipCurrentElement();
    return Success;
}

// Outcome of a walk over the pins, which the node kinds judge differently: the master by the
// number of complete pins, the slave by the last result.
struct PinsRead
{
    int complete = 0;
    // Starts as a failure, so that a section without a pin element does not pass as read.
    int last = MalformedDocument;
};

// Each pin element, in pin order, that follows the one before it.
PinsRead readGpioOverDistancePins(std::span<A2BGpioOverDistancePin> pins, int first, QXmlStreamReader &reader)
{
    PinsRead read;
    for (int i = 0; i < int(pins.size()); ++i) {
        const int pin = first + i;
        // A check that meets another element has already moved the reader onto it, so the pins are
        // expected in rising order.
        if (!A2BXMLParser::nextStartElementIs(reader, QStringLiteral("GPIOD_%1_Config").arg(pin)))
            continue;
        // An incomplete pin does not end the walk: its result is kept, and the next pin is tried.
        read.last = A2BXMLParser::readGpioOverDistancePin(reader, pins[size_t(i)], pin);
        read.complete += read.last == Success ? 1 : 0;
    }
    return read;
}

} // namespace

A2BXMLMasterParser::A2BXMLMasterParser(QObject *parent)
    : QObject(parent)
{}

// Sections are chosen by name, so a section that is absent is no failure and leaves its part of
// the record as it was.
int A2BXMLMasterParser::readNode(A2BMasterNodeConfig &record, QXmlStreamReader &reader) const
{
    return readSections(reader, [&](QStringView name) {
        if (name == u"I2S_Settings")
            return readI2sSettings(record.i2s, reader);
        if (name == u"Basic_Configuration_and_Control")
            return readBasicConfiguration(record.basic, reader);
        if (name == u"GPIO_Settings")
            return readGpioSettings(record.gpio, reader);
        if (name == u"Interrupt_Configuration")
            return readInterruptConfiguration(record.interrupts, reader);
        if (name == u"GPIO_Over_Distance_Settings") {
            const int result = readGpioOverDistance(record.gpioOverDistance, reader);
            // After the last pin the reader is still inside the section. Its end is consumed here,
            // before the result is returned, since readSections would otherwise take it for the
            // end of the node.
            reader.skipCurrentElement();
            return result;
        }
        if (name == u"Register_Settings")
            return readRegisterSettings(record.registers, reader);
        return readSharedSection(reader, name, record);
    });
}

int A2BXMLMasterParser::readBasicConfiguration(A2BMasterBasicConfig &section, QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, masterBasicRules, section.bytes.data());
}

int A2BXMLMasterParser::readI2sSettings(A2BMasterI2sSettings &section, QXmlStreamReader &reader)
{
    return readI2sSection(section, masterI2sRules, &A2BXMLMasterParser::readReducedRateSettings, reader);
}

int A2BXMLMasterParser::readReducedRateSettings(A2BMasterI2sSettings &section, QXmlStreamReader &reader)
{
    quint8 *bytes = section.bytes.data();
    // Two steps down: into the valid-bits element, then to its first field. The loop ends by
    // consuming the end of "Reduced_Rate_Valid_Bits", which puts the reader back at the level of
    // the strobe fields.
    if (A2BXMLParser::nextStartElementIs(reader, QStringLiteral("Reduced_Rate_Valid_Bits")) &&
        A2BXMLParser::nextStartElementIs(reader, registerField)) {
        do {
            const int result = A2BXMLParser::readFields(reader, masterValidBitsRules, bytes);
            if (result != Success)
                return result;
        } while (A2BXMLParser::nextStartElementIs(reader, registerField));
    }
    // The two rules are asked for one at a time, so the "Strobe_in_IO1" field has to come first; a
    // direction field in its place would be used up by the strobe rule. The reader stays on the
    // second field, still inside "Rate_Settings", as readI2sSection expects.
    constexpr Rule strobe = {"Strobe_in_IO1", 17, T::EnableWords};
    constexpr Rule direction = {"Strobe_Direction", 18, T::EnableWords};
    const int result = readNextField(reader, strobe, bytes);
    return result == Success ? readNextField(reader, direction, bytes) : result;
}

int A2BXMLMasterParser::readGpioSettings(A2BMasterGpioSettings &section, QXmlStreamReader &reader)
{
    return readGpioSection<7>(section, 1, "IRQ_Tristate", reader);
}

int A2BXMLMasterParser::readInterruptConfiguration(A2BMasterInterruptConfig &section,
                                                   QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, masterInterruptRules, section.bytes.data());
}

int A2BXMLMasterParser::readGpioOverDistance(std::span<A2BGpioOverDistancePin, 7> pins,
                                             QXmlStreamReader &reader)
{
    const PinsRead read = readGpioOverDistancePins(pins, 1, reader);
    return read.complete == int(pins.size()) ? Success : MalformedDocument;
}

int A2BXMLMasterParser::readRegisterSettings(A2BMasterRegisterSettings &section, QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, masterRegisterRules, section.bytes.data());
}

A2BXMLSlaveParser::A2BXMLSlaveParser(QObject *parent)
    : QObject(parent)
{}

// The basic and peripheral readers get the whole record, because they also fill members outside a
// byte section: the slot masks, the peripheral count and the peripheral list.
int A2BXMLSlaveParser::readNode(A2BSlaveNodeConfig &record, QXmlStreamReader &reader) const
{
    return readSections(reader, [&](QStringView name) {
        if (name == u"I2S_Settings")
            return readI2sSettings(record.i2s, reader);
        if (name == u"Basic_Configuration_and_Control")
            return readBasicConfiguration(record, reader);
        if (name == u"GPIO_Settings")
            return readGpioSettings(record.gpio, reader);
        if (name == u"PDM_Settings")
            return readPdmSettings(record.pdm, reader);
        if (name == u"Interrupt_Configuration")
            return readInterruptConfiguration(record.interrupts, reader);
        if (name == u"GPIO_Over_Distance_Settings") {
            const int result = readGpioOverDistance(record.gpioOverDistance, reader);
            // As for the master, the section's end has to be consumed before the walk goes on.
            reader.skipCurrentElement();
            return result;
        }
        if (name == u"Register_Settings")
            return readRegisterSettings(record.registers, reader);
        // This section has to be the last one in the node: its reader stops inside
        // "Peripheral_Config", so the walk ends at that element's end tag and does not reach a
        // section after it.
        if (name == u"Peripheral_Config")
            return readPeripheralConfig(record, reader);
        return readSharedSection(reader, name, record);
    });
}

int A2BXMLSlaveParser::readBasicConfiguration(A2BSlaveNodeConfig &record, QXmlStreamReader &reader)
{
    const QString up = QStringLiteral("UpStream_Masks");
    const QString down = QStringLiteral("Downstream_Masks");
    // Fields and the two mask elements may come in any order, since the name of whichever comes
    // next decides how it is read.
    while (A2BXMLParser::nextStartElementIn(reader, {registerField, up, down})) {
        if (reader.name() == up) {
            readSlotMask(QStringLiteral("UpSlot"), record.upstreamSlotMasks, reader);
        } else if (reader.name() == down) {
            readSlotMask(QStringLiteral("DownSlot"), record.downstreamSlotMasks, reader);
        } else {
            const int result = A2BXMLParser::readFields(reader, slaveBasicRules, record.basic.bytes.data());
            if (result != Success)
                return result;
        }
    }
    return Success;
}

int A2BXMLSlaveParser::readSlotMask(const QString &prefix, std::span<quint8, 32> masks,
                                    QXmlStreamReader &reader)
{
    int found = 0;
    if (A2BXMLParser::nextStartElementIs(reader, registerField)) {
        // All 32 attributes are looked for on one field, "UpSlot0" to "UpSlot31" for the prefix
        // "UpSlot". An absent one leaves its mask byte unchanged.
        for (int i = 0; i < int(masks.size()); ++i) {
            bool present = false;
            A2BXMLParser::readByte(reader, prefix + QString::number(i), T::SlotOrFlagMask, &masks[size_t(i)],
                                   &present);
            found += present ? 1 : 0;
        }
    }
    // Closes the field. The end of the mask element is left to the caller's next search, which
    // allows one end tag before a sibling.
    reader.skipCurrentElement();
    return found == int(masks.size()) ? Success : MalformedDocument;
}

int A2BXMLSlaveParser::readI2sSettings(A2BSlaveI2sSettings &section, QXmlStreamReader &reader)
{
    return readI2sSection(section, slaveI2sRules, &A2BXMLSlaveParser::readRateSettings, reader);
}

int A2BXMLSlaveParser::readRateSettings(A2BSlaveI2sSettings &section, QXmlStreamReader &reader)
{
    quint8 *bytes = section.bytes.data();
    // One field is expected for each of these, in this order, before the valid-bits element.
    constexpr Rule leading[] = {{"I2S_sampling_rate", 11, T::I2sSamplingRate},
                                {"Reduce_Retransmit", 12, T::EnableWords},
                                {"Reduced_Rate_Share_Slot", 13, T::EnableWords}};
    // The results can be dropped because these rules use word tables, for which readByte reports
    // no failure. A numeric rule added here would need its result passed on.
    for (const Rule &rule : leading)
        readNextField(reader, rule, bytes);
    if (A2BXMLParser::nextStartElementIs(reader, QStringLiteral("Reduced_Rate_Valid_Bits"))) {
        readNextField(reader, {"LSB", 16, T::EnableWords}, bytes);
        readNextField(reader, {"Extra_Bit", 17, T::EnableWords}, bytes);
        // The reader is on the "Extra_Bit" field, and this closes it. The search below passes the
        // end of the valid-bits element by itself.
        reader.skipCurrentElement();
    }
    // The strobe fields sit one level deeper, in an element of their own.
    constexpr Rule strobe = {"Strobe_in_IO1", 19, T::EnableWords};
    // findElement goes through start tags of other names, so the element around the strobe fields
    // need not be named.
    if (A2BXMLParser::findElement(reader, registerField))
        A2BXMLParser::readFields(reader, std::span(&strobe, 1), bytes);
    readNextField(reader, {"Strobe_Direction", 20, T::EnableWords}, bytes);
    // Closes the direction field. What is left are the end tags of the element around it and of
    // "Rate_Settings", the two at which the loop in readI2sSection ends.
    reader.skipCurrentElement();
    return Success;
}

int A2BXMLSlaveParser::readPdmSettings(A2BPdmSettings &section, QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, pdmRules, section.bytes.data());
}

int A2BXMLSlaveParser::readGpioSettings(A2BSlaveGpioSettings &section, QXmlStreamReader &reader)
{
    return readGpioSection<8>(section, 0, "IRQ_TRI", reader);
}

int A2BXMLSlaveParser::readInterruptConfiguration(A2BSlaveInterruptConfig &section, QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, slaveInterruptRules, section.bytes.data());
}

int A2BXMLSlaveParser::readGpioOverDistance(std::span<A2BGpioOverDistancePin, 8> pins,
                                            QXmlStreamReader &reader)
{
    // The count of complete pins is not used here, so an incomplete pin before the last one does
    // not fail the node.
    return readGpioOverDistancePins(pins, 0, reader).last;
}

int A2BXMLSlaveParser::readRegisterSettings(A2BSlaveRegisterSettings &section, QXmlStreamReader &reader)
{
    return A2BXMLParser::readRegisterFields(reader, slaveRegisterRules, section.bytes.data());
}

int A2BXMLSlaveParser::readPeripheralConfig(A2BSlaveNodeConfig &record, QXmlStreamReader &reader)
{
    // The whole number is checked before it becomes the count byte, so "272"
    // cannot pass as 16.
    quint32 count = 0;
    // readInteger also succeeds when the attribute is absent and leaves count at 0. Testing
    // present tells a missing count, which fails, from an explicit 0, which is valid.
    bool present = false;
    if (A2BXMLParser::readInteger(reader, QStringLiteral("Number_of_Peripherals"),
                                  A2BLimits::maxSlavePeripherals, &count, &present) != Success ||
        !present)
        return MalformedDocument;
    record.peripheralCount = quint8(count);
    for (int i = 0; i < int(count); ++i) {
        // Numbering starts at 0: a count of 2 asks for "Peripheral_0_Config" and
        // "Peripheral_1_Config".
        if (!A2BXMLParser::nextStartElementIs(reader, QStringLiteral("Peripheral_%1_Config").arg(i)))
            continue;
        // Held here until it has been read without failure; a failing peripheral is freed on
        // return and does not join the record.
        auto peripheral = std::make_unique<A2BPeripheralConfig>();
        const int result = A2BXMLParser::readPeripheralConfig(reader, *peripheral);
        if (result != Success)
            return result;
        record.peripherals.push_back(std::move(peripheral));
    }
    // The device reads as many records as the count says; fewer would make it
    // read the next node's bytes as peripherals, and a missing element may mean
    // the reader has run on into the next node.
    return record.peripherals.size() == count ? Success : MalformedDocument;
}

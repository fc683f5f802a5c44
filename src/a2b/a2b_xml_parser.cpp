/*
 * Imports a bus description from XML into an A2BNetwork, and provides the stream and attribute
 * helpers that the node parsers use as well. parseDocument checks the whole document first; then
 * parse finds "Bus_Configuration", and readBusConfiguration takes versions, node counts, nodes,
 * common settings and the optional network settings in that order. Attribute texts become bytes
 * through toInt or lookupWord, and readFields places them in a section by rule table. The steps
 * share one forward-only stream reader, so where a helper leaves it matters to the next. New
 * records belong to a unique_ptr until they have been read, then go to the chain or the network.
 */
#include "a2b/a2b_xml_parser.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_result.h"
#include "a2b/a2b_value_tables.h"
#include "a2b/a2b_xml_node_parsers.h"
#include "base/debug_trace.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>

using namespace A2BResult;

namespace {

// Upper limits that callers hand to toInt, for numbers of one, two and four bytes. longMax is also
// the bound at which toInt stops adding digits.
constexpr quint32 byteMax = 0xFF;
constexpr quint32 wordMax = 0xFFFF;
constexpr quint32 longMax = 0xFFFFFFFF;
using A2BLimits::maxMasterNodes;
using A2BLimits::maxSlaveNodes;

using Rule = A2BXMLParser::AttributeRule;
using T = A2BValueTables;
constexpr int Integer = A2BXMLParser::Integer;

// The byte index alone decides where a value lands: "Bus_I2C_address" goes to byte 9 wherever its
// field stands in the element.
constexpr Rule commonConfigRules[] = {
    {"Downstream_slot_size", 0, T::DownstreamSlotSize},
    {"Upstream_slot_size", 1, T::UpstreamSlotSize},
    {"Upstream_compression", 2, T::TrueOrFalse},
    {"Downstream_compression", 3, T::TrueOrFalse},
    {"Enable_upstream", 4, T::TrueOrFalse},
    {"Enable_downstream", 5, T::TrueOrFalse},
    {"Reduce_Rate_on_Bus", 6, T::EnableWords},
    {"System_Reduce_Rate_Factor", 7, Integer},
    {"Master_I2C_address", 8, Integer},
    {"Bus_I2C_address", 9, Integer},
};

// The indexes use A2BNetworkConfig's names because single bytes are looked up again by them:
// readNetworkConfiguration reads the announced number of peripherals back through
// NumberOfPeripheralDevices.
constexpr Rule networkConfigRules[] = {
    {"Discovery_Mode", A2BNetworkConfig::DiscoveryMode, T::DiscoveryMode},
    {"Line_Diagnostics", A2BNetworkConfig::LineDiagnostics, T::EnableWords},
    {"Auto_Rediscovery_upon_Critical_Fault", A2BNetworkConfig::AutoRediscoveryUponCriticalFault,
     T::EnableWords},
    {"Number_of_Discovery_Attempts_on_Critical_Fault",
     A2BNetworkConfig::NumberOfDiscoveryAttemptsOnCriticalFault, Integer},
    {"Auto_Rediscovery_upon_Post_Discovery_Fault", A2BNetworkConfig::AutoRediscoveryUponPostDiscoveryFault,
     T::EnableWords},
    {"Number_of_Peripheral_Devices", A2BNetworkConfig::NumberOfPeripheralDevices, Integer},
};
// The six rules above plus the two 16-bit values that readNetworkConfiguration reads on its own. A
// value added to either has to raise this number.
constexpr int networkConfigValueCount = 8;

// readCompleteSection wants as many values as the section has bytes, so a rule added here needs a
// byte of its own in the section. The same holds for the clock output rules.
constexpr Rule authenticationRules[] = {
    {"Vendor", 0, Integer},
    {"Version", 1, Integer},
    {"Product", 2, Integer},
    {"Capability", 3, Integer},
};

constexpr Rule clockOutputRules[] = {
    {"Clk1_Invert", 0, T::EnableWords},       {"Pre_Div_Factor1", 1, T::ClockDivider},
    {"Post_Div_Factor1", 2, T::ClockDivider}, {"Clk2_Invert", 3, T::EnableWords},
    {"Pre_Div_Factor2", 4, T::ClockDivider},  {"Post_Div_Factor2", 5, T::ClockDivider},
};

// A peripheral's child element is handled by the first of these it carries.
constexpr Rule peripheralRules[] = {
    {"I2C_interface_status", 0, T::TrueOrFalse},
    {"I2C_Interface_in_Use", 0, T::TrueOrFalse},
    {"I2C_Address", 1, Integer},
    {"Device_Type", 2, T::PeripheralDeviceType},
    {"Tx0_Pin_Use", 3, T::TrueOrFalse},
    {"Rx0_Pin_Use", 4, T::TrueOrFalse},
    {"Tx1_Pin_Use", 5, T::TrueOrFalse},
    {"Rx1_Pin_Use", 6, T::TrueOrFalse},
    {"No_of_Tx0_Channels", 7, Integer},
    {"No_of_Rx0_Channels", 8, Integer},
    {"No_of_Tx1_Channels", 9, Integer},
    {"No_of_Rx1_Channels", 10, Integer},
};

bool isBlank(QChar c)
{
    return c.isSpace();
}

// Knows the hexadecimal digits whatever the base, so 'b' is 11. The caller compares the result
// with its base; 99 is above every base in use and so ends the number.
int digitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return 99;
}

// One line naming the element and attribute whose value was not understood.
void diagnose(const QXmlStreamReader &reader, const QString &attribute, const QString &message)
{
    // The three texts go in with a single arg call, so a "%1" inside one of them is not replaced
    // by another.
    debugTrace(nullptr, QStringLiteral("A2B import: element \"%1\", attribute \"%2\": %3")
                            .arg(reader.name(), attribute, message)
                            .toStdString());
}

} // namespace

// Kept behind the d pointer: the network being filled and one parser for each node kind, used
// again for each node.
class A2BXMLParserPrivate
{
public:
    // Set by parse and not owned. readBusConfiguration uses it without a test, so parse has to be
    // given a network.
    A2BNetwork *network = nullptr;
    A2BXMLMasterParser masterParser;
    A2BXMLSlaveParser slaveParser;
};

A2BXMLParser::A2BXMLParser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<A2BXMLParserPrivate>())
{}

// Defined here because the unique_ptr can delete A2BXMLParserPrivate only where that class is
// complete.
A2BXMLParser::~A2BXMLParser() = default;

// Reads to the end without storing anything, so an XML error near the end of the text is found
// before the network is touched.
int A2BXMLParser::checkDocument(const QByteArray &document)
{
    QXmlStreamReader reader(document);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        // A document type declaration ends the import, and with it any entities it would declare.
        case QXmlStreamReader::DTD:
            return MalformedDocument;
        case QXmlStreamReader::StartElement:
            // The root element has depth 1. An element at maxDepth still passes, its child does
            // not.
            if (++depth > maxDepth)
                return MalformedDocument;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // The loop also ends on an XML error, since atEnd is true then as well, so the error has to be
    // asked for.
    return reader.hasError() ? MalformedDocument : Success;
}

int A2BXMLParser::parseDocument(A2BNetwork *network, const QByteArray &document)
{
    const int checked = checkDocument(document);
    if (checked != Success)
        return checked;
    // A stream reader cannot go back, so the parse gets a new one on the same bytes.
    QXmlStreamReader reader(document);
    return parse(network, reader);
}

// A caller that brings its own reader enters here, without the pass through checkDocument.
int A2BXMLParser::parse(A2BNetwork *network, QXmlStreamReader &reader)
{
    d->network = network;
    if (!findElement(reader, QStringLiteral("Bus_Configuration")))
        return MalformedDocument;
    return readBusConfiguration(reader);
}

// Searches forward through all levels, starting after the element the reader is on. A failed
// search has run to the end of the document or to an error, so nothing more can be read after it.
bool A2BXMLParser::findElement(QXmlStreamReader &reader, const QString &name)
{
    while (!reader.atEnd() && !reader.hasError()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return true;
    }
    return false;
}

// Finds the next start element close by, either a child of the current element or a sibling after
// it, and tells whether it has one of the names. Text and comments on the way are passed over.
bool A2BXMLParser::nextStartElementIn(QXmlStreamReader &reader, std::initializer_list<QString> names)
{
    if (reader.atEnd())
        return false;
    int endElements = 0;
    while (!reader.hasError()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // The element is used up even when its name does not match, and the reader stays on
            // it. Callers can still look at it, as readBusConfiguration does to see whether the
            // nodes ended at "Common_Config".
            return std::find(names.begin(), names.end(), reader.name()) != names.end();
        case QXmlStreamReader::EndElement:
            // Called on a field, the first end tag is the field's own and a sibling may follow;
            // the second is that of the section, which is then over. In a section with two fields,
            // the call on the first finds the second, and the call on the second returns false
            // with the section's end consumed.
            if (++endElements == 2)
                return false;
            break;
        default:
            break;
        }
        if (reader.atEnd())
            return false;
    }
    return false;
}

bool A2BXMLParser::nextStartElementIs(QXmlStreamReader &reader, const QString &name)
{
    return nextStartElementIn(reader, {name});
}

// Keeps absent and empty apart: an absent attribute gives nullopt, an empty one an empty string,
// which toInt reads as 0.
std::optional<QString> A2BXMLParser::attribute(const QXmlStreamReader &reader, const QString &name)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    for (const QXmlStreamAttribute &attribute : attributes) {
        if (attribute.qualifiedName() == name)
            return attribute.value().toString();
    }
    return std::nullopt;
}

// Reads the whole text as a number from 0 to maximum, with the base given by a prefix: "26",
// "0x1A", "032" and "0b11010" all give 26. Blanks are allowed around the number, not inside it.
std::optional<quint32> A2BXMLParser::toInt(const QString &text, quint32 maximum)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && isBlank(text[i]))
        ++i;
    // Blank text counts as 0, not as an error.
    if (i == n)
        return 0;

    bool negative = false;
    if (text[i] == u'+' || text[i] == u'-') {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    // The character after the zero decides: "010" is octal and gives 8, while "08" has no octal
    // digit there and stays decimal, also 8. A lone "0" is decimal.
    if (i + 1 < n && text[i] == u'0') {
        const QChar next = text[i + 1];
        if (next == u'x' || next == u'X') {
            base = 16;
            i += 2;
        } else if (next == u'b' || next == u'B') {
            base = 2;
            i += 2;
        } else if (next >= u'0' && next <= u'7') {
            base = 8;
            ++i;
        }
    }

    quint64 value = 0;
    int digits = 0;
    // The bound is tested after each digit, so value is at most 0xFFFFFFFF before the next step;
    // multiplied by 16 it still fits in 64 bits.
    for (; i < n && digitValue(text[i]) < base; ++i, ++digits) {
        value = value * quint64(base) + quint64(digitValue(text[i]));
        if (value > longMax)
            return std::nullopt;
    }
    while (i < n && isBlank(text[i]))
        ++i;
    // Refuses a text without digits ("0x", "-"), one with something left over ("12k", or "019",
    // where the octal digits stop at the 9) and numbers below zero; "-0" passes as 0.
    if (digits == 0 || i != n || (negative && value != 0) || value > maximum)
        return std::nullopt;
    return quint32(value);
}

// An absent attribute is a success that leaves target alone, so earlier values stay; a caller that
// needs the value has to ask for present. A bad number leaves target alone too, but sets present
// to true.
int A2BXMLParser::readInteger(const QXmlStreamReader &reader, const QString &name, quint32 maximum,
                              quint32 *target, bool *present)
{
    const auto text = attribute(reader, name);
    if (present)
        *present = text.has_value();
    if (!text)
        return Success;
    const auto value = toInt(*text, maximum);
    if (!value) {
        diagnose(reader, name, QStringLiteral("\"%1\" is not a number from 0 to %2").arg(*text).arg(maximum));
        return MalformedDocument;
    }
    *target = *value;
    return Success;
}

// A number can fail, a word cannot: an unknown word is stored as 0 and reported as success. As in
// readInteger, an absent attribute leaves the target unchanged.
int A2BXMLParser::readByte(const QXmlStreamReader &reader, const QString &name, int conversion,
                           quint8 *target, bool *present)
{
    if (conversion == Integer) {
        // Read as 32 bits and narrowed after the range check, so "256" fails and does not wrap to
        // 0.
        quint32 value = 0;
        bool found = false;
        const int result = readInteger(reader, name, byteMax, &value, &found);
        if (present)
            *present = found;
        if (found && result == Success)
            *target = quint8(value);
        return result;
    }
    const auto text = attribute(reader, name);
    if (present)
        *present = text.has_value();
    if (text)
        *target = lookupWord(reader, name, conversion, *text);
    return Success;
}

// Tries the rules on the one element the reader is on and stops at the first bad number. found is
// added to and not reset, so it can be summed over several elements. The section has to reach as
// far as the highest byte in the rules.
int A2BXMLParser::readFields(const QXmlStreamReader &reader, std::span<const AttributeRule> rules,
                             quint8 *section, int *found)
{
    for (const AttributeRule &rule : rules) {
        bool present = false;
        const int result =
            readByte(reader, QLatin1String(rule.attribute), rule.conversion, section + rule.byte, &present);
        if (result != Success)
            return result;
        if (present && found)
            ++*found;
    }
    return Success;
}

// Blank text that the table does not know also gives 0, but without a trace line.
quint8 A2BXMLParser::lookupWord(const QXmlStreamReader &reader, const QString &name, int table,
                                const QString &text)
{
    const auto code = A2BValueTables::find(table, text);
    if (code)
        return *code;
    // A newer design tool may write words this table lacks: they keep the
    // code 0, but leave a trace of what was not understood.
    if (!text.trimmed().isEmpty())
        diagnose(reader, name, QStringLiteral("unknown word \"%1\", read as 0").arg(text));
    return 0;
}

// The version strings and the chain go into the network on the way, so after a failure it may be
// partly filled, and the result has to be checked before the network is used.
int A2BXMLParser::readBusConfiguration(QXmlStreamReader &reader)
{
    if (!nextStartElementIs(reader, QStringLiteral("Version_Info")))
        return MalformedDocument;
    // The order is both the one expected in the document and the index into versionStrings.
    static const std::array<QString, A2BNetwork::VersionCount> versionElements = {
        QStringLiteral("BCF_Version"), QStringLiteral("A2BDLL_Version"),
        QStringLiteral("A2BStackDLL_Version"), QStringLiteral("SigmaStudio_Version")};
    for (size_t i = 0; i < versionElements.size(); ++i) {
        // A missing version is no failure. If just the last one is missing, the search stops at
        // the end of "Version_Info", its second end tag, so a "Bus_Properties" after it is still
        // ahead for findElement.
        if (!nextStartElementIs(reader, versionElements[i]))
            continue;
        if (const auto version = attribute(reader, QStringLiteral("Version")))
            d->network->versionStrings()[i] = *version;
    }

    if (!findElement(reader, QStringLiteral("Bus_Properties")))
        return MalformedDocument;
    // The counts keep a plain decimal reading: absent is -1, not a number 0.
    const auto count = [&](const QString &name) {
        const auto text = attribute(reader, name);
        // Text that is not a number gives 0, which the tests below turn down just as they do -1.
        return text ? text->toInt(nullptr, 10) : -1;
    };
    const int masterCount = count(QStringLiteral("Num_of_Master_Nodes"));
    const int slaveCount = count(QStringLiteral("Num_of_Slave_Nodes"));
    if (masterCount != maxMasterNodes)
        return MasterNodeCount;
    if (slaveCount < 1 || slaveCount > maxSlaveNodes)
        return SlaveNodeCount;
    reader.skipCurrentElement();

    if (!findElement(reader, QStringLiteral("Master_Slave_Chain")))
        return MalformedDocument;
    // Owned here until the common settings have been read, so the early returns before that free
    // it.
    auto chain = std::make_unique<A2BMasterSlaveChain>();
    int nodes = 0;
    // A slave whose sections ended with "Peripheral_Config" has the end of its "Node" still ahead.
    // The search takes that as its first end tag and goes on to the next node.
    while (nextStartElementIs(reader, QStringLiteral("Node"))) {
        const int result = readNode(reader, *chain);
        if (result != Success)
            return result;
        ++nodes;
    }
    // A walk that stopped anywhere but at Common_Config lost its place in
    // some node; the node counts below would only name a consequence.
    if (nodes == 0 || !reader.isStartElement() || reader.name() != u"Common_Config")
        return MalformedDocument;
    // The device reads exactly one master record and as many slave records
    // as announced; a Node that was not read as its own record (or one too
    // many) would leave the block wrong while the import reports success.
    if (chain->masters().size() != maxMasterNodes)
        return MasterNodeCount;
    const qsizetype slaveRecords = chain->slaves().size();
    if (slaveRecords > maxSlaveNodes || slaveRecords != slaveCount)
        return SlaveNodeCount;

    // The last, failed search for a "Node" has left the reader on "Common_Config", which is where
    // this reader has to start.
    const int common = readCommonConfig(reader, chain->commonConfig());
    if (common != Success)
        return common;
    // From here on the chain is the network's, also when the network configuration below fails.
    d->network->addChain(chain.release());

    // The network configuration is optional; without it the import ends here with success.
    if (!findElement(reader, QStringLiteral("Network_Configuration")))
        return Success;
    return readNetworkConfiguration(reader, *d->network);
}

// All four attributes are required, but their contents are judged differently: a bad number fails
// the node, while an unknown part number is traced and read as 0.
int A2BXMLParser::readNode(QXmlStreamReader &reader, A2BMasterSlaveChain &chain)
{
    const auto type = attribute(reader, QStringLiteral("Type"));
    const auto id = attribute(reader, QStringLiteral("ID"));
    const auto sourceId = attribute(reader, QStringLiteral("Source_ID"));
    const auto partNumber = attribute(reader, QStringLiteral("Part_number"));
    if (!type || !id || !sourceId || !partNumber)
        return MalformedDocument;
    const quint8 partCode = lookupWord(reader, QStringLiteral("Part_number"), T::PartNumber, *partNumber);
    quint32 nodeId = 0;
    quint32 source = 0;
    // Presence was tested above, so a failure here means a text that is no number or one above
    // 65535.
    if (readInteger(reader, QStringLiteral("ID"), wordMax, &nodeId) != Success ||
        readInteger(reader, QStringLiteral("Source_ID"), wordMax, &source) != Success)
        return MalformedDocument;

    // Generic, so that it serves both record types, which have these three members by the same
    // names.
    const auto fill = [&](auto &record) {
        record.nodeId = quint16(nodeId);
        record.sourceId = quint16(source);
        record.partCode = partCode;
    };
    // The word is compared exactly, including case; a type other than the two below fails the
    // node.
    if (*type == u"Master") {
        auto record = std::make_unique<A2BMasterNodeConfig>();
        fill(*record);
        const int result = d->masterParser.readNode(*record, reader);
        // Only a record read without failure is handed to the chain; otherwise the unique_ptr
        // frees it on return.
        if (result == Success)
            chain.addMaster(record.release());
        return result;
    }
    if (*type == u"Slave") {
        auto record = std::make_unique<A2BSlaveNodeConfig>();
        fill(*record);
        const int result = d->slaveParser.readNode(*record, reader);
        if (result == Success)
            chain.addSlave(record.release());
        return result;
    }
    return MalformedDocument;
}

int A2BXMLParser::readCommonConfig(QXmlStreamReader &reader, A2BCommonConfig &config)
{
    return readRegisterFields(reader, commonConfigRules, config.bytes.data());
}

// Plain fields and the peripheral list are children of the same element, so one loop reads both
// and keeps two tallies: values found and peripheral records read.
int A2BXMLParser::readNetworkConfiguration(QXmlStreamReader &reader, A2BNetwork &network)
{
    const QString field = QStringLiteral("Register_Field");
    const QString peripherals = QStringLiteral("Network_Peripheral_Config");
    A2BNetworkConfig &config = network.config();
    int counted = 0;
    int records = 0;
    while (nextStartElementIn(reader, {field, peripherals})) {
        if (reader.name() == field) {
            const int result = readFields(reader, networkConfigRules, config.bytes.data(), &counted);
            if (result != Success)
                return result;
            // These two are wider than a byte, so they cannot go through readFields. They count
            // towards the eight values like the rest.
            const std::pair<const char *, quint16 *> wide[] = {
                {"Rediscovery_Interval_ms", &config.rediscoveryIntervalMs},
                {"Discovery_StartDelay_ms", &config.discoveryStartDelayMs}};
            for (const auto &[name, target] : wide) {
                quint32 value = 0;
                bool present = false;
                if (readInteger(reader, QLatin1String(name), wordMax, &value, &present) != Success)
                    return MalformedDocument;
                if (present) {
                    *target = quint16(value);
                    ++counted;
                }
            }
            continue;
        }
        // Takes the count as read so far, so the field with "Number_of_Peripheral_Devices" has to
        // come before the peripherals.
        const int announced = config.bytes[A2BNetworkConfig::NumberOfPeripheralDevices];
        for (int i = 0; i < announced; ++i) {
            if (!nextStartElementIs(reader, QStringLiteral("Network_Peripheral_%1_Config").arg(i)))
                continue;
            auto record = std::make_unique<A2BPeripheralConfig>();
            const int result = readPeripheralConfig(reader, *record);
            if (result != Success)
                return result;
            network.addPeripheral(record.release());
            ++records;
        }
    }
    // The device takes the announced count and reads that many records from
    // the payload; any other number of records would send it past the end.
    if (records != config.bytes[A2BNetworkConfig::NumberOfPeripheralDevices])
        return MalformedDocument;
    // Without peripherals exactly eight values must have been counted, where a repeated attribute
    // counts again. With at least one peripheral record, another count is accepted.
    return counted == networkConfigValueCount || records > 0 ? Success : MalformedDocument;
}

// Ends at the section's end tag, which it consumes, or on a start element of another name. After
// the first, readSections can go straight on to the next section.
int A2BXMLParser::readRegisterFields(QXmlStreamReader &reader, std::span<const AttributeRule> rules,
                                     quint8 *section, int *found)
{
    while (nextStartElementIs(reader, QStringLiteral("Register_Field"))) {
        const int result = readFields(reader, rules, section, found);
        if (result != Success)
            return result;
    }
    return Success;
}

// A section whose values must each be given once: as many found as the
// section has bytes.
template <typename Section>
static int readCompleteSection(QXmlStreamReader &reader, std::span<const A2BXMLParser::AttributeRule> rules,
                               Section &section)
{
    int found = 0;
    const int result = A2BXMLParser::readRegisterFields(reader, rules, section.bytes.data(), &found);
    if (result != Success)
        return result;
    // For a section of four bytes, three values fail, and so do five, as when one attribute is
    // repeated.
    return found == Section::size ? Success : MalformedDocument;
}

int A2BXMLParser::readAuthenticationSettings(QXmlStreamReader &reader, A2BAuthenticationSettings &settings)
{
    return readCompleteSection(reader, authenticationRules, settings);
}

int A2BXMLParser::readClockOutputSettings(QXmlStreamReader &reader, A2BClockOutputSettings &settings)
{
    return readCompleteSection(reader, clockOutputRules, settings);
}

// The first field carries the switch. When it is on, a field with "Read_Frm" picks the source, and
// the fields after it are read for that source; fields before the choice, or after an unknown
// source, are passed over.
int A2BXMLParser::readCustomNodeIdSettings(QXmlStreamReader &reader, A2BCustomNodeIdSettings &settings)
{
    const QString field = QStringLiteral("Custom_Node_Id_Field");
    const QString switchName = QStringLiteral("Custom_Node_Id_Authentication");
    if (!nextStartElementIs(reader, field))
        return Success;
    const auto check = attribute(reader, switchName);
    if (!check)
        return Success;
    // Only a word that means "on" switches the check on: a misspelt
    // "disabled" must not lock the node out.
    if (lookupWord(reader, switchName, T::EnableWords, *check) != 1) {
        settings.enabled = 0;
        // The first skip closes the switch's field, the second the settings element around it.
        // That is the same place where the loop for an enabled check ends, so the node's next
        // section can be found.
        reader.skipCurrentElement();
        reader.skipCurrentElement();
        return Success;
    }

    // These have to match the codes in T::CustomNodeIdReadSource, because the looked-up byte is
    // compared with them.
    enum Source { Memory = 1, Gpio = 2 };
    settings.enabled = 1;
    // Empty until "Read_Frm" has been seen; an empty optional equals neither source.
    std::optional<quint8> source;
    while (nextStartElementIs(reader, field)) {
        if (const auto readFrom = attribute(reader, QStringLiteral("Read_Frm"))) {
            source = lookupWord(reader, QStringLiteral("Read_Frm"), T::CustomNodeIdReadSource, *readFrom);
            settings.readSource = *source;
        } else if (source == Memory) {
            // Starts from the stored address, so a field without "Read_Mem_Addr" keeps it.
            quint32 address = settings.memoryAddress;
            int result = readByte(reader, QStringLiteral("Device_Addr"), Integer, &settings.deviceAddress);
            if (result == Success)
                result = readByte(reader, QStringLiteral("Node_Id_Length"), Integer, &settings.nodeIdLength);
            if (result == Success)
                result = readByte(reader, QStringLiteral("Read_Mem_Addr_Width"), Integer,
                                  &settings.memoryAddressWidth);
            if (result == Success)
                result = readInteger(reader, QStringLiteral("Read_Mem_Addr"), longMax, &address);
            if (result != Success)
                return result;
            settings.memoryAddress = address;
            if (const auto nodeId = attribute(reader, QStringLiteral("Node_Id"))) {
                const QByteArray bytes = nodeId->toUtf8();
                // Cleared first, so a shorter id is padded with zeros; a longer one is cut at the
                // size of the array, counted in UTF-8 bytes.
                settings.nodeId.fill(0);
                std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), settings.nodeId.size()),
                            settings.nodeId.begin());
            }
        } else if (source == Gpio) {
            // One field has to carry all the levels: a missing one fails the import, while an
            // unknown word is read as 0.
            for (int level = 0; level < int(settings.gpioLevels.size()); ++level) {
                const QString name = QStringLiteral("GPIO%1_Value").arg(level);
                const auto text = attribute(reader, name);
                if (!text)
                    return MalformedDocument;
                settings.gpioLevels[size_t(level)] =
                    lookupWord(reader, name, T::CustomNodeIdGpioLevel, *text);
            }
        }
    }
    return Success;
}

int A2BXMLParser::readGpioPin(QXmlStreamReader &reader, const QString &name, quint8 *function,
                              quint8 *interrupt, quint8 *polarity, quint8 *value)
{
    const auto text = attribute(reader, name);
    if (!text)
        return MalformedDocument;
    *function = lookupWord(reader, name, T::GpioPinFunction, *text);
    // The word itself, not its code, decides what else is read. For a function other than these
    // two, the interrupt, polarity and value bytes stay as they were. The results need no test,
    // since word lookups do not fail.
    if (*text == u"INPUT") {
        readByte(reader, QStringLiteral("Interrupt"), T::GpioInputInterrupt, interrupt);
        readByte(reader, QStringLiteral("Polarity"), T::EdgeOrPolarity, polarity);
    } else if (*text == u"OUTPUT") {
        readByte(reader, QStringLiteral("Value"), T::Level, value);
    }
    return Success;
}

// Byte 0 is the enable word, byte 1 the inversion and bytes 2 to 9 the eight flags. For pin 3 the
// attributes are "GPIOD_3", "GPIOD_3_Signal_Invert" and "GPIO3_Flag0" to "GPIO3_Flag7". They are
// read in that order of elements.
int A2BXMLParser::readGpioOverDistancePin(QXmlStreamReader &reader, A2BGpioOverDistancePin &pin, int number)
{
    const QString field = QStringLiteral("Register_Field");
    const QString enable = QStringLiteral("GPIOD_%1").arg(number);
    const QString invert = enable + QStringLiteral("_Signal_Invert");
    int found = 0;
    bool present = false;
    if (nextStartElementIs(reader, field)) {
        readByte(reader, enable, T::EnableWords, &pin.bytes[0], &present);
        found += present ? 1 : 0;
    }
    if (nextStartElementIs(reader, field)) {
        readByte(reader, invert, T::EnableWords, &pin.bytes[1], &present);
        found += present ? 1 : 0;
    }
    // Goes down two levels, into the mask element and on to the field inside it that carries the
    // flags.
    if (nextStartElementIs(reader, QStringLiteral("GPIOD%1_MASK").arg(number)) &&
        nextStartElementIs(reader, field)) {
        for (int flag = 0; flag < 8; ++flag) {
            readByte(reader, QStringLiteral("GPIO%1_Flag%2").arg(number).arg(flag), T::SlotOrFlagMask,
                     &pin.bytes[size_t(2 + flag)], &present);
            found += present ? 1 : 0;
        }
        // For a pin with a mask, this skip and the two below close the flags' field, the mask
        // element and the pin's element, so the next search can find the following pin.
        reader.skipCurrentElement();
    }
    reader.skipCurrentElement();
    reader.skipCurrentElement();
    return found == A2BGpioOverDistancePin::size ? Success : MalformedDocument;
}

int A2BXMLParser::readPeripheralConfig(QXmlStreamReader &reader, A2BPeripheralConfig &peripheral)
{
    // Ends by consuming the peripheral's own end tag, so callers can look for the next numbered
    // element at once.
    while (reader.readNextStartElement()) {
        // The first matching rule decides, so a child stores one value even if it carries more
        // attributes.
        const auto rule =
            std::find_if(std::begin(peripheralRules), std::end(peripheralRules), [&](const Rule &r) {
                return attribute(reader, QLatin1String(r.attribute)).has_value();
            });
        if (rule != std::end(peripheralRules)) {
            const int result = readByte(reader, QLatin1String(rule->attribute), rule->conversion,
                                        &peripheral.bytes[size_t(rule->byte)]);
            if (result != Success)
                return result;
        } else if (attribute(reader, QStringLiteral("Enable_Program_During_Discovery")) ||
                   attribute(reader, QStringLiteral("Program_Discovery"))) {
            // Accepted and not stored.
        } else if (const auto fileName = attribute(reader, QStringLiteral("Config_Filename"))) {
            // An empty name is accepted as no file; a name that is given ends the import with a
            // result of its own.
            if (!fileName->isEmpty())
                return ProgrammingFileNotAllowed;
        } else {
            // A child that carries none of the known attributes fails the document, whereas
            // readFields ignores unknown attributes on a register field.
            reader.skipCurrentElement();
            return MalformedDocument;
        }
        // Closes the child with anything nested in it, so the loop moves on to its sibling and not
        // into it.
        reader.skipCurrentElement();
    }
    return Success;
}

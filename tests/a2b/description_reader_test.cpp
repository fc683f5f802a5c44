/*
 * Checks how bus descriptions become the binary block: which documents are refused, with which
 * code, and which bytes the accepted ones give. Most tests list Row entries, each a change to a
 * valid Description, and hand them to check, which builds the document, runs block and compares
 * the result, the bytes and the number of diagnostic lines. The offset constants at the top tie
 * the rows to the block's layout and hold for one slave node. Tests that need the parsed network
 * or a stored export call read or block directly.
 */
#include "description_builder.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_value_tables.h"
#include "platform/debug_output.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace a2btest;

namespace {

// Block offsets of what the minimal document fills.
constexpr int payloadStart = 20;
// Twelve payload bytes come first, the last of them being the number of slaves; the common values
// start at 32.
constexpr int commonConfigStart = payloadStart + 12;
// Right after the ten common bytes: 20 + 22 = 42.
constexpr int masterStart = payloadStart + 22;
// The master record takes 246 bytes, so the first slave starts at 42 + 246 = 288.
constexpr int slaveStart = masterStart + 246;
// A slave record takes 345 bytes, which gives 633 with one slave; a further slave moves this start
// by another 345.
constexpr int networkPeripheralStart = slaveStart + 345;

// Replaces the value of every attribute called name in xml.
QString withAttribute(QString xml, const QString &name, const QString &value)
{
    // The underscore counts as a word character, so the boundary keeps ID from matching inside
    // Source_ID. The quoted part may be empty.
    const QRegularExpression pattern(QStringLiteral("\\b%1=\"[^\"]*\"").arg(name));
    // A name that is not there would leave the document unchanged and the row would test nothing,
    // so it counts as a failure.
    EXPECT_TRUE(xml.contains(pattern)) << name.toStdString();
    return xml.replace(pattern, QStringLiteral("%1=\"%2\"").arg(name, value));
}

QString withoutAttribute(QString xml, const QString &name)
{
    // Takes the space before the name along; asking for a space or the start of the text also
    // keeps ID apart from Source_ID.
    const QRegularExpression pattern(QStringLiteral("(^|\\s)%1=\"[^\"]*\"").arg(name));
    EXPECT_TRUE(xml.contains(pattern)) << name.toStdString();
    return xml.remove(pattern);
}

// Taken as int, because a list of char would refuse constants such as 0xFF where char is signed.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

std::string hex(const QByteArray &data)
{
    // Compared as text so that a failed check prints readable bytes.
    return data.toHex(' ').toStdString();
}

// Collects the diagnostic lines written while it lives.
class DiagnosticLines
{
public:
    DiagnosticLines()
    {
        // The call hands back the sink it replaces. The lambda holds this, so the object must stay
        // in place until the destructor puts that sink back.
        previous =
            vn::platform::setDebugOutputSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~DiagnosticLines() { vn::platform::setDebugOutputSink(previous); }
    std::vector<std::string> lines;

private:
    vn::platform::DebugOutputSink previous;
};

// A description, the result reading and serializing it must give and, when
// that is 1, the bytes expected at an offset of the block.
struct Row
{
    std::string name;
    std::function<void(Description &)> change;
    int result;
    int offset = 0;
    // Empty means that no bytes are compared, as for refused documents and for rows that care
    // about the result alone.
    QByteArray expected = {};
    // The exact number of lines, so the default 0 demands silence.
    int diagnostics = 0;
};

// Gives each row a fresh description, so that changes do not carry over, and goes on to the next
// row after a failed one.
void check(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Description description;
        row.change(description);
        // Set up before block runs, so the good export that block reads first counts too and has
        // to be silent for the rows expecting 0.
        DiagnosticLines diagnostics;
        int result = 0;
        const auto out = block(description.toXml(), &result);
        EXPECT_EQ(result, row.result);
        if (out && !row.expected.isEmpty()) {
            EXPECT_EQ(hex(out->mid(row.offset, row.expected.size())), hex(row.expected));
        }
        EXPECT_EQ(int(diagnostics.lines.size()), row.diagnostics);
    }
}

// The fields become the attributes of the third element; the first two switch the check on and
// choose memory as the source of the ID.
QString memoryCustomNodeId(const QString &fields)
{
    return QStringLiteral(R"(<Custom_Node_Id_Settings>
      <Custom_Node_Id_Field Custom_Node_Id_Authentication="ENABLED"/>
      <Custom_Node_Id_Field Read_Frm="A2B_READ_FROM_MEM"/>
      <Custom_Node_Id_Field %1/>
    </Custom_Node_Id_Settings>)")
        .arg(fields);
}

// In the block these give 0x50, the ID text in 50 bytes, then 3, 2 and the address with its
// highest byte first.
const QString memoryFields = QStringLiteral(
    R"(Device_Addr="0x50" Node_Id="ABC" Node_Id_Length="3" Read_Mem_Addr_Width="2" Read_Mem_Addr="0x11223344")");

} // namespace

TEST(A2BDescriptionReader, MinimalDocument)
{
    Description description;
    A2BNetwork network;
    // The default description has no Network_Configuration, and the read still succeeds.
    ASSERT_EQ(read(description.toXml(), network), 1);
    EXPECT_EQ(network.versionStrings()[A2BNetwork::A2BStackDllVersion], QStringLiteral("19.3.0"));
    EXPECT_EQ(network.versionStrings()[A2BNetwork::DesignToolVersion], QStringLiteral("4.7.0"));
    ASSERT_EQ(network.chainCount(), 1);
    // 7 is the code of ADI_A2B_AD2428, the part number that nodeAttributes gives.
    EXPECT_EQ(network.chains().at(0)->masters().at(0)->partCode, 7u);

    const auto out = block(description.toXml());
    ASSERT_TRUE(out);
    // The payload size, lowest byte first: 0x0265 = 613, which is networkPeripheralStart -
    // payloadStart, 633 - 20.
    EXPECT_EQ(out->mid(16, 4), QByteArray::fromHex("65020000"));
    EXPECT_EQ(out->mid(commonConfigStart, 10),
              QByteArray(reinterpret_cast<const char *>(commonConfigCodes), 10));
}

TEST(A2BDescriptionReader, IntegerConversions)
{
    const int factor = commonConfigStart + 7;
    const int masterAddress = commonConfigStart + 8;
    // The value is compared just for accepted texts, so the 0 in refused rows has no meaning.
    auto factorRow = [&](const char *text, int result, int value) {
        return Row{std::string("factor '") + text + "'",
                   [=](Description &d) {
                       d.commonConfig = withAttribute(d.commonConfig, "System_Reduce_Rate_Factor",
                                                      QString::fromLatin1(text));
                   },
                   result, factor, bytes({value})};
    };
    // A prefix chooses the base: 0x1F is 31, 017 is octal, 8 + 7 = 15, and 0b101 is 5. The text 08
    // still reads as 8, while 019 is refused. Spaces around a number and a plus sign are allowed,
    // and blank text counts as 0. A negative number, trailing letters or a value such as 300, too
    // large for the single byte, give -5.
    const std::vector<Row> rows = {
        factorRow("0x1F", 1, 31),
        factorRow("017", 1, 15),
        factorRow("08", 1, 8),
        factorRow("0b101", 1, 5),
        factorRow(" 12", 1, 12),
        factorRow("+12 ", 1, 12),
        factorRow("", 1, 0),
        factorRow(" ", 1, 0),
        factorRow("-1", -5, 0),
        factorRow("12abc", -5, 0),
        factorRow("abc", -5, 0),
        factorRow("0x", -5, 0),
        factorRow("019", -5, 0),
        factorRow("300", -5, 0),
        factorRow("99999999999999999999", -5, 0),
        {"address 255",
         [](Description &d) { d.commonConfig = withAttribute(d.commonConfig, "Master_I2C_address", "255"); },
         1, masterAddress, bytes({255})},
        {"address 256",
         [](Description &d) { d.commonConfig = withAttribute(d.commonConfig, "Master_I2C_address", "256"); },
         -5},
        {"interval 65535",
         [](Description &d) {
             // Called for its text, since the default description has no such section. 65535 is
             // the largest value two bytes hold, and the next row tries one more.
             d.networkConfiguration =
                 withAttribute(networkConfiguration(), "Rediscovery_Interval_ms", "65535");
         },
         1, payloadStart + 7, bytes({0xFF, 0xFF})},
        {"interval 65536",
         [](Description &d) {
             d.networkConfiguration =
                 withAttribute(networkConfiguration(), "Rediscovery_Interval_ms", "65536");
         },
         -5},
        {"memory address 0xFFFFFFFF",
         [](Description &d) {
             // The custom ID section starts 12 bytes into the master record, and the address lies
             // 55 bytes into the section: 3 leading bytes, 50 for the ID, then its length and the
             // address width.
             d.nodes[0] =
                 masterNode(memoryCustomNodeId(withAttribute(memoryFields, "Read_Mem_Addr", "0xFFFFFFFF")));
         },
         1, masterStart + 12 + 55, bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"memory address 0x100000000",
         [](Description &d) {
             // One more than four bytes can hold.
             d.nodes[0] =
                 masterNode(memoryCustomNodeId(withAttribute(memoryFields, "Read_Mem_Addr", "0x100000000")));
         },
         -5},
        {"node ID 65536",
         [](Description &d) {
             // One more than 16 bits can hold.
             d.nodes[0] = masterNode({}, withAttribute(nodeAttributes("Master", 0), "ID", "65536"));
         },
         -5},
    };
    for (const Row &row : rows) {
        // A refused number names itself on the diagnostic output.
        Row expected = row;
        // Derived from the result instead of being repeated in the rows; each copy is then checked
        // alone.
        expected.diagnostics = row.result == 1 ? 0 : 1;
        check({expected});
    }
}

// An unknown word does not fail the read: it is stored as code 0 and reported in one diagnostic
// line.
TEST(A2BDescriptionReader, WordsComeFromTheirTable)
{
    const int reduceRate = commonConfigStart + 6;
    // The default document says Enabled, code 1, so a 0 shows that the replaced word was used.
    auto wordRow = [&](const char *word, int code, int diagnostics) {
        return Row{std::string("reduce rate '") + word + "'",
                   [=](Description &d) {
                       d.commonConfig =
                           withAttribute(d.commonConfig, "Reduce_Rate_on_Bus", QString::fromLatin1(word));
                   },
                   1,
                   reduceRate,
                   bytes({code}),
                   diagnostics};
    };
    // The part code fills four bytes, highest first, so these small codes show in the last one.
    auto partRow = [&](const char *part, int code, int diagnostics) {
        return Row{std::string("part '") + part + "'",
                   [=](Description &d) {
                       d.nodes[0] = masterNode({}, withAttribute(nodeAttributes("Master", 0), "Part_number",
                                                                 QString::fromLatin1(part)));
                   },
                   1,
                   masterStart + 4,
                   bytes({0, 0, 0, code}),
                   diagnostics};
    };
    // Case matters: enable is unknown although Enable, ENABLE and Enabled are accepted. An empty
    // word also gives 0 but is not reported.
    check({
        wordRow("Enable", 1, 0),
        wordRow("ENABLE", 1, 0),
        wordRow("Enabled", 1, 0),
        wordRow("Disable", 0, 0),
        wordRow("DISABLE", 0, 0),
        wordRow("DISABLED", 0, 0),
        wordRow("Disabled", 0, 0),
        wordRow("enable", 0, 1),
        wordRow("", 0, 0),
        partRow("ADI_A2B_AD2428", 7, 0),
        partRow("ADI_A2B_AD2426", 8, 0),
        partRow("ADI_A2B_AD2499", 0, 1),
    });
}

TEST(A2BDescriptionReader, UnknownWordIsNamedInTheDiagnostic)
{
    Description description;
    description.commonConfig = withAttribute(description.commonConfig, "Upstream_slot_size", "33-bit");
    // Lives until the end of the test, so the lines written by the read below are collected.
    DiagnosticLines diagnostics;
    A2BNetwork network;
    ASSERT_EQ(read(description.toXml(), network), 1);
    // Has to stop the test on failure, because front on an empty vector is undefined.
    ASSERT_EQ(diagnostics.lines.size(), 1u);
    const std::string &line = diagnostics.lines.front();
    // The line must name the refused word, its attribute and its element, enough to find the place
    // in the document.
    EXPECT_NE(line.find("33-bit"), std::string::npos) << line;
    EXPECT_NE(line.find("Upstream_slot_size"), std::string::npos) << line;
    EXPECT_NE(line.find("Register_Field"), std::string::npos) << line;
}

TEST(A2BValueTables, TextsAreMatchedExactlyAndTheLowestCodeWins)
{
    // The two rates differ in two digits, and each belongs to one table alone, under code 1 in
    // both cases; a search in the remaining tables must find nothing.
    for (int table = 0; table < A2BValueTables::TableCount; ++table) {
        const auto slow = A2BValueTables::find(table, QStringLiteral("24.512 MHz"));
        const auto fast = A2BValueTables::find(table, QStringLiteral("24.576 MHz"));
        EXPECT_EQ(slow, table == A2BValueTables::CodecClockRate ? std::optional<quint8>(1) : std::nullopt)
            << table;
        EXPECT_EQ(fast, table == A2BValueTables::BitClockRate ? std::optional<quint8>(1) : std::nullopt)
            << table;
    }
    // The last argument is the fallback for a text the table lacks, and 0xFF tells it from the
    // codes expected here. The divider 32 has code 15, while 3 is not in the table and gives 0xFF.
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::PartNumber, QStringLiteral("ADI_A2B_AD2426"), 0xFF), 8);
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::GpioPinFunction, QStringLiteral("PDM1"), 0xFF), 4);
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::ClockDivider, QStringLiteral("32"), 0xFF), 15);
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::ClockDivider, QStringLiteral("3"), 0xFF), 0xFF);
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::UpstreamSlotSize, QStringLiteral("24-bit"), 0xFF), 64);
    EXPECT_EQ(A2BValueTables::lookup(A2BValueTables::SyncMode, QStringLiteral("Pulse"), 0xFF), 0xFF);
}

TEST(A2BDescriptionReader, VersionElementsAreReadInOrderOnly)
{
    struct VersionRow
    {
        const char *name;
        const char *elements;
        int result;
        // Expected in the order BCF, A2BDLL, A2BStackDLL, SigmaStudio; empty where nothing was
        // stored.
        std::array<const char *, 4> versions;
    };
    // A misplaced or missing element can cost more than itself. With the first two swapped both
    // stay empty, yet the later two are read; with the first missing, nothing is stored and the
    // result is still 1. An empty section, or one that ends after the first element, gives -5.
    const VersionRow rows[] = {
        {"in order",
         R"(<BCF_Version Version="a"/><A2BDLL_Version Version="b"/><A2BStackDLL_Version Version="19.3.0"/>
            <SigmaStudio_Version Version="d"/>)",
         1,
         {"a", "b", "19.3.0", "d"}},
        {"first two swapped",
         R"(<A2BDLL_Version Version="b"/><BCF_Version Version="a"/><A2BStackDLL_Version Version="19.3.0"/>
            <SigmaStudio_Version Version="d"/>)",
         1,
         {"", "", "19.3.0", "d"}},
        {"no design tool version",
         R"(<BCF_Version Version="a"/><A2BDLL_Version Version="b"/><A2BStackDLL_Version Version="19.3.0"/>)",
         1,
         {"a", "b", "19.3.0", ""}},
        {"no BCF version",
         R"(<A2BDLL_Version Version="b"/><A2BStackDLL_Version Version="19.3.0"/><SigmaStudio_Version Version="d"/>)",
         1,
         {"", "", "", ""}},
        {"only BCF version", R"(<BCF_Version Version="a"/>)", -5, {"a", "", "", ""}},
        {"empty", "", -5, {"", "", "", ""}},
    };
    for (const VersionRow &row : rows) {
        SCOPED_TRACE(row.name);
        Description description;
        description.versionInfo =
            QStringLiteral("<Version_Info>%1</Version_Info>").arg(QString::fromLatin1(row.elements));
        A2BNetwork network;
        EXPECT_EQ(read(description.toXml(), network), row.result);
        // Checked after failures too: with just the BCF version the read gives -5 but has already
        // stored its text.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(network.versionStrings()[size_t(i)], QString::fromLatin1(row.versions[size_t(i)])) << i;
    }
    // Without the stack version the block is refused.
    Description description;
    // The same elements as in the row without a BCF version: reading accepts them, but the stack
    // version stays empty, and the import entry answers -6.
    description.versionInfo = QStringLiteral(
        R"(<Version_Info><A2BDLL_Version Version="b"/><A2BStackDLL_Version Version="19.3.0"/>
           <SigmaStudio_Version Version="d"/></Version_Info>)");
    int result = 0;
    EXPECT_FALSE(block(description.toXml(), &result));
    EXPECT_EQ(result, -6);
}

// Wrong master counts give -3 and wrong slave counts -4, whether the number is declared or found
// by counting the nodes. The rows pin the limits: one master, and one to eight slaves.
TEST(A2BDescriptionReader, NodeCounts)
{
    auto bus = [](const QString &attributes) {
        // Captures by value, since the returned function runs after bus has returned.
        return
            [=](Description &d) { d.busProperties = QStringLiteral("<Bus_Properties %1/>").arg(attributes); };
    };
    // One master followed by slaves with the IDs 1 to count.
    auto slaves = [](int count) {
        QStringList nodes = {masterNode()};
        for (int i = 0; i < count; ++i)
            nodes << slaveNode({}, nodeAttributes(QStringLiteral("Slave"), i + 1));
        return nodes;
    };
    auto nodes = [&](const char *properties, const QStringList &list) {
        return [=](Description &d) {
            // The declared numbers and the actual nodes are set separately, so that a row can make
            // them disagree.
            bus(QString::fromLatin1(properties))(d);
            d.nodes = list;
        };
    };
    // With both numbers wrong the masters decide: 2 and 9 give -3. The text abc gives -4 here,
    // without a diagnostic line, and not the -5 of a refused number elsewhere. Eight slaves show
    // their number in the last payload byte before the common values.
    check({
        {"masters absent", bus(R"(Num_of_Slave_Nodes="1")"), -3},
        {"masters 0", bus(R"(Num_of_Master_Nodes="0" Num_of_Slave_Nodes="1")"), -3},
        {"masters 2", bus(R"(Num_of_Master_Nodes="2" Num_of_Slave_Nodes="1")"), -3},
        {"masters 2, slaves 9", bus(R"(Num_of_Master_Nodes="2" Num_of_Slave_Nodes="9")"), -3},
        {"slaves absent", bus(R"(Num_of_Master_Nodes="1")"), -4},
        {"slaves 0", bus(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="0")"), -4},
        {"slaves 9", bus(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="9")"), -4},
        {"slaves abc", bus(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="abc")"), -4},
        {"slaves 1", bus(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="1")"), 1},
        {"eight slaves", nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="8")", slaves(8)), 1,
         payloadStart + 11, bytes({8})},
        {"two master nodes",
         nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="1")",
               {masterNode(), masterNode(), slaveNode()}),
         -3},
        {"no master node", nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="1")", {slaveNode()}), -3},
        {"nine slave nodes, 8 declared",
         nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="8")", slaves(9)), -4},
        {"three slave nodes, 4 declared",
         nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="4")", slaves(3)), -4},
        // An empty custom node ID section ends the slave's Node while its
        // reader looks for a field, so the next Node is read into the same
        // record and only one slave record remains.
        {"slave swallowing the next node",
         nodes(R"(Num_of_Master_Nodes="1" Num_of_Slave_Nodes="2")",
               {masterNode(), slaveNode(QStringLiteral("<Custom_Node_Id_Settings/>")),
                slaveNode({}, nodeAttributes(QStringLiteral("Slave"), 2))}),
         -4},
    });
}

TEST(A2BDescriptionReader, DocumentStructure)
{
    auto nodeWithout = [](const char *attribute) {
        return [=](Description &d) {
            // Takes one attribute from the master node and leaves the other three, so the refusal
            // can be put down to that one.
            d.nodes[0] =
                masterNode({}, withoutAttribute(nodeAttributes("Master", 0), QString::fromLatin1(attribute)));
        };
    };
    // Sections are expected in their places: a foreign element before Version_Info or between the
    // chain and Common_Config is refused just as a missing section is.
    check({
        {"other root", [](Description &d) { d.root = QStringLiteral("Bus_Config"); }, -5},
        {"no Version_Info", [](Description &d) { d.versionInfo.clear(); }, -5},
        {"Version_Info not first",
         [](Description &d) { d.versionInfo = QStringLiteral("<Comment_Block/>") + d.versionInfo; }, -5},
        {"no Bus_Properties", [](Description &d) { d.busProperties.clear(); }, -5},
        {"no Master_Slave_Chain",
         [](Description &d) {
             d.root = QStringLiteral("Bus_Configuration");
             d.nodes.clear();
             d.commonConfig.clear();
             d.busProperties += QStringLiteral("<Network/>");
         },
         -5},
        {"no Node", [](Description &d) { d.nodes.clear(); }, -5},
        {"no Common_Config", [](Description &d) { d.commonConfig.clear(); }, -5},
        {"other element after the nodes",
         [](Description &d) { d.commonConfig = QStringLiteral("<Chain_Info/>") + d.commonConfig; }, -5},
        {"Node without Type", nodeWithout("Type"), -5},
        {"Node without ID", nodeWithout("ID"), -5},
        {"Node without Source_ID", nodeWithout("Source_ID"), -5},
        {"Node without Part_number", nodeWithout("Part_number"), -5},
        {"Type master",
         [](Description &d) {
             // Unlike the table words, an unknown Type is not replaced by 0 but refuses the
             // document.
             d.nodes[0] = masterNode({}, withAttribute(nodeAttributes("Master", 0), "Type", "master"));
         },
         -5},
    });
}

TEST(A2BDescriptionReader, NetworkConfiguration)
{
    const QString peripherals = QStringLiteral("<Network_Peripheral_Config>%1</Network_Peripheral_Config>");
    // One peripheral record: interface flag, address, device type, four pin flags, four channel
    // counts and a closing 0, in the order of peripheralChildren.
    const QByteArray peripheralBytes = bytes({1, 0x50, 4, 1, 0, 1, 1, 2, 4, 6, 8, 0});
    // The interval and the delay take two bytes each, highest first: 0x1234 is 0x12, 0x34 and the
    // delay of 100 is 0, 100.
    check({
        {"eight values", [](Description &d) { d.networkConfiguration = networkConfiguration(); }, 1,
         payloadStart + 1, bytes({3, 1, 1, 5, 0, 0, 0x12, 0x34, 0x00, 100})},
        {"one missing, no peripheral",
         [](Description &d) {
             // Seven values are too few here, but the next row shows the same gap accepted once a
             // peripheral follows.
             d.networkConfiguration = withoutAttribute(networkConfiguration(), "Line_Diagnostics");
         },
         -5},
        {"one missing, one peripheral",
         [&](Description &d) {
             d.networkConfiguration = withoutAttribute(
                 networkConfiguration(1, peripherals.arg(networkPeripheral(0, peripheralChildren()))),
                 "Line_Diagnostics");
         },
         1, networkPeripheralStart, peripheralBytes},
        {"two peripherals in order",
         [&](Description &d) {
             // Records lie back to back, twelve bytes each; the second has just an address, so its
             // remaining bytes stay 0.
             d.networkConfiguration = networkConfiguration(
                 2, peripherals.arg(networkPeripheral(0, peripheralChildren()) +
                                    networkPeripheral(1, R"(<Register_Field I2C_Address="0x51"/>)")));
         },
         1, networkPeripheralStart, peripheralBytes + bytes({0, 0x51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"two announced, only the second there",
         [&](Description &d) {
             // The element for index 0 is missing, and the one for index 1 is not taken in its
             // place.
             d.networkConfiguration =
                 networkConfiguration(2, peripherals.arg(networkPeripheral(1, peripheralChildren())));
         },
         -5},
        {"one announced, two there",
         [&](Description &d) {
             // The announced number decides: the second peripheral is left out, and 6560 - 633 -
             // 12 = 5915 zeros up to byte 6560 show that none of it was written.
             d.networkConfiguration =
                 networkConfiguration(1, peripherals.arg(networkPeripheral(0, peripheralChildren()) +
                                                         networkPeripheral(1, peripheralChildren())));
         },
         1, networkPeripheralStart, peripheralBytes + QByteArray(6560 - networkPeripheralStart - 12, '\0')},
    });
}

TEST(A2BDescriptionReader, NetworkPeripheral)
{
    const QString peripherals = QStringLiteral("<Network_Peripheral_Config>%1</Network_Peripheral_Config>");
    // Wraps the children as the single announced peripheral, index 0.
    auto one = [&](const QString &children) {
        return [=](Description &d) {
            d.networkConfiguration = networkConfiguration(1, peripherals.arg(networkPeripheral(0, children)));
        };
    };
    const QByteArray expected = bytes({1, 0x50, 4, 1, 0, 1, 1, 2, 4, 6, 8, 0});
    const QString first = QStringLiteral(R"(<Register_Field I2C_interface_status="True"/>)");
    // The text begins with a line break, so part 0 is empty and part 1 is the interface line; from
    // part 2 on come the ten other values.
    const QString rest = peripheralChildren().section(QLatin1Char('\n'), 2);
    // Both names of the interface attribute are read alike. A named programming file is refused
    // with -1, while an empty name is ignored in the middle as well as at the end. The two
    // programming switches are accepted without changing the record, and an unknown attribute
    // gives -5.
    check({
        {"eleven values", one(peripheralChildren()), 1, networkPeripheralStart, expected},
        {"interface in use", one(peripheralChildren(QStringLiteral("I2C_Interface_in_Use"))), 1,
         networkPeripheralStart, expected},
        {"programming accepted",
         one(first +
             R"(<Register_Field Enable_Program_During_Discovery="False"/><Register_Field Program_Discovery="x"/>)" +
             rest),
         1, networkPeripheralStart, expected},
        {"programming file", one(first + R"(<Register_Field Config_Filename="eeprom.hex"/>)" + rest), -1},
        {"unknown child", one(first + R"(<Register_Field Colour="blue"/>)" + rest), -5},
        {"empty file name after the first child",
         one(first + R"(<Register_Field Config_Filename=""/>)" + rest), 1, networkPeripheralStart, expected},
        {"empty file name as the last child",
         one(peripheralChildren() + R"(<Register_Field Config_Filename=""/>)"), 1, networkPeripheralStart,
         expected},
    });
}

TEST(A2BDescriptionReader, AuthenticationAndClockOutput)
{
    auto master = [](const char *sections) {
        return [=](Description &d) { d.nodes[0] = masterNode(QString::fromLatin1(sections)); };
    };
    const int authentication = masterStart + 8;
    // Six bytes: inversion, pre-divider and post-divider for each of the two clocks.
    const int clock = masterStart + 156;
    // Values may be spread over several fields; what matters is how many were read. Authentication
    // needs four. The clock output needs six, but a repeated one counts again: the second
    // Clk1_Invert makes up for the missing Post_Div_Factor2, which stays 0. In these rows a
    // divider is stored as half of it less one, so 4 gives 1 and 32 gives 15.
    check({
        {"authentication in one field",
         master(
             R"(<Authentication_Settings><Register_Field Vendor="1" Version="2" Product="3" Capability="4"/>
                   </Authentication_Settings>)"),
         1, authentication, bytes({1, 2, 3, 4})},
        {"authentication in two fields",
         master(R"(<Authentication_Settings><Register_Field Vendor="1" Version="2"/>
                   <Register_Field Product="3" Capability="0x10"/></Authentication_Settings>)"),
         1, authentication, bytes({1, 2, 3, 16})},
        {"authentication with three values",
         master(R"(<Authentication_Settings><Register_Field Vendor="1" Version="2" Product="3"/>
                   </Authentication_Settings>)"),
         -5},
        {"clock output in two fields", master(R"(<Clock_Output_Settings>
                     <Register_Field Clk1_Invert="Enabled" Pre_Div_Factor1="4" Post_Div_Factor1="32"/>
                     <Register_Field Clk2_Invert="Disabled" Pre_Div_Factor2="2" Post_Div_Factor2="8"/>
                   </Clock_Output_Settings>)"),
         1, clock, bytes({1, 1, 15, 0, 0, 3})},
        {"clock output with one value twice and one missing", master(R"(<Clock_Output_Settings>
                     <Register_Field Clk1_Invert="Enabled" Pre_Div_Factor1="4" Post_Div_Factor1="32"/>
                     <Register_Field Clk1_Invert="Enabled" Clk2_Invert="Enabled" Pre_Div_Factor2="6"/>
                   </Clock_Output_Settings>)"),
         1, clock, bytes({1, 1, 15, 1, 2, 0})},
        {"clock output with one missing", master(R"(<Clock_Output_Settings>
                     <Register_Field Clk1_Invert="Enabled" Pre_Div_Factor1="4" Post_Div_Factor1="32"/>
                     <Register_Field Clk2_Invert="Enabled" Pre_Div_Factor2="6"/>
                   </Clock_Output_Settings>)"),
         -5},
    });
}

TEST(A2BDescriptionReader, CustomNodeId)
{
    // The section is 69 bytes long: 3 leading bytes, 50 for the ID, its length, the address width,
    // 4 address bytes and 10 at the end, which begin with the GPIO levels.
    const int section = masterStart + 12;
    const QString authentication = QStringLiteral(
        R"(<Authentication_Settings><Register_Field Vendor="1" Version="2" Product="3" Capability="4"/>
           </Authentication_Settings>)");
    // The authentication section comes after the custom ID section, to show whether the reader
    // finds its way on from there.
    auto switched = [&](const char *word) {
        return [=](Description &d) {
            d.nodes[0] = masterNode(QStringLiteral(R"(<Custom_Node_Id_Settings>
                <Custom_Node_Id_Field Custom_Node_Id_Authentication="%1"/>
                <Custom_Node_Id_Field Read_Frm="A2B_READ_FROM_MEM"/>
                <Custom_Node_Id_Field Device_Addr="0x50"/>
              </Custom_Node_Id_Settings>)")
                                        .arg(QString::fromLatin1(word)) +
                                    authentication);
        };
    };
    // Uses the slave node, whose section starts 14 bytes into its record, two later than in the
    // master.
    auto memory = [](const QString &fields) {
        return [=](Description &d) { d.nodes[1] = slaveNode(memoryCustomNodeId(fields)); };
    };
    // Even pins get A2B_IGNORE, code 2, and odd ones A2B_HIGH, code 1, so the expected levels
    // alternate 2, 1. Eight levels are needed; seven give -5.
    auto gpio = [](int levels) {
        QString fields;
        for (int i = 0; i < levels; ++i)
            fields += QStringLiteral(R"( GPIO%1_Value="%2")").arg(i).arg(i % 2 ? "A2B_HIGH" : "A2B_IGNORE");
        return [=](Description &d) {
            d.nodes[0] = masterNode(QStringLiteral(R"(<Custom_Node_Id_Settings>
                <Custom_Node_Id_Field Custom_Node_Id_Authentication="Enabled"/>
                <Custom_Node_Id_Field Read_Frm="A2B_READ_FROM_GPIO"/>
                <Custom_Node_Id_Field %1/>
              </Custom_Node_Id_Settings>)")
                                        .arg(fields));
        };
    };
    // The ID field holds 50 characters: this text just fits, and the longer one of 60 is cut to
    // it. The length byte after it stays 3, as it comes from Node_Id_Length and not from the text.
    const QString fifty = QStringLiteral("0123456789").repeated(5);
    // The section of a disabled check stays zero, and the node's next
    // section is still read.
    check({
        {"DISABLED", switched("DISABLED"), 1, section, QByteArray(69, '\0')},
        {"DISABLED, next section", switched("DISABLED"), 1, masterStart + 8, bytes({1, 2, 3, 4})},
        {"Disabled", switched("Disabled"), 1, section, QByteArray(69, '\0')},
        {"misspelt disabled", switched("disabled"), 1, section, QByteArray(69, '\0'), 1},
        {"ENABLED", switched("ENABLED"), 1, section, bytes({1, 1, 0x50})},
        {"memory", memory(memoryFields), 1, slaveStart + 14,
         bytes({1, 1, 0x50, 'A', 'B', 'C'}) + QByteArray(47, '\0') + bytes({3, 2, 0x11, 0x22, 0x33, 0x44}) +
             QByteArray(10, '\0')},
        {"Node_Id of 50", memory(withAttribute(memoryFields, "Node_Id", fifty)), 1, slaveStart + 14 + 3,
         fifty.toLatin1() + bytes({3})},
        {"Node_Id of 60", memory(withAttribute(memoryFields, "Node_Id", fifty + "ABCDEFGHIJ")), 1,
         slaveStart + 14 + 3, fifty.toLatin1() + bytes({3})},
        {"GPIO, eight levels", gpio(8), 1, section,
         bytes({1, 2, 0}) + QByteArray(56, '\0') + bytes({2, 1, 2, 1, 2, 1, 2, 1, 0, 0})},
        {"GPIO, seven levels", gpio(7), -5},
    });
}

TEST(A2BDescriptionReader, ExportWithSharedSections)
{
    // A stored export with two slaves and one peripheral, read from the folder the build passes
    // in.
    QFile file(QStringLiteral(TONVALE_TEST_DATA_DIR "/shared_sections.xml"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    int result = 0;
    const auto out = block(file.readAll(), &result);
    // Has to stop the test on failure, since out holds no block to read then.
    ASSERT_EQ(result, 1);
    // 288 + 345 = 633, the place of the peripheral in a document with one slave; here the
    // peripheral follows at 978.
    const int secondSlave = slaveStart + 345;
    // The size 0x03CA is 970: the peripheral ends at 978 + 12 = 990, less the 20 bytes before the
    // payload. Slave records differ from the master's: authentication lies at 10 instead of 8, and
    // the clock output at 243 instead of 156.
    const struct
    {
        const char *what;
        int offset;
        QByteArray bytes;
    } rows[] = {
        {"payload size", 16, bytes({0xCA, 0x03, 0, 0})},
        {"network values", payloadStart, bytes({1, 0, 0, 1, 3, 1, 1, 0x03, 0xE8, 0, 50, 2})},
        {"common config", commonConfigStart, bytes({4, 64, 0, 0, 1, 1, 0, 1, 0x68, 0x69})},
        {"master IDs and authentication", masterStart, bytes({1, 2, 0, 0, 0, 0, 0, 7, 0xAD, 2, 0x28, 1, 0})},
        {"master clock output", masterStart + 156, bytes({0, 0, 1, 1, 3, 15})},
        {"first slave", slaveStart,
         bytes({0, 1, 0, 0, 0, 0, 0, 8, 0, 0, 0xAD, 2, 0x26, 0, 1, 1, 0x50, 'A', 'M'})},
        {"first slave memory", slaveStart + 14 + 53, bytes({8, 2, 0, 0, 1, 0})},
        {"second slave levels", secondSlave + 14 + 59, bytes({1, 0, 2, 2, 2, 2, 2, 1, 0, 0})},
        {"second slave clock output", secondSlave + 243, bytes({1, 2, 2, 0, 0, 0})},
        {"network peripheral", secondSlave + 345, bytes({1, 0x38, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto &row : rows)
        EXPECT_EQ(hex(out->mid(row.offset, row.bytes.size())), hex(row.bytes)) << row.what;
}

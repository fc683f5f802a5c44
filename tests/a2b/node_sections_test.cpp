/*
 * Turns export documents into blocks and compares the bytes, or the error result, with fixed
 * expectations. One test pins the sections of the compact export's block; the next edits that
 * document one detail at a time and checks the bytes concerned. The other tests use generated
 * exports to probe peripheral counts and the largest payload. A result of 1 means success, and
 * negative values tell the refusals apart. The edits match exact text, so they depend on the
 * wording and indentation of the exports.
 */
#include "description_builder.h"

#include "a2b/a2b_network.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace a2btest;

// The compact export and its variants through the whole read into the block.
// Offsets below are block offsets: the master record starts at 42, its I2S
// section at 130 and GPIO section at 149; the slave record at 288, its masks
// at 384 and 416, I2S at 448, PDM at 470, peripherals at 632.

namespace {

using Bytes = std::vector<int>;

// Widens each byte through quint8, so that 0xFF compares as 255 and not as -1 where char is
// signed. There is no bounds check: offset + length must stay within the block.
Bytes slice(const QByteArray &block, int offset, int length)
{
    Bytes bytes;
    for (int i = 0; i < length; ++i)
        bytes.push_back(quint8(block[offset + i]));
    return bytes;
}

// Changes the first occurrence only. If the text is not found, the expectation fails and the
// document comes back unchanged, so an edit that no longer matches the export shows up as a
// failure.
QByteArray replaced(QByteArray document, const QByteArray &from, const QByteArray &to)
{
    const qsizetype at = document.indexOf(from);
    EXPECT_GE(at, 0) << from.constData();
    return at < 0 ? document : document.replace(at, from.size(), to);
}

// Works like replaced() but searches from the end, which reaches a later node when an earlier one
// may hold the same text.
QByteArray replacedLast(QByteArray document, const QByteArray &from, const QByteArray &to)
{
    const qsizetype at = document.lastIndexOf(from);
    EXPECT_GE(at, 0) << from.constData();
    return at < 0 ? document : document.replace(at, from.size(), to);
}

// Every node's sections in reverse order; a slave's "Peripheral_Config" stays
// last, since its reader ends the node.
QByteArray sectionsReversed(const QByteArray &document)
{
    QString text = QString::fromUtf8(document);
    // The three groups are the opening tag, the body and the closing tag. Only a closing tag on
    // its own line with four spaces of indentation ends a node.
    static const QRegularExpression nodeExpression(
        QStringLiteral(R"((<Node [^>]*>)([\s\S]*?)(\n    </Node>))"));
    // A section starts at exactly six spaces. It either closes itself on one line or runs to a
    // closing tag of the same name at the same indentation, so more deeply indented elements
    // travel inside their section.
    static const QRegularExpression sectionExpression(
        QStringLiteral(R"(\n      <(\w+)[^\n]*?/>|\n      <(\w+)[\s\S]*?\n      </\2>)"));
    QString result;
    qsizetype done = 0;
    for (const auto &node : nodeExpression.globalMatch(text)) {
        QStringList sections;
        QString last;
        // Prepending reverses the order. Group 2 holds the name only for a section with a separate
        // closing tag, which is the form in which "Peripheral_Config" is held back.
        for (const auto &section : sectionExpression.globalMatch(node.captured(2))) {
            if (section.captured(2) == u"Peripheral_Config")
                last = section.captured(0);
            else
                sections.prepend(section.captured(0));
        }
        // Copies the text since the previous body, then the reordered sections. The closing tag is
        // not lost: it lies after `done` and is copied by the next round or by the final return.
        result += text.mid(done, node.capturedStart(2) - done) + sections.join(QString()) + last;
        done = node.capturedEnd(2);
    }
    return (result + text.mid(done)).toUtf8();
}

} // namespace

TEST(A2BNodeSections, CompactExportGivesTheExpectedBlock)
{
    int result = 0;
    const auto block = a2btest::block(compactExport(), &result);
    ASSERT_EQ(result, 1);
    ASSERT_TRUE(block);
    const QByteArray &b = *block;

    // The length is stored low byte first: 0x0289 is 649. The payload starts at 20, so it ends at
    // 669, where the final check expects nothing but zeros.
    EXPECT_EQ(slice(b, 16, 4), (Bytes{0x89, 0x02, 0, 0})); // payload 649
    EXPECT_EQ(slice(b, 20, 22), (Bytes{0x01, 0x00, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x64, 0x00, 0x19,
                                       0x01, 0x06, 0x60, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x68, 0x69}));
    // Node ID, source ID, part code and authentication bytes in turn. The IDs and the part code
    // are stored high byte first, so the source ID is 0x00FF and the part code 7.
    EXPECT_EQ(slice(b, 42, 12), (Bytes{0, 0, 0, 0xFF, 0, 0, 0, 7, 0xAD, 0, 0x28, 1}));
    // Master basic configuration and I2S, the strobe fields right after the
    // valid bits.
    EXPECT_EQ(slice(b, 123, 7), (Bytes{0, 0x40, 0, 0, 0, 2, 3}));
    EXPECT_EQ(slice(b, 130, 19), (Bytes{2, 0, 32, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1}));
    // Master GPIO: pin 3 an output driven high, the others inputs with
    // interrupt on the falling edge; drive strength high.
    EXPECT_EQ(slice(b, 149, 31), (Bytes{0, 0, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1,
                                        1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(slice(b, 180, 18), Bytes(18, 1));
    EXPECT_EQ(slice(b, 198, 6), (Bytes{0, 0, 1, 1, 0, 15}));
    // Master GPIO over distance, pins 1 and 2.
    EXPECT_EQ(slice(b, 204, 20), (Bytes{1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    EXPECT_EQ(slice(b, 274, 14), (Bytes{1, 2, 3, 0xEF, 0, 6, 0, 8, 9, 10, 11, 12, 13, 0}));

    // A slave has a two-byte reserved word after the part code, so its authentication bytes start
    // 10 bytes into the record and not 8 as in the master.
    EXPECT_EQ(slice(b, 288, 14), (Bytes{0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0xAD, 0, 0x28, 1}));
    EXPECT_EQ(slice(b, 302, 3), (Bytes{1, 1, 0x50}));
    // The explicit length of 9 keeps the terminating zero in the comparison.
    EXPECT_EQ(b.mid(305, 9), QByteArray("RearSub0\0", 9));
    // Bytes 357 to 360 are the memory address of the custom node ID, high byte first: 0x00000100.
    EXPECT_EQ(slice(b, 355, 6), (Bytes{8, 2, 0, 0, 1, 0}));
    EXPECT_EQ(slice(b, 371, 13), (Bytes{1, 0x3C, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}));
    // The masks use one byte per slot, 1 for a mapped slot and 0 for a masked one. Here downstream
    // slots 0 and 1 are mapped.
    Bytes downstream(32, 0);
    downstream[0] = downstream[1] = 1;
    EXPECT_EQ(slice(b, 384, 32), downstream);
    EXPECT_EQ(slice(b, 416, 32), Bytes(32, 0));
    // Slave I2S: the rate settings override the sampling rate and
    // retransmission of the register field; the wrapped strobe fields land
    // at 19 and 20.
    EXPECT_EQ(slice(b, 448, 22), (Bytes{0, 0, 32, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1, 1}));
    EXPECT_EQ(slice(b, 470, 10), (Bytes{2, 0, 1, 0, 192, 0, 0, 1, 0, 2}));
    Bytes slaveGpio(35, 0);
    std::fill_n(slaveGpio.begin(), 8, 2);
    EXPECT_EQ(slice(b, 480, 35), slaveGpio);
    EXPECT_EQ(slice(b, 515, 16), Bytes(16, 0));
    EXPECT_EQ(slice(b, 617, 15), (Bytes{1, 2, 0xEF, 0, 5, 6, 0, 8, 9, 10, 11, 12, 13, 14, 0}));
    // The count byte at 632 is followed by 12-byte records at 633 and 645. The network's own
    // peripheral comes next, at 632 + 1 + 2 * 12 = 657.
    EXPECT_EQ(slice(b, 632, 25),
              (Bytes{2, 1, 0x38, 3, 1, 1, 0, 0, 2, 2, 0, 0, 0, 1, 0x39, 3, 1, 1, 0, 0, 2, 2, 0, 0, 0}));
    EXPECT_EQ(slice(b, 657, 12), (Bytes{1, 0x50, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.mid(669), QByteArray(b.size() - 669, '\0'));
}

TEST(A2BNodeSections, VariantsOfTheCompactExport)
{
    const QByteArray compact = compactExport();
    const QByteArray gpioFlagsPin2 = R"(GPIO2_Flag0="Mask")";
    // The document is a function, so each edit runs only when its row is reached and a failed
    // search is reported at that point.
    struct Row
    {
        const char *name;
        std::function<QByteArray()> document;
        int result;
        std::vector<std::pair<int, int>> bytes; // offset, value; empty: the compact block
    };
    // A missing flag is tolerated in one place and refused in another: without its flag slave pin
    // 0 still reads, and pin 1 still starts at 547, while the same gap in slave pin 7 or in the
    // master gives -5. In the upstream mask row, slot 30 lands at 416 + 30 = 446, the absent slot
    // 31 stays 0, and the unchanged values at 474, 632 and 633 show that the later sections are
    // still read.
    const std::vector<Row> rows = {
        {"master pin 3 input",
         [&] {
             // The master GPIO section holds seven mode bytes from 149, two interrupt bytes per
             // pin from 156 and seven output values from 170. Pin 3 therefore uses 151, 160, 161
             // and 172.
             return replaced(compact, R"(GPIO_3_Pin_multiplexing="OUTPUT" Value="High")",
                             R"(GPIO_3_Pin_multiplexing="INPUT" Interrupt="Interrupt Enable" )"
                             R"(Polarity="Falling Edge")");
         },
         1,
         {{151, 0}, {160, 1}, {161, 1}, {172, 0}}},
        {"master pin 3 PDM",
         [&] {
             // The interrupt and value attributes are present but have no effect on a PDM pin, so
             // 160, 161 and 172 must be 0.
             return replaced(compact, R"(GPIO_3_Pin_multiplexing="OUTPUT" Value="High")",
                             R"(GPIO_3_Pin_multiplexing="PDM0" Interrupt="Interrupt Enable" )"
                             R"(Polarity="Falling Edge" Value="High")");
         },
         1,
         {{151, 4}, {160, 0}, {161, 0}, {172, 0}}},
        {"sections reversed", [&] { return sectionsReversed(compact); }, 1, {}},
        {"44.1 kHz super frame",
         [&] {
             return replaced(compact, R"(Super_Frame_Rate="48.0 kHz")", R"(Super_Frame_Rate="44.1 kHz")");
         },
         1,
         {{373, 4}}},
        {"later of two slot attributes wins",
         [&] {
             // Both attributes feed the byte at 375, which first receives 2 and then 5.
             return replaced(compact, R"(Local_Down_Slots_Consume="2")",
                             R"(Local_Down_Slots_Consume="2" Local_Down_Slots="5")");
         },
         1,
         {{375, 5}}},
        {"upstream mask 31 missing",
         [&] { return replaced(compact, R"(UpSlot30="Mask" UpSlot31="Mask")", R"(UpSlot30="Map")"); },
         1,
         {{446, 1}, {447, 0}, {474, 192}, {632, 2}, {633, 1}}},
        {"PDM element in the master",
         [&] {
             return replaced(compact, R"(Part_number="ADI_A2B_AD2428">)",
                             R"(Part_number="ADI_A2B_AD2428"><PDM_Settings>)"
                             R"(<Register_Field PDM_Rate="A2B_PDM_RATE_SFF"/></PDM_Settings>)");
         },
         -5,
         {}},
        {"master without pin 4",
         [&] { return replaced(compact, elementText(compact, "GPIOD_4_Config"), {}); },
         -5,
         {}},
        {"master pin mask lacking a flag",
         [&] { return replaced(compact, " " + gpioFlagsPin2, {}); },
         -5,
         {}},
        {"slave pin 0 lacking a flag",
         [&] { return replaced(compact, R"( GPIO0_Flag3="Map")", {}); },
         1,
         {{539, 1}, {542, 0}, {547, 1}}},
        {"slave pin 7 lacking a flag",
         [&] { return replacedLast(compact, R"( GPIO7_Flag1="Mask")", {}); },
         -5,
         {}},
        {"slave without pin elements",
         [&] {
             // The search starts at the slave node, because the master has a section of the same
             // name earlier in the document.
             const qsizetype slave = compact.indexOf(R"(<Node Type="Slave")");
             const QByteArray section = elementText(compact, "GPIO_Over_Distance_Settings", slave);
             return replaced(compact, section,
                             "<GPIO_Over_Distance_Settings><Register_Field GPIOD_0=\"Enable\"/>"
                             "</GPIO_Over_Distance_Settings>");
         },
         -5,
         {}},
        {"slave strobe fields without their wrapper",
         [&] { return replaced(replaced(compact, "<Strobe>", {}), "</Strobe>", {}); },
         -5,
         {}},
        {"empty file name last in the last peripheral",
         [&] {
             // An empty file name changes nothing, so the block must equal the compact one; a
             // non-empty name makes the whole read fail with -1.
             return replaced(compact, "</Peripheral_1_Config>",
                             R"(<Register_Field Config_Filename=""/></Peripheral_1_Config>)");
         },
         1,
         {}},
        {"file name in a peripheral",
         [&] {
             return replaced(compact, "</Peripheral_1_Config>",
                             R"(<Register_Field Config_Filename="amp.dat"/></Peripheral_1_Config>)");
         },
         -1,
         {}},
    };

    const auto expected = a2btest::block(compact);
    ASSERT_TRUE(expected);
    // The reversal reaches both nodes.
    const QByteArray reversed = sectionsReversed(compact);
    // Without this check the "sections reversed" row could pass for the wrong reason: a document
    // left unchanged also gives the compact block.
    for (const QByteArray node : {"Type=\"Master\"", "Type=\"Slave\""}) {
        const qsizetype at = reversed.indexOf(node);
        EXPECT_LT(reversed.indexOf("<Register_Settings", at),
                  reversed.indexOf("<Authentication_Settings", at))
            << node.constData();
    }
    for (const Row &row : rows) {
        int result = 0;
        const auto block = a2btest::block(row.document(), &result);
        EXPECT_EQ(result, row.result) << row.name;
        if (!block)
            continue;
        if (row.bytes.empty()) {
            EXPECT_EQ(*block, *expected) << row.name;
            continue;
        }
        for (const auto &[offset, value] : row.bytes)
            EXPECT_EQ(quint8((*block)[offset]), value) << row.name << " at " << offset;
    }
}

TEST(A2BNodeSections, PeripheralCountLimits)
{
    const QByteArray sixteen = generatedExport(1, 16, 1);
    // Replaces the whole attribute, so an empty argument removes it.
    const auto withCount = [&](const QByteArray &count) {
        return replaced(sixteen, R"(Number_of_Peripherals="16")", count);
    };
    // Only the element goes; the announced count stays at 3.
    QByteArray threeWithoutIndexOne = generatedExport(1, 3, 1);
    threeWithoutIndexOne.replace(elementText(threeWithoutIndexOne, "Peripheral_1_Config"), {});
    // Two slaves, the first announcing one more peripheral than it holds: the
    // reader must not run on into the second slave.
    const QByteArray twoSlaves =
        replaced(generatedExport(2, 2, 1), R"(Number_of_Peripherals="2")", R"(Number_of_Peripherals="3")");

    struct Row
    {
        const char *name;
        QByteArray document;
        int result;
        int records;
    };
    // 272 is 256 + 16 and would look like a valid 16 if it were cut to one byte before the limit
    // is checked.
    const Row rows[] = {
        {"16 of 16", sixteen, 1, 16},
        {"none", generatedExport(1, 0, 1), 1, 0},
        {"17", generatedExport(1, 17, 1), -5, 0},
        {"272", withCount(R"(Number_of_Peripherals="272")"), -5, 0},
        {"absent", withCount({}), -5, 0},
        {"3 with index 1 missing", threeWithoutIndexOne, -5, 0},
        {"two slaves, first short by one", twoSlaves, -5, 0},
    };
    for (const Row &row : rows) {
        A2BNetwork network;
        EXPECT_EQ(read(row.document, network), row.result) << row.name;
        if (row.result != 1)
            continue;
        const auto slaves = network.chains().value(0)->slaves();
        ASSERT_EQ(slaves.size(), 1) << row.name;
        // The count field and the record list are stored separately, so both must agree with the
        // document.
        EXPECT_EQ(slaves[0]->peripheralCount, row.records) << row.name;
        EXPECT_EQ(int(slaves[0]->peripherals.size()), row.records) << row.name;
    }
}

TEST(A2BNodeSections, LargestNetworks)
{
    // Joins the two low bytes of the length, which is enough for a block of this size, and gives
    // -1 when there is no block.
    const auto payload = [](const std::optional<QByteArray> &block) {
        return block ? int(quint8((*block)[16]) | quint8((*block)[17]) << 8) : -1;
    };
    int result = 0;
    // The arguments are slaves, peripherals per slave and network peripherals. The payload is 22 +
    // 246 + 8 * (345 + 16 * 12) = 4564.
    auto block = a2btest::block(generatedExport(8, 16, 0), &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(payload(block), 4564);
    // 164 network peripherals add 1968 bytes and give 6532. One more would give 6544, above the
    // 6540 bytes that a 6560-byte block leaves after its 20-byte header.
    block = a2btest::block(generatedExport(8, 16, 164), &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(payload(block), 6532);
    block = a2btest::block(generatedExport(8, 16, 165), &result);
    EXPECT_EQ(result, -8);
}

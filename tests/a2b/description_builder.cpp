/*
 * Assembles XML bus descriptions from text templates and runs them through the parsers for the
 * tests. A Description holds the sections as strings that a test may overwrite, and toXml joins
 * them unchecked, so broken input can be built on purpose. The result of minimal is the base that
 * withTail, withDoctype and malformedDocuments alter. While read stops after parsing into a
 * network, block goes on to the serialized bytes and checks what a failure leaves behind.
 */
#include "description_builder.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_parser.h"
#include "a2b/a2b_xml_parser.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <random>

namespace a2btest {

QString nodeAttributes(const QString &type, int id)
{
    return QStringLiteral(R"(Type="%1" ID="%2" Source_ID="0" Part_number="ADI_A2B_AD2428")")
        .arg(type)
        .arg(id);
}

// Null attributes stand for the default set; an empty but non-null string gives a Node with no
// attributes at all.
static QString node(const QString &type, int id, const QString &sections, const QString &attributes)
{
    const QString attrs = attributes.isNull() ? nodeAttributes(type, id) : attributes;
    if (sections.isEmpty())
        return QStringLiteral("<Node %1/>").arg(attrs);
    // Both texts go in with one arg call, so a percent marker inside attrs is not taken for a
    // place to fill.
    return QStringLiteral("<Node %1>%2</Node>").arg(attrs, sections);
}

QString masterNode(const QString &sections, const QString &attributes)
{
    return node(QStringLiteral("Master"), 0, sections, attributes);
}

QString slaveNode(const QString &sections, const QString &attributes)
{
    return node(QStringLiteral("Slave"), 1, sections, attributes);
}

QString networkConfiguration(int peripheralCount, const QString &extra)
{
    return QStringLiteral(R"(<Network_Configuration>
  <Register_Field Discovery_Mode="Advanced" Line_Diagnostics="Enabled"/>
  <Register_Field Auto_Rediscovery_upon_Critical_Fault="Enabled" Number_of_Discovery_Attempts_on_Critical_Fault="5"/>
  <Register_Field Auto_Rediscovery_upon_Post_Discovery_Fault="Disabled" Number_of_Peripheral_Devices="%1"/>
  <Register_Field Rediscovery_Interval_ms="0x1234" Discovery_StartDelay_ms="100"/>
  %2
</Network_Configuration>)")
        .arg(peripheralCount)
        .arg(extra);
}

QString networkPeripheral(int index, const QString &children)
{
    // The first marker stands in both tags, and one arg call fills both. The children go in last,
    // so markers in them stay as they are.
    return QStringLiteral("<Network_Peripheral_%1_Config>%2</Network_Peripheral_%1_Config>")
        .arg(index)
        .arg(children);
}

QString peripheralChildren(const QString &interfaceAttribute)
{
    return QStringLiteral(R"(
    <Register_Field %1="True"/>
    <Register_Field I2C_Address="0x50"/>
    <Register_Field Device_Type="AudioHost"/>
    <Register_Field Tx0_Pin_Use="True"/>
    <Register_Field Rx0_Pin_Use="False"/>
    <Register_Field Tx1_Pin_Use="True"/>
    <Register_Field Rx1_Pin_Use="True"/>
    <Register_Field No_of_Tx0_Channels="2"/>
    <Register_Field No_of_Rx0_Channels="4"/>
    <Register_Field No_of_Tx1_Channels="6"/>
    <Register_Field No_of_Rx1_Channels="8"/>)")
        .arg(interfaceAttribute);
}

// Must be kept in step with the commonConfig text in Description: its System_Reduce_Rate_Factor of
// 4, for example, is the byte at index 7.
const unsigned char commonConfigCodes[10] = {2, 96, 0, 1, 1, 1, 1, 4, 0x68, 0x69};

Description::Description()
    : versionInfo(QStringLiteral(R"(<Version_Info>
    <BCF_Version Version="1.0.0"/>
    <A2BDLL_Version Version="19.3.0.2"/>
    <A2BStackDLL_Version Version="19.3.0"/>
    <SigmaStudio_Version Version="4.7.0"/>
  </Version_Info>)"))
    , busProperties(QStringLiteral(R"(<Bus_Properties Num_of_Master_Nodes="1" Num_of_Slave_Nodes="1"/>)"))
    , nodes({masterNode(), slaveNode()})
    , commonConfig(QStringLiteral(R"(<Common_Config>
      <Register_Field Downstream_slot_size="16-bit" Upstream_slot_size="32-bit"/>
      <Register_Field Upstream_compression="False" Downstream_compression="True"/>
      <Register_Field Enable_upstream="True" Enable_downstream="True" Reduce_Rate_on_Bus="Enabled"/>
      <Register_Field System_Reduce_Rate_Factor="4" Master_I2C_address="0x68" Bus_I2C_address="0x69"/>
    </Common_Config>)"))
{}

QByteArray Description::toXml() const
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="utf-8"?>
<%1>
  %2
  %3
  <Master_Slave_Chain>
    %4
    %5
  </Master_Slave_Chain>
  %6
</%1>
)")
        .arg(root, versionInfo, busProperties, nodes.join(QStringLiteral("\n    ")), commonConfig,
             networkConfiguration)
        .toUtf8();
}

static QByteArray minimal()
{
    Description description;
    // A default Description leaves this section out; here it is present, so that the text withTail
    // inserts lands after it.
    description.networkConfiguration = networkConfiguration();
    return description.toXml();
}

// The minimal document with a document type declaration after the XML
// declaration and text placed in the BCF version attribute.
static QByteArray withDoctype(const QByteArray &declarations, const QByteArray &version)
{
    QByteArray document = minimal();
    // The 2 is the length of the end mark; the XML declaration has to stay first in the document.
    const qsizetype prologEnd = document.indexOf("?>") + 2;
    document.insert(prologEnd, "\n<!DOCTYPE Bus_Configuration [" + declarations + "]>");
    // Entity references put here have to be expanded to get the attribute's value.
    document.replace(R"(BCF_Version Version="1.0.0")", R"(BCF_Version Version=")" + version + '"');
    return document;
}

// Closes the root element after inserting extra, which may leave it open.
QByteArray withTail(const QByteArray &extra)
{
    QByteArray document = minimal();
    document.insert(document.lastIndexOf("</Bus_Configuration>"), extra);
    return document;
}

QByteArray nested(int levels)
{
    QByteArray open, close;
    for (int i = 0; i < levels; ++i) {
        open += "<Extra>";
        close += "</Extra>";
    }
    return open + close;
}

std::vector<NamedDocument> malformedDocuments()
{
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(37);
    QByteArray binary(4096, '\0');
    for (char &c : binary)
        c = char(random());

    // Each entity from a1 on refers to the one before ten times, so a9 would expand to 10^9 copies
    // of a0, about 3 GB from a few hundred bytes.
    QByteArray laughs = "<!ENTITY a0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&a" + QByteArray::number(i - 1) + ';';
        laughs += "\">";
    }

    QByteArray cut = minimal();
    // Twelve characters reach just past the opening quote of the Type value.
    cut.truncate(cut.indexOf("<Node") + 12);

    QByteArray nul = minimal();
    // Joined from pieces, since a QByteArray made from a plain literal ends at its first zero
    // byte; 12 is the length of the first piece.
    nul.replace(R"(Version="4.7.0")", QByteArray("Version=\"4.7", 12) + '\0' + QByteArray(".0\""));

    // The repeated entity would grow to 4000 x 100000 = 400 million bytes. In the last entry the
    // root adds one level to the 64 nested ones.
    return {
        {"empty file", QByteArray()},
        {"binary bytes", binary},
        {"cut inside a Node", cut},
        {"second root element", minimal() + "<Bus_Configuration/>"},
        {"element left open after Network_Configuration", withTail("<Extra>")},
        {"NUL byte in an attribute", nul},
        {"nested entities", withDoctype(laughs, "&a9;")},
        {"one entity referenced 100000 times",
         withDoctype("<!ENTITY e \"" + QByteArray(4000, 'x') + "\">", QByteArray("&e;").repeated(100000))},
        {"external entity", withDoctype(R"(<!ENTITY ext SYSTEM "file:///etc/passwd">)", "&ext;")},
        {"document type without entities", withDoctype("", "1.0.0")},
        {"undeclared entity", minimal().replace(R"(Version="4.7.0")", R"(Version="&x;")")},
        {"65 levels", withTail(nested(64))},
    };
}

// The network belongs to the caller, so a test can look at what was read before a failure.
int read(const QByteArray &document, A2BNetwork &network)
{
    A2BXMLParser parser;
    return parser.parseDocument(&network, document);
}

std::optional<QByteArray> block(const QByteArray &document, int *result)
{
    // Through the import entry, after a good read, so that every failing
    // document also shows the entry dropping the block it kept.
    A2BParser parser;
    EXPECT_EQ(parser.parseDocument(compactExport()), 1);
    const int code = parser.parseDocument(document);
    if (result)
        *result = code;
    if (code == 1)
        return parser.block();
    // A refused document must leave no block from the good read above, and writing an image must
    // fail without creating the file.
    EXPECT_TRUE(parser.block().isEmpty());
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("image.qmf"));
    EXPECT_EQ(parser.writeImageFile(path, 0, 0), -9);
    EXPECT_FALSE(QFileInfo::exists(path));
    return std::nullopt;
}

} // namespace a2btest

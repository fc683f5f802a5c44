#include "description_builder.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_xml_parser.h"

#include <gtest/gtest.h>

#include <random>

using namespace a2btest;

namespace {

QByteArray minimal()
{
    Description description;
    description.networkConfiguration = networkConfiguration();
    return description.toXml();
}

// The minimal document with a document type declaration after the XML
// declaration and text placed in the BCF version attribute.
QByteArray withDoctype(const QByteArray &declarations, const QByteArray &version)
{
    QByteArray document = minimal();
    const qsizetype prologEnd = document.indexOf("?>") + 2;
    document.insert(prologEnd, "\n<!DOCTYPE Bus_Configuration [" + declarations + "]>");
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

} // namespace

TEST(A2BHostileDocument, RefusedBeforeTheWalk)
{
    std::mt19937 random(37);
    QByteArray binary(4096, '\0');
    for (char &c : binary)
        c = char(random());

    QByteArray laughs = "<!ENTITY a0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY a" + QByteArray::number(i) + " \"";
        for (int j = 0; j < 10; ++j)
            laughs += "&a" + QByteArray::number(i - 1) + ';';
        laughs += "\">";
    }

    QByteArray cut = minimal();
    cut.truncate(cut.indexOf("<Node") + 12);

    QByteArray nul = minimal();
    nul.replace(R"(Version="4.7.0")", QByteArray("Version=\"4.7", 12) + '\0' + QByteArray(".0\""));

    const struct
    {
        const char *name;
        QByteArray document;
    } rows[] = {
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
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(A2BXMLParser::checkDocument(row.document), -5);
        A2BNetwork network;
        EXPECT_EQ(read(row.document, network), -5);
    }
}

TEST(A2BHostileDocument, DeepButAllowedAndLongValues)
{
    // The root is the first level: 63 more make 64.
    A2BNetwork network;
    EXPECT_EQ(read(withTail(nested(63)), network), 1);

    QByteArray id(1 << 20, 'N');
    id.replace(0, 5, "first");
    Description description;
    description.nodes[0] = masterNode(QStringLiteral(R"(<Custom_Node_Id_Settings>
        <Custom_Node_Id_Field Custom_Node_Id_Authentication="Enabled"/>
        <Custom_Node_Id_Field Read_Frm="A2B_READ_FROM_MEM"/>
        <Custom_Node_Id_Field Node_Id="%1"/>
      </Custom_Node_Id_Settings>)")
                                          .arg(QString::fromLatin1(id)));
    A2BNetwork large;
    ASSERT_EQ(read(description.toXml(), large), 1);
    const auto &nodeId = large.chains().at(0)->masters().at(0)->customNodeId.nodeId;
    EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(nodeId.data()), 50), id.left(50));
}

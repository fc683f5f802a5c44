/*
 * Feeds the importer malformed, deeply nested and oversized input, and expects either a clean -5
 * or a normal read.
 */
#include "description_builder.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_xml_parser.h"

#include <gtest/gtest.h>

using namespace a2btest;

TEST(A2BHostileDocument, RefusedBeforeTheWalk)
{
    for (const auto &row : malformedDocuments()) {
        SCOPED_TRACE(row.name);
        // The check on its own and the full read must both refuse the document with the same code.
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
    // Overwrites five bytes without changing the length of 1048576. The distinct start shows that
    // the kept 50 bytes are the beginning of the value: "first" and 45 times N.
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

#include "a2b/a2b_xml_node_parsers.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_result.h"
#include "a2b/a2b_xml_parser.h"

#include <QXmlStreamReader>

namespace {

// Moves from child element to child element of the node, handing each to
// readSection by name; stops at the first result other than 1 or when the
// node has no further child element.
template <typename ReadSection> int readSections(QXmlStreamReader &reader, ReadSection readSection)
{
    while (reader.readNextStartElement()) {
        const int result = readSection(reader.name());
        if (result != A2BResult::Success)
            return result;
    }
    return A2BResult::Success;
}

// The sections both node kinds have; names without a reader give 1 and leave
// the reader where it stands.
template <typename Record> int readSharedSection(QXmlStreamReader &reader, QStringView name, Record &record)
{
    if (name == u"Authentication_Settings")
        return A2BXMLParser::readAuthenticationSettings(reader, record.authentication);
    if (name == u"Custom_Node_Id_Settings")
        return A2BXMLParser::readCustomNodeIdSettings(reader, record.customNodeId);
    if (name == u"Clock_Output_Settings")
        return A2BXMLParser::readClockOutputSettings(reader, record.clockOutput);
    return A2BResult::Success;
}

} // namespace

A2BXMLMasterParser::A2BXMLMasterParser(QObject *parent)
    : QObject(parent)
{}

int A2BXMLMasterParser::readNode(A2BMasterNodeConfig &record, QXmlStreamReader &reader) const
{
    return readSections(reader, [&](QStringView name) { return readSharedSection(reader, name, record); });
}

A2BXMLSlaveParser::A2BXMLSlaveParser(QObject *parent)
    : QObject(parent)
{}

int A2BXMLSlaveParser::readNode(A2BSlaveNodeConfig &record, QXmlStreamReader &reader) const
{
    return readSections(reader, [&](QStringView name) { return readSharedSection(reader, name, record); });
}

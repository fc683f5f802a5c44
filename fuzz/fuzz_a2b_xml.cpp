// Fuzzes the A2B description reader: any bytes go through the document check,
// the walk into a fresh network and, when the walk accepts them, the block
// writer. Every input must give a result code and, on success, a block of
// the fixed size; never a crash, a read out of bounds or an unbounded loop.
//
// Seeds: tests/a2b/data/*.xml; dictionary: fuzz/a2b_xml.dict. Descriptions
// are text files of some kilobytes, so run with -max_len=65536 or more.

#include "a2b/a2b_network.h"
#include "a2b/a2b_serializer.h"
#include "a2b/a2b_xml_parser.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (A2BXMLParser::checkDocument(document) != 1)
        return 0;
    A2BNetwork network;
    A2BXMLParser parser;
    if (parser.parseDocument(&network, document) != 1)
        return 0;
    QByteArray block;
    if (A2BSerializer().serialize(&network, block) == 1 && block.size() != A2BSerializer::blockSize)
        std::abort();
    return 0;
}

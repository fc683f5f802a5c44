// Fuzzes the A2B import on the bytes of a description file, as the import
// entry takes them once the file is read: the size limit, the document check,
// the walk into a fresh network and, when the walk accepts them, the block
// writer. Every input must give a result code and, on success, a block of the
// fixed size; on failure no block may be kept. Never a crash, a read out of
// bounds or an unbounded loop.
//
// Seeds: tests/a2b/data/*.xml and variants of the compact export;
// dictionary: fuzz/a2b_xml.dict. Descriptions are text files of some
// kilobytes, so run with -max_len=65536 or more.

#include "a2b/a2b_parser.h"
#include "a2b/a2b_serializer.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray document =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    A2BParser parser;
    const int result = parser.parseDocument(document);
    const qsizetype kept = parser.block().size();
    if (result == 1 ? kept != A2BSerializer::blockSize : kept != 0)
        std::abort();
    return 0;
}

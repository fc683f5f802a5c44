/*
 * Turns a network description into a configuration block and saves that block as an image file.
 * Each parse builds a fresh network from the XML, serializes it and keeps the bytes only if both
 * steps succeed. The ready flag links the two halves: it is set at the end of a successful parse,
 * and writing an image is refused without it. The save goes through a temporary file that is
 * renamed over the target.
 */
#include "a2b/a2b_parser.h"

#include "a2b/a2b_network.h"
#include "a2b/a2b_result.h"
#include "a2b/a2b_serializer.h"
#include "a2b/a2b_xml_parser.h"
#include "protocol/qmf_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cstdio>

using namespace A2BResult;

class A2BParserPrivate
{
public:
    std::unique_ptr<A2BNetwork> network;
    A2BXMLParser xmlParser;
    A2BSerializer serializer;
    // Reused for every write: each write sets all of its fields afresh.
    vn::QmfFile image;
    QByteArray output;
    bool ready = false;
};

A2BParser::A2BParser(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<A2BParserPrivate>())
{}

A2BParser::~A2BParser() = default;

int A2BParser::parseFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return FileError;
    // One byte past the limit tells a file that is too large from one that
    // fills it exactly, without reading the rest.
    const QByteArray document = file.read(maxFileSize + 1);
    file.close();
    return parseDocument(document);
}

int A2BParser::parseDocument(const QByteArray &document)
{
    d->network = std::make_unique<A2BNetwork>();
    // The serializer takes the size of this array as the payload size, so it has to start empty.
    d->output.clear();
    d->ready = false;
    // The size is checked first, so a document of 8388609 bytes, one over the limit, is refused
    // before the XML parser sees it.
    int result = document.size() > maxFileSize ? MalformedDocument
                                               : d->xmlParser.parseDocument(d->network.get(), document);
    if (result == Success)
        result = d->serializer.serialize(d->network.get(), d->output);
    // A failed serialize can leave payload bytes behind, for instance when the stack version is
    // refused after the payload was written; they are dropped here so that block() returns
    // nothing.
    if (result == Success)
        d->ready = true;
    else
        d->output.clear();
    return result;
}

int A2BParser::writeImageFile(const QString &path, quint32 address, quint16 productId)
{
    if (!d->ready)
        return ConfigurationEmpty;
    if (d->output.size() != A2BSerializer::blockSize)
        return BlockSize;

    vn::QmfFile &image = d->image;
    image.setData(d->output.constData(), quint32(d->output.size()));
    image.setAddress(address);
    image.version()->productId = productId;
    image.setName(imageName);
    image.setFlags(1); // payload compressed with zlib

    // The image writer truncates its target before writing, so it writes a
    // file of its own beside the target, which replaces the target only once
    // complete: a failed save leaves the previous file as it was.
    const QFileInfo target(path);
    // Being in the target's directory keeps both names on one file system, which the rename below
    // needs. Qt replaces the XXXXXX with characters that make the name unique.
    QTemporaryFile temporary(target.absoluteDir().filePath(target.fileName() + QStringLiteral(".XXXXXX")));
    if (!temporary.open())
        return FileError;
    // Closing keeps the file and its name, so the image writer can open it by name. Until
    // auto-removal is switched off, each early return deletes it through the destructor.
    temporary.close();
    const QByteArray temporaryName = QFile::encodeName(temporary.fileName());
    if (image.save(temporaryName.toStdString()) != 0)
        return FileError;
    // QTemporaryFile creates its file for the owner alone. An existing target passes on its
    // permissions; a new one becomes readable by group and others too.
    const auto permissions = target.exists() ? target.permissions()
                                             : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser |
                                                   QFile::WriteUser | QFile::ReadGroup | QFile::ReadOther;
    temporary.setPermissions(permissions);
    // QFile::rename refuses to replace an existing file, whereas POSIX rename swaps the new one in
    // as a single step.
    if (std::rename(temporaryName.constData(), QFile::encodeName(target.absoluteFilePath()).constData()) != 0)
        return FileError;
    // The temporary name no longer belongs to this object after the rename, so the destructor must
    // not delete whatever may bear it.
    temporary.setAutoRemove(false);
    return Success;
}

QByteArray A2BParser::block() const
{
    return d->output;
}

// The limits in the texts come from A2BLimits, so a changed limit changes its message too: -6
// names version 19.3.0. Codes outside the list, 0 included, get the default text.
QString A2BParser::resultText(int code)
{
    switch (code) {
    case Success:
        return QStringLiteral("OK");
    case ProgrammingFileNotAllowed:
        return QStringLiteral("Peripheral programming files are not allowed");
    case TooManyPeripherals:
        return QStringLiteral("Maximum number of peripherals allowed is %1")
            .arg(A2BLimits::maxSlavePeripherals);
    case MasterNodeCount:
        return QStringLiteral("Error in number of master nodes! Maximum allowed is %1")
            .arg(A2BLimits::maxMasterNodes);
    case SlaveNodeCount:
        return QStringLiteral("Error in number of slave nodes! Maximum allowed is %1")
            .arg(A2BLimits::maxSlaveNodes);
    case MalformedDocument:
        return QStringLiteral("Invalid or malformed XML file");
    case UnsupportedStackVersion:
        return QStringLiteral("A2B stack version is not supported! Supported version is %1.%2.%3")
            .arg(A2BLimits::stackVersion[0])
            .arg(A2BLimits::stackVersion[1])
            .arg(A2BLimits::stackVersion[2]);
    case FileError:
        return QStringLiteral("Error with given file");
    case BlockSize:
        return QStringLiteral("The total configuration block size exceeds the allowed limit! Reduce the "
                              "number of components and try again");
    case ConfigurationEmpty:
        return QStringLiteral("A2B configuration is empty");
    default:
        return QStringLiteral("Unknown A2B error");
    }
}

/*
 * Tests the import from XML file to image file through A2BParser. parseFile builds a block that
 * the parser keeps, and writeImageFile stores it with an address and a version. The images are
 * read back with vn::QmfFile and compared with the block. The tests also pin down which failures
 * keep the block, which drop it, and what each result code says.
 */
#include "description_builder.h"

#include "a2b/a2b_parser.h"
#include "protocol/qmf_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace a2btest;

namespace {

// Gives each test its own temporary folder, which is removed with the fixture, so file names can
// repeat between tests.
class A2BImportEntry : public ::testing::Test
{
protected:
    QTemporaryDir folder;

    QString path(const QString &name) const { return folder.filePath(name); }

    // The file is closed when the function returns, so the content is flushed before the caller
    // opens the path. An existing file of that name is truncated first.
    QString written(const QString &name, const QByteArray &content) const
    {
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return file.fileName();
    }

    QStringList entries() const
    {
        return QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }
};

struct Image
{
    int result = 0;
    std::string name;
    uint32_t address = 0;
    vn::Version version;
    uint32_t flags = 0;
    QByteArray data;
};

// Copies everything out of the file object before unlock(), so the Image does not depend on it
// afterwards. The load result is 0 on success, whereas the parser reports success as 1.
Image loaded(const QString &path)
{
    vn::QmfFile file;
    Image image;
    image.result = file.load(QFile::encodeName(path).toStdString());
    image.name = file.name();
    image.address = file.address();
    image.version = *file.version();
    image.flags = file.flags();
    const std::vector<uint8_t> &data = file.data();
    image.data = QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
    file.unlock();
    return image;
}

} // namespace

TEST_F(A2BImportEntry, WritesTheBlockAsAnImageFile)
{
    A2BParser parser;
    ASSERT_EQ(parser.parseFile(written(QStringLiteral("compact.xml"), compactExport())), 1);
    const QByteArray block = parser.block();
    ASSERT_EQ(block.size(), 6560);

    struct Row
    {
        QString name;
        quint32 address;
    };
    // The bus test form passes the address as an int: all 32 bits must stay.
    const Row rows[] = {{QStringLiteral("first.qmf"), 0x00012340},
                        {QStringLiteral("second.qmf"), 0x00012340},
                        {QStringLiteral("high.qmf"), quint32(-1)}};
    // One parse serves all the images: writing does not use up the block.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        ASSERT_EQ(parser.writeImageFile(path(row.name), row.address, 0x4006), 1);
        const Image image = loaded(path(row.name));
        EXPECT_EQ(image.result, 0);
        EXPECT_EQ(image.name, "A2B Network Settings");
        EXPECT_EQ(image.address, row.address);
        // The version argument lands in the first field, and the other four stay 0.
        EXPECT_EQ(image.version, (vn::Version{0x4006, 0, 0, 0, 0}));
        EXPECT_EQ(image.flags, 1u);
        EXPECT_EQ(image.data, block);
    }

    // An existing image is replaced as a whole.
    written(QStringLiteral("old.qmf"), QByteArray(100000, 'x'));
    ASSERT_EQ(parser.writeImageFile(path(QStringLiteral("old.qmf")), 7, 1), 1);
    EXPECT_EQ(loaded(path(QStringLiteral("old.qmf"))).data, block);
}

TEST_F(A2BImportEntry, ResultsAndKeptBlock)
{
    A2BParser parser;
    // Nothing has been parsed yet, so there is no block and no file may be created.
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("none.qmf")), 0, 0), -9);
    EXPECT_TRUE(entries().isEmpty());

    // A file that cannot be opened changes nothing.
    const QString compact = written(QStringLiteral("compact.xml"), compactExport());
    ASSERT_EQ(parser.parseFile(compact), 1);
    EXPECT_EQ(parser.parseFile(path(QStringLiteral("missing.xml"))), -7);
    // Succeeds only because the block from the compact export outlived the failed open.
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("kept.qmf")), 0, 0), 1);

    // A target that cannot be written: nothing is left behind and the block
    // stays for another try.
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("no/such/folder/a.qmf")), 0, 0), -7);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("no"))));
    // A folder already holds the target name, so the image cannot take its place. The folder must
    // stay empty and the list of entries unchanged.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("taken")));
    const QStringList before = entries();
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("taken")), 0, 0), -7);
    EXPECT_EQ(entries(), before);
    EXPECT_TRUE(QDir(path(QStringLiteral("taken"))).isEmpty());
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("retry.qmf")), 0, 0), 1);

    // A file that opens but fails to read drops the previous block.
    for (const auto &[name, document] : malformedDocuments()) {
        SCOPED_TRACE(name);
        // Parsed anew for each document: the previous round dropped the block, and without a fresh
        // one the -9 below would prove nothing.
        ASSERT_EQ(parser.parseFile(compact), 1);
        EXPECT_EQ(parser.parseFile(written(QStringLiteral("bad.xml"), document)), -5);
        EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("stale.qmf")), 0, 0), -9);
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("stale.qmf"))));
    }
}

TEST_F(A2BImportEntry, FileSizeLimit)
{
    // The compact export padded after its root with one comment.
    QByteArray document = compactExport() + "<!--";
    // The opening mark is already part of document.size(), so only the 3 bytes of the closing mark
    // are taken off, and the total comes to exactly maxFileSize.
    document += QByteArray(A2BParser::maxFileSize - document.size() - 3, 'x') + "-->";
    ASSERT_EQ(document.size(), A2BParser::maxFileSize);

    A2BParser parser;
    EXPECT_EQ(parser.parseFile(written(QStringLiteral("full.xml"), document)), 1);
    // A newline after the root is legal XML, so the single extra byte can be refused only for the
    // size. This refusal also drops the block of the file accepted before, as the -9 shows.
    EXPECT_EQ(parser.parseFile(written(QStringLiteral("over.xml"), document + '\n')), -5);
    EXPECT_EQ(parser.writeImageFile(path(QStringLiteral("over.qmf")), 0, 0), -9);
}

TEST(A2BImportResultText, EveryCode)
{
    // Besides the known codes, the rows try 0 and 2, the neighbours of the success code 1. Both
    // must give the fallback text, so 0 does not count as success here.
    const std::pair<int, const char *> rows[] = {
        {1, "OK"},
        {-1, "Peripheral programming files are not allowed"},
        {-2, "Maximum number of peripherals allowed is 16"},
        {-3, "Error in number of master nodes! Maximum allowed is 1"},
        {-4, "Error in number of slave nodes! Maximum allowed is 8"},
        {-5, "Invalid or malformed XML file"},
        {-6, "A2B stack version is not supported! Supported version is 19.3.0"},
        {-7, "Error with given file"},
        {-8,
         "The total configuration block size exceeds the allowed limit! Reduce the number of components and "
         "try again"},
        {-9, "A2B configuration is empty"},
        {0, "Unknown A2B error"},
        {2, "Unknown A2B error"},
    };
    for (const auto &[code, text] : rows)
        EXPECT_EQ(A2BParser::resultText(code), QString::fromUtf8(text)) << code;
}

/*
 * Checks how a firmware image file is judged against a device, how the JSON header inside its name
 * text is read, and how version text is parsed. Image files are written with makeImage into a
 * temporary folder and then read back by the functions under test, so the real file format is
 * exercised. The tests are tables: the judging table also fixes which refusal wins when several
 * apply, and the others fix what happens to output arguments when reading or parsing fails.
 */
#include "connect/qqmf_file.h"
#include "update_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

using namespace vndsp::connect;
using updatetest::makeImage;

namespace {

// Takes the product last and optional, while makeVersion takes it first. The default product 0 is
// the one that suits every device.
vn::Version version(uint8_t major, uint8_t minor, uint8_t patch, uint16_t productId = 0)
{
    return updatetest::makeVersion(productId, major, minor, patch);
}

// One image and device pair. The name is the text stored in the image, where a leading JSON object
// acts as the header. expectedMinimum stays default where judging stops before the minimum is
// read, as in the rows asking for 9.0.0.
struct CheckCase
{
    const char *what;
    uint16_t imageProduct;
    vn::Version imageVersion;
    const char *name;
    FlashFileDevice device;
    FlashFileCheckStatus expected;
    vn::Version expectedMinimum;
};

} // namespace

// Rows that break several rules at once fix the order: product, fixed NVM, needed program, minimum
// version, then newer or not. Recovery only changes the last step, so the same version counts as
// newer.
TEST(FlashFileCheck, DecidesByTheFirstTestThatApplies)
{
    const FlashFileDevice at119{version(1, 1, 9), 0x2019, false};
    const FlashFileDevice at120{version(1, 2, 0), 0x2019, false};
    const FlashFileDevice recovering{version(1, 2, 0), 0x2019, true};
    // 215 is accepted and 216 in a later row is refused, so the pair marks the newest header value
    // this program takes.
    const char *minimum120 = R"({"DSPNV_VERS":215,"MIN_PREV_VERS":"1.2.0"})";
    const CheckCase cases[] = {
        {"product 0 suits every device", 0, version(1, 3, 0), "", at120, FlashFileNewer, {}},
        {"another product", 0x2a, version(1, 3, 0), "", at120, FlashFileWrongProduct, {}},
        {"fixed NVM before any version test",
         0x2019,
         version(0, 1, 0),
         R"({"NVM_FIXED":true,"MIN_PREV_VERS":"9.0.0"})",
         at120,
         FlashFileNvmFixed,
         {}},
        {"needs a newer program despite a minimum",
         0x2019,
         version(1, 3, 0),
         R"({"DSPNV_VERS":216,"MIN_PREV_VERS":"9.0.0"})",
         at120,
         FlashFileNeedsNewerApp,
         {}},
        {"device below the minimum", 0x2019, version(1, 3, 0), minimum120, at119, FlashFileDeviceTooOld,
         version(1, 2, 0)},
        {"device at the minimum goes on", 0x2019, version(1, 3, 0), minimum120, at120, FlashFileNewer,
         version(1, 2, 0)},
        {"same version", 0x2019, version(1, 2, 0), minimum120, at120, FlashFileNotNewer, version(1, 2, 0)},
        {"older", 0x2019, version(1, 1, 0), "", at120, FlashFileNotNewer, {}},
        {"same version in recovery", 0x2019, version(1, 2, 0), "", recovering, FlashFileNewer, {}},
        {"text before the header: product and version only",
         0x2019,
         version(1, 3, 0),
         R"(x{"NVM_FIXED":true})",
         at120,
         FlashFileNewer,
         {}},
        {"wrong JSON types keep the defaults",
         0x2019,
         version(1, 3, 0),
         R"({"NVM_FIXED":"yes","DSPNV_VERS":"300","MIN_PREV_VERS":5})",
         at120,
         FlashFileNewer,
         {}},
    };
    QTemporaryDir folder;
    for (const CheckCase &c : cases) {
        vn::Version imageVersion = c.imageVersion;
        imageVersion.productId = c.imageProduct;
        // The same path is rewritten for each row, so a result kept by path would show up as a
        // wrong answer.
        const std::string path = folder.filePath("image.qmf").toStdString();
        makeImage(path, imageVersion, c.name);
        vn::Version vers;
        vn::Version minimum;
        EXPECT_EQ(checkFlashFile(path, c.device, vers, minimum), c.expected) << c.what;
        EXPECT_EQ(vers, imageVersion) << c.what;
        EXPECT_EQ(minimum, c.expectedMinimum) << c.what;
    }
}

TEST(FlashFileCheck, MissingOrDamagedFilesAreUnreadable)
{
    QTemporaryDir folder;
    const std::string damaged = folder.filePath("damaged.qmf").toStdString();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // loop reads it.
    std::ofstream(damaged) << "not an image";
    for (const std::string &path : {folder.filePath("missing.qmf").toStdString(), damaged}) {
        // Starts from a version no file here holds, so that a write on the failure path is
        // noticed.
        vn::Version vers = version(9, 9, 9);
        vn::Version minimum;
        EXPECT_EQ(checkFlashFile(path, {}, vers, minimum), FlashFileUnreadable) << path;
        EXPECT_EQ(vers, version(9, 9, 9)) << "untouched when nothing loads";
        EXPECT_EQ(imageNvmVersion(path), -1);
        EXPECT_FALSE(isImageNvmFixed(path));
    }
}

TEST(FlashFileCheck, HeaderValuesOfAnImage)
{
    struct Case
    {
        const char *name;
        int nvmVersion;
        bool fixed;
    };
    // -1 means no readable header, while 0 means a header without a usable whole number: both 2.5
    // and 1e12 give 0. Text after the closing brace does no harm.
    const Case cases[] = {
        {"", -1, false},
        {"plain name", -1, false},
        {"{}", 0, false},
        {R"({"DSPNV_VERS":215} and a name)", 215, false},
        {R"({"DSPNV_VERS":2.5,"NVM_FIXED":true})", 0, true},
        {R"({"DSPNV_VERS":1e12})", 0, false},
        {R"({"broken":)", -1, false},
    };
    QTemporaryDir folder;
    const std::string path = folder.filePath("image.qmf").toStdString();
    for (const Case &c : cases) {
        makeImage(path, version(1, 0, 0), c.name);
        EXPECT_EQ(imageNvmVersion(path), c.nvmVersion) << c.name;
        EXPECT_EQ(isImageNvmFixed(path), c.fixed) << c.name;
    }
}

TEST(ParseVersion, ReadsTheVersionTextLeniently)
{
    struct Case
    {
        const char *text;
        bool ok;
        vn::Version expected; // from a start of product 0x77, variant 0x55
    };
    const auto v = [](uint16_t product, uint8_t variant, uint8_t major, uint8_t minor, uint8_t patch) {
        vn::Version r;
        r.productId = product;
        r.variant = variant;
        r.major = major;
        r.minor = minor;
        r.patch = patch;
        return r;
    };
    // The prefix fields are hexadecimal, so 12 becomes 0x12. Numbers are cut to a byte: 300 gives
    // 300 - 256 = 44, and -1 gives 255. A field must begin with a number, but what follows it is
    // ignored, as in 7x.
    const Case cases[] = {
        {"1.2.3", true, v(0x77, 0x55, 1, 2, 3)},
        {"12:1.2.3", true, v(0x12, 0x55, 1, 2, 3)},
        {"12:a:1.2.3", true, v(0x12, 0x0a, 1, 2, 3)},
        {"0x2019:1.3.0", true, v(0x2019, 0x55, 1, 3, 0)},
        {"300.1.1", true, v(0x77, 0x55, 44, 1, 1)},
        {"7x.1.1", true, v(0x77, 0x55, 7, 1, 1)},
        {"1.2.3.", true, v(0x77, 0x55, 1, 2, 3)},
        {" 1. 2.-1", true, v(0x77, 0x55, 1, 2, 255)},
        {"1:2:3:1.2.3", false, {}},
        {"1.2", false, {}},
        {"1.2.3.4", false, {}},
        {"x.1.1", false, {}},
        {"12::1.2.3", false, {}},
        {"zz:1.2.3", false, {}},
        {"", false, {}},
        {"1..2", false, {}},
        {"99999999999.1.1", false, {}},
    };
    for (const Case &c : cases) {
        // Product and variant keep these starting values where the text omits them. After a
        // failure the whole value must be as before, even for 12::1.2.3, whose first field reads
        // well.
        vn::Version parsed = v(0x77, 0x55, 9, 9, 9);
        EXPECT_EQ(parseVersion(parsed, c.text), c.ok) << c.text;
        EXPECT_EQ(parsed, c.ok ? c.expected : v(0x77, 0x55, 9, 9, 9)) << c.text;
    }
}

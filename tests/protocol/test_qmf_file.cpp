/*
 * Tests images on disk through vn::QmfFile, the chunked Qmf loader, and the ordering and text
 * forms of vn::Version. Global operator new and delete are replaced for the whole test binary, so
 * an AllocationWatch can measure or refuse what a load asks for. Load tests use fixtures or cut
 * and damaged copies in a temporary folder; save tests load the result back or inspect its bytes.
 * Image data is fetched through dataOf, which pairs data() with unlock().
 */
#include "protocol/qmf_container.h"
#include "protocol/qmf_file.h"
#include "protocol/vnp_version.h"

#include "test_qmf_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

// The image loader must never ask for memory in proportion to a size field it
// has not checked. The test binary's allocator records the largest request
// made while a watch is on, and can refuse requests of one given size.
namespace {
// Atomic because operator new can be called from any thread.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_refuseSize{0};
} // namespace

void *operator new(std::size_t n)
{
    // Raises g_largest to n unless it is already as high. A failed exchange reloads seen, so the
    // loop also ends when another thread has stored a larger value. The size is recorded before
    // the refusal, so a refused request counts too.
    if (g_watching.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load();
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
        if (n == g_refuseSize.load())
            throw std::bad_alloc();
    }
    // operator new must not return null even for zero bytes, while malloc(0) may.
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Kept out of line: inlined next to a new expression, the call to free would
// look like a mismatch to the compiler.
[[gnu::noinline]] void operator delete(void *p) noexcept
{
    std::free(p);
}

// The compiler may call this sized form instead, and it too must end in free, because the memory
// came from malloc.
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using namespace qmftest;

// Watches allocations for the length of a scope. The limits are set before watching starts and
// watching stops before they are cleared, so no request meets half-set values. The state is
// global: use one watch at a time, as the end of an inner one would also end the outer.
class AllocationWatch
{
public:
    explicit AllocationWatch(size_t refuseSize = 0)
    {
        g_largest = 0;
        g_refuseSize = refuseSize;
        g_watching = true;
    }
    ~AllocationWatch()
    {
        g_watching = false;
        g_refuseSize = 0;
    }
    size_t largest() const { return g_largest.load(); }
};

// Copies before unlocking, so the result no longer depends on the file object and can be compared
// after further loads.
std::vector<uint8_t> dataOf(vn::QmfFile &file)
{
    std::vector<uint8_t> copy = file.data();
    file.unlock();
    return copy;
}

uint32_t zlibCrc(const std::vector<uint8_t> &data)
{
    return static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

TEST(QmfFile, LoadsTheIndependentWritersImages)
{
    for (const auto &f : fixtureImages()) {
        SCOPED_TRACE(f.file);
        vn::QmfFile file;
        AllocationWatch watch;
        EXPECT_EQ(file.load(f.path().string()), f.loadResult);
        if (f.loadResult == QMF_ERR_ALLOCATION) {
            // The 4 GiB size field is refused before any buffer is made for it.
            EXPECT_TRUE(dataOf(file).empty());
            // The bound is 1 MiB, far below what the size field claims, so a buffer made before
            // the check would show up here.
            EXPECT_LT(watch.largest(), size_t(1) << 20);
            continue;
        }
        if (f.loadResult != 0)
            continue;
        // The class keeps at most 256 characters, so the 300-character name comes back cut;
        // shorter ones are compared whole.
        EXPECT_EQ(file.name(), f.name.substr(0, 256));
        const auto v = file.version();
        EXPECT_EQ(v->productId, f.productId);
        EXPECT_EQ(v->variant, f.variant);
        EXPECT_EQ(v->major, f.major);
        EXPECT_EQ(v->minor, f.minor);
        EXPECT_EQ(v->patch, f.patch);
        EXPECT_EQ(file.address(), f.address);
        EXPECT_EQ(file.flags(), f.flags);
        const auto data = dataOf(file);
        EXPECT_EQ(data.size(), f.size);
        EXPECT_EQ(zlibCrc(data), f.crc);
        EXPECT_EQ(file.crc32(), f.crc);
    }
}

TEST(QmfFile, FirmwareNameIsTheJsonObject)
{
    vn::QmfFile file;
    ASSERT_EQ(file.load(fixture("rc4zlib_json.qmf").path().string()), 0);
    const std::string name = file.name();
    EXPECT_EQ(name.front(), '{');
    EXPECT_EQ(name.back(), '}');
    for (const char *key : {"\"DSPNV_VERS\"", "\"MIN_PREV_VERS\"", "\"NVM_FIXED\""})
        EXPECT_NE(name.find(key), std::string::npos) << key;
}

TEST(QmfFile, MissingFileGivesOpenAndLeavesTheDataAlone)
{
    TempDir dir;
    vn::QmfFile file;
    const uint8_t bytes[] = {1, 2, 3};
    file.setData(bytes, 3);
    EXPECT_EQ(file.load((dir / "missing.qmf").string()), QMF_ERR_OPEN);
    EXPECT_EQ(dataOf(file), std::vector<uint8_t>({1, 2, 3}));
}

// Until the container is open the stream raises, so a cut name is an open
// failure here, while the container alone reports the magic.
TEST(QmfFile, FileCutInsideTheNameGivesOpen)
{
    TempDir dir;
    const auto good = readFile(fixture("plain_name20.qmf").path());
    writeFile(dir / "cut.qmf", {good.begin(), good.begin() + 12});
    vn::QmfFile file;
    EXPECT_EQ(file.load((dir / "cut.qmf").string()), QMF_ERR_OPEN);
}

TEST(QmfFile, DamagedPayloadKeepsTheBytesRead)
{
    TempDir dir;
    const auto f = fixture("plain_name20.qmf");
    auto bytes = readFile(f.path());
    bytes[f.payloadOffset() + 3] ^= 0xFF;
    writeFile(dir / "flipped.qmf", bytes);
    vn::QmfFile file;
    EXPECT_EQ(file.load((dir / "flipped.qmf").string()), QMF_ERR_MD5_DATA);
    const auto data = dataOf(file);
    ASSERT_EQ(data.size(), f.size);
    // The payload is stored plain, so the loaded data must equal the file's bytes, flipped one
    // included.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + f.payloadOffset()));

    // A payload cut short is not an allocation or stream failure: the data
    // digest finds it, and the missing bytes read as zero.
    writeFile(dir / "short.qmf", {bytes.begin(), bytes.end() - 50});
    EXPECT_EQ(file.load((dir / "short.qmf").string()), QMF_ERR_MD5_DATA);
    const auto shortData = dataOf(file);
    // The size stays the header's, not the number of bytes found.
    ASSERT_EQ(shortData.size(), f.size);
    EXPECT_TRUE(std::equal(shortData.begin(), shortData.end() - 50, bytes.begin() + f.payloadOffset()));
    EXPECT_EQ(std::count(shortData.end() - 50, shortData.end(), 0), 50);

    // A cut zlib stream fails to inflate and leaves no data.
    const auto z = readFile(fixture("zlib_name3.qmf").path());
    writeFile(dir / "short_zlib.qmf", {z.begin(), z.end() - 20});
    EXPECT_EQ(file.load((dir / "short_zlib.qmf").string()), QMF_ERR_ZLIB_INFLATE);
    // The object still held the previous load's bytes, so the failure must have cleared them.
    EXPECT_TRUE(dataOf(file).empty());
}

TEST(QmfFile, AllocationFailureGivesAllocation)
{
    const auto f = fixture("plain_name20.qmf");
    vn::QmfFile file;
    {
        // Refuses requests of exactly the payload's size, which makes the data buffer fail. The
        // inner scope ends the watch before the retry, which needs the same size and would
        // otherwise be refused again.
        AllocationWatch watch(f.size);
        EXPECT_EQ(file.load(f.path().string()), QMF_ERR_ALLOCATION);
    }
    EXPECT_TRUE(dataOf(file).empty());
    EXPECT_EQ(file.load(f.path().string()), 0);
}

TEST(QmfFile, SaveAndLoadRoundTrip)
{
    TempDir dir;
    for (int flags : {0, int(QMF_FLAG_ZLIB)}) {
        SCOPED_TRACE(flags);
        std::vector<uint8_t> data(3000);
        // Runs of 100 zeros, then varied bytes: 99 gives 0 and 100 gives 1300 mod 256 = 20. This
        // gives the ZLIB pass something to compress.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i % 251 < 100 ? 0 : i * 13);
        vn::QmfFile out;
        out.setName("A2B Network Settings");
        out.setFlags(flags);
        out.setAddress(0x20000000);
        // The version record is the image's own.
        *out.version() = vn::Version{0x1A2, 2, 7, 8, 9};
        out.setData(data.data(), static_cast<uint32_t>(data.size()));
        const auto path = (dir / "image.qmf").string();
        ASSERT_EQ(out.save(path), 0);

        // A separate object, so nothing set on out can hide a field that was not stored.
        vn::QmfFile in;
        ASSERT_EQ(in.load(path), 0);
        EXPECT_EQ(in.name(), "A2B Network Settings");
        EXPECT_EQ(in.flags(), uint32_t(flags));
        EXPECT_EQ(in.address(), 0x20000000u);
        EXPECT_EQ(*in.version(), (vn::Version{0x1A2, 2, 7, 8, 9}));
        EXPECT_EQ(dataOf(in), data);
        EXPECT_EQ(in.crc32(), zlibCrc(data));

        // A loaded image saves back unchanged.
        const auto again = (dir / "again.qmf").string();
        ASSERT_EQ(in.save(again), 0);
        EXPECT_EQ(readFile(again), readFile(path));
    }
}

TEST(QmfFile, SaveWithCipherFlagIsRefusedAndLeavesTheFileEmpty)
{
    TempDir dir;
    const auto path = dir / "image.qmf";
    writeFile(path, {1, 2, 3, 4});
    vn::QmfFile file;
    file.setFlags(QMF_FLAG_RC4 | QMF_FLAG_ZLIB);
    const uint8_t bytes[] = {9, 9};
    file.setData(bytes, 2);
    // The old 4 bytes are gone although the save was refused: the file is emptied before the
    // missing key is noticed.
    EXPECT_EQ(file.save(path.string()), QMF_ERR_MISSING_KEY);
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // A loaded enciphered image cannot be saved back either.
    vn::QmfFile loaded;
    ASSERT_EQ(loaded.load(fixture("rc4_name2_extra10.qmf").path().string()), 0);
    EXPECT_EQ(loaded.save(path.string()), QMF_ERR_MISSING_KEY);
}

TEST(QmfFile, SaveWithoutNameWritesFourZeroBytes)
{
    TempDir dir;
    const auto path = dir / "noname.qmf";
    vn::QmfFile file;
    const uint8_t bytes[] = {5, 6, 7};
    file.setData(bytes, 3);
    ASSERT_EQ(file.save(path.string()), 0);
    const auto stored = readFile(path);
    ASSERT_EQ(stored.size(), 4u + 76u + 3u);
    EXPECT_EQ(stored[0] | stored[1] | stored[2] | stored[3], 0);
    EXPECT_EQ(std::memcmp(stored.data() + 4, QMF_MAGIC, 4), 0);

    vn::QmfFile in;
    // Loading an image with an empty name must replace the earlier name, not keep it.
    in.setName("old");
    ASSERT_EQ(in.load(path.string()), 0);
    EXPECT_EQ(in.name(), "");
}

TEST(QmfFile, SaveToAnUnwritablePathGivesOpen)
{
    TempDir dir;
    vn::QmfFile file;
    EXPECT_EQ(file.save((dir / "no" / "such" / "folder.qmf").string()), QMF_ERR_OPEN);
    // The image stays usable.
    EXPECT_EQ(file.save((dir / "ok.qmf").string()), 0);
}

TEST(QmfFile, ExceptionNamesTheCode)
{
    for (int code = -1; code >= -12; --code) {
        const vn::QmfFile::Exception e(code);
        EXPECT_EQ(e.code, code);
        EXPECT_STREQ(e.what(), qmf_code_name(code));
        EXPECT_EQ(e.name, e.what());
    }
    // Fixed texts, so the test does not rest only on comparing with qmf_code_name.
    EXPECT_STREQ(vn::QmfFile::Exception(-3).what(), "ZlibInflate");
    EXPECT_STREQ(vn::QmfFile::Exception(-13).what(), "Unknown");
    EXPECT_STREQ(vn::QmfFile::Exception(0).what(), "Unknown");
}

TEST(QmfLoader, HandsOutTheDataIn64BytePieces)
{
    const auto f = fixture("plain_name300.qmf");
    ASSERT_EQ(f.size, 130u);
    QmfBuffer *buffer = Qmf::load_from_file_path(f.path().string().c_str());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(Qmf::buffer_size(buffer), 130u);

    std::vector<uint8_t> joined;
    // 130 bytes come as 64 + 64 + 2. Each piece is copied before the next call, so the test does
    // not depend on how long a chunk stays valid.
    for (uint32_t expected : {64u, 64u, 2u}) {
        const QmfChunk chunk = Qmf::buffer_next_chunk(buffer);
        ASSERT_NE(chunk.data, nullptr);
        EXPECT_EQ(chunk.length, expected);
        joined.insert(joined.end(), chunk.data, chunk.data + chunk.length);
    }
    // The end is lasting: further calls keep giving null and never start over.
    for (int i = 0; i < 3; ++i) {
        const QmfChunk chunk = Qmf::buffer_next_chunk(buffer);
        EXPECT_EQ(chunk.data, nullptr);
        EXPECT_EQ(chunk.length, 0u);
    }
    EXPECT_EQ(zlibCrc(joined), f.crc);
    Qmf::buffer_free(buffer);
}

TEST(QmfLoader, FailuresGiveNullAndNullIsAccepted)
{
    const struct
    {
        std::string path;
    } failures[] = {{"/nonexistent/image.qmf"},
                    {fixture("extra12.qmf").path().string()},
                    {fixture("size4g.qmf").path().string()}};
    // The causes differ, but the caller sees the same null and the same printed line, which names
    // the path and not the code.
    for (const auto &failure : failures) {
        testing::internal::CaptureStdout();
        QmfBuffer *buffer = Qmf::load_from_file_path(failure.path.c_str());
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(buffer, nullptr);
        EXPECT_EQ(printed, "Qmf::load_from_file_path failed to open file: " + failure.path + "\n");
    }
    EXPECT_EQ(Qmf::buffer_size(nullptr), 0u);
    const QmfChunk chunk = Qmf::buffer_next_chunk(nullptr);
    EXPECT_EQ(chunk.data, nullptr);
    EXPECT_EQ(chunk.length, 0u);
    Qmf::buffer_free(nullptr);
}

TEST(Version, OrderIgnoresProductAndVariant)
{
    using V = vn::Version;
    EXPECT_LT((V{0xFFFF, 9, 1, 2, 3}), (V{0, 0, 1, 2, 4}));
    EXPECT_LT((V{0, 0, 1, 9, 9}), (V{0, 0, 2, 0, 0}));
    EXPECT_LT((V{0, 0, 1, 2, 9}), (V{0, 0, 1, 3, 0}));
    EXPECT_GT((V{0, 0, 3, 0, 0}), (V{0, 0, 2, 255, 255}));
    // Ordering compares major, minor and patch, while == compares all five fields. Two versions
    // can therefore be neither less nor greater and still not be equal, so use <=> to test for the
    // same release number.
    EXPECT_TRUE((V{1, 2, 1, 2, 3}) <=> (V{7, 8, 1, 2, 3}) == 0);
    EXPECT_NE((V{1, 2, 1, 2, 3}), (V{7, 8, 1, 2, 3}));
    EXPECT_EQ((V{1, 2, 1, 2, 3}), (V{1, 2, 1, 2, 3}));
    EXPECT_EQ(V{}, (V{0, 0, 0, 0, 0}));
}

TEST(Version, TextForm)
{
    using V = vn::Version;
    // Up to two hexadecimal prefixes, product then variant, come before three decimal numbers; a
    // single prefix is the product. Leading zeros are allowed and do not mean octal, so 08 is 8.
    const struct
    {
        const char *text;
        V version;
    } good[] = {
        {"1.2.3", {0, 0, 1, 2, 3}},
        {"1a2:1.2.3", {0x1A2, 0, 1, 2, 3}},
        {"1A2:f:10.20.255", {0x1A2, 0xF, 10, 20, 255}},
        {"ffff:ff:0.0.0", {0xFFFF, 0xFF, 0, 0, 0}},
        {"0:007.08.9", {0, 0, 7, 8, 9}},
    };
    for (const auto &c : good) {
        const auto parsed = V::fromString(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.version) << c.text;
        EXPECT_EQ(V::fromString(parsed->toText()), parsed) << c.text;
    }
    // Includes values one past their range: 256 for a decimal part, hexadecimal 10000 for the
    // 16-bit product and 100 for the 8-bit variant. Empty parts, signs and trailing spaces are
    // refused too.
    for (const char *bad : {"", "1.2", "1.2.3.4", "1..3", "1.2.", "256.0.0", "1.2.x", "10000:1.2.3",
                            "1:100:1.2.3", "1:2:3:1.2.3", ":1.2.3", "1a2:", "g:1.2.3", "1.2.3 ", "-1.2.3"})
        EXPECT_FALSE(V::fromString(bad).has_value()) << bad;

    EXPECT_EQ((V{0x1A2, 3, 1, 2, 3}).toText(), "1a2:3:1.2.3");
    // toString drops product and variant and pads each part to at least two digits; 255 keeps its
    // three.
    EXPECT_EQ((V{0x1A2, 3, 1, 2, 3}).toString(), "01.02.03");
    EXPECT_EQ((V{0, 0, 10, 0, 255}).toString(), "10.00.255");
}

} // namespace

/*
 * Exercises the qmf_* container API: the reader against fixture images, the writer by reading back
 * what it produced, and both against damage, short input and use in the wrong mode. writeImage
 * turns a spec into bytes and readImage turns bytes into fields, payload and a first failure code,
 * so a round trip is one call after the other. A context is reset, given the stream as owner,
 * opened or created, used, then closed. The stream behind the callbacks records read and write
 * sizes and can fail writes, so tests can check chunking and error passing too.
 */
#include "protocol/qmf_container.h"

#include "test_qmf_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qmftest;

// What a full read in the container's reading order gives.
struct ReadResult
{
    int code = 0; // first negative result, else 0
    std::string name;
    uint16_t productId = 0;
    uint8_t variant = 0, major = 0, minor = 0, patch = 0;
    uint32_t address = 0, size = 0, flags = 0;
    std::vector<uint8_t> data;
};

// Reads an image from memory, the payload in pieces of `piece` bytes (0: in
// one call). Stops at the first failure.
ReadResult readImage(const std::vector<uint8_t> &bytes, uint32_t piece = 0, uint32_t nameBuffer = 512)
{
    ReadResult out;
    MemoryStream stream;
    stream.bytes = bytes;
    auto context = std::make_unique<QmfContext>();
    qmf_reset(context.get());
    context->owner = &stream;

    // Keeps the first negative result; positive ones, such as byte counts, are no failure. The
    // argument is evaluated before the check, so the getters below all run even after one has
    // failed, and only conditions that use the return value stop work.
    auto step = [&](int r) {
        if (r < 0 && out.code == 0)
            out.code = r;
        return out.code == 0;
    };
    if (step(qmf_open(context.get(), &memoryCallbacks))) {
        std::vector<char> name(nameBuffer, '\0');
        step(qmf_read_name(context.get(), name.data(), nameBuffer));
        // A name that fills the buffer comes back without a terminator, so its length has to be
        // bounded.
        out.name.assign(name.data(), strnlen(name.data(), nameBuffer));
        step(qmf_get_product_id(context.get(), &out.productId));
        step(qmf_get_variant(context.get(), &out.variant));
        step(qmf_get_major(context.get(), &out.major));
        step(qmf_get_minor(context.get(), &out.minor));
        step(qmf_get_patch(context.get(), &out.patch));
        step(qmf_get_address(context.get(), &out.address));
        step(qmf_get_size(context.get(), &out.size));
        out.flags = context->flags;
    }
    // A size above 1 MiB skips the payload and leaves the code at 0. An image with a huge size
    // field can thus have its header checked without data being resized to match.
    if (out.code == 0 && out.size <= (1u << 20) && step(qmf_seek_payload(context.get()))) {
        out.data.resize(out.size);
        uint32_t done = 0;
        while (done < out.size) {
            const uint32_t want = piece ? std::min(piece, out.size - done) : out.size - done;
            const int r = qmf_read_data(context.get(), out.data.data() + done, want);
            // Zero means no more bytes will come. Without this exit a cut payload would loop
            // forever; the digest check afterwards reports the loss.
            if (!step(r) || r == 0)
                break;
            done += static_cast<uint32_t>(r);
        }
        out.data.resize(done);
        if (out.code == 0)
            step(qmf_check_data_digest(context.get()));
    }
    qmf_close(context.get());
    return out;
}

// Input for writeImage. With QMF_FLAG_RC4 set, withKey must be true, or qmf_create refuses with
// QMF_ERR_MISSING_KEY.
struct WriteSpec
{
    const char *name; // null: no name set
    uint32_t flags;
    bool withKey;
    std::vector<uint8_t> data;
};

// Returns a copy of the stream's bytes, including whatever was written before a failure. Create,
// name and payload each run only while r is 0, so *result is the code of the step that failed or
// else what qmf_write_data returned. The round-trip test expects the fixed product, version and
// address values back.
std::vector<uint8_t> writeImage(const WriteSpec &spec, MemoryStream &stream, int *result = nullptr)
{
    auto context = std::make_unique<QmfContext>();
    qmf_reset(context.get());
    context->owner = &stream;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(0xA0 + i);
    int r = qmf_create(context.get(), spec.flags, spec.withKey ? key : nullptr, &memoryCallbacks);
    if (r == 0 && spec.name)
        r = qmf_set_name(context.get(), spec.name);
    if (r == 0) {
        qmf_set_product_id(context.get(), 0x1A2);
        qmf_set_variant(context.get(), 5);
        qmf_set_major(context.get(), 1);
        qmf_set_minor(context.get(), 2);
        qmf_set_patch(context.get(), 3);
        qmf_set_address(context.get(), 0x08000000);
        // Must come before qmf_write_data, which is given only a pointer and no length.
        qmf_set_size(context.get(), static_cast<uint32_t>(spec.data.size()));
        r = qmf_write_data(context.get(), spec.data.data());
    }
    qmf_close(context.get());
    if (result)
        *result = r;
    return stream.bytes;
}

// Cycles through 0 to 4 with an outlier at multiples of 13: byte 13 is 403 mod 256 = 147, byte 14
// is 4. Each byte depends only on its index, so the 300- and 5000-byte samples share the 32-byte
// prefix that the cipher check searches for.
std::vector<uint8_t> sampleData(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>((i * 7) % 13 == 0 ? i * 31 : i % 5);
    return data;
}

uint32_t zlibCrc(const std::vector<uint8_t> &data)
{
    return static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// Images written by the independent Python writer: every payload encoding,
// names of 0 to 300 characters, 0, 10 and 12 extra records.
TEST(QmfContainer, ReadsTheIndependentWritersImagesWholeAndInPieces)
{
    const auto images = fixtureImages();
    ASSERT_GE(images.size(), 10u);
    for (const auto &f : images) {
        SCOPED_TRACE(f.file);
        const auto bytes = readFile(f.path());
        ASSERT_FALSE(bytes.empty());
        if (f.loadResult == QMF_ERR_MD5_HEADER) {
            // 12 extra records under the digest; the reader digests 10.
            EXPECT_EQ(readImage(bytes).code, QMF_ERR_MD5_HEADER);
            continue;
        }
        // Pieces of 1 and 5 end inside the 8-byte stages of a compressed payload, so the reader
        // has to carry state from call to call.
        for (uint32_t piece : {0u, 1u, 5u, 64u}) {
            const ReadResult r = readImage(bytes, piece);
            SCOPED_TRACE(piece);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.name, f.name);
            EXPECT_EQ(r.productId, f.productId);
            EXPECT_EQ(r.variant, f.variant);
            EXPECT_EQ(r.major, f.major);
            EXPECT_EQ(r.minor, f.minor);
            EXPECT_EQ(r.patch, f.patch);
            EXPECT_EQ(r.address, f.address);
            EXPECT_EQ(r.flags, f.flags);
            EXPECT_EQ(r.size, f.size);
            // An image refused for its size by the file loader still passes the header checks
            // here, but readImage skipped its payload, so there is no data to compare.
            if (f.loadResult == 0) {
                EXPECT_EQ(r.data.size(), f.size);
                EXPECT_EQ(zlibCrc(r.data), f.crc);
            }
        }
    }
}

TEST(QmfContainer, NameBufferIsFilledButNotTerminatedWhenTheNameIsLonger)
{
    const auto f = fixture("plain_name300.qmf");
    // One byte more than the reader is told about, so a terminator written past the limit would
    // overwrite the X.
    std::vector<char> name(257, 'X');
    MemoryStream stream;
    stream.bytes = readFile(f.path());
    QmfContext context;
    qmf_reset(&context);
    context.owner = &stream;
    ASSERT_EQ(qmf_open(&context, &memoryCallbacks), 0);
    EXPECT_EQ(qmf_read_name(&context, name.data(), 256), 1);
    EXPECT_EQ(std::string(name.data(), 256), f.name.substr(0, 256));
    EXPECT_EQ(name[256], 'X');
    qmf_close(&context);
}

// The name field is the name, its terminator and 4 - ((n + 1) mod 4) zeros.
TEST(QmfContainer, WriterPadsTheNameFieldToAMultipleOfFour)
{
    struct Case
    {
        const char *name;
        uint32_t field;
    };
    // For "abc", n + 1 = 4 is already a multiple of four and still gets 4 more zeros, giving 8.
    // The 20-character name gives 21 + 3 = 24, and a missing or empty one 1 + 3 = 4.
    const Case cases[] = {{nullptr, 4}, {"", 4}, {"ab", 4}, {"abc", 8}, {"A2B Network Settings", 24},
                          {"abcd", 8}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(no name)");
        MemoryStream stream;
        const auto bytes = writeImage({c.name, 0, false, sampleData(10)}, stream);
        const size_t n = c.name ? std::strlen(c.name) : 0;
        ASSERT_GE(bytes.size(), c.field + 4u);
        EXPECT_EQ(std::memcmp(bytes.data(), c.name ? c.name : "", n), 0);
        for (size_t i = n; i < c.field; ++i)
            EXPECT_EQ(bytes[i], 0) << "byte " << i;
        EXPECT_EQ(std::memcmp(bytes.data() + c.field, QMF_MAGIC, 4), 0);
        EXPECT_EQ(bytes.size(), c.field + 76u + 10u);
        EXPECT_EQ(readImage(bytes).name, c.name ? c.name : "");
    }
}

// Every encoding our writer can produce reads back; compressed payloads
// pass the callbacks in 8-byte pieces both ways.
TEST(QmfContainer, WrittenImagesReadBackInEveryEncoding)
{
    // Only the RC4 specs carry a key. The last spec's flag bits must come back unchanged, with the
    // payload readable without a key.
    const WriteSpec specs[] = {
        {"plain", 0, false, sampleData(300)},
        {"zlib", QMF_FLAG_ZLIB, false, sampleData(5000)},
        {"rc4", QMF_FLAG_RC4, true, sampleData(300)},
        {"rc4 zlib", QMF_FLAG_RC4 | QMF_FLAG_ZLIB, true, sampleData(5000)},
        {"other bits", 0x80000010, false, sampleData(17)},
    };
    for (const auto &spec : specs) {
        SCOPED_TRACE(spec.name);
        MemoryStream stream;
        int result = 0;
        const auto bytes = writeImage(spec, stream, &result);
        EXPECT_GE(result, 0);
        // name field, 28 clear bytes + placeholder, digests and info, digest again
        const size_t headerWrites = 5;
        if (spec.flags & QMF_FLAG_ZLIB) {
            // Requires at least two payload writes, since the loop below leaves out the last one,
            // which may be shorter than 8 bytes.
            ASSERT_GT(stream.writes.size(), headerWrites + 1);
            for (size_t i = headerWrites; i + 1 < stream.writes.size(); ++i)
                EXPECT_EQ(stream.writes[i], 8u) << "write " << i;
            EXPECT_GE(stream.writes.back(), 1u);
            EXPECT_LE(stream.writes.back(), 8u);
            EXPECT_LT(bytes.size(), 100u + spec.data.size() / 2) << "the payload is compressed";
        }

        for (uint32_t piece : {0u, 3u}) {
            const ReadResult r = readImage(bytes, piece);
            EXPECT_EQ(r.code, 0);
            EXPECT_EQ(r.name, spec.name);
            EXPECT_EQ(r.flags, spec.flags);
            EXPECT_EQ(r.productId, 0x1A2);
            EXPECT_EQ(r.variant, 5);
            EXPECT_EQ(r.major, 1);
            EXPECT_EQ(r.minor, 2);
            EXPECT_EQ(r.patch, 3);
            EXPECT_EQ(r.address, 0x08000000u);
            EXPECT_EQ(r.data, spec.data);
        }
        if (spec.flags & QMF_FLAG_RC4) {
            // Enciphered from the header digest on: the plain data is not there.
            const auto plain = sampleData(300);
            EXPECT_EQ(std::search(bytes.begin(), bytes.end(), plain.begin(), plain.begin() + 32),
                      bytes.end());
        }
    }
}

TEST(QmfContainer, CompressedPayloadIsReadInEightByteStages)
{
    MemoryStream writer;
    const auto bytes = writeImage({"z", QMF_FLAG_ZLIB, false, sampleData(2000)}, writer);
    MemoryStream reader;
    reader.bytes = bytes;
    QmfContext context;
    qmf_reset(&context);
    context.owner = &reader;
    ASSERT_EQ(qmf_open(&context, &memoryCallbacks), 0);
    // Drops the header reads, so the list holds payload reads only. No seek is needed, as qmf_open
    // leaves the context ready to read data.
    reader.reads.clear();
    std::vector<uint8_t> data(2000);
    EXPECT_EQ(qmf_read_data(&context, data.data(), 2000), 2000);
    EXPECT_EQ(qmf_check_data_digest(&context), 0);
    ASSERT_FALSE(reader.reads.empty());
    for (uint32_t n : reader.reads)
        EXPECT_EQ(n, 8u);
    qmf_close(&context);
}

// With size 0 even a ZLIB image gets no stream: the name field ("e", its terminator, 2 zeros) and
// 76 header bytes are the whole image. The digest check in readImage still runs and must accept
// empty data.
TEST(QmfContainer, EmptyCompressedImageHasNoPayload)
{
    MemoryStream stream;
    int result = -100;
    const auto bytes = writeImage({"e", QMF_FLAG_ZLIB, false, {}}, stream, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bytes.size(), 4u + 76u);
    const ReadResult r = readImage(bytes);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.data.empty());
}

// Seeking to the payload again restarts the cipher, the inflater and the
// data digest, so a second pass reads the same bytes.
TEST(QmfContainer, SeekPayloadRestartsReading)
{
    MemoryStream stream;
    stream.bytes = readFile(fixture("rc4zlib_json.qmf").path());
    QmfContext context;
    qmf_reset(&context);
    context.owner = &stream;
    ASSERT_EQ(qmf_open(&context, &memoryCallbacks), 0);
    uint32_t size = 0;
    ASSERT_EQ(qmf_get_size(&context, &size), 0);
    std::vector<uint8_t> first(size), second(size);
    ASSERT_EQ(qmf_read_data(&context, first.data(), 100), 100);
    ASSERT_EQ(qmf_seek_payload(&context), 0);
    ASSERT_EQ(qmf_read_data(&context, second.data(), size), int(size));
    // Would fail if the digest still held the first pass, because those 100 bytes would then count
    // twice.
    EXPECT_EQ(qmf_check_data_digest(&context), 0);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 100, second.begin()));
    qmf_close(&context);
}

TEST(QmfContainer, OperationsOutsideTheirModeAreRefused)
{
    MemoryStream stream;
    QmfContext context;
    qmf_reset(&context);
    context.owner = &stream;
    // The refusal must leave mode and owner as they were: the next create uses this context
    // without another qmf_reset.
    EXPECT_EQ(qmf_create(&context, QMF_FLAG_RC4, nullptr, &memoryCallbacks), QMF_ERR_MISSING_KEY);
    EXPECT_EQ(context.mode, 0);
    EXPECT_EQ(context.owner, &stream);

    ASSERT_EQ(qmf_create(&context, QMF_FLAG_ZLIB, nullptr, &memoryCallbacks), 0);
    // Start values that show whether a refused getter touched its output.
    uint16_t productId = 0xBEEF;
    uint32_t size = 77;
    uint8_t buffer[4];
    char name[4];
    EXPECT_EQ(qmf_get_product_id(&context, &productId), QMF_ERR_MODE);
    EXPECT_EQ(qmf_get_size(&context, &size), QMF_ERR_MODE);
    EXPECT_EQ(productId, 0xBEEF);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(qmf_read_data(&context, buffer, 4), QMF_ERR_MODE);
    EXPECT_EQ(qmf_read_name(&context, name, 4), QMF_ERR_MODE);
    qmf_close(&context);

    stream.bytes = readFile(fixture("plain_name20.qmf").path());
    ASSERT_EQ(qmf_open(&context, &memoryCallbacks), 0);
    EXPECT_EQ(qmf_set_name(&context, "x"), QMF_ERR_MODE);
    EXPECT_EQ(qmf_set_size(&context, 1), QMF_ERR_MODE);
    EXPECT_EQ(qmf_write_data(&context, buffer), QMF_ERR_MODE);
    qmf_close(&context);
    EXPECT_EQ(qmf_get_size(&context, &size), QMF_ERR_MODE);
}

// Writes 0 to 4 belong to the header and 5 is the first of the payload, so both parts see a
// failure. The stream's -42 lies outside the container's own codes, -1 to -12, which shows that it
// reaches the caller unchanged.
TEST(QmfContainer, WriteFailuresPassThrough)
{
    for (int failAt : {0, 1, 2, 3, 4, 5}) {
        MemoryStream stream;
        stream.failWritesFrom = failAt;
        int result = 0;
        writeImage({"fail", QMF_FLAG_ZLIB, false, sampleData(100)}, stream, &result);
        EXPECT_EQ(result, -42) << "write " << failAt;
    }
}

// Flipping one byte of a good image: the code tells where the damage is.
TEST(QmfContainer, CorruptedCopiesGiveTheCodeOfTheDamagedPart)
{
    for (const char *file :
         {"plain_name20.qmf", "rc4_name2_extra10.qmf", "zlib_name3.qmf", "rc4zlib_json.qmf"}) {
        const auto f = fixture(file);
        const auto good = readFile(f.path());
        const uint32_t m = f.nameField();
        const uint32_t payload = f.payloadOffset();
        const bool compressed = f.flags & QMF_FLAG_ZLIB;
        ASSERT_EQ(readImage(good).code, 0) << file;

        struct Flip
        {
            uint32_t offset;
            std::vector<int> codes;
        };
        // The first and last bytes of the 4-byte magic, then one in the version. Both fields are
        // checked before the header digest and so give codes of their own.
        std::vector<Flip> flips = {
            {m, {QMF_ERR_MAGIC_ID}},
            {m + 3, {QMF_ERR_MAGIC_ID}},
            {m + 7, {QMF_ERR_VERSION}},
        };
        // Everything from the header digest to the payload is covered.
        for (uint32_t at = m + 28; at < payload; at += 5)
            flips.push_back({at, {QMF_ERR_MD5_HEADER}});
        // The step of 5 can miss the last covered byte: with m = 24 and the payload at 100 it
        // visits 52, 57 and so on to 97, and this adds 99.
        flips.push_back({payload - 1, {QMF_ERR_MD5_HEADER}});
        // The data digest guards the payload; a damaged zlib stream may
        // already fail to inflate.
        const std::vector<int> payloadCodes = compressed
                                                  ? std::vector<int>{QMF_ERR_ZLIB_INFLATE, QMF_ERR_MD5_DATA}
                                                  : std::vector<int>{QMF_ERR_MD5_DATA};
        // The reader stops once it has size bytes, so it never sees the end
        // of the last block nor the zlib stream's own check value; the data
        // digest has covered the data by then.
        const uint32_t end = uint32_t(good.size()) - (compressed ? 8 : 0);
        for (uint32_t at = payload; at < end; at += 7)
            flips.push_back({at, payloadCodes});
        flips.push_back({end - 1, payloadCodes});
        // The key lies in the clear part of the header. A changed key deciphers the rest to other
        // bytes, so the header digest is what fails.
        if (f.flags & QMF_FLAG_RC4)
            flips.push_back({m + 12, {QMF_ERR_MD5_HEADER}}); // a wrong key

        for (const auto &flip : flips) {
            // A fresh copy for each flip keeps damage from adding up. XOR with 0x10 inverts
            // exactly one bit, so the byte is sure to change.
            auto bad = good;
            bad[flip.offset] ^= 0x10;
            const int code = readImage(bad).code;
            EXPECT_NE(std::find(flip.codes.begin(), flip.codes.end(), code), flip.codes.end())
                << file << ": byte " << flip.offset << " gave " << code;
        }
    }
}

TEST(QmfContainer, ImageCutShortFailsWithoutReadingPastTheEnd)
{
    const auto f = fixture("plain_name20.qmf");
    const auto good = readFile(f.path());
    // Inside the name field, the magic, and the header.
    for (size_t cut : {0, 1, 10, 20, 23, 24, 26}) {
        // The name field ends at 24 and the magic at 28, so each of these cuts leaves the magic
        // incomplete.
        const std::vector<uint8_t> bad(good.begin(), good.begin() + cut);
        EXPECT_EQ(readImage(bad).code, QMF_ERR_MAGIC_ID) << "cut at " << cut;
    }
    for (size_t cut : {40, 60, 99}) {
        // Magic and version are whole here, so the header digest is the first check to fail. A cut
        // at 99 lacks just the last of the 24 + 76 = 100 bytes before the payload.
        const std::vector<uint8_t> bad(good.begin(), good.begin() + cut);
        EXPECT_EQ(readImage(bad).code, QMF_ERR_MD5_HEADER) << "cut at " << cut;
    }
    // Inside the payload: fewer bytes, then the data digest.
    const std::vector<uint8_t> shortPayload(good.begin(), good.end() - 10);
    const ReadResult r = readImage(shortPayload);
    EXPECT_EQ(r.code, QMF_ERR_MD5_DATA);
    EXPECT_EQ(r.data.size(), f.size - 10);

    const auto z = readFile(fixture("zlib_name3.qmf").path());
    // 20 is more than the 8 trailing bytes the reader can do without, so the inflater runs out of
    // input before it has delivered size bytes.
    const std::vector<uint8_t> shortStream(z.begin(), z.end() - 20);
    EXPECT_EQ(readImage(shortStream).code, QMF_ERR_ZLIB_INFLATE);
}

TEST(QmfContainer, CodeNames)
{
    // Order matters: a code sits at index -code - 1, so -1 finds Generic at 0 and -12 finds
    // MissingKey at 11.
    const char *names[] = {"Generic", "Allocation", "ZlibInflate", "MagicId", "Version",     "Md5Header",
                           "Open",    "Mode",       "Md5Data",     "Zlib",    "ZlibDeflate", "MissingKey"};
    for (int code = -1; code >= -12; --code)
        EXPECT_STREQ(qmf_code_name(code), names[-code - 1]);
    for (int code : {0, 1, -13, -42})
        EXPECT_STREQ(qmf_code_name(code), "Unknown");
}

} // namespace

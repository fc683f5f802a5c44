/*
 * Checks the CRC-32, MD5 and RC4 routines against outside references: zlib called on the same
 * data, digests stored in a fixture file, and fixed known vectors. Each routine keeps its progress
 * in a state struct owned by the caller, which has to be initialised before the first data and
 * again for each new run. The tests therefore process the same input in one call and in pieces and
 * expect equal results, which fails if anything is lost between calls.
 */
#include "protocol/vn_crc32.h"
#include "protocol/vn_md5.h"
#include "protocol/vn_rc4.h"

#include "test_qmf_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using qmftest::fromHex;
using qmftest::toHex;

// The generator is taken by reference, so each call continues the sequence. With the caller's
// fixed seed the buffers differ from each other but repeat from run to run.
std::vector<uint8_t> randomBytes(std::mt19937 &rng, size_t n)
{
    std::vector<uint8_t> out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

TEST(Crc32, EqualsZlibOnRandomBuffersWholeAndInPieces)
{
    std::mt19937 rng(7);
    // 0 covers the empty buffer, for which the piecewise loop never runs. 63, 64 and 65 lie around
    // the piece size, and 4099 leaves a last piece of 3 bytes after 64 full ones.
    for (size_t n : {0, 1, 2, 3, 63, 64, 65, 1000, 4099}) {
        const auto data = randomBytes(rng, n);
        const uint32_t expected = static_cast<uint32_t>(::crc32(0, data.data(), static_cast<uInt>(n)));
        EXPECT_EQ(crc32_compute(data.data(), static_cast<uint32_t>(n)), expected) << n << " bytes";

        // The LW flash folds the image in 64-byte pieces.
        CrcState state;
        crc32_init(&state);
        for (size_t pos = 0; pos < n; pos += 64)
            crc32_update(data.data() + pos, static_cast<uint32_t>(std::min<size_t>(64, n - pos)), &state);
        EXPECT_EQ(crc32_final(&state), expected) << n << " bytes in pieces";
        // The final step also stores the finished value in the state, so it can be read from there
        // afterwards.
        EXPECT_EQ(state.value, expected);
    }
    const char check[] = "123456789";
    EXPECT_EQ(crc32_compute(check, 9), 0xCBF43926u);
}

TEST(Crc32, NullDataRestartsTheRunningValue)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    CrcState state;
    crc32_init(&state);
    crc32_update("garbage", 7, &state);
    // With null data the length is ignored: 123 bytes are announced but none are read. The value
    // returns to the all-ones start, which discards the 7 bytes folded in before.
    crc32_update(nullptr, 123, &state);
    EXPECT_EQ(state.value, 0xFFFFFFFFu);
    crc32_update(data, sizeof data, &state);
    EXPECT_EQ(crc32_final(&state), crc32_compute(data, sizeof data));
}

// Digests of buffers around the padding boundaries, written by hashlib.
TEST(Md5, EqualsHashlibAcrossBlockBoundaries)
{
    std::ifstream in(qmftest::fixtureDir() / "digests.txt");
    ASSERT_TRUE(in) << "missing fixture digests.txt";
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        size_t length;
        std::string dataHex, digestHex;
        ASSERT_TRUE(fields >> length >> dataHex >> digestHex) << line;
        const auto data = fromHex(dataHex);
        ASSERT_EQ(data.size(), length);

        uint8_t digest[16];
        MD5Context context;
        md5_init(&context);
        md5_update(&context, data.data(), static_cast<uint32_t>(data.size()));
        md5_final(&context, digest);
        EXPECT_EQ(toHex(digest, 16), digestHex) << length << " bytes";

        // Odd-sized pieces cross the 64-byte blocks at every offset.
        md5_init(&context);
        for (size_t pos = 0; pos < data.size(); pos += 7)
            md5_update(&context, data.data() + pos,
                       static_cast<uint32_t>(std::min<size_t>(7, data.size() - pos)));
        md5_final(&context, digest);
        EXPECT_EQ(toHex(digest, 16), digestHex) << length << " bytes in pieces";
        ++cases;
    }
    // Guards against an empty or shortened fixture, with which the loop would pass having compared
    // little or nothing.
    EXPECT_GE(cases, 13);
}

TEST(Md5, FinalClearsTheContext)
{
    MD5Context context;
    md5_init(&context);
    md5_update(&context, "abc", 3);
    uint8_t digest[16];
    md5_final(&context, digest);
    EXPECT_EQ(toHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    const MD5Context zero{};
    // Compares the whole struct, so no part of the message or of the running hash may remain after
    // the digest is taken.
    EXPECT_EQ(std::memcmp(&context, &zero, sizeof context), 0);
}

// The legacy RC4 vector for a 16-byte key.
TEST(Rc4, KnownVectorInOneCallInPiecesAndInPlace)
{
    uint8_t key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = static_cast<uint8_t>(i + 1);
    const uint8_t plain[] = {'P', 'l', 'a', 'i', 'n', 't', 'e', 'x', 't'};
    const std::string expected = "caabadf30ee97b8fc6";

    RC4State state;
    uint8_t out[9];
    rc4_init(&state, key, 16);
    rc4_crypt(&state, out, plain, 9);
    EXPECT_EQ(toHex(out, 9), expected);

    // The key stream position lives in the state, so each run needs a fresh init. The second call
    // below must carry on at key stream byte 4, not at 0.
    rc4_init(&state, key, 16);
    rc4_crypt(&state, out, plain, 4);
    rc4_crypt(&state, out + 4, plain + 4, 5);
    EXPECT_EQ(toHex(out, 9), expected);

    uint8_t inPlace[9];
    std::memcpy(inPlace, plain, 9);
    rc4_init(&state, key, 16);
    rc4_crypt(&state, inPlace, inPlace, 9);
    EXPECT_EQ(toHex(inPlace, 9), expected);

    // Deciphering is the same operation.
    rc4_init(&state, key, 16);
    // The init above restarts the key stream, so the second XOR cancels the first. Without it the
    // text would be combined with later key stream bytes.
    rc4_crypt(&state, inPlace, inPlace, 9);
    EXPECT_EQ(std::memcmp(inPlace, plain, 9), 0);
}

} // namespace

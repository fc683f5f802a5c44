/*
 * Checks how MDI frames are cut out of a byte stream, encoded from requests and read field by
 * field. Parser tests feed bytes to mdi_parse in chosen pieces and compare the frames gathered by
 * a callback with an expected list. Request tests run an engine whose write callback records the
 * outgoing bytes, and pass one full-size request back through the parser. Reader tests skip the
 * parser and fill a message by hand, so that short payloads can be set up directly.
 */
#include "protocol/mdi_frame.h"
#include "protocol/vnp_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Holds its own copy of the payload, so it stays comparable after the parser's message is
// destroyed.
struct Frame
{
    uint16_t command;
    std::vector<uint8_t> payload;
    bool operator==(const Frame &) const = default;
};

// GoogleTest calls this when a comparison fails. It gives the payload's size instead of thousands
// of bytes, and std::dec is needed because std::hex would otherwise stay in force on the stream.
void PrintTo(const Frame &f, std::ostream *os)
{
    *os << "command " << std::hex << f.command << std::dec << ", " << f.payload.size() << " bytes";
}

// The context is the vector given to mdi_reset.
void collect(void *context, MdiMessage *m)
{
    // A message must arrive rewound, or the mdi_get functions would start in the middle of the
    // payload.
    EXPECT_EQ(m->readPos, 0);
    static_cast<std::vector<Frame> *>(context)->push_back({m->command, {m->payload, m->payload + m->length}});
}

// Feeds the stream in the given pieces; checks that each call reports a
// delivery exactly when it made one.
std::vector<Frame> parseInPieces(const std::vector<uint8_t> &stream, const std::vector<size_t> &pieces)
{
    std::vector<Frame> frames;
    auto message = std::make_unique<MdiMessage>();
    mdi_reset(message.get(), &frames);
    size_t pos = 0;
    // The pieces must not add up to more than the stream, since each one is handed to the parser
    // before the total is checked below.
    for (size_t n : pieces) {
        const size_t before = frames.size();
        const bool delivered =
            mdi_parse(message.get(), stream.data() + pos, static_cast<int32_t>(n), &collect);
        EXPECT_EQ(delivered, frames.size() > before) << "piece at " << pos;
        pos += n;
    }
    EXPECT_EQ(pos, stream.size());
    return frames;
}

std::vector<uint8_t> readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture written by gen_mdi_stream.py: the stream, and the good frames
// in it as (command, length, payload offset).
struct Fixture
{
    std::vector<uint8_t> stream;
    std::vector<Frame> frames;
};

Fixture loadFixture()
{
    Fixture fx;
    // A missing file yields an empty stream here, which the test's size assertion then reports.
    fx.stream = readFile(TONVALE_TEST_DATA_DIR "/mdi_stream.bin");
    std::ifstream list(TONVALE_TEST_DATA_DIR "/mdi_stream_frames.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        unsigned command = 0;
        size_t length = 0;
        size_t offset = 0;
        fields >> std::hex >> command >> std::dec >> length >> offset;
        // Keeps the iterators below inside the stream. ADD_FAILURE is used because the ASSERT
        // macros cannot return from a function with a result.
        if (offset + length > fx.stream.size()) {
            ADD_FAILURE() << "frame list does not fit the stream: " << line;
            break;
        }
        const auto first = fx.stream.begin() + static_cast<std::ptrdiff_t>(offset);
        fx.frames.push_back(
            {static_cast<uint16_t>(command), {first, first + static_cast<std::ptrdiff_t>(length)}});
    }
    return fx;
}

TEST(MdiParser, DeliversEachGoodFrameOfAMixedStreamOnceWhateverTheSplits)
{
    const Fixture fx = loadFixture();
    ASSERT_GT(fx.stream.size(), 10000u);
    // An exact count, so it has to change together with the fixture files.
    ASSERT_EQ(fx.frames.size(), 55u);
    // The fixture holds frames of every size class, the empty one and both limits.
    EXPECT_NE(
        std::find_if(fx.frames.begin(), fx.frames.end(), [](const Frame &f) { return f.payload.empty(); }),
        fx.frames.end());
    EXPECT_NE(std::find_if(fx.frames.begin(), fx.frames.end(),
                           [](const Frame &f) { return f.payload.size() == MDI_MAX_PAYLOAD; }),
              fx.frames.end());

    EXPECT_EQ(parseInPieces(fx.stream, {fx.stream.size()}), fx.frames);
    // One byte per call makes the parser carry its state over every possible boundary.
    EXPECT_EQ(parseInPieces(fx.stream, std::vector<size_t>(fx.stream.size(), 1)), fx.frames);

    for (unsigned seed = 1; seed <= 8; ++seed) {
        // The standard fixes the output of mt19937 for a given seed, so a failing split can be
        // repeated from the seed in the message.
        std::mt19937 rng(seed);
        std::vector<size_t> pieces;
        for (size_t left = fx.stream.size(); left > 0;) {
            // Mostly small reads, now and then one that spans whole frames.
            const size_t want = rng() % 3 == 0 ? 1 + rng() % 6000 : 1 + rng() % 16;
            // Cutting the last piece to what is left makes the sum match the stream: a wish for
            // 5000 with 1200 left gives 1200.
            pieces.push_back(std::min(want, left));
            left -= pieces.back();
        }
        EXPECT_EQ(parseInPieces(fx.stream, pieces), fx.frames) << "seed " << seed;
    }
}

TEST(MdiParser, FrameSplitAcrossTwoCallsIsDeliveredDuringTheSecond)
{
    // Start byte, length 4 and command 2 (both high byte first), then 230400 as 0x00038400. The
    // last byte brings the sum of everything after 0xAA to zero modulo 256: 04+02+03+84 is 8D, and
    // 8D+73 is 100 in hex.
    const std::vector<uint8_t> frame = {0xAA, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03, 0x84, 0x00, 0x73};
    // The cut after four bytes falls between the two command bytes, so half a command must survive
    // until the second call.
    const std::vector<Frame> frames = parseInPieces(frame, {4, 6});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{2, {0x00, 0x03, 0x84, 0x00}}));
}

class MdiRequests : public ::testing::Test
{
protected:
    // Copies the bytes during the call; the owner pointer is the address of the fixture's vector.
    static void capture(VnpEngine *engine, const uint8_t *bytes, int32_t length)
    {
        static_cast<std::vector<std::vector<uint8_t>> *>(vnp_owner(engine))
            ->emplace_back(bytes, bytes + length);
    }
    void SetUp() override
    {
        VnpEngineCallbacks cb{};
        cb.write = &capture;
        engine = vnp_engine_create(&cb, &sent);
        ASSERT_NE(engine, nullptr);
    }
    void TearDown() override { vnp_engine_free(engine); }

    // The engine keeps a pointer to this vector, so it must outlive the engine; TearDown frees the
    // engine before the members are destroyed.
    std::vector<std::vector<uint8_t>> sent;
    VnpEngine *engine = nullptr;
};

TEST_F(MdiRequests, EncodeTheKnownFrames)
{
    MdiRequest *r = mdi_begin(engine, MDI_CMD_AUTHENTICATE);
    mdi_send(engine, r);
    r = mdi_begin(engine, 0x0002);
    mdi_put_u32(r, 230400);
    mdi_send(engine, r);
    mdi_send(engine, r); // the request keeps its content
    const std::vector<std::vector<uint8_t>> expected = {
        {0xAA, 0x00, 0x00, 0x00, 0x00, 0x00},
        {0xAA, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03, 0x84, 0x00, 0x73},
        {0xAA, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03, 0x84, 0x00, 0x73},
    };
    EXPECT_EQ(sent, expected);

    // A full request survives the trip through the parser.
    r = mdi_begin(engine, 0x0FFF);
    // The factor 7 is odd, so the byte values repeat only after 256 positions and a small shift of
    // the payload would show.
    for (int i = 0; i < MDI_MAX_REQUEST_PAYLOAD; ++i) {
        mdi_put_u8(r, static_cast<uint8_t>(i * 7));
    }
    mdi_send(engine, r);
    ASSERT_EQ(sent.back().size(), static_cast<size_t>(MDI_MAX_REQUEST_PAYLOAD + MDI_FRAME_OVERHEAD));
    const std::vector<Frame> frames = parseInPieces(sent.back(), {sent.back().size()});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].command, 0x0FFF);
    EXPECT_TRUE(std::equal(frames[0].payload.begin(), frames[0].payload.end(), r->payload));
}

TEST_F(MdiRequests, WritersRefuseAtTheirLimits)
{
    struct Case
    {
        const char *what;
        int32_t before; // payload bytes already written
        std::function<int(MdiRequest *)> write;
        int result;
        int32_t lengthAfter;
    };
    // The payload limit is 4095 bytes. A string is judged by its declared size, not its text: at
    // 4000 a size of 95 just fits and adds 6 bytes, while 96 is refused. The last four writers go
    // piece by piece and return 1 even when pieces are dropped: a float at 4092 stores its high
    // half up to 4094, and a double there stores nothing. Their result therefore does not prove
    // that the value was written.
    const Case cases[] = {
        {"u8 fills the last byte", 4094, [](MdiRequest *r) { return mdi_put_u8(r, 1); }, 1, 4095},
        {"u8 past it", 4095, [](MdiRequest *r) { return mdi_put_u8(r, 1); }, 0, 4095},
        {"u16 at 4093", 4093, [](MdiRequest *r) { return mdi_put_u16(r, 1); }, 1, 4095},
        {"u16 at 4094", 4094, [](MdiRequest *r) { return mdi_put_u16(r, 1); }, 0, 4094},
        {"u32 at 4091", 4091, [](MdiRequest *r) { return mdi_put_u32(r, 1); }, 1, 4095},
        {"u32 at 4092", 4092, [](MdiRequest *r) { return mdi_put_u32(r, 1); }, 0, 4092},
        {"string that fits with its size", 4000, [](MdiRequest *r) { return mdi_put_string(r, "hello", 95); },
         1, 4006},
        {"string whose size does not", 4000, [](MdiRequest *r) { return mdi_put_string(r, "hello", 96); }, 0,
         4000},
        {"string of size 0", 0, [](MdiRequest *r) { return mdi_put_string(r, "hello", 0); }, 0, 0},
        {"u16 bytes drop the low byte", 4094, [](MdiRequest *r) { return mdi_put_u16_bytes(r, 0x1234); }, 1,
         4095},
        {"float drops the low half", 4092, [](MdiRequest *r) { return mdi_put_float(r, 1.5f); }, 1, 4094},
        {"u64 drops the low half", 4088, [](MdiRequest *r) { return mdi_put_u64(r, ~0ull); }, 1, 4092},
        {"double drops both halves", 4092, [](MdiRequest *r) { return mdi_put_double(r, 2.5); }, 1, 4092},
    };
    for (const Case &c : cases) {
        MdiRequest *r = mdi_begin(engine, 1);
        for (int32_t i = 0; i < c.before; ++i) {
            // Filling through the writer itself keeps length and writePos in step.
            ASSERT_EQ(mdi_put_u8(r, 0), 1);
        }
        EXPECT_EQ(c.write(r), c.result) << c.what;
        EXPECT_EQ(r->length, c.lengthAfter) << c.what;
        EXPECT_EQ(r->writePos, c.lengthAfter) << c.what;
    }

    MdiRequest *r = mdi_begin(engine, 1);
    EXPECT_EQ(r->length, 0);
    mdi_put_u16_bytes(r, 0x1234);
    mdi_put_float(r, 1.5f);
    mdi_put_string(r, "abcdef", 4);
    mdi_put_double(r, -2.0);
    // 1.5f is 0x3FC00000 and -2.0 is 0xC000000000000000, high byte first. Size 4 cuts "abcdef" to
    // three characters and the zero.
    const std::vector<uint8_t> expected = {0x12, 0x34, 0x3F, 0xC0, 0x00, 0x00, 'a',  'b',  'c',
                                           0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(r->payload, r->payload + r->length), expected);
}

// Sets only what the readers use. The payload must fit the message's array, as nothing checks it
// here.
std::unique_ptr<MdiMessage> messageWith(const std::vector<uint8_t> &payload)
{
    auto m = std::make_unique<MdiMessage>();
    m->length = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), m->payload);
    m->readPos = 0;
    return m;
}

TEST(MdiReaders, ShortInput)
{
    auto m = messageWith({0x01, 0x02, 0x03});
    uint32_t u32 = 0xDEADBEEF;
    // Three bytes cannot fill a u32, so the read is refused whole: neither the output nor the
    // position changes.
    EXPECT_EQ(mdi_get_u32(m.get(), &u32), 0);
    EXPECT_EQ(u32, 0xDEADBEEFu);
    EXPECT_EQ(m->readPos, 0);
    uint16_t u16 = 0;
    EXPECT_EQ(mdi_get_u16(m.get(), &u16), 1);
    EXPECT_EQ(u16, 0x0102);
    // The refused read leaves the last byte in place for the u8 read that follows.
    EXPECT_EQ(mdi_get_u16(m.get(), &u16), 0);
    EXPECT_EQ(u16, 0x0102);
    uint8_t u8 = 0;
    EXPECT_EQ(mdi_get_u8(m.get(), &u8), 1);
    EXPECT_EQ(mdi_get_u8(m.get(), &u8), 0);
    EXPECT_EQ(u8, 0x03);
    EXPECT_EQ(mdi_remaining(m.get()), 0);

    // Byte-wise and half-wise readers read what is missing as 0.
    m = messageWith({0x80});
    int16_t i16 = 0;
    EXPECT_EQ(mdi_get_i16(m.get(), &i16), 1);
    EXPECT_EQ(i16, static_cast<int16_t>(0x8000));
    EXPECT_EQ(m->readPos, 1);

    m = messageWith({0x3F, 0xC0, 0x11});
    float f = 0;
    // The high half 0x3FC0 alone makes 1.5. One byte is too short for the low half, which counts
    // as 0 while the byte stays unread.
    EXPECT_EQ(mdi_get_float(m.get(), &f), 1);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(mdi_remaining(m.get()), 1);

    m = messageWith({0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF});
    uint64_t u64 = 0;
    // The same rule with 32-bit halves: the high one is 1, and the two bytes left over are not
    // consumed.
    EXPECT_EQ(mdi_get_u64(m.get(), &u64), 1);
    EXPECT_EQ(u64, 0x0000000100000000ull);
    EXPECT_EQ(mdi_remaining(m.get()), 2);

    m = messageWith({0xC0, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34});
    double d = 0;
    // 0xC004000000000000 is -2.5; the i16 read after it shows that exactly eight bytes were taken.
    EXPECT_EQ(mdi_get_double(m.get(), &d), 1);
    EXPECT_EQ(d, -2.5);
    EXPECT_EQ(mdi_get_i16(m.get(), &i16), 1);
    EXPECT_EQ(i16, 0x1234);
}

TEST(MdiReaders, StringsStopAtZeroEndOrSize)
{
    auto m = messageWith({'A', 'B', 0x00, 'w', 'x', 'y', 'z'});
    char text[16] = "untouched";
    // Size 0 has no room even for the terminator, so nothing is written or consumed.
    EXPECT_EQ(mdi_get_string(m.get(), text, 0), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(mdi_get_string(m.get(), text, sizeof text), 1);
    EXPECT_STREQ(text, "AB");
    EXPECT_EQ(m->readPos, 3); // the zero is consumed

    // Size 3 takes two characters plus the terminator. The position moves from 3 to 5, and the
    // rest of the text is left for the next read.
    EXPECT_EQ(mdi_get_string(m.get(), text, 3), 1);
    EXPECT_STREQ(text, "wx");
    EXPECT_EQ(m->readPos, 5);
    EXPECT_EQ(mdi_get_string(m.get(), text, sizeof text), 1);
    EXPECT_STREQ(text, "yz"); // the payload end ends it too
    std::strcpy(text, "untouched");
    // With no bytes left the read fails and does not store an empty string, so a caller's earlier
    // text remains.
    EXPECT_EQ(mdi_get_string(m.get(), text, sizeof text), 0);
    EXPECT_STREQ(text, "untouched");
}

} // namespace

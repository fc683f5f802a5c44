// LW framing: the reply parser cutting and decoding replies, and the two
// requests the probe sends.

#include "protocol/lw_frame.h"
#include "protocol/lw_link_constants.h"
#include "protocol/vnp_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Collected
{
    std::vector<LwReply> replies;
};

void collect(void *context, LwReply *reply)
{
    static_cast<Collected *>(context)->replies.push_back(*reply);
}

std::vector<LwReply> parse(const std::vector<Bytes> &chunks)
{
    Collected out;
    LwParser parser{};
    lw_reset(&parser, &out);
    for (const Bytes &chunk : chunks) {
        lw_parse(&parser, chunk.data(), int32_t(chunk.size()), &collect);
    }
    return out.replies;
}

TEST(LwReplies, AreCutAndDecodedByTheirCode)
{
    // A byte that is no reply code is dropped while waiting for one.
    auto r = parse({{'Q', 'R', 0x01}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code, 'R');
    EXPECT_EQ(r[0].status, 1);
    EXPECT_EQ(r[0].length, 2);

    // Status bytes are signed; the handshake answer is little-endian; a reply
    // may arrive in pieces.
    r = parse({{'V', 0xFF, 'U', 0x4C, 0x57}, {0x4F, 0x4B, 'P'}, {0x00}});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, -1);
    EXPECT_EQ(r[1].code, 'U');
    EXPECT_EQ(r[1].answer, LW_HANDSHAKE_ANSWER);
    EXPECT_EQ(r[2].status, 0);

    // Version: byte 1 unused, product id, then major, minor, patch.
    r = parse({{'I', 0x99, 0x34, 0x12, 2, 7, 11, 'X'}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].productId, 0x1234);
    EXPECT_EQ(r[0].major, 2);
    EXPECT_EQ(r[0].minor, 7);
    EXPECT_EQ(r[0].patch, 11);
    // "X" has no payload and is delivered with its code alone.
    EXPECT_EQ(r[1].code, 'X');
    EXPECT_EQ(r[1].length, 1);
}

TEST(LwReplies, DebugTextEndsAtItsZeroByte)
{
    auto r = parse({{'D', 'h', 'e', 'l', 'l', 'o', 0, 'E', 1}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(r[0].text, "hello");
    EXPECT_EQ(r[0].length, 6); // the zero is not counted
    EXPECT_EQ(r[1].code, 'E');

    // A text that fills the record is delivered at the next byte, which is
    // lost; the decoded text keeps 31 characters.
    Bytes longText = {'D'};
    longText.insert(longText.end(), 70, 'a');
    longText.push_back(0);
    r = parse({longText});
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].length, LW_MAX_REPLY);
    EXPECT_EQ(std::string(r[0].text), std::string(31, 'a'));
}

TEST(LwRequests, SynchronisationAndHandshakeLayouts)
{
    struct Sink
    {
        static void write(VnpEngine *engine, const uint8_t *bytes, int32_t length)
        {
            static_cast<std::vector<Bytes> *>(vnp_owner(engine))->emplace_back(bytes, bytes + length);
        }
    };
    std::vector<Bytes> written;
    VnpEngineCallbacks cb{};
    cb.write = &Sink::write;
    VnpEngine *engine = vnp_engine_create(&cb, &written);
    ASSERT_NE(engine, nullptr);

    EXPECT_EQ(lw_send(engine, lw_request_sync(engine)), 1);
    EXPECT_EQ(lw_send(engine, lw_request_handshake(engine, 0x11223344)), 1);
    LwRequest *unknown = lw_request_sync(engine);
    unknown->code = 'q';
    EXPECT_EQ(lw_send(engine, unknown), 0);
    LwRequest *empty = lw_request_sync(engine);
    empty->length = 0;
    EXPECT_EQ(lw_send(engine, empty), 0);

    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], Bytes(66, 0));
    EXPECT_EQ(written[1], (Bytes{'u', 0x44, 0x33, 0x22, 0x11}));
    vnp_engine_free(engine);
}

} // namespace

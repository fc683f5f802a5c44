// The device's unsolicited MDI messages as notification records. Offsets are
// checked on the raw record bytes, independently of the layout readers.

#include "test_notify_support.h"

#include "protocol/vnp_engine.h"
#include "protocol/vnp_notifications.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace notifytest;

namespace {

// Owner object of the engine in these tests; the callback finds it through vnp_owner and appends
// to it.
struct Captured
{
    std::vector<VnpNotification> notes;
};

// Stores a copy of the record, because the tests look at it only after the feed has returned.
void capture(VnpEngine *engine, const VnpNotification *n)
{
    static_cast<Captured *>(vnp_owner(engine))->notes.push_back(*n);
}

const uint8_t *raw(const VnpNotification &n)
{
    return reinterpret_cast<const uint8_t *>(&n);
}

// Puts a field together from its bytes, lowest first, whatever the byte order of the host: 0x34,
// 0x12 with width 2 gives 0x1234. The width must not exceed 8, the size of the result.
uint64_t le(const VnpNotification &n, size_t offset, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= static_cast<uint64_t>(raw(n)[offset + i]) << (8 * i);
    }
    return v;
}

Bytes rawBytes(const VnpNotification &n, size_t offset, size_t count)
{
    return {raw(n) + offset, raw(n) + offset + count};
}

constexpr size_t SUBTYPE = 16;
// Four bytes after the subtype. Payload offsets below are relative to this, so PAYLOAD + 4 is byte
// 24 of the record.
constexpr size_t PAYLOAD = 20;

class MdiDispatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VnpEngineCallbacks cb{};
        cb.notify = &capture;
        engine = vnp_engine_create(&cb, &captured);
        ASSERT_NE(engine, nullptr);
        feeder = std::make_unique<MdiFeeder>(engine);
    }
    void TearDown() override { vnp_engine_free(engine); }

    // Feeds one message; expects the dispatcher's result and the number of
    // notifications delivered, and returns them.
    std::vector<VnpNotification> feed(uint16_t command, const Bytes &payload, int result = 1)
    {
        // Drops the records of earlier messages, so the result holds only what this one caused.
        // The engine lives on, so its sequence numbers continue from one call to the next.
        captured.notes.clear();
        // The result tells whether the command was handled, not whether a record came out: several
        // tests expect 1 together with an empty list.
        EXPECT_EQ(feeder->feed(command, payload), result);
        return captured.notes;
    }

    Captured captured;
    VnpEngine *engine = nullptr;
    std::unique_ptr<MdiFeeder> feeder;
};

TEST_F(MdiDispatch, LongDebugTextIsSplitIntoPiecesOf128Bytes)
{
    const Bytes text = counting(300, 7);
    const auto notes = feed(0x401, text);
    ASSERT_EQ(notes.size(), 3u);
    const size_t sizes[] = {128, 128, 44};
    size_t offset = 0;
    for (size_t i = 0; i < notes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notes[i].kind, VNP_NOTIFY_DEBUG_TEXT);
        // A fresh engine counts from 0, and each piece takes a number of its own.
        EXPECT_EQ(notes[i].sequence, i);
        // The 64-bit count spans the subtype and the first payload bytes.
        EXPECT_EQ(le(notes[i], SUBTYPE, 8), sizes[i]);
        // The 8-byte count starts at byte 16, so the text starts at byte 24, four bytes into the
        // payload.
        EXPECT_EQ(rawBytes(notes[i], PAYLOAD + 4, sizes[i]),
                  Bytes(text.begin() + offset, text.begin() + offset + sizes[i]));
        offset += sizes[i];
    }
}

TEST_F(MdiDispatch, SystemStatusIsStoredBeforeTheDeviceInfoNotification)
{
    uint32_t seen = 0;
    // The machine reads the status reply first; the dispatcher reads it anew.
    feeder->setReadFirst(4);
    const auto notes = feed(0x012, {0x80, 0x00, 0x01, 0x02});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, VNP_NOTIFY_DEVICE_INFO);
    ASSERT_EQ(vnp_system_status(engine, &seen), 1);
    // The first byte sent is the most significant one.
    EXPECT_EQ(seen, 0x80000102u);
}

TEST_F(MdiDispatch, CanFrameFieldsLandAtTheirOffsets)
{
    Bytes msg;
    // No byte repeats within a field, so swapped bytes or fields would show in the checks.
    putBe32(msg, 0xDEADBEEF); // first field
    putBe16(msg, 0x0102);     // flags
    msg.push_back(0x7A);      // third field
    putBe32(msg, 0x18FF1234); // identifier
    const Bytes data = counting(10, 1);
    msg.insert(msg.end(), data.begin(), data.end());

    const auto notes = feed(0x615, msg);
    ASSERT_EQ(notes.size(), 1u);
    const VnpNotification &n = notes[0];
    EXPECT_EQ(n.kind, VNP_NOTIFY_CAN);
    EXPECT_EQ(n.subtype, 1);
    EXPECT_EQ(n.payload[0], 0x7A);
    EXPECT_EQ(le(n, PAYLOAD + 4, 4), 0xDEADBEEFu);
    // The frame starts at byte 28 of the record. That puts the identifier at 32, the flags at 40,
    // the length at 42 and the data at 44.
    const size_t frame = PAYLOAD + 8;
    EXPECT_EQ(le(n, frame + 4, 4), 0x18FF1234u);
    EXPECT_EQ(le(n, frame + 12, 2), 0x0102u);
    // Ten data bytes were sent. The length must count the eight stored, or a reader would run past
    // the data.
    EXPECT_EQ(le(n, frame + 14, 2), 8u) << "at most 8 data bytes";
    EXPECT_EQ(rawBytes(n, frame + 16, 8), counting(8, 1));
}

TEST_F(MdiDispatch, MostEventsBySubtype)
{
    // A message: address, function block, instance, function, operation,
    // spare, length, data.
    Bytes msg{0};
    putBe16(msg, 0x0123);
    msg.insert(msg.end(), {0x52, 0x01});
    putBe16(msg, 0x0456);
    msg.insert(msg.end(), {0x0C, 0xEE, 3, 'a', 'b', 'c'});
    auto notes = feed(0x621, msg);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, VNP_NOTIFY_MOST);
    EXPECT_EQ(notes[0].subtype, 0);
    // 16-bit fields arrive high byte first and are stored low byte first, so 0x0123 becomes 0x23,
    // 0x01. The one-byte length 3 is widened to two bytes, which moves the data to payload offset
    // 10.
    EXPECT_EQ(rawBytes(notes[0], PAYLOAD, 13),
              (Bytes{0x23, 0x01, 0x52, 0x01, 0x56, 0x04, 0x0C, 0xEE, 3, 0, 'a', 'b', 'c'}));

    // A length the device does not back with bytes counts only those sent.
    notes = feed(0x621, {1, 0, 1, 2, 3, 0, 4, 5, 6, 10, 'w', 'x', 'y', 'z'});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].subtype, 1);
    // The length byte says 10 but only four bytes follow it.
    EXPECT_EQ(le(notes[0], PAYLOAD + 8, 2), 4u);

    notes = feed(0x621, {5, 7, 9});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].subtype, 5);
    EXPECT_EQ(rawBytes(notes[0], PAYLOAD, 2), (Bytes{7, 9}));

    notes = feed(0x621, {3, 0x42});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].payload[0], 0x42);

    notes = feed(0x621, {8});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].subtype, 8);
    // Remembered across the two dropped messages below, to show that they leave no gap in the
    // numbering.
    const uint32_t next = notes[0].sequence + 1;

    // An unknown subtype, like the empty message after it, still returns 1: the command is
    // recognised, but there is nothing to report.
    EXPECT_TRUE(feed(0x621, {9, 1, 2}).empty());
    EXPECT_TRUE(feed(0x621, {}).empty());
    notes = feed(0x621, {2});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].sequence, next) << "a dropped report takes no sequence number";
}

TEST_F(MdiDispatch, A2bEventsBySubtype)
{
    const Bytes data = counting(100, 1);
    Bytes msg{0};
    putBe16(msg, 0x0102);
    msg.push_back(0x22);
    putBe16(msg, 3);
    msg.insert(msg.end(), data.begin(), data.begin() + 3);
    auto notes = feed(0x646, msg);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, VNP_NOTIFY_A2B);
    EXPECT_EQ(notes[0].subtype, 0);
    // The function block is one byte in the message and two in the record, so 0x22 becomes 0x22,
    // 0x00. The length then sits at payload offset 4 and the data at 6.
    EXPECT_EQ(rawBytes(notes[0], PAYLOAD, 9), (Bytes{0x02, 0x01, 0x22, 0x00, 3, 0, 1, 2, 3}));

    // The record holds 64 payload bytes.
    msg = {0, 0, 1, 0x10};
    putBe16(msg, 100);
    msg.insert(msg.end(), data.begin(), data.end());
    notes = feed(0x646, msg);
    ASSERT_EQ(notes.size(), 1u);
    // 100 bytes were both announced and sent; the stored length is cut along with the data.
    EXPECT_EQ(le(notes[0], PAYLOAD + 4, 2), 64u);
    EXPECT_EQ(rawBytes(notes[0], PAYLOAD + 6, 64), counting(64, 1));

    struct Row
    {
        Bytes msg;
        uint16_t first, second;
    };
    const Row rows[] = {
        {{3, 0x11, 0x22}, 0x0011, 0x0022},       // two bytes, each as a u16
        {{4, 0x05, 0x12, 0x34}, 0x0005, 0x1234}, // a byte, then a u16
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.msg[0]);
        notes = feed(0x646, row.msg);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].subtype, row.msg[0]);
        EXPECT_EQ(le(notes[0], PAYLOAD, 2), row.first);
        EXPECT_EQ(le(notes[0], PAYLOAD + 2, 2), row.second);
    }
    notes = feed(0x646, {5, 0xBE, 0xEF});
    ASSERT_EQ(notes.size(), 1u);
    // This subtype carries a single 16-bit value, again sent high byte first.
    EXPECT_EQ(le(notes[0], PAYLOAD, 2), 0xBEEFu);

    EXPECT_TRUE(feed(0x646, {6, 1, 2}).empty());

    // The answer to a message send is no bus report.
    EXPECT_TRUE(feed(0x645, {}).empty());
}

// The stored length always counts the data bytes copied, at most the 256 the
// record holds, and 0 for a message without data.
TEST_F(MdiDispatch, UdsMessageCopiesWhatFitsAndCountsIt)
{
    // These are whole message sizes, service id included. 257 is the largest that fits, with
    // exactly 256 data bytes; 300 carries 299 and loses 43.
    const size_t lengths[] = {0, 1, 2, 255, 256, 257, 300};
    for (size_t length : lengths) {
        SCOPED_TRACE(length);
        Bytes msg = counting(length, 0x22);
        const auto notes = feed(0x651, msg);
        ASSERT_EQ(notes.size(), 1u);
        const VnpNotification &n = notes[0];
        EXPECT_EQ(n.kind, VNP_NOTIFY_UDS);
        // The test for 0 and 1 comes first because length is unsigned: 0 - 1 would wrap to a huge
        // number and min would then give 256.
        const size_t copied = length <= 1 ? 0 : std::min<size_t>(length - 1, 256);
        // An empty message has no service id to compare.
        if (length > 0) {
            EXPECT_EQ(raw(n)[SUBTYPE], 0x22) << "service id";
        }
        EXPECT_EQ(le(n, SUBTYPE + 2, 2), copied);
        // The data starts after the service id. For an empty message the start stays at begin(),
        // since begin() + 1 would lie past the end.
        EXPECT_EQ(rawBytes(n, PAYLOAD, copied),
                  Bytes(msg.begin() + (length ? 1 : 0), msg.begin() + (length ? 1 : 0) + copied));
    }
}

TEST_F(MdiDispatch, ProfileChangeNeedsTheExactTwoByteForm)
{
    auto notes = feed(0x716, {3, 2});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, VNP_NOTIFY_PROFILE);
    // The profile number is kept in the subtype, not in the payload.
    EXPECT_EQ(notes[0].subtype, 2);
    // One byte too many, a first byte other than 3 and a missing value are each recognised but
    // give no record.
    EXPECT_TRUE(feed(0x716, {3, 2, 0}).empty());
    EXPECT_TRUE(feed(0x716, {4, 2}).empty());
    EXPECT_TRUE(feed(0x716, {3}).empty());
}

TEST_F(MdiDispatch, DspFeatureParametersWhenValid)
{
    Bytes msg{1, 0x55};
    for (uint16_t i = 0; i < 1024; ++i) {
        // The largest value is 1023 * 61 = 62403, which still fits 16 bits, so the values are all
        // distinct and a shifted table would show.
        putBe16(msg, static_cast<uint16_t>(i * 61));
    }
    const auto notes = feed(0x70E, msg);
    ASSERT_EQ(notes.size(), 1u);
    const VnpNotification &n = notes[0];
    EXPECT_EQ(n.kind, VNP_NOTIFY_DSP_FEATURE);
    EXPECT_EQ(raw(n)[SUBTYPE], 1);
    EXPECT_EQ(n.payload[0], 0x55);
    EXPECT_EQ(le(n, PAYLOAD + 2, 2), 0u);
    // The values start two bytes into the payload and take two bytes each, so the last one is at
    // payload offset 2 + 2046 = 2048.
    EXPECT_EQ(le(n, PAYLOAD + 2 + 2 * 1023, 2), static_cast<uint16_t>(1023 * 61));
}

TEST_F(MdiDispatch, UnusedReportTakesASequenceNumberButIsNotDelivered)
{
    EXPECT_TRUE(feed(0x720, {0x12, 0x34}, 0).empty());
    const auto notes = feed(0x716, {3, 1});
    ASSERT_EQ(notes.size(), 1u);
    // The first number of a fresh engine is 0, so a 1 here proves that the undelivered report used
    // it up. A dropped MOST report, by contrast, uses none.
    EXPECT_EQ(notes[0].sequence, 1u);
}

TEST_F(MdiDispatch, OtherCommandsAreNotReports)
{
    EXPECT_TRUE(feed(0x001, {1, 2, 3}, 0).empty());
    EXPECT_TRUE(feed(0xFFF, {}, 0).empty());
    // A null engine is answered with 0, like a command that is no report.
    EXPECT_EQ(vnp_mdi_dispatch(nullptr, nullptr), 0);
}

} // namespace

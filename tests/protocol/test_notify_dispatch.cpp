// The notification dispatch as the protocol client uses it: an engine whose
// notify callback feeds the dispatcher, device messages in, typed handler
// calls out.

#include "test_notify_support.h"

#include "protocol/vnp_notify_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

using namespace notifytest;
using namespace vn::vnp;

namespace {

using BytePair = std::pair<uint8_t, uint8_t>;
using ValuePair = std::pair<uint16_t, uint16_t>;

// The callback receives only the engine and the record, so the dispatcher is recovered from the
// owner pointer handed to vnp_engine_create. The static_cast checks nothing: an engine using this
// callback must have a NotifyDispatch as its owner, or the call lands on an object of the wrong
// type.
void toDispatcher(VnpEngine *engine, const VnpNotification *n)
{
    static_cast<NotifyDispatch *>(vnp_owner(engine))->dispatch(*n);
}

class NotifyDispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The braces leave the callbacks that are not set here at their defaults instead of
        // indeterminate.
        VnpEngineCallbacks cb{};
        cb.notify = &toDispatcher;
        // The engine is given the address of the fixture's own dispatcher, so that member must
        // stay alive and in place until vnp_engine_free has run.
        engine = vnp_engine_create(&cb, &dispatcher);
        ASSERT_NE(engine, nullptr);
        feeder = std::make_unique<MdiFeeder>(engine);
    }
    // Runs before the fixture's members are destroyed, so the dispatcher still exists while the
    // engine is being freed.
    void TearDown() override { vnp_engine_free(engine); }

    NotifyDispatch dispatcher;
    VnpEngine *engine = nullptr;
    std::unique_ptr<MdiFeeder> feeder;
};

TEST_F(NotifyDispatchTest, DebugTextPieces)
{
    std::vector<Bytes> pieces;
    // Copies the bytes during the call, so the checks below do not depend on how long the passed
    // pointer stays valid.
    dispatcher.setDebugDataHandler(
        [&](const uint8_t *bytes, int count) { pieces.emplace_back(bytes, bytes + count); });
    // 300 bytes do not divide evenly into pieces of 128: two full pieces leave a rest of 44, which
    // must arrive as a short third call.
    const Bytes text = counting(300, 3);
    feeder->feed(0x401, text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], Bytes(text.begin(), text.begin() + 128));
    EXPECT_EQ(pieces[1], Bytes(text.begin() + 128, text.begin() + 256));
    EXPECT_EQ(pieces[2], Bytes(text.begin() + 256, text.end()));
}

TEST_F(NotifyDispatchTest, ReceivedCanFrame)
{
    std::vector<std::pair<CanEventType, CanEventData>> calls;
    dispatcher.setCanHandler([&](CanEventType type, CanEventData data) { calls.emplace_back(type, data); });
    Bytes msg;
    // The message has no length field. Its header takes 4 + 2 + 1 + 4 = 11 bytes, multi-byte
    // values most significant byte first, so the 3 bytes left of the 14 are the data and give the
    // frame its length.
    putBe32(msg, 1);
    putBe16(msg, 0x0004);
    msg.push_back(0);
    putBe32(msg, 0x7DF);
    msg.insert(msg.end(), {0x02, 0x01, 0x0D});
    feeder->feed(0x615, msg);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, CanEventReceive);
    // std::get throws if the variant holds another alternative, so a wrong data type fails the
    // test here; the assertion after it guards the dereferences against a null pointer.
    const auto frame = std::get<std::shared_ptr<CanFrameStruct>>(calls[0].second);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->identifier, 0x7DFu);
    EXPECT_EQ(frame->flags, 0x0004);
    ASSERT_EQ(frame->length, 3);
    EXPECT_EQ(Bytes(frame->data, frame->data + 3), (Bytes{0x02, 0x01, 0x0D}));
}

TEST_F(NotifyDispatchTest, MostEvents)
{
    std::vector<std::pair<MostEventType, MostEventData>> calls;
    dispatcher.setMostHandler(
        [&](MostEventType type, MostEventData data) { calls.emplace_back(type, data); });
    // The first byte is the event type. Here 0 is followed by address 0x0100, block 0x22, one
    // instance byte, function 0x0FA0, operation 0x0C, a spare byte, length 2 and the two data
    // bytes.
    feeder->feed(0x621, {0, 0x01, 0x00, 0x22, 0x01, 0x0F, 0xA0, 0x0C, 0, 2, 0xAB, 0xCD});
    feeder->feed(0x621, {5, 7, 9});
    feeder->feed(0x621, {4, 3});
    feeder->feed(0x621, {6});
    // Type 9 must not reach the handler, which is why five messages make only four calls.
    feeder->feed(0x621, {9});
    ASSERT_EQ(calls.size(), 4u);

    EXPECT_EQ(calls[0].first, MostEventReceive);
    const auto message = std::get<std::shared_ptr<MostMsgStruct>>(calls[0].second);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->address, 0x0100);
    EXPECT_EQ(message->fblockId, 0x22);
    EXPECT_EQ(message->fktId, 0x0FA0);
    EXPECT_EQ(message->opType, 0x0C);
    ASSERT_EQ(message->length, 2);
    EXPECT_EQ(message->data[1], 0xCD);

    EXPECT_EQ(calls[1].first, MostEventDelayedMaxPosition);
    EXPECT_EQ(std::get<BytePair>(calls[1].second), (BytePair{7, 9}));
    EXPECT_EQ(calls[2].first, MostEventMaxPosition);
    EXPECT_EQ(std::get<uint8_t>(calls[2].second), 3);
    // An event without values still fills the variant with the message alternative, but as a null
    // pointer. A handler therefore has to test the pointer, not just the alternative.
    EXPECT_EQ(calls[3].first, 6);
    EXPECT_FALSE(std::get<std::shared_ptr<MostMsgStruct>>(calls[3].second));
}

TEST_F(NotifyDispatchTest, A2bEvents)
{
    std::vector<std::pair<A2bEventType, A2bEventData>> calls;
    int answers = 0;
    dispatcher.setA2bHandler([&](A2bEventType type, A2bEventData data) { calls.emplace_back(type, data); });
    dispatcher.setBusAnswerHandler(VNP_BUS_A2B, [&](int) { ++answers; });
    // The node is sent as two bytes but the function block as one, so 0x22 comes out widened to
    // 0x0022; the length 0x0002 follows it.
    feeder->feed(0x646, {0, 0x00, 0x03, 0x22, 0x00, 0x02, 0x5A, 0xA5});
    feeder->feed(0x645, {});
    feeder->feed(0x646, {4, 0x05, 0x12, 0x34});
    // An answer is no bus event, and one no send awaits settles nothing.
    EXPECT_EQ(answers, 0);
    ASSERT_EQ(calls.size(), 2u);
    const auto message = std::get<std::shared_ptr<A2bMsgStruct>>(calls[0].second);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->targetNode, 3);
    EXPECT_EQ(message->functionBlock, 0x0022);
    ASSERT_EQ(message->length, 2);
    EXPECT_EQ(message->payload[0], 0x5A);
    EXPECT_EQ(calls[1].first, A2bEventPowerFault);
    // The two values differ in width in the message: 5 is a single byte widened to 16 bits, while
    // 0x12, 0x34 form one value.
    EXPECT_EQ(std::get<ValuePair>(calls[1].second), (ValuePair{5, 0x1234}));
}

TEST_F(NotifyDispatchTest, UdsProfileAndDspFeature)
{
    UdsMsgStruct uds{};
    int profile = -1;
    std::vector<uint16_t> values;
    // The handler gets a pointer, so the struct is copied while the call lasts and checked
    // afterwards.
    dispatcher.setUdsHandler([&](const UdsMsgStruct *message) { uds = *message; });
    dispatcher.setProfileHandler([&](int p) { profile = p; });
    dispatcher.setDspFeatureParamHandler([&](VNP_EVENT_DSP_FEATURE_PARAM record) {
        // Reads the first and the last of the 1024 values, so a shifted or shortened table shows
        // at one of its ends.
        values = {vnp_note_dsp_feature_value(&record, 0), vnp_note_dsp_feature_value(&record, 1023)};
    });

    // The service id is followed by 300 data bytes, more than the 256 the handler's struct
    // receives; the first 256 are kept and the length counts those, not the bytes sent.
    Bytes msg{0x62};
    const Bytes data = counting(300, 1);
    msg.insert(msg.end(), data.begin(), data.end());
    feeder->feed(0x651, msg);
    EXPECT_EQ(uds.serviceId, 0x62);
    ASSERT_EQ(uds.length, 256);
    EXPECT_EQ(Bytes(uds.data, uds.data + 256), counting(256, 1));

    feeder->feed(0x716, {3, 2});
    EXPECT_EQ(profile, 2);

    Bytes feature{1, 0};
    // Value i is 1000 + i, so index 1023 holds 2023.
    for (int i = 0; i < 1024; ++i) {
        putBe16(feature, static_cast<uint16_t>(1000 + i));
    }
    feeder->feed(0x70E, feature);
    EXPECT_EQ(values, (std::vector<uint16_t>{1000, 2023}));
}

TEST_F(NotifyDispatchTest, DeviceInfoAndLinkEvents)
{
    std::vector<Event> events;
    dispatcher.setEventHandler([&](Event e) { events.push_back(e); });
    feeder->feed(0x012, {0, 0, 0, 1});
    // No device message is involved here: changing the baud rate makes the engine itself post the
    // link event. The list comparison also fixes the order of the two events.
    vnp_set_baud(engine, 230400);
    EXPECT_EQ(events, (std::vector<Event>{EventDeviceInfoUpdated, EventLinkChanged}));
}

// Records the engine would post for kinds 4 and 6 (it posts neither itself).
VnpNotification progressNote(int32_t kind, const VnpProgress &progress)
{
    VnpNotification n{};
    n.kind = kind;
    vnp_note_set_progress(&n, progress);
    return n;
}

TEST_F(NotifyDispatchTest, FlashJobReportsReachTheFlashStatus)
{
    std::vector<FlashStatus> reports;
    std::vector<Event> events;
    dispatcher.setFlashStatusHandler([&](const FlashStatus &status) { reports.push_back(status); });
    dispatcher.setEventHandler([&](Event e) { events.push_back(e); });

    // Flash progress while no flash job runs changes nothing.
    dispatcher.dispatch(progressNote(VNP_NOTIFY_FLASH_PROGRESS, {2, 100, 50}));
    EXPECT_TRUE(reports.empty());

    // The first argument is the upload progress, the second the transfer progress. Upload 100 %
    // and nothing programmed gives (100 + 0) / 2 = 50, reported at once by the start call.
    dispatcher.flashJobStarted({2, 100, 100}, {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().state(), FlashStatus::Uploading);
    EXPECT_EQ(reports.back().percent(), 50);

    // 50 of 200 is 25 % programmed, so the total is (100 + 25) / 2 = 62.5, cut to 62.
    dispatcher.flashJobProgress({3, 100, 100}, {5, 200, 50});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back().state(), FlashStatus::Programming);
    EXPECT_EQ(reports.back().percent(), 62);

    dispatcher.flashJobProgress({3, 100, 100}, {5, 200, 50});
    EXPECT_EQ(reports.size(), 2u) << "an identical report calls the handler once";

    dispatcher.dispatch(progressNote(VNP_NOTIFY_FLASH_PROGRESS, {2, 100, 80}));
    ASSERT_EQ(reports.size(), 2u) << "upload counts do not matter while programming";
    // A dispatched record updates the same status as the direct flashJobProgress calls, so phase
    // 12 completes the job here.
    dispatcher.dispatch(progressNote(VNP_NOTIFY_TRANSFER, {12, 0, 0}));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back().state(), FlashStatus::Complete);

    // The final state stays after the job, until the next transfer report.
    dispatcher.flashJobFinished({3, 100, 100}, {12, 0, 0});
    EXPECT_FALSE(dispatcher.flashing());
    EXPECT_EQ(dispatcher.flashStatus().state(), FlashStatus::Complete);
    // The same record that meant Complete during the job now means Idle, because no flash job runs
    // any more. It makes the fourth report, so finishing the job made none of its own.
    dispatcher.dispatch(progressNote(VNP_NOTIFY_TRANSFER, {12, 0, 0}));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports.back().state(), FlashStatus::Idle);
    // Only the two dispatched transfer records count here; the flash progress records and the
    // flashJob calls raise no event.
    EXPECT_EQ(events, (std::vector<Event>(2, EventTransferStateChanged)))
        << "every transfer report is an event";
}

TEST_F(NotifyDispatchTest, FileTransferReportsOnChange)
{
    std::vector<int32_t> percents;
    dispatcher.setFileTransferStatusHandler(
        [&](const FileTransferStatus &s) { percents.push_back(s.percent()); });
    // 100 of 400 is 25 %. The repeated report is swallowed, so three calls give two entries.
    dispatcher.fileTransferProgress({1, 400, 100});
    dispatcher.fileTransferProgress({1, 400, 100});
    dispatcher.fileTransferProgress({3, 400, 400});
    EXPECT_EQ(percents, (std::vector<int32_t>{25, 100}));
    EXPECT_EQ(dispatcher.fileTransferStatus().state(), FileTransferStatus::Done);
}

TEST_F(NotifyDispatchTest, KindsWithoutHandlerOrMeaningCallNothing)
{
    int calls = 0;
    dispatcher.setEventHandler([&](Event) { ++calls; });
    dispatcher.setProfileHandler([&](int) { ++calls; });
    dispatcher.setCanHandler([&](CanEventType, CanEventData) { ++calls; });
    VnpNotification n{};
    for (int32_t kind : {3, 5, 14, 15, -1}) {
        n.kind = kind;
        dispatcher.dispatch(n);
    }
    // The kind alone is not enough: a CAN record whose subtype has no event must not reach the CAN
    // handler either.
    n.kind = VNP_NOTIFY_CAN;
    n.subtype = 2;
    dispatcher.dispatch(n);
    EXPECT_EQ(calls, 0);

    // Removed handlers are not called and nothing is kept for later.
    dispatcher.setProfileHandler(nullptr);
    // Arrives while the slot is empty. The handler installed next must not be given it late.
    feeder->feed(0x716, {3, 1});
    dispatcher.setProfileHandler([&](int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// A handler runs outside the slot's lock, so it may replace itself.
TEST_F(NotifyDispatchTest, HandlerMayReplaceItself)
{
    std::vector<int> seen;
    dispatcher.setProfileHandler([&](int p) {
        seen.push_back(p);
        // The swap takes effect with the next message, not the running one. Adding 100 shows which
        // handler ran: profile 1 is stored as 1 by the first, profile 2 as 102 by the second.
        dispatcher.setProfileHandler([&](int q) { seen.push_back(100 + q); });
    });
    feeder->feed(0x716, {3, 1});
    feeder->feed(0x716, {3, 2});
    EXPECT_EQ(seen, (std::vector<int>{1, 102}));
}

// Another thread keeps replacing the handler while this one dispatches: every
// notification reaches exactly one installed handler, and ThreadSanitizer sees
// no race on the slot.
TEST_F(NotifyDispatchTest, ReplacingHandlersWhileDispatchingIsSafe)
{
    constexpr int notifications = 20000;
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    auto handler = [&calls](int) { calls.fetch_add(1, std::memory_order_relaxed); };
    dispatcher.setProfileHandler(handler);
    std::atomic<int> replacements{0};
    std::thread replacer([&] {
        // The body runs before the flag is tested, so at least one replacement happens and the
        // waiting loop below can end.
        do {
            // The slot goes from one counting handler to an equal one and is never emptied, which
            // is what allows the exact call count at the end.
            dispatcher.setProfileHandler(handler);
            dispatcher.setMostHandler([](MostEventType, MostEventData) {});
            replacements.fetch_add(1);
        } while (!done.load());
    });
    // Dispatch only once the replacing has begun, so that both overlap.
    while (replacements.load() == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < notifications; ++i) {
        // The cast wraps after 255, which does no harm because the handler ignores the value and
        // only counts.
        feeder->feed(0x716, {3, static_cast<uint8_t>(i)});
        feeder->feed(0x621, {3, 1});
    }
    // Must come before join, since the replacing thread loops until it sees the flag.
    done = true;
    replacer.join();
    EXPECT_EQ(calls.load(), notifications);
}

} // namespace

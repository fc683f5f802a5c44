// The bus endpoints and their signal objects: messages queued by any thread
// reach the device through the worker's pumps, device traffic becomes
// signals, and an endpoint without an engine fails at once.

#include "connect/bus_devices.h"
#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "queued_calls.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <cstring>
#include <thread>

using namespace connecttest;
using vndsp::connect::CanLogEntry;
using vndsp::connect::LogBatch;
using vndsp::connect::QVnpA2bDevice;
using vndsp::connect::QVnpCanDevice;
using vndsp::connect::QVnpMostDevice;

namespace {

constexpr uint16_t CmdDspParamWrite = 0x717;

class BusDeviceTest : public FtdiConnectTest
{
protected:
    int udsSends() const
    {
        const auto requests = sim->jobs().requests;
        return int(std::count_if(requests.begin(), requests.end(),
                                 [](const auto &frame) { return frame.command == CmdUdsMsgSend; }));
    }
};

UdsMsgStruct udsMessage(uint8_t service, uint8_t byte)
{
    UdsMsgStruct message{};
    message.serviceId = service;
    message.length = 1;
    message.data[0] = byte;
    return message;
}

void sendUds(vndsp::connect::QVnpUds &endpoint, uint8_t service, uint8_t byte)
{
    const UdsMsgStruct message = udsMessage(service, byte);
    endpoint.send(&message);
}

TEST_F(BusDeviceTest, OnePumpSendsEveryQueuedMessage)
{
    connectDevice();
    // The worker waits on an unanswered parameter write while both messages
    // are queued: two pumps queue behind it.
    d->timings.paramAccess = 1500ms;
    sim->setCommandFault(CmdDspParamWrite, vn::test::SimulatedDevice::Fault::Silent);
    states->clear();
    connection->writeDspParam(0x12, 1);
    ASSERT_TRUE(waitForStateSeen(AbstractVnpConnect::Synchronizing));
    std::vector<std::pair<uint8_t, int>> logged;
    std::mutex loggedMutex;
    QObject::connect(
        connection->udsDevice(), &vndsp::connect::QVnpUdsDevice::onQvnpUdsLog, connection,
        [&](QVnpUdsMsg msg, BOOLEAN rx) {
            std::lock_guard lock(loggedMutex);
            logged.emplace_back(msg.serviceId, rx);
        },
        Qt::DirectConnection);
    sendUds(d->uds, 0x22, 1);
    sendUds(d->uds, 0x2E, 2);
    ASSERT_TRUE(QTest::qWaitFor([this] { return udsSends() == 2; }, Bound));
    // The second pump found nothing left.
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            vndsp::connect::ConnectCommand command;
            return !d->popCommand(command, 0, false) && d->uds.queuedCount() == 0;
        },
        Bound));
    EXPECT_EQ(udsSends(), 2);
    // Sent when queued, then the device's answers as received.
    const auto seen = [&] {
        std::lock_guard lock(loggedMutex);
        return logged;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen().size() >= 4; }, Bound));
    EXPECT_EQ(seen(), (std::vector<std::pair<uint8_t, int>>{{0x22, 0}, {0x2E, 0}, {0x62, 1}, {0x6E, 1}}));
}

// A script's backlog of CAN frames never stands in front of another bus or
// of the device's own commands: what is asked for after 1,000 frames reaches
// the device behind at most the frame then being handed to the link, and the
// frames all follow, in order. (Frames already handed over may still be on
// their way through the serial layer, however long a loaded machine takes.)
TEST_F(BusDeviceTest, ABusBacklogGivesWayToOtherBusesAndDeviceCommands)
{
    constexpr int Frames = 1000;
    connectDevice();
    const struct
    {
        const char *name;
        uint16_t command;
        // CAN frames a turn may still hand over once asked: another bus
        // waits for the turn under way, a device command only for the record
        // being sent.
        int turnRest;
        std::function<bool()> ask;
    } rows[] = {
        {"MOST send", CmdMostMsgSend, vndsp::connect::QVnpBusEndpoint::pumpTurnRecords,
         [this] {
             MostMsgStruct message{};
             message.fblockId = 0x22;
             return d->most.trySend(message) == vndsp::connect::SendResult::Queued;
         }},
        {"parameter write", CmdDspParamWrite, 1,
         [this] {
             connection->writeDspParam(0x12, 1);
             return true;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        sim->clearLogs();
        const auto requests = [this] { return sim->receivedFrames(); };
        const auto canFrames = [](const auto &frames) {
            return int(std::count_if(frames.begin(), frames.end(),
                                     [](const auto &f) { return f.command == CmdCanFrameSend; }));
        };
        for (int n = 0; n < Frames; ++n) {
            CanFrameStruct frame{};
            frame.identifier = 0x100;
            frame.length = 2;
            frame.data[0] = uint8_t(n);
            frame.data[1] = uint8_t(n >> 8);
            ASSERT_EQ(d->can.trySend(frame), vndsp::connect::SendResult::Queued) << n;
        }
        // Every frame already handed to the link when asked, whether or not
        // it has reached the device yet.
        const int handedBefore = Frames - int(d->can.queuedCount());
        ASSERT_TRUE(row.ask());
        const int handedWhenAsked = Frames - int(d->can.queuedCount());
        const auto asked = [&] {
            const auto frames = requests();
            return std::find_if(frames.begin(), frames.end(),
                                [&](const auto &f) { return f.command == row.command; }) != frames.end();
        };
        WAIT_TRUE_FOR(asked(), Bound);
        WAIT_TRUE_FOR(canFrames(requests()) == Frames, Bound);
        const auto frames = requests();
        const auto at = std::find_if(frames.begin(), frames.end(),
                                     [&](const auto &f) { return f.command == row.command; });
        const int framesBefore = canFrames(std::vector(frames.begin(), at));
        EXPECT_GE(framesBefore, handedBefore);
        EXPECT_LE(framesBefore, handedWhenAsked + row.turnRest);
        int next = 0;
        for (const auto &f : frames) {
            if (f.command != CmdCanFrameSend)
                continue;
            // Flags, first byte, identifier, then the data.
            ASSERT_GE(f.payload.size(), 9u);
            ASSERT_EQ(f.payload[7] | f.payload[8] << 8, next) << "frame out of order";
            ++next;
        }
    }
}

// A record queued while no device was there is stale once one is: the
// simulated device gets only what was sent after the connection.
TEST_F(BusDeviceTest, MessagesSentWhileNotConnectedAreDroppedAtConnection)
{
    sendUds(d->uds, 0x10, 1);
    connectDevice();
    EXPECT_EQ(udsSends(), 0);
    sendUds(d->uds, 0x11, 2);
    ASSERT_TRUE(QTest::qWaitFor([this] { return udsSends() == 1; }, Bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            vndsp::connect::ConnectCommand command;
            return !d->popCommand(command, 0, false) && d->uds.queuedCount() == 0;
        },
        Bound));
    EXPECT_EQ(udsSends(), 1);
}

TEST_F(BusDeviceTest, EndpointWithoutEngineFailsAtOnce)
{
    connectDevice();
    std::future<int> open = d->can.open(500000);
    ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(open.get(), 1);
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    std::future<int> late = d->can.open(500000);
    ASSERT_EQ(late.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(late.get(), -1);
    auto i2c = d->a2b.a2bI2c(0x50, 1, {1}, 2);
    ASSERT_EQ(i2c.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(i2c.get(), (QVnpA2bDevice::I2cResult{-1, {}}));
}

TEST_F(BusDeviceTest, CanFrameGivesAnEventAndALogNeverAMessage)
{
    connectDevice();
    std::atomic<int> events{0}, logs{0}, messages{0};
    std::atomic<uint32_t> loggedId{0};
    QVnpCanDevice *can = connection->canDevice();
    QObject::connect(
        can, &QVnpCanDevice::onQVnpCanEvent, can, [&](QVnpCanEvent, auto) { ++events; },
        Qt::DirectConnection);
    QObject::connect(
        can, &QVnpCanDevice::onQVnpCanLog, can,
        [&](QVnpCanFrame frame, int rx) {
            if (rx == 1)
                loggedId = frame.identifier;
            ++logs;
        },
        Qt::DirectConnection);
    QObject::connect(
        can, &QVnpCanDevice::onQVnpCanMessage, can, [&](QVnpCanFrame) { ++messages; }, Qt::DirectConnection);
    vn::test::SimCanFrame frame;
    frame.identifier = 0x321;
    frame.data = {1, 2, 3};
    sim->sendCanFrame(frame);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events == 1 && logs == 1; }, Bound));
    EXPECT_EQ(loggedId, 0x321u);
    EXPECT_EQ(messages, 0);
}

TEST(BusDeviceObjects, MostMessageKindsAndOtherKinds)
{
    QVnpMostDevice most;
    int messages = 0, events = 0;
    QObject::connect(&most, &QVnpMostDevice::onQVnpMostMessage, &most, [&](QVnpMostMsg) { ++messages; });
    QObject::connect(&most, &QVnpMostDevice::onQVnpMostEvent, &most, [&](QVnpMostEvent, auto) { ++events; });
    const struct
    {
        MostEventType kind;
        QVnpMostEventData data;
        int messages;
        int events;
    } cases[] = {
        {MostEventReceive, std::make_shared<MostMsgStruct>(), 1, 0},
        {MostEventTransmit, std::make_shared<MostMsgStruct>(), 1, 0},
        {MostEventNodePosition, Npr{3}, 0, 1},
        {MostEventMaxPosition, Mpr{5}, 0, 1},
        // A message kind without its record is dropped.
        {MostEventReceive, 0, 0, 0},
    };
    for (const auto &c : cases) {
        messages = events = 0;
        most.onEvent(c.kind, c.data);
        EXPECT_EQ(messages, c.messages) << c.kind;
        EXPECT_EQ(events, c.events) << c.kind;
    }
}

TEST(BusDeviceObjects, A2bI2cWithoutEndpointIsReadyWithFailure)
{
    QVnpA2bDevice a2b;
    auto result = a2b.a2bI2c(0x50, 0x01, {0x10, 0x20}, 4);
    ASSERT_EQ(result.wait_for(0ms), std::future_status::ready);
    EXPECT_EQ(result.get(), (QVnpA2bDevice::I2cResult{-1, {}}));
}

// A receiver living on a thread of its own, with an event loop until the
// first delivery.
TEST(BusDeviceObjects, QueuedReceiversGetTheirOwnCopy)
{
    QVnpMostDevice most;
    auto record = std::make_shared<MostMsgStruct>();
    record->fktId = 0x0C00;
    std::promise<std::pair<uint16_t, int>> received;
    std::promise<void> ready;
    std::thread receiverThread([&] {
        QObject receiver;
        QEventLoop loop;
        QObject::connect(
            &most, &QVnpMostDevice::onQVnpMostLog, &receiver,
            [&](QVnpMostMsg msg, int rx) {
                received.set_value({msg.fktId, rx});
                loop.quit();
            },
            Qt::QueuedConnection);
        ready.set_value();
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    });
    ready.get_future().wait();
    most.onLog(record, 1);
    // The sender's record changes before the receiver runs.
    record->fktId = 0xFFFF;
    auto result = received.get_future();
    const bool delivered = result.wait_for(20s) == std::future_status::ready;
    receiverThread.join();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(result.get(), (std::pair<uint16_t, int>{0x0C00, 1}));
}

CanFrameStruct numbered(uint32_t n)
{
    CanFrameStruct frame{};
    frame.identifier = n;
    return frame;
}

// What a window receives from a device object's log feed.
struct Received
{
    std::vector<uint32_t> ids;
    std::vector<CanLogEntry::What> kinds;
    int batches = 0;
    uint64_t dropped = 0;

    void take(LogBatch<CanLogEntry> &&batch)
    {
        ++batches;
        dropped += batch.dropped;
        for (const CanLogEntry &entry : batch.entries) {
            ids.push_back(entry.message.identifier);
            kinds.push_back(entry.what);
        }
    }
};

// Frames reported on another thread reach the window in arrival order, one
// queued call and one batch for all that came while it was busy; a stream
// makes no more batches than the spacing allows; past its bound a
// subscription drops its oldest and counts them.
TEST(BusDeviceObjects, TheLogFeedHandsTrafficOverInBatchesInArrivalOrder)
{
    QVnpCanDevice can;
    Received received;
    constexpr auto spacing = 50ms;
    auto subscription = can.logFeed().subscribe(
        [&](LogBatch<CanLogEntry> &&batch) { received.take(std::move(batch)); }, spacing, 1000000);
    vn::test::QueuedCalls calls;
    subscription->installEventFilter(&calls);

    std::thread device([&] {
        for (uint32_t n = 0; n < 20000; ++n)
            can.onLog(std::make_shared<CanFrameStruct>(numbered(n)), 1);
    });
    device.join();
    WAIT_EQ(received.ids.size(), size_t(20000));
    EXPECT_EQ(received.batches, 1);
    EXPECT_EQ(calls.count, 1);
    for (uint32_t n = 0; n < 20000; ++n)
        ASSERT_EQ(received.ids[n], n);

    // A stream served as it comes: each pass of the loop has new frames.
    received = {};
    calls.count = 0;
    QElapsedTimer streaming;
    streaming.start();
    for (uint32_t n = 0; n < 4000; ++n) {
        can.onLog(std::make_shared<CanFrameStruct>(numbered(n)), n % 2);
        if (n % 20 == 19)
            QCoreApplication::processEvents();
    }
    const qint64 streamed = streaming.elapsed();
    WAIT_EQ(received.ids.size(), size_t(4000));
    EXPECT_LE(received.batches, streamed / spacing.count() + 2);
    EXPECT_LE(calls.count, received.batches);
    for (uint32_t n = 0; n < 4000; ++n)
        ASSERT_EQ(received.ids[n], n);

    received = {};
    subscription->setLimits(spacing, 100);
    for (uint32_t n = 0; n < 150; ++n)
        can.onLog(std::make_shared<CanFrameStruct>(numbered(n)), 1);
    WAIT_EQ(received.dropped, uint64_t(50));
    // The oldest went: the newest wait, in order.
    ASSERT_EQ(received.ids.size(), size_t(100));
    for (uint32_t n = 0; n < 100; ++n)
        ASSERT_EQ(received.ids[n], n + 50);

    // Gone, it gets nothing more, not even a call already queued.
    can.onLog(std::make_shared<CanFrameStruct>(numbered(1)), 1);
    subscription.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(received.ids.size(), size_t(100));
}

// The subscription judges its spacing on one reading of the clock. Here the
// clock moves 45 ms at every reading, so that two readings of one delivery
// would straddle the 50 ms spacing: the wait would come out negative, QTimer
// would refuse it, and the second batch would never come.
TEST(BusDeviceObjects, ADeliveryWhoseClockJumpsStillTakesTheNextBatch)
{
    QVnpCanDevice can;
    Received received;
    auto now = std::chrono::steady_clock::now();
    auto subscription =
        can.logFeed().subscribe([&](LogBatch<CanLogEntry> &&batch) { received.take(std::move(batch)); }, 50ms,
                                1000, [&now] { return now += 45ms; });

    can.onLog(std::make_shared<CanFrameStruct>(numbered(1)), 1);
    WAIT_EQ(received.batches, 1);
    can.onLog(std::make_shared<CanFrameStruct>(numbered(2)), 1);
    WAIT_EQ(received.batches, 2);
    EXPECT_EQ(received.ids, (std::vector<uint32_t>{1, 2}));
}

// A lost link marks the logs of the buses that carried traffic in the moment
// before it, not those of buses that were busy once and quiet since.
TEST(BusDeviceObjects, ALostLinkMarksOnlyBusesWithRecentTraffic)
{
    struct Case
    {
        const char *name;
        std::chrono::milliseconds quietBeforeLoss;
        bool received;
        bool marked;
    };
    const Case cases[] = {
        {"traffic just before", 300ms, true, true},
        {"quiet for 15 s", 15000ms, true, false},
        {"only sent frames", 300ms, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto now = std::chrono::steady_clock::now();
        vndsp::connect::BusLogSource<CanLogEntry> source([&now] { return now; });
        Received received;
        auto subscription = source.feed().subscribe(
            [&](LogBatch<CanLogEntry> &&batch) { received.take(std::move(batch)); }, 0ms, 1000);
        source.message(numbered(7), c.received ? 1 : 0);
        now += c.quietBeforeLoss;
        source.linkLost();
        // The mark is one loss's: a second loss with no traffic since marks
        // nothing.
        source.linkLost();
        source.message(numbered(8), 0);
        WAIT_EQ(received.ids.size(), size_t(c.marked ? 3 : 2));
        EXPECT_EQ(std::count(received.kinds.begin(), received.kinds.end(), CanLogEntry::LinkLost),
                  c.marked ? 1 : 0);
    }
}

} // namespace

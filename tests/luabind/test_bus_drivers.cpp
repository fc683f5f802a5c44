#include "bus_pump.h"
#include "fake_bus_engine.h"
#include "luabind/bus_device_drivers.h"
#include "protocol/vnp_types.h"
#include "queued_calls.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

using namespace vndsp::connect;
using namespace vnluabind;
using namespace std::chrono_literals;
using testing::ElementsAre;

namespace {

using Event = std::tuple<int, int, int>;

// Emits as the engine's thread does: from a thread of its own.
void fromThread(const std::function<void()> &emitting)
{
    std::thread thread(emitting);
    thread.join();
}

// What a driver handed to its handlers, and on which thread.
struct Seen
{
    std::vector<Event> events;
    std::vector<int> messages;
    std::vector<std::thread::id> threads;

    template <class Kind> auto eventHandler()
    {
        return [this](Kind kind, unsigned char first, unsigned char second) {
            events.emplace_back(kind, first, second);
            threads.push_back(std::this_thread::get_id());
        };
    }
    template <class Record, class Read> auto messageHandler(Read read)
    {
        return [this, read](const Record *record) {
            messages.push_back(read(*record));
            threads.push_back(std::this_thread::get_id());
        };
    }
    bool waitFor(size_t events, size_t messages)
    {
        return QTest::qWaitFor(
            [&] { return this->events.size() >= events && this->messages.size() >= messages; }, 10000);
    }
    bool allOnThisThread() const
    {
        return std::all_of(threads.begin(), threads.end(),
                           [](auto id) { return id == std::this_thread::get_id(); });
    }
};

// The connection's endpoints and device objects, wired the way it wires them.
class BusDrivers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        using namespace std::placeholders;
        mostDevice.setEndpoint(&most);
        most.setLogCallback(std::bind(&QVnpMostDevice::onLog, &mostDevice, _1, _2));
        a2bDevice.setEndpoint(&a2b);
        canDevice.setEndpoint(&can);
        canDevice.setEndpoint(&can);
        udsDevice.setEndpoint(&uds);
    }

    QVnpMost most;
    QVnpMostDevice mostDevice;
    QVnpA2b a2b;
    QVnpA2bDevice a2bDevice;
    QVnpCan can;
    QVnpCanDevice canDevice;
    QVnpUds uds;
    QVnpUdsDevice udsDevice;
    Seen seen;
};

// A record of each bus carrying one mark byte, and the mark of a record the
// engine was given.
template <class Record> Record marked(uint8_t mark)
{
    Record record{};
    record.length = 1;
    if constexpr (requires { record.payload; })
        record.payload[0] = mark;
    else
        record.data[0] = mark;
    return record;
}

int markOf(const FakeBusEngine::Record &record)
{
    return std::visit(
        [](const auto &sent) {
            if constexpr (requires { sent.payload; })
                return int(sent.payload[0]);
            else if constexpr (requires { sent.data; })
                return int(sent.data[0]);
            else
                return -1;
        },
        record);
}

// Two runs and the page queue records; the first run ends. What it queued
// is dropped and one row of the bus log counts it, its later sends are
// refused, and the others' records leave in their order. No pump runs until
// then, so nothing has left.
template <class Driver, class Record, class Endpoint, class Device>
void checkRunEnd(Endpoint &endpoint, Device &device, const char *sendJob)
{
    FakeBusEngine engine;
    endpoint.setEngine(&engine);
    std::vector<uint64_t> droppedRows;
    const auto log = device.logFeed().subscribe(
        [&](auto &&batch) {
            for (const auto &entry : batch.entries) {
                if (entry.what == std::decay_t<decltype(entry)>::Dropped)
                    droppedRows.push_back(entry.sendsLost);
            }
        },
        1ms, 100);
    const auto ended = Driver::create(&device);
    const auto next = Driver::create(&device);
    for (uint8_t mark : {1, 2, 3})
        EXPECT_EQ(ended->sendMessage(marked<Record>(mark)), vnluabind::SendResult::Sent);
    EXPECT_EQ(endpoint.trySend(marked<Record>(4)), vndsp::connect::SendResult::Queued);
    EXPECT_EQ(next->sendMessage(marked<Record>(5)), vnluabind::SendResult::Sent);

    ended->close();
    ended->close();
    EXPECT_EQ(ended->sendMessage(marked<Record>(6)), vnluabind::SendResult::NoDevice);
    EXPECT_EQ(endpoint.queuedCount(), 2u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !droppedRows.empty(); }, 10000));
    EXPECT_THAT(droppedRows, ElementsAre(3u));

    // Failed at once, so the buses that await answers await none either.
    engine.setAutoAnswer(-1);
    pumpQueued(endpoint);
    std::vector<int> marks;
    for (const auto &call : engine.calls(sendJob))
        marks.push_back(markOf(call.record));
    EXPECT_THAT(marks, ElementsAre(4, 5));
    endpoint.setEngine(nullptr);
}

} // namespace

TEST_F(BusDrivers, ARunsEndDropsWhatItQueuedOnEveryBus)
{
    {
        SCOPED_TRACE("most");
        checkRunEnd<QVnpMostDeviceBind, MostMsgStruct>(most, mostDevice, "mostMsgSend");
    }
    {
        SCOPED_TRACE("a2b");
        checkRunEnd<QVnpA2bDeviceBind, A2bMsgStruct>(a2b, a2bDevice, "a2bMsgSend");
    }
    {
        SCOPED_TRACE("can");
        checkRunEnd<QVnpCanDeviceBind, CanFrameStruct>(can, canDevice, "canFrameSend");
    }
    {
        SCOPED_TRACE("uds");
        checkRunEnd<QVnpUdsDeviceBind, UdsMsgStruct>(uds, udsDevice, "udsMsgSend");
    }
}

// How the device ended a send awaiting its answer reaches the run that sent
// it and no other: neither the next run nor any run for the page's sends.
TEST_F(BusDrivers, AFailedSendIsToldOnlyToTheRunThatSentIt)
{
    const auto check = [](QVnpBusEndpoint &endpoint, auto first, auto second) {
        // Each driver takes its traffic apart, so each keeps its own list.
        std::vector<std::string> toFirst, toSecond;
        const auto name = [](SendFailure how) {
            return how == SendFailure::Refused ? "refused" : "unanswered";
        };
        first->setSendFailedHandler([&](SendFailure how) { toFirst.push_back(name(how)); });
        second->setSendFailedHandler([&](SendFailure how) { toSecond.push_back(name(how)); });
        fromThread([&] {
            emit endpoint.sendFailed(VNP_BUS_UNANSWERED, first->owner());
            emit endpoint.sendFailed(VNP_BUS_UNANSWERED, QVnpBusEndpoint::NoOwner);
            emit endpoint.sendFailed(VNP_BUS_REFUSED, second->owner());
            emit endpoint.sendFailed(VNP_BUS_REFUSED, first->owner());
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return toFirst.size() >= 2 && !toSecond.empty(); }, 10000));
        EXPECT_THAT(toFirst, ElementsAre("unanswered", "refused"));
        EXPECT_THAT(toSecond, ElementsAre("refused"));
    };
    {
        SCOPED_TRACE("uds");
        check(uds, QVnpUdsDeviceBind::create(&udsDevice), QVnpUdsDeviceBind::create(&udsDevice));
    }
    {
        SCOPED_TRACE("a2b");
        check(a2b, QVnpA2bDeviceBind::create(&a2bDevice), QVnpA2bDeviceBind::create(&a2bDevice));
    }
}

TEST_F(BusDrivers, MostTrafficBecomesHandlerCallsOnTheGuiThread)
{
    auto driver = QVnpMostDeviceBind::create(&mostDevice);
    driver->setEventHandler(seen.eventHandler<MostEventType>());
    driver->setMessageHandler(
        seen.messageHandler<MostMsgStruct>([](const MostMsgStruct &m) { return m.fktId; }));
    fromThread([&] {
        auto message = std::make_shared<MostMsgStruct>();
        message->fktId = 0x202;
        mostDevice.onEvent(MostEventReceive, message);
        // The reporter's record may change at once: the handler has its copy.
        message->fktId = 0x999;
        mostDevice.onEvent(static_cast<MostEventType>(3), Npr{5});
        mostDevice.onEvent(static_cast<MostEventType>(5), MprDelayed{3, 7});
        for (int kind : {2, 6, 7, 8, 9})
            mostDevice.onEvent(static_cast<MostEventType>(kind), 0);
    });
    ASSERT_TRUE(seen.waitFor(6, 1));
    QCoreApplication::processEvents();
    EXPECT_THAT(seen.messages, ElementsAre(0x202));
    EXPECT_THAT(seen.events, ElementsAre(Event{3, 5, 0}, Event{5, 3, 7}, Event{2, 0, 0}, Event{6, 0, 0},
                                         Event{7, 0, 0}, Event{8, 0, 0}));
    EXPECT_TRUE(seen.allOnThisThread());

    // A second handler replaces the first; an empty one silences the driver.
    std::vector<int> second;
    driver->setMessageHandler([&](const MostMsgStruct *m) { second.push_back(m->fktId); });
    mostDevice.onEvent(MostEventReceive, std::make_shared<MostMsgStruct>());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.size() == 1; }, 10000));
    EXPECT_EQ(seen.messages.size(), 1u);
    driver->setMessageHandler({});
    mostDevice.onEvent(MostEventReceive, std::make_shared<MostMsgStruct>());
    mostDevice.onEvent(static_cast<MostEventType>(2), 0);
    ASSERT_TRUE(seen.waitFor(7, 1));
    EXPECT_EQ(second.size(), 1u);
}

TEST_F(BusDrivers, A2bEventsCarryTheirValues)
{
    auto driver = QVnpA2bDeviceBind::create(&a2bDevice);
    driver->setEventHandler(seen.eventHandler<A2bEventType>());
    fromThread([&] {
        a2bDevice.onEvent(static_cast<A2bEventType>(5), BusDrop{0xFFFF});
        a2bDevice.onEvent(static_cast<A2bEventType>(4), PowerDiag{3, 2});
        a2bDevice.onEvent(static_cast<A2bEventType>(3), Discovery{1, 4});
        a2bDevice.onEvent(static_cast<A2bEventType>(6), 0);
    });
    ASSERT_TRUE(seen.waitFor(3, 0));
    QCoreApplication::processEvents();
    EXPECT_THAT(seen.events, ElementsAre(Event{5, 255, 0}, Event{4, 3, 2}, Event{3, 1, 4}));
    EXPECT_TRUE(seen.allOnThisThread());
}

// Received frames come as events of kind 1: they must reach the message
// handler, or scripts never see a frame.
TEST_F(BusDrivers, CanFramesReachTheMessageHandler)
{
    auto driver = QVnpCanDeviceBind::create(&canDevice);
    driver->setEventHandler(seen.eventHandler<CanEventType>());
    driver->setMessageHandler(
        seen.messageHandler<CanFrameStruct>([](const CanFrameStruct &f) { return int(f.identifier); }));
    fromThread([&] {
        auto frame = std::make_shared<CanFrameStruct>();
        frame->identifier = 0x123;
        canDevice.onEvent(CanEventReceive, frame);
        canDevice.onEvent(CanEventTransmit, frame);
        canDevice.onEvent(static_cast<CanEventType>(0), std::shared_ptr<CanFrameStruct>());
    });
    ASSERT_TRUE(seen.waitFor(1, 1));
    QCoreApplication::processEvents();
    EXPECT_THAT(seen.messages, ElementsAre(0x123));
    EXPECT_THAT(seen.events, ElementsAre(Event{0, 0, 0}));
}

// A busy bus costs the GUI thread one queued call per batch, not one per
// frame; what waits is bounded, and what did not fit is counted.
TEST_F(BusDrivers, TrafficReachesTheHandlersInBoundedBatches)
{
    auto driver = QVnpCanDeviceBind::create(&canDevice);
    std::vector<uint32_t> ids;
    driver->setMessageHandler([&](const CanFrameStruct *frame) { ids.push_back(frame->identifier); });
    vn::test::QueuedCalls calls;
    QCoreApplication::instance()->installEventFilter(&calls);
    const auto received = [](uint32_t n) {
        auto frame = std::make_shared<CanFrameStruct>();
        frame->identifier = n;
        return frame;
    };

    fromThread([&] {
        for (uint32_t n = 0; n < 5000; ++n)
            canDevice.onEvent(CanEventReceive, received(n));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return ids.size() == 5000; }, 10000));
    EXPECT_LE(calls.count, 2);
    for (uint32_t n = 0; n < 5000; ++n)
        ASSERT_EQ(ids[n], n);

    // The GUI thread away: at most the bound waits, the newest.
    ids.clear();
    const size_t sent = DeliveryBound + 5000;
    fromThread([&] {
        for (uint32_t n = 0; n < sent; ++n)
            canDevice.onEvent(CanEventReceive, received(n));
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return driver->dropped() == 5000; }, 10000));
    QCoreApplication::instance()->removeEventFilter(&calls);
    ASSERT_EQ(ids.size(), DeliveryBound);
    EXPECT_EQ(ids.front(), 5000u);
    EXPECT_EQ(ids.back(), sent - 1);
}

TEST_F(BusDrivers, RequestsGoToTheEndpoint)
{
    QSignalSpy logged(&mostDevice, &QVnpMostDevice::onQVnpMostLog);
    auto mostDriver = QVnpMostDeviceBind::create(&mostDevice);
    MostMsgStruct message{};
    message.fktId = 0x202;
    // No device, or no endpoint at all: refused, and not logged as sent.
    EXPECT_EQ(mostDriver->sendMessage(message), vnluabind::SendResult::NoDevice);
    QVnpMostDevice bareMost;
    EXPECT_EQ(QVnpMostDeviceBind::create(&bareMost)->sendMessage(message), vnluabind::SendResult::NoDevice);
    EXPECT_EQ(logged.size(), 0);

    FakeBusEngine engine;
    most.setEngine(&engine);
    EXPECT_EQ(mostDriver->sendMessage(message), vnluabind::SendResult::Sent);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0][0].value<QVnpMostMsg>().fktId, 0x202);
    EXPECT_EQ(logged[0][1].toInt(), 0);
    most.setEngine(nullptr);

    can.setEngine(&engine);
    auto canDriver = QVnpCanDeviceBind::create(&canDevice);
    canDriver->open(500000);
    canDriver->setParam(1, true);
    ASSERT_TRUE(engine.waitForCalls(2));
    ASSERT_EQ(engine.calls("canOpen").size(), 1u);
    EXPECT_THAT(engine.calls("canOpen")[0].args, ElementsAre(500000));
    ASSERT_EQ(engine.calls("canSetParam").size(), 1u);
    EXPECT_THAT(engine.calls("canSetParam")[0].args, ElementsAre(1, 1));
    can.setEngine(nullptr);

    // Without an endpoint the I2C request is ready at once with -1.
    QVnpA2bDevice bare;
    auto unattached = QVnpA2bDeviceBind::create(&bare);
    auto i2c = unattached->i2c(0x50, 1, {1, 2}, 4);
    ASSERT_EQ(i2c.wait_for(0s), std::future_status::ready);
    const auto [code, bytes] = i2c.get();
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(bytes.empty());
}

TEST_F(BusDrivers, A2bStatusWaitIsBoundedAndCancellable)
{
    auto driver = QVnpA2bDeviceBind::create(&a2bDevice);
    const a2b::A2bStatus none = driver->status(static_cast<A2bEventType>(3));
    EXPECT_FALSE(none.flag);

    FakeBusEngine engine;
    a2b.setEngine(&engine);
    auto answered =
        std::async(std::launch::async, [&] { return driver->status(static_cast<A2bEventType>(3)); });
    ASSERT_TRUE(engine.waitForCalls(1));
    engine.answerStatus(0, {0, true, 1, 4});
    const a2b::A2bStatus status = answered.get();
    EXPECT_TRUE(status.flag);
    EXPECT_EQ(status.byteValue, 1);
    EXPECT_EQ(status.wordValue, 4);

    driver->setStatusWait(200ms);
    const a2b::A2bStatus unanswered = driver->status(static_cast<A2bEventType>(3));
    EXPECT_FALSE(unanswered.flag);
    EXPECT_EQ(unanswered.byteValue, 0);

    // A stop ends a long wait well before its bound.
    driver->setStatusWait(60s);
    std::stop_source stop;
    auto cancelled = std::async(
        std::launch::async, [&] { return driver->status(static_cast<A2bEventType>(3), stop.get_token()); });
    ASSERT_TRUE(engine.waitForCalls(3));
    stop.request_stop();
    ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(cancelled.get().flag);
    a2b.setEngine(nullptr);
}

// The last reference may drop on any thread; the driver itself goes on the
// thread its connections live on.
TEST_F(BusDrivers, DriversAreDeletedOnTheGuiThread)
{
    auto driver = QVnpUdsDeviceBind::create(&udsDevice);
    std::thread::id deletedOn;
    QObject::connect(driver.get(), &QObject::destroyed, [&] { deletedOn = std::this_thread::get_id(); });
    fromThread([moved = std::move(driver)]() mutable { moved.reset(); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return deletedOn != std::thread::id(); }, 10000));
    EXPECT_EQ(deletedOn, std::this_thread::get_id());
}

#include "fake_bus_engine.h"
#include "luabind/bus_device_drivers.h"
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
#include <thread>
#include <tuple>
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

} // namespace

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

    // A cancel check that turns true ends a long wait within a slice.
    driver->setStatusWait(60s);
    std::atomic<bool> cancel{false};
    auto cancelled = std::async(std::launch::async, [&] {
        return driver->status(static_cast<A2bEventType>(3), [&] { return cancel.load(); });
    });
    ASSERT_TRUE(engine.waitForCalls(3));
    cancel = true;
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

// A bus flows again after every reconnection: what a script queued while the
// device was being identified leaves once commands open, and a script that
// keeps sending across a stop and start or a pulled cable gets its frames
// through once the device is back. A link lost under traffic tells each
// script the loss of its own sends, while the bus log counts the bus's.

#include "connect/bus_devices.h"
#include "gtest_wait.h"
#include "lua_device_fixture.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace vnluabind;
using namespace vndsp::connect;

namespace {

constexpr uint16_t CanSendCommand = 0x610;

int canFramesArrived(const vn::test::SimulatedDevice &device)
{
    const auto frames = device.receivedFrames();
    return int(std::count_if(frames.begin(), frames.end(),
                             [](const auto &f) { return f.command == CanSendCommand; }));
}

// A run that keeps its CAN bus busy through the scripts' driver, as a
// streaming script does: a frame every millisecond, refused or not.
class CanStream
{
public:
    explicit CanStream(QVnpCanDevice *device)
        : m_driver(QVnpCanDeviceBind::create(device))
        , m_thread([this] {
            CanFrameStruct frame{};
            frame.identifier = 0x123;
            frame.length = 1;
            while (m_running) {
                if (m_driver->sendMessage(frame) == vnluabind::SendResult::QueueFull)
                    ++m_full;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        })
    {}
    ~CanStream()
    {
        m_running = false;
        m_thread.join();
        m_driver->close();
    }
    int refusedAsFull() const { return m_full; }

private:
    std::shared_ptr<QVnpCanDeviceBind> m_driver;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_full{0};
    std::thread m_thread;
};

using BusReconnect = LuaOnDevice;

} // namespace

// The endpoints take sends from the moment the device is identified; those
// queued before commands open leave once they do.
TEST_F(BusReconnect, FramesQueuedWhileTheDeviceIsIdentifiedLeaveOnceConnected)
{
    connectDevice();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    sim->clearLogs();
    // Slow answers keep the identification going while the frames are sent.
    sim->setReplyDelay(std::chrono::milliseconds(150));
    library->bus()->setPlugged(sim, true);
    QVnpCan *can = connection->canDevice()->endpoint();
    WAIT_TRUE_FOR(can->isAttached(), connecttest::Bound);
    ASSERT_FALSE(connection->isConnected());
    CanFrameStruct frame{};
    frame.identifier = 0x321;
    frame.length = 1;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(can->send(frame));
    ASSERT_FALSE(connection->isConnected()) << "the identification ended before the frames were queued";
    sim->setReplyDelay(std::chrono::milliseconds(0));
    ASSERT_TRUE(waitForConnected(true));
    WAIT_TRUE_FOR(canFramesArrived(*sim) == 5, connecttest::Bound) << canFramesArrived(*sim) << " arrived";
}

// A run streams across a stop and start of the connection, then across a
// pulled and replugged cable, filling its queue while the device is being
// identified: each time its frames flow again once the device is back.
TEST_F(BusReconnect, AStreamFlowsAgainAfterStopStartAndAfterAPull)
{
    connectDevice();
    sim->setHostByteRateLimit(23040);
    sim->setByteRateLimit(23040);
    CanStream stream(connection->canDevice());
    WAIT_TRUE_FOR(canFramesArrived(*sim) >= 20, connecttest::Bound);

    // Slow answers keep the identification going until the run's queue is
    // full, as a script sending faster than the line fills it.
    QVnpCan *can = connection->canDevice()->endpoint();
    const auto flowsAfter = [&](const char *what) {
        WAIT_TRUE_FOR(can->queuedCount() == QVnpBusEndpoint::queueLimit, connecttest::Bound) << what;
        ASSERT_FALSE(connection->isConnected()) << what;
        sim->setReplyDelay(std::chrono::milliseconds(0));
        ASSERT_TRUE(waitForConnected(true)) << what;
        const int before = canFramesArrived(*sim);
        WAIT_TRUE_FOR(canFramesArrived(*sim) >= before + 20, connecttest::Bound) << what;
    };
    connection->stop(false);
    ASSERT_TRUE(waitForConnected(false));
    sim->setReplyDelay(std::chrono::milliseconds(150));
    connection->start();
    flowsAfter("after stop and start");

    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    sim->setReplyDelay(std::chrono::milliseconds(150));
    library->bus()->setPlugged(sim, true);
    flowsAfter("after a pull");
    EXPECT_LT(connection->canDevice()->endpoint()->queuedCount(), QVnpBusEndpoint::queueLimit);
}

// One run streams CAN at the line's rate while a second only listens: at a
// pull the listener is told "linklost" with none of its sends, the streaming
// run with its own, and the CAN log's row counts the bus's loss.
TEST_F(BusReconnect, EachRunIsToldTheLossOfItsOwnSendsAndTheLogTheBuss)
{
    connectWithNotes();
    sim->setHostByteRateLimit(23040);
    sim->setByteRateLimit(23040);
    std::atomic<uint64_t> logRowLost{0};
    std::atomic<int> logRows{0};
    const auto log = connection->canDevice()->logFeed().subscribe(
        [&](auto &&batch) {
            for (const auto &entry : batch.entries) {
                if (entry.what == CanLogEntry::LinkLost) {
                    ++logRows;
                    logRowLost += entry.sendsLost;
                }
            }
        },
        DeliverySpacing, DeliveryBound);
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(state.runString("can = require 'can' "
                                "can.register('ev', function(name, n, lost) note(name, n, lost) end)"))
        << reports.lastError();
    auto streamer = QVnpCanDeviceBind::create(connection->canDevice());
    uint64_t streamerLost = 0;
    int streamerMarks = 0;
    streamer->setLinkLostHandler([&](uint64_t lost) {
        streamerLost = lost;
        ++streamerMarks;
    });
    CanFrameStruct frame{};
    frame.identifier = 0x100;
    frame.length = 8;
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(streamer->sendMessage(frame), vnluabind::SendResult::Sent);
    WAIT_TRUE_FOR(canFramesArrived(*sim) >= 30, connecttest::Bound);
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    ASSERT_TRUE(waitForNotes(1));
    EXPECT_EQ(notes.all().front(), "linklost 1 0");
    WAIT_TRUE_FOR(logRows == 1 && streamerMarks == 1, connecttest::Bound);
    EXPECT_GT(logRowLost.load(), 0u);
    EXPECT_EQ(streamerLost, logRowLost.load());
    streamer->close();
    library->bus()->setPlugged(sim, true);
}

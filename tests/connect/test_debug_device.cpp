#include "connect/bus_endpoints.h"

#include "protocol/vnp_client.h"
#include "simulated_device.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using vn::test::SimulatedDevice;

namespace {

QByteArray readAll(vn::QVnpDebugDevice &device)
{
    QByteArray bytes;
    char chunk[300];
    for (qint64 n; (n = device.read(chunk, sizeof chunk)) > 0;)
        bytes += QByteArray(chunk, n);
    return bytes;
}

// Set by readyRead on whichever thread announces it; a signal spy is filled
// on the emitting thread and cannot be polled from another.
std::shared_ptr<std::atomic<bool>> announced(vn::QVnpDebugDevice &device)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(&device, &QIODevice::readyRead, [flag] { flag->store(true); });
    return flag;
}

TEST(DebugDevice, KeepsWhatFitsItsRingAndAnnouncesEveryPiece)
{
    vn::QVnpDebugDevice device;
    QSignalSpy ready(&device, &QIODevice::readyRead);
    char empty[4];
    EXPECT_EQ(device.read(empty, sizeof empty), 0);

    device.appendData(QByteArray(1500, 'x'));
    EXPECT_EQ(ready.count(), 1);
    EXPECT_EQ(device.bytesAvailable(), 0);
    device.appendData(QByteArray());
    EXPECT_EQ(ready.count(), 1);

    device.appendData(QByteArray(700, 'a'));
    device.appendData(QByteArray(700, 'b'));
    EXPECT_EQ(readAll(device), QByteArray(700, 'a') + QByteArray(324, 'b'));
}

TEST(DebugDevice, WithoutAReaderTheFirstKibibyteWaitsForOne)
{
    vn::QVnpDebugDevice device;
    for (char c : {'1', '2', '3'})
        device.appendData(QByteArray(500, c));
    QByteArray read;
    QObject::connect(&device, &QIODevice::readyRead, [&] { read += readAll(device); });
    device.appendData("late");
    EXPECT_EQ(read, QByteArray(500, '1') + QByteArray(500, '2') + QByteArray(24, '3'));
}

TEST(DebugDevice, WritingWhileDetachedFails)
{
    vn::QVnpDebugDevice device;
    EXPECT_EQ(device.write("key"), -1);
}

class DebugDeviceLink : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sim->open();
        client->setIODevice(sim);
        // Bound before the link comes up, so the device turns its output on.
        device.setVnp(client.get());
        std::future<int> connected = client->connect();
        ASSERT_EQ(connected.wait_for(15s), std::future_status::ready);
        ASSERT_EQ(connected.get(), 1);
        // The device sends text once the link's switch-on job has reached it.
        ASSERT_TRUE(sim->waitForFrames(
            [](const auto &frames) {
                return std::any_of(frames.begin(), frames.end(), [](const auto &f) {
                    return f.command == vn::test::CmdDebugEnable && f.payload == std::vector<uint8_t>{1};
                });
            },
            20s));
    }

    vn::QVnpDebugDevice device;
    std::shared_ptr<SimulatedDevice> sim = std::make_shared<SimulatedDevice>();
    std::unique_ptr<vn::Vnp> client = std::make_unique<vn::Vnp>();
};

TEST_F(DebugDeviceLink, TextBothWays)
{
    QByteArray typed(40, '\0');
    for (int i = 0; i < typed.size(); ++i)
        typed[i] = char('a' + i % 26);
    EXPECT_EQ(device.write(typed), 40);
    const auto debugFrames = [](const std::vector<SimulatedDevice::ReceivedFrame> &frames) {
        std::vector<std::vector<uint8_t>> pieces;
        for (const auto &f : frames)
            if (f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == vn::test::CmdDebugText)
                pieces.push_back(f.payload);
        return pieces;
    };
    ASSERT_TRUE(sim->waitForFrames([&](const auto &frames) { return debugFrames(frames).size() >= 2; }, 20s));
    const auto pieces = debugFrames(sim->receivedFrames());
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 31u);
    EXPECT_EQ(pieces[1].size(), 9u);

    // readyRead comes on the engine's thread, possibly before a wait could
    // start: poll for it rather than wait for a new emission.
    const std::shared_ptr<std::atomic<bool>> ready = announced(device);
    sim->sendDebugText("hello");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready->load(); }, 20000));
    EXPECT_EQ(readAll(device), "hello");
    device.setVnp(nullptr);
    client.reset();
}

// The GUI thread types while the connection's worker unbinds and frees the
// engine: no write may reach the freed engine.
TEST_F(DebugDeviceLink, WritesStopReachingTheEngineOnceUnbound)
{
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::atomic<int> sent{0};
    std::thread typist([&] {
        while (!stop)
            ++(device.write("k") < 0 ? refused : sent);
    });
    while (sent.load() < 100)
        std::this_thread::yield();
    device.setVnp(nullptr);
    client.reset();
    const int before = refused.load();
    while (refused.load() < before + 100)
        std::this_thread::yield();
    stop = true;
    typist.join();
}

// Bound to a link that is already up, as the connection's worker binds it:
// the link then asks the device for its text itself.
TEST(DebugDeviceLateBinding, ALiveLinkSwitchesTheDevicesTextOn)
{
    auto sim = std::make_shared<SimulatedDevice>();
    auto client = std::make_unique<vn::Vnp>();
    vn::QVnpDebugDevice device;
    sim->open();
    client->setIODevice(sim);
    std::future<int> connected = client->connect();
    ASSERT_EQ(connected.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(connected.get(), 1);
    EXPECT_FALSE(sim->sendDebugText("unasked")) << "no text before it is asked for";

    const std::shared_ptr<std::atomic<bool>> ready = announced(device);
    device.setVnp(client.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->debugOutputEnabled(); }, 20000));
    EXPECT_TRUE(sim->sendDebugText("hello"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ready->load(); }, 20000));
    EXPECT_EQ(readAll(device), "hello");
    device.setVnp(nullptr);
    client.reset();
}

// Bound while the link's entry sequence waits for the device to answer its
// own debug switch (off): the switch the binding asks for still goes out
// once the sequence is through.
TEST(DebugDeviceLateBinding, BindingDuringTheEntrySequenceStillSwitchesTheTextOn)
{
    auto sim = std::make_shared<SimulatedDevice>();
    auto client = std::make_unique<vn::Vnp>();
    vn::QVnpDebugDevice device;
    sim->open();
    sim->setCommandFault(vn::test::CmdDebugEnable, SimulatedDevice::Fault::Silent);
    client->setIODevice(sim);
    std::future<int> connected = client->connect();
    const auto debugSwitches = [](const std::vector<SimulatedDevice::ReceivedFrame> &frames) {
        std::vector<std::vector<uint8_t>> switches;
        for (const auto &f : frames)
            if (f.command == vn::test::CmdDebugEnable)
                switches.push_back(f.payload);
        return switches;
    };
    ASSERT_TRUE(sim->waitForFrames([&](const auto &frames) { return !debugSwitches(frames).empty(); }, 15s));
    device.setVnp(client.get());
    sim->setCommandFault(vn::test::CmdDebugEnable, SimulatedDevice::Fault::None);
    ASSERT_EQ(connected.wait_for(15s), std::future_status::ready);
    EXPECT_TRUE(QTest::qWaitFor([&] { return sim->debugOutputEnabled(); }, 10000));
    EXPECT_EQ(debugSwitches(sim->receivedFrames()), (std::vector<std::vector<uint8_t>>{{0}, {1}}));
    device.setVnp(nullptr);
    client.reset();
}

} // namespace

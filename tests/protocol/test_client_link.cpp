// The protocol client against the simulated device: connecting and
// identifying, jobs on a live MDI link, debug text, handlers replaced while
// the "VNP" thread calls them, what the client logs about writes, and what
// its destruction leaves behind.

#include "client_on_sim_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vn::test::SimulatedDevice;
using Frames = std::vector<SimulatedDevice::ReceivedFrame>;

constexpr uint16_t kDebugEnable = vn::test::CmdDebugEnable;
constexpr uint16_t kDebugText = vn::test::CmdDebugText;

template <typename T> T resultWithin(std::future<T> &future, std::chrono::seconds bound = 20s)
{
    EXPECT_EQ(future.wait_for(bound), std::future_status::ready);
    return future.get();
}

bool brokenPromise(std::future<int> &future)
{
    if (future.wait_for(0s) != std::future_status::ready) {
        return false;
    }
    try {
        future.get();
    } catch (const std::future_error &error) {
        return error.code() == std::future_errc::broken_promise;
    }
    return false;
}

size_t countFrames(const Frames &frames, uint16_t command)
{
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [command](const auto &f) {
        return f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == command;
    }));
}

bool hasAbortSequence(const Frames &frames)
{
    return std::any_of(frames.begin(), frames.end(),
                       [](const auto &f) { return f.kind == SimulatedDevice::ReceivedFrame::Kind::Abort; });
}

// Collects the client's log lines; tests wait for one to appear.
class LogCollector
{
public:
    void install(vn::Vnp &client)
    {
        client.setLogHandler([this](std::string &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
            m_changed.notify_all();
        });
    }

    bool waitForLineStarting(const std::string &prefix, std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] {
            return std::any_of(m_lines.begin(), m_lines.end(),
                               [&](const std::string &line) { return line.rfind(prefix, 0) == 0; });
        });
    }

    size_t countContaining(const std::string &text)
    {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(
            std::count_if(m_lines.begin(), m_lines.end(),
                          [&](const std::string &line) { return line.find(text) != std::string::npos; }));
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class ClientLink : public ClientOnSimDevice
{
protected:
    // As the connection does it: connect within 15 s, then the product id
    // within ten polls 100 ms apart, in the MDI mode.
    void connectAndIdentify()
    {
        std::future<int> connected = client->connect();
        ASSERT_EQ(resultWithin(connected, 15s), 1);
        ASSERT_TRUE(waitUntil([&] { return client->productId() != 0; }, 1000ms));
        ASSERT_EQ(client->mode(), VNP_MODE_MDI);
    }
};

TEST_F(ClientLink, ConnectsAndReportsWhatTheDeviceToldAboutItself)
{
    connectAndIdentify();
    const vn::test::SimIdentity identity = device->identity();
    EXPECT_EQ(client->productId(), identity.versions[0].productId);

    // The rest of the entry sequence follows the version step.
    ASSERT_TRUE(waitUntil(
        [&] {
            VnpDipConfig dip{};
            return client->dipConfig(dip) &&
                   client->systemStatus() == static_cast<int>(identity.systemStatus);
        },
        20000ms));
    vn::Version boot, app, module;
    ASSERT_TRUE(client->bootloaderVersion(boot));
    EXPECT_EQ(boot, (vn::Version{0x0A21, 0, 1, 2, 0}));
    ASSERT_TRUE(client->appVersion(app));
    EXPECT_EQ(app, (vn::Version{0x0A21, 0, 3, 14, 2}));
    EXPECT_FALSE(client->moduleVersion(0, module)) << "the device reports two versions only";
    EXPECT_EQ(client->serialNumber(), identity.serialNumber);
    VnpDipConfig dip{};
    ASSERT_TRUE(client->dipConfig(dip));
    EXPECT_EQ(dip.value3, identity.dip.word1);
    EXPECT_EQ(std::string(dip.text), identity.dip.text);
    EXPECT_EQ(device->deviceBaudRate(), 230400u);
}

// Bus jobs run one after the other on the live link, which stays up.
TEST_F(ClientLink, BusJobsRunOnTheLinkAndItStays)
{
    connectAndIdentify();
    std::future<int> can = client->canClose();
    std::future<int> a2b = client->a2bClose();
    EXPECT_EQ(resultWithin(can), VNP_OK);
    EXPECT_EQ(resultWithin(a2b), VNP_OK);
    EXPECT_EQ(client->mode(), VNP_MODE_MDI);

    const uint8_t text[] = {'o', 'k'};
    client->debugSend(text, sizeof text);
    EXPECT_TRUE(device->waitForFrames([](const Frames &f) { return countFrames(f, kDebugText) == 1; }, 20s));
}

TEST_F(ClientLink, DebugSendCutsTheBytesInto31BytePiecesInOrder)
{
    connectAndIdentify();
    std::vector<uint8_t> bytes(70);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>('A' + i % 26);
    }
    client->debugSend(bytes.data(), 0);
    client->debugSend(bytes.data(), -3);
    client->debugSend(bytes.data(), static_cast<int>(bytes.size()));

    ASSERT_TRUE(device->waitForFrames([](const Frames &f) { return countFrames(f, kDebugText) >= 3; }, 20s));
    std::vector<std::vector<uint8_t>> pieces;
    for (const auto &frame : device->receivedFrames()) {
        if (frame.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && frame.command == kDebugText) {
            pieces.push_back(frame.payload);
        }
    }
    const std::vector<std::vector<uint8_t>> expected = {
        {bytes.begin(), bytes.begin() + 31},
        {bytes.begin() + 31, bytes.begin() + 62},
        {bytes.begin() + 62, bytes.end()},
    };
    EXPECT_EQ(pieces, expected) << "empty requests queue nothing; pieces go out in order";
}

TEST_F(ClientLink, ADebugDataHandlerSwitchesDebugOutputOnAndReceivesTheText)
{
    std::promise<std::string> received;
    client->setDebugDataHandler([&received, done = false](const uint8_t *bytes, int count) mutable {
        if (!done) {
            done = true;
            received.set_value(
                std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count)));
        }
    });
    connectAndIdentify();
    EXPECT_TRUE(device->waitForFrames(
        [](const Frames &frames) {
            return std::any_of(frames.begin(), frames.end(), [](const auto &f) {
                return f.command == kDebugEnable && f.payload == std::vector<uint8_t>{1};
            });
        },
        20s));
    EXPECT_TRUE(device->debugOutputEnabled());

    device->sendDebugText("hello");
    std::future<std::string> text = received.get_future();
    EXPECT_EQ(resultWithin(text), "hello");
    client.reset(); // the handler refers to this test's promise
}

TEST_F(ClientLink, WithoutADebugDataHandlerConnectLeavesDebugOutputOff)
{
    connectAndIdentify();
    // Jobs run in order: once this piece arrived, a debug-enable job queued by
    // connect would have run before it.
    const uint8_t text[] = {'x'};
    client->debugSend(text, sizeof text);
    ASSERT_TRUE(device->waitForFrames([](const Frames &f) { return countFrames(f, kDebugText) == 1; }, 20s));
    for (const auto &frame : device->receivedFrames()) {
        if (frame.command == kDebugEnable) {
            EXPECT_EQ(frame.payload, std::vector<uint8_t>{0});
        }
    }
    EXPECT_FALSE(device->debugOutputEnabled());
}

// Handlers are replaced from another thread while the "VNP" thread calls
// them; a handler may also install its successor from inside a call.
TEST_F(ClientLink, HandlersCanBeReplacedWhileTheyAreCalled)
{
    connectAndIdentify();
    // Every report reaches exactly one of the handlers, whichever is
    // installed at the time.
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    auto handler = [&](std::shared_ptr<int> counter) {
        return [counter, &mutex, &called, &calls](int) {
            ++*counter;
            std::lock_guard lock(mutex);
            ++calls;
            called.notify_all();
        };
    };
    client->setProfileHandler(handler(std::make_shared<int>(0)));
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (int i = 0; !stop; ++i) {
            auto counter = std::make_shared<int>(i);
            client->setProfileHandler(handler(counter));
            client->setLogHandler(
                [counter](std::string &line) { *counter += static_cast<int>(line.size()); });
        }
    });
    constexpr int reports = 100;
    for (int i = 0; i < reports; ++i) {
        device->sendProfileChange(static_cast<uint8_t>(i % 4));
    }
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(called.wait_for(lock, 20s, [&] { return calls == reports; }));
    }
    stop = true;
    replacer.join();

    std::promise<int> second;
    client->setProfileHandler(
        [&](int) { client->setProfileHandler([&second](int profile) { second.set_value(profile); }); });
    device->sendProfileChange(1);
    device->sendProfileChange(2);
    std::future<int> profile = second.get_future();
    EXPECT_EQ(resultWithin(profile), 2);
    client.reset(); // the handlers refer to this test's locals
}

// A device that takes only part of a write loses the rest; the log says so.
class ShortWriteDevice : public SimulatedDevice
{
public:
    ~ShortWriteDevice() override { stopThread(); }

    uint32_t write(const uint8_t *bytes, uint32_t count) override
    {
        return SimulatedDevice::write(bytes, std::min<uint32_t>(count, 4));
    }
};

TEST(ClientWrites, AShortfallOfTheDeviceIsLogged)
{
    LogCollector log; // outlives the client that calls it
    auto device = std::make_shared<ShortWriteDevice>();
    device->open();
    vn::Vnp client;
    log.install(client);
    client.setIODevice(device);
    std::future<int> connected = client.connect();
    // Probing starts with the 18-byte transfer abort sequence.
    EXPECT_TRUE(log.waitForLineStarting("TX: Error: device accepted 4 of 18 bytes", 20000ms));
}

TEST(ClientWrites, ADetachedDeviceTakesNothingAndLogsNoShortfall)
{
    LogCollector log;
    vn::Vnp client;
    log.install(client);
    auto device = std::make_shared<SimulatedDevice>();
    device->open();
    client.setIODevice(device);
    client.setIODevice(nullptr);
    EXPECT_EQ(client.ioDevice(), nullptr);
    std::future<int> connected = client.connect();
    ASSERT_TRUE(log.waitForLineStarting("TX: 18 bytes", 20000ms));
    EXPECT_EQ(log.countContaining("device accepted"), 0u);
    EXPECT_TRUE(device->wireLog().empty());
}

// The client closes its device and releases every job it will never run:
// the one the engine was running and those still queued.
TEST(ClientLifetime, DestructionClosesTheDeviceAndBreaksThePendingFutures)
{
    auto device = std::make_shared<SimulatedDevice>();
    device->open();
    device->setFault(SimulatedDevice::Fault::Silent);
    auto client = std::make_unique<vn::Vnp>();
    client->setIODevice(device);
    std::future<int> connected = client->connect();
    ASSERT_TRUE(device->waitForFrames(&hasAbortSequence, 20s)) << "probing has begun";
    std::future<int> reset = client->reset();
    std::future<int> read = client->dspRead(nullptr, 0xFF3F001F, 15, 1, true);

    client.reset();
    EXPECT_FALSE(device->isOpen());
    EXPECT_TRUE(brokenPromise(connected));
    EXPECT_TRUE(brokenPromise(reset));
    EXPECT_TRUE(brokenPromise(read));
}

} // namespace

// The "VNP" thread's loop: a job queued while the thread is idle goes out at
// once rather than at the thread's next tick, the device's bytes are served
// however many arrival events piled up, a thread held up keeps its link, an
// idle link ticks only for its keep-alive, a device whose frames keep coming
// is alive while the keep-alive's answer waits behind them, a silent one is
// found dead at the first unanswered keep-alive, and a stop ends an idle
// thread.

#include "protocol/vnp_client_p.h"

#include "simulated_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vn::test::SimulatedDevice;

void setIntResult(const VnpJobStruct *job, std::promise<int> *promise)
{
    promise->set_value(job->result);
}

// Notes which tick the thread had reached when the first request after the
// arming was written.
class TickStampedDevice : public SimulatedDevice
{
public:
    ~TickStampedDevice() override { stopThread(); }

    uint32_t write(const uint8_t *bytes, uint32_t count) override
    {
        if (armed.exchange(false)) {
            tickAtWrite = ticks.load();
        }
        return SimulatedDevice::write(bytes, count);
    }

    std::atomic<int> ticks{0};
    std::atomic<bool> armed{false};
    std::atomic<int> tickAtWrite{-1};
};

bool isFrame(const uint8_t *bytes, uint32_t count, uint16_t command)
{
    return count >= 6 && bytes[0] == 0xAA && (uint16_t(bytes[3] << 8) | bytes[4]) == command;
}

// Holds the thread that writes the first ping after the arming, once the
// device has answered it, for the given time: as a machine too busy to run
// the client's thread would. Bus traffic reaches the client before the
// answer, as on a busy bus.
class HoldingDevice : public SimulatedDevice
{
public:
    ~HoldingDevice() override { stopThread(); }

    uint32_t write(const uint8_t *bytes, uint32_t count) override
    {
        const bool held = isFrame(bytes, count, vn::test::CmdVersion) && armed.exchange(false);
        if (held) {
            for (uint32_t id = 0; id < 20; ++id)
                sendCanFrame(vn::test::SimCanFrame{.identifier = id, .data = {}});
        }
        const uint32_t written = SimulatedDevice::write(bytes, count);
        if (held) {
            EXPECT_TRUE(waitForBytes(1, 5s));
            std::this_thread::sleep_for(hold);
            framesAtRelease = receivedFrames().size();
            released = true;
        }
        return written;
    }

    std::chrono::milliseconds hold{0};
    std::atomic<bool> armed{false};
    std::atomic<size_t> framesAtRelease{0};
    std::atomic<bool> released{false};
};

template <typename Device> class LinkedClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        device->open();
        client.exchangeDevice(device);
        device->setEventHandler(client.deviceEventHandler());
        vnp_set_auto_connect_off(client.engine, 0);
        VnpJobStruct job = client.makeJob(VNP_JOB_CONNECT);
        job.data.connect.value = VNP_JOB_CONNECT_VALUE;
        std::future<int> connected = client.submit<int>(job, &setIntResult);
        ASSERT_EQ(connected.wait_for(15s), std::future_status::ready);
        ASSERT_EQ(connected.get(), 1);
    }

    std::future<int> debugEnable()
    {
        VnpJobStruct job = client.makeJob(VNP_JOB_DEBUG_ENABLE);
        job.data.debugEnable.enable = VNP_JOB_DEBUG_ENABLE_ON;
        return client.submit<int>(job, &setIntResult);
    }

    std::shared_ptr<Device> device = std::make_shared<Device>();
    vn::VnpPrivate client;
};

// Once flooding, a device that always has more to read: after what the
// simulated device sends, its reads are filled up with small reports, as a
// device sending faster than the host parses.
class FloodingDevice : public SimulatedDevice
{
public:
    ~FloodingDevice() override { stopThread(); }

    uint32_t read(uint8_t *dest, uint32_t max) override
    {
        uint32_t got = SimulatedDevice::read(dest, max);
        if (!flooding)
            return got;
        static constexpr uint8_t report[] = {0xAA, 0x00, 0x02, 0x07, 0x20, 0x00, 0x01, 0xD6};
        while (got + sizeof report <= max) {
            std::copy(std::begin(report), std::end(report), dest + got);
            got += sizeof report;
        }
        return got;
    }
    uint32_t bytesAvailable() const override { return flooding ? 4096 : SimulatedDevice::bytesAvailable(); }

    std::atomic<bool> flooding{false};
};

using ClientLoop = LinkedClient<TickStampedDevice>;
using FloodedClient = LinkedClient<FloodingDevice>;
using HeldClient = LinkedClient<HoldingDevice>;
using StreamingClient = LinkedClient<SimulatedDevice>;

bool hasFrame(const std::vector<SimulatedDevice::ReceivedFrame> &frames, uint16_t command, size_t from = 0)
{
    return std::any_of(frames.begin() + std::ptrdiff_t(std::min(from, frames.size())), frames.end(),
                       [command](const auto &f) {
                           return f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == command;
                       });
}

size_t countFrames(const std::vector<SimulatedDevice::ReceivedFrame> &frames, uint16_t command, size_t from)
{
    return size_t(std::count_if(frames.begin() + std::ptrdiff_t(std::min(from, frames.size())), frames.end(),
                                [command](const auto &f) {
                                    return f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi &&
                                           f.command == command;
                                }));
}

// The entry sequence ends with the system status; version requests from
// then on are pings.
bool waitForEntrySequence(SimulatedDevice &device)
{
    return device.waitForFrames(
        [](const auto &frames) { return hasFrame(frames, vn::test::CmdSystemStatus); }, 20s);
}

// The job is queued from the tick observer, right after a tick, on the
// thread itself: its request must be on the wire before the next tick.
TEST_F(ClientLoop, AJobQueuedBetweenTicksGoesOutBeforeTheNextTick)
{
    size_t framesBefore = 0;
    std::promise<std::future<int>> queued;
    std::atomic<bool> once{false};
    client.tickObserver.set([&] {
        const int tick = ++device->ticks;
        if (tick == 2 && !once.exchange(true)) {
            framesBefore = device->receivedFrames().size();
            device->armed = true;
            queued.set_value(debugEnable());
        }
    });
    std::future<std::future<int>> queuedJob = queued.get_future();
    ASSERT_EQ(queuedJob.wait_for(5s), std::future_status::ready);
    std::future<int> job = queuedJob.get();
    ASSERT_EQ(job.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(job.get(), VNP_OK);
    client.tickObserver.set({});
    EXPECT_EQ(device->tickAtWrite.load(), 2);
    // The first frame written after the job was queued is its request.
    const auto frames = device->receivedFrames();
    ASSERT_GT(frames.size(), framesBefore);
    EXPECT_EQ(frames[framesBefore].command, vn::test::CmdDebugEnable);
}

// Jobs queued together run one at a time in order, though the device's
// arrival events pile up and are taken together: once the last has
// finished, every earlier one has.
TEST_F(ClientLoop, JobsQueuedTogetherFinishInOrder)
{
    std::future<int> jobs[8];
    for (auto &job : jobs) {
        job = debugEnable();
    }
    ASSERT_EQ(jobs[7].wait_for(5s), std::future_status::ready);
    for (auto &job : jobs) {
        ASSERT_EQ(job.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(job.get(), VNP_OK);
    }
}

// The thread is held for 3 s right after a ping went out, while the
// device's answer waits: three times the ping's time-out, thirty ticks. The
// answer is read before the time that passed is judged, and that time is
// taken once: the link stays, with no new authentication, and the pings go
// on answered.
TEST_F(HeldClient, AThreadHeldWhileThePingWasAnsweredKeepsTheLink)
{
    ASSERT_TRUE(waitForEntrySequence(*device));
    device->hold = 3s;
    device->armed = true;
    // What the device received once the hold ended is what the client did
    // after it.
    const auto afterTheHold = [this](const std::vector<SimulatedDevice::ReceivedFrame> &frames,
                                     uint16_t command) {
        if (!device->released)
            return std::ptrdiff_t{0};
        const auto from = frames.begin() + std::ptrdiff_t(device->framesAtRelease.load());
        return std::count_if(from, frames.end(), [command](const auto &f) {
            return f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == command;
        });
    };
    ASSERT_TRUE(device->waitForFrames(
        [&](const auto &frames) {
            return afterTheHold(frames, vn::test::CmdVersion) >= 2 ||
                   afterTheHold(frames, vn::test::CmdAuthenticate) > 0;
        },
        20s));
    const auto frames = device->receivedFrames();
    EXPECT_EQ(afterTheHold(frames, vn::test::CmdAuthenticate), 0);
    EXPECT_TRUE(
        std::none_of(frames.begin() + std::ptrdiff_t(device->framesAtRelease.load()), frames.end(),
                     [](const auto &f) { return f.kind == SimulatedDevice::ReceivedFrame::Kind::Abort; }));
    EXPECT_EQ(vnp_mode(client.engine), VNP_MODE_MDI);
}

// Between two keep-alives an idle link has nothing to judge but the next
// one's time: the thread ticks about once a ping, not every 100 ms.
TEST_F(ClientLoop, AnIdleLinkTicksOnlyForItsKeepAlive)
{
    ASSERT_TRUE(waitForEntrySequence(*device));
    client.tickObserver.set([this] { ++device->ticks; });
    const size_t from = device->receivedFrames().size();
    ASSERT_TRUE(device->waitForFrames(
        [from](const auto &frames) { return countFrames(frames, vn::test::CmdVersion, from) >= 1; }, 20s));
    const int ticksAtFirst = device->ticks.load();
    ASSERT_TRUE(device->waitForFrames(
        [from](const auto &frames) { return countFrames(frames, vn::test::CmdVersion, from) >= 3; }, 20s));
    const int ticks = device->ticks.load() - ticksAtFirst;
    client.tickObserver.set({});
    // Two pings apart: a tick for each ping's time, and one to spare for a
    // tick that lands beside a ping's write.
    EXPECT_LE(ticks, 3);
    EXPECT_FALSE(hasFrame(device->receivedFrames(), vn::test::CmdAuthenticate, from));
}

// The device streams CAN frames for about four seconds on a 230400-baud
// line; a ping sent meanwhile (one comes at least every second) is answered
// behind the frames already on their way, well after the ping's one second. The frames heard keep the
// link: none is lost to a new link, and the device is never authenticated
// again.
TEST_F(StreamingClient, FramesKeepTheLinkWhileTheKeepAlivesAnswerWaitsBehindThem)
{
    ASSERT_TRUE(waitForEntrySequence(*device));
    std::mutex mutex;
    std::condition_variable heard;
    std::vector<uint32_t> identifiers;
    client.dispatch.setCanHandler([&](CanEventType, vn::vnp::CanEventData data) {
        if (const auto *frame = std::get_if<std::shared_ptr<CanFrameStruct>>(&data)) {
            std::lock_guard lock(mutex);
            identifiers.push_back((*frame)->identifier);
            heard.notify_all();
        }
    });
    constexpr uint32_t frameCount = 4000;
    const size_t from = device->receivedFrames().size();
    device->setByteRateLimit(230400 / 10);
    for (uint32_t id = 0; id < frameCount; ++id)
        device->sendCanFrame(vn::test::SimCanFrame{.identifier = id, .data = {1, 2, 3, 4, 5, 6, 7, 8}});
    // Until every frame came, or the link was taken for dead.
    bool allHeard = false;
    for (int round = 0; round < 600 && !allHeard; ++round) {
        std::unique_lock lock(mutex);
        allHeard = heard.wait_for(lock, 100ms, [&] { return identifiers.size() >= frameCount; });
        if (!allHeard && hasFrame(device->receivedFrames(), vn::test::CmdAuthenticate, from))
            break;
    }
    client.dispatch.setCanHandler({});
    const auto frames = device->receivedFrames();
    EXPECT_FALSE(hasFrame(frames, vn::test::CmdAuthenticate, from)) << "the link was taken for dead";
    EXPECT_GE(countFrames(frames, vn::test::CmdVersion, from), 1u) << "no keep-alive ran during the stream";
    std::lock_guard lock(mutex);
    ASSERT_EQ(identifiers.size(), frameCount);
    for (uint32_t id = 0; id < frameCount; ++id)
        ASSERT_EQ(identifiers[id], id);
}

// A device that stops answering is found dead at the first keep-alive it
// leaves unanswered: the engine probes again.
TEST_F(StreamingClient, ASilentDeviceIsFoundDeadAtItsFirstUnansweredKeepAlive)
{
    ASSERT_TRUE(waitForEntrySequence(*device));
    device->setFault(SimulatedDevice::Fault::Silent);
    const size_t from = device->receivedFrames().size();
    ASSERT_TRUE(device->waitForFrames(
        [from](const auto &frames) { return hasFrame(frames, vn::test::CmdAuthenticate, from); }, 20s));
    const auto frames = device->receivedFrames();
    const auto probe = std::find_if(frames.begin() + std::ptrdiff_t(from), frames.end(), [](const auto &f) {
        return f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == vn::test::CmdAuthenticate;
    });
    EXPECT_LE(std::count_if(frames.begin() + std::ptrdiff_t(from), probe,
                            [](const auto &f) { return f.command == vn::test::CmdVersion; }),
              1);
}

// An idle thread sits in its wake-up wait; a stop ends it from there.
// A device that never runs dry holds no job: the thread reads in slices and
// serves its jobs between them.
TEST_F(FloodedClient, ADeviceThatNeverRunsDryHoldsNoJob)
{
    ASSERT_TRUE(waitForEntrySequence(*device));
    device->flooding = true;
    std::future<int> job = debugEnable();
    const bool ended = job.wait_for(20s) == std::future_status::ready;
    device->flooding = false;
    ASSERT_TRUE(ended);
    EXPECT_EQ(job.get(), VNP_OK);
}

TEST_F(ClientLoop, AStopEndsAnIdleThread)
{
    std::future<void> stopped = std::async(std::launch::async, [this] { client.stop(); });
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

} // namespace

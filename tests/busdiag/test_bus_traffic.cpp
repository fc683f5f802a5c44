// The bus endpoints over the real protocol client and a simulated device: an
// amplifier message as it reaches the device, and the device's bus reports
// as callbacks.

#include "bus_pump.h"
#include "bus_recorder.h"
#include "busdiag/bus_interfaces.h"
#include "connect/bus_endpoints.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

// Connects the four bus endpoints to one simulated device. The recorder turns the callbacks of
// MOST, A2B and UDS into lines; CAN is not attached to it, so its test sets callbacks of its own.
class BusTraffic : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.connect());
        // The recorder is attached before the endpoints get their client, so it does not miss a
        // report that arrives at once.
        recorder.attach(most);
        recorder.attach(a2b);
        recorder.attach(uds);
        for (vndsp::connect::QVnpBusEndpoint *endpoint :
             std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&most, &a2b, &uds, &can})
            endpoint->setVnp(sim.client.get());
    }
    // Unbinds the endpoints while the client still exists.
    void TearDown() override
    {
        for (vndsp::connect::QVnpBusEndpoint *endpoint :
             std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&most, &a2b, &uds, &can})
            endpoint->setVnp(nullptr);
    }

    // The lines added from here on, once there are count of them.
    Lines next(size_t count)
    {
        // With three lines already seen, next(2) waits for five and returns those from the fourth
        // on. Lines beyond the count are returned too, so a surplus report fails the comparison.
        // If the wait ends with too few lines, min keeps the start inside the list.
        const size_t start = seen;
        seen += count;
        Lines lines = recorder.waitForLines(seen);
        return Lines(lines.begin() + std::min(start, lines.size()), lines.end());
    }

    // Declared first: the endpoints detach before the client goes.
    SimClient sim;
    vndsp::connect::QVnpMost most;
    vndsp::connect::QVnpA2b a2b;
    vndsp::connect::QVnpUds uds;
    vndsp::connect::QVnpCan can;
    BusRecorder recorder;
    // Lines already handed out by next().
    size_t seen = 0;
};

TEST_F(BusTraffic, AmplifierVolumeReachesTheDevice)
{
    std::unique_ptr<MostMsgStruct> volume = MostInterface::ampVolumeMessage(0x64);
    most.send(*volume);
    // The message is still queued after send(); pumping passes it on, and the result shows that
    // exactly one went.
    EXPECT_EQ(pumpQueued(most), 1);
    const auto requests = sim.device->jobs().requests;
    const auto sent =
        std::find_if(requests.begin(), requests.end(), [](const auto &f) { return f.command == 0x621; });
    ASSERT_NE(sent, requests.end());
    // The wire has the high byte first, unlike the record in memory: address 04 01, block 22,
    // instance 01, function 04 00, operation 02, a zero, length 00 01, value 64.
    EXPECT_EQ(sent->payload,
              (std::vector<uint8_t>{0x04, 0x01, 0x22, 0x01, 0x04, 0x00, 0x02, 0x00, 0x00, 0x01, 0x64}));
}

TEST_F(BusTraffic, DeviceReportsBecomeCallbacks)
{
    sim.device->sendMostEvent(5, {3, 7});
    EXPECT_EQ(next(1), (Lines{"most event 5 MprDelayed 3 7"}));
    sim.device->sendMostEvent(7, {});
    EXPECT_EQ(next(1), (Lines{"most event 7 int 0"}));
    sim.device->sendA2bEvent(3, {1, 4});
    EXPECT_EQ(next(1), (Lines{"a2b event 3 Discovery 1 4"}));
    sim.device->sendUdsMessage(0x62, {0xF1, 0x90});
    // One message gives a callback line and a log line with the same number. The numbering goes on
    // across buses, so the MOST message below is #2.
    EXPECT_EQ(next(2), (Lines{"uds message #1", "uds log rx1 #1"}));
    vn::test::SimMostMessage sentByDevice;
    sentByDevice.functionBlock = 0x22;
    sentByDevice.function = 0x202;
    sentByDevice.data = {0x1E};
    sim.device->sendMostMessage(1, sentByDevice);
    EXPECT_EQ(next(2), (Lines{"most event 1 #2", "most log rx0 #2"}));
}

TEST_F(BusTraffic, ReceivedCanFrameIsAnEventAndALog)
{
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::string, CanFrameStruct>> seenFrames;
    // Copies the frame under the lock, so the test can read it after the callback has returned.
    const auto keep = [&](std::string what, const CanFrameStruct &frame) {
        std::lock_guard lock(mutex);
        seenFrames.emplace_back(std::move(what), frame);
        arrived.notify_all();
    };
    can.setEventCallback([&](CanEventType kind, QVnpCanEventData data) {
        keep("event " + std::to_string(kind), *std::get<0>(data));
    });
    can.setLogCallback([&](std::shared_ptr<CanFrameStruct> frame, uint8_t rx) {
        keep("log rx" + std::to_string(rx), *frame);
    });
    sim.device->sendCanFrame({0, 0, 0, 0x3C3, {0x01, 0x02}});
    std::unique_lock lock(mutex);
    // The predicate also catches frames that came before the wait began. The lock is held again
    // afterwards, so the list cannot change while it is checked.
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return seenFrames.size() >= 2; }));
    ASSERT_EQ(seenFrames.size(), 2u);
    EXPECT_EQ(seenFrames[0].first, "event 1");
    EXPECT_EQ(seenFrames[1].first, "log rx1");
    for (const auto &[what, frame] : seenFrames) {
        EXPECT_EQ(frame.identifier, 0x3C3u) << what;
        ASSERT_EQ(frame.length, 2) << what;
        EXPECT_EQ(frame.data[0], 0x01);
        EXPECT_EQ(frame.data[1], 0x02);
    }
}

TEST_F(BusTraffic, A2bStatusAndParameterRequests)
{
    auto status = a2b.getA2bStatus(A2bEventPowerFault);
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    // The two bytes of the last value arrive as one number, 0x0405.
    EXPECT_EQ(status.get(), (vndsp::connect::QVnpA2b::A2bStatus{1, true, 3, 0x0405}));
    // Each value travels as one byte.
    auto param = a2b.setParam(4, 300);
    ASSERT_EQ(param.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(param.get(), 1);
    const auto requests = sim.device->jobs().requests;
    const auto sent =
        std::find_if(requests.begin(), requests.end(), [](const auto &f) { return f.command == 0x64C; });
    ASSERT_NE(sent, requests.end());
    // 300 is 0x12C; its low byte 0x2C, which is 44, is what is sent.
    EXPECT_EQ(sent->payload, (std::vector<uint8_t>{4, 44}));
}

} // namespace

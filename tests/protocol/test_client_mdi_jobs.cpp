// The one-request MDI jobs through the protocol client against the simulated
// device: what each future delivers, what the device received, and a factory
// reset after which the link comes back by itself.

#include "client_on_sim_device.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using vn::test::SimMdiJobs;
using vn::test::SimulatedDevice;

template <typename T> T resultWithin(std::future<T> &future, std::chrono::seconds bound = 5s)
{
    EXPECT_EQ(future.wait_for(bound), std::future_status::ready);
    return future.get();
}

class ClientMdiJobs : public ClientOnSimDevice
{
protected:
    void SetUp() override
    {
        ClientOnSimDevice::SetUp();
        std::future<int> connected = client->connect();
        ASSERT_EQ(resultWithin(connected, 15s), 1);
        // The probe finishes the connect job just before it enters the mode.
        ASSERT_TRUE(waitUntil([&] { return client->mode() == VNP_MODE_MDI; }, 1000ms));
    }
};

TEST_F(ClientMdiJobs, DspParameterWrittenIsReadBack)
{
    std::future<int> written = client->dspParamWrite(VNP_DSP_PARAM_FEATURES, 0x00010203);
    std::future<unsigned> read = client->dspParamRead(VNP_DSP_PARAM_FEATURES);
    EXPECT_EQ(resultWithin(written), VNP_OK);
    EXPECT_EQ(resultWithin(read), 0x00010203u);
    EXPECT_EQ(device->jobs().dspParams.at(VNP_DSP_PARAM_FEATURES), 0x00010203u);

    // A monitoring test answers the level of each channel of its mask, the
    // lowest channel (2 here) first, big-endian.
    uint8_t result[4] = {};
    std::future<int> test = client->dspTest(8, 0x0304, result, sizeof result);
    EXPECT_EQ(resultWithin(test), VNP_OK);
    const uint32_t level = std::bit_cast<uint32_t>(device->jobs().monitorLevel(8, 2));
    EXPECT_EQ(result[0], level >> 24);
    EXPECT_EQ(result[1], (level >> 16) & 0xFF);
}

TEST_F(ClientMdiJobs, BusJobsReachTheDevice)
{
    std::future<int> canOpened = client->canOpen(500000);
    CanFrameStruct frame{};
    frame.identifier = 0x123;
    frame.length = 2;
    frame.data[0] = 0xAB;
    frame.data[1] = 0xCD;
    std::future<int> canSent = client->canFrameSend(frame);
    std::future<int> canParam = client->canSetParam(1, 2);
    std::future<int> mostOpened = client->mostOpen();
    MostMsgStruct most{};
    most.fblockId = 0x22;
    std::future<int> mostSent = client->mostMsgSend(most);
    UdsMsgStruct uds{};
    uds.serviceId = 0x3E;
    std::future<int> udsSent = client->udsMsgSend(uds);
    std::future<int> a2bOpened = client->a2bOpen();
    A2bMsgStruct a2b{};
    a2b.targetNode = 1;
    std::future<int> a2bSent = client->a2bMsgSend(a2b);
    std::future<int> a2bParam = client->a2bSetParam(4, 5);
    std::future<vn::Vnp::A2bStatus> powerFault = client->getA2bStatus(A2bEventPowerFault);
    std::future<vn::Vnp::A2bStatus> discovery = client->getA2bStatus(A2bEventDiscoveryStatus);
    std::future<vn::Vnp::A2bI2cResult> i2c = client->a2bI2c(0x68, 0, {0x10}, 3);
    std::future<int> descriptor = client->a2bDescriptorAddress();

    for (std::future<int> *f : {&canOpened, &canSent, &canParam, &mostOpened, &mostSent, &udsSent, &a2bOpened,
                                &a2bSent, &a2bParam}) {
        EXPECT_EQ(resultWithin(*f), VNP_OK);
    }
    const SimMdiJobs jobs = device->jobs();
    EXPECT_EQ(powerFault.get(),
              (vn::Vnp::A2bStatus{VNP_OK, true, jobs.a2bPowerFaultByte, jobs.a2bPowerFaultValue}));
    EXPECT_EQ(discovery.get(),
              (vn::Vnp::A2bStatus{VNP_OK, true, jobs.a2bDiscovery[0], jobs.a2bDiscovery[1]}));
    const vn::Vnp::A2bI2cResult read = i2c.get();
    EXPECT_EQ(std::get<0>(read), VNP_OK);
    EXPECT_EQ(std::get<1>(read), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2}));
    EXPECT_EQ(descriptor.get(), int(jobs.a2bDescriptor));

    EXPECT_TRUE(jobs.canOpen);
    EXPECT_EQ(jobs.canBitRate, 500000u);
    EXPECT_TRUE(jobs.mostOpen);
    EXPECT_TRUE(jobs.a2bOpen);
    const auto sentFrame = std::find_if(jobs.requests.begin(), jobs.requests.end(),
                                        [](const vn::test::SimMdiFrame &f) { return f.command == 0x610; });
    ASSERT_NE(sentFrame, jobs.requests.end());
    EXPECT_EQ(sentFrame->payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0x23, 0xAB, 0xCD}));
}

TEST_F(ClientMdiJobs, LocalIdWrittenIsReadBack)
{
    uint8_t out[2] = {0, 0x5A};
    uint8_t in[2] = {};
    std::future<int> written = client->localIdWrite(out, 2);
    EXPECT_EQ(resultWithin(written), VNP_OK);
    std::future<int> read = client->localIdRead(in, 2);
    EXPECT_EQ(resultWithin(read), VNP_OK);
    EXPECT_EQ(in[1], 0x5A);
}

// A write the device does not confirm is no write: silence and an error
// reply both fail it.
TEST_F(ClientMdiJobs, LocalIdWriteFailsWithoutConfirmation)
{
    for (const auto fault :
         {vn::test::SimulatedDevice::Fault::Silent, vn::test::SimulatedDevice::Fault::ErrorReply}) {
        SCOPED_TRACE(int(fault));
        device->setCommandFault(0x101, fault);
        uint8_t out[2] = {0, 0x5A};
        std::future<int> written = client->localIdWrite(out, 2);
        EXPECT_EQ(resultWithin(written), VNP_ERR_FAILED);
    }
}

// The device already resetting (code 2) counts as done; the engine then
// probes, and finds the restarted device at its default rate. However long
// the restart, within the probe's first attempt or between its retries
// (where the last retry at the default rate goes out just before the probe
// tries the faster rate), the link comes back at the right rate.
TEST_F(ClientMdiJobs, FactoryResetThenTheLinkComesBack)
{
    for (const auto restart : {300ms, 400ms, 450ms, 700ms}) {
        SCOPED_TRACE(restart.count());
        device->configureJobs([restart](SimMdiJobs &jobs) {
            jobs.factoryResetBusy = true;
            jobs.restartTime = restart;
        });
        std::future<int> reset = client->factoryReset();
        EXPECT_EQ(resultWithin(reset), VNP_OK);
        // The device stays deaf a while, so the probing mode is seen.
        ASSERT_TRUE(waitUntil([&] { return client->mode() == VNP_MODE_UNKNOWN; }, 5000ms));
        ASSERT_TRUE(waitUntil([&] { return client->mode() == VNP_MODE_MDI; }, 30000ms));
        std::future<int> open = client->canOpen(125000);
        EXPECT_EQ(resultWithin(open, 15s), VNP_OK);
        EXPECT_EQ(client->mode(), VNP_MODE_MDI);
        EXPECT_EQ(device->deviceBaudRate(), device->baudRate());
    }
}

} // namespace

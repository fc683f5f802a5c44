// A firmware flash through the protocol client against the simulated device,
// whose side of the upload is lrzsz's rz: the future's result, the image the
// device stored, the flash status states the handler saw and the empty
// requests the device logged while it flashed.

#include "protocol/vnp_client.h"
#include "protocol/vnp_status.h"

#include "simulated_device.h"
#include "zmodem_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using vn::test::SimFlashScript;
using vn::test::SimulatedDevice;
using zmtest::Bytes;

class ClientFlash : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (system("command -v rz >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "lrzsz is not installed";
        }
        ASSERT_TRUE(source.valid());
        content = zmtest::randomBytes(64 * 1024 + 17, 41);
        path = source.file("image.qmf");
        ASSERT_TRUE(zmtest::writeFile(path, content));
        device->open();
        client->setIODevice(device);
        client->setFlashStatusHandler([this](const vn::vnp::FlashStatus &status) {
            std::lock_guard lock(mutex);
            if (states.empty() || states.back() != status.state()) {
                states.push_back(status.state());
            }
        });
        std::future<int> connected = client->connect();
        ASSERT_EQ(connected.wait_for(15s), std::future_status::ready);
        ASSERT_EQ(connected.get(), 1);
    }

    int flash()
    {
        std::future<int> result = client->flashFile(path);
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get();
    }

    // Empty requests the device received after the host's abort sequence
    // ended the upload.
    static int emptyRequestsAfterUpload(const std::vector<SimulatedDevice::ReceivedFrame> &frames)
    {
        int count = -1;
        for (const SimulatedDevice::ReceivedFrame &f : frames) {
            if (f.kind == SimulatedDevice::ReceivedFrame::Kind::Abort) {
                count = 0;
            } else if (count >= 0 && f.kind == SimulatedDevice::ReceivedFrame::Kind::Mdi &&
                       f.command == 0x000) {
                ++count;
            }
        }
        return count;
    }
    // The last empty request follows the message that finished the job: it
    // may still be on its way when the future is ready.
    bool sawEmptyRequests(int expected) const
    {
        device->waitForFrames(
            [&](const auto &frames) { return emptyRequestsAfterUpload(frames) >= expected; }, 20s);
        return emptyRequestsAfterUpload(device->receivedFrames()) == expected;
    }

    std::vector<int32_t> seenStates()
    {
        std::lock_guard lock(mutex);
        return states;
    }

    zmtest::TempDir source;
    Bytes content;
    std::string path;
    std::mutex mutex;
    std::vector<int32_t> states;
    std::shared_ptr<SimulatedDevice> device = std::make_shared<SimulatedDevice>();
    std::unique_ptr<vn::Vnp> client = std::make_unique<vn::Vnp>();
};

TEST_F(ClientFlash, FlashCompletesWithTheImageOnTheDevice)
{
    ASSERT_EQ(flash(), VNP_OK);
    EXPECT_EQ(device->flashedImage(), content);
    EXPECT_EQ(seenStates(), (std::vector<int32_t>{1, 3, 7, 9}));
    // One empty request per device message after the upload, none answered.
    EXPECT_TRUE(sawEmptyRequests(int(SimFlashScript{}.afterUpload.size())));
    // The link stays up for the next job.
    std::future<int> written = client->dspParamWrite(VNP_DSP_PARAM_FEATURES, 0x0102);
    ASSERT_EQ(written.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(written.get(), VNP_OK);
}

TEST_F(ClientFlash, DeviceReportingFailureFailsTheFlash)
{
    SimFlashScript script;
    script.afterUpload = {{4, 0}, {9, 0}};
    device->setFlashScript(script);
    EXPECT_EQ(flash(), VNP_ERR_FAILED);
    EXPECT_EQ(seenStates().back(), vn::vnp::FlashStatus::Failed);
    EXPECT_TRUE(sawEmptyRequests(2));
}

} // namespace

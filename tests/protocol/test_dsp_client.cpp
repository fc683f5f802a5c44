// The connection's identification path through the protocol client and the
// simulated device in real time: connect, product id, mode, then the DSP
// read of the whole block. A few data versions here; every version is
// covered by the engine-level tests with simulated time.

#include "test_dsp_support.h"

#include "protocol/vnp_client.h"
#include "sim_client.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace dsptest {
namespace {

using namespace std::chrono_literals;

constexpr int CHANNELS = 2;

const VersionCase &versionCase(uint32_t version)
{
    for (const VersionCase &v : kVersions) {
        if (v.version == version) {
            return v;
        }
    }
    throw std::invalid_argument("no such version");
}

TEST(DspClient, IdentificationPathReadsTheWholeBlock)
{
    for (const uint32_t version : {215u, 205u, 199u}) {
        const VersionCase &v = versionCase(version);
        SCOPED_TRACE(caseName(v));
        auto device = std::make_shared<SimulatedDevice>();
        const Block deviceBlock = randomBlock(version, CHANNELS, 4, 300 + version);
        device->setDspSettings(*deviceBlock);
        device->open();

        // As the connection prepares its block before the first read.
        Block block = newBlock();
        block->productId = 0x0A21;
        block->channelCount = CHANNELS;
        vnp_dsp_settings_init(block.get());
        const Block before = copyOf(*block);

        vn::Vnp client;
        std::atomic<int> profiles{0};
        client.setProfileHandler([&](int) { ++profiles; });
        ASSERT_TRUE(vn::test::connectClientTo(client, device));
        // The product id arrives with the link's identification, whenever
        // the machine gets to it.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (client.productId() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(client.productId(), 0);
        ASSERT_EQ(client.mode(), VNP_MODE_MDI);

        const int before11 = profiles.load();
        std::future<int> read = client.dspRead(block.get(), IDENT_PARTS, 15, channelBits(CHANNELS), true);
        ASSERT_EQ(read.wait_for(15s), std::future_status::ready);
        ASSERT_EQ(read.get(), 1);
        EXPECT_EQ(joined(blockDiff(*block, *expectedRead(*deviceBlock, *before, v))), "");
        // The current-preset reply is the device's profile report as well.
        EXPECT_EQ(profiles.load() - before11, 1);
    }
}

// The write goes through the client as well; the block is only touched on
// the client's thread while the future is pending.
TEST(DspClient, WriteThenReadBack)
{
    auto device = std::make_shared<SimulatedDevice>();
    device->setDspSettings(*randomBlock(215, CHANNELS, 4, 1));
    device->open();
    vn::Vnp client;
    ASSERT_TRUE(vn::test::connectClientTo(client, device));

    Block host = randomBlock(215, CHANNELS, 4, 2);
    std::future<int> written =
        client.dspWrite(host.get(), ALL_PARTS & ~VNP_DSP_SOURCE, 0xF, channelBits(CHANNELS));
    ASSERT_EQ(written.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(written.get(), 1);
    Block back = freshBlock(CHANNELS);
    std::future<int> read = client.dspRead(back.get(), IDENT_PARTS, 15, channelBits(CHANNELS), true);
    ASSERT_EQ(read.wait_for(15s), std::future_status::ready);
    ASSERT_EQ(read.get(), 1);
    EXPECT_EQ(back->channels[1][3].gain, host->channels[1][3].gain);
    EXPECT_EQ(back->channels[1][3].pointCount, host->channels[1][3].pointCount);
    EXPECT_EQ(back->presets[2].masterGain, host->presets[2].masterGain);
    EXPECT_STREQ(back->name, host->name);
}

} // namespace
} // namespace dsptest

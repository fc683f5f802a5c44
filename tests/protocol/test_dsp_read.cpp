// The DSP read against the simulated device: every data version's wire forms,
// the early ends (versions 216-299, errors), the head-unit exchange and the
// bounds on what the device reports.

#include "test_dsp_support.h"

namespace dsptest {
namespace {

using vn::test::SimMdiFrame;

// The identification read of the connection, for every data version, with
// 18 output channels and four presets; one version also with 64 channels.
TEST(DspRead, IdentificationReadReducesTheDeviceBlockByVersion)
{
    for (const VersionCase &v : kVersions) {
        for (const int channels : {18, v.version == 215 ? 64 : 0}) {
            if (channels == 0) {
                continue;
            }
            SCOPED_TRACE(caseName(v) + ", " + std::to_string(channels) + " channels");
            DspLink link;
            Block device = randomBlock(v.version, channels, 4, v.version);
            link.device.setDspSettings(*device);
            ASSERT_TRUE(link.connect());

            Block block = freshBlock(channels);
            const Block before = copyOf(*block);
            const size_t profileNotes = link.notesOfKind(VNP_NOTIFY_PROFILE);
            ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, channelBits(channels), true), VNP_OK);

            const Block expected = expectedRead(*device, *before, v);
            EXPECT_EQ(joined(blockDiff(*block, *expected)), "");
            // The current-preset reply is also the device's profile report.
            EXPECT_EQ(link.notesOfKind(VNP_NOTIFY_PROFILE) - profileNotes, 1u);
            EXPECT_EQ(link.mdiState(), "Idle");
        }
    }
}

// A device without presets gets no preset byte, and each per-preset state
// runs once for preset 0.
TEST(DspRead, WithoutPresetsNoPresetByteIsSent)
{
    DspLink link;
    Block device = randomBlock(215, 4, 0, 7);
    link.device.setDspSettings(*device);
    ASSERT_TRUE(link.connect());
    Block block = freshBlock(4);
    const Block before = copyOf(*block);
    ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, channelBits(4), true), VNP_OK);

    EXPECT_EQ(joined(blockDiff(*block, *expectedRead(*device, *before, kVersions[0]))), "");
    // Master, then channels 1-4 (1-based): one request each, no preset byte.
    std::vector<std::vector<uint8_t>> channelRequests;
    for (const Sent &s : link.sentOf(0x710)) {
        channelRequests.push_back(s.payload);
    }
    EXPECT_EQ(channelRequests, (std::vector<std::vector<uint8_t>>{{0}, {1}, {2}, {3}, {4}}));
    EXPECT_EQ(link.sentOf(0x711).at(0).payload, std::vector<uint8_t>{});
    EXPECT_EQ(link.sentOf(0x70F).at(0).payload, std::vector<uint8_t>{0});
}

// Versions 216-299 end the read after the version, with only the name and
// the version taken.
TEST(DspRead, VersionsFrom216To299EndTheReadAfterTheVersion)
{
    for (const uint32_t version : {216u, 250u, 299u}) {
        SCOPED_TRACE(version);
        DspLink link;
        Block device = randomBlock(version, 8, 4, 3);
        link.device.setDspSettings(*device);
        ASSERT_TRUE(link.connect());
        Block block = freshBlock(8);
        Block expected = copyOf(*block);
        ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, channelBits(8), true), VNP_OK);
        std::strcpy(expected->name, device->name);
        expected->version = version;
        EXPECT_EQ(joined(blockDiff(*block, *expected)), "");
        EXPECT_TRUE(link.sentOf(0x716).empty());
    }
}

// A failed step fails the job, and the MDI mode authenticates again before
// anything else: the device sees the entry sequence once more.
TEST(DspRead, AnErrorReplyAtChannelPropertiesFailsAndStartsOverAtAuthentication)
{
    DspLink link;
    link.device.setDspSettings(*randomBlock(215, 8, 4, 5));
    link.device.setDspReplyHook([](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
        // [preset][channel]: channel 3 of preset 1.
        if (request.command == 0x710 && request.payload == std::vector<uint8_t>{1, 3}) {
            replies = {{0xFFF, {0, 1, 0x07, 0x10}}};
        }
    });
    ASSERT_TRUE(link.connect());
    Block block = freshBlock(8);
    link.device.clearLogs();
    ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, channelBits(8), true), VNP_ERR_FAILED);
    std::vector<uint16_t> after;
    bool failed = false;
    for (const auto &f : link.device.receivedFrames()) {
        if (failed) {
            after.push_back(f.command);
        }
        failed = failed || (f.command == 0x710 && f.payload == std::vector<uint8_t>{1, 3});
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), 0x000); // Authent
    ASSERT_TRUE(link.runUntil([&] { return link.mdiState() == "Idle"; }, 10000));
    EXPECT_GE(std::count(after.begin(), after.end(), 0x001), 1);
}

TEST(DspRead, HeadunitControlsAreReadByWireIndex)
{
    DspLink link;
    Block device = randomBlock(215, 2, 4, 9);
    device->headunit = {1, 2, 3, 4, 5, 6, 7}; // bass mid treble fade balance volume aux
    link.device.setDspSettings(*device);
    ASSERT_TRUE(link.connect());

    Block block = freshBlock(2);
    block->headunitPending = 0x18; // wire indices 3 (balance) and 4 (fade)
    ASSERT_EQ(link.read(block.get(), VNP_DSP_HEADUNIT, 0, 0, false), VNP_OK);
    EXPECT_EQ(block->headunit.balance, 5);
    EXPECT_EQ(block->headunit.fade, 4);
    EXPECT_EQ(block->headunit.bass, 0);
    EXPECT_EQ(block->headunitPending, 0u);
    const auto requests = link.sentOf(0x706);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].payload[0], 3);
    EXPECT_EQ(requests[1].payload[0], 4);

    // Nothing pending: nothing is asked.
    const size_t before = link.sent.size();
    ASSERT_EQ(link.read(block.get(), VNP_DSP_HEADUNIT, 0, 0, false), VNP_OK);
    EXPECT_EQ(link.sent.size(), before + 0);

    // An answer for another control fails the job.
    link.device.setDspReplyHook([](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
        if (request.command == 0x706 && !replies.empty() && replies[0].command == 0x706) {
            replies[0].payload[0] ^= 1;
        }
    });
    block->headunitPending = 0x7F;
    EXPECT_EQ(link.read(block.get(), VNP_DSP_HEADUNIT, 0, 0, false), VNP_ERR_FAILED);
    EXPECT_EQ(block->headunitPending, 0x7Fu);
}

// An unanswered preset count leaves 255, and the paged states still ask for
// four presets only; a channel list and a point list longer than the block
// holds are cut.
TEST(DspRead, CountsFromTheDeviceAreBounded)
{
    DspLink link;
    Block device = randomBlock(215, 8, 4, 11);
    device->channels[0][0].pointCount = 64;
    link.device.setDspSettings(*device);
    link.device.setDspReplyHook([](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
        if (request.command == 0x716 && request.payload == std::vector<uint8_t>{2}) {
            replies.clear(); // no preset count
        }
        if (request.command == 0x714 && request.payload == std::vector<uint8_t>{5, 0, 1}) {
            // Six points more than the block holds.
            for (int i = 0; i < 6 * 11; ++i) {
                replies[0].payload.push_back(0x40);
            }
        }
        if (request.command == 0x711) {
            // Entries for 70 channels.
            replies[0].payload.resize(1 + 70 * 8, 0x11);
        }
    });
    ASSERT_TRUE(link.connect());
    Block block = freshBlock(8);
    ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, channelBits(8), true), VNP_OK);
    EXPECT_EQ(block->presetCount, 255);
    EXPECT_EQ(link.sentOf(0x710).size(), 4u * 9u); // master and 8 channels, 4 presets
    EXPECT_EQ(block->channels[0][0].pointCount, 64);
    EXPECT_EQ(block->channels[0][0].points[63].frequency, float(device->channels[0][0].points[63].frequency));
    EXPECT_EQ(block->channelMap[8], 0u); // beyond channelCount
}

// The wide form's f64 corners become integers by truncation; nonsense is
// clamped to the field's range.
TEST(DspRead, WideCornersAreTruncated)
{
    struct Case
    {
        double value;
        uint16_t corner;
    };
    const Case cases[] = {{80.9, 80}, {19999.99, 19999}, {-5.0, 0}, {1e9, 65535}, {std::nan(""), 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        DspLink link;
        link.device.setDspSettings(*randomBlock(199, 1, 0, 2));
        link.device.setDspReplyHook([&](const SimMdiFrame &request, std::vector<SimMdiFrame> &replies) {
            if (request.command == 0x714 && request.payload.at(0) == 3) {
                // [3] channel type design, then loP as f64.
                uint64_t bits = 0;
                std::memcpy(&bits, &c.value, sizeof bits);
                for (int i = 0; i < 8; ++i) {
                    replies[0].payload[4 + i] = uint8_t(bits >> (56 - 8 * i));
                }
            }
        });
        ASSERT_TRUE(link.connect());
        Block block = freshBlock(1);
        ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, 1, true), VNP_OK);
        EXPECT_EQ(block->channels[0][0].loP, c.corner);
    }
}

// Feature requests the device refuses cost each feature state its time-out
// and the read still completes; without channels the read goes straight to
// the features.
TEST(DspRead, RefusedFeaturesWaitForTheirTimeOutAndComplete)
{
    DspLink link;
    link.device.setDspSettings(*randomBlock(215, 4, 4, 4));
    link.device.setCommandFault(0x70F, SimulatedDevice::Fault::ErrorReply);
    ASSERT_TRUE(link.connect());
    Block block = freshBlock(4);
    const int64_t start = link.now;
    ASSERT_EQ(link.read(block.get(), IDENT_PARTS, 15, 0, true), VNP_OK);
    // Noise cancellation, impulse response, upmix and time alignment.
    EXPECT_GE(link.now - start, 1000 + 4000 + 1000 + 1000);
    EXPECT_LE(link.now - start, 1000 + 4000 + 1000 + 1000 + 500);
    EXPECT_TRUE(link.sentOf(0x710).size() == 4u); // the master only
}

// Without the version bit, the initialise flag applies the defaults first.
TEST(DspRead, InitialiseFlagAppliesTheDefaultsWhenTheVersionIsNotRead)
{
    DspLink link;
    link.device.setDspSettings(*randomBlock(215, 4, 4, 8));
    ASSERT_TRUE(link.connect());
    Block block = freshBlock(4);
    block->channels[2][3].gain = 77;
    block->version = 215;
    ASSERT_EQ(link.read(block.get(), VNP_DSP_SOURCE, 0, 0, true), VNP_OK);
    EXPECT_EQ(block->channels[2][3].gain, 0);
    EXPECT_EQ(block->channelCount, 4);
    block->channels[2][3].gain = 77;
    ASSERT_EQ(link.read(block.get(), VNP_DSP_SOURCE, 0, 0, false), VNP_OK);
    EXPECT_EQ(block->channels[2][3].gain, 77);
}

} // namespace
} // namespace dsptest

// The MDI transfer children against a device side played by a bare ZMODEM
// engine in memory, with simulated time: what they deliver, the progress
// they report, how they end on the link and when they fail.

#include "zmodem_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace zmtest;

const Bytes abortBytes(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);

// How many abort sequences end what the engine wrote, back to back.
int trailingAborts(const Bytes &written)
{
    int count = 0;
    for (size_t end = written.size(); end >= abortBytes.size(); end -= abortBytes.size(), ++count) {
        if (!std::equal(abortBytes.begin(), abortBytes.end(),
                        written.begin() + long(end - abortBytes.size()))) {
            break;
        }
    }
    return count;
}

class ZmodemMdi : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(source.valid() && target.valid()); }

    bool run(MdiHost &host, Local &device, int64_t boundMs = 60000)
    {
        return loopback(
            host.pump, host.side(), device.pump, device.side(), [&] { return host.done; }, boundMs);
    }

    TempDir source;
    TempDir target;
};

TEST_F(ZmodemMdi, SendChildDeliversAndReportsProgress)
{
    const Bytes content = randomBytes(50 * 1024 + 3, 21);
    const std::string path = source.file("image.qmf");
    ASSERT_TRUE(writeFile(path, content));
    MdiHost host(vnp_mdi_send_states);
    host.spec.localPath = path.c_str();
    host.spec.remoteName = "update";
    Local device;
    ASSERT_TRUE(zmodem_start_receive(device.engine, target.path().c_str(), "", false));
    host.start();
    EXPECT_EQ(host.engine->mdi.transferState, 2);
    ASSERT_TRUE(run(host, device));

    EXPECT_EQ(host.result, VNP_OK);
    EXPECT_EQ(host.engine->mdi.transferState, 0);
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("update"), &stored));
    EXPECT_EQ(stored, content);
    // Complete stops the engine right after ZFIN: the abort sequence, not
    // "OO", ends the send.
    EXPECT_EQ(trailingAborts(host.written), 1);
    const Bytes last = host.pump.take();
    device.side().input(last.data(), last.size());
    EXPECT_TRUE(device.has(ZMODEM_EVT_RX_STOPPED));

    ASSERT_GE(host.reports.size(), 4u);
    EXPECT_EQ(host.reports.front().phase, 1);
    EXPECT_EQ(host.reports.front().total, content.size());
    EXPECT_EQ(host.reports.front().done, 0u);
    const auto running = std::find_if(host.reports.begin(), host.reports.end(),
                                      [](const VnpProgress &p) { return p.phase == 2 && p.done > 0; });
    ASSERT_NE(running, host.reports.end());
    EXPECT_EQ(running->done, 1024u);
    EXPECT_EQ(host.reports.back(), (VnpProgress{3, content.size(), content.size()}));
    EXPECT_EQ(host.job.state, VNP_JOB_PROGRESS);
}

// With a local name the file is stored under it, otherwise under the name
// the device gives; a successful receive ends with two abort sequences.
TEST_F(ZmodemMdi, ReceiveChildDeliversAndEndsWithTwoAborts)
{
    for (const char *localName : {"", "mine.cfg"}) {
        SCOPED_TRACE(localName);
        const Bytes content = randomBytes(20 * 1024 + 9, 22);
        const std::string path = source.file("config");
        ASSERT_TRUE(writeFile(path, content));
        MdiHost host(vnp_mdi_receive_states);
        const std::string folder = target.path().string();
        host.spec.folder = folder.c_str();
        host.spec.localName = localName;
        Local device;
        ASSERT_TRUE(zmodem_start_send(device.engine, path.c_str(), "config"));
        host.start();
        ASSERT_TRUE(run(host, device));

        EXPECT_EQ(host.result, VNP_OK);
        EXPECT_EQ(host.engine->mdi.transferState, 0);
        Bytes stored;
        EXPECT_TRUE(readFile(target.file(*localName ? localName : "config"), &stored));
        EXPECT_EQ(stored, content);
        EXPECT_EQ(trailingAborts(host.written), 2);
        EXPECT_EQ(host.reports.back(), (VnpProgress{3, content.size(), content.size()}));
    }
}

// A name that leaves nothing to store under is skipped, and the job fails
// rather than report a file it does not have.
TEST_F(ZmodemMdi, ReceiveChildFailsWhenTheNameIsRefused)
{
    const std::string path = source.file("payload");
    ASSERT_TRUE(writeFile(path, randomBytes(100, 23)));
    MdiHost host(vnp_mdi_receive_states);
    const std::string folder = target.path().string();
    host.spec.folder = folder.c_str();
    host.spec.localName = "";
    Local device;
    ASSERT_TRUE(zmodem_start_send(device.engine, path.c_str(), ".."));
    host.start();
    ASSERT_TRUE(run(host, device));
    EXPECT_EQ(host.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.reports.back().phase, 4);
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

// The sender's ZFIN before any file: nothing arrived, so the receive fails.
TEST_F(ZmodemMdi, ReceiveChildFailsWhenTheSenderFinishesFirst)
{
    MdiHost host(vnp_mdi_receive_states);
    const std::string folder = target.path().string();
    host.spec.folder = folder.c_str();
    host.spec.localName = "x.cfg";
    host.start();
    static const char fin[] = "**\x18"
                              "B0800000000022d\r\x8a";
    vnp_receive(host.engine, reinterpret_cast<const uint8_t *>(fin), int32_t(sizeof fin - 1));
    vnp_tick(host.engine, 100);
    EXPECT_TRUE(host.done);
    EXPECT_EQ(host.result, VNP_ERR_FAILED);
}

TEST_F(ZmodemMdi, ChildrenFailAtOnceWhenTheTransferCannotStart)
{
    const std::string missing = source.file("missing.qmf");
    const std::string longFolder = target.path().string() + "/" + std::string(ZMODEM_NAME_MAX, 'd');
    {
        MdiHost host(vnp_mdi_send_states);
        host.spec.localPath = missing.c_str();
        host.spec.remoteName = "update";
        host.start();
        vnp_tick(host.engine, 100);
        EXPECT_TRUE(host.done);
        EXPECT_EQ(host.result, VNP_ERR_FAILED);
        EXPECT_EQ(host.engine->mdi.transferState, 0);
    }
    {
        MdiHost host(vnp_mdi_receive_states);
        host.spec.folder = longFolder.c_str();
        host.spec.localName = "";
        host.start();
        vnp_tick(host.engine, 100);
        EXPECT_TRUE(host.done);
        EXPECT_EQ(host.result, VNP_ERR_FAILED);
    }
}

// Eleven silent seconds are tolerated, the twelfth fails the send; the
// engine's own resends raise no event.
TEST_F(ZmodemMdi, SendChildGivesUpAfterTwelveSilentSeconds)
{
    const std::string path = source.file("image.qmf");
    ASSERT_TRUE(writeFile(path, randomBytes(100, 24)));
    MdiHost host(vnp_mdi_send_states);
    host.spec.localPath = path.c_str();
    host.spec.remoteName = "update";
    host.start();
    int32_t ms = 0;
    for (; ms < 30000 && !host.done; ms += 100) {
        vnp_tick(host.engine, 100);
    }
    EXPECT_EQ(ms, 12000);
    EXPECT_EQ(host.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.reports.back().phase, 4);
}

TEST_F(ZmodemMdi, ConfigSyncChildStoresTheEngineConfiguration)
{
    const Bytes content = randomBytes(5000, 25);
    const std::string path = source.file("device-side.cfg");
    ASSERT_TRUE(writeFile(path, content));
    MdiHost host(vnp_mdi_config_sync_receive_states);
    std::snprintf(host.engine->configFolder, sizeof host.engine->configFolder, "%s/",
                  target.path().string().c_str());
    std::snprintf(host.engine->configFile, sizeof host.engine->configFile, "%s", "sync.cfg");
    Local device;
    ASSERT_TRUE(zmodem_start_send(device.engine, path.c_str(), "whatever.cfg"));
    host.start();
    ASSERT_TRUE(run(host, device));
    EXPECT_EQ(host.result, VNP_OK);
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("sync.cfg"), &stored));
    EXPECT_EQ(stored, content);
    EXPECT_EQ(trailingAborts(host.written), 1);
    EXPECT_TRUE(host.reports.empty());
}

} // namespace

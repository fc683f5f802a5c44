// The MDI transfer children against a device side played by a bare ZMODEM
// engine in memory, with simulated time: what they deliver, the progress
// they report, how they end on the link and when they fail.

#include "test_link_peer.h"
#include "zmodem_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using namespace zmtest;

// Drives the MDI transfer children end to end and checks stored files, results, progress reports
// and closing bytes. Most tests pair an MdiHost, which runs one child, with a Local ZMODEM engine,
// and the loopback carries bytes both ways until the host is done. The failure tests need no full
// peer: they feed or withhold bytes by hand and advance time with ticks. The last test runs the
// whole entry sequence instead, with ConfigSyncDevice switching between answering command frames
// and passing raw ZMODEM bytes to its own sender.
const Bytes abortBytes(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);

// How many abort sequences end what the engine wrote, back to back.
int trailingAborts(const Bytes &written)
{
    // Walks back from the end one whole sequence at a time and stops at the first mismatch or when
    // fewer bytes than one sequence remain. Data followed by two sequences gives 2, and empty
    // input gives 0.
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
    // A fatal failure here keeps the test body from running without its two directories.
    void SetUp() override { ASSERT_TRUE(source.valid() && target.valid()); }

    // The bound is simulated time, and the loop's stop condition is only the host being done, so
    // bytes the host wrote last can still wait in its pump afterwards.
    bool run(MdiHost &host, Local &device, int64_t boundMs = 60000)
    {
        return loopback(
            host.pump, host.side(), device.pump, device.side(), [&] { return host.done; }, boundMs);
    }

    // One tick after the last step: the child has failed and ended.
    static void expectFailedAfterATick(MdiHost &host)
    {
        vnp_tick(host.engine, 100);
        EXPECT_TRUE(host.done);
        EXPECT_EQ(host.result, VNP_ERR_FAILED);
    }

    TempDir source;
    TempDir target;
};

TEST_F(ZmodemMdi, SendChildDeliversAndReportsProgress)
{
    // 51203 bytes are fifty blocks of 1024 and a remainder of 3, so the file does not end on a
    // 1024-byte boundary.
    const Bytes content = randomBytes(50 * 1024 + 3, 21);
    const std::string path = source.file("image.qmf");
    ASSERT_TRUE(writeFile(path, content));
    MdiHost host(vnp_mdi_send_states);
    host.request.localPath = path.c_str();
    host.request.remoteName = "update";
    Local device;
    ASSERT_TRUE(zmodem_start_receive(device.engine, target.path().c_str(), "", false));
    host.start();
    // The state is 2 while the send is under way and must be back at 0 once the child has ended.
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
    // The loop ended as soon as the host was done, so what is left in the pump is handed over by
    // hand; only then can the device see the abort and raise its stop event.
    const Bytes last = host.pump.take();
    device.side().input(last.data(), last.size());
    EXPECT_TRUE(device.has(ZMODEM_EVT_RX_STOPPED));

    // Fatal, because front() and back() below are undefined on an empty list.
    ASSERT_GE(host.reports.size(), 4u);
    EXPECT_EQ(host.reports.front().phase, 1);
    EXPECT_EQ(host.reports.front().total, content.size());
    EXPECT_EQ(host.reports.front().done, 0u);
    // Skips phase 2 reports that still show nothing done, so the check below sees the first real
    // advance, which is one 1024-byte block.
    const auto running = std::find_if(host.reports.begin(), host.reports.end(),
                                      [](const VnpProgress &p) { return p.phase == 2 && p.done > 0; });
    ASSERT_NE(running, host.reports.end());
    EXPECT_EQ(running->done, 1024u);
    EXPECT_EQ(host.reports.back(), (VnpProgress{3, content.size(), content.size()}));
    // The child leaves the job state at progress even after success; its outcome is read from
    // host.result.
    EXPECT_EQ(host.job.state, VNP_JOB_PROGRESS);
}

// With a local name the file is stored under it, otherwise under the name
// the device gives; a successful receive ends with two abort sequences.
TEST_F(ZmodemMdi, ReceiveChildDeliversAndEndsWithTwoAborts)
{
    // Both passes share the target directory but store under different names, "config" and then
    // "mine.cfg", so the second cannot pass on the first one's file.
    for (const char *localName : {"", "mine.cfg"}) {
        SCOPED_TRACE(localName);
        const Bytes content = randomBytes(20 * 1024 + 9, 22);
        const std::string path = source.file("config");
        ASSERT_TRUE(writeFile(path, content));
        MdiHost host(vnp_mdi_receive_states);
        const std::string folder = target.path().string();
        host.request.folder = folder.c_str();
        host.request.localName = localName;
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
    host.request.folder = folder.c_str();
    // The empty local name matters: it makes the receive depend on the name the device offers,
    // here "..".
    host.request.localName = "";
    Local device;
    ASSERT_TRUE(zmodem_start_send(device.engine, path.c_str(), ".."));
    host.start();
    ASSERT_TRUE(run(host, device));
    EXPECT_EQ(host.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.reports.back().phase, 4);
    // Nothing may be left behind, not even an empty or partial file.
    EXPECT_TRUE(std::filesystem::is_empty(target.path()));
}

// The sender's ZFIN before any file: nothing arrived, so the receive fails.
TEST_F(ZmodemMdi, ReceiveChildFailsWhenTheSenderFinishesFirst)
{
    MdiHost host(vnp_mdi_receive_states);
    const std::string folder = target.path().string();
    host.request.folder = folder.c_str();
    host.request.localName = "x.cfg";
    host.start();
    // The literal is split after \x18 because a hex escape takes every hex digit that follows, and
    // the next character, B, is one.
    static const char fin[] = "**\x18"
                              "B0800000000022d\r\x8a";
    // The terminating zero of the literal is not part of the header, so 20 bytes go in.
    vnp_receive(host.engine, reinterpret_cast<const uint8_t *>(fin), int32_t(sizeof fin - 1));
    expectFailedAfterATick(host);
}

TEST_F(ZmodemMdi, ChildrenFailAtOnceWhenTheTransferCannotStart)
{
    const std::string missing = source.file("missing.qmf");
    // The last component alone is ZMODEM_NAME_MAX characters long, so the whole folder path
    // exceeds that length.
    const std::string longFolder = target.path().string() + "/" + std::string(ZMODEM_NAME_MAX, 'd');
    {
        MdiHost host(vnp_mdi_send_states);
        host.request.localPath = missing.c_str();
        host.request.remoteName = "update";
        host.start();
        expectFailedAfterATick(host);
        EXPECT_EQ(host.engine->mdi.transferState, 0);
    }
    {
        MdiHost host(vnp_mdi_receive_states);
        host.request.folder = longFolder.c_str();
        host.request.localName = "";
        host.start();
        expectFailedAfterATick(host);
    }
}

// Eleven silent seconds are tolerated, the twelfth fails the send; the
// engine's own resends raise no event.
TEST_F(ZmodemMdi, SendChildGivesUpAfterTwelveSilentSeconds)
{
    const std::string path = source.file("image.qmf");
    ASSERT_TRUE(writeFile(path, randomBytes(100, 24)));
    MdiHost host(vnp_mdi_send_states);
    host.request.localPath = path.c_str();
    host.request.remoteName = "update";
    host.start();
    int32_t ms = 0;
    // The count goes up after each tick, including the one that ends the child, so it equals the
    // simulated time passed: 120 ticks give 12000. The 30 second bound only keeps a child that
    // never gives up from hanging the test.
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
    // The folder is given with a trailing slash here and without one in the entry sequence test,
    // so both forms are covered.
    std::snprintf(host.engine->configFolder, sizeof host.engine->configFolder, "%s/",
                  target.path().string().c_str());
    std::snprintf(host.engine->configFile, sizeof host.engine->configFile, "%s", "sync.cfg");
    Local device;
    // The offered name differs from the configured one, which shows that the file is stored under
    // configFile.
    ASSERT_TRUE(zmodem_start_send(device.engine, path.c_str(), "whatever.cfg"));
    host.start();
    ASSERT_TRUE(run(host, device));
    EXPECT_EQ(host.result, VNP_OK);
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("sync.cfg"), &stored));
    EXPECT_EQ(stored, content);
    // One abort sequence ends this receive, where the plain receive child sends two.
    EXPECT_EQ(trailingAborts(host.written), 1);
    // Unlike the other two children, this one reports no progress.
    EXPECT_TRUE(host.reports.empty());
}

// The MDI entry sequence with configuration sync switched on, against a
// scripted device that answers every step and plays the ZMODEM sender of
// its configuration file once asked with 0x282.
class ConfigSyncDevice
{
public:
    explicit ConfigSyncDevice(const std::string &file)
        : m_file(file)
    {
        VnpEngineCallbacks callbacks{};
        callbacks.write = &onWrite;
        callbacks.notify = &onNotify;
        // The object is registered as the engine's owner, which is how the static callbacks find
        // their way back to it.
        engine = vnp_engine_create(&callbacks, this);
        engine->notifyEnabled[VNP_NOTIFY_CONFIG_SYNC] = 1;
    }
    ~ConfigSyncDevice() { vnp_engine_free(engine); }

    // Runs with simulated time until MDIM idles or the bound passes.
    bool runToIdle(int64_t boundMs = 20000)
    {
        vnp_switch_mode(engine, VNP_MODE_MDI);
        for (int64_t now = 0; now <= boundMs; now += 100) {
            while (!m_toEngine.empty()) {
                // The queue is emptied before the engine sees the bytes, because vnp_receive can
                // call back into written(), which appends new replies to the same queue.
                const Bytes bytes = std::move(m_toEngine);
                m_toEngine.clear();
                vnp_receive(engine, bytes.data(), int32_t(bytes.size()));
            }
            if (std::string(vnsm_current_state(&engine->mdi.machine)->name) == "Idle") {
                return true;
            }
            vnp_tick(engine, 100);
            // The sender has its own clock, and what it writes on a tick reaches the engine only
            // through take().
            if (m_sender) {
                zmodem_tick(m_sender->engine, 100);
                take();
            }
        }
        return false;
    }

    VnpEngine *engine = nullptr;
    // Command words in the order the engine sent them; bytes written during the transfer are not
    // parsed into this list.
    std::vector<uint16_t> commands;
    Bytes transferBytes; // what the engine wrote while the device's sender ran
    int syncNotes = 0;

private:
    std::string m_file;
    // Null until 0x282 arrives. It is kept after the transfer, and its ended() state sends later
    // writes back to frame parsing.
    std::unique_ptr<Local> m_sender;
    Bytes m_toEngine;

    void take()
    {
        const Bytes out = m_sender->pump.take();
        m_toEngine.insert(m_toEngine.end(), out.begin(), out.end());
    }
    void reply(uint16_t command, const Bytes &payload)
    {
        const Bytes f = linktest::frame(command, payload);
        m_toEngine.insert(m_toEngine.end(), f.begin(), f.end());
    }
    // While the sender is active, all the engine writes is ZMODEM data and goes to it; otherwise
    // each write is taken as one frame starting at its first byte.
    void written(const uint8_t *bytes, int32_t length)
    {
        if (m_sender && !m_sender->ended()) {
            transferBytes.insert(transferBytes.end(), bytes, bytes + length);
            m_sender->side().input(bytes, size_t(length));
            take();
            return;
        }
        if (length < 6 || bytes[0] != 0xAA) {
            return;
        }
        // The command is big-endian: bytes 0x02 and 0x82 give 0x282.
        const uint16_t command = uint16_t(bytes[3] << 8 | bytes[4]);
        commands.push_back(command);
        switch (command) {
        case 0x000:
        case 0x400:
            reply(command, {});
            return;
        case 0x002:
            // This one is answered under 0xFFF, with the command being answered, 0x002, as the
            // payload.
            reply(0xFFF, {0x00, 0x02});
            return;
        case 0x001:
            reply(command, linktest::versionRecord(0x1234, 1, 2, 3, 4));
            return;
        case 0x020:
            reply(command, {1, 2, 3, 4});
            return;
        case 0x025:
            reply(command, linktest::cat({{7, 9}, linktest::be32(1), linktest::be32(2), {'X', 0}}));
            return;
        case 0x012:
            reply(command, linktest::be32(0));
            return;
        case 0x282:
            // The reply is queued before the sender starts, so the engine gets it ahead of the
            // first ZMODEM bytes.
            reply(command, {1});
            m_sender = std::make_unique<Local>();
            zmodem_start_send(m_sender->engine, m_file.c_str(), "device.cfg");
            take();
            return;
        default:
            return;
        }
    }
    static void onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
    {
        static_cast<ConfigSyncDevice *>(vnp_owner(engine))->written(bytes, length);
    }
    static void onNotify(VnpEngine *engine, const VnpNotification *note)
    {
        auto *self = static_cast<ConfigSyncDevice *>(vnp_owner(engine));
        // The comparison adds 1 for a sync notification and 0 for other kinds.
        self->syncNotes += note->kind == VNP_NOTIFY_CONFIG_SYNC;
    }
};

TEST_F(ZmodemMdi, EntrySequenceSynchronisesTheConfigurationWhenAsked)
{
    const Bytes content = randomBytes(7000, 26);
    const std::string path = source.file("device.cfg");
    ASSERT_TRUE(writeFile(path, content));

    ConfigSyncDevice device(path);
    device.engine->configSync = true;
    std::snprintf(device.engine->configFolder, sizeof device.engine->configFolder, "%s",
                  target.path().string().c_str());
    std::snprintf(device.engine->configFile, sizeof device.engine->configFile, "%s", "synced.cfg");
    ASSERT_TRUE(device.runToIdle());
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("synced.cfg"), &stored));
    EXPECT_EQ(stored, content);
    EXPECT_EQ(device.syncNotes, 1);
    EXPECT_EQ(trailingAborts(device.transferBytes), 1);
    EXPECT_EQ(device.engine->mdi.transferState, 0);
    // The sequence went on past the transfer with the debug switch.
    const auto sync = std::find(device.commands.begin(), device.commands.end(), 0x282);
    ASSERT_NE(sync, device.commands.end());
    // The search starts at the 0x282 entry, so a 0x400 sent earlier in the sequence does not
    // count.
    EXPECT_NE(std::find(sync, device.commands.end(), 0x400), device.commands.end());

    // A second device with configSync left unset must still reach idle, but without sending 0x282
    // or raising the notification.
    ConfigSyncDevice unasked(path);
    ASSERT_TRUE(unasked.runToIdle());
    EXPECT_EQ(std::count(unasked.commands.begin(), unasked.commands.end(), 0x282), 0);
    EXPECT_EQ(unasked.syncNotes, 0);
}

} // namespace

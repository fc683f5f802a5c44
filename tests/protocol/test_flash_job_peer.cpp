// The firmware flash job against a device whose side of the transfer is
// lrzsz's rz and whose MDI frames are the simulated device's own code: the
// device's progress messages, the upload between them, what the job reports
// to the flash status and what it answers on the link.

#include "lrzsz_test.h"
#include "protocol/vnp_mdi_jobs.h"
#include "protocol/vnp_status.h"
#include "sim_mdi_frame.h"
#include "zmodem_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace zmtest;
using vn::test::SimMdiParser;
using vn::test::SimPayload;

constexpr uint16_t EMPTY = 0x000, PROGRESS = 0x200, FLASH_START = 0x201;

bool onPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The flash status as the client's hooks drive it from the job record, and
// every state it passed through.
struct StatusWatch
{
    vn::vnp::FlashStatus status;
    std::vector<int32_t> states;
    std::vector<uint64_t> uploadDone; // while uploading

    static VnpProgress flash(const VnpJobStruct *job)
    {
        const VnpJobPath &p = job->data.path;
        return {p.flashPhase, p.flashTotal, p.flashDone};
    }
    static VnpProgress transfer(const VnpJobStruct *job)
    {
        const VnpJobPath &p = job->data.path;
        return {p.transferPhase, p.transferTotal, p.transferDone};
    }
    void apply(const VnpJobStruct *job, int32_t jobState)
    {
        if (jobState < VNP_JOB_PROGRESS_START) {
            return;
        }
        if (status.update(true, flash(job), transfer(job)) &&
            (states.empty() || states.back() != status.state())) {
            states.push_back(status.state());
        }
        if (status.state() == vn::vnp::FlashStatus::Uploading) {
            uploadDone.push_back(status.uploadDone());
        }
    }
};

StatusWatch *watch = nullptr;

void onJobState(VnpJobStruct *job, int32_t state)
{
    watch->apply(job, state);
}

class FlashJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!onPath("rz")) {
            GTEST_SKIP() << "lrzsz is not installed";
        }
        ASSERT_TRUE(source.valid() && target.valid());
        content = randomBytes(40 * 1024 + 5, 31);
        const std::string path = source.file("image.qmf");
        ASSERT_TRUE(writeFile(path, content));
        watch = &status;
        host.job.stateCallback = &onJobState;
        std::strncpy(host.job.data.path.path, path.c_str(), sizeof host.job.data.path.path - 1);
        host.engine->currentJob = &host.job;
        host.start();
    }
    void TearDown() override { watch = nullptr; }

    // The frames the host wrote since the last look.
    std::vector<uint16_t> hostCommands()
    {
        std::vector<uint16_t> out;
        for (uint8_t byte : host.pump.take()) {
            if (parser.feed(byte)) {
                out.push_back(parser.frame().command);
            }
        }
        return out;
    }
    void deviceSends(uint16_t command, const Bytes &payload)
    {
        const Bytes frame = vn::test::simMdiEncode(command, payload);
        host.side().input(frame.data(), frame.size());
    }
    void progress(uint16_t kind, uint32_t value = 0)
    {
        deviceSends(PROGRESS, SimPayload().u16(kind).u32(value).data());
    }

    // The upload of "update" to rz; true when it arrived whole.
    bool upload()
    {
        EXPECT_EQ(host.engine->mdi.transferState, 2);
        Peer peer({"rz", "-q"}, target.path());
        EXPECT_TRUE(peer.started());
        EXPECT_TRUE(host.pump.run(peer, host.side(), [&] { return host.engine->mdi.transferState == 0; }));
        peer.finish();
        host.pump.take(); // the abort sequence that ends the send
        Bytes stored;
        return readFile(target.file("update"), &stored) && stored == content;
    }

    TempDir source;
    TempDir target;
    Bytes content;
    StatusWatch status;
    SimMdiParser parser;
    MdiHost host{vnp_mdi_flash_file_states};
};

TEST_F(FlashJob, ProgressThenUploadThenProgrammingCompletes)
{
    EXPECT_EQ(hostCommands(), std::vector<uint16_t>{FLASH_START});
    deviceSends(FLASH_START, {1});
    progress(0);
    ASSERT_TRUE(upload());

    // Every device message while flashing gets exactly one empty request.
    const std::pair<uint16_t, uint32_t> steps[] = {{6, 1000}, {7, 400}, {4, 0}, {7, 1000}, {8, 0}};
    for (const auto &[kind, value] : steps) {
        progress(kind, value);
        EXPECT_EQ(hostCommands(), std::vector<uint16_t>{EMPTY}) << "kind " << kind;
    }
    EXPECT_TRUE(host.done);
    EXPECT_EQ(host.result, VNP_OK);
    EXPECT_EQ(host.job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(host.job.result, VNP_OK);
    EXPECT_EQ(status.states, (std::vector<int32_t>{1, 3, 7, 9}));
    EXPECT_EQ(status.status.programmingTotal(), 1000u);
    EXPECT_EQ(status.status.programmingDone(), 1000u);
    // The upload's own progress stays in the job's flash fields.
    EXPECT_EQ(host.job.data.path.flashPhase, 3);
    EXPECT_EQ(host.job.data.path.flashDone, content.size());
}

// Kind 1 puts the device in upload mode: the send's progress shows.
TEST_F(FlashJob, UploadModeShowsRisingUploadProgress)
{
    hostCommands();
    progress(1);
    ASSERT_TRUE(upload());
    progress(8);
    EXPECT_EQ(host.job.result, VNP_OK);
    ASSERT_FALSE(status.states.empty());
    EXPECT_EQ(status.states.front(), 1);
    EXPECT_EQ(status.states.back(), 9);
    ASSERT_GE(status.uploadDone.size(), 3u);
    EXPECT_TRUE(std::is_sorted(status.uploadDone.begin(), status.uploadDone.end()));
    EXPECT_EQ(status.uploadDone.back(), content.size());
    EXPECT_EQ(status.status.uploadTotal(), content.size());
}

TEST_F(FlashJob, DeviceReportingFailureFailsTheJob)
{
    progress(0);
    ASSERT_TRUE(upload());
    progress(4);
    progress(9);
    EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.job.data.path.transferPhase, 14);
    EXPECT_EQ(status.status.state(), vn::vnp::FlashStatus::Failed);
    // The machine still ends through Complete: MDIM stays authenticated.
    EXPECT_EQ(host.result, VNP_OK);
}

// A device that keeps the image it has (rz skips the offer) fails the
// upload, and the flash fails with it instead of waiting for the device.
TEST_F(FlashJob, ImageTheDeviceSkipsFailsTheFlash)
{
    const Bytes older = randomBytes(100, 32);
    ASSERT_TRUE(writeFile(target.file("update"), older));
    progress(0);
    EXPECT_FALSE(upload());
    EXPECT_TRUE(host.done);
    EXPECT_EQ(host.job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.job.data.path.flashPhase, 4);
    Bytes kept;
    EXPECT_TRUE(readFile(target.file("update"), &kept));
    EXPECT_EQ(kept, older);
}

// A device that finishes or fails at once: no upload at all.
TEST_F(FlashJob, FirstProgressMessageMayFinishTheJob)
{
    progress(9);
    EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.engine->mdi.transferState, 0);
    EXPECT_EQ(hostCommands(), std::vector<uint16_t>{FLASH_START});
}

// A device that never takes the upload: the send gives up, the job fails and
// the engine leaves transfer mode with the abort sequence as its last word.
TEST_F(FlashJob, SilentReceiverFailsTheFlash)
{
    progress(0);
    ASSERT_EQ(host.engine->mdi.transferState, 2);
    for (int i = 0; i < 15 && !host.done; ++i) {
        host.side().tick(1000);
    }
    EXPECT_TRUE(host.done);
    EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    EXPECT_EQ(host.engine->mdi.transferState, 0);
    const Bytes abort(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);
    ASSERT_GE(host.written.size(), abort.size());
    EXPECT_TRUE(std::equal(abort.begin(), abort.end(), host.written.end() - long(abort.size())));
}

// The configuration and flash-read jobs, with rz and sz as the device's side.
class FileJobs : public LrzszTest
{
protected:
    // Starts the configuration upload of `path` and lets rz (the device, in
    // `target`) take the file; the upload's transfer has ended when it returns.
    void uploadToRz(MdiHost &host, const std::string &path)
    {
        host.job.type = VNP_JOB_CONFIG_UPLOAD;
        std::strncpy(host.job.data.path.path, path.c_str(), sizeof host.job.data.path.path - 1);
        host.engine->currentJob = &host.job;
        host.start();
        SimMdiParser parser;
        EXPECT_EQ(hostCommands(host, parser), std::vector<uint16_t>{0x281});
        deviceSends(host, 0x281, {1});
        ASSERT_EQ(host.engine->mdi.transferState, 2);
        Peer peer({"rz", "-q"}, target.path());
        EXPECT_TRUE(host.pump.run(peer, host.side(), [&] { return host.engine->mdi.transferState == 0; }));
        peer.finish();
    }

    static std::vector<uint16_t> hostCommands(MdiHost &host, SimMdiParser &parser)
    {
        std::vector<uint16_t> out;
        for (uint8_t byte : host.pump.take()) {
            if (parser.feed(byte)) {
                out.push_back(parser.frame().command);
            }
        }
        return out;
    }
    // Starts a flash read of the area into "dump.bin" in `target`.
    void startFlashRead(MdiHost &host, int32_t area, int32_t offset, int32_t length) const
    {
        host.job.type = VNP_JOB_FLASH_READ;
        VnpJobFlashRead &read = host.job.data.flashRead;
        read.area = area;
        read.offset = offset;
        read.length = length;
        const std::string folder = target.path().string() + "/";
        std::strncpy(read.directory, folder.c_str(), sizeof read.directory - 1);
        std::strcpy(read.fileName, "dump.bin");
        host.engine->currentJob = &host.job;
        host.start();
    }
    static void deviceSends(MdiHost &host, uint16_t command, const Bytes &payload)
    {
        const Bytes frame = vn::test::simMdiEncode(command, payload);
        host.side().input(frame.data(), frame.size());
    }
};

// The device's verdict after the upload decides; 0 means not yet.
TEST_F(FileJobs, UploadWaitsForTheDevicesVerdict)
{
    const Bytes content = randomBytes(3000, 51);
    const std::string path = source.file("tune.cfg");
    ASSERT_TRUE(writeFile(path, content));
    for (const auto &[verdict, result] : {std::pair<uint8_t, int32_t>{1, VNP_OK}, {2, VNP_ERR_FAILED}}) {
        SCOPED_TRACE(int(verdict));
        MdiHost host(vnp_mdi_config_upload_states);
        uploadToRz(host, path);
        if (HasFatalFailure())
            return;
        host.pump.take();
        Bytes stored;
        EXPECT_TRUE(readFile(target.file("config"), &stored));
        EXPECT_EQ(stored, content);
        std::filesystem::remove(target.file("config"));

        deviceSends(host, 0x280, {0});
        EXPECT_FALSE(host.done);
        deviceSends(host, 0x280, {verdict});
        EXPECT_TRUE(host.done);
        EXPECT_EQ(host.job.result, result);
    }
}

// A device that keeps the configuration it has (rz skips the offer) fails
// the upload at once: no verdict is awaited.
TEST_F(FileJobs, UploadTheDeviceSkipsFails)
{
    const std::string path = source.file("tune.cfg");
    ASSERT_TRUE(writeFile(path, randomBytes(3000, 54)));
    const Bytes older = randomBytes(10, 55);
    ASSERT_TRUE(writeFile(target.file("config"), older));
    MdiHost host(vnp_mdi_config_upload_states);
    uploadToRz(host, path);
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(host.done);
    EXPECT_EQ(host.job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    Bytes kept;
    EXPECT_TRUE(readFile(target.file("config"), &kept));
    EXPECT_EQ(kept, older);
}

// The device's file lands under the job's own name; the receive ends with
// the abort sequence twice.
TEST_F(FileJobs, DownloadStoresTheDevicesFile)
{
    const Bytes content = randomBytes(20 * 1024 + 1, 52);
    ASSERT_TRUE(writeFile(source.file("config"), content));
    MdiHost host(vnp_mdi_config_download_states);
    host.job.type = VNP_JOB_CONFIG_DOWNLOAD;
    const std::string folder = target.path().string() + "/";
    std::strncpy(host.job.data.download.directory, folder.c_str(),
                 sizeof host.job.data.download.directory - 1);
    std::strcpy(host.job.data.download.fileName, "saved.cfg");
    host.engine->currentJob = &host.job;
    host.start();
    SimMdiParser parser;
    EXPECT_EQ(hostCommands(host, parser), std::vector<uint16_t>{0x282});

    Peer peer({"sz", "-q", "config"}, source.path());
    ASSERT_TRUE(peer.started());
    EXPECT_TRUE(host.pump.run(peer, startOnZrqinit(host.side(), [&] { deviceSends(host, 0x282, {1}); }),
                              [&] { return host.done; }));
    peer.finish();
    EXPECT_EQ(host.job.result, VNP_OK);
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("saved.cfg"), &stored));
    EXPECT_EQ(stored, content);
    const Bytes abort(zmodem_abort_sequence, zmodem_abort_sequence + ZMODEM_ABORT_LENGTH);
    Bytes twice = abort;
    twice.insert(twice.end(), abort.begin(), abort.end());
    ASSERT_GE(host.written.size(), twice.size());
    EXPECT_TRUE(std::equal(twice.begin(), twice.end(), host.written.end() - long(twice.size())));
}

uint32_t wordAt(const VnpJobStruct &job, size_t offset)
{
    uint32_t value = 0;
    std::memcpy(&value, job.data.raw + offset, sizeof value);
    return value;
}

// A flash read asks for the area, keeps the device's answer and stores the
// device's file under the job's name, with the transfer's progress.
TEST_F(FileJobs, FlashReadStoresTheArea)
{
    const Bytes content = randomBytes(5000, 53);
    ASSERT_TRUE(writeFile(source.file("nvm"), content));
    MdiHost host(vnp_mdi_flash_read_states);
    startFlashRead(host, 2, 0x100, 5000);
    const VnpJobFlashRead &read = host.job.data.flashRead;
    SimMdiParser parser;
    EXPECT_EQ(hostCommands(host, parser), std::vector<uint16_t>{0x202});
    EXPECT_EQ(parser.frame().payload, (Bytes{2, 0, 0, 1, 0, 0, 0, 0x13, 0x88}));

    Peer peer({"sz", "-q", "nvm"}, source.path());
    ASSERT_TRUE(peer.started());
    const Bytes answer = SimPayload().u8(1).u32(0x11).u32(0x22).u32(0x33).data();
    EXPECT_TRUE(host.pump.run(peer, startOnZrqinit(host.side(), [&] { deviceSends(host, 0x202, answer); }),
                              [&] { return host.done; }));
    peer.finish();
    EXPECT_EQ(host.job.result, VNP_OK);
    Bytes stored;
    EXPECT_TRUE(readFile(target.file("dump.bin"), &stored));
    EXPECT_EQ(stored, content);
    const size_t last = VNP_JOB_DATA_SIZE - 16;
    EXPECT_EQ(wordAt(host.job, last), 1u);
    EXPECT_EQ(wordAt(host.job, last + 12), 0x33u);
    EXPECT_EQ(read.transferPhase, 3);
    EXPECT_EQ(read.transferTotal, content.size());
    EXPECT_EQ(read.transferPosition, content.size());
}

// A read the device refuses, by its error reply or by result 0, ends at once
// and leaves no file: nothing waits for a transfer that never comes. One it
// never answers ends at its five seconds.
TEST_F(FileJobs, FlashReadRefusedEndsAtOnceWithoutAFile)
{
    struct Case
    {
        const char *name;
        uint16_t command; // 0: no answer
        Bytes payload;
    };
    const Case cases[] = {
        {"error reply", 0xFFF, SimPayload().u16(1).u16(0x202).data()},
        {"result 0", 0x202, SimPayload().u8(0).u32(0).u32(0).u32(0).data()},
        {"unanswered", 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MdiHost host(vnp_mdi_flash_read_states);
        startFlashRead(host, 7, 0, 5000);
        if (c.command != 0) {
            deviceSends(host, c.command, c.payload);
        } else {
            host.side().tick(4900);
            EXPECT_FALSE(host.done);
            host.side().tick(200);
        }
        EXPECT_TRUE(host.done);
        EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
        EXPECT_EQ(host.engine->mdi.transferState, 0);
        EXPECT_FALSE(std::filesystem::exists(target.file("dump.bin")));
    }
}

// The check's incomplete answer is ignored (the job fails at its time-out);
// a complete one finishes it.
TEST_F(FileJobs, FlashCheckAnswer)
{
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete);
        MdiHost host(vnp_mdi_flash_crc_states);
        host.job.type = VNP_JOB_FLASH_CRC;
        host.engine->currentJob = &host.job;
        host.start();
        SimMdiParser parser;
        EXPECT_EQ(hostCommands(host, parser), std::vector<uint16_t>{0x203});
        Bytes answer = SimPayload().u8(1).u32(0xAABBCCDD).u32(2).u32(3).data();
        if (!complete) {
            answer.pop_back();
        }
        deviceSends(host, 0x203, answer);
        if (complete) {
            EXPECT_EQ(host.job.result, VNP_OK);
            EXPECT_EQ(wordAt(host.job, offsetof(VnpJobFlashRead, directory)), 0xAABBCCDDu);
            continue;
        }
        EXPECT_NE(host.job.state, VNP_JOB_FINISHED);
        host.side().tick(4900);
        EXPECT_NE(host.job.state, VNP_JOB_FINISHED);
        host.side().tick(200);
        EXPECT_EQ(host.job.result, VNP_ERR_FAILED);
    }
}

} // namespace

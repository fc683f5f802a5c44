// The BOOTS mode against the simulated boot loader, entered by switching to
// it directly: identification, the keep-alive, and flashing a file through
// the UART upload with its progress lines; also the boot-loader probe.

#include "test_loader_link.h"

#include <algorithm>
#include <cstring>

namespace loadertest {
namespace {

Bytes pattern(size_t count)
{
    Bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = uint8_t(i * 7 + 3);
    }
    return out;
}

class BootsLink : public LoaderLink
{
protected:
    // The boot loader reports product 0x1a2, version 1.2.3.
    void enterBoots()
    {
        vn::test::SimIdentity id = vn::test::simDefaultIdentity();
        id.versions[0] = {0x01A2, 0, 1, 2, 3};
        device.setIdentity(id);
        enterMode(VNP_MODE_BOOTS, SimulatedDevice::Protocol::Boots);
    }

    std::string bootsState() const { return stateOf(engine->boots.machine); }

    std::vector<std::string> commands()
    {
        return loader<std::vector<std::string>>([](SimLoaderModes &l) { return l.bootsCommands(); });
    }

    void expectUploadSize(size_t size)
    {
        device.withLoaderModes([&](SimLoaderModes &l) { l.setBootsUploadSize(uint32_t(size)); });
    }

    // The data written while uploading (everything after "flash -uart").
    std::vector<Bytes> uploadWrites() const
    {
        std::vector<Bytes> out;
        bool uploading = false;
        for (const Bytes &w : writes) {
            if (uploading) {
                out.push_back(w);
            }
            const std::string text(w.begin(), w.end());
            uploading = uploading || text.find("flash -uart") != std::string::npos;
        }
        return out;
    }
};

TEST_F(BootsLink, VersionLineFillsTheSlotsAndTheLinkIsKeptAlive)
{
    enterBoots();
    EXPECT_EQ(bootsState(), "Idle");
    uint16_t product = 0;
    vn::Version boot;
    EXPECT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x01A2);
    EXPECT_EQ(vnp_boot_version(engine, &boot), VNP_OK);
    EXPECT_EQ(boot, (vn::Version{0x01A2, 0, 1, 2, 3}));
    ASSERT_FALSE(notes.empty());
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [](const Note &n) { return n.kind == VNP_NOTIFY_DEVICE_INFO && n.bootValid; }));

    tick(25);
    EXPECT_EQ(commands(), (std::vector<std::string>{"version", "echo off", "echo off"}));
    EXPECT_EQ(bootsState(), "Idle");
}

// A loader that does not answer ends the link instead of holding it: the
// version request waits a second, as a ping does.
TEST_F(BootsLink, SilentLoaderEndsTheLink)
{
    enterMode(VNP_MODE_BOOTS, SimulatedDevice::Protocol::Mdi);
    EXPECT_EQ(bootsState(), "Version");
    VnpJobStruct job{};
    startJob(job, VNP_JOB_FLASH_FILE);
    tick(10);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    EXPECT_EQ(job.result, VNP_ERR_FAILED);

    // Once identified, a loader that stops answering "echo off" is lost too.
    enterBoots();
    device.setProtocol(SimulatedDevice::Protocol::Mdi);
    tick(19);
    EXPECT_EQ(bootsState(), "Ping");
    tick();
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
}

TEST_F(BootsLink, FileIsUploadedRawWithinTheRoomOfEachTick)
{
    // 5050 bytes: the percentages count in whole hundredths (50, not 50.5).
    const Bytes file = pattern(5050);
    enterBoots();
    expectUploadSize(file.size());
    txRoom = 700;
    VnpJobStruct job{};
    startFlash(job, writeFile("boots.bin", file));
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);

    const std::vector<std::string> sent = commands();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
              (std::vector<std::string>{"baud 230400", "ping", "flash -uart"}));
    EXPECT_EQ(engine->baud, 230400u);
    EXPECT_EQ(loader<Bytes>([](SimLoaderModes &l) { return l.bootsUpload(); }), file);
    // The "\n\n\nflash -uart\n" text, then one piece per tick, none larger than
    // the room the link reported.
    const std::vector<Bytes> pieces = uploadWrites();
    ASSERT_EQ(pieces.size(), 8u);
    for (const Bytes &p : pieces) {
        EXPECT_LE(p.size(), 700u);
    }

    // Flash phases 0, 1, 2 then 3; the loader's lines move the transfer
    // phase: opening 1, MD5 check 3, programming 5, and the progress lines
    // set done to the percentage of size / 100.
    std::vector<int32_t> flashPhases;
    std::vector<std::pair<int32_t, uint64_t>> transfer;
    for (const JobReport &r : reports) {
        if (flashPhases.empty() || flashPhases.back() != r.progress.flashPhase) {
            flashPhases.push_back(r.progress.flashPhase);
        }
        if (r.state == VNP_JOB_PROGRESS && r.progress.flashPhase == 3) {
            transfer.emplace_back(r.progress.transferPhase, r.progress.transferDone);
        }
    }
    EXPECT_EQ(flashPhases, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(transfer, (std::vector<std::pair<int32_t, uint64_t>>{
                            {0, 0}, {1, 0}, {3, 0}, {5, 0}, {5, 2500}, {5, 5000}, {5, 5000}}));
    EXPECT_EQ(reports.back().state, VNP_JOB_FINISHED);
    EXPECT_EQ(bootsState(), "Idle");
}

TEST_F(BootsLink, PiecesNeverExceed1024BytesAndAnEmptyFileGoesStraightToTheWait)
{
    const Bytes file = pattern(3000);
    enterBoots();
    expectUploadSize(file.size());
    txRoom = 65536;
    VnpJobStruct job{};
    startFlash(job, writeFile("boots-big.bin", file));
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);
    std::vector<size_t> sizes;
    for (const Bytes &p : uploadWrites()) {
        sizes.push_back(p.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 952}));

    // No room, no data: the upload waits.
    writes.clear();
    txRoom = 0;
    expectUploadSize(file.size());
    job = VnpJobStruct{};
    startFlash(job, writeFile("boots-big.bin", file));
    tick(5);
    EXPECT_TRUE(uploadWrites().empty());
    EXPECT_NE(job.state, VNP_JOB_FINISHED);
    txRoom = 1024;
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);

    writes.clear();
    expectUploadSize(0);
    job = VnpJobStruct{};
    startFlash(job, writeFile("boots-empty.bin", {}));
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_TRUE(uploadWrites().empty());
}

TEST_F(BootsLink, LineDuringTheUploadOrAnErrorLineFailsTheFlash)
{
    const Bytes file = pattern(4000);
    enterBoots();
    expectUploadSize(file.size());
    VnpJobStruct job{};
    startFlash(job, writeFile("boots-interrupted.bin", file));
    ASSERT_TRUE(runUntil([&] { return !uploadWrites().empty(); }));
    const std::string noise = "checksum?\r\n";
    device.sendRawBytes(Bytes(noise.begin(), noise.end()));
    pump();
    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_LT(loader<Bytes>([](SimLoaderModes &l) { return l.bootsUpload(); }).size(), file.size());

    struct Case
    {
        std::vector<std::string> completion;
        int32_t transferPhase;
    };
    const Case cases[] = {
        {{"OPENING", "ERROR 17"}, 14},
        {{"OPENING", "MD5 CHECK", "FAILED"}, 3},
    };
    for (const Case &c : cases) {
        device.reset();
        enterBoots();
        expectUploadSize(100);
        device.withLoaderModes([&](SimLoaderModes &l) { l.setBootsCompletion(c.completion); });
        job = VnpJobStruct{};
        startFlash(job, writeFile("boots-refused.bin", pattern(100)));
        ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
        EXPECT_EQ(job.result, VNP_ERR_FAILED);
        EXPECT_EQ(reports.back().progress.transferPhase, c.transferPhase);
    }
}

TEST_F(BootsLink, MissingFileAndOtherJobs)
{
    enterBoots();
    VnpJobStruct job{};
    startFlash(job, "/nonexistent/boots.bin");
    tick();
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(commands().size(), 1u); // nothing after "version"

    job = VnpJobStruct{};
    startJob(job, VNP_JOB_RESET);
    EXPECT_EQ(job.result, VNP_ERR_INVALID_JOB);
    EXPECT_EQ(bootsState(), "Idle");
}

// A loader that stays quiet once the upload is done fails the flash after
// ten seconds without a line.
TEST_F(BootsLink, SilenceAfterTheUploadFailsTheFlash)
{
    enterBoots();
    expectUploadSize(100);
    device.withLoaderModes([](SimLoaderModes &l) { l.setBootsCompletion({"OPENING"}); });
    VnpJobStruct job{};
    startFlash(job, writeFile("boots-quiet.bin", pattern(100)));
    const int64_t started = now;
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(now - started, 10000);
}

// A connect job that names the BOOTS mode starts probing with the boot-loader
// probe, which tries "echo off" from 19200 baud up.
TEST_F(BootsLink, BootLoaderProbeFindsTheLoaderAtItsRate)
{
    device.setProtocol(SimulatedDevice::Protocol::Boots);
    VnpJobStruct job{};
    job.data.connect.value = VNP_MODE_BOOTS;
    startJob(job, VNP_JOB_CONNECT);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(engine->foundMode, VNP_MODE_BOOTS);
    EXPECT_EQ(engine->baud, 115200u);
    // "echo off" unanswered for 100 ms at 19200, then answered at 115200.
    EXPECT_EQ(reports.back().at, 100);
    ASSERT_TRUE(runUntil([&] { return bootsState() == "Idle"; }));
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_BOOTS);
    uint16_t product = 0;
    EXPECT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x0A21);
}

} // namespace
} // namespace loadertest

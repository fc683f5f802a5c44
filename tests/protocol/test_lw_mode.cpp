// The LW mode against the simulated device: identification after probing,
// flashing in 64-byte blocks with a CRC-32 verify, the reset and debug jobs,
// the loader's debug text, and the ways a link or a flash fails.

#include "protocol/lw_link_constants.h"
#include "test_loader_link.h"

#include <zlib.h>

#include <cstring>
#include <random>

namespace loadertest {
namespace {

uint32_t le32(const Bytes &b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

Bytes randomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    Bytes out(count);
    for (uint8_t &b : out) {
        b = uint8_t(random());
    }
    return out;
}

class LwLink : public LoaderLink
{
protected:
    // A connect job finds the loader (automatic probing stays off, so a link
    // that ends waits in the UNKNOWN mode); then LWM is followed into Idle.
    void connectLw()
    {
        device.setProtocol(SimulatedDevice::Protocol::Lw);
        VnpJobStruct job{};
        job.data.connect.value = VNP_JOB_CONNECT_VALUE;
        startJob(job, VNP_JOB_CONNECT);
        ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
        ASSERT_EQ(job.result, VNP_OK);
        ASSERT_TRUE(runUntil([&] { return lwState() == "Idle"; }));
        ASSERT_EQ(vnp_mode(engine), VNP_MODE_LW);
        device.clearLogs();
        writes.clear();
        reports.clear();
        notes.clear();
    }

    std::string lwState() const { return stateOf(engine->lw.machine); }

    // The request codes the device received, in order.
    std::string requestCodes() const
    {
        std::string out;
        for (const auto &f : device.receivedFrames()) {
            if (f.kind == SimulatedDevice::ReceivedFrame::Kind::Lw) {
                out.push_back(f.command == 0 ? '0' : char(f.command));
            }
        }
        return out;
    }

    void flash(VnpJobStruct &job, const Bytes &image)
    {
        startFlash(job, writeImage("lw-image.qmf", image));
        ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    }
};

TEST_F(LwLink, ProbingFindsTheLoaderWhichIsThenIdentified)
{
    device.setProtocol(SimulatedDevice::Protocol::Lw);
    vnp_set_auto_connect_off(engine, 0);
    ASSERT_TRUE(runUntil([&] { return lwState() == "Idle"; }));

    uint16_t product = 0;
    vn::Version app;
    EXPECT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x0A21);
    EXPECT_EQ(vnp_app_version(engine, &app), VNP_OK);
    EXPECT_EQ(app, (vn::Version{0x0A21, 0, 3, 14, 2}));
    // Handshake again, version, then debug output on with an empty text.
    const std::string codes = requestCodes();
    EXPECT_EQ(codes.substr(codes.size() - 4), "0uid");
    EXPECT_EQ(loader<std::vector<std::string>>([](SimLoaderModes &l) { return l.lwDebugTexts(); }),
              std::vector<std::string>{""});
    EXPECT_EQ(writes.back(), (Bytes{'d', 0}));

    // Idle pings with the handshake every second.
    device.clearLogs();
    tick(25);
    EXPECT_EQ(requestCodes(), "uu");
    EXPECT_EQ(lwState(), "Idle");
}

TEST_F(LwLink, ImageGoesInNumberedBlocksAndTheVerifyCarriesItsCrc)
{
    connectLw();
    const Bytes image = randomBytes(1000, 7);
    VnpJobStruct job{};
    flash(job, image);
    EXPECT_EQ(job.result, VNP_OK);

    EXPECT_EQ(requestCodes(), "re" + std::string(16, 'p') + "vfx");
    const auto erase = lwRequests('e');
    ASSERT_EQ(erase.size(), 1u);
    EXPECT_EQ(le32(erase[0].payload, 0), 1000u);

    const auto blocks = lwRequests('p');
    ASSERT_EQ(blocks.size(), 16u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Bytes &p = blocks[i].payload;
        ASSERT_EQ(p.size(), 66u);
        EXPECT_EQ(p[0] | p[1] << 8, int(i));
        const size_t count = std::min<size_t>(64, image.size() - i * 64);
        EXPECT_TRUE(std::equal(p.begin() + 2, p.begin() + 2 + long(count), image.begin() + long(i * 64)));
    }
    // The last block: 40 image bytes, then 24 zeros.
    const Bytes &last = blocks.back().payload;
    EXPECT_TRUE(std::equal(last.begin() + 2, last.begin() + 42, image.begin() + 960));
    EXPECT_EQ(Bytes(last.begin() + 42, last.end()), Bytes(24, 0));

    const auto verify = lwRequests('v');
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(le32(verify[0].payload, 0), uint32_t(crc32(0L, image.data(), uInt(image.size()))));
    EXPECT_EQ(le32(verify[0].payload, 4), 1000u);
    const Bytes flashed = loader<Bytes>([](SimLoaderModes &l) { return l.lwFlash(); });
    ASSERT_GE(flashed.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));

    // Progress: sizes at the start, 64 more per answered block, the image size
    // from the verify on, phase 12 at the end.
    ASSERT_FALSE(reports.empty());
    std::vector<uint64_t> programDone;
    for (const JobReport &r : reports) {
        if (r.state == VNP_JOB_PROGRESS && r.progress.transferPhase == 7) {
            programDone.push_back(r.progress.transferDone);
        }
    }
    std::vector<uint64_t> expected = {0, 0}; // erase, then the program step's entry
    for (uint64_t done = 64; done <= 1024; done += 64) {
        expected.push_back(done);
    }
    EXPECT_EQ(programDone, expected);
    const JobReport &end = reports.back();
    EXPECT_EQ(end.state, VNP_JOB_FINISHED);
    EXPECT_EQ(end.progress.transferPhase, 12);
    EXPECT_EQ(end.progress.transferDone, 1000u);
    EXPECT_EQ(end.progress.flashTotal, 1000u);

    // Flashing ends with the reset and a return to probing.
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
}

// Each step's refusal fails the job; a refused verify is -6. The device is
// reset either way and the engine goes back to probing.
TEST_F(LwLink, RefusedStepsFailTheJobAndResetTheDevice)
{
    struct Case
    {
        uint8_t code;
        int32_t result;
        int32_t phase;
        const char *requests;
    };
    const Case cases[] = {
        {'r', VNP_ERR_FAILED, 14, "rx"},      {'e', VNP_ERR_FAILED, 14, "rex"},
        {'p', VNP_ERR_FAILED, 14, "repx"},    {'v', VNP_ERR_VERIFY, 13, "reppvx"},
        {'f', VNP_ERR_FAILED, 14, "reppvfx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, char(c.code)));
        device.reset();
        connectLw();
        device.withLoaderModes([&](SimLoaderModes &l) { l.setLwStatus(c.code, -1); });
        VnpJobStruct job{};
        flash(job, randomBytes(100, 3));
        EXPECT_EQ(job.result, c.result);
        EXPECT_EQ(reports.back().progress.transferPhase, c.phase);
        EXPECT_EQ(requestCodes(), c.requests);
        EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    }
}

// A "P" with status 0 is no answer: the block's time-out still runs out.
TEST_F(LwLink, PendingBlockStatusWaitsForTheTimeout)
{
    connectLw();
    device.withLoaderModes([](SimLoaderModes &l) { l.setLwStatus('p', 0); });
    VnpJobStruct job{};
    startFlash(job, writeImage("lw-pending.qmf", randomBytes(200, 5)));
    const int64_t started = now;
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(now - started, 5000);
    EXPECT_EQ(requestCodes(), "repx");
}

TEST_F(LwLink, ImageThatDoesNotLoadFailsAtOnce)
{
    connectLw();
    VnpJobStruct job{};
    startFlash(job, writeFile("lw-not-an-image.qmf", Bytes(100, 0x42)));
    tick();
    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(requestCodes(), "x");
}

// An image without data has no first block to send.
TEST_F(LwLink, EmptyImageFailsAtTheProgramStep)
{
    connectLw();
    VnpJobStruct job{};
    flash(job, {});
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(requestCodes(), "rex");
    EXPECT_EQ(le32(lwRequests('e').at(0).payload, 0), 0u);
}

TEST_F(LwLink, ResetJobEndsTheLinkOnTheLoadersAnswer)
{
    connectLw();
    VnpJobStruct job{};
    startJob(job, VNP_JOB_RESET);
    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(requestCodes(), "x");
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);

    // Without an answer the job fails after a second.
    device.reset();
    connectLw();
    device.setCommandFault('x', SimulatedDevice::Fault::Silent);
    startJob(job, VNP_JOB_RESET);
    const int64_t started = now;
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(now - started, 1000);
}

TEST_F(LwLink, DebugSendCarriesAtMost31BytesAndOtherJobsAreRefused)
{
    connectLw();
    VnpJobStruct job{};
    std::memcpy(job.data.debugText.text, "hello", 6);
    startJob(job, VNP_JOB_DEBUG_SEND);
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(writes.back(), (Bytes{'d', 'h', 'e', 'l', 'l', 'o', 0}));

    // A text area without its zero is cut to 31 bytes.
    job = VnpJobStruct{};
    std::memset(job.data.debugText.text, 'w', sizeof job.data.debugText.text);
    startJob(job, VNP_JOB_DEBUG_SEND);
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(writes.back().size(), 33u);
    EXPECT_EQ(loader<std::vector<std::string>>([](SimLoaderModes &l) { return l.lwDebugTexts(); }),
              (std::vector<std::string>{"", "hello", std::string(31, 'w')}));

    job = VnpJobStruct{};
    startJob(job, VNP_JOB_DSP_READ);
    EXPECT_EQ(job.result, VNP_ERR_INVALID_JOB);
    tick();
    EXPECT_EQ(lwState(), "Idle");
}

// The loader's debug text becomes a notification with the text as stored:
// at most 31 characters, and the length of what is stored.
TEST_F(LwLink, LoaderDebugTextIsNotifiedAsStored)
{
    connectLw();
    Bytes reply = {'D', 'b', 'o', 'o', 't', 0};
    device.sendRawBytes(reply);
    reply = {'D'};
    reply.insert(reply.end(), 50, 'm');
    reply.push_back(0);
    device.sendRawBytes(reply);
    pump();

    std::vector<Note> texts;
    for (const Note &n : notes) {
        if (n.kind == VNP_NOTIFY_DEBUG_TEXT) {
            texts.push_back(n);
        }
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].text, "boot");
    EXPECT_EQ(texts[0].textLength, 4u);
    EXPECT_EQ(texts[1].text, std::string(31, 'm'));
    EXPECT_EQ(texts[1].textLength, 31u);
}

TEST_F(LwLink, LoaderThatStopsAnsweringEndsTheLink)
{
    connectLw();
    device.setFault(SimulatedDevice::Fault::Silent);
    VnpJobStruct job{};
    startFlash(job, writeImage("lw-silent.qmf", randomBytes(10, 1)));
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED); // the restart's 10 s
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_UNKNOWN; }));

    // Idle pings once a second; an unanswered ping ends the link.
    device.setFault(SimulatedDevice::Fault::None);
    connectLw();
    device.setFault(SimulatedDevice::Fault::Silent);
    const int64_t idleSince = now;
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_UNKNOWN; }));
    EXPECT_EQ(now - idleSince, 2000);
}

// During probing a "U" with another answer value does not count: the LW
// probe fails 200 ms after its handshake request.
TEST_F(LwLink, WrongHandshakeAnswerFailsTheProbeAfter200Ms)
{
    device.setProtocol(SimulatedDevice::Protocol::Lw);
    device.withLoaderModes([](SimLoaderModes &l) { l.setLwHandshakeAnswer(LW_HANDSHAKE_ANSWER ^ 0x100); });
    VnpJobStruct job{};
    job.data.connect.value = VNP_JOB_CONNECT_VALUE;
    startJob(job, VNP_JOB_CONNECT);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);

    int64_t handshakeAt = -1;
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].size() == 5 && writes[i][0] == 'u') {
            handshakeAt = writeTimes[i];
        }
    }
    ASSERT_GE(handshakeAt, 0);
    EXPECT_EQ(reports.back().at - handshakeAt, 200);
    EXPECT_EQ(lwRequests('u').size(), 1u); // answered, but wrongly
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
}

} // namespace
} // namespace loadertest

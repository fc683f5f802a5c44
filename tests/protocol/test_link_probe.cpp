// Link probing: the UNKNOWN mode finding an MDI device at either rate or an
// LW device, failing without one, and cycling while automatic connection is on.

#include "test_link_peer.h"

#include <algorithm>

namespace linktest {
namespace {

using Probe = Link;

// Indices in the trace where an MDI attempt sets its rate.
std::vector<size_t> attemptStarts(const std::vector<std::string> &trace)
{
    std::vector<size_t> out;
    for (size_t i = 0; i + 2 < trace.size(); ++i) {
        if (trace[i][0] == 'B' && trace[i + 2] == "MDI 000") {
            out.push_back(i);
        }
    }
    return out;
}

TEST_F(Probe, DeviceAnsweringOnlyAt230400IsFoundOnTheSecondAttempt)
{
    device.mdiRates = {FAST};
    VnpJobStruct job;
    connect(job);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));

    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_MDI);
    EXPECT_EQ(engine->baud, FAST);
    EXPECT_EQ(engine->foundMode, VNP_MODE_MDI);
    // Progress start from ConnectStart; finished before the entry sequence
    // could learn the product id.
    EXPECT_EQ(jobs[&job].states,
              (std::vector<int32_t>{VNP_JOB_RUNNING, VNP_JOB_PROGRESS_START, VNP_JOB_FINISHED}));
    EXPECT_FALSE(jobs[&job].productKnownAtFinish);

    // Each attempt cancels any transfer first: 115200 (unanswered), then 230400.
    const std::vector<size_t> starts = attemptStarts(trace);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(trace[starts[0]], "B115200");
    EXPECT_EQ(trace[starts[1]], "B230400");
    for (size_t i : starts) {
        EXPECT_EQ(trace[i + 1], "ABORT");
    }
    EXPECT_EQ(trace.front(), "B115200");
    // Every 100 ms for 500 ms at 115200; answered at once at 230400.
    EXPECT_EQ(std::count(trace.begin() + long(starts[0]), trace.begin() + long(starts[1]), "MDI 000"), 6);
    EXPECT_EQ(jobs[&job].finishedAt, 500);

    // The MDI mode carries on at the rate found.
    ASSERT_TRUE(runUntilMdi("Idle"));
    EXPECT_EQ(engine->baud, FAST);
    uint16_t product = 0;
    EXPECT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x1234);
}

// Garbage heard at 115200 may hold 0xAA and leave the parser inside a
// made-up frame; the attempt at 230400 must not inherit it.
TEST_F(Probe, StrayStartByteAtTheWrongRateDoesNotHideTheDevice)
{
    device.mdiRates = {FAST};
    device.strayReply = {0xAA, 0x0F, 0x00}; // announces a 3840-byte frame
    VnpJobStruct job;
    connect(job);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(engine->baud, FAST);
}

TEST_F(Probe, LwDeviceIsFoundByTheLwProbe)
{
    device.mdiRates = {};
    device.lw = true;
    VnpJobStruct job;
    connect(job);
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));

    EXPECT_EQ(job.result, VNP_OK);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_LW);
    EXPECT_EQ(engine->foundMode, VNP_MODE_LW);
    EXPECT_EQ(engine->baud, SLOW);
    // Both MDI attempts fail (1000 ms), the LW probe waits 100 ms, then
    // synchronises and shakes hands.
    EXPECT_EQ(jobs[&job].finishedAt, 1100);
    const std::vector<std::string> tail(trace.end() - 3, trace.end());
    char handshake[32];
    std::snprintf(handshake, sizeof handshake, "LW u %08x", LW_HANDSHAKE_REQUEST);
    EXPECT_EQ(tail, (std::vector<std::string>{"B115200", "LW sync", handshake}));
}

// Without a device, and with an LW device whose answer is not the family's,
// the connect job fails after one cycle. Handed over before the machine ever
// ran, its NEWJOB is the first event the machine sees.
class ProbeFailure : public Link, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ProbeFailure, ConnectJobFailsAfterOneCycle)
{
    device.mdiRates = {};
    device.lw = GetParam();
    device.lwAnswer = LW_HANDSHAKE_ANSWER ^ 1;
    VnpJobStruct job;
    startJob(job, VNP_JOB_CONNECT); // automatic connection stays off
    ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(jobs[&job].finishedAt, 1300);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    EXPECT_TRUE(logged("UNKNOWNM", "Invalid State Detected [-1]"));
    // ConnectFailed pauses, then Idle waits for the next request.
    tick(10);
    EXPECT_EQ(unknownState(), "Idle");
    const size_t count = trace.size();
    tick(30);
    EXPECT_EQ(trace.size(), count);
}

INSTANTIATE_TEST_SUITE_P(NoDeviceOrWrongAnswer, ProbeFailure, ::testing::Bool());

TEST_F(Probe, JobsOtherThanConnectAreRefusedWithoutALink)
{
    VnpJobStruct job;
    startJob(job, 26);
    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_ERR_NO_LINK);
    EXPECT_EQ(unknownState(), "Idle");
}

// A device that goes mid-job leaves the engine probing on its own; a job
// handed over meanwhile (a flash queued behind the failed one) is refused at
// once, and the probe goes on.
TEST_F(Probe, JobsOtherThanConnectAreRefusedWhileAutomaticProbingRuns)
{
    vnp_set_auto_connect_off(engine, 0);
    device.mdiRates = {};
    tick(2);
    ASSERT_EQ(unknownState(), "Mdi");
    VnpJobStruct job;
    startJob(job, VNP_JOB_FLASH_FILE);
    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_ERR_NO_LINK);
    EXPECT_EQ(unknownState(), "Mdi");
    device.mdiRates = {SLOW};
    VnpJobStruct found;
    connect(found);
    ASSERT_TRUE(runUntil([&] { return found.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(found.result, VNP_OK);
}

// With automatic connection on, a cycle (MDI at both rates, LW, the 1000 ms
// pause) lasts 2.3 s. ConnectFailed returns to Idle, not Init: only the first
// cycle clears the device information, and each cycle notes its rate changes.
TEST_F(Probe, AutomaticProbingCyclesEvery2300Milliseconds)
{
    vnp_set_auto_connect_off(engine, 0);
    device.mdiRates = {};
    tick(68); // the first tick starts the machine, and counts as its first 100 ms

    std::vector<int64_t> attempts;
    for (size_t i : attemptStarts(trace)) {
        attempts.push_back(traceTimes[i]);
        EXPECT_EQ(trace[i], attempts.size() % 2 ? "B115200" : "B230400");
    }
    EXPECT_EQ(attempts, (std::vector<int64_t>{100, 500, 2300, 2800, 4600, 5100}));
    EXPECT_EQ(notesOfKind(VNP_NOTIFY_DEVICE_INFO), (std::vector<int64_t>{100}));
    // First cycle: 0 -> 115200 -> 230400 -> 115200 (LW); later cycles start
    // at 115200 already, so they change the rate twice.
    EXPECT_EQ(notesOfKind(VNP_NOTIFY_MODE), (std::vector<int64_t>{100, 500, 1000, 2800, 3300, 5100, 5600}));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto &l) { return l.second == "[Init]{VNSM_EV_STATE_ENTER}"; }),
              1);
}

TEST_F(Probe, LogLinesCarryTheMachineNameAndTheStateChain)
{
    VnpJobStruct job;
    connect(job);
    EXPECT_TRUE(logged("UNKNOWNM", "[Init]{VNSM_EV_STATE_ENTER}"));
    EXPECT_TRUE(logged("UNKNOWNM", "[Mdi][Authenticate][Start]{VNSM_EV_STATE_ENTER}"));
    EXPECT_TRUE(logged("SETBAUD", "115200"));
    EXPECT_TRUE(logged("TX", "6 bytes [aa 00 00 00 00 00 ]"));
    ASSERT_TRUE(runUntilMdi("Idle"));
    EXPECT_TRUE(logged("MDIM", "[Authent][Start]{VNP_EV_MDI_MESSAGE}"));
    EXPECT_TRUE(logged("MDIM", "[SystemStatus][Complete]{VNSM_EV_STATE_ENTER}"));
}

} // namespace
} // namespace linktest

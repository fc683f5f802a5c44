// The MDI mode: the entry sequence and its failure rules, jobs handed over
// during and after it, the baud change, link loss, and the transfer routing.

#include "test_link_peer.h"

#include "protocol/vnp_modes.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace linktest {
namespace {

using Mdi = Link;

constexpr uint16_t AUTH = 0x000, VERSION = 0x001, SET_BAUD = 0x002, STATUS = 0x012, SERIAL = 0x020,
                   DIP = 0x025, DEBUG = 0x400;

// Connects and runs the entry sequence up to Idle.
#define CONNECT_TO_IDLE()                                                                                    \
    VnpJobStruct connectJob;                                                                                 \
    connect(connectJob);                                                                                     \
    ASSERT_TRUE(runUntilMdi("Idle"))

TEST_F(Mdi, EntrySequenceLearnsWhatTheDeviceTellsAboutItself)
{
    // Two whole version records and the start of a third; a 6-byte serial.
    device.versions =
        cat({versionRecord(0x4321, 2, 1, 0, 9), versionRecord(0x4321, 2, 3, 1, 4), {0x43, 0x21, 7}});
    device.serial = {1, 2, 3, 4, 5, 6};
    CONNECT_TO_IDLE();

    // The probe's request, the entry sequence, then Ping's version request.
    EXPECT_EQ(commands(), (std::vector<uint16_t>{AUTH, AUTH, SET_BAUD, AUTH, SET_BAUD, VERSION, SERIAL, DIP,
                                                 DEBUG, STATUS, VERSION}));
    EXPECT_EQ(sent.back().rate, FAST);
    EXPECT_EQ(sent[8].payload, Bytes{0}); // debug output off until a job turns it on

    uint16_t product = 0;
    vn::Version v;
    ASSERT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x4321);
    ASSERT_EQ(vnp_boot_version(engine, &v), VNP_OK);
    EXPECT_EQ(std::vector<int>({v.productId, v.variant, v.major, v.minor, v.patch}),
              std::vector<int>({0x4321, 2, 1, 0, 9}));
    ASSERT_EQ(vnp_app_version(engine, &v), VNP_OK);
    EXPECT_EQ(std::vector<int>({v.major, v.minor, v.patch}), std::vector<int>({3, 1, 4}));
    EXPECT_EQ(vnp_extra_version(engine, 0, &v), VNP_ERR_NOT_REPORTED);

    // The slot keeps four bytes and says so.
    uint8_t serial[8] = {};
    std::fill(std::begin(serial), std::end(serial), 0xEE);
    EXPECT_EQ(vnp_serial_number(engine, serial, 8), VNP_OK);
    EXPECT_EQ(Bytes(serial, serial + 8), (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(engine->info.serialLength, 4);

    VnpDipConfig dip{};
    ASSERT_EQ(vnp_dip_config(engine, &dip), VNP_OK);
    EXPECT_EQ(dip.value1, 7);
    EXPECT_EQ(dip.value2, 9);
    EXPECT_EQ(dip.value3, 0x01020304u);
    EXPECT_EQ(dip.value4, 0xA0B0C0D0u);
    EXPECT_STREQ(dip.text, "CAB");
    uint32_t status = 0;
    vnp_system_status(engine, &status);
    EXPECT_EQ(status, 0x00C0FFEEu);

    // Init's reset, then version, serial number, DIP configuration, status
    // and the ping's version; the status reply is also a device report, so the
    // dispatcher adds one more after the machine has seen it.
    EXPECT_EQ(notesOfKind(VNP_NOTIFY_DEVICE_INFO).size(), 7u);

    // Idle pings once a second with the version request.
    const size_t before = sent.size();
    tick(10);
    EXPECT_EQ(commands(before), (std::vector<uint16_t>{VERSION}));
    EXPECT_EQ(mdiState(), "Idle");
}

// After an accepted change the machine authenticates at 230400 and asks
// again; only a refusal or 500 ms of silence moves it on.
TEST_F(Mdi, BaudChangeOutcomes)
{
    struct Case
    {
        BaudChange behaviour;
        uint32_t rate;
        std::vector<uint16_t> start;
        int64_t versionAt;
    };
    const Case cases[] = {
        {BaudChange::AcceptOnce, FAST, {AUTH, SET_BAUD, AUTH, SET_BAUD, VERSION}, 0},
        {BaudChange::Refuse, SLOW, {AUTH, SET_BAUD, VERSION}, 0},
        {BaudChange::Silent, SLOW, {AUTH, SET_BAUD, VERSION}, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.behaviour));
        restart();
        device.baudChange = c.behaviour;
        CONNECT_TO_IDLE();
        EXPECT_EQ(engine->baud, c.rate);
        EXPECT_EQ(vnp_mode(engine), VNP_MODE_MDI);
        // The probe's one command-0 request, then the MDI mode's.
        const std::vector<uint16_t> all = commands(1);
        ASSERT_GE(all.size(), c.start.size());
        EXPECT_EQ(std::vector<uint16_t>(all.begin(), all.begin() + long(c.start.size())), c.start);
        const auto setBaud =
            std::find_if(sent.begin(), sent.end(), [](const Sent &s) { return s.command == SET_BAUD; });
        const auto version =
            std::find_if(sent.begin(), sent.end(), [](const Sent &s) { return s.command == VERSION; });
        EXPECT_EQ(setBaud->payload, be32(FAST));
        EXPECT_EQ(version->time - setBaud->time, c.versionAt);
    }
}

// Each step's own rule for a refused, unanswered or incomplete reply: go on
// with the sequence, or start over at Authent.
TEST_F(Mdi, EachEntryStepHasItsOwnFailureRule)
{
    struct Case
    {
        uint16_t command;
        Answer answer;
        uint16_t next; // the request after the failing one
    };
    const Case cases[] = {
        {VERSION, Answer::Error, AUTH},   {VERSION, Answer::Silent, AUTH},  {VERSION, Answer::Short, AUTH},
        {SERIAL, Answer::Error, DIP},     {SERIAL, Answer::Silent, AUTH},   {DIP, Answer::Error, DEBUG},
        {DIP, Answer::Silent, DEBUG},     {DIP, Answer::Short, DEBUG},      {DEBUG, Answer::Error, STATUS},
        {DEBUG, Answer::Silent, STATUS},  {STATUS, Answer::Error, VERSION}, {STATUS, Answer::Silent, VERSION},
        {STATUS, Answer::Short, VERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.command << " answer " << int(c.answer));
        restart();
        device.baudChange = BaudChange::Refuse;
        device.answers[c.command] = c.answer;
        device.replyDelayMs = 100; // a sequence that starts over must let time pass
        VnpJobStruct job;
        connect(job);
        tick(60);
        const auto failing =
            std::find_if(sent.begin(), sent.end(), [&](const Sent &s) { return s.command == c.command; });
        ASSERT_NE(failing, sent.end());
        ASSERT_NE(failing + 1, sent.end());
        EXPECT_EQ((failing + 1)->command, c.next);
        // Starting over keeps failing at the same step, so Idle is never reached.
        EXPECT_EQ(visited.count("Idle") == 1, c.next != AUTH);
        if (c.command == SERIAL && c.answer == Answer::Error) {
            EXPECT_EQ(vnp_serial_number(engine, nullptr, 0), VNP_ERR_NOT_REPORTED);
        }
        if (c.command == DIP) {
            EXPECT_EQ(vnp_dip_config(engine, nullptr), VNP_ERR_NOT_REPORTED);
        }
    }
}

TEST_F(Mdi, ErrorReplyClearsAnEarlierDipConfiguration)
{
    CONNECT_TO_IDLE();
    ASSERT_EQ(vnp_dip_config(engine, nullptr), VNP_OK);
    device.answers[DIP] = Answer::Error;
    vnp_switch_mode(engine, VNP_MODE_MDI); // the mode entered again runs the whole sequence
    ASSERT_TRUE(runUntilMdi("Idle"));
    EXPECT_EQ(vnp_dip_config(engine, nullptr), VNP_ERR_NOT_REPORTED);
}

// Jobs 10 and 24 are started and finished by their entry steps when they wait
// there; any other job waits for Idle.
TEST_F(Mdi, JobsHandedOverDuringTheEntrySequence)
{
    struct Case
    {
        const char *handOverIn;
        int32_t type;
        Answer debugAnswer;
        int32_t result;
        std::vector<int32_t> states;
        const char *finishedIn;
    };
    const Case cases[] = {
        {"SerialNumber", VNP_JOB_SYSTEM_STATUS, Answer::Normal, VNP_OK, {2, 3, 5}, "SystemStatus"},
        {"SetBaud", VNP_JOB_DEBUG_ENABLE, Answer::Normal, VNP_OK, {2, 3, 5}, "EnableDebug"},
        {"SetBaud", VNP_JOB_DEBUG_ENABLE, Answer::Error, VNP_ERR_FAILED, {2, 3, 5}, "EnableDebug"},
        {"DipConfig", 2, Answer::Normal, VNP_ERR_INVALID_JOB, {2, 5}, "InvalidJob"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " in " << c.handOverIn);
        restart();
        device.replyDelayMs = 100; // one request per tick, so the sequence can be caught in each step
        device.answers[DEBUG] = c.debugAnswer;
        sent.clear();
        VnpJobStruct connectJob;
        connect(connectJob);
        ASSERT_TRUE(runUntilMdi(c.handOverIn));
        ASSERT_TRUE(vnp_job_idle(engine));
        VnpJobStruct job;
        startJob(job, c.type, 1);
        EXPECT_EQ(job.state, VNP_JOB_RUNNING); // waits
        ASSERT_TRUE(runUntilMdi("Idle"));
        EXPECT_EQ(job.result, c.result);
        EXPECT_EQ(jobs[&job].states, c.states);
        EXPECT_EQ(jobs[&job].mdiStates.back(), c.finishedIn);
        // Each step ran once: the job did not start its step a second time.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent &s) { return s.command == STATUS; }),
                  1);
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Sent &s) { return s.command == DEBUG; }),
                  1);
    }
}

TEST_F(Mdi, JobsHandedOverInIdle)
{
    struct Case
    {
        int32_t type;
        uint8_t value;
        int32_t result;
        std::vector<uint16_t> requests;
    };
    const Case cases[] = {
        {VNP_JOB_SYSTEM_STATUS, 0, VNP_OK, {STATUS, VERSION}},
        {VNP_JOB_DEBUG_ENABLE, 1, VNP_OK, {DEBUG}},
        {VNP_JOB_SERIAL_NUMBER, 0, VNP_OK, {SERIAL, DIP, DEBUG, STATUS, VERSION}},
        {VNP_JOB_CONNECT, 0, VNP_ERR_INVALID_JOB, {}},
        {9, 0, VNP_ERR_INVALID_JOB, {}},
        {2, 0, VNP_ERR_INVALID_JOB, {}},
    };
    CONNECT_TO_IDLE();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(mdiState(), "Idle");
        device.status += 1;
        const size_t before = sent.size();
        VnpJobStruct job;
        startJob(job, c.type, c.value);
        EXPECT_EQ(job.state, VNP_JOB_FINISHED);
        EXPECT_EQ(job.result, c.result);
        // The configuration sync step passes on at the next tick.
        ASSERT_TRUE(runUntilMdi("Idle", 200));
        EXPECT_EQ(commands(before), c.requests);
    }
    EXPECT_EQ(engine->debugSetting, 1);
    uint32_t status = 0;
    vnp_system_status(engine, &status);
    EXPECT_EQ(status, device.status - 3); // the last status request came with job 8
    EXPECT_TRUE(logged("MDIM", "[Idle]{VNP_EV_NEWJOB}"));
}

// Debug output that a job switched on stays on when the link is set up again.
TEST_F(Mdi, DebugSettingOfTheLastJobSurvivesReauthentication)
{
    CONNECT_TO_IDLE();
    VnpJobStruct job;
    startJob(job, VNP_JOB_DEBUG_ENABLE, 1);
    ASSERT_EQ(job.result, VNP_OK);
    const size_t before = sent.size();
    vnp_switch_mode(engine, VNP_MODE_MDI);
    ASSERT_TRUE(runUntilMdi("Idle"));
    const auto debug = std::find_if(sent.begin() + long(before), sent.end(),
                                    [](const Sent &s) { return s.command == DEBUG; });
    ASSERT_NE(debug, sent.end());
    EXPECT_EQ(debug->payload, Bytes{1});
}

// A device that stops answering is noticed by the next ping; a job waiting
// meanwhile fails, and probing starts over.
TEST_F(Mdi, SilentDeviceSendsTheEngineBackToProbing)
{
    CONNECT_TO_IDLE();
    const int64_t silentFrom = now;
    device.silent = true;
    ASSERT_TRUE(runUntilMdi("Ping"));
    VnpJobStruct job;
    startJob(job, VNP_JOB_SYSTEM_STATUS);
    EXPECT_EQ(job.state, VNP_JOB_RUNNING);
    const size_t infoNotes = notesOfKind(VNP_NOTIFY_DEVICE_INFO).size();
    ASSERT_TRUE(runUntil([&] { return vnp_mode(engine) == VNP_MODE_UNKNOWN; }, 3000));

    EXPECT_LE(now - silentFrom, 2200);
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(jobs[&job].states, (std::vector<int32_t>{VNP_JOB_RUNNING, VNP_JOB_FINISHED}));
    EXPECT_EQ(jobs[&job].mdiStates.back(), "Exit");
    // Mode 0 starts at Init (device information cleared) and probes again.
    EXPECT_EQ(notesOfKind(VNP_NOTIFY_DEVICE_INFO).size(), infoNotes + 1);
    EXPECT_EQ(vnp_product_id(engine, nullptr), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(unknownState(), "Mdi");
    EXPECT_EQ(trace.back(), "MDI 000");
    EXPECT_EQ(*(trace.end() - 2), "ABORT");

    // The device comes back: found again, at 115200 first.
    device = Device{};
    ASSERT_TRUE(runUntilMdi("Idle", 3000));
}

// While a transfer runs, received bytes go to the file-transfer engine, not
// to the frame parser; entering the mode again ends any transfer left over.
TEST_F(Mdi, TransferStateRoutesReceivedBytes)
{
    CONNECT_TO_IDLE();
    const Bytes unsolicited = frame(0x0FFF, {0, 9});
    auto messageLines = [&] {
        return std::count_if(lines.begin(), lines.end(),
                             [](const auto &l) { return l.second == "[Idle]{VNP_EV_MDI_MESSAGE}"; });
    };
    engine->mdi.transferState = 1;
    vnp_receive(engine, unsolicited.data(), int32_t(unsolicited.size()));
    EXPECT_EQ(messageLines(), 0);
    // Ticks still reach MDIM during the transfer.
    tick(10);
    EXPECT_EQ(mdiState(), "Ping");

    vnp_switch_mode(engine, VNP_MODE_MDI);
    EXPECT_EQ(engine->mdi.transferState, 0);
    ASSERT_TRUE(runUntilMdi("Idle"));
    vnp_receive(engine, unsolicited.data(), int32_t(unsolicited.size()));
    EXPECT_EQ(messageLines(), 1);
}

// The device-information slots are filled on the engine's thread while other
// threads read them.
TEST_F(Mdi, DeviceInformationCanBeReadFromAnotherThread)
{
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> strange{0}; // values the device never reported
    std::thread reader([&] {
        while (!stop.load()) {
            uint16_t product = 0;
            vn::Version v;
            uint8_t serial[4];
            VnpDipConfig dip;
            uint32_t status = 0;
            if (vnp_product_id(engine, &product) == VNP_OK && product != 0x1234) {
                ++strange;
            }
            if (vnp_app_version(engine, &v) == VNP_OK && v.major != 5) {
                ++strange;
            }
            vnp_boot_version(engine, &v);
            vnp_extra_version(engine, 1, &v);
            vnp_serial_number(engine, serial, 4);
            vnp_dip_config(engine, &dip);
            vnp_system_status(engine, &status);
            if (status != 0 && status != 0x00C0FFEE) {
                ++strange;
            }
            ++reads;
        }
    });
    // The reader's progress is awaited between steps, so that its reads
    // surely fall among the engine's writes.
    auto readsPass = [&](int from) {
        while (reads.load() <= from) {
            std::this_thread::yield();
        }
    };
    readsPass(0);
    VnpJobStruct job;
    connect(job);
    int linksUp = 0;
    for (int i = 0; i < 5; ++i) {
        if (!runUntilMdi("Idle")) {
            break;
        }
        ++linksUp;
        readsPass(reads.load());
        vnp_switch_mode(engine, VNP_MODE_UNKNOWN); // clears the slots, and probes again
        readsPass(reads.load());
    }
    stop = true;
    reader.join();
    EXPECT_EQ(linksUp, 5);
    EXPECT_EQ(strange.load(), 0);
}

} // namespace
} // namespace linktest

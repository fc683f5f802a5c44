/*
 * Drives a VnpEngine through its C functions and checks what it hands back to its owner. The
 * callbacks find the Owner record through vnp_owner and append to its vectors, so tests can check
 * the order of events as well as their content. The Engine fixture builds a new engine for each
 * test, and some tests call create again to run with a callback missing; the Owner keeps its
 * earlier records unless the test clears them. Where a mode's own reaction would disturb a check,
 * the test switches to mode 7, which has no entry in the mode table.
 */
#include "protocol/vnp_engine.h"
#include "protocol/vnsm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The owner side of an engine: everything the engine told it.
struct Owner
{
    std::vector<uint8_t> written;
    std::vector<std::pair<std::string, std::string>> lines; // tag, text
    std::vector<uint32_t> baudCalls;
    std::vector<std::pair<int32_t, uint32_t>> notes; // kind, sequence
    std::vector<std::pair<int, int32_t>> hooks;      // hook state, job state seen
};

// The engine carries the owner as an untyped pointer, so this cast relies on create having passed
// an Owner.
Owner *ownerOf(VnpEngine *engine)
{
    return static_cast<Owner *>(vnp_owner(engine));
}

void ownerWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    ownerOf(engine)->written.insert(ownerOf(engine)->written.end(), bytes, bytes + length);
}

// The text is formatted at once, because args is valid only during the call. Lines longer than 511
// characters are cut.
void ownerLog(VnpEngine *engine, const char *tag, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    ownerOf(engine)->lines.emplace_back(tag, text);
}

void ownerSetBaud(VnpEngine *engine, uint32_t baud)
{
    ownerOf(engine)->baudCalls.push_back(baud);
}

void ownerNotify(VnpEngine *engine, const VnpNotification *n)
{
    EXPECT_EQ(n->engine, engine);
    ownerOf(engine)->notes.emplace_back(n->kind, n->sequence);
}

// The hook's arguments do not say which slot was called, so the slot number is built into each
// instance. Recording job->state beside it shows that the engine sets the state before it calls
// the hook.
template <int State> void ownerHook(VnpEngine *engine, VnpJobStruct *job)
{
    ownerOf(engine)->hooks.emplace_back(State, job->state);
}

VnpEngineCallbacks fullCallbacks()
{
    // The braces set each callback to null, so one not assigned below, such as txRoom, counts as
    // absent.
    VnpEngineCallbacks cb{};
    cb.write = &ownerWrite;
    cb.setBaud = &ownerSetBaud;
    cb.jobState1 = &ownerHook<1>;
    cb.jobState2 = &ownerHook<2>;
    cb.jobState3 = &ownerHook<3>;
    cb.jobState4 = &ownerHook<4>;
    cb.jobState5 = &ownerHook<5>;
    cb.log = &ownerLog;
    cb.notify = &ownerNotify;
    return cb;
}

class Engine : public ::testing::Test
{
protected:
    void SetUp() override { create(fullCallbacks()); }
    void TearDown() override { vnp_engine_free(engine); }
    void create(const VnpEngineCallbacks &callbacks)
    {
        // SetUp arrives here with a null engine, and a test calling create again with a live one,
        // which would leak without this.
        vnp_engine_free(engine);
        engine = vnp_engine_create(&callbacks, &owner);
        ASSERT_NE(engine, nullptr);
    }
    // With no lines the index wraps to the largest size_t and at() throws, which fails the test
    // instead of reading outside the vector.
    std::pair<std::string, std::string> lastLine() const { return owner.lines.at(owner.lines.size() - 1); }

    Owner owner;
    VnpEngine *engine = nullptr;
};

TEST_F(Engine, StartsInModeZeroWaitingToBeAskedToConnect)
{
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    EXPECT_EQ(engine->baud, 0u);
    EXPECT_EQ(engine->autoConnectOff, 1);
    EXPECT_EQ(engine->preferredMode, VNP_MODE_MDI);
    EXPECT_EQ(vnp_current_job(engine), nullptr);
    EXPECT_EQ(vnp_owner(engine), &owner);
    // Indexed by notification kind: kinds 0, 3 and 14 start switched off, the other 13 on.
    const uint8_t enabled[VNP_NOTIFY_KIND_COUNT] = {0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};
    EXPECT_EQ(std::memcmp(engine->notifyEnabled, enabled, sizeof enabled), 0);
    EXPECT_EQ(vnp_tx_room(engine), 0); // no txRoom callback
}

TEST_F(Engine, SendLogsTheFullLengthAndAtMost26HexPairs)
{
    std::vector<uint8_t> bytes(30);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Values wrap at 256: byte 28 is 252 and byte 29 is 261 - 256 = 5.
        bytes[i] = static_cast<uint8_t>(i * 9);
    }
    vnp_send(engine, bytes.data(), 30);
    EXPECT_EQ(owner.written, bytes);
    std::string dump;
    for (size_t i = 0; i < 26; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02x ", bytes[i]);
        dump += pair;
    }
    // The owner gets the 30 bytes whole; the limit applies to the dump alone, while the count in
    // front still gives the full length.
    EXPECT_EQ(lastLine(), std::make_pair(std::string("TX"), "30 bytes [" + dump + "]"));
}

TEST_F(Engine, ReceiveLogsHexAndEscapedText)
{
    // The two lines come before the mode sees the bytes (and logs its own).
    const uint8_t ok[] = {'O', 'K', '\r', '\n'};
    vnp_receive(engine, ok, 4);
    ASSERT_GE(owner.lines.size(), 2u);
    EXPECT_EQ(owner.lines[0], std::make_pair(std::string("RX"), std::string("4 bytes [4f 4b 0d 0a ]")));
    EXPECT_EQ(owner.lines[1], std::make_pair(std::string("RXA"), std::string("4 bytes [OK\\r\\n]")));

    // Escapes count twice against the 79-character limit.
    owner.lines.clear();
    // Each line feed takes two characters in the log, so 39 of them use 78 of the 79; a further
    // one would need 80 and is left out whole.
    const std::vector<uint8_t> lineFeeds(100, '\n');
    vnp_receive(engine, lineFeeds.data(), 100);
    std::string escaped;
    for (int i = 0; i < 39; ++i) {
        escaped += "\\n";
    }
    ASSERT_GE(owner.lines.size(), 2u);
    EXPECT_EQ(owner.lines[1], std::make_pair(std::string("RXA"), "100 bytes [" + escaped + "]"));
}

TEST_F(Engine, SendTextWritesWhatFitsTheBufferNotWhatTheFormatterWanted)
{
    vnp_send_text(engine, "AT%d\r\n", 5);
    EXPECT_EQ(std::string(owner.written.begin(), owner.written.end()), "AT5\r\n");
    EXPECT_EQ(lastLine(), std::make_pair(std::string("TXA"), std::string("AT5\\r\\n")));

    owner.written.clear();
    // A formatter of the printf family returns the length it wanted, 200 here. Sending that many
    // would read past the buffer, so the count must be the 127 characters that fit; the log line
    // is cut further, to 79.
    const std::string longText(200, 'a');
    vnp_send_text(engine, "%s", longText.c_str());
    EXPECT_EQ(std::string(owner.written.begin(), owner.written.end()), std::string(127, 'a'));
    EXPECT_EQ(lastLine().second, std::string(79, 'a'));
}

TEST_F(Engine, SendsWithoutAWriteCallback)
{
    VnpEngineCallbacks cb = fullCallbacks();
    cb.write = nullptr;
    create(cb);
    const uint8_t bytes[5] = {};
    vnp_send(engine, bytes, 5);
    EXPECT_EQ(lastLine(), std::make_pair(std::string("TX"), std::string("Error: failed to send 5 bytes")));
    // The text variant adds no line of its own when nothing can be written, so the error from
    // vnp_send remains the single one.
    vnp_send_text(engine, "hello");
    EXPECT_EQ(owner.lines.size(), 1u);
}

TEST_F(Engine, SetBaudPostsOnlyWhenTheRateChanges)
{
    vnp_set_baud(engine, 115200);
    vnp_set_baud(engine, 115200);
    // Setting the same rate again still reaches the callback and the log; the notification alone
    // depends on a change.
    EXPECT_EQ(owner.baudCalls, (std::vector<uint32_t>{115200, 115200}));
    EXPECT_EQ(owner.lines.size(), 2u);
    EXPECT_EQ(lastLine(), std::make_pair(std::string("SETBAUD"), std::string("115200")));
    ASSERT_EQ(owner.notes.size(), 1u);
    EXPECT_EQ(owner.notes[0].first, VNP_NOTIFY_MODE);
    EXPECT_EQ(engine->baud, 115200u);

    // Without the callback nothing is set or logged, but the change is noted.
    VnpEngineCallbacks cb = fullCallbacks();
    cb.setBaud = nullptr;
    create(cb);
    // Clears the records in place, so the pointer the engine holds stays good. The new engine
    // starts at rate 0, which makes 230400 a change.
    owner = Owner{};
    vnp_set_baud(engine, 230400);
    EXPECT_TRUE(owner.lines.empty());
    EXPECT_EQ(engine->baud, 230400u);
    EXPECT_EQ(owner.notes.size(), 1u);
}

TEST_F(Engine, EveryPostTakesASequenceNumberButOnlyEnabledKindsAreDelivered)
{
    // These posts take the numbers 0 to 6. Kinds 3 and 14 are switched off, and 16 and -1 lie
    // outside the table, yet each uses up its number, so kind 2 arrives with 3 and kind 7 with 6.
    // The mode switch and the reset then post kinds 2 and 1 with 7 and 8.
    for (int32_t kind : {1, 3, 14, 2, 16, -1, 7}) {
        vnp_deliver(vnp_post(engine, kind));
    }
    vnp_switch_mode(engine, VNP_MODE_MDI);
    vnp_reset_device_info(engine);
    const std::vector<std::pair<int32_t, uint32_t>> expected = {{1, 0}, {2, 3}, {7, 6}, {2, 7}, {1, 8}};
    EXPECT_EQ(owner.notes, expected);
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_MDI);
}

TEST_F(Engine, ModeOutsideTheTableReceivesNothing)
{
    vnp_switch_mode(engine, 7);
    const uint8_t byte = 0xAA;
    // Both calls return 1 and leave the mode alone, though no mode is there to handle the byte or
    // the tick.
    EXPECT_EQ(vnp_receive(engine, &byte, 1), 1);
    EXPECT_EQ(vnp_tick(engine, 100), 1);
    EXPECT_EQ(vnp_mode(engine), 7);
}

// The job's callback is a plain function pointer without a user argument, so the trace has to be
// static. It outlives a test, which is why the test clears it first.
struct JobTrace
{
    static inline std::vector<int32_t> states;
    static void onState(VnpJobStruct *, int32_t state) { states.push_back(state); }
};

TEST_F(Engine, JobRunsThroughItsStatesAndIsLetGoWhenFinished)
{
    JobTrace::states.clear();
    VnpJobStruct job{};
    job.type = 26;
    job.engine = engine;
    job.stateCallback = &JobTrace::onState;
    EXPECT_EQ(vnp_start_job(engine), VNP_ERR_FAILED); // nothing placed yet
    EXPECT_TRUE(vnp_job_idle(engine));

    // A mode outside the table takes the job without running it, so the
    // test alone moves it through its states.
    vnp_switch_mode(engine, 7);

    // The job is placed by hand, and vnp_start_job then moves it to state 2. Placing it runs no
    // hook, so state 1 appears in neither record.
    engine->currentJob = &job;
    EXPECT_FALSE(vnp_job_idle(engine));
    EXPECT_EQ(vnp_start_job(engine), VNP_OK);
    vnp_set_job_state(&job, VNP_JOB_PROGRESS_START);
    vnp_set_job_state(&job, VNP_JOB_PROGRESS);
    // A state without a hook still reaches the job's own callback: 9 is in the trace but not among
    // the hooks.
    vnp_set_job_state(&job, 9); // no hook for it
    EXPECT_EQ(vnp_current_job(engine), &job);
    // Finishing stores the result, reports state 5 and clears the engine's pointer. The job lives
    // on the test's stack and is gone before TearDown frees the engine, so the engine must not
    // hold it any longer.
    vnp_finish_job(&job, VNP_ERR_NO_LINK);

    EXPECT_EQ(job.state, VNP_JOB_FINISHED);
    EXPECT_EQ(job.result, VNP_ERR_NO_LINK);
    EXPECT_EQ(JobTrace::states, (std::vector<int32_t>{2, 3, 4, 9, 5}));
    const std::vector<std::pair<int, int32_t>> hooks = {{2, 2}, {3, 3}, {4, 4}, {5, 5}};
    EXPECT_EQ(owner.hooks, hooks);
    EXPECT_EQ(vnp_current_job(engine), nullptr);
    EXPECT_TRUE(vnp_job_idle(engine));

    // Null is accepted here: nothing happens to a missing job, and a missing engine counts as
    // idle.
    vnp_set_job_state(nullptr, 5);
    vnp_finish_job(nullptr, 1);
    EXPECT_TRUE(vnp_job_idle(nullptr));
}

TEST_F(Engine, AFinishedCurrentJobIsDroppedByReceiveAndByTheIdleTest)
{
    VnpJobStruct job{};
    job.state = VNP_JOB_FINISHED;
    engine->currentJob = &job;
    const uint8_t byte = 0;
    vnp_receive(engine, &byte, 1);
    EXPECT_EQ(vnp_current_job(engine), nullptr);

    engine->currentJob = &job;
    // The idle test is more than a query: it also clears a current job that has finished.
    EXPECT_TRUE(vnp_job_idle(engine));
    EXPECT_EQ(vnp_current_job(engine), nullptr);
}

TEST_F(Engine, DeviceInformationIsReportedOnlyOnceKnown)
{
    vn::Version v;
    uint16_t product = 0;
    VnpDipConfig dip{};
    EXPECT_EQ(vnp_product_id(engine, &product), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_boot_version(engine, &v), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_app_version(engine, &v), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_extra_version(engine, 0, &v), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_serial_number(engine, nullptr, 0), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_dip_config(engine, &dip), VNP_ERR_NOT_REPORTED);

    const vn::Version boot{0x1234, 2, 1, 0, 3};
    const vn::Version app{0x1234, 2, 4, 5, 6};
    const vn::Version module{0x1234, 0, 9, 8, 7};
    vnp_set_product_id(engine, 0x1234);
    vnp_set_boot_version(engine, &boot);
    vnp_set_app_version(engine, &app);
    EXPECT_EQ(vnp_set_extra_version(engine, 1, &module), VNP_OK);
    // There are two slots, 0 and 1. Each is known separately, so setting slot 1 leaves slot 0
    // unreported, and an index outside gives the same error as an empty slot.
    EXPECT_EQ(vnp_set_extra_version(engine, 2, &module), VNP_ERR_NOT_REPORTED);
    const uint8_t serial[] = {1, 2, 3, 4, 5, 6};
    vnp_set_serial_number(engine, serial, 6);
    VnpDipConfig reported{3, 4, 5, 6, {}};
    // The text is filled without a terminator; it reads back as a string of 63 characters, so the
    // engine has put one in.
    std::memset(reported.text, 'd', sizeof reported.text);
    vnp_set_dip_config(engine, &reported);
    vnp_set_system_status(engine, 0xCAFE);

    EXPECT_EQ(vnp_product_id(engine, &product), VNP_OK);
    EXPECT_EQ(product, 0x1234);
    EXPECT_EQ(vnp_app_version(engine, &v), VNP_OK);
    EXPECT_EQ(v.major, 4);
    EXPECT_EQ(v.patch, 6);
    // With a null output the call just tells whether the version is known.
    EXPECT_EQ(vnp_boot_version(engine, nullptr), VNP_OK);
    EXPECT_EQ(vnp_extra_version(engine, 0, &v), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_extra_version(engine, 1, &v), VNP_OK);
    EXPECT_EQ(v.minor, 8);
    EXPECT_EQ(vnp_extra_version(engine, 2, &v), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_extra_version(engine, -1, &v), VNP_ERR_NOT_REPORTED);

    // The slot keeps four bytes of a longer serial number.
    uint8_t out[8] = {};
    EXPECT_EQ(vnp_serial_number(engine, out, 8), VNP_OK);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    // A buffer shorter than the stored number gets as many bytes as it holds, and the call still
    // succeeds.
    uint8_t two[2] = {};
    EXPECT_EQ(vnp_serial_number(engine, two, 2), VNP_OK);
    EXPECT_EQ(two[1], 2);

    EXPECT_EQ(vnp_dip_config(engine, &dip), VNP_OK);
    EXPECT_EQ(dip.value4, 6u);
    EXPECT_EQ(std::strlen(dip.text), 63u);
    uint32_t status = 0;
    // The status follows other rules than the values above: a null output is an error, and there
    // is no unknown state, so after a reset it reads as 0 with VNP_OK.
    EXPECT_EQ(vnp_system_status(engine, nullptr), VNP_ERR_NULL_OUTPUT);
    EXPECT_EQ(vnp_system_status(engine, &status), VNP_OK);
    EXPECT_EQ(status, 0xCAFEu);

    vnp_reset_device_info(engine);
    EXPECT_EQ(vnp_product_id(engine, nullptr), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_app_version(engine, nullptr), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_extra_version(engine, 1, nullptr), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_serial_number(engine, nullptr, 0), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_dip_config(engine, nullptr), VNP_ERR_NOT_REPORTED);
    EXPECT_EQ(vnp_system_status(engine, &status), VNP_OK);
    EXPECT_EQ(status, 0u);
    // The setters post nothing; the single notification comes from the reset.
    ASSERT_EQ(owner.notes.size(), 1u);
    EXPECT_EQ(owner.notes[0].first, VNP_NOTIFY_DEVICE_INFO);
}

TEST(EngineHelpers, EventNamesAndBigEndianReads)
{
    EXPECT_STREQ(vnp_event_name(VNP_EV_SWITCHTO), "VNP_EV_SWITCHTO");
    EXPECT_STREQ(vnp_event_name(VNP_EV_NEWJOB), "VNP_EV_NEWJOB");
    EXPECT_STREQ(vnp_event_name(VNP_EV_MDI_MESSAGE), "VNP_EV_MDI_MESSAGE");
    // The names end with VNP_EV_MDI_MESSAGE, and events of other groups have none, so a caller
    // that prints a name has to expect null.
    EXPECT_EQ(vnp_event_name(VNP_EV_MDI_MESSAGE + 1), nullptr);
    EXPECT_EQ(vnp_event_name(VNSM_EV_TIMEOUT), nullptr);
    EXPECT_EQ(vnp_event_name(EV_ZMODEM_TX_STARTUP), nullptr);

    const uint8_t bytes[] = {0x00, 0x03, 0x84, 0x00, 0xFF};
    uint32_t value = 0;
    // The first byte weighs most: 00 03 84 00 is 0x00038400, or 230400. The returned pointer
    // stands behind the four bytes read, so reads can be chained.
    EXPECT_EQ(vnp_read_u32_be(bytes, &value), bytes + 4);
    EXPECT_EQ(value, 230400u);
}

} // namespace

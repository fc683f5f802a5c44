// The one-request MDI jobs (DSP parameters and tests, CAN, MOST, UDS, A2B),
// reset, factory reset and the local identifiers, against the scripted far
// end with simulated time: the request bytes on the wire, and what each reply
// (or its absence) makes of the job's result and output fields.

#include "test_link_peer.h"

#include "protocol/vnp_mdi_jobs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace linktest {
namespace {

// VERSION is the command that the reset tests count as pings. ERROR is the reply command of a
// refusal and is paired with errorPayload.
constexpr uint16_t VERSION = 0x001, ERROR = 0xFFF;

// A text on the wire: its characters and a zero byte.
Bytes text(const std::string &value)
{
    // An empty string still gives one byte, the terminator, so a nameless directory entry keeps
    // its place in a listing.
    Bytes out(value.begin(), value.end());
    out.push_back(0);
    return out;
}

// High byte first, as the wire has it: be16(3) gives 0, 3.
Bytes be16(uint16_t v)
{
    return {uint8_t(v >> 8), uint8_t(v)};
}

// An error reply with the given code and the refused command.
Bytes errorPayload(uint16_t code)
{
    // Only the code varies: errorPayload(2) is 0, 2, 0, 0. The two bytes for the refused command
    // stay zero whichever job is refused, so the expected results rest on the code alone.
    return {uint8_t(code >> 8), uint8_t(code), 0, 0};
}

// Fixture that starts each test with the link in MDI Idle. A test fills a zeroed job, passes it to
// begin, answers with reply and then waits through finishes or expectEnded. Before another begin
// on the same link it must run until Idle again, because begin asserts that state.
class MdiJobs : public Link
{
protected:
    // The base set-up comes first, since toIdle already needs the engine and the simulated device.
    // A fatal failure in here makes GoogleTest skip the test body.
    void SetUp() override
    {
        Link::SetUp();
        toIdle();
    }

    // Also called from a test body after restart, when a fresh link has to be brought up to the
    // same starting point.
    void toIdle()
    {
        // Must be set before the connect job runs, because the choice applies to the connection
        // that follows. Replacing the device object loses it, so it is then set again.
        device.baudChange = BaudChange::Refuse;
        connect(connectJob);
        ASSERT_TRUE(runUntilMdi("Idle"));
    }

    // Hands the job over in Idle; its request goes out at once.
    void begin(VnpJobStruct &job)
    {
        job.engine = engine;
        // Cleared on each start, so a test that wants progress reports has to set its callback
        // after begin, as the directory listing test does.
        job.stateCallback = nullptr;
        ASSERT_EQ(mdiState(), "Idle");
        ASSERT_TRUE(vnp_job_idle(engine));
        // Taken before the job starts, so that one request makes sent.size() equal to sentBefore +
        // 1, and sent[sentBefore] is the first thing the job sent.
        sentBefore = sent.size();
        startedAt = now;
        engine->currentJob = &job;
        vnp_start_job(engine);
    }

    // Advances simulated time until the job's state says finished, and returns false if maxMs
    // passes first. The default outlasts the one and two second time-outs; the twenty second tests
    // pass 25000 instead.
    bool finishes(const VnpJobStruct &job, int64_t maxMs = 5000)
    {
        return runUntil([&] { return job.state == VNP_JOB_FINISHED; }, maxMs);
    }

    // The job finished with the result: at its state's time-out when one is
    // given, else at once.
    void expectEnded(const VnpJobStruct &job, int32_t result, int64_t timeoutMs)
    {
        // Stops here if the job never finished, since its result and end time would then mean
        // nothing.
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(job.result, result);
        if (timeoutMs > 0) {
            // Exact equality works because time is simulated. It is counted from begin, not from
            // the reply, so a reply that is ignored must not restart the time-out.
            EXPECT_EQ(now - startedAt, timeoutMs);
        } else {
            // Leaves 100 ms for processing, far below the shortest time-out in the tables (1000
            // ms), so a job that really timed out cannot pass as an immediate end.
            EXPECT_LE(now - startedAt, 100);
        }
    }

    // A member rather than a local of toIdle, so the connect job outlives the call that starts it.
    VnpJobStruct connectJob{};
    size_t sentBefore = 0;
    int64_t startedAt = 0;
};

// One row of the table below. fill runs on a zeroed job before it starts, command and request are
// compared with what was sent, and check looks at the output fields after the end. A row with no
// reply and no time-out is a job that is done once sent; a row with both a reply and a time-out
// has a reply the job must not accept.
struct Case
{
    const char *name;
    std::function<void(VnpJobStruct &)> fill;
    uint16_t command;
    Bytes request;
    // The device's answer; none when replyCommand is 0.
    uint16_t replyCommand;
    Bytes reply;
    int32_t result;
    // The job ends at its state's time-out, not at the reply.
    int64_t timeoutMs;
    std::function<void(const VnpJobStruct &)> check;
};

// One job of each type on its main path, and the replies that fail it or
// are ignored.
TEST_F(MdiJobs, RequestsOnTheWireAndWhatTheirRepliesMake)
{
    // Static, so the captureless check lambdas can read it. It has four bytes while the job is
    // told three, which leaves the last one as a guard against writing too far.
    static uint8_t testBuffer[4];
    // For jobs that need only their type. The other fields stay zero, which is why such a CAN open
    // sends four zero bytes.
    const auto type = [](int32_t t) { return [t](VnpJobStruct &j) { j.type = t; }; };
    const auto paramRead = [](VnpJobStruct &j) {
        j.type = VNP_JOB_DSP_PARAM_READ;
        j.data.dspParamRead.id = 12;
    };
    // The command decides how much of the mask is sent, low bytes in big-endian order: command 6
    // sends one byte (0x1FF becomes FF), command 8 two (0x10203 becomes 02 03) and command 1 the
    // full eight. The reply must echo the command and that argument before its data.
    const auto dspTest = [](uint8_t command, uint64_t mask) {
        return [=](VnpJobStruct &j) {
            j.type = VNP_JOB_DSP_TEST;
            j.data.dspTest = {command, mask, testBuffer, 3};
        };
    };
    const auto canSetParam = [](VnpJobStruct &j) {
        j.type = VNP_JOB_CAN_SET_PARAM;
        j.data.parameter = {3, 7};
    };
    // The kind is the single request byte and also the first byte of the reply. It selects how the
    // rest of the reply is laid out.
    const auto a2bQuery = [](int32_t kind) {
        return [kind](VnpJobStruct &j) {
            j.type = VNP_JOB_A2B_QUERY;
            j.data.a2bQuery.eventKind = kind;
        };
    };
    // The loop calls check without testing it, and calling an empty std::function throws, so rows
    // with nothing to look at need this no-op.
    const auto noCheck = [](const VnpJobStruct &) {};
    // The lambda captures the pointer, not the characters, so value must outlive the table; the
    // string literals passed here do.
    const auto dirText = [](int32_t t, const char *value) {
        return [=](VnpJobStruct &j) {
            j.type = t;
            // Bounded by the size of the job's text field, so the result is cut if need be and
            // still ends in a zero byte.
            std::snprintf(j.data.directory.text, sizeof j.data.directory.text, "%s", value);
        };
    };

    const Case cases[] = {
        {"param read",
         paramRead,
         0x718,
         {0, 12},
         0x718,
         {0, 12, 0x12, 0x34, 0x56, 0x78},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.dspParamRead.value, 0x12345678u); }},
        {"param read, 5 bytes",
         paramRead,
         0x718,
         {0, 12},
         0x718,
         {0, 12, 1, 2, 3},
         VNP_ERR_FAILED,
         1000,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.dspParamRead.value, 0u); }},
        {"param read, 7 bytes",
         paramRead,
         0x718,
         {0, 12},
         0x718,
         {0, 12, 1, 2, 3, 4, 5},
         VNP_ERR_FAILED,
         1000,
         noCheck},
        {"param read, error", paramRead, 0x718, {0, 12}, ERROR, errorPayload(1), VNP_ERR_FAILED, 0, noCheck},
        {"param write",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_DSP_PARAM_WRITE;
             // The identifier goes out as two bytes, 01 03, and the value as four in two's
             // complement, so -2 becomes FF FF FF FE.
             j.data.dspParamWrite = {0x0103, -2};
         },
         0x717,
         {1, 3, 0xFF, 0xFF, 0xFF, 0xFE},
         0x717,
         {},
         VNP_OK,
         0,
         noCheck},
        {"test 6: one-byte argument",
         dspTest(6, 0x1FF),
         0x719,
         {6, 0xFF},
         0x719,
         {6, 0xFF, 0xA1, 0xA2, 0xA3, 0xA4},
         VNP_OK,
         0,
         [](const VnpJobStruct &) {
             // The reply carries four data bytes after the echoed 6, FF. Only the three that fit
             // the stated size are stored, and the guard byte stays 0.
             EXPECT_EQ(Bytes(testBuffer, testBuffer + 4), (Bytes{0xA1, 0xA2, 0xA3, 0}));
         }},
        {"test 8: two-byte argument",
         dspTest(8, 0x10203),
         0x719,
         {8, 2, 3},
         0x719,
         {8, 2, 3, 0xB1},
         VNP_OK,
         0,
         [](const VnpJobStruct &) { EXPECT_EQ(testBuffer[0], 0xB1); }},
        {"test 1: the channel mask",
         dspTest(1, 0x0102030405060708),
         0x719,
         {1, 1, 2, 3, 4, 5, 6, 7, 8},
         0x719,
         {1, 1, 2, 3, 4, 5, 6, 7, 8},
         VNP_OK,
         0,
         noCheck},
        {"test: another command echoed",
         dspTest(6, 1),
         0x719,
         {6, 1},
         0x719,
         {7, 1, 0xEE},
         VNP_ERR_FAILED,
         2000,
         [](const VnpJobStruct &) { EXPECT_EQ(testBuffer[0], 0); }},
        {"test: another argument echoed",
         dspTest(6, 1),
         0x719,
         {6, 1},
         0x719,
         {6, 2, 0xEE},
         VNP_ERR_FAILED,
         2000,
         noCheck},
        {"CAN open",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_CAN_OPEN;
             // 500000 is 0x0007A120, hence the request bytes 00 07 A1 20.
             j.data.value.value = 500000;
         },
         0x612,
         {0, 7, 0xA1, 0x20},
         0x612,
         {},
         VNP_OK,
         0,
         noCheck},
        {"CAN open, error",
         type(VNP_JOB_CAN_OPEN),
         0x612,
         {0, 0, 0, 0},
         ERROR,
         errorPayload(1),
         VNP_ERR_FAILED,
         0,
         noCheck},
        {"CAN frame of length 12",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_CAN_FRAME_SEND;
             CanFrameStruct &f = j.data.canFrame;
             f.flags = 0x0102;
             f.firstByte = 0x33;
             f.identifier = 0x18DAF110;
             // Longer than the eight data bytes of a frame. The request must stop after D7, and
             // the length itself is not part of it.
             f.length = 12;
             for (uint8_t i = 0; i < 8; ++i) {
                 f.data[i] = uint8_t(0xD0 + i);
             }
         },
         0x610,
         {1, 2, 0x33, 0x18, 0xDA, 0xF1, 0x10, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"CAN frame of length 2",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_CAN_FRAME_SEND;
             j.data.canFrame.identifier = 0x7E0;
             // Two data bytes follow the seven bytes of flags, first byte and identifier. The
             // second is 0 because the job was zeroed, which shows that the length decides and not
             // the content.
             j.data.canFrame.length = 2;
             j.data.canFrame.data[0] = 0x3E;
         },
         0x610,
         {0, 0, 0, 0, 0, 7, 0xE0, 0x3E, 0},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"CAN bit rate, short reply",
         type(VNP_JOB_CAN_BITRATE),
         0x612,
         {0, 0, 0, 0},
         0x612,
         {1, 2, 3},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.value.value, 0); }},
        {"CAN bit rate, reported",
         type(VNP_JOB_CAN_BITRATE),
         0x612,
         {0, 0, 0, 0},
         0x612,
         be32(250000),
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.value.value, 250000); }},
        {"CAN close", type(VNP_JOB_CAN_CLOSE), 0x613, {0, 0, 0, 0}, 0x613, {}, VNP_OK, 0, noCheck},
        {"CAN close, error",
         type(VNP_JOB_CAN_CLOSE),
         0x613,
         {0, 0, 0, 0},
         ERROR,
         errorPayload(1),
         VNP_ERR_FAILED,
         0,
         noCheck},
        {"CAN parameter", canSetParam, 0x616, {3, 7}, 0x616, {1}, VNP_OK, 0, noCheck},
        {"CAN parameter refused", canSetParam, 0x616, {3, 7}, 0x616, {0}, VNP_ERR_FAILED, 0, noCheck},
        {"MOST open", type(VNP_JOB_MOST_OPEN), 0x620, {}, 0x620, {}, VNP_OK, 0, noCheck},
        {"MOST open, error",
         type(VNP_JOB_MOST_OPEN),
         0x620,
         {},
         ERROR,
         errorPayload(1),
         VNP_ERR_FAILED,
         0,
         noCheck},
        {"MOST message",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_MOST_MSG_SEND;
             // The expected request holds neither 0x77 nor the third data byte: after 0x0C come
             // two zero bytes, the count 2, then E1 and E2. The distinct values make a swapped or
             // leaked field show up.
             j.data.mostMessage = {0x0102, 0x22, 0x01, 0x0A0B, 0x0C, 0x77, 2, {0xE1, 0xE2, 0xE3}};
         },
         0x621,
         {1, 2, 0x22, 1, 0x0A, 0x0B, 0x0C, 0, 0, 2, 0xE1, 0xE2},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"MOST message to address 0",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_MOST_MSG_SEND;
             // Same message with a zero first field. Its two bytes are then left out instead of
             // being sent as zeros, so the request shrinks from 12 bytes to 10.
             j.data.mostMessage = {0, 0x22, 0x01, 0x0A0B, 0x0C, 0x77, 2, {0xE1, 0xE2, 0xE3}};
         },
         0x621,
         {0x22, 1, 0x0A, 0x0B, 0x0C, 0, 0, 2, 0xE1, 0xE2},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"MOST query, three bytes",
         type(VNP_JOB_MOST_QUERY),
         0x625,
         {},
         0x625,
         {4, 5, 6},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             // With only three bytes in the reply, the fourth output byte is set to 1. The next
             // row shows that a fourth byte, when sent, is taken as it is.
             EXPECT_EQ(Bytes(j.data.raw, j.data.raw + 4), (Bytes{4, 5, 6, 1}));
         }},
        {"MOST query, four bytes",
         type(VNP_JOB_MOST_QUERY),
         0x625,
         {},
         0x625,
         {4, 5, 6, 9},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             EXPECT_EQ(Bytes(j.data.raw, j.data.raw + 4), (Bytes{4, 5, 6, 9}));
         }},
        {"MOST query, short reply ignored",
         type(VNP_JOB_MOST_QUERY),
         0x625,
         {},
         0x625,
         {4, 5},
         VNP_ERR_FAILED,
         1000,
         noCheck},
        {"MOST mode set",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_MOST_MODE;
             // The flag separates setting from reading. When it is set, the value goes out as one
             // byte; in the read row below both are zero, the request is empty, and the device's
             // byte lands in the value slot.
             j.data.raw[VNP_MOST_MODE_SET_FLAG] = 1;
             j.data.raw[VNP_MOST_MODE_VALUE] = 3;
         },
         0x624,
         {3},
         0x624,
         {3},
         VNP_OK,
         0,
         noCheck},
        {"MOST mode read",
         type(VNP_JOB_MOST_MODE),
         0x624,
         {},
         0x624,
         {2},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.raw[VNP_MOST_MODE_VALUE], 2); }},
        {"MOST close", type(VNP_JOB_MOST_CLOSE), 0x623, {}, 0x623, {}, VNP_OK, 0, noCheck},
        // Done once sent: the answer comes as a UDS message of its own.
        {"UDS message of length 0",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_UDS_MSG_SEND;
             j.data.udsMessage.serviceId = 0x3E;
             // Filled although the length is 0, to show that only the service identifier is sent.
             j.data.udsMessage.data[0] = 0x80;
         },
         0x650,
         {0x3E},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"UDS message",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_UDS_MSG_SEND;
             j.data.udsMessage.serviceId = 0x22;
             j.data.udsMessage.length = 2;
             j.data.udsMessage.data[0] = 0xF1;
             j.data.udsMessage.data[1] = 0x90;
         },
         0x650,
         {0x22, 0xF1, 0x90},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"A2B open", type(VNP_JOB_A2B_OPEN), 0x644, {}, 0x644, {}, VNP_OK, 0, noCheck},
        // Done once sent, like the UDS send: the answer reaches the sender's
        // side through the dispatcher.
        {"A2B message",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_A2B_MSG_SEND;
             // 0x0203 goes out as 2, 3, but of 0x1122 only the low byte 22 appears. After it come
             // 0 and the count 3, and the fourth data byte, 6, stays behind.
             j.data.a2bMessage = {0x0203, 0x1122, 3, {9, 8, 7, 6}};
         },
         0x645,
         {2, 3, 0x22, 0, 3, 9, 8, 7},
         0,
         {},
         VNP_OK,
         0,
         noCheck},
        {"A2B query, power fault",
         a2bQuery(4),
         0x649,
         {4},
         0x649,
         {4, 7, 0x12, 0x34, 1},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             uint16_t value = 0;
             // The reply's 12 34 is stored as a 16-bit number in host byte order at offset 2,
             // leaving byte 1 unused. Copying it out avoids reading a byte array through a pointer
             // of another type.
             std::memcpy(&value, j.data.a2bQuery.value + 2, 2);
             EXPECT_EQ(j.data.a2bQuery.value[0], 7);
             EXPECT_EQ(value, 0x1234);
             EXPECT_EQ(j.data.a2bQuery.flag, 1);
         }},
        {"A2B query, discovery",
         a2bQuery(3),
         0x649,
         {3},
         0x649,
         {3, 5, 6, 1},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             // For this kind the two bytes are stored as they came, side by side, and the reply's
             // last byte becomes the flag.
             EXPECT_EQ(Bytes(j.data.a2bQuery.value, j.data.a2bQuery.value + 2), (Bytes{5, 6}));
             EXPECT_EQ(j.data.a2bQuery.flag, 1);
         }},
        {"A2B query, bus drop",
         a2bQuery(5),
         0x649,
         {5},
         0x649,
         {5, 0xAB, 0xCD, 0},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             uint16_t value = 0;
             // Here the 16-bit number starts at offset 0, unlike the power fault, whose first byte
             // holds a value of its own.
             std::memcpy(&value, j.data.a2bQuery.value, 2);
             EXPECT_EQ(value, 0xABCD);
             EXPECT_EQ(j.data.a2bQuery.flag, 0);
         }},
        {"A2B query, network on",
         a2bQuery(1),
         0x649,
         {1},
         0x649,
         {1, 1},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.a2bQuery.flag, 1); }},
        {"A2B query, short reply", a2bQuery(1), 0x649, {1}, 0x649, {1}, VNP_ERR_FAILED, 0, noCheck},
        {"A2B I2C",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_A2B_I2C;
             // Sent as two bytes, 01 68, followed by the value, the write count and the bytes to
             // write.
             j.data.a2bI2c.address = 0x0168;
             j.data.a2bI2c.value = 0x55;
             j.data.a2bI2c.writeCount = 2;
             j.data.a2bI2c.writeData[0] = 0x10;
             j.data.a2bI2c.writeData[1] = 0x20;
             // The read count is not in the request. It limits what is kept of the reply: C1 and
             // C2 are stored, C3 is dropped and the third byte of readData stays 0.
             j.data.a2bI2c.readCount = 2;
         },
         0x64A,
         {1, 0x68, 0x55, 2, 0x10, 0x20},
         0x64A,
         {0xC1, 0xC2, 0xC3},
         VNP_OK,
         0,
         [](const VnpJobStruct &j) {
             EXPECT_EQ(Bytes(j.data.a2bI2c.readData, j.data.a2bI2c.readData + 3), (Bytes{0xC1, 0xC2, 0}));
         }},
        {"A2B I2C, error",
         type(VNP_JOB_A2B_I2C),
         0x64A,
         {0, 0, 0, 0},
         ERROR,
         errorPayload(1),
         VNP_ERR_FAILED,
         0,
         noCheck},
        {"A2B descriptor",
         type(VNP_JOB_A2B_DESCRIPTOR),
         0x64B,
         {},
         0x64B,
         be32(0x00012000),
         VNP_OK,
         0,
         [](const VnpJobStruct &j) { EXPECT_EQ(j.data.a2bDescriptor.address, 0x12000); }},
        {"A2B descriptor, short reply",
         type(VNP_JOB_A2B_DESCRIPTOR),
         0x64B,
         {},
         0x64B,
         {1, 2},
         VNP_ERR_FAILED,
         0,
         noCheck},
        {"A2B parameter",
         [](VnpJobStruct &j) {
             j.type = VNP_JOB_A2B_SET_PARAM;
             j.data.parameter = {9, 0x42};
         },
         0x64C,
         {9, 0x42},
         0x64C,
         {},
         VNP_OK,
         0,
         noCheck},
        {"A2B close", type(VNP_JOB_A2B_CLOSE), 0x648, {}, 0x648, {}, VNP_OK, 0, noCheck},
        {"directory change", dirText(VNP_JOB_DIR_CHANGE, "/presets"), 0x302, text("/presets"), 0x302,
         text("/presets/"), VNP_OK, 0,
         [](const VnpJobStruct &j) { EXPECT_STREQ(j.data.directory.text, "/presets/"); }},
        {"directory change, answer over 255 characters", dirText(VNP_JOB_DIR_CHANGE, "x"), 0x302, text("x"),
         0x302, text(std::string(300, 'd')), VNP_OK, 0,
         [](const VnpJobStruct &j) { EXPECT_EQ(std::string(j.data.directory.text), std::string(255, 'd')); }},
        {"directory change, error", dirText(VNP_JOB_DIR_CHANGE, "/none"), 0x302, text("/none"), ERROR,
         errorPayload(1), VNP_ERR_FAILED, 0, noCheck},
        {"directory change, silence",
         dirText(VNP_JOB_DIR_CHANGE, "/x"),
         0x302,
         text("/x"),
         0,
         {},
         VNP_ERR_FAILED,
         1000,
         noCheck},
        {"remove", dirText(VNP_JOB_DIR_RM, "old.bin"), 0x304, text("old.bin"), 0x304, {}, VNP_OK, 0, noCheck},
        {"remove, error", dirText(VNP_JOB_DIR_RM, "old.bin"), 0x304, text("old.bin"), ERROR, errorPayload(1),
         VNP_ERR_FAILED, 0, noCheck},
        {"flash from the directory", dirText(VNP_JOB_DIR_FLASH, "app.bin"), 0x305, text("app.bin"), 0x305,
         text("app.bin"), VNP_OK, 0,
         [](const VnpJobStruct &j) { EXPECT_STREQ(j.data.directory.text, "app.bin"); }},
        {"flash from the directory, error", dirText(VNP_JOB_DIR_FLASH, "app.bin"), 0x305, text("app.bin"),
         ERROR, errorPayload(1), VNP_ERR_FAILED, 0, noCheck},
        {"A2B close, error",
         type(VNP_JOB_A2B_CLOSE),
         0x648,
         {},
         ERROR,
         errorPayload(1),
         VNP_ERR_FAILED,
         0,
         noCheck},
    };
    // The rows share one link, so each starts from the Idle state that the row before it restored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is static and would otherwise carry one row's data into the next, where the
        // rows expecting untouched zeros would fail.
        std::fill(std::begin(testBuffer), std::end(testBuffer), 0);
        VnpJobStruct job{};
        c.fill(job);
        begin(job);
        // Exactly one request, no more: a repeated or additional message would fail here before
        // the contents are compared.
        ASSERT_EQ(sent.size(), sentBefore + 1);
        EXPECT_EQ(sent.back().command, c.command);
        EXPECT_EQ(sent.back().payload, c.request);
        if (c.replyCommand != 0) {
            // Set running while it waits, except the DSP test.
            EXPECT_EQ(job.state, job.type == VNP_JOB_DSP_TEST ? VNP_JOB_RUNNING : VNP_JOB_PROGRESS_START);
            reply(c.replyCommand, c.reply);
        }
        // A fatal assertion inside a helper only leaves the helper. The wrapper passes the failure
        // on, so the loop stops instead of checking an unfinished job.
        ASSERT_NO_FATAL_FAILURE(expectEnded(job, c.result, c.timeoutMs));
        c.check(job);
        // A failed job costs a re-authentication; either way the link is
        // back in Idle.
        ASSERT_TRUE(runUntilMdi("Idle"));
    }
}

// The device's bit rate also reaches the owner, as a CAN report of its own.
TEST_F(MdiJobs, ReportedCanBitRateIsNotified)
{
    VnpJobStruct job{};
    job.type = VNP_JOB_CAN_BITRATE;
    begin(job);
    // Counted after the request has gone out, so the difference is due to the reply alone.
    const size_t canNotes = notesOfKind(VNP_NOTIFY_CAN).size();
    reply(0x612, be32(125000));
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(notesOfKind(VNP_NOTIFY_CAN).size(), canNotes + 1);
}

// A reset device is waited for by pinging: silence for over a second means it
// restarted, and the engine probes for it again.
TEST_F(MdiJobs, ResetCompletesWhenTheDeviceFallsSilent)
{
    VnpJobStruct job{};
    job.type = VNP_JOB_RESET;
    begin(job);
    ASSERT_EQ(sent.back().command, 0x010);
    EXPECT_TRUE(sent.back().payload.empty());
    reply(0x010, {});
    tick(5); // still answering the pings
    EXPECT_NE(job.state, VNP_JOB_FINISHED);
    // The silence is timed from here rather than from begin, because the pings answered until now
    // must not count towards it.
    const int64_t silentFrom = now;
    device.silent = true;
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(job.result, VNP_OK);
    // More than a second of silence is required, with up to 300 ms on top for the engine to notice
    // it.
    EXPECT_GT(now - silentFrom, 1000);
    EXPECT_LE(now - silentFrom, 1300);
    // A device that restarted can no longer be assumed to speak MDI, so success gives up the mode;
    // the two failing reset tests expect it to be kept.
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_UNKNOWN);
    // The pings while waiting went out one per answer.
    const auto pings = std::count_if(sent.begin() + long(sentBefore), sent.end(),
                                     [](const Sent &s) { return s.command == VERSION; });
    // Counting starts at the reset request, which has another command and so adds nothing to the
    // total.
    EXPECT_GE(pings, 5);

    // The restarted device is found by probing.
    const size_t before = sent.size();
    // A fresh device object stands for the restarted device. It answers again, but it has also
    // lost the baud rate setting, which is restored on the next line before the engine connects.
    device = Device{};
    device.baudChange = BaudChange::Refuse;
    ASSERT_TRUE(runUntilMdi("Idle", 5000));
    // before was taken while the device was still silent, so this is the first message of the new
    // search.
    EXPECT_EQ(sent[before].command, 0x000);
}

TEST_F(MdiJobs, ResetFailsWhenTheDeviceKeepsAnsweringFor20Seconds)
{
    VnpJobStruct job{};
    job.type = VNP_JOB_RESET;
    begin(job);
    reply(0x010, {});
    // The wait must exceed the job's own limit of 20 seconds; the default of 5 seconds would give
    // up too early.
    ASSERT_TRUE(finishes(job, 25000));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_GE(now - startedAt, 20000);
    EXPECT_LE(now - startedAt, 20200);
    // The device never stopped answering, so the link is still good and the mode stays.
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_MDI);
    const auto pings = std::count_if(sent.begin() + long(sentBefore), sent.end(),
                                     [](const Sent &s) { return s.command == VERSION; });
    // 90 pings in 20 seconds means one at least every 222 ms on average, so the engine has to keep
    // asking all the while.
    EXPECT_GE(pings, 90);
    ASSERT_TRUE(runUntilMdi("Idle"));
}

TEST_F(MdiJobs, ResetRefusedFails)
{
    VnpJobStruct job{};
    job.type = VNP_JOB_RESET;
    begin(job);
    reply(ERROR, errorPayload(1));
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    // A refusal means no restart took place, so the engine stays in MDI mode.
    EXPECT_EQ(vnp_mode(engine), VNP_MODE_MDI);
}

// Code 2 says the device is already resetting: as good as done.
TEST_F(MdiJobs, FactoryResetOutcomes)
{
    struct Outcome
    {
        uint16_t command;
        Bytes payload;
        int32_t result;
    };
    // With command 0x011 the first payload byte decides: 1 is success, while 0 or an empty payload
    // is failure. Of the two error codes tried, only 2 counts as success.
    const Outcome outcomes[] = {
        {0x011, {1}, VNP_OK},
        {0x011, {0}, VNP_ERR_FAILED},
        {0x011, {}, VNP_ERR_FAILED},
        {ERROR, errorPayload(2), VNP_OK},
        {ERROR, errorPayload(1), VNP_ERR_FAILED},
    };
    for (const Outcome &o : outcomes) {
        SCOPED_TRACE(testing::Message() << std::hex << o.command << " " << o.payload.size());
        // A new link for each outcome, because the previous one ended with a silent device and,
        // after a success, with the mode unknown.
        restart();
        toIdle();
        VnpJobStruct job{};
        job.type = VNP_JOB_FACTORY_RESET;
        begin(job);
        ASSERT_EQ(sent.back().command, 0x011);
        EXPECT_TRUE(sent.back().payload.empty());
        reply(o.command, o.payload);
        // Set after the reply, so nothing more arrives and the result has to come from that one
        // answer.
        device.silent = true; // restarting, or refusing to
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(job.result, o.result);
        EXPECT_EQ(vnp_mode(engine), o.result == VNP_OK ? VNP_MODE_UNKNOWN : VNP_MODE_MDI);
    }
}

TEST_F(MdiJobs, FactoryResetWaitsTwentySeconds)
{
    VnpJobStruct job{};
    job.type = VNP_JOB_FACTORY_RESET;
    begin(job);
    // No reply is given at all. The job must neither take the silence for a restart, as a plain
    // reset does, nor end before its 20 seconds are up.
    ASSERT_TRUE(finishes(job, 25000));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
    EXPECT_EQ(now - startedAt, 20000);
}

// Only item 2, the MOST bypass setting, is handled, in byte 1 of the
// caller's buffer; any answer or none ends the job.
TEST_F(MdiJobs, LocalIdentifiers)
{
    // One local identifier request. flags is a bit mask in which the value 2 asks for item 2; with
    // the value 1 nothing is sent and the job still succeeds.
    struct IdCase
    {
        const char *name;
        int32_t type;
        uint32_t flags;
        Bytes request; // empty: no request
        uint16_t replyCommand;
        Bytes reply;
        int32_t result;
        uint8_t byte1; // the rest of the buffer keeps its marker bytes
    };
    // A read that gets no value is a failure, and the caller's buffer keeps
    // what it held.
    const IdCase cases[] = {
        {"read", VNP_JOB_LOCAL_ID_READ, 2, be32(2), 0x100, cat({be32(2), be32(0x5A)}), VNP_OK, 0x5A},
        {"read, other item", VNP_JOB_LOCAL_ID_READ, 2, be32(2), 0x100, cat({be32(3), be32(0x5A)}),
         VNP_ERR_FAILED, 0x11},
        {"read, reply without value", VNP_JOB_LOCAL_ID_READ, 2, be32(2), 0x100, be32(2), VNP_ERR_FAILED,
         0x11},
        {"read, error", VNP_JOB_LOCAL_ID_READ, 2, be32(2), ERROR, errorPayload(1), VNP_ERR_FAILED, 0x11},
        {"read, no answer", VNP_JOB_LOCAL_ID_READ, 2, be32(2), 0, {}, VNP_ERR_FAILED, 0x11},
        {"read, no item asked", VNP_JOB_LOCAL_ID_READ, 1, {}, 0, {}, VNP_OK, 0x11},
        {"write", VNP_JOB_LOCAL_ID_WRITE, 2, cat({be32(2), be32(0x11)}), 0x101, {}, VNP_OK, 0x11},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The A5 bytes are markers that must survive. The 0x11 in byte 1 serves twice: it shows
        // that a failed read stored nothing, and it is the value the write row sends.
        uint8_t buffer[4] = {0xA5, 0x11, 0xA5, 0xA5};
        VnpJobStruct job{};
        job.type = c.type;
        job.data.localId = {buffer, c.flags};
        begin(job);
        if (c.request.empty()) {
            EXPECT_EQ(sent.size(), sentBefore);
        } else {
            ASSERT_EQ(sent.size(), sentBefore + 1);
            EXPECT_EQ(sent.back().command, c.type == VNP_JOB_LOCAL_ID_READ ? 0x100 : 0x101);
            EXPECT_EQ(sent.back().payload, c.request);
        }
        if (c.replyCommand != 0) {
            reply(c.replyCommand, c.reply);
        }
        ASSERT_TRUE(finishes(job));
        EXPECT_EQ(job.result, c.result);
        const uint8_t expected[4] = {0xA5, c.byte1, 0xA5, 0xA5};
        EXPECT_EQ(Bytes(buffer, buffer + 4), Bytes(expected, expected + 4));
        ASSERT_TRUE(runUntilMdi("Idle"));
    }
    VnpJobStruct job{};
    job.type = VNP_JOB_LOCAL_ID_WRITE;
    // Without a buffer there is no value to write, so the job has to end as failed instead of
    // reading through the null pointer.
    job.data.localId = {nullptr, 2};
    begin(job);
    ASSERT_TRUE(finishes(job));
    EXPECT_EQ(job.result, VNP_ERR_FAILED);
}

// What a directory listing reported, entry by entry, as the job's owner sees
// it at each progress report.
struct ListedEntry
{
    int32_t index;
    uint16_t kind;
    std::string name;
    uint32_t size;
    // Compares the four members in order, which lets a whole list be checked with one EXPECT_EQ.
    bool operator==(const ListedEntry &) const = default;
};
// At namespace scope because the callback is a plain function that cannot capture anything. It
// therefore outlives a case and has to be cleared before the next.
std::vector<ListedEntry> listed;

void recordEntry(VnpJobStruct *job, int32_t state)
{
    // The callback may be called for other states too; only a progress report stands for an entry.
    if (state == VNP_JOB_PROGRESS) {
        const VnpJobDirectory &d = job->data.directory;
        // The name is copied into a string at once, because the job has a single text field that
        // each entry reuses.
        listed.push_back({d.entryIndex, d.entryKind, d.text, d.entrySize});
    }
}

// One entry on the wire: two bytes of kind, the name with its zero byte, four bytes of size. With
// an empty name that makes seven bytes.
Bytes entry(uint16_t kind, const std::string &name, uint32_t size)
{
    return cat({be16(kind), text(name), be32(size)});
}

// Every complete entry reaches the owner in order; a name longer than the
// job's text is cut without shifting the entries after it; a listing cut
// short still completes with what arrived; the device's error reply is no
// answer, so only the time-out ends a refused listing.
TEST_F(MdiJobs, DirectoryListingReportsEachEntry)
{
    // Longer than the 255 characters the job's text can hold. An entry follows it in the reply, so
    // skipping only the stored part of the name would garble that one.
    const std::string longName(300, 'n');
    // entries lists what must have been reported even when the job fails. In the row cut short in
    // the second entry, that entry has only two of its four size bytes, so just the first is
    // expected.
    struct ListCase
    {
        const char *name;
        uint16_t replyCommand;
        Bytes reply;
        int32_t result;
        int64_t timeoutMs;
        std::vector<ListedEntry> entries;
    } cases[] = {
        {"three entries",
         0x303,
         cat({be16(3), entry(1, "app.bin", 0x00012345), entry(2, longName, 7), entry(1, "", 0)}),
         VNP_OK,
         0,
         {{0, 1, "app.bin", 0x00012345}, {1, 2, std::string(255, 'n'), 7}, {2, 1, "", 0}}},
        {"empty folder", 0x303, be16(0), VNP_OK, 0, {}},
        // A listing cut short fails after the entries that did arrive.
        {"cut short in the second entry",
         0x303,
         cat({be16(3), entry(4, "a", 1), be16(5), text("b"), {0, 0}}),
         VNP_ERR_FAILED,
         0,
         {{0, 4, "a", 1}}},
        {"three announced, two delivered",
         0x303,
         cat({be16(3), entry(4, "a", 1), entry(2, "b", 2)}),
         VNP_ERR_FAILED,
         0,
         {{0, 4, "a", 1}, {1, 2, "b", 2}}},
        {"error reply", ERROR, errorPayload(1), VNP_ERR_FAILED, 1000, {}},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        listed.clear();
        VnpJobStruct job{};
        job.type = VNP_JOB_DIR_LIST;
        begin(job);
        // Set after begin, which clears it, and before the reply, so no entry can be missed.
        job.stateCallback = &recordEntry;
        ASSERT_EQ(sent.size(), sentBefore + 1);
        EXPECT_EQ(sent.back().command, 0x303);
        EXPECT_TRUE(sent.back().payload.empty());
        // Restricts the search below to lines logged from the reply on, so a matching line from an
        // earlier case cannot satisfy it.
        const size_t linesBefore = lines.size();
        reply(c.replyCommand, c.reply);
        ASSERT_NO_FATAL_FAILURE(expectEnded(job, c.result, c.timeoutMs));
        EXPECT_EQ(listed, c.entries);
        if (c.replyCommand == 0x303) {
            // The log must show the announced count from the first two bytes, not the number
            // delivered: a reply starting 0, 3 gives nentries=3 even if only two entries follow.
            const std::string expected = "List File nentries=" + std::to_string(c.reply[0] << 8 | c.reply[1]);
            EXPECT_TRUE(std::any_of(lines.begin() + linesBefore, lines.end(), [&](const auto &line) {
                return line.second.find(expected) != std::string::npos;
            }));
        }
        ASSERT_TRUE(runUntilMdi("Idle"));
    }
}

} // namespace
} // namespace linktest

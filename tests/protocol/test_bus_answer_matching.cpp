// Which UDS or A2B request a message from the device settles, against the
// scripted far end with simulated time: the request in flight takes what
// fits it, an earlier one only what cannot be the in-flight one's, and a
// request that asked for no answer takes neither the next one's answer nor
// its refusal.

#include "test_link_peer.h"

#include <functional>
#include <string>
#include <vector>

namespace linktest {
namespace {

constexpr uint16_t UDS_SEND = 0x650, UDS_MESSAGE = 0x651, A2B_SEND = 0x645, ERROR = 0xFFF;

class BusAnswerMatching : public Link
{
protected:
    void toIdle()
    {
        device.baudChange = BaudChange::Refuse;
        connect(connectJob);
        ASSERT_TRUE(runUntilMdi("Idle"));
        busAnswers.clear();
    }

    // A send's job ends once its request is out; its answer is awaited
    // beside the jobs.
    void send(const std::function<void(VnpJobStruct &)> &fill)
    {
        ASSERT_TRUE(runUntil([&] { return vnp_job_idle(engine) && mdiState() == "Idle"; }));
        job = VnpJobStruct{};
        fill(job);
        job.engine = engine;
        engine->currentJob = &job;
        vnp_start_job(engine);
        ASSERT_TRUE(runUntil([&] { return job.state == VNP_JOB_FINISHED; }));
    }

    void uds(std::vector<uint8_t> bytes)
    {
        send([&](VnpJobStruct &j) {
            j.type = VNP_JOB_UDS_MSG_SEND;
            j.data.udsMessage.serviceId = bytes.at(0);
            j.data.udsMessage.length = uint16_t(bytes.size() - 1);
            std::copy(bytes.begin() + 1, bytes.end(), j.data.udsMessage.data);
        });
    }

    void a2b()
    {
        send([](VnpJobStruct &j) {
            j.type = VNP_JOB_A2B_MSG_SEND;
            j.data.a2bMessage = {1, 0x22, 1, {7}};
        });
    }

    void message(uint16_t command, const Bytes &payload)
    {
        reply(command, payload);
        deliverDue();
    }

    std::vector<int32_t> endings() const
    {
        std::vector<int32_t> out;
        for (const auto &[bus, how] : busAnswers) {
            out.push_back(how);
        }
        return out;
    }

    VnpJobStruct connectJob{};
    VnpJobStruct job{};
};

TEST_F(BusAnswerMatching, AMessageSettlesTheRequestItAnswers)
{
    struct Case
    {
        const char *name;
        std::function<void()> run;
        std::vector<int32_t> told;
    };
    // Past the answer time of 1 s: the request in flight is told unanswered.
    const auto silence = [this] { tick(11); };
    const Case cases[] = {
        {"an answer of the service goes to the request in flight, not to the one told unanswered",
         [&] {
             uds({0x22, 0xF1, 0x90});
             silence();
             uds({0x22, 0xF1, 0x90});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
         },
         {VNP_BUS_UNANSWERED, VNP_BUS_ANSWERED}},
        {"an answer repeating the earlier request's identifier is that request's, late",
         [&] {
             uds({0x22, 0xF1, 0x90});
             silence();
             uds({0x22, 0xF1, 0x8C});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x8C, 1});
         },
         {VNP_BUS_UNANSWERED, VNP_BUS_LATE, VNP_BUS_ANSWERED}},
        {"a routine's answer repeats its sub-function and routine",
         [&] {
             uds({0x31, 0x01, 0x02, 0x00});
             silence();
             uds({0x31, 0x03, 0x02, 0x00});
             message(UDS_MESSAGE, {0x71, 0x01, 0x02, 0x00});
             message(UDS_MESSAGE, {0x71, 0x03, 0x02, 0x00, 0x10});
         },
         {VNP_BUS_UNANSWERED, VNP_BUS_LATE, VNP_BUS_ANSWERED}},
        {"an A2B answer is the request in flight's; once none is, the earlier one's",
         [&] {
             a2b();
             silence();
             a2b();
             message(A2B_SEND, {});
             message(A2B_SEND, {});
         },
         {VNP_BUS_UNANSWERED, VNP_BUS_ANSWERED, VNP_BUS_LATE}},
        {"the device's refusal after a tester present without response is the read's",
         [&] {
             uds({0x3E, 0x80});
             uds({0x22, 0xF1, 0x90});
             message(ERROR, {0x00, 0x01, 0x06, 0x50});
         },
         {VNP_BUS_REFUSED}},
        {"the server's refusal of the tester present is its own, and the read still waits",
         [&] {
             uds({0x3E, 0x80});
             uds({0x22, 0xF1, 0x90});
             message(UDS_MESSAGE, {0x7F, 0x3E, 0x12});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
         },
         {VNP_BUS_REFUSED_UNAWAITED, VNP_BUS_ANSWERED}},
        {"a tester present without response takes no positive answer",
         [&] {
             uds({0x3E, 0x80});
             uds({0x22, 0xF1, 0x90});
             message(UDS_MESSAGE, {0x7E, 0x00});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
         },
         {VNP_BUS_ANSWERED}},
        {"other services' messages settle nothing",
         [&] {
             uds({0x22, 0xF1, 0x90});
             message(UDS_MESSAGE, {0x59, 0x02, 0xFF});
             message(UDS_MESSAGE, {0x7F, 0x19, 0x11});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
         },
         {VNP_BUS_ANSWERED}},
        {"a wait a later send supersedes is told nothing, and its answer settles nothing else",
         [&] {
             uds({0x22, 0xF1, 0x90});
             uds({0x22, 0xF1, 0x8C});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x90, 1});
             message(UDS_MESSAGE, {0x62, 0xF1, 0x8C, 1});
         },
         {VNP_BUS_ANSWERED}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        toIdle();
        c.run();
        EXPECT_EQ(endings(), c.told);
    }
}

// An error reply naming a refused bus frame reaches no step: the keep-alive
// and a DSP parameter write behind it go on as if it had not come.
TEST_F(BusAnswerMatching, ARefusalOfAnotherCommandFailsNoStep)
{
    toIdle();
    VnpJobStruct write{};
    write.type = VNP_JOB_DSP_PARAM_WRITE;
    write.data.raw[0] = 12;
    write.engine = engine;
    engine->currentJob = &write;
    vnp_start_job(engine);
    message(ERROR, {0x00, 0x01, 0x06, 0x10});
    EXPECT_NE(write.state, VNP_JOB_FINISHED) << "the write took the refusal of a CAN frame";
    message(0x717, {});
    ASSERT_TRUE(runUntil([&] { return write.state == VNP_JOB_FINISHED; }));
    EXPECT_EQ(write.result, VNP_OK);
}

} // namespace
} // namespace linktest

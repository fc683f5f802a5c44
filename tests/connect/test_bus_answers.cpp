// How the device's word on UDS and A2B requests settles them, over a line
// paced as a real one (both directions at 23,040 bytes a second): every
// request ends as the device ended it, one silence costs only its own
// request, a request that asked for no answer takes nobody's refusal, and a
// bus frame the device refuses fails no settings write behind it.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

using namespace connecttest;
using vn::test::SimMdiFrame;
using vn::test::SimMdiJobs;
using vn::test::SimTimedReply;
using vndsp::connect::QVnpAnsweredBusEndpoint;
using vndsp::connect::QVnpBusEndpoint;

namespace {

constexpr uint16_t CmdError = 0xFFF;
constexpr uint16_t CmdUdsMessage = 0x651;
constexpr uint16_t CmdA2bMessage = 0x646;

// The device's error reply refusing a command.
SimTimedReply deviceRefusal(uint16_t command, std::chrono::milliseconds delay = 0ms)
{
    return {CmdError, {0x00, 0x01, uint8_t(command >> 8), uint8_t(command)}, delay};
}

// A server's positive response repeats the request's leading bytes (up to
// a data identifier); a negative one names the service and the reason.
SimTimedReply udsAnswer(const SimMdiFrame &request, std::chrono::milliseconds delay = 0ms)
{
    std::vector<uint8_t> payload{uint8_t(request.payload.at(0) + 0x40)};
    payload.insert(payload.end(), request.payload.begin() + 1,
                   request.payload.begin() + long(std::min<size_t>(request.payload.size(), 3)));
    payload.push_back(0x5A);
    return {CmdUdsMessage, payload, delay};
}

SimTimedReply udsNegative(uint8_t service, uint8_t reason, std::chrono::milliseconds delay = 0ms)
{
    return {CmdUdsMessage, {0x7F, service, reason}, delay};
}

class BusAnswerTest : public FtdiConnectTest
{
protected:
    void sendUds(uint8_t service, std::vector<uint8_t> data)
    {
        UdsMsgStruct message{};
        message.serviceId = service;
        message.length = uint16_t(data.size());
        std::copy(data.begin(), data.end(), message.data);
        ASSERT_TRUE(d->uds.send(&message));
    }

    void sendA2b(uint8_t tag)
    {
        A2bMsgStruct message{};
        message.targetNode = 1;
        message.functionBlock = 0x22;
        message.length = 1;
        message.payload[0] = tag;
        ASSERT_TRUE(d->a2b.send(message));
    }

    // Every send of the endpoint has left and none awaits its answer.
    bool settled(QVnpAnsweredBusEndpoint &endpoint, uint16_t command, long sent)
    {
        return countOf(command) == sent && endpoint.queuedCount() == 0 && endpoint.awaitingAnswers() == 0;
    }
};

// Twelve requests of one service, all answered at once but the fourth: one
// told unanswered after the answer time, eleven answered, and nothing else
// told; the answer of each request settles that request, not the one after.
TEST_F(BusAnswerTest, OneLostAnswerCostsOnlyItsOwnRequest)
{
    connectPaced();
    struct Case
    {
        const char *bus;
        uint16_t command;
        QVnpAnsweredBusEndpoint &endpoint;
    };
    const Case cases[] = {{"UDS", CmdUdsMsgSend, d->uds}, {"A2B", CmdA2bMsgSend, d->a2b}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bus);
        auto seen = std::make_shared<std::atomic<int>>(0);
        sim->configureJobs([seen, command = c.command](SimMdiJobs &jobs) {
            jobs.busReplies = [seen, command](const SimMdiFrame &request) -> std::vector<SimTimedReply> {
                if (++*seen == 4)
                    return {};
                if (command == CmdA2bMsgSend)
                    return {{CmdA2bMsgSend, {}, 0ms}};
                return {udsAnswer(request)};
            };
        });
        BusSendFates fates;
        fates.watch(c.endpoint, connection);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 12; ++i) {
            if (c.command == CmdA2bMsgSend)
                sendA2b(uint8_t(i));
            else
                sendUds(0x22, {0xF1, 0x90});
        }
        WAIT_TRUE_FOR(settled(c.endpoint, c.command, 12), Bound);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const long unanswered = long(c.endpoint.unansweredSends());
        const long refused = long(c.endpoint.refusedByDevice());
        std::printf(
            "%s: 12 requests, one answer lost: %ld unanswered, %ld answered, %ld refused in %lld ms\n", c.bus,
            unanswered, 12 - unanswered - refused, refused, static_cast<long long>(ms.count()));
        RecordProperty(std::string(c.bus) + "Ms", int(ms.count()));
        EXPECT_EQ(unanswered, 1);
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(fates.values(), std::vector<int>{VNP_BUS_UNANSWERED});
        QObject::disconnect(&c.endpoint, &QVnpBusEndpoint::sendFailed, connection, nullptr);
    }
    EXPECT_EQ(countOf(CmdAuthenticate), 0);
}

// Tester present without a positive response, then a read the device (or
// the server) refuses: the read is told refused at once, though it would
// otherwise wait an hour, and the tester present is told nothing.
TEST_F(BusAnswerTest, ARefusalAfterASuppressedRequestIsTheNextRequests)
{
    connectPaced();
    d->uds.setAnswerTime(std::chrono::hours(1));
    struct Case
    {
        const char *who;
        SimTimedReply refusal;
    };
    const Case cases[] = {{"the device", deviceRefusal(CmdUdsMsgSend)},
                          {"the server", udsNegative(0x22, 0x31)}};
    long sent = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.who);
        sim->configureJobs([refusal = c.refusal](SimMdiJobs &jobs) {
            jobs.busReplies = [refusal](const SimMdiFrame &request) -> std::vector<SimTimedReply> {
                if (request.payload.at(0) == 0x3E)
                    return {};
                if (request.payload.at(2) == 0x90)
                    return {refusal};
                return {udsAnswer(request)};
            };
        });
        BusSendFates fates;
        fates.watch(d->uds, connection);
        const auto refusedBefore = d->uds.refusedByDevice();
        sendUds(0x3E, {0x80});
        sendUds(0x22, {0xF1, 0x90});
        sent += 2;
        WAIT_TRUE_FOR(settled(d->uds, CmdUdsMsgSend, sent), Bound);
        std::printf("3E 80, then a read refused by %s: read told %s, %zu ending(s) told\n", c.who,
                    fates.values().empty()                      ? "nothing"
                    : fates.values().front() == VNP_BUS_REFUSED ? "refused"
                                                                : "something else",
                    fates.values().size());
        EXPECT_EQ(fates.values(), std::vector<int>{VNP_BUS_REFUSED});
        EXPECT_EQ(d->uds.refusedByDevice(), refusedBefore + 1);
        // A round trip after it: still nothing told of the tester present.
        sendUds(0x22, {0xF1, 0x8C});
        ++sent;
        WAIT_TRUE_FOR(settled(d->uds, CmdUdsMsgSend, sent), Bound);
        EXPECT_EQ(fates.values(), std::vector<int>{VNP_BUS_REFUSED});
        QObject::disconnect(&d->uds, &QVnpBusEndpoint::sendFailed, connection, nullptr);
    }
    EXPECT_EQ(d->uds.unansweredSends(), 0u);
}

// The device refuses every CAN frame (the bus is not open) while the bus
// form streams them: three renames behind those refusals reach the device
// without the link authenticating again and without a warning.
TEST_F(BusAnswerTest, RefusedFramesFailNoRename)
{
    connectPaced();
    sim->setCommandFault(CmdCanFrameSend, vn::test::SimulatedDevice::Fault::ErrorReply);
    std::atomic<bool> streaming{true};
    std::thread sender([&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        CanFrameStruct frame{};
        frame.identifier = 0x200;
        frame.length = 8;
        while (streaming && std::chrono::steady_clock::now() < end) {
            while (d->can.trySend(frame) == vndsp::connect::SendResult::Queued) {
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    WAIT_TRUE_FOR(countOf(CmdCanFrameSend) >= 100, Bound);
    for (const char *name : {"Refused frames 1", "Refused frames 2", "Refused frames 3"}) {
        model->setName(name);
        WAIT_TRUE_FOR(nameOnDevice() == name, Bound);
    }
    const long frames = countOf(CmdCanFrameSend);
    streaming = false;
    sender.join();
    std::printf("3 renames behind %ld refused CAN frames: %ld authentications, %lld warnings, name \"%s\"\n",
                frames, countOf(CmdAuthenticate), static_cast<long long>(prompts.messageTexts().size()),
                nameOnDevice().c_str());
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";
    EXPECT_TRUE(prompts.messageTexts().isEmpty()) << prompts.messageTexts().join("|").toStdString();
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
}

// A seeded mix of what a device and its buses do with UDS and A2B requests
// at the line's rate, beside CAN and MOST streams: answers, the device's
// and the server's refusals, "pending" and the answer after it, silences,
// answers after the sender gave up (UDS only: an A2B answer carries nothing
// to tell it from the next request's), requests that ask for no answer
// (refused or not), and other services' messages. Every request ends as
// the device ended it.
TEST_F(BusAnswerTest, ARandomMixEndsEveryRequestAsTheDeviceEndedIt)
{
    connectPaced();
    constexpr auto answerTime = 1000ms;
    d->uds.setAnswerTime(answerTime);
    d->a2b.setAnswerTime(answerTime);
    enum Outcome {
        Answer,
        DeviceRefusal,
        ServerRefusal,
        Pending,
        Silence,
        Late,
        Unawaited,
        UnawaitedRefused
    };
    constexpr int Requests = 36;
    std::mt19937 random(120);
    const auto pick = [&](std::initializer_list<std::pair<Outcome, int>> weights) {
        int total = 0;
        for (const auto &w : weights)
            total += w.second;
        int at = std::uniform_int_distribution<int>(0, total - 1)(random);
        for (const auto &w : weights) {
            if (at < w.second)
                return w.first;
            at -= w.second;
        }
        return weights.begin()->first;
    };
    std::vector<Outcome> uds, a2b;
    std::vector<bool> udsNoise, a2bNoise;
    for (int i = 0; i < Requests; ++i) {
        uds.push_back(pick({{Answer, 35},
                            {DeviceRefusal, 8},
                            {ServerRefusal, 8},
                            {Pending, 8},
                            {Silence, 10},
                            {Late, 10},
                            {Unawaited, 13},
                            {UnawaitedRefused, 8}}));
        a2b.push_back(pick({{Answer, 60}, {DeviceRefusal, 15}, {Silence, 25}}));
        udsNoise.push_back(std::bernoulli_distribution(0.25)(random));
        a2bNoise.push_back(std::bernoulli_distribution(0.25)(random));
    }
    auto udsSeen = std::make_shared<std::atomic<int>>(0);
    auto a2bSeen = std::make_shared<std::atomic<int>>(0);
    sim->configureJobs([=](SimMdiJobs &jobs) {
        jobs.busReplies = [=](const SimMdiFrame &request) {
            std::vector<SimTimedReply> replies;
            if (request.command == CmdA2bMsgSend) {
                const int k = (*a2bSeen)++;
                if (k >= Requests)
                    return replies;
                if (a2bNoise[size_t(k)])
                    replies.push_back({CmdA2bMessage, {0x00, 0x00, 0x01, 0x22, 0x00, 0x01, 0x55}, 5ms});
                if (a2b[size_t(k)] == Answer)
                    replies.push_back({CmdA2bMsgSend, {}, 0ms});
                else if (a2b[size_t(k)] == DeviceRefusal)
                    replies.push_back(deviceRefusal(CmdA2bMsgSend));
                return replies;
            }
            const int k = (*udsSeen)++;
            if (k >= Requests)
                return replies;
            // Messages of services nobody asked for: a DTC report, a
            // refused DTC read, a session change.
            if (udsNoise[size_t(k)]) {
                static const std::vector<uint8_t> noise[] = {
                    {0x59, 0x02, 0xFF}, {0x7F, 0x19, 0x11}, {0x50, 0x03, 0x00, 0x32}};
                replies.push_back({CmdUdsMessage, noise[size_t(k) % 3], 3ms});
            }
            switch (uds[size_t(k)]) {
            case Answer:
                replies.push_back(udsAnswer(request, 2ms));
                break;
            case DeviceRefusal:
                replies.push_back(deviceRefusal(CmdUdsMsgSend));
                break;
            case ServerRefusal:
                replies.push_back(udsNegative(request.payload.at(0), 0x31, 2ms));
                break;
            case Pending:
                replies.push_back(udsNegative(request.payload.at(0), 0x78, 5ms));
                replies.push_back(udsAnswer(request, answerTime * 3 / 2));
                break;
            case Late:
                replies.push_back(udsAnswer(request, answerTime + 1500ms));
                break;
            case UnawaitedRefused:
                replies.push_back(udsNegative(0x3E, 0x12, 2ms));
                break;
            default:
                break;
            }
            return replies;
        };
    });
    BusSendFates udsFates, a2bFates;
    udsFates.watch(d->uds, connection);
    a2bFates.watch(d->a2b, connection);
    queueCan(1000);
    queueMost(1000);
    for (int i = 0; i < Requests; ++i) {
        const bool unawaited = uds[size_t(i)] == Unawaited || uds[size_t(i)] == UnawaitedRefused;
        if (unawaited)
            sendUds(0x3E, {0x80});
        else
            // Each read its own identifier, as a tester reads one value after
            // another.
            sendUds(0x22, {0xF1, uint8_t(i)});
        sendA2b(uint8_t(i));
    }
    const auto tally = [](const std::vector<Outcome> &plan, std::initializer_list<Outcome> kinds) {
        return long(std::count_if(plan.begin(), plan.end(), [&](Outcome o) {
            return std::find(kinds.begin(), kinds.end(), o) != kinds.end();
        }));
    };
    const long udsLate = tally(uds, {Late});
    const long udsUnanswered = tally(uds, {Silence, Late});
    const long udsRefused = tally(uds, {DeviceRefusal, ServerRefusal, UnawaitedRefused});
    const long a2bUnanswered = tally(a2b, {Silence});
    const long a2bRefused = tally(a2b, {DeviceRefusal});
    WAIT_TRUE_FOR(settled(d->uds, CmdUdsMsgSend, Requests) && settled(d->a2b, CmdA2bMsgSend, Requests),
                  120000);
    // The last late answers come after their requests' ends.
    WAIT_TRUE_FOR(udsFates.count(VNP_BUS_LATE) >= udsLate, Bound);
    WAIT_TRUE_FOR(countOf(CmdCanFrameSend) == 1000 && countOf(CmdMostMsgSend) == 1000, 120000);
    std::printf(
        "UDS device: %ld unanswered (%ld of them late), %ld refused of %d; told %llu unanswered, %ld late, "
        "%llu refused\n",
        udsUnanswered, udsLate, udsRefused, Requests,
        static_cast<unsigned long long>(d->uds.unansweredSends()), udsFates.count(VNP_BUS_LATE),
        static_cast<unsigned long long>(d->uds.refusedByDevice()));
    std::printf("A2B device: %ld unanswered, %ld refused of %d; told %llu unanswered, %llu refused\n",
                a2bUnanswered, a2bRefused, Requests,
                static_cast<unsigned long long>(d->a2b.unansweredSends()),
                static_cast<unsigned long long>(d->a2b.refusedByDevice()));
    EXPECT_EQ(long(d->uds.unansweredSends()), udsUnanswered);
    EXPECT_EQ(udsFates.count(VNP_BUS_UNANSWERED), udsUnanswered);
    EXPECT_EQ(udsFates.count(VNP_BUS_LATE), udsLate);
    EXPECT_EQ(long(d->uds.refusedByDevice()), udsRefused);
    EXPECT_EQ(udsFates.count(VNP_BUS_REFUSED), udsRefused);
    EXPECT_EQ(long(d->a2b.unansweredSends()), a2bUnanswered);
    EXPECT_EQ(long(d->a2b.refusedByDevice()), a2bRefused);
    EXPECT_EQ(a2bFates.count(VNP_BUS_LATE), 0);
    EXPECT_EQ(d->uds.lostSends() + d->a2b.lostSends() + d->can.lostSends() + d->most.lostSends(), 0u);
    EXPECT_EQ(countOf(CmdAuthenticate), 0);
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
}

} // namespace

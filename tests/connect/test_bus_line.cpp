// The buses over a line paced as a real one (both directions of the
// simulated link at 23,040 bytes a second, the rate of 230,400 baud): what
// the program hands to the line stays small, so a rename, the keep-alive or
// a request behind a burst of frames never waits behind seconds of it; at a
// pull every send either arrived or is told lost; UDS requests wait as a
// tester waits; and a stop ends the worker while a bus streams.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace connecttest;
using vndsp::connect::CanLogEntry;
using vndsp::connect::LogBatch;
using vndsp::connect::QVnpBusEndpoint;

namespace {

class BusLineTest : public FtdiConnectTest
{
protected:
    void queueUds(int count, uint8_t service = 0x22, std::vector<uint8_t> data = {0xF1, 0x90})
    {
        for (int i = 0; i < count; ++i) {
            UdsMsgStruct message{};
            message.serviceId = service;
            message.length = uint16_t(data.size());
            std::copy(data.begin(), data.end(), message.data);
            ASSERT_TRUE(d->uds.send(&message));
        }
    }

    // The adapter has said it took all the program had written by now: a
    // request that reached the device is then known to have. Its reports
    // come every few pieces of line, later on a loaded machine; what it
    // passed on after its last one is counted lost at a pull.
    void waitUntilTheLineToldItTookAll()
    {
        const std::shared_ptr<vn::Vnp> link = d->engine();
        ASSERT_TRUE(link);
        const uint64_t written = link->lineState().written;
        WAIT_TRUE_FOR(link->lineState().taken >= written, Bound)
            << link->lineState().taken << " of " << written << " bytes told taken";
    }

    bool lostTheLinkSinceConnected() const
    {
        const std::vector<bool> seen = connectedSpy->values();
        return std::find(seen.begin(), seen.end(), false) != seen.end() &&
               std::find(std::find(seen.begin(), seen.end(), true), seen.end(), false) != seen.end();
    }
};

// A script's burst of frames (seconds of line) is ahead of a rename, a UDS
// request the device answers at once, and the keep-alive: the name reaches
// the device without the link authenticating again, the request is
// answered, and the link is never reported lost; every frame arrives.
TEST_F(BusLineTest, ABurstOfFramesHoldsNoRenameRequestOrKeepAlive)
{
    connectPaced();
    queueCan(1000);
    queueMost(1000);
    model->setName("Renamed behind a burst");
    queueUds(1);
    WAIT_TRUE_FOR(nameOnDevice() == "Renamed behind a burst", Bound);
    WAIT_TRUE_FOR(countOf(CmdCanFrameSend) == 1000 && countOf(CmdMostMsgSend) == 1000, 60000)
        << countOf(CmdCanFrameSend) << " CAN, " << countOf(CmdMostMsgSend) << " MOST";
    WAIT_TRUE_FOR(d->uds.awaitingAnswers() == 0, Bound);
    EXPECT_EQ(countOf(CmdUdsMsgSend), 1);
    EXPECT_EQ(d->uds.unansweredSends(), 0u);
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";
    EXPECT_FALSE(lostTheLinkSinceConnected());
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
    EXPECT_EQ(d->can.lostSends() + d->most.lostSends(), 0u);
}

// The cable goes while all four buses send: per bus, what arrived and what
// is told lost make every send. What the adapter passed on after it last
// said what it held, before the pull, cannot be known: those few (at most
// the frames of two 10 ms pieces of line) are told lost although they
// arrived; nothing is missing. The UDS and A2B
// request that reached the device and awaited its answer is told unanswered;
// the CAN log gets its link-lost row with the count; and nothing reaches the
// device after the replug.
TEST_F(BusLineTest, AtAPullEverySendArrivedOrIsToldLost)
{
    std::atomic<uint64_t> canRowLost{0};
    std::atomic<int> canRows{0};
    auto canFeed = connection->canDevice()->logFeed().subscribe(
        [&](LogBatch<CanLogEntry> &&batch) {
            for (const auto &entry : batch.entries) {
                if (entry.what == CanLogEntry::LinkLost) {
                    ++canRows;
                    canRowLost += entry.sendsLost;
                }
            }
        },
        10ms, 100000);
    connectPaced();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) {
        jobs.udsAnswers = false;
        jobs.a2bAnswers = false;
    });
    d->uds.setAnswerTime(std::chrono::hours(1));
    d->a2b.setAnswerTime(std::chrono::hours(1));
    queueCan(1000);
    queueMost(1000);
    queueUds(300);
    queueA2b(300);
    WAIT_TRUE_FOR(countOf(CmdCanFrameSend) + countOf(CmdMostMsgSend) >= 200, Bound);
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 1 && countOf(CmdA2bMsgSend) == 1, Bound);
    ASSERT_NO_FATAL_FAILURE(waitUntilTheLineToldItTookAll());
    connectedSpy->clear();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(canRows == 1, Bound);

    struct Row
    {
        const char *bus;
        uint16_t command;
        QVnpBusEndpoint &endpoint;
        long sent;
        // Frames in 20 ms of line; a request bus has one on its way at most.
        long unknowable;
    };
    const Row rows[] = {{"CAN", CmdCanFrameSend, d->can, 1000, 460 / 21},
                        {"MOST", CmdMostMsgSend, d->most, 1000, 460 / 76},
                        {"UDS", CmdUdsMsgSend, d->uds, 300, 0},
                        {"A2B", CmdA2bMsgSend, d->a2b, 300, 0}};
    std::map<uint16_t, long> arrived;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.bus);
        arrived[row.command] = countOf(row.command);
        const long accounted = arrived[row.command] + long(row.endpoint.lostSends());
        EXPECT_GE(accounted, row.sent)
            << arrived[row.command] << " arrived, " << row.endpoint.lostSends() << " told lost";
        EXPECT_LE(accounted, row.sent + row.unknowable)
            << arrived[row.command] << " arrived, " << row.endpoint.lostSends() << " told lost";
        EXPECT_EQ(row.endpoint.queuedCount(), 0u);
    }
    EXPECT_GT(d->can.lostSends(), 0u);
    EXPECT_EQ(canRowLost, d->can.lostSends());
    // One request each had reached the device: not lost, but unanswered.
    EXPECT_EQ(d->uds.unansweredSends(), 1u);
    EXPECT_EQ(d->a2b.unansweredSends(), 1u);

    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    // A round trip behind anything still on its way.
    std::future<int> open = d->can.open(500000);
    ASSERT_EQ(open.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
    for (const Row &row : rows)
        EXPECT_EQ(countOf(row.command), arrived[row.command]) << row.bus << " sent after the replug";
}

// Five UDS requests, the first on the device awaiting its answer, when the
// cable goes: one told unanswered, four told lost.
TEST_F(BusLineTest, AtAPullTheAwaitedRequestIsUnansweredAndTheQueuedOnesLost)
{
    connectPaced();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    d->uds.setAnswerTime(std::chrono::hours(1));
    BusSendFates fates;
    fates.watch(d->uds, connection);
    queueUds(5);
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 1, Bound);
    ASSERT_NO_FATAL_FAILURE(waitUntilTheLineToldItTookAll());
    connectedSpy->clear();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(d->uds.unansweredSends() == 1u, Bound);
    EXPECT_EQ(d->uds.lostSends(), 4u);
    EXPECT_EQ(fates.values(), std::vector<int>{VNP_BUS_UNANSWERED});
}

// A server that says "response pending" keeps its request waiting past the
// answer time, and the next request leaves only after the answer, which it
// does not take for its own; a request that asks for no answer holds nothing;
// an answer after its request was told unanswered is late, and settles no
// later request.
TEST_F(BusLineTest, UdsRequestsWaitAsATesterWaits)
{
    connectPaced();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    BusSendFates fates;
    fates.watch(d->uds, connection);
    constexpr auto answerTime = 200ms;
    d->uds.setAnswerTime(answerTime);
    const auto passed = [](std::chrono::steady_clock::time_point since, std::chrono::milliseconds time) {
        return std::chrono::steady_clock::now() - since >= time;
    };

    // Start a routine, then poll its result: the same service twice.
    queueUds(2, 0x31, {0x01, 0x02, 0x00});
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 1, Bound);
    for (int pending = 0; pending < 3; ++pending) {
        const auto said = std::chrono::steady_clock::now();
        sim->sendUdsMessage(0x7F, {0x31, 0x78});
        // Twice the answer time passes after each "pending".
        WAIT_TRUE_FOR(passed(said, 2 * answerTime) || !fates.values().empty(), Bound);
        ASSERT_TRUE(fates.values().empty()) << "told " << fates.values().front();
        EXPECT_EQ(countOf(CmdUdsMsgSend), 1) << "the next request went to a server still busy";
    }
    sim->sendUdsMessage(0x71, {0x01, 0x02, 0x00});
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 2, Bound);
    EXPECT_EQ(d->uds.awaitingAnswers(), 1u) << "the answer before settled the next request";
    sim->sendUdsMessage(0x71, {0x01, 0x02, 0x00});
    WAIT_TRUE_FOR(d->uds.awaitingAnswers() == 0, Bound);
    EXPECT_TRUE(fates.values().empty());
    EXPECT_EQ(d->uds.unansweredSends(), 0u);

    // Tester present without a positive response: the next request leaves
    // at once; a refusal of it is told, and settles nothing else.
    queueUds(1, 0x3E, {0x80});
    queueUds(1, 0x22, {0xF1, 0x90});
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 4, Bound);
    sim->sendUdsMessage(0x7F, {0x3E, 0x12});
    WAIT_TRUE_FOR(fates.values().size() == 1, Bound);
    EXPECT_EQ(fates.values().back(), VNP_BUS_REFUSED);
    EXPECT_EQ(d->uds.awaitingAnswers(), 1u);
    sim->sendUdsMessage(0x62, {0xF1, 0x90});
    WAIT_TRUE_FOR(d->uds.awaitingAnswers() == 0, Bound);
    EXPECT_EQ(d->uds.unansweredSends(), 0u);

    // Unanswered, then a read of the same service for another identifier,
    // then the first's answer: late, and the second still waits for its
    // own.
    queueUds(1, 0x22, {0xF1, 0x90});
    WAIT_TRUE_FOR(fates.values().size() == 2, Bound);
    EXPECT_EQ(fates.values().back(), VNP_BUS_UNANSWERED);
    d->uds.setAnswerTime(std::chrono::hours(1));
    queueUds(1, 0x22, {0xF1, 0x8C});
    WAIT_TRUE_FOR(countOf(CmdUdsMsgSend) == 6, Bound);
    sim->sendUdsMessage(0x62, {0xF1, 0x90});
    WAIT_TRUE_FOR(fates.values().size() == 3, Bound);
    EXPECT_EQ(fates.values().back(), VNP_BUS_LATE);
    EXPECT_EQ(d->uds.awaitingAnswers(), 1u);
    sim->sendUdsMessage(0x62, {0xF1, 0x8C});
    WAIT_TRUE_FOR(d->uds.awaitingAnswers() == 0, Bound);
    EXPECT_EQ(fates.values().size(), 3u);
    EXPECT_EQ(countOf(CmdAuthenticate), 0);
}

// The device refuses a UDS or A2B send after its wait ended (unanswered)
// while a CAN open runs: the open succeeds, the link does not authenticate
// again, and the refusal is shown as late.
TEST_F(BusLineTest, ALateRefusalFailsNoJobThatRuns)
{
    connectPaced();
    for (const uint16_t refused : {CmdUdsMsgSend, CmdA2bMsgSend}) {
        SCOPED_TRACE(refused == CmdUdsMsgSend ? "UDS" : "A2B");
        vndsp::connect::QVnpAnsweredBusEndpoint &endpoint =
            refused == CmdA2bMsgSend ? static_cast<vndsp::connect::QVnpAnsweredBusEndpoint &>(d->a2b)
                                     : d->uds;
        BusSendFates fates;
        fates.watch(endpoint, connection);
        endpoint.setAnswerTime(100ms);
        sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.canOpen = false; });
        sim->setCommandFault(refused, vn::test::SimulatedDevice::Fault::ErrorReply);
        // Long past the answer time, and past the open's request below.
        sim->setReplyDelay(600ms);
        sim->clearLogs();
        if (refused == CmdA2bMsgSend)
            queueA2b(1);
        else
            queueUds(1);
        WAIT_TRUE_FOR(fates.values().size() == 1, Bound);
        EXPECT_EQ(fates.values().front(), VNP_BUS_UNANSWERED);
        sim->setReplyDelay(0ms);
        std::future<int> open = d->can.open(500000);
        ASSERT_EQ(open.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
        EXPECT_EQ(open.get(), 1);
        WAIT_TRUE_FOR(fates.values().size() == 2, Bound);
        EXPECT_EQ(fates.values().back(), VNP_BUS_LATE);
        // A job after the late refusal gets its own answer too.
        std::future<int> close = d->can.close();
        ASSERT_EQ(close.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
        EXPECT_EQ(close.get(), 1);
        EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";
        EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
        sim->setCommandFault(refused, vn::test::SimulatedDevice::Fault::None);
        QObject::disconnect(&endpoint, &QVnpBusEndpoint::sendFailed, connection, nullptr);
    }
}

// A sender keeps the CAN queue from running dry; the stop the window asks
// for returns while the stream still runs, and the frames still queued are
// told lost as at a pull.
TEST_F(BusLineTest, AStopEndsTheWorkerWhileABusStreams)
{
    connectPaced();
    std::atomic<bool> streaming{true};
    std::atomic<bool> ranOut{false};
    std::thread sender([&] {
        const auto end = std::chrono::steady_clock::now() + 20s;
        CanFrameStruct frame{};
        frame.identifier = 0x200;
        frame.length = 8;
        while (streaming && !ranOut) {
            while (d->can.trySend(frame) == vndsp::connect::SendResult::Queued) {
            }
            ranOut = std::chrono::steady_clock::now() >= end;
            std::this_thread::yield();
        }
    });
    WAIT_TRUE_FOR(countOf(CmdCanFrameSend) >= 500, Bound);
    const auto asked = std::chrono::steady_clock::now();
    connection->stop(false);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    const bool streamRanOut = ranOut;
    streaming = false;
    sender.join();
    RecordProperty("msToStop", int(ms.count()));
    EXPECT_FALSE(streamRanOut) << "the stop waited for the stream to end (" << ms.count() << " ms)";
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Disconnected);
    EXPECT_GT(d->can.lostSends(), 0u);
    EXPECT_EQ(d->can.queuedCount(), 0u);
}

} // namespace

// The connected worker waits on its work, not on a clock: a command, a model
// record or a bus pump ends its wait at once, a record held back by the pause
// after the one before leaves when the pause ends, the buses share the link,
// and a send whose answer is awaited (UDS or A2B) holds nothing else; the
// device's A2B answer settles its send through the real path (device,
// dispatcher, endpoint). With no device, a stop ends the search's sleep at
// once however far its next look is. The worker's command
// wait is set far beyond every bound here, so each case passes only when the
// work itself ends the wait.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "model/speaker_model.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace connecttest;

namespace {

constexpr uint16_t CmdVersion = 0x001;

class WorkerWaitTest : public FtdiConnectTest
{
protected:
    // Connected, with a command wait no test outlasts.
    void connectWaitingLong()
    {
        d->timings.queueWait = std::chrono::hours(1);
        connectDevice();
    }
};

TEST_F(WorkerWaitTest, EditAndRenameLeaveWithoutACommandWait)
{
    connectWaitingLong();
    const int before = channelWrites();
    DspModel::instance()->speaker(DspModel::FrontLeftWoofer, 0)->setGainDb(-2.5);
    EXPECT_TRUE(QTest::qWaitFor([&] { return channelWrites() > before; }, Bound));
    // Made within the pause after the edit's record: it leaves at the
    // pause's end.
    model->setName("Taken at once");
    EXPECT_TRUE(QTest::qWaitFor([&] { return nameOnDevice() == "Taken at once"; }, Bound));
}

// With no device for a while the search looks seldom (here an hour apart):
// a stop still ends that sleep at once, and a start searches at once.
TEST_F(WorkerWaitTest, AStopEndsTheSeldomSearchsSleepAndAStartSearchesAtOnce)
{
    d->timings.quickSearch = 0ms;
    d->timings.idleSearch = std::chrono::hours(1);
    connectDevice();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    // The lost device's model reset has run: the worker goes on to sleep.
    ASSERT_TRUE(passModelQueueTwice());
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(connection->tryStop());
    EXPECT_FALSE(d->workerRunning());
    ASSERT_TRUE(connection->tryStart());
    EXPECT_TRUE(waitForConnected(true));
    EXPECT_TRUE(waitForState(AbstractVnpConnect::Connected));
}

TEST_F(WorkerWaitTest, TwoBusesSendingAtOnceBothReachTheDevice)
{
    connectWaitingLong();
    // At the line's own rate one bus's frames take several turns.
    sim->setByteRateLimit(230400 / 10);
    sim->clearLogs();
    constexpr int Frames = 300;
    // Queued together: each bus's pump waits in the worker's queue while
    // the other's turn runs, which is no reason for the turn to stop.
    queueCan(Frames, 2);
    queueMost(Frames, 2);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return countOf(CmdCanFrameSend) == Frames && countOf(CmdMostMsgSend) == Frames; }, Bound))
        << countOf(CmdCanFrameSend) << " CAN, " << countOf(CmdMostMsgSend) << " MOST";
    // Each bus's records arrive in the order they were sent, and the turns
    // alternate: neither bus waited for the other to drain.
    const auto frames = sim->receivedFrames();
    long most = 0;
    long mostBeforeLastCan = 0;
    int lastCan = -1;
    int lastMost = -1;
    for (const auto &f : frames) {
        if (f.command != CmdCanFrameSend && f.command != CmdMostMsgSend)
            continue;
        const bool can = f.command == CmdCanFrameSend;
        // CAN: flags, first byte and identifier go before the data; MOST:
        // the five header bytes, the spare byte and the length.
        const std::size_t at = can ? 7 : 8;
        ASSERT_GE(f.payload.size(), at + 2);
        const int number = f.payload[at] << 8 | f.payload[at + 1];
        int &last = can ? lastCan : lastMost;
        EXPECT_EQ(number, last + 1);
        last = number;
        if (can)
            mostBeforeLastCan = most;
        else
            ++most;
    }
    EXPECT_GT(mostBeforeLastCan, 0) << "the MOST frames waited until CAN had drained";
}

// A diagnostic server takes one request at a time: the bus's next request
// leaves only once the one before it is answered, while the link goes on
// with everything else (a rename, another bus) meanwhile.
TEST_F(WorkerWaitTest, AUdsRequestLeavesOnlyOnceTheOneBeforeIsAnswered)
{
    connectWaitingLong();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    d->uds.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    for (int i = 0; i < 3; ++i) {
        UdsMsgStruct message{};
        message.serviceId = 0x22;
        message.length = 1;
        message.data[0] = uint8_t(i);
        ASSERT_TRUE(d->uds.send(&message));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdUdsMsgSend) == 1; }, Bound));
    queueCan(100, 2);
    model->setName("Renamed meanwhile");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return nameOnDevice() == "Renamed meanwhile" && countOf(CmdCanFrameSend) == 100; }, Bound));
    // The rename and the frames took many worker turns: the next request had
    // every chance to leave, and did not.
    EXPECT_EQ(countOf(CmdUdsMsgSend), 1);
    EXPECT_EQ(d->uds.awaitingAnswers(), 1u);

    // Each answer lets exactly the next request go.
    for (int answered = 1; answered <= 3; ++answered) {
        sim->sendUdsMessage(0x62, {uint8_t(answered - 1)});
        if (answered < 3) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdUdsMsgSend) == answered + 1; }, Bound))
                << answered << " answered, " << countOf(CmdUdsMsgSend) << " sent";
        }
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->uds.awaitingAnswers() == 0; }, Bound));
    EXPECT_EQ(countOf(CmdUdsMsgSend), 3);
    EXPECT_EQ(d->uds.unansweredSends(), 0u);
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";
}

// Only the request's own answer settles it: a "response pending" and another
// service's message leave it waiting until its time-out, which is told; a
// 0x650 answer settles it as a 0x651 does.
TEST_F(WorkerWaitTest, OnlyItsOwnAnswerSettlesAUdsRequest)
{
    connectWaitingLong();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    std::atomic<int> failures{0};
    std::atomic<int> lastFailure{0};
    QObject::connect(
        &d->uds, &vndsp::connect::QVnpBusEndpoint::sendFailed, connection,
        [&](int how) {
            lastFailure = how;
            ++failures;
        },
        Qt::DirectConnection);
    d->uds.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    UdsMsgStruct request{};
    request.serviceId = 0x22;
    ASSERT_TRUE(d->uds.send(&request));
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdUdsMsgSend) == 1; }, Bound));
    sim->sendUdsMessage(0x7F, {0x22, 0x78});
    sim->sendUdsMessage(0x50, {0x03});
    sim->sendUdsMessage(0x7F, {0x10, 0x11});
    // Read behind the three: the bus's receivers have had them all.
    std::future<int> open = d->can.open(500000);
    ASSERT_EQ(open.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
    EXPECT_EQ(open.get(), 1);
    EXPECT_EQ(d->uds.awaitingAnswers(), 1u);

    sim->sendFrame(CmdUdsMsgSend, {0x62});
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->uds.awaitingAnswers() == 0; }, Bound));
    EXPECT_EQ(failures, 0);

    // An unanswered request is told once its time-out passed.
    d->uds.setAnswerTime(50ms);
    ASSERT_TRUE(d->uds.send(&request));
    EXPECT_TRUE(QTest::qWaitFor([&] { return failures == 1; }, Bound));
    EXPECT_EQ(lastFailure, VNP_BUS_UNANSWERED);
    EXPECT_EQ(d->uds.unansweredSends(), 1u);
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
}

// A send the device refuses fails itself alone: the job that runs next (a
// CAN open the device accepts, an A2B I2C read) gets its own answer, the
// link is not authenticated again, and the sender is told. The replies come
// late as well as at once.
TEST_F(WorkerWaitTest, ARefusedBusSendFailsOnlyItself)
{
    connectWaitingLong();
    for (const auto delay : {0ms, 400ms}) {
        for (const uint16_t refused : {CmdA2bMsgSend, CmdUdsMsgSend}) {
            SCOPED_TRACE(testing::Message()
                         << "reply delay " << delay.count() << " ms, refused 0x" << std::hex << refused);
            vndsp::connect::QVnpBusEndpoint &endpoint =
                refused == CmdA2bMsgSend ? static_cast<vndsp::connect::QVnpBusEndpoint &>(d->a2b) : d->uds;
            std::atomic<int> told{0};
            const auto watch = QObject::connect(
                &endpoint, &vndsp::connect::QVnpBusEndpoint::sendFailed, &endpoint,
                [&](int how) {
                    if (how == VNP_BUS_REFUSED)
                        ++told;
                },
                Qt::DirectConnection);
            sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.canOpen = false; });
            sim->setCommandFault(refused, vn::test::SimulatedDevice::Fault::ErrorReply);
            sim->setReplyDelay(delay);
            sim->clearLogs();
            if (refused == CmdA2bMsgSend) {
                queueA2b(1);
            } else {
                UdsMsgStruct message{};
                message.serviceId = 0x22;
                ASSERT_TRUE(d->uds.send(&message));
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(refused) == 1; }, Bound));
            std::future<int> open = d->can.open(500000);
            ASSERT_EQ(open.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
            EXPECT_EQ(open.get(), 1);
            EXPECT_TRUE(sim->jobs().canOpen);
            std::future<vndsp::connect::QVnpA2b::I2cResult> read = d->a2b.a2bI2c(0x50, 0, {}, 4);
            ASSERT_EQ(read.wait_for(std::chrono::milliseconds(Bound)), std::future_status::ready);
            const auto i2c = read.get();
            EXPECT_EQ(std::get<0>(i2c), 1);
            EXPECT_EQ(std::get<1>(i2c), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3}));
            EXPECT_TRUE(QTest::qWaitFor([&] { return told == 1; }, Bound));
            EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";
            EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
            QObject::disconnect(watch);
            sim->setCommandFault(refused, vn::test::SimulatedDevice::Fault::None);
            sim->setReplyDelay(0ms);
        }
    }
}

TEST_F(WorkerWaitTest, TheDevicesAnswerSettlesEachA2bSend)
{
    connectWaitingLong();
    // Bus reports of any kind reach the log and the scripts; an answer to a
    // send is none of them.
    std::atomic<int> reports{0};
    QObject::connect(
        connection->a2bDevice(), &vndsp::connect::QVnpA2bDevice::onQVnpA2bMessage, connection,
        [&](const A2bMsgStruct &) { ++reports; }, Qt::DirectConnection);
    QObject::connect(
        connection->a2bDevice(), &vndsp::connect::QVnpA2bDevice::onQVnpA2bEvent, connection,
        [&](A2bEventType, const QVnpA2bEventData &) { ++reports; }, Qt::DirectConnection);
    d->a2b.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    queueA2b(3);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return countOf(CmdA2bMsgSend) == 3 && d->a2b.awaitingAnswers() == 0; }, Bound))
        << countOf(CmdA2bMsgSend) << " sent, " << d->a2b.awaitingAnswers() << " awaiting";
    EXPECT_EQ(d->a2b.unansweredSends(), 0u);
    EXPECT_EQ(reports, 0);
}

// One A2B message at a time, too: the next leaves once the one before it
// was answered or its time-out passed (told as unanswered), while another
// bus and an edit go on meanwhile.
TEST_F(WorkerWaitTest, AnUnansweredA2bSendHoldsOnlyItsOwnBus)
{
    connectWaitingLong();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.a2bAnswers = false; });
    d->a2b.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    queueA2b(3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdA2bMsgSend) == 1; }, Bound));
    queueCan(100, 2);
    model->setName("Renamed meanwhile");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return nameOnDevice() == "Renamed meanwhile" && countOf(CmdCanFrameSend) == 100; }, Bound));
    EXPECT_EQ(countOf(CmdA2bMsgSend), 1);
    EXPECT_EQ(d->a2b.awaitingAnswers(), 1u);
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";

    // A time-out that passes ends the wait, and so lets the next one go.
    d->a2b.setAnswerTime(0ms);
    sim->sendFrame(CmdA2bMsgSend, {});
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return countOf(CmdA2bMsgSend) == 3 && d->a2b.unansweredSends() == 2; }, Bound))
        << countOf(CmdA2bMsgSend) << " sent, " << d->a2b.unansweredSends() << " unanswered";
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
}

// A keep-alive whose answer is lost while a bus streams is sent again within
// its second: the frames heard do not hold the link in the keep-alive, so a
// rename gets through while the stream goes on, and the link stays.
TEST_F(WorkerWaitTest, ALostKeepAliveAnswerHoldsNoEditWhileABusStreams)
{
    connectWaitingLong();
    sim->clearLogs();
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        for (uint32_t id = 0; streaming; ++id) {
            sim->sendCanFrame(vn::test::SimCanFrame{.identifier = id, .data = {1, 2}});
            std::this_thread::sleep_for(20ms);
        }
    });
    sim->setCommandFault(CmdVersion, vn::test::SimulatedDevice::Fault::Silent);
    const bool pinged = sim->waitForFrames(
        [](const auto &frames) {
            return std::any_of(frames.begin(), frames.end(),
                               [](const auto &f) { return f.command == CmdVersion; });
        },
        std::chrono::milliseconds(Bound));
    sim->setCommandFault(CmdVersion, vn::test::SimulatedDevice::Fault::None);
    if (pinged) {
        model->setName("Renamed while streaming");
        EXPECT_TRUE(QTest::qWaitFor([&] { return nameOnDevice() == "Renamed while streaming"; }, Bound));
    }
    streaming = false;
    stream.join();
    ASSERT_TRUE(pinged) << "no keep-alive went out";
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link was taken for dead";
    // The rename's write may still await its answer (Synchronizing).
    EXPECT_TRUE(waitForState(AbstractVnpConnect::Connected));
}

} // namespace

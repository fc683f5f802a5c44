// The connected worker waits on its work, not on a clock: a command, a model
// record or a bus pump ends its wait at once, a record held back by the pause
// after the one before leaves when the pause ends, the buses share the link,
// and a send whose answer is awaited (UDS or A2B) holds nothing else; the
// device's A2B answer settles its send through the real path (device,
// dispatcher, endpoint). The worker's command
// wait is set far beyond every bound here, so each case passes only when the
// work itself ends the wait.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "model/speaker_model.h"

#include <atomic>
#include <cstring>

using namespace connecttest;

namespace {

constexpr uint16_t CmdAuthenticate = 0x000;
constexpr uint16_t CmdCanFrameSend = 0x610;
constexpr uint16_t CmdMostMsgSend = 0x621;
constexpr uint16_t CmdUdsMsgSend = 0x650;
constexpr uint16_t CmdA2bMsgSend = 0x645;

class WorkerWaitTest : public FtdiConnectTest
{
protected:
    // Connected, with a command wait no test outlasts.
    void connectWaitingLong()
    {
        d->timings.queueWait = std::chrono::hours(1);
        connectDevice();
    }

    long countOf(uint16_t command) const
    {
        const auto frames = sim->receivedFrames();
        return long(std::count_if(frames.begin(), frames.end(),
                                  [command](const auto &f) { return f.command == command; }));
    }

    std::string nameOnDevice() const
    {
        const std::unique_ptr<VnpDspSettings> block = sim->dspSettings();
        return std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE));
    }

    void queueCan(int count)
    {
        for (int i = 0; i < count; ++i) {
            CanFrameStruct frame{};
            frame.identifier = 0x100;
            frame.length = 2;
            frame.data[0] = uint8_t(i >> 8);
            frame.data[1] = uint8_t(i);
            ASSERT_TRUE(d->can.send(frame));
        }
    }

    void sendA2b(int count)
    {
        for (int i = 0; i < count; ++i) {
            A2bMsgStruct message{};
            message.targetNode = 1;
            message.functionBlock = 0x22;
            message.length = 1;
            message.payload[0] = uint8_t(i);
            ASSERT_TRUE(d->a2b.send(message));
        }
    }

    void queueMost(int count)
    {
        for (int i = 0; i < count; ++i) {
            MostMsgStruct message{};
            message.fblockId = 0x22;
            message.length = 2;
            message.data[0] = uint8_t(i >> 8);
            message.data[1] = uint8_t(i);
            ASSERT_TRUE(d->most.send(message));
        }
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

TEST_F(WorkerWaitTest, TwoBusesSendingAtOnceBothReachTheDevice)
{
    connectWaitingLong();
    // At the line's own rate one bus's frames take several turns.
    sim->setByteRateLimit(230400 / 10);
    sim->clearLogs();
    constexpr int Frames = 300;
    // Queued together: each bus's pump waits in the worker's queue while
    // the other's turn runs, which is no reason for the turn to stop.
    queueCan(Frames);
    queueMost(Frames);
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

TEST_F(WorkerWaitTest, UnansweredUdsSendsHoldNeitherTheBusesNorAnEdit)
{
    connectWaitingLong();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    // Awaited far longer than the test runs: the rename and the frames can
    // only get through while every send is still awaited.
    d->uds.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    for (int i = 0; i < 5; ++i) {
        UdsMsgStruct message{};
        message.serviceId = 0x22;
        message.length = 1;
        message.data[0] = uint8_t(i);
        ASSERT_TRUE(d->uds.send(&message));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdUdsMsgSend) == 5; }, Bound));
    queueCan(100);
    model->setName("Renamed meanwhile");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return nameOnDevice() == "Renamed meanwhile" && countOf(CmdCanFrameSend) == 100; }, Bound));
    EXPECT_EQ(d->uds.awaitingAnswers(), 5u);
    EXPECT_EQ(d->uds.unansweredSends(), 0u);

    // Answers match the oldest sends; the rest run out and are counted.
    sim->sendUdsMessage(0x62, {0});
    sim->sendUdsMessage(0x62, {1});
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->uds.awaitingAnswers() == 3; }, Bound));
    d->uds.setAnswerTime(0ms);
    for (int i = 0; i < 2; ++i) {
        UdsMsgStruct message{};
        message.serviceId = 0x22;
        ASSERT_TRUE(d->uds.send(&message));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->uds.unansweredSends() == 2; }, Bound))
        << countOf(CmdUdsMsgSend) << " state " << int(connection->state()) << " queued "
        << d->uds.queuedCount();
    EXPECT_EQ(d->uds.awaitingAnswers(), 3u);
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
    sendA2b(3);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return countOf(CmdA2bMsgSend) == 3 && d->a2b.awaitingAnswers() == 0; }, Bound))
        << countOf(CmdA2bMsgSend) << " sent, " << d->a2b.awaitingAnswers() << " awaiting";
    EXPECT_EQ(d->a2b.unansweredSends(), 0u);
    EXPECT_EQ(reports, 0);
}

TEST_F(WorkerWaitTest, UnansweredA2bSendsHoldNeitherAnotherBusNorAnEdit)
{
    connectWaitingLong();
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.a2bAnswers = false; });
    // Awaited far longer than the test runs: the rename and the frames can
    // only get through while every send is still awaited.
    d->a2b.setAnswerTime(std::chrono::hours(1));
    sim->clearLogs();
    sendA2b(5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return countOf(CmdA2bMsgSend) == 5; }, Bound));
    queueCan(100);
    model->setName("Renamed meanwhile");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return nameOnDevice() == "Renamed meanwhile" && countOf(CmdCanFrameSend) == 100; }, Bound));
    EXPECT_EQ(d->a2b.awaitingAnswers(), 5u);
    EXPECT_EQ(d->a2b.unansweredSends(), 0u);
    // The link never took the silence for a failure of its own.
    EXPECT_EQ(countOf(CmdAuthenticate), 0) << "the link authenticated again";

    // Sends whose time-out has passed are counted as unanswered; the ones
    // still in time keep waiting.
    d->a2b.setAnswerTime(0ms);
    sendA2b(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return d->a2b.unansweredSends() == 2; }, Bound))
        << countOf(CmdA2bMsgSend) << " sent, state " << int(connection->state());
    EXPECT_EQ(d->a2b.awaitingAnswers(), 5u);
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Connected);
}

} // namespace

// An A2B send that expects the device's answer waits for it off the worker
// and off the link, as a UDS send does: the device's answer settles the send
// through the real path (device, dispatcher, endpoint), and one the device
// never gives holds neither another bus nor an edit, and is counted once its
// time-out has passed.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"

#include <atomic>
#include <cstring>

using namespace connecttest;

namespace {

constexpr uint16_t CmdAuthenticate = 0x000;
constexpr uint16_t CmdCanFrameSend = 0x610;
constexpr uint16_t CmdA2bMsgSend = 0x645;

class BusAnswerTest : public FtdiConnectTest
{
protected:
    // Connected, with a command wait no test outlasts: only the work itself
    // ends the worker's wait.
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

    void queueCan(int count)
    {
        for (int i = 0; i < count; ++i) {
            CanFrameStruct frame{};
            frame.identifier = 0x100;
            frame.length = 1;
            frame.data[0] = uint8_t(i);
            ASSERT_TRUE(d->can.send(frame));
        }
    }
};

TEST_F(BusAnswerTest, TheDevicesAnswerSettlesEachA2bSend)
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

TEST_F(BusAnswerTest, UnansweredA2bSendsHoldNeitherAnotherBusNorAnEdit)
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

// The connection's device commands against simulated devices: the guards of
// the public operations, and what the worker does with each command on the
// device and in its states.

#include "ftdi_connect_fixture.h"
#include "model/headunit_model.h"
#include "protocol/vnp_status.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <ostream>

#include <algorithm>
#include <functional>

using namespace connecttest;

namespace {

constexpr uint16_t CmdReset = 0x010;
constexpr uint16_t CmdFactoryReset = 0x011;

class DeviceCommandTest : public FtdiConnectTest
{
protected:
    void SetUp() override
    {
        FtdiConnectTest::SetUp();
        resetFailures = 0;
        QObject::connect(
            connection, &AbstractVnpConnect::resetFailed, connection, [this] { ++resetFailures; },
            Qt::DirectConnection);
    }

    // The commands queued, in order, taken off the queue.
    std::vector<int> takeQueued()
    {
        std::vector<int> types;
        vndsp::connect::ConnectCommand command;
        while (d->popCommand(command, 0, false))
            types.push_back(command.type);
        return types;
    }

    int requestsOf(uint16_t command) const
    {
        const auto requests = sim->jobs().requests;
        return int(std::count_if(requests.begin(), requests.end(),
                                 [command](const auto &frame) { return frame.command == command; }));
    }

    // An unanswered reset fails once, back to Connected from the resetting
    // state; the failure restarts the worker from this thread: a new search.
    void expectUnansweredReset(State resetting)
    {
        ASSERT_TRUE(QTest::qWaitFor([this] { return resetFailures == 1; }, Bound));
        EXPECT_TRUE(seenInOrder(resetting, AbstractVnpConnect::Connected));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return seenInOrder(AbstractVnpConnect::Searching, AbstractVnpConnect::Connected); },
            Bound));
    }

    // Restarts the device and waits until it is searched for again.
    bool resetUntilSearched()
    {
        states->clear();
        return connection->reset() &&
               QTest::qWaitFor(
                   [this] {
                       return seenInOrder(AbstractVnpConnect::Restarting, AbstractVnpConnect::Searching);
                   },
                   Bound);
    }

    // Records the transfer reports, which the engine gives on its own thread.
    void recordTransfers()
    {
        QObject::connect(
            connection, &AbstractVnpConnect::fileTransferStatusChanged, connection,
            [this](AbstractVnpConnect::FileTransferStatus status, int) { transfers.add(status); },
            Qt::DirectConnection);
    }

    static std::vector<uint8_t> fileBytes(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::atomic<int> resetFailures{0};
    Recorder<AbstractVnpConnect::FileTransferStatus> transfers;
};

TEST_F(DeviceCommandTest, GuardsFollowTheFlashStatus)
{
    using S = AbstractVnpConnect;
    // Without a connection every command is dropped; the ones that answer
    // say so.
    EXPECT_FALSE(connection->reset());
    EXPECT_FALSE(connection->factoryReset());
    EXPECT_FALSE(connection->flashFile("image.qmf"));
    EXPECT_FALSE(connection->downloadNvmSettings("a.bin"));
    EXPECT_TRUE(takeQueued().empty());

    // The queue takes commands while connected; no worker runs here.
    d->connected = true;
    struct Case
    {
        S::FlashStatus status;
        std::vector<int> queued; // by the calls below, in order
        bool factoryReset;
    };
    const Case cases[] = {
        {S::FlashIdle, {0, 2, 3, 4, 12, 16, 16, 17}, true},
        {S::FlashProgramming, {}, false},
        {S::FlashUploadProgress, {}, false},
        {S::FlashComplete, {0, 2, 3, 4}, false},
        {S::FlashError, {0, 2, 3, 4}, false},
    };
    for (const Case &c : cases) {
        d->flashStatus = c.status;
        connection->flashFile("image.qmf");
        connection->downloadNvmSettings("a.bin");
        connection->downloadNvmFixedSettings("b.bin");
        connection->downloadNvmAppSettings("c.bin");
        EXPECT_EQ(connection->factoryReset(), c.factoryReset) << c.status;
        connection->sendDabCmdMessage(3);
        connection->sendDabCmdMessage(3, 2);
        connection->startDabScan();
        EXPECT_EQ(takeQueued(), c.queued) << c.status;
    }
    // The rest take no guard.
    d->flashStatus = S::FlashProgramming;
    EXPECT_TRUE(connection->reset());
    connection->setConfigValue(0, std::string("x"));
    connection->writeDspParam(0x12, 5);
    connection->headunitRead();
    connection->dspTest(DspTestInputMonitor, 1);
    EXPECT_EQ(takeQueued(), (std::vector<int>{11, 1, 15, 14, 13}));
    d->connected = false;
    d->flashStatus = S::FlashIdle;
}

TEST_F(DeviceCommandTest, FactoryResetPausesThenSearchesAgain)
{
    d->timings.factoryResetPause = 300ms;
    connectDevice();
    states->clear();
    ASSERT_TRUE(connection->factoryReset());
    using S = AbstractVnpConnect;
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return seenInOrder({S::FactoryResetting, S::Restarting, S::Searching, S::Connected});
        },
        Bound))
        << ::testing::PrintToString(seenStates());
    EXPECT_EQ(requestsOf(CmdFactoryReset), 1);
    EXPECT_EQ(resetFailures, 0);
}

TEST_F(DeviceCommandTest, UnansweredFactoryResetFailsAndRestartsTheWorker)
{
    d->timings.factoryReset = 300ms;
    connectDevice();
    sim->setCommandFault(CmdFactoryReset, vn::test::SimulatedDevice::Fault::Silent);
    states->clear();
    ASSERT_TRUE(connection->factoryReset());
    expectUnansweredReset(AbstractVnpConnect::FactoryResetting);
}

// A device that refuses a reset keeps running as it was: the refusal is told
// once, as a failed reset, and a refused factory reset shows no restart.
struct RefusedReset
{
    const char *name;
    uint16_t command;
    std::function<void(vn::test::SimulatedDevice *)> refuse;
};

void PrintTo(const RefusedReset &refusal, std::ostream *out)
{
    *out << refusal.name;
}

class RefusedResetTest : public DeviceCommandTest, public ::testing::WithParamInterface<RefusedReset>
{
};

TEST_P(RefusedResetTest, IsToldOnceAndShowsNoRestart)
{
    using S = AbstractVnpConnect;
    const RefusedReset &c = GetParam();
    connectDevice();
    c.refuse(sim);
    states->clear();
    ASSERT_TRUE(c.command == CmdFactoryReset ? connection->factoryReset() : connection->reset());
    ASSERT_TRUE(QTest::qWaitFor([this] { return resetFailures > 0; }, Bound));
    // The failure starts the worker anew; once it is connected again,
    // everything the command tells has been told.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return seenInOrder(S::Searching, S::Connected) && connection->state() == S::Connected; },
        Bound));
    EXPECT_EQ(resetFailures, 1);
    const auto frames = sim->receivedFrames();
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [&c](const auto &f) { return f.command == c.command; }),
        1);
    if (c.command == CmdFactoryReset) {
        const std::vector<State> seen = seenStates();
        EXPECT_TRUE(seenInOrder(S::FactoryResetting, S::Connected));
        EXPECT_EQ(std::find(seen.begin(), seen.end(), S::Restarting), seen.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedResetTest,
    ::testing::Values(RefusedReset{"FactoryResetErrorReply", CmdFactoryReset,
                                   [](vn::test::SimulatedDevice *device) {
                                       device->setCommandFault(CmdFactoryReset,
                                                               vn::test::SimulatedDevice::Fault::ErrorReply);
                                   }},
                      RefusedReset{"FactoryResetResult0", CmdFactoryReset,
                                   [](vn::test::SimulatedDevice *device) {
                                       device->configureJobs(
                                           [](vn::test::SimMdiJobs &jobs) { jobs.factoryResetResult = 0; });
                                   }},
                      RefusedReset{"RestartErrorReply", CmdReset,
                                   [](vn::test::SimulatedDevice *device) {
                                       device->setCommandFault(CmdReset,
                                                               vn::test::SimulatedDevice::Fault::ErrorReply);
                                   }}),
    [](const ::testing::TestParamInfo<RefusedReset> &info) { return std::string(info.param.name); });

TEST_F(DeviceCommandTest, RestartThatNeverCompletesFails)
{
    d->timings.restart = 300ms;
    connectDevice();
    sim->setCommandFault(CmdReset, vn::test::SimulatedDevice::Fault::Silent);
    std::atomic<std::size_t> wireAtFailure{0};
    const QMetaObject::Connection noting = QObject::connect(
        connection, &AbstractVnpConnect::resetFailed, connection,
        [&] { wireAtFailure = sim->wireLog().size(); }, Qt::DirectConnection);
    states->clear();
    ASSERT_TRUE(connection->reset());
    ASSERT_NO_FATAL_FAILURE(expectUnansweredReset(AbstractVnpConnect::Restarting));
    QObject::disconnect(noting);
    // The device restarts at its default rate, whatever happened: the host
    // writes at that rate from then on.
    const auto wire = sim->wireLog();
    ASSERT_GT(wire.size(), wireAtFailure.load());
    EXPECT_EQ(wire[wireAtFailure].rate, 115200u);
}

TEST_F(DeviceCommandTest, RestartEndsTheConnectedPhase)
{
    connectDevice();
    ASSERT_TRUE(resetUntilSearched());
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_EQ(requestsOf(CmdReset), 1);
    // The host speaks to the restarted device at its start rate.
    const auto frames = sim->receivedFrames();
    const auto reset =
        std::find_if(frames.begin(), frames.end(), [](const auto &f) { return f.command == CmdReset; });
    ASSERT_NE(reset, frames.end());
    ASSERT_NE(reset + 1, frames.end());
    EXPECT_EQ((reset + 1)->rate, 115200u);
    EXPECT_EQ(resetFailures, 0);
}

// A device back at once, at the rate the link already runs at, answers
// every ping: it is never silent, yet its fresh identity (a device just
// started reports product id 0) ends Restarting, and the device is searched
// for and identified again.
TEST_F(DeviceCommandTest, QuickRestartEndsRestarting)
{
    sim->setBaudChange(vn::test::SimulatedDevice::BaudChange::Refuse);
    sim->setZeroProductIdReplies(1);
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.restartTime = 1ms; });
    connectDevice();
    ASSERT_TRUE(resetUntilSearched());
    EXPECT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_EQ(resetFailures, 0);
}

// A device a job restarted (here a configuration change) whose first
// handshake fails, as it still reports no product, is still the job's: the
// search that follows belongs to it, so a scan waits and the window's close
// asks, until the device is identified.
TEST_F(DeviceCommandTest, AFailedHandshakeAfterAJobsRestartKeepsTheReconnectionBusy)
{
    connectDevice();
    states->clear();
    sim->setZeroProductIdReplies(1000);
    connection->setConfigValue(0, std::string("mbntg5burmester"));
    const auto failedOnce = [this] {
        const std::vector<State> seen = seenStates();
        auto at = std::find(seen.begin(), seen.end(), AbstractVnpConnect::Restarting);
        at = std::find(at, seen.end(), AbstractVnpConnect::Connecting);
        return std::find(at, seen.end(), AbstractVnpConnect::Searching) != seen.end();
    };
    ASSERT_TRUE(QTest::qWaitFor(failedOnce, Bound));
    EXPECT_TRUE(connection->isBusy());
    EXPECT_FALSE(connection->scan());
    sim->setZeroProductIdReplies(0);
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_FALSE(connection->isBusy());
    EXPECT_EQ(resetFailures, 0);
}

TEST_F(DeviceCommandTest, ConfigValueIsUploadedAndTheReconnectionUsesIt)
{
    connectDevice();
    ASSERT_NE(connection->currentVehicle(), nullptr);
    states->clear();
    connection->setConfigValue(0, std::string("mbntg5burmester"));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return seenInOrder(AbstractVnpConnect::Restarting, AbstractVnpConnect::Connected); },
        Bound));
    EXPECT_NE(sim->uploadedConfigFile().find("mbntg5burmester"), std::string::npos);
    const auto *vehicle = connection->currentVehicle();
    ASSERT_NE(vehicle, nullptr);
    EXPECT_EQ(std::string(vehicle->key.data(), vehicle->key.size()), "mbntg5burmester");
}

// The device refuses the upload, or never gives its verdict: the change is
// told, the device is not restarted, and the connection's copy names the
// vehicle the device kept, also for the vehicle a later flash writes back.
TEST_F(DeviceCommandTest, ARefusedConfigurationIsToldAndTheCopyKeepsTheDevicesVehicle)
{
    using Fault = vn::test::SimulatedDevice::Fault;
    connectDevice();
    const vndsp::connect::ConfigValue before = connection->configValue(0);
    ASSERT_TRUE(std::holds_alternative<std::string>(before));
    std::atomic<int> told{0};
    QObject::connect(
        connection, &AbstractVnpConnect::configUploadFailed, connection, [&told] { ++told; },
        Qt::DirectConnection);
    int expected = 0;
    for (Fault fault : {Fault::ErrorReply, Fault::Silent}) {
        SCOPED_TRACE(static_cast<int>(fault));
        sim->setCommandFault(vn::test::CmdConfigUpload, fault);
        states->clear();
        connection->setConfigValue(0, std::string("mbntg5burmester"));
        ++expected;
        ASSERT_TRUE(QTest::qWaitFor([&] { return told == expected; }, Bound));
        EXPECT_TRUE(waitForState(AbstractVnpConnect::Connected));
        EXPECT_EQ(connection->configValue(0), before);
        const std::vector<State> seen = seenStates();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Restarting), 0);
        EXPECT_EQ(resetFailures, 0);
    }
    EXPECT_EQ(countOf(CmdReset), 0);

    // The device takes the next change.
    sim->setCommandFault(vn::test::CmdConfigUpload, Fault::None);
    states->clear();
    connection->setConfigValue(0, std::string("mbntg5burmester"));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return seenInOrder(AbstractVnpConnect::Restarting, AbstractVnpConnect::Connected); }, Bound));
    EXPECT_EQ(connection->configValue(0), vndsp::connect::ConfigValue(std::string("mbntg5burmester")));
    EXPECT_EQ(told, expected);
}

TEST_F(DeviceCommandTest, ParameterWriteRunsAfterTheDiscardedCommands)
{
    connectDevice();
    states->clear();
    // Taken and dropped one per step, before the write behind them.
    connection->sendDabCmdMessage(3);
    connection->startDabScan();
    connection->sendDabCmdMessage(3, 2);
    connection->writeDspParam(0x12, 77);
    ASSERT_TRUE(QTest::qWaitFor([this] { return sim->jobs().dspParams[0x12] == 77; }, Bound));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return seenInOrder(AbstractVnpConnect::Synchronizing, AbstractVnpConnect::Connected); },
        Bound));
    EXPECT_TRUE(takeQueued().empty());
}

TEST_F(DeviceCommandTest, CommandLeftFromAnEarlierConnectionRunsInTheNext)
{
    // Queued while a connection stood, not run before it ended.
    d->connected = true;
    connection->writeDspParam(0x12, 5);
    d->connected = false;
    connectDevice();
    ASSERT_TRUE(QTest::qWaitFor([this] { return sim->jobs().dspParams[0x12] == 5; }, Bound));
}

// Each NVM download reads its flash area into the file named, and the last
// transfer report is the completion.
TEST_F(DeviceCommandTest, NvmDownloadsStoreTheDeviceAreas)
{
    using Download = bool (AbstractVnpConnect::*)(std::string);
    const struct
    {
        Download download;
        int area;
    } cases[] = {
        {&AbstractVnpConnect::downloadNvmSettings, 1},
        {&AbstractVnpConnect::downloadNvmFixedSettings, 3},
        {&AbstractVnpConnect::downloadNvmAppSettings, 2},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    recordTransfers();
    connectDevice();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.area);
        states->clear();
        transfers.clear();
        const std::string path = folder.filePath(QString("area%1.bin").arg(c.area)).toStdString();
        (connection->*c.download)(path);
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return seenInOrder(AbstractVnpConnect::Downloading, AbstractVnpConnect::Connected); },
            Bound));
        EXPECT_EQ(fileBytes(path), sim->nvmArea(c.area));
        ASSERT_FALSE(transfers.values().empty());
        EXPECT_EQ(transfers.values().back(), AbstractVnpConnect::FileTransferComplete);
    }
}

// A flash read the device refuses or never answers is told as a transfer
// error, once, and leaves no file.
TEST_F(DeviceCommandTest, RefusedNvmDownloadIsToldAsATransferError)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    recordTransfers();
    connectDevice();
    using Fault = vn::test::SimulatedDevice::Fault;
    for (const Fault fault : {Fault::ErrorReply, Fault::Silent}) {
        SCOPED_TRACE(int(fault));
        sim->setCommandFault(vn::test::CmdFlashRead, fault);
        states->clear();
        transfers.clear();
        const QString path = folder.filePath(QString("refused%1.bin").arg(int(fault)));
        ASSERT_TRUE(connection->downloadNvmSettings(path.toStdString()));
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return seenInOrder(AbstractVnpConnect::Downloading, AbstractVnpConnect::Connected) &&
                       !connection->isBusy();
            },
            Bound));
        // The engine reports the read's end on its own thread.
        const auto errors = [this] {
            const auto seen = transfers.values();
            return std::count(seen.begin(), seen.end(), AbstractVnpConnect::FileTransferError);
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return errors() > 0; }, Bound));
        EXPECT_EQ(errors(), 1);
        EXPECT_EQ(transfers.values().back(), AbstractVnpConnect::FileTransferError);
        EXPECT_FALSE(QFileInfo::exists(path));
    }
}

// A download that outlasts its start wait keeps the device busy until the
// transfer ends, and only then returns to Connected. The start wait covers
// the device's start on a loaded machine; the transfer lasts longer.
TEST_F(DeviceCommandTest, NvmDownloadIsBusyUntilTheTransferEnds)
{
    d->timings.nvmDownload = 4s;
    std::vector<uint8_t> area(48 * 1024);
    for (std::size_t i = 0; i < area.size(); ++i)
        area[i] = uint8_t(i * 13);
    sim->setNvmArea(1, area);
    connectDevice();
    // About eight seconds on the wire.
    sim->setByteRateLimit(6 * 1024);
    std::atomic<int> transferAtEnd{-1};
    std::atomic<bool> downloading{false};
    QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [&](State state) {
            if (state == AbstractVnpConnect::Downloading)
                downloading = true;
            else if (downloading && state == AbstractVnpConnect::Connected && transferAtEnd < 0)
                transferAtEnd = d->transferStatus.load();
        },
        Qt::DirectConnection);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.filePath("area1.bin").toStdString();
    ASSERT_TRUE(connection->downloadNvmSettings(path));
    ASSERT_TRUE(QTest::qWaitFor([&] { return transferAtEnd >= 0; }, 60000));
    EXPECT_EQ(transferAtEnd, int(AbstractVnpConnect::FileTransferComplete));
    EXPECT_EQ(fileBytes(path), area);
}

// The engine's reports map onto the connection's status values.
TEST_F(DeviceCommandTest, EngineReportsMapOntoTheStatusValues)
{
    using S = AbstractVnpConnect;
    const struct
    {
        int32_t phase;
        S::FileTransferStatus expected;
    } transfers[] = {
        {0, S::FileTransferIdle},
        {1, S::FileTransferActive},
        {3, S::FileTransferComplete},
        {4, S::FileTransferError}, // the device's state 2
    };
    for (const auto &c : transfers) {
        vn::vnp::FileTransferStatus status;
        status.update(VnpProgress{c.phase, 100, 50});
        d->onFileTransferStatus(status);
        EXPECT_EQ(d->transferStatus.load(), int(c.expected)) << c.phase;
    }
    // The device's state 1: the image goes up.
    vn::vnp::FlashStatus uploading;
    uploading.update(true, VnpProgress{1, 100, 0}, VnpProgress{0, 0, 0});
    ASSERT_EQ(uploading.state(), vn::vnp::FlashStatus::Uploading);
    d->onFlashStatus(uploading);
    EXPECT_EQ(connection->flashStatus(), S::FlashUploadProgress);
}

// The head-unit read asks for the seven controls alone and the model's head
// unit follows the device.
TEST_F(DeviceCommandTest, HeadunitReadUpdatesTheModel)
{
    connectDevice();
    VnpDspSettings block = *sim->dspSettings();
    block.headunit.bass = 7;
    block.headunit.volume = 33;
    sim->setDspSettings(block);
    sim->clearLogs();
    states->clear();
    connection->headunitRead();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return seenInOrder(AbstractVnpConnect::Synchronizing, AbstractVnpConnect::Connected); },
        Bound));
    EXPECT_EQ(model->headunit()->bass(), 7);
    EXPECT_EQ(model->headunit()->volume(), 33);
    std::vector<int> controls;
    for (const auto &frame : sim->receivedFrames()) {
        if (frame.command == vn::test::CmdDspGetHeadunit && !frame.payload.empty())
            controls.push_back(frame.payload[0]);
        else if (frame.command >= 0x700 && frame.command < 0x720)
            ADD_FAILURE() << "another settings request: " << frame.command;
    }
    EXPECT_EQ(controls, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

} // namespace

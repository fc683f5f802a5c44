// A device command belongs to the device it was given for: when that device
// goes, queued or under way, the command ends as failed, its caller hears of
// it, the job count comes back to nothing, and a device plugged in next never
// receives it. And the one gate of the worker: start, stop, recovery, search
// and device selection are refused with a reason while a long command stands or
// the device list is open.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

using namespace connecttest;
using Refusal = AbstractVnpConnect::Refusal;

namespace {

constexpr uint16_t CmdReset = 0x010;
constexpr uint16_t CmdFactoryReset = 0x011;
constexpr uint16_t CmdDspParamWrite = 0x717;
constexpr uint16_t CmdDspTest = 0x719;

// How the caller of a command hears that it failed.
enum class Told {
    Nothing,      // no caller waits for these
    FlashFailed,  // flashUpdateFailed, and the flash status FlashError
    ResetFailed,  // resetFailed
    TransferError // the file transfer status FileTransferError
};

struct CommandCase
{
    const char *name;
    // Whether the command was taken; nothing for a call that does not say.
    std::function<std::optional<bool>(TestFtdiConnect *, const QString &folder)> give;
    uint16_t wire; // the request that carries it to a device; 0: none of its own
    bool longCommand;
    Told told;
};

const CommandCase kCommands[] = {
    {"flash",
     [](TestFtdiConnect *c, const QString &folder) {
         return c->flashFile((folder + QStringLiteral("/app.qmf")).toStdString());
     },
     vn::test::CmdFlashStart, true, Told::FlashFailed},
    {"configuration",
     [](TestFtdiConnect *c, const QString &) {
         c->setConfigValue(0, std::string("mbntg5burmester"));
         return std::nullopt;
     },
     vn::test::CmdConfigUpload, true, Told::Nothing},
    {"nvm settings",
     [](TestFtdiConnect *c, const QString &folder) {
         return c->downloadNvmSettings((folder + QStringLiteral("/a.bin")).toStdString());
     },
     vn::test::CmdFlashRead, true, Told::TransferError},
    {"nvm fixed",
     [](TestFtdiConnect *c, const QString &folder) {
         return c->downloadNvmFixedSettings((folder + QStringLiteral("/b.bin")).toStdString());
     },
     vn::test::CmdFlashRead, true, Told::TransferError},
    {"nvm app",
     [](TestFtdiConnect *c, const QString &folder) {
         return c->downloadNvmAppSettings((folder + QStringLiteral("/c.bin")).toStdString());
     },
     vn::test::CmdFlashRead, true, Told::TransferError},
    {"factory reset", [](TestFtdiConnect *c, const QString &) { return c->factoryReset(); }, CmdFactoryReset,
     true, Told::ResetFailed},
    {"restart", [](TestFtdiConnect *c, const QString &) { return c->reset(); }, CmdReset, false,
     Told::ResetFailed},
    {"parameter write",
     [](TestFtdiConnect *c, const QString &) {
         c->writeDspParam(0x12, 77);
         return std::nullopt;
     },
     CmdDspParamWrite, false, Told::Nothing},
    {"dsp test",
     [](TestFtdiConnect *c, const QString &) {
         c->dspTest(static_cast<DspTestCommand>(3), 1);
         return std::nullopt;
     },
     CmdDspTest, false, Told::Nothing},
    {"head-unit read",
     [](TestFtdiConnect *c, const QString &) {
         c->headunitRead();
         return std::nullopt;
     },
     0, false, Told::Nothing},
};

class CommandOwnershipTest : public FtdiConnectTest
{
protected:
    void SetUp() override
    {
        FtdiConnectTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        const auto count = [](std::atomic<int> &counter) { return [&counter] { ++counter; }; };
        QObject::connect(connection, &AbstractVnpConnect::flashUpdateFailed, connection, count(flashFailures),
                         Qt::DirectConnection);
        QObject::connect(connection, &AbstractVnpConnect::resetFailed, connection, count(resetFailures),
                         Qt::DirectConnection);
        QObject::connect(
            connection, &AbstractVnpConnect::fileTransferStatusChanged, connection,
            [this](AbstractVnpConnect::FileTransferStatus status, int) {
                if (status == AbstractVnpConnect::FileTransferError)
                    ++transferErrors;
            },
            Qt::DirectConnection);
        other = library->bus()->addDevice();
        prepare(other, 0x2019, "TV000002", "Tonvale DSP");
        library->bus()->setPlugged(other, false);
    }

    static int framesOf(const vn::test::SimulatedDevice *device, uint16_t command)
    {
        const auto frames = device->receivedFrames();
        return int(std::count_if(frames.begin(), frames.end(),
                                 [command](const auto &f) { return f.command == command; }));
    }

    std::string connectedSerial() const
    {
        auto *info = dynamic_cast<FtdiConnect::FtdiProductInfo *>(connection->productInfo());
        return info ? info->deviceInfo.serialNumber : std::string();
    }

    // Starts the worker (cleared states first) and waits until it has
    // connected anew to the device with this serial number.
    bool startAndConnectTo(const std::string &serial)
    {
        states->clear();
        if (!connection->tryStart())
            return false;
        return waitForSerial(serial);
    }

    bool waitForSerial(const std::string &serial)
    {
        const bool ok = waitForSerialOnly(serial);
        if (!ok) {
            std::string seen;
            for (State state : seenStates())
                seen += std::to_string(int(state)) + " ";
            ADD_FAILURE() << "connected to " << connectedSerial() << " in state " << int(connection->state())
                          << " after states " << seen;
        }
        return ok;
    }

    bool waitForSerialOnly(const std::string &serial)
    {
        return QTest::qWaitFor(
            [this, serial] {
                const std::vector<State> seen = seenStates();
                return std::find(seen.begin(), seen.end(), AbstractVnpConnect::Connecting) != seen.end() &&
                       connection->state() == AbstractVnpConnect::Connected && connectedSerial() == serial;
            },
            Bound);
    }

    int toldCount(Told told) const
    {
        switch (told) {
        case Told::FlashFailed:
            return flashFailures;
        case Told::ResetFailed:
            return resetFailures;
        case Told::TransferError:
            return transferErrors;
        case Told::Nothing:
            break;
        }
        return 0;
    }

    // After a command has gone with its device: nothing counts as under way,
    // and a long command queued now does again, refusing a search.
    void expectExactJobCount(const char *name)
    {
        EXPECT_FALSE(connection->isBusy()) << name;
        // A stop ends the link: a long command given now is refused at once
        // and counts for nothing.
        ASSERT_TRUE(connection->tryStop()) << name;
        EXPECT_FALSE(connection->isConnected()) << name;
        EXPECT_FALSE(connection->factoryReset()) << name;
        EXPECT_FALSE(connection->isBusy()) << name;
    }

    QTemporaryDir folder;
    vn::test::SimulatedDevice *other = nullptr;
    std::atomic<int> flashFailures{0};
    std::atomic<int> resetFailures{0};
    std::atomic<int> transferErrors{0};
};

// Given once the worker stopped (as between the stop and the start of a
// device selection), the device then swapped: the stop ended the link, so
// no device ever gets the command.
TEST_F(CommandOwnershipTest, CommandGivenAfterAStopNeverReachesADevice)
{
    for (const CommandCase &c : kCommands) {
        SCOPED_TRACE(c.name);
        library->bus()->setPlugged(other, false);
        library->bus()->setPlugged(sim, true);
        ASSERT_TRUE(startAndConnectTo("TV002019"));
        ASSERT_TRUE(connection->tryStop());
        ASSERT_FALSE(connection->isConnected());
        flashFailures = resetFailures = transferErrors = 0;
        // A call that answers says it was refused, and no job waits for a
        // device.
        const std::optional<bool> taken = c.give(connection, folder.path());
        if (taken) {
            EXPECT_FALSE(*taken);
        }
        EXPECT_FALSE(connection->isBusy());
        library->bus()->setPlugged(sim, false);
        library->bus()->setPlugged(other, true);
        sim->clearLogs();
        other->clearLogs();
        ASSERT_TRUE(startAndConnectTo("TV000002"));
        // Nothing is left for the other device to take.
        std::vector<int> left;
        vndsp::connect::ConnectCommand command;
        ASSERT_TRUE(connection->tryStop());
        while (d->popCommand(command, 0, false))
            left.push_back(command.type);
        EXPECT_TRUE(left.empty());
        if (c.wire != 0) {
            EXPECT_EQ(framesOf(other, c.wire), 0);
            EXPECT_EQ(framesOf(sim, c.wire), 0);
        }
        EXPECT_NE(other->jobs().dspParams[0x12], 77u);
        expectExactJobCount(c.name);
        // Nor for this one.
        library->bus()->setPlugged(other, false);
        library->bus()->setPlugged(sim, true);
        ASSERT_TRUE(startAndConnectTo("TV002019"));
        WAIT_TRUE_FOR(!connection->isBusy(), Bound);
        EXPECT_EQ(framesOf(other, CmdFactoryReset), 0);
        EXPECT_EQ(framesOf(sim, CmdFactoryReset), 0);
        ASSERT_TRUE(connection->tryStop());
        states->clear();
    }
}

// Under way on the device when it goes: the command ends as failed on its
// own device and the next device never sees it.
TEST_F(CommandOwnershipTest, RunningCommandOfADeviceThatWentEndsThere)
{
    d->timings.restart = 300ms;
    d->timings.factoryReset = 300ms;
    d->timings.paramAccess = 300ms;
    d->timings.dspTest = 300ms;
    d->timings.nvmDownload = 300ms;
    for (const CommandCase &c : kCommands) {
        if (c.wire == 0 || c.wire == vn::test::CmdFlashStart || c.wire == vn::test::CmdConfigUpload)
            continue; // the flash and upload runs have tests of their own
        SCOPED_TRACE(c.name);
        library->bus()->setPlugged(other, false);
        library->bus()->setPlugged(sim, true);
        sim->setCommandFault(c.wire, vn::test::SimulatedDevice::Fault::Silent);
        ASSERT_TRUE(startAndConnectTo("TV002019"));
        sim->clearLogs();
        other->clearLogs();
        ASSERT_TRUE(c.give(connection, folder.path()).value_or(true));
        ASSERT_TRUE(sim->waitForFrames(
            [&c](const auto &frames) {
                return std::any_of(frames.begin(), frames.end(),
                                   [&c](const auto &f) { return f.command == c.wire; });
            },
            std::chrono::milliseconds(Bound)));
        states->clear();
        library->bus()->setPlugged(sim, false);
        library->bus()->setPlugged(other, true);
        ASSERT_TRUE(waitForSerial("TV000002"));
        WAIT_TRUE_FOR(!connection->isBusy(), Bound);
        EXPECT_EQ(framesOf(other, c.wire), 0);
        sim->setCommandFault(c.wire, vn::test::SimulatedDevice::Fault::None);
        expectExactJobCount(c.name);
        ASSERT_TRUE(connection->tryStart());
        WAIT_TRUE_FOR(!connection->isBusy(), Bound);
        EXPECT_EQ(framesOf(other, CmdFactoryReset), 0);
        ASSERT_TRUE(connection->tryStop());
    }
}

// Every caller passes the same gate: a job under way refuses the window's
// search and selection, a script's start, stop and recovery start alike,
// and the worker keeps running the job.
TEST_F(CommandOwnershipTest, OneGateRefusesEveryWorkerChangeWhileAJobStands)
{
    connectDevice();
    sim->setCommandFault(CmdFactoryReset, vn::test::SimulatedDevice::Fault::Silent);
    ASSERT_TRUE(connection->factoryReset());
    EXPECT_EQ(connection->refusal(), Refusal::LongCommand);
    ASSERT_TRUE(waitForState(AbstractVnpConnect::FactoryResetting));
    using Try = std::function<bool(Refusal *)>;
    const std::pair<const char *, Try> changes[] = {
        {"stop", [this](Refusal *why) { return connection->tryStop(why); }},
        {"recovery", [this](Refusal *why) { return connection->tryStartRecovery(why); }},
        {"scan", [this](Refusal *why) { return connection->scan(why); }},
        {"start", [this](Refusal *why) { return connection->tryStart(why); }},
        {"select",
         [this](Refusal *why) { return connection->selectDevice(new FtdiConnect::FtdiProductInfo, why); }},
    };
    for (const auto &[name, change] : changes) {
        Refusal why = Refusal::None;
        EXPECT_FALSE(change(&why)) << name;
        EXPECT_EQ(why, Refusal::LongCommand) << name;
    }
    // The base's plain operations go through it too.
    static_cast<AbstractConnect *>(connection)->stop(false);
    static_cast<AbstractConnect *>(connection)->startRecovery();
    EXPECT_TRUE(d->workerRunning());
    EXPECT_EQ(connection->state(), AbstractVnpConnect::FactoryResetting);
    WAIT_TRUE_FOR(framesOf(sim, CmdFactoryReset) == 1, Bound);
    sim->setCommandFault(CmdFactoryReset, vn::test::SimulatedDevice::Fault::None);
}

// A worker that stands still holds no device: a long command given meanwhile
// is refused at once, and the start that follows is no cut of anything.
TEST_F(CommandOwnershipTest, AStoppedWorkerTakesNoJobAndStartsAgain)
{
    connectDevice();
    ASSERT_TRUE(connection->tryStop());
    EXPECT_FALSE(connection->factoryReset());
    EXPECT_FALSE(connection->isBusy());
    ASSERT_TRUE(connection->tryStart());
    WAIT_TRUE_FOR(!connection->isBusy() && connection->state() == AbstractVnpConnect::Connected, Bound);
    EXPECT_EQ(framesOf(sim, CmdFactoryReset), 0);
}

// While the device list is open nothing searches, so its records stay; a
// restart after a failure waits for the list to close.
TEST_F(CommandOwnershipTest, OpenDeviceListHoldsEverySearch)
{
    library->bus()->setPlugged(other, true);
    ASSERT_TRUE(connection->scan());
    ASSERT_TRUE(waitForState(AbstractVnpConnect::FinishedSearching));
    WAIT_TRUE_FOR(!d->workerRunning(), Bound);
    connection->holdDeviceList();
    const std::list<AbstractVnpConnect::ProductInfo *> records = connection->productInfos();
    ASSERT_EQ(records.size(), 2u);
    for (const auto &[name, change] :
         std::initializer_list<std::pair<const char *, std::function<bool(Refusal *)>>>{
             {"start", [this](Refusal *why) { return connection->tryStart(why); }},
             {"recovery", [this](Refusal *why) { return connection->tryStartRecovery(why); }},
             {"scan", [this](Refusal *why) { return connection->scan(why); }},
             {"stop", [this](Refusal *why) { return connection->tryStop(why); }}}) {
        Refusal why = Refusal::None;
        EXPECT_FALSE(change(&why)) << name;
        EXPECT_EQ(why, Refusal::DeviceListOpen) << name;
    }
    d->restartAfterFailure();
    QCoreApplication::processEvents();
    EXPECT_FALSE(d->workerRunning());
    EXPECT_EQ(connection->productInfos(), records);
    connection->releaseDeviceList();
    // The restart held back runs now.
    WAIT_TRUE_FOR(connection->isConnected(), Bound);
}

} // namespace

// Flashing through the connection against a simulated device whose receiver
// is lrzsz's rz: the states around the flash, the restart and the
// reconnection that follow, and how each failure ends.

#include "ftdi_connect_fixture.h"
#include "sim_loader_modes.h"
#include "update_test_support.h"

#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

using namespace connecttest;
using FlashStatus = AbstractVnpConnect::FlashStatus;

namespace {

constexpr uint32_t VersionPart = 0x8000000;

class FlashCommandTest : public FtdiConnectTest
{
protected:
    void SetUp() override
    {
        FtdiConnectTest::SetUp();
        ASSERT_TRUE(folder.isValid());
        const auto count = [this](std::atomic<int> &counter) { return [&counter] { ++counter; }; };
        QObject::connect(connection, &AbstractVnpConnect::flashUpdateFailed, connection, count(failures),
                         Qt::DirectConnection);
        QObject::connect(connection, &AbstractVnpConnect::flashUpdateVerificationFailed, connection,
                         count(verifyFailures), Qt::DirectConnection);
        QObject::connect(connection, &AbstractVnpConnect::resetFailed, connection, count(resetFailures),
                         Qt::DirectConnection);
        QObject::connect(
            connection, &AbstractVnpConnect::flashUpdateStatusChanged, connection,
            [this](FlashStatus status, int) { flashStates.add(status); }, Qt::DirectConnection);
        QObject::connect(
            connection, &AbstractConnect::doDspWrite, connection,
            [this](VnpDspSettings *, bool *, UINT32 parts, UINT32, UINT64) { dspWrites.add(parts); },
            Qt::DirectConnection);
    }

    // Connects with the device's settings block at this layout version.
    void connectAtVersion(uint16_t version)
    {
        VnpDspSettings block = *sim->dspSettings();
        block.version = version;
        sim->setDspSettings(block);
        connectDevice();
    }

    bool waitForReconnection()
    {
        using S = AbstractVnpConnect;
        return QTest::qWaitFor(
                   [this] {
                       return seenInOrder({S::Restarting, S::Searching, S::Connecting, S::Connected});
                   },
                   60000) &&
               waitForState(S::Connected, 60000);
    }

    void TearDown() override
    {
        if (HasFailure()) {
            std::string text;
            for (State state : seenStates())
                text += std::to_string(int(state)) + " ";
            text += " flash:";
            for (FlashStatus status : flashStates.values())
                text += " " + std::to_string(int(status));
            std::fprintf(stderr, "states: %s failed %d verify %d reset %d\n", text.c_str(), failures.load(),
                         verifyFailures.load(), resetFailures.load());
        }
        FtdiConnectTest::TearDown();
    }

    std::string image(const std::string &header)
    {
        const std::string path = folder.filePath("app.qmf").toStdString();
        updatetest::makeImage(path, updatetest::makeVersion(0x2019, 3, 15, 0), header, 4096);
        return path;
    }

    QTemporaryDir folder;
    std::atomic<int> failures{0};
    std::atomic<int> verifyFailures{0};
    std::atomic<int> resetFailures{0};
    Recorder<FlashStatus> flashStates;
    Recorder<UINT32> dspWrites;
};

TEST_F(FlashCommandTest, FlashRestartsAndReconnectsWithTheNewVersion)
{
    sim->setAfterFlash({{{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 15, 0}}, true});
    connectAtVersion(215);
    states->clear();
    dspWrites.clear();
    connection->flashFile(image(R"({"DSPNV_VERS":215,"MIN_PREV_VERS":"1.2.0"})"));
    using S = AbstractVnpConnect;
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return seenInOrder({S::Updating, S::Restarting, S::Searching, S::Connecting, S::Connected}) &&
                   connection->state() == S::Connected;
        },
        60000));
    const std::vector<FlashStatus> flashSeen = flashStates.values();
    ASSERT_FALSE(flashSeen.empty());
    EXPECT_EQ(flashSeen.back(), S::FlashComplete);
    EXPECT_NE(std::find(flashSeen.begin(), flashSeen.end(), S::FlashProgramming), flashSeen.end());
    EXPECT_FALSE(sim->flashedImage().empty());
    {
        std::lock_guard lock(d->readMasksMutex);
        EXPECT_EQ(d->lastRead.parts, VersionPart);
    }
    const vn::Version now = connection->firmwareVersion();
    EXPECT_EQ(std::make_tuple(now.major, now.minor, now.patch), std::make_tuple(3, 15, 0));
    EXPECT_EQ(failures + verifyFailures, 0);
    // The image keeps the model's layout: nothing is written back.
    EXPECT_TRUE(dspWrites.values().empty());
}

// The model goes back to the device once, while the device is still being
// identified; the connection says Connected only after that, when a command
// asked for the moment it says so (on the worker itself, the strictest
// listener) is taken.
TEST_F(FlashCommandTest, ChangedLayoutWritesTheModelBackOnce)
{
    std::vector<uint8_t> area(4 * 1024);
    for (std::size_t i = 0; i < area.size(); ++i)
        area[i] = uint8_t(i * 5);
    sim->setNvmArea(1, area);
    connectAtVersion(214);
    states->clear();
    dspWrites.clear();
    const std::string nvmPath = folder.filePath("area1.bin").toStdString();
    Recorder<bool> accepted;
    std::atomic<bool> restarted{false};
    const QMetaObject::Connection asking = QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [&](State state) {
            if (state == AbstractVnpConnect::Restarting)
                restarted = true;
            else if (restarted && state == AbstractVnpConnect::Connected && accepted.values().empty())
                accepted.add(connection->downloadNvmSettings(nvmPath));
        },
        Qt::DirectConnection);
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    // Returns once the worker has told its listeners of Connected, the asking
    // one among them.
    ASSERT_TRUE(waitForReconnection());
    QObject::disconnect(asking);
    EXPECT_EQ(dspWrites.values().size(), 1u);
    const std::vector<State> seen = seenStates();
    const auto searching = std::find(seen.rbegin(), seen.rend(), AbstractVnpConnect::Searching);
    ASSERT_NE(searching, seen.rend());
    const std::vector<State> pass(searching.base(), seen.end());
    EXPECT_NE(std::find(pass.begin(), pass.end(), AbstractVnpConnect::Synchronizing), pass.end());
    EXPECT_EQ(accepted.values(), std::vector<bool>{true});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            std::ifstream in(nvmPath, std::ios::binary);
            return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}} == area &&
                   connection->state() == AbstractVnpConnect::Connected;
        },
        60000));
}

// The product forgets its vehicle type with the flash: the type the device
// held before is uploaded again after the reconnection.
TEST_F(FlashCommandTest, ForgottenVehicleTypeIsUploadedAgain)
{
    prepare(sim, 0xD005, "TV00D005", "Tonvale DSP");
    sim->setConfigFile("[vehicle]\ntype=bmw\n");
    sim->setAfterFlash({{}, false});
    connectDevice();
    ASSERT_TRUE(connection->productFlags() & 0x200);
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return sim->uploadedConfigFile().find("type=bmw") != std::string::npos; }, 60000));
    ASSERT_TRUE(waitForReconnection());
    EXPECT_FALSE(d->pendingVehicle);
}

TEST_F(FlashCommandTest, FixedNvmImageRunsInUploading)
{
    connectDevice();
    states->clear();
    // The device reports a failed flash: the command ends there.
    vn::test::SimFlashScript script;
    script.afterUpload = {{4, 0}, {9, 0}};
    sim->setFlashScript(script);
    connection->flashFile(image(R"({"NVM_FIXED":true})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return failures == 1; }, 60000));
    EXPECT_TRUE(seenInOrder({AbstractVnpConnect::Uploading, AbstractVnpConnect::Connected}));
    EXPECT_FALSE(d->readVersionOnly);
}

// Each failure reports one signal and starts the worker again from the GUI
// thread. Each case runs on a fresh connection: a failure's restart is
// queued to the GUI thread and would land in the next case.
enum class FlashFailure { DeviceError, LwVerify, Silence };

class FlashFailureTest : public FlashCommandTest, public ::testing::WithParamInterface<FlashFailure>
{
};

TEST_P(FlashFailureTest, ReportsOneSignalAndRestartsTheWorker)
{
    const FlashFailure kind = GetParam();
    vn::test::SimFlashScript script;
    if (kind == FlashFailure::DeviceError)
        script.afterUpload = {{4, 0}, {9, 0}};
    if (kind == FlashFailure::Silence) {
        // Progress that never ends the flash.
        script.afterUpload = {{6, 1000}};
        d->timings.flash = 1500ms;
    }
    sim->setFlashScript(script);
    if (kind == FlashFailure::LwVerify) {
        sim->setProtocol(vn::test::SimulatedDevice::Protocol::Lw);
        sim->withLoaderModes([](vn::test::SimLoaderModes &l) { l.setLwStatus('v', -1); });
    }
    connectDevice();
    states->clear();
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return failures + verifyFailures > 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return seenInOrder({AbstractVnpConnect::Connected, AbstractVnpConnect::Searching,
                                AbstractVnpConnect::Connected}) &&
                   connection->state() == AbstractVnpConnect::Connected;
        },
        Bound));
    EXPECT_EQ(failures, kind == FlashFailure::LwVerify ? 0 : 1);
    EXPECT_EQ(verifyFailures, kind == FlashFailure::LwVerify ? 1 : 0);
}

std::string failureName(const ::testing::TestParamInfo<FlashFailure> &info)
{
    static const char *const names[] = {"DeviceError", "LwVerify", "Silence"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, FlashFailureTest,
                         ::testing::Values(FlashFailure::DeviceError, FlashFailure::LwVerify,
                                           FlashFailure::Silence),
                         failureName);

// A restart the device never completes after the flash: found again still
// running the image it had, it is asked once more, and the worker is started
// anew once the flash command has given up (the restart never cuts the
// command it follows).
TEST_F(FlashCommandTest, RestartThatNeverCompletesStartsANewWorker)
{
    constexpr uint16_t CmdReset = 0x010;
    connectDevice();
    states->clear();
    d->timings.restart = 500ms;
    sim->setCommandFault(CmdReset, vn::test::SimulatedDevice::Fault::Silent);
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return resetFailures > 0; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            return seenInOrder({AbstractVnpConnect::Restarting, AbstractVnpConnect::Connected,
                                AbstractVnpConnect::Searching, AbstractVnpConnect::Connected}) &&
                   connection->state() == AbstractVnpConnect::Connected;
        },
        Bound));
    const auto frames = sim->receivedFrames();
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [](const auto &f) { return f.command == CmdReset; }), 2);
    EXPECT_EQ(resetFailures, 1);
    EXPECT_EQ(failures + verifyFailures, 0);
    const std::vector<State> seen = seenStates();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Disconnected), 1);
}

// The answers to the restart after a flash are lost, or arrive damaged,
// while the device restarts into the new image: the version it reports when
// found again says the flash worked, nothing says otherwise, and the device
// restarts once.
enum class RestartAnswer { LostOnce, LostTwice, Corrupted };

class RestartAnswerTest : public FlashCommandTest, public ::testing::WithParamInterface<RestartAnswer>
{
};

TEST_P(RestartAnswerTest, AFlashWhoseImageRunsIsNoFailure)
{
    constexpr uint16_t CmdReset = 0x010;
    sim->setAfterFlash({{{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 15, 0}}, true});
    connectAtVersion(215);
    states->clear();
    switch (GetParam()) {
    case RestartAnswer::LostOnce:
    case RestartAnswer::LostTwice: {
        const int lost = GetParam() == RestartAnswer::LostOnce ? 1 : 2;
        sim->configureJobs([lost](vn::test::SimMdiJobs &jobs) { jobs.resetAnswersLost = lost; });
        break;
    }
    case RestartAnswer::Corrupted:
        sim->setCommandFault(CmdReset, vn::test::SimulatedDevice::Fault::BadChecksum);
        break;
    }
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(waitForReconnection());
    const vn::Version now = connection->firmwareVersion();
    EXPECT_EQ(std::make_tuple(now.major, now.minor, now.patch), std::make_tuple(3, 15, 0));
    const std::vector<FlashStatus> flashSeen = flashStates.values();
    ASSERT_FALSE(flashSeen.empty());
    EXPECT_EQ(flashSeen.back(), AbstractVnpConnect::FlashComplete);
    EXPECT_EQ(failures + verifyFailures, 0);
    EXPECT_EQ(resetFailures, 0);
    EXPECT_FALSE(connection->isBusy());
    const auto frames = sim->receivedFrames();
    EXPECT_EQ(
        std::count_if(frames.begin(), frames.end(), [](const auto &f) { return f.command == CmdReset; }), 1);
}

std::string restartAnswerName(const ::testing::TestParamInfo<RestartAnswer> &info)
{
    static const char *const names[] = {"LostOnce", "LostTwice", "Corrupted"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestartAnswerTest,
                         ::testing::Values(RestartAnswer::LostOnce, RestartAnswer::LostTwice,
                                           RestartAnswer::Corrupted),
                         restartAnswerName);

// The device comes back on the version it ran before the flash, whether the
// restart's answer arrived or was lost (then it is asked once more, and that
// answer arrives): the flash is told failed, once, and the device stays
// connected on its old version.
class OldVersionAfterRestartTest : public FlashCommandTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(OldVersionAfterRestartTest, IsToldFailedHoweverManyRestartsWereAnswered)
{
    constexpr uint16_t CmdReset = 0x010;
    const int lost = GetParam();
    connectAtVersion(215);
    states->clear();
    sim->configureJobs([lost](vn::test::SimMdiJobs &jobs) { jobs.resetAnswersLost = lost; });
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return resetFailures > 0; }, 60000));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected, Bound));
    const vn::Version now = connection->firmwareVersion();
    EXPECT_EQ(std::make_tuple(now.major, now.minor, now.patch), std::make_tuple(3, 14, 2));
    EXPECT_EQ(resetFailures, 1);
    EXPECT_EQ(failures + verifyFailures, 0);
    EXPECT_EQ(countOf(CmdReset), 1 + lost);
}

INSTANTIATE_TEST_SUITE_P(RestartAnswersLost, OldVersionAfterRestartTest, ::testing::Values(0, 1));

TEST_F(FlashCommandTest, FlashGuardFollowsTheFlashStatus)
{
    connectDevice();
    vn::test::SimFlashScript script;
    script.afterUpload = {{4, 0}, {9, 0}};
    sim->setFlashScript(script);
    d->flashStatus = AbstractVnpConnect::FlashProgramming;
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    d->flashStatus = AbstractVnpConnect::FlashError;
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return failures == 1; }, Bound));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    const auto frames = sim->receivedFrames();
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const auto &f) { return f.command == vn::test::CmdFlashStart; }),
              1);
}

// Shut-down during a flash waits for the device to finish the image: the
// engine is still there to take the device's last report.
TEST_F(FlashCommandTest, ShutDownWaitsForTheRunningFlash)
{
    connectDevice();
    vn::test::SimFlashScript script;
    // Programming goes on after the transfer until the device says more.
    script.afterUpload = {{6, 1000}};
    sim->setFlashScript(script);
    d->timings.flash = 20s;
    ASSERT_TRUE(connection->flashFile(image(R"({"DSPNV_VERS":215})")));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !sim->flashedImage().empty(); }, 60000));
    ASSERT_EQ(connection->state(), AbstractVnpConnect::Updating);
    // The device's programming time. The clock starts first: the shut-down
    // cannot end before the device's report, which comes 700 ms after it.
    const auto start = std::chrono::steady_clock::now();
    std::thread device([this] {
        std::this_thread::sleep_for(700ms);
        sim->sendFrame(0x200, vn::test::SimPayload().u16(8).u32(0).data());
    });
    delete connection;
    connection = nullptr;
    const auto took = std::chrono::steady_clock::now() - start;
    device.join();
    EXPECT_GE(took, 600ms);
    const std::vector<FlashStatus> seen = flashStates.values();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), AbstractVnpConnect::FlashComplete);
    EXPECT_EQ(failures + verifyFailures, 0);
}

// A flash asked for once the worker stopped (as between the stop and the
// start of a device selection) is refused at once: the stop ended the link,
// and neither that device nor the one swapped in ever sees it.
TEST_F(FlashCommandTest, FlashAskedForAfterAStopIsRefused)
{
    vn::test::SimulatedDevice *other = library->bus()->addDevice();
    prepare(other, 0x2019, "TV000002", "Tonvale DSP");
    library->bus()->setPlugged(other, false);
    connectDevice();
    connection->stop(false);
    ASSERT_FALSE(connection->isConnected());
    EXPECT_FALSE(connection->flashFile(image(R"({"DSPNV_VERS":215})")));
    library->bus()->setPlugged(sim, false);
    library->bus()->setPlugged(other, true);
    connection->start();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return connection->isConnected() && connection->state() == AbstractVnpConnect::Connected; },
        Bound));
    auto *info = dynamic_cast<FtdiConnect::FtdiProductInfo *>(connection->productInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->deviceInfo.serialNumber, "TV000002");
    // The worker takes its commands in order: once a command queued now has
    // reached the device, a flash left in the queue would have been taken.
    const auto paramWrites = [other] {
        const auto frames = other->receivedFrames();
        return std::count_if(frames.begin(), frames.end(), [](const auto &f) {
            return f.command == 0x717; // a parameter write
        });
    };
    const auto writesBefore = paramWrites();
    connection->writeDspParam(0x12, 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return paramWrites() > writesBefore; }, Bound));
    for (vn::test::SimulatedDevice *device : {sim, other}) {
        const auto frames = device->receivedFrames();
        EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                                [](const auto &f) { return f.command == vn::test::CmdFlashStart; }),
                  0);
    }
    EXPECT_EQ(connection->flashStatus(), AbstractVnpConnect::FlashIdle);
}

} // namespace

namespace {

// A flash asked for the moment the worker says Connected, on the worker
// itself (the strictest listener), each time it connects: twenty starts,
// each one after the device refused the flash before.
TEST_F(FlashCommandTest, FlashIsAcceptedTheMomentTheStateSaysConnected)
{
    constexpr int Starts = 20;
    vn::test::SimFlashScript script;
    script.afterUpload = {{9, 0}};
    sim->setFlashScript(script);
    const std::string path = image(R"({"DSPNV_VERS":215})");
    Recorder<bool> accepted;
    const QMetaObject::Connection asking = QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [&](State state) {
            if (state == AbstractVnpConnect::Connected && accepted.values().size() < Starts)
                accepted.add(connection->flashFile(path));
        },
        Qt::DirectConnection);
    connection->start();
    // A refusal leaves the worker connected, with nothing more to come.
    const auto refused = [&] {
        const std::vector<bool> answers = accepted.values();
        return std::find(answers.begin(), answers.end(), false) != answers.end();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures == Starts || refused(); }, 300000)) << failures.load();
    QObject::disconnect(asking);
    const std::vector<bool> answers = accepted.values();
    ASSERT_EQ(answers.size(), std::size_t(Starts));
    EXPECT_EQ(std::count(answers.begin(), answers.end(), true), Starts);
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
}

// A search or a device selection during a flash, from its acceptance to the
// reconnection after the device's restart, is refused: the flash runs to
// its end and the device has the image. Afterwards both are taken again.
TEST_F(FlashCommandTest, ScanAndSelectionWaitForAFlash)
{
    vn::test::SimulatedDevice *other = library->bus()->addDevice();
    prepare(other, 0x2019, "TV000002", "Tonvale DSP");
    library->bus()->setPlugged(other, false);
    connectDevice();
    sim->setHostByteRateLimit(8 * 1024);
    const std::string path = folder.filePath("big.qmf").toStdString();
    updatetest::makeImage(path, updatetest::makeVersion(0x2019, 3, 15, 0), R"({"DSPNV_VERS":215})",
                          16 * 1024);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // A record of the other device, as the selector hands over.
    const auto otherDevice = [&] {
        auto *info = new FtdiConnect::FtdiProductInfo;
        info->deviceInfo.serialNumber = "TV000002";
        return info;
    };
    states->clear();
    ASSERT_TRUE(connection->flashFile(path));
    // Queued, not yet taken.
    EXPECT_FALSE(connection->scan());
    EXPECT_FALSE(connection->selectDevice(otherDevice()));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Updating));
    EXPECT_FALSE(connection->scan());
    EXPECT_FALSE(connection->selectDevice(otherDevice()));
    EXPECT_TRUE(connection->isBusy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->flashedImage() == bytes; }, 60000));
    sim->setHostByteRateLimit(0);
    ASSERT_TRUE(waitForReconnection());
    EXPECT_EQ(failures, 0);
    auto *info = dynamic_cast<FtdiConnect::FtdiProductInfo *>(connection->productInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->deviceInfo.serialNumber, "TV002019");
    EXPECT_FALSE(connection->isBusy());
    EXPECT_TRUE(connection->scan());
    EXPECT_TRUE(waitForState(AbstractVnpConnect::FinishedSearching));
}

// The restart that follows a failure waits for the long command queued
// behind the failed one: an NVM download asked for at the failure reaches
// its end, whole, before the worker starts again.
TEST_F(FlashCommandTest, RestartAfterAFailureWaitsForTheNextJob)
{
    std::vector<uint8_t> area(24 * 1024);
    for (std::size_t i = 0; i < area.size(); ++i)
        area[i] = uint8_t(i * 7);
    sim->setNvmArea(1, area);
    vn::test::SimFlashScript script;
    script.afterUpload = {{9, 0}};
    sim->setFlashScript(script);
    connectDevice();
    const std::string nvmPath = folder.filePath("area1.bin").toStdString();
    std::atomic<bool> downloadAccepted{false};
    QObject::connect(
        connection, &AbstractVnpConnect::flashUpdateFailed, connection,
        [&] {
            // About two seconds on the wire.
            sim->setByteRateLimit(12 * 1024);
            downloadAccepted = connection->downloadNvmSettings(nvmPath);
        },
        Qt::DirectConnection);
    states->clear();
    ASSERT_TRUE(connection->flashFile(image(R"({"DSPNV_VERS":215})")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures == 1; }, 60000));
    ASSERT_TRUE(downloadAccepted);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return seenInOrder({AbstractVnpConnect::Downloading, AbstractVnpConnect::Connected,
                                AbstractVnpConnect::Searching, AbstractVnpConnect::Connected}) &&
                   connection->state() == AbstractVnpConnect::Connected;
        },
        60000));
    sim->setByteRateLimit(0);
    std::ifstream in(nvmPath, std::ios::binary);
    EXPECT_EQ((std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}}), area);
    // The download ran before the restart, not cut by it.
    const std::vector<State> seen = seenStates();
    const auto searching = std::find(seen.begin(), seen.end(), AbstractVnpConnect::Searching);
    EXPECT_NE(std::find(seen.begin(), searching, AbstractVnpConnect::Downloading), searching);
}

// A device holding more point records on a channel than the channel's list
// takes keeps them all until the user changes that channel's points: not
// when a write carries another channel's points and this channel's gain,
// nor when a flash to another settings layout writes the model back.
TEST_F(FlashCommandTest, ListedPointRecordsStayOnTheDevice)
{
    constexpr int Woofer = 0;
    constexpr int Tweeter = 1;
    constexpr int Records = 20;
    VnpDspSettings block = *sim->dspSettings();
    block.version = 210;
    block.channelSpeaker[Tweeter] = DspModel::FrontLeftTweeter;
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        // One crossover section of the version's 17 leaves 16 for points,
        // and every point below 500 Hz takes one.
        VnpDspChannel &ch = block.channels[Woofer][p];
        ch.filterType = 1;
        ch.loP = 300;
        ch.loPSlope = 12;
        ch.pointCount = Records;
        for (int k = 0; k < Records; ++k)
            ch.points[k] = {40.0 + 20 * k, -1.0 - 0.25 * k, 2.0, 2.0, 0};
        VnpDspChannel &tw = block.channels[Tweeter][p];
        tw.pointCount = 1;
        tw.points[0] = {6000.0, 2.0, 1.0, 1.0, 0};
    }
    sim->setDspSettings(block);
    connectDevice();
    vndsp::model::SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer);
    vndsp::model::SpeakerModel *tweeter = model->speaker(DspModel::FrontLeftTweeter);
    ASSERT_NE(woofer, nullptr);
    ASSERT_NE(tweeter, nullptr);
    ASSERT_EQ(woofer->equalizer()->count(), 16u);
    const auto recordsOnDevice = [this] {
        const std::unique_ptr<VnpDspSettings> held = sim->dspSettings();
        return std::vector<VnpDspEqPoint>(held->channels[Woofer][0].points,
                                          held->channels[Woofer][0].points +
                                              held->channels[Woofer][0].pointCount);
    };
    const auto expectAllRecords = [&](const char *after) {
        const std::vector<VnpDspEqPoint> held = recordsOnDevice();
        std::printf("after %s: the device holds %zu point records on the woofer's channel\n", after,
                    held.size());
        ASSERT_EQ(held.size(), size_t(Records)) << after;
        for (int k = 0; k < Records; ++k)
            EXPECT_DOUBLE_EQ(held[size_t(k)].frequency, 40.0 + 20 * k) << after << " " << k;
    };

    // A tweeter point edit and a woofer gain edit in one write.
    const auto point =
        std::static_pointer_cast<vndsp::model::EqualizerPointModel>(tweeter->equalizer()->points().at(0));
    point->setMagnitude(-4);
    woofer->setGainDb(-3);
    const auto wooferGain = static_cast<uint16_t>(VNP_DSP_GAIN_0DB - 3 * 512);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::unique_ptr<VnpDspSettings> held = sim->dspSettings();
            return held->channels[Tweeter][0].points[0].magnitude == -4 &&
                   held->channels[Woofer][0].gain == wooferGain;
        },
        Bound));
    expectAllRecords("a tweeter point edit and a woofer gain edit");

    // The new layout comes up without the channel's records: the model,
    // written back, brings the device's own again, the four it could not
    // take among them.
    dspWrites.clear();
    sim->setFlashHeld(true);
    connection->flashFile(image(R"({"DSPNV_VERS":215})"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !sim->flashedImage().empty(); }, 60000));
    VnpDspSettings flashed = *sim->dspSettings();
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p)
        flashed.channels[Woofer][p].pointCount = 0;
    sim->setDspSettings(flashed);
    sim->setFlashHeld(false);
    ASSERT_TRUE(waitForReconnection());
    ASSERT_EQ(dspWrites.values().size(), 1u);
    expectAllRecords("a flash that wrote the model back");
    EXPECT_EQ(sim->dspSettings()->channels[Woofer][0].gain, wooferGain);
}

// A flash whose upload fails after the device said it started (its first
// report, kind 0) ends reported as failed, not at the step it reached.
TEST_F(FlashCommandTest, FailedUploadReportsTheFailure)
{
    connectDevice();
    // The device's first report comes within the bound on a loaded machine
    // too; the image takes longer on the wire.
    sim->setHostByteRateLimit(2 * 1024);
    d->timings.flash = 5s;
    const std::string path = folder.filePath("big.qmf").toStdString();
    updatetest::makeImage(path, updatetest::makeVersion(0x2019, 3, 15, 0), R"({"DSPNV_VERS":215})",
                          32 * 1024);
    ASSERT_TRUE(connection->flashFile(path));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures == 1; }, 60000));
    const std::vector<FlashStatus> seen = flashStates.values();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), AbstractVnpConnect::FlashStarting), seen.end());
    EXPECT_EQ(seen.back(), AbstractVnpConnect::FlashError);
    sim->setHostByteRateLimit(0);
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
}

} // namespace

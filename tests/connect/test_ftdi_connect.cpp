// The FTDI connection against simulated devices behind the driver table: the
// whole path from the device search through identification, the connected
// phase and the unplug, with the worker's states as the test sees them.

#include "connect/bus_endpoints.h"
#include "connect/ftdi_connect.h"
#include "connect/ftdi_connect_p.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "simdevice_driver.h"

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"

using namespace connecttest;

namespace {

TEST_F(FtdiConnectTest, FindsIdentifiesReadsAndFollowsTheUnplug)
{
    EXPECT_EQ(connection->state(), AbstractVnpConnect::Disconnected);
    connection->start();
    ASSERT_TRUE(waitForConnected(true));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    const std::vector<State> seen = seenStates();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], AbstractVnpConnect::Searching);
    EXPECT_EQ(seen[1], AbstractVnpConnect::Connecting);
    EXPECT_EQ(seen[2], AbstractVnpConnect::Connected);

    EXPECT_EQ(model->product(), 0x2019);
    EXPECT_EQ(d->settings.channels[0][0].gain, 0x1000);
    {
        std::lock_guard lock(d->readMasksMutex);
        EXPECT_EQ(d->lastRead.parts, 0xFF1F000Cu);
        EXPECT_EQ(d->lastRead.presets, 15u);
        EXPECT_EQ(d->lastRead.channels, 0xFFFu);
    }
    ASSERT_NE(connection->currentVehicle(), nullptr);
    EXPECT_EQ(connection->currentVehicle()->key.toStdString(), "mbntg5");
    EXPECT_EQ(connection->productFlags(), 0x180DFu);
    EXPECT_EQ(connection->firmwareVersion().major, 3);

    const std::vector<std::string> found = trace.matching("FTDI: Device found: ");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        found[0], std::regex(R"(\[FTDI: Device found: 0x[0-9A-F]{16} : TV002019 : Tonvale DSP\])")))
        << found[0];
    EXPECT_EQ(trace.matching("[FTDI: Opened Device!]").size(), 1u);
    EXPECT_EQ(d->most.vnp(), d->engine().get());
    EXPECT_EQ(connection->debugDevice()->vnp(), d->engine().get());

    AbstractVnpConnect::ProductInfo *connectedInfo = connection->productInfo();
    ASSERT_NE(connectedInfo, nullptr);
    EXPECT_EQ(connectedInfo->productId, 0x2019);
    states->clear();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seenStates().size() >= 1; }, Bound));
    EXPECT_EQ(seenStates().front(), AbstractVnpConnect::Searching);
    EXPECT_EQ(model->product(), 0);
    EXPECT_EQ(connection->productInfo(), nullptr);
    EXPECT_EQ(connection->lastProductInfo(), connectedInfo);
    for (vndsp::connect::QVnpBusEndpoint *endpoint :
         std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&d->most, &d->uds, &d->a2b, &d->can})
        EXPECT_EQ(endpoint->vnp(), nullptr);
    EXPECT_EQ(connection->debugDevice()->vnp(), nullptr);

    connectedSpy->clear();
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    EXPECT_EQ(model->product(), 0x2019);
}

TEST_F(FtdiConnectTest, EditsReachTheDeviceThrottled)
{
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    vndsp::model::SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, 0);
    ASSERT_NE(speaker, nullptr);

    struct Write
    {
        std::chrono::steady_clock::time_point at;
        uint32_t parts;
        uint64_t channels;
        uint16_t gain; // the first channel's, as written
    };
    Recorder<Write> writes;
    QObject::connect(
        connection, &AbstractConnect::doDspWrite, connection,
        [&](VnpDspSettings *settings, bool *, UINT32 parts, UINT32, UINT64 channels) {
            writes.add({std::chrono::steady_clock::now(), parts, channels, settings->channels[0][0].gain});
        },
        Qt::DirectConnection);
    const auto writeCount = [&] { return writes.values().size(); };

    states->clear();
    sim->clearLogs();
    speaker->setGainDb(speaker->gainDb() - 3.0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writeCount() == 1; }, Bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return channelWrites() == 1; }, Bound));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_EQ(writes.values().front().channels, 1u);
    const std::vector<State> seen = seenStates();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], AbstractVnpConnect::Synchronizing);
    EXPECT_EQ(seen[1], AbstractVnpConnect::Connected);
    const uint16_t written = d->settings.channels[0][0].gain;
    EXPECT_NE(written, 0x1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->dspSettings()->channels[0][0].gain == written; }, Bound));

    // A burst: far fewer writes, spaced by the pause after each record.
    // The raw gain the burst ends on, learnt beforehand: the device holds it,
    // then the starting gain again.
    const double start = speaker->gainDb();
    speaker->setGainDb(start - 0.5 * 20);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->dspSettings()->channels[0][0].gain != written; }, Bound));
    const uint16_t lastEdit = sim->dspSettings()->channels[0][0].gain;
    speaker->setGainDb(start);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->dspSettings()->channels[0][0].gain == written; }, Bound));
    writes.clear();
    const auto burstBegan = std::chrono::steady_clock::now();
    for (int i = 1; i <= 20; ++i) {
        speaker->setGainDb(start - 0.5 * i);
        QTest::qWait(4);
    }
    const auto burstSpan = std::chrono::steady_clock::now() - burstBegan;
    const double finalGain = speaker->gainDb();
    // Done once the device holds the last edit and the write that took it there was recorded.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::vector<Write> seen = writes.values();
            return !seen.empty() && seen.back().gain == lastEdit &&
                   sim->dspSettings()->channels[0][0].gain == lastEdit;
        },
        Bound));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    const std::vector<Write> burst = writes.values();
    ASSERT_GE(burst.size(), 1u);
    // One write per 250 ms pause at most while the edits came, however long
    // the machine took over them, and the one that caught up with the last.
    EXPECT_LE(burst.size(), std::size_t(burstSpan / 250ms) + 2) << burst.size() << " writes";
    for (std::size_t i = 1; i < burst.size(); ++i)
        EXPECT_GE(burst[i].at - burst[i - 1].at, 250ms);
    EXPECT_EQ(sim->dspSettings()->channels[0][0].gain, d->settings.channels[0][0].gain);
    EXPECT_NE(d->settings.channels[0][0].gain, written);
    EXPECT_NE(finalGain, start);
}

struct FinalCase
{
    const char *name;
    uint16_t productId;
    uint32_t version;
    bool allowUnknown;
    State connectedState; // Disconnected: never connects
    State finalState;
};

TEST_F(FtdiConnectTest, FinalStates)
{
    const FinalCase rows[] = {
        {"unknown product", 0x7777, 215, false, AbstractVnpConnect::Disconnected,
         AbstractVnpConnect::ProductNotSupported},
        {"unknown product allowed", 0x7777, 215, true, AbstractVnpConnect::ConnectedUnknown,
         AbstractVnpConnect::ProductNotSupported},
        {"settings too new", 0x2019, 216, false, AbstractVnpConnect::Disconnected,
         AbstractVnpConnect::AppVersTooHigh},
    };
    for (const FinalCase &row : rows) {
        SCOPED_TRACE(row.name);
        prepare(sim, row.productId, "TV000009", "Tonvale DSP");
        VnpDspSettings block = *sim->dspSettings();
        block.version = row.version;
        sim->setDspSettings(block);
        connection->setOption(AbstractConnect::AllowUnknownDevices, row.allowUnknown);
        states->clear();
        connection->start();
        if (row.connectedState != AbstractVnpConnect::Disconnected) {
            ASSERT_TRUE(waitForState(row.connectedState));
            library->bus()->setPlugged(sim, false);
        }
        ASSERT_TRUE(waitForState(row.finalState));
        // The worker has ended: a device plugged in now is not searched for.
        const std::size_t found = trace.matching("FTDI: Device found").size();
        library->bus()->setPlugged(sim, true);
        QTest::qWait(400);
        EXPECT_EQ(trace.matching("FTDI: Device found").size(), found);
        EXPECT_EQ(connection->state(), row.finalState);
        connection->stop(false);
        const std::vector<State> seen = seenStates();
        EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Connected), 0);
    }
}

TEST_F(FtdiConnectTest, ProductIdZeroEndsInConnectTimeout)
{
    sim->setZeroProductIdReplies(1000);
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectTimeout, 60000));
    const std::vector<State> seen = seenStates();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Idle), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Connecting), 4);
}

TEST_F(FtdiConnectTest, LwDeviceConnectsWithDefaults)
{
    sim->setProtocol(vn::test::SimulatedDevice::Protocol::Lw);
    d->settings.channels[0][0].gain = 0x1234; // a previous device's tune
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_FALSE(d->mdiLinkSeen);
    EXPECT_NE(d->settings.channels[0][0].gain, 0x1234);
}

TEST_F(FtdiConnectTest, RecoveryConnectsWithoutReadingTheDevice)
{
    connection->startRecovery();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectedRecovery));
    const std::vector<State> seen = seenStates();
    EXPECT_NE(std::find(seen.begin(), seen.end(), AbstractVnpConnect::ConnectingRecovery), seen.end());
    const uint16_t reads[] = {vn::test::CmdConfigDownload, vn::test::CmdDspGetFeature,
                              vn::test::CmdDspGetChannel,  vn::test::CmdDspGetMap,
                              vn::test::CmdDspGetSource,   vn::test::CmdDspGetApp,
                              vn::test::CmdDspPresets};
    for (const auto &frame : sim->receivedFrames())
        EXPECT_EQ(std::count(std::begin(reads), std::end(reads), frame.command), 0) << frame.command;
}

TEST_F(FtdiConnectTest, AcceptedUploadRestartsTheDevice)
{
    d->pendingVehicle = true;
    d->pendingVehicleType = "mbntg5burmester";
    connection->start();
    ASSERT_TRUE(waitForStateSeen(AbstractVnpConnect::Restarting));
    EXPECT_NE(sim->uploadedConfigFile().find("mbntg5burmester"), std::string::npos);
    // Identification goes on to connect; the restarted device drops the
    // link and the next pass searches again, at the device's start rate.
    // Searching is told as the link goes, before that pass opens the device.
    states->clear();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Searching));
    WAIT_EQ(sim->baudRate(), 115200u);
}

TEST_F(FtdiConnectTest, SearchControlWithTwoDevices)
{
    vn::test::SimulatedDevice *other = library->bus()->addDevice();
    prepare(other, 0x2019, "TV000002", "Other DSP");

    // Allowed: only "Tonvale DSP"; the other leaves no line.
    connection->addDeviceFilter({"Tonvale DSP"}, 0);
    connection->addDeviceFilter({"ignored"}, 2);
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_TRUE(trace.matching("Other DSP").empty());
    EXPECT_TRUE(trace.matching("TV000002").empty());
    connection->stop(false);

    // Denied: no line for it either; the other one connects.
    connection->clearDeviceFilter(0);
    connection->addDeviceFilter({"Tonvale DSP"}, 1);
    connectedSpy->clear();
    connection->start();
    ASSERT_TRUE(waitForConnected(true));
    EXPECT_EQ(trace.matching("Tonvale DSP").size(), 1u);
    auto *info = dynamic_cast<FtdiConnect::FtdiProductInfo *>(connection->productInfo());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->deviceInfo.serialNumber, "TV000002");
    connection->clearDeviceFilter(1);

    // Scan: both opened and released, two records, FinishedSearching.
    connection->scan();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::FinishedSearching));
    const std::list<AbstractVnpConnect::ProductInfo *> infos = connection->productInfos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(d->engine(), nullptr);

    // Selecting the other reconnects to it without enumerating.
    AbstractVnpConnect::ProductInfo *chosen = infos.back();
    ASSERT_EQ(dynamic_cast<FtdiConnect::FtdiProductInfo *>(chosen)->deviceInfo.serialNumber, "TV000002");
    const std::size_t foundBefore = trace.matching("FTDI: Device found").size();
    connectedSpy->clear();
    connection->selectDevice(chosen);
    ASSERT_TRUE(waitForConnected(true));
    EXPECT_EQ(trace.matching("FTDI: Device found").size(), foundBefore);
    // The scan's other record stays listed; the reopen adds one; the chosen
    // record now belongs to the selection alone.
    const std::list<AbstractVnpConnect::ProductInfo *> after = connection->productInfos();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_EQ(std::count(after.begin(), after.end(), chosen), 0);

    // The same device again restarts nothing.
    auto *same = new FtdiConnect::FtdiProductInfo;
    same->deviceInfo.serialNumber = "TV000002";
    EXPECT_EQ(d->isSameDevice(same), 0);
    states->clear();
    connection->selectDevice(same);
    QTest::qWait(200);
    EXPECT_TRUE(states->values().empty());
    EXPECT_EQ(d->isSameDevice(nullptr), -1);
}

TEST_F(FtdiConnectTest, EmptyTextsTraceTheHandleOnly)
{
    prepare(sim, 0x2019, "", "");
    connection->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !trace.matching("FTDI: Device found").empty(); }, Bound));
    connection->stop(false);
    const std::string line = trace.matching("FTDI: Device found").front();
    EXPECT_TRUE(std::regex_search(line, std::regex(R"(\[FTDI: Device found: 0x[0-9A-F]{16}\])"))) << line;
}

TEST_F(FtdiConnectTest, MonitoringFollowsTheModelVersion)
{
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.dspTestResult = {0xA5, 0x5A, 0x11}; });
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    struct Test
    {
        int command;
        UINT64 mask;
        QByteArray results;
    };
    Recorder<Test> tests;
    QObject::connect(
        connection, &AbstractVnpConnect::dspTestComplete, connection,
        [&](DspTestCommand command, UINT64 mask, QByteArray results) {
            tests.add({command, mask, results});
        },
        Qt::DirectConnection);
    const auto first = [&]() -> std::optional<Test> {
        const std::vector<Test> seen = tests.values();
        return seen.empty() ? std::nullopt : std::optional<Test>(seen.front());
    };
    const auto clearTests = [&] { tests.clear(); };
    const struct
    {
        int version;
        int command; // 0: none
        uint64_t mask;
    } rows[] = {{211, 7, 0xFF}, {212, 8, 0x1FF}, {210, 0, 0}};
    // A test of the row before may still end after the next row's start: a
    // row's tests are those of another command or mask than the row before
    // asked for.
    const auto ownTests = [&](const auto *before) {
        std::vector<Test> own;
        for (const Test &t : tests.values())
            if (!before || t.command != before->command || t.mask != before->mask)
                own.push_back(t);
        return own;
    };
    const auto *before = static_cast<const std::remove_reference_t<decltype(rows[0])> *>(nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.version);
        connection->setMonitoringChannels(0, 0);
        QTest::qWait(300);
        clearTests();
        // Before the masks: the worker reads the version only once a mask is set.
        model->setVersion(row.version);
        connection->setMonitoringChannels(0, 0x1FF);
        if (row.command == 0) {
            QTest::qWait(500);
            EXPECT_TRUE(ownTests(before).empty());
            before = &row;
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !ownTests(before).empty(); }, Bound));
        for (const Test &t : ownTests(before)) {
            EXPECT_EQ(t.command, row.command);
            EXPECT_EQ(t.mask, row.mask);
            ASSERT_EQ(t.results.size(), 4096);
        }
        before = &row;
    }
    connection->setMonitoringChannels(0, 0);

    // The immediate test on this thread carries the device's bytes.
    clearTests();
    connection->dspTest(static_cast<DspTestCommand>(3), 0x5, false);
    ASSERT_TRUE(first());
    const QByteArray results = first()->results;
    EXPECT_NE(results.indexOf(QByteArray("\xA5\x5A\x11", 3)), -1);
}

TEST_F(FtdiConnectTest, ParameterReadTimeoutIsAFailure)
{
    d->timings.paramAccess = 300ms;
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    // The read goes out beside the worker, over the connected link.
    sim->setCommandFault(CmdDspParamRead, vn::test::SimulatedDevice::Fault::Silent);
    bool ok = true;
    UINT32 value = 7;
    emit connection->doDspParamRead(&ok, VNP_DSP_PARAM_FEATURES, &value);
    EXPECT_FALSE(ok);
}

TEST_F(FtdiConnectTest, VersionOnlyReadAsksForTheVersionPart)
{
    d->readVersionOnly = true;
    connection->AbstractConnect::start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    std::lock_guard lock(d->readMasksMutex);
    EXPECT_EQ(d->lastRead.parts, 0x8000000u);
    EXPECT_EQ(d->lastRead.presets, 15u);
    EXPECT_EQ(d->lastRead.channels, ~uint64_t{0});
}

} // namespace

TEST(FilterReadFlags, ClearsThePartsAProductLacks)
{
    const struct
    {
        uint32_t capabilities;
        uint32_t request;
        uint32_t expected;
    } rows[] = {
        {0, 0xFF3F001F, 0x1C1F0008},
        {0x180DF, 0xFF1F001F, 0xFF1F000C},
        {0x2 | 0x1 | 0x10000 | 0x100 | 0x80 | 0x400 | 0x8, 0xFF3F001F, 0xFF3F001F},
        {0x400, 0x10, 0x10},
    };
    for (const auto &row : rows)
        EXPECT_EQ(vndsp::connect::filterPartsFor(row.request, row.capabilities), row.expected)
            << std::hex << row.capabilities;
}

// Reports the device sends on its own reach the model on its thread and the
// connection's status.
TEST_F(FtdiConnectTest, DeviceReportsReachModelAndStatus)
{
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    // Counted on the worker, which may still emit once the test has ended.
    auto infoChanges = std::make_shared<std::atomic<int>>(0);
    QObject::connect(
        connection, &AbstractVnpConnect::vnpGlobalInfoChanged, connection, [infoChanges] { ++*infoChanges; },
        Qt::DirectConnection);
    sim->sendSystemStatus(0x55);
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->systemStatus() == 0x55u; }, Bound));
    // The worker sets the status before it tells of the change.
    EXPECT_TRUE(QTest::qWaitFor([&] { return *infoChanges >= 1; }, Bound));

    sim->sendProfileChange(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->profile() == 2; }, Bound));
}

// An unknown product served in debug mode gets no model writes.
TEST_F(FtdiConnectTest, UnknownProductGetsNoModelWrites)
{
    prepare(sim, 0x7777, "TV007777", "Tonvale DSP");
    connection->setOption(AbstractConnect::AllowUnknownDevices, true);
    std::atomic<int> writes{0};
    QObject::connect(
        connection, &AbstractConnect::doDspWrite, connection,
        [&](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) { ++writes; }, Qt::DirectConnection);
    connection->start();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectedUnknown));
    model->setName("not for this device");
    QTest::qWait(600);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(connection->state(), AbstractVnpConnect::ConnectedUnknown);
}

// A device that reports no presets plays one: the window offers that one,
// and an edit reaches it on the device.
TEST_F(FtdiConnectTest, ADeviceWithoutPresetsHasOne)
{
    VnpDspSettings block = *sim->dspSettings();
    block.presetCount = 0;
    block.currentPreset = 0;
    sim->setDspSettings(block);
    connectDevice();
    EXPECT_EQ(model->profileMax(), 1);
    model->setProfile(3);
    EXPECT_EQ(model->profile(), 0);
    vndsp::model::SpeakerModel *speaker = model->speaker(DspModel::FrontLeftWoofer, -1);
    ASSERT_NE(speaker, nullptr);
    ASSERT_EQ(model->speakerChannel(DspModel::FrontLeftWoofer), 0);
    speaker->setGainDb(speaker->gainDb() - 5.0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return d->modelWritesIdle() && sim->dspSettings()->channels[0][0].gain != 0x1000; }, Bound));
    EXPECT_EQ(sim->dspSettings()->channels[0][0].gain, d->settings.channels[0][0].gain);
    EXPECT_EQ(d->settings.presetCount, 0);
}

// A tune opened offline, then a recovery link, which reads nothing of the
// device to put in its place: the tune is saved to a backup first and the
// box names it; the backup holds that tune, and the link's end names no
// other.
TEST_F(FtdiConnectTest, ARecoveryLinkKeepsTheOpenedTune)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString tune = folder.filePath("opened.rax");
    model->setName("Opened offline");
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    ASSERT_EQ(model->load(tune, 0, false), 0);
    ASSERT_FALSE(model->isModified());

    connection->startRecovery();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectedRecovery));
    ASSERT_TRUE(QTest::qWaitFor([this] { return prompts.messageTexts().size() == 1; }, Bound));
    const QString text = prompts.messageTexts()[0];
    EXPECT_TRUE(text.contains("The opened tune was saved to")) << text.toStdString();
    const QDir backups(home.backupFolder());
    const QStringList files = backups.entryList({QStringLiteral("*.rax")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(text.contains(files[0])) << text.toStdString();
    EXPECT_NE(readFileText(backups.filePath(files[0]).toStdString()).find(R"(name="Opened offline")"),
              std::string::npos);

    connection->stop(false);
    ASSERT_TRUE(passModelQueueTwice());
    EXPECT_EQ(prompts.messageTexts().size(), 1) << prompts.messageTexts().join("|").toStdString();
    EXPECT_EQ(backups.entryList({QStringLiteral("*.rax")}, QDir::Files).size(), 1);
}

// A link that fails while traffic flows: the device's link errors end the
// connection at once, as an unplug noticed by the idle ping does, and the
// device is found again when it comes back.

#include "ftdi_connect_fixture.h"
#include "gtest_wait.h"
#include "update_test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

using namespace connecttest;

namespace {


// Sends a UDS message every 200 ms, as a script talking on a bus does,
// until stopped; joined before the connection goes.
class Traffic
{
public:
    explicit Traffic(vndsp::connect::QVnpUds &endpoint)
        : m_thread([this, &endpoint] {
            while (m_running) {
                UdsMsgStruct message{};
                message.serviceId = 0x22;
                message.length = 1;
                message.data[0] = 1;
                endpoint.send(&message);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        })
    {}
    ~Traffic()
    {
        m_running = false;
        m_thread.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

int udsSends(const vn::test::SimulatedDevice *device)
{
    const auto frames = device->receivedFrames();
    return int(std::count_if(frames.begin(), frames.end(),
                             [](const auto &frame) { return frame.command == CmdUdsMsgSend; }));
}

TEST_F(FtdiConnectTest, ALinkLostUnderTrafficEndsTheConnectionAndComesBackAfterTheReplug)
{
    connectDevice();
    Traffic traffic(d->uds);
    WAIT_TRUE_FOR(udsSends(sim) >= 3, Bound);

    connectedSpy->clear();
    library->bus()->setPlugged(sim, false);
    // The sends go on meanwhile: no idle time lets a ping find the loss.
    const auto pulled = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForConnected(false));
    RecordProperty("msToNoticeTheLoss", int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - pulled)
                                                .count()));
    WAIT_TRUE_FOR(connection->state() != AbstractVnpConnect::Connected, Bound);
    EXPECT_FALSE(trace.matching("the device's link failed").empty());

    sim->clearLogs();
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    // Frames reach the device again while the sends go on.
    WAIT_TRUE_FOR(udsSends(sim) >= 3, Bound);
}

// A stop ends the link it finds, whatever runs: the state leaves the
// connected one (and a command's), and connected(false) is emitted.
TEST_F(FtdiConnectTest, AStopSaysTheLinkIsGone)
{
    for (const bool duringWrite : {false, true}) {
        SCOPED_TRACE(duringWrite ? "during a parameter write" : "while connected");
        connectDevice();
        if (duringWrite) {
            d->timings.paramAccess = std::chrono::hours(1);
            sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::Silent);
            states->clear();
            connection->writeDspParam(0x12, 1);
            ASSERT_TRUE(waitForStateSeen(AbstractVnpConnect::Synchronizing));
        }
        connectedSpy->clear();
        connection->stop(false);
        ASSERT_TRUE(waitForConnected(false));
        EXPECT_FALSE(connection->isConnected());
        EXPECT_EQ(connection->state(), AbstractVnpConnect::Disconnected);
        sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::None);
    }
}

// A pulled cable is told while the window's thread is busy: the worker does
// not wait for the model's reset to say so.
TEST_F(FtdiConnectTest, APulledCableIsToldWhileTheWindowsThreadIsBusy)
{
    connectDevice();
    // The model's reset after the loss waits for this thread as long as it
    // is busy.
    d->timings.modelCall = std::chrono::hours(1);
    library->bus()->setPlugged(sim, false);
    // This thread, the model's, handles no events until the loss is told.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Bound);
    while (connection->isConnected() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_FALSE(connection->isConnected());
    EXPECT_NE(connection->state(), AbstractVnpConnect::Connected);
    library->bus()->setPlugged(sim, true);
}

// An edit the device never took before its link went is kept as a tune the
// device's settings would replace: saved into the backup folder, and the
// user is told.
TEST_F(FtdiConnectTest, EditsTheDeviceNeverTookAreKeptWhenItGoes)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string image = folder.filePath("app.qmf").toStdString();
    updatetest::makeImage(image, updatetest::makeVersion(0x2019, 3, 15, 0), R"({"DSPNV_VERS":215})", 4096);
    connectDevice();
    // The worker stays in a flash the device holds: the edit below stays
    // queued for it, however slow the machine.
    sim->setFlashHeld(true);
    ASSERT_TRUE(connection->flashFile(image));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Updating));
    std::atomic<int> edits{0};
    QObject::connect(
        model, &DspModel::modelUpdated, connection, [&edits] { ++edits; }, Qt::DirectConnection);
    model->setName("Edited just before the loss");
    WAIT_TRUE_FOR(edits > 0, Bound);
    prompts.prompts.clear();
    connectedSpy->clear();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound)
        << prompts.messageTexts().join("|").toStdString();
    EXPECT_TRUE(prompts.messageTexts()[0].contains("lost before it took the latest changes"))
        << prompts.messageTexts()[0].toStdString();
    const QStringList backups = QDir(home.backupFolder()).entryList({QStringLiteral("*.rax")}, QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(prompts.messageTexts()[0].contains(backups[0])) << backups[0].toStdString();
    sim->setFlashHeld(false);
}

// The worker took an edit's record and waits for the model's thread to
// convert it when the connection stops: the edit is kept all the same.
TEST_F(FtdiConnectTest, AnEditWhoseConversionAStopCutShortIsKept)
{
    connectDevice();
    WAIT_TRUE_FOR(d->modelWritesIdle(), Bound);
    prompts.prompts.clear();
    model->setName("Edited while the worker waits");
    // This thread handles no events until the stop: the worker, once it has
    // the record, waits for the conversion it cannot get.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Bound);
    while (!d->modelRequests.empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_TRUE(d->modelRequests.empty()) << "the worker never took the edit's record";
    connection->stop(false);
    WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound)
        << prompts.messageTexts().join("|").toStdString();
    EXPECT_TRUE(prompts.messageTexts()[0].contains("lost before it took the latest changes"))
        << prompts.messageTexts()[0].toStdString();
    EXPECT_EQ(QDir(home.backupFolder()).entryList({QStringLiteral("*.rax")}, QDir::Files).size(), 1);
}

// The device sends CAN frames when it is pulled: the CAN log is told that
// frames may be missing, after the last frame that came; the quiet MOST log
// is not. Traffic after the device is back counts toward the next loss only.
TEST_F(FtdiConnectTest, ALinkLostUnderBusTrafficIsMarkedInTheLogsOfBusyBuses)
{
    using vndsp::connect::CanLogEntry;
    using vndsp::connect::LogBatch;
    using vndsp::connect::MostLogEntry;
    std::vector<CanLogEntry::What> can;
    int mostEntries = 0;
    auto canFeed = connection->canDevice()->logFeed().subscribe(
        [&](LogBatch<CanLogEntry> &&batch) {
            for (const auto &entry : batch.entries)
                can.push_back(entry.what);
        },
        10ms, 100000);
    auto mostFeed = connection->mostDevice()->logFeed().subscribe(
        [&](LogBatch<MostLogEntry> &&batch) { mostEntries += int(batch.entries.size()); }, 10ms, 100000);
    connectDevice();
    for (uint32_t id = 0; id < 5; ++id)
        sim->sendCanFrame(vn::test::SimCanFrame{.identifier = id, .data = {1}});
    WAIT_TRUE_FOR(can.size() == 5, Bound);

    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(can.size() == 6, Bound);
    EXPECT_EQ(can.back(), CanLogEntry::LinkLost);
    EXPECT_EQ(std::count(can.begin(), can.end(), CanLogEntry::Message), 5);
    EXPECT_EQ(mostEntries, 0);

    // Back, and lost again without traffic in between: nothing was missed.
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    sim->sendCanFrame(vn::test::SimCanFrame{.identifier = 9, .data = {1}});
    WAIT_TRUE_FOR(can.size() >= 7, Bound);
    std::vector<CanLogEntry::What> expected(5, CanLogEntry::Message);
    expected.push_back(CanLogEntry::LinkLost);
    expected.push_back(CanLogEntry::Message);
    EXPECT_EQ(can, expected);
}

// Sends still queued when the cable is pulled never reach the device: each
// is counted as lost, and the bus's log marks the loss although the bus
// received nothing.
TEST_F(FtdiConnectTest, SendsQueuedWhenTheLinkGoesAreCountedAsLost)
{
    using vndsp::connect::CanLogEntry;
    using vndsp::connect::LogBatch;
    std::atomic<int> marks{0};
    std::atomic<uint64_t> told{0};
    auto canFeed = connection->canDevice()->logFeed().subscribe(
        [&](LogBatch<CanLogEntry> &&batch) {
            for (const auto &entry : batch.entries) {
                marks += entry.what == CanLogEntry::LinkLost ? 1 : 0;
                told += entry.sendsLost;
            }
        },
        10ms, 100000);
    connectDevice();
    sim->clearLogs();
    const auto arrived = [&] {
        const auto frames = sim->receivedFrames();
        return int(
            std::count_if(frames.begin(), frames.end(), [](const auto &f) { return f.command == 0x610; }));
    };
    const auto send = [&](int count) {
        for (int i = 0; i < count; ++i) {
            CanFrameStruct frame{};
            frame.identifier = 0x100;
            frame.length = 1;
            ASSERT_TRUE(d->can.send(frame));
        }
    };
    constexpr int Sends = 1000;
    send(150);
    WAIT_TRUE_FOR(arrived() == 150, Bound);
    // The worker waits on a parameter write the device leaves unanswered:
    // the rest of the sends stay queued until the cable goes.
    d->timings.paramAccess = std::chrono::hours(1);
    sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::Silent);
    connection->writeDspParam(0x12, 1);
    ASSERT_TRUE(sim->waitForFrames(
        [](const auto &frames) {
            return std::any_of(frames.begin(), frames.end(),
                               [](const auto &f) { return f.command == 0x717; });
        },
        std::chrono::milliseconds(Bound)));
    send(Sends - 150);
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    WAIT_TRUE_FOR(marks == 1, Bound) << marks << " marks, " << d->can.lostSends() << " lost, " << arrived()
                                     << " arrived";
    // What reached the device and what is counted as lost make every send;
    // frames still on the wire at the pull may have arrived after all.
    EXPECT_GE(arrived() + int(d->can.lostSends()), Sends);
    // The log's mark tells the same count.
    EXPECT_EQ(told, d->can.lostSends());
    EXPECT_GT(d->can.lostSends(), 0u);
    EXPECT_EQ(d->can.queuedCount(), 0u);
    sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::None);
    library->bus()->setPlugged(sim, true);
}

// Edits queued when the link went but already on the device, or undone back
// to what it holds, are no loss: no box says so and no backup is written.
// An edit the device never had still is (the box names it).
TEST_F(FtdiConnectTest, OnlyEditsTheDeviceLacksAreNamedAsNotTaken)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string image = folder.filePath("app.qmf").toStdString();
    updatetest::makeImage(image, updatetest::makeVersion(0x2019, 3, 15, 0), R"({"DSPNV_VERS":215})", 4096);
    struct Row
    {
        const char *name;
        // The names set while the worker is held in a flash, after the
        // device took "On the device".
        std::vector<std::string> held;
        bool lost;
    };
    const Row rows[] = {
        {"an edit undone", {"Not kept", "On the device"}, false},
        {"the same value again", {"On the device"}, false},
        {"an edit the device lacks", {"Not kept"}, true},
    };
    connectDevice();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        model->setName("On the device");
        WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "On the device", Bound);
        // The worker stays in a flash the device holds: the records below
        // stay queued for it, however slow the machine.
        sim->setFlashHeld(true);
        ASSERT_TRUE(connection->flashFile(image));
        ASSERT_TRUE(waitForState(AbstractVnpConnect::Updating));
        std::atomic<int> edits{0};
        const QMetaObject::Connection counting = QObject::connect(
            model, &DspModel::modelUpdated, connection, [&edits] { ++edits; }, Qt::DirectConnection);
        for (const std::string &name : row.held)
            model->setName(name);
        // An equal name announces nothing: one more announcement wakes the
        // worker as a trailing record of a burst would.
        if (row.held.size() == 1 && row.held[0] == "On the device")
            emit model->modelUpdated(vndsp::model::AbstractModel::UpdateGlobal, DspModel::GlobalSyncName);
        WAIT_TRUE_FOR(edits > 0, Bound);
        QObject::disconnect(counting);
        // Backups of the rows before (a reconnection keeps a modified tune
        // too) go first.
        const QDir backupFolder(home.backupFolder());
        for (const QString &backup : backupFolder.entryList(QDir::Files))
            QFile::remove(backupFolder.filePath(backup));
        prompts.prompts.clear();
        connectedSpy->clear();
        library->bus()->setPlugged(sim, false);
        ASSERT_TRUE(waitForConnected(false));
        // The worker handed the kept tune to the model's thread before it
        // said it was disconnected.
        ASSERT_TRUE(passModelQueueTwice());
        const QStringList backups = backupFolder.entryList({QStringLiteral("*.rax")}, QDir::Files);
        if (row.lost) {
            WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound);
            EXPECT_TRUE(prompts.messageTexts()[0].contains("lost before it took the latest changes"));
            EXPECT_EQ(backups.size(), 1);
        } else {
            EXPECT_TRUE(prompts.messageTexts().isEmpty()) << prompts.messageTexts().join("|").toStdString();
            EXPECT_TRUE(backups.isEmpty());
        }
        sim->setFlashHeld(false);
        library->bus()->setPlugged(sim, true);
        ASSERT_TRUE(waitForConnected(true));
        WAIT_TRUE_FOR(!connection->isBusy() && connection->state() == AbstractVnpConnect::Connected, 60000);
    }
}

// The link goes while the worker waits for an edit's conversion: the write
// then goes to an engine that has declared the link gone and will never run
// it. It fails at once (the transfer time-out here is far beyond the test's
// bound), the loss is seen, and the edit the device lacks is told with a
// backup, also when the tune was saved after the edit.
TEST_F(FtdiConnectTest, AWriteOverALinkThatWentFailsAtOnceAndItsEditIsTold)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    connectDevice();
    d->timings.dspTransfer = std::chrono::minutes(10);
    for (const bool savedSince : {false, true}) {
        SCOPED_TRACE(savedSince ? "saved since the edit" : "not saved");
        WAIT_TRUE_FOR(d->modelWritesIdle() && connection->state() == AbstractVnpConnect::Connected, Bound);
        const QDir backupFolder(home.backupFolder());
        for (const QString &backup : backupFolder.entryList(QDir::Files))
            QFile::remove(backupFolder.filePath(backup));
        prompts.prompts.clear();
        connectedSpy->clear();

        model->setName(savedSince ? "Saved edit" : "Unsaved edit");
        if (savedSince) {
            ASSERT_TRUE(model->saveAs(folder.filePath("tune.rax"), true, 0));
            ASSERT_FALSE(model->isModified());
        }
        // This thread handles no events until the link is gone: the worker,
        // once it has the edit's record, waits for the conversion.
        const auto spin = [](const std::function<bool()> &done) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Bound);
            while (!done() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            return done();
        };
        ASSERT_TRUE(spin([this] { return d->modelRequests.empty(); })) << "the worker never took the record";
        library->bus()->setPlugged(sim, false);
        ASSERT_TRUE(spin([this] {
            const std::shared_ptr<vn::Vnp> link = d->engine();
            return !link || link->mode() == 0;
        })) << "the engine never declared the link gone";

        const auto gone = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForConnected(false)) << "the write waited for its time-out";
        RecordProperty(
            savedSince ? "msToSeeTheLossSaved" : "msToSeeTheLoss",
            int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone)
                    .count()));
        WAIT_TRUE_FOR(prompts.messageTexts().size() == 1, Bound)
            << prompts.messageTexts().join("|").toStdString();
        EXPECT_TRUE(prompts.messageTexts()[0].contains("lost before it took the latest changes"))
            << prompts.messageTexts()[0].toStdString();
        const QStringList backups = backupFolder.entryList({QStringLiteral("*.rax")}, QDir::Files);
        ASSERT_EQ(backups.size(), 1);
        EXPECT_TRUE(prompts.messageTexts()[0].contains(backups[0]));
        EXPECT_NE(readFileText(backupFolder.filePath(backups[0]).toStdString())
                      .find(savedSince ? R"(name="Saved edit")" : R"(name="Unsaved edit")"),
                  std::string::npos);

        library->bus()->setPlugged(sim, true);
        ASSERT_TRUE(waitForConnected(true));
    }
}

} // namespace

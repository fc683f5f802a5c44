// The update checker over the real connection: a simulated device behind the
// driver table, a release served by the in-process HTTP server, every prompt
// answered through the dialog seam.

#include "connect/update_checker.h"
#include "ftdi_connect_fixture.h"
#include "protocol/vnp_version.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "update_test_support.h"
#include "widgets/recording_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace connecttest;
using updatetest::HttpResponder;

namespace {

class UpdateFlashTest : public FtdiConnectTest
{
protected:
    void SetUp() override
    {
        // The data folders live in the test's own home.
        ASSERT_TRUE(home.isValid());
        updatetest::useHome(home.path());
        FtdiConnectTest::SetUp();

        dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        ASSERT_TRUE(dataFolder.startsWith(home.path()));
        ASSERT_TRUE(QDir().mkpath(dataFolder + "/firmware"));
        ASSERT_TRUE(QDir().mkpath(dataFolder + "/backup"));
        ASSERT_TRUE(QDir().mkpath(home.filePath("program/firmware")));

        updatetest::pointUpdatesAt(home.path(), server.base());
    }

    void TearDown() override
    {
        delete checker;
        FtdiConnectTest::TearDown();
        delete AppOptions::instance();
        delete AppSettings::instance();
    }

    void makeChecker()
    {
        checker = new UpdateChecker(UpdateDeviceLink::over(connection));
        checker->initialize();
        checker->setTimings({std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)});
        checker->setProgramFirmwareFolder(home.filePath("program/firmware"));
    }

    QTemporaryDir home;
    HttpResponder server;
    Dialogs::RecordingResponder dialogs;
    QString dataFolder;
    UpdateChecker *checker = nullptr;
};

// A device at 1.2.0, a release 1.3.0: downloaded into the data folder,
// judged newer, backed up, flashed; the device comes back at 1.3.0 and the
// checker is idle.
TEST_F(UpdateFlashTest, ANewerReleaseIsFlashedIntoTheDevice)
{
    vn::test::SimIdentity identity = sim->identity();
    identity.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 1, 2, 0}};
    sim->setIdentity(identity);
    sim->setAfterFlash({{{0x2019, 0, 1, 2, 0}, {0x2019, 0, 1, 3, 0}}, true});

    QTemporaryDir images;
    const std::string imagePath = images.filePath("served.qmf").toStdString();
    updatetest::makeImage(imagePath, updatetest::makeVersion(0x2019, 1, 3, 0), R"({"DSPNV_VERS":215})", 4096);
    QFile image(QString::fromStdString(imagePath));
    ASSERT_TRUE(image.open(QIODevice::ReadOnly));
    const QByteArray imageBytes = image.readAll();
    server.file("/fw/nq-m2-1.3.0.qmf", imageBytes);
    server.json("/api/v3/firmware_update_info/",
                R"({"results":{"stable":{"version":"1.3.0","file_url":")" +
                    server.url("/fw/nq-m2-1.3.0.qmf").toString().toUtf8() +
                    R"(","file_name":"nq-m2-1.3.0.qmf","release_notes_url":"https://tonvale.example/n"}}})");
    server.json(
        "/api/v3/product_support_info/",
        R"({"results":{"usermanual":"https://tonvale.example/um","installguide":"https://tonvale.example/ig"}})");

    makeChecker();
    QSignalSpy checkerStates(checker, &UpdateChecker::stateChanged);
    // The checker's state whenever the connection reports the flash, seen
    // on the GUI thread after the checker's own handling of the report.
    QList<QPair<int, int>> duringFlash;
    QObject::connect(
        connection, &AbstractVnpConnect::flashUpdateStatusChanged, checker,
        [&](AbstractVnpConnect::FlashStatus status, int) {
            duringFlash.append({status, checker->state()});
        },
        Qt::QueuedConnection);

    connectDevice();
    ASSERT_EQ(connection->firmwareVersion().minor, 2);
    // The quiet support request of the connect ends first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, Bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker->state() == UpdateChecker::Idle; }, Bound));

    states->clear();
    dialogs.messageAnswers = {QMessageBox::Yes, QMessageBox::Ok};
    checker->checkForFirmwareUpdate(false);
    const auto flashedBytes = [this] {
        const std::vector<uint8_t> bytes = sim->flashedImage();
        return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return flashedBytes() == imageBytes; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !duringFlash.isEmpty() && duringFlash.last().first == AbstractVnpConnect::FlashComplete;
        },
        Bound));
    // Updating while the flash runs, not idle once it was handed over; idle
    // with its end.
    EXPECT_GT(duringFlash.size(), 1);
    for (const auto &[status, checkerState] : duringFlash) {
        EXPECT_EQ(checkerState,
                  status == AbstractVnpConnect::FlashComplete ? UpdateChecker::Idle : UpdateChecker::Updating)
            << "flash status " << status;
    }
    QFile stored(dataFolder + "/firmware/nq-m2-1.3.0.qmf");
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), imageBytes);

    const QStringList backups = QDir(dataFolder + "/backup").entryList(QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_TRUE(backups[0].startsWith("backup_2019_nq-m2.pro_most150_mercedes_")) << backups[0].toStdString();
    EXPECT_TRUE(backups[0].endsWith(".rax"));

    // The device restarts into the new firmware.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const vn::Version now = connection->firmwareVersion();
            return connection->state() == AbstractVnpConnect::Connected && now.minor == 3;
        },
        60000));
    EXPECT_EQ(connection->firmwareVersion().major, 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker->state() == UpdateChecker::Idle; }, Bound));
    QList<int> seen;
    for (const QList<QVariant> &args : checkerStates)
        seen.append(args.at(0).toInt());
    const qsizetype backingUp = seen.indexOf(UpdateChecker::BackingUp);
    ASSERT_GE(backingUp, 0);
    EXPECT_EQ(seen.value(backingUp + 1), UpdateChecker::Updating);
    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2);
    EXPECT_TRUE(boxes[1].contains("updated from version <b>01.02.00</b> to <b>01.03.00</b>."))
        << boxes[1].toStdString();
}

// The device is unplugged while the flash question is open: the connection
// refuses the flash, and the checker warns and is idle again (the window
// unlocks) instead of waiting in updating for a device that is gone.
TEST_F(UpdateFlashTest, UnpluggedDuringTheFlashQuestion)
{
    server.remove("/");
    vn::test::SimIdentity identity = sim->identity();
    identity.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 1, 2, 0}};
    sim->setIdentity(identity);
    updatetest::makeImage((dataFolder + "/firmware/a.qmf").toStdString(),
                          updatetest::makeVersion(0x2019, 1, 3, 0), "", 4096);
    makeChecker();
    connectDevice();
    ASSERT_TRUE(QTest::qWaitFor([&] { return checker->state() == UpdateChecker::Idle; }, Bound));

    dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) {
        library->bus()->setPlugged(sim, false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !connection->isConnected(); }, Bound));
    };
    dialogs.messageAnswers = {QMessageBox::Ok};
    checker->checkForFirmwareUpdate(false);

    const QStringList boxes = dialogs.messageTexts();
    ASSERT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
    EXPECT_TRUE(boxes[0].contains("updated from version <b>01.02.00</b> to <b>01.03.00</b>."))
        << boxes[0].toStdString();
    EXPECT_TRUE(boxes[1].contains("did not accept the firmware update")) << boxes[1].toStdString();
    EXPECT_EQ(checker->state(), UpdateChecker::Idle);
    EXPECT_TRUE(sim->flashedImage().empty());
}

} // namespace

// The main window over the application's own connection, with a simulated
// device behind the driver table: the whole path from the device search to
// the window's tabs and status button.
#include "app/application.h"
#include "app/main_window.h"
#include "app/main_window_p.h"
#include "connect/ftdi_connect.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/master_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "platform/ftdi_driver_loader.h"
#include "protocol/qmf_file.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "scenes/scene_connection.h"
#include "screens/limiter_widget.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "sim_dsp.h"
#include "sim_presets.h"
#include "simdevice_driver.h"
#include "ui_main_window.h"
#include "widgets/animated_widget.h"
#include "widgets/recording_dialogs.h"
#include "widgets/signal_bar.h"

#include "damaged_tunes.h"
#include "qt_printers.h"
#include "sim_window_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QGraphicsOpacityEffect>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;

namespace {

constexpr int Bound = 20000;

class MainWindowDeviceTest : public apptest::SimWindowTest
{
protected:
    void SetUp() override
    {
        SimWindowTest::SetUp();
        if (HasFatalFailure())
            return;
        // A flash brings the version of the images the tests write.
        prepareDevice(0x2019, "TV002019")->setAfterFlash({{{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 15, 0}}, true});
        ASSERT_TRUE(folder.isValid());
    }

    // The window in debug mode, once the device is connected and the device
    // selector offered.
    void openConnectedInDebugMode()
    {
        enableDebugMode();
        open(true);
        FtdiConnect *connection = FtdiConnect::instance();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Connected; }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([this] { return ui->deviceSelectorButton->isEnabled(); }, Bound));
    }

    // Images and tunes the test writes.
    QTemporaryDir folder;
};

TEST_F(MainWindowDeviceTest, SearchesConnectsAndOffersTheProductsTabs)
{
    registerCommonResources();
    qApp->setStyleSheet(applicationStyleSheet());
    open(false);
    EXPECT_TRUE(QTest::qWaitFor(
        [this] { return ui->deviceButton->text() == QStringLiteral("Searching for Devices ...  "); }, Bound));
    EXPECT_FALSE(ui->actionToolMuteAll->isEnabled());
    library->bus()->setPlugged(library->device(), true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIG && MASTER EQ"));
    EXPECT_TRUE(ui->channelEqButton->isVisible());
    EXPECT_TRUE(ui->timeAlignButton->isVisible());
    EXPECT_TRUE(ui->limiterButton->isVisible());
    EXPECT_TRUE(ui->actionToolFirmwareUpdate->isEnabled());
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Connected  "); }, Bound));
    EXPECT_TRUE(ui->deviceButton->isEnabled());
    QDir(QStringLiteral(TONVALE_BUILD_DIR)).mkpath(QStringLiteral("screenshots"));
    EXPECT_TRUE(
        window->grab().save(QStringLiteral(TONVALE_BUILD_DIR "/screenshots/main_window_connected.png")));
    qApp->setStyleSheet(QString());

    // Unplugged: the tune is reset and the tabs go with its speakers.
    library->bus()->setPlugged(library->device(), false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ui->actionToolMuteAll->isEnabled(); }, Bound));
    EXPECT_EQ(ui->configButton->text(), QStringLiteral("CONFIGURATION"));
    EXPECT_FALSE(ui->timeAlignButton->isVisible());
}

TEST_F(MainWindowDeviceTest, RecoveryLocksTheWindowToTheDevicePage)
{
    open(true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    FtdiConnect::instance()->startRecovery();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Recovery  "); }, Bound));
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->stackedWidget->currentIndex() == 5; }, Bound));
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_FALSE(ui->configButton->isEnabled());
    EXPECT_FALSE(ui->presetComboBox->isEnabled());
    EXPECT_FALSE(ui->deviceButton->isEnabled());
    // The connection report may come after the button's replay of the
    // recovery state (a busy machine): the lock is the same either way.
    window->privatePart()->onDspConnected(true);
    EXPECT_FALSE(ui->deviceButton->isEnabled());
    EXPECT_TRUE(ui->deviceButton->isChecked());
    EXPECT_EQ(ui->stackedWidget->currentIndex(), 5);
    // The update checker's states do not lift the recovery lock.
    window->privatePart()->onUpdateStateChanged(0);
    EXPECT_FALSE(ui->configButton->isEnabled());
}

std::string connectedSerial()
{
    auto *info = dynamic_cast<FtdiConnect::FtdiProductInfo *>(FtdiConnect::instance()->productInfo());
    return info ? info->deviceInfo.serialNumber : std::string();
}

TEST_F(MainWindowDeviceTest, DeviceSelectorChoosesAmongTheScannedDevices)
{
    vn::test::SimulatedDevice *other = library->bus()->addDevice();
    vn::test::SimIdentity id = vn::test::simDefaultIdentity();
    id.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 14, 2}};
    id.usbSerialNumber = "TV000002";
    id.usbDescription = "Tonvale DSP";
    other->setIdentity(id);
    other->setDspSettings(*library->device()->dspSettings());
    other->setConfigFile("[vehicle]\ntype=mbntg5\n");
    library->bus()->setPlugged(other, true);
    enableDebugMode();
    open(true);
    // The record of the device being connected comes before its handshake:
    // a scan asked for meanwhile would cut the handshake short, so each step
    // waits for the connection itself.
    const auto connectedTo = [](const std::string &serial) {
        return FtdiConnect::instance()->state() == AbstractVnpConnect::Connected &&
               FtdiConnect::instance()->isConnected() && !serial.empty() && connectedSerial() == serial;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedTo(connectedSerial()); }, Bound));
    const std::string first = connectedSerial();
    const std::string second = first == "TV000002" ? "TV002019" : "TV000002";
    const auto itemPrompts = [this] {
        QList<Dialogs::ItemRequest> items;
        for (const auto &prompt : prompts.prompts)
            if (prompt.kind == Dialogs::RecordingResponder::Prompt::Item)
                items << prompt.item;
        return items;
    };

    // Two devices: the selector preselects the one connected before; the
    // chosen one is connected.
    prompts.itemAnswers = {QString::fromStdString(second) + ": chosen"};
    // The controls wait for the connection to settle.
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->deviceSelectorButton->isEnabled(); }, Bound));
    ui->deviceSelectorButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemPrompts().size() == 1; }, Bound))
        << prompts.messageTexts().join("|").toStdString();
    const Dialogs::ItemRequest selector = itemPrompts().first();
    EXPECT_EQ(selector.title, QStringLiteral("Device Selector"));
    EXPECT_EQ(
        selector.label,
        QStringLiteral("\nMultiple devices have been detected.\n\nPlease choose a device to connect to:\n"));
    ASSERT_EQ(selector.items.size(), 2);
    QStringList serials;
    for (const QString &item : selector.items)
        serials << item.section(':', 0, 0);
    EXPECT_EQ(QSet<QString>(serials.begin(), serials.end()), (QSet<QString>{"TV000002", "TV002019"}));
    EXPECT_EQ(serials.value(selector.current), QString::fromStdString(first));
    EXPECT_FALSE(selector.editable);
    EXPECT_TRUE(selector.listView);
    EXPECT_EQ(selector.okText, QStringLiteral("Select"));
    EXPECT_EQ(selector.size, QSize(350, 300));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connectedTo(second); }, Bound))
        << "state " << int(FtdiConnect::instance()->state()) << ", connected "
        << FtdiConnect::instance()->isConnected() << ", record " << connectedSerial();
    EXPECT_FALSE(ui->deviceSelectorButton->isChecked());
    EXPECT_TRUE(QTest::qWaitFor([this] { return ui->deviceSelectorButton->isEnabled(); }, Bound));

    // An entry whose serial no record has selects nothing: the scan's
    // search stays finished.
    prompts.itemAnswers = {QStringLiteral("TV:000002: Tonvale DSP")};
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionDeviceSelector->isEnabled(); }, Bound));
    ui->actionDeviceSelector->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return itemPrompts().size() == 2; }, Bound));
    // The connection's state and its product record change one after the
    // other: both are awaited, then checked again a while later.
    const auto searchFinishedUnconnected = [] {
        return FtdiConnect::instance()->state() == AbstractVnpConnect::FinishedSearching &&
               connectedSerial().empty();
    };
    EXPECT_TRUE(QTest::qWaitFor(searchFinishedUnconnected, Bound));
    QTest::qWait(300);
    EXPECT_EQ(FtdiConnect::instance()->state(), AbstractVnpConnect::FinishedSearching);
    EXPECT_TRUE(connectedSerial().empty());

    // One device left: the message, then the device connected before the
    // last disconnect.
    library->bus()->setPlugged(first == "TV000002" ? other : library->device(), false);
    const int before = prompts.prompts.size();
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->deviceSelectorButton->isEnabled(); }, Bound));
    ui->deviceSelectorButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts.prompts.size() > before; }, Bound));
    EXPECT_EQ(prompts.prompts.last().message.text,
              QStringLiteral("There is only one Tonvale device connected!"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return connectedTo(second); }, Bound));

    // None: its own message.
    library->bus()->setPlugged(other, false);
    library->bus()->setPlugged(library->device(), false);
    ASSERT_TRUE(QTest::qWaitFor([] { return !FtdiConnect::instance()->isConnected(); }, Bound));
    const int beforeNone = prompts.prompts.size();
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->deviceSelectorButton->isEnabled(); }, Bound));
    ui->deviceSelectorButton->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompts.prompts.size() > beforeNone; }, Bound));
    EXPECT_EQ(prompts.prompts.last().message.text, QStringLiteral("There are no Tonvale devices connected!"));
}

// The Qt messages of a stretch of the program's life, as the terminal would
// show them.
class QtMessages
{
public:
    QtMessages() { previous = qInstallMessageHandler(&QtMessages::record); }
    ~QtMessages() { qInstallMessageHandler(previous); }
    QtMessages(const QtMessages &) = delete;
    QtMessages &operator=(const QtMessages &) = delete;

    // The messages about painting so far.
    static QStringList painting()
    {
        std::lock_guard lock(mutex);
        return seen.filter(QStringLiteral("Paint"), Qt::CaseInsensitive);
    }

private:
    static void record(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        std::lock_guard lock(mutex);
        seen << text;
    }
    static inline std::mutex mutex;
    static inline QStringList seen;
    QtMessageHandler previous = nullptr;
};

TEST_F(MainWindowDeviceTest, StartConnectTourAndDisconnectPaintCleanly)
{
    registerCommonResources();
    qApp->setStyleSheet(applicationStyleSheet());
    QtMessages messages;
    open(false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    library->bus()->setPlugged(library->device(), true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    // Every fade of the window has ended: a fade-in leaves no opacity effect
    // behind, and a fade-out hides its widget at its end.
    const auto fadesEnded = [this] {
        const QList<AnimatedWidget *> faded = window->findChildren<AnimatedWidget *>();
        return std::none_of(faded.begin(), faded.end(), [](const AnimatedWidget *w) {
            return !w->isHidden() && qobject_cast<QGraphicsOpacityEffect *>(w->graphicsEffect()) != nullptr;
        });
    };
    // Every page the product offers, each faded in and painted.
    for (QPushButton *tab : {ui->channelEqButton, ui->timeAlignButton, ui->limiterButton, ui->configButton}) {
        tab->click();
        ASSERT_TRUE(QTest::qWaitFor(fadesEnded, Bound));
        window->grab();
    }
    library->bus()->setPlugged(library->device(), false);
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ui->actionToolMuteAll->isEnabled(); }, Bound));
    ASSERT_TRUE(QTest::qWaitFor(fadesEnded, Bound));
    window->grab();
    qApp->setStyleSheet(QString());
    EXPECT_EQ(QtMessages::painting(), QStringList());
}

TEST_F(MainWindowDeviceTest, LimiterRowsShowTheLevelOfTheirOwnChannel)
{
    vn::test::SimulatedDevice *sim = library->device();
    VnpDspSettings block = *sim->dspSettings();
    block.channelSpeaker[2] = DspModel::FrontRightWoofer;
    block.channelSpeaker[4] = DspModel::LeftSubWoofer;
    sim->setDspSettings(block);
    // Levels the three channels cannot be mistaken for one another by.
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) {
        jobs.monitorLevel = [](int, int channel) {
            return channel == 0 ? -4.0f : channel == 2 ? -11.0f : -23.0f;
        };
    });
    open(true);
    ASSERT_TRUE(QTest::qWaitFor([this] { return ui->actionToolMuteAll->isEnabled(); }, Bound));
    ui->limiterButton->click();

    std::map<int, LimiterWidget *> rows;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            rows.clear();
            for (LimiterWidget *row : window->findChildren<LimiterWidget *>())
                if (row->speaker() && row->isVisible())
                    rows[DspModel::instance()->speakerChannel(row->speaker()->speakerType())] = row;
            return rows.count(0) && rows.count(2) && rows.count(4);
        },
        Bound));
    for (int channel : {0, 2, 4})
        rows[channel]->findChild<QCheckBox *>(QStringLiteral("checkBox"))->setChecked(true);
    const std::map<int, int> expected = {{0, -40}, {2, -110}, {4, -230}};
    for (const auto &[channel, bar] : expected) {
        SCOPED_TRACE(channel);
        auto *level = rows[channel]->findChild<SignalBar *>(QStringLiteral("signalDbfsBar"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !level->isAnimating() && level->value() == bar; }, Bound))
            << level->value();
    }
}

// Closing while the device runs a job, whoever started it (a flash as the
// update checker and scripts queue it, a fixed-NVM image, an NVM download),
// asks first; staying lets the job run to its end on the device.
TEST_F(MainWindowDeviceTest, CloseDuringADeviceJobAsksAndStayingLetsItFinish)
{
    enum class Job { Flash, FixedNvmFlash, NvmDownload };
    vn::test::SimulatedDevice *sim = library->device();
    std::vector<uint8_t> area(48 * 1024);
    for (std::size_t i = 0; i < area.size(); ++i)
        area[i] = uint8_t(i * 13);
    sim->setNvmArea(1, area);
    open(true);
    FtdiConnect *connection = FtdiConnect::instance();
    // Kept by the connections too: the connection outlives the test.
    auto failures = std::make_shared<std::atomic<int>>(0);
    QObject::connect(
        connection, &AbstractVnpConnect::flashUpdateFailed, connection, [failures] { ++*failures; },
        Qt::DirectConnection);
    // Every state the worker passes, so that a short one is seen however late
    // the test looks.
    struct States
    {
        std::mutex mutex;
        std::vector<AbstractVnpConnect::State> seen;
        bool contains(AbstractVnpConnect::State state)
        {
            std::lock_guard guard(mutex);
            return std::find(seen.begin(), seen.end(), state) != seen.end();
        }
    };
    auto states = std::make_shared<States>();
    QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [states](AbstractVnpConnect::State state) {
            std::lock_guard guard(states->mutex);
            states->seen.push_back(state);
        },
        Qt::DirectConnection);
    const auto readAll = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}};
    };
    // Each image of its own content, so the device's copy tells which one
    // it took.
    const auto makeImage = [&](const std::string &header, uint8_t fill) {
        const std::string path = folder.filePath(QString("app%1.qmf").arg(fill)).toStdString();
        vn::QmfFile image;
        *image.version() = vn::Version{0x2019, 0, 3, 15, 0};
        image.setName(header);
        std::vector<uint8_t> data(32 * 1024, fill);
        EXPECT_EQ(image.setData(data.data(), uint32_t(data.size())), 0);
        EXPECT_EQ(image.save(path), 0);
        return path;
    };
    for (const Job job : {Job::Flash, Job::FixedNvmFlash, Job::NvmDownload}) {
        SCOPED_TRACE(int(job));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Connected; }, 60000));
        {
            std::lock_guard guard(states->mutex);
            states->seen.clear();
        }
        const std::string nvmPath = folder.filePath("area1.bin").toStdString();
        std::string image;
        AbstractVnpConnect::State busy = AbstractVnpConnect::Downloading;
        // About two seconds on the wire either way.
        if (job == Job::NvmDownload) {
            sim->setByteRateLimit(24 * 1024);
            ASSERT_TRUE(connection->downloadNvmSettings(nvmPath));
        } else {
            sim->setHostByteRateLimit(16 * 1024);
            const bool fixed = job == Job::FixedNvmFlash;
            busy = fixed ? AbstractVnpConnect::Uploading : AbstractVnpConnect::Updating;
            image =
                makeImage(fixed ? R"({"NVM_FIXED":true})" : R"({"DSPNV_VERS":215})", uint8_t(int(job) + 1));
            // Held, the device reports the end only once the test has asked.
            sim->setFlashHeld(true);
            ASSERT_TRUE(connection->flashFile(image));
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return states->contains(busy); }, Bound));

        const int before = prompts.prompts.size();
        prompts.messageAnswers = {QMessageBox::Cancel};
        EXPECT_FALSE(window->close());
        ASSERT_EQ(prompts.prompts.size(), before + 1);
        EXPECT_TRUE(
            prompts.prompts.last().message.text.startsWith("A process is being performed on the device."));
        EXPECT_TRUE(window->isVisible());

        if (job == Job::NvmDownload) {
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Connected; }, 60000));
            EXPECT_EQ(readAll(nvmPath), area);
            sim->setByteRateLimit(0);
        } else {
            sim->setFlashHeld(false);
            // The device took the whole image, restarted and is back.
            ASSERT_TRUE(QTest::qWaitFor([&] { return sim->flashedImage() == readAll(image); }, 60000));
            ASSERT_TRUE(
                QTest::qWaitFor([&] { return states->contains(AbstractVnpConnect::Restarting); }, 60000));
            EXPECT_EQ(*failures, 0);
            sim->setHostByteRateLimit(0);
        }
    }
}

// A flash image of its own content (fill), about size bytes, for a device
// of product 0x2019.
std::string writeFlashImage(const QTemporaryDir &folder, uint8_t fill, std::size_t size)
{
    const std::string path = folder.filePath(QString("image%1.qmf").arg(fill)).toStdString();
    vn::QmfFile image;
    *image.version() = vn::Version{0x2019, 0, 3, 15, 0};
    image.setName(R"({"DSPNV_VERS":215})");
    std::vector<uint8_t> data(size, fill);
    EXPECT_EQ(image.setData(data.data(), uint32_t(data.size())), 0);
    EXPECT_EQ(image.save(path), 0);
    return path;
}

std::vector<uint8_t> fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(in), {}};
}

// A close at any moment of a flash, from its acceptance through the upload,
// the device's restart and the reconnection, asks first; staying keeps the
// window, and the device gets the whole image.
TEST_F(MainWindowDeviceTest, CloseAtAnyMomentOfAFlashAsks)
{
    vn::test::SimulatedDevice *sim = library->device();
    open(true);
    FtdiConnect *connection = FtdiConnect::instance();
    const auto ask = [&](const std::string &when) {
        const int before = prompts.prompts.size();
        prompts.messageAnswers = {QMessageBox::Cancel};
        EXPECT_FALSE(window->close()) << when;
        ASSERT_EQ(prompts.prompts.size(), before + 1)
            << when << ", connection state " << int(connection->state());
        EXPECT_TRUE(
            prompts.prompts.last().message.text.startsWith("A process is being performed on the device."));
        EXPECT_TRUE(window->isVisible());
    };
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return connection->state() == AbstractVnpConnect::Connected && !connection->isBusy(); },
            60000))
            << int(connection->state()) << " busy " << connection->isBusy();
        const std::string image = writeFlashImage(folder, uint8_t(run + 1), 64 * 1024);
        // About four seconds on the wire. Held, the device reports the end
        // of the flash only once the test has asked with the image stored.
        sim->setHostByteRateLimit(16 * 1024);
        sim->setFlashHeld(true);
        ASSERT_TRUE(connection->flashFile(image));
        QElapsedTimer sinceStart;
        sinceStart.start();
        for (const int at : {50, 400, 1000, 3000}) {
            QTest::qWait(int(std::max<qint64>(0, at - sinceStart.elapsed())));
            ask("at " + std::to_string(at) + " ms");
        }
        // Once the device has stored the whole image: the flash ends, the
        // device restarts and the connection finds it again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return sim->flashedImage() == fileBytes(image); }, 60000));
        sim->setHostByteRateLimit(0);
        ask("once the device has the image");
        sim->setFlashHeld(false);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return connection->state() != AbstractVnpConnect::Updating; }, 60000));
        ask("after the upload, in state " + std::to_string(int(connection->state())));
        // The device is being found again: the state no longer names a job.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const AbstractVnpConnect::State state = connection->state();
                return state == AbstractVnpConnect::Searching || state == AbstractVnpConnect::Connecting;
            },
            60000));
        ask("while the device is found again");
    }
}

// Quitting anyway during a flash: the window stays in sight, locked and
// saying why, until the flash and the reconnection have ended, then closes
// by itself without another question.
TEST_F(MainWindowDeviceTest, QuitAnywayDuringAFlashWaitsInSightForItsEnd)
{
    vn::test::SimulatedDevice *sim = library->device();
    open(true);
    FtdiConnect *connection = FtdiConnect::instance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Connected; }, 60000));
    const std::string image = writeFlashImage(folder, 7, 32 * 1024);
    sim->setHostByteRateLimit(16 * 1024);
    ASSERT_TRUE(connection->flashFile(image));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Updating; }, Bound));
    prompts.messageAnswers = {QMessageBox::Yes};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(prompts.prompts.size(), 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->centralWidget()->isEnabled());
    EXPECT_FALSE(window->menuBar()->isEnabled());
    EXPECT_FALSE(window->statusBar()->currentMessage().isEmpty());
    // A second close meanwhile changes nothing.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 60000));
    EXPECT_EQ(sim->flashedImage(), fileBytes(image));
    EXPECT_FALSE(connection->isBusy());
    EXPECT_EQ(prompts.prompts.size(), 1);
    sim->setHostByteRateLimit(0);
}

// "Quit anyway" answered at each stage of a flash and the restart after it
// ends the program once the job is over, by the window's own decision, with
// that one question: the flash's restart and reconnection leave the tune
// unmodified, so no save question follows. A question still open when the
// job ends closes unanswered and the program ends; a close after the job
// asks nothing.
// Reconnecting: while the connection looks for the device, and while it
// reads the device back in.
enum class QuitStage { Uploading, Restarting, Searching, Reading, Reconnected, OpenPastTheEnd };

std::ostream &operator<<(std::ostream &out, QuitStage stage)
{
    const char *names[] = {"Uploading", "Restarting",  "Searching",
                           "Reading",   "Reconnected", "OpenPastTheEnd"};
    return out << names[int(stage)];
}

class QuitAnywayTest : public MainWindowDeviceTest, public ::testing::WithParamInterface<QuitStage>
{
};

TEST_P(QuitAnywayTest, EndsTheProgramOnceTheJobIsOver)
{
    const QuitStage stage = GetParam();
    vn::test::SimulatedDevice *sim = library->device();
    open(true);
    FtdiConnect *connection = FtdiConnect::instance();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return connection->state() == AbstractVnpConnect::Connected && !connection->isBusy(); },
        60000));

    // The states the worker passes. On the first search after the restart
    // the device is unplugged, or once it is found it answers slowly, so the
    // question is answered while the connection looks for it or reads it.
    struct Worker
    {
        std::mutex mutex;
        std::vector<AbstractVnpConnect::State> seen;
        bool unplugOnSearch = false;
        bool slowOnConnecting = false;
        std::atomic<bool> unplugged{false};
        std::atomic<bool> slowed{false};
        bool contains(AbstractVnpConnect::State state)
        {
            std::lock_guard guard(mutex);
            return std::find(seen.begin(), seen.end(), state) != seen.end();
        }
    };
    auto worker = std::make_shared<Worker>();
    worker->unplugOnSearch = stage == QuitStage::Searching;
    worker->slowOnConnecting = stage == QuitStage::Reading;
    vn::test::SimDeviceBus *bus = library->bus();
    QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [worker, bus, sim](AbstractVnpConnect::State state) {
            std::lock_guard guard(worker->mutex);
            const bool restarted = std::find(worker->seen.begin(), worker->seen.end(),
                                             AbstractVnpConnect::Restarting) != worker->seen.end();
            worker->seen.push_back(state);
            if (worker->unplugOnSearch && restarted && state == AbstractVnpConnect::Searching &&
                !worker->unplugged) {
                bus->setPlugged(sim, false);
                worker->unplugged = true;
            }
            if (worker->slowOnConnecting && restarted && state == AbstractVnpConnect::Connecting &&
                !worker->slowed) {
                sim->setByteRateLimit(256);
                worker->slowed = true;
            }
        },
        Qt::DirectConnection);
    struct Quit
    {
        int count = 0;
        bool busy = true;
        bool shown = true;
    } quit;
    QObject::connect(window, &MainWindow::quitDecided, window, [&] {
        ++quit.count;
        quit.busy = connection->isBusy();
        quit.shown = window->isVisible();
    });

    const std::string image = writeFlashImage(folder, 11, 64 * 1024);
    const auto release = [&] {
        sim->setHostByteRateLimit(0);
        sim->setFlashHeld(false);
    };
    if (stage == QuitStage::Reconnected) {
        ASSERT_TRUE(connection->flashFile(image));
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker->contains(AbstractVnpConnect::Restarting); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return connection->state() == AbstractVnpConnect::Connected && !connection->isBusy(); },
            60000));
        window->close();
    } else {
        sim->setHostByteRateLimit(16 * 1024);
        sim->setFlashHeld(true);
        ASSERT_TRUE(connection->flashFile(image));
        ASSERT_TRUE(QTest::qWaitFor([&] { return worker->contains(AbstractVnpConnect::Updating); }, Bound));
        // The user reads the question until the stage comes.
        prompts.whileOpen = [&](const Dialogs::RecordingResponder::Prompt &) {
            switch (stage) {
            case QuitStage::Uploading:
                break;
            case QuitStage::Restarting:
                release();
                EXPECT_TRUE(
                    QTest::qWaitFor([&] { return worker->contains(AbstractVnpConnect::Restarting); }, 60000));
                break;
            case QuitStage::Searching:
                release();
                EXPECT_TRUE(QTest::qWaitFor([&] { return worker->unplugged.load(); }, 60000));
                EXPECT_TRUE(connection->isBusy());
                break;
            case QuitStage::Reading:
                release();
                // The device's header is in the tune, its settings on the way.
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return worker->slowed && DspModel::instance()->version() != 0; }, 60000));
                EXPECT_TRUE(connection->isBusy());
                break;
            case QuitStage::OpenPastTheEnd:
                release();
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        return connection->state() == AbstractVnpConnect::Connected && !connection->isBusy();
                    },
                    60000));
                break;
            case QuitStage::Reconnected:
                break;
            }
        };
        prompts.messageAnswers = {QMessageBox::Yes};
        // A question withdrawn with the job's end leaves nothing to wait for.
        EXPECT_EQ(window->close(), stage == QuitStage::OpenPastTheEnd);
        prompts.whileOpen = nullptr;
        release();
        sim->setByteRateLimit(0);
        if (stage == QuitStage::Searching) {
            EXPECT_EQ(quit.count, 0);
            bus->setPlugged(sim, true);
        }
    }

    ASSERT_TRUE(QTest::qWaitFor([&] { return quit.count > 0; }, 60000))
        << "busy " << connection->isBusy() << ", asked " << prompts.messageTexts().join('|').toStdString();
    QCoreApplication::processEvents();
    EXPECT_EQ(quit.count, 1);
    EXPECT_FALSE(quit.busy) << "the program ends after the job, not during it";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(sim->flashedImage(), fileBytes(image));
    EXPECT_FALSE(DspModel::instance()->isModified()) << "a flash and its reconnection edit nothing";

    const QStringList texts = prompts.messageTexts();
    if (stage == QuitStage::Reconnected) {
        EXPECT_TRUE(texts.isEmpty()) << texts.join('|').toStdString();
    } else {
        ASSERT_EQ(texts.size(), 1) << texts.join('|').toStdString();
        EXPECT_TRUE(
            prompts.prompts[0].message.text.startsWith("A process is being performed on the device."));
        EXPECT_EQ(prompts.prompts[0].withdrawn, stage == QuitStage::OpenPastTheEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, QuitAnywayTest,
                         ::testing::Values(QuitStage::Uploading, QuitStage::Restarting, QuitStage::Searching,
                                           QuitStage::Reading, QuitStage::Reconnected,
                                           QuitStage::OpenPastTheEnd));

// With the debug option the device selector is locked while a flash runs,
// and a search asked for all the same is refused; it is offered again once
// the device is back.
TEST_F(MainWindowDeviceTest, DeviceSelectorWaitsForAFlash)
{
    vn::test::SimulatedDevice *sim = library->device();
    ASSERT_NO_FATAL_FAILURE(openConnectedInDebugMode());
    FtdiConnect *connection = FtdiConnect::instance();
    const std::string image = writeFlashImage(folder, 9, 32 * 1024);
    sim->setHostByteRateLimit(16 * 1024);
    ASSERT_TRUE(connection->flashFile(image));
    ASSERT_TRUE(QTest::qWaitFor([this] { return !ui->deviceSelectorButton->isEnabled(); }, Bound));
    EXPECT_FALSE(ui->actionDeviceSelector->isEnabled());
    EXPECT_FALSE(connection->scan());
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->flashedImage() == fileBytes(image); }, 60000));
    sim->setHostByteRateLimit(0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return connection->state() == AbstractVnpConnect::Connected && !connection->isBusy() &&
                   ui->deviceSelectorButton->isEnabled();
        },
        60000));
    EXPECT_TRUE(ui->actionDeviceSelector->isEnabled());
    // No search ran: no selector was shown.
    for (const auto &prompt : prompts.prompts)
        EXPECT_NE(prompt.kind, Dialogs::RecordingResponder::Prompt::Item);
}

// What the device must hold after a tune was opened: for every preset and
// channel, the values the tune gives it (a mapped channel the speaker's, an
// unmapped one its reset record), and the tune's current preset. Each
// difference is one line.
struct OpenedTune
{
    struct Channel
    {
        uint8_t speaker = 0;
        double gainDb = 0;
        double delayMs = 0;
        bool mute = false;
        int filterType = 0;
        int filterDesign = 0;
        int loP = 0;
        int hiP = 0;
        std::vector<double> points;
    };
    // [preset][channel] of every mapped channel.
    std::map<int, std::map<int, Channel>> channels;
    std::map<int, double> masterGainDb;
    std::map<int, std::vector<double>> masterPoints;
    int currentPreset = 0;
};

// The device's gain code: 0 dB is 0xED00 from settings version 208 on, 512
// steps per dB.
uint16_t gainCode(double db)
{
    return static_cast<uint16_t>(0xED00 + std::lround(db * 512));
}

std::vector<std::string> differences(const VnpDspSettings &device, const VnpDspSettings &reset,
                                     const OpenedTune &tune)
{
    std::vector<std::string> found;
    const auto differ = [&found](const std::string &what, auto is, auto want) {
        if (is != want)
            found.push_back(what + ": " + std::to_string(is) + ", tune " + std::to_string(want));
    };
    differ("current preset", int(device.currentPreset), tune.currentPreset);
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        const std::string preset = "preset " + std::to_string(p);
        differ(preset + " master gain", int(device.presets[p].masterGain),
               int(gainCode(tune.masterGainDb.at(p))));
        const auto masterPoints = tune.masterPoints.find(p);
        const std::vector<double> points =
            masterPoints == tune.masterPoints.end() ? std::vector<double>{} : masterPoints->second;
        differ(preset + " master points", int(device.presets[p].masterPointCount), int(points.size()));
        for (size_t i = 0; i < points.size() && int(i) < device.presets[p].masterPointCount; ++i)
            differ(preset + " master point " + std::to_string(i) + " Hz",
                   std::lround(device.presets[p].masterPoints[i].frequency), std::lround(points[i]));
        for (int c = 0; c < device.channelCount; ++c) {
            const std::string channel = preset + " channel " + std::to_string(c);
            const VnpDspChannel &is = device.channels[c][p];
            const auto presetChannels = tune.channels.find(p);
            const OpenedTune::Channel *want = nullptr;
            if (presetChannels != tune.channels.end()) {
                const auto it = presetChannels->second.find(c);
                if (it != presetChannels->second.end())
                    want = &it->second;
            }
            if (!want) {
                // No speaker: the device's reset record.
                const VnpDspChannel &wantReset = reset.channels[c][p];
                differ(channel + " speaker", int(device.channelSpeaker[c]), 0);
                differ(channel + " gain", int(is.gain), int(wantReset.gain));
                differ(channel + " delay", int(is.delay), int(wantReset.delay));
                differ(channel + " filter", int(is.filterType), int(wantReset.filterType));
                differ(channel + " design", int(is.filterDesign), int(wantReset.filterDesign));
                differ(channel + " points", int(is.pointCount), 0);
                continue;
            }
            differ(channel + " speaker", int(device.channelSpeaker[c]), int(want->speaker));
            differ(channel + " gain", int(is.gain), int(gainCode(want->gainDb)));
            differ(channel + " delay", int(is.delay), int(std::lround(want->delayMs * 1000)));
            differ(channel + " mute", int(is.mute != 0), int(want->mute));
            differ(channel + " filter", int(is.filterType), want->filterType);
            differ(channel + " design", int(is.filterDesign), want->filterDesign);
            differ(channel + " low pass", int(is.loP), want->loP);
            differ(channel + " high pass", int(is.hiP), want->hiP);
            differ(channel + " points", int(is.pointCount), int(want->points.size()));
            for (size_t i = 0; i < want->points.size() && int(i) < is.pointCount; ++i)
                differ(channel + " point " + std::to_string(i) + " Hz", std::lround(is.points[i].frequency),
                       std::lround(want->points[i]));
        }
    }
    return found;
}

double frequencyAt(const vndsp::model::EqualizerPointListModel &list, unsigned index)
{
    const auto point = std::dynamic_pointer_cast<vndsp::model::EqualizerPointModel>(list.at(index).lock());
    return point ? point->frequency() : -1;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return text;
}

// A tune the program saved, opened through the window while a device is
// connected: every part of it reaches the device as soon as the open is
// decided, with no edit after it; presets and channels the tune leaves at
// their reset are reset on the device too.
TEST_F(MainWindowDeviceTest, AnOpenedTuneIsOnTheDeviceAtOnce)
{
    vn::test::SimulatedDevice *sim = library->device();
    {
        // A tune on the device that the file's would not match anywhere.
        VnpDspSettings held = *sim->dspSettings();
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            held.presets[p].masterGain = static_cast<uint16_t>(0xE000 + 0x100 * p);
            for (int c = 0; c < held.channelCount; ++c) {
                held.channels[c][p].gain = static_cast<uint16_t>(0x0800 + 0x100 * p + c);
                held.channels[c][p].delay = static_cast<uint16_t>(100 + p + c);
                held.channels[c][p].filterDesign = vndsp::model::SpeakerModel::RBJ;
            }
        }
        sim->setDspSettings(held);
    }

    // The tune, made and saved offline the way the window would.
    const QString file = folder.filePath(QStringLiteral("road.rax"));
    OpenedTune tune;
    tune.currentPreset = 1;
    {
        DspModel *model = DspModel::instance();
        model->setProduct(0x2019);
        model->setVersion(215);
        const DspModel::SpeakerType types[] = {DspModel::FrontLeftWoofer, DspModel::FrontRightWoofer};
        for (int c = 0; c < 2; ++c)
            ASSERT_TRUE(model->mapSpeaker(types[c], c, true));
        // Presets 0 and 1 edited, 2 and 3 left at their reset.
        for (int p = 0; p < 2; ++p) {
            model->master(p)->setGainDb(-5.0 - p);
            for (int i = 0; i < 3; ++i) {
                ASSERT_FALSE(model->master(p)
                                 ->equalizer()
                                 ->addPoint(500.0 + 1000 * i + 100 * p, -3.0, 2.0, 2.0,
                                            vndsp::model::EqualizerPointModel::Peaking, true)
                                 .expired());
            }
            for (int c = 0; c < 2; ++c) {
                vndsp::model::SpeakerModel *speaker = model->speaker(types[c], p);
                ASSERT_NE(speaker, nullptr);
                speaker->setGainDb(-4.0 - p - c);
                speaker->setTimeAlignDelay(0.5 * (c + 1));
                speaker->setMute(p == 1 && c == 1);
                speaker->setFilterType(vndsp::model::SpeakerModel::HighPass);
                speaker->setHiP(80 + 10 * c);
                for (int i = 0; i < 4; ++i) {
                    ASSERT_FALSE(speaker->equalizer()
                                     ->addPoint(200.0 + 300 * i + 50 * c, 2.0, 3.0, 3.0,
                                                vndsp::model::EqualizerPointModel::Peaking, true)
                                     .expired());
                }
            }
        }
        model->setProfile(tune.currentPreset);
        ASSERT_TRUE(QTest::qWaitFor(
            [model] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, Bound));
        // The values the file holds.
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            tune.masterGainDb[p] = model->master(p)->gainDb();
            vndsp::model::EqualizerPointListModel *masterList = model->master(p)->equalizer();
            for (unsigned i = 0; i < masterList->count(); ++i)
                tune.masterPoints[p].push_back(frequencyAt(*masterList, i));
            for (int c = 0; c < 2; ++c) {
                const vndsp::model::SpeakerModel *speaker = model->speaker(types[c], p);
                ASSERT_NE(speaker, nullptr);
                OpenedTune::Channel &want = tune.channels[p][c];
                want.speaker = uint8_t(types[c]);
                want.gainDb = speaker->gainDb();
                want.delayMs = speaker->timeAlignDelay();
                want.mute = speaker->mute();
                want.filterType = speaker->filterType();
                want.filterDesign = speaker->filterDesign();
                want.loP = speaker->loP();
                want.hiP = speaker->hiP();
                for (unsigned i = 0; i < speaker->equalizer()->count(); ++i)
                    want.points.push_back(frequencyAt(*speaker->equalizer(), i));
            }
        }
        ASSERT_TRUE(model->saveAs(file, false, 0));
        // Written: the device's settings replace it without a backup.
        model->setModified(false);
    }

    open(true);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Connected  "); }, Bound));
    const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();
    ASSERT_FALSE(differences(*before, *before, tune).empty());
    // What the device's reset gives a channel no speaker is mapped to.
    VnpDspSettings reset = *before;
    for (int c = 0; c < reset.channelCount; ++c)
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p)
            vnp_dsp_settings_reset_channel(&reset, c, p);
    sim->clearLogs();

    prompts.fileAnswers = {file};
    prompts.messageAnswers = {QMessageBox::Yes};
    ui->actionOpen->trigger();
    ASSERT_EQ(prompts.prompts.size(), 2u) << "the file and the overwrite question, nothing passed over: "
                                          << prompts.messageTexts().join('|').toStdString();
    EXPECT_EQ(DspModel::instance()->fileName(), file);

    std::vector<std::string> left;
    const bool arrived = QTest::qWaitFor(
        [&] {
            left = differences(*sim->dspSettings(), reset, tune);
            return left.empty();
        },
        Bound);
    EXPECT_TRUE(arrived) << "not on the device:\n" << joined(left);
    EXPECT_FALSE(DspModel::instance()->isModified());
}

// A tune cut short, opened through the window while a device is connected,
// sends the device nothing: the device keeps the tune it plays and the window
// keeps the tune it shows, also what no tune file can hold (a filter design
// without a name). The next edit is the only write the device then receives,
// and it carries that edit alone.
TEST_F(MainWindowDeviceTest, ARefusedTuneSendsTheDeviceNothing)
{
    // A tune on the device that an empty one would not match.
    vn::test::SimulatedDevice *sim = library->device();
    VnpDspSettings tune = *sim->dspSettings();
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        tune.channels[0][p].gain = static_cast<uint16_t>(0x0800 + 0x100 * p);
        tune.channels[0][p].delay = static_cast<uint16_t>(100 + p);
        for (int c = 0; c < tune.channelCount; ++c)
            tune.channels[c][p].filterDesign = vndsp::model::SpeakerModel::RBJ;
    }
    sim->setDspSettings(tune);
    open(true);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return ui->deviceButton->text() == QStringLiteral("Connected  "); }, Bound));
    DspModel *model = DspModel::instance();
    const int preset = model->profile();
    const int channel = model->speakerChannel(DspModel::FrontLeftWoofer);
    ASSERT_GE(channel, 0);
    const std::vector<DspModel::SpeakerType> mapped = model->mappedSpeakers();
    const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();
    sim->clearLogs();

    const QString file = folder.filePath(QStringLiteral("two.rax"));
    {
        const QByteArray whole = vn::test::twoPresetTuneWithABadSecondId();
        std::ofstream out(file.toStdString());
        out << whole.left(whole.indexOf("<profile id=\"1x\"")).constData();
    }
    prompts.fileAnswers = {file};
    prompts.messageAnswers = {QMessageBox::Yes, QMessageBox::Ok};
    ui->actionOpen->trigger();
    ASSERT_EQ(prompts.prompts.size(), 3u);
    EXPECT_TRUE(prompts.prompts[2].message.text.contains(QStringLiteral("not able to be parsed")))
        << prompts.prompts[2].message.text.toStdString();
    EXPECT_EQ(model->mappedSpeakers(), mapped);
    EXPECT_EQ(model->profile(), preset);

    vndsp::model::SpeakerModel *woofer = model->speaker(DspModel::FrontLeftWoofer, preset);
    ASSERT_NE(woofer, nullptr);
    woofer->setGainDb(-6.0);
    const uint16_t oldGain = before->channels[channel][preset].gain;
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->dspSettings()->channels[channel][preset].gain != oldGain; },
                                Bound));

    std::vector<uint16_t> sets;
    for (const auto &frame : sim->receivedFrames())
        if (frame.command >= vn::test::CmdDspSetChannel && frame.command <= vn::test::CmdDspSetBiquads)
            sets.push_back(frame.command);
    EXPECT_EQ(sets, std::vector<uint16_t>{vn::test::CmdDspSetChannel});
    const std::unique_ptr<VnpDspSettings> after = sim->dspSettings();
    EXPECT_EQ(std::memcmp(after->channelMap, before->channelMap, sizeof before->channelMap), 0);
    EXPECT_EQ(std::memcmp(after->channelSpeaker, before->channelSpeaker, sizeof before->channelSpeaker), 0);
    EXPECT_EQ(std::memcmp(after->inputGain, before->inputGain, sizeof before->inputGain), 0);
    EXPECT_EQ(after->currentPreset, before->currentPreset);
    for (int c = 0; c < VNP_DSP_MAX_CHANNELS; ++c) {
        for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
            SCOPED_TRACE(testing::Message() << "channel " << c << " preset " << p);
            const VnpDspChannel &was = before->channels[c][p];
            const VnpDspChannel &is = after->channels[c][p];
            if (c != channel || p != preset) {
                EXPECT_EQ(is.gain, was.gain);
            }
            EXPECT_EQ(is.delay, was.delay);
            EXPECT_EQ(is.mute, was.mute);
            EXPECT_EQ(is.filterType, was.filterType);
            EXPECT_EQ(is.filterDesign, was.filterDesign);
            EXPECT_EQ(is.loP, was.loP);
            EXPECT_EQ(is.hiP, was.hiP);
            EXPECT_EQ(is.pointCount, was.pointCount);
        }
    }
    for (int p = 0; p < VNP_DSP_MAX_PRESETS; ++p) {
        SCOPED_TRACE(testing::Message() << "preset " << p);
        const VnpDspPreset &was = before->presets[p];
        const VnpDspPreset &is = after->presets[p];
        EXPECT_EQ(is.masterGain, was.masterGain);
        EXPECT_EQ(std::memcmp(is.masterBins, was.masterBins, sizeof was.masterBins), 0);
        EXPECT_EQ(is.masterPointCount, was.masterPointCount);
        EXPECT_EQ(after->inputDelay[p], before->inputDelay[p]);
        EXPECT_EQ(after->upmix[p].enabled, before->upmix[p].enabled);
        EXPECT_EQ(after->upmix[p].algorithm, before->upmix[p].algorithm);
        EXPECT_EQ(after->timeAlign[p].distanceClosest, before->timeAlign[p].distanceClosest);
        EXPECT_EQ(after->timeAlign[p].distanceFurthest, before->timeAlign[p].distanceFurthest);
        EXPECT_EQ(std::memcmp(after->anc[p].params, before->anc[p].params, sizeof before->anc[p].params), 0);
    }
    EXPECT_EQ(after->options, before->options);
    EXPECT_EQ(after->sourceSelect, before->sourceSelect);
}

// While a device job waits in the queue the search is refused, and the user
// reads why in a box and in the status bar instead of a button that merely
// springs back.
TEST_F(MainWindowDeviceTest, ARefusedSearchSaysWhy)
{
    vn::test::SimulatedDevice *sim = library->device();
    ASSERT_NO_FATAL_FAILURE(openConnectedInDebugMode());
    FtdiConnect *connection = FtdiConnect::instance();
    // The worker waits on an unanswered parameter write; the flash queues
    // behind it, and the selector stays offered.
    sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::Silent);
    connection->writeDspParam(0x12, 1);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Synchronizing; }, Bound));
    ASSERT_TRUE(connection->flashFile(writeFlashImage(folder, 5, 4096)));
    ASSERT_TRUE(connection->isBusy());
    ASSERT_TRUE(ui->deviceSelectorButton->isEnabled());
    const QString why = AbstractVnpConnect::refusalText(AbstractVnpConnect::Refusal::LongCommand);
    prompts.messageAnswers = {QMessageBox::Ok};
    ui->deviceSelectorButton->click();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return prompts.messageTexts().contains("Tonvale DSP: " + why); }, Bound))
        << prompts.messageTexts().join('|').toStdString();
    EXPECT_EQ(window->statusBar()->currentMessage(), why);
    EXPECT_FALSE(ui->deviceSelectorButton->isChecked());
    for (const auto &prompt : prompts.prompts)
        EXPECT_NE(prompt.kind, Dialogs::RecordingResponder::Prompt::Item);
    // The device goes, and the flash with it.
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !connection->isBusy(); }, Bound));
}

// "Quit anyway" ends the program once the job is over, even when a box was
// left open meanwhile: it would otherwise hold the program up.
TEST_F(MainWindowDeviceTest, QuitAnywayClosesWhateverBoxIsLeftOpen)
{
    vn::test::SimulatedDevice *sim = library->device();
    open(true);
    FtdiConnect *connection = FtdiConnect::instance();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Connected; }, 60000));
    const std::string image = writeFlashImage(folder, 8, 16 * 1024);
    sim->setFlashHeld(true);
    ASSERT_TRUE(connection->flashFile(image));
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection->state() == AbstractVnpConnect::Updating; }, Bound));
    prompts.messageAnswers = {QMessageBox::Yes};
    EXPECT_FALSE(window->close());
    ASSERT_EQ(prompts.prompts.size(), 1);
    // A box opened after the answer and never answered.
    QDialog box(window);
    box.setModal(true);
    box.show();
    ASSERT_EQ(QApplication::activeModalWidget(), &box);
    sim->setFlashHeld(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible() && !box.isVisible(); }, 60000))
        << "window " << window->isVisible() << " box " << box.isVisible();
    EXPECT_FALSE(connection->isBusy());
    EXPECT_EQ(prompts.prompts.size(), 1);
}

} // namespace

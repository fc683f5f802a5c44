/*
 * Tests the device page from both sides that feed it: the connection, played by a harness, and the
 * update checker, whose states and announcements are set directly. Most cases put one of the two
 * into a state and read back labels, buttons and the progress bar by object name. The action cases
 * press a button and look at the commands the harness collected and at the prompts, which are
 * recorded and answered from queues instead of being shown. Signals of the harness can be queued,
 * so events are settled before the page is read. Debug options are set before the page is built.
 */
#include "screen_test_support.h"

#include "screens/device_screen.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <mutex>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::AbstractVnpConnectPrivate;
using vndsp::connect::ConnectCommand;

namespace {

// The product of the catalogue with a 480 x 236 picture and flag 0x1, and one
// without a picture.
constexpr uint16_t PictureProduct = 0x2019;
constexpr uint16_t PicturelessProduct = 0x202E;

// The buttons that a busy state disables together; enabledActionButtons counts over this list, so
// the tests expect 0 while busy and 7 when free.
const char *const actionButtons[] = {"updateFirmwareButton", "resetToolButton",        "updateToolButton",
                                     "downloadNvmAppButton", "downloadNvmFixedButton", "downloadNvmButton",
                                     "factoryResetButton"};

// Warnings and debug lines of Qt's message handler, for the checker's.
class MessageLog
{
public:
    MessageLog()
    {
        // Set before the handler is installed, since a message may arrive at once. The handler has
        // to be a plain function, so it cannot capture this.
        current = this;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            // Qt calls the handler on whichever thread logs, so the list is locked here and in
            // count.
            std::lock_guard lock(current->mutex);
            current->lines << text;
        });
    }
    ~MessageLog()
    {
        // The old handler returns first and the pointer is cleared after, so that a new message
        // does not meet a null pointer.
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // Matches whole lines, not parts of them.
    int count(const QString &line) const
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(lines.count(line));
    }

private:
    static inline MessageLog *current = nullptr;
    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex;
    QStringList lines;
};

// The target and text of each anchor of rich text, as a document reads them.
std::vector<std::pair<QString, QString>> anchorsOf(const QString &html)
{
    // Reading the text as a document resolves its escapes, so the targets come back as a click
    // would get them. An anchor whose text has mixed formatting gives one entry for each piece,
    // and an anchor with an empty target is still listed.
    QTextDocument document;
    document.setHtml(html);
    std::vector<std::pair<QString, QString>> anchors;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isAnchor())
                anchors.emplace_back(fragment.charFormat().anchorHref(), fragment.text());
        }
    return anchors;
}

class DeviceScreenTest : public ScreenTest
{
protected:
    // The page goes first, while the update checker and the harness it uses still exist; the base
    // deletes both.
    void TearDown() override
    {
        page.reset();
        ScreenTest::TearDown();
    }

    // The new page is built before the old one is released. Tests that change an option therefore
    // reset the page themselves first.
    DeviceScreen &createPage()
    {
        page = std::make_unique<DeviceScreen>();
        return *page;
    }
    template <class T = QWidget> T *part(const char *name) const
    {
        // A wrong name is reported with the name and gives null, since a function that returns a
        // value cannot use ASSERT.
        T *found = page->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString text(const char *name) const
    {
        // Buttons are tried first and without a complaint; a name that is no button has to be a
        // label.
        if (auto *button = page->findChild<QAbstractButton *>(name))
            return button->text();
        return part<QLabel>(name)->text();
    }
    // Asks for the widget's own hidden flag, so the page need not be on screen. A widget in a
    // hidden panel still counts as shown unless it was hidden itself.
    bool shown(const char *name) const { return !part(name)->isHidden(); }
    int enabledActionButtons() const
    {
        int count = 0;
        for (const char *name : actionButtons)
            count += part(name)->isEnabled();
        return count;
    }
    QStringList resetMenu() const
    {
        QStringList texts;
        for (QAction *action : part<QToolButton>("resetToolButton")->actions())
            texts << action->text();
        return texts;
    }
    void connectCatalogueProduct(uint16_t productId)
    {
        // The model learns of the product before the harness connects it, so both agree when the
        // page reacts. The events are settled here, and callers can read the page right away.
        model->setProduct(productId);
        ASSERT_TRUE(harness->connectProduct(productId));
        settleEvents();
    }
    // Makes the page read the device's data again, for values that were changed in the harness
    // after a first connect.
    void reconnect()
    {
        harness->setConnectedState(false);
        harness->setConnectedState(true);
        settleEvents();
    }
    std::vector<int> commandTypes()
    {
        std::vector<int> types;
        // Taking the commands also empties the harness's list, so each call returns those sent
        // since the last one.
        for (const ConnectCommand &command : harness->takeCommands())
            types.push_back(command.type);
        return types;
    }

    std::unique_ptr<DeviceScreen> page;
};

// ---- device information ----

TEST_F(DeviceScreenTest, PictureFitsTheLabelAndTheLogoStandsInForNone)
{
    createPage();
    connectCatalogueProduct(PictureProduct);
    QPixmap picture = part<QLabel>("deviceImage")->pixmap();
    // The 480 x 236 picture is scaled to the width of 295: 236 * 295 / 480 is 145.04, so the
    // height is 145.
    EXPECT_EQ(picture.size(), QSize(295, 145));
    EXPECT_EQ(text("deviceName"), QString::fromStdString(harness->productName()));
    EXPECT_FALSE(text("deviceName").isEmpty());
    EXPECT_EQ(text("deviceDescription"), "12 Channel Professional DSP");

    harness->disconnectDevice();
    connectCatalogueProduct(PicturelessProduct);
    picture = part<QLabel>("deviceImage")->pixmap();
    // No picture of its own, so this is the logo, scaled to the same width.
    EXPECT_EQ(picture.size(), QSize(295, 106));
}

// Runs in a process of its own started by the test below: the scale factor
// is read when the application starts.
TEST_F(DeviceScreenTest, PictureAtTwiceTheScale)
{
    if (qEnvironmentVariableIsEmpty("TONVALE_SCALED_CHILD"))
        GTEST_SKIP() << "run by PictureKeepsItsSizeAtTwiceTheScale";
    createPage();
    connectCatalogueProduct(PictureProduct);
    const QPixmap picture = part<QLabel>("deviceImage")->pixmap();
    EXPECT_DOUBLE_EQ(picture.devicePixelRatio(), 2.0);
    // The size in pixels is twice that of the label, 2 * 295 by 2 * 145, so the picture is sharp
    // and still takes up 295 x 145 on the page.
    EXPECT_EQ(picture.size(), QSize(590, 290));
    EXPECT_EQ(picture.deviceIndependentSize().toSize(), QSize(295, 145));
}

// Starts this same program again with a filter for the test above. The variable it sets is what
// keeps that test from skipping itself, as it does in an ordinary run.
TEST(DeviceScreenScale, PictureKeepsItsSizeAtTwiceTheScale)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_SCALE_FACTOR", "2");
    // Offscreen, so the child needs no display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TONVALE_SCALED_CHILD", "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=DeviceScreenTest.PictureAtTwiceTheScale"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // The exit code alone proves little: a run in which the test was skipped, or the filter
    // matched nothing, also ends with 0.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST_F(DeviceScreenTest, FirmwareVersionFollowsTheGlobalInformation)
{
    createPage();
    // The last three numbers are shown, each with at least two digits: 1, 2, 3 become 01.02.03,
    // while 255 keeps its three.
    harness->setFirmwareVersion({0, 0, 1, 2, 3});
    connectCatalogueProduct(PictureProduct);
    EXPECT_EQ(text("firmwareVersionLabel"), "01.02.03");
    harness->setFirmwareVersion({0, 0, 10, 0, 255});
    // The signal alone must refresh the label; there is no second connect here.
    emit harness->vnpGlobalInfoChanged();
    settleEvents();
    EXPECT_EQ(text("firmwareVersionLabel"), "10.00.255");
}

TEST_F(DeviceScreenTest, SerialNumberOfZeroReadsNotAvailable)
{
    createPage();
    connectCatalogueProduct(PictureProduct);
    EXPECT_FALSE(shown("serialNumberLabel"));
    EXPECT_FALSE(shown("serialNumberLabelMarker"));
    const struct
    {
        // Each byte is written in hex without a leading zero and the pieces are joined: 0x1, 0x23,
        // 0x45 give 12345, and 0x0, 0xfa, 0x0, 0x1 give 0fa01. Only text that is a number equal to
        // zero becomes N/A. Text that is no decimal number must not be taken for zero, and an
        // empty one stays empty.
        std::vector<uint8_t> bytes;
        QString shown;
    } serials[] = {
        {{0x0}, "N/A"},                   // "0"
        {{0x0, 0x0, 0x0}, "N/A"},         // "000"
        {{0x1, 0x23, 0x45}, "12345"},     // a number
        {{0x0, 0xfa, 0x0, 0x1}, "0fa01"}, // not a decimal number
        {{}, ""},
    };
    for (const auto &serial : serials) {
        harness->setSerialNumber(serial.bytes);
        reconnect();
        EXPECT_EQ(text("serialNumberLabel"), serial.shown) << harness->serialNumber();
    }
}

TEST_F(DeviceScreenTest, VehicleRowOnlyForProductsWithoutVehicleSelection)
{
    createPage();
    const struct
    {
        uint32_t flags;
        const char *key;
        const char *name;
        bool shown;
    } cases[] = {
        {0x1, "x", "X", true},
        {0x201, "x", "X", false}, // chosen on the vehicle form instead
        {0x1, "", "", false},     // no vehicle
        {0x1, "x", "", false},    // no name
    };
    for (const auto &c : cases) {
        // An empty key makes a record without a vehicle list, while an empty name keeps the
        // vehicle but leaves the row nothing to show.
        harness->setRecord(0x7001, c.flags, "", c.key, c.name);
        reconnect();
        EXPECT_EQ(shown("vehicleTypeLabel"), c.shown) << c.flags << c.key;
        EXPECT_EQ(shown("vehicleTypeLabelMarker"), c.shown);
        if (c.shown) {
            EXPECT_EQ(text("vehicleTypeLabel"), c.name);
        }
    }
}

TEST_F(DeviceScreenTest, RestoreIsOfferedWhileABackupCapableProductIsConnected)
{
    createPage();
    // Before any device is connected there is just the restart.
    EXPECT_EQ(resetMenu(), QStringList{"Restart"});
    connectCatalogueProduct(PictureProduct);
    EXPECT_EQ(resetMenu(), (QStringList{"Restart", "Restore"}));
    harness->disconnectDevice();
    settleEvents();
    EXPECT_EQ(resetMenu(), QStringList{"Restart"});
    // A connected product whose flags lack the backup does not bring the entry back.
    harness->setRecord(0x7001, 0x18, "");
    harness->setConnectedState(true);
    settleEvents();
    EXPECT_EQ(resetMenu(), QStringList{"Restart"});
}

TEST_F(DeviceScreenTest, SupportLinksCarryTheServerAddressUnchanged)
{
    createPage();
    using Anchors = std::vector<std::pair<QString, QString>>;
    // Until the server has answered, the links are there with an empty target.
    EXPECT_EQ(anchorsOf(text("userManualLinkLabel")), (Anchors{{"", "User Manual"}}));
    EXPECT_EQ(anchorsOf(text("installGuideLinkLabel")), (Anchors{{"", "Install Guide"}}));

    // The ampersand and the quotes here, and the closing quote and tags in the next address, all
    // mean something in rich text. They must be escaped in the link to come back as one anchor
    // with the whole address.
    const QString manual = "https://h/um?a=1&b='x'";
    const QString guide = "https://h/ig\"><b>bold</b>";
    emit UpdateChecker::instance()->productSupportInfoAvailable(manual, guide);
    // With an address the link's text also changes, from User Manual to User Guide.
    EXPECT_EQ(anchorsOf(text("userManualLinkLabel")), (Anchors{{manual, "User Guide"}}));
    EXPECT_EQ(anchorsOf(text("installGuideLinkLabel")), (Anchors{{guide, "Install Guide"}}));
}

TEST_F(DeviceScreenTest, AutoDownloadBoxMirrorsTheSetting)
{
    // Set before the page exists, so the box must read the setting when it is built; the clicks
    // further down test the other direction.
    AppSettings::instance()->setDownloadUpdatesAuto(true);
    createPage();
    auto *box = part<QCheckBox>("downloadUpdatesAutoCheckBox");
    EXPECT_TRUE(box->isChecked());
    EXPECT_EQ(box->toolTip(), AppSettings::instance()->downloadUpdatesAutoDesc());
    EXPECT_FALSE(shown("checkForUpdatesAutoCheckBox"));
    box->setChecked(false);
    EXPECT_FALSE(AppSettings::instance()->downloadUpdatesAuto());
    box->setChecked(true);
    EXPECT_TRUE(AppSettings::instance()->downloadUpdatesAuto());
}

// ---- the update rows' states ----

TEST_F(DeviceScreenTest, BusyConnectionStatesOpenThePanelWithoutCancel)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    for (AbstractVnpConnect::State state :
         {AbstractVnpConnect::Updating, AbstractVnpConnect::Uploading, AbstractVnpConnect::Downloading}) {
        // Goes back to connected first, so that each busy state is entered anew and not from the
        // one before.
        harness->setHarnessState(AbstractVnpConnect::Connected);
        // Gives the status label a text to keep: the connection state opens the panel but must
        // leave the label to the checker's download state.
        checker->setDownloadState(UpdateChecker::Verifying);
        harness->setHarnessState(state);
        settleEvents();
        EXPECT_TRUE(shown("progressBarPanel")) << state;
        EXPECT_FALSE(part("cancelButton")->isEnabled()) << state;
        EXPECT_EQ(part<QProgressBar>("progressBar")->minimum(), 0);
        EXPECT_EQ(part<QProgressBar>("progressBar")->maximum(), 100);
        EXPECT_EQ(enabledActionButtons(), 0) << state;
        EXPECT_EQ(text("statusLabel"), "Verifying Download...") << state;
        // Cleared so that setting Verifying in the next round is a change again.
        checker->setDownloadState(UpdateChecker::NothingToReport);
    }
    // Any other state ends it.
    harness->setHarnessState(AbstractVnpConnect::Connected);
    settleEvents();
    EXPECT_FALSE(shown("progressBarPanel"));
    EXPECT_EQ(enabledActionButtons(), 7);
    EXPECT_EQ(text("statusLabel"), "");
}

TEST_F(DeviceScreenTest, RecoveryCaptionOutlastsIdleCheckerAndAnnouncements)
{
    createPage();
    connectCatalogueProduct(PictureProduct);
    UpdateChecker *checker = UpdateChecker::instance();
    harness->setHarnessState(AbstractVnpConnect::ConnectedRecovery);
    settleEvents();
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE RECOVERY");
    // Going idle would otherwise set the caption to FIRMWARE UPDATE, and the announcement below
    // would make it DOWNLOAD UPDATE; in recovery neither may replace it.
    checker->setState(UpdateChecker::CheckingApp);
    checker->setState(UpdateChecker::Idle);
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE RECOVERY");
    emit checker->firmwareUpdateAvailable("01.03.00", UpdateChecker::AvailableOnline);
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE RECOVERY");
    EXPECT_FALSE(shown("firmwareAvailableStatusPanel"));
    EXPECT_FALSE(shown("releaseNotesLinkLabel"));

    harness->setHarnessState(AbstractVnpConnect::Connected);
    settleEvents();
    // Leaving recovery gives the ordinary caption back without any word from the checker.
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE UPDATE");
}

TEST_F(DeviceScreenTest, CheckerStatesOpenAndCloseThePanel)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    auto *bar = part<QProgressBar>("progressBar");
    const struct
    {
        UpdateChecker::State state;
        // Checking and downloading can be cancelled, programming the device cannot.
        bool cancel;
        // A maximum of 0 together with a minimum of 0 makes a Qt progress bar show activity
        // without a percentage, as a check has no known length.
        int maximum;
    } busy[] = {
        {UpdateChecker::CheckingFirmware, true, 0},
        {UpdateChecker::DownloadingFirmware, true, 100},
        {UpdateChecker::Updating, false, 100},
    };
    for (const auto &row : busy) {
        checker->setState(row.state);
        EXPECT_TRUE(shown("progressBarPanel")) << row.state;
        EXPECT_EQ(part("cancelButton")->isEnabled(), row.cancel) << row.state;
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), row.maximum) << row.state;
        EXPECT_EQ(enabledActionButtons(), 0) << row.state;
    }
    checker->setState(UpdateChecker::CheckingFirmware);
    EXPECT_EQ(text("statusLabel"), "Checking for Firmware Update...");

    // Sets the download caption and the release notes link, which the step to idle then has to
    // take back along with the panel.
    emit checker->firmwareUpdateAvailable("01.02.03", UpdateChecker::AvailableOnline);
    checker->setState(UpdateChecker::Idle);
    EXPECT_FALSE(shown("progressBarPanel"));
    EXPECT_FALSE(shown("releaseNotesLinkLabel"));
    EXPECT_EQ(text("statusLabel"), "");
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE UPDATE");
    EXPECT_EQ(enabledActionButtons(), 7);
}

TEST_F(DeviceScreenTest, DownloadStatesNameTheStep)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    // The last row has no text of its own. It follows an error, so the empty label shows that the
    // old message was cleared.
    const std::pair<UpdateChecker::DownloadState, QString> texts[] = {
        {UpdateChecker::FetchingInfo, "Fetching Update Information..."},
        {UpdateChecker::DownloadStarting, "Starting Download"},
        {UpdateChecker::Downloading, "Downloading..."},
        {UpdateChecker::Verifying, "Verifying Download..."},
        {UpdateChecker::DownloadComplete, "Download Complete!"},
        {UpdateChecker::NetworkTimeout, "Network Timeout Error!"},
        {UpdateChecker::NetworkError, "Network Reply Error!"},
        {UpdateChecker::MalformedReply, "Host JSON Error!"},
        {UpdateChecker::FileSizeError, "Download File Size Error!"},
        {UpdateChecker::VerificationError, "Download Verification Error!"},
        {UpdateChecker::HostError, "Error Reaching Host!"},
        {UpdateChecker::NoInternet, ""},
    };
    for (const auto &[state, expected] : texts) {
        checker->setDownloadState(state);
        EXPECT_EQ(text("statusLabel"), expected) << state;
    }
    // Idle only gives the update button back.
    checker->setDownloadState(UpdateChecker::Verifying);
    checker->setState(UpdateChecker::CheckingFirmware);
    ASSERT_FALSE(part("updateFirmwareButton")->isEnabled());
    checker->setDownloadState(UpdateChecker::NothingToReport);
    EXPECT_TRUE(part("updateFirmwareButton")->isEnabled());
    // Just the update button is free again: the checker is still checking, so the other six stay
    // disabled and the panel stays open.
    EXPECT_EQ(enabledActionButtons(), 1);
    EXPECT_EQ(text("statusLabel"), "Checking for Firmware Update...");
    EXPECT_TRUE(shown("progressBarPanel"));
}

TEST_F(DeviceScreenTest, DownloadProgressShowsCompleteAsFull)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    auto *bar = part<QProgressBar>("progressBar");
    checker->setDownloadState(UpdateChecker::DownloadComplete);
    // A late 40 after the download is complete must not pull the bar back, so it reads 100.
    checker->setDownloadProgress(40);
    EXPECT_TRUE(shown("progressBarPanel"));
    EXPECT_TRUE(part("cancelButton")->isEnabled());
    EXPECT_EQ(bar->value(), 100);
    checker->setDownloadState(UpdateChecker::Downloading);
    checker->setDownloadProgress(41);
    EXPECT_EQ(bar->value(), 41);

    checker->setDownloadState(UpdateChecker::NothingToReport);
    // With nothing to report, the bar still takes the value, but the panel is closed and neither
    // the bar nor the cancel button is enabled.
    checker->setDownloadProgress(40);
    EXPECT_FALSE(shown("progressBarPanel"));
    EXPECT_FALSE(bar->isEnabled());
    EXPECT_FALSE(part("cancelButton")->isEnabled());
    EXPECT_EQ(text("statusLabel"), "");
    EXPECT_EQ(bar->value(), 40);
}

TEST_F(DeviceScreenTest, FlashAndTransferStatusesNameTheStep)
{
    createPage();
    auto *bar = part<QProgressBar>("progressBar");
    const struct
    {
        AbstractVnpConnect::FlashStatus status;
        QString text;
        // What the bar must show afterwards. It is also the progress sent, except for the
        // completed flash, which is sent with 50 and still has to fill the bar.
        int value;
    } flashes[] = {
        {AbstractVnpConnect::FlashUploadStarting, "Upload Starting", 1},
        {AbstractVnpConnect::FlashUploadProgress, "Uploading...", 20},
        {AbstractVnpConnect::FlashUploadError, "Upload Error", 21},
        {AbstractVnpConnect::FlashStarting, "Flash Starting", 22},
        {AbstractVnpConnect::FlashCopyFile, "Copying File...", 23},
        {AbstractVnpConnect::FlashCheckFile, "Checking File...", 24},
        {AbstractVnpConnect::FlashDeleteFile, "Deleting File...", 25},
        {AbstractVnpConnect::FlashProgramming, "Programming...", 60},
        {AbstractVnpConnect::FlashVerify, "Verifying...", 80},
        {AbstractVnpConnect::FlashComplete, "Complete!", 100},
        {AbstractVnpConnect::FlashError, "Error!", 7},
    };
    for (const auto &flash : flashes) {
        harness->setFlashState(flash.status,
                               flash.status == AbstractVnpConnect::FlashComplete ? 50 : flash.value);
        settleEvents();
        EXPECT_EQ(text("statusLabel"), flash.text) << flash.status;
        EXPECT_EQ(bar->value(), flash.value) << flash.status;
    }
    // Disabled by hand so that the idle status has something to undo. Idle touches only this
    // button: the text and the 7 of the error before it stay readable.
    part("updateFirmwareButton")->setEnabled(false);
    harness->setFlashState(AbstractVnpConnect::FlashIdle, 0);
    settleEvents();
    EXPECT_TRUE(part("updateFirmwareButton")->isEnabled());
    EXPECT_EQ(text("statusLabel"), "Error!");
    EXPECT_EQ(bar->value(), 7);

    const struct
    {
        int status;
        QString text;
        int value;
    } transfers[] = {
        {1, "Transferring...", 30}, {2, "Complete", 100}, {3, "Transfer Error", 30}, {0, "Idle", 0}};
    for (const auto &transfer : transfers) {
        // A completed transfer is sent with 30 and must show 100, while the one that failed keeps
        // its 30.
        emit harness->fileTransferStatusChanged(AbstractVnpConnect::FileTransferStatus(transfer.status),
                                                transfer.value == 100 ? 30 : transfer.value);
        settleEvents();
        EXPECT_EQ(text("statusLabel"), transfer.text) << transfer.status;
        EXPECT_EQ(bar->value(), transfer.value) << transfer.status;
    }
}

TEST_F(DeviceScreenTest, AnnouncementsOfferTheDownloadThenTheUpdate)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    emit checker->firmwareUpdateAvailable("01.02.03", UpdateChecker::AvailableOnline);
    EXPECT_EQ(text("firmwareAvailableStatusLabel"), "Firmware v01.02.03 is available for download.");
    EXPECT_EQ(text("updateFirmwareButton"), "DOWNLOAD UPDATE");
    EXPECT_TRUE(shown("firmwareAvailableStatusPanel"));
    EXPECT_TRUE(shown("releaseNotesLinkLabel"));
    EXPECT_EQ(anchorsOf(text("releaseNotesLinkLabel")).at(0).second, "Release Notes");

    // The same version once it has been downloaded: the text changes and the button now offers to
    // program it.
    emit checker->firmwareUpdateAvailable("01.02.03", UpdateChecker::ReadyOnDisk);
    EXPECT_EQ(text("firmwareAvailableStatusLabel"),
              "Firmware v01.02.03 has been downloaded and is ready to be programmed.");
    EXPECT_EQ(text("updateFirmwareButton"), "FIRMWARE UPDATE");

    // The next device hides the announcement.
    connectCatalogueProduct(PictureProduct);
    EXPECT_FALSE(shown("firmwareAvailableStatusPanel"));
}

// ---- actions ----

TEST_F(DeviceScreenTest, UpdateButtonChecksOnlineUnlessDebugAsksForAFile)
{
    // With no device connected, the checker logs this line and stops, so counting it tells how
    // often the online check was started.
    const QString notConnected = "Cannot check for firmware updates. Not connected to a device!";
    MessageLog log;
    createPage();
    QTest::mouseClick(part("updateFirmwareButton"), Qt::LeftButton);
    EXPECT_EQ(log.count(notConnected), 1);
    EXPECT_TRUE(dialogs.prompts.isEmpty());
    // The page must be built anew for the debug option to take effect.
    page.reset();

    setDebugOption(true);
    createPage();
    // Counts only the prompts that ask for a firmware file. No answer is queued for them, so each
    // one ends as cancelled.
    const auto filePrompts = [&] {
        int count = 0;
        for (const auto &prompt : std::as_const(dialogs.prompts))
            count += prompt.kind == Dialogs::RecordingResponder::Prompt::File &&
                     prompt.file.title == "Firmware Update File";
        return count;
    };
    QTest::mouseClick(part("updateFirmwareButton"), Qt::LeftButton);
    EXPECT_EQ(filePrompts(), 1);
    EXPECT_EQ(log.count(notConnected), 1);

    emit UpdateChecker::instance()->firmwareUpdateAvailable("01.03.00", UpdateChecker::AvailableOnline);
    QTest::mouseClick(part("updateFirmwareButton"), Qt::LeftButton);
    // Once an update has been announced, the same click goes to the checker even in debug mode:
    // the log count rises and the file count does not.
    EXPECT_EQ(filePrompts(), 1);
    EXPECT_EQ(log.count(notConnected), 2);

    // The application's modifiers at click time decide: a key event sets
    // them from its own modifiers, and a mouse click of QTest would bring
    // its own.
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    QTest::keyPress(page.get(), Qt::Key_Shift, Qt::ShiftModifier);
    part<QPushButton>("updateFirmwareButton")->click();
    QTest::keyRelease(page.get(), Qt::Key_Shift);
    // Shift asks for the file in spite of the announcement.
    EXPECT_EQ(filePrompts(), 2);
    EXPECT_EQ(log.count(notConnected), 2);

    // The menu action starts the online check even with the debug option on.
    part<QAction>("actionCheckForFirmwareUpdate")->trigger();
    EXPECT_EQ(log.count(notConnected), 3);
    EXPECT_EQ(filePrompts(), 2);
}

TEST_F(DeviceScreenTest, RestartAsksNothingAndReportsARefusal)
{
    createPage();
    connectCatalogueProduct(PictureProduct);
    // Throws away whatever is waiting, so that the list below holds what the action sent and
    // nothing else.
    harness->takeCommands();
    part<QAction>("actionRestart")->trigger();
    EXPECT_EQ(commandTypes(), std::vector<int>{AbstractVnpConnectPrivate::CommandRestart});
    EXPECT_TRUE(dialogs.prompts.isEmpty());

    harness->disconnectDevice();
    settleEvents();
    part<QAction>("actionRestart")->trigger();
    ASSERT_EQ(dialogs.prompts.size(), 1);
    const Dialogs::MessageRequest &box = dialogs.prompts.at(0).message;
    EXPECT_EQ(box.title, "Tonvale DSP");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(box.text, "Unable to reboot!\n\nDevice cannot reboot while being programmed.");
}

TEST_F(DeviceScreenTest, FactoryResetOnlyAfterYes)
{
    createPage();
    connectCatalogueProduct(PictureProduct);
    harness->takeCommands();
    // Each press starts with an empty prompt list, which also ends the life of references into it.
    // Without an answer nothing is queued, and the question counts as closed.
    const auto press = [&](std::optional<QMessageBox::StandardButton> answer) {
        dialogs.prompts.clear();
        if (answer)
            dialogs.messageAnswers.push_back(*answer);
        QTest::mouseClick(part("factoryResetButton"), Qt::LeftButton);
    };
    press(QMessageBox::No);
    ASSERT_EQ(dialogs.prompts.size(), 1);
    const Dialogs::MessageRequest &question = dialogs.prompts.at(0).message;
    EXPECT_EQ(question.title, "Tonvale DSP");
    EXPECT_EQ(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // No default is named in the request, so nothing marks Yes as the button that the Enter key
    // would take.
    EXPECT_EQ(question.defaultButton, QMessageBox::NoButton);
    EXPECT_EQ(question.text, "Are you sure you would like to perform a factory reset on the device?\n\n"
                             "This will reset all stored settings on the device.");
    press(std::nullopt); // closed
    // Covers both presses so far: neither No nor closing the question sends anything.
    EXPECT_TRUE(commandTypes().empty());

    press(QMessageBox::Yes);
    EXPECT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(commandTypes(), std::vector<int>{AbstractVnpConnectPrivate::CommandFactoryReset});

    // With programming under way, the question is still asked, and the refusal comes as a second
    // prompt after Yes.
    harness->setFlashState(AbstractVnpConnect::FlashProgramming, 10);
    press(QMessageBox::Yes);
    ASSERT_EQ(dialogs.prompts.size(), 2);
    EXPECT_EQ(dialogs.prompts.at(1).message.text,
              "Unable to reset!\n\nDevice cannot reset while being programmed.");
    EXPECT_EQ(dialogs.prompts.at(1).message.buttons, QMessageBox::Ok);
    EXPECT_TRUE(commandTypes().empty());
}

TEST_F(DeviceScreenTest, FailuresOfTheConnectionAreReported)
{
    createPage();
    UpdateChecker *checker = UpdateChecker::instance();
    emit harness->resetFailed();
    settleEvents();
    ASSERT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(dialogs.prompts.at(0).message.text, "Device reset failed to complete successfully.");
    EXPECT_EQ(dialogs.prompts.at(0).message.title, "Tonvale DSP");

    checker->setState(UpdateChecker::Updating);
    // Stays -1 if the message never opens, so a missing prompt cannot pass for a state.
    int stateWhileOpen = -1;
    // Runs while the message is open. The checker must already be idle then, and not only after
    // the user has closed the message.
    dialogs.whileOpen = [&](const Dialogs::RecordingResponder::Prompt &) {
        stateWhileOpen = checker->state();
    };
    emit harness->flashUpdateFailed();
    settleEvents();
    ASSERT_EQ(dialogs.prompts.size(), 2);
    EXPECT_EQ(dialogs.prompts.at(1).message.text, "The firmware update failed to complete successfully.");
    EXPECT_EQ(stateWhileOpen, UpdateChecker::Idle);
}

TEST_F(DeviceScreenTest, NvmExportsAskWhereAndRememberTheFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    setDebugOption(true);
    createPage();
    connectCatalogueProduct(PictureProduct);
    harness->takeCommands();
    const QString startFolder = AppSettings::instance()->defaultQmfDir();
    // The folder a does not exist, and does not need to: the page just remembers the path's folder
    // and passes the whole path on.
    const QString path = folder.filePath("a/dump.bin");

    dialogs.fileAnswers.push_back(path);
    QTest::mouseClick(part("downloadNvmButton"), Qt::LeftButton);
    ASSERT_EQ(dialogs.prompts.size(), 1);
    const Dialogs::FileRequest &request = dialogs.prompts.at(0).file;
    EXPECT_EQ(request.kind, Dialogs::FileRequest::Save);
    EXPECT_EQ(request.title, "Exported NVM File");
    EXPECT_EQ(request.filter, "Raw Data (*.bin)");
    // The dialog starts in the folder remembered before; the new one is stored after the answer.
    EXPECT_EQ(request.folder, startFolder);
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), folder.filePath("a"));
    const std::vector<ConnectCommand> commands = harness->takeCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].type, AbstractVnpConnectPrivate::CommandNvmSettings);
    EXPECT_EQ(std::get<std::string>(commands[0].arguments.at(0)), path.toStdString());

    // Cancelled: nothing remembered, nothing sent.
    AppSettings::instance()->setDefaultQmfDir(folder.path());
    // No answers are queued now, so each of the three requests is cancelled.
    for (const char *button : {"downloadNvmButton", "downloadNvmFixedButton", "downloadNvmAppButton"})
        QTest::mouseClick(part(button), Qt::LeftButton);
    // One prompt from the export above and three from here, which puts the two titles not yet
    // checked at 2 and 3.
    ASSERT_EQ(dialogs.prompts.size(), 4);
    EXPECT_EQ(dialogs.prompts.at(2).file.title, "Exported Fixed NVM File");
    EXPECT_EQ(dialogs.prompts.at(3).file.title, "Exported NVM App File");
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), folder.path());
    // The folder set above is unchanged as well, so a cancelled request leaves no trace.
    EXPECT_TRUE(harness->takeCommands().empty());

    // Without the debug option the buttons are hidden and do nothing.
    page.reset();
    setDebugOption(false);
    createPage();
    dialogs.prompts.clear();
    for (const char *button : {"downloadNvmButton", "downloadNvmFixedButton", "downloadNvmAppButton"}) {
        EXPECT_FALSE(shown(button));
        QTest::mouseClick(part(button), Qt::LeftButton);
    }
    EXPECT_TRUE(dialogs.prompts.isEmpty());
}

TEST_F(DeviceScreenTest, RestoreOpensTheBackupFolder)
{
    createPage();
    QStringList folders;
    // Takes the place of the real restore, so the test sees which folder it would be opened with.
    page->setRestoreFunction([&](const QString &folder) { folders << folder; });
    const QString backup = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backup";
    // Removed first, so that the first trigger finds no backup folder and passes an empty one; the
    // second finds it and passes its path.
    QDir(backup).removeRecursively();
    part<QAction>("actionRestore")->trigger();
    ASSERT_TRUE(QDir().mkpath(backup));
    part<QAction>("actionRestore")->trigger();
    // Cleans up before the comparison, so the folder is gone even if that fails.
    QDir(backup).removeRecursively();
    EXPECT_EQ(folders, (QStringList{"", backup}));
}

} // namespace

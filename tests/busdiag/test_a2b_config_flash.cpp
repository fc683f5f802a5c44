// The A2B tab's Flash: dialogs, the descriptor address from a simulated
// device, the image written from the compact export and the flash queued.

#include "busdiag/busdiag_timings.h"
#include "busdiag/general_test_widget.h"
#include "connect/bus_devices.h"
#include "connect_harness.h"
#include "fake_bus_engine.h"
#include "gui_model_fixture.h"
#include "protocol/qmf_file.h"
#include "qt_printers.h"
#include "settings/app_settings.h"
#include "sim_client.h"
#include "widgets/recording_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using vndsp::masternode::GeneralTestWidget;

namespace {

// The run of 33 spaces is part of the text; the boxes are compared with it character for
// character.
const QString AddressMessage =
    QStringLiteral("Failed to retrieve the A2B Bus Configuration Descriptor address "
                   "from device.") +
    QString(33, QLatin1Char(' ')) + QStringLiteral("This feature may not be supported by the unit.");

const QString NoDeviceMessage =
    QStringLiteral("No device is connected: the A2B network configuration cannot be flashed.");

// Presses the form's flash button and checks what comes out in three places: the prompts recorded
// by the dialog responder, the frames the simulated device received, and the commands queued in
// the connection harness. The files it writes lie under one temporary folder.
class A2bConfigFlashTest : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        QCoreApplication::setOrganizationName("Tonvale");
        QCoreApplication::setApplicationName("Tonvale DSP");
        // Has to come before the settings are written below, because setPath() does not affect
        // QSettings objects that already exist.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.filePath("settings"));
        harness = std::make_unique<ConnectHarness>();
        harness->setConnectedState(true);
        // The success test finds this product number again in the version of the written image.
        model->setProduct(0x4006);
        // busDiagTimings() gives access to shared values that a test may shorten, so they are
        // copied here and put back in TearDown().
        savedTimings = busDiagTimings();
        form = std::make_unique<GeneralTestWidget>();
        startFolder = dir.filePath("start");
        QDir().mkpath(startFolder);
        AppSettings::instance()->setDefaultQmfDir(startFolder);
        xmlFolder = dir.filePath("xml");
        xmlPath = written(xmlFolder, "compact.xml", compactExport());
    }
    // The endpoint drops its engine pointer while both still exist, and the form goes before the
    // harness it works on. AppSettings is deleted so that the next test does not go on with
    // settings from this test's folder.
    void TearDown() override
    {
        a2b()->setEngine(nullptr);
        form.reset();
        harness.reset();
        busDiagTimings() = savedTimings;
        delete AppSettings::instance();
        GuiModelTest::TearDown();
    }

    static QByteArray compactExport()
    {
        QFile file(QStringLiteral(TONVALE_A2B_TEST_DATA "/compact.xml"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }
    // Creates the folder if needed and replaces an existing file. The bytes are on disk when the
    // path is returned, since the local QFile closes on leaving.
    static QString written(const QString &folder, const char *name, const QByteArray &bytes)
    {
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + QString::fromLatin1(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    vndsp::connect::QVnpA2b *a2b() const { return harness->a2bDevice()->endpoint(); }

    // The A2B endpoint on a connected simulated device.
    void attachDevice(uint32_t address = 0x00012000)
    {
        // Connects only once per test. Later calls just change the address and empty the logs, so
        // a test can call this again for each row.
        if (!a2b()->isAttached()) {
            ASSERT_TRUE(sim.connect());
            a2b()->setVnp(sim.client.get());
        }
        sim.device->configureJobs([address](vn::test::SimMdiJobs &jobs) { jobs.a2bDescriptor = address; });
        // Drops the frames of connecting too, so descriptorRequests() counts from this call on.
        sim.device->clearLogs();
    }
    int descriptorRequests() const
    {
        int count = 0;
        // Counted from what the device received, so a request that never went over the link does
        // not show up here.
        for (const auto &frame : sim.device->receivedFrames())
            count += frame.command == 0x64B;
        return count;
    }

    // click() returns only after the whole flow has run, dialogs and waits included, so the tests
    // can check the outcome on the next line.
    void flash() { form->findChild<QPushButton *>(QStringLiteral("btnUpdateA2bNetworkConfig"))->click(); }

    // The message prompts' informative texts; each box checked for its form.
    QStringList boxes() const
    {
        // The prompts pile up over several flashes; a test that needs only the latest clears
        // dialogs.prompts first. An empty list means that no error was shown.
        QStringList texts;
        for (const auto &prompt : dialogs.prompts) {
            if (prompt.kind != Dialogs::RecordingResponder::Prompt::Message)
                continue;
            const Dialogs::MessageRequest &box = prompt.message;
            EXPECT_EQ(box.text, "ERROR");
            EXPECT_EQ(box.icon, QMessageBox::Warning);
            EXPECT_EQ(box.buttons, QMessageBox::Close);
            EXPECT_EQ(box.buttonTexts.size(), 1);
            if (!box.buttonTexts.isEmpty()) {
                EXPECT_EQ(box.buttonTexts[0].first, QMessageBox::Close);
                EXPECT_EQ(box.buttonTexts[0].second, "    Close    ");
            }
            EXPECT_EQ(box.parent, form.get());
            texts << box.informativeText;
        }
        return texts;
    }
    QList<Dialogs::FileRequest> fileDialogs() const
    {
        QList<Dialogs::FileRequest> files;
        for (const auto &prompt : dialogs.prompts) {
            if (prompt.kind == Dialogs::RecordingResponder::Prompt::File)
                files << prompt.file;
        }
        return files;
    }
    std::vector<std::string> flashes()
    {
        std::vector<std::string> paths;
        // Taking the commands empties the queue, so each call reports only the flashes since the
        // previous one. Commands of other types are dropped with them.
        for (const vndsp::connect::ConnectCommand &command : harness->takeCommands()) {
            if (command.type == ConnectHarness::CommandFlash)
                paths.push_back(std::get<std::string>(command.arguments.at(0)));
        }
        return paths;
    }

    // Declared first and so destroyed last: its destructor removes the folder with all files in
    // it.
    QTemporaryDir dir;
    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<GeneralTestWidget> form;
    Dialogs::RecordingResponder dialogs;
    // Owns the client that the endpoint holds by plain pointer; TearDown() resets the harness
    // before this member goes.
    SimClient sim;
    FakeBusEngine engine;
    BusDiagTimings savedTimings;
    QString startFolder;
    QString xmlFolder;
    QString xmlPath;
};

TEST_F(A2bConfigFlashTest, WithoutADeviceTheMessageSaysSo)
{
    dialogs.fileAnswers = {xmlPath};
    flash();
    const auto files = fileDialogs();
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(files[0].kind, Dialogs::FileRequest::Open);
    EXPECT_EQ(files[0].title, "Select SigmaStudio File");
    EXPECT_EQ(files[0].filter, "*.xml");
    EXPECT_EQ(files[0].folder, startFolder);
    EXPECT_EQ(files[0].parent, form.get());
    EXPECT_EQ(boxes(), QStringList{NoDeviceMessage});
    // Without a device the chosen file's folder is not remembered, unlike in the malformed XML
    // test, where the device is present.
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), startFolder);
    EXPECT_TRUE(flashes().empty());

    // Unplugged while the file dialog is open.
    attachDevice();
    dialogs.prompts.clear();
    dialogs.fileAnswers = {xmlPath};
    // Takes the client away while the prompt is up, after the button was pressed with a device
    // attached.
    dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) { a2b()->setVnp(nullptr); };
    flash();
    EXPECT_EQ(boxes(), QStringList{NoDeviceMessage});
    // A request sent before the dialog opened would have been counted, so the device is asked only
    // once the dialog has closed.
    EXPECT_EQ(descriptorRequests(), 0);
    EXPECT_TRUE(flashes().empty());
}

TEST_F(A2bConfigFlashTest, AnImageNamedWithoutItsSuffixGetsIt)
{
    attachDevice();
    const QString typed = dir.filePath("a2bcfg");
    // Answers are used in order: the first goes to the open dialog, the second to the save dialog.
    dialogs.fileAnswers = {xmlPath, typed};
    flash();
    EXPECT_EQ(boxes(), QStringList{});
    EXPECT_FALSE(QFile::exists(typed));
    vn::QmfFile image;
    ASSERT_EQ(image.load((typed + ".qmf").toUtf8().toStdString()), 0);
    EXPECT_EQ(image.address(), 0x00012000u);
    EXPECT_EQ(flashes(), std::vector<std::string>{(typed + ".qmf").toUtf8().toStdString()});

    // The completed name exists: declining its replacement writes and
    // flashes nothing.
    QFile::resize(typed + ".qmf", 0);
    dialogs.prompts.clear();
    dialogs.fileAnswers = {xmlPath, typed};
    dialogs.messageAnswers = {QMessageBox::No};
    flash();
    // Open, save and the question about replacing the file, which is therefore at index 2. boxes()
    // is not used here because it expects every message to be an error box.
    ASSERT_EQ(dialogs.prompts.size(), 3);
    EXPECT_TRUE(dialogs.prompts[2].message.text.contains("a2bcfg.qmf"));
    // The file was cut to zero bytes above, so any write would show as a size.
    EXPECT_EQ(QFileInfo(typed + ".qmf").size(), 0);
    EXPECT_TRUE(flashes().empty());
}

// A dot inside the name is no suffix; the suffix in another case is.
TEST_F(A2bConfigFlashTest, OnlyANameEndingInTheImageSuffixIsKeptAsTyped)
{
    attachDevice();
    for (const auto &[typed, saved] : {std::pair{"a2b v1.2", "a2b v1.2.qmf"}, {"LOUD.QMF", "LOUD.QMF"}}) {
        SCOPED_TRACE(typed);
        dialogs.fileAnswers = {xmlPath, dir.filePath(QLatin1String(typed))};
        flash();
        EXPECT_EQ(boxes(), QStringList{});
        // One path per pass, as flashes() has already taken those of the pass before.
        EXPECT_EQ(flashes(), std::vector<std::string>{dir.filePath(QLatin1String(saved)).toStdString()});
    }
    EXPECT_FALSE(QFile::exists(dir.filePath("a2b v1.2")));
}

TEST_F(A2bConfigFlashTest, CancelledOpenStillAsksTheDeviceOnce)
{
    struct Row
    {
        uint32_t address;
        QStringList boxes;
    };
    // A device that reports address 0 has no usable descriptor and brings up the message; with a
    // real address the cancelled dialog ends the flow silently.
    const Row rows[] = {{0, {AddressMessage}}, {0x00012000, {}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.address);
        attachDevice(row.address);
        dialogs.prompts.clear();
        // No file answer is set, which stands for a cancelled open dialog.
        flash();
        EXPECT_EQ(boxes(), row.boxes);
        EXPECT_EQ(fileDialogs().size(), 1);
        // Stays at one in the second pass too, because attachDevice() cleared the log.
        EXPECT_EQ(descriptorRequests(), 1);
        EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), startFolder);
    }
}

TEST_F(A2bConfigFlashTest, MalformedXmlShowsTheParsersText)
{
    attachDevice();
    dialogs.fileAnswers = {written(xmlFolder, "broken.xml", "<A2B_Network><Node")};
    flash();
    EXPECT_EQ(boxes(), QStringList{"Invalid or malformed XML file"});
    EXPECT_EQ(fileDialogs().size(), 1);
    // The folder is remembered once a file is chosen, even if its content then fails to parse.
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), xmlFolder);
    EXPECT_TRUE(flashes().empty());
}

TEST_F(A2bConfigFlashTest, SuccessWritesTheImageAtTheDeviceAddressAndFlashesIt)
{
    attachDevice(0x00012000);
    // The two bytes are the UTF-8 form of a single non-ASCII letter, so the path must survive the
    // conversion to the narrow string in the flash command.
    const QString saveFolder = dir.filePath(QString::fromUtf8("\xc3\xa4"));
    QDir().mkpath(saveFolder);
    const QString imagePath = saveFolder + QStringLiteral("/a2b.qmf");
    dialogs.fileAnswers = {xmlPath, imagePath};
    flash();

    EXPECT_EQ(boxes(), QStringList{});
    const auto files = fileDialogs();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[1].kind, Dialogs::FileRequest::Save);
    EXPECT_EQ(files[1].title, "Select Location To Save QMF File");
    EXPECT_EQ(files[1].filter, "*.qmf");
    // The save dialog starts where the XML was picked, not in the start folder, because the
    // default has moved by then.
    EXPECT_EQ(files[1].folder, xmlFolder);
    EXPECT_EQ(descriptorRequests(), 1);

    vn::QmfFile image;
    ASSERT_EQ(image.load(imagePath.toUtf8().toStdString()), 0);
    EXPECT_EQ(image.name(), "A2B Network Settings");
    EXPECT_EQ(image.address(), 0x00012000u);
    EXPECT_EQ(image.version()->productId, 0x4006);
    EXPECT_EQ(flashes(), std::vector<std::string>{imagePath.toUtf8().toStdString()});
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), saveFolder);
}

TEST_F(A2bConfigFlashTest, CancelledOrUnwritableSaveFlashesNothing)
{
    attachDevice();
    // The null second answer cancels the save dialog.
    dialogs.fileAnswers = {xmlPath, QString()};
    flash();
    EXPECT_EQ(boxes(), QStringList{});
    EXPECT_EQ(AppSettings::instance()->defaultQmfDir(), xmlFolder);
    EXPECT_TRUE(flashes().empty());

    dialogs.prompts.clear();
    // The folder "missing" is never created, so the image cannot be opened for writing.
    dialogs.fileAnswers = {xmlPath, dir.filePath("missing/a2b.qmf")};
    flash();
    EXPECT_EQ(boxes(), QStringList{"Error with given file"});
    EXPECT_FALSE(QFile::exists(dir.filePath("missing/a2b.qmf")));
    EXPECT_TRUE(flashes().empty());
}

TEST_F(A2bConfigFlashTest, AnUnansweredOrBrokenRequestGivesTheAddressMessageInTime)
{
    busDiagTimings().a2bFlash = 200ms;
    // The fake engine takes the place of a device and leaves a request open until the test answers
    // or breaks it.
    a2b()->setEngine(&engine);
    dialogs.fileAnswers = {xmlPath};
    QElapsedTimer clock;
    clock.start();
    flash();
    // The unanswered request ran out on the wait set here, not on the
    // program's own quarter minute.
    const qint64 took = clock.elapsed();
    RecordProperty("address_message_ms", int(took));
    // The lower bound shows that the flow really waited for an answer instead of giving up at
    // once.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 15000);
    ASSERT_EQ(engine.calls("a2bDescriptorAddress").size(), 1u);
    EXPECT_EQ(boxes(), QStringList{AddressMessage});
    EXPECT_EQ(fileDialogs().size(), 1);

    // A broken promise, with the full bound: the break alone ends the wait.
    busDiagTimings().a2bFlash = 15s;
    dialogs.prompts.clear();
    dialogs.fileAnswers = {xmlPath};
    // A second thread is needed because flash() blocks this one while it waits. Job 1 is the
    // second request; job 0 is the one abandoned above.
    std::thread breaker([this] {
        if (engine.waitForCalls(2))
            engine.breakJob(1);
    });
    clock.restart();
    // A broken promise reaches the waiting side as an exception from the future, which must not
    // escape from the click.
    EXPECT_NO_THROW(flash());
    breaker.join();
    // Well under the 15 s bound, so running out of time cannot be what ended the wait.
    EXPECT_LT(clock.elapsed(), 10000);
    EXPECT_EQ(boxes(), QStringList{AddressMessage});
    // The abandoned first request may still end; nobody waits for it.
    engine.answer(0, 0x12000);
}

} // namespace

/*
 * Drives the New, Open, Save, Save As and close commands of TuneCommands against a real model and
 * real files in temporary folders, while the dialogs are answered from scripted lists. A fixture
 * test typically queues answers in m_dialogs, runs a command, then checks the recorded prompts
 * together with the model, the settings and the bytes on disk. The hooks handed to the commands
 * read plain flags of the fixture, so a test goes from idle to connected, updating or busy by
 * setting a bool. Model and settings are shared instances, so the fixture fetches them for each
 * test and deletes them afterwards. The support links are tested apart, without the fixture.
 */
#include "app/tune_commands.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"
#include "model/equalizer_point_model.h"
#include "model/point_list_model.h"
#include "model/speaker_model.h"
#include "model/time_align_model.h"
#include "protocol/vnp_dsp_settings.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include "../widgets/style_test_support.h"
#include "damaged_tunes.h"
#include "opened_urls.h"
#include "qt_printers.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

using vn::app::TuneCommands;

namespace {

// The message boxes and the file dialogs (as "kind|title|folder|filter") shown so far.
std::vector<Dialogs::MessageRequest> messages(const Dialogs::RecordingResponder &dialogs)
{
    // The result is a copy taken at the time of the call, so the tests call this again after a
    // command. File dialogs are left out and do not shift the indexes: the second message box is
    // at 1 however many file dialogs came between.
    std::vector<Dialogs::MessageRequest> shown;
    for (const auto &prompt : dialogs.prompts)
        if (prompt.kind == Dialogs::RecordingResponder::Prompt::Message)
            shown.push_back(prompt.message);
    return shown;
}

// One string comparison checks all four parts of a request. A request of another kind than Save
// reads as "open", and message boxes are not counted, so index 1 is the second file dialog.
QStringList fileDialogs(const Dialogs::RecordingResponder &dialogs)
{
    QStringList shown;
    for (const auto &prompt : dialogs.prompts)
        if (prompt.kind == Dialogs::RecordingResponder::Prompt::File)
            shown << QString(prompt.file.kind == Dialogs::FileRequest::Save ? "save" : "open") + "|" +
                         prompt.file.title + "|" + prompt.file.folder + "|" + prompt.file.filter;
    return shown;
}

// Has to match the program's text to the character, markup included, because the load failure test
// appends it to each sentence and compares the whole message.
const QString Support =
    "<br><br>Please check <a href=\"https://www.tonvale.example\"><span style=\"text-decoration: "
    "underline; color:#dbdbdb;\">tonvale.example</span></a> for support and the latest software.";

// A fresh model, a settings store of its own, scripted dialogs and a real
// preset box wired to the model as the window wires it.
class TuneCommandsTest : public ::testing::Test
{
protected:
    // The steps depend on each other: the store's path comes before the settings, the settled
    // model before the preset box, and the wired box before the commands that move it through a
    // hook.
    void SetUp() override
    {
        ASSERT_TRUE(m_store.isValid());
        ASSERT_TRUE(m_dir.isValid());
        // QSettings::setPath affects only QSettings objects created after it, so it has to come
        // before AppSettings is fetched.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_store.path());
        m_settings = AppSettings::instance();
        m_model = vndsp::model::DspModel::instance();
        ASSERT_TRUE(settle());
        m_presets.addItems({"Preset 1", "Preset 2", "Preset 3", "Preset 4"});
        // Connected after the items are added: filling an empty box moves its index from -1 to 0,
        // and that signal would already call setProfile during the set-up.
        QObject::connect(&m_presets, &QComboBox::currentIndexChanged, m_model,
                         &vndsp::model::DspModel::setProfile);

        vn::app::TuneCommandHooks hooks;
        // The hooks capture the fixture and read its members at the time of the call, so a flag
        // changed in the middle of a command is seen by the next question asked.
        hooks.isConnected = [this] { return m_connected; };
        hooks.updateRunning = [this] { return m_updateRunning; };
        hooks.deviceBusy = [this] { return m_deviceBusy; };
        hooks.selectScreen = [this](int screen) { m_screens << screen; };
        hooks.updateScreenButtons = [this] { ++m_screenButtonUpdates; };
        hooks.setPresetIndex = [this](int index, bool signalsActive) {
            // A QSignalBlocker given a null pointer blocks nothing, so the same two lines serve
            // both cases. With signalsActive the new index travels on to the model's setProfile;
            // without it only the box moves.
            const QSignalBlocker blocker(signalsActive ? nullptr : &m_presets);
            m_presets.setCurrentIndex(index);
        };
        // The null argument stands where a window would go: the tests run without a main window.
        m_commands = std::make_unique<TuneCommands>(*m_model, *m_settings, nullptr, hooks);
    }
    // The commands go first because they were built on the model and the settings deleted below.
    // The wait between lets the model's generator come to rest before the model is deleted.
    void TearDown() override
    {
        m_commands.reset();
        settle();
        delete m_model;
        delete m_settings;
    }
    // Waits up to 30 seconds for the model's generator to be idle and returns false when the time
    // runs out. SetUp treats that as a failure, TearDown goes on regardless.
    bool settle() const
    {
        // The deadline passed on is the present moment, so each call only asks for the state and
        // does not block. The waiting is done by qWaitFor, which runs the event loop between the
        // calls.
        return QTest::qWaitFor(
            [this] { return m_model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, 30000);
    }
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // The bytes go out without text translation, so a later readAll can be compared with them
    // exactly. A failed ASSERT leaves this helper only; the calling test goes on.
    void writeFile(const QString &name, const QByteArray &bytes) const
    {
        // A local QFile, so the bytes are flushed and the file closed by the time the helper
        // returns and a command opens it.
        QFile f(path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // A saved tune of the model's product named name.
    QString savedTune(const std::string &name)
    {
        // The model keeps this name afterwards. A test that wants to see a load take effect
        // therefore sets another name before it opens the file.
        m_model->setName(name);
        // The second argument is false here; tests that need the file to be the tune's own call
        // saveAs once more with true and then find it in fileName().
        EXPECT_TRUE(m_model->saveAs(path(QString::fromStdString(name) + ".rax"), false, 0));
        return path(QString::fromStdString(name) + ".rax");
    }

    // Both folders and their contents are deleted when the fixture object is destroyed, after
    // TearDown has let go of the model and the settings.
    QTemporaryDir m_store;
    QTemporaryDir m_dir;
    AppSettings *m_settings = nullptr;
    vndsp::model::DspModel *m_model = nullptr;
    QComboBox m_presets;
    // Answers the dialogs from the queues messageAnswers and fileAnswers and keeps what was shown
    // in prompts. Assigning a queue replaces answers left over from an earlier step.
    Dialogs::RecordingResponder m_dialogs;
    std::unique_ptr<TuneCommands> m_commands;
    // These three are what the commands learn about the device. They start false, so a test begins
    // disconnected and idle unless it says otherwise.
    bool m_connected = false;
    bool m_updateRunning = false;
    bool m_deviceBusy = false;
    // Screen numbers the commands asked for, in order, so both a wrong screen and a repeated
    // request show up.
    QList<int> m_screens;
    int m_screenButtonUpdates = 0;
};

} // namespace

// Walks through the answers to the save question in turn: an unmodified tune, Cancel, Save with
// the file dialog cancelled, and Discard with a device connected. The message counts run on
// through the whole test.
TEST_F(TuneCommandsTest, NewTuneAsksOnlyForAModifiedTune)
{
    m_commands->newTune();
    EXPECT_TRUE(messages(m_dialogs).empty());
    EXPECT_EQ(m_screenButtonUpdates, 1);

    m_model->setName("Mine");
    // Set explicitly, since this flag and not the name is what the test is about.
    m_model->setModified(true);
    m_dialogs.messageAnswers = {QMessageBox::Cancel};
    m_commands->newTune();
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(messages(m_dialogs)[0].icon, QMessageBox::Warning);
    EXPECT_TRUE(messages(m_dialogs)[0].richText);
    EXPECT_TRUE(messages(m_dialogs)[0].title.isEmpty());
    EXPECT_EQ(messages(m_dialogs)[0].text,
              "The current DSP settings have been modified.<br>Do you want to save your "
              "changes?");
    EXPECT_EQ(messages(m_dialogs)[0].buttons, QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel);
    EXPECT_EQ(m_model->name(), "Mine") << "Cancel changes nothing";

    // Save without a file name asks for one; cancelling it abandons New.
    m_dialogs.messageAnswers = {QMessageBox::Save};
    m_commands->newTune();
    // No file answer is queued, which stands for a cancelled file dialog. The name checked next is
    // still "Mine", so New was given up as well.
    EXPECT_EQ(fileDialogs(m_dialogs).size(), 1);
    EXPECT_EQ(m_model->name(), "Mine");
    EXPECT_EQ(messages(m_dialogs).size(), 2u) << "a cancelled save dialog shows nothing more";

    // With a device the question gets a different ending, which says that only the local tune is
    // replaced. endsWith leaves the common beginning, compared in full above, out of this check.
    m_connected = true;
    m_dialogs.messageAnswers = {QMessageBox::Discard};
    m_commands->newTune();
    EXPECT_TRUE(messages(m_dialogs).back().text.endsWith(
        " locally?<br><br><span style='font-size:9pt;'>(The connected "
        "device will retain all DSP settings)</span>"));
    EXPECT_EQ(m_model->name(), "Untitled");
    EXPECT_FALSE(m_model->isModified());
    // Still the 1 from the first New. The two abandoned ones and the one with a device added
    // nothing.
    EXPECT_EQ(m_screenButtonUpdates, 1) << "only without a device";
}

// A new tune measures distances in the unit the user chose last, in every
// preset, and is still unmodified.
TEST_F(TuneCommandsTest, NewTuneTakesTheUnitChosenLast)
{
    using vndsp::model::TimeAlignModel;
    // The default unit belongs to the class, not to a model, so it outlives this test's model. It
    // is kept here and put back at the end so that later tests find what they would have found.
    const TimeAlignModel::DistanceMeasurementSystem before = TimeAlignModel::defaultSystem();
    for (const auto unit : {TimeAlignModel::Metric, TimeAlignModel::Imperial}) {
        // Puts every preset in the opposite unit first, so a New that skipped even one of them
        // would be noticed.
        for (int p = 0; p < vndsp::model::DspModel::ProfileCount; ++p)
            m_model->timeAlign(p)->setDistanceMeasurementSystem(
                unit == TimeAlignModel::Metric ? TimeAlignModel::Imperial : TimeAlignModel::Metric);
        // Changing the units may leave the tune modified, and then New would ask a question for
        // which no answer is queued.
        m_model->setModified(false);
        TimeAlignModel::setDefaultSystem(unit);
        m_commands->newTune();
        for (int p = 0; p < vndsp::model::DspModel::ProfileCount; ++p)
            EXPECT_EQ(m_model->timeAlign(p)->distanceMeasurementSystem(), unit) << p;
        EXPECT_FALSE(m_model->isModified());
    }
    TimeAlignModel::setDefaultSystem(before);
}

// A combo box signals only a real change of index. Starting at index 2, New moves it to 0 and one
// signal is counted; starting at 0 there is nothing to change and the count stays 0.
TEST_F(TuneCommandsTest, NewTuneRunsThePresetSwitchOnlyWhenTheIndexChanges)
{
    for (const int start : {2, 0}) {
        m_presets.setCurrentIndex(start);
        // Confirms that the box drives the model, without which the profile check at the end would
        // prove little for the start at 0.
        ASSERT_EQ(m_model->profile(), start);
        // Created after the test has moved the box itself, so only changes made by New are
        // counted.
        QSignalSpy switched(&m_presets, &QComboBox::currentIndexChanged);
        m_commands->newTune();
        EXPECT_EQ(switched.count(), start == 0 ? 0 : 1) << "from preset " << start + 1;
        EXPECT_EQ(m_presets.currentIndex(), 0);
        EXPECT_EQ(m_model->profile(), 0);
    }
}

// Follows one file through Save As, Open and Save, and checks at each stage what the settings and
// the model remember of its path.
TEST_F(TuneCommandsTest, SaveAsThenOpenGivesTheTuneBack)
{
    m_model->setName("Round trip");
    m_model->setModified(true);
    // The first dialog starts in this folder. A successful save then stores the full file path in
    // the same setting, so the dialog for Open starts at trip.rax itself.
    m_settings->setDefaultRaxDir(m_dir.path());
    m_dialogs.fileAnswers = {path("trip.rax")};
    m_commands->saveTuneAsCommand();
    EXPECT_EQ(fileDialogs(m_dialogs).at(0),
              "save|Configuration File|" + m_dir.path() + "|Configuration File (*.rax)");
    EXPECT_TRUE(QFile::exists(path("trip.rax")));
    EXPECT_EQ(m_settings->defaultRaxDir(), path("trip.rax"));
    EXPECT_EQ(m_model->fileName(), path("trip.rax"));

    // Clears the model, so the name found after opening can only have come from the file.
    m_model->reset(false, true, false, false, true);
    // Moves box and model off the first preset, so that Open has to bring the box back in line
    // with whatever profile the loaded tune sets.
    m_presets.setCurrentIndex(3);
    m_model->setProfile(3);
    m_dialogs.fileAnswers = {path("trip.rax")};
    m_commands->openTuneCommand();
    EXPECT_EQ(fileDialogs(m_dialogs).at(1),
              "open|Configuration File|" + path("trip.rax") + "|Configuration File (*.rax)");
    EXPECT_EQ(m_model->name(), "Round trip");
    EXPECT_TRUE(messages(m_dialogs).empty());
    // One entry in the whole list: Open went to screen 0 once, and the Save As before it selected
    // no screen.
    EXPECT_EQ(m_screens, QList<int>{0});
    EXPECT_EQ(m_presets.currentIndex(), m_model->profile());

    // Save writes to the tune's own file without asking.
    m_model->setName("Saved again");
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_EQ(fileDialogs(m_dialogs).size(), 2);
    // Renames the model before the direct load, which goes past the commands, so "Saved again"
    // must come from the file that Save wrote.
    m_model->setName("Other");
    EXPECT_EQ(m_model->load(path("trip.rax"), 0, false), 0);
    EXPECT_EQ(m_model->name(), "Saved again");
}

// Covers a name typed without the suffix. The file dialog could only ask about the name as typed,
// so the question about the completed name has to come from the commands.
TEST_F(TuneCommandsTest, SaveAddsTheSuffixAndAsksBeforeReplacingTheCompletedName)
{
    m_model->setName("Suffixed");
    // Save without a file of its own goes through Save As.
    m_dialogs.fileAnswers = {path("mytune")};
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_FALSE(QFile::exists(path("mytune")));
    EXPECT_TRUE(QFile::exists(path("mytune.rax")));
    EXPECT_EQ(m_model->fileName(), path("mytune.rax"));
    EXPECT_TRUE(messages(m_dialogs).empty());

    // The completed name exists: declining keeps the file as it was.
    const QByteArray before = [&] {
        // Reads the file before the declined save, for a byte comparison after it. The QFile
        // closes when the lambda returns.
        QFile f(path("mytune.rax"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    m_model->setName("Replaced");
    m_dialogs.fileAnswers = {path("mytune")};
    m_dialogs.messageAnswers = {QMessageBox::No};
    // An empty path is how saveTuneAs reports that nothing was saved.
    EXPECT_TRUE(m_commands->saveTuneAs(m_dir.path()).isEmpty());
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(messages(m_dialogs)[0].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(messages(m_dialogs)[0].text.contains(path("mytune.rax")));
    QFile kept(path("mytune.rax"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), before);

    // Accepted, it is replaced.
    m_dialogs.fileAnswers = {path("mytune")};
    m_dialogs.messageAnswers = {QMessageBox::Yes};
    EXPECT_EQ(m_commands->saveTuneAs(m_dir.path()), path("mytune.rax"));
    // Reads the file back to show that its contents were replaced, and not only that the path was
    // returned.
    EXPECT_EQ(m_model->load(path("mytune.rax"), 0, false), 0);
    EXPECT_EQ(m_model->name(), "Replaced");
    EXPECT_EQ(messages(m_dialogs).size(), 2u);
}

// A test for any dot would not do: "Golf 7.5" seems to have the suffix "5", yet must become "Golf
// 7.5.rax". Only an ending of .rax, in upper or lower case, keeps the typed name.
TEST_F(TuneCommandsTest, OnlyANameEndingInTheTuneSuffixIsKeptAsTyped)
{
    // A dot inside a name is part of it; the suffix in any case is the
    // suffix, and its question was the file dialog's.
    const struct
    {
        const char *typed;
        const char *written;
    } cases[] = {
        {"Golf 7.5", "Golf 7.5.rax"}, {"v1.2", "v1.2.rax"},     {"tune.backup", "tune.backup.rax"},
        {"Kept.RAX", "Kept.RAX"},     {"kept.rax", "kept.rax"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        m_dialogs.fileAnswers = {path(c.typed)};
        EXPECT_EQ(m_commands->saveTuneAs(m_dir.path()), path(c.written));
        EXPECT_TRUE(QFile::exists(path(c.written)));
        EXPECT_EQ(m_model->fileName(), path(c.written));
    }
    // None of the five saves asked. The first three completed names were new, and the last two
    // were typed whole, which holds even on a file system that takes Kept.RAX and kept.rax for one
    // file.
    EXPECT_TRUE(messages(m_dialogs).empty());
    EXPECT_FALSE(QFile::exists(path("Golf 7.5")));

    // The completed name of a dotted one that exists is asked about.
    m_dialogs.fileAnswers = {path("Golf 7.5")};
    m_dialogs.messageAnswers = {QMessageBox::No};
    EXPECT_TRUE(m_commands->saveTuneAs(m_dir.path()).isEmpty());
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    // The question names the completed file, the one that would be replaced, and not the name that
    // was typed.
    EXPECT_TRUE(messages(m_dialogs)[0].text.contains(path("Golf 7.5.rax")));
}

// Goes through No and Yes with a device and then a load without one. The model is renamed before
// each load that should succeed, so that "Stored" can only come from the file.
TEST_F(TuneCommandsTest, OpenAsksBeforeOverwritingAConnectedDevice)
{
    const QString tune = savedTune("Stored");
    m_model->setName("Current");
    m_connected = true;
    m_dialogs.fileAnswers = {tune};
    m_dialogs.messageAnswers = {QMessageBox::No};
    m_commands->openTuneCommand();
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(messages(m_dialogs)[0].icon, QMessageBox::Question);
    EXPECT_EQ(messages(m_dialogs)[0].buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    EXPECT_EQ(messages(m_dialogs)[0].text,
              "Loading from the file: <br><br><b>'" + tune +
                  "'</b><br><br>will overwrite all current settings on the device."
                  "<br><br>Would you like to continue?");
    EXPECT_EQ(m_model->name(), "Current") << "declined: nothing loaded";
    EXPECT_EQ(m_settings->defaultRaxDir(), tune) << "the choice is remembered all the same";

    m_dialogs.fileAnswers = {tune};
    // Yes leads straight to the load: the file is of the model's own product, so the question
    // about another device does not follow.
    m_dialogs.messageAnswers = {QMessageBox::Yes};
    m_commands->openTuneCommand();
    EXPECT_EQ(m_model->name(), "Stored");

    m_connected = false;
    m_model->setName("Current");
    m_dialogs.fileAnswers = {tune};
    m_commands->openTuneCommand();
    EXPECT_EQ(messages(m_dialogs).size(), 2u) << "never asked without a device";
    EXPECT_EQ(m_model->name(), "Stored");
}

// Opening with a device connected can ask twice, first about overwriting its settings and then
// about the product. The test declines the second, accepts both, and finally turns the warnings
// off.
TEST_F(TuneCommandsTest, AnotherProductsTuneAsksUnlessWarningsAreIgnored)
{
    // The file is written while the model is product 0x12. Changing the model to 0x2019 afterwards
    // is what makes the file one of another product.
    m_model->setProduct(0x12);
    const QString tune = savedTune("Other product");
    // A device of another product is connected.
    m_connected = true;
    m_model->setDeviceOutputs(12);
    m_model->setProduct(0x2019);
    m_model->setName("Current");
    m_presets.setCurrentIndex(2);
    // Created after the box was put on index 2, so a count of 0 means that the declined load did
    // not move it, not even there and back.
    QSignalSpy presetBox(&m_presets, &QComboBox::currentIndexChanged);

    m_dialogs.fileAnswers = {tune};
    m_dialogs.messageAnswers = {QMessageBox::Yes, QMessageBox::No};
    // The path is returned although the load was declined: it tells which file was chosen, not
    // that it was loaded.
    EXPECT_EQ(m_commands->openTune(m_dir.path()), tune);
    ASSERT_EQ(messages(m_dialogs).size(), 2u) << "the questions only, no message after No";
    EXPECT_EQ(messages(m_dialogs)[1].text,
              "This file has settings created for a different device than the one you are "
              "connected to.<br><br><b>" +
                  tune + "</b><br><br>Would you like to apply these settings anyway?");
    EXPECT_EQ(m_model->name(), "Current");
    EXPECT_EQ(m_presets.currentIndex(), 2);
    EXPECT_EQ(presetBox.count(), 0);

    m_dialogs.fileAnswers = {tune};
    m_dialogs.messageAnswers = {QMessageBox::Yes, QMessageBox::Yes};
    m_commands->openTune(m_dir.path());
    EXPECT_EQ(m_model->name(), "Other product");
    EXPECT_EQ(m_model->product(), 0x2019) << "the device decides";
    EXPECT_EQ(messages(m_dialogs).size(), 4u);

    m_model->setName("Current");
    // With warnings ignored the overwrite question is dropped too, although the device is still
    // connected. The total stays at 4 and no answer is queued.
    m_settings->setIgnoreLoadWarnings(true);
    m_dialogs.fileAnswers = {tune};
    m_commands->openTune(m_dir.path());
    EXPECT_EQ(m_model->name(), "Other product") << "loaded with force, no question";
    EXPECT_EQ(messages(m_dialogs).size(), 4u);
}

// With nothing connected, a tune opened after one of another product is
// simply opened: no question about a device, and the tune keeps its own
// product and version. New then starts the program's own tune, not one of
// the product opened last.
TEST_F(TuneCommandsTest, WithoutADeviceEachTuneIsItsOwn)
{
    // Version and product are set before each save because the file records them. The two tunes
    // differ in both, so a value carried over from the other one would be seen.
    m_model->setVersion(210);
    m_model->setProduct(0x1a2);
    const QString tune = savedTune("Product 1a2");
    m_model->setVersion(215);
    m_model->setProduct(0x439);
    const QString before = savedTune("Product 439");

    // The order matters: product 439 is opened first, so the open of 1a2 meets a model that holds
    // another product. That is the case that must not ask.
    for (const QString &path : {before, tune}) {
        m_dialogs.fileAnswers = {path};
        m_commands->openTune(m_dir.path());
    }
    // The text after << is evaluated only when the check fails, so indexing the first message does
    // no harm while the list is empty.
    EXPECT_TRUE(messages(m_dialogs).empty()) << messages(m_dialogs)[0].text.toStdString();
    EXPECT_EQ(m_model->name(), "Product 1a2");
    EXPECT_EQ(m_model->product(), 0x1a2);
    EXPECT_EQ(m_model->version(), 210);

    m_commands->newTune();
    // Back to 0 for both, not the 0x1a2 and 210 of the tune opened last. With a device, in the
    // steps below, New keeps the product and version.
    EXPECT_EQ(m_model->product(), 0);
    EXPECT_EQ(m_model->version(), 0);

    // A connected device keeps its own across New.
    m_connected = true;
    m_model->setDeviceOutputs(12);
    m_model->setProduct(0x2019);
    m_model->setVersion(215);
    m_commands->newTune();
    EXPECT_EQ(m_model->product(), 0x2019);
    EXPECT_EQ(m_model->version(), 215);
}

TEST_F(TuneCommandsTest, LoadFailuresShowTheirMessageWithTheSupportLine)
{
    writeFile("new.rax", "<?xml version=\"1.0\"?>\n<Project version=\"216\" product=\"0\" name=\"New\"/>\n");
    writeFile("notes.rax", "just some notes\n");
    struct Case
    {
        // The path offered to the file dialog and the part of the message before the support line,
        // with the path already written into it.
        QString file;
        QString sentence;
    };
    const std::vector<Case> cases = {
        {path("missing.rax"), "The file '" + path("missing.rax") + "' cannot be opened."},
        // A newer file: its version and the newest this program reads.
        {path("new.rax"),
         "The file '" + path("new.rax") +
             "' is not compatible with the current version of Tonvale DSP.<br><br>line 2: the "
             "tune's version 216 is newer than this program reads (215)"},
        // The reader's reason follows the sentence, the code comes last.
        {path("notes.rax"), "The file '" + path("notes.rax") +
                                "' is not able to be parsed.<br><br>line 1: Start tag expected.<br><br>Error "
                                "code: 1."},
    };
    for (const Case &c : cases) {
        // Clearing the record puts each case's message at index 0 and lets the size check mean
        // exactly one box.
        m_dialogs.prompts.clear();
        m_dialogs.fileAnswers = {c.file};
        m_dialogs.messageAnswers = {QMessageBox::Ok};
        m_commands->openTune(m_dir.path());
        ASSERT_EQ(messages(m_dialogs).size(), 1u) << c.file.toStdString();
        EXPECT_EQ(messages(m_dialogs)[0].icon, QMessageBox::Information);
        EXPECT_EQ(messages(m_dialogs)[0].buttons, QMessageBox::Ok);
        EXPECT_EQ(messages(m_dialogs)[0].text, c.sentence + Support);
    }

    // Results the reader may add later read as a parse failure; 0 and 5 show nothing.
    m_dialogs.prompts.clear();
    // Two answers for four calls, since only codes 6 and -1 are to show a box. The loop below
    // pairs row 0 with 6 and row 1 with -1.
    m_dialogs.messageAnswers = {QMessageBox::Ok, QMessageBox::Ok};
    m_commands->showLoadError(0, "a");
    m_commands->showLoadError(5, "a");
    m_commands->showLoadError(6, "a");
    m_commands->showLoadError(-1, "a");
    ASSERT_EQ(messages(m_dialogs).size(), 2u);
    for (const auto &[row, code] : {std::pair(0, "6"), std::pair(1, "-1")}) {
        const QString text = messages(m_dialogs)[row].text;
        EXPECT_TRUE(text.startsWith("The file 'a' is not able to be parsed.")) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Error code: %1.<br><br>Please check ").arg(code)))
            << text.toStdString();
    }
}

TEST_F(TuneCommandsTest, AFailedSaveIsReported)
{
    // A file has no entries, so a path that runs through it as if it were a folder cannot be
    // opened for writing.
    writeFile("plain", "a file, not a folder");
    const QString unwritable = path("plain/tune.rax");

    m_dialogs.fileAnswers = {unwritable};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    // A marker value that must survive. Save As remembers its path only after a successful write,
    // whereas Open remembers the choice even when the load is declined.
    m_settings->setDefaultRaxDir("/kept");
    m_commands->saveTuneAsCommand();
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(messages(m_dialogs)[0].icon, QMessageBox::Warning);
    EXPECT_EQ(messages(m_dialogs)[0].text, "The file '" + unwritable + "' could not be written.");
    EXPECT_EQ(m_settings->defaultRaxDir(), "/kept");

    // The save-changes question with a failed save keeps the tune.
    savedTune("Kept");
    // Passing true makes kept.rax the tune's own file, so the Save chosen below writes there
    // without a file dialog and runs into the obstacle.
    ASSERT_TRUE(m_model->saveAs(path("kept.rax"), true, 0));
    QFile::remove(path("kept.rax"));
    ASSERT_TRUE(m_dir.path() + "/kept.rax" == m_model->fileName());
    // A folder cannot be opened as a file, and with another folder inside it cannot be removed as
    // an empty one either, so the write has to fail.
    ASSERT_TRUE(QDir().mkpath(path("kept.rax/blocker"))) << "a folder where the file was";
    m_model->setModified(true);
    // Save answers the question about changes, Ok the report of the failure. The false result
    // tells the caller to keep the tune, just as Cancel would.
    m_dialogs.messageAnswers = {QMessageBox::Save, QMessageBox::Ok};
    EXPECT_FALSE(m_commands->confirmSaveChanges());
    EXPECT_EQ(messages(m_dialogs).back().text, "The file '" + path("kept.rax") + "' could not be written.");
}

// Tests which question is asked in which state. The order is running work first, then the unsaved
// tune, and a refusal at one question ends the matter.
TEST_F(TuneCommandsTest, CloseAsksAboutRunningWorkFirst)
{
    EXPECT_TRUE(m_commands->confirmClose()) << "idle and unmodified: no question";
    EXPECT_TRUE(messages(m_dialogs).empty());

    // An update keeps the device busy too: one question, and its answer
    // decides.
    m_updateRunning = true;
    m_deviceBusy = true;
    // The second answer is there to be left over. If the busy device led to a question of its own,
    // Cancel would make confirmClose return false.
    m_dialogs.messageAnswers = {QMessageBox::Yes, QMessageBox::Cancel};
    EXPECT_TRUE(m_commands->confirmClose());
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(messages(m_dialogs)[0].text,
              "A firmware update is currently running.\n\nAre you sure you want to exit Tonvale DSP?");
    EXPECT_EQ(messages(m_dialogs)[0].buttons, QMessageBox::Yes | QMessageBox::Cancel);
    EXPECT_EQ(messages(m_dialogs)[0].icon, QMessageBox::Warning);
    // The same the other way round: Cancel decides, and the Yes behind it would let the program
    // close if a second question were asked.
    m_dialogs.messageAnswers = {QMessageBox::Cancel, QMessageBox::Yes};
    EXPECT_FALSE(m_commands->confirmClose());
    EXPECT_EQ(messages(m_dialogs).size(), 2u);

    // Only the device is busy now and the tune is modified, so two boxes follow, one for the
    // device and one for the changes. They are messages 2 and 3, which brings the total to 4.
    m_updateRunning = false;
    m_model->setModified(true);
    m_dialogs.messageAnswers = {QMessageBox::Yes, QMessageBox::Discard};
    EXPECT_TRUE(m_commands->confirmClose());
    ASSERT_EQ(messages(m_dialogs).size(), 4u);
    EXPECT_EQ(messages(m_dialogs)[2].text,
              "A process is being performed on the device.\n\nAre you sure you want to exit Tonvale DSP?");
}

// A question still open when what it names ends gives way to the question
// for the state that holds then: an update that ends while the device is
// still busy, a device job that ends, each closes its box unanswered.
TEST_F(TuneCommandsTest, AnExitQuestionGivesWayWhenItsJobEnds)
{
    const QString updateText =
        "A firmware update is currently running.\n\nAre you sure you want to exit Tonvale DSP?";
    const QString deviceText =
        "A process is being performed on the device.\n\nAre you sure you want to exit Tonvale DSP?";
    // One run of confirmClose: the state it starts from, the answers it gets, and the result and
    // boxes expected.
    struct Row
    {
        const char *name;
        bool modified;
        // The answers given to the boxes that stay open to the end.
        std::deque<QMessageBox::StandardButton> answers;
        // The expected result of confirmClose, true when the program may close.
        bool closes;
        QStringList shown;
        // Runs in step with shown: entry i tells whether box i was closed by the end of its job
        // and not by an answer.
        QList<bool> withdrawn;
    };
    const QString saveText =
        "The current DSP settings have been modified.<br>Do you want to save your changes?";
    const std::vector<Row> rows = {
        {"both end, nothing to save", false, {}, true, {updateText, deviceText}, {true, true}},
        {"both end, then the tune's question",
         true,
         {QMessageBox::Discard},
         true,
         {updateText, deviceText, saveText},
         {true, true, false}},
        {"both end, the tune's question cancelled",
         true,
         {QMessageBox::Cancel},
         false,
         {updateText, deviceText, saveText},
         {true, true, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        m_dialogs.prompts.clear();
        // Both jobs and the modified flag are set again for each row, because the run before has
        // ended the jobs.
        m_model->setModified(row.modified);
        m_updateRunning = true;
        m_deviceBusy = true;
        // The update ends while its question is open, then the device's job
        // while the next one is.
        m_dialogs.whileOpen = [this](const Dialogs::RecordingResponder::Prompt &) {
            // The first open box ends the update and the next one the device's job. If the tune's
            // question opens after them, this only clears a flag that is already false, so that
            // box stays and takes its answer.
            if (m_updateRunning)
                m_updateRunning = false;
            else
                m_deviceBusy = false;
        };
        // Withdrawn boxes use up no answer. The first row therefore queues none and still may
        // close, and the other rows queue one for the tune's question alone.
        m_dialogs.messageAnswers = row.answers;
        EXPECT_EQ(m_commands->confirmClose(), row.closes);
        // Taken away so that the questions in the last part stay open until they are answered.
        m_dialogs.whileOpen = nullptr;
        QStringList shown;
        QList<bool> withdrawn;
        for (const auto &prompt : m_dialogs.prompts) {
            shown << prompt.message.text;
            withdrawn << prompt.withdrawn;
        }
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(withdrawn, row.withdrawn);
    }

    // Answered while it still holds, the question's answer decides.
    m_dialogs.prompts.clear();
    m_model->setModified(false);
    m_deviceBusy = true;
    m_dialogs.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(m_commands->confirmClose());
    m_dialogs.messageAnswers = {QMessageBox::Yes};
    EXPECT_TRUE(m_commands->confirmClose());
    // One box for each of the two calls, the first refusing and the second agreeing to close.
    EXPECT_EQ(m_dialogs.prompts.size(), 2);
}

// The message is rich text, so a path put in unescaped would have its "<b>" read as a tag. The
// characters must arrive as &lt;, &gt; and &amp; to be shown as they are.
TEST_F(TuneCommandsTest, PathsAreShownAsText)
{
    // The file is never created; the failure to open it is what brings its path into a message.
    m_dialogs.fileAnswers = {path("a<b>&c.rax")};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    m_commands->openTune(m_dir.path());
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_TRUE(
        messages(m_dialogs)[0].text.startsWith("The file '" + m_dir.path() + "/a&lt;b&gt;&amp;c.rax'"));
}

using vn::test::OpenedUrls;

TEST(SupportLinks, EnableBothActionsAndOpenOnlyWebAddresses)
{
    // Collects the addresses the links ask for, in order, so the test can compare them.
    OpenedUrls opened;
    QObject window;
    QAction manual;
    QAction guide;
    // Both start disabled, so being enabled afterwards is the work of setSupportLinks.
    manual.setEnabled(false);
    guide.setEnabled(false);
    vn::app::setSupportLinks(manual, guide, &window, "https://tonvale.example/manual",
                             "http://tonvale.example/guide");
    EXPECT_TRUE(manual.isEnabled());
    EXPECT_TRUE(guide.isEnabled());
    EXPECT_EQ(manual.toolTip(), "Online user manual for connected device");
    EXPECT_EQ(guide.toolTip(), "Online install guide for connected device");
    // Triggered in the opposite order to the arguments, so the recorded list also shows that each
    // action carries its own address.
    guide.trigger();
    manual.trigger();
    EXPECT_EQ(opened.urls,
              (QList<QUrl>{QUrl("http://tonvale.example/guide"), QUrl("https://tonvale.example/manual")}));

    opened.urls.clear();
    QAction local;
    QAction other;
    // Addresses with other schemes than http and https open nothing, whether they come through an
    // action, as file and ftp do here, or by the direct call below, which also returns false.
    vn::app::setSupportLinks(local, other, &window, "file:///etc/passwd", "ftp://tonvale.example/x");
    local.trigger();
    other.trigger();
    EXPECT_FALSE(vn::app::openSupportAddress(QUrl("javascript:alert(1)")));
    EXPECT_TRUE(opened.urls.isEmpty());
}

#include "moc_opened_urls.cpp"

// A tune cut short: Open refuses it and leaves the tune open before, and the
// following Save writes that tune's own file, never the refused one.
TEST_F(TuneCommandsTest, OpenRefusesATuneCutShort)
{
    const QByteArray whole = vn::test::twoPresetTuneWithABadSecondId();
    // Ends the text just before this profile's start tag. The project's end tag is lost with the
    // rest, so the XML is not well formed and the whole file is refused.
    const QByteArray tune = whole.left(whole.indexOf("<profile id=\"1x\""));
    writeFile("cut.rax", tune);
    const QString own = savedTune("Own");
    // Makes own the tune's file; otherwise the Save further down would ask for a name.
    ASSERT_TRUE(m_model->saveAs(own, true, 0));

    m_dialogs.fileAnswers = {path("cut.rax")};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    m_commands->openTune(m_dir.path());
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_TRUE(messages(m_dialogs)[0].text.startsWith("The file '" + path("cut.rax") +
                                                       "' is not able to be parsed."))
        << messages(m_dialogs)[0].text.toStdString();
    // File name and name are both checked, because taking over only the path would send the next
    // Save into cut.rax.
    EXPECT_EQ(m_model->fileName(), own);
    EXPECT_EQ(m_model->name(), "Own");

    m_dialogs.prompts.clear();
    EXPECT_TRUE(m_commands->saveTune());
    // No prompt of either kind: Save neither asked a question nor opened a file dialog.
    EXPECT_TRUE(m_dialogs.prompts.isEmpty());
    QFile file(path("cut.rax"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), tune);
}

// A tune as a hand, an older program or a newer firmware may leave it: each
// case spoils one line of it. The project's attributes sit on line 2, the
// map's on line 4, the speaker's on line 8, its points from line 10 on.
QByteArray handMadeTune(const QByteArray &project, const QByteArray &map, const QByteArray &speaker,
                        const QByteArray &points = {})
{
    // The placeholders are filled one after another in the same text, so an argument must not
    // contain one that is replaced later. "@points" starts its line and each point brings its own
    // line break, so with no points the closing tag stands alone there and the line numbers hold.
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<Project version="215" name="Hand made" @project>
    <outputs count="1">
        <map speaker="FrontLeftTweeter" @map/>
    </outputs>
    <profile id="0" name="Day">
        <master gain="-1.00"/>
        <speaker id="FrontLeftTweeter" @speaker>
            <eq count="0">
@points            </eq>
        </speaker>
    </profile>
</Project>
)")
        .replace("@project", project)
        .replace("@map", map)
        .replace("@speaker", speaker)
        .replace("@points", points);
}

QByteArray manyPoints(int count)
{
    QByteArray points;
    for (int i = 0; i < count; ++i)
        points += "                <point type=\"peaking\" freq=\"" + QByteArray::number(100 + 100 * i) +
                  ".00\" mag=\"-1.00\" qleft=\"2.00\" qright=\"2.00\"/>\n";
    return points;
}

// Values that do not parse, names that are no keys and places the model does
// not have are passed over and the tune opens; the window lists them once,
// and Save asks before it writes the file without them.
TEST_F(TuneCommandsTest, AnOpenThatPassedPartsOverListsThemAndSaveAsks)
{
    // The attributes that read without complaint. Each case takes them over and spoils one place,
    // so a line listed in the message can be traced to that place.
    const QByteArray project = "profile=\"0\"";
    const QByteArray map = "channel=\"0\"";
    const QByteArray speaker = "gain=\"-2.00\"";
    const struct
    {
        const char *name;
        QByteArray tune;
        // In the message: the line of the spoiled element.
        const char *shown;
    } cases[] = {
        {"gain abc", handMadeTune(project, map, "gain=\"abc\""), "line 8:"},
        {"mute true", handMadeTune(project, map, speaker + " mute=\"true\""), "line 8:"},
        {"unknown speaker",
         handMadeTune(project, map, speaker)
             .replace("map speaker=\"FrontLeftTweeter\"", "map speaker=\"RoofTweeter\""),
         "line 4:"},
        {"channel 64", handMadeTune(project, "channel=\"64\"", speaker), "line 4:"},
        {"profile 7", handMadeTune("profile=\"7\"", map, speaker), "line 2:"},
        // More points than a speaker's list takes (64): each one beyond is
        // listed; past twenty, only how many more there are.
        {"70 points", handMadeTune(project, map, speaker, manyPoints(70)), "line 74:"},
        {"90 points", handMadeTune(project, map, speaker, manyPoints(90)), "and 7 more"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty tune, so the name and file name checked below come from
        // this file and not from the case before.
        m_model->reset(false, true, false, false, true);
        m_dialogs.prompts.clear();
        writeFile("spoiled.rax", c.tune);
        m_dialogs.fileAnswers = {path("spoiled.rax")};
        m_dialogs.messageAnswers = {QMessageBox::Ok};
        m_commands->openTune(m_dir.path());
        EXPECT_EQ(m_model->fileName(), path("spoiled.rax"));
        EXPECT_EQ(m_model->name(), "Hand made");
        ASSERT_EQ(messages(m_dialogs).size(), 1u);
        const QString shown = messages(m_dialogs)[0].text;
        EXPECT_TRUE(shown.startsWith("The file '" + path("spoiled.rax") + "' was opened"))
            << shown.toStdString();
        EXPECT_TRUE(shown.contains(c.shown)) << shown.toStdString();
        // The model remembers that its file holds more than it took in. Save has to ask because of
        // this, although the tune has a file name of its own.
        EXPECT_TRUE(m_model->fileLosesPartsOnSave());

        // Save asks; Cancel writes nothing.
        m_dialogs.messageAnswers = {QMessageBox::Cancel};
        EXPECT_FALSE(m_commands->saveTune());
        ASSERT_EQ(messages(m_dialogs).size(), 2u);
        const Dialogs::MessageRequest asked = messages(m_dialogs)[1];
        // QMessageBox has no standard button for Save As, so SaveAll stands in for it and the
        // label is set by hand. An answer of SaveAll therefore means Save As here.
        EXPECT_EQ(asked.buttons, QMessageBox::Save | QMessageBox::SaveAll | QMessageBox::Cancel);
        EXPECT_EQ(asked.buttonTexts,
                  (QList<QPair<QMessageBox::StandardButton, QString>>{{QMessageBox::Save, "Save Over"},
                                                                      {QMessageBox::SaveAll, "Save As\u2026"},
                                                                      {QMessageBox::Cancel, "Cancel"}}));
        EXPECT_TRUE(asked.text.contains(path("spoiled.rax")));
        EXPECT_TRUE(asked.text.contains(c.shown)) << "the parts listed: " << asked.text.toStdString();
        QFile file(path("spoiled.rax"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Byte for byte the file as it was written, so neither opening it nor the cancelled Save
        // touched it.
        EXPECT_EQ(file.readAll(), c.tune);
    }
}

// The questions as the window shows them, in the program's style: every
// button shows its whole label within the button size the style gives
// message boxes. Rendered for a person to look at.
TEST_F(TuneCommandsTest, PromptsShowTheirWholeButtonLabels)
{
    writeFile("spoiled.rax", handMadeTune("profile=\"0\"", "channel=\"0\"", "gain=\"abc\""));
    m_dialogs.fileAnswers = {path("spoiled.rax")};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    m_commands->openTune(m_dir.path());
    // Drops the message about the opened file, so that only the save question and the exit
    // question are collected below.
    m_dialogs.prompts.clear();
    m_dialogs.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(m_commands->saveTune());
    m_updateRunning = true;
    m_dialogs.messageAnswers = {QMessageBox::Cancel};
    EXPECT_FALSE(m_commands->confirmClose());
    const std::vector<Dialogs::MessageRequest> asked = messages(m_dialogs);
    ASSERT_EQ(asked.size(), 2u);

    // Applied only now, after the commands have run, since the style matters just for the boxes
    // built below.
    applyProgramStyle();
    // Takes the style sheet off the application on every way out, including an ASSERT that returns
    // early. Declared before the window and the boxes, it is destroyed after them.
    struct Unstyle
    {
        ~Unstyle() { qApp->setStyleSheet(QString()); }
    } unstyle;
    QWidget window;
    window.resize(1275, 700);
    window.show();
    const char *names[] = {"save_over_question.png", "exit_question.png"};
    for (size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // A copy of the recorded request, so it can be given the shown window as its parent.
        Dialogs::MessageRequest request = asked[i];
        request.parent = &window;
        // Builds the box itself instead of asking through the commands, and show() returns at
        // once, so the buttons can be measured while it is open.
        const std::unique_ptr<QMessageBox> box = Dialogs::messageBox(request);
        box->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        for (QAbstractButton *button : box->buttons()) {
            // The style works out the contents from this option, so it gets the button's state and
            // its label before the question is put.
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            const QRect contents =
                button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            // Compares the label's width in the button's font with the room the style leaves
            // inside the frame and padding. A wider label would be cut off.
            EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), contents.width())
                << qPrintable(button->text());
            EXPECT_TRUE(button->isVisible());
        }
        saveRendered(box.get(), QString::fromLatin1(names[i]));
    }
}

// The save question's other answers: Save As writes elsewhere and leaves the
// file, Save Over writes it; either way the next Save asks nothing.
TEST_F(TuneCommandsTest, SaveOverAFileWithPartsPassedOverWritesOnlyWhenTold)
{
    const QByteArray tune = handMadeTune("profile=\"0\"", "channel=\"0\"", "gain=\"abc\"");
    writeFile("spoiled.rax", tune);
    m_dialogs.fileAnswers = {path("spoiled.rax")};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    m_commands->openTune(m_dir.path());
    ASSERT_EQ(m_model->fileName(), path("spoiled.rax"));

    m_dialogs.prompts.clear();
    // SaveAll is the Save As button of this question, so a file dialog follows and takes copy.rax.
    m_dialogs.messageAnswers = {QMessageBox::SaveAll};
    m_dialogs.fileAnswers = {path("copy.rax")};
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_EQ(fileDialogs(m_dialogs).size(), 1);
    EXPECT_TRUE(QFile::exists(path("copy.rax")));
    // The copy is now the tune's own file, which is why the Save that follows writes there and
    // asks nothing.
    EXPECT_EQ(m_model->fileName(), path("copy.rax"));
    QFile kept(path("spoiled.rax"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), tune);
    m_dialogs.prompts.clear();
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_TRUE(m_dialogs.prompts.isEmpty()) << "the copy holds all the tune has";

    m_dialogs.fileAnswers = {path("spoiled.rax")};
    // Ok closes the list of parts passed over on opening, and Save is the answer "Save Over" to
    // the question that follows.
    m_dialogs.messageAnswers = {QMessageBox::Ok, QMessageBox::Save};
    m_commands->openTune(m_dir.path());
    EXPECT_TRUE(m_commands->saveTune());
    QFile written(path("spoiled.rax"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray now = written.readAll();
    EXPECT_NE(now, tune);
    // The gain that could not be read was never taken into the model, so it is gone from the
    // rewritten file. From here on file and model agree and the last Save has nothing to ask.
    EXPECT_FALSE(now.contains("abc"));
    m_dialogs.prompts.clear();
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_TRUE(m_dialogs.prompts.isEmpty());
}

// Save As to a place that cannot be written (below a plain file, which not
// even root can write into) leaves the tune with its own file, and Save
// still writes there.
TEST_F(TuneCommandsTest, AFailedSaveAsKeepsTheTunesOwnFile)
{
    writeFile("plain", "a file, not a folder");
    const QString own = savedTune("Own");
    // Gives the tune a file of its own, the one that must still be its own after the failed Save
    // As.
    ASSERT_TRUE(m_model->saveAs(own, true, 0));
    m_model->setName("Edited");

    m_dialogs.fileAnswers = {path("plain/elsewhere.rax")};
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    m_commands->saveTuneAsCommand();
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    EXPECT_EQ(m_model->fileName(), own);
    // A failed write must not count as a save: the edit is still pending, and leaving the tune
    // would still bring up the question about changes.
    EXPECT_TRUE(m_model->isModified());

    m_dialogs.prompts.clear();
    EXPECT_TRUE(m_commands->saveTune());
    EXPECT_TRUE(messages(m_dialogs).empty());
    QFile file(own);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Looks for the new name in the file itself, which shows that Save wrote there and not to the
    // place that failed.
    EXPECT_TRUE(file.readAll().contains("name=\"Edited\""));
}

// A device's settings with a damaged point record, read as the connection
// reads them: the record is passed over, and once the read has ended the
// window lists it, rather than holding the read on a box.
TEST_F(TuneCommandsTest, ADeviceReadThatPassedValuesOverListsThem)
{
    auto block = std::make_unique<VnpDspSettings>();
    block->channelCount = 4;
    vnp_dsp_settings_init(block.get());
    block->version = 215;
    block->presetCount = 1;
    block->channelSpeaker[0] = 3; // the front left woofer
    VnpDspChannel &woofer = block->channels[0][0];
    // Two records, of which only the second is usable. That shows one bad record being skipped
    // without the rest of the list being lost.
    woofer.pointCount = 2;
    // The first value of a record is its frequency. NaN compares false with any bound, so it is
    // neither too low nor too high, and still it has to be found outside the range.
    woofer.points[0] = {std::numeric_limits<double>::quiet_NaN(), -3, 2, 2, 0};
    woofer.points[1] = {120, -3, 2, 2, 0};
    vndsp::model::VnpDspModelConverter converter(block.get());
    converter.headerToModel();
    // Queued before the read because the box opens later, from within the event loop.
    m_dialogs.messageAnswers = {QMessageBox::Ok};
    ASSERT_TRUE(converter.toModel(true, true));
    // toModel has returned by now and no event has been processed since, so a box already recorded
    // would have opened during the read.
    EXPECT_TRUE(messages(m_dialogs).empty()) << "no box while the read runs";
    EXPECT_EQ(m_model->speaker(vndsp::model::DspModel::FrontLeftWoofer)->equalizer()->count(), 1u);

    // Runs the event loop until the postponed box appears, for 30 seconds at most.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !messages(m_dialogs).empty(); }, 30000));
    ASSERT_EQ(messages(m_dialogs).size(), 1u);
    const Dialogs::MessageRequest shown = messages(m_dialogs)[0];
    EXPECT_EQ(shown.icon, QMessageBox::Warning);
    EXPECT_TRUE(shown.text.startsWith("The device's settings were read")) << shown.text.toStdString();
    // Preset and point are counted from 1 in the text, so points[0] reads as point 1. The quotes
    // arrive as &quot; because the values are escaped for rich text.
    EXPECT_TRUE(shown.text.contains("Front Left Woofer (preset 1) point 1 freq &quot;nan&quot;: outside"))
        << shown.text.toStdString();
}

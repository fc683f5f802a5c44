// The DSP model is the GUI thread's: identification hands its changes of the
// model there, so the GUI may reset the model (New Tune, the window's
// disconnect) while a device is identified; and a modified tune is saved
// before a device's settings replace it.

#include "ftdi_connect_fixture.h"
#include "model/speaker_model.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

using namespace connecttest;

namespace {

class ModelThreadTest : public FtdiConnectTest
{
protected:
    void editOfflineTune()
    {
        model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
        vndsp::model::SpeakerModel *speaker = model->speaker(DspModel::FrontLeftTweeter, 0);
        ASSERT_NE(speaker, nullptr);
        speaker->setGainDb(-7.5);
        model->setName("Offline edits");
        ASSERT_TRUE(model->isModified());
    }
};

TEST_F(ModelThreadTest, ModifiedOfflineTuneIsSavedBeforeTheDeviceReplacesIt)
{
    editOfflineTune();
    connectDevice();
    ASSERT_TRUE(QTest::qWaitFor([this] { return prompts.prompts.size() == 1; }, Bound));
    const QStringList files =
        QDir(home.backupFolder()).entryList({QStringLiteral("backup_*.rax")}, QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QString path = QDir(home.backupFolder()).filePath(files.first());
    EXPECT_TRUE(prompts.prompts.first().message.text.contains(QDir::toNativeSeparators(path)))
        << prompts.prompts.first().message.text.toStdString();
    // The backup holds the edits, and the device's settings now fill the
    // model.
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("Offline edits"));
    EXPECT_EQ(model->product(), 0x2019);
    EXPECT_NE(model->name(), "Offline edits");

    // An unmodified tune is replaced without a backup or a word.
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(waitForConnected(true));
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_EQ(prompts.prompts.size(), 1);
    EXPECT_EQ(QDir(home.backupFolder()).entryList({QStringLiteral("backup_*.rax")}, QDir::Files).size(), 1);
}

// The GUI thread resets the model as New Tune does, over and over, while a
// device is identified and while it goes again in the middle of another
// identification; identification's own changes run between the resets, so
// the connected model is the device's whole.
TEST_F(ModelThreadTest, GuiResetsDuringIdentificationAndDisconnect)
{
    QTimer newTune;
    int resets = 0;
    QObject::connect(&newTune, &QTimer::timeout, [this, &resets] {
        model->reset(connection->isConnected(), true, false, false, true);
        ++resets;
    });
    newTune.start(1);
    connection->start();
    ASSERT_TRUE(waitForConnected(true));
    newTune.stop();
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
    EXPECT_GT(resets, 0);
    EXPECT_EQ(model->product(), 0x2019);
    EXPECT_EQ(model->version(), int(sim->dspSettings()->version));
    // The last New Tune reaches the device before the cable goes: a tune the
    // device never took is rightly told when the link goes.
    ASSERT_TRUE(QTest::qWaitFor([this] { return d->modelWritesIdle(); }, Bound));

    // Unplugged while the settings read of the next identification runs.
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    sim->setReplyDelay(300ms);
    states->clear();
    newTune.start(1);
    library->bus()->setPlugged(sim, true);
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            const std::vector<State> seen = seenStates();
            return std::find(seen.begin(), seen.end(), AbstractVnpConnect::Connecting) != seen.end();
        },
        Bound));
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return connection->state() == AbstractVnpConnect::Searching; }, Bound));
    newTune.stop();
    EXPECT_FALSE(connection->isConnected());
    EXPECT_TRUE(prompts.prompts.isEmpty()) << prompts.prompts.first().message.text.toStdString();
}

} // namespace

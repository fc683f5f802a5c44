// The file a modified tune is saved to before a device's settings replace
// it: every field of its name holds something.

#include "ftdi_connect_fixture.h"
#include "model/speaker_model.h"

#include <QDir>
#include <QRegularExpression>

using namespace connecttest;

namespace {

class BackupNameTest : public FtdiConnectTest
{
protected:
    // Edits the tune, connects the device and returns the one backup's name.
    QString backupOfEditedTune(uint16_t tuneProduct)
    {
        model->setProduct(tuneProduct);
        model->mapSpeaker(DspModel::FrontLeftTweeter, 0, true);
        model->setName("Edits before connecting");
        EXPECT_TRUE(model->isModified());
        connectDevice();
        EXPECT_TRUE(QTest::qWaitFor([this] { return prompts.prompts.size() == 1; }, Bound));
        const QStringList files = QDir(home.backupFolder()).entryList({QStringLiteral("*.rax")}, QDir::Files);
        EXPECT_EQ(files.size(), 1) << files.join(' ').toStdString();
        return files.value(0);
    }
};

bool isOfflineName(const QString &name)
{
    static const QRegularExpression offline(
        QStringLiteral(R"(^backup_offline_\d\d-\d\d-\d\d_\d\d-\d\d-\d\d\.rax$)"));
    return offline.match(name).hasMatch();
}

TEST_F(BackupNameTest, TuneMadeOfflineIsBackedUpAsOffline)
{
    const QString name = backupOfEditedTune(0);
    EXPECT_TRUE(isOfflineName(name)) << name.toStdString();
}

// A product the catalogue does not name would leave the name field empty.
TEST_F(BackupNameTest, TuneOfAnUnnamedProductIsBackedUpAsOffline)
{
    const QString name = backupOfEditedTune(0x7777);
    EXPECT_TRUE(isOfflineName(name)) << name.toStdString();
}

TEST_F(BackupNameTest, TuneOfAKnownProductKeepsItsProductInTheName)
{
    const QString name = backupOfEditedTune(0x2019);
    EXPECT_TRUE(name.startsWith(QStringLiteral("backup_2019_nq-m2.pro_most150_mercedes_")))
        << name.toStdString();
}

} // namespace

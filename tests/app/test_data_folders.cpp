/*
 * Checks the creation of the data folders on a real disk, with each test given an empty temporary
 * folder and settings store. The fixture diverts the trace output into a list, so a test can
 * compare three results of one call: the folders made, the lines logged and the default paths
 * stored.
 */
#include "app/data_folders.h"
#include "platform/debug_output.h"
#include "settings/app_settings.h"

#include "qt_printers.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A settings store and a data folder of the test's own, with the trace lines
// captured.
class DataFoldersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_store.isValid());
        ASSERT_TRUE(m_data.isValid());
        // The path counts only for QSettings objects made after it, so it must come before the
        // settings instance is fetched.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_store.path());
        m_settings = AppSettings::instance();
        m_previousSink = vn::platform::setDebugOutputSink([this](std::string_view line) {
            // Drop the time stamp "[HH:MM:SS.mmm] " and the brackets of the tag.
            std::string text(line.substr(15));
            // One character goes at the front and two at the end: of ten, those at index 1 to 7
            // stay.
            m_lines.push_back(text.substr(1, text.size() - 3));
        });
    }
    void TearDown() override
    {
        // The sink captures this fixture, so it must be replaced before the fixture is gone.
        vn::platform::setDebugOutputSink(m_previousSink);
        delete m_settings;
    }
    QString base() const { return m_data.path() + "/Tonvale DSP"; }

    QTemporaryDir m_store;
    QTemporaryDir m_data;
    // TearDown also runs when an assertion stops SetUp early; deleting null is then harmless.
    AppSettings *m_settings = nullptr;
    vn::platform::DebugOutputSink m_previousSink;
    std::vector<std::string> m_lines;
};

} // namespace

TEST_F(DataFoldersTest, FirstStartCreatesEveryFolderAndRecordsTwoDefaults)
{
    // Other values first, so the checks below prove that the call replaced them.
    m_settings->setDefaultQmfDir("/old/qmf");
    m_settings->setDefaultScriptDir("/old/script");
    vn::app::initDataFolders(base(), true, *m_settings);

    const QString b = base();
    std::vector<std::string> expected;
    for (const char *name : {"firmware", "backup", "script", "script/lib", "script/module"}) {
        EXPECT_TRUE(QDir(b + "/" + name).exists()) << name;
        expected.push_back("Created '" + std::string(name) + "' path at: " + (b + "/" + name).toStdString());
    }
    // Comparing whole lists also fixes the order and rules out extra lines.
    EXPECT_EQ(m_lines, expected);
    EXPECT_EQ(m_settings->defaultQmfDir(), b + "/firmware");
    EXPECT_EQ(m_settings->defaultScriptDir(), b + "/script");
}

TEST_F(DataFoldersTest, SecondStartOnlyLogsAndChangesNoSetting)
{
    vn::app::initDataFolders(base(), true, *m_settings);
    m_lines.clear();
    m_settings->setDefaultQmfDir("/mine/qmf");
    // The spies start after the setter above, so its own change is not counted.
    QSignalSpy qmf(m_settings, &AppSettings::defaultQmfDirChanged);
    QSignalSpy script(m_settings, &AppSettings::defaultScriptDirChanged);

    for (int id = 0; id <= 4; ++id)
        EXPECT_FALSE(vn::app::initFolder(id, base(), *m_settings)) << id;
    ASSERT_EQ(m_lines.size(), 5u);
    for (const std::string &line : m_lines)
        EXPECT_EQ(line.rfind("Using '", 0), 0u) << line;
    EXPECT_EQ(qmf.count(), 0);
    EXPECT_EQ(script.count(), 0);
    EXPECT_EQ(m_settings->defaultQmfDir(), "/mine/qmf");
}

TEST_F(DataFoldersTest, WithoutScriptingOnlyFirmwareAndBackup)
{
    vn::app::initDataFolders(base(), false, *m_settings);
    // QDir sorts by name, so backup comes first although firmware is created first.
    EXPECT_EQ(QDir(base()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList({"backup", "firmware"}));
    EXPECT_EQ(m_lines.size(), 2u);
}

TEST_F(DataFoldersTest, AFileInTheWayIsLoggedAndNothingElseHappens)
{
    // Opening a file for writing creates no parent folders, so the base must exist.
    ASSERT_TRUE(QDir().mkpath(base()));
    QFile blocker(base() + "/firmware");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_settings->setDefaultQmfDir("/mine/qmf");

    EXPECT_FALSE(vn::app::initFolder(vn::app::FirmwareFolder, base(), *m_settings));
    ASSERT_EQ(m_lines.size(), 1u);
    EXPECT_EQ(m_lines[0],
              "Could not create '/firmware'! Using path: " + (base() + "/firmware").toStdString());
    EXPECT_EQ(m_settings->defaultQmfDir(), "/mine/qmf");
}

TEST_F(DataFoldersTest, UnknownIdsAreTheFirmwareFolderAndNoBaseMakesNothing)
{
    // Id 7 lies outside 0 to 4 and falls back to firmware; true means the folder was newly made.
    EXPECT_TRUE(vn::app::initFolder(7, base(), *m_settings));
    EXPECT_TRUE(QDir(base() + "/firmware").exists());
    EXPECT_EQ(vn::app::dataFolderName(-1), "firmware");

    m_lines.clear();
    EXPECT_FALSE(vn::app::initFolder(vn::app::BackupFolder, QString(), *m_settings));
    EXPECT_TRUE(m_lines.empty());
}

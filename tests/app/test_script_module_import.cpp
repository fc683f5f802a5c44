#include "app/script_module_import.h"
#include "widgets/recording_dialogs.h"

#include "../platform/script_archives.h"

#include "qt_printers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

struct Shown
{
    QString kind; // "information" or "warning"
    QString title;
    QString text;
};

// A data folder and prompts that hand over a chosen archive and record every
// message.
class ScriptModuleImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(data()));
    }
    QString data() const { return m_dir.path() + "/data"; }
    QString scriptDir() const { return data() + "/script"; }

    // Runs the command as the window does, with the user choosing archive.
    void runImport(const QString &archive)
    {
        Dialogs::RecordingResponder dialogs;
        dialogs.fileAnswers = {archive};
        dialogs.messageAnswers = {QMessageBox::Ok};
        vn::app::importScriptModuleArchive(nullptr, data(), "/start/here.rax");
        for (const auto &prompt : dialogs.prompts) {
            if (prompt.kind == Dialogs::RecordingResponder::Prompt::File)
                m_asked << prompt.file.title + "|" + prompt.file.folder + "|" + prompt.file.filter;
            else
                m_shown.push_back({prompt.message.icon == QMessageBox::Warning ? "warning" : "information",
                                   prompt.message.title, prompt.message.text});
        }
    }
    QStringList extracted() const
    {
        QStringList files;
        QDirIterator it(data(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(data()).relativeFilePath(it.next());
        files.sort();
        return files;
    }
    void expectFailureOnly(const char *what)
    {
        ASSERT_EQ(m_shown.size(), 1u) << what;
        EXPECT_EQ(m_shown[0].kind, "warning") << what;
        EXPECT_EQ(m_shown[0].title, "Failure") << what;
        EXPECT_EQ(m_shown[0].text, "Failed to import the script archive.") << what;
        EXPECT_TRUE(extracted().isEmpty() || extracted() == QStringList{"script"})
            << what << ": " << extracted().join(", ").toStdString();
    }

    QTemporaryDir m_dir;
    QStringList m_asked;
    std::vector<Shown> m_shown;
};

} // namespace

TEST_F(ScriptModuleImportTest, ImportsAModuleArchiveIntoTheScriptFolder)
{
    scriptarchives::Workshop w;
    runImport(QString::fromStdString(w.goodArchive()));

    EXPECT_EQ(m_asked, QStringList{"Script Module Archive|/start/here.rax|Script Module Archive (*.sma)"});
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_EQ(m_shown[0].kind, "information");
    EXPECT_EQ(m_shown[0].title, "Success");
    EXPECT_EQ(m_shown[0].text,
              "Successfully imported the script module archive.\n\nThe script module(s):\n\neq\n\n"
              "should now be available to use under the Scripting tab.");
    EXPECT_EQ(extracted(),
              QStringList({"script", "script/lib", "script/lib/x.so", "script/module", "script/module/eq",
                           "script/module/eq/eq.lua", "script/module/eq/eq.module.yaml"}));
}

TEST_F(ScriptModuleImportTest, NamesEveryModuleOnceInOrder)
{
    scriptarchives::Workshop w;
    for (const char *file : {"module/b/b.lua", "module/a/a.lua", "module/b/more.lua"})
        w.writeFile(file);
    runImport(QString::fromStdString(w.pack("two.sma", "module/b/b.lua module/a/a.lua module/b/more.lua")));
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_TRUE(m_shown[0].text.contains("\n\nb\na\n\n")) << m_shown[0].text.toStdString();
}

TEST_F(ScriptModuleImportTest, HostileOrBrokenArchivesFailWithNothingExtracted)
{
    for (const auto &c : scriptarchives::hostileCases()) {
        scriptarchives::Workshop w;
        ASSERT_TRUE(w.valid());
        QDir(data()).removeRecursively();
        QDir().mkpath(data());
        m_shown.clear();
        runImport(QString::fromStdString(c.make(w)));
        expectFailureOnly(c.what);
    }
}

TEST_F(ScriptModuleImportTest, TarMissingFromTheSearchPathFails)
{
    scriptarchives::Workshop w;
    const QString archive = QString::fromStdString(w.goodArchive());
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", m_dir.path().toLocal8Bit());
    runImport(archive);
    qputenv("PATH", path);
    expectFailureOnly("no tar");
}

TEST_F(ScriptModuleImportTest, ACancelledChoiceShowsNothing)
{
    runImport(QString());
    EXPECT_EQ(m_asked.size(), 1);
    EXPECT_TRUE(m_shown.empty());
}

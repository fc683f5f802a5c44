#include "app/script_module_import.h"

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

// A data folder, a tree of files to pack with the system tar, and prompts
// that hand over a chosen archive and record every message.
class ScriptModuleImportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir().mkpath(src()));
        ASSERT_TRUE(QDir().mkpath(data()));
    }
    QString src() const { return m_dir.path() + "/src"; }
    QString data() const { return m_dir.path() + "/data"; }
    QString scriptDir() const { return data() + "/script"; }

    void writeFile(const QString &relative)
    {
        const QString path = src() + "/" + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("-- " + relative.toUtf8());
    }
    QString pack(const QString &name, const QString &members, const QString &extra = {})
    {
        const QString archive = m_dir.path() + "/" + name;
        const QString command =
            QString("tar -cf '%1' %2 -C '%3' %4 2>/dev/null").arg(archive, extra, src(), members);
        EXPECT_EQ(std::system(command.toLocal8Bit().constData()), 0) << command.toStdString();
        return archive;
    }
    // Runs the command as the window does, with the user choosing archive.
    void runImport(const QString &archive)
    {
        vn::app::ScriptModuleImportPrompts prompts;
        prompts.openFileName = [&](const QString &caption, const QString &folder, const QString &filter) {
            m_asked << caption + "|" + folder + "|" + filter;
            return archive;
        };
        prompts.information = [&](const QString &t, const QString &x) {
            m_shown.push_back({"information", t, x});
        };
        prompts.warning = [&](const QString &t, const QString &x) { m_shown.push_back({"warning", t, x}); };
        vn::app::importScriptModuleArchive(data(), "/start/here.rax", prompts);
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
    writeFile("module/eq/eq.lua");
    writeFile("module/eq/eq.module.yaml");
    writeFile("lib/x.so");
    runImport(pack("eq.sma", "module lib"));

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
    writeFile("module/b/b.lua");
    writeFile("module/a/a.lua");
    writeFile("module/b/more.lua");
    runImport(pack("two.sma", "module/b/b.lua module/a/a.lua module/b/more.lua"));
    ASSERT_EQ(m_shown.size(), 1u);
    EXPECT_TRUE(m_shown[0].text.contains("\n\nb\na\n\n")) << m_shown[0].text.toStdString();
}

TEST_F(ScriptModuleImportTest, HostileOrBrokenArchivesFailWithNothingExtracted)
{
    struct Case
    {
        const char *what;
        std::function<QString()> make;
    };
    const std::vector<Case> cases = {
        {"leading ./",
         [&] {
             writeFile("a");
             return pack("dot.sma", "a", "--transform 's,^a$,./module/x,'");
         }},
        {"a .. part",
         [&] {
             writeFile("a");
             return pack("up.sma", "a", "--transform 's,^a$,module/../x,'");
         }},
        {"absolute",
         [&] {
             writeFile("a");
             return pack("abs.sma", "a", "--transform 's,^a$,/module/x/a,'");
         }},
        {"only lib",
         [&] {
             writeFile("lib/x.so");
             return pack("lib.sma", "lib");
         }},
        {"symbolic link",
         [&] {
             writeFile("module/x/a.lua");
             QFile::link("../../..", src() + "/module/x/link");
             return pack("sym.sma", "module");
         }},
        {"hard link",
         [&] {
             writeFile("module/x/a.lua");
             const QString a = src() + "/module/x/a.lua", b = src() + "/module/x/b.lua";
             EXPECT_EQ(std::system(QString("ln '%1' '%2'").arg(a, b).toLocal8Bit().constData()), 0);
             return pack("hard.sma", "module");
         }},
        {"not an archive",
         [&] {
             QFile f(m_dir.path() + "/text.sma");
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("module/eq/eq.lua\n");
             return f.fileName();
         }},
        {"missing file", [&] { return m_dir.path() + "/missing.sma"; }},
    };
    for (const Case &c : cases) {
        QDir(src()).removeRecursively();
        QDir(data()).removeRecursively();
        QDir().mkpath(data());
        m_shown.clear();
        runImport(c.make());
        expectFailureOnly(c.what);
    }
}

TEST_F(ScriptModuleImportTest, TarMissingFromTheSearchPathFails)
{
    writeFile("module/eq/eq.lua");
    const QString archive = pack("eq.sma", "module");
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

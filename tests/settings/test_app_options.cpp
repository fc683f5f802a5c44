/*
 * Checks how the start-up options are read from cfg.ini by running a separate probe program and
 * comparing the line it prints. For each case the test builds a program folder and, where wanted,
 * a data folder, writes the INI files and starts a copy of the probe with the data folder as its
 * argument. Afterwards it looks at both files, since loading may move the program folder's file
 * into the data folder.
 */
#include "qt_printers.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <string>

namespace {

// A failed assertion returns from this helper only, so the calling test records the failure and
// carries on.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
    // The file is flushed and closed when it goes out of scope, so the probe, started later, sees
    // the whole content.
    file.write(content);
}

// A file that cannot be opened reads as empty, which then fails the comparison with the non-empty
// content a case expects.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct OptionsCase
{
    const char *name;
    // Content of "cfg.ini" in the data folder and beside the program; null
    // for no file.
    const char *dataFile;
    const char *programFile;
    // When false, the probe is still given the data folder's path, but nothing exists there.
    bool dataFolderExists;
    // Boolean options 0..4 and string option 0 as the probe prints them.
    const char *expected;
    // Whether the program folder's file is still there afterwards.
    bool programFileStays;
};

} // namespace

// Each case runs the probe from its own folder, with a fresh data folder, so
// that no case sees another's file and Qt's per-path INI cache never serves
// stale content.
TEST(AppOptions, LoadFromCfgIni)
{
    // The digits stand for options 0 to 4 from left to right, so 00100 means that only option 2 is
    // on. In the first case tonvaledebug=0 is found first and settles option 0, so kelmoordebug=1
    // is not consulted and the digit stays 0. Option 2 can be set through either s or scripting.
    const OptionsCase cases[] = {
        {"first key present decides", "[Options]\ntonvaledebug=0\nkelmoordebug=1\n", nullptr, true,
         "bools=00000 url=(null)", false},
        {"second key alone", "[Options]\nkelmoordebug=true\n", nullptr, true, "bools=10000 url=(null)",
         false},
        {"any other text is true", "[Options]\nscripting=yes\n", nullptr, true, "bools=00100 url=(null)",
         false},
        {"false in any case, empty and 0 are false", "[Options]\ntonvaledebug=FaLsE\ns=\n", nullptr, true,
         "bools=00000 url=(null)", false},
        {"r wins over remoteurl", "[Options]\nremoteurl=http://b.example\nr=http://a.example\n", nullptr,
         true, "bools=00000 url=http://a.example", false},
        {"only the group Options counts", "[General]\nremoteurl=http://b.example\n[Other]\ntonvaledebug=1\n",
         nullptr, true, "bools=00000 url=(null)", false},
        {"keys outside the three lists do nothing",
         "[Options]\ndebug=1\nTonvaleDebug=1\nscript=1\nremote=x\n1=1\n3=1\nurl=x\n", nullptr, true,
         "bools=00000 url=(null)", false},
        {"an address with a comma is one text", "[Options]\nremoteurl=http://a.example/x,y\n", nullptr, true,
         "bools=00000 url=http://a.example/x,y", false},
        {"spaces beside commas stay, a comment goes", "[Options]\nr = http://a.example/?q=a, b ; note\n",
         nullptr, true, "bools=00000 url=http://a.example/?q=a, b", false},
        {"a quoted value keeps its own reading", "[Options]\nr=\"http://a.example/?q=a, b\"\n", nullptr, true,
         "bools=00000 url=http://a.example/?q=a, b", false},
        {"a switch holding a comma is a text other than false", "[Options]\ntonvaledebug=0,0\n", nullptr,
         true, "bools=10000 url=(null)", false},
        {"not an INI file", "\x01\x02garbage\n=\n[[[\n", nullptr, true, "bools=00000 url=(null)", false},
        {"no file anywhere", nullptr, nullptr, true, "bools=00000 url=(null)", false},
        {"program folder's file moves in and takes effect", nullptr,
         "[Options]\ntonvaledebug=1\nr=http://p\n", true, "bools=10000 url=http://p", false},
        {"without the data folder the copy fails and the file stays", nullptr, "[Options]\ntonvaledebug=1\n",
         false, "bools=00000 url=(null)", true},
        {"the data folder's file wins and the program folder's stays", "[Options]\ns=1\n",
         "[Options]\ntonvaledebug=1\n", true, "bools=00100 url=(null)", true},
    };

    for (const OptionsCase &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString programDir = root.filePath("program");
        const QString dataDir = root.filePath("data");
        ASSERT_TRUE(QDir().mkpath(programDir));
        if (c.dataFolderExists) {
            ASSERT_TRUE(QDir().mkpath(dataDir));
        }
        const QString probe = programDir + "/options_probe";
        // Running a copy makes programDir the probe's own folder, so a cfg.ini placed there is the
        // one beside the program.
        ASSERT_TRUE(QFile::copy(QStringLiteral(TONVALE_OPTIONS_PROBE), probe));
        const QString programFile = programDir + "/cfg.ini";
        const QString dataFile = dataDir + "/cfg.ini";
        if (c.dataFile) {
            writeFile(dataFile, c.dataFile);
        }
        if (c.programFile) {
            writeFile(programFile, c.programFile);
        }

        QProcess process;
        process.start(probe, {dataDir});
        // Also fails when the probe could not be started, and the time limit keeps a hanging probe
        // from blocking the test run.
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // The probe returns 2 when it is not given exactly one argument.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        // Trimming removes the line break that the probe prints after the address.
        EXPECT_EQ(process.readAllStandardOutput().trimmed().toStdString(), std::string(c.expected));

        if (c.programFile) {
            EXPECT_EQ(QFile::exists(programFile), c.programFileStays);
            // The file is moved only if the data folder exists and has no cfg.ini yet. Its content
            // must then arrive byte for byte, not rewritten from the parsed options.
            if (c.dataFolderExists && !c.dataFile) {
                EXPECT_EQ(readFile(dataFile).toStdString(), std::string(c.programFile)) << "copied unchanged";
            }
            if (!c.dataFolderExists) {
                // Loading must not create the missing data folder in order to make the copy
                // succeed.
                EXPECT_FALSE(QFile::exists(dataDir));
            }
        }
        if (c.dataFile) {
            EXPECT_EQ(readFile(dataFile).toStdString(), std::string(c.dataFile))
                << "the options file is only read";
        }
    }
}

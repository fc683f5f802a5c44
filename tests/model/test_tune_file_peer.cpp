// Tune files as written by the model, checked by software we did not write:
// xmllint and Python's xml.etree and json modules.

#include "tune_file_fixture.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

namespace {

const char *const Python = "/usr/bin/python3";
const char *const Xmllint = "/usr/bin/xmllint";

// The exit code starts at -1 and is set only for a program that ran to its end, so a test that
// expects 0 or 1 also fails for one that did not start, crashed or ran too long.
struct ProcessResult
{
    int exitCode = -1;
    std::string out;
    std::string err;
};

ProcessResult run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The scripts print the tune's name, which holds a non-ASCII letter. Left to the locale,
    // Python's output encoding could differ from the UTF-8 bytes of Summary on some machines.
    env.insert("PYTHONIOENCODING", "utf-8");
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    ProcessResult result;
    // A program that cannot be started or runs past 60 seconds gives the default result; the
    // destructor of QProcess kills a process still running.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput().toStdString();
    result.err = process.readAllStandardError().toStdString();
    return result;
}

QString script(const char *name)
{
    return QStringLiteral(TONVALE_SOURCE_DIR "/tests/model/") + QString::fromLatin1(name);
}

class TuneFilePeerTest : public TuneFileTest
{
protected:
    void SetUp() override
    {
        // Asked before the base class sets anything up: the skip returns from SetUp, and the test
        // body is not run.
        if (!QFile::exists(Python) || !QFile::exists(Xmllint))
            GTEST_SKIP() << "Debian's python3 or xmllint is not installed";
        TuneFileTest::SetUp();
    }
};

// The name holds characters that XML or JSON must escape. The mask is 2^64 - 1, all 64 bits set; a
// double cannot hold it exactly, so a mask rounded on its way through one would show here.
const std::string Summary = "version=210 product=1a2 name=Tune <&> \"quoted\" \xc3\xbc profiles=4 "
                            "speakers=6,6,6,6 mask5=18446744073709551615\n";

} // namespace

TEST_F(TuneFilePeerTest, XmlFormPassesXmllintAndEtree)
{
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("tune.rax"), true, 0));
    const ProcessResult lint = run(Xmllint, {"--noout", path("tune.rax")});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    EXPECT_EQ(lint.err, "");
    const ProcessResult check = run(Python, {script("check_tune_xml.py"), path("tune.rax")});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n" + Summary);

    // A file of version 208 carries the current profile's upmix and time
    // alignment under "Project" as well.
    model->setVersion(208);
    ASSERT_TRUE(model->saveAs(path("old.rax"), true, 0));
    const ProcessResult old = run(Python, {script("check_tune_xml.py"), path("old.rax")});
    EXPECT_EQ(old.exitCode, 0) << old.out << old.err;
    // From its first space on, Summary holds for both versions: "version=210" is cut off and
    // "version=208" takes its place.
    EXPECT_EQ(old.out, "ok\nversion=208" + Summary.substr(Summary.find(' ')));

    // The empty tune of one profile: empty lists, no speakers.
    freshModel();
    model->setProfileMax(1);
    ASSERT_TRUE(model->saveAs(path("empty.rax"), true, 0));
    EXPECT_EQ(run(Xmllint, {"--noout", path("empty.rax")}).exitCode, 0);
    const ProcessResult empty = run(Python, {script("check_tune_xml.py"), path("empty.rax")});
    EXPECT_EQ(empty.exitCode, 0) << empty.out << empty.err;
    EXPECT_EQ(empty.out, "ok\nversion=0 product=0 name=Untitled profiles=1 speakers=0 mask5=0\n");
}

TEST_F(TuneFilePeerTest, JsonFormPassesJsonModule)
{
    tunetest::buildTune(model);
    ASSERT_TRUE(model->saveAs(path("tune.json"), true, 1));
    const ProcessResult check = run(Python, {script("check_tune_json.py"), path("tune.json")});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n" + Summary);
}

TEST_F(TuneFilePeerTest, CheckersRefuseFilesNotInTheWrittenForm)
{
    // Hand-written legacy files lack attributes the writer always writes.
    const ProcessResult xml = run(Python, {script("check_tune_xml.py"), tunetest::tuneData("v207.rax")});
    EXPECT_EQ(xml.exitCode, 1) << xml.out << xml.err;
    // An uncaught Python exception also exits with 1 but prints a traceback here. With this output
    // empty, the 1 is the script's own verdict.
    EXPECT_EQ(xml.err, "");
    const ProcessResult json = run(Python, {script("check_tune_json.py"), tunetest::tuneData("merge.json")});
    EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
    EXPECT_EQ(json.err, "");
}

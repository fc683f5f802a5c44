#pragma once

#include "model_test.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

// Debian's Python with numpy and scipy.signal, the reference the peer tests
// compare the model's filters against.
namespace scipypeer {

inline const char *const Python = "/usr/bin/python3";

inline bool scipyPresent()
{
    QProcess probe;
    probe.start(Python, {"-c", "import numpy, scipy.signal"});
    return probe.waitForFinished(60000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// A model test against references a fixture script writes afresh into a
// folder of its own (the folder is the script's last argument); skipped
// where scipy is missing.
class FreshReferencesTest : public ModelTest
{
protected:
    explicit FreshReferencesTest(QStringList script)
        : m_script(std::move(script))
    {}

    void SetUp() override
    {
        if (!scipyPresent())
            GTEST_SKIP() << "Debian's python3 with scipy is not installed";
        ModelTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        QProcess script;
        script.start(Python, m_script + QStringList{dir.path()});
        ASSERT_TRUE(script.waitForFinished(120000));
        ASSERT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();
        fresh = dir.path().toStdString();
    }

    QTemporaryDir dir;
    std::string fresh;

private:
    QStringList m_script;
};

} // namespace scipypeer

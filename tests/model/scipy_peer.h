#pragma once

#include <QProcess>
#include <QString>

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

} // namespace scipypeer

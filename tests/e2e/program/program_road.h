#pragma once

// What the roads through the real program share: a virtual screen, a fresh
// user's folders with the debug option (so the device page takes a local
// firmware image), the program with the simulated device as its FTDI driver
// and control channel, and, when a step fails, a screenshot and the end of
// the program's trace.

#include "sim_control_client.h"
#include "simdevice_control.h"
#include "simdevice_driver.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>

// After gtest and Qt: the X headers define names such as None and Bool.
#include "x_desktop.h"

namespace vn::test {

class ProgramRoad : public ::testing::Test
{
protected:
    // Screenshots land in shots.
    explicit ProgramRoad(QString shots)
        : shots(std::move(shots))
    {}

    void SetUp() override
    {
        tolerateVanishedWindows();
        ASSERT_TRUE(screen.start()) << "Xvfb did not start";
        ASSERT_TRUE(root.isValid());
        QDir().mkpath(shots);
        user = std::make_unique<DesktopUser>(screen.name());
        controlPath = root.filePath("simdevice.sock");
        QProcessEnvironment env = freshUserEnvironment(root, screen.name());
        const QString options = root.filePath("data/Tonvale/Tonvale DSP");
        ASSERT_TRUE(QDir().mkpath(options));
        QFile cfg(options + "/cfg.ini");
        ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
        ASSERT_GT(cfg.write("[Options]\ntonvaledebug=1\n"), 0);
        cfg.close();
        env.insert("TONVALE_D2XX_LIBRARY", QString::fromLatin1(kSimDeviceDriverPath));
        env.insert(kSimDeviceControlVariable, controlPath);
        program.setProcessEnvironment(env);
        // The program's trace is long; only its end matters when a step fails.
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.setStandardOutputFile(root.filePath("program.log"));
    }

    void TearDown() override
    {
        if (HasFailure()) {
            user->shoot(shots + "/failure.png");
            QFile log(root.filePath("program.log"));
            if (log.open(QIODevice::ReadOnly))
                std::cerr << "program's trace, last lines:\n"
                          << log.readAll().right(4000).toStdString() << std::endl;
        }
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
    }

    QImage windowShot() const
    {
        const QImage shot = screenshot(screen.display());
        return window ? shot.copy(windowRect(screen.display(), *window)) : shot;
    }

    const QString shots;
    VirtualScreen screen;
    QTemporaryDir root;
    std::unique_ptr<DesktopUser> user;
    QString controlPath;
    QProcess program;
    SimControlClient control;
    std::optional<Window> window;
    qsizetype seen = 0;
};

} // namespace vn::test

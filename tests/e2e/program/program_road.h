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
#include <vector>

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
        // The trace says when a page's crossfade is over (the debug option
        // turns it on too, once the options are read).
        env.insert("TONVALE_DEBUG_OUTPUT", "1");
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

    // Whether the latest page crossfade has ended, and was on the page of
    // that class when one is named: its overlay takes the mouse until then.
    // True when no page has changed yet and none is named.
    bool pageFadeOver(const char *page = nullptr)
    {
        readTrace();
        if (pageFades.empty())
            return page == nullptr;
        const PageFade &last = pageFades.back();
        return last.ended && (!page || last.page == page);
    }

    // Hands each frame the device got since the last call to take and moves
    // past them; false when the control channel did not answer.
    template <typename Take> bool takeNewFrames(Take take)
    {
        qsizetype total = 0;
        const auto frames = control.frames(seen, &total);
        if (!frames)
            return false;
        seen = total;
        for (const auto &frame : *frames)
            take(frame);
        return true;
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

private:
    // A page crossfade from the program's trace, in the order they started.
    struct PageFade
    {
        QByteArray page;
        QByteArray overlay;
        bool ended = false;
    };

    // Reads the trace's new whole lines: "[time] [0x<overlay>] [Page
    // crossfade started: <page class>]", then "... ended: ..." for the same
    // overlay. Other output may share the line's start, so the tag is
    // searched for.
    void readTrace()
    {
        QFile log(root.filePath("program.log"));
        if (!log.open(QIODevice::ReadOnly) || !log.seek(traceRead))
            return;
        const QByteArray more = log.readAll();
        const qsizetype end = more.lastIndexOf('\n');
        if (end < 0)
            return;
        traceRead += end + 1;
        static const QByteArray tag = "[Page crossfade ";
        for (const QByteArray &line : more.left(end).split('\n')) {
            const qsizetype at = line.indexOf(tag);
            const qsizetype colon = line.indexOf(": ", at);
            const qsizetype close = line.indexOf(']', colon);
            const qsizetype address = at < 0 ? -1 : line.lastIndexOf("[0x", at);
            if (at < 0 || colon < 0 || close < 0 || address < 0)
                continue;
            const QByteArray what = line.mid(at + tag.size(), colon - at - tag.size());
            const QByteArray overlay = line.mid(address, at - address);
            if (what == "started") {
                pageFades.push_back({line.mid(colon + 2, close - colon - 2), overlay, false});
                continue;
            }
            for (auto fade = pageFades.rbegin(); fade != pageFades.rend(); ++fade) {
                if (fade->overlay == overlay && !fade->ended) {
                    fade->ended = true;
                    break;
                }
            }
        }
    }

    std::vector<PageFade> pageFades;
    qint64 traceRead = 0;
};

} // namespace vn::test

// The whole program against the simulated device, watched from outside the
// product code: it flashes an image, and the window is closed at one stage
// of the flash and the device's restart after it, the program's own exit
// question answered Yes by a click. Arguments: the stage (uploading,
// restarting, reading, reconnected) and a folder for the image. It reports
// on standard output every question it saw, the end of the device job, and
// the deletion of the window and of the connection (whose worker has then
// stopped), with the milliseconds since the job's end. The program must end
// by itself; nothing here ends its event loop.
#include "app/application.h"
#include "app/main_window.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "probe_device.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using Clock = std::chrono::steady_clock;

namespace {

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Probe
{
    std::string stage;
    std::string image;
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    vn::test::SimulatedDevice *sim = nullptr;

    // The worker's states, recorded on the worker as they come.
    std::mutex mutex;
    std::vector<AbstractVnpConnect::State> seen;
    std::atomic<bool> slowed{false};

    int phase = 0;
    std::set<QMessageBox *> asked;
    bool answered = false;
    bool jobOver = false;
    Clock::time_point jobEnd{};

    bool contains(AbstractVnpConnect::State state)
    {
        std::lock_guard guard(mutex);
        return std::find(seen.begin(), seen.end(), state) != seen.end();
    }
    void release()
    {
        sim->setHostByteRateLimit(0);
        sim->setFlashHeld(false);
    }
    std::string sinceJobEnd() const
    {
        if (!jobOver)
            return "before the job's end";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - jobEnd);
        return std::to_string(ms.count()) + " ms after the job";
    }
};

Probe &probe()
{
    static Probe created;
    return created;
}

// Answers the exit question once the stage has come; reports every box.
void answerWhenDue(Probe &p, FtdiConnect *connection)
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box)
        return;
    if (p.asked.insert(box).second)
        say("asked: " + box->text().section(QLatin1Char('\n'), 0, 0).toStdString());
    if (p.answered)
        return;
    bool due = false;
    if (p.stage == "uploading") {
        due = true;
    } else if (p.stage == "restarting") {
        p.release();
        due = p.contains(AbstractVnpConnect::Restarting);
    } else if (p.stage == "reading") {
        p.release();
        due = p.slowed && vndsp::model::DspModel::instance()->version() != 0;
    }
    if (!due)
        return;
    say(connection->isBusy() ? "answered Yes during the job" : "answered Yes after the job");
    p.answered = true;
    box->button(QMessageBox::Yes)->click();
    if (p.stage == "uploading")
        p.release();
}

// Notes the job's end once the connection is idle again.
void noteJobEnd(Probe &p, FtdiConnect *connection)
{
    if (p.phase >= 2 && !p.jobOver && !connection->isBusy()) {
        p.jobOver = true;
        p.jobEnd = Clock::now();
        say("job over");
        p.sim->setByteRateLimit(0);
    }
}

void step()
{
    Probe &p = probe();
    MainWindow *window = MainWindow::instance();
    FtdiConnect *connection = FtdiConnect::instance();
    if (!window || !connection)
        return;
    noteJobEnd(p, connection);
    switch (p.phase) {
    case 0:
        if (!window->isVisible() || connection->state() != AbstractVnpConnect::Connected ||
            connection->isBusy())
            return;
        QObject::connect(window, &QObject::destroyed, [] { say("MainWindow " + probe().sinceJobEnd()); });
        // The window's own check of the job's end can come before the next
        // poll here: the end is noted before the window goes.
        QObject::connect(window, &MainWindow::quitDecided, [] {
            if (FtdiConnect *connection = FtdiConnect::instance())
                noteJobEnd(probe(), connection);
        });
        QObject::connect(connection, &QObject::destroyed,
                         [] { say("FtdiConnect " + probe().sinceJobEnd()); });
        QObject::connect(
            connection, &AbstractVnpConnect::stateChanged, connection,
            [](AbstractVnpConnect::State state) {
                Probe &p = probe();
                std::lock_guard guard(p.mutex);
                const bool restarted =
                    std::find(p.seen.begin(), p.seen.end(), AbstractVnpConnect::Restarting) != p.seen.end();
                p.seen.push_back(state);
                // Once found again the device answers slowly: the question
                // is answered while the connection reads it back.
                if (p.stage == "reading" && restarted && state == AbstractVnpConnect::Connecting &&
                    !p.slowed) {
                    p.sim->setByteRateLimit(256);
                    p.slowed = true;
                }
            },
            Qt::DirectConnection);
        if (p.stage != "reconnected") {
            p.sim->setHostByteRateLimit(16 * 1024);
            p.sim->setFlashHeld(true);
        }
        if (!connection->flashFile(p.image)) {
            say("flash refused");
            return;
        }
        say("flashing");
        p.phase = 1;
        return;
    case 1:
        if (p.stage == "reconnected") {
            if (!p.contains(AbstractVnpConnect::Restarting) || connection->isBusy())
                return;
            p.phase = 2;
            p.jobOver = true;
            p.jobEnd = Clock::now();
            say("job over");
            QTimer::singleShot(0, window, [window] { window->close(); });
            return;
        }
        if (!p.contains(AbstractVnpConnect::Updating))
            return;
        p.phase = 2;
        QTimer::singleShot(0, window, [window] { window->close(); });
        return;
    default:
        answerWhenDue(p, connection);
        return;
    }
}

} // namespace

void vn::test::probeStep()
{
    step();
}

int main(int argc, char **argv)
{
    if (!vn::test::probeArgumentsGiven(argc, argv, "stage"))
        return 2;
    Probe &p = probe();
    p.stage = argv[1];
    p.sim = vn::test::loadProbeDevice(p.library, 0x2019, "TV002019");
    if (!p.sim)
        return 2;
    p.image = std::string(argv[2]) + "/image.qmf";
    if (!vn::test::saveProbeImage(p.image, 0x2019, 64 * 1024))
        return 2;

    const int code = vn::app::runApplication(argc, argv);
    say("exit " + std::to_string(code));
    return code;
}

// The program's end on termination signals, watched from outside: the probe
// sets itself up as the program's main does and reports on standard output
// what the test that signals it needs to know. Arguments: the case and a
// folder of its own.
// - job: the program flashes the simulated device, whose flash is held;
//   "job running" once the device is updating. The test signals it.
// - reconnection: a product that forgets its vehicle type with a flash; the
//   probe signals itself (SIGTERM) as the device restarts after the flash,
//   and says "vehicle type written: <file>" when the device stores the
//   configuration that writes it back.
// - save, save-unnamed: a tune is saved again and again, one of two texts
//   in turn, without a pause ("saving" once the first is in place), on a
//   file system that refuses unnamed temporary files (save) or on this
//   one's (save-unnamed). Both texts are written first as a.rax and b.rax
//   into "<folder>-texts". The test signals it at any moment.
// - download: an NVM download of 512 KiB from a slow device into
//   "<folder>/nvm.bin"; "download running" once the connection downloads.
//   The test signals it.
#include "app/application.h"
#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "platform/termination_signals.h"
#include "probe_device.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;

namespace {

void say(const std::string &line)
{
    // One write: the line may be said on any thread, just before the end.
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// From here on, as on a FAT stick or many shares, the file system refuses
// an unnamed temporary file (O_TMPFILE) with EOPNOTSUPP. Before any thread.
bool refuseUnnamedTemporaryFiles(const char *folder)
{
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The flags' low word.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, __O_TMPFILE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    const int fd = ::open(folder, O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EOPNOTSUPP;
}

int saveAgainAndAgain(int argc, char **argv, const std::string &folder)
{
    QCoreApplication app(argc, argv);
    vndsp::model::DspModel *model = vndsp::model::DspModel::instance();
    // A tune of some size: a signal lands while its text is written. Every
    // output carries a speaker, with its equalizer and crossover.
    for (int preset = 0; preset < 4; ++preset)
        model->setProfileName("preset " + std::to_string(preset), preset);
    model->setDeviceOutputs(16);
    for (int output = 0, type = 1; output < 16 && type < vndsp::model::DspModel::MaxSpeaker; ++type) {
        if (model->mapSpeaker(static_cast<vndsp::model::DspModel::SpeakerType>(type), output, false))
            ++output;
    }
    const std::string texts = folder + "-texts";
    const auto text = [model](bool second) { model->setName(second ? "the second text" : "the first"); };
    text(true);
    if (!model->saveAs(QString::fromStdString(texts + "/b.rax"), false, 0))
        return 2;
    text(false);
    if (!model->saveAs(QString::fromStdString(texts + "/a.rax"), false, 0))
        return 2;
    const QString tune = QString::fromStdString(folder + "/tune.rax");
    if (!model->saveAs(tune, true, 0))
        return 2;
    say("saving");
    for (bool second = true;; second = !second) {
        text(second);
        if (!model->save(0))
            return 3;
    }
}



struct Probe
{
    std::string mode;
    std::unique_ptr<vn::test::SimDeviceDriverLibrary> library;
    vn::test::SimulatedDevice *sim = nullptr;
    std::string image;
    int phase = 0;
    std::atomic<bool> signalled{false};
};

Probe &probe()
{
    static Probe created;
    return created;
}

void step()
{
    Probe &p = probe();
    FtdiConnect *connection = FtdiConnect::instance();
    if (!connection || p.mode.rfind("save", 0) == 0)
        return;
    if (p.mode == "download") {
        if (p.phase == 0 && connection->state() == AbstractVnpConnect::Connected && !connection->isBusy()) {
            if (!connection->downloadNvmSettings(p.image)) {
                say("download refused");
                return;
            }
            p.phase = 1;
        } else if (p.phase == 1 && connection->state() == AbstractVnpConnect::Downloading) {
            say("download running");
            p.phase = 2;
        }
        return;
    }
    switch (p.phase) {
    case 0:
        if (connection->state() != AbstractVnpConnect::Connected || connection->isBusy())
            return;
        if (p.mode == "job") {
            p.sim->setFlashHeld(true);
        } else {
            // On the worker, as the state is set: the flash's job still runs,
            // and the reconnection it owns is still to come.
            QObject::connect(
                connection, &AbstractVnpConnect::stateChanged, connection,
                [](AbstractVnpConnect::State state) {
                    Probe &p = probe();
                    if (state == AbstractVnpConnect::Restarting && !p.signalled.exchange(true)) {
                        say("restarting: signalled");
                        ::kill(::getpid(), SIGTERM);
                    }
                },
                Qt::DirectConnection);
        }
        if (!connection->flashFile(p.image)) {
            say("flash refused");
            return;
        }
        p.phase = 1;
        return;
    case 1:
        if (p.mode == "job" && connection->state() == AbstractVnpConnect::Updating) {
            say("job running");
            p.phase = 2;
        }
        return;
    default:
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
    if (!vn::test::probeArgumentsGiven(argc, argv, "job|reconnection|save|save-unnamed|download"))
        return 2;
    Probe &p = probe();
    p.mode = argv[1];
    const std::string folder = argv[2];
    if (p.mode == "save" && !refuseUnnamedTemporaryFiles(folder.c_str())) {
        say("unnamed temporary files not refused");
        return 4;
    }
    // As the program's main.
    std::signal(SIGPIPE, SIG_IGN);
    vn::platform::handleTerminationSignals();
    if (p.mode.rfind("save", 0) == 0)
        return saveAgainAndAgain(argc, argv, folder);
    if (p.mode == "download") {
        p.sim = vn::test::loadProbeDevice(p.library, 0x2019, "TV002019");
        if (!p.sim)
            return 2;
        // A transfer of a few seconds.
        p.sim->setNvmArea(1, vn::test::simNvmAreaBytes(1, 512 * 1024));
        p.sim->setByteRateLimit(200 * 1024);
        p.image = folder + "/nvm.bin";
        return vn::app::runApplication(argc, argv);
    }

    const bool job = p.mode == "job";
    const uint16_t product = job ? 0x2019 : 0xD005;
    p.sim = vn::test::loadProbeDevice(p.library, product, job ? "TV002019" : "TV00D005");
    if (!p.sim)
        return 2;
    if (!job) {
        // Such a product forgets its vehicle type with the flash, and so does
        // this device.
        p.sim->setConfigFile("[vehicle]\ntype=bmw\n");
        p.sim->setAfterFlash({{{product, 0, 1, 2, 0}, {product, 0, 3, 15, 0}}, false});
        p.sim->setConfigUploadHook([](const std::string &text) {
            std::string line = text;
            for (char &c : line)
                c = c == '\n' ? ' ' : c;
            say("vehicle type written: " + line);
        });
    }
    p.image = folder + "/image.qmf";
    if (!vn::test::saveProbeImage(p.image, product, 16 * 1024))
        return 2;
    return vn::app::runApplication(argc, argv);
}

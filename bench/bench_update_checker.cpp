// The update checker over loopback, against Python's http.server as the
// update server (a process of its own, so the memory counters are the
// checker's alone):
//   BM_Download             an installer of 8 or 32 MB: MB/s, the growth of
//                           peak memory over the run (it must not follow the
//                           body's size) and the progress signals emitted
//   BM_LocalImageSearch     20 images of 8 MB in each image folder; the time
//                           the GUI thread is blocked by an offline firmware
//                           check (the user cancels at once). Arg 1: the data
//                           folder's images are all acceptable (it alone is
//                           searched); arg 0: none is, so both are
//   BM_ProbeSilentPort      a firmware check whose probe meets a port that
//                           accepts and never answers: bounded by the wait
// Each label carries the load average at the start.
#include "connect/abstract_connect.h"
#include "connect/abstract_connect_p.h"
#include "connect/update_checker.h"
#include "model/dsp_model.h"
#include "protocol/qmf_file.h"
#include "settings/app_options.h"
#include "settings/app_settings.h"
#include "widgets/recording_dialogs.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

// Asks for the three averages at once; getloadavg returns how many it could fill in, so any other
// result than 3 gives the text "load ?" rather than zeros that look like an idle machine.
std::string loadAverage()
{
    double load[3] = {};
    if (getloadavg(load, 3) != 3)
        return "load ?";
    char text[64];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Scans the process's status for the line that starts with key and returns its figure in kB, or -1
// when no line matches. The key includes the colon: with "VmRSS:", a line "VmRSS:   51200 kB" is
// cut after the colon, and std::stol skips the blanks and stops at " kB", which gives 51200.
long statusKb(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size()));
    }
    return -1;
}

// Sets the peak to the present size, so the next peak is this run's own.
void resetPeak()
{
    // The temporary stream is closed at the end of this statement, so the value has reached the
    // kernel before the caller reads its baseline.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A connection with no device behind it: the connected flag is set directly in the private object
// it hands to the base class.
class BenchConnect : public vndsp::connect::AbstractConnect
{
public:
    BenchConnect()
        : AbstractConnect(new vndsp::connect::AbstractConnectPrivate)
    {
        d_ptr->connected = true;
    }
};

// The process-wide surroundings: a fresh home, the application, the model
// with a connected 0x2019 at 1.2.0, and the update server.
struct World
{
    // Declared first and so destroyed last: the server's root, the settings file and the firmware
    // folders lie inside it and are removed with it.
    QTemporaryDir home;
    // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so these
    // are members declared ahead of app and not locals of the constructor.
    int argc = 1;
    char name[16] = "bench";
    char *argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    BenchConnect *connection = nullptr;
    QProcess server;
    QString serverRoot;
    int serverPort = 0;
    QString dataFirmware;
    QString programFirmware;

    World()
    {
        // The environment is set before the application exists and before the first QStandardPaths
        // call, so the folders derived below fall inside the temporary home and not in the user's
        // own. XDG_DATA_DIRS names a folder that is not created here, which keeps system-wide data
        // folders out.
        qputenv("HOME", home.path().toUtf8());
        qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
        qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
        qputenv("XDG_DATA_DIRS", home.filePath("none").toUtf8());
        app = std::make_unique<QCoreApplication>(argc, argv);
        // AppDataLocation contains the organization and application names, so they must be set
        // before dataFirmware is worked out. The application version has to stay below the 99.0.0
        // that BM_Download offers.
        QCoreApplication::setOrganizationName("Tonvale");
        QCoreApplication::setApplicationName("Tonvale DSP");
        QCoreApplication::setApplicationVersion("26.11.0");
        // The same product number as in version() and in the devices given to makeChecker; change
        // them together.
        vndsp::model::DspModel::instance()->setProduct(0x2019);
        connection = new BenchConnect;
        connection->initialize();

        dataFirmware = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/firmware";
        programFirmware = home.filePath("program/firmware");
        QDir().mkpath(dataFirmware);
        QDir().mkpath(programFirmware);
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        startServer();
    }

    ~World()
    {
        // Runs before the members are destroyed, so the server process has ended while its root
        // folder still exists.
        server.kill();
        server.waitForFinished();
    }

    // Starts the server on a free port and returns once it accepts a connection, so no benchmark
    // begins against a server that is still starting. Throws when python3 cannot be started or
    // does not listen in time.
    void startServer()
    {
        serverRoot = home.filePath("www");
        QDir().mkpath(serverRoot + "/api/v3/firmware_update_info");
        // Listening on port 0 lets the system pick a free port. The probe is closed again before
        // the server starts, because both cannot listen on the same port.
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        serverPort = probe.serverPort();
        probe.close();
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server.setStandardOutputFile(QProcess::nullDevice());
        server.start("python3", {"-m", "http.server", QString::number(serverPort), "--bind", "127.0.0.1",
                                 "--directory", serverRoot});
        if (!server.waitForStarted())
            throw std::runtime_error("python3 -m http.server does not start");
        // A refused connection returns at once, so the tries span about 200 x 25 ms = 5 s; if each
        // one used its full 100 ms as well, about 25 s.
        for (int i = 0; i < 200; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, quint16(serverPort));
            if (socket.waitForConnected(100))
                return;
            QThread::msleep(25);
        }
        throw std::runtime_error("the update server does not listen");
    }

    // Has no slash at the end; whoever appends a path adds it.
    QString serverBase() const { return QString("http://127.0.0.1:%1").arg(serverPort); }

    // Points the checker's base address at base, through "cfg.ini".
    void useServer(const QString &base)
    {
        // WriteOnly truncates the file, so the address of the previous benchmark does not survive.
        // The options object is then deleted and fetched anew before loading, and each benchmark
        // does this before it makes its checker.
        QFile cfg(home.filePath("cfg.ini"));
        cfg.open(QIODevice::WriteOnly);
        cfg.write("[Options]\nremoteurl=" + base.toUtf8() + "\n");
        cfg.close();
        delete AppOptions::instance();
        AppOptions::instance()->setStringOptionIds({AppOptions::UpdateServerUrl});
        AppOptions::instance()->load(home.path());
    }

    // Builds a checker on the shared connection that reports the given device and whose flash step
    // only returns true, so nothing is written to a device. The caller deletes the checker.
    UpdateChecker *makeChecker(vndsp::connect::FlashFileDevice device)
    {
        UpdateDeviceLink link;
        link.connection = connection;
        // Captured by value, because the closure is kept in the link after this function's
        // parameter has gone.
        link.device = [device] { return device; };
        link.flashFile = [](const std::string &) { return true; };
        auto *checker = new UpdateChecker(link);
        checker->initialize();
        checker->setProgramFirmwareFolder(programFirmware);
        return checker;
    }
};

// Built on the first call, which each benchmark makes before its timed loop, so the server start
// is not measured. All benchmarks share the one object, including its folders and settings, and so
// each sets up what it needs.
World &world()
{
    static World w;
    return w;
}

vn::Version version(uint8_t major, uint8_t minor, uint8_t patch)
{
    vn::Version v;
    v.productId = 0x2019;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

// Writes size bytes by repeating one 1 MiB block, so a large body needs little memory here; the
// last write is cut to what is left (2.5 MiB is written as 1, 1 and 0.5). The fixed seed gives the
// same bytes on every run.
void writeFile(const QString &path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    std::mt19937 random(7);
    for (char &c : piece)
        c = char(random());
    for (qint64 left = size; left > 0; left -= piece.size())
        file.write(piece.constData(), std::min<qint64>(left, piece.size()));
}

// Saves an image of size bytes for version v. The seed is fixed, so images of one size differ only
// in their version; a save that returns anything but 0 throws, since a missing image would change
// what the search has to do.
void writeImage(const QString &path, const vn::Version &v, uint32_t size)
{
    vn::QmfFile image;
    *image.version() = v;
    std::vector<uint8_t> data(size);
    std::mt19937 random(11);
    for (uint8_t &b : data)
        b = uint8_t(random());
    image.setData(data.data(), size);
    if (image.save(path.toStdString()) != 0)
        throw std::runtime_error("cannot write an image");
}

void BM_Download(benchmark::State &state)
{
    World &w = world();
    // The argument is in MiB: 8 becomes 8 << 20 = 8388608 bytes.
    const qint64 size = state.range(0) << 20;
    const QString name = QString("setup-%1.run").arg(state.range(0));
    writeFile(w.serverRoot + "/" + name, size);
    // Python's http.server answers a request for a folder with its index.html, so this file
    // becomes the reply at the API path. Its file_url points back to the same server, at the
    // installer just written.
    QFile json(w.serverRoot + "/api/v3/firmware_update_info/index.html");
    json.open(QIODevice::WriteOnly);
    json.write(R"({"results":{"stable":{"version":"99.0.0","file_url":")" + w.serverBase().toUtf8() + "/" +
               name.toUtf8() + R"(","release_notes_url":"","file_name":"x"}}})");
    json.close();
    w.useServer(w.serverBase());
    UpdateChecker *checker = w.makeChecker({version(1, 2, 0), 0x2019, false});
    Dialogs::RecordingResponder dialogs;
    state.SetLabel(loadAverage());

    int progressSignals = 0;
    QObject::connect(checker, &UpdateChecker::downloadProgressChanged, [&] { ++progressSignals; });
    double peakGrowthMb = 0;
    for (auto _ : state) {
        // The progress is set back before the counter is cleared, so a signal caused by this reset
        // is not counted.
        checker->setDownloadProgress(0);
        progressSignals = 0;
        dialogs.messageAnswers = {QMessageBox::Yes};
        QEventLoop loop;
        QElapsedTimer timer;
        long baseline = 0;
        // Timing and memory start at DownloadStarting, which leaves the version request and the
        // question to the user out of both. The peak is reset before the baseline is read, so the
        // later difference covers the download alone.
        auto started = QObject::connect(checker, &UpdateChecker::downloadStateChanged, [&](auto s) {
            if (s == UpdateChecker::DownloadStarting) {
                resetPeak();
                baseline = statusKb("VmRSS:");
                timer.start();
            }
        });
        auto ready =
            QObject::connect(checker, &UpdateChecker::appUpdateReadyToInstall, &loop, &QEventLoop::quit);
        // The other way out of the loop: the checker is Idle again with a download state to
        // report. Idle with NothingToReport does not end the wait. The appAvailability test after
        // the loop tells a failure from a finished download.
        auto failed = QObject::connect(checker, &UpdateChecker::stateChanged, &loop, [&](auto s) {
            if (s == UpdateChecker::Idle && checker->downloadState() != UpdateChecker::NothingToReport)
                loop.quit();
        });
        checker->checkForAppUpdate("Bench", 1, false);
        loop.exec();
        const double seconds = timer.nsecsElapsed() / 1e9;
        state.SetIterationTime(seconds);
        // Both figures are in kB: a peak of 60000 over a baseline of 50000 is a growth of about
        // 9.8 MB. The largest growth of all runs is kept.
        peakGrowthMb = std::max(peakGrowthMb, (statusKb("VmHWM:") - baseline) / 1024.0);
        // The handlers refer to the loop, timer and baseline of this iteration, so they must be
        // gone before the next one declares its own.
        QObject::disconnect(started);
        QObject::disconnect(ready);
        QObject::disconnect(failed);
        if (checker->appAvailability() != UpdateChecker::ReadyOnDisk)
            state.SkipWithError("the download failed");
    }
    // The counter holds the MB of all iterations and the library divides it by the summed manual
    // time: 5 downloads of 8 MB are 40, and over 0.5 s that reads 80 MB/s.
    state.counters["MB_per_s"] = benchmark::Counter(double(size) / (1 << 20) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
    state.counters["peak_growth_MB"] = peakGrowthMb;
    // Cleared at the start of each iteration, so this is the count of the last download, not a
    // sum.
    state.counters["progress_signals"] = progressSignals;
    delete checker;
}
BENCHMARK(BM_Download)->Arg(8)->Arg(32)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LocalImageSearch(benchmark::State &state)
{
    World &w = world();
    // The device is at 1.2.0, so images at 1.3.x are newer and acceptable while those at 1.1.x are
    // older. The program folder holds 1.4.x in both cases, so there is something to offer either
    // way.
    const bool dataAcceptable = state.range(0) == 1;
    for (const QString &folder : {w.dataFirmware, w.programFirmware})
        QDir(folder).removeRecursively(), QDir().mkpath(folder);
    for (int i = 0; i < 20; ++i) {
        // The number is padded to two digits, so the names sort in the order of the versions:
        // image-09 comes before image-10.
        writeImage(QString("%1/image-%2.qmf").arg(w.dataFirmware).arg(i, 2, 10, QChar('0')),
                   dataAcceptable ? version(1, 3, uint8_t(i)) : version(1, 1, uint8_t(i)), 8u << 20);
        writeImage(QString("%1/image-%2.qmf").arg(w.programFirmware).arg(i, 2, 10, QChar('0')),
                   version(1, 4, uint8_t(i)), 8u << 20);
    }
    // A refused connection: the probe fails at once and the check goes local.
    w.useServer("http://127.0.0.1:1");
    UpdateChecker *checker = w.makeChecker({version(1, 2, 0), 0x2019, false});
    Dialogs::RecordingResponder dialogs; // cancels the flash question
    state.SetLabel(loadAverage());
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        checker->checkForFirmwareUpdate(false);
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
        // A time only counts when an image was offered; otherwise it would be that of a check that
        // ended without finding one.
        if (checker->firmwareAvailability() != UpdateChecker::ReadyOnDisk)
            state.SkipWithError("no image offered");
        // Outside the measured time: each iteration gets a new checker, so the availability found
        // by the last one cannot satisfy the test above.
        delete checker;
        checker = w.makeChecker({version(1, 2, 0), 0x2019, false});
    }
    delete checker;
    // The shared home lives until the process ends, so the 40 images (320 MiB) are removed here.
    // The empty folders are made again for the benchmarks that follow, which then find no local
    // image.
    for (const QString &folder : {w.dataFirmware, w.programFirmware})
        QDir(folder).removeRecursively(), QDir().mkpath(folder);
}
BENCHMARK(BM_LocalImageSearch)->Arg(1)->Arg(0)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ProbeSilentPort(benchmark::State &state)
{
    World &w = world();
    QTcpServer silent; // accepts and never answers
    silent.listen(QHostAddress::LocalHost, 0);
    // Keeps the accepted sockets so that they stay open and unanswered; they belong to the server
    // object and go with it.
    QList<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *s = silent.nextPendingConnection())
            held.append(s);
    });
    w.useServer(QString("http://127.0.0.1:%1").arg(silent.serverPort()));
    UpdateChecker *checker = w.makeChecker({version(1, 2, 0), 0x2019, false});
    Dialogs::RecordingResponder dialogs;
    state.SetLabel(loadAverage());
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        checker->checkForFirmwareUpdate(true);
        state.SetIterationTime(timer.nsecsElapsed() / 1e9);
    }
    // The list is not cleared between iterations, so this is the total accepted over the three
    // checks.
    state.counters["connections"] = held.size();
    delete checker;
}
// The count is fixed because each iteration may last as long as the checker's wait; without it the
// library would choose the number of runs itself.
BENCHMARK(BM_ProbeSilentPort)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

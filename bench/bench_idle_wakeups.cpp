// What the program costs while nobody uses it: the connection with its
// model (curve and generator threads), the protocol client, the USB-serial
// layer and the status button that shows the connection's state, left alone
// for 20 s in three cases: no FTDI driver at all; the driver loaded and
// nothing plugged; and connected to the simulated device (behind the driver
// table, its bytes limited to a 230400-baud line) and idle. The main thread
// serves its event loop meanwhile, as the window's thread does.
//
// Per thread (by name, from /proc/self/task/*/comm): wake-ups a second, as
// its voluntary and involuntary context switches over the window, and the
// CPU it used. The totals leave out the simulated device's own thread
// ("simdevice"), which stands for the device, not the program. The label
// carries the machine's load.

#include "app/connected_device_button.h"
#include "connect/ftdi_connect.h"
#include "load_average.h"
#include "model/dsp_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "sim_device_bench.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;

constexpr uint32_t LineBytesPerSecond = 230400 / 10;
constexpr auto Window = std::chrono::seconds(20);
// After the start (or the connection), before the window opens.
constexpr auto Settle = std::chrono::seconds(2);

enum Case {
    NoDriver,
    NothingPlugged,
    ConnectedIdle,
};

struct ThreadSample
{
    std::string name;
    long long switches = 0;
    double cpuSeconds = 0;
};

std::string readLine(const std::string &path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Every thread of this process: its name, context switches and CPU time.
std::map<long, ThreadSample> sampleThreads()
{
    std::map<long, ThreadSample> threads;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return threads;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        ThreadSample sample;
        sample.name = readLine(base + "/comm");
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);) {
            long long value = 0;
            if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %lld", &value) == 1 ||
                std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %lld", &value) == 1)
                sample.switches += value;
        }
        // Fields 14 and 15 of stat, after the name in parentheses.
        const std::string stat = readLine(base + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos) {
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            long long utime = 0;
            long long stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 14)
                    utime = std::atoll(field.c_str());
                if (i == 15)
                    stime = std::atoll(field.c_str());
            }
            sample.cpuSeconds = double(utime + stime) / ticks;
        }
        threads[std::atol(entry->d_name)] = sample;
    }
    closedir(dir);
    return threads;
}

// Serves the event loop for the time given, as the window's thread would.
void serveEvents(Clock::duration time)
{
    QEventLoop loop;
    QTimer::singleShot(int(std::chrono::duration_cast<std::chrono::milliseconds>(time).count()), &loop,
                       &QEventLoop::quit);
    loop.exec();
}

bool serveUntilConnected(FtdiConnect *connection, Clock::duration bound)
{
    const Clock::time_point end = Clock::now() + bound;
    while (connection->state() != AbstractVnpConnect::Connected) {
        if (Clock::now() >= end)
            return false;
        serveEvents(std::chrono::milliseconds(20));
    }
    return true;
}

void idleWakeups(benchmark::State &state)
{
    const auto which = Case(state.range(0));
    if (which == NoDriver) {
        setenv(vn::platform::ftdiDriverLibraryVariable, "/nonexistent/libtonvale-no-driver.so", 1);
    } else {
        setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
        library().bus()->reset();
        vn::test::SimulatedDevice *sim = library().device();
        vn::test::SimIdentity id = vn::test::simDefaultIdentity();
        id.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 14, 2}};
        id.usbSerialNumber = "TVBENCH1";
        sim->setIdentity(id);
        VnpDspSettings block = *sim->dspSettings();
        block.channelCount = 12;
        block.channelSpeaker[0] = DspModel::FrontLeftWoofer;
        sim->setDspSettings(block);
        sim->setConfigFile("[vehicle]\ntype=mbntg5\n");
        sim->setByteRateLimit(LineBytesPerSecond);
        if (which == NothingPlugged)
            library().bus()->setPlugged(sim, false);
    }
    for (auto _ : state) {
        auto *connection = new FtdiConnect;
        connection->initialize();
        auto *button = new ConnectedDeviceButton;
        button->attachConnection(connection);
        connection->start();
        if (which == ConnectedIdle && !serveUntilConnected(connection, std::chrono::seconds(120))) {
            state.SkipWithError("not connected");
            delete button;
            delete connection;
            delete DspModel::instance();
            return;
        }
        serveEvents(Settle);
        const auto before = sampleThreads();
        timespec cpu0{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const Clock::time_point start = Clock::now();
        serveEvents(Window);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        timespec cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const auto after = sampleThreads();
        const double cpu = double(cpu1.tv_sec - cpu0.tv_sec) + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;

        // Threads of one name are added up (the curve threads share theirs).
        std::map<std::string, std::pair<double, double>> byName;
        double total = 0;
        double deviceCpu = 0;
        for (const auto &[tid, sample] : after) {
            const auto found = before.find(tid);
            const long long switches = sample.switches - (found != before.end() ? found->second.switches : 0);
            const double used = sample.cpuSeconds - (found != before.end() ? found->second.cpuSeconds : 0);
            auto &entry = byName[sample.name];
            entry.first += double(switches) / seconds;
            entry.second += used;
            if (sample.name == "simdevice")
                deviceCpu += used;
            else
                total += double(switches) / seconds;
        }
        if (which == ConnectedIdle && connection->state() != AbstractVnpConnect::Connected)
            state.SkipWithError("the link dropped while idle");
        for (const auto &[name, entry] : byName) {
            state.counters["wakes_per_s " + name] = entry.first;
            state.counters["cpu_ms " + name] = entry.second * 1000.0;
        }
        state.counters["wakes_per_s total"] = total;
        state.counters["cpu_percent"] = 100.0 * (cpu - deviceCpu) / seconds;
        state.SetIterationTime(seconds);
        delete button;
        delete connection;
        delete DspModel::instance();
    }
    state.SetLabel(std::string(which == NoDriver         ? "no driver"
                               : which == NothingPlugged ? "driver, nothing plugged"
                                                         : "connected, idle") +
                   ", " + loadAverage());
}
BENCHMARK(idleWakeups)
    ->Arg(NoDriver)
    ->Arg(NothingPlugged)
    ->Arg(ConnectedIdle)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    // The engine's log lines are not what is measured.
    vn::platform::setDebugOutputSink([](std::string_view line) {
        if (std::getenv("IDLE_TRACE"))
            std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    });
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!simDeviceReady())
        return 1;
    runBenchmarks(argc, argv);
    return 0;
}

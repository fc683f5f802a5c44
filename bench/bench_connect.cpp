// The connection against a simulated device behind the driver table, with no
// reply delay and the device's bytes limited to a 230400-baud line: how long
// a plugged device takes to connect (by phase), how fast a model edit reaches
// the device, how long a queued command waits behind model records, what
// the search costs with no device plugged, how soon a script's tune load and
// a window's edit reach the device while a script holds the window's thread
// in its waits; and the device commands: a flash
// through the connection, UDS messages through the pumps, NVM downloads at
// the link's two rates and the image check of a large image.

#include "connect/ftdi_connect.h"
#include "connect/ftdi_connect_p.h"
#include "connect/qqmf_file.h"
#include "load_average.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"
#include "luabind/gui_executor.h"
#include "luabind/timer_lib.h"
#include "luabind/vndsp_model_lib.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "process_memory.h"
#include "protocol/ftdi_device.h"
#include "protocol/qmf_file.h"
#include "protocol/vnp_client.h"
#include "scripting/lua_state.h"
#include "sim_device_bench.h"
#include "widgets/recording_dialogs.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vndsp::connect::AbstractConnect;
using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::AbstractVnpConnectPrivate;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;

constexpr uint32_t LineBytesPerSecond = 230400 / 10;
constexpr uint16_t CmdUdsMsgSend = 0x650;

class BenchConnect : public FtdiConnect
{
public:
    using AbstractVnpConnect::vnpPrivate;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

vn::test::SimulatedDevice *prepareDevice(uint16_t productId, int outputs)
{
    library().bus()->reset();
    vn::test::SimulatedDevice *sim = library().device();
    vn::test::SimIdentity id = vn::test::simDefaultIdentity();
    id.versions = {{productId, 0, 1, 2, 0}, {productId, 0, 3, 14, 2}};
    id.usbSerialNumber = "TVBENCH1";
    sim->setIdentity(id);
    VnpDspSettings block = *sim->dspSettings();
    block.channelCount = static_cast<uint8_t>(outputs);
    block.channelSpeaker[0] = DspModel::FrontLeftWoofer;
    sim->setDspSettings(block);
    sim->setConfigFile("[vehicle]\ntype=mbntg5\n");
    sim->setByteRateLimit(LineBytesPerSecond);
    return sim;
}

// Waits under lock until ready holds, serving this thread's events the way
// the application's GUI thread does: the connection hands each step of the
// model to it and waits for it. False when the bound passed first.
template <typename Ready>
bool serveUntil(std::unique_lock<std::mutex> &lock, std::condition_variable &changed, Clock::duration bound,
                Ready ready)
{
    const Clock::time_point end = Clock::now() + bound;
    // Served at least once: a caller that polls with a state already reached
    // must not keep the connection's steps waiting on this thread.
    lock.unlock();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    lock.lock();
    while (!ready()) {
        if (Clock::now() >= end)
            return false;
        lock.unlock();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        lock.lock();
        changed.wait_for(lock, std::chrono::milliseconds(10), ready);
    }
    return true;
}

// Time stamps of the states a connection passes, taken on the emitting thread.
struct StateClock
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<AbstractVnpConnect::State, Clock::time_point>> seen;

    void attach(AbstractVnpConnect *connection)
    {
        QObject::connect(
            connection, &AbstractVnpConnect::stateChanged, connection,
            [this](AbstractVnpConnect::State state) {
                std::lock_guard lock(mutex);
                seen.emplace_back(state, Clock::now());
                changed.notify_all();
            },
            Qt::DirectConnection);
    }
    // The time the state was first seen; zero when it was not seen within
    // the bound (a connection at line rate on a busy machine takes a while).
    Clock::time_point waitFor(AbstractVnpConnect::State state)
    {
        std::unique_lock lock(mutex);
        Clock::time_point at{};
        serveUntil(lock, changed, std::chrono::seconds(120), [&] {
            for (const auto &[s, t] : seen) {
                if (s == state) {
                    at = t;
                    return true;
                }
            }
            return false;
        });
        return at;
    }
};

// Records the end of every settings write, with its time (connected after the
// handler, so it runs once the write is done).
struct WriteLog
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> writes;

    void attach(AbstractConnect *connection)
    {
        QObject::connect(
            connection, &AbstractConnect::doDspWrite, connection,
            [this](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) {
                std::lock_guard lock(mutex);
                writes.push_back(Clock::now());
                changed.notify_all();
            },
            Qt::DirectConnection);
    }
    bool waitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return serveUntil(lock, changed, std::chrono::seconds(30), [&] { return writes.size() >= count; });
    }
};

struct Connection
{
    explicit Connection(uint16_t productId, int outputs)
        : sim(prepareDevice(productId, outputs))
    {
        connection = new BenchConnect;
        // Connected before the handler and after it: the settings read's
        // start and end.
        QObject::connect(
            connection, &AbstractConnect::doDspRead, connection,
            [this](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) { readStart = Clock::now(); },
            Qt::DirectConnection);
        QObject::connect(
            connection, &AbstractConnect::doDspWrite, connection,
            [this](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) { writeStart = Clock::now(); },
            Qt::DirectConnection);
        connection->initialize();
        QObject::connect(
            connection, &AbstractConnect::doDspRead, connection,
            [this](VnpDspSettings *, bool *, UINT32, UINT32, UINT64) { readEnd = Clock::now(); },
            Qt::DirectConnection);
        d = connection->vnpPrivate();
        states.attach(connection);
    }
    ~Connection()
    {
        delete connection;
        delete DspModel::instance();
    }
    // Connects, starts recording the writes and returns the speaker that the
    // device maps to its first output; null when the device did not connect.
    vndsp::model::SpeakerModel *connectForEdits()
    {
        connection->start();
        if (states.waitFor(AbstractVnpConnect::Connected) == Clock::time_point{})
            return nullptr;
        writes.attach(connection);
        return DspModel::instance()->speaker(DspModel::FrontLeftWoofer, 0);
    }

    vn::test::SimulatedDevice *sim;
    BenchConnect *connection = nullptr;
    AbstractVnpConnectPrivate *d = nullptr;
    StateClock states;
    WriteLog writes;
    std::atomic<Clock::time_point> readStart{};
    std::atomic<Clock::time_point> readEnd{};
    std::atomic<Clock::time_point> writeStart{};
};

// Plug to connected, by phase: the search with link probing and the product
// id polls (to Connecting); the pause, the handlers and the configuration
// download (to the settings read); the settings read; the feature word and
// the conversion into the model (to Connected).
void connectByPhase(benchmark::State &state, uint16_t productId, int outputs)
{
    double search = 0;
    double beforeRead = 0;
    double read = 0;
    double afterRead = 0;
    for (auto _ : state) {
        Connection c(productId, outputs);
        const Clock::time_point start = Clock::now();
        c.connection->start();
        const Clock::time_point connecting = c.states.waitFor(AbstractVnpConnect::Connecting);
        const Clock::time_point connected = c.states.waitFor(AbstractVnpConnect::Connected);
        if (connecting == Clock::time_point{} || connected == Clock::time_point{}) {
            state.SkipWithError("not connected");
            return;
        }
        if (c.readStart.load() == Clock::time_point{} || c.readEnd.load() == Clock::time_point{}) {
            state.SkipWithError("connected without reading the settings");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(connected - start).count());
        search += ms(connecting - start);
        beforeRead += ms(c.readStart.load() - connecting);
        read += ms(c.readEnd.load() - c.readStart.load());
        afterRead += ms(connected - c.readEnd.load());
    }
    const double n = double(state.iterations());
    state.counters["search_ms"] = search / n;
    state.counters["pause_config_ms"] = beforeRead / n;
    state.counters["settings_read_ms"] = read / n;
    state.counters["feature_model_ms"] = afterRead / n;
}
BENCHMARK_CAPTURE(connectByPhase, product_0x2019_12_outputs, 0x2019, 12)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(connectByPhase, product_0x5000_18_outputs, 0x5000, 18)->UseManualTime()->Iterations(3);

// From the connect future to a non-zero product id, against the 1 s that the
// ten polls of 100 ms allow; and one parameter read's round trip (the
// client's own cost per request).
void productIdAfterConnect(benchmark::State &state)
{
    double request = 0;
    double probing = 0;
    for (auto _ : state) {
        prepareDevice(0x2019, 12);
        std::list<vn::FtdiDevice::DeviceInfo> devices;
        vn::FtdiDevice::deviceList(&devices);
        auto device = std::make_shared<vn::FtdiDevice>(-1);
        if (devices.empty() || !device->openBySerial(devices.front())) {
            state.SkipWithError("no device");
            return;
        }
        vn::Vnp vnp;
        vnp.setIODevice(device);
        const Clock::time_point asked = Clock::now();
        std::future<int> probe = vnp.connect();
        if (probe.get() != 1) {
            state.SkipWithError("no link");
            return;
        }
        const Clock::time_point linked = Clock::now();
        probing += ms(linked - asked);
        while (vnp.productId() == 0 && Clock::now() - linked < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (vnp.productId() == 0) {
            state.SkipWithError("no product id within 5 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - linked).count());
        // Once the entry sequence is over, ten reads one after the other.
        vnp.dspParamRead(VNP_DSP_PARAM_FEATURES).wait();
        const Clock::time_point reading = Clock::now();
        for (int i = 0; i < 10; ++i)
            vnp.dspParamRead(VNP_DSP_PARAM_FEATURES).wait();
        request += ms(Clock::now() - reading) / 10;
    }
    state.counters["poll_window_ms"] = 1000;
    state.counters["probe_ms"] = probing / double(state.iterations());
    state.counters["param_read_ms"] = request / double(state.iterations());
}
BENCHMARK(productIdAfterConnect)->UseManualTime()->Iterations(5);

// One edit at a time, each made once the worker's pause after the previous
// record is over: edit to the end of its write, median and 95th percentile
// over 100 edits.
void editToWrite(benchmark::State &state)
{
    for (auto _ : state) {
        Connection c(0x2019, 12);
        vndsp::model::SpeakerModel *speaker = c.connectForEdits();
        if (!speaker) {
            state.SkipWithError("not connected");
            return;
        }
        WriteLog &log = c.writes;
        std::vector<double> latencies;
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(260));
            const Clock::time_point edited = Clock::now();
            speaker->setGainDb(-1.05 - 0.1 * i);
            if (!log.waitForCount(std::size_t(i) + 1)) {
                state.SkipWithError("write missing");
                return;
            }
            std::lock_guard lock(log.mutex);
            latencies.push_back(ms(log.writes.back() - edited));
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_ms"] = latencies[49];
        state.counters["p95_ms"] = latencies[94];
        state.SetIterationTime(latencies[49] / 1000.0);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(editToWrite)->UseManualTime()->Iterations(1);

// Edits as a slider drag makes them, one every 20 ms for about three
// seconds: how many writes reach the device and at what rate (the worker
// writes what changed since its last record, one record per pass with its
// pause after each), and the delay of a command queued every 300 ms
// meanwhile (one command per pass, before that pass's record). The GUI
// thread serves its events throughout, as the application's does: each write
// reads the model there.
void editBurst(benchmark::State &state)
{
    constexpr auto EditEvery = std::chrono::milliseconds(20);
    constexpr auto CommandEvery = std::chrono::milliseconds(300);
    constexpr int Commands = 10;
    for (auto _ : state) {
        Connection c(0x2019, 12);
        vndsp::model::SpeakerModel *speaker = c.connectForEdits();
        if (!speaker) {
            state.SkipWithError("not connected");
            return;
        }
        constexpr auto TestCommand = static_cast<DspTestCommand>(3);
        std::mutex mutex;
        std::condition_variable done;
        Clock::time_point tested{};
        QObject::connect(
            c.connection, &AbstractVnpConnect::dspTestComplete, c.connection,
            [&](DspTestCommand cmd, UINT64 mask, QByteArray) {
                if (cmd != TestCommand || mask != 1)
                    return;
                std::lock_guard lock(mutex);
                tested = Clock::now();
                done.notify_all();
            },
            Qt::DirectConnection);

        const Clock::time_point start = Clock::now();
        Clock::time_point nextEdit = start;
        Clock::time_point nextCommand = start + CommandEvery;
        std::optional<Clock::time_point> queued;
        int edits = 0;
        std::vector<double> delays;
        std::unique_lock lock(mutex);
        while (delays.size() < Commands) {
            const Clock::time_point now = Clock::now();
            if (now >= nextEdit) {
                lock.unlock();
                speaker->setGainDb(-1.05 - 0.1 * (edits++ % 100));
                lock.lock();
                nextEdit += EditEvery;
            }
            if (!queued && now >= nextCommand) {
                tested = Clock::time_point{};
                queued = now;
                lock.unlock();
                c.connection->dspTest(TestCommand, 1, true);
                lock.lock();
            }
            if (queued && tested != Clock::time_point{}) {
                delays.push_back(ms(tested - *queued));
                queued.reset();
                nextCommand = Clock::now() + CommandEvery;
            } else if (queued && now - *queued > std::chrono::seconds(30)) {
                // A failed or refused test is never answered.
                break;
            }
            serveUntil(lock, done, std::chrono::milliseconds(1),
                       [&] { return tested != Clock::time_point{}; });
        }
        const Clock::time_point end = Clock::now();
        lock.unlock();
        if (delays.size() < Commands) {
            state.SkipWithError("a queued test got no answer within 30 s");
            return;
        }
        std::sort(delays.begin(), delays.end());
        std::lock_guard writes(c.writes.mutex);
        std::vector<Clock::time_point> at = c.writes.writes;
        std::erase_if(at, [end](Clock::time_point t) { return t > end; });
        if (at.size() < 2) {
            state.SkipWithError("fewer than two writes reached the device");
            return;
        }
        state.counters["edits"] = edits;
        state.counters["writes"] = double(at.size());
        state.counters["first_write_ms"] = ms(at.front() - start);
        state.counters["writes_per_s"] = double(at.size() - 1) * 1000.0 / ms(at.back() - at.front());
        state.counters["command_delay_median_ms"] = delays[Commands / 2 - 1];
        state.counters["command_delay_max_ms"] = delays.back();
        state.SetIterationTime(delays[Commands / 2 - 1] / 1000.0);
    }
}
BENCHMARK(editBurst)->UseManualTime()->Iterations(1);

// The search with no device plugged: the worker's share of one core.
void idleSearch(benchmark::State &state)
{
    for (auto _ : state) {
        prepareDevice(0x2019, 12);
        library().bus()->setPlugged(library().device(), false);
        auto *connection = new BenchConnect;
        connection->initialize();
        connection->start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        timespec cpu0{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        const Clock::time_point wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        timespec cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        const double cpu =
            double(cpu1.tv_sec - cpu0.tv_sec) * 1e3 + double(cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
        const double wall = ms(Clock::now() - wall0);
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
        state.SetIterationTime(wall / 1000.0);
        delete connection;
        delete DspModel::instance();
    }
}
BENCHMARK(idleSearch)->UseManualTime()->Iterations(1);

// The moment an event first happened, awaited on another thread.
struct Moment
{
    std::mutex mutex;
    std::condition_variable changed;
    Clock::time_point at{};

    void mark()
    {
        std::lock_guard lock(mutex);
        if (at == Clock::time_point{})
            at = Clock::now();
        changed.notify_all();
    }
    // Marks the first report of value by one of the connection's status
    // signals (status, percent).
    template <typename Status>
    void markOn(AbstractVnpConnect *connection, void (AbstractVnpConnect::*signal)(Status, int), Status value)
    {
        QObject::connect(
            connection, signal, connection,
            [this, value](Status status, int) {
                if (status == value)
                    mark();
            },
            Qt::DirectConnection);
    }
    // Empty when the bound passes first.
    std::optional<Clock::time_point> wait(std::chrono::seconds bound)
    {
        std::unique_lock lock(mutex);
        if (!serveUntil(lock, changed, bound, [this] { return at != Clock::time_point{}; }))
            return std::nullopt;
        return at;
    }
};

// This run's own folder in the temporary folder, for the files it writes:
// two runs at once never share one. Removed as the run ends.
const std::filesystem::path &runFolder()
{
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tonvale-bench-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
    }();
    return folder;
}

// A firmware image of about size bytes, written with the container's writer.
std::string writeImage(const std::string &name, uint32_t size)
{
    const std::string path = (runFolder() / name).string();
    vn::QmfFile image;
    image.version()->productId = 0x2019;
    image.version()->major = 3;
    image.version()->minor = 15;
    image.setName(R"({"DSPNV_VERS":215})");
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i)
        data[i] = uint8_t((i * 2654435761u) >> 24);
    if (image.setData(data.data(), size) != 0 || image.save(path) != 0)
        return {};
    return path;
}

// Flash call to FlashComplete for a 1 MB image, both directions of the line
// limited to 230400 baud, against the image's own time on that line.
void flashThroughConnection(benchmark::State &state)
{
    constexpr uint32_t ImageSize = 1000 * 1000;
    const std::string path = writeImage("flash.qmf", ImageSize);
    for (auto _ : state) {
        Connection c(0x2019, 12);
        c.connection->start();
        if (c.states.waitFor(AbstractVnpConnect::Connected) == Clock::time_point{}) {
            state.SkipWithError("not connected");
            break;
        }
        c.sim->setHostByteRateLimit(LineBytesPerSecond);
        Moment complete;
        complete.markOn(c.connection, &AbstractVnpConnect::flashUpdateStatusChanged,
                        AbstractVnpConnect::FlashComplete);
        const Clock::time_point start = Clock::now();
        if (!c.connection->flashFile(path)) {
            state.SkipWithError("flash refused");
            break;
        }
        const std::optional<Clock::time_point> end = complete.wait(std::chrono::seconds(300));
        if (!end) {
            state.SkipWithError("no FlashComplete");
            break;
        }
        const double seconds = std::chrono::duration<double>(*end - start).count();
        state.SetIterationTime(seconds);
        state.counters["flash_s"] = seconds;
        state.counters["wire_time_s"] = double(std::filesystem::file_size(path)) / LineBytesPerSecond;
        state.counters["flash_over_wire"] =
            seconds * LineBytesPerSecond / double(std::filesystem::file_size(path));
    }
    std::filesystem::remove(path);
    state.SetLabel(loadAverage());
}
BENCHMARK(flashThroughConnection)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// UDS messages per second from the endpoint to the device while the
// connection is idle (arg 0) or while model edits keep coming as a slider
// drag makes them, one every 20 ms, each write of which costs the worker its
// 250 ms pause (arg 1): 200 queued at once (one pump takes them all), then 20
// sent one after the other, each once the device has the one before (a pump
// per message); the edits start a second before the messages. The GUI
// thread serves its events while it waits, as the application's does: each
// write reads the model there.
void udsThroughPumps(benchmark::State &state)
{
    constexpr int Batch = 200;
    constexpr int OneByOne = 20;
    for (auto _ : state) {
        Connection c(0x2019, 12);
        vndsp::model::SpeakerModel *speaker = c.connectForEdits();
        if (!speaker) {
            state.SkipWithError("not connected");
            return;
        }
        const bool editing = state.range(0) == 1;
        int edits = 0;
        Clock::time_point nextEdit = Clock::now();
        const auto edit = [&] {
            if (editing && Clock::now() >= nextEdit) {
                speaker->setGainDb(-1.05 - 0.1 * (edits++ % 100));
                nextEdit += std::chrono::milliseconds(20);
            }
        };
        // The device has count messages, or the bound passed.
        const auto waitForSent = [&](long count) {
            const Clock::time_point end = Clock::now() + std::chrono::seconds(120);
            while (Clock::now() < end) {
                edit();
                if (c.sim->waitForFrames(
                        [count](const auto &frames) {
                            return std::count_if(frames.begin(), frames.end(), [](const auto &f) {
                                       return f.command == CmdUdsMsgSend;
                                   }) >= count;
                        },
                        std::chrono::milliseconds(5)))
                    return true;
                QCoreApplication::processEvents();
            }
            return false;
        };
        const std::size_t writesBefore = [&] {
            std::lock_guard lock(c.writes.mutex);
            return c.writes.writes.size();
        }();
        // A second of editing first: the worker is in its round of writes
        // and pauses when the messages come.
        for (const Clock::time_point end = Clock::now() + std::chrono::seconds(1);
             editing && Clock::now() < end;) {
            edit();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        const auto send = [&c](int i) {
            UdsMsgStruct message{};
            message.serviceId = 0x22;
            message.length = 2;
            message.data[0] = uint8_t(i);
            message.data[1] = uint8_t(i >> 8);
            return c.d->uds.send(&message);
        };
        const Clock::time_point start = Clock::now();
        bool queued = true;
        for (int i = 0; i < Batch; ++i)
            queued = send(i) && queued;
        if (!queued) {
            state.SkipWithError("a message was refused");
            break;
        }
        if (!waitForSent(Batch)) {
            state.SkipWithError("messages missing");
            break;
        }
        const double batch = std::chrono::duration<double>(Clock::now() - start).count();
        const Clock::time_point single = Clock::now();
        for (int i = 0; i < OneByOne; ++i) {
            if (!send(Batch + i)) {
                state.SkipWithError("a message was refused");
                return;
            }
            if (!waitForSent(Batch + i + 1)) {
                state.SkipWithError("message missing");
                return;
            }
        }
        const double oneByOne = std::chrono::duration<double>(Clock::now() - single).count();
        state.SetIterationTime(batch);
        state.counters["batch_per_s"] = Batch / batch;
        state.counters["one_by_one_per_s"] = OneByOne / oneByOne;
        std::lock_guard lock(c.writes.mutex);
        state.counters["edits"] = edits;
        state.counters["writes"] = double(c.writes.writes.size() - writesBefore);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(udsThroughPumps)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A 1 MiB NVM download at 115200 (arg 115200: the device refuses the faster
// rate) and at 230400 baud: when the connection returns to Connected (the
// download is a job until the transfer ends) and when the file is complete.
void nvmDownload(benchmark::State &state)
{
    const auto baud = uint32_t(state.range(0));
    const std::string path = (runFolder() / "nvm.bin").string();
    for (auto _ : state) {
        Connection c(0x2019, 12);
        c.sim->setByteRateLimit(baud / 10);
        c.sim->setHostByteRateLimit(baud / 10);
        if (baud == 115200)
            c.sim->setBaudChange(vn::test::SimulatedDevice::BaudChange::Refuse);
        c.sim->setNvmArea(1, vn::test::simNvmAreaBytes(1, 1 << 20));
        c.connection->start();
        if (c.states.waitFor(AbstractVnpConnect::Connected) == Clock::time_point{}) {
            state.SkipWithError("not connected");
            break;
        }
        Moment complete;
        complete.markOn(c.connection, &AbstractVnpConnect::fileTransferStatusChanged,
                        AbstractVnpConnect::FileTransferComplete);
        {
            std::lock_guard lock(c.states.mutex);
            c.states.seen.clear();
        }
        const Clock::time_point start = Clock::now();
        if (!c.connection->downloadNvmSettings(path)) {
            state.SkipWithError("download refused");
            break;
        }
        const Clock::time_point gaveUp = c.states.waitFor(AbstractVnpConnect::Connected);
        const std::optional<Clock::time_point> end = complete.wait(std::chrono::seconds(200));
        if (!end) {
            state.SkipWithError("no FileTransferComplete");
            break;
        }
        if (gaveUp == Clock::time_point{}) {
            state.SkipWithError("the connection did not return to Connected");
            break;
        }
        const double seconds = std::chrono::duration<double>(*end - start).count();
        state.SetIterationTime(seconds);
        state.counters["download_s"] = seconds;
        state.counters["wait_ends_s"] = std::chrono::duration<double>(gaveUp - start).count();
        state.counters["KB_per_s"] = double(1 << 20) / 1000.0 / seconds;
    }
    std::filesystem::remove(path);
    state.SetLabel(loadAverage());
}
BENCHMARK(nvmDownload)->Arg(115200)->Arg(230400)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A script's CAN frames, numbered, through the "can" module: burst(n) tries
// n sends; a send the bus refuses raises its error, which the script counts
// (refused: the transmit queue is full; other: anything else). seq is the
// number of frames the bus took, and each frame carries its number in its
// first four data bytes.
const char *const CanSendScript = R"(
can = require'can'
seq, refused, other = 0, 0, 0
function burst(n)
  for i = 1, n do
    local m = can.message()
    m.encodeNumber(seq, 4)
    local ok, e = pcall(m.send, 0)
    if ok then seq = seq + 1 elseif e == QUEUEFULL then refused = refused + 1 else other = other + 1 end
  end
end
)";

constexpr uint16_t CmdCanFrameSend = 0x610;
constexpr uint16_t CmdMostMsgSend = 0x621;

long luaNumber(vnlua::State &lua, const char *name)
{
    std::lock_guard guard(lua);
    lua_getglobal(lua.luaState(), name);
    const long value = long(lua_tointeger(lua.luaState(), -1));
    lua_pop(lua.luaState(), 1);
    return value;
}

// The number a CAN frame the device received carries; -1 for other frames.
long frameNumber(const vn::test::SimulatedDevice::ReceivedFrame &frame)
{
    // Flags, first byte, identifier, then the data.
    if (frame.command != CmdCanFrameSend || frame.payload.size() < 11)
        return -1;
    const auto *p = frame.payload.data() + 7;
    return long(p[0]) << 24 | long(p[1]) << 16 | long(p[2]) << 8 | long(p[3]);
}

struct ScriptedConnection
{
    ScriptedConnection()
        : c(0x2019, 12)
    {
        lua.addLib(
            new vnluabind::can::CanLib(vnluabind::QVnpCanDeviceBind::create(c.connection->canDevice())));
        std::lock_guard guard(lua);
        lua_pushstring(lua.luaState(), vndsp::connect::QueueFullSendText);
        lua_setglobal(lua.luaState(), "QUEUEFULL");
    }
    ~ScriptedConnection() { lua.close(); }

    bool connect() { return c.connectForEdits() != nullptr && lua.runString(CanSendScript); }
    // Sends a MOST message as the window's Send does and gives how long the
    // device took to have it; none when it did not come within the bound.
    std::optional<double> mostSendMs()
    {
        MostMsgStruct message{};
        message.fblockId = 0x22;
        message.fktId = 0x0A5;
        const Clock::time_point start = Clock::now();
        if (c.d->most.trySend(message) != vndsp::connect::SendResult::Queued)
            return std::nullopt;
        const auto isMost = [](const auto &f) { return f.command == CmdMostMsgSend; };
        const bool arrived = c.sim->waitForFrames(
            [&](const auto &frames) { return std::any_of(frames.begin(), frames.end(), isMost); },
            std::chrono::seconds(150));
        if (!arrived)
            return std::nullopt;
        return ms(Clock::now() - start);
    }
    // Waits until the device has the frame numbered last.
    bool waitForFrame(long last)
    {
        return c.sim->waitForFrames(
            [last](const auto &frames) {
                return std::any_of(frames.begin(), frames.end(),
                                   [last](const auto &f) { return frameNumber(f) == last; });
            },
            std::chrono::seconds(150));
    }

    Connection c;
    vnlua::State lua{vnlua::State::allLibraries, false};
};

// A script sends 1,000 CAN frames, then a MOST message is sent as the
// window's Send does: how long until the device has it, and how many frames
// reached the device before it (of those the device had when it was sent).
void mostSendAfterCanFrames(benchmark::State &state)
{
    constexpr int Frames = 1000;
    for (auto _ : state) {
        ScriptedConnection s;
        if (!s.connect()) {
            state.SkipWithError("not connected");
            return;
        }
        s.c.sim->clearLogs();
        s.lua.runString(("burst(" + std::to_string(Frames) + ")").c_str());
        if (luaNumber(s.lua, "seq") != Frames) {
            state.SkipWithError("a frame was refused");
            return;
        }
        const auto framesNow = [&] {
            const auto frames = s.c.sim->receivedFrames();
            return std::count_if(frames.begin(), frames.end(),
                                 [](const auto &f) { return frameNumber(f) >= 0; });
        };
        const std::optional<double> most = s.mostSendMs();
        const long framesWhenSent = long(framesNow());
        if (!most) {
            state.SkipWithError("the MOST message did not reach the device");
            return;
        }
        const auto frames = s.c.sim->receivedFrames();
        const auto at = std::find_if(frames.begin(), frames.end(),
                                     [](const auto &f) { return f.command == CmdMostMsgSend; });
        const long before =
            long(std::count_if(frames.begin(), at, [](const auto &f) { return frameNumber(f) >= 0; }));
        if (!s.waitForFrame(Frames - 1)) {
            state.SkipWithError("frames missing");
            return;
        }
        state.SetIterationTime(*most / 1000.0);
        state.counters["most_ms"] = *most;
        state.counters["frames_before_most"] = double(before);
        state.counters["frames_when_sent"] = double(framesWhenSent);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(mostSendAfterCanFrames)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What a drain of queued bus frames looks like at the device: when the last
// of them arrived, and the longest stretch in which none arrived while some
// were still to come (the device's log is looked at about every millisecond).
struct Drain
{
    double ms = 0;
    double longestGapMs = 0;
    bool complete = false;
};

// Waits, serving this thread's events, until the device has count frames of
// the kinds counted; done, when given, must also hold.
Drain drainAt(vn::test::SimulatedDevice *sim, Clock::time_point start, long count,
              const std::function<bool(const vn::test::SimulatedDevice::ReceivedFrame &)> &counted,
              const std::function<bool()> &done = {})
{
    Drain drain;
    long seen = 0;
    Clock::time_point last = start;
    const Clock::time_point end = start + std::chrono::seconds(120);
    while (Clock::now() < end) {
        long now = 0;
        sim->waitForFrames(
            [&](const auto &frames) {
                now = long(std::count_if(frames.begin(), frames.end(), counted));
                return now > seen || now >= count;
            },
            std::chrono::milliseconds(1));
        const Clock::time_point at = Clock::now();
        if (now > seen) {
            if (seen < count)
                drain.longestGapMs = std::max(drain.longestGapMs, ms(at - last));
            seen = now;
            last = at;
        }
        if (seen >= count && (!done || done())) {
            drain.ms = ms(at - start);
            drain.complete = true;
            return drain;
        }
        QCoreApplication::processEvents();
    }
    return drain;
}

bool queueCanFrames(AbstractVnpConnectPrivate *d, int count)
{
    for (int i = 0; i < count; ++i) {
        CanFrameStruct frame{};
        frame.identifier = 0x100;
        frame.length = 8;
        if (!d->can.send(frame))
            return false;
    }
    return true;
}

bool queueMostMessages(AbstractVnpConnectPrivate *d, int count)
{
    for (int i = 0; i < count; ++i) {
        MostMsgStruct message{};
        message.fblockId = 0x22;
        message.fktId = 0x0A5;
        message.length = 8;
        if (!d->most.send(message))
            return false;
    }
    return true;
}

// 1,000 CAN frames queued at once through the bus endpoints, then, in the
// same run, 1,000 CAN frames and 1,000 MOST messages queued together: when
// the device had them all, the ratio of the two, and the longest stretch of
// each drain in which nothing arrived while frames were still queued.
void busDrain(benchmark::State &state)
{
    constexpr int Frames = 1000;
    const auto isCan = [](const auto &f) { return f.command == CmdCanFrameSend; };
    const auto isBus = [](const auto &f) {
        return f.command == CmdCanFrameSend || f.command == CmdMostMsgSend;
    };
    for (auto _ : state) {
        Connection c(0x2019, 12);
        if (!c.connectForEdits()) {
            state.SkipWithError("not connected");
            return;
        }
        c.sim->clearLogs();
        Clock::time_point start = Clock::now();
        if (!queueCanFrames(c.d, Frames)) {
            state.SkipWithError("a frame was refused");
            return;
        }
        const Drain alone = drainAt(c.sim, start, Frames, isCan);
        c.sim->clearLogs();
        start = Clock::now();
        if (!queueCanFrames(c.d, Frames) || !queueMostMessages(c.d, Frames)) {
            state.SkipWithError("a frame was refused");
            return;
        }
        const Drain both = drainAt(c.sim, start, 2 * Frames, isBus);
        if (!alone.complete || !both.complete) {
            state.SkipWithError("frames missing");
            return;
        }
        state.SetIterationTime(both.ms / 1000.0);
        state.counters["can_alone_ms"] = alone.ms;
        state.counters["can_alone_gap_ms"] = alone.longestGapMs;
        state.counters["can_most_ms"] = both.ms;
        state.counters["can_most_gap_ms"] = both.longestGapMs;
        state.counters["ratio"] = both.ms / alone.ms;
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(busDrain)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Five UDS requests the device answers (arg 0) or never answers (arg 1),
// then 1,000 CAN frames and a rename of the tune: when the device had the new
// name and when it had every frame.
void udsUnanswered(benchmark::State &state)
{
    constexpr int Frames = 1000;
    const bool silent = state.range(0) == 1;
    const auto isCan = [](const auto &f) { return f.command == CmdCanFrameSend; };
    for (auto _ : state) {
        Connection c(0x2019, 12);
        if (!c.connectForEdits()) {
            state.SkipWithError("not connected");
            return;
        }
        c.sim->configureJobs([silent](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = !silent; });
        // The writer's pause after the connection's own writes is over.
        for (const Clock::time_point rested = Clock::now() + std::chrono::milliseconds(400);
             Clock::now() < rested;)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        c.sim->clearLogs();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 5; ++i) {
            UdsMsgStruct message{};
            message.serviceId = 0x22;
            message.length = 2;
            message.data[1] = uint8_t(i);
            if (!c.d->uds.send(&message)) {
                state.SkipWithError("a request was refused");
                return;
            }
        }
        if (!queueCanFrames(c.d, Frames)) {
            state.SkipWithError("a frame was refused");
            return;
        }
        const std::string name = silent ? "Renamed, silent" : "Renamed, answered";
        DspModel::instance()->setName(name);
        std::optional<double> renamed;
        const Drain frames = drainAt(c.sim, start, Frames, isCan, [&] {
            const std::unique_ptr<VnpDspSettings> block = c.sim->dspSettings();
            if (!renamed && std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE)) == name)
                renamed = ms(Clock::now() - start);
            return renamed.has_value();
        });
        if (!frames.complete || !renamed) {
            state.SkipWithError("the rename or frames missing");
            return;
        }
        state.SetIterationTime(frames.ms / 1000.0);
        state.counters["rename_ms"] = *renamed;
        state.counters["can_ms"] = frames.ms;
        state.counters["awaiting"] = double(c.d->uds.awaitingAnswers());
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(udsUnanswered)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes of MDI frames on the line: the payload and six bytes of framing.
double lineBytes(const std::vector<vn::test::SimulatedDevice::ReceivedFrame> &frames, std::size_t from = 0)
{
    double bytes = 0;
    for (std::size_t i = from; i < frames.size(); ++i)
        bytes += double(frames[i].payload.size() + 6);
    return bytes;
}

// With both directions of the line paced (230,400 baud), a script sends CAN
// frames as fast as the bus takes them for two seconds: the share of the
// line's capacity the frames that reached the device used over the second
// second (what the program's own queueing leaves unused), and the refusals
// the script met.
void scriptCanAtLine(benchmark::State &state)
{
    for (auto _ : state) {
        ScriptedConnection s;
        if (!s.connect()) {
            state.SkipWithError("not connected");
            return;
        }
        s.c.sim->setHostByteRateLimit(LineBytesPerSecond);
        s.c.sim->clearLogs();
        const Clock::time_point start = Clock::now();
        Clock::time_point from{};
        std::size_t framesAtFrom = 0;
        while (Clock::now() < start + std::chrono::seconds(2)) {
            s.lua.runString("burst(200)");
            if (from == Clock::time_point{} && Clock::now() >= start + std::chrono::seconds(1)) {
                from = Clock::now();
                framesAtFrom = s.c.sim->receivedFrames().size();
            }
        }
        const Clock::time_point to = Clock::now();
        const auto frames = s.c.sim->receivedFrames();
        const double seconds = std::chrono::duration<double>(to - from).count();
        const double used = lineBytes(frames, framesAtFrom) / (LineBytesPerSecond * seconds);
        const long taken = luaNumber(s.lua, "seq");
        if (taken > 0 && !s.waitForFrame(taken - 1)) {
            state.SkipWithError("a frame the bus took did not reach the device");
            return;
        }
        state.SetIterationTime(seconds);
        state.counters["line_share"] = used;
        state.counters["taken"] = double(taken);
        state.counters["refused"] = double(luaNumber(s.lua, "refused"));
        state.counters["lost"] = double(s.c.d->can.lostSends());
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(scriptCanAtLine)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// With both directions paced, 1,000 CAN frames and 1,000 MOST messages of
// 60 bytes are queued, then the tune is renamed: how long after the line
// time of what reached the device before it (and with it) the new name was
// there, and how often the link authenticated again meanwhile (0 expected).
void renameBehindBurst(benchmark::State &state)
{
    constexpr int Frames = 1000;
    for (auto _ : state) {
        Connection c(0x2019, 12);
        if (!c.connectForEdits()) {
            state.SkipWithError("not connected");
            return;
        }
        for (const Clock::time_point rested = Clock::now() + std::chrono::milliseconds(400);
             Clock::now() < rested;)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        c.sim->setHostByteRateLimit(LineBytesPerSecond);
        c.sim->clearLogs();
        const Clock::time_point start = Clock::now();
        if (!queueCanFrames(c.d, Frames)) {
            state.SkipWithError("a frame was refused");
            return;
        }
        for (int i = 0; i < Frames; ++i) {
            MostMsgStruct message{};
            message.fblockId = 0x22;
            message.length = 60;
            if (!c.d->most.send(message)) {
                state.SkipWithError("a message was refused");
                return;
            }
        }
        const std::string name = "Renamed behind a burst";
        DspModel::instance()->setName(name);
        std::optional<double> renamed;
        double aheadMs = 0;
        const Clock::time_point end = start + std::chrono::seconds(60);
        while (!renamed && Clock::now() < end) {
            const std::unique_ptr<VnpDspSettings> block = c.sim->dspSettings();
            if (std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE)) == name) {
                renamed = ms(Clock::now() - start);
                aheadMs = 1000.0 * lineBytes(c.sim->receivedFrames()) / LineBytesPerSecond;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        if (!renamed) {
            state.SkipWithError("the name never reached the device");
            return;
        }
        const auto frames = c.sim->receivedFrames();
        const long authentications = long(std::count_if(frames.begin(), frames.end(), [](const auto &f) {
            return f.kind == vn::test::SimulatedDevice::ReceivedFrame::Kind::Mdi && f.command == 0;
        }));
        state.SetIterationTime(*renamed / 1000.0);
        state.counters["rename_ms"] = *renamed;
        state.counters["line_ahead_ms"] = aheadMs;
        state.counters["beyond_line_ms"] = *renamed - aheadMs;
        state.counters["authentications"] = double(authentications);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(renameBehindBurst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// With both directions of the line paced, a run keeps 3,000 A2B I2C
// requests queued (each answered) while the user makes 20 gain edits, one
// every 300 ms: each edit's time to the end of its write, median and
// maximum, and the requests answered meanwhile.
void editBesideI2c(benchmark::State &state)
{
    constexpr std::size_t Requests = 3000;
    constexpr int Edits = 20;
    for (auto _ : state) {
        Connection c(0x2019, 12);
        vndsp::model::SpeakerModel *speaker = c.connectForEdits();
        if (!speaker) {
            state.SkipWithError("not connected");
            return;
        }
        c.sim->setHostByteRateLimit(LineBytesPerSecond);
        c.sim->setByteRateLimit(LineBytesPerSecond);
        const quint64 run = vndsp::connect::QVnpBusEndpoint::newOwner();
        std::vector<std::future<vndsp::connect::QVnpA2b::I2cResult>> requests;
        const auto keepQueued = [&] {
            while (c.d->a2b.queuedRequests() < Requests)
                requests.push_back(c.d->a2b.queueI2c(run, 0x50, 1, {uint8_t(requests.size())}, 0));
        };
        keepQueued();
        const std::size_t writesBefore = [&] {
            std::lock_guard lock(c.writes.mutex);
            return c.writes.writes.size();
        }();
        std::vector<double> latencies;
        for (int i = 0; i < Edits; ++i) {
            for (const Clock::time_point rested = Clock::now() + std::chrono::milliseconds(300);
                 Clock::now() < rested;) {
                keepQueued();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            const Clock::time_point edited = Clock::now();
            speaker->setGainDb(-1.05 - 0.1 * i);
            if (!c.writes.waitForCount(writesBefore + std::size_t(i) + 1)) {
                state.SkipWithError("write missing");
                return;
            }
            std::lock_guard lock(c.writes.mutex);
            latencies.push_back(ms(c.writes.writes.back() - edited));
        }
        const std::size_t dropped = c.d->a2b.dropOwned(run);
        const long answered = long(std::count_if(requests.begin(), requests.end(), [](auto &r) {
            return r.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   std::get<0>(r.get()) == 1;
        }));
        std::sort(latencies.begin(), latencies.end());
        state.SetIterationTime(latencies[Edits / 2] / 1000.0);
        state.counters["median_ms"] = latencies[Edits / 2];
        state.counters["max_ms"] = latencies.back();
        state.counters["i2c_answered"] = double(answered);
        state.counters["i2c_dropped"] = double(dropped);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(editBesideI2c)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// With both directions paced, CAN frames and MOST messages keep their
// queues full while UDS requests (each answered) go one after the other for
// three seconds: the requests answered per second and the share of the
// line the device's received frames used.
void udsBesideStreams(benchmark::State &state)
{
    for (auto _ : state) {
        Connection c(0x2019, 12);
        if (!c.connectForEdits()) {
            state.SkipWithError("not connected");
            return;
        }
        c.sim->setHostByteRateLimit(LineBytesPerSecond);
        c.sim->setByteRateLimit(LineBytesPerSecond);
        const quint64 unansweredBefore = c.d->uds.unansweredSends() + c.d->uds.refusedByDevice();
        const auto keepStreamsFull = [&] {
            while (c.d->can.queuedCount() < vndsp::connect::QVnpBusEndpoint::queueLimit / 2 &&
                   queueCanFrames(c.d, 32)) {
            }
            while (c.d->most.queuedCount() < vndsp::connect::QVnpBusEndpoint::queueLimit / 2 &&
                   queueMostMessages(c.d, 32)) {
            }
        };
        keepStreamsFull();
        c.sim->clearLogs();
        const Clock::time_point start = Clock::now();
        long sent = 0;
        while (Clock::now() < start + std::chrono::seconds(3)) {
            keepStreamsFull();
            if (c.d->uds.queuedCount() == 0 && c.d->uds.awaitingAnswers() == 0) {
                UdsMsgStruct message{};
                message.serviceId = 0x22;
                message.length = 2;
                message.data[1] = uint8_t(sent++);
                c.d->uds.send(&message);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        // The one still awaiting its answer at the end is not counted.
        const long answered =
            sent - long(c.d->uds.awaitingAnswers()) -
            long(c.d->uds.unansweredSends() + c.d->uds.refusedByDevice() - unansweredBefore);
        state.counters["uds_per_s"] = double(answered) / seconds;
        state.counters["uds_failed"] =
            double(c.d->uds.unansweredSends() + c.d->uds.refusedByDevice() - unansweredBefore);
        state.counters["line_share"] = lineBytes(c.sim->receivedFrames()) / (LineBytesPerSecond * seconds);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(udsBesideStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A script that sends CAN frames in a loop for TONVALE_BENCH_SEND_LOOP_S
// seconds (default 5): the frames the bus took and refused (each refusal
// reaches the script as its error), memory at the loop's start and end and
// its highest, a MOST message's way to the device right after, and whether
// the device got every frame taken. The simulated device's own logs are
// emptied as the loop goes, so that they do not count.
void canSendLoop(benchmark::State &state)
{
    const char *setting = std::getenv("TONVALE_BENCH_SEND_LOOP_S");
    const double seconds = setting ? std::max(1.0, std::atof(setting)) : 5.0;
    for (auto _ : state) {
        ScriptedConnection s;
        if (!s.connect()) {
            state.SkipWithError("not connected");
            return;
        }
        const quint64 refusedBefore = s.c.d->can.refusedSends();
        const auto emptyLogs = [&] {
            s.c.sim->clearLogs();
            s.c.sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.requests.clear(); });
        };
        emptyLogs();
        const double startMb = residentMb();
        double highestMb = startMb;
        const Clock::time_point start = Clock::now();
        const Clock::time_point end =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        Clock::time_point nextSample = start;
        while (Clock::now() < end) {
            s.lua.runString("burst(1000)");
            if (Clock::now() >= nextSample) {
                emptyLogs();
                highestMb = std::max(highestMb, residentMb());
                nextSample += std::chrono::milliseconds(200);
            }
        }
        const double loopS = std::chrono::duration<double>(Clock::now() - start).count();
        const double endMb = residentMb();
        const long taken = luaNumber(s.lua, "seq");
        const long refused = luaNumber(s.lua, "refused");
        const long other = luaNumber(s.lua, "other");
        if (other != 0 || quint64(refused) != s.c.d->can.refusedSends() - refusedBefore) {
            state.SkipWithError("a refusal did not reach the script as such");
            return;
        }
        const std::optional<double> most = s.mostSendMs();
        if (!most) {
            state.SkipWithError("the MOST message did not reach the device");
            return;
        }
        if (taken > 0 && !s.waitForFrame(taken - 1)) {
            state.SkipWithError("a frame the bus took did not reach the device");
            return;
        }
        state.SetIterationTime(loopS);
        state.counters["taken"] = double(taken);
        state.counters["refused"] = double(refused);
        state.counters["rss_start_mb"] = startMb;
        state.counters["rss_highest_mb"] = highestMb;
        state.counters["rss_end_mb"] = endMb;
        state.counters["most_after_ms"] = *most;
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(canSendLoop)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The image check of an 8 MB image (it loads the file three times).
void checkFlashFileLarge(benchmark::State &state)
{
    const std::string path = writeImage("check.qmf", 8 * 1000 * 1000);
    vndsp::connect::FlashFileDevice device;
    device.productId = 0x2019;
    device.firmwareVersion.productId = 0x2019;
    device.firmwareVersion.major = 3;
    device.firmwareVersion.minor = 14;
    for (auto _ : state) {
        vn::Version version;
        vn::Version minimum;
        const auto status = vndsp::connect::checkFlashFile(path, device, version, minimum);
        if (status != vndsp::connect::FlashFileNewer) {
            state.SkipWithError("the image was not judged newer");
            break;
        }
    }
    std::filesystem::remove(path);
    state.SetLabel(loadAverage());
}
BENCHMARK(checkFlashFileLarge)->Iterations(5)->Unit(benchmark::kMillisecond);

// While a script runs a timer and prints: from the return of the script's
// loadConfiguration, and from a setName edit of the window, to the end of the
// write after which the simulated device's block holds the new name. The
// script holds its State for 1.5 s of printing after each load and each edit
// (which the script has the window's thread make), and the window's thread
// takes the State lock every 10 ms as a window that reads the scripts' state
// does, so it spends the script's run waiting for the lock.
namespace scriptwrites {

// The name the device is to hold next, and when the change that brings it
// returned to its caller.
// Every change the script or the window made, in order. A change whose write
// comes after the next change was made is late, and counted with its time; one
// the device never held because a later change's write carried it away is
// superseded; only one that nothing later reached the device for is lost.
struct Expectation
{
    struct Change
    {
        std::string name;
        bool edit = false;
        Clock::time_point returnedAt{};
        Clock::time_point writtenAt{};
        Clock::time_point startedAt{};
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Change> changes;

    // Before the change is made.
    void expect(std::string next, bool isEdit)
    {
        std::lock_guard lock(mutex);
        changes.push_back({std::move(next), isEdit, {}, {}, {}});
    }
    // The change's call has returned.
    void returned()
    {
        std::lock_guard lock(mutex);
        if (!changes.empty())
            changes.back().returnedAt = Clock::now();
        changed.notify_all();
    }
    // After each write the device took, with the name it then holds.
    void written(const std::string &held, Clock::time_point started)
    {
        std::lock_guard lock(mutex);
        for (Change &change : changes) {
            if (change.writtenAt == Clock::time_point{} && change.name == held) {
                change.writtenAt = Clock::now();
                change.startedAt = started;
            }
        }
        changed.notify_all();
    }
    // The last change made has reached the device.
    bool lastWritten()
    {
        return !changes.empty() && changes.back().writtenAt != Clock::time_point{} &&
               changes.back().returnedAt != Clock::time_point{};
    }

    struct Figures
    {
        std::vector<double> loads, edits, loadStarts, editStarts;
        int late = 0;
        int superseded = 0;
        int lost = 0;
        double worstLateMs = 0;
    };
    Figures figures()
    {
        std::lock_guard lock(mutex);
        Figures out;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const Change &change = changes[i];
            if (change.writtenAt == Clock::time_point{}) {
                const bool laterWritten =
                    std::any_of(changes.begin() + long(i) + 1, changes.end(),
                                [](const Change &c) { return c.writtenAt != Clock::time_point{}; });
                ++(laterWritten ? out.superseded : out.lost);
                continue;
            }
            const double took = std::max(0.0, ms(change.writtenAt - change.returnedAt));
            (change.edit ? out.edits : out.loads).push_back(took);
            (change.edit ? out.editStarts : out.loadStarts)
                .push_back(std::max(0.0, ms(change.startedAt - change.returnedAt)));
            if (i + 1 < changes.size() && changes[i + 1].returnedAt < change.writtenAt) {
                ++out.late;
                out.worstLateMs = std::max(out.worstLateMs, took);
            }
        }
        return out;
    }
};

Expectation *expectation = nullptr;
int editsMade = 0;

std::string nameOn(vn::test::SimulatedDevice *device)
{
    const std::unique_ptr<VnpDspSettings> block = device->dspSettings();
    return std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE));
}

// Lua: expecting(name) before loadConfiguration, returned() right after it.
int expecting(lua_State *L)
{
    expectation->expect(luaL_checkstring(L, 1), false);
    return 0;
}

int returned(lua_State *)
{
    expectation->returned();
    return 0;
}

// Lua: edit() has the window's thread rename the tune, as an edit in the
// window does; it runs there inside the wait for the State lock.
int edit(lua_State *)
{
    vnluabind::widget::GuiExecutor::instance().execute([] {
        const std::string name = "Window edit " + std::to_string(++editsMade);
        expectation->expect(name, true);
        DspModel::instance()->setName(name);
        expectation->returned();
    });
    return 0;
}

// Lua: now() in milliseconds of the steady clock.
int now(lua_State *L)
{
    lua_pushnumber(L, std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count());
    return 1;
}

} // namespace scriptwrites

void scriptChangeToDevice(benchmark::State &state)
{
    using namespace scriptwrites;
    constexpr int Rounds = 5;
    for (auto _ : state) {
        Connection c(0x2019, 12);
        if (!c.connectForEdits()) {
            state.SkipWithError("not connected");
            return;
        }
        DspModel *model = DspModel::instance();
        std::vector<std::string> tunes;
        for (int i = 0; i < 2; ++i) {
            const std::string path = (runFolder() / ("script-" + std::to_string(i) + ".rax")).string();
            model->setName("Script tune " + std::to_string(i));
            if (!model->saveAs(QString::fromStdString(path), false, 0)) {
                state.SkipWithError("tune not saved");
                return;
            }
            tunes.push_back(path);
        }
        // The device holds neither tune's name before the script.
        model->setName("Before the script");
        const Clock::time_point named = Clock::now() + std::chrono::seconds(30);
        while (nameOn(c.sim) != "Before the script" && Clock::now() < named)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // The writer rests a while after each write it makes (its bound on
        // the device's write rate); the script starts once that rest is over,
        // as each later round does.
        const Clock::time_point rested = Clock::now() + std::chrono::milliseconds(400);
        while (Clock::now() < rested)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        Expectation expected;
        expectation = &expected;
        editsMade = 0;
        QObject::connect(
            c.connection, &AbstractConnect::doDspWrite, c.connection,
            [&expected, &c](VnpDspSettings *, bool *written, UINT32, UINT32, UINT64) {
                if (*written)
                    expected.written(nameOn(c.sim), c.writeStart.load());
            },
            Qt::DirectConnection);

        // The program's State as the console sets it up.
        vnlua::State lua(vnlua::State::allLibraries, true);
        vnluabind::widget::GuiExecutor::instance().serveDuringLockWaits(lua);
        std::atomic<long> prints{0};
        lua.setPrintHandler([&prints](std::string) { ++prints; });
        std::future<bool> modelLib = lua.addLib(new vnluabind::VnDspModelLib);
        auto *timer = new vnluabind::TimerLib();
        timer->addConstructor("create", &vnluabind::TimerLib::create);
        std::future<bool> timerLib = lua.addLib(timer);
        if (!vnluabind::widget::waitServing(lua, modelLib) ||
            !vnluabind::widget::waitServing(lua, timerLib)) {
            state.SkipWithError("libraries not registered");
            return;
        }
        {
            std::lock_guard guard(lua);
            lua_register(lua.luaState(), "expecting", &expecting);
            lua_register(lua.luaState(), "returned", &returned);
            lua_register(lua.luaState(), "edit", &edit);
            lua_register(lua.luaState(), "now", &now);
        }

        std::atomic<bool> scriptDone{false};
        std::string script =
            "local t = require('timer').create() "
            "t.register('timeout', function() print('tick') end) t.start(10, 1) "
            "local m = require('vndspmodel').instance() "
            "local function printFor(span) local e = now() + span "
            "while now() < e do print('working') end end "
            "local tunes = {'" +
            tunes[0] + "', '" + tunes[1] +
            "'} "
            "for i = 1, " +
            std::to_string(Rounds) +
            " do "
            "expecting('Script tune ' .. (i % 2)) m.loadConfiguration(tunes[i % 2 + 1]) returned() "
            "printFor(1500) edit() printFor(1500) end "
            "t.stop()";
        lua.doString(script.c_str());
        lua.execute([&scriptDone] { scriptDone = true; });

        // The window reads the scripts' state every 10 ms.
        QTimer window;
        QObject::connect(&window, &QTimer::timeout, [&lua] { std::lock_guard guard(lua); });
        window.start(10);
        const Clock::time_point end = Clock::now() + std::chrono::seconds(120);
        while (!scriptDone && Clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        window.stop();
        {
            std::unique_lock lock(expected.mutex);
            serveUntil(lock, expected.changed, std::chrono::seconds(30),
                       [&] { return expected.lastWritten(); });
        }
        lua.close();
        lua.setLockWaitService({}, nullptr);
        expectation = nullptr;

        Expectation::Figures f = expected.figures();
        state.counters["late"] = f.late;
        state.counters["late_worst_ms"] = f.worstLateMs;
        state.counters["superseded"] = f.superseded;
        state.counters["lost"] = f.lost;
        if (f.loads.empty() || f.edits.empty()) {
            state.SkipWithError("no change of a kind reached the device");
            return;
        }
        for (std::vector<double> *figures : {&f.loads, &f.edits, &f.loadStarts, &f.editStarts})
            std::sort(figures->begin(), figures->end());
        const auto median = [](const std::vector<double> &v) { return v[v.size() / 2]; };
        state.counters["load_median_ms"] = median(f.loads);
        state.counters["load_max_ms"] = f.loads.back();
        state.counters["edit_median_ms"] = median(f.edits);
        state.counters["edit_max_ms"] = f.edits.back();
        state.counters["load_write_start_median_ms"] = median(f.loadStarts);
        state.counters["edit_write_start_median_ms"] = median(f.editStarts);
        state.counters["prints"] = double(prints.load());
        state.SetIterationTime(std::max(f.loads.back(), f.edits.back()) / 1000.0);
    }
    state.SetLabel(loadAverage());
}
BENCHMARK(scriptChangeToDevice)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// Unplugs 0 to 150 ms after an edit (70 of them, spread evenly; with
// Arg(1) the tune is saved between the edit and the unplug): the time from
// the unplug to the connection's report of the loss (median, worst, and how
// many took longer than 2 s), and of the edits the device never got, how
// many the user was told of (a box naming a backup).
void unplugAfterEdit(benchmark::State &state)
{
    const bool save = state.range(0) != 0;
    const std::filesystem::path home = runFolder() / "home";
    std::filesystem::create_directories(home);
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.string()));
    for (auto _ : state) {
        Dialogs::RecordingResponder prompts;
        Connection c(0x2019, 12);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<bool, Clock::time_point>> reports;
        QObject::connect(
            c.connection, &AbstractConnect::connected, c.connection,
            [&](bool value) {
                std::lock_guard lock(mutex);
                reports.emplace_back(value, Clock::now());
                changed.notify_all();
            },
            Qt::DirectConnection);
        const auto waitReport = [&](bool value) -> std::optional<Clock::time_point> {
            std::unique_lock lock(mutex);
            std::optional<Clock::time_point> at;
            serveUntil(lock, changed, std::chrono::seconds(60), [&] {
                if (!reports.empty() && reports.back().first == value)
                    at = reports.back().second;
                return at.has_value();
            });
            return at;
        };
        vndsp::model::SpeakerModel *speaker = c.connectForEdits();
        if (!speaker) {
            state.SkipWithError("not connected");
            return;
        }
        std::vector<double> seen;
        int slow = 0;
        int lacking = 0;
        int told = 0;
        constexpr int Trials = 70;
        for (int i = 0; i < Trials; ++i) {
            // Connected, nothing waiting for the worker.
            const Clock::time_point settleBy = Clock::now() + std::chrono::seconds(60);
            while (!(c.connection->state() == AbstractVnpConnect::Connected && c.d->modelWritesIdle()) &&
                   Clock::now() < settleBy)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            speaker = DspModel::instance()->speaker(DspModel::FrontLeftWoofer, 0);
            const uint16_t before = c.sim->dspSettings()->channels[0][0].gain;
            const qsizetype boxes = prompts.messageTexts().size();
            // A gain the device does not hold yet: the edit is a change.
            const double target = -1.0 - 0.25 * (i % 20);
            speaker->setGainDb(speaker->gainDb() == target ? target - 0.125 : target);
            if (save)
                DspModel::instance()->saveAs(QString::fromStdString((runFolder() / "tune.rax").string()),
                                             true, 0);
            const Clock::time_point pullAt = Clock::now() + std::chrono::milliseconds(i * 150 / (Trials - 1));
            while (Clock::now() < pullAt)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            {
                std::lock_guard lock(mutex);
                reports.clear();
            }
            const Clock::time_point pulled = Clock::now();
            library().bus()->setPlugged(c.sim, false);
            const std::optional<Clock::time_point> lost = waitReport(false);
            if (!lost) {
                state.SkipWithError("the loss was never reported");
                return;
            }
            seen.push_back(ms(*lost - pulled));
            slow += ms(*lost - pulled) > 2000.0 ? 1 : 0;
            // The box comes from the model's thread, after the report.
            const Clock::time_point boxBy = Clock::now() + std::chrono::seconds(2);
            while (prompts.messageTexts().size() == boxes && Clock::now() < boxBy)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (c.sim->dspSettings()->channels[0][0].gain == before) {
                ++lacking;
                told += prompts.messageTexts().size() > boxes &&
                                prompts.messageTexts().back().contains(QStringLiteral("was saved to"))
                            ? 1
                            : 0;
            }
            library().bus()->setPlugged(c.sim, true);
            if (!waitReport(true)) {
                state.SkipWithError("not connected again");
                return;
            }
        }
        std::sort(seen.begin(), seen.end());
        state.counters["median_ms"] = seen[seen.size() / 2];
        state.counters["worst_ms"] = seen.back();
        state.counters["over_2s"] = slow;
        state.counters["edits_lacking"] = lacking;
        state.counters["lacking_told"] = told;
        state.SetIterationTime(seen.back() / 1000.0);
    }
    qputenv("HOME", savedHome);
}
BENCHMARK(unplugAfterEdit)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

int main(int argc, char **argv)
{
    setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
    // The engine's log lines would swamp the report.
    vn::platform::setDebugOutputSink([](std::string_view) {});
    QCoreApplication app(argc, argv);
    if (!simDeviceReady() || runFolder().empty())
        return 1;
    runBenchmarks(argc, argv);
    std::error_code ignored;
    std::filesystem::remove_all(runFolder(), ignored);
    return 0;
}

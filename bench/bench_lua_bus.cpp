// Bus traffic into Lua callbacks and script sends, through the device drivers
// and the bus modules: the path a MOST message takes from the engine's
// thread to a script's "msg" function, and the cost of the message object.

#include "connect/bus_devices.h"
#include "connect/bus_endpoints.h"
#include "fake_bus_engine.h"
#include "gui_bench_support.h"
#include "load_average.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"
#include "scripting/lua_state.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vnluabind;
using guibench::Clock;

namespace {

// What the "msg" callback saw, by the message's function id (its sequence
// number). The delivery queue drops its oldest waiting messages when the
// script falls behind, so the ids that arrive skip the dropped ones but never
// go back: a skip counts as missing, an id below the last one as a
// reordering. The queue counts its own drops; what is missing beyond them was
// lost on the way.
struct Arrivals
{
    explicit Arrivals(int total)
        : sentAt(static_cast<size_t>(total))
    {}

    std::atomic<int> count{0};
    std::atomic<int> last{-1};
    std::atomic<int> missing{0};
    std::atomic<int> reordered{0};
    std::vector<Clock::time_point> sentAt;
    std::vector<double> latencyMs;
};

Arrivals *arrivals = nullptr;

// tick(fktid, length), from the Lua thread.
int tick(lua_State *L)
{
    const int id = static_cast<int>(lua_tointeger(L, 1));
    const int last = arrivals->last.load();
    if (id <= last)
        ++arrivals->reordered;
    else
        arrivals->missing += id - last - 1;
    if (id >= 0 && id < static_cast<int>(arrivals->sentAt.size()))
        arrivals->latencyMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - arrivals->sentAt[id]).count());
    arrivals->last = std::max(id, last);
    ++arrivals->count;
    return 0;
}

double residentMb()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The "most" module over a device object in a State with a Lua thread, with
// a "msg" callback that reads the fields a script reads.
struct MostSetup
{
    explicit MostSetup(const char *callback)
    {
        guibench::ensureApplication();
        driver = QVnpMostDeviceBind::create(&device);
        auto *library = new most::MostLib(driver);
        deliveries = library->deliveries();
        state.addLib(library).get();
        std::lock_guard guard(state);
        lua_register(state.luaState(), "tick", &tick);
        state.runString(callback);
    }
    ~MostSetup() { state.close(); }

    // Delivers queued calls until every one of total messages has run or
    // was dropped on its way (by the driver's feed or by the queue to the
    // Lua thread, each of which drops its oldest beyond its bound). False
    // when the bound ran out first.
    bool waitForAll(int total, std::chrono::seconds bound)
    {
        const auto end = Clock::now() + bound;
        while (arrivals->count.load() + dropped() < total && Clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return arrivals->count.load() + dropped() >= total;
    }

    // GUI thread: the messages the driver's feed and the Lua thread's queue
    // dropped.
    int dropped() const { return static_cast<int>(driver->dropped() + deliveries.dropped()); }

    // Sends total messages from an engine thread, message i at start plus i
    // periods (all at once for a zero period).
    void send(int total, std::chrono::nanoseconds period, Clock::time_point start)
    {
        engine = std::thread([this, total, period, start] {
            MostMsgStruct message{};
            message.length = 4;
            for (int i = 0; i < total; ++i) {
                if (period.count() > 0)
                    std::this_thread::sleep_until(start + period * i);
                message.fktId = static_cast<uint16_t>(i);
                arrivals->sentAt[static_cast<size_t>(i)] = Clock::now();
                // The engine's way in: the drivers take the device's
                // traffic feed, not its signals.
                device.onEvent(MostEventReceive, std::make_shared<MostMsgStruct>(message));
            }
            sentFor = Clock::now() - start;
        });
    }

    vndsp::connect::QVnpMostDevice device;
    std::shared_ptr<QVnpMostDeviceBind> driver;
    vnlua::State state{vnlua::State::allLibraries, true};
    // The library's queue to the Lua thread, for the drops it counted.
    vnlua::DeliveryQueue deliveries;
    std::thread engine;
    Clock::duration sentFor{};
};

const char *plainCallback = "most=require'most' most.register('msg', function(m) tick(m.fktid, #m) end)";

// The counters every run reports: the waiting and the order apart from the
// rate.
void report(benchmark::State &bench, const MostSetup &setup, const Arrivals &seen, int total, bool finished)
{
    bench.counters["delivered"] = seen.count.load();
    bench.counters["dropped"] = setup.dropped();
    bench.counters["reordered"] = seen.reordered.load();
    bench.counters["unfinished"] = finished ? 0 : total - seen.count.load() - setup.dropped();
    // Once every message ran or was dropped, what is missing beyond the
    // drops was lost; the latencies are the Lua thread's until then.
    // Ids never seen: the gaps, and the tail after the last one that ran.
    if (finished)
        bench.counters["lost"] = seen.missing.load() + (total - 1 - seen.last.load()) - setup.dropped();
    if (finished && !seen.latencyMs.empty()) {
        bench.counters["median_ms"] = guibench::percentile(seen.latencyMs, 0.5);
        bench.counters["p99_ms"] = guibench::percentile(seen.latencyMs, 0.99);
    }
}

// A steady rate (messages a second) for two seconds: the rate the engine
// kept, the delay from emission to the script's callback, and drops (none
// while the script keeps up). Message ids are 16 bits wide.
void BM_MostSteadyRateIntoLua(benchmark::State &bench)
{
    const int rate = static_cast<int>(bench.range(0));
    const int total = std::min(2 * rate, 65535);
    const std::chrono::nanoseconds period(1000000000 / rate);
    for (auto _ : bench) {
        Arrivals seen(total);
        arrivals = &seen;
        MostSetup setup(plainCallback);
        const auto start = Clock::now();
        setup.send(total, period, start);
        const bool finished = setup.waitForAll(total, std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        setup.engine.join();
        bench.SetIterationTime(seconds);
        bench.counters["sent_per_s"] = total / std::chrono::duration<double>(setup.sentFor).count();
        bench.counters["delivered_per_s"] = seen.count.load() / seconds;
        report(bench, setup, seen, total, finished);
        arrivals = nullptr;
        if (!finished)
            bench.SkipWithError("not every message ran or was dropped within 10 s");
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_MostSteadyRateIntoLua)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A burst of messages sent as fast as the engine thread can: the queue holds
// the newest 256 and drops the rest by design (the driver's feed before it
// refuses what comes beyond its bound). The time runs until every message
// ran or was dropped.
void BM_MostBurstIntoLua(benchmark::State &bench)
{
    const int total = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        Arrivals seen(total);
        arrivals = &seen;
        MostSetup setup(plainCallback);
        const auto start = Clock::now();
        setup.send(total, std::chrono::nanoseconds(0), start);
        const bool finished = setup.waitForAll(total, std::chrono::seconds(10));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        setup.engine.join();
        bench.SetIterationTime(seconds);
        bench.counters["sent_per_s"] = total / std::chrono::duration<double>(setup.sentFor).count();
        report(bench, setup, seen, total, finished);
        arrivals = nullptr;
        if (!finished)
            bench.SkipWithError("not every message ran or was dropped within 10 s");
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_MostBurstIntoLua)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Measured only: a 5 ms callback under 300 messages a second for ten seconds
// falls behind; how far (messages neither run nor dropped after the ten
// seconds: still waiting), how many the queue dropped, and what the backlog
// costs in memory.
void BM_SlowCallbackBacklog(benchmark::State &bench)
{
    const int total = 3000;
    for (auto _ : bench) {
        Arrivals seen(total);
        arrivals = &seen;
        MostSetup setup("most=require'most' most.register('msg', function(m) "
                        "local t = os.clock() + 0.005 while os.clock() < t do end tick(m.fktid, #m) end)");
        const double before = residentMb();
        const auto start = Clock::now();
        setup.send(total, std::chrono::microseconds(3333), start);
        while (Clock::now() - start < std::chrono::seconds(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        setup.engine.join();
        QCoreApplication::processEvents();
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bench.counters["not_run_after_10s"] = total - seen.count.load() - setup.dropped();
        bench.counters["rss_growth_mb"] = residentMb() - before;
        const bool finished = setup.waitForAll(total, std::chrono::seconds(10));
        report(bench, setup, seen, total, finished);
        arrivals = nullptr;
        if (!finished)
            bench.SkipWithError("not every message ran or was dropped within 20 s");
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_SlowCallbackBacklog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs the chunk in a State without a Lua thread and gives its time; none
// when the chunk failed (it then stopped early and its time means nothing).
std::optional<double> timeChunk(vnlua::State &state, const std::string &chunk)
{
    const auto start = Clock::now();
    if (!state.runString(chunk.c_str()))
        return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Script sends into the CAN endpoint's transmit queue. The endpoint refuses
// a send while no device is attached, so an engine that takes nothing stands
// in for one. Nothing drains the queue here and it refuses a send beyond its
// limit, so the sends go in runs that fit, each into an empty queue of its
// own.
void BM_LuaCanSend(benchmark::State &bench)
{
    guibench::ensureApplication();
    constexpr int perRun = 1000;
    static_assert(perRun <= int(vndsp::connect::QVnpBusEndpoint::queueLimit));
    const int runs = 100;
    const std::string chunk = "for i = 1, " + std::to_string(perRun) + " do m.send(0) end";
    FakeBusEngine engine;
    for (auto _ : bench) {
        vndsp::connect::QVnpCanDevice device;
        vnlua::State state{vnlua::State::allLibraries, false};
        state.addLib(new can::CanLib(QVnpCanDeviceBind::create(&device)));
        state.runString("can=require'can' m = can.message() for i = 1, 8 do m.encodeNumber(i) end");
        double seconds = 0;
        const char *failure = nullptr;
        for (int run = 0; run < runs && !failure; ++run) {
            vndsp::connect::QVnpCan endpoint;
            endpoint.setEngine(&engine);
            device.setEndpoint(&endpoint);
            const std::optional<double> time = timeChunk(state, chunk);
            if (!time)
                failure = "the sending chunk failed";
            else if (endpoint.refusedSends() != 0)
                failure = "a send was refused";
            seconds += time.value_or(0);
            device.setEndpoint(nullptr);
            endpoint.setEngine(nullptr);
        }
        state.close();
        if (failure) {
            bench.SkipWithError(failure);
            break;
        }
        bench.SetIterationTime(seconds);
        bench.counters["sends_per_s"] = runs * perRun / seconds;
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_LuaCanSend)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One encodeNumber or decodeNumber call from Lua, method lookup included.
void BM_NumberCodes(benchmark::State &bench)
{
    guibench::ensureApplication();
    const int total = 1000000;
    for (auto _ : bench) {
        vnlua::State state{vnlua::State::allLibraries, false};
        state.addLib(new can::CanLib(nullptr));
        state.runString("can=require'can' m = can.message()");
        const std::optional<double> encode =
            timeChunk(state, "for i = 1, " + std::to_string(total / 8) +
                                 " do m.clear() for j = 1, 8 do m.encodeNumber(j) end end");
        const std::optional<double> seek =
            timeChunk(state, "for i = 1, " + std::to_string(total / 8) + " do m.seek(1) end");
        const std::optional<double> decode =
            timeChunk(state, "for i = 1, " + std::to_string(total / 8) +
                                 " do m.seek(1) for j = 1, 8 do m.decodeNumber() end end");
        state.close();
        if (!encode || !seek || !decode) {
            bench.SkipWithError("a chunk failed");
            break;
        }
        // The outer loop's clear or seek costs what one seek loop costs.
        bench.SetIterationTime(*encode + *decode);
        bench.counters["encode_us_per_call"] = (*encode - *seek) * 1e6 / total;
        bench.counters["decode_us_per_call"] = (*decode - *seek) * 1e6 / total;
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_NumberCodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

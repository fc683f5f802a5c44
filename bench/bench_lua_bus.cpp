// Bus traffic into Lua callbacks and script sends, through the device drivers
// and the bus modules: the path a MOST message takes from the engine's
// thread to a script's "msg" function, and the cost of the message object.

#include "connect/bus_devices.h"
#include "connect/bus_endpoints.h"
#include "gui_bench_support.h"
#include "load_average.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"
#include "scripting/lua_state.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vnluabind;
using guibench::Clock;

namespace {

// What the "msg" callback saw: a count, order faults and per-message
// latencies (by the message's function id, which carries its sequence).
struct Arrivals
{
    std::atomic<int> count{0};
    std::atomic<int> outOfOrder{0};
    int expected = 0;
    std::vector<Clock::time_point> sentAt;
    std::vector<double> latencyMs;
    bool recordLatency = false;
};

Arrivals *arrivals = nullptr;

// tick(fktid, length), from the Lua thread.
int tick(lua_State *L)
{
    const int id = static_cast<int>(lua_tointeger(L, 1));
    if (id != arrivals->expected)
        ++arrivals->outOfOrder;
    arrivals->expected = id + 1;
    if (arrivals->recordLatency && id < static_cast<int>(arrivals->sentAt.size()))
        arrivals->latencyMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - arrivals->sentAt[id]).count());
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
        state.addLib(new most::MostLib(QVnpMostDeviceBind::create(&device))).get();
        std::lock_guard guard(state);
        lua_register(state.luaState(), "tick", &tick);
        state.runString(callback);
    }
    ~MostSetup() { state.close(); }

    // Delivers queued signals until count callbacks ran (bounded).
    bool waitFor(int count, std::chrono::seconds bound = std::chrono::seconds(120))
    {
        const auto end = Clock::now() + bound;
        while (arrivals->count.load() < count && Clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return arrivals->count.load() >= count;
    }

    vndsp::connect::QVnpMostDevice device;
    vnlua::State state{vnlua::State::allLibraries, true};
};

const char *plainCallback = "most=require'most' most.register('msg', function(m) tick(m.fktid, #m) end)";

void BM_MostMessagesIntoLua(benchmark::State &bench)
{
    const int total = static_cast<int>(bench.range(0));
    for (auto _ : bench) {
        Arrivals seen;
        arrivals = &seen;
        MostSetup setup(plainCallback);
        const auto start = Clock::now();
        std::thread engine([&] {
            MostMsgStruct message{};
            message.length = 4;
            for (int i = 0; i < total; ++i) {
                message.fktId = static_cast<uint16_t>(i);
                emit setup.device.onQVnpMostMessage(message);
            }
        });
        const bool all = setup.waitFor(total);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        engine.join();
        bench.SetIterationTime(seconds);
        bench.counters["msgs_per_s"] = total / seconds;
        bench.counters["lost"] = all ? 0 : total - seen.count.load();
        bench.counters["out_of_order"] = seen.outOfOrder.load();
        arrivals = nullptr;
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_MostMessagesIntoLua)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A steady 1,000 messages a second for two seconds: emission to callback.
void BM_MostLatencyAtSteadyRate(benchmark::State &bench)
{
    const int total = 2000;
    for (auto _ : bench) {
        Arrivals seen;
        seen.sentAt.resize(total);
        seen.recordLatency = true;
        arrivals = &seen;
        MostSetup setup(plainCallback);
        const auto start = Clock::now();
        std::thread engine([&] {
            MostMsgStruct message{};
            for (int i = 0; i < total; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * i));
                message.fktId = static_cast<uint16_t>(i);
                seen.sentAt[i] = Clock::now();
                emit setup.device.onQVnpMostMessage(message);
            }
        });
        setup.waitFor(total);
        engine.join();
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bench.counters["median_ms"] = guibench::percentile(seen.latencyMs, 0.5);
        bench.counters["p99_ms"] = guibench::percentile(seen.latencyMs, 0.99);
        bench.counters["lost"] = total - seen.count.load();
        arrivals = nullptr;
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_MostLatencyAtSteadyRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Measured only: a 5 ms callback under 300 messages a second for ten seconds
// falls behind; how far, and what the backlog costs in memory.
void BM_SlowCallbackBacklog(benchmark::State &bench)
{
    const int total = 3000;
    for (auto _ : bench) {
        Arrivals seen;
        arrivals = &seen;
        MostSetup setup("most=require'most' most.register('msg', function(m) "
                        "local t = os.clock() + 0.005 while os.clock() < t do end tick(m.fktid, #m) end)");
        const double before = residentMb();
        const auto start = Clock::now();
        std::thread engine([&] {
            MostMsgStruct message{};
            for (int i = 0; i < total; ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(3333 * i));
                message.fktId = static_cast<uint16_t>(i);
                emit setup.device.onQVnpMostMessage(message);
            }
        });
        while (Clock::now() - start < std::chrono::seconds(10))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        engine.join();
        QCoreApplication::processEvents();
        bench.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        bench.counters["pending_after_10s"] = total - seen.count.load();
        bench.counters["rss_growth_mb"] = residentMb() - before;
        setup.waitFor(total);
        arrivals = nullptr;
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_SlowCallbackBacklog)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Runs the chunk in a State without a Lua thread and gives its time.
double timeChunk(vnlua::State &state, const std::string &chunk)
{
    const auto start = Clock::now();
    state.runString(chunk.c_str());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LuaCanSend(benchmark::State &bench)
{
    guibench::ensureApplication();
    const int total = 100000;
    for (auto _ : bench) {
        vndsp::connect::QVnpCan endpoint;
        vndsp::connect::QVnpCanDevice device;
        device.setEndpoint(&endpoint);
        vnlua::State state{vnlua::State::allLibraries, false};
        state.addLib(new can::CanLib(QVnpCanDeviceBind::create(&device)));
        state.runString("can=require'can' m = can.message() for i = 1, 8 do m.encodeNumber(i) end");
        const double seconds = timeChunk(state, "for i = 1, " + std::to_string(total) + " do m.send(0) end");
        bench.SetIterationTime(seconds);
        bench.counters["sends_per_s"] = total / seconds;
        state.close();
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
        const double encode = timeChunk(state, "for i = 1, " + std::to_string(total / 8) +
                                                   " do m.clear() for j = 1, 8 do m.encodeNumber(j) end end");
        const double seek = timeChunk(state, "for i = 1, " + std::to_string(total / 8) + " do m.seek(1) end");
        const double decode = timeChunk(state, "for i = 1, " + std::to_string(total / 8) +
                                                   " do m.seek(1) for j = 1, 8 do m.decodeNumber() end end");
        // The outer loop's clear or seek costs what one seek loop costs.
        bench.SetIterationTime(encode + decode);
        bench.counters["encode_us_per_call"] = (encode - seek) * 1e6 / total;
        bench.counters["decode_us_per_call"] = (decode - seek) * 1e6 / total;
        state.close();
    }
    bench.SetLabel(loadAverage());
}
BENCHMARK(BM_NumberCodes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

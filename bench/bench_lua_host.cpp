#include "scripting/lua_state.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int functorBurst = 10000;

// A small Lua function that every posted functor calls under protection, as
// a library callback would.
void defineCallback(vnlua::State &lua)
{
    lua.doString("function callback(x) return x + 1 end");
}

void callCallback(vnlua::State *lua)
{
    lua_State *L = lua->luaState();
    lua_getglobal(L, "callback");
    lua_pushinteger(L, 1);
    if (lua_pcall(L, 1, 1, 0) != 0)
        lua->reportError(lua_tostring(L, -1));
    lua_pop(L, 1);
}

} // namespace

// 10,000 functors posted from another thread to the Lua thread; the time runs
// until the last one's future is ready.
static void BM_LuaFunctorBurst(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    defineCallback(lua);
    lua.execute([] {}).wait();
    for (auto _ : state) {
        std::future<bool> last;
        std::thread producer([&] {
            for (int i = 0; i < functorBurst; ++i)
                last = lua.post(callCallback);
        });
        producer.join();
        last.wait();
    }
    state.SetItemsProcessed(state.iterations() * functorBurst);
}
BENCHMARK(BM_LuaFunctorBurst)->Unit(benchmark::kMillisecond)->UseRealTime();

// One callback from post to ready future, with the Lua thread idle between
// callbacks: median and 99th percentile over the run.
static void BM_LuaCallbackLatency(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    defineCallback(lua);
    lua.execute([] {}).wait();
    std::vector<double> latencies;
    latencies.reserve(100000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        lua.post(callCallback).wait();
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
}
BENCHMARK(BM_LuaCallbackLatency)->UseRealTime();

namespace {

int withFromLua(lua_State *L)
{
    benchmark::DoNotOptimize(vnlua::State::fromLua(L));
    return 0;
}

int withoutFromLua(lua_State *)
{
    return 0;
}

} // namespace

// Cost of finding the State from a C function: a million calls from Lua of a
// C function that reads it, against one that does not (arg 1 / 0).
static void BM_LuaFromLuaPerCall(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, false);
    lua.protect([&](lua_State *L) {
        lua_pushcfunction(L, state.range(0) ? withFromLua : withoutFromLua);
        lua_setglobal(L, "f");
    });
    constexpr int calls = 1000000;
    for (auto _ : state) {
        if (!lua.doString("for i = 1, 1000000 do f() end")) {
            state.SkipWithError("the loop failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_LuaFromLuaPerCall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

namespace {

// Lua workloads for the interrupt choice: the State runs with the compiler
// off so that a count hook can stop any loop.
const char *const workloads[] = {
    // pure Lua arithmetic loop
    "local s = 0 for i = 1, 3000000 do s = s + i % 7 end",
    // table building and reading
    "local t = {} for i = 1, 300000 do t[i] = i * 2 end local s = 0 for i = 1, #t do s = s + t[i] end",
    // string handling through library calls
    "local n = 0 for i = 1, 100000 do n = n + #string.format('%d:%s', i, tostring(i)) end",
    // C-call bound
    "local s = 0 for i = 1, 1000000 do s = s + math.sin(i) end",
};

} // namespace

// Each workload with the compiler off (arg 1 = 0, the State's choice) and on.
static void BM_LuaWorkloadJit(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, false);
    const bool jitOn = state.range(1) != 0;
    lua.protect([&](lua_State *L) {
        luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | (jitOn ? LUAJIT_MODE_ON : LUAJIT_MODE_OFF));
    });
    const char *source = workloads[state.range(0)];
    for (auto _ : state) {
        if (!lua.doString(source)) {
            state.SkipWithError("the workload failed");
            break;
        }
    }
}
BENCHMARK(BM_LuaWorkloadJit)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"workload", "jit"})
    ->Unit(benchmark::kMillisecond);

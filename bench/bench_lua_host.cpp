#include "load_average.h"
#include "scripting/delivery_queue.h"
#include "scripting/lua_state.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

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

// 10,000 functors posted from another thread to the Lua thread, each waited
// for (a future each); the time runs until the last one's future is ready.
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

namespace {

void bareCallback(lua_State *L)
{
    lua_getglobal(L, "callback");
    lua_pushinteger(L, 1);
    if (lua_pcall(L, 1, 1, 0) != 0)
        std::abort();
    lua_pop(L, 1);
}

// The anchor: a bare queued call into lua_pcall. One thread serves a
// mutex-guarded queue of functions, each called with an engine of its own
// that holds the same callback and runs, as the State's, without its
// compiler.
class BareLuaQueue
{
public:
    BareLuaQueue()
        : m_lua(luaL_newstate())
    {
        luaL_openlibs(m_lua);
        luaJIT_setmode(m_lua, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
        if (luaL_dostring(m_lua, "function callback(x) return x + 1 end") != 0)
            std::abort();
        m_thread = std::thread([this] { serve(); });
    }
    ~BareLuaQueue()
    {
        {
            std::lock_guard guard(m_mutex);
            m_stop = true;
        }
        m_condition.notify_one();
        m_thread.join();
        lua_close(m_lua);
    }
    clockid_t cpuClock()
    {
        clockid_t clock{};
        if (pthread_getcpuclockid(m_thread.native_handle(), &clock) != 0)
            std::abort();
        return clock;
    }
    void push(std::function<void(lua_State *)> work)
    {
        {
            std::lock_guard guard(m_mutex);
            m_items.push_back(std::move(work));
        }
        m_condition.notify_one();
    }

private:
    void serve()
    {
        for (;;) {
            std::unique_lock guard(m_mutex);
            m_condition.wait(guard, [this] { return m_stop || !m_items.empty(); });
            if (m_items.empty())
                return;
            std::function<void(lua_State *)> work = std::move(m_items.front());
            m_items.pop_front();
            guard.unlock();
            work(m_lua);
        }
    }

    lua_State *m_lua;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void(lua_State *)>> m_items;
    bool m_stop = false;
    std::thread m_thread;
};

// A burst: the time from its start, posted by another thread, until the work
// posted after it has run, and the CPU time of the posting thread and of the
// thread serving the queue meanwhile (what load on the machine changes least).
struct Burst
{
    double seconds = 0;
    double cpuSeconds = 0;
};

double cpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

template <class Post, class Finish> Burst burst(clockid_t server, Post post, Finish finish)
{
    Burst result;
    const double serverStart = cpuSeconds(server);
    const auto start = std::chrono::steady_clock::now();
    double producerCpu = 0;
    std::thread producer([&] {
        const double begin = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < functorBurst; ++i)
            post();
        producerCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - begin;
    });
    producer.join();
    finish();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = producerCpu + cpuSeconds(server) - serverStart;
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

// Posted script callbacks nobody waits for, against the bare anchor, in turns
// within one run: bursts of 10,000 from another thread into the same Lua
// function, through the State (posted) and through a library's delivery queue
// (delivered, as bus traffic and timers reach scripts), and the same burst
// through a bare queue. Reports the median rates, the median of each round's
// ratio to the bare burst beside it (bare time over ours: above 1 is faster
// than the anchor), the lowest of those, the same ratio of CPU time (the
// posting and the serving thread), and the ratio of the fastest bursts (what
// a quiet machine gives). Every call, ours and the anchor's, must have run
// (the callbacks count).
static void BM_LuaPostedAgainstBare(benchmark::State &state)
{
    constexpr int rounds = 51;
    vnlua::State lua(vnlua::State::allLibraries, true);
    defineCallback(lua);
    pthread_t luaThread{};
    lua.execute([&luaThread] { luaThread = pthread_self(); }).wait();
    clockid_t luaClock{};
    BareLuaQueue bare;
    if (pthread_getcpuclockid(luaThread, &luaClock) != 0) {
        state.SkipWithError("no CPU clock for the Lua thread");
        return;
    }
    vnlua::DeliveryQueue deliveries(functorBurst + 1);
    // Calls counted through the anchor and through ours alike, each count on
    // a cache line of its own: a count written by the serving thread beside
    // what a poster reads would slow the poster for nothing it does.
    struct alignas(64) Count
    {
        int value = 0;
    };
    Count ranCount, bareCount;
    int &ran = ranCount.value;
    int &bareRan = bareCount.value;
    for (auto _ : state) {
        std::vector<double> anchor, posted, delivered;
        std::vector<double> postedRatio, deliveredRatio, postedCpuRatio, deliveredCpuRatio;
        for (int round = 0; round < rounds; ++round) {
            const Burst bareBurst = burst(
                bare.cpuClock(),
                [&] {
                    bare.push([&bareRan](lua_State *L) {
                        bareCallback(L);
                        ++bareRan;
                    });
                },
                [&] {
                    std::promise<void> done;
                    bare.push([&](lua_State *) { done.set_value(); });
                    done.get_future().wait();
                });
            const Burst postedBurst = burst(
                luaClock,
                [&] {
                    lua.postDetached([&ran](vnlua::State *s) {
                        callCallback(s);
                        ++ran;
                    });
                },
                [&] { lua.execute([] {}).wait(); });
            const Burst deliveredBurst = burst(
                luaClock,
                [&] {
                    deliveries.post(&lua, [&lua, &ran] {
                        callCallback(&lua);
                        ++ran;
                    });
                },
                [&] {
                    std::promise<void> done;
                    deliveries.post(&lua, [&] { done.set_value(); });
                    done.get_future().wait();
                });
            anchor.push_back(functorBurst / bareBurst.seconds);
            posted.push_back(functorBurst / postedBurst.seconds);
            delivered.push_back(functorBurst / deliveredBurst.seconds);
            postedRatio.push_back(bareBurst.seconds / postedBurst.seconds);
            deliveredRatio.push_back(bareBurst.seconds / deliveredBurst.seconds);
            postedCpuRatio.push_back(bareBurst.cpuSeconds / postedBurst.cpuSeconds);
            deliveredCpuRatio.push_back(bareBurst.cpuSeconds / deliveredBurst.cpuSeconds);
        }
        if (ran != 2 * rounds * functorBurst || bareRan != rounds * functorBurst ||
            deliveries.dropped() != 0) {
            state.SkipWithError("not every posted call ran");
            return;
        }
        state.counters["bare_per_s"] = median(anchor);
        state.counters["posted_per_s"] = median(posted);
        state.counters["delivered_per_s"] = median(delivered);
        state.counters["posted_ratio"] = median(postedRatio);
        state.counters["delivered_ratio"] = median(deliveredRatio);
        state.counters["posted_ratio_min"] = *std::min_element(postedRatio.begin(), postedRatio.end());
        state.counters["delivered_ratio_min"] =
            *std::min_element(deliveredRatio.begin(), deliveredRatio.end());
        state.counters["posted_cpu_ratio"] = median(postedCpuRatio);
        // The fastest burst of each: what a quiet machine gives.
        const double bestBare = *std::max_element(anchor.begin(), anchor.end());
        state.counters["posted_best_ratio"] = *std::max_element(posted.begin(), posted.end()) / bestBare;
        state.counters["delivered_best_ratio"] =
            *std::max_element(delivered.begin(), delivered.end()) / bestBare;
        state.counters["delivered_cpu_ratio"] = median(deliveredCpuRatio);
        state.SetLabel(loadAverage());
    }
}
BENCHMARK(BM_LuaPostedAgainstBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

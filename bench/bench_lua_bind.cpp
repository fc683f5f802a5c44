/*
 * Measures what crossing between C++ and Lua costs, using a small bound object: calls, property
 * access and object creation from Lua, then callbacks from C++ on the same thread and from another
 * one, and last how late a repeating timer fires. install creates the object from a script, and
 * newCounter leaves its address in lastCounter, so a benchmark must run install before it reads
 * that pointer. Benchmarks that build their State with true hand their script work to execute and
 * wait for it; the others call the State directly.
 */
#include "luabind/timer_lib.h"
#include "scripting/lua_bind.h"
#include "scripting/lua_bind_p.h"
#include "scripting/lua_state.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Must equal the count written out in each script of loops, or the rate per step comes out wrong.
constexpr int luaLoop = 1000000;

class Counter : public vnlua::Bind
{
public:
    using Bind::Bind;

    // The script passes one value, yet it is read at stack index 2, as in the setter. A value that
    // is not a number raises a Lua error; 5 returns 6.
    int m(lua_State *L)
    {
        lua_pushnumber(L, luaL_checknumber(L, 2) + 1);
        return 1;
    }
    int getV(lua_State *L)
    {
        lua_pushnumber(L, m_v);
        return 1;
    }
    int setV(lua_State *L)
    {
        m_v = luaL_checknumber(L, 2);
        return 0;
    }

protected:
    void onPush(lua_State *L) override { enableCallbacks(L); }
    void registerMembers() override
    {
        addMethod("m", vnlua::cb::Callback1(this, &Counter::m));
        // The cast makes the object pointer match the class of the member function, which belongs
        // to Bind and not to Counter.
        addMethod("register", vnlua::cb::Callback1(static_cast<Bind *>(this), &Bind::registerCallback));
        addProperty("v", vnlua::cb::Callback1(this, &Counter::getV),
                    vnlua::cb::Callback1(this, &Counter::setV));
    }

private:
    double m_v = 0;
};

// Does not own the object. It stays usable while the script's global obj keeps that object from
// being collected, and each further new() overwrites it.
Counter *lastCounter = nullptr;

int newCounter(lua_State *L)
{
    lastCounter = new Counter(vnlua::State::fromLua(L));
    vnlua::Bind::pushNew(L, lastCounter);
    return 1;
}

void install(vnlua::State &lua)
{
    lua.protect([](lua_State *L) { lua_register(L, "new", newCounter); });
    lua.runString("obj = new()");
}

// The position is the benchmark's argument, so the order must match DenseRange(0, 4). Copying obj
// into a local keeps a global lookup out of every step.
const char *const loops[] = {
    // obj.m(x): a method value made per call
    "local obj = obj for i = 1, 1000000 do obj.m(i) end",
    // a kept method value
    "local m = obj.m for i = 1, 1000000 do m(i) end",
    // property get
    "local obj, s = obj, 0 for i = 1, 1000000 do s = s + obj.v end",
    // property set
    "local obj = obj for i = 1, 1000000 do obj.v = i end",
    // a new object per step, collected as Lua goes
    "for i = 1, 1000000 do new() end",
};

} // namespace

// Per step of a million-step Lua loop: 0 obj.m(x), 1 kept m(x), 2 property
// get, 3 property set, 4 pushing a new object.
static void BM_BindFromLua(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, false);
    install(lua);
    const char *source = loops[state.range(0)];
    for (auto _ : state) {
        if (!lua.runString(source)) {
            state.SkipWithError("the loop failed");
            break;
        }
    }
    // Counts steps, not scripts: an iteration of 50 ms is reported as 20 million items a second.
    state.SetItemsProcessed(state.iterations() * luaLoop);
}
BENCHMARK(BM_BindFromLua)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// One callCallbacks round over three Lua callbacks, without arguments.
static void BM_BindCallCallbacks(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, false);
    install(lua);
    lua.runString("n = 0 for i = 1, 3 do obj.register('e', function() n = n + 1 end) end");
    Counter *object = lastCounter;
    // The whole timing loop runs inside one protected call, so entering it is not part of the cost
    // of a round.
    lua.protect([&](lua_State *L) {
        for (auto _ : state)
            benchmark::DoNotOptimize(object->callCallbacks(L, "e", 0));
    });
}
BENCHMARK(BM_BindCallCallbacks);

// Written on the Lua thread and read on the benchmark's. It is never reset, so readers take
// differences from a starting value.
std::atomic<long> asyncRuns{0};

int countRun(lua_State *)
{
    ++asyncRuns;
    return 0;
}

// cb_call_async from another thread: 10,000 calls, timed until each has run
// on the Lua thread or was dropped. The object's delivery queue holds a
// bounded number of calls and drops the oldest beyond it: the rate counts
// only the calls that ran; the drops are counted apart.
static void BM_BindCallAsync(benchmark::State &state)
{
    constexpr int burst = 10000;
    vnlua::State lua(vnlua::State::allLibraries, true);
    // The wait ensures that the script has created the object and set lastCounter before this
    // thread reads it.
    lua.execute([&] {
           install(lua);
           lua.protect([](lua_State *L) { lua_register(L, "countRun", countRun); });
           lua.runString("obj.register('e', countRun)");
       })
        .wait();
    Counter *object = lastCounter;
    const vnlua::DeliveryQueue deliveries = object->sharedData()->deliveries;
    long ran = 0;
    long dropped = 0;
    for (auto _ : state) {
        const long ran0 = asyncRuns;
        const long dropped0 = static_cast<long>(deliveries.dropped());
        const auto settled = [&] {
            // Both counts only grow, so each is taken relative to the start of the burst: 9,000
            // run and 1,000 dropped settle a burst of 10,000.
            return asyncRuns - ran0 + static_cast<long>(deliveries.dropped()) - dropped0 >= burst;
        };
        std::thread producer([&] {
            for (int i = 0; i < burst; ++i)
                object->cb_call_async("e");
        });
        producer.join();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!settled() && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        // Tested again because the wait may have ended by the deadline or by the last call
        // settling; only the former is an error.
        if (!settled()) {
            state.SkipWithError("calls neither ran nor were dropped within 30 s");
            break;
        }
        ran += asyncRuns - ran0;
        dropped += static_cast<long>(deliveries.dropped()) - dropped0;
    }
    state.SetItemsProcessed(ran);
    // kAvgIterations divides by the iteration count: 18,000 runs over two iterations show as
    // 9,000.
    state.counters["ran_per_burst"] = benchmark::Counter(double(ran), benchmark::Counter::kAvgIterations);
    state.counters["dropped_per_burst"] =
        benchmark::Counter(double(dropped), benchmark::Counter::kAvgIterations);
}
// The calls run on other threads, so the rate has to rest on wall-clock time and not on this
// thread's CPU time.
BENCHMARK(BM_BindCallAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

// start(10, 1) over two seconds: how much later than 10 ms after the previous
// firing each timeout function runs (median and maximum).
static void BM_TimerLateness(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    auto *library = new vnluabind::TimerLib();
    library->addConstructor("create", &vnluabind::TimerLib::create);
    lua.addLib(library).wait();
    std::vector<double> lateness;
    for (auto _ : state) {
        std::vector<std::chrono::steady_clock::time_point> firings;
        lua.execute([&] {
               lua.protect([&](lua_State *L) {
                   // Lua gets only the vector's bare address, so the vector must outlive the
                   // timer's use of mark.
                   lua_pushlightuserdata(L, &firings);
                   lua_pushcclosure(
                       L,
                       [](lua_State *L) {
                           static_cast<std::vector<std::chrono::steady_clock::time_point> *>(
                               lua_touserdata(L, lua_upvalueindex(1)))
                               ->push_back(std::chrono::steady_clock::now());
                           return 0;
                       },
                       1);
                   lua_setglobal(L, "mark");
               });
               lua.runString("t = require('timer').create() t.register('timeout', mark) t.start(10, 1)");
           })
            .wait();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // mark pushes from the Lua thread, so the timer is stopped there and the stop waited for
        // before the vector is read here.
        lua.execute([&] { lua.runString("t.stop() t = nil collectgarbage()"); }).wait();
        // Starts at 1 because each value is a gap between two firings. Firings at 0, 10.2 and 20.1
        // ms give 0.2 and -0.1; a negative value means the gap was shorter than 10 ms.
        for (size_t i = 1; i < firings.size(); ++i)
            lateness.push_back(
                std::chrono::duration<double, std::milli>(firings[i] - firings[i - 1]).count() - 10.0);
    }
    std::sort(lateness.begin(), lateness.end());
    state.counters["firings"] = static_cast<double>(lateness.size() + 1);
    state.counters["median_ms"] = lateness.empty() ? 0 : lateness[lateness.size() / 2];
    state.counters["max_ms"] = lateness.empty() ? 0 : lateness.back();
}
// A single iteration is what makes the firings counter right: 199 gaps plus one are 200 firings,
// while further iterations would each leave out one more.
BENCHMARK(BM_TimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#pragma once

// Timing Lua lines from inside: now() and lap(start) record each call's time,
// done() ends the GUI thread's loop.
#include "luabind/gui_executor.h"
#include "scripting/delivery_queue.h"
#include "scripting/lua_state.h"

#include <QApplication>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace lualaps {

struct Record
{
    std::mutex mutex;
    std::vector<double> laps;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
};

inline Record *record = nullptr;

inline double nowMicroseconds()
{
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int luaNow(lua_State *L)
{
    lua_pushnumber(L, nowMicroseconds());
    return 1;
}

// lap(start): records the time since start.
inline int luaLap(lua_State *L)
{
    const double lap = nowMicroseconds() - luaL_checknumber(L, 1);
    std::lock_guard guard(record->mutex);
    record->laps.push_back(lap);
    return 0;
}

// done(): ends the GUI thread's loop.
inline int luaDone(lua_State *)
{
    record->done = true;
    vnluabind::widget::GuiExecutor::instance().execute([] {});
    return 0;
}

// Makes data the record of the laps and of done(), and has any error of the
// State end the benchmark: a failed line would leave the GUI loop waiting for
// done(). Once done() was called, the close that ends the rig may still
// interrupt the line's last steps.
inline void attach(vnlua::State &state, Record &data)
{
    record = &data;
    state.setErrorHandler([](int, std::string text, std::exception_ptr) {
        if (record && record->done)
            return;
        std::fprintf(stderr, "%s\n", text.c_str());
        std::abort();
    });
}

// Installs now, lap and done as globals.
inline void installGlobals(lua_State *L)
{
    lua_pushcfunction(L, luaNow);
    lua_setglobal(L, "now");
    lua_pushcfunction(L, luaLap);
    lua_setglobal(L, "lap");
    lua_pushcfunction(L, luaDone);
    lua_setglobal(L, "done");
}

// Runs the GUI thread's event loop until done() was called.
inline void serveUntilDone(const Record &data)
{
    while (!data.done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Median and 99th percentile of the laps as the benchmark's counters.
inline void reportLaps(benchmark::State &st, Record &data)
{
    std::vector<double> laps;
    {
        std::lock_guard guard(data.mutex);
        laps = data.laps;
    }
    if (laps.empty())
        return;
    std::sort(laps.begin(), laps.end());
    st.counters["median_us"] = laps[laps.size() / 2];
    st.counters["p99_us"] = laps[laps.size() * 99 / 100];
    st.counters["calls"] = static_cast<double>(laps.size());
}

// Calls of counted() so far: registered as a callback, it counts the
// deliveries that ran.
inline std::atomic<int> counted{0};

inline int luaCounted(lua_State *)
{
    ++counted;
    return 0;
}

// An object's deliveries wait in its bounded queue, which drops the oldest
// beyond its limit: a sender that keeps at most this many waiting has every
// one run.
inline constexpr int deliveryWindow = static_cast<int>(vnlua::DeliveryQueue::defaultLimit / 2);

// Registers counted() on the global object as the callback of the name and
// sets the count to zero.
inline void registerCounted(vnlua::State &state, const std::string &object, const std::string &name)
{
    counted = 0;
    state.protect([&](lua_State *L) {
        lua_pushcfunction(L, luaCounted);
        lua_setglobal(L, "counted");
        if (luaL_dostring(L, (object + ".register('" + name + "', counted)").c_str()) != 0)
            lua_error(L);
    });
}

// Serves the GUI thread's events until counted() ran count times; false when
// the bound passed first.
inline bool serveUntilCounted(int count, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (counted < count && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return counted >= count;
}

// The main of a benchmark that needs the GUI thread's application.
inline int runWithApplication(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace lualaps

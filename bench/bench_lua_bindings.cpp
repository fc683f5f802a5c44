// The connection and model libraries: model reads and writes from the Lua
// thread (handed to an idle GUI thread) and inline on the GUI thread, and
// connection signals on their way to Lua callbacks.
#include "load_average.h"
#include "lua_laps.h"

#include "connect_harness.h"

#include "luabind/gui_executor.h"
#include "luabind/qlua_console.h"
#include "luabind/vndsp_connect_lib.h"
#include "luabind/vndsp_model_lib.h"
#include "model/dsp_model.h"
#include "scripting/lua_state.h"

#include <QApplication>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vnluabind::widget::GuiExecutor;
using Clock = std::chrono::steady_clock;

constexpr int modelCalls = 20000;
constexpr int signalCount = 50000;

using lualaps::record;

// The program's State with both libraries, "c" and "m" their objects and "s"
// the first speaker, over a fresh model and the connection stand-in.
struct Rig
{
    Rig()
        : state(console.state())
    {
        lualaps::attach(*state, data);
        vndsp::model::DspModel::instance()->setVersion(212);
        harness = std::make_unique<ConnectHarness>();
        std::future<bool> connect = state->addLib(new vnluabind::VnDspConnectLib);
        std::future<bool> model = state->addLib(new vnluabind::VnDspModelLib);
        vnluabind::widget::waitServing(*state, connect);
        vnluabind::widget::waitServing(*state, model);
        state->protect([](lua_State *L) {
            lualaps::installGlobals(L);
            if (luaL_dostring(L,
                              "c = require('vndspconnect').instance() m = require('vndspmodel').instance() "
                              "s = m.getSpeakers()[1]") != 0)
                lua_error(L);
        });
    }
    ~Rig()
    {
        state->close();
        harness.reset();
        delete vndsp::model::DspModel::instance();
        record = nullptr;
    }

    void serveUntilDone() { lualaps::serveUntilDone(data); }
    void reportLaps(benchmark::State &st) { lualaps::reportLaps(st, data); }

    lualaps::Record data;
    QLuaConsole console;
    std::shared_ptr<vnlua::State> state;
    std::unique_ptr<ConnectHarness> harness;
};

std::string timedLoop(const std::string &body)
{
    return "for i = 1, " + std::to_string(modelCalls) + " do local t = now(); " + body + "; lap(t) end";
}

// From the Lua thread: each call is handed to the idle GUI thread and waited for.
void timeFromLuaThread(benchmark::State &st, const std::string &body)
{
    for (auto _ : st) {
        Rig rig;
        rig.state->doString((timedLoop(body) + "; done()").c_str());
        rig.serveUntilDone();
        rig.reportLaps(st);
    }
    st.SetLabel(loadAverage());
}

// On the GUI thread, as a script file runs: each call is made inline.
void timeInline(benchmark::State &st, const std::string &body)
{
    for (auto _ : st) {
        Rig rig;
        rig.state->protect([&body](lua_State *L) {
            if (luaL_dostring(L, timedLoop(body).c_str()) != 0)
                lua_error(L);
        });
        rig.reportLaps(st);
    }
    st.SetLabel(loadAverage());
}

void BM_ModelGetFromLuaThread(benchmark::State &st)
{
    timeFromLuaThread(st, "local g = s.gainDb");
}
BENCHMARK(BM_ModelGetFromLuaThread)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ModelSetFromLuaThread(benchmark::State &st)
{
    timeFromLuaThread(st, "s.gainDb = -(i % 20)");
}
BENCHMARK(BM_ModelSetFromLuaThread)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ModelGetInline(benchmark::State &st)
{
    timeInline(st, "local g = s.gainDb");
}
BENCHMARK(BM_ModelGetInline)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ModelSetInline(benchmark::State &st)
{
    timeInline(st, "s.gainDb = -(i % 20)");
}
BENCHMARK(BM_ModelSetInline)->Iterations(1)->Unit(benchmark::kMillisecond);

// connected(bool) emitted on another thread, as the connection's worker does,
// each calling a Lua function on the Lua thread. The emitter keeps at most
// the delivery window waiting, so every call runs: the rate is that of calls
// run.
void BM_ConnectedToCallbacks(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        lualaps::registerCounted(*rig.state, "c", "connectionChanged");
        const Clock::time_point start = Clock::now();
        std::atomic<bool> stalled{false};
        std::thread emitter([&] {
            for (int i = 0; i < signalCount && !stalled; ++i) {
                while (i - lualaps::counted >= lualaps::deliveryWindow && !stalled)
                    std::this_thread::yield();
                emit rig.harness->connected(i % 2 == 0);
            }
        });
        stalled = !lualaps::serveUntilCounted(signalCount, std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        emitter.join();
        if (stalled) {
            st.SkipWithError("the callbacks did not all run within 60 s");
            break;
        }
        st.counters["callbacks_per_s"] = signalCount / seconds;
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_ConnectedToCallbacks)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return lualaps::runWithApplication(argc, argv);
}

// The Qt object bridge: waited hand-overs from the Lua thread to the GUI
// thread, posted items, and Qt signals on their way to Lua callbacks.
#include "load_average.h"
#include "lua_laps.h"

#include "luabind/element_base.h"
#include "luabind/gui_executor.h"
#include "luabind/qlua_console.h"

#include "scripting/lua_state.h"

#include <QApplication>
#include <QLineEdit>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vnluabind::widget::ElementBase;
using vnluabind::widget::GuiExecutor;
using Clock = std::chrono::steady_clock;

constexpr int waitedCalls = 20000;
constexpr int postedItems = 200000;
constexpr int signalCount = 50000;

using lualaps::record;

// begin(): the line holds the State lock from here on.
int luaBegin(lua_State *)
{
    record->started = true;
    return 0;
}

// The program's State with a line edit as the global e.
struct Rig
{
    Rig()
        : state(console.state())
    {
        lualaps::attach(*state, data);
        state->protect([this](lua_State *L) {
            auto *element = new ElementBase(state.get());
            vnlua::Bind::pushNew(L, element);
            element->setObject(&edit);
            lua_setglobal(L, "e");
            lualaps::installGlobals(L);
            lua_pushcfunction(L, luaBegin);
            lua_setglobal(L, "begin");
        });
    }
    ~Rig()
    {
        state->close();
        record = nullptr;
    }

    void serveUntilDone() { lualaps::serveUntilDone(data); }
    void reportLaps(benchmark::State &st) { lualaps::reportLaps(st, data); }

    lualaps::Record data;
    QLineEdit edit;
    QLuaConsole console;
    std::shared_ptr<vnlua::State> state;
};

// Runs a line timing each of its waited calls (the body), while the GUI
// thread idles in its event loop or, with lockWait, first waits for the State
// lock, which it only gets once the line has ended.
void timeWaitedCalls(benchmark::State &st, const std::string &body, bool lockWait)
{
    for (auto _ : st) {
        Rig rig;
        rig.edit.setText(QStringLiteral("text"));
        rig.state->doString(("begin(); for i = 1, " + std::to_string(waitedCalls) + " do local t = now(); " +
                             body + "; lap(t) end; done()")
                                .c_str());
        if (lockWait) {
            // Waits for the line to hold the State lock before this thread asks for it.
            while (!rig.data.started)
                std::this_thread::yield();
            rig.state->lock();
            rig.state->unlock();
        }
        rig.serveUntilDone();
        rig.reportLaps(st);
    }
    st.SetLabel(loadAverage());
}

void BM_WaitedPropertyRead(benchmark::State &st)
{
    timeWaitedCalls(st, "local v = e.text", false);
}
BENCHMARK(BM_WaitedPropertyRead)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WaitedCallDuringGuiLockWait(benchmark::State &st)
{
    timeWaitedCalls(st, "e.selectAll()", true);
}
BENCHMARK(BM_WaitedCallDuringGuiLockWait)->Iterations(1)->Unit(benchmark::kMillisecond);

// Items posted from another thread, run by the GUI thread's event loop.
void BM_PostedItems(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        std::atomic<int> ran{0};
        const Clock::time_point start = Clock::now();
        std::thread poster([&ran] {
            for (int i = 0; i < postedItems; ++i)
                ElementBase::executeInGuiThread([&ran] {
                    if (++ran == postedItems)
                        record->done = true;
                });
        });
        rig.serveUntilDone();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        poster.join();
        st.counters["items_per_s"] = postedItems / seconds;
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_PostedItems)->Iterations(1)->Unit(benchmark::kMillisecond);

// Signals emitted on the GUI thread, each calling a Lua function on the Lua
// thread. The GUI thread keeps at most the delivery window waiting, so every
// call runs: the rate is that of calls run.
void BM_SignalToLuaCallback(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        lualaps::registerCounted(*rig.state, "e", "textChanged");
        const Clock::time_point start = Clock::now();
        bool stalled = false;
        for (int i = 0; i < signalCount && !stalled; ++i) {
            if (i - lualaps::counted >= lualaps::deliveryWindow)
                stalled =
                    !lualaps::serveUntilCounted(i - lualaps::deliveryWindow + 1, std::chrono::seconds(60));
            rig.edit.setText(QString::number(i));
        }
        stalled = stalled || !lualaps::serveUntilCounted(signalCount, std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (stalled) {
            st.SkipWithError("the callbacks did not all run within 60 s");
            break;
        }
        st.counters["signals_per_s"] = signalCount / seconds;
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_SignalToLuaCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    return lualaps::runWithApplication(argc, argv);
}

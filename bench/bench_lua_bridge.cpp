// The Qt object bridge: waited hand-overs from the Lua thread to the GUI
// thread, posted items, and Qt signals on their way to Lua callbacks.
#include "load_average.h"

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

struct Record
{
    std::mutex mutex;
    std::vector<double> laps;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
};

Record *record = nullptr;

double nowMicroseconds()
{
    return std::chrono::duration<double, std::micro>(Clock::now().time_since_epoch()).count();
}

int luaNow(lua_State *L)
{
    lua_pushnumber(L, nowMicroseconds());
    return 1;
}

// lap(start): records the time since start.
int luaLap(lua_State *L)
{
    const double lap = nowMicroseconds() - luaL_checknumber(L, 1);
    std::lock_guard guard(record->mutex);
    record->laps.push_back(lap);
    return 0;
}

// begin(): the line holds the State lock from here on.
int luaBegin(lua_State *)
{
    record->started = true;
    return 0;
}

// done(): ends the GUI thread's loop.
int luaDone(lua_State *)
{
    record->done = true;
    GuiExecutor::instance().execute([] {});
    return 0;
}

// The program's State with a line edit as the global e.
struct Rig
{
    Rig()
        : state(console.state())
    {
        record = &data;
        // A failed line would leave the GUI loop waiting for done(); once it
        // was called, the close that ends the rig may still interrupt the
        // line's last steps.
        state->setErrorHandler([](int, std::string text, std::exception_ptr) {
            if (record && record->done)
                return;
            std::fprintf(stderr, "%s\n", text.c_str());
            std::abort();
        });
        state->protect([this](lua_State *L) {
            auto *element = new ElementBase(state.get());
            vnlua::Bind::pushNew(L, element);
            element->setObject(&edit);
            lua_setglobal(L, "e");
            lua_pushcfunction(L, luaNow);
            lua_setglobal(L, "now");
            lua_pushcfunction(L, luaLap);
            lua_setglobal(L, "lap");
            lua_pushcfunction(L, luaBegin);
            lua_setglobal(L, "begin");
            lua_pushcfunction(L, luaDone);
            lua_setglobal(L, "done");
        });
    }
    ~Rig()
    {
        state->close();
        record = nullptr;
    }

    // Runs the GUI thread's event loop until done() was called.
    void serveUntilDone()
    {
        while (!data.done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    void reportLaps(benchmark::State &st)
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

    Record data;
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
// thread.
void BM_SignalToLuaCallback(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        std::atomic<bool> registered{false};
        rig.state->doString(("local n = 0; e.register('textChanged', function() n = n + 1; if n == " +
                             std::to_string(signalCount) + " then done() end end)")
                                .c_str());
        rig.state->execute([&registered] { registered = true; });
        while (!registered)
            QCoreApplication::processEvents();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < signalCount; ++i)
            rig.edit.setText(QString::number(i));
        rig.serveUntilDone();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        st.counters["signals_per_s"] = signalCount / seconds;
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_SignalToLuaCallback)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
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

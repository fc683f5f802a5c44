// The "widget" module from the Lua thread while the GUI thread idles in its
// event loop, and inline on the GUI thread: creation and placing, waited
// reads and text appends.
#include "load_average.h"

#include "luabind/gui_executor.h"
#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "scripting/lua_state.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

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

namespace {

using vnluabind::widget::GuiExecutor;
using Clock = std::chrono::steady_clock;

constexpr int labelCount = 1000;
constexpr int readCount = 20000;
constexpr int postedAppends = 100000;
constexpr int waitedAppends = 2000;

struct Record
{
    std::mutex mutex;
    std::vector<double> laps;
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

// done(): ends the GUI thread's loop once the items posted before it ran.
int luaDone(lua_State *)
{
    GuiExecutor::instance().execute([] { record->done = true; });
    return 0;
}

// The program's State with the module over a shown pane's layout.
struct Rig
{
    Rig()
        : state(console.state())
    {
        record = &data;
        // A failed line would leave the GUI loop waiting for done().
        state->setErrorHandler([](int, std::string text, std::exception_ptr) {
            std::fprintf(stderr, "%s\n", text.c_str());
            std::abort();
        });
        pane.resize(640, 480);
        layout = new QVBoxLayout(&pane);
        // The pane keeps its size, as the script pane inside the main window
        // does; a top-level pane would grow its window (and its backing
        // store) with every label.
        layout->setSizeConstraint(QLayout::SetNoConstraint);
        pane.show();
        std::future<bool> registered = state->addLib(new vnluabind::widget::WidgetLib(layout));
        vnluabind::widget::waitServing(*state, registered);
        state->protect([](lua_State *L) {
            lua_pushcfunction(L, luaNow);
            lua_setglobal(L, "now");
            lua_pushcfunction(L, luaLap);
            lua_setglobal(L, "lap");
            lua_pushcfunction(L, luaDone);
            lua_setglobal(L, "done");
        });
    }
    ~Rig()
    {
        // done() runs before its line has ended: the close may interrupt
        // that line's last instructions, which is no failure.
        state->setErrorHandler({});
        state->close();
        record = nullptr;
    }

    void runLine(const std::string &line)
    {
        data.done = false;
        state->doString(("widget = require 'widget'; " + line + "; done()").c_str());
        while (!data.done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }

    double median()
    {
        std::lock_guard guard(data.mutex);
        std::vector<double> laps = data.laps;
        std::sort(laps.begin(), laps.end());
        return laps.empty() ? 0.0 : laps[laps.size() / 2];
    }

    double lastLap()
    {
        std::lock_guard guard(data.mutex);
        return data.laps.empty() ? 0.0 : data.laps.back();
    }

    Record data;
    QLuaConsole console;
    QWidget pane;
    QVBoxLayout *layout;
    std::shared_ptr<vnlua::State> state;
};

// Labels made and placed from a console line, until the pane holds them all.
void BM_CreateAndPlaceLabels(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        const Clock::time_point start = Clock::now();
        rig.runLine("for i = 1, " + std::to_string(labelCount) + " do widget.add(widget.label()) end");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        st.counters["total_ms"] = seconds * 1000.0;
        st.counters["placed"] = rig.layout->count();
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_CreateAndPlaceLabels)->Iterations(1)->Unit(benchmark::kMillisecond);

// "enabled" read from the Lua thread: one waited round trip each.
void BM_EnabledFromLuaThread(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        rig.runLine("local b = widget.add(widget.button()); for i = 1, " + std::to_string(readCount) +
                    " do local t = now(); local v = b.enabled; lap(t) end");
        st.counters["median_us"] = rig.median();
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_EnabledFromLuaThread)->Iterations(1)->Unit(benchmark::kMillisecond);

// "enabled" read by a script on the GUI thread: the work runs inline.
void BM_EnabledOnGuiThread(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        rig.runLine("b = widget.add(widget.button())");
        rig.state->runString(("for i = 1, " + std::to_string(readCount) +
                              " do local t = now(); local v = b.enabled; lap(t) end")
                                 .c_str());
        st.counters["median_us"] = rig.median();
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_EnabledOnGuiThread)->Iterations(1)->Unit(benchmark::kMillisecond);

// Appends with the edit's updates off: posted, the Lua side does not wait.
// The rate is the window's: lines in the edit over the time from the line's
// start until the GUI thread has run every append posted before done().
// How fast the Lua side posted them is reported apart.
void BM_AppendPosted(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        const Clock::time_point start = Clock::now();
        rig.runLine(
            "local e = widget.add(widget.textedit()); e.updates = false; local t = now(); for i = 1, " +
            std::to_string(postedAppends) + " do e.append('line', i) end; lap(t)");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        QLayoutItem *item = rig.layout->count() > 0 ? rig.layout->itemAt(0) : nullptr;
        auto *edit = item ? qobject_cast<QPlainTextEdit *>(item->widget()) : nullptr;
        if (!edit) {
            st.SkipWithError("no text edit was placed");
            break;
        }
        // One block per appended line; the last one must be the last posted.
        const int appended = edit->document()->blockCount();
        const QString last = edit->document()->lastBlock().text();
        st.counters["lines_per_s"] = appended / seconds;
        st.counters["posted_per_s"] = postedAppends / (rig.lastLap() / 1e6);
        st.counters["missing"] = postedAppends - appended;
        if (appended != postedAppends || last != QStringLiteral("line\t%1").arg(postedAppends))
            st.SkipWithError("the edit does not hold every posted line");
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_AppendPosted)->Iterations(1)->Unit(benchmark::kMillisecond);

// Appends to a shown edit: each waits until its text is in the edit.
void BM_AppendWaited(benchmark::State &st)
{
    for (auto _ : st) {
        Rig rig;
        rig.runLine("local e = widget.add(widget.textedit()); local t = now(); for i = 1, " +
                    std::to_string(waitedAppends) + " do e.append('line', i) end; lap(t)");
        st.counters["lines_per_s"] = waitedAppends / (rig.lastLap() / 1e6);
    }
    st.SetLabel(loadAverage());
}
BENCHMARK(BM_AppendWaited)->Iterations(1)->Unit(benchmark::kMillisecond);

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

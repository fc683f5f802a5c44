// The "widget" module from the Lua thread while the GUI thread idles in its
// event loop, and inline on the GUI thread: creation and placing, waited
// reads, text appends, and how long one call with a huge text holds the
// window.
#include "load_average.h"
#include "process_memory.h"

#include "luabind/gui_executor.h"
#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "scripting/lua_state.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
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
// The rate is the window's: lines appended over the time from the line's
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
        // The edit keeps its newest lines, in order, the last one the last
        // posted, under a marker line that counts the older ones.
        QTextDocument *document = edit->document();
        const QTextBlock last = document->lastBlock();
        st.counters["lines_per_s"] = postedAppends / seconds;
        st.counters["posted_per_s"] = postedAppends / (rig.lastLap() / 1e6);
        st.counters["kept_lines"] = document->blockCount();
        if (last.text() != QStringLiteral("line\t%1").arg(postedAppends) ||
            last.previous().text() != QStringLiteral("line\t%1").arg(postedAppends - 1) ||
            !document->firstBlock().text().endsWith(QStringLiteral("more characters not shown]")))
            st.SkipWithError("the edit does not end with the newest posted lines");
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

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The longest the GUI thread went without serving its 10 ms timer, and the
// most processor time it spent between two ticks: on a busy machine the
// thread also waits for its turn, which the second figure leaves out.
class StallWatch
{
public:
    StallWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            const double cpu = threadCpuMs();
            m_worst = std::max(m_worst, std::chrono::duration<double, std::milli>(now - m_last).count());
            m_worstCpu = std::max(m_worstCpu, cpu - m_lastCpu);
            m_last = now;
            m_lastCpu = cpu;
            ++m_ticks;
        });
        m_last = Clock::now();
        m_lastCpu = threadCpuMs();
        m_timer.start(10);
    }
    double worstMs() const { return m_worst; }
    double worstCpuMs() const { return m_worstCpu; }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    Clock::time_point m_last;
    double m_lastCpu = 0.0;
    double m_worst = 0.0;
    double m_worstCpu = 0.0;
    int m_ticks = 0;
};

// The peak resident set is counted from here on.
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double peakResidentMb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// One script call with a huge text on a shown text edit: the text is made
// first (the Lua thread's work, not the window's), then the call runs alone
// while the window's timer is watched, through the repaint after it.
void editorCall(benchmark::State &st, const std::string &text, const std::string &call)
{
    for (auto _ : st) {
        Rig rig;
        rig.runLine("e = widget.add(widget.textedit()); s = " + text);
        // What the edit lays out or paints after the call is part of it.
        QCoreApplication::processEvents();
        resetPeakMemory();
        const double before = residentMb();
        StallWatch watch;
        const Clock::time_point start = Clock::now();
        rig.runLine(call);
        const double callMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const int until = watch.ticks() + 10;
        while (watch.ticks() < until)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QLayoutItem *item = rig.layout->count() > 0 ? rig.layout->itemAt(0) : nullptr;
        auto *edit = item ? qobject_cast<QPlainTextEdit *>(item->widget()) : nullptr;
        if (!edit) {
            st.SkipWithError("no text edit was placed");
            break;
        }
        st.counters["worst_stall_ms"] = watch.worstMs();
        st.counters["worst_stall_cpu_ms"] = watch.worstCpuMs();
        st.counters["call_ms"] = callMs;
        st.counters["peak_growth_mb"] = peakResidentMb() - before;
        st.counters["kept_chars"] = edit->document()->characterCount();
        st.counters["kept_lines"] = edit->document()->blockCount();
        st.counters["placeholder_chars"] = double(edit->placeholderText().size());
    }
    st.SetLabel(loadAverage());
}

// One line grown by 2,000 calls of 1,000 characters each, against 2,000
// lines of the same size appended whole, in the same run: the inserts are
// meant to cost no more than the appends (ratio at most 1), since a line at
// its cut only has its marker's count changed.
struct Grown
{
    double callMs = 0;
    double worstStallMs = 0;
    QString text;
    int lines = 0;
};

Grown growEditor(const std::string &call)
{
    Rig rig;
    rig.runLine("e = widget.add(widget.textedit()); s = string.rep('a', 1000)");
    QCoreApplication::processEvents();
    StallWatch watch;
    const Clock::time_point start = Clock::now();
    rig.runLine(call);
    Grown grown;
    grown.callMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const int until = watch.ticks() + 10;
    while (watch.ticks() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    grown.worstStallMs = watch.worstMs();
    QLayoutItem *item = rig.layout->count() > 0 ? rig.layout->itemAt(0) : nullptr;
    if (auto *edit = item ? qobject_cast<QPlainTextEdit *>(item->widget()) : nullptr) {
        grown.text = edit->toPlainText();
        grown.lines = edit->document()->blockCount();
    }
    return grown;
}

void BM_EditorLineGrowth(benchmark::State &st)
{
    for (auto _ : st) {
        const Grown appended = growEditor("for i = 1, 2000 do e.appendPlainText(s) end");
        const Grown inserted = growEditor("for i = 1, 2000 do e.insertPlainText(s) end");
        // The work was done: the appends kept their newest lines, the
        // inserts one line of 10,000 characters and the count of the rest.
        const QString marker = QStringLiteral("\u2026 [%1 more characters not shown]").arg(2000000 - 10000);
        if (appended.lines < 90 || inserted.lines != 1 || inserted.text != QString(10000, u'a') + marker) {
            st.SkipWithError("the editor does not hold what the calls gave");
            break;
        }
        st.counters["append_anchor_ms"] = appended.callMs;
        st.counters["insert_ms"] = inserted.callMs;
        st.counters["insert_to_append"] = inserted.callMs / appended.callMs;
        st.counters["append_worst_stall_ms"] = appended.worstStallMs;
        st.counters["insert_worst_stall_ms"] = inserted.worstStallMs;
    }
    st.SetLabel(loadAverage());
}

struct EditorCall
{
    const char *name;
    // Lua: the text, made before the call.
    const char *text;
    const char *call;
};

const EditorCall editorCalls[] = {
    {"setPlainText", "string.rep('abcdefghi\\n', 5e6)", "e.setPlainText(s)"},
    {"plainTextProperty", "string.rep('abcdefghi\\n', 5e6)", "e.plainText = s"},
    {"appendPlainText", "string.rep('abcdefghi\\n', 5e6)", "e.appendPlainText(s)"},
    {"libraryAppend", "string.rep('abcdefghi\\n', 5e6)", "e.append(s)"},
    {"appendHtml", "string.rep('<p>abcdefghi</p>\\n', 2e6)", "e.appendHtml(s)"},
    {"longLines", "string.rep(string.rep('a', 20000) .. '\\n', 2500)", "e.setPlainText(s)"},
    {"lineEnds", "string.rep('\\n', 5e7)", "e.setPlainText(s)"},
    {"placeholder", "string.rep('abcdefghi\\n', 5e6)", "e.placeholderText = s"},
    // One line grown a thousand characters at a time, far past what a line
    // keeps.
    {"insertPlainText", "string.rep('a', 1000)", "for i = 1, 200 do e.insertPlainText(s) end"},
};

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    for (const EditorCall &call : editorCalls) {
        benchmark::RegisterBenchmark((std::string("BM_EditorCall/") + call.name).c_str(), editorCall,
                                     call.text, call.call)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_EditorLineGrowth", BM_EditorLineGrowth)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

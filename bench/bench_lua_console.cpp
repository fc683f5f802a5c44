// The scripting pane under load: a script printing 100,000 lines, a script
// printing without end, one printing long lines without end, one long line
// printed, written or raised, a search over 1,000 module descriptors, and the
// reset of the script pane. A 10 ms GUI timer records the longest gap between
// its ticks: how long the user would see the program stand still.
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "scripting/lua_state.h"
#include "scripting/module_catalogue.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void ensureApplication()
{
    static int argc = 1;
    static char name[] = "bench_lua_console";
    static char *argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
}

double residentMb()
{
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The longest gap between the ticks of a 10 ms timer on the GUI thread.
class GapMeter
{
public:
    GapMeter()
    {
        m_clock.start();
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_worst = std::max(m_worst, m_clock.restart()); });
        m_timer.start(10);
    }
    double worstMs() const { return static_cast<double>(m_worst); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_worst = 0;
};

void spinUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_PrintHundredThousandLines(benchmark::State &state)
{
    ensureApplication();
    for (auto _ : state) {
        QLuaConsole console;
        console.show();
        QtLua::Console *text = console.console();
        const double before = residentMb();
        GapMeter gaps;
        const auto start = Clock::now();
        console.state()->doString("for i=1,1e5 do print(i) end");
        spinUntil([&] { return text->toPlainText().contains(QStringLiteral("100000\n")); }, 60000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["worst_gap_ms"] = gaps.worstMs();
        state.counters["memory_growth_mb"] = residentMb() - before;
        if (!text->toPlainText().contains(QStringLiteral("100000\n")))
            state.SkipWithError("the last line never showed");
    }
}
BENCHMARK(BM_PrintHundredThousandLines)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PrintWithoutEnd(benchmark::State &state)
{
    ensureApplication();
    for (auto _ : state) {
        QLuaConsole console;
        console.show();
        console.state()->doString("while true do print(1) end");
        GapMeter gaps;
        spinUntil([] { return false; }, 1000);
        const double afterOne = residentMb();
        spinUntil([] { return false; }, 2000);
        state.counters["growth_after_first_s_mb"] = residentMb() - afterOne;
        state.counters["worst_gap_ms"] = gaps.worstMs();
        console.reset();
    }
}
BENCHMARK(BM_PrintWithoutEnd)->Unit(benchmark::kMillisecond)->Iterations(1);

// A script printing 20,000-character lines without end for 10 s: each is cut
// to what a line shows, so the window lays out long wrapped lines as fast as
// they come. The worst gap of the GUI timer, and the most lines the console
// held at any tick (its scroll-back bounds them in lines and in text).
void BM_PrintLongLinesWithoutEnd(benchmark::State &state)
{
    ensureApplication();
    for (auto _ : state) {
        // The console alone at its own size, or in the script pane at a
        // window's size.
        std::optional<QLuaConsole> alone;
        std::optional<ScriptWidget> pane;
        QLuaConsole *console;
        if (state.range(0) == 0) {
            console = &alone.emplace();
            console->show();
        } else {
            pane.emplace();
            pane->resize(1200, 800);
            pane->show();
            console = pane->console();
        }
        // The window's first paint is not the printing's.
        spinUntil([] { return false; }, 300);
        QtLua::Console *text = console->console();
        int mostBlocks = 0;
        QTimer blocks;
        QObject::connect(&blocks, &QTimer::timeout,
                         [&] { mostBlocks = std::max(mostBlocks, text->document()->blockCount()); });
        blocks.start(10);
        GapMeter gaps;
        console->state()->doString("while true do print(string.rep('x', 20000)) end");
        spinUntil([] { return false; }, 10000);
        state.counters["worst_gap_ms"] = gaps.worstMs();
        state.counters["most_blocks"] = mostBlocks;
        state.counters["scroll_back"] = text->scrollBack();
        console->reset();
    }
}
BENCHMARK(BM_PrintLongLinesWithoutEnd)
    ->ArgName("pane")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// One long line through each way Lua output reaches the console: a print,
// io.write or error of a console line (run on the Lua thread), and a print
// or error of a script file, which runs on the GUI thread itself. Time until the cut
// line shows with its marker, the worst gap of the GUI timer meanwhile, and
// how long the Reset after it takes.
struct LongLine
{
    const char *source;
    bool scriptFile;
};
const LongLine longLines[] = {
    {"print(string.rep('x', %1))", false},
    {"io.write(string.rep('x', %1), '\\n')", false},
    {"error(string.rep('x', %1), 0)", false},
    {"print(string.rep('x', %1))", true},
    {"error(string.rep('x', %1), 0)", true},
};

void BM_LongLine(benchmark::State &state)
{
    ensureApplication();
    const LongLine &line = longLines[state.range(0)];
    const std::string source = QString::fromLatin1(line.source).arg(state.range(1)).toStdString();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("tv-bench-long-line-" + std::to_string(getpid()) + ".lua");
    if (line.scriptFile)
        std::ofstream(file) << source << '\n';
    const QString marker = QStringLiteral(" more characters not shown]");
    for (auto _ : state) {
        QLuaConsole console;
        console.show();
        QtLua::Console *text = console.console();
        const double before = residentMb();
        GapMeter gaps;
        const auto start = Clock::now();
        if (line.scriptFile)
            console.state()->doFile(file.string());
        else
            console.state()->doString(source.c_str());
        spinUntil([&] { return text->toPlainText().contains(marker); }, 120000);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        state.counters["worst_gap_ms"] = gaps.worstMs();
        state.counters["memory_growth_mb"] = residentMb() - before;
        const auto resetStart = Clock::now();
        console.reset();
        state.counters["reset_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - resetStart).count();
        if (!text->toPlainText().contains(marker)) {
            state.SkipWithError("the cut line never showed");
            break;
        }
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_LongLine)
    ->ArgNames({"way", "chars"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1000000, 50000000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// 2,000 prints of 20,000 characters as fast as the script makes them: how
// long after the script's end its last line shows (each line is cut, so the
// console keeps about 30 of them), and the worst gap of the GUI timer.
bool showsLineStarting(const QtLua::Console *console, const QString &start)
{
    QTextBlock block = console->document()->lastBlock();
    for (int i = 0; i < 4 && block.isValid(); ++i, block = block.previous()) {
        if (block.text().startsWith(start))
            return true;
    }
    return false;
}

void BM_LongPrintsLastLine(benchmark::State &state)
{
    ensureApplication();
    for (auto _ : state) {
        QLuaConsole console;
        console.show();
        QtLua::Console *text = console.console();
        spinUntil([] { return false; }, 300);
        GapMeter gaps;
        std::atomic<bool> ended{false};
        Clock::time_point end;
        console.state()->post([&](vnlua::State *s) {
            s->runString("for i = 1, 2000 do print(i .. string.rep('x', 20000)) end");
            end = Clock::now();
            ended = true;
        });
        const QString last = QStringLiteral("2000xxxx");
        spinUntil([&] { return ended && showsLineStarting(text, last); }, 120000);
        const auto shown = Clock::now();
        if (!ended || !showsLineStarting(text, last)) {
            state.SkipWithError("the last line never showed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(shown - end).count());
        state.counters["worst_gap_ms"] = gaps.worstMs();
    }
}
BENCHMARK(BM_LongPrintsLastLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The script pane's Reset while a script prints 20,000-character lines
// without end: how long the Reset takes (manual time), and how long after it
// the next line's output shows.
void BM_ResetDuringLongPrints(benchmark::State &state)
{
    ensureApplication();
    ScriptWidget pane;
    pane.resize(1200, 800);
    pane.show();
    int run = 0;
    for (auto _ : state) {
        QLuaConsole *console = pane.console();
        QtLua::Console *text = console->console();
        console->state()->doString("while true do print(string.rep('x', 20000)) end");
        spinUntil([] { return false; }, 2000);
        const auto start = Clock::now();
        pane.reset();
        const auto reset = Clock::now();
        const QString after = QStringLiteral("after %1").arg(++run);
        console->state()->doString(QStringLiteral("print('%1')").arg(after).toUtf8().constData());
        spinUntil([&] { return showsLineStarting(text, after); }, 60000);
        if (!showsLineStarting(text, after)) {
            state.SkipWithError("the next line never showed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(reset - start).count());
        state.counters["next_output_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - reset).count();
    }
}
BENCHMARK(BM_ResetDuringLongPrints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanThousandDescriptors(benchmark::State &state)
{
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tv-bench-modules-" + std::to_string(getpid()));
    for (int i = 0; i < 1000; ++i) {
        const fs::path folder = root / ("group" + std::to_string(i / 50)) / ("m" + std::to_string(i));
        fs::create_directories(folder);
        std::ofstream(folder / "main.lua") << "print(1)\n";
        std::ofstream(folder / ("m" + std::to_string(i) + ".module.yaml"))
            << "Name: Module " << i << "\nDescription: Checks channel " << i
            << "\nScript: main.lua\nProduct: Amp board\nTest: Level\nHardware: [MASTERNODE]\n";
    }
    size_t found = 0;
    for (auto _ : state)
        found = vnlua::ModuleCatalogue::collect({root.string()}).size();
    state.counters["modules"] = static_cast<double>(found);
    fs::remove_all(root);
}
BENCHMARK(BM_ScanThousandDescriptors)->Unit(benchmark::kMillisecond);

void BM_ScriptWidgetReset(benchmark::State &state)
{
    ensureApplication();
    ScriptWidget widget;
    for (auto _ : state)
        widget.reset();
}
BENCHMARK(BM_ScriptWidgetReset)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

} // namespace

// The status button's replay pace: 50 connection states pushed at once, each
// shown on the GUI thread as its own text. Counters: mean and worst spacing
// between consecutive states shown (the pace is 200 ms), and the drift of the
// last state from 49 paces after the first. Offscreen platform; the label
// carries the load average at the start.
#include "app/connected_device_button.h"

#include "load_average.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void BM_StatusButtonPace(benchmark::State &state)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "bench_status_button";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    state.SetLabel(loadAverage());

    constexpr int count = 50;
    double meanMs = 0, worstMs = 0, driftMs = 0;
    for (auto _ : state) {
        ConnectedDeviceButton button;
        // Alternate two states of different texts so every state shows.
        for (int i = 0; i < count; ++i)
            button.pushConnectState(i % 2 ? ConnectedDeviceButton::Tuning
                                          : ConnectedDeviceButton::Connecting);
        std::vector<qint64> shown;
        QString last = button.text();
        QElapsedTimer clock;
        clock.start();
        while (int(shown.size()) < count && clock.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            if (button.text() != last) {
                last = button.text();
                shown.push_back(clock.nsecsElapsed() / 1000);
            }
        }
        if (int(shown.size()) != count) {
            state.SkipWithError("not every state was shown");
            return;
        }
        double sum = 0;
        worstMs = 0;
        for (int i = 1; i < count; ++i) {
            const double gap = double(shown[i] - shown[i - 1]) / 1000.0;
            sum += gap;
            worstMs = std::max(worstMs, gap);
        }
        meanMs = sum / (count - 1);
        driftMs = double(shown.back() - shown.front()) / 1000.0 - 200.0 * (count - 1);
    }
    state.counters["mean_ms"] = meanMs;
    state.counters["worst_ms"] = worstMs;
    state.counters["drift_ms"] = driftMs;
}
BENCHMARK(BM_StatusButtonPace)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

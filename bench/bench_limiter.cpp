// The limiter page under the application style sheet: a rebuild of its rows
// with every speaker type the model holds mapped (clear, build, layout and
// one render), GUI-thread time on the offscreen platform.
//
// Then the level requests of ticked rows against a simulated device behind
// the driver table: how many tests per second reach the device and come back
// with 1, 2 and 4 rows ticked for 30 s, and how long a Restart queued at the
// end waits before the device restarts.

#include "load_average.h"

#include "connect/ftdi_connect.h"
#include "model/dsp_model.h"
#include "model/speaker_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "resources/application_style.h"
#include "resources/resource_trees.h"
#include "scenes/scene_connection.h"
#include "screens/limiter_screen.h"
#include "screens/limiter_widget.h"
#include "sim_device_bench.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLayout>
#include <QPixmap>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using vndsp::model::DspModel;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its own copy, so sorting leaves the caller's samples in their order. With an even count it
// picks the upper of the two middle values: 100 samples give index 50, the 51st smallest. No
// samples give 0.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Runs the GUI thread's events until the condition holds or the time is up.
template <class Condition> bool spinUntil(Condition condition, std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds returns true without
    // serving an event. A condition that is never true turns the call into serving events for the
    // whole limit, which levelTests uses as a timed wait.
    while (!condition()) {
        if (Clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents returns as soon as nothing is pending, so without this sleep the wait
        // would keep a core busy beside the threads being measured.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void rebuild(benchmark::State &state)
{
    qApp->setStyleSheet(applicationStyleSheet());
    DspModel *model = DspModel::instance();
    model->setVersion(212);
    int channel = 0;
    // The channel advances only when the model has the type and accepts the mapping, so the mapped
    // speakers take channels 0, 1, 2 and on without gaps, whatever types are skipped.
    for (int type = DspModel::FrontLeftTweeter; type < 64; ++type)
        if (model->speaker(DspModel::SpeakerType(type)) &&
            model->mapSpeaker(DspModel::SpeakerType(type), channel, true))
            ++channel;
    const int rows = static_cast<int>(model->enabledSpeakerModels().size());

    // The page is shown and its first events served before the loop, which keeps the cost of the
    // first showing out of the samples.
    auto page = std::make_unique<LimiterScreen>();
    page->resize(1236, 733);
    page->show();
    QCoreApplication::processEvents();
    QPixmap target(page->size());
    std::vector<double> times, buildTimes, postedTimes, layoutTimes;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        page->onDspConnected(true);
        const Clock::time_point built = Clock::now();
        // The old rows' deletion and the new rows' showing are posted.
        QCoreApplication::sendPostedEvents();
        // Deferred deletions have to be asked for by type: with no event loop running, the plain
        // call above holds them back, and the old rows would pile up from one iteration to the
        // next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const Clock::time_point posted = Clock::now();
        // Forces the layout now; otherwise its cost would fall into the render and layout_ms would
        // say little.
        page->layout()->activate();
        const Clock::time_point laidOut = Clock::now();
        page->render(&target);
        const double elapsed = ms(Clock::now() - start);
        buildTimes.push_back(ms(built - start));
        postedTimes.push_back(ms(posted - built));
        layoutTimes.push_back(ms(laidOut - posted));
        times.push_back(elapsed);
        // Google Benchmark takes seconds here, so 12 ms is passed as 0.012.
        state.SetIterationTime(elapsed / 1000);
    }
    state.counters["rows"] = rows;
    state.counters["median_ms"] = median(times);
    state.counters["build_ms"] = median(buildTimes);
    state.counters["posted_ms"] = median(postedTimes);
    state.counters["layout_ms"] = median(layoutTimes);
    state.SetLabel(loadAverage());
    // The page goes before the model, so that no row outlives the speaker it shows.
    page.reset();
    delete model;
    qApp->setStyleSheet(QString());
}
BENCHMARK(rebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Counts the level tests that came back for the ticked rows' channels.
void levelTests(benchmark::State &state)
{
    const int ticked = static_cast<int>(state.range(0));
    // The bus is reset and the device described before the connection starts, so each row count
    // begins from the same device with 12 channels.
    library().bus()->reset();
    vn::test::SimulatedDevice *sim = library().device();
    vn::test::SimIdentity id = vn::test::simDefaultIdentity();
    id.versions = {{0x2019, 0, 1, 2, 0}, {0x2019, 0, 3, 14, 2}};
    sim->setIdentity(id);
    VnpDspSettings block = *sim->dspSettings();
    block.channelCount = 12;
    sim->setDspSettings(block);

    auto *connection = new FtdiConnect;
    connection->initialize();
    setSceneConnection(connection);
    std::atomic<int> completions{0};
    // A default time point means that no restart has begun yet. Both values are atomic because the
    // directly connected handlers below run on whichever thread emits the signal.
    std::atomic<Clock::time_point> restarting{};
    // An answer names its channels by the request's mask, one bit a channel:
    // a row asks for its own channel alone.
    const UINT64 tickedMask = (UINT64{1} << ticked) - 1;
    QObject::connect(
        connection, &AbstractVnpConnect::dspTestComplete, connection,
        [&](DspTestCommand cmd, UINT64 mask, const QByteArray &) {
            // With two rows ticked the mask is 3: answers for masks 1 and 2 count, mask 3 fails as
            // it names two channels, and mask 4 fails as it lies outside the ticked rows.
            if (cmd == DspTestOutputMonitor && std::has_single_bit(mask) && (mask & ~tickedMask) == 0)
                ++completions;
        },
        Qt::DirectConnection);
    QObject::connect(
        connection, &AbstractVnpConnect::stateChanged, connection,
        [&](AbstractVnpConnect::State s) {
            // Only the first Restarting is stamped, so a later one can't lengthen the measured
            // delay.
            if (s == AbstractVnpConnect::Restarting && restarting.load() == Clock::time_point{})
                restarting = Clock::now();
        },
        Qt::DirectConnection);

    for (auto _ : state) {
        connection->start();
        if (!spinUntil([&] { return connection->state() == AbstractVnpConnect::Connected; },
                       std::chrono::seconds(60))) {
            state.SkipWithError("the device did not connect");
            break;
        }
        DspModel *model = DspModel::instance();
        // Declared inside the loop so that a break also destroys the rows before the connection
        // and the model are deleted below.
        std::vector<std::unique_ptr<LimiterWidget>> rows;
        for (int channel = 0; channel < ticked; ++channel) {
            const auto type = DspModel::SpeakerType(DspModel::FrontLeftTweeter + channel);
            model->mapSpeaker(type, channel, true);
            rows.push_back(std::make_unique<LimiterWidget>(model->speaker(type), -36, 0));
        }
        // The mapping's own writes go first.
        spinUntil([] { return false; }, std::chrono::seconds(2));
        // Cleared only after the settling time, so answers that arrived before it ended are not in
        // the rate.
        completions = 0;
        const Clock::time_point start = Clock::now();
        for (auto &row : rows)
            row->findChild<QCheckBox *>("checkBox")->setChecked(true);
        spinUntil([] { return false; }, std::chrono::seconds(30));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (completions == 0) {
            state.SkipWithError("no level test came back");
            break;
        }
        // The rate is that of all ticked rows together: 300 answers in 30 s give 10, whether one
        // row or four asked.
        state.counters["tests_per_s"] = completions / seconds;

        // The rows are still ticked here, so the restart has to compete with their tests. The time
        // is read before the call, which makes the call itself part of the delay.
        const Clock::time_point asked = Clock::now();
        if (!connection->reset()) {
            state.SkipWithError("the restart was refused");
            break;
        }
        if (!spinUntil([&] { return restarting.load() != Clock::time_point{}; }, std::chrono::seconds(60))) {
            state.SkipWithError("the accepted restart never began");
            break;
        }
        // Uses the handler's stamp, not the moment spinUntil noticed it, so the polling interval
        // adds nothing to the delay.
        state.counters["restart_delay_ms"] = ms(restarting.load() - asked);
        state.SetIterationTime(seconds);
        rows.clear();
    }
    state.SetLabel(loadAverage());
    // The handlers hold references to this function's counters, so the connection must be gone
    // before it returns. The scene's pointer is cleared before the deletion so that it doesn't
    // dangle.
    connection->stop(true);
    setSceneConnection(nullptr);
    delete connection;
    delete DspModel::instance();
}
BENCHMARK(levelTests)->Arg(1)->Arg(2)->Arg(4)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
    // The final 0 keeps a platform already set in the environment. This must come before
    // QApplication, which picks its platform plugin when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    vn::platform::setDebugOutputSink([](std::string_view) {});
    QApplication app(argc, argv);
    registerCommonResources();
    for (const QString &path : startupFontPaths())
        QFontDatabase::addApplicationFont(path);
    insertFontSubstitutions();
    if (!simDeviceReady())
        return 1;
    runBenchmarks(argc, argv);
    return 0;
}

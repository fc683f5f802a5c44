#include "busdiag/bus_interfaces.h"
#include "busdiag/log_filter_proxy.h"
#include "busdiag/log_models.h"
#include "busdiag/log_widget.h"
#include "connect_harness.h"
#include "load_average.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "model/dsp_model.h"
#include "platform/debug_output.h"
#include "platform/ftdi_driver_loader.h"
#include "scripting/lua_state.h"
#include "sim_presets.h"
#include "simdevice_driver.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QStringMatcher>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTime>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

// A shown logging page under a stream of bus traffic: 8-byte MOST messages
// and CAN frames emitted through the connection's device objects from a
// thread of their own, at a fixed rate per bus, with a filter on the MOST tab
// and its view following new rows. The baseline builds every text when a
// record arrives and inserts and follows one row per record.
//
// A search typed into the CAN tab of a shown page over a full log whose frames
// alternate identifiers 123 and 7E8, so that the matches are scattered: the
// keys 7, e, 8 and BackSpace, one after another, each once the rows shown
// follow the last, three times over. For each key it reports (medians) the
// window's worst stall (the longest gap of a 1 ms timer from the key until
// the rows switched and the view settled), the time until the rows shown
// follow it, the bare anchor (a plain loop with a case-insensitive matcher
// over the same rows' texts, built beforehand) and their ratio; the rows
// shown are checked against a plain match of the model's cell texts.
//
// Then the whole path: the simulated device behind the driver table sends
// MOST messages and CAN frames at a fixed rate per bus to the connection,
// whose device objects feed a shown logging page; keys and clicks are posted
// to the window meanwhile. It reports links lost, frames the page never
// took, the worst wait of an input event until its handler ran, the worst
// stall of a 10 ms timer, the batches per second and bus, and an estimate
// (named so) of the share of the window thread's time spent reading clocks.
//
// Last, the script pane as the program builds it, shown, with a script
// listening on CAN through its "can" module, while the simulated device sends
// MOST messages and CAN frames at a fixed rate per bus (and the logging page
// shown beside it for the second argument). It reports the queued calls per
// second reaching the window's thread: for each bus's script driver and log,
// and all of them; then the window's thread is held 8 s mid-stream, and the
// growth of resident memory over the hold (peak, sampled every 10 ms from
// another thread) and the frames sent meanwhile that the script never saw.
//
// Environment: TONVALE_BENCH_LOG_SECONDS (default 60; the device path 30,
// the script pane 60),
// TONVALE_BENCH_LOG_RATE (records per second and bus, default 5000),
// TONVALE_BENCH_SEARCH_ROWS (rows of the searched log, default 200000).

using namespace vndsp::masternode;
using Clock = std::chrono::steady_clock;

namespace {

// Made once and never destroyed: a QApplication destroyed among the static
// objects goes after QtGui's own and crashes the exit.
QApplication &application()
{
    static int argc = 1;
    static char name[] = "bench_bus_log";
    static char *argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
    return *static_cast<QApplication *>(QCoreApplication::instance());
}

int envInt(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    return value ? std::max(1, std::atoi(value)) : fallback;
}

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

MostMsgStruct mostRecord(uint32_t n)
{
    MostMsgStruct msg{};
    msg.address = 0x0401;
    msg.fblockId = 0x22;
    msg.instId = 1;
    msg.fktId = uint16_t(0x400 + n % 8);
    msg.opType = 2;
    msg.length = 8;
    for (int i = 0; i < 8; ++i)
        msg.data[i] = uint8_t(n >> (i % 4 * 8));
    return msg;
}

CanFrameStruct canRecord(uint32_t n)
{
    CanFrameStruct frame{};
    frame.identifier = 0x300 + n % 0x100;
    frame.length = 8;
    for (int i = 0; i < 8; ++i)
        frame.data[i] = uint8_t(n >> (i % 4 * 8));
    return frame;
}

// The Part's log: every text built on arrival, one insert per record.
class EagerLogModel : public QAbstractTableModel
{
public:
    explicit EagerLogModel(int columns)
        : m_columns(columns)
    {}
    int rowCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : m_columns;
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return m_rows[size_t(index.row())][size_t(index.column())];
    }
    void append(std::vector<QString> row)
    {
        const int at = int(m_rows.size());
        beginInsertRows(QModelIndex(), at, at);
        m_rows.push_back(std::move(row));
        endInsertRows();
    }

private:
    int m_columns;
    std::vector<std::vector<QString>> m_rows;
};

QString timeText()
{
    return QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
}

class EagerLog : public QObject
{
public:
    EagerLog()
        : most(9)
        , can(5)
    {
        proxy.setSourceModel(&most);
        proxy.setFilterKeyColumn(-1);
        view.setModel(&proxy);
        view.resize(1067, 390);
        view.show();
    }
    void onMost(QVnpMostMsg msg, int rx)
    {
        most.append({timeText(), rx ? QStringLiteral("RX") : QStringLiteral("TX"), logHexText(msg.address),
                     logHexText(msg.fblockId), logHexText(msg.instId), logHexText(msg.fktId),
                     logHexText(msg.opType), logHexBytes(msg.data, msg.length),
                     MostInterface::messageText(msg)});
        view.scrollToBottom();
    }
    void onCan(QVnpCanFrame frame, int rx)
    {
        can.append({timeText(), rx ? QStringLiteral("RX") : QStringLiteral("TX"),
                    logHexText(frame.identifier), logHexBytes(frame.data, frame.length), QString()});
    }

    EagerLogModel most;
    EagerLogModel can;
    QSortFilterProxyModel proxy;
    QTableView view;
};

struct StreamResult
{
    double guiShare = 0;
    double lateP99 = 0;
    double lateMax = 0;
    double drainMs = 0;
    double peakRssMB = 0;
    double bytesPerRow = 0;
    double rssAtCapMB = 0;
    double rssAtEndMB = 0;
};

// Streams for the given seconds and waits (up to as long again) until every
// record is a row. rows() counts the rows inserted so far over both buses,
// held() the rows the logs hold now.
template <typename Rows, typename Held>
StreamResult stream(ConnectHarness &harness, Rows rows, Held held, int seconds, int rate)
{
    QApplication &app = application();
    StreamResult result;
    std::vector<double> lateness;
    QElapsedTimer tick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (tick.isValid())
            lateness.push_back(std::max(0.0, double(tick.nsecsElapsed()) / 1e6 - 10.0));
        tick.start();
    });
    for (int i = 0; i < 20; ++i)
        app.processEvents();
    const long rssBefore = residentBytes();
    probe.start();

    std::atomic<bool> done{false};
    std::atomic<int64_t> lastEmission{0};
    const int64_t total = int64_t(seconds) * rate;
    std::thread feeder([&] {
        const auto start = Clock::now();
        for (int64_t n = 0; n < total;) {
            const auto due = start + std::chrono::microseconds(n * 1000000 / rate);
            std::this_thread::sleep_until(due);
            // Whatever is due by now, each bus in turn.
            const int64_t upTo = std::min<int64_t>(
                total, (std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() *
                        rate) / 1000000 +
                           1);
            for (; n < upTo; ++n) {
                harness.mostDevice()->onLog(std::make_shared<MostMsgStruct>(mostRecord(uint32_t(n))), 1);
                harness.canDevice()->onLog(std::make_shared<CanFrameStruct>(canRecord(uint32_t(n))), 1);
            }
        }
        lastEmission = Clock::now().time_since_epoch().count();
        done = true;
    });

    const double cpuStart = threadCpuSeconds();
    const auto wallStart = Clock::now();
    long rssAtCap = 0;
    int64_t heldAtCap = 0;
    const int64_t expected = 2 * total;
    const int64_t capRows = 2 * int64_t(AbstractLogTableModel::DefaultRowLimit);
    double cpuFeed = 0;
    double wallFeed = 0;
    Clock::time_point drainBound{};
    Clock::time_point drained{};
    // The loop runs as the application's would; a 1 ms check watches it.
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, [&] {
        // Both logs full: from here on the oldest rows leave.
        if (!rssAtCap && rows() > capRows) {
            rssAtCap = residentBytes();
            heldAtCap = held();
        }
        if (!done)
            return;
        if (wallFeed == 0) {
            cpuFeed = threadCpuSeconds() - cpuStart;
            wallFeed = std::chrono::duration<double>(Clock::now() - wallStart).count();
            drainBound = Clock::now() + std::chrono::seconds(seconds);
        }
        if (rows() >= expected || Clock::now() > drainBound) {
            drained = Clock::now();
            loop.quit();
        }
    });
    check.start(1);
    loop.exec();
    feeder.join();
    probe.stop();

    result.guiShare = 100.0 * cpuFeed / wallFeed;
    std::sort(lateness.begin(), lateness.end());
    if (!lateness.empty()) {
        result.lateP99 = lateness[size_t(double(lateness.size() - 1) * 0.99)];
        result.lateMax = lateness.back();
    }
    result.drainMs = rows() >= expected
                         ? std::chrono::duration<double, std::milli>(drained.time_since_epoch() -
                                                                     Clock::duration(lastEmission.load()))
                               .count()
                         : -1;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    result.peakRssMB = double(usage.ru_maxrss) / 1024.0;
    const long rssEnd = residentBytes();
    result.rssAtEndMB = double(rssEnd) / 1048576.0;
    result.rssAtCapMB = double(rssAtCap) / 1048576.0;
    const long measured = rssAtCap ? rssAtCap : rssEnd;
    const int64_t heldRows = rssAtCap ? heldAtCap : held();
    result.bytesPerRow = double(measured - rssBefore) / double(std::max<int64_t>(heldRows, 1));
    return result;
}

void report(benchmark::State &state, const StreamResult &r)
{
    state.counters["gui_cpu_pct"] = r.guiShare;
    state.counters["late_p99_ms"] = r.lateP99;
    state.counters["late_max_ms"] = r.lateMax;
    state.counters["last_row_ms"] = r.drainMs;
    state.counters["peak_rss_MB"] = r.peakRssMB;
    state.counters["rss_cap_MB"] = r.rssAtCapMB;
    state.counters["rss_end_MB"] = r.rssAtEndMB;
    state.counters["bytes_per_row"] = r.bytesPerRow;
    state.SetLabel(loadAverage());
}

struct Session
{
    Session()
    {
        application();
        vndsp::model::DspModel::instance();
        harness = std::make_unique<ConnectHarness>();
    }
    ~Session()
    {
        harness.reset();
        delete Masternode::instance();
        delete vndsp::model::DspModel::instance();
    }
    std::unique_ptr<ConnectHarness> harness;
};

} // namespace

static void BM_LogStreamBatched(benchmark::State &state)
{
    const int seconds = envInt("TONVALE_BENCH_LOG_SECONDS", 60);
    const int rate = envInt("TONVALE_BENCH_LOG_RATE", 5000);
    for (auto _ : state) {
        Session session;
        LogWidget widget;
        widget.resize(1067, 390);
        widget.show();
        widget.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(LogWidget::MostTab);
        widget.findChild<QLineEdit *>(QStringLiteral("mostSearchText"))->setText(QStringLiteral("SetGet"));
        int64_t inserted = 0;
        for (int tab : {LogWidget::MostTab, LogWidget::CanTab})
            QObject::connect(widget.logModel(tab), &QAbstractItemModel::rowsInserted,
                             [&](const QModelIndex &, int first, int last) { inserted += last - first + 1; });
        const auto held = [&] {
            return int64_t(widget.logModel(LogWidget::MostTab)->rowCount() +
                           widget.logModel(LogWidget::CanTab)->rowCount());
        };
        report(state, stream(
                          *session.harness, [&] { return inserted; }, held, seconds, rate));
    }
}
BENCHMARK(BM_LogStreamBatched)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_LogStreamPerRecordInsert(benchmark::State &state)
{
    const int seconds = envInt("TONVALE_BENCH_LOG_SECONDS", 60);
    const int rate = envInt("TONVALE_BENCH_LOG_RATE", 5000);
    for (auto _ : state) {
        Session session;
        vndsp::connect::registerBusTypes();
        EagerLog log;
        log.proxy.setFilterRegularExpression(QRegularExpression(QStringLiteral("SetGet")));
        QObject::connect(session.harness->mostDevice(), &vndsp::connect::QVnpMostDevice::onQVnpMostLog, &log,
                         &EagerLog::onMost, Qt::QueuedConnection);
        QObject::connect(session.harness->canDevice(), &vndsp::connect::QVnpCanDevice::onQVnpCanLog, &log,
                         &EagerLog::onCan, Qt::QueuedConnection);
        const auto rows = [&] { return int64_t(log.most.rowCount() + log.can.rowCount()); };
        report(state, stream(*session.harness, rows, rows, seconds, rate));
    }
}
BENCHMARK(BM_LogStreamPerRecordInsert)->Iterations(1)->Unit(benchmark::kSecond);

namespace {

// The source rows whose cell texts contain text, ignoring case.
std::vector<int> plainMatch(const AbstractLogTableModel &model, const QString &text)
{
    std::vector<int> rows;
    const int columns = model.columnCount();
    for (int row = 0; row < model.rowCount(); ++row) {
        for (int column = 0; column < columns; ++column) {
            if (model.cellText(row, column).contains(text, Qt::CaseInsensitive)) {
                rows.push_back(row);
                break;
            }
        }
    }
    return rows;
}

std::vector<int> shownRows(const QAbstractProxyModel &proxy)
{
    std::vector<int> rows;
    rows.reserve(size_t(proxy.rowCount()));
    for (int row = 0; row < proxy.rowCount(); ++row)
        rows.push_back(proxy.mapToSource(proxy.index(row, 0)).row());
    return rows;
}

} // namespace

static void BM_LogSearchScattered(benchmark::State &state)
{
    const int rows = envInt("TONVALE_BENCH_SEARCH_ROWS", AbstractLogTableModel::DefaultRowLimit);
    for (auto _ : state) {
        Session session;
        LogWidget widget;
        widget.resize(1067, 390);
        widget.show();
        widget.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(LogWidget::CanTab);
        AbstractLogTableModel *model = widget.logModel(LogWidget::CanTab);
        auto *proxy = qobject_cast<LogFilterProxy *>(widget.logView(LogWidget::CanTab)->model());
        auto *field = widget.findChild<QLineEdit *>(QStringLiteral("txtCanSearch"));
        // As the page takes them: batches of a flush, the view following.
        constexpr int Batch = 2000;
        constexpr int Noon = 12 * 3600 * 1000;
        for (int first = 0; first < rows; first += Batch) {
            std::vector<AbstractLog *> batch;
            for (int n = first; n < std::min(rows, first + Batch); ++n) {
                CanFrameStruct frame{};
                frame.identifier = n % 2 ? 0x7E8 : 0x123;
                frame.length = 8;
                // No 7 or E among the data bytes: the identifiers decide.
                for (int i = 0; i < 8; ++i)
                    frame.data[i] = uint8_t(0x11 * (i < 6 ? i + 1 : i + 2));
                batch.push_back(new CanLog(frame, 1, Noon + n * 3));
            }
            model->appendLogs(std::move(batch));
            widget.logView(LogWidget::CanTab)->scrollToBottom();
            QCoreApplication::processEvents();
        }
        if (!proxy || model->rowCount() != rows) {
            state.SkipWithError("the log did not take the rows");
            return;
        }
        // The bare anchor: the same rows' texts, built beforehand, and a plain
        // loop over them with a case-insensitive matcher.
        std::vector<QString> texts;
        texts.reserve(size_t(rows) * size_t(model->columnCount()));
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < model->columnCount(); ++column)
                texts.push_back(model->cellText(row, column));
        const auto bareScan = [&](const QString &key) {
            const QStringMatcher matcher(key, Qt::CaseInsensitive);
            const int columns = model->columnCount();
            QElapsedTimer clock;
            clock.start();
            int matched = 0;
            for (size_t row = 0; row < size_t(rows); ++row) {
                for (size_t column = 0; column < size_t(columns); ++column) {
                    if (matcher.indexIn(texts[row * size_t(columns) + column]) >= 0) {
                        ++matched;
                        break;
                    }
                }
            }
            benchmark::DoNotOptimize(matched);
            return double(clock.nsecsElapsed()) / 1e6;
        };
        // One key typed: the window's worst stall and the time until the rows
        // shown follow it.
        const auto typeKey = [&](int key) {
            QEventLoop loop;
            QElapsedTimer sinceTick;
            QElapsedTimer sinceKey;
            double stall = 0;
            double applied = -1;
            QTimer tick;
            tick.setTimerType(Qt::PreciseTimer);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                stall = std::max(stall, double(sinceTick.nsecsElapsed()) / 1e6);
                sinceTick.start();
                if (applied < 0 && !proxy->isSearching())
                    applied = double(sinceKey.nsecsElapsed()) / 1e6;
                // The view lays out and paints after the switch: watched a while longer.
                if (applied >= 0 && double(sinceKey.nsecsElapsed()) / 1e6 > applied + 300)
                    loop.quit();
            });
            QTimer::singleShot(0, [&] {
                sinceKey.start();
                sinceTick.start();
                tick.start(1);
                QTest::keyClick(field, Qt::Key(key));
            });
            loop.exec();
            tick.stop();
            return std::pair{stall, applied};
        };
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        constexpr int Passes = 3;
        const std::array<std::pair<const char *, int>, 4> keys = {
            {{"7", Qt::Key_7}, {"7e", Qt::Key_E}, {"7e8", Qt::Key_8}, {"back", Qt::Key_Backspace}}};
        std::map<std::string, std::vector<double>> stalls, shown, bare;
        for (int pass = 0; pass < Passes; ++pass) {
            field->clear();
            QCoreApplication::processEvents();
            while (proxy->isSearching())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            for (const auto &[name, key] : keys) {
                const auto [stall, applied] = typeKey(key);
                const std::vector<int> expected = plainMatch(*model, field->text());
                if (shownRows(*proxy) != expected) {
                    state.SkipWithError(
                        ("the rows shown for '" + field->text().toStdString() + "' differ from a plain match")
                            .c_str());
                    return;
                }
                stalls[name].push_back(stall);
                shown[name].push_back(applied);
                bare[name].push_back(bareScan(field->text()));
                state.counters[std::string("rows_") + name] = double(expected.size());
            }
        }
        double worstStall = 0;
        double worstRatio = 0;
        for (const auto &[name, key] : keys) {
            const double ours = median(shown[name]);
            const double anchor = median(bare[name]);
            state.counters[std::string("stall_") + name + "_ms"] = median(stalls[name]);
            state.counters[std::string("shown_") + name + "_ms"] = ours;
            state.counters[std::string("bare_") + name + "_ms"] = anchor;
            state.counters[std::string("ratio_") + name] = ours / anchor;
            worstStall = std::max(worstStall, *std::max_element(stalls[name].begin(), stalls[name].end()));
            worstRatio = std::max(worstRatio, ours / anchor);
        }
        state.counters["worst_stall_ms"] = worstStall;
        state.counters["worst_ratio"] = worstRatio;
        state.SetLabel(loadAverage());
    }
}
BENCHMARK(BM_LogSearchScattered)->Iterations(1)->Unit(benchmark::kSecond);

namespace {

using vndsp::connect::AbstractConnect;
using vndsp::connect::AbstractVnpConnect;
using vndsp::connect::FtdiConnect;
using vndsp::connect::LogBatch;
using vndsp::connect::LogSubscription;
using namespace std::chrono_literals;

vn::test::SimDeviceDriverLibrary &driverLibrary()
{
    static vn::test::SimDeviceDriverLibrary instance(vn::test::kSimDeviceDriverPath);
    return instance;
}

// The application with the simulated device behind the driver table; false
// (and the benchmark skipped) when the driver did not load.
bool simulatedDeviceReady(benchmark::State &state)
{
    application();
    setenv(vn::platform::ftdiDriverLibraryVariable, vn::test::kSimDeviceDriverPath, 1);
    // The connection traces every frame; the benchmarks measure the window.
    vn::platform::setDebugOutputSink([](std::string_view) {});
    if (driverLibrary().isLoaded() && driverLibrary().bus() != nullptr)
        return true;
    state.SkipWithError("the simulated driver did not load");
    return false;
}

// A new connection of the program's kind over the simulated device, reset and
// made a twelve-output product.
FtdiConnect *freshConnection(vn::test::SimulatedDevice *&sim)
{
    driverLibrary().bus()->reset();
    sim = driverLibrary().device();
    vn::test::prepareTwelveOutputs(sim, 0x2019, "TVBENCH1", "Tonvale DSP",
                                   vndsp::model::DspModel::FrontLeftWoofer);
    vndsp::model::DspModel::instance();
    auto *connection = new FtdiConnect;
    connection->initialize();
    return connection;
}

// Takes the keys and clicks posted to it and notes how long each waited.
class InputProbe : public QWidget
{
public:
    // From any thread: the event is made and delivered on the probe's own
    // (the window's) thread, as the platform delivers input, once the
    // window thread comes to the queued call; its wait counts from now.
    static void post(InputProbe *to, bool click)
    {
        const auto stamp = quint64(Clock::now().time_since_epoch().count());
        QMetaObject::invokeMethod(
            to,
            [to, click, stamp] {
                if (click) {
                    QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                                      Qt::LeftButton, Qt::NoModifier);
                    event.setTimestamp(stamp);
                    QCoreApplication::sendEvent(to, &event);
                } else {
                    QKeyEvent event(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
                    event.setTimestamp(stamp);
                    QCoreApplication::sendEvent(to, &event);
                }
            },
            Qt::QueuedConnection);
    }

    std::vector<double> waits;

protected:
    void keyPressEvent(QKeyEvent *event) override { note(event); }
    void mousePressEvent(QMouseEvent *event) override { note(event); }

private:
    void note(QInputEvent *event)
    {
        const auto posted = Clock::time_point(Clock::duration(qint64(event->timestamp())));
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
    }
};

// Counts the queued calls that bring batches to the logging page.
class BatchCalls : public QObject
{
public:
    int64_t count = 0;

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        using namespace vndsp::connect;
        if (event->type() == QEvent::MetaCall && (dynamic_cast<LogSubscription<MostLogEntry> *>(receiver) ||
                                                  dynamic_cast<LogSubscription<CanLogEntry> *>(receiver)))
            ++count;
        return false;
    }
};

// Counts every queued call the window's thread runs, and those that bring
// batches to each bus's script driver and log.
struct CallCounts
{
    int64_t all = 0;
    int64_t canDriver = 0;
    int64_t mostDriver = 0;
    int64_t canLog = 0;
    int64_t mostLog = 0;
};

class QueuedCalls : public QObject, public CallCounts
{
public:
    std::map<std::string, int64_t> byClass;

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        using namespace vndsp::connect;
        if (event->type() != QEvent::MetaCall)
            return false;
        ++all;
        ++byClass[receiver->metaObject()->className()];
        if (dynamic_cast<LogSubscription<CanTrafficEntry> *>(receiver))
            ++canDriver;
        else if (dynamic_cast<LogSubscription<MostTrafficEntry> *>(receiver))
            ++mostDriver;
        else if (dynamic_cast<LogSubscription<CanLogEntry> *>(receiver))
            ++canLog;
        else if (dynamic_cast<LogSubscription<MostLogEntry> *>(receiver))
            ++mostLog;
        return false;
    }
};

// The frames the script's CAN callback counted and those its module dropped,
// read between two callbacks.
std::pair<int64_t, int64_t> scriptFrames(vnlua::State &lua)
{
    std::lock_guard guard(lua);
    lua_State *L = lua.luaState();
    lua_getglobal(L, "frames");
    const auto frames = int64_t(lua_tointeger(L, -1));
    lua_getglobal(L, "can");
    lua_getfield(L, -1, "dropped");
    const auto dropped = int64_t(lua_tointeger(L, -1));
    lua_pop(L, 3);
    return {frames, dropped};
}

// Nanoseconds per reading of the local time of day and of the monotonic clock.
std::pair<double, double> clockReadingCosts()
{
    constexpr int reads = 20000;
    int sink = 0;
    auto start = Clock::now();
    for (int i = 0; i < reads; ++i)
        sink += QTime::currentTime().msec();
    const double timeOfDay = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reads;
    start = Clock::now();
    for (int i = 0; i < reads; ++i)
        sink += int(Clock::now().time_since_epoch().count() & 1);
    const double monotonic = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reads;
    benchmark::DoNotOptimize(sink);
    return {timeOfDay, monotonic};
}

// Sends MOST messages and CAN frames through the simulated device at a fixed
// rate per bus for the given seconds, from a thread of its own: sent grows by
// step with each pair, and feeding turns false at the end.
std::thread streamBothBuses(vn::test::SimulatedDevice *sim, int seconds, int rate, std::atomic<int64_t> &sent,
                            std::atomic<bool> &feeding, int step)
{
    return std::thread([=, &sent, &feeding] {
        const auto start = Clock::now();
        const int64_t total = int64_t(seconds) * rate;
        for (int64_t n = 0; n < total;) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(n * 1000000 / rate));
            const int64_t upTo = std::min<int64_t>(
                total, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() *
                               rate / 1000000 +
                           1);
            for (; n < upTo; ++n) {
                const auto v = uint8_t(n);
                sim->sendMostMessage(
                    0, vn::test::SimMostMessage{
                           0x0401, 0x22, 1, uint16_t(0x400 + n % 8), 2, 0, {v, v, v, v, v, v, v, v}});
                sim->sendCanFrame(
                    vn::test::SimCanFrame{0, 0, 0, uint32_t(0x300 + n % 0x100), {v, v, v, v, v, v, v, v}});
                sent += step;
            }
        }
        feeding = false;
    });
}

// Runs the event loop, as the application does, until pred holds (looked at
// every 5 ms) or the bound has passed.
template <typename Pred> bool runUntil(Pred pred, std::chrono::seconds bound)
{
    const auto end = Clock::now() + bound;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (pred() || Clock::now() > end)
            loop.quit();
    });
    check.start(5);
    if (!pred())
        loop.exec();
    return pred();
}

} // namespace

static void BM_LogThroughTheDevice(benchmark::State &state)
{
    const int seconds = envInt("TONVALE_BENCH_LOG_SECONDS", 30);
    const auto rate = int(state.range(0));
    if (!simulatedDeviceReady(state))
        return;
    const auto [timeOfDayNs, monotonicNs] = clockReadingCosts();
    for (auto _ : state) {
        vn::test::SimulatedDevice *sim = nullptr;
        auto *connection = freshConnection(sim);
        std::atomic<int> losses{0};
        std::atomic<bool> wasConnected{false};
        QObject::connect(
            connection, &AbstractConnect::connected, connection,
            [&](bool connected) {
                if (!connected && wasConnected.exchange(false))
                    ++losses;
                if (connected)
                    wasConnected = true;
            },
            Qt::DirectConnection);
        {
            LogWidget widget;
            widget.resize(1067, 390);
            widget.show();
            widget.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(LogWidget::CanTab);
            InputProbe probe;
            probe.resize(50, 50);
            probe.show();
            // What the page took: every record its two logs hold or dropped
            // for their row limit, the marks of lost links among them. The
            // page is the only subscriber, as in the application.
            const auto pageRecords = [&widget] {
                int64_t records = 0;
                for (int tab : {LogWidget::MostTab, LogWidget::CanTab}) {
                    const AbstractLogTableModel *log = widget.logModel(tab);
                    records += int64_t(log->rowCount()) + int64_t(log->droppedRows());
                }
                return records;
            };
            // Each link lost puts one mark on each of the two logs.
            const auto arrived = [&] { return pageRecords() - 2 * int64_t(losses.load()); };
            BatchCalls batchCalls;
            application().installEventFilter(&batchCalls);

            connection->start();
            if (!runUntil([&] { return connection->state() == AbstractVnpConnect::Connected; },
                          std::chrono::seconds(60))) {
                state.SkipWithError("the device did not connect");
                application().removeEventFilter(&batchCalls);
                break;
            }
            const int lossesBefore = losses;
            const int64_t callsBefore = batchCalls.count;

            std::vector<double> lateness;
            QElapsedTimer tick;
            QTimer stallProbe;
            stallProbe.setTimerType(Qt::PreciseTimer);
            QObject::connect(&stallProbe, &QTimer::timeout, [&] {
                if (tick.isValid())
                    lateness.push_back(std::max(0.0, double(tick.nsecsElapsed()) / 1e6 - 10.0));
                tick.start();
            });
            stallProbe.start(10);

            std::atomic<bool> feeding{true};
            std::atomic<int64_t> sent{0};
            std::thread feeder = streamBothBuses(sim, seconds, rate, sent, feeding, 2);
            std::thread prober([&] {
                for (int i = 0; feeding; ++i) {
                    InputProbe::post(&probe, i % 2 == 1);
                    std::this_thread::sleep_for(20ms);
                }
            });

            const double cpuStart = threadCpuSeconds();
            const auto wallStart = Clock::now();
            runUntil([&] { return !feeding.load(); }, std::chrono::seconds(seconds * 3));
            const double cpu = threadCpuSeconds() - cpuStart;
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            feeder.join();
            prober.join();
            // The last frames on their way, within as long again.
            runUntil([&] { return arrived() >= sent; }, std::chrono::seconds(seconds));
            stallProbe.stop();
            application().removeEventFilter(&batchCalls);

            const int64_t calls = batchCalls.count - callsBefore;
            std::sort(probe.waits.begin(), probe.waits.end());
            std::sort(lateness.begin(), lateness.end());
            state.counters["links_lost"] = losses - lossesBefore;
            state.counters["frames_sent"] = double(sent);
            state.counters["frames_missing"] = double(sent - arrived());
            state.counters["input_max_ms"] = probe.waits.empty() ? -1 : probe.waits.back();
            state.counters["input_p99_ms"] =
                probe.waits.empty() ? -1 : probe.waits[size_t(double(probe.waits.size() - 1) * 0.99)];
            state.counters["inputs"] = double(probe.waits.size());
            state.counters["stall_max_ms"] = lateness.empty() ? -1 : lateness.back();
            state.counters["gui_cpu_pct"] = 100.0 * cpu / wall;
            state.counters["page_calls_per_s_bus"] = double(calls) / 2.0 / wall;
            // Estimates, not measured: the calls counted times the cost of
            // one time of day and one monotonic reading (per batch of the
            // page), and as if every record read the time of day.
            state.counters["clock_pct_gui_est"] =
                100.0 * double(calls) * (timeOfDayNs + monotonicNs) / 1e9 / cpu;
            const double perRecord = double(arrived()) * timeOfDayNs / 1e9;
            state.counters["clock_pct_per_record_est"] = 100.0 * perRecord / (cpu + perRecord);
            state.counters["time_of_day_ns"] = timeOfDayNs;
            state.SetLabel(loadAverage());
        }
        delete connection;
        delete Masternode::instance();
        delete vndsp::model::DspModel::instance();
    }
}
BENCHMARK(BM_LogThroughTheDevice)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_ScriptListensThroughTheDevice(benchmark::State &state)
{
    const int seconds = envInt("TONVALE_BENCH_LOG_SECONDS", 60);
    constexpr auto hold = 8s;
    const auto rate = int(state.range(0));
    const bool withLog = state.range(1) != 0;
    if (!simulatedDeviceReady(state))
        return;
    const std::filesystem::path script = std::filesystem::temp_directory_path() /
                                         ("tv-bench-can-listener-" + std::to_string(getpid()) + ".lua");
    std::ofstream(script) << "can = require 'can'\n"
                             "frames = 0\n"
                             "can.register('msg', function(m) if #m == 8 then frames = frames + 1 end end)\n";
    for (auto _ : state) {
        vn::test::SimulatedDevice *sim = nullptr;
        auto *connection = freshConnection(sim);
        {
            // The script pane made as the program makes it, over the
            // program's connection: its bus modules' drivers subscribe now.
            ScriptWidget pane;
            pane.resize(800, 600);
            pane.show();
            std::optional<LogWidget> page;
            if (withLog) {
                page.emplace();
                page->resize(1067, 390);
                page->show();
                page->findChild<QTabWidget *>(QStringLiteral("tabWidget"))
                    ->setCurrentIndex(LogWidget::CanTab);
            }
            bool finished = false;
            QObject::connect(&pane, &ScriptWidget::scriptFinished, [&finished] { finished = true; });
            pane.run(QString::fromStdString(script.string()), {});
            QueuedCalls calls;
            application().installEventFilter(&calls);
            connection->start();
            if (!runUntil([&] { return finished && connection->state() == AbstractVnpConnect::Connected; },
                          std::chrono::seconds(60))) {
                state.SkipWithError("the device did not connect or the script did not run");
                application().removeEventFilter(&calls);
                break;
            }
            const CallCounts before = calls;
            vnlua::State &lua = *pane.console()->state();

            std::atomic<bool> feeding{true};
            std::atomic<int64_t> sent{0};
            std::thread feeder = streamBothBuses(sim, seconds, rate, sent, feeding, 1);

            // Mid-stream the window's thread is held: memory is sampled from
            // another thread meanwhile.
            std::atomic<long> peak{0};
            std::atomic<bool> holding{false};
            long residentBefore = 0;
            int64_t sentBefore = 0, seenBefore = 0, sentAfter = 0, seenAfter = 0;
            std::thread sampler([&] {
                while (feeding) {
                    if (holding)
                        peak = std::max(peak.load(), residentBytes());
                    std::this_thread::sleep_for(10ms);
                }
            });
            QTimer::singleShot(std::chrono::milliseconds(seconds * 1000 / 2), [&] {
                residentBefore = residentBytes();
                peak = residentBefore;
                sentBefore = sent;
                seenBefore = scriptFrames(lua).first;
                holding = true;
                std::this_thread::sleep_for(hold);
                // What waited goes through too before the hold counts as over.
                QTimer::singleShot(2s, [&] {
                    holding = false;
                    sentAfter = sent;
                    seenAfter = scriptFrames(lua).first;
                });
            });
            const auto wallStart = Clock::now();
            runUntil([&] { return !feeding.load(); }, std::chrono::seconds(seconds * 3));
            const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
            feeder.join();
            sampler.join();
            application().removeEventFilter(&calls);
            // The calls of the hold's 8 s come at its end, at most one per
            // bus and subscriber: the rates count the time the thread ran.
            const double ran = wall - std::chrono::duration<double>(hold).count();
            state.counters["calls_per_s_can_driver"] = double(calls.canDriver - before.canDriver) / ran;
            state.counters["calls_per_s_most_driver"] = double(calls.mostDriver - before.mostDriver) / ran;
            state.counters["calls_per_s_can_log"] = double(calls.canLog - before.canLog) / ran;
            state.counters["calls_per_s_most_log"] = double(calls.mostLog - before.mostLog) / ran;
            state.counters["calls_per_s_all"] = double(calls.all - before.all) / ran;
            state.counters["hold_rss_growth_mb"] = double(peak - residentBefore) / (1024.0 * 1024.0);
            state.counters["hold_frames_sent_per_bus"] = double(sentAfter - sentBefore);
            state.counters["hold_can_frames_script_missed"] =
                double((sentAfter - sentBefore) - (seenAfter - seenBefore));
            state.counters["frames_sent_per_bus"] = double(sent);
            const auto [seen, dropped] = scriptFrames(lua);
            state.counters["can_frames_script_saw"] = double(seen);
            state.counters["can_module_dropped"] = double(dropped);
            for (const auto &[name, count] : calls.byClass)
                if (double(count) / ran > 10)
                    std::fprintf(stderr, "queued calls/s to %s: %.1f\n", name.c_str(), double(count) / ran);
            state.SetLabel(loadAverage());
        }
        delete connection;
        delete Masternode::instance();
        delete vndsp::model::DspModel::instance();
    }
    std::filesystem::remove(script);
}
BENCHMARK(BM_ScriptListensThroughTheDevice)
    ->ArgNames({"rate", "log"})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

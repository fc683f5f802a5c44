// ZMODEM throughput over pipes with lrzsz as the peer, 4 MiB of random
// bytes: our sender to rz, sz to our receiver, and sz to rz as the yardstick
// in the same run. Bytes per second are the file's bytes over wall time.
// Then a firmware flash through the protocol client and the simulated device
// on a link held to 230400 baud both ways, started once the connection has
// finished its entry sequence: its efficiency is the image's bytes per
// second over the link's 23,040 bytes per second.
// Last, 1 MiB through a line that flips, drops and inserts bytes at one
// fault in 100,000, 10,000 and 3,333 bytes, each direction: our sender to
// rz, sz to our receiver and sz to rz through the same faulty line, each
// repetition with its own seed; read the medians, and the mean of "failed"
// for the share of transfers the line defeated. Our sender to rz also runs
// the seeds 7999-8008 and 20000-20059 at one fault in 3,333 bytes, one line
// per seed, and both our sides five seeds at one fault in 1,000 bytes, our
// sender to rz also the seeds 5000-5029 there. A
// transfer reported done whose file differs is counted as "wrong": for our
// sides it is a fault of the program, and the run then ends with a failure
// status once every benchmark has run.

// The pipe pump is shared with the peer tests.
#include "../tests/protocol/zmodem_harness.h"

#include "protocol/vnp_client.h"
#include "simulated_device.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace {

using namespace zmtest;

constexpr size_t FILE_SIZE = 4 * 1024 * 1024;

const Bytes &payload()
{
    static const Bytes bytes = randomBytes(FILE_SIZE, 2024);
    return bytes;
}

// What a transfer came to: the file whole where it was reported done,
// reported failed, or reported done with a file that differs.
enum class Outcome {
    Whole,
    Failed,
    Wrong,
};

// Wrong successes of our own sides over the whole run.
int ourWrongSuccesses = 0;

// A faulty line can damage what arrives: through one, the file of a transfer
// reported done is read back and compared (a clean pipe cannot, and the
// reading would only add to the time measured).
Outcome outcomeOf(bool reportedDone, const TempDir &target, const Bytes &content,
                  const vn::test::FaultRelay *relay)
{
    if (!reportedDone) {
        return Outcome::Failed;
    }
    Bytes received;
    return !relay || (readFile(target.file("payload"), &received) && received == content) ? Outcome::Whole
                                                                                          : Outcome::Wrong;
}

// Our sender to rz, through the relay when one is given. Done is ZFIN sent,
// where the send child reports success.
Outcome ourSenderToRz(const std::string &path, const Bytes &content, vn::test::FaultRelay *relay)
{
    TempDir target;
    Local local;
    local.keepLog = false;
    local.pump.relay = relay;
    zmodem_start_send(local.engine, path.c_str(), "payload");
    Peer peer({"rz", "-q"}, target.path());
    local.pump.run(
        peer, local.side(), [&] { return local.ended(); }, 600000);
    peer.finish();
    const Outcome outcome = outcomeOf(local.has(ZMODEM_EVT_TX_FINISHED), target, content, relay);
    ourWrongSuccesses += outcome == Outcome::Wrong;
    return outcome;
}

// sz in the source folder to our receiver, likewise.
Outcome szToOurReceiver(const TempDir &source, const Bytes &content, vn::test::FaultRelay *relay)
{
    TempDir target;
    Local local;
    local.keepLog = false;
    local.pump.relay = relay;
    Peer peer({"sz", "-q", "payload"}, source.path());
    const Side side = startOnZrqinit(
        local.side(), [&] { zmodem_start_receive(local.engine, target.path().c_str(), "", false); });
    local.pump.run(
        peer, side, [&] { return local.has(ZMODEM_EVT_RX_FINISHED) || local.ended(); }, 600000);
    peer.finish();
    const Outcome outcome = outcomeOf(local.has(ZMODEM_EVT_RX_FINISHED), target, content, relay);
    ourWrongSuccesses += outcome == Outcome::Wrong;
    return outcome;
}

// One clean transfer an iteration; one that does not complete ends the run.
template <typename Transfer> void wholeTransfers(benchmark::State &state, Transfer transfer)
{
    for (auto _ : state) {
        if (transfer() != Outcome::Whole) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void BM_OurSenderToRz(benchmark::State &state)
{
    TempDir source;
    const std::string path = source.file("payload");
    writeFile(path, payload());
    wholeTransfers(state, [&] { return ourSenderToRz(path, payload(), nullptr); });
}

void BM_SzToOurReceiver(benchmark::State &state)
{
    TempDir source;
    writeFile(source.file("payload"), payload());
    wholeTransfers(state, [&] { return szToOurReceiver(source, payload(), nullptr); });
}

void BM_SzToRz(benchmark::State &state)
{
    TempDir source;
    writeFile(source.file("payload"), payload());
    for (auto _ : state) {
        TempDir target;
        int szToRz[2];
        int rzToSz[2];
        if (pipe2(szToRz, O_CLOEXEC) != 0 || pipe2(rzToSz, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipes");
            break;
        }
        const pid_t sz = spawnIn({"sz", "-q", "payload"}, source.path(), rzToSz[0], szToRz[1]);
        const pid_t rz = spawnIn({"rz", "-q"}, target.path(), szToRz[0], rzToSz[1]);
        for (int fd : {szToRz[0], szToRz[1], rzToSz[0], rzToSz[1]}) {
            close(fd);
        }
        const int szStatus = sz > 0 ? waitChild(sz) : -1;
        const int rzStatus = rz > 0 ? waitChild(rz) : -1;
        if (szStatus != 0 || rzStatus != 0) {
            state.SkipWithError("sz or rz failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

constexpr uint32_t LINK_BYTES_PER_SECOND = 23040;
constexpr size_t FLASH_IMAGE_SIZE = 256 * 1024;

void BM_FlashThroughSimulatedDevice(benchmark::State &state)
{
    TempDir source;
    const std::string path = source.file("image.qmf");
    writeFile(path, Bytes(payload().begin(), payload().begin() + FLASH_IMAGE_SIZE));
    auto device = std::make_shared<vn::test::SimulatedDevice>();
    device->open();
    vn::Vnp client;
    client.setIODevice(device);
    std::future<int> connected = client.connect();
    if (connected.wait_for(std::chrono::seconds(15)) != std::future_status::ready || connected.get() != 1) {
        state.SkipWithError("no MDI link");
        return;
    }
    // The link moves to the fast rate during the entry sequence that follows
    // the connect.
    const auto entered = std::chrono::steady_clock::now();
    while (device->deviceBaudRate() != 230400 &&
           std::chrono::steady_clock::now() - entered < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (device->deviceBaudRate() != 230400) {
        state.SkipWithError("the link did not reach 230400 baud within 5 s");
        return;
    }
    // The rest of the entry sequence runs before any job: a job handed over
    // meanwhile waits for its end. One such job done first, the flash that
    // is timed starts on a ready connection.
    std::future<int> ready = client.dspParamWrite(VNP_DSP_PARAM_FEATURES, 0);
    if (ready.wait_for(std::chrono::seconds(15)) != std::future_status::ready || ready.get() != 1) {
        state.SkipWithError("the connection did not finish its entry sequence");
        return;
    }
    device->setByteRateLimit(LINK_BYTES_PER_SECOND);
    device->setHostByteRateLimit(LINK_BYTES_PER_SECOND);
    const auto hostBytes = [&device] {
        uint64_t bytes = 0;
        for (const auto &chunk : device->wireLog())
            bytes += chunk.bytes.size();
        return bytes;
    };
    const size_t chunksBefore = device->wireLog().size();
    const uint64_t sentBefore = hostBytes();
    for (auto _ : state) {
        std::future<int> flashed = client.flashFile(path);
        if (flashed.wait_for(std::chrono::seconds(120)) != std::future_status::ready || flashed.get() != 1) {
            state.SkipWithError("flash failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FLASH_IMAGE_SIZE));
    state.counters["efficiency"] = benchmark::Counter(double(FLASH_IMAGE_SIZE) / LINK_BYTES_PER_SECOND,
                                                      benchmark::Counter::kIsIterationInvariantRate);
    // How busy the host kept its side of the line: every byte it sent (the
    // image with ZMODEM's framing and escapes, and the commands around it).
    state.counters["host_line_busy"] = benchmark::Counter(
        double(hostBytes() - sentBefore) / LINK_BYTES_PER_SECOND / double(state.iterations()),
        benchmark::Counter::kIsIterationInvariantRate);
    // The host's gaps: the line as the host's writes fill it at its rate;
    // a write that finds it idle ends a gap. The longest, and all of them
    // over the flash, from its first write to its last.
    const auto chunks = device->wireLog();
    using Steady = std::chrono::steady_clock;
    Steady::time_point lineFree{};
    double longestMs = 0;
    double idleMs = 0;
    for (size_t i = chunksBefore; i < chunks.size(); ++i) {
        const auto &chunk = chunks[i];
        if (i > chunksBefore && chunk.at > lineFree) {
            const double gap = std::chrono::duration<double, std::milli>(chunk.at - lineFree).count();
            longestMs = std::max(longestMs, gap);
            idleMs += gap;
        }
        lineFree =
            std::max(lineFree, chunk.at) +
            std::chrono::nanoseconds(uint64_t(chunk.bytes.size()) * 1000000000ull / LINK_BYTES_PER_SECOND);
    }
    state.counters["host_gap_max_ms"] = longestMs;
    state.counters["host_gaps_ms"] = idleMs;
}

constexpr size_t NOISY_FILE_SIZE = 1024 * 1024;
constexpr int NOISY_SEEDS = 7;

const Bytes &noisyPayload()
{
    static const Bytes bytes = randomBytes(NOISY_FILE_SIZE, 2025);
    return bytes;
}

// The arguments of the noisy benchmarks: the bytes per fault, and the first
// seed. Each repetition draws the next seed, so that the median is over
// seeds; every benchmark with the same arguments draws the same seeds.
using SeedKey = std::pair<int64_t, int64_t>;

uint64_t nextSeed(const benchmark::State &state, std::map<SeedKey, uint64_t> &drawn)
{
    return uint64_t(state.range(1)) + drawn[{state.range(0), state.range(1)}]++;
}

double rateOf(const benchmark::State &state)
{
    return 1.0 / double(state.range(0));
}

// One transfer per repetition through a faulty line with its own seed. A
// line can defeat a transfer (lrzsz between its own two ends gives up now
// and then at one fault in 10,000): that is an outcome of the line, counted
// apart as failed, and only whole files count as bytes moved. It is not an
// error of the run, which would also take the statistics of the other seeds
// with it. A transfer reported done with a wrong file is counted apart too.
template <typename Transfer>
void noisyRuns(benchmark::State &state, std::map<SeedKey, uint64_t> &drawn, const Transfer &transfer)
{
    int64_t completed = 0;
    int64_t wrong = 0;
    uint64_t seed = 0;
    for (auto _ : state) {
        seed = nextSeed(state, drawn);
        vn::test::FaultRelay relay(seed, rateOf(state));
        const Outcome outcome = transfer(relay);
        completed += outcome == Outcome::Whole;
        wrong += outcome == Outcome::Wrong;
    }
    state.counters["seed"] = double(seed);
    state.counters["completed"] = double(completed);
    state.counters["failed"] = double(int64_t(state.iterations()) - completed - wrong);
    state.counters["wrong"] = double(wrong);
    state.SetBytesProcessed(completed * int64_t(NOISY_FILE_SIZE));
}

void BM_NoisyOurSenderToRz(benchmark::State &state)
{
    static std::map<SeedKey, uint64_t> drawn;
    TempDir source;
    const std::string path = source.file("payload");
    writeFile(path, noisyPayload());
    noisyRuns(state, drawn,
              [&](vn::test::FaultRelay &relay) { return ourSenderToRz(path, noisyPayload(), &relay); });
}

void BM_NoisySzToOurReceiver(benchmark::State &state)
{
    static std::map<SeedKey, uint64_t> drawn;
    TempDir source;
    writeFile(source.file("payload"), noisyPayload());
    noisyRuns(state, drawn,
              [&](vn::test::FaultRelay &relay) { return szToOurReceiver(source, noisyPayload(), &relay); });
}

void BM_NoisySzToRz(benchmark::State &state)
{
    static std::map<SeedKey, uint64_t> drawn;
    TempDir source;
    writeFile(source.file("payload"), noisyPayload());
    noisyRuns(state, drawn, [&](vn::test::FaultRelay &relay) {
        TempDir target;
        Peer sz({"sz", "-q", "payload"}, source.path());
        Peer rz({"rz", "-q"}, target.path());
        const bool ended = relayPeers(sz, rz, relay, 600000);
        const int szStatus = sz.finish();
        const int rzStatus = rz.finish();
        // lrzsz's own wrong successes are shown, but are no fault of ours.
        return outcomeOf(ended && szStatus == 0 && rzStatus == 0, target, noisyPayload(), &relay);
    });
}

} // namespace

BENCHMARK(BM_OurSenderToRz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SzToOurReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SzToRz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashThroughSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// The arguments: the bytes per fault, the first seed. Each repetition is one
// transfer with a seed of its own.
namespace {

void oneTransferPerRun(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

void threeFaultRates(benchmark::internal::Benchmark *b)
{
    b->Args({100000, 100})->Args({10000, 100})->Args({3333, 100});
}

} // namespace

BENCHMARK(BM_NoisyOurSenderToRz)->Apply(threeFaultRates)->Apply(oneTransferPerRun)->Repetitions(NOISY_SEEDS);
// The seeds on which a wrong success was once seen, and a sweep beside them.
BENCHMARK(BM_NoisyOurSenderToRz)->Args({3333, 7999})->Apply(oneTransferPerRun)->Repetitions(10);
BENCHMARK(BM_NoisyOurSenderToRz)->Args({3333, 20000})->Apply(oneTransferPerRun)->Repetitions(60);
BENCHMARK(BM_NoisySzToOurReceiver)
    ->Apply(threeFaultRates)
    ->Apply(oneTransferPerRun)
    ->Repetitions(NOISY_SEEDS);
// One fault in 1,000 bytes, each way: a transfer of our sender then takes
// up to a minute, so only five seeds run here.
BENCHMARK(BM_NoisyOurSenderToRz)->Args({1000, 300})->Apply(oneTransferPerRun)->Repetitions(5);
// Thirty seeds at one fault in 1,000 bytes, our sender to rz: seed 5021
// once lost every resend after one lost answer.
BENCHMARK(BM_NoisyOurSenderToRz)->Args({1000, 5000})->Apply(oneTransferPerRun)->Repetitions(30);
BENCHMARK(BM_NoisySzToOurReceiver)->Args({1000, 300})->Apply(oneTransferPerRun)->Repetitions(5);
BENCHMARK(BM_NoisySzToRz)->Apply(threeFaultRates)->Apply(oneTransferPerRun)->Repetitions(NOISY_SEEDS);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ourWrongSuccesses > 0) {
        std::fprintf(stderr, "%d transfer(s) reported done delivered a file that differs\n",
                     ourWrongSuccesses);
        return 1;
    }
    return 0;
}

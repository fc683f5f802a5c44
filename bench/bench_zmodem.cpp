// ZMODEM throughput over pipes with lrzsz as the peer, 4 MiB of random
// bytes: our sender to rz, sz to our receiver, and sz to rz as the yardstick
// in the same run. Bytes per second are the file's bytes over wall time.
// Then a firmware flash through the protocol client and the simulated device
// on a link held to 230400 baud both ways: its efficiency is the image's
// bytes per second over the link's 23,040 bytes per second.

// The pipe pump is shared with the peer tests.
#include "../tests/protocol/zmodem_harness.h"

#include "protocol/vnp_client.h"
#include "simulated_device.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>

namespace {

using namespace zmtest;

constexpr size_t FILE_SIZE = 4 * 1024 * 1024;

const Bytes &payload()
{
    static const Bytes bytes = randomBytes(FILE_SIZE, 2024);
    return bytes;
}

void BM_OurSenderToRz(benchmark::State &state)
{
    TempDir source;
    const std::string path = source.file("payload");
    writeFile(path, payload());
    for (auto _ : state) {
        TempDir target;
        Local local;
        local.keepLog = false;
        zmodem_start_send(local.engine, path.c_str(), "payload");
        Peer peer({"rz", "-q"}, target.path());
        local.pump.run(peer, local.side(), [&] { return local.ended(); });
        peer.finish();
        if (!local.has(ZMODEM_EVT_TX_STOPPED)) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
}

void BM_SzToOurReceiver(benchmark::State &state)
{
    TempDir source;
    writeFile(source.file("payload"), payload());
    for (auto _ : state) {
        TempDir target;
        Local local;
        local.keepLog = false;
        Peer peer({"sz", "-q", "payload"}, source.path());
        const Side side = startOnZrqinit(
            local.side(), [&] { zmodem_start_receive(local.engine, target.path().c_str(), "", false); });
        local.pump.run(peer, side, [&] { return local.ended(); });
        peer.finish();
        if (!local.has(ZMODEM_EVT_RX_FINISHED)) {
            state.SkipWithError("the transfer did not complete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FILE_SIZE));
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
    if (connected.wait_for(std::chrono::seconds(15)) != std::future_status::ready || connected.get() != 1 ||
        device->deviceBaudRate() != 230400) {
        state.SkipWithError("no MDI link at 230400 baud");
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
}

} // namespace

BENCHMARK(BM_OurSenderToRz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SzToOurReceiver)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SzToRz)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashThroughSimulatedDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

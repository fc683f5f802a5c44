// A full DSP read (the connection's identification read) and a full DSP
// write through the protocol client and the simulated device, on a link
// limited to 230400 baud (10 bits a byte) in both directions, for 8, 18 and
// 64 output channels with four presets, with 0 ms and 2 ms reply delay.
//
// Counters: bytes each way, the link's wire time for those bytes, the ratio
// of elapsed time to wire time, the number of requests and the time each
// request costs beyond its bytes (round trips through the client's thread,
// the device's reply delay and, for the write, the 500 ms pause after the
// source selection); for the write also the ratio with that pause counted as
// wire time.

#include "protocol/vnp_client.h"
#include "protocol/vnp_dsp_settings.h"
#include "simulated_device.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;
using vn::test::SimulatedDevice;

constexpr uint32_t BAUD = 230400;
constexpr uint32_t BYTES_PER_SECOND = BAUD / 10;
constexpr uint32_t READ_PARTS = 0xFF3F001F;
constexpr uint32_t WRITE_PARTS = 0xFFFF001F;
constexpr double SOURCE_SELECT_PAUSE_S = 0.5;

// Counts the bytes each way and holds the host's writes to the line rate:
// a request reaches the device only once its last byte would have left,
// as on a serial line.
class MeteredDevice : public SimulatedDevice
{
public:
    uint32_t read(uint8_t *dest, uint32_t max) override
    {
        const uint32_t n = SimulatedDevice::read(dest, max);
        received += n;
        return n;
    }

    uint32_t write(const uint8_t *bytes, uint32_t count) override
    {
        const auto byteTime = std::chrono::nanoseconds(std::chrono::seconds(1)) / BYTES_PER_SECOND;
        lineFree = std::max(lineFree, Steady::now()) + byteTime * count;
        std::this_thread::sleep_until(lineFree);
        sent += count;
        return SimulatedDevice::write(bytes, count);
    }

    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> received{0};

private:
    Steady::time_point lineFree{};
};

std::unique_ptr<VnpDspSettings> deviceBlock(int channels)
{
    auto b = std::make_unique<VnpDspSettings>();
    std::memset(b.get(), 0, sizeof *b);
    b->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(b.get());
    b->version = 215;
    b->presetCount = 4;
    std::strcpy(b->name, "Benchmark");
    std::mt19937 rng(7);
    for (auto &perChannel : b->channels) {
        for (VnpDspChannel &ch : perChannel) {
            ch.gain = static_cast<uint16_t>(rng());
            ch.pointCount = 10;
            ch.biquadCount = 8;
            for (VnpDspEqPoint &p : ch.points) {
                p.frequency = 20.0 + rng() % 20000;
                p.magnitude = -6.0 + (rng() % 120) / 10.0;
                p.qLeft = p.qRight = 0.7;
            }
        }
    }
    for (VnpDspPreset &p : b->presets) {
        p.masterPointCount = 10;
    }
    return b;
}

enum class Direction { Read, Write };

void transfer(benchmark::State &state, Direction direction)
{
    const int channels = static_cast<int>(state.range(0));
    const int delayMs = static_cast<int>(state.range(1));
    auto device = std::make_shared<MeteredDevice>();
    device->setDspSettings(*deviceBlock(channels));
    device->setByteRateLimit(BYTES_PER_SECOND);
    device->setReplyDelay(std::chrono::milliseconds(delayMs));
    device->open();

    vn::Vnp client;
    client.setIODevice(device);
    const auto connectStart = Steady::now();
    std::future<int> connected = client.connect();
    if (connected.wait_for(std::chrono::seconds(15)) != std::future_status::ready || connected.get() != 1) {
        state.SkipWithError("no link");
        return;
    }
    const double connectMs = std::chrono::duration<double, std::milli>(Steady::now() - connectStart).count();

    auto block = std::make_unique<VnpDspSettings>();
    std::memset(block.get(), 0, sizeof *block);
    block->productId = client.productId();
    block->channelCount = static_cast<uint8_t>(channels);
    vnp_dsp_settings_init(block.get());
    const uint64_t channelMask = channels >= 64 ? ~uint64_t{0} : (uint64_t{1} << channels) - 1;
    if (direction == Direction::Write &&
        client.dspRead(block.get(), READ_PARTS, 15, channelMask, true).get() != 1) {
        state.SkipWithError("read before the write failed");
        return;
    }

    uint64_t sent = 0, received = 0, requests = 0;
    double elapsed = 0;
    for (auto _ : state) {
        const uint64_t sent0 = device->sent, received0 = device->received;
        const size_t frames0 = device->receivedFrames().size();
        const auto start = Steady::now();
        std::future<int> job = direction == Direction::Read
                                   ? client.dspRead(block.get(), READ_PARTS, 15, channelMask, true)
                                   : client.dspWrite(block.get(), WRITE_PARTS, 15, channelMask);
        if (job.get() != 1) {
            state.SkipWithError("the job failed");
            return;
        }
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        state.SetIterationTime(seconds);
        elapsed += seconds;
        sent += device->sent - sent0;
        received += device->received - received0;
        requests += device->receivedFrames().size() - frames0;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double wire = static_cast<double>(sent + received) * 10.0 / BAUD;
    state.counters["tx_bytes"] = static_cast<double>(sent) / iterations;
    state.counters["rx_bytes"] = static_cast<double>(received) / iterations;
    state.counters["wire_ms"] = 1000.0 * wire / iterations;
    state.counters["elapsed/wire"] = elapsed / wire;
    if (direction == Direction::Write) {
        // The write's pause after the source selection is the device's due,
        // not the client's: it counts as wire time.
        state.counters["elapsed/(wire+pause)"] = elapsed / (wire + SOURCE_SELECT_PAUSE_S * iterations);
    }
    state.counters["requests"] = static_cast<double>(requests) / iterations;
    state.counters["overhead_ms/request"] = 1000.0 * (elapsed - wire) / static_cast<double>(requests);
    state.counters["connect_ms"] = connectMs;
}

void BM_DspRead(benchmark::State &state)
{
    transfer(state, Direction::Read);
}

void BM_DspWrite(benchmark::State &state)
{
    transfer(state, Direction::Write);
}

void cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"channels", "delay_ms"});
    for (const int channels : {8, 18, 64}) {
        for (const int delay : {0, 2}) {
            b->Args({channels, delay});
        }
    }
    b->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

BENCHMARK(BM_DspRead)->Apply(cases);
BENCHMARK(BM_DspWrite)->Apply(cases);

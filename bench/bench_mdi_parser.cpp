// Throughput of the MDI receive parser on a stream of mixed frames, fed in
// reads of 4096 bytes as the protocol client does. A serial link at 460800
// baud delivers about 46 KB/s.

#include "protocol/mdi_frame.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t STREAM_SIZE = 8u << 20;
constexpr size_t READ_SIZE = 4096;

// Random frames with payloads up to maxPayload, a few garbage bytes (never
// 0xAA) between some of them.
std::vector<uint8_t> makeStream(int32_t maxPayload, unsigned seed)
{
    std::mt19937 rng(seed);
    auto request = std::make_unique<MdiRequest>();
    std::vector<uint8_t> frame(MDI_MAX_FRAME);
    std::vector<uint8_t> stream;
    stream.reserve(STREAM_SIZE + MDI_MAX_FRAME);
    while (stream.size() < STREAM_SIZE) {
        request->command = static_cast<uint16_t>(rng());
        request->length = static_cast<uint16_t>(rng() % (maxPayload + 1));
        for (int32_t i = 0; i < request->length; ++i) {
            request->payload[i] = static_cast<uint8_t>(rng());
        }
        const int32_t n = mdi_encode(request.get(), frame.data(), static_cast<int32_t>(frame.size()));
        stream.insert(stream.end(), frame.begin(), frame.begin() + n);
        if (rng() % 4 == 0) {
            stream.insert(stream.end(), rng() % 8, 0x55);
        }
    }
    return stream;
}

void countFrame(void *context, MdiMessage *)
{
    ++*static_cast<int64_t *>(context);
}

void parseStream(benchmark::State &state, int32_t maxPayload)
{
    const std::vector<uint8_t> stream = makeStream(maxPayload, 42);
    auto message = std::make_unique<MdiMessage>();
    int64_t frames = 0;
    mdi_reset(message.get(), &frames);
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += READ_SIZE) {
            const size_t n = std::min(READ_SIZE, stream.size() - pos);
            benchmark::DoNotOptimize(
                mdi_parse(message.get(), stream.data() + pos, static_cast<int32_t>(n), &countFrame));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_MdiParseMixedFrames(benchmark::State &state)
{
    parseStream(state, MDI_MAX_PAYLOAD);
}
BENCHMARK(BM_MdiParseMixedFrames);

// Short replies (acknowledgements, parameter values): header work dominates.
void BM_MdiParseSmallFrames(benchmark::State &state)
{
    parseStream(state, 32);
}
BENCHMARK(BM_MdiParseSmallFrames);

// Reference: copying the same stream in the same read sizes.
void BM_MemcpyReference(benchmark::State &state)
{
    const std::vector<uint8_t> stream = makeStream(MDI_MAX_PAYLOAD, 42);
    std::vector<uint8_t> out(READ_SIZE);
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += READ_SIZE) {
            const size_t n = std::min(READ_SIZE, stream.size() - pos);
            std::memcpy(out.data(), stream.data() + pos, n);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_MemcpyReference);

} // namespace

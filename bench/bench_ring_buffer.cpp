#include "protocol/ring_buffer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

// Bytes per second through one producer thread and one consumer thread sharing
// a 64 KiB ring (the byte device's ring size), moving blocks of the given size
// with put and get. Each side spins while the ring is full or empty.
static void BM_RingBufferStream(benchmark::State &state)
{
    const auto block = static_cast<uint32_t>(state.range(0));
    constexpr uint64_t streamBytes = uint64_t(32) << 20;
    std::vector<uint8_t> storage(64 * 1024);
    std::vector<uint8_t> source(block, 0x5A);
    std::vector<uint8_t> sink(block);
    for (auto _ : state) {
        vn::RingBuffer ring;
        ring.init(storage.data(), static_cast<uint32_t>(storage.size()));
        std::thread producer([&] {
            for (uint64_t sent = 0; sent < streamBytes;)
                sent += ring.put(source.data(),
                                 static_cast<uint32_t>(std::min<uint64_t>(block, streamBytes - sent)));
        });
        for (uint64_t received = 0; received < streamBytes;)
            received += ring.get(sink.data(), block);
        producer.join();
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streamBytes));
}
BENCHMARK(BM_RingBufferStream)
    ->Arg(16)
    ->Arg(256)
    ->Arg(4096)
    ->Arg(16384)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// memcpy of the same block sizes on one thread, for comparison; the last size
// is far beyond the caches and shows the machine's memory bandwidth.
static void BM_Memcpy(benchmark::State &state)
{
    const auto block = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> source(block, 0x5A);
    std::vector<uint8_t> sink(block);
    for (auto _ : state) {
        std::memcpy(sink.data(), source.data(), block);
        benchmark::DoNotOptimize(sink.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * block));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(256)->Arg(4096)->Arg(16384)->Arg(64 << 20);

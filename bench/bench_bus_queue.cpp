#include "base/event_count.h"
#include "connect/bus_endpoints.h"
#include "load_average.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Bus records from the senders' threads to the engine: queue, log callback,
// announcement and the worker's pump, with a device that answers at once, so
// what remains is the endpoint's own cost.

namespace {

using vndsp::connect::BusEngine;
using vndsp::connect::readyFuture;

class InstantEngine final : public BusEngine
{
public:
    std::atomic<long> sent{0};

    std::future<int> mostMsgSend(const MostMsgStruct &) override
    {
        ++sent;
        return readyFuture(1);
    }
    std::future<int> mostOpen() override { return readyFuture(1); }
    std::future<int> mostClose() override { return readyFuture(1); }
    std::future<int> a2bOpen() override { return readyFuture(1); }
    std::future<int> a2bClose() override { return readyFuture(1); }
    std::future<int> a2bMsgSend(const A2bMsgStruct &) override { return readyFuture(1); }
    std::future<A2bStatus> getA2bStatus(A2bEventType) override
    {
        return readyFuture(A2bStatus{1, false, 0, 0});
    }
    std::future<int> a2bDescriptorAddress() override { return readyFuture(1); }
    std::future<A2bI2cResult> a2bI2c(uint16_t, uint8_t, const std::vector<uint8_t> &, int) override
    {
        return readyFuture(A2bI2cResult{1, {}});
    }
    std::future<int> a2bSetParam(int, int) override { return readyFuture(1); }
    std::future<int> udsMsgSend(const UdsMsgStruct &) override { return readyFuture(1); }
    std::future<int> canOpen(int) override { return readyFuture(1); }
    std::future<int> canClose() override { return readyFuture(1); }
    std::future<int> canFrameSend(const CanFrameStruct &) override { return readyFuture(1); }
    std::future<int> canSetParam(int, int) override { return readyFuture(1); }
    void setMostHandler(MostHandler) override {}
    void setA2bHandler(A2bHandler) override {}
    void setUdsHandler(UdsHandler) override {}
    void setCanHandler(CanHandler) override {}
    // Every future is ready when returned.
    void addJobBell(std::shared_ptr<vn::EventCount>) override {}
};

// range(0) senders each queue 2000 MOST records while the worker pumps. The
// transmit queue refuses a record while it is full; a sender then tries again
// after a yield, and the refusals are counted apart, so every record is timed
// until the engine has it.
void BM_MostSendAndPump(benchmark::State &state)
{
    const int senders = int(state.range(0));
    constexpr int perSender = 2000;
    vndsp::connect::QVnpMost most;
    InstantEngine engine;
    most.setEngine(&engine);
    // The log callback the connection installs copies the record for a signal.
    std::atomic<long> logged{0};
    most.setLogCallback([&](std::shared_ptr<MostMsgStruct> msg, uint8_t) { logged += msg->length; });
    MostMsgStruct msg{};
    msg.fblockId = 0x22;
    msg.length = 8;

    // The connection's way: the send that claims the pump asks the worker
    // for one, and the worker runs turns while a turn leaves records.
    vn::EventCount bell;
    std::atomic<bool> asked{false};
    QObject::connect(&most, &vndsp::connect::QVnpMost::onMsgQueued, [&] {
        if (most.claimPump()) {
            asked = true;
            bell.ring();
        }
    });
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            const uint64_t seen = bell.count();
            if (stop)
                return;
            if (asked.exchange(false)) {
                while (most.pumpTurn({}).more) {
                }
                continue;
            }
            bell.waitPast(seen);
        }
    });
    for (auto _ : state) {
        const long target = engine.sent + long(senders) * perSender;
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s)
            threads.emplace_back([&] {
                for (int i = 0; i < perSender; ++i) {
                    while (!most.send(msg))
                        std::this_thread::yield();
                }
            });
        for (std::thread &thread : threads)
            thread.join();
        while (engine.sent < target)
            std::this_thread::yield();
    }
    stop = true;
    bell.ring();
    worker.join();
    state.SetItemsProcessed(state.iterations() * senders * perSender);
    state.counters["refused_per_record"] =
        double(most.refusedSends()) / double(state.iterations() * senders * perSender);
    state.SetLabel(loadAverage());
}
BENCHMARK(BM_MostSendAndPump)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

#include "busdiag/bus_interfaces.h"

#include <benchmark/benchmark.h>

#include <numeric>

// The bus log builds a decoded text for every row a filter looks at: the cost
// of one text by bus and data length.

template <class Msg> void measureText(benchmark::State &state, QString (*text)(const Msg &), const Msg &msg)
{
    for (auto _ : state) {
        QString result = text(msg);
        benchmark::DoNotOptimize(result.constData());
    }
}

static void BM_MostMessageText(benchmark::State &state)
{
    MostMsgStruct msg{};
    msg.fblockId = 0x22;
    msg.instId = 1;
    msg.fktId = 0x202;
    msg.opType = 2;
    msg.length = uint16_t(state.range(0));
    std::iota(msg.data, msg.data + msg.length, uint8_t(0x10));
    measureText(state, &MostInterface::messageText, msg);
}
BENCHMARK(BM_MostMessageText)->Arg(1)->Arg(8)->Arg(256);

// A device's list of function blocks, each byte read as a block name.
static void BM_MostBlockListText(benchmark::State &state)
{
    MostMsgStruct msg{};
    msg.opType = 12;
    msg.length = 16;
    std::iota(msg.data, msg.data + msg.length, uint8_t(0x20));
    measureText(state, &MostInterface::messageText, msg);
}
BENCHMARK(BM_MostBlockListText);

static void BM_A2bMessageText60(benchmark::State &state)
{
    A2bMsgStruct msg{};
    msg.targetNode = 3;
    msg.functionBlock = 0x22;
    msg.length = 64;
    msg.payload[0] = 0x00;
    msg.payload[1] = 0x01;
    msg.payload[2] = 60;
    std::iota(msg.payload + 4, msg.payload + 64, uint8_t(0x40));
    measureText(state, &A2bInterface::messageText, msg);
}
BENCHMARK(BM_A2bMessageText60);

static void BM_UdsMessageText256(benchmark::State &state)
{
    UdsMsgStruct msg{};
    msg.serviceId = 0x62;
    msg.length = 256;
    std::iota(msg.data, msg.data + 256, uint8_t(0));
    measureText(state, &UdsInterface::messageText, msg);
}
BENCHMARK(BM_UdsMessageText256);

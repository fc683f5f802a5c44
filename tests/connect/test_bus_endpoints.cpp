// The bus endpoints against an engine whose jobs the test answers: the
// transmit queue and its pump, requests with and without an engine,
// notifications turned into callbacks, and attaching while other threads
// use the endpoint.

#include "bus_pump.h"
#include "bus_recorder.h"
#include "connect/bus_endpoints.h"
#include "fake_bus_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

using namespace std::chrono_literals;
using vndsp::connect::QVnpA2b;
using vndsp::connect::QVnpCan;
using vndsp::connect::QVnpMost;
using vndsp::connect::QVnpUds;
using Lines = std::vector<std::string>;

namespace {

MostMsgStruct mostMessage(uint16_t function)
{
    MostMsgStruct msg{};
    msg.fblockId = 0x22;
    msg.fktId = function;
    msg.length = 1;
    msg.data[0] = uint8_t(function);
    return msg;
}

// The function ids of the MOST records the engine was given, in order.
std::vector<uint16_t> sentFunctions(const FakeBusEngine &engine)
{
    std::vector<uint16_t> functions;
    for (const auto &call : engine.calls("mostMsgSend"))
        functions.push_back(std::get<MostMsgStruct>(call.record).fktId);
    return functions;
}

template <typename T> bool readyNow(std::future<T> &future)
{
    return future.wait_for(0ms) == std::future_status::ready;
}

TEST(BusEndpointPump, RecordsLeaveOneJobAtATimeOldestFirst)
{
    QVnpMost most;
    FakeBusEngine engine;
    most.setEngine(&engine);
    BusRecorder recorder;
    recorder.attach(most);
    std::vector<std::thread::id> queuedOn;
    QObject::connect(&most, &QVnpMost::onMsgQueued, [&] { queuedOn.push_back(std::this_thread::get_id()); });

    std::thread::id senderId;
    std::thread sender([&] {
        senderId = std::this_thread::get_id();
        for (uint16_t function : {1, 2, 3})
            most.send(mostMessage(function));
    });
    sender.join();
    // Logged as sent and announced on the sender's thread before any pump.
    EXPECT_EQ(recorder.lines(), (Lines{"most log rx0 #1", "most log rx0 #2", "most log rx0 #3"}));
    EXPECT_EQ(recorder.threads(), std::vector<std::thread::id>(3, senderId));
    EXPECT_EQ(queuedOn, std::vector<std::thread::id>(3, senderId));
    EXPECT_TRUE(engine.calls().empty());

    auto pumped = std::async(std::launch::async, [&] { return pumpQueued(most); });
    ASSERT_TRUE(engine.waitForCalls(1));
    EXPECT_FALSE(engine.waitForCalls(2, 50ms)) << "record 2 left before record 1's job ended";
    engine.answer(0, 1);
    ASSERT_TRUE(engine.waitForCalls(2));
    EXPECT_FALSE(engine.waitForCalls(3, 50ms));
    // A failed send and a broken promise do not stop the pump.
    engine.answer(1, -1);
    ASSERT_TRUE(engine.waitForCalls(3));
    engine.breakJob(2);
    ASSERT_EQ(pumped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pumped.get(), 3);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{1, 2, 3}));
}

TEST(BusEndpointPump, SendNeverWaitsForTheDevice)
{
    QVnpMost most;
    FakeBusEngine engine;
    most.setEngine(&engine);
    most.send(mostMessage(1));
    most.send(mostMessage(2));
    auto pumped = std::async(std::launch::async, [&] { return pumpQueued(most); });
    ASSERT_TRUE(engine.waitForCalls(1));

    // The pump waits on job 1, which the test holds open.
    auto sent = std::async(std::launch::async, [&] { most.send(mostMessage(3)); });
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(engine.calls().size(), 1u);

    for (size_t job = 0; job < 3; ++job) {
        ASSERT_TRUE(engine.waitForCalls(job + 1));
        engine.answer(job, 1);
    }
    ASSERT_EQ(pumped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(pumped.get(), 3);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{1, 2, 3}));
}

// The worker's stop ends a turn that waits for a record's job the device
// holds: the record counts as lost, and an awaited answer is no longer
// awaited, so the next device's first send is not held back by it.
TEST(BusEndpointPump, AStopEndsTheWaitForARecordsJob)
{
    QVnpUds uds;
    FakeBusEngine engine;
    uds.setEngine(&engine);
    UdsMsgStruct request{};
    request.serviceId = 0x10;
    request.length = 1;
    request.data[0] = 0x01;
    ASSERT_TRUE(uds.send(&request));
    std::stop_source stop;
    auto turn = std::async(std::launch::async, [&] { return uds.pumpTurn({}, {}, stop.get_token()); });
    ASSERT_TRUE(engine.waitForCalls(1));
    EXPECT_EQ(turn.wait_for(50ms), std::future_status::timeout) << "the turn left before the job ended";
    stop.request_stop();
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
    const QVnpUds::PumpResult result = turn.get();
    EXPECT_EQ(result.sent, 0);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(uds.lostSends(), 1u);
    EXPECT_EQ(uds.awaitingAnswers(), 0u);
    // The job's late end changes nothing.
    engine.answer(0, 1);
    EXPECT_EQ(uds.lostSends(), 1u);
    uds.setEngine(nullptr);
}

// A send without a device is refused and not logged; what was still queued
// when a device went is stale by the time the next one comes: it never
// reaches the bus.
TEST(BusEndpointPump, RecordsQueuedWithoutADeviceAreDroppedAtAttach)
{
    QVnpMost most;
    BusRecorder recorder;
    recorder.attach(most);
    EXPECT_EQ(most.trySend(mostMessage(1)), vndsp::connect::SendResult::NoDevice);
    EXPECT_EQ(recorder.lines(), Lines{});
    EXPECT_EQ(pumpQueued(most), 0);

    FakeBusEngine engine;
    engine.setAutoAnswer(1);
    most.setEngine(&engine);
    most.send(mostMessage(2));
    EXPECT_EQ(pumpQueued(most), 1);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{2}));

    most.send(mostMessage(5));
    most.setEngine(nullptr);
    EXPECT_FALSE(most.send(mostMessage(3)));
    // Record 5 stays queued, but no turn can send it: the pump does not ask
    // for another.
    ASSERT_FALSE(most.pumpTurn({}).more);
    EXPECT_EQ(pumpQueued(most), 0);
    most.setEngine(&engine);
    most.send(mostMessage(4));
    EXPECT_EQ(pumpQueued(most), 1);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{2, 4}));

    // Attached with nothing queued: nothing sent.
    EXPECT_EQ(pumpQueued(most), 0);
    EXPECT_EQ(engine.calls().size(), 2u);
}

// A sender far faster than the device, on every bus: the queue stops at its
// limit, and what is refused is neither logged nor announced, but counted.
template <class Endpoint, class Record> void fillBeyondTheLimit(const char *bus, Record record)
{
    SCOPED_TRACE(bus);
    Endpoint endpoint;
    // A device whose jobs hang: nothing leaves the queue.
    FakeBusEngine first;
    endpoint.setEngine(&first);
    int logged = 0;
    endpoint.setLogCallback([&](auto, uint8_t) { ++logged; });
    int announced = 0;
    QObject::connect(&endpoint, &Endpoint::onMsgQueued, [&] { ++announced; });
    const auto send = [&] { return endpoint.send(record); };
    size_t accepted = 0;
    for (size_t i = 0; i < QVnpMost::queueLimit + 100; ++i)
        accepted += send() ? 1 : 0;
    EXPECT_EQ(accepted, QVnpMost::queueLimit);
    EXPECT_EQ(endpoint.refusedSends(), 100u);
    EXPECT_EQ(size_t(logged), QVnpMost::queueLimit);
    EXPECT_EQ(size_t(announced), QVnpMost::queueLimit);

    // The next device starts with an empty queue; the limit holds there too.
    FakeBusEngine engine;
    endpoint.setEngine(&engine);
    accepted = 0;
    for (size_t i = 0; i < QVnpMost::queueLimit + 1; ++i)
        accepted += send() ? 1 : 0;
    EXPECT_EQ(accepted, QVnpMost::queueLimit);
    EXPECT_EQ(endpoint.refusedSends(), 101u);
    endpoint.setEngine(nullptr);
}

// An owner's records that have not left go when it asks; the one already on
// its way ends as it would, and the others' records leave in their order.
TEST(BusEndpointPump, AnOwnersRecordsThatHaveNotLeftAreDropped)
{
    QVnpMost most;
    FakeBusEngine engine;
    most.setEngine(&engine);
    const quint64 ended = QVnpMost::newOwner();
    const quint64 other = QVnpMost::newOwner();
    ASSERT_NE(ended, other);
    ASSERT_NE(ended, QVnpMost::NoOwner);
    most.trySend(mostMessage(1), ended);
    auto pumped = std::async(std::launch::async, [&] { return pumpQueued(most); });
    ASSERT_TRUE(engine.waitForCalls(1));
    for (const auto &[function, owner] :
         {std::pair<uint16_t, quint64>{2, ended}, {3, QVnpMost::NoOwner}, {4, ended}, {5, other}})
        most.trySend(mostMessage(function), owner);

    EXPECT_EQ(most.dropOwned(ended), 2u);
    EXPECT_EQ(most.dropOwned(ended), 0u);
    EXPECT_EQ(most.queuedCount(), 2u);
    engine.setAutoAnswer(1);
    engine.answer(0, 1);
    ASSERT_EQ(pumped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{1, 3, 5}));
}

// The worker's share: one pump is asked for however many records wait, a
// turn ends as soon as other work waits and says whether records are left,
// and a record queued once a turn has begun asks for the next one.
TEST(BusEndpointPump, PumpTurnsGiveWayAndAskForTheNextTurnOnce)
{
    QVnpMost most;
    FakeBusEngine engine;
    engine.setAutoAnswer(1);
    most.setEngine(&engine);
    int claims = 0;
    QObject::connect(&most, &QVnpMost::onMsgQueued, [&] { claims += most.claimPump() ? 1 : 0; });
    for (uint16_t f = 0; f < 5; ++f)
        ASSERT_TRUE(most.send(mostMessage(f)));
    EXPECT_EQ(claims, 1);

    // Other work waits: one record, then the turn ends.
    auto turn = most.pumpTurn([] { return true; });
    EXPECT_EQ(turn.sent, 1);
    EXPECT_TRUE(turn.more);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{0}));
    // The turn released the claim: the next send asks again, once.
    ASSERT_TRUE(most.send(mostMessage(5)));
    ASSERT_TRUE(most.send(mostMessage(6)));
    EXPECT_EQ(claims, 2);

    // Nothing else waits: turns (each within its budget) until none is left.
    int sent = 0;
    do {
        turn = most.pumpTurn([] { return false; });
        sent += turn.sent;
    } while (turn.more);
    EXPECT_EQ(sent, 6);
    EXPECT_EQ(sentFunctions(engine), (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6}));
    // An empty queue: nothing sent, no waiting for more.
    turn = most.pumpTurn({});
    EXPECT_EQ(turn.sent, 0);
    EXPECT_FALSE(turn.more);
    // A device attached anew starts without a claim.
    EXPECT_TRUE(most.claimPump());
    most.setEngine(&engine);
    EXPECT_TRUE(most.claimPump());
    most.setEngine(nullptr);
}

TEST(BusEndpointPump, TheTransmitQueueIsBounded)
{
    UdsMsgStruct uds{};
    fillBeyondTheLimit<QVnpMost>("most", mostMessage(1));
    fillBeyondTheLimit<QVnpA2b>("a2b", A2bMsgStruct{});
    fillBeyondTheLimit<QVnpCan>("can", CanFrameStruct{});
    fillBeyondTheLimit<QVnpUds>("uds", static_cast<const UdsMsgStruct *>(&uds));
}

TEST(BusEndpointPump, EveryBusSendsItsOwnRecords)
{
    QVnpUds uds;
    QVnpA2b a2b;
    QVnpCan can;
    FakeBusEngine engine;
    engine.setAutoAnswer(1);
    for (vndsp::connect::QVnpBusEndpoint *endpoint :
         std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&uds, &a2b, &can})
        endpoint->setEngine(&engine);
    BusRecorder recorder;
    recorder.attach(uds);

    UdsMsgStruct udsMsg{};
    udsMsg.serviceId = 0x22;
    uds.send(&udsMsg);
    // Null is no message: nothing queued, nothing logged.
    uds.send(nullptr);
    A2bMsgStruct a2bMsg{};
    a2bMsg.targetNode = 3;
    a2b.send(a2bMsg);
    CanFrameStruct frame{};
    frame.identifier = 0x3C3;
    can.send(frame);

    EXPECT_EQ(recorder.lines(), (Lines{"uds log rx0 " + recorder.object(&udsMsg)}));
    EXPECT_EQ(pumpQueued(uds), 1);
    EXPECT_EQ(pumpQueued(a2b), 1);
    EXPECT_EQ(pumpQueued(can), 1);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(std::get<UdsMsgStruct>(calls[0].record).serviceId, 0x22);
    EXPECT_EQ(std::get<A2bMsgStruct>(calls[1].record).targetNode, 3);
    EXPECT_EQ(std::get<CanFrameStruct>(calls[2].record).identifier, 0x3C3u);
}

struct Endpoints
{
    QVnpMost most;
    QVnpA2b a2b;
    QVnpCan can;
    void attach(vndsp::connect::BusEngine *engine)
    {
        most.setEngine(engine);
        a2b.setEngine(engine);
        can.setEngine(engine);
    }
};

struct RequestCase
{
    const char *name;
    std::function<std::future<int>(Endpoints &)> request;
    FakeBusEngine::Call expected;
};

const RequestCase requestCases[] = {
    {"MostOpen", [](Endpoints &e) { return e.most.open(); }, {"mostOpen", {}, {}, {}}},
    {"MostClose", [](Endpoints &e) { return e.most.close(); }, {"mostClose", {}, {}, {}}},
    {"A2bOpen", [](Endpoints &e) { return e.a2b.open(); }, {"a2bOpen", {}, {}, {}}},
    {"A2bClose", [](Endpoints &e) { return e.a2b.close(); }, {"a2bClose", {}, {}, {}}},
    {"A2bSetParam", [](Endpoints &e) { return e.a2b.setParam(7, 300); }, {"a2bSetParam", {7, 300}, {}, {}}},
    {"A2bDescriptorAddress",
     [](Endpoints &e) { return e.a2b.a2bDescriptorAddress(); },
     {"a2bDescriptorAddress", {}, {}, {}}},
    {"CanOpen", [](Endpoints &e) { return e.can.open(500000); }, {"canOpen", {500000}, {}, {}}},
    {"CanClose", [](Endpoints &e) { return e.can.close(); }, {"canClose", {}, {}, {}}},
    {"CanSetParam",
     [](Endpoints &e) { return e.can.setParam(-2, 1000); },
     {"canSetParam", {-2, 1000}, {}, {}}},
};

void PrintTo(const RequestCase &c, std::ostream *out)
{
    *out << c.name;
}

class BusEndpointRequest : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(BusEndpointRequest, FailsAtOnceWithoutAnEngineElsePassesItsArguments)
{
    Endpoints endpoints;
    std::future<int> detached = GetParam().request(endpoints);
    ASSERT_TRUE(readyNow(detached));
    EXPECT_EQ(detached.get(), -1);

    FakeBusEngine engine;
    endpoints.attach(&engine);
    std::future<int> attached = GetParam().request(endpoints);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, GetParam().expected.name);
    EXPECT_EQ(calls[0].args, GetParam().expected.args);
    EXPECT_FALSE(readyNow(attached));
    engine.answer(0, 0x1200);
    EXPECT_EQ(attached.get(), 0x1200);
}

INSTANTIATE_TEST_SUITE_P(Table, BusEndpointRequest, ::testing::ValuesIn(requestCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BusEndpointRequest, TupleRequestsFailAtOnceWithoutAnEngine)
{
    QVnpA2b a2b;
    auto status = a2b.getA2bStatus(A2bEventType(3));
    ASSERT_TRUE(readyNow(status));
    EXPECT_EQ(status.get(), (QVnpA2b::A2bStatus{-1, false, 0, 0}));
    auto i2c = a2b.a2bI2c(0x50, 1, {1, 2}, 4);
    ASSERT_TRUE(readyNow(i2c));
    EXPECT_EQ(i2c.get(), (QVnpA2b::I2cResult{-1, {}}));

    FakeBusEngine engine;
    a2b.setEngine(&engine);
    status = a2b.getA2bStatus(A2bEventPowerFault);
    i2c = a2b.a2bI2c(0x50, 1, {1, 2}, 4);
    const auto calls = engine.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, std::vector<int>{A2bEventPowerFault});
    EXPECT_EQ(calls[1].args, (std::vector<int>{0x50, 1, 4}));
    EXPECT_EQ(calls[1].bytes, (std::vector<uint8_t>{1, 2}));
    engine.answerStatus(0, {1, true, 3, 0x0405});
    engine.answerI2c(1, {1, {0xC0}});
    EXPECT_EQ(status.get(), (QVnpA2b::A2bStatus{1, true, 3, 0x0405}));
    EXPECT_EQ(i2c.get(), (QVnpA2b::I2cResult{1, {0xC0}}));
}

TEST(BusEndpointRequest, CanBitRateOfAChoiceListEntry)
{
    const std::pair<int, int> cases[] = {{0, 10000},  {1, 20000},   {2, 33000},   {3, 50000},
                                         {4, 100000}, {5, 125000},  {6, 250000},  {7, 500000},
                                         {8, 800000}, {9, 1000000}, {10, 100000}, {-1, 100000}};
    for (const auto &[index, rate] : cases)
        EXPECT_EQ(QVnpCan::bitRateForIndex(index), rate) << "index " << index;
}

// ---- notifications ----

struct Buses
{
    QVnpMost most;
    QVnpA2b a2b;
    QVnpUds uds;
    QVnpCan can;
    QVnpA2b a2bLogOnly;
    FakeBusEngine engine;
    FakeBusEngine logOnlyEngine;
    BusRecorder recorder;

    Buses()
    {
        recorder.attach(most);
        recorder.attach(a2b);
        recorder.attach(uds);
        recorder.attach(can);
        recorder.attach(a2bLogOnly, false);
        for (vndsp::connect::QVnpBusEndpoint *endpoint :
             std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&most, &a2b, &uds, &can})
            endpoint->setEngine(&engine);
        a2bLogOnly.setEngine(&logOnlyEngine);
    }
};

struct NotificationCase
{
    const char *name;
    // Calls the engine's handler; returns the record object it passed, if any.
    std::function<const void *(Buses &)> notify;
    // Lines expected; "#1" is the object notify returned.
    Lines expected;
};

template <typename R> std::shared_ptr<R> record()
{
    return std::make_shared<R>();
}

const void *most(Buses &b, int kind, vn::vnp::MostEventData data)
{
    const void *object = data.index() == 0 ? std::get<0>(data).get() : nullptr;
    b.engine.mostHandler()(MostEventType(kind), std::move(data));
    return object;
}

const void *a2b(Buses &b, int kind, vn::vnp::A2bEventData data, bool logOnly = false)
{
    const void *object = data.index() == 0 ? std::get<0>(data).get() : nullptr;
    (logOnly ? b.logOnlyEngine : b.engine).a2bHandler()(A2bEventType(kind), std::move(data));
    return object;
}

const void *can(Buses &b, int kind, vn::vnp::CanEventData data)
{
    const void *object = data.index() == 0 ? std::get<0>(data).get() : nullptr;
    b.engine.canHandler()(CanEventType(kind), std::move(data));
    return object;
}

using Pair8 = std::pair<uint8_t, uint8_t>;
using Pair16 = std::pair<uint16_t, uint16_t>;

const NotificationCase notificationCases[] = {
    {"MostReceived",
     [](Buses &b) { return most(b, 0, record<MostMsgStruct>()); },
     {"most event 0 #1", "most log rx1 #1"}},
    {"MostSent",
     [](Buses &b) { return most(b, 1, record<MostMsgStruct>()); },
     {"most event 1 #1", "most log rx0 #1"}},
    {"MostNodePosition", [](Buses &b) { return most(b, 3, uint8_t(9)); }, {"most event 3 Npr 9"}},
    {"MostMaxPosition", [](Buses &b) { return most(b, 4, uint8_t(5)); }, {"most event 4 Mpr 5"}},
    {"MostDelayedMaxPosition",
     [](Buses &b) {
         return most(b, 5, Pair8{3, 7});
     },
     {"most event 5 MprDelayed 3 7"}},
    {"MostNetworkDown", [](Buses &b) { return most(b, 2, uint8_t(4)); }, {"most event 2 int 0"}},
    {"MostNetworkDownToo",
     [](Buses &b) { return most(b, 6, std::shared_ptr<MostMsgStruct>()); },
     {"most event 6 int 0"}},
    {"MostNetworkUp",
     [](Buses &b) {
         return most(b, 7, Pair8{1, 1});
     },
     {"most event 7 int 0"}},
    {"MostNetworkEvent", [](Buses &b) { return most(b, 8, uint8_t(0)); }, {"most event 8 int 0"}},
    {"MostKindOutOfRange", [](Buses &b) { return most(b, 9, uint8_t(0)); }, {}},
    {"MostNegativeKind", [](Buses &b) { return most(b, -1, record<MostMsgStruct>()); }, {}},
    {"MostMessageKindWithoutMessage",
     [](Buses &b) { return most(b, 0, std::shared_ptr<MostMsgStruct>()); },
     {}},
    {"MostMessageKindWithAByte", [](Buses &b) { return most(b, 0, uint8_t(1)); }, {}},
    {"MostRegisterWithAPair",
     [](Buses &b) {
         return most(b, 3, Pair8{1, 2});
     },
     {}},
    {"MostDelayedWithAByte", [](Buses &b) { return most(b, 5, uint8_t(3)); }, {}},
    {"A2bReceived",
     [](Buses &b) { return a2b(b, 0, record<A2bMsgStruct>()); },
     {"a2b event 0 #1", "a2b log rx1 #1"}},
    {"A2bWithoutEventCallback", [](Buses &b) { return a2b(b, 0, record<A2bMsgStruct>(), true); }, {}},
    {"A2bNetworkOn",
     [](Buses &b) {
         return a2b(b, 1, Pair16{0, 0});
     },
     {"a2b event 1 int 0"}},
    {"A2bNetworkOff",
     [](Buses &b) {
         return a2b(b, 2, Pair16{0, 0});
     },
     {"a2b event 2 int 0"}},
    {"A2bDiscovery",
     [](Buses &b) {
         return a2b(b, 3, Pair16{1, 4});
     },
     {"a2b event 3 Discovery 1 4"}},
    {"A2bPowerFault",
     [](Buses &b) {
         return a2b(b, 4, Pair16{0x0103, 0xFFFF});
     },
     {"a2b event 4 PowerDiag 3 0xffff"}},
    {"A2bBusDrop",
     [](Buses &b) {
         return a2b(b, 5, Pair16{2, 0});
     },
     {"a2b event 5 BusDrop 0x2"}},
    {"A2bKindOutOfRange",
     [](Buses &b) {
         return a2b(b, 6, Pair16{1, 1});
     },
     {}},
    {"A2bDiscoveryWithAByte", [](Buses &b) { return a2b(b, 3, uint8_t(1)); }, {}},
    {"A2bMessageKindWithoutMessage", [](Buses &b) { return a2b(b, 0, std::shared_ptr<A2bMsgStruct>()); }, {}},
    {"UdsMessage",
     [](Buses &b) -> const void * {
         static UdsMsgStruct msg{};
         b.engine.udsHandler()(&msg);
         return &msg;
     },
     {"uds message #1", "uds log rx1 #1"}},
    {"UdsNull",
     [](Buses &b) -> const void * {
         b.engine.udsHandler()(nullptr);
         return nullptr;
     },
     {}},
    {"CanReceived",
     [](Buses &b) { return can(b, 1, record<CanFrameStruct>()); },
     {"can event 1 #1", "can log rx1 #1"}},
    {"CanTransmitted",
     [](Buses &b) { return can(b, 2, record<CanFrameStruct>()); },
     {"can event 2 #1", "can log rx0 #1"}},
    {"CanBareKind", [](Buses &b) { return can(b, 1, CanEventReceive); }, {}},
    {"CanWithoutFrame", [](Buses &b) { return can(b, 1, std::shared_ptr<CanFrameStruct>()); }, {}},
    {"CanUnknownKind", [](Buses &b) { return can(b, 3, record<CanFrameStruct>()); }, {}},
};

void PrintTo(const NotificationCase &c, std::ostream *out)
{
    *out << c.name;
}

class BusEndpointNotification : public ::testing::TestWithParam<NotificationCase>
{
};

TEST_P(BusEndpointNotification, BecomesCallbacksOnTheEnginesThread)
{
    Buses buses;
    const void *object = nullptr;
    std::thread engineThread([&] { object = GetParam().notify(buses); });
    const std::thread::id engineId = engineThread.get_id();
    engineThread.join();
    // The object the engine passed is the first one named.
    if (object) {
        EXPECT_EQ(buses.recorder.object(object), "#1");
    }
    EXPECT_EQ(buses.recorder.lines(), GetParam().expected);
    EXPECT_EQ(buses.recorder.threads(), std::vector<std::thread::id>(GetParam().expected.size(), engineId));
}

INSTANTIATE_TEST_SUITE_P(Table, BusEndpointNotification, ::testing::ValuesIn(notificationCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BusEndpointNotification, WithoutCallbacksNothingHappens)
{
    QVnpMost most;
    QVnpA2b a2b;
    QVnpUds uds;
    QVnpCan can;
    FakeBusEngine engine;
    for (vndsp::connect::QVnpBusEndpoint *endpoint :
         std::initializer_list<vndsp::connect::QVnpBusEndpoint *>{&most, &a2b, &uds, &can})
        endpoint->setEngine(&engine);
    UdsMsgStruct udsMsg{};
    std::thread engineThread([&] {
        engine.mostHandler()(MostEventReceive, record<MostMsgStruct>());
        engine.mostHandler()(MostEventType(7), uint8_t(0));
        engine.a2bHandler()(A2bEventReceive, record<A2bMsgStruct>());
        engine.udsHandler()(&udsMsg);
        engine.canHandler()(CanEventReceive, record<CanFrameStruct>());
    });
    engineThread.join();
    EXPECT_TRUE(engine.calls().empty());
}

// ---- attaching while others use the endpoints ----

TEST(BusEndpointAttach, NoRequestReachesAnEngineOnceItIsDetached)
{
    Endpoints endpoints;
    std::atomic<bool> done{false};
    std::atomic<long> requests{0};
    std::vector<std::thread> users;
    for (int user = 0; user < 4; ++user) {
        users.emplace_back([&, user] {
            while (!done) {
                switch ((user + requests++) % 4) {
                case 0:
                    endpoints.most.open();
                    break;
                case 1:
                    endpoints.can.open(500000);
                    break;
                case 2:
                    endpoints.a2b.getA2bStatus(A2bEventDiscoveryStatus);
                    break;
                default:
                    endpoints.most.send(mostMessage(uint16_t(user)));
                    break;
                }
            }
        });
    }
    // The worker's pumps run alongside, as they do on the connection.
    users.emplace_back([&] {
        while (!done) {
            pumpQueued(endpoints.most);
            std::this_thread::yield();
        }
    });

    // Each detached engine is marked retired at once and freed one round
    // later, so a call that still reached it would be counted first.
    int late = 0;
    std::unique_ptr<FakeBusEngine> retired;
    // At least 1000 rounds, and on until the users have made their requests
    // among them (a loaded machine may start them late).
    for (int round = 0; round < 1000 || (requests.load() <= 1000 && round < 1000000); ++round) {
        auto engine = std::make_unique<FakeBusEngine>();
        engine->setAutoAnswer(1);
        endpoints.attach(engine.get());
        endpoints.attach(nullptr);
        engine->retire();
        if (retired)
            late += retired->lateCalls();
        retired = std::move(engine);
    }
    late += retired->lateCalls();
    done = true;
    for (std::thread &user : users)
        user.join();
    EXPECT_EQ(late, 0);
    EXPECT_GT(requests.load(), 1000);
}

} // namespace

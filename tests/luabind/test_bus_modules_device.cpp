/*
 * Drives Lua scripts against a simulated device through the real connection, in both directions.
 * Traffic the simulator sends passes through the connection's device objects and their drivers to
 * the callbacks a script registered, which leave texts in notes or count in Lua globals; a
 * script's sends end up among the frames the simulator received. Every test connects first, then
 * adds its modules over the connected devices, and then requires them and registers callbacks
 * before any traffic starts. Results arrive asynchronously, so the tests wait for a condition up
 * to a time bound, and they lock the Lua state whenever they read it directly.
 */
#include "connect/bus_devices.h"
#include "gtest_wait.h"
#include "lua_device_fixture.h"
#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace vnluabind;
using testing::UnorderedElementsAre;

using connecttest::CmdA2bMsgSend;
using connecttest::CmdUdsMsgSend;

// The bus modules over the connection's own device objects.
using BusModulesOnDevice = LuaOnDevice;

TEST_F(BusModulesOnDevice, TrafficReachesScriptsAndScriptsReachTheDevice)
{
    connectWithNotes();
    // The driver wraps the connection's own device object, so connecting has to come first. A
    // module that could not be added ends the test here, before the script's require would fail
    // less clearly.
    ASSERT_TRUE(state.addLib(new most::MostLib(QVnpMostDeviceBind::create(connection->mostDevice()))).get());
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(state.addLib(new uds::UdsLib(QVnpUdsDeviceBind::create(connection->udsDevice()))).get());
    // Each callback leaves one note tagged with its origin, so the four items sent below give
    // exactly four notes.
    ASSERT_TRUE(
        state.runString("most=require'most' can=require'can' uds=require'uds' "
                        "most.register('msg', function(m) note('most', m) end) "
                        "most.register('ev', function(...) note('ev', ...) end) "
                        "can.register('msg', function(m) note('can', string.format('%x', m.id), #m) end) "
                        "uds.register('msg', function(m) note('uds', m.serviceid, m[1]) end)"))
        << reports.lastError();

    vn::test::SimMostMessage most;
    most.address = 0x0401;
    most.functionBlock = 0x22;
    most.instance = 1;
    most.function = 0x202;
    most.operation = 12;
    most.data = {0x1E};
    sim->sendMostMessage(0, most);
    // The script gets this event as a name followed by the two data values, "mprdelayed 2 1".
    sim->sendMostEvent(5, {2, 1});
    vn::test::SimCanFrame frame;
    frame.identifier = 0x18DAF110;
    frame.data = {0x02, 0x10, 0x03};
    sim->sendCanFrame(frame);
    sim->sendUdsMessage(0x62, {0xF1, 0x90, 0x41});
    ASSERT_TRUE(waitForNotes(4));
    // The notes come from different buses, so no order among them is required. Numbers pass
    // through Lua as decimals: service 0x62 shows as 98 and the first data byte 0xF1 as 241.
    EXPECT_THAT(notes.all(), UnorderedElementsAre("most MSG:0401.22.01.202.c.(1).1e", "ev mprdelayed 2 1",
                                                  "can 18daf110 3", "uds 98 241"));

    ASSERT_TRUE(
        state.runString("local m = uds.message() m.serviceid = 0x22 m.encodeNumber(0xF190, 2) m.send() "
                        "can.open(125000)"))
        << reports.lastError();
    // Looks for the request's bytes anywhere in a payload, so whatever surrounds them does not
    // matter. Service 0x22 followed by 0xF190 written high byte first gives 22 F1 90.
    const auto udsRequest = [this] {
        static const std::vector<uint8_t> request{0x22, 0xF1, 0x90};
        for (const auto &f : sim->receivedFrames()) {
            if (f.command == CmdUdsMsgSend && std::search(f.payload.begin(), f.payload.end(), request.begin(),
                                                          request.end()) != f.payload.end())
                return true;
        }
        return false;
    };
    // qWaitFor keeps processing events between its checks, so queued work of this thread goes on
    // while the test waits.
    EXPECT_TRUE(QTest::qWaitFor(udsRequest, connecttest::Bound));
    EXPECT_TRUE(QTest::qWaitFor([this] { return sim->jobs().canOpen; }, connecttest::Bound));
    // The rate checked is 500000, not the 125000 the script passed to can.open.
    EXPECT_EQ(sim->jobs().canBitRate, 500000u);
}

// Traffic reaches the modules a batch at a time: a burst far larger than a
// few hundred frames reaches a script that keeps up whole, in order.
TEST_F(BusModulesOnDevice, ABurstReachesTheScriptWhole)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(state.runString("can=require'can' seen = {} "
                                "can.register('msg', function(m) seen[#seen + 1] = m.id end)"))
        << reports.lastError();
    constexpr int burst = 3000;
    // Identifiers rise by one from 0x100, so the script's list shows both gaps and swaps. The data
    // byte simply wraps after 255 and is not checked.
    for (uint32_t n = 0; n < burst; ++n) {
        vn::test::SimCanFrame frame;
        frame.identifier = 0x100 + n;
        frame.data = {uint8_t(n)};
        sim->sendCanFrame(frame);
    }
    // Polled from the test while callbacks may be appending to the table, hence the lock around
    // the whole stack sequence.
    const auto seen = [this] {
        std::lock_guard guard(state);
        lua_State *L = state.luaState();
        lua_getglobal(L, "seen");
        const auto count = int(lua_objlen(L, -1));
        lua_pop(L, 1);
        return count;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return seen() >= burst; }, connecttest::Bound)) << seen();
    // Lua counts from 1, so entry i must hold 0x100 + i - 1: the first is 0x100 and the 3000th is
    // 0xCB7. The dropped counter must be 0 as well, which rules out a loss hidden by the count
    // alone.
    ASSERT_TRUE(state.runString("ordered = true for i = 1, #seen do "
                                "if seen[i] ~= 0x100 + i - 1 then ordered = false end end "
                                "note(tostring(can.dropped), tostring(ordered), tostring(#seen))"))
        << reports.lastError();
    ASSERT_TRUE(waitForNotes(1));
    EXPECT_EQ(notes.all().back(), "0 true 3000");
}

// The window's thread held while a bus brings more than a batch: the script
// gets the newest frames, in order, and its module counts every frame it
// missed, wherever it was dropped.
TEST_F(BusModulesOnDevice, FramesMissedWhileTheWindowIsHeldAreCounted)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    // last starts at -1 so that the first possible identifier, 0, still counts as rising.
    ASSERT_TRUE(state.runString("can=require'can' seen, last, ordered = 0, -1, true "
                                "can.register('msg', function(m) "
                                "if m.id <= last then ordered = false end last = m.id seen = seen + 1 end)"))
        << reports.lastError();
    // Has to exceed DeliveryBound, or nothing would be dropped and the expected difference below
    // would not hold.
    constexpr int Frames = 15000;
    std::mutex mutex;
    std::condition_variable arrived;
    int reported = 0;
    // A direct connection runs the lambda on the thread that emits the signal. A queued one would
    // need this thread's event loop, which is deliberately idle below, and would never be counted.
    // That is also why the counter needs the mutex.
    QObject::connect(
        connection->canDevice(), &vndsp::connect::QVnpCanDevice::onQVnpCanEvent, connection,
        [&](QVnpCanEvent, QVnpCanEventData) {
            std::lock_guard lock(mutex);
            ++reported;
            arrived.notify_all();
        },
        Qt::DirectConnection);
    for (int n = 0; n < Frames; ++n) {
        vn::test::SimCanFrame frame;
        frame.identifier = uint32_t(n);
        frame.data = {uint8_t(n)};
        sim->sendCanFrame(frame);
    }
    {
        // The window's thread serves nothing until the device object has
        // passed every frame on.
        std::unique_lock lock(mutex);
        // A condition variable blocks without processing events, unlike qWaitFor, and this is what
        // holds the window's thread.
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::milliseconds(connecttest::Bound), [&] {
            return reported == Frames;
        })) << reported;
    }
    // Runs a chunk directly on the Lua state under its lock. The chunk must return exactly one
    // value, because one is popped. lua_tointeger gives 0 for anything that is not a number.
    const auto global = [this](const char *chunk) {
        std::lock_guard guard(state);
        lua_State *L = state.luaState();
        luaL_dostring(L, chunk);
        const auto value = lua_tointeger(L, -1);
        lua_pop(L, 1);
        return int(value);
    };
    // Received and dropped frames together must reach 15000. Only then has every frame been
    // accounted for, and the exact checks below can follow.
    WAIT_TRUE_FOR(global("return seen + can.dropped") == Frames, connecttest::Bound);
    // What survives is exactly DeliveryBound frames. The last one has identifier 14999, so the
    // newest were kept and the oldest dropped.
    EXPECT_EQ(global("return can.dropped"), Frames - int(DeliveryBound));
    EXPECT_EQ(global("return last"), Frames - 1);
    // Turned into 1 or 0 in Lua because lua_tointeger does not convert booleans.
    EXPECT_EQ(global("return ordered and 1 or 0"), 1);
}

// A send returns once queued; the device's word on it comes later. A send
// the device refuses, and one it leaves unanswered past its time-out, reach
// the script as the events "refused" and "unanswered" with their counts,
// and the module's properties count them.
TEST_F(BusModulesOnDevice, AScriptIsToldOfTheSendsTheDeviceRefusedOrLeftUnanswered)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new uds::UdsLib(QVnpUdsDeviceBind::create(connection->udsDevice()))).get());
    ASSERT_TRUE(state.addLib(new a2b::A2bLib(QVnpA2bDeviceBind::create(connection->a2bDevice()))).get());
    ASSERT_TRUE(state.runString("uds = require 'uds' a2b = require 'a2b' "
                                "uds.register('ev', function(name, n) note('uds', name, n) end) "
                                "a2b.register('ev', function(name, n) note('a2b', name, n) end)"))
        << reports.lastError();
    // Shortened so that an unanswered send is reported soon.
    connection->udsDevice()->endpoint()->setAnswerTime(std::chrono::milliseconds(50));
    connection->a2bDevice()->endpoint()->setAnswerTime(std::chrono::milliseconds(50));
    // One bus to try: the module's name in Lua, the command whose fault is switched, and a header
    // field that module's messages have.
    struct Row
    {
        const char *module;
        uint16_t command;
        const char *field;
    };
    for (const Row row : {Row{"uds", CmdUdsMsgSend, "serviceid"}, Row{"a2b", CmdA2bMsgSend, "fktid"}}) {
        SCOPED_TRACE(row.module);
        {
            // Cleared under the lock that guards the texts, so the second bus starts from no notes
            // and the waits for one and two notes hold again.
            std::lock_guard guard(notes.mutex);
            notes.texts.clear();
        }
        const std::string send = std::string("local m = ") + row.module + ".message() m." + row.field +
                                 " = 0x22 m.encodeNumber(1) m.send()";
        // The first send is refused by an error reply. The wait for its note has to come before
        // the fault is lifted, or the device might accept the send after all.
        sim->setCommandFault(row.command, vn::test::SimulatedDevice::Fault::ErrorReply);
        ASSERT_TRUE(state.runString(send.c_str())) << reports.lastError();
        ASSERT_TRUE(waitForNotes(1));
        sim->setCommandFault(row.command, vn::test::SimulatedDevice::Fault::None);
        // Now the command itself is accepted but no answer follows, so the second send runs into
        // the time-out. Answers come back on only after that has been noted, ready for the next
        // row.
        sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = jobs.a2bAnswers = false; });
        ASSERT_TRUE(state.runString(send.c_str())) << reports.lastError();
        ASSERT_TRUE(waitForNotes(2));
        sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = jobs.a2bAnswers = true; });
        // Reads the module's own counters, which must agree with the events: one refused and one
        // unanswered give "1 1".
        const std::string counts =
            std::string("note(") + row.module + ".refused, " + row.module + ".unanswered)";
        ASSERT_TRUE(state.runString(counts.c_str())) << reports.lastError();
        const std::string name = row.module;
        EXPECT_THAT(notes.all(), testing::ElementsAre(name + " refused 1", name + " unanswered 1", "1 1"));
    }
}

// A script's UDS request whose server says "response pending" waits past
// the answer time; the script's next request leaves only after the answer,
// and nothing reaches the script as unanswered.
TEST_F(BusModulesOnDevice, AScriptsUdsRequestWaitsWhileTheServerSaysPending)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new uds::UdsLib(QVnpUdsDeviceBind::create(connection->udsDevice()))).get());
    // Silent before the first request leaves: the test answers for the server.
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = false; });
    constexpr auto answerTime = std::chrono::milliseconds(100);
    connection->udsDevice()->endpoint()->setAnswerTime(answerTime);
    // Both requests are handed over at once, so the second has to wait in the queue behind the
    // first.
    ASSERT_TRUE(state.runString("uds = require 'uds' "
                                "uds.register('ev', function(name, n) note('uds', name, n) end) "
                                "for i = 1, 2 do local m = uds.message() m.serviceid = 0x31 "
                                "  m.encodeNumber(i) m.send() end"))
        << reports.lastError();
    const auto requests = [&] {
        const auto frames = sim->receivedFrames();
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto &f) { return f.command == CmdUdsMsgSend; });
    };
    // Exactly one request has left, although the script sent two.
    WAIT_TRUE_FOR(requests() == 1, connecttest::Bound);
    for (int pending = 0; pending < 3; ++pending) {
        const auto said = std::chrono::steady_clock::now();
        // A negative response: 0x7F, then the service it concerns, 0x31, then code 0x78 for
        // "response pending".
        sim->sendUdsMessage(0x7F, {0x31, 0x78});
        // Lets 300 ms pass, three times the answer time, so a time-out that was not extended would
        // show. A note ends the wait early, and the assertion below then prints it.
        WAIT_TRUE_FOR(std::chrono::steady_clock::now() - said >= 3 * answerTime || !notes.all().empty(),
                      connecttest::Bound);
        ASSERT_TRUE(notes.all().empty()) << notes.all().front();
        EXPECT_EQ(requests(), 1);
    }
    // 0x71 is 0x31 plus 0x40, the positive answer to the first request, and it lets the second one
    // leave. The next answer completes that one.
    sim->sendUdsMessage(0x71, {0x01});
    WAIT_TRUE_FOR(requests() == 2, connecttest::Bound);
    sim->sendUdsMessage(0x71, {0x02});
    // The counter is read only once no answer is outstanding, so a late time-out cannot slip in
    // after the check.
    WAIT_TRUE_FOR(connection->udsDevice()->endpoint()->awaitingAnswers() == 0, connecttest::Bound);
    ASSERT_TRUE(state.runString("note(uds.unanswered)")) << reports.lastError();
    // The single note is the counter itself, which also proves that no event reached the script
    // during the whole test.
    EXPECT_THAT(notes.all(), testing::ElementsAre("0"));
}

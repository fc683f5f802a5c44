// A script run owns the bus requests it queued: when a reset, a restart or
// the pane ends the run, what had not left goes with it, counted in the bus
// log, and the next run hears nothing of it. Against the simulated device,
// with an ECU that never answers.

#include "connect/bus_devices.h"
#include "gtest_wait.h"
#include "lua_device_fixture.h"
#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "native_hold.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vnluabind;
using namespace vndsp::connect;
using testing::ElementsAre;

namespace {

// The next run's request; without the top bit, which would make a UDS
// routine request (0x31) one that asks for no answer.
constexpr uint8_t NextRunMark = 0x6E;

struct RunCase
{
    const char *module;
    uint16_t command;
    // The field that makes a message a request of the bus.
    const char *field;
    int queued;
};

std::string caseName(const testing::TestParamInfo<RunCase> &info)
{
    return std::string(info.param.module) + std::to_string(info.param.queued);
}

const RunCase runCases[] = {
    {"uds", 0x650, "serviceid", 5},
    {"uds", 0x650, "serviceid", 20},
    {"a2b", 0x645, "fktid", 5},
    {"a2b", 0x645, "fktid", 20},
};

// The bus's endpoint and log rows, whichever bus the case names.
class RunBus
{
public:
    RunBus(FtdiConnect *connection, const std::string &module)
        : m_connection(connection)
        , m_uds(module == "uds")
    {
        const auto take = [this](auto &&batch) {
            for (const auto &entry : batch.entries) {
                using Entry = std::decay_t<decltype(entry)>;
                if (entry.what == Entry::Dropped)
                    dropped.push_back(entry.sendsLost);
                else if (entry.what == Entry::SendFailed)
                    ++failed;
            }
        };
        if (m_uds)
            m_udsLog = connection->udsDevice()->logFeed().subscribe(take, DeliverySpacing, DeliveryBound);
        else
            m_a2bLog = connection->a2bDevice()->logFeed().subscribe(take, DeliverySpacing, DeliveryBound);
    }

    QVnpAnsweredBusEndpoint *endpoint() const
    {
        return m_uds ? static_cast<QVnpAnsweredBusEndpoint *>(m_connection->udsDevice()->endpoint())
                     : m_connection->a2bDevice()->endpoint();
    }
    vnlua::Lib *library() const
    {
        if (m_uds)
            return new uds::UdsLib(QVnpUdsDeviceBind::create(m_connection->udsDevice()));
        return new a2b::A2bLib(QVnpA2bDeviceBind::create(m_connection->a2bDevice()));
    }
    // A message from the bus: once a script has it, whatever the bus told
    // before it has reached the script too.
    void receive(vn::test::SimulatedDevice *sim) const
    {
        if (m_uds)
            sim->sendUdsMessage(0x7E, {0});
        else
            sim->sendA2bMessage({});
    }

    // Rows of the bus log, on the GUI thread.
    std::vector<uint64_t> dropped;
    int failed = 0;

private:
    FtdiConnect *m_connection;
    bool m_uds;
    std::unique_ptr<LogSubscription<UdsLogEntry>> m_udsLog;
    std::unique_ptr<LogSubscription<A2bLogEntry>> m_a2bLog;
};

// The last payload byte of each request of the bus that reached the device,
// in arrival order: the mark each run's script gave its requests.
std::vector<uint8_t> marksAtDevice(vn::test::SimulatedDevice *sim, uint16_t command)
{
    std::vector<uint8_t> marks;
    for (const auto &frame : sim->receivedFrames()) {
        if (frame.command == command && !frame.payload.empty())
            marks.push_back(frame.payload.back());
    }
    return marks;
}

std::string queueRequests(const RunCase &run)
{
    return std::string("bus = require '") + run.module + "' for i = 1, " + std::to_string(run.queued) +
           " do local m = bus.message() m." + run.field + " = 0x31 m.encodeNumber(i, 1) m.send() end";
}

std::string listen(const RunCase &run)
{
    return std::string("bus = require '") + run.module +
           "' bus.register('ev', function(name, n) note(name, n) end) "
           "bus.register('msg', function() note('msg') end)";
}

std::string sendOne(const RunCase &run)
{
    return std::string("local m = bus.message() m.") + run.field + " = 0x31 m.encodeNumber(" +
           std::to_string(NextRunMark) + ", 1) m.send()";
}

int globalNumber(vnlua::State &state, const char *chunk)
{
    std::lock_guard guard(state);
    lua_State *L = state.luaState();
    luaL_dostring(L, chunk);
    const auto value = int(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return value;
}

void giveNote(vnlua::State &state)
{
    std::lock_guard guard(state);
    lua_register(state.luaState(), "note", &busfakes::note);
}

// Run 1 queues its requests to a silent ECU (runOne runs the chunk that
// does), and its run ends (end()) after the first left; run 2 (on the State end() leaves, its bus library
// registered) listens, sends nothing, then one request. None of run 1's
// queued requests reaches the device, run 2's goes next, what run 1 had on
// its way is told unanswered in the log and not to run 2, and run 2 counts
// only its own.
void endRunWithRequestsQueued(const RunCase &run, vn::test::SimulatedDevice *sim, busfakes::Notes &notes,
                              RunBus &bus, const std::function<void(const std::string &)> &runOne,
                              const std::function<vnlua::State &()> &end)
{
    sim->configureJobs([](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = jobs.a2bAnswers = false; });
    ASSERT_NO_FATAL_FAILURE(runOne(queueRequests(run)));
    WAIT_TRUE_FOR(!marksAtDevice(sim, run.command).empty(), connecttest::Bound);

    vnlua::State &state = end();
    giveNote(state);
    ASSERT_TRUE(state.runString(listen(run).c_str()));
    // Once what run 1 had on its way was told, everything of it that left
    // is at the device: the first, or a few more on a slow machine.
    WAIT_TRUE_FOR(bus.endpoint()->awaitingAnswers() == 0, connecttest::Bound);
    const std::vector<uint8_t> left = marksAtDevice(sim, run.command);
    ASSERT_LT(left.size(), std::size_t(run.queued));
    for (std::size_t i = 0; i < left.size(); ++i)
        EXPECT_EQ(left[i], i + 1);
    WAIT_TRUE_FOR(bus.endpoint()->unansweredSends() == left.size(), connecttest::Bound);
    bus.receive(sim);
    WAIT_TRUE_FOR(notes.all().size() >= 1, connecttest::Bound);
    EXPECT_EQ(globalNumber(state, "return bus.unanswered"), 0);

    ASSERT_TRUE(state.runString(sendOne(run).c_str()));
    WAIT_TRUE_FOR(bus.endpoint()->unansweredSends() == left.size() + 1, connecttest::Bound);
    bus.receive(sim);
    WAIT_TRUE_FOR(notes.all().size() >= 3, connecttest::Bound);
    EXPECT_THAT(notes.all(), ElementsAre("msg", "unanswered 1", "msg"));
    EXPECT_EQ(globalNumber(state, "return bus.unanswered"), 1);
    std::vector<uint8_t> expected = left;
    expected.push_back(NextRunMark);
    EXPECT_EQ(marksAtDevice(sim, run.command), expected);

    WAIT_TRUE_FOR(bus.failed == int(left.size()) + 1, connecttest::Bound);
    EXPECT_THAT(bus.dropped, ElementsAre(uint64_t(run.queued) - left.size()));
    EXPECT_EQ(bus.endpoint()->queuedCount(), 0u);
}

} // namespace

// Over the modules in a State of their own, which restarts.
class RunEndOnDevice : public LuaOnDevice, public testing::WithParamInterface<RunCase>
{
};

TEST_P(RunEndOnDevice, ARestartTakesTheRunsQueuedRequestsWithIt)
{
    connectWithNotes();
    RunBus bus(connection, GetParam().module);
    endRunWithRequestsQueued(
        GetParam(), sim, notes, bus,
        [&](const std::string &chunk) {
            ASSERT_TRUE(state.addLib(bus.library()).get());
            ASSERT_TRUE(state.runString(chunk.c_str())) << reports.lastError();
        },
        [&]() -> vnlua::State & {
            state.restart();
            EXPECT_TRUE(state.addLib(bus.library()).get());
            return state;
        });
}

INSTANTIATE_TEST_SUITE_P(Buses, RunEndOnDevice, testing::ValuesIn(runCases), caseName);

// A run stuck where the stop cannot reach it is given up at the restart: its
// queued requests go all the same, though its engine lives on.
using StuckRunOnDevice = LuaOnDevice;

TEST_F(StuckRunOnDevice, AGivenUpRunsQueuedRequestsGoWithIt)
{
    connectWithNotes();
    RunBus bus(connection, "uds");
    NativeHold stuck;
    NativeHold::current = &stuck;
    // Let go also when a check fails, and wait for the given-up engine to
    // leave the hold before it goes.
    struct Release
    {
        NativeHold &hold;
        vnlua::State &state;
        ~Release()
        {
            hold.release();
            vnlua::test::eventually([this] {
                const vnlua::State::Stopping left = state.stopping();
                return left.stopping + left.givenUp + left.closing == 0;
            });
            NativeHold::current = nullptr;
        }
    } release{stuck, state};
    endRunWithRequestsQueued(
        runCases[1], sim, notes, bus,
        [&](const std::string &chunk) {
            ASSERT_TRUE(state.addLib(bus.library()).get());
            {
                std::lock_guard guard(state);
                lua_register(state.luaState(), "hold", &NativeHold::hold);
            }
            state.doString((chunk + " hold()").c_str());
            ASSERT_TRUE(stuck.waitEntered(std::chrono::milliseconds(connecttest::Bound)));
        },
        [&]() -> vnlua::State & {
            state.restart();
            EXPECT_EQ(state.stopping().stopping, 1u);
            EXPECT_TRUE(state.addLib(bus.library()).get());
            return state;
        });
}

// Through the window's script pane over the connection singleton: the
// pane's Reset ends run 1.
class RunEndInThePane : public connecttest::FtdiConnectTest, public testing::WithParamInterface<RunCase>
{
protected:
    void SetUp() override
    {
        connecttest::FtdiConnectTest::SetUp();
        ASSERT_EQ(FtdiConnect::instance(), connection);
        busfakes::currentNotes = &notes;
    }
    void TearDown() override
    {
        pane.reset();
        busfakes::currentNotes = nullptr;
        connecttest::FtdiConnectTest::TearDown();
    }

    std::unique_ptr<ScriptWidget> pane;
    busfakes::Notes notes;
};

TEST_P(RunEndInThePane, AResetTakesTheRunsQueuedRequestsWithIt)
{
    connectDevice();
    RunBus bus(connection, GetParam().module);
    pane = std::make_unique<ScriptWidget>();
    endRunWithRequestsQueued(
        GetParam(), sim, notes, bus,
        [&](const std::string &chunk) { ASSERT_TRUE(pane->console()->state()->runString(chunk.c_str())); },
        [&]() -> vnlua::State & {
            pane->reset();
            return *pane->console()->state();
        });
}

INSTANTIATE_TEST_SUITE_P(Buses, RunEndInThePane, testing::Values(runCases[1], runCases[3]), caseName);

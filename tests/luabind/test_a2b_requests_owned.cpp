// A script's A2B I2C requests are its run's, as its bus records are: they
// wait in the endpoint and leave one at a time behind the user's own work,
// and the run's end takes those that have not left with it, counted in the
// bus log's "Dropped" row. Against the simulated device at the line's rate
// (23,040 bytes a second both ways).

#include "connect/bus_devices.h"
#include "gtest_wait.h"
#include "lua_device_fixture.h"
#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace vnluabind;
using namespace vndsp::connect;

namespace {

constexpr uint16_t I2cCommand = 0x64A;
constexpr uint32_t LineRate = 23040;
// The run's requests go to this I2C address, the next run's to another.
constexpr int RunAddress = 0x50;
constexpr int NextRunAddress = 0x51;

// The I2C address of each I2C request that reached the device, in order.
std::vector<int> i2cAddresses(const vn::test::SimulatedDevice &device)
{
    std::vector<int> addresses;
    for (const auto &frame : device.receivedFrames()) {
        if (frame.command == I2cCommand && frame.payload.size() >= 2)
            addresses.push_back(frame.payload[0] << 8 | frame.payload[1]);
    }
    return addresses;
}

std::string queueI2c(int count)
{
    return "a2b = require 'a2b' for i = 1, " + std::to_string(count) + " do a2b.i2c(" +
           std::to_string(RunAddress) + ", 1, {i % 256}) end";
}

class A2bRequestsOwned : public LuaOnDevice
{
protected:
    void SetUp() override
    {
        LuaOnDevice::SetUp();
        if (HasFatalFailure())
            return;
        connectWithNotes();
        sim->setHostByteRateLimit(LineRate);
        sim->setByteRateLimit(LineRate);
        sim->clearLogs();
        m_log = connection->a2bDevice()->logFeed().subscribe(
            [this](auto &&batch) {
                for (const auto &entry : batch.entries) {
                    if (entry.what == A2bLogEntry::Dropped)
                        dropped.push_back(entry.sendsLost);
                }
            },
            DeliverySpacing, DeliveryBound);
    }

    int arrived() const { return int(i2cAddresses(*sim).size()); }

    // Run 1 queues Requests I2C writes and ends (end()) once 20 reached the
    // device; run 2 (on the State end() gives) asks once. Every request of
    // run 1 reached the device or is counted in the "Dropped" row, none
    // reached it after run 2's, and run 2's is answered.
    void endRunWithI2cQueued(const std::function<void(const std::string &)> &runOne,
                             const std::function<vnlua::State &()> &end)
    {
        constexpr int Requests = 500;
        ASSERT_NO_FATAL_FAILURE(runOne(queueI2c(Requests)));
        WAIT_TRUE_FOR(arrived() >= 20, connecttest::Bound);
        vnlua::State &next = end();
        {
            std::lock_guard guard(next);
            lua_register(next.luaState(), "note", &busfakes::note);
        }
        WAIT_TRUE_FOR(dropped.size() == 1, connecttest::Bound) << arrived() << " arrived";
        ASSERT_TRUE(next.runString(("a2b = require 'a2b' a2b.i2c(" + std::to_string(NextRunAddress) +
                                    ", 2, {}, 4).after(function(code) note('answered', code) end)")
                                       .c_str()));
        ASSERT_TRUE(waitForNotes(1));
        EXPECT_EQ(notes.all().front(), "answered 1");
        const std::vector<int> addresses = i2cAddresses(*sim);
        ASSERT_FALSE(addresses.empty());
        EXPECT_EQ(addresses.back(), NextRunAddress);
        EXPECT_EQ(std::count(addresses.begin(), addresses.end(), NextRunAddress), 1);
        const int runOneArrived = int(addresses.size()) - 1;
        // What was on its way at the end still went: at most the one in
        // flight then.
        EXPECT_EQ(uint64_t(runOneArrived) + dropped.front(), uint64_t(Requests))
            << runOneArrived << " arrived, " << dropped.front() << " dropped";
        EXPECT_LT(runOneArrived, Requests / 2);
        EXPECT_EQ(connection->a2bDevice()->endpoint()->queuedRequests(), 0u);
    }

    std::vector<uint64_t> dropped;

private:
    std::unique_ptr<LogSubscription<A2bLogEntry>> m_log;
};

} // namespace

TEST_F(A2bRequestsOwned, ARestartTakesTheRunsQueuedI2cRequestsWithIt)
{
    auto *library = new a2b::A2bLib(QVnpA2bDeviceBind::create(connection->a2bDevice()));
    endRunWithI2cQueued(
        [&](const std::string &chunk) {
            ASSERT_TRUE(state.addLib(library).get());
            ASSERT_TRUE(state.runString(chunk.c_str())) << reports.lastError();
        },
        [&]() -> vnlua::State & {
            state.restart();
            EXPECT_TRUE(
                state.addLib(new a2b::A2bLib(QVnpA2bDeviceBind::create(connection->a2bDevice()))).get());
            return state;
        });
}

TEST_F(A2bRequestsOwned, TheWindowsResetTakesTheRunsQueuedI2cRequestsWithIt)
{
    ASSERT_EQ(FtdiConnect::instance(), connection);
    auto pane = std::make_unique<ScriptWidget>();
    endRunWithI2cQueued(
        [&](const std::string &chunk) { ASSERT_TRUE(pane->console()->state()->runString(chunk.c_str())); },
        [&]() -> vnlua::State & {
            pane->reset();
            return *pane->console()->state();
        });
    pane.reset();
}

// A rename made while a script's 3,000 I2C requests run reaches the device
// behind at most the few requests already on the line, not behind the rest.
TEST_F(A2bRequestsOwned, AnEditGoesBeforeAScriptsI2cRequests)
{
    constexpr int Requests = 3000;
    ASSERT_TRUE(state.addLib(new a2b::A2bLib(QVnpA2bDeviceBind::create(connection->a2bDevice()))).get());
    ASSERT_TRUE(state.runString(queueI2c(Requests).c_str())) << reports.lastError();
    WAIT_TRUE_FOR(arrived() >= 20, connecttest::Bound);
    const std::size_t framesBefore = sim->receivedFrames().size();
    model->setName("Renamed beside I2C");
    WAIT_TRUE_FOR(std::string(sim->dspSettings()->name) == "Renamed beside I2C", connecttest::Bound);
    const auto frames = sim->receivedFrames();
    const auto write = std::find_if(frames.begin() + std::ptrdiff_t(framesBefore), frames.end(),
                                    [](const auto &f) { return f.command >= 0x700 && f.command <= 0x708; });
    ASSERT_NE(write, frames.end());
    const auto i2cAhead = std::count_if(frames.begin() + std::ptrdiff_t(framesBefore), write,
                                        [](const auto &f) { return f.command == I2cCommand; });
    EXPECT_LE(i2cAhead, 3);
    EXPECT_LT(arrived(), Requests);
    state.restart();
}

#include "lua_device_fixture.h"
#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace vnluabind;
using testing::ElementsAre;
using testing::StartsWith;
using testing::UnorderedElementsAre;

namespace {

// The "a2b" module over the connection's A2B device object, with the
// simulated device behind the driver table.
class A2bOnDevice : public LuaOnDevice
{
protected:
    void SetUp() override
    {
        LuaOnDevice::SetUp();
        connectWithNotes();
        ASSERT_TRUE(state.addLib(new a2b::A2bLib(QVnpA2bDeviceBind::create(connection->a2bDevice()))).get());
        ASSERT_TRUE(state.runString("a2b = require 'a2b' "
                                    "function row(t) local s = {} for i, v in ipairs(t or {}) do "
                                    "s[i] = string.format('%X', v) end return table.concat(s, ',') end"))
            << reports.lastError();
    }
};

} // namespace

TEST_F(A2bOnDevice, RequestsStatusAndEventsReachTheDevice)
{
    state.doString(
        "coroutine.wrap(function() local f = a2b.i2c(0x50, 1, {1, 2}, 4) f.wait() "
        "local c, b = f.value() note('i2c', c, row(b)) end)() "
        "for _, kind in ipairs({3, 4, 5}) do a2b.fetchStatus(kind) end "
        "note('status', tostring(a2b.getDiscoveryStatus()[1]), tostring(a2b.getDiscoveryStatus()[2]), "
        "     a2b.getDiscoveryStatus()[3], tostring(a2b.getPowerFaultStatus()[1]), "
        "     a2b.getPowerFaultStatus()[2], a2b.getPowerFaultStatus()[3], "
        "     tostring(a2b.getBusDropStatus()[1]), a2b.getBusDropStatus()[2]) "
        "a2b.register('ev', function(...) note('ev', ...) end)");
    ASSERT_TRUE(waitForNotes(2)) << reports.lastError();
    sim->sendA2bEvent(5, {0xFF, 0xFF});
    ASSERT_TRUE(waitForNotes(3)) << reports.lastError();
    // A request still running at wait() completes after the line that made
    // it; one answered before (a loaded machine) does not yield at all.
    const std::vector<std::string> seen = notes.all();
    EXPECT_THAT(std::vector(seen.begin(), seen.begin() + 2),
                UnorderedElementsAre("status true true 2 true 3 1029 true 1543", "i2c 1 C0,C1,C2,C3"));
    EXPECT_EQ(seen.at(2), "ev busdrop 255 0");
}

TEST_F(A2bOnDevice, UnpluggingEndsAPendingRequestWithAFailure)
{
    // Never answered: only the unplug can end the request.
    constexpr uint16_t i2cCommand = 0x64A;
    sim->setCommandFault(i2cCommand, vn::test::SimulatedDevice::Fault::Silent);
    state.doString("coroutine.wrap(function() local f = a2b.i2c(0x50, 1, {}, 4) note('sent') f.wait() "
                   "note('i2c', f.value()) end)()");
    ASSERT_TRUE(waitForNotes(1));
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForNotes(2)) << reports.lastError();
    EXPECT_THAT(notes.all().at(1), StartsWith("i2c -"));
}

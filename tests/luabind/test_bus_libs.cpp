#include "bus_test_support.h"
#include "native_hold.h"

#include "../scripting/lua_test_support.h"
#include "luabind/bus_libs.h"
#include "scripting/lua_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace busfakes;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {} // namespace

// The modules in a State with a Lua thread; the test plays the device by
// calling the handlers the modules gave their fake drivers.
class BusLibs : public ::testing::Test
{
protected:
    void SetUp() override
    {
        currentNotes = &notes;
        install();
    }
    void TearDown() override
    {
        state.close();
        currentNotes = nullptr;
    }

    void install()
    {
        ASSERT_TRUE(state.addLib(new vnluabind::most::MostLib(most)).get());
        ASSERT_TRUE(state.addLib(new vnluabind::can::CanLib(can)).get());
        ASSERT_TRUE(state.addLib(new vnluabind::uds::UdsLib(uds)).get());
        run("most=require'most' can=require'can' uds=require'uds'");
        std::lock_guard guard(state);
        lua_register(state.luaState(), "note", &note);
    }
    // Runs the chunk on the test's thread under the State lock.
    void run(const std::string &chunk) { ASSERT_TRUE(state.runString(chunk.c_str())) << reports.lastError(); }
    // What the chunk returns, as text.
    std::string eval(const std::string &chunk)
    {
        const std::string source = "result = tostring((function() " + chunk + "\nend)())";
        if (!state.runString(source.c_str()))
            return "error: " + reports.lastError();
        std::lock_guard guard(state);
        lua_getglobal(state.luaState(), "result");
        std::string text = lua_tostring(state.luaState(), -1);
        lua_pop(state.luaState(), 1);
        return text;
    }
    // Waits until every job posted so far has run.
    void flush()
    {
        ASSERT_TRUE(state.execute([] {}).get());
    }

    std::shared_ptr<FakeMost> most = std::make_shared<FakeMost>();
    std::shared_ptr<FakeCan> can = std::make_shared<FakeCan>();
    std::shared_ptr<FakeUds> uds = std::make_shared<FakeUds>();
    vnlua::State state{vnlua::State::allLibraries, true};
    vnlua::test::Reports reports{state};
    Notes notes;
};

TEST_F(BusLibs, MessageRunsItsListsInOrderOnTheLuaThreadWithOneObject)
{
    run("most.register('all', function(m) note('all', m, rawequal(m, first)) end) "
        "most.register('msg', function(m) note('msg', m, rawequal(m, first)) end) "
        "most.register('ctrlmsg', function(m) first = m note('ctrlmsg', m) end)");
    MostMsgStruct record{};
    record.address = 0x0401;
    record.fblockId = 0x22;
    record.instId = 1;
    record.fktId = 0x202;
    record.opType = 2;
    record.length = 1;
    record.data[0] = 0x1E;
    most->deliver(record);
    // The module copied the record: overwriting it now changes nothing.
    std::memset(&record, 0xAB, sizeof record);
    ASSERT_TRUE(notes.waitFor(3));
    EXPECT_THAT(notes.all(),
                ElementsAre("ctrlmsg MSG:0401.22.01.202.2.(1).1e", "msg MSG:0401.22.01.202.2.(1).1e true",
                            "all MSG:0401.22.01.202.2.(1).1e true"));
    for (std::thread::id thread : notes.threads)
        EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(BusLibs, EventsCarryTheirNames)
{
    run("most.register('ev', function(...) note('ev', ...) end) "
        "most.register('all', function(...) note('all', ...) end) "
        "can.register('ev', function(...) note('can', ...) end) "
        "uds.register('ev', function(...) note('uds', ...) end)");
    most->raise(static_cast<MostEventType>(5), 2, 1);
    ASSERT_TRUE(notes.waitFor(2));
    EXPECT_THAT(notes.all(), ElementsAre("ev mprdelayed 2 1", "all mprdelayed 2 1"));

    for (int kind : {2, 7, 8, 6, 3, 4, 9})
        most->raise(static_cast<MostEventType>(kind), 0, 0);
    can->raise(CanEventTransmit, 4, 5);
    can->raise(static_cast<CanEventType>(0), 0, 0);
    UdsMsgStruct request{};
    uds->deliver(request);
    ASSERT_TRUE(notes.waitFor(2 + 14 + 2));
    flush();
    // Each library keeps its own order; the libraries take turns.
    std::vector<std::string> evNames;
    std::vector<std::string> canNames;
    for (const std::string &line : notes.all()) {
        if (line.rfind("ev ", 0) == 0)
            evNames.push_back(line);
        else if (line.rfind("can ", 0) == 0)
            canNames.push_back(line);
    }
    EXPECT_THAT(evNames,
                ElementsAre("ev mprdelayed 2 1", "ev criticalUnlock 0 0", "ev lockstable 0 0",
                            "ev lightoff 0 0", "ev unknown 0 0", "ev npr 0 0", "ev mpr 0 0", "ev mode 0 0"));
    EXPECT_THAT(canNames, ElementsAre("can CanEventTransmit 4 5", "can unknown 0 0"));
    EXPECT_EQ(notes.all().size(), 18u);
}

// A bus far faster than the script: while the Lua thread is busy, messages
// beyond the library's limit push out the oldest waiting ones. The script
// gets the newest, in order, and reads how many were dropped.
TEST_F(BusLibs, AFloodKeepsTheNewestUpToTheLimit)
{
    run("most.register('msg', function(m) note(tostring(m.fktid)) end)");
    std::promise<void> release;
    std::future<bool> busy = state.execute([held = release.get_future().share()] { held.wait(); });
    // The limit holds a driver's whole batch.
    constexpr int kept = int(vnluabind::DeliveryBound);
    constexpr int sent = kept + 1000;
    for (int i = 0; i < sent; ++i) {
        MostMsgStruct record{};
        record.fktId = uint16_t(i);
        most->deliver(record);
    }
    release.set_value();
    ASSERT_EQ(busy.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(notes.waitFor(kept));
    flush();
    const std::vector<std::string> all = notes.all();
    ASSERT_EQ(all.size(), size_t(kept));
    for (int i = 0; i < kept; ++i)
        EXPECT_EQ(all[i], std::to_string(sent - kept + i));
    EXPECT_EQ(eval("return most.dropped"), std::to_string(sent - kept));
}

TEST_F(BusLibs, RegisterAndFailingCallbacks)
{
    EXPECT_EQ(eval("return most.register('ev', 5)"), "0");
    EXPECT_EQ(eval("return most.register(true, print)"), "1");
    EXPECT_EQ(eval("return most.register(true, print)"), "2");
    EXPECT_EQ(eval("return #debug.getregistry().most._cb['true']"), "2");
    EXPECT_THAT(eval("return most.register()"), HasSubstr("Unknown type found"));

    run("most.register('ev', function() error('boom') end) "
        "most.register('all', function(name) note('all', name) end)");
    most->raise(static_cast<MostEventType>(2), 0, 0);
    ASSERT_TRUE(notes.waitFor(1));
    EXPECT_THAT(notes.all(), ElementsAre("all criticalUnlock"));
    ASSERT_TRUE(reports.waitErrors(1));
    EXPECT_THAT(reports.lastError(), HasSubstr("Could not call callback\n"));
    EXPECT_THAT(reports.lastError(), HasSubstr("boom"));
}

TEST_F(BusLibs, StatusModeOpenAndParameters)
{
    most->busStatus = {0, 7, 8, 9};
    EXPECT_EQ(eval("return most.mpr .. ' ' .. most.npr .. ' ' .. most.lightlock .. ' ' .. most.mode"),
              "7 8 9 slave");
    run("most.mode = 'master' most.mode = 'Master' most.mode = 'slave' most.lightlock = 1");
    EXPECT_THAT(most->modes, ElementsAre(true, false));
    EXPECT_EQ(eval("return most.lightlock"), "9");
    most->master = true;
    EXPECT_EQ(eval("return most.mode"), "master");
    run("most.open()");
    EXPECT_EQ(most->opens, 1);

    EXPECT_EQ(eval("return select('#', can.open(125000))"), "0");
    EXPECT_THAT(can->opens, ElementsAre(500000));
    EXPECT_EQ(eval("return select('#', can.setParam(1, 0))"), "0");
    EXPECT_THAT(can->params, ElementsAre(std::pair{1, false}));
    EXPECT_THAT(eval("can.setParam('x', 1)"), HasSubstr("bad argument #1"));
    EXPECT_THAT(eval("can.setParam(1)"), HasSubstr("bad argument #2"));
    EXPECT_EQ(can->params.size(), 1u);
}

// Records whose length field claims more than the record holds give objects
// no longer than the data.
TEST_F(BusLibs, ReceivedLengthsAreBoundedByTheRecord)
{
    run("most.register('msg', function(m) note(#m) end) can.register('msg', function(m) note(#m) end) "
        "uds.register('msg', function(m) note(#m, m[#m]) end)");
    MostMsgStruct mostRecord{};
    mostRecord.length = 300;
    most->deliver(mostRecord);
    CanFrameStruct frame{};
    frame.length = 12;
    can->deliver(frame);
    UdsMsgStruct udsRecord{};
    udsRecord.length = 0xFFFF;
    udsRecord.data[255] = 7;
    uds->deliver(udsRecord);
    ASSERT_TRUE(notes.waitFor(3));
    EXPECT_THAT(notes.all(), ElementsAre("256", "8", "256 7"));
}

TEST_F(BusLibs, RestartWithADeliveryQueuedRunsNothing)
{
    run("most.register('msg', function(m) note('late') end)");
    {
        // The Lua thread cannot take the lock, so the delivery waits in the
        // queue while the restart deletes the library.
        std::lock_guard guard(state);
        MostMsgStruct record{};
        most->deliver(record);
        state.restart();
    }
    flush();
    EXPECT_TRUE(notes.all().empty());
    EXPECT_FALSE(most->hasHandlers());
    EXPECT_EQ(most->closes, 1);
    // The driver calls nothing any more, also when asked to.
    most->deliver(MostMsgStruct{});
    most->raise(static_cast<MostEventType>(2), 0, 0);
    flush();
    EXPECT_TRUE(notes.all().empty());
}

// A script stuck where the stop cannot reach it: its engine is given up, and
// a message its bus library's driver still receives reaches nothing, least
// of all the next script's function registered under the same name.
TEST_F(BusLibs, AGivenUpEngineDeliversNothingToTheNextOne)
{
    NativeHold stuck;
    NativeHold::current = &stuck;
    {
        std::lock_guard guard(state);
        lua_register(state.luaState(), "hold", &NativeHold::hold);
    }
    state.doString("most.register('msg', function() note('old') end) hold()");
    ASSERT_TRUE(stuck.waitEntered(20s));
    state.restart();

    auto next = std::make_shared<FakeMost>();
    ASSERT_TRUE(state.addLib(new vnluabind::most::MostLib(next)).get());
    {
        std::lock_guard guard(state);
        lua_register(state.luaState(), "note", &note);
    }
    run("most = require'most' most.register('msg', function() note('new') end)");
    most->deliver(MostMsgStruct{});
    next->deliver(MostMsgStruct{});
    ASSERT_TRUE(notes.waitFor(1));
    flush();
    EXPECT_THAT(notes.all(), ElementsAre("new"));

    stuck.release();
    // Freed when its thread returns: the old library lets go of its driver.
    EXPECT_TRUE(vnlua::test::eventually([&] { return !most->hasHandlers(); }));
    NativeHold::current = nullptr;
}

#pragma once

#include "../connect/ftdi_connect_fixture.h"
#include "../scripting/lua_test_support.h"
#include "bus_test_support.h"

#include <QTest>

#include <mutex>

// Script libraries over the connection's device objects, with the simulated
// device behind the driver table and a State with a Lua thread in which
// scripts report through note().
class LuaOnDevice : public connecttest::FtdiConnectTest
{
protected:
    void TearDown() override
    {
        state.close();
        busfakes::currentNotes = nullptr;
        connecttest::FtdiConnectTest::TearDown();
    }

    // Connects the device and gives scripts note().
    void connectWithNotes()
    {
        connectDevice();
        busfakes::currentNotes = &notes;
        std::lock_guard guard(state);
        lua_register(state.luaState(), "note", &busfakes::note);
    }

    // Waits while serving the GUI thread, where the drivers' signals arrive.
    bool waitForNotes(size_t count)
    {
        return QTest::qWaitFor([&] { return notes.all().size() >= count; }, connecttest::Bound);
    }

    vnlua::State state{vnlua::State::allLibraries, true};
    vnlua::test::Reports reports{state};
    busfakes::Notes notes;
};

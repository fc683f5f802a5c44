// What a script and the window change reaches the device while a script runs
// and the window's thread waits for the script's state: the connection's
// conversion of the model is served by that wait, as the script's own calls
// are. The script holds its State until the simulated device's block holds
// the change, so the window's thread is inside its wait all that time.

#include "lua_device_fixture.h"

#include "gtest_wait.h"
#include "luabind/gui_executor.h"
#include "luabind/timer_lib.h"
#include "luabind/vndsp_model_lib.h"

#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vnluabind::widget::GuiExecutor;

vn::test::SimulatedDevice *watchedDevice = nullptr;

std::string nameOn(vn::test::SimulatedDevice *device)
{
    const std::unique_ptr<VnpDspSettings> block = device->dspSettings();
    return std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE));
}
std::chrono::steady_clock::time_point watchEnd;

// Lua: deviceHolds(name) is true once the device's block holds the tune
// name; it looks again a few milliseconds later, and raises once the test's
// bound has passed, so a change that never arrives ends the script.
int deviceHolds(lua_State *L)
{
    const std::string wanted = luaL_checkstring(L, 1);
    if (nameOn(watchedDevice) == wanted) {
        lua_pushboolean(L, 1);
        return 1;
    }
    if (std::chrono::steady_clock::now() >= watchEnd)
        return luaL_error(L, "the device never held '%s'", wanted.c_str());
    std::this_thread::sleep_for(2ms);
    lua_pushboolean(L, 0);
    return 1;
}

class DeviceWritesWhileScriptsRun : public LuaOnDevice
{
protected:
    void SetUp() override
    {
        LuaOnDevice::SetUp();
        if (HasFatalFailure())
            return;
        // As the console sets up the program's State: this thread's waits for
        // the State lock serve what is handed to the GUI thread.
        GuiExecutor::instance().serveDuringLockWaits(state);
        connectWithNotes();
        watchedDevice = sim;
        watchEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(connecttest::Bound);
        std::future<bool> model = state.addLib(new vnluabind::VnDspModelLib);
        ASSERT_TRUE(vnluabind::widget::waitServing(state, model));
        auto *timer = new vnluabind::TimerLib();
        timer->addConstructor("create", &vnluabind::TimerLib::create);
        std::future<bool> timers = state.addLib(timer);
        ASSERT_TRUE(vnluabind::widget::waitServing(state, timers));
        std::lock_guard guard(state);
        lua_register(state.luaState(), "deviceHolds", &deviceHolds);
    }
    void TearDown() override
    {
        state.close();
        state.setLockWaitService({}, nullptr);
        LuaOnDevice::TearDown();
    }

    // Runs the script on the Lua thread; once it has noted that it runs,
    // this thread does what the window does before it waits for the State
    // lock (serving only through that wait) until the script has ended.
    void runAndWaitForTheScript(const std::string &script, const std::function<void()> &beforeTheWait = {})
    {
        const size_t before = notes.all().size();
        state.doString(("note('running') " + script).c_str());
        ASSERT_TRUE(notes.waitFor(before + 1)) << "the script did not start";
        if (beforeTheWait)
            beforeTheWait();
        state.lock();
        state.unlock();
    }

    std::string deviceName() const { return nameOn(sim); }
};

// A script that runs a timer and prints loads a tune, then waits for the
// device while it holds the State: the window's thread, waiting for that
// State, runs the load and the conversion of the tune for the device. Then
// the window renames the tune and waits for the State again while a script
// prints until the device holds the new name.
TEST_F(DeviceWritesWhileScriptsRun, TheDeviceGetsTheChangesWhileTheWindowWaitsForTheScript)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tune = dir.filePath("script.rax");
    model->setName("Loaded by a script");
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    model->setName("Before the script");
    WAIT_TRUE_FOR(deviceName() == "Before the script", connecttest::Bound);

    runAndWaitForTheScript("local t = require('timer').create() "
                           "t.register('timeout', function() print('tick') end) t.start(10, 1) "
                           "local code = require('vndspmodel').instance().loadConfiguration('" +
                           tune.toStdString() +
                           "') "
                           "note('loaded', code) "
                           "while not deviceHolds('Loaded by a script') do print('waiting for the tune') end "
                           "note('the tune is on the device') t.stop()");
    runAndWaitForTheScript(
        "while not deviceHolds('Renamed in the window') do print('waiting for the name') end "
        "note('the name is on the device')",
        [this] { model->setName("Renamed in the window"); });

    EXPECT_EQ(notes.all(), (std::vector<std::string>{"running", "loaded 0", "the tune is on the device",
                                                     "running", "the name is on the device"}))
        << reports.lastError();
    EXPECT_EQ(model->name(), "Renamed in the window");
}

} // namespace

/*
 * Saves a tune under one name, renames the model, then has a script load the saved file and checks
 * that the simulated device takes up the loaded name with no further edit. The order matters:
 * connect, save, rename, register the module, start the line, then serve the GUI executor from the
 * test's own thread until the line's note arrives.
 */
#include "lua_device_fixture.h"

#include "gtest_wait.h"
#include "luabind/gui_executor.h"
#include "luabind/vndsp_model_lib.h"

#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <string>

namespace {

using ModelLibOnDevice = LuaOnDevice;

std::string deviceName(vn::test::SimulatedDevice *sim)
{
    return std::string(sim->dspSettings()->name);
}

// A tune a script opens reaches the device as one the window opens does:
// whole, as soon as the open is decided, with no edit after it.
TEST_F(ModelLibOnDevice, AScriptsOpenedTuneIsOnTheDeviceAtOnce)
{
    connectWithNotes();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tune = dir.filePath("script.rax");
    model->setName("Opened by a script");
    ASSERT_TRUE(model->saveAs(tune, false, 0));
    WAIT_TRUE_FOR(deviceName(sim) == "Opened by a script", connecttest::Bound);
    // Moves the device off the saved name, so that finding that name there again at the end can
    // only come from the script's load.
    model->setName("Edited after the save");
    WAIT_TRUE_FOR(deviceName(sim) == "Edited after the save", connecttest::Bound);

    std::future<bool> registered = state.addLib(new vnluabind::VnDspModelLib);
    ASSERT_TRUE(vnluabind::widget::waitServing(state, registered));
    state.doString(("local code, passedOver = require('vndspmodel').instance().loadConfiguration('" +
                    tune.toStdString() + "') note(code, #passedOver)")
                       .c_str());
    ASSERT_TRUE(vnluabind::widget::GuiExecutor::instance().serveUntil(
        [this] { return !notes.all().empty(); },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(connecttest::Bound)))
        << reports.lastError();
    EXPECT_EQ(notes.all().front(), "0 0");
    EXPECT_EQ(model->name(), "Opened by a script");
    WAIT_TRUE_FOR(deviceName(sim) == "Opened by a script", connecttest::Bound);
}

} // namespace

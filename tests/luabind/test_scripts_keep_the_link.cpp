// What scripts ask of the connection and the model against the simulated
// device: a command leaves a recovery link as it found it and the tune stays
// off that link, a start after it gives a normal link, and a script's reset
// of the tune is on the device.

#include "lua_device_fixture.h"

#include "gtest_wait.h"
#include "luabind/gui_executor.h"
#include "luabind/vndsp_connect_lib.h"
#include "luabind/vndsp_model_lib.h"

#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace {

using namespace connecttest;
using vnluabind::widget::GuiExecutor;

std::string deviceName(vn::test::SimulatedDevice *sim)
{
    const std::unique_ptr<VnpDspSettings> block = sim->dspSettings();
    return std::string(block->name, strnlen(block->name, VNP_DSP_NAME_SIZE));
}

class ScriptsOnTheLink : public LuaOnDevice
{
protected:
    void SetUp() override
    {
        LuaOnDevice::SetUp();
        if (HasFatalFailure())
            return;
        // The scripts' libraries reach the connection through its instance:
        // the one under test, made last.
        ASSERT_EQ(vndsp::connect::FtdiConnect::instance(), connection);
        busfakes::currentNotes = &notes;
        {
            std::lock_guard guard(state);
            lua_register(state.luaState(), "note", &busfakes::note);
        }
        std::future<bool> connectLib = state.addLib(new vnluabind::VnDspConnectLib);
        ASSERT_TRUE(vnluabind::widget::waitServing(state, connectLib));
        std::future<bool> modelLib = state.addLib(new vnluabind::VnDspModelLib);
        ASSERT_TRUE(vnluabind::widget::waitServing(state, modelLib));
    }

    // Runs the code and serves the window's thread until it has ended.
    void run(const std::string &code)
    {
        const std::size_t before = notes.all().size();
        state.doString((code + " note('done')").c_str());
        ASSERT_TRUE(GuiExecutor::instance().serveUntil([&] { return notes.all().size() > before; },
                                                       std::chrono::steady_clock::now() +
                                                           std::chrono::milliseconds(Bound)))
            << reports.lastError();
    }

    bool paramOnDevice(uint16_t id, uint32_t value, State state)
    {
        return QTest::qWaitFor(
            [&] { return sim->jobs().dspParams[id] == value && connection->state() == state; }, Bound);
    }
};

constexpr uint16_t HiLo = 6;

TEST_F(ScriptsOnTheLink, ARecoveryLinkStaysOneUntilAStartGivesANormalLink)
{
    run("c = require('vndspconnect').instance() c.startRecovery()");
    ASSERT_TRUE(waitForState(AbstractVnpConnect::ConnectedRecovery));
    const std::unique_ptr<VnpDspSettings> before = sim->dspSettings();
    states->clear();

    run("c.dspParam('hilo', 7) c.headunitRead()");
    ASSERT_TRUE(paramOnDevice(HiLo, 7, AbstractVnpConnect::ConnectedRecovery));
    // An edit, then two more commands: the connected step that takes the
    // first would write the edit right after it, before taking the second.
    model->setName("Not for a boot loader");
    run("c.dspParam('hilo', 8) c.dspParam('hilo', 9)");
    ASSERT_TRUE(paramOnDevice(HiLo, 9, AbstractVnpConnect::ConnectedRecovery));
    const std::vector<State> seen = seenStates();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), AbstractVnpConnect::Connected), 0);
    EXPECT_EQ(std::memcmp(sim->dspSettings().get(), before.get(), sizeof(VnpDspSettings)), 0);

    run("c.stop() c.start()");
    ASSERT_TRUE(waitForState(AbstractVnpConnect::Connected));
}

// A script's reset with a device connected: the device holds the empty
// tune's name, its options and its first preset, as the window shows them.
TEST_F(ScriptsOnTheLink, AScriptsResetIsOnTheDevice)
{
    connectDevice();
    model->setName("Tuned");
    model->setModelOption(DspModel::OptionRearFill, true);
    model->setProfile(1);
    WAIT_TRUE_FOR(deviceName(sim) == "Tuned" && sim->dspSettings()->currentPreset == 1 &&
                      (sim->jobs().dspParams[VNP_DSP_PARAM_FEATURES] & 0x4) != 0,
                  Bound);

    run("require('vndspmodel').instance().reset()");
    EXPECT_EQ(model->name(), "Untitled");
    WAIT_TRUE_FOR(deviceName(sim) == "Untitled" && sim->dspSettings()->currentPreset == 0 &&
                      (sim->jobs().dspParams[VNP_DSP_PARAM_FEATURES] & 0x4) == 0,
                  Bound);
    EXPECT_FALSE(model->modelOption(DspModel::OptionRearFill));
    EXPECT_EQ(model->profile(), 0);
}

// A close returns before the engine's objects are freed when a finalizer
// takes its time, and the program may then destroy the connection at once:
// the close itself has cut the objects' links to the connection's signals.
TEST_F(ScriptsOnTheLink, ACloseCutsTheObjectsLinksToTheConnection)
{
    auto receivers = [this] { return connection->connectedReceivers(); };
    const int before = receivers();
    run("keptConnection = require('vndspconnect').instance() "
        "slowToGo = newproxy(true) "
        "getmetatable(slowToGo).__gc = function() local t = os.clock() while os.clock() - t < 0.5 do end end");
    ASSERT_GT(receivers(), before);
    state.close();
    EXPECT_EQ(receivers(), before);
    EXPECT_TRUE(QTest::qWaitFor([] { return vnlua::State::enginesLeft() == 0; }, Bound));
}

} // namespace

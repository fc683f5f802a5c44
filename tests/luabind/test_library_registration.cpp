#include "../scripting/lua_test_support.h"
#include "bus_pump.h"
#include "bus_test_support.h"
#include "connect_harness.h"
#include "fake_bus_engine.h"
#include "gtest_wait.h"
#include "gui_model_fixture.h"
#include "luabind/library_registration.h"
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"
#include "luabind/timer_lib.h"

#include "connect/bus_devices.h"

#include <QDir>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

int threadCount()
{
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The script pane over the connection harness, installed before the first
// reset so the libraries' drivers sit on the harness's device objects.
class LibraryRegistration : public GuiModelTest
{
protected:
    void SetUp() override
    {
        GuiModelTest::SetUp();
        harness = std::make_unique<ConnectHarness>();
        widget = std::make_unique<ScriptWidget>();
    }
    void TearDown() override
    {
        widget.reset();
        harness.reset();
        busfakes::currentNotes = nullptr;
        GuiModelTest::TearDown();
    }

    vnlua::State &state() { return *widget->console()->state(); }
    std::string eval(const std::string &chunk)
    {
        const std::string source = "result = tostring((function() " + chunk + "\nend)())";
        std::string error;
        state().setErrorHandler([&error](int, std::string text, std::exception_ptr) { error = text; });
        if (!state().runString(source.c_str()))
            return "error: " + error;
        return vnlua::test::globalText(state(), "result");
    }

    std::unique_ptr<ConnectHarness> harness;
    std::unique_ptr<ScriptWidget> widget;
};

} // namespace

TEST_F(LibraryRegistration, ModulesAreThereAfterEveryReset)
{
    EXPECT_EQ(
        eval("local names = {} for _, n in ipairs({'widget', 'vndspconnect', 'vndspmodel', 'timer', 'most', "
             "'a2b', 'can', 'uds'}) do names[#names + 1] = tostring(require(n)) end "
             "return table.concat(names, ',')"),
        "widget,vndspconnect,vndspmodel,timer,most,a2b,can,uds");
    // The pane's "widget" came after the console's: scripts build in the pane.
    EXPECT_EQ(eval("local w = require 'widget' local l = w.label() l.name = 'scripted' w.add(l) return true"),
              "true");
    auto *label = widget->findChild<QLabel *>(QStringLiteral("scripted"));
    ASSERT_NE(label, nullptr);
    auto *scriptLayout = widget->findChild<QVBoxLayout *>(QStringLiteral("scriptLayout"));
    ASSERT_NE(scriptLayout, nullptr);
    EXPECT_GE(scriptLayout->indexOf(label), 0);
    EXPECT_THAT(eval("return tostring(require('timer')()) .. ' ' .. tostring(require('timer').create())"),
                testing::MatchesRegex(".*TimerBind.* .*TimerBind.*"));

    const int threads = threadCount();
    for (int i = 0; i < 20; ++i)
        widget->reset();
    EXPECT_LE(threadCount(), threads);

    busfakes::Notes notes;
    busfakes::currentNotes = &notes;
    vnlua::test::setGlobalFunction(state(), "note", &busfakes::note);
    ASSERT_TRUE(state().runString("require('a2b').register('msg', function(m) note('msg') end)"));
    harness->a2bDevice()->onEvent(A2bEventReceive, std::make_shared<A2bMsgStruct>());
    // The message reaches the driver in the next batch on this thread.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notes.all().empty(); }, 20000));
    ASSERT_TRUE(state().execute([] {}).get());
    EXPECT_THAT(notes.all(), ElementsAre("msg"));
}

TEST_F(LibraryRegistration, ALateRegistrationIsReportedAndTheRestGoOn)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    vnlua::test::Reports reports(lua);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    lua.execute([released] { released.wait(); });

    const std::vector<vnluabind::LibraryEntry> libraries = {
        {"timer", [] { return new vnluabind::TimerLib(); }},
        {"uds", [] { return new vnluabind::uds::UdsLib(nullptr); }},
    };
    // The Lua thread is held until after the call: it returns at all only
    // because it did not wait for the registrations.
    EXPECT_EQ(vnluabind::installLibraries(lua, libraries, 50ms), 0);
    ASSERT_TRUE(reports.waitErrors(2));
    EXPECT_THAT(reports.errors()[0].text, HasSubstr("\"timer\" was not registered in time"));
    EXPECT_THAT(reports.errors()[1].text, HasSubstr("\"uds\" was not registered in time"));

    release.set_value();
    ASSERT_TRUE(lua.execute([] {}).get());
    EXPECT_TRUE(lua.runString(
        "assert(tostring(require 'timer') == 'timer') assert(tostring(require 'uds') == 'uds')"))
        << reports.lastError();
    EXPECT_EQ(
        vnluabind::installLibraries(lua, {{"most", [] { return new vnluabind::most::MostLib(nullptr); }}}),
        1);
}

// A script reaches every finalizer of the pane's libraries through the debug
// library: a library value, the hidden values behind its constructors and
// preload entry, and one object of every kind they make. Each finalizer
// called twice by hand, then the pane's reset closes the engine (which
// collects what is left) and a fresh one works. The AddressSanitizer build
// (-DTONVALE_ASAN=ON) turns any second free into a report.
TEST_F(LibraryRegistration, EveryFinalizerCalledTwiceFreesOnce)
{
    // The class of an object, else the text of a library value, else "hidden".
    vnlua::test::setGlobalFunction(state(), "kindOf", [](lua_State *L) -> int {
        if (vnlua::Bind *object = vnlua::Bind::test(L, 1)) {
            const std::string &name = vnlua::typeName(typeid(*object));
            lua_pushlstring(L, name.data(), name.size());
        } else if (luaL_callmeta(L, 1, "__tostring") == 0) {
            lua_pushliteral(L, "hidden");
        }
        return 1;
    });
    const std::string kinds = eval(R"(
        local values = {}
        local function add(ok, value) if ok and type(value) == 'userdata' then values[#values + 1] = value end end
        local function hidden(f) return debug.getupvalue(f, 1) ~= nil, select(2, debug.getupvalue(f, 1)) end
        for _, name in ipairs({'widget', 'vndspconnect', 'vndspmodel', 'timer', 'most', 'a2b', 'can', 'uds'}) do
            add(true, require(name))
            add(hidden(package.preload[name]))
        end
        local w, timer = require 'widget', require 'timer'
        for _, f in ipairs({w.label, w.vlayout, timer.create, require('vndspconnect').instance,
                            require('vndspmodel').instance}) do
            add(hidden(f))
        end
        local label = w.label()
        add(true, label)
        add(pcall(function() return label.clear end))
        add(pcall(function() return label.setWordWrap end))
        add(pcall(w.vlayout))
        add(pcall(w.color, 10, 20, 30))
        add(pcall(function() return w.color(10, 20, 30).lighter() end))
        add(pcall(function() return w.rootLayout end))
        local builder = w.objectbuilder()
        builder.addProperty('level', 'integer')
        add(true, builder)
        add(pcall(builder.create))
        add(pcall(timer.create))
        for _, bus in ipairs({'most', 'a2b', 'can', 'uds'}) do
            local message = require(bus).message()
            add(true, message)
            add(pcall(message.clone))
        end
        add(pcall(function() return require('most').message().setFktid end))
        add(pcall(require('a2b').i2c, 0x50, 1, {}, 0))
        local connect = require('vndspconnect').instance()
        add(true, connect)
        local model = require('vndspmodel').instance()
        add(true, model)
        add(pcall(model.masterModel))
        add(pcall(model.headunitModel))
        add(true, LOG)
        local kinds, seen = {}, {}
        for _, value in ipairs(values) do
            local text = kindOf(value)
            local gc = debug.getmetatable(value).__gc
            gc(value)
            gc(value)
            if not seen[text] then seen[text] = true kinds[#kinds + 1] = text end
        end
        collectgarbage() collectgarbage()
        table.sort(kinds)
        return table.concat(kinds, ',')
    )");
    for (const char *kind : {"widget", "timer", "most", "uds", "hidden", "TimerBind", "Future", "Functor",
                             "Color", "LuaObjectBuilderBind", "LuaObjectBind", "QtMethod", "QtProperty",
                             "PropSetter", "VnDspConnectBind", "DspModelBind", "MasterModelBind", "Label"})
        EXPECT_THAT(kinds, HasSubstr(kind));
    widget->reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(eval("return tostring(require('timer').create() ~= nil) .. tostring(require('most'))"),
              "truemost");
}

// A script's send with no device fails with the text the test forms show and
// is neither logged nor kept for the device attached afterwards. A loop
// sending faster than a device takes records stops at the queue's limit with
// an error the script can catch.
TEST_F(LibraryRegistration, SendsWithoutADeviceFailAndTheQueueIsBounded)
{
    vndsp::connect::QVnpMost *endpoint = harness->mostDevice()->endpoint();
    std::atomic<int> logged = 0;
    QObject::connect(
        harness->mostDevice(), &vndsp::connect::QVnpMostDevice::onQVnpMostLog, harness.get(),
        [&] { ++logged; }, Qt::DirectConnection);
    // A CAN send names the frame's kind.
    for (const std::string send : {"most').message().send)", "a2b').message().send)",
                                   "can').message().send, 0)", "uds').message().send)"}) {
        SCOPED_TRACE(send);
        EXPECT_EQ(eval("local ok, e = pcall(require('" + send + " return tostring(ok) .. ' ' .. e"),
                  "false No device is connected: the message was not sent.");
    }
    EXPECT_EQ(logged, 0);

    FakeBusEngine engine;
    engine.setAutoAnswer(1);
    endpoint->setEngine(&engine);
    EXPECT_EQ(pumpQueued(*endpoint), 0);
    EXPECT_EQ(eval("local m = require('most').message() m.fktid = 2 m.send() return true"), "true");
    EXPECT_EQ(pumpQueued(*endpoint), 1);
    const auto sent = engine.calls("mostMsgSend");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<MostMsgStruct>(sent[0].record).fktId, 2);
    EXPECT_EQ(logged, 1);

    // Nothing pumps now: the queue fills.
    EXPECT_EQ(eval("local m = require('most').message() m.fktid = 1 "
                   "local sent, refused = 0, nil "
                   "for i = 1, 5000 do local ok, e = pcall(m.send) "
                   "if ok then sent = sent + 1 else refused = refused or e end end "
                   "return sent .. ' ' .. tostring(refused)"),
              std::to_string(vndsp::connect::QVnpMost::queueLimit) + " " + vndsp::connect::QueueFullSendText);
    EXPECT_EQ(endpoint->refusedSends(), 5000 - vndsp::connect::QVnpMost::queueLimit);
    endpoint->setEngine(nullptr);
}

// A script waiting for the device's A2B status stops with its State: the
// wait ends at the close, and the engine with it, long before the wait's
// bound (15 s) would have let it go.
TEST_F(LibraryRegistration, ACloseEndsAScriptsStatusWait)
{
    FakeBusEngine engine;
    vndsp::connect::QVnpA2b *endpoint = harness->a2bDevice()->endpoint();
    endpoint->setEngine(&engine);
    state().doString("require('a2b').fetchStatus(3)");
    ASSERT_TRUE(engine.waitForCalls(1));
    state().close();
    WAIT_TRUE_FOR(state().stopping().stopping + state().stopping().givenUp == 0, 5000);
    endpoint->setEngine(nullptr);
}

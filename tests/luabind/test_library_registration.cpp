#include "../scripting/lua_test_support.h"
#include "bus_test_support.h"
#include "connect_harness.h"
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
    A2bMsgStruct message{};
    emit harness->a2bDevice()->onQVnpA2bMessage(message);
    ASSERT_TRUE(notes.waitFor(1));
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
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vnluabind::installLibraries(lua, libraries, 50ms), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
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

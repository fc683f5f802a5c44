// A link lost while a bus carries traffic reaches scripts as the logs show
// it: the event "linklost" between the last message before the loss and the
// first after, and the module's count "linklost". A bus quiet when the link
// went lost nothing and gets no mark.

#include "connect/bus_devices.h"
#include "gtest_wait.h"
#include "lua_device_fixture.h"
#include "luabind/a2b_lib.h"
#include "luabind/bus_device_drivers.h"
#include "luabind/bus_libs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace vnluabind;
using testing::ElementsAre;

namespace {

const char *const ListenScript =
    "seen = {} "
    "%1.register('msg', function(m) seen[#seen + 1] = 'msg' end) "
    "%1.register('ev', function(name, n) seen[#seen + 1] = name .. ' ' .. n end)";

// The CAN frames the device got from the host.
int canFramesArrived(const vn::test::SimulatedDevice &device)
{
    const auto frames = device.receivedFrames();
    return int(std::count_if(frames.begin(), frames.end(), [](const auto &f) { return f.command == 0x610; }));
}

// The device sends CAN frames one after another, by rising identifier.
class CanSender
{
public:
    explicit CanSender(vn::test::SimulatedDevice *device)
        : m_thread([this, device] {
            for (uint32_t id = 0; m_running; ++id) {
                device->sendCanFrame(vn::test::SimCanFrame{.identifier = id, .data = {1}});
                // The device's pace: a busy bus, not a flood.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        })
    {}
    ~CanSender()
    {
        m_running = false;
        m_thread.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};

} // namespace

// The cable is pulled while the device sends CAN frames, then plugged in
// again: the script sees the mark after the last frame that came before the
// outage and before the first after it, and reads how many outages there were.
using LinkLossOnDevice = LuaOnDevice;

TEST_F(LinkLossOnDevice, AScriptOnCanSeesWhereThePulledCableLostFrames)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(state.runString(
        "can = require 'can' seen = {} "
        "can.register('msg', function(m) seen[#seen + 1] = m.id end) "
        "can.register('ev', function(name, n) seen[#seen + 1] = name .. ' ' .. n end) "
        "function summary() "
        "  local marks, before, after, ordered, last = {}, 0, 0, true, -1 "
        "  for _, v in ipairs(seen) do "
        "    if type(v) == 'string' then marks[#marks + 1] = v "
        "    else "
        "      if v <= last then ordered = false end "
        "      last = v "
        "      if #marks == 0 then before = before + 1 else after = after + 1 end "
        "    end "
        "  end "
        "  return table.concat(marks, ',') .. ' | ' .. can.linklost .. ' | ' .. tostring(ordered), "
        "         before, after "
        "end"))
        << reports.lastError();
    // The marks, the module's count and whether the frames kept their order;
    // then the frames seen before the first mark and after it.
    const auto summary = [this] {
        std::lock_guard guard(state);
        lua_State *L = state.luaState();
        if (luaL_dostring(L, "return summary()") != 0) {
            auto failed = std::make_tuple(std::string(lua_tostring(L, -1)), 0, 0);
            lua_pop(L, 1);
            return failed;
        }
        auto result = std::make_tuple(std::string(lua_tostring(L, -3)), int(lua_tointeger(L, -2)),
                                      int(lua_tointeger(L, -1)));
        lua_pop(L, 3);
        return result;
    };
    {
        CanSender sender(sim);
        WAIT_TRUE_FOR(std::get<1>(summary()) >= 3, connecttest::Bound);
        library->bus()->setPlugged(sim, false);
        ASSERT_TRUE(waitForConnected(false));
        library->bus()->setPlugged(sim, true);
        ASSERT_TRUE(waitForConnected(true));
        WAIT_TRUE_FOR(std::get<2>(summary()) >= 3, connecttest::Bound) << std::get<0>(summary());
    }
    EXPECT_EQ(std::get<0>(summary()), "linklost 1 | 1 | true");
}

// A script's sends still queued when the cable is pulled never reach the
// device: the "linklost" event tells how many, so every send is either on
// the device or counted.
TEST_F(LinkLossOnDevice, AScriptIsToldHowManyOfItsSendsThePulledCableTook)
{
    connectWithNotes();
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(
        state.runString("can = require 'can' "
                        "can.register('ev', function(name, n, lost) note(name, n, lost) end) "
                        "function send(count) "
                        "  for i = 1, count do local m = can.message() m.id = 0x100 m.encodeNumber(i) "
                        "    m.send(0) end "
                        "end"))
        << reports.lastError();
    const auto arrived = [&] { return canFramesArrived(*sim); };
    sim->clearLogs();
    constexpr int Sends = 1000;
    ASSERT_TRUE(state.runString("send(150)")) << reports.lastError();
    WAIT_TRUE_FOR(arrived() == 150, connecttest::Bound);
    // The worker waits on a parameter write the device leaves unanswered:
    // the script's other sends stay queued until the cable goes.
    d->timings.paramAccess = std::chrono::hours(1);
    sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::Silent);
    connection->writeDspParam(0x12, 1);
    WAIT_TRUE_FOR(
        std::ranges::any_of(sim->receivedFrames(), [](const auto &f) { return f.command == 0x717; }),
        connecttest::Bound);
    ASSERT_TRUE(state.runString("send(850)")) << reports.lastError();
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    ASSERT_TRUE(waitForNotes(1));
    const std::string mark = notes.all().front();
    ASSERT_EQ(mark.rfind("linklost 1 ", 0), 0u) << mark;
    const int lost = std::stoi(mark.substr(std::string("linklost 1 ").size()));
    EXPECT_GT(lost, 0);
    // Frames still on the wire at the pull may have arrived after all.
    EXPECT_GE(arrived() + lost, Sends) << arrived() << " arrived, " << lost << " told lost";
    sim->setCommandFault(0x717, vn::test::SimulatedDevice::Fault::None);
    library->bus()->setPlugged(sim, true);
}

// With the line paced as a real one (230,400 baud both ways) the script's
// 1,000 sends leave its queue no faster than the line takes them: at a pull
// every send arrived or is counted in the script's mark. What the adapter
// passed on after it last said what it held cannot be known, and is counted
// lost (at most the frames of 20 ms of line).
TEST_F(LinkLossOnDevice, AtTheLinesPaceEveryScriptSendArrivedOrIsCountedLost)
{
    connectWithNotes();
    sim->setHostByteRateLimit(23040);
    sim->setByteRateLimit(23040);
    sim->clearLogs();
    ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(connection->canDevice()))).get());
    ASSERT_TRUE(state.runString("can = require 'can' "
                                "can.register('ev', function(name, n, lost) note(name, n, lost) end) "
                                "for i = 1, 1000 do local m = can.message() m.id = 0x100 m.encodeNumber(i) "
                                "  m.send(0) end"))
        << reports.lastError();
    const auto arrived = [&] { return canFramesArrived(*sim); };
    WAIT_TRUE_FOR(arrived() >= 50, connecttest::Bound);
    library->bus()->setPlugged(sim, false);
    ASSERT_TRUE(waitForConnected(false));
    ASSERT_TRUE(waitForNotes(1));
    const std::string mark = notes.all().front();
    ASSERT_EQ(mark.rfind("linklost 1 ", 0), 0u) << mark;
    const int lost = std::stoi(mark.substr(std::string("linklost 1 ").size()));
    EXPECT_GE(arrived() + lost, 1000) << arrived() << " arrived, " << lost << " told lost";
    EXPECT_LE(arrived() + lost, 1000 + 460 / 19) << arrived() << " arrived, " << lost << " told lost";
    library->bus()->setPlugged(sim, true);
}

namespace {

// The four modules over device objects of their own; the test reports the
// device's traffic to them as the endpoints do.
class LinkLossInEveryModule : public ::testing::Test
{
protected:
    void SetUp() override
    {
        busfakes::currentNotes = &notes;
        ASSERT_TRUE(state.addLib(new most::MostLib(QVnpMostDeviceBind::create(&mostDevice))).get());
        ASSERT_TRUE(state.addLib(new a2b::A2bLib(QVnpA2bDeviceBind::create(&a2bDevice))).get());
        ASSERT_TRUE(state.addLib(new can::CanLib(QVnpCanDeviceBind::create(&canDevice))).get());
        ASSERT_TRUE(state.addLib(new uds::UdsLib(QVnpUdsDeviceBind::create(&udsDevice))).get());
        std::lock_guard guard(state);
        lua_register(state.luaState(), "note", &busfakes::note);
    }
    void TearDown() override
    {
        state.close();
        busfakes::currentNotes = nullptr;
    }

    vndsp::connect::QVnpMostDevice mostDevice;
    vndsp::connect::QVnpA2bDevice a2bDevice;
    vndsp::connect::QVnpCanDevice canDevice;
    vndsp::connect::QVnpUdsDevice udsDevice;
    vnlua::State state{vnlua::State::allLibraries, true};
    vnlua::test::Reports reports{state};
    busfakes::Notes notes;
};

} // namespace

TEST_F(LinkLossInEveryModule, EachModuleMarksALossUnderTrafficInItsPlace)
{
    struct Row
    {
        const char *module;
        // A message received, as the endpoint reports it: logged and passed on.
        std::function<void()> receive;
        std::function<void()> loseLink;
    };
    const Row rows[] = {
        {"most",
         [&] {
             auto message = std::make_shared<MostMsgStruct>();
             mostDevice.onLog(message, 1);
             mostDevice.onEvent(MostEventReceive, message);
         },
         [&] { mostDevice.markLinkLost(); }},
        {"a2b",
         [&] {
             auto message = std::make_shared<A2bMsgStruct>();
             a2bDevice.onLog(message, 1);
             a2bDevice.onEvent(A2bEventReceive, message);
         },
         [&] { a2bDevice.markLinkLost(); }},
        {"can",
         [&] {
             auto frame = std::make_shared<CanFrameStruct>();
             canDevice.onLog(frame, 1);
             canDevice.onEvent(CanEventReceive, frame);
         },
         [&] { canDevice.markLinkLost(); }},
        {"uds",
         [&] {
             const UdsMsgStruct message{};
             udsDevice.onLog(&message, 1);
             udsDevice.onMessage(&message);
         },
         [&] { udsDevice.markLinkLost(); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.module);
        {
            std::lock_guard guard(notes.mutex);
            notes.texts.clear();
        }
        const QString script =
            QStringLiteral("local bus = require '%1' ").arg(row.module) +
            QString::fromLatin1(ListenScript).arg("bus") +
            " bus.register('all', function(x) if type(x) == 'string' then note('all', x) end end)"
            " function report() note(table.concat(seen, ','), bus.linklost) end";
        ASSERT_TRUE(state.runString(script.toUtf8().constData())) << reports.lastError();
        // Lost on a quiet bus, then under traffic twice.
        row.loseLink();
        row.receive();
        row.loseLink();
        row.receive();
        row.receive();
        row.loseLink();
        row.loseLink(); // nothing came since the last loss
        row.receive();
        const auto seen = [this] {
            std::lock_guard guard(state);
            lua_State *L = state.luaState();
            luaL_dostring(L, "return #seen");
            const auto count = lua_tointeger(L, -1);
            lua_pop(L, 1);
            return count;
        };
        WAIT_TRUE(seen() >= 6);
        ASSERT_TRUE(state.runString("report()")) << reports.lastError();
        EXPECT_THAT(notes.all(),
                    ElementsAre("all linklost", "all linklost", "msg,linklost 1,msg,msg,linklost 2,msg 2"));
    }
}

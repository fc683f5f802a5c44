#include "luabind/timer_lib.h"

#include "scripting/lua_state.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace vnluabind {

namespace {

constexpr double longestInterval = 2147483647.0;

} // namespace

struct TimerBind::Record
{
    std::weak_ptr<vnlua::Bind::Private> object;
    std::atomic<bool> collected{false};
    // A "timeout" job is queued and has not started: firings meanwhile are
    // dropped, so a timer faster than its callbacks never floods the queue.
    std::atomic<bool> pending{false};

    static void fire(const std::shared_ptr<Record> &record)
    {
        if (record->collected.load() || record->pending.exchange(true))
            return;
        vnlua::Bind::callCallbacksAsync(record->object, "timeout",
                                        [record] { record->pending.store(false); });
    }
};

TimerLib::TimerLib()
    : Lib("timer")
{}

TimerLib::~TimerLib() = default;

int TimerLib::create(lua_State *L)
{
    vnlua::Bind::pushNew(L, new TimerBind(vnlua::State::fromLua(L)));
    return 1;
}

int TimerLib::call(lua_State *L)
{
    return create(L);
}

TimerBind::TimerBind(vnlua::State *state)
    : Bind(state)
    , m_record(std::make_shared<Record>())
{
    m_record->object = self;
}

TimerBind::~TimerBind()
{
    m_record->collected.store(true);
    m_timer.stop();
}

void TimerBind::onPush(lua_State *L)
{
    enableCallbacks(L);
}

void TimerBind::registerMembers()
{
    addMethod("start", vnlua::cb::Callback1(this, &TimerBind::start));
    addMethod("stop", vnlua::cb::Callback1(this, &TimerBind::stop));
    addMethod("register", vnlua::cb::Callback1(static_cast<Bind *>(this), &Bind::registerCallback));
}

void TimerBind::onCollect(lua_State *)
{
    m_record->collected.store(true);
}

int TimerBind::start(lua_State *L)
{
    const double interval = luaL_checknumber(L, 2);
    if (!std::isfinite(interval) || interval > longestInterval)
        return luaL_argerror(L, 2, "interval out of range");
    const auto milliseconds = interval > 0 ? static_cast<uint32_t>(interval) : 0u;
    auto fire = [record = m_record] { Record::fire(record); };
    // One run per timer: a start ends the previous run (its thread wakes and
    // leaves at once), so a script restarting its timer from the timeout
    // function never piles up threads. Not waited for: this runs under the
    // State lock, and the old thread may be handing over a timeout.
    m_timer.requestStop();
    if (lua_isnumber(L, 3)) {
        // A repeating timer waits at least a millisecond between firings.
        m_timer.startPeriodic(fire, std::max(milliseconds, 1u));
    } else {
        m_timer.startSingleShot(fire, milliseconds);
    }
    lua_settop(L, 1);
    return 1;
}

int TimerBind::stop(lua_State *L)
{
    m_timer.requestStop();
    lua_settop(L, 1);
    return 1;
}

} // namespace vnluabind

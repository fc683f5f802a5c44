#include "luabind/timer_lib.h"

#include "scripting/lua_bind_p.h"
#include "scripting/lua_state.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace vnluabind {

namespace {

constexpr double longestInterval = 2147483647.0;

// The registry key of an engine's timer budget.
char budgetKey;

} // namespace

// A stopping engine ends its timers' threads at once, whatever their
// interval: a given-up engine must not keep a thread per timer until each
// fires. Once stopped, the engine's timers start no thread.
struct TimerBind::Group
{
    std::mutex mutex;
    bool stopped = false;
    std::set<vn::IntervalTimer *> timers;

    void stopAll()
    {
        std::lock_guard guard(mutex);
        stopped = true;
        for (vn::IntervalTimer *timer : timers)
            timer->requestStop();
    }
};

namespace {

// How many timers of one engine run, kept in its registry: a restart makes a
// new engine and so a new count. Runs hold the count itself, so a timer
// thread ending after its engine still counts down safely. It also holds the
// engine's timer group, which the engine's stop reaches.
class TimerBudget : public vnlua::Bind
{
public:
    explicit TimerBudget(vnlua::State *state)
        : Bind(state)
    {}

    static TimerBudget &of(lua_State *L)
    {
        lua_pushlightuserdata(L, &budgetKey);
        lua_rawget(L, LUA_REGISTRYINDEX);
        auto *budget = dynamic_cast<TimerBudget *>(vnlua::Bind::test(L, -1));
        lua_pop(L, 1);
        if (!budget) {
            vnlua::State *state = vnlua::State::fromLua(L);
            budget = new TimerBudget(state);
            lua_pushlightuserdata(L, &budgetKey);
            vnlua::Bind::pushNew(L, budget);
            lua_rawset(L, LUA_REGISTRYINDEX);
            budget->m_wake = state->addStopWake([group = std::weak_ptr<TimerBind::Group>(budget->m_group)] {
                if (const auto timers = group.lock())
                    timers->stopAll();
            });
            // Stopping already: the wake came before it was added.
            if (state->stopRequested())
                budget->m_group->stopAll();
        }
        return *budget;
    }

    std::shared_ptr<std::atomic<int>> running() const { return m_running; }
    std::shared_ptr<TimerBind::Group> group() const { return m_group; }

protected:
    void onCollect(lua_State *L) override
    {
        if (m_wake >= 0)
            vnlua::State::fromLua(L)->removeStopWake(m_wake);
        m_wake = -1;
    }

private:
    std::shared_ptr<std::atomic<int>> m_running = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TimerBind::Group> m_group = std::make_shared<TimerBind::Group>();
    int m_wake = -1;
};

} // namespace

struct TimerBind::Record
{
    std::weak_ptr<vnlua::Bind::Private> object;
    std::atomic<bool> collected{false};
    // A "timeout" job is queued and has not started: firings meanwhile are
    // dropped, so a timer faster than its callbacks never floods the queue.
    std::atomic<bool> pending{false};

    // The timer of the object; its stop waits for this thread's call to end,
    // so the thread may still ask it to stop.
    vn::IntervalTimer *timer = nullptr;

    static void fire(const std::shared_ptr<Record> &record)
    {
        // A timer of an engine that was closed or given up ends its thread at
        // its next firing: nothing would run its functions, and a stuck
        // engine must not keep a thread per timer.
        const std::shared_ptr<vnlua::Bind::Private> object = record->object.lock();
        if (!object || !object->state()) {
            record->timer->requestStop();
            return;
        }
        if (record->collected.load() || record->pending.exchange(true))
            return;
        vnlua::Bind::callCallbacksAsync(record->object, "timeout",
                                        [record] { record->pending.store(false); });
    }
};

// One counted run of a timer, held by the timer and by a single shot's
// thread: whichever ends it first counts it down, once.
struct TimerBind::Run
{
    explicit Run(std::shared_ptr<std::atomic<int>> count)
        : running(std::move(count))
    {}
    ~Run() { end(); }

    void end()
    {
        if (!ended.exchange(true))
            running->fetch_sub(1);
    }

    std::shared_ptr<std::atomic<int>> running;
    std::atomic<bool> ended{false};
};

TimerLib::TimerLib()
    : Lib("timer")
{}

TimerLib::~TimerLib() = default;

int TimerLib::create(lua_State *L)
{
    std::shared_ptr<TimerBind::Group> group = TimerBudget::of(L).group();
    auto *timer = new TimerBind(vnlua::State::fromLua(L));
    {
        std::lock_guard guard(group->mutex);
        group->timers.insert(&timer->m_timer);
    }
    timer->m_group = std::move(group);
    vnlua::Bind::pushNew(L, timer);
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
    m_record->timer = &m_timer;
}

TimerBind::~TimerBind()
{
    m_record->collected.store(true);
    endRun();
    if (m_group) {
        std::lock_guard guard(m_group->mutex);
        m_group->timers.erase(&m_timer);
    }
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
    endRun();
}

void TimerBind::endRun()
{
    if (m_run)
        m_run->end();
    m_run.reset();
}

int TimerBind::start(lua_State *L)
{
    const double interval = luaL_checknumber(L, 2);
    if (!std::isfinite(interval) || interval > longestInterval)
        return luaL_argerror(L, 2, "interval out of range");
    const auto milliseconds = interval > 0 ? static_cast<uint32_t>(interval) : 0u;
    const bool periodic = lua_isnumber(L, 3);
    // One run per timer: a start ends the previous run (its thread wakes and
    // leaves at once), so a script restarting its timer from the timeout
    // function never piles up threads. Not waited for: this runs under the
    // State lock, and the old thread may be handing over a timeout.
    endRun();
    m_timer.requestStop();
    std::shared_ptr<std::atomic<int>> running = TimerBudget::of(L).running();
    if (running->fetch_add(1) >= maxRunning) {
        running->fetch_sub(1);
        return luaL_error(L, "too many running timers: at most %d run at once", maxRunning);
    }
    auto run = std::make_shared<Run>(std::move(running));
    m_run = run;
    std::string failure;
    // Under the group's mutex: a stop of the engine either comes first and
    // refuses this run, or comes after and ends its thread.
    std::unique_lock stopping = m_group ? std::unique_lock(m_group->mutex) : std::unique_lock<std::mutex>();
    if (m_group && m_group->stopped) {
        stopping.unlock();
        endRun();
        return luaL_error(L, "cannot start the timer: the script is stopping");
    }
    try {
        if (periodic) {
            // A repeating timer waits at least a millisecond between firings.
            m_timer.startPeriodic([record = m_record] { Record::fire(record); }, std::max(milliseconds, 1u));
        } else {
            m_timer.startSingleShot(
                [record = m_record, run] {
                    // The place is free before the timeout functions run.
                    run->end();
                    Record::fire(record);
                },
                milliseconds);
        }
    } catch (const std::system_error &error) {
        failure = error.what();
    }
    if (stopping.owns_lock())
        stopping.unlock();
    if (!failure.empty()) {
        endRun();
        return luaL_error(L, "cannot start the timer: %s", failure.c_str());
    }
    lua_settop(L, 1);
    return 1;
}

int TimerBind::stop(lua_State *L)
{
    endRun();
    m_timer.requestStop();
    lua_settop(L, 1);
    return 1;
}

} // namespace vnluabind

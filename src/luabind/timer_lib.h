#pragma once

#include "scripting/lua_bind.h"
#include "scripting/lua_lib.h"

#include "protocol/interval_timer.h"

#include <memory>

namespace vnluabind {

// The "timer" module: timer objects whose "timeout" functions run on the Lua
// thread. Register it with a constructor "create" (create below); calling
// the module itself makes a timer too.
class TimerLib : public vnlua::Lib
{
public:
    TimerLib();
    ~TimerLib() override;

    // Pushes a new timer object; returns 1.
    static int create(lua_State *L);

protected:
    int call(lua_State *L) override;
};

// A timer object: start(interval [, periodic]), stop(), register(name, fn).
// A start replaces the run before it, so one timer has one running thread.
// Its threads only post "timeout" jobs, at most one waiting at a time, and
// never take the State lock, so the destructor may wait for them.
//
// Each run is a thread: an engine runs at most maxRunning timers at once, and
// a start beyond that raises an error. A run counts from its start until it
// is stopped, replaced, collected or (single shot) has fired.
class TimerBind : public vnlua::Bind
{
public:
    static constexpr int maxRunning = 256;

    explicit TimerBind(vnlua::State *state);
    ~TimerBind() override;

    int start(lua_State *L);
    int stop(lua_State *L);

    // The timers of one engine, stopped together when the engine stops.
    struct Group;

protected:
    void onPush(lua_State *L) override;
    void registerMembers() override;
    void onCollect(lua_State *L) override;

private:
    friend class TimerLib;
    struct Record;
    struct Run;
    // Ends the counted run, if any; the thread winds down on its own.
    void endRun();

    // Shared with the timer threads, which never see this object.
    std::shared_ptr<Record> m_record;
    std::shared_ptr<Run> m_run;
    std::shared_ptr<Group> m_group;
    vn::IntervalTimer m_timer;
};

} // namespace vnluabind

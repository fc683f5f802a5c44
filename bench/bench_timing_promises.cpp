// How long the script engine's stops take: a restart beside a looping line
// (interrupted within the stop's grace) and beside a native wait that ignores
// the stop (the engine given up). The tests check the states that prove these
// promises; the figures are here.

#include "scripting/lua_state.h"

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What the engine printed, for the lines the benchmark waits for.
struct Printed
{
    std::mutex mutex;
    std::condition_variable changed;
    std::string last;

    void add(std::string text)
    {
        {
            std::lock_guard guard(mutex);
            last = std::move(text);
        }
        changed.notify_all();
    }
    // Waits (bounded) until text is the last line printed.
    bool waitFor(const std::string &text)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return last == text; });
    }
};

// A native wait that does not look at the stop request.
struct Hold
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
Hold *currentHold = nullptr;

int hold(lua_State *)
{
    Hold *h = currentHold;
    std::unique_lock lock(h->mutex);
    h->entered = true;
    h->changed.notify_all();
    h->changed.wait(lock, [h] { return h->released; });
    return 0;
}

void setUp(vnlua::State &lua, Printed &printed)
{
    lua.setPrintHandler([&printed](std::string text) { printed.add(std::move(text)); });
}

// A restart while a line loops in Lua: the count hook ends the loop and the
// next line runs on a fresh engine.
void BM_RestartBesideALoopingLine(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    Printed printed;
    setUp(lua, printed);
    int unanswered = 0;
    for (auto _ : state) {
        lua.doString("print('looping') while true do end");
        if (!printed.waitFor("looping")) {
            state.SkipWithError("the line did not start");
            return;
        }
        const auto start = Clock::now();
        lua.restart();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        setUp(lua, printed);
        lua.doString("print('next')");
        unanswered += printed.waitFor("next") ? 0 : 1;
    }
    state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_RestartBesideALoopingLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A restart while the engine sits in a native wait the stop cannot reach:
// the restart gives the engine up and returns; the figure is the restart's
// return, and "stillStopping" counts restarts that returned with the old
// engine still held (all of them, when the promise holds).
void BM_RestartBesideAStuckNativeWait(benchmark::State &state)
{
    vnlua::State lua(vnlua::State::allLibraries, true);
    Printed printed;
    setUp(lua, printed);
    int stillStopping = 0;
    for (auto _ : state) {
        Hold h;
        currentHold = &h;
        std::future<bool> stuck = lua.execute([&lua] {
            lua_register(lua.luaState(), "hold", &hold);
            lua.runString("hold()");
        });
        {
            std::unique_lock lock(h.mutex);
            if (!h.changed.wait_for(lock, std::chrono::seconds(20), [&] { return h.entered; })) {
                state.SkipWithError("the native wait was not entered");
                return;
            }
        }
        const auto start = Clock::now();
        lua.restart();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        const vnlua::State::Stopping left = lua.stopping();
        stillStopping += left.stopping + left.givenUp > 0 ? 1 : 0;
        {
            std::lock_guard guard(h.mutex);
            h.released = true;
        }
        h.changed.notify_all();
        // The held work ends before its hold goes.
        stuck.wait();
        setUp(lua, printed);
    }
    state.counters["stillStopping"] = stillStopping;
}
BENCHMARK(BM_RestartBesideAStuckNativeWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

#pragma once

// A native function that waits, ignoring the engine's stop, until the test
// releases it: its engine is given up, as one stuck in a C library would be.

#include <lua.hpp>

#include <condition_variable>
#include <mutex>

struct NativeHold
{
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool released = false;

    // The hold that hold() waits on; set before the script calls it.
    static inline NativeHold *current = nullptr;

    // The Lua function.
    static int hold(lua_State *)
    {
        // Read once, before the test hears of the entry: the test lets go of
        // the pointer while this thread may still be leaving the wait.
        NativeHold *held = current;
        std::unique_lock lock(held->mutex);
        held->entered = true;
        held->condition.notify_all();
        held->condition.wait(lock, [held] { return held->released; });
        return 0;
    }

    // False when hold() was not entered within the bound.
    template <class Duration> bool waitEntered(Duration bound)
    {
        std::unique_lock lock(mutex);
        return condition.wait_for(lock, bound, [this] { return entered; });
    }

    void release()
    {
        {
            std::lock_guard guard(mutex);
            released = true;
        }
        condition.notify_all();
    }
};

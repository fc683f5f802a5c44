#pragma once

#include "scripting/lua_state.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vnlua::test {

// Collects what a State reports, from whichever thread runs Lua, and lets a
// test wait for it with a generous bound.
class Reports
{
public:
    struct Error
    {
        int code;
        std::string text;
        std::exception_ptr exception;
    };

    explicit Reports(State &state)
        : m_state(state)
    {
        state.setErrorHandler([this](int code, std::string text, std::exception_ptr exception) {
            std::lock_guard guard(m_mutex);
            m_errors.push_back({code, std::move(text), std::move(exception)});
            m_condition.notify_all();
        });
        state.setPrintHandler([this](std::string text) {
            std::lock_guard guard(m_mutex);
            m_prints.push_back(std::move(text));
            m_condition.notify_all();
        });
    }

    // The State's Lua thread and a close may still report (a line ended by
    // the interrupt says so): the State is closed before the reports go.
    // An engine the State gave up shares its handlers: they go too.
    ~Reports()
    {
        m_state.close();
        m_state.setErrorHandler({});
        m_state.setPrintHandler({});
    }

    Reports(const Reports &) = delete;
    Reports &operator=(const Reports &) = delete;

    // True when at least count errors (prints) have come within the bound.
    bool waitErrors(size_t count)
    {
        return wait([&] { return m_errors.size() >= count; });
    }
    bool waitPrints(size_t count)
    {
        return wait([&] { return m_prints.size() >= count; });
    }

    std::vector<Error> errors()
    {
        std::lock_guard guard(m_mutex);
        return m_errors;
    }
    std::vector<std::string> prints()
    {
        std::lock_guard guard(m_mutex);
        return m_prints;
    }
    std::string lastError()
    {
        std::lock_guard guard(m_mutex);
        return m_errors.empty() ? std::string() : m_errors.back().text;
    }
    std::string lastPrint()
    {
        std::lock_guard guard(m_mutex);
        return m_prints.empty() ? std::string() : m_prints.back();
    }

private:
    template <class Predicate> bool wait(Predicate predicate)
    {
        std::unique_lock lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::seconds(20), predicate);
    }

    State &m_state;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Error> m_errors;
    std::vector<std::string> m_prints;
};

// Waits for a posted work's future with a generous bound.
inline bool ready(std::future<bool> &future)
{
    return future.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// Polls what nothing signals (processes, descriptors, threads, a thread
// that returns in its own time), with a generous bound.
template <class Done> bool eventuallyWithin(std::chrono::seconds bound, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

template <class Done> bool eventually(Done done)
{
    return eventuallyWithin(std::chrono::seconds(20), done);
}

// Sets a global C function on the State's engine.
inline void setGlobalFunction(State &state, const char *name, lua_CFunction function)
{
    state.protect([&](lua_State *L) {
        lua_pushcfunction(L, function);
        lua_setglobal(L, name);
    });
}

// Reads a global of the engine with read(L, index).
template <class Read> auto readGlobal(State &state, const char *name, Read read)
{
    decltype(read(nullptr, 0)) value{};
    state.protect([&](lua_State *L) {
        lua_getglobal(L, name);
        value = read(L, -1);
        lua_pop(L, 1);
    });
    return value;
}

// A global as text: empty when it is not a string or number.
inline std::string globalText(State &state, const char *name)
{
    return readGlobal(state, name, [](lua_State *L, int index) {
        const char *text = L ? lua_tostring(L, index) : nullptr;
        return std::string(text ? text : "");
    });
}

inline bool globalBool(State &state, const char *name)
{
    return readGlobal(state, name, [](lua_State *L, int index) { return L && lua_toboolean(L, index); });
}

// The Lua thread still serves its queues: the next work runs.
inline void expectNextWorkRuns(State &state)
{
    std::future<bool> next = state.execute([] {});
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
}

} // namespace vnlua::test

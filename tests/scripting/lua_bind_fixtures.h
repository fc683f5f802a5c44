/*
 * Gives the binding tests small Lua-visible classes and a library whose life events land in one
 * shared set of counters. A test resets the counters, puts the constructors into a State as
 * globals, runs Lua chunks, then compares the counts with what it expects. Lua calls reach the C++
 * members through callbacks registered on the object or the library, which read arguments from the
 * Lua stack and push their results. The counters outlive any State, so destruction can still be
 * checked after one has closed.
 */
#pragma once

#include "lua_test_support.h"

#include "scripting/lua_bind.h"
#include "scripting/lua_lib.h"

#include <atomic>
#include <string>
#include <vector>

namespace bindtest {

// What the test classes saw, counted across threads.
struct Counts
{
    std::atomic<int> registerMembers{0};
    std::atomic<int> collected{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> created{0};
    std::atomic<int> unregistered{0};
    std::atomic<int> librariesDeleted{0};
    // The Probe created last, not owned. Probe's destructor leaves it set, so follow it only while
    // that object is known to live.
    std::atomic<vnlua::Bind *> last{nullptr};
};

inline Counts &counts()
{
    // A static of an inline function is one object for the whole program, so all test sources
    // including this header share it.
    static Counts instance;
    return instance;
}

inline void resetCounts()
{
    // The fields are stored one by one, not as one atomic step. An object left over from an
    // earlier test still counts when it goes after the reset, so let such objects go first.
    Counts &c = counts();
    c.registerMembers = 0;
    c.collected = 0;
    c.destroyed = 0;
    c.created = 0;
    c.unregistered = 0;
    c.librariesDeleted = 0;
    c.last = nullptr;
}

// A binding with methods, properties, number keys and a callback list.
class Probe : public vnlua::Bind
{
public:
    explicit Probe(vnlua::State *state)
        : Bind(state)
        , m_id(++counts().created)
    {
        // The id is the new value of the created count: the first after a reset gets 1. Raising
        // raises the same count, so a Probe made after one Raising gets 2.
        counts().last = this;
    }
    ~Probe() override { ++counts().destroyed; }

    // Pushes: the object at 1 is this one, the stack height, position 2 is
    // the object too, the value at 2.
    int where(lua_State *L)
    {
        // Read before the pushes below, which raise the height themselves.
        const int top = lua_gettop(L);
        lua_pushboolean(L, Bind::test(L, 1) == this);
        lua_pushinteger(L, top);
        lua_pushboolean(L, lua_rawequal(L, 1, 2));
        lua_pushvalue(L, 2);
        return 4;
    }
    int ident(lua_State *L)
    {
        lua_pushinteger(L, m_id);
        return 1;
    }
    int getP(lua_State *L)
    {
        lua_pushinteger(L, m_p);
        return 1;
    }
    int getQ(lua_State *L)
    {
        lua_pushinteger(L, m_q);
        return 1;
    }
    int setQ(lua_State *L)
    {
        m_q = static_cast<int>(luaL_checkinteger(L, 2));
        return 0;
    }
    // fire(name, ...): the callback list with the arguments after the name.
    int fire(lua_State *L)
    {
        const std::string name = luaL_checkstring(L, 2);
        // The object sits at 1 and the name at 2, so neither is passed on: a height of 4 leaves 2
        // arguments for the callbacks.
        lua_pushinteger(L, callCallbacks(L, name, lua_gettop(L) - 2));
        return 1;
    }

    // Stays -1 until a number key is read.
    int lastNumberKey = -1;

protected:
    void onPush(lua_State *L) override { enableCallbacks(L); }
    void registerMembers() override
    {
        ++counts().registerMembers;
        addMethod("where", vnlua::cb::Callback1(this, &Probe::where));
        addMethod("ident", vnlua::cb::Callback1(this, &Probe::ident));
        addMethod("fire", vnlua::cb::Callback1(this, &Probe::fire));
        // The cast gives the object pointer the same class as the member pointer, which belongs to
        // Bind.
        addMethod("register", vnlua::cb::Callback1(static_cast<Bind *>(this), &Bind::registerCallback));
        // The empty second callback leaves p without a setter; q below has both.
        addProperty("p", vnlua::cb::Callback1(this, &Probe::getP), {});
        addProperty("q", vnlua::cb::Callback1(this, &Probe::getQ), vnlua::cb::Callback1(this, &Probe::setQ));
    }
    void onCollect(lua_State *) override { ++counts().collected; }
    int indexNumber(lua_State *L, int key) override
    {
        // The key is its own value: reading key 5 yields 5 and leaves 5 here for the test to look
        // at.
        lastNumberKey = key;
        lua_pushinteger(L, key);
        return 1;
    }

private:
    int m_id;
    int m_p = 7;
    int m_q = 0;
};

// Another class, for the typed check.
class Other : public vnlua::Bind
{
public:
    using Bind::Bind;
};

// An object whose collection step fails: the finalizer must stay quiet.
class Raising : public vnlua::Bind
{
public:
    explicit Raising(vnlua::State *state)
        : Bind(state)
    {
        ++counts().created;
    }
    ~Raising() override { ++counts().destroyed; }

protected:
    void onCollect(lua_State *L) override
    {
        // Counted first, since luaL_error does not return. The destructor counts on its own, so a
        // test can tell a failed collection step from an object that was never freed.
        ++counts().collected;
        luaL_error(L, "collect failed");
    }
};

// Globals newProbe(), newOther(), newRaising() and checkProbe(value) in the
// State.
inline void installConstructors(vnlua::State &state)
{
    // The lambdas capture nothing, as a lua_CFunction is a plain function pointer; they find their
    // State again from L.
    state.protect([](lua_State *L) {
        lua_pushcfunction(L, [](lua_State *L) {
            vnlua::Bind::pushNew(L, new Probe(vnlua::State::fromLua(L)));
            return 1;
        });
        lua_setglobal(L, "newProbe");
        lua_pushcfunction(L, [](lua_State *L) {
            vnlua::Bind::pushNew(L, new Other(vnlua::State::fromLua(L)));
            return 1;
        });
        lua_setglobal(L, "newOther");
        lua_pushcfunction(L, [](lua_State *L) {
            vnlua::Bind::pushNew(L, new Raising(vnlua::State::fromLua(L)));
            return 1;
        });
        lua_setglobal(L, "newRaising");
        lua_pushcfunction(L, [](lua_State *L) {
            // The returned pointer is dropped: only whether the check lets the call go on matters.
            vnlua::Bind::check<Probe>(L, 1);
            return 0;
        });
        lua_setglobal(L, "checkProbe");
    });
}

// A library with a function, a constructor, a property and callback lists.
class ProbeLib : public vnlua::Lib
{
public:
    ProbeLib()
        : Lib("probelib")
    {
        addFunction("args", vnlua::cb::Callback1(this, &ProbeLib::args));
        addFunction("register", vnlua::cb::Callback1(this, &ProbeLib::registerFunction));
        addFunction("fire", vnlua::cb::Callback1(this, &ProbeLib::fire));
        addFunction("reset", vnlua::cb::Callback1(this, &ProbeLib::reset));
        addConstructor("make", [](lua_State *L) {
            vnlua::Bind::pushNew(L, new Probe(vnlua::State::fromLua(L)));
            return 1;
        });
        addProperty("value", vnlua::cb::Callback1(this, &ProbeLib::getValue),
                    vnlua::cb::Callback1(this, &ProbeLib::setValue));
    }
    ~ProbeLib() override { ++counts().librariesDeleted; }

    // The stack height and the first argument.
    int args(lua_State *L)
    {
        const int top = lua_gettop(L);
        lua_pushinteger(L, top);
        lua_pushvalue(L, 1);
        return 2;
    }
    int registerFunction(lua_State *L)
    {
        lua_pushinteger(L, registerCallback(L, luaL_checkstring(L, 1), 2));
        return 1;
    }
    int fire(lua_State *L)
    {
        const std::string name = luaL_checkstring(L, 1);
        // A library function has no object at 1, so only the name is taken off: a height of 3
        // leaves 2 arguments, where Probe's fire would leave 1.
        lua_pushinteger(L, callCallbacks(L, name, lua_gettop(L) - 1));
        return 1;
    }
    int reset(lua_State *)
    {
        resetCallbacks();
        return 0;
    }
    int getValue(lua_State *L)
    {
        lua_pushinteger(L, m_value);
        return 1;
    }
    int setValue(lua_State *L)
    {
        // The new value is at 1 here, not at 2 as in Probe's setter. A value that is no integer
        // raises a Lua error before the assignment, so the old one stays.
        m_value = static_cast<int>(luaL_checkinteger(L, 1));
        return 0;
    }

protected:
    // Counted apart from the destructor, so a test can tell a library taken out of use from one
    // deleted.
    void onUnregistered() override { ++counts().unregistered; }

private:
    int m_value = 3;
};

// Runs a chunk on a non-threaded State and fails the test on an error.
inline void run(vnlua::State &state, vnlua::test::Reports &reports, const char *source)
{
    // Errors reported earlier are allowed for: with 2 already there, the chunk must leave exactly
    // 2, even if it claims success.
    const size_t before = reports.errors().size();
    EXPECT_TRUE(state.runString(source)) << source << "\n" << reports.lastError();
    EXPECT_EQ(reports.errors().size(), before);
}

} // namespace bindtest

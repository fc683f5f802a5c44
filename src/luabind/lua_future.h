#pragma once

#include "base/event_count.h"
#include "scripting/lua_bind.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <tuple>
#include <vector>

namespace vnluabind {

// The Lua view of one pending device request. Scripts ask isRunning, block
// in value(), suspend a coroutine in wait() or leave functions with after();
// whatever waits is resumed or called on the Lua thread once the request is
// complete.
//
// The request is held as a shared future, so value() can be read again and
// a detached waiter thread can watch it without holding this object: the
// waiter shares only a small record with it and posts the completion only
// while the object has not been collected. Collecting therefore never waits.
// Every wait sleeps on the bell the request's maker rings when a request
// ends; collecting rings it too, so the waiter leaves at once.
// A future that something waits on is held by the Lua registry until its
// completion, so `a2b.i2c(...).after(fn)` fires although no script keeps it.
class FutureBase : public vnlua::Bind
{
public:
    ~FutureBase() override;

    // How long value() waits for the request (tests shorten it).
    static std::chrono::milliseconds valueWait();
    static void setValueWait(std::chrono::milliseconds wait);

    int after(lua_State *L);
    int wait(lua_State *L);
    int result(lua_State *L);
    int value(lua_State *L);
    int isRunning(lua_State *L);

protected:
    // ended looks, without waiting, whether the request has ended; ended is
    // rung when it does.
    FutureBase(vnlua::State *state, std::function<bool()> ended, std::shared_ptr<vn::EventCount> bell);

    // Pushes what value() gives for the ready request; returns the count.
    virtual int pushResult(lua_State *L) = 0;

    void onPush(lua_State *L) override;
    void registerMembers() override;
    void onCollect(lua_State *L) override;

private:
    struct Record;

    bool ready() const;
    // Adds the value at the index to "_th" (itself as key and value) and holds
    // the object (at 1) until its completion.
    void store(lua_State *L, int index);
    void startWaiter();
    static void postCompletion(const std::shared_ptr<Record> &record);
    static void complete(vnlua::State *state, const std::weak_ptr<vnlua::Bind::Private> &object);

    std::shared_ptr<Record> m_record;
    bool m_waiterStarted = false;
};

template <class T> class Future final : public FutureBase
{
public:
    // ended: rung when the request ends.
    Future(vnlua::State *state, std::future<T> request, std::shared_ptr<vn::EventCount> ended);

    // Moves the request into a new future object and pushes it.
    static Future *pushNew(lua_State *L, std::future<T> request, std::shared_ptr<vn::EventCount> ended);

protected:
    int pushResult(lua_State *L) override;
    std::string toString() override;

private:
    Future(vnlua::State *state, std::shared_future<T> request, std::shared_ptr<vn::EventCount> ended);

    std::shared_future<T> m_request;
};

using I2cFuture = Future<std::tuple<int, std::vector<uint8_t>>>;
template <> int I2cFuture::pushResult(lua_State *L);
extern template class Future<std::tuple<int, std::vector<uint8_t>>>;

} // namespace vnluabind

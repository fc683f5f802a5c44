/*
 * Gives Lua scripts an object for a running request, whose result they can block on, yield for or
 * have passed to a function. Functions and coroutines are stored in the object's "_th" table, and
 * a registry entry keeps the object alive meanwhile. One detached thread per future waits for the
 * end and posts to the State; complete then resumes the coroutines and calls the functions under
 * the State's lock. The thread shares only a Record with the object, so either may go first.
 * Entries must be stored before the end is checked, or a completion could miss them.
 */
#include "luabind/lua_future.h"

#include "luabind/state_stop.h"
#include "scripting/lua_bind_p.h"
#include "scripting/lua_state.h"

#include <fmt/format.h>
#include <lua.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace vnluabind {

namespace {

using namespace std::chrono_literals;

// Registry table of the futures that something waits on, kept until their
// completion.
constexpr const char *heldKey = "vnluabind.futures.held";

// How long value() blocks at most, 15 seconds unless set otherwise; shared by all futures.
std::atomic<std::chrono::milliseconds::rep> valueWaitMs{15000};

void pushHeldTable(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, heldKey);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, heldKey);
}

// As a key in the registry table the object is strongly referenced, so Lua does not collect it.
// The index must be absolute, because the table is pushed before it is used.
void setHeld(lua_State *L, int object, bool held)
{
    pushHeldTable(L);
    lua_pushvalue(L, object);
    if (held)
        lua_pushboolean(L, 1);
    else
        lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

} // namespace

// Shared by the object and its waiter thread; the waiter posts only under
// the mutex while collected is clear, so nothing is posted for an object
// that has gone.
struct FutureBase::Record
{
    std::mutex mutex;
    bool collected = false;
    std::function<bool()> ended;
    std::shared_ptr<vn::EventCount> bell;
    std::weak_ptr<vnlua::Bind::Private> object;

    void collect()
    {
        {
            std::lock_guard guard(mutex);
            collected = true;
        }
        // Rung after the lock is released, as the woken waiter takes the same mutex to see the
        // flag.
        bell->ring();
    }
};

FutureBase::FutureBase(vnlua::State *state, std::function<bool()> ended, std::shared_ptr<vn::EventCount> bell)
    : Bind(state)
    , m_record(std::make_shared<Record>())
{
    m_record->ended = std::move(ended);
    m_record->bell = std::move(bell);
    m_record->object = self;
}

// Covers an object deleted without a Lua collection; after onCollect it merely sets the flag
// again.
FutureBase::~FutureBase()
{
    m_record->collect();
}

std::chrono::milliseconds FutureBase::valueWait()
{
    return std::chrono::milliseconds(valueWaitMs.load());
}

void FutureBase::setValueWait(std::chrono::milliseconds wait)
{
    valueWaitMs.store(wait.count());
}

bool FutureBase::ready() const
{
    return m_record->ended();
}

void FutureBase::onPush(lua_State *L)
{
    registerUserdata(L);
}

void FutureBase::registerMembers()
{
    using vnlua::cb::Callback1;
    addMethod("after", Callback1(this, &FutureBase::after));
    addMethod("wait", Callback1(this, &FutureBase::wait));
    addMethod("result", Callback1(this, &FutureBase::result));
    addMethod("value", Callback1(this, &FutureBase::value));
    addProperty("isRunning", Callback1(this, &FutureBase::isRunning), Callback1());
}

void FutureBase::onCollect(lua_State *)
{
    m_record->collect();
}

void FutureBase::store(lua_State *L, int index)
{
    // Made absolute, since the pushes below would shift a negative index: -1 with three values on
    // the stack becomes 3.
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    getObjectField(L, 1, "_th");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        setObjectField(L, 1, "_th");
    }
    // The value is its own key, so a function given twice is stored and called once. lua_next
    // promises no order, so neither is there one among the functions.
    lua_pushvalue(L, index);
    lua_pushvalue(L, index);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    setHeld(L, 1, true);
}

int FutureBase::after(lua_State *L)
{
    if (!lua_isfunction(L, 2))
        return luaL_argerror(L, 1, "Expected a function");
    store(L, 2);
    // An ended request has no waiter left to post for this entry, so the post is made here.
    if (ready())
        postCompletion(m_record);
    else
        startWaiter();
    lua_settop(L, 1);
    return 1;
}

int FutureBase::wait(lua_State *L)
{
    lua_settop(L, 1);
    if (ready())
        return 1;
    // lua_pushthread returns 1 for the main thread, which cannot yield. Otherwise the coroutine
    // now lies at index 2, where store takes it from.
    if (lua_pushthread(L))
        return luaL_error(L, "Cannot wait from main thread - use coroutine");
    store(L, 2);
    startWaiter();
    lua_settop(L, 0);
    // complete resumes with the future as the one value, so wait() returns the same thing whether
    // it yielded or not.
    return lua_yield(L, 0);
}

int FutureBase::result(lua_State *)
{
    return 0;
}

int FutureBase::value(lua_State *L)
{
    vnlua::State *state = vnlua::State::fromLua(L);
    const auto deadline = std::chrono::steady_clock::now() + valueWait();
    bool ended = false;
    {
        // Gone before the error below leaves this call.
        const StateStop stop(state);
        ended = m_record->bell->waitUntil(m_record->ended, deadline, stop.token());
    }
    // Not ended means that the time ran out or a stop was requested; the State tells which.
    if (!ended)
        return luaL_error(L, state && state->stopRequested() ? "interrupted" : "request still running");
    return pushResult(L);
}

int FutureBase::isRunning(lua_State *L)
{
    lua_pushboolean(L, !ready());
    return 1;
}

// The flag is never reset: one waiter serves all entries, and after the end after() posts by
// itself and wait() returns at once.
void FutureBase::startWaiter()
{
    if (m_waiterStarted)
        return;
    m_waiterStarted = true;
    std::thread([record = m_record] {
        const auto over = [&] {
            std::lock_guard guard(record->mutex);
            return record->collected || record->ended();
        };
        record->bell->waitUntil(over);
        std::lock_guard guard(record->mutex);
        // Checked again under the lock, because the object may have been collected since the wait
        // ended.
        if (!record->collected)
            postCompletion(record);
    }).detach();
}

void FutureBase::postCompletion(const std::shared_ptr<Record> &record)
{
    // The object's State now: none once its engine was closed or given up.
    const std::shared_ptr<vnlua::Bind::Private> alive = record->object.lock();
    vnlua::State *state = alive ? alive->state() : nullptr;
    if (!state)
        return;
    // The post carries only the weak reference, so a queued completion does not keep the object
    // alive.
    state->postDetached([object = record->object](vnlua::State *state) { complete(state, object); });
}

void FutureBase::complete(vnlua::State *state, const std::weak_ptr<vnlua::Bind::Private> &object)
{
    std::lock_guard guard(*state);
    const std::shared_ptr<vnlua::Bind::Private> target = object.lock();
    lua_State *L = state->luaState();
    // The object may have gone or changed its State between the post and this call.
    if (!target || target->state() != state || !L)
        return;
    auto *future = dynamic_cast<FutureBase *>(target->owner);
    if (!future || !future->ready())
        return;
    const int top = lua_gettop(L);
    // On the stack until the end, the object cannot be collected while its entries run, although
    // the hold is dropped below.
    pushSelf(L, future);
    const int self = lua_gettop(L);
    if (lua_isnil(L, self)) {
        lua_settop(L, top);
        return;
    }
    // The entries leave "_th" and the hold goes before they run: a
    // coroutine kept there would keep the future (on its stack) alive for
    // good, and what runs may wait on the future again.
    getObjectField(L, self, "_th");
    const int entries = lua_gettop(L);
    lua_pushnil(L);
    setObjectField(L, self, "_th");
    setHeld(L, self, false);
    // A second completion finds nil here and runs nothing.
    if (lua_istable(L, entries)) {
        lua_pushnil(L);
        while (lua_next(L, entries)) {
            if (lua_isthread(L, -1)) {
                lua_State *coroutine = lua_tothread(L, -1);
                // A coroutine that has finished or failed meanwhile is passed over.
                if (lua_status(coroutine) == LUA_YIELD) {
                    lua_pushvalue(L, self);
                    lua_xmove(L, coroutine, 1);
                    state->resume(coroutine, 1);
                }
            } else if (lua_isfunction(L, -1)) {
                // lua_pcall consumes the function, so a copy is called; the original stays for the
                // pop that leaves lua_next its key. An error is reported and the remaining entries
                // still run.
                lua_pushvalue(L, -1);
                const int count = future->pushResult(L);
                if (lua_pcall(L, count, 0, 0) != 0) {
                    const char *text = lua_tostring(L, -1);
                    state->reportError(text ? text : "error in a future's function");
                    lua_pop(L, 1);
                }
            }
            lua_pop(L, 1);
        }
    }
    lua_settop(L, top);
}

// Shared because the result is read once for each function and each value() call, while
// std::future allows a single get().
template <class T>
Future<T>::Future(vnlua::State *state, std::future<T> request, std::shared_ptr<vn::EventCount> ended)
    : Future(state, request.share(), std::move(ended))
{}

// The base is built before m_request, so the lambda copies the request while it is still valid; a
// moved-from one would read as ended at once. A deferred std::async never counts as ended, since
// wait_for does not report it ready.
template <class T>
Future<T>::Future(vnlua::State *state, std::shared_future<T> request, std::shared_ptr<vn::EventCount> ended)
    : FutureBase(
          state, [request] { return !request.valid() || request.wait_for(0s) == std::future_status::ready; },
          std::move(ended))
    , m_request(std::move(request))
{}

template <class T>
Future<T> *Future<T>::pushNew(lua_State *L, std::future<T> request, std::shared_ptr<vn::EventCount> ended)
{
    auto *future = new Future(vnlua::State::fromLua(L), std::move(request), std::move(ended));
    vnlua::Bind::pushNew(L, future);
    return future;
}

template <class T> std::string Future<T>::toString()
{
    return fmt::format("Future<{}>", vnlua::typeName<T>());
}

// The result code, then the reply bytes as a table (nil when there are
// none). A request whose promise was dropped reads as failed: -1, nil.
template <> int Future<std::tuple<int, std::vector<uint8_t>>>::pushResult(lua_State *L)
{
    std::tuple<int, std::vector<uint8_t>> answer{-1, {}};
    try {
        // get() would block on a running request; value() and complete() come here only after the
        // end.
        if (m_request.valid())
            answer = m_request.get();
    } catch (const std::exception &) {
        answer = {-1, {}};
    }
    const auto &[code, bytes] = answer;
    lua_pushinteger(L, code);
    if (bytes.empty()) {
        lua_pushnil(L);
        return 2;
    }
    lua_createtable(L, static_cast<int>(bytes.size()), 0);
    // Lua counts from 1: the bytes 16 and 32 become t[1] and t[2].
    for (size_t i = 0; i < bytes.size(); ++i) {
        lua_pushinteger(L, bytes[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 2;
}

// The template's members are defined in this source file, so another result type needs its own
// line here and its own pushResult.
template class Future<std::tuple<int, std::vector<uint8_t>>>;

} // namespace vnluabind

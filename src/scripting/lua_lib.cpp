/*
 * Presents native functions, constructors and properties to scripts as one userdata value per
 * library. The value holds only a weak reference to the library's private part, so a script may
 * keep it after the library has ended; the metamethods look the library up again on each use.
 * Members are added to name tables, and registerIn then publishes the library through
 * package.preload, or as a global, and makes the registry table that holds its callback lists.
 * Those lists run directly on the Lua thread or through the delivery queue, whose jobs check under
 * the State lock that the library still exists and is still attached.
 */
#include "scripting/lua_lib.h"

#include "scripting/lua_bind_p.h"
#include "scripting/lua_entry.h"
#include "scripting/lua_state.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace vnlua {

namespace {

constexpr const char *libraryMetatable = "vnlualib";
constexpr const char *constructorMetatable = "vnlualibconstructor";
// The userdata the host made for library and constructor values, weakly:
// only these hold what the metamethods read, whatever metatable a script
// gives another userdata (debug.setmetatable).
constexpr const char *valuesKey = "vnlualibvalues";

// Must run while the new userdata is on the stack top, before its metatable or a closure upvalue
// is pushed over it.
void markOurs(lua_State *L)
{
    markHostValue(L, valuesKey);
}

bool isOurs(lua_State *L, int index)
{
    return isHostValue(L, valuesKey, index);
}

using Reference = std::weak_ptr<Lib::Private>;
using Constructor = std::function<int(lua_State *)>;

} // namespace

// Shared between the library, its Lua values and its queued jobs. The last two hold it weakly, so
// neither keeps a deleted library's tables alive.
class Lib::Private
{
public:
    // Cleared by the library's destructor under the State lock (or under the
    // close that deletes it): queued work and library values go on only while
    // it is set.
    Lib *owner = nullptr;
    // The pointer is kept, not the text, so the string must outlive the library. It serves as the
    // preload or global name and as the registry key of the callback table.
    const char *name = nullptr;
    // Read by program threads that post work for the library.
    std::atomic<State *> state{nullptr};
    // The transparent comparison in these maps lets a string_view taken from the Lua stack be
    // looked up without building a std::string.
    std::map<std::string, Constructor, std::less<>> constructors;
    std::map<std::string, cb::Callback1, std::less<>> functions;
    std::map<std::string, cb::Callback1, std::less<>> setters;
    std::map<std::string, cb::Callback1, std::less<>> getters;
    DeliveryQueue deliveries;
};

struct LibMeta
{
    // The library of a library value at the index, null when it has ended;
    // false when the value is no library value.
    static bool library(lua_State *L, int index, Lib *&library)
    {
        library = nullptr;
        void *value = lua_touserdata(L, index);
        // The type test rules out light userdata, for which lua_touserdata also gives a pointer. A
        // failing lua_getmetatable pushes nothing, so this return leaves the stack balanced.
        if (!value || lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
            return false;
        luaL_getmetatable(L, libraryMetatable);
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        if (!same || !isOurs(L, index))
            return false;
        // The cast is valid only after both tests above, which show that the memory holds a
        // Reference.
        if (const std::shared_ptr<Lib::Private> alive = static_cast<Reference *>(value)->lock())
            library = alive->owner;
        // True with a null library means a genuine value whose library has ended, which callers
        // handle differently from a wrong type.
        return true;
    }

    // Argument 1 as a library, raising the type error for anything else.
    static Lib *checked(lua_State *L)
    {
        Lib *found = nullptr;
        if (!library(L, 1, found))
            luaL_typerror(L, 1, libraryMetatable);
        return found;
    }

    // Reads upvalue 2, where index puts the library value in function and constructor closures. It
    // raises an error instead of returning null, so callers may ignore the result and use it
    // purely as a check.
    static Lib *upvalueLibrary(lua_State *L)
    {
        Lib *found = nullptr;
        library(L, lua_upvalueindex(2), found);
        if (!found)
            luaL_error(L, "library is no longer registered");
        return found;
    }

    static void pushValue(lua_State *L, const Reference &reference)
    {
        // The reference is built and marked before the metatable is set, so the finalizer can
        // never meet a value without a live Reference.
        new (lua_newuserdata(L, sizeof(Reference))) Reference(reference);
        markOurs(L);
        luaL_getmetatable(L, libraryMetatable);
        // The first value pushed in an engine finds no metatable. The nil is popped and
        // createMetatable leaves the new table in its place, so lua_setmetatable sees the same
        // stack either way.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            Lib::createMetatable(L);
        }
        lua_setmetatable(L, -2);
    }

    // The library at argument 1 and the name of the key at 2, when it is a
    // string or a number (looked up by its text, converted on the stack).
    static Lib *keyed(lua_State *L, std::string_view &name)
    {
        Lib *lib = checked(L);
        const int type = lua_type(L, 2);
        if (!lib || (type != LUA_TSTRING && type != LUA_TNUMBER))
            return nullptr;
        size_t length = 0;
        // A number is converted in its own stack slot, so key 5 is looked up as "5". The view
        // points into that Lua string and is good only while the slot keeps it.
        const char *text = lua_tolstring(L, 2, &length);
        name = std::string_view(text, length);
        return lib;
    }

    // Looks a name up in functions, then constructors, then getters, so a function hides a
    // property of the same name. Functions and constructors give a new closure on each read, so
    // two reads of the same member do not compare equal.
    static int index(lua_State *L)
    {
        std::string_view name;
        Lib *lib = keyed(L, name);
        if (!lib)
            return 0;
        Lib::Private &d = *lib->d;
        if (auto function = d.functions.find(name); function != d.functions.end()) {
            // This userdata needs no finalizer: a Callback1 holds just pointers inside its own
            // storage. A Constructor below can own memory, which is why it gets a metatable with
            // __gc.
            new (lua_newuserdata(L, sizeof(cb::Callback1))) cb::Callback1(function->second);
            lua_pushvalue(L, 1);
            lua_pushcclosure(L, entry<callFunction>, 2);
            return 1;
        }
        if (auto constructor = d.constructors.find(name); constructor != d.constructors.end()) {
            new (lua_newuserdata(L, sizeof(Constructor))) Constructor(constructor->second);
            markOurs(L);
            // The table is pushed whether or not it is new; its fields are filled in just the
            // first time in each engine.
            if (luaL_newmetatable(L, constructorMetatable)) {
                lua_pushcfunction(L, entry<destroyConstructor>);
                lua_setfield(L, -2, "__gc");
                hideMetatable(L);
            }
            lua_setmetatable(L, -2);
            lua_pushvalue(L, 1);
            lua_pushcclosure(L, entry<callConstructor>, 2);
            return 1;
        }
        if (auto getter = d.getters.find(name); getter != d.getters.end()) {
            // The copy keeps the callable valid even if the getter replaces its own table entry.
            // Clearing the stack then lets the getter start without the library and key.
            const cb::Callback1 callback = getter->second;
            lua_settop(L, 0);
            return callback(L);
        }
        return lib->index(L, std::string(name));
    }

    // Assigning to a name without a setter is silently ignored and creates no field on the value.
    static int newIndex(lua_State *L)
    {
        std::string_view name;
        Lib *lib = keyed(L, name);
        if (!lib)
            return 0;
        auto setter = lib->d->setters.find(name);
        if (setter == lib->d->setters.end())
            return 0;
        const cb::Callback1 callback = setter->second;
        // Removes the library, then the key: the stack (library, "x", 7) becomes (7), so the
        // setter finds the new value at index 1.
        lua_remove(L, 1);
        lua_remove(L, 1);
        return callback(L);
    }

    // A script may call the finalizer itself, as often as it likes: the
    // value loses its metatable with its reference, so it is no library
    // value any more and the engine does not finalise it again.
    static int collect(lua_State *L)
    {
        Lib *ignored = nullptr;
        // Also true when the library has already ended, since the weak reference still has to be
        // destroyed then.
        if (library(L, 1, ignored)) {
            static_cast<Reference *>(lua_touserdata(L, 1))->~Reference();
            lua_pushnil(L);
            lua_setmetatable(L, 1);
        }
        return 0;
    }
    static int len(lua_State *L)
    {
        // Called just for its type error; the length operator gets no result from a library.
        checked(L);
        return 0;
    }
    static int toString(lua_State *L)
    {
        Lib *lib = checked(L);
        return lib ? lib->toString(L) : 0;
    }
    static int call(lua_State *L)
    {
        Lib *lib = checked(L);
        return lib ? lib->call(L) : 0;
    }

    static int callFunction(lua_State *L)
    {
        // Must come before the call: the entry can hold a raw pointer to the library, as the
        // built-in help function does.
        upvalueLibrary(L);
        return (*static_cast<const cb::Callback1 *>(lua_touserdata(L, lua_upvalueindex(1))))(L);
    }
    static int callConstructor(lua_State *L)
    {
        upvalueLibrary(L);
        void *constructor = lua_touserdata(L, lua_upvalueindex(1));
        // The closure can outlive its constructor, because a script may finalise the upvalue by
        // hand; calling it then must end in an error and not touch the destroyed function.
        if (!isConstructor(L, lua_upvalueindex(1)))
            return luaL_error(L, "constructor was finalised");
        return (*static_cast<const Constructor *>(constructor))(L);
    }
    // A constructor value keeps its metatable until it is finalised.
    static bool isConstructor(lua_State *L, int index)
    {
        if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
            return false;
        luaL_getmetatable(L, constructorMetatable);
        const bool same = lua_rawequal(L, -1, -2);
        lua_pop(L, 2);
        return same && isOurs(L, index);
    }
    // Quiet for anything else: a script can reach the value through the
    // closure's upvalue and call this by hand.
    static int destroyConstructor(lua_State *L)
    {
        void *value = lua_touserdata(L, 1);
        if (isConstructor(L, 1)) {
            static_cast<Constructor *>(value)->~Constructor();
            lua_pushnil(L);
            lua_setmetatable(L, 1);
        }
        return 0;
    }

    // package.preload entry; upvalue 1 a library value.
    static int preload(lua_State *L)
    {
        Lib *lib = nullptr;
        library(L, lua_upvalueindex(1), lib);
        if (!lib)
            return luaL_error(L, "library is no longer registered");
        // Each call makes a new value for the same library; the one in the upvalue stays with the
        // closure.
        pushValue(L, lib->d);
        return 1;
    }
};

// Gives each library a help function and a dropped property. The property has an empty setter, so
// scripts can read it but assignments have no effect.
Lib::Lib(const char *name)
    : d(std::make_shared<Private>())
{
    d->owner = this;
    d->name = name;
    addFunction("help", cb::Callback1(this, &Lib::helpCallback));
    addProperty("dropped", cb::Callback1(this, &Lib::droppedCallback), cb::Callback1());
}

Lib::~Lib()
{
    // Queued jobs test owner under this same lock, so a job either finishes before the pointer is
    // cleared or finds it null.
    if (State *owning = d->state) {
        std::lock_guard guard(*owning);
        d->owner = nullptr;
    } else {
        d->owner = nullptr;
    }
}

const char *Lib::name() const
{
    return d->name;
}

// A later entry with the same name replaces the earlier one, and an empty callback is ignored.
void Lib::addFunction(const std::string &name, const cb::Callback1 &function)
{
    if (function)
        d->functions[name] = function;
}

void Lib::addConstructor(const std::string &name, std::function<int(lua_State *)> constructor)
{
    if (constructor)
        d->constructors[name] = std::move(constructor);
}

// Either half may be empty and is then left as it was, so a second call can add a setter to an
// existing getter.
void Lib::addProperty(const std::string &name, const cb::Callback1 &getter, const cb::Callback1 &setter)
{
    if (getter)
        d->getters[name] = getter;
    if (setter)
        d->setters[name] = setter;
}

// Leaves the metatable on the stack top, as pushValue expects. Each metamethod runs through entry,
// so a std::exception reaches the script as a Lua error.
void Lib::createMetatable(lua_State *L)
{
    static const luaL_Reg functions[] = {
        {"__index", entry<LibMeta::index>},
        {"__newindex", entry<LibMeta::newIndex>},
        {"__gc", entry<LibMeta::collect>},
        {"__len", entry<LibMeta::len>},
        {"__tostring", entry<LibMeta::toString>},
        {"__call", entry<LibMeta::call>},
        {nullptr, nullptr},
    };
    luaL_newmetatable(L, libraryMetatable);
    luaL_register(L, nullptr, functions);
    hideMetatable(L);
}

// Publishes the library under its name and gives it an empty callback table; registering again in
// the same engine replaces that table and so drops the earlier callbacks. Without a running engine
// only the State is recorded and onRegistered called.
void Lib::registerIn(State *state)
{
    if (!state)
        return;
    d->state = state;
    std::lock_guard guard(*state);
    if (state->luaState()) {
        state->protect([this](lua_State *L) {
            lua_getglobal(L, "package");
            if (lua_istable(L, -1))
                lua_getfield(L, -1, "preload");
            else
                lua_pushnil(L);
            if (lua_istable(L, -1)) {
                LibMeta::pushValue(L, d);
                lua_pushcclosure(L, entry<LibMeta::preload>, 1);
                lua_setfield(L, -2, d->name);
            } else {
                LibMeta::pushValue(L, d);
                lua_setglobal(L, d->name);
            }
            lua_pop(L, 2);
            lua_newtable(L);
            lua_newtable(L);
            lua_setfield(L, -2, "_cb");
            // The registry now holds, under the library's name, a table whose _cb field is the
            // empty table for the callback lists.
            lua_setfield(L, LUA_REGISTRYINDEX, d->name);
        });
    }
    onRegistered(state);
}

// onUnregistered runs first, while state() still returns the State. Once the pointer is null, jobs
// still queued for that State do nothing.
void Lib::detach()
{
    onUnregistered();
    d->state = nullptr;
}

State *Lib::state() const
{
    return d->state;
}

// Returns null without locking when the library is attached to no State, so the result must be
// tested before relying on the lock.
State *Lib::lockState()
{
    State *owning = d->state;
    if (owning)
        owning->lock();
    return owning;
}

void Lib::unlockState()
{
    if (State *owning = d->state)
        owning->unlock();
}

std::shared_ptr<Lib::Private> Lib::sharedData() const
{
    return d;
}

int Lib::toString(lua_State *L)
{
    lua_pushstring(L, d->name);
    return 1;
}

int Lib::helpCallback(lua_State *L)
{
    // On success the output function is on the stack top, which is where help looks for it.
    if (pushHelpOutput(L, 1))
        help(L);
    return 0;
}

int Lib::droppedCallback(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(d->deliveries.dropped()));
    return 1;
}

DeliveryQueue Lib::deliveries() const
{
    return d->deliveries;
}

void Lib::setDeliveryLimit(std::size_t limit)
{
    d->deliveries = DeliveryQueue(limit);
}

// Lists functions in name order, leaving out constructors and properties. A library "net" with one
// added function "get" gives "Library net", "  Methods", "   get" and "   help".
int Lib::help(lua_State *L)
{
    if (!lua_isfunction(L, -1))
        return 0;
    std::vector<std::string> lines{std::string("Library ") + d->name};
    if (!d->functions.empty()) {
        lines.emplace_back("  Methods");
        for (const auto &[name, function] : d->functions)
            lines.push_back("   " + name);
    }
    writeLines(L, lines);
    return 0;
}

// --- Callback lists --------------------------------------------------------

int Lib::registerCallback(lua_State *L, const std::string &name, int index)
{
    // Makes a relative index absolute before pushCallbackTable shifts the top: with three values,
    // -1 becomes 3 + -1 + 1 = 3. Pseudo-indices such as upvalues stay as they are.
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    if (!lua_isfunction(L, index))
        return 0;
    const int top = lua_gettop(L);
    pushCallbackTable(L);
    const int length = appendCallback(L, name.c_str(), index);
    lua_settop(L, top);
    return length;
}

// Pushes exactly one value, the table of lists or, when the registry has no table for the library,
// nil.
void Lib::pushCallbackTable(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, d->name);
    if (lua_istable(L, -1))
        lua_getfield(L, -1, "_cb");
    else
        lua_pushnil(L);
    lua_remove(L, -2);
}

int Lib::callCallbacks(lua_State *L, const std::string &name, int n)
{
    n = std::max(n, 0);
    State *owning = lockState();
    // The arguments start just above base: with five values and n = 2, base is 3 and they sit at 4
    // and 5. Each path resets the top to base, so they are removed even when nothing is called.
    const int base = lua_gettop(L) - n;
    // Only in the engine the library is registered in: the lists are found
    // by the library's name, which a later engine's library shares.
    if (!owning || State::fromLua(L) != owning) {
        lua_settop(L, base);
        if (owning)
            owning->unlock();
        return 0;
    }
    pushCallbackTable(L);
    const int count = callNamedList(L, owning, name.c_str(), base + 1, n);
    lua_settop(L, base);
    // Unlocks through the pointer taken at the start, so a callback that detaches the library
    // cannot leave the State locked.
    if (owning)
        owning->unlock();
    return count;
}

void Lib::resetCallbacks()
{
    State *owning = lockState();
    if (!owning)
        return;
    if (owning->luaState()) {
        owning->protect([this](lua_State *L) {
            lua_getfield(L, LUA_REGISTRYINDEX, d->name);
            if (lua_istable(L, -1)) {
                // A new table takes the old one's place instead of the old one being emptied, so
                // all names lose their lists in one step.
                lua_newtable(L);
                lua_setfield(L, -2, "_cb");
            }
            lua_pop(L, 1);
        });
    }
    owning->unlock();
}

void Lib::cb_call_async(const std::string &name)
{
    State *owning = d->state;
    if (!owning)
        return;
    // The job captures the private part weakly, so waiting in the queue does not prolong its life,
    // and it remembers the State it was posted for.
    d->deliveries.post(owning, [library = std::weak_ptr<Private>(d), owning, name] {
        const std::shared_ptr<Private> target = library.lock();
        if (!target)
            return;
        // Taken before owner is read and held through the calls, so the destructor cannot clear
        // owner midway. callCallbacks locks the State again, so the lock has to allow nesting on
        // one thread.
        std::lock_guard guard(*owning);
        lua_State *L = owning->luaState();
        // The State first: a detached library's owner may be cleared
        // without this lock.
        if (target->state == owning && target->owner && L)
            target->owner->callCallbacks(L, name, 0);
    });
}

} // namespace vnlua

/*
 * Exposes C++ objects to Lua as userdata that hold a Bind pointer. push gives the userdata the
 * shared metatable and records it as host-made; the metamethods in BindMeta use test to get the
 * object back, then forward to its member tables or its own handlers. Registry tables map an
 * object's address to its userdata and a userdata to its named Lua fields, among them the callback
 * lists under _cb. Callbacks run under the State's lock, either at once or as queued items that
 * hold the object weakly. On finalisation collect empties the pointer and deletes the object.
 */
#include "scripting/lua_bind.h"

#include "scripting/lua_bind_p.h"
#include "scripting/lua_entry.h"
#include "scripting/lua_state.h"

#include <cxxabi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <typeindex>
#include <vector>

namespace vnlua {

namespace {

// Registry table whose slot 1 holds the shared metatable; each type name pushed so far is a
// further key to that same metatable.
constexpr const char *metatablesKey = "_vnLuaBind";
// Maps an object's address to its userdata, with weak values, so that being listed here does not
// keep an object alive.
constexpr const char *objectsKey = "vnLuaBindObj";
// Maps a userdata to a table of its named fields, with weak keys.
constexpr const char *fieldsKey = "vnLuaBindReg";
// The name that type errors show when the caller asked for no particular type.
constexpr const char *anyBind = "vnLuaBind";
// Every userdata the host made for an object, weakly: a script can give any
// userdata the objects' metatable (debug.setmetatable), but only these hold
// an object pointer.
constexpr const char *valuesKey = "vnLuaBindValues";

// Turns a relative index into one that stays valid while more values are pushed: with five values
// on the stack, -2 becomes 4. Pseudo-indices (the registry, upvalues) lie at or below
// LUA_REGISTRYINDEX and pass unchanged.
int absoluteIndex(lua_State *L, int index)
{
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Pushes registry[key], made a table with the given weak mode when missing.
void pushWeakTable(lua_State *L, const char *key, const char *mode)
{
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (lua_istable(L, -1))
        return;
    lua_pop(L, 1);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    // The copy goes into the registry and the original stays on the stack, so both paths leave
    // exactly one new value there.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

// A key of the index metamethods. Numbers, and strings that read as
// numbers, reach the number slots truncated; one that no int holds (NaN,
// infinities, huge values) reaches nothing.
struct Key
{
    enum Kind { Number, Name, Other } kind = Other;
    int number = 0;
    bool inRange = false;
    std::string_view name;
};

// Classifies the key at stack index 2. A name is recognised only when the object has member
// tables, so callers may use those tables without a null check once kind is Name. The name is a
// view into the Lua string: it must be copied before that string leaves the stack.
Key readKey(lua_State *L, bool hasMembers)
{
    Key key;
    const int type = lua_type(L, 2);
    if (type == LUA_TNUMBER || (type == LUA_TSTRING && lua_isnumber(L, 2))) {
        const double value = lua_tonumber(L, 2);
        key.kind = Key::Number;
        // The upper bound is INT_MAX + 1 because the cast truncates: 2147483647.5 still fits and
        // becomes 2147483647. NaN fails both comparisons, so the cast is never reached with a
        // value it cannot represent.
        key.inRange = value >= static_cast<double>(INT_MIN) && value < static_cast<double>(INT_MAX) + 1.0;
        key.number = key.inRange ? static_cast<int>(value) : 0;
    } else if (type == LUA_TSTRING && hasMembers) {
        size_t length = 0;
        const char *text = lua_tolstring(L, 2, &length);
        key.kind = Key::Name;
        key.name = std::string_view(text, length);
    }
    return key;
}

} // namespace

// Calls every function of the list at listIndex with copies of the n values
// from firstArgument; a failure goes to the State's error handler and the
// round goes on. The list's length is read once, so functions added during
// the round wait for the next one. Touches nothing but the stack and the
// State: a callback may delete the list's owner.
int callCallbackList(lua_State *L, State *state, int listIndex, int firstArgument, int n)
{
    // Both indices must be absolute, since every round pushes values above them.
    const int length = static_cast<int>(lua_objlen(L, listIndex));
    int count = 0;
    for (int i = 1; i <= length; ++i) {
        lua_rawgeti(L, listIndex, i);
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        // lua_pcall consumes the function and these copies, so the originals are still in place
        // for the next callback.
        luaL_checkstack(L, n, "too many callback arguments");
        for (int a = 0; a < n; ++a)
            lua_pushvalue(L, firstArgument + a);
        if (lua_pcall(L, n, 0, 0) == 0) {
            // Only callbacks that returned without an error are counted.
            ++count;
            continue;
        }
        if (state) {
            if (lua_type(L, -1) == LUA_TSTRING) {
                // Read with its length, so a message with embedded zeros is reported whole.
                size_t length = 0;
                const char *text = lua_tolstring(L, -1, &length);
                state->reportError("Could not call callback\n(" + std::string(text, length) + ")");
            } else {
                state->reportError("Could not call callback");
            }
        }
        lua_pop(L, 1);
    }
    return count;
}

// Expects the table of lists on top of the stack and leaves it there. When that value is no table,
// or has no list under the name, nothing is called and the result is 0.
int callNamedList(lua_State *L, State *state, const char *name, int firstArgument, int n)
{
    int count = 0;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, name);
        if (lua_istable(L, -1))
            count = callCallbackList(L, state, lua_gettop(L), firstArgument, n);
        lua_pop(L, 1);
    }
    return count;
}

// Adds the function to the list called name in the table on top of the stack, making the list on
// first use. Returns the function's position in the list, or 0 when the top is no table.
// functionIndex must be absolute, because the list is pushed before the function is read.
int appendCallback(lua_State *L, const char *name, int functionIndex)
{
    if (!lua_istable(L, -1))
        return 0;
    lua_getfield(L, -1, name);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, name);
    }
    const int length = static_cast<int>(lua_objlen(L, -1)) + 1;
    lua_pushvalue(L, functionIndex);
    lua_rawseti(L, -2, length);
    lua_pop(L, 1);
    return length;
}

// Records the userdata on top of the stack and leaves it there. The keys are weak, and Lua drops a
// finalised userdata from weak keys only after its finalizer has run, so collect still finds its
// own userdata listed here.
void markHostValue(lua_State *L, const char *setKey)
{
    pushWeakTable(L, setKey, "k");
    lua_pushvalue(L, -2);
    lua_pushboolean(L, true);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// A missing set simply means no. The lookup is raw, so no metamethod of a script can take part in
// the answer.
bool isHostValue(lua_State *L, const char *setKey, int index)
{
    index = absoluteIndex(L, index);
    lua_getfield(L, LUA_REGISTRYINDEX, setKey);
    bool ours = false;
    if (lua_istable(L, -1)) {
        lua_pushvalue(L, index);
        lua_rawget(L, -2);
        ours = lua_toboolean(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return ours;
}

// With __metatable set, even to false, Lua's getmetatable returns that value instead of the table,
// and setmetatable raises an error.
void hideMetatable(lua_State *L)
{
    lua_pushboolean(L, false);
    lua_setfield(L, -2, "__metatable");
}

// Leaves the output function on top: the one at index when there is one, with everything above it
// dropped, else the global print. A script may have replaced print, so the result says whether the
// top really is a function.
bool pushHelpOutput(lua_State *L, int index)
{
    if (lua_isfunction(L, index))
        lua_settop(L, index);
    else
        lua_getglobal(L, "print");
    return lua_isfunction(L, -1);
}

// Calls the function on top of the stack once for each line. The calls are unprotected: an error
// in the output function reaches the caller and ends the output.
void writeLines(lua_State *L, const std::vector<std::string> &lines)
{
    const int output = lua_gettop(L);
    for (const std::string &line : lines) {
        lua_pushvalue(L, output);
        lua_pushlstring(L, line.data(), line.size());
        lua_call(L, 1, 0);
    }
}

// The reference stays valid after the mutex is released, because a std::map never moves its
// elements and nothing is erased from this one.
const std::string &typeName(const std::type_info &type)
{
    static std::mutex mutex;
    static std::map<std::type_index, std::string> names;
    std::lock_guard guard(mutex);
    auto it = names.find(type);
    if (it != names.end())
        return it->second;
    int status = 0;
    char *demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    // __cxa_demangle allocates its result with malloc and leaves it to the caller; freeing null
    // after a failure does nothing.
    std::free(demangled);
    return names.emplace(type, std::move(name)).first->second;
}

// The C functions behind the shared metatable, method values and iterators.
struct BindMeta
{
    // Never returns null: luaL_typerror raises a Lua error instead of returning.
    static Bind *live(lua_State *L)
    {
        Bind *object = Bind::test(L, 1);
        if (!object)
            luaL_typerror(L, 1, anyBind);
        return object;
    }

    // Looks a key up in a fixed order: number slot, method, property getter, then the object's
    // meta_index. A method therefore hides a getter of the same name. The key is taken off the
    // stack before a handler runs, which leaves the object alone at index 1.
    static int index(lua_State *L)
    {
        Bind *object = live(L);
        Bind::Members *members = object->d->members;
        const Key key = readKey(L, members);
        if (key.kind == Key::Number) {
            lua_remove(L, 2);
            return key.inRange ? object->indexNumber(L, key.number) : 0;
        }
        if (key.kind == Key::Other)
            return 0;
        if (auto method = members->methods.find(key.name); method != members->methods.end()) {
            // The member tables can serve many objects, so the stored callback is bound afresh to
            // this one. The new userdata and the object's userdata become upvalues 1 and 2 of the
            // closure, in the order callMethod reads them.
            void *storage = lua_newuserdata(L, sizeof(cb::Callback1));
            // Entries hold plain pointers only: the value needs no finalizer.
            cb::Callback1::constructBound(storage, method->second, object);
            lua_pushvalue(L, 1);
            lua_pushcclosure(L, entry<callMethod>, 2);
            return 1;
        }
        if (auto getter = members->getters.find(key.name); getter != members->getters.end()) {
            const cb::Callback1 bound = cb::Callback1::boundTo(getter->second, object);
            lua_remove(L, 2);
            return bound(L);
        }
        // Copied first: once the key is off the stack, Lua may collect the string the view points
        // into.
        std::string name(key.name);
        lua_remove(L, 2);
        return object->meta_index(L, name);
    }

    // Stores through a number slot, a property setter or the object's meta_newindex. With the key
    // removed, the handler finds the object at index 1 and the new value at 2. Method names are
    // not looked at here, so assigning to one without a setter ends in meta_newindex.
    static int newIndex(lua_State *L)
    {
        Bind *object = live(L);
        Bind::Members *members = object->d->members;
        const Key key = readKey(L, members);
        if (key.kind == Key::Number) {
            lua_remove(L, 2);
            return key.inRange ? object->newIndexNumber(L, key.number) : 0;
        }
        if (key.kind == Key::Other)
            return 0;
        std::string name(key.name);
        lua_remove(L, 2);
        if (auto setter = members->setters.find(name); setter != members->setters.end())
            return cb::Callback1::boundTo(setter->second, object)(L);
        return object->meta_newindex(L, name);
    }

    // A method value: upvalue 1 the callback bound to the object, upvalue 2
    // the object's userdata, which keeps the object alive; a value whose
    // object was finalised by hand finds it gone.
    static int callMethod(lua_State *L)
    {
        if (!Bind::test(L, lua_upvalueindex(2)))
            luaL_typerror(L, 1, anyBind);
        const auto *callback = static_cast<const cb::Callback1 *>(lua_touserdata(L, lua_upvalueindex(1)));
        // The object goes in as argument 1. A script's obj.help(f) thus reaches the callback with
        // the object at index 1 and f at index 2.
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_insert(L, 1);
        return (*callback)(L);
    }

    static int runOnCollect(lua_State *L)
    {
        static_cast<Bind *>(lua_touserdata(L, 1))->onCollect(L);
        return 0;
    }

    // Quiet for anything that is no live object, so that a finalizer never
    // raises, whoever calls it.
    static int collect(lua_State *L)
    {
        Bind *object = Bind::test(L, 1);
        if (!object)
            return 0;
        // onCollect runs in a protected call while the userdata still holds its pointer, so it can
        // work with the object as usual. An error it raises is dropped, and the deletion goes on.
        lua_pushcfunction(L, entry<runOnCollect>);
        lua_pushlightuserdata(L, object);
        if (lua_pcall(L, 1, 0, 0) != 0)
            lua_pop(L, 1);
        *static_cast<Bind **>(lua_touserdata(L, 1)) = nullptr;
        // The address may be reused by a later object: its entry goes now.
        lua_getfield(L, LUA_REGISTRYINDEX, objectsKey);
        if (lua_istable(L, -1)) {
            lua_pushlightuserdata(L, object);
            lua_rawget(L, -2);
            // The entry is removed only if it names this very userdata; another value may have
            // been registered for the same address.
            const bool mine = lua_rawequal(L, -1, 1);
            lua_pop(L, 1);
            if (mine) {
                lua_pushlightuserdata(L, object);
                lua_pushnil(L);
                lua_rawset(L, -3);
            }
        }
        lua_pop(L, 1);
        // Last, after the pointer and the address entry are gone, so Lua code reached from the
        // destructor can no longer find the object.
        delete object;
        return 0;
    }

    static int len(lua_State *L) { return live(L)->length(L); }
    static int eq(lua_State *L)
    {
        lua_pushboolean(L, live(L)->equals(L));
        return 1;
    }
    static int call(lua_State *L) { return live(L)->meta_call(L); }
    static int toString(lua_State *L)
    {
        const std::string text = live(L)->toString();
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    }
    static int pairs(lua_State *L) { return live(L)->pairs(L); }
    static int ipairs(lua_State *L) { return live(L)->ipairs(L); }
    static int pairsNext(lua_State *L) { return live(L)->pairsNext(L); }
    static int ipairsNext(lua_State *L) { return live(L)->ipairsNext(L); }
};

// --- Bind ------------------------------------------------------------------

Bind::Bind(State *state)
    : d(std::make_shared<Private>())
    , self(d)
{
    d->engine = state ? state->engineLink() : nullptr;
    // Queued work reaches the object through this pointer; the destructor clears it.
    d->owner = this;
}

Bind::~Bind()
{
    // Queued work checks the owner under the State lock.
    if (State *owning = d->state()) {
        // An item that runs callbacks holds this lock throughout, so the destructor waits here
        // until that item is done, and later items see a null owner.
        std::lock_guard guard(*owning);
        d->owner = nullptr;
    } else {
        d->owner = nullptr;
    }
}

// Leaves the shared metatable on the stack, making it on first use. With a type name, that name is
// entered as another key to the same table.
void Bind::createMetatable(lua_State *L, const char *typeName)
{
    lua_getfield(L, LUA_REGISTRYINDEX, metatablesKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, LUA_REGISTRYINDEX, metatablesKey);
    }
    // Slot 1 is a number key, so no type name can collide with it.
    lua_rawgeti(L, -1, 1);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        static const luaL_Reg functions[] = {
            {"__index", entry<BindMeta::index>},
            {"__newindex", entry<BindMeta::newIndex>},
            {"__gc", entry<BindMeta::collect>},
            {"__len", entry<BindMeta::len>},
            {"__eq", entry<BindMeta::eq>},
            {"__call", entry<BindMeta::call>},
            {"__tostring", entry<BindMeta::toString>},
            {"__pairs", entry<BindMeta::pairs>},
            {"__ipairs", entry<BindMeta::ipairs>},
            {nullptr, nullptr},
        };
        lua_newtable(L);
        luaL_register(L, nullptr, functions);
        hideMetatable(L);
        lua_pushvalue(L, -1);
        lua_rawseti(L, -3, 1);
    }
    if (typeName) {
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, typeName);
    }
    lua_remove(L, -2);
}

// Expects a userdata holding the object's pointer on top of the stack and turns it into a usable
// script value, which stays there. A null object changes nothing.
void Bind::push(lua_State *L, Bind *object, const std::string &typeName)
{
    if (!object)
        return;
    lua_getfield(L, LUA_REGISTRYINDEX, metatablesKey);
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, typeName.c_str());
        lua_remove(L, -2);
    }
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        createMetatable(L, typeName.c_str());
    }
    lua_setmetatable(L, -2);
    markHostValue(L, valuesKey);

    State *state = State::fromLua(L);
    // Without a State there are no member tables to attach, so nothing is registered and only
    // onPush runs.
    if (!state) {
        object->onPush(L);
        return;
    }
    std::lock_guard guard(*state);
    bool created = false;
    object->d->members = state->memberTables(typeName, created);
    // Members are registered only when the tables have just been made. Later objects with the same
    // type name reuse the entries, which is why each access binds the callback again to the object
    // at hand.
    if (created) {
        object->addMethod("help", cb::Callback1(object, &Bind::helpCallback));
        object->registerMembers();
    }
    object->onPush(L);
}

// Returns the object behind a stack value, or null, and leaves the stack as it was. The metatable
// comparison alone is not enough, since a script can set that metatable on a foreign userdata, so
// the memory is read as a Bind pointer only after isHostValue agrees. After collect the stored
// pointer is null, so a finalised value gives null too.
Bind *Bind::test(lua_State *L, int index, const char *typeName)
{
    index = absoluteIndex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, metatablesKey);
    bool same = false;
    if (lua_istable(L, -1)) {
        if (typeName)
            lua_getfield(L, -1, typeName);
        else
            lua_rawgeti(L, -1, 1);
        same = lua_rawequal(L, -1, -3);
        lua_pop(L, 1);
    }
    lua_pop(L, 2);
    if (!same)
        return nullptr;
    return isHostValue(L, valuesKey, index) ? *static_cast<Bind **>(lua_touserdata(L, index)) : nullptr;
}

Bind *Bind::check(lua_State *L, int index, const char *typeName)
{
    Bind *object = test(L, index, typeName);
    if (!object)
        luaL_typerror(L, index, typeName ? typeName : anyBind);
    return object;
}

// Pushes exactly one value: the object's userdata, or nil when none is registered or it has been
// collected.
void Bind::pushSelf(lua_State *L, Bind *object)
{
    lua_getfield(L, LUA_REGISTRYINDEX, objectsKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pushlightuserdata(L, object);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

void Bind::pushSelfIfAlive(lua_State *L)
{
    if (!self.expired())
        pushSelf(L, this);
}

// Lets pushSelf find the userdata on top of the stack, which stays there. Any other kind of value
// is ignored.
void Bind::registerUserdata(lua_State *L)
{
    if (lua_type(L, -1) != LUA_TUSERDATA)
        return;
    pushWeakTable(L, objectsKey, "v");
    lua_pushlightuserdata(L, this);
    lua_pushvalue(L, -3);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Expects the object's userdata on top. Calling it again puts an empty table in place of the old
// one, which drops the callbacks registered so far.
void Bind::enableCallbacks(lua_State *L)
{
    registerUserdata(L);
    lua_newtable(L);
    setObjectField(L, -2, "_cb");
}

// Pushes exactly one value, nil when the field, its table or the userdata is missing, so callers
// can always pop one.
void Bind::getObjectField(lua_State *L, int index, const char *name)
{
    index = absoluteIndex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA) {
        lua_pushnil(L);
        return;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, fieldsKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
}

// Stores the value on top of the stack as a field of the userdata at index. The value is popped on
// failure as well, so the stack ends one lower either way.
bool Bind::setObjectField(lua_State *L, int index, const char *name)
{
    // Resolved while the value is still on top: enableCallbacks passes -2 for the userdata just
    // below it.
    index = absoluteIndex(L, index);
    if (lua_type(L, index) != LUA_TUSERDATA) {
        lua_pop(L, 1);
        return false;
    }
    pushWeakTable(L, fieldsKey, "k");
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, index);
        lua_pushvalue(L, -2);
        // The stack now holds the value, the weak table, the new fields table, the userdata and a
        // copy of the fields table, so -4 is the weak table.
        lua_rawset(L, -4);
    }
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, name);
    lua_pop(L, 3);
    return true;
}

// Has no effect before push has attached the member tables, or with an empty callback. An existing
// method of that name is replaced, for every object that uses the same tables.
void Bind::addMethod(const std::string &name, const cb::Callback1 &callback)
{
    if (d->members && callback)
        d->members->methods[name] = callback;
}

// Either callback may be empty, which makes the property read-only or write-only. An empty one
// does not remove a getter or setter stored earlier.
void Bind::addProperty(const std::string &name, const cb::Callback1 &getter, const cb::Callback1 &setter)
{
    if (!d->members)
        return;
    if (getter)
        d->members->getters[name] = getter;
    if (setter)
        d->members->setters[name] = setter;
}

State *Bind::state() const
{
    const std::shared_ptr<Private> alive = self.lock();
    return alive ? alive->state() : nullptr;
}

lua_State *Bind::luaState() const
{
    State *owning = state();
    return owning ? owning->luaState() : nullptr;
}

// Returns the State locked, or null with nothing locked. A State that was returned must be
// unlocked once by the caller.
State *Bind::lockState()
{
    State *owning = state();
    if (owning)
        owning->lock();
    return owning;
}

// Looks the State up again, so it suits only callers whose object still exists and has the same
// State as when it was locked.
void Bind::unlockState()
{
    if (State *owning = state())
        owning->unlock();
}

std::shared_ptr<Bind::Private> Bind::sharedData() const
{
    return d;
}

// Returns the three values of a generic for: the iterator, the object and a nil start. Lua then
// passes the object to the iterator at index 1, where pairsNext checks it again at each step.
int Bind::pairs(lua_State *L)
{
    lua_pushcfunction(L, entry<BindMeta::pairsNext>);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

int Bind::ipairs(lua_State *L)
{
    lua_pushcfunction(L, entry<BindMeta::ipairsNext>);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

int Bind::meta_call(lua_State *L)
{
    return luaL_error(L, "Not callable");
}

std::string Bind::toString()
{
    return typeName(typeid(*this));
}

// Index 1 is the object, so index 2 is the first argument the script gave: obj.help(f) writes
// through f, obj.help() through print.
int Bind::helpCallback(lua_State *L)
{
    if (pushHelpOutput(L, 2))
        help(L);
    return 0;
}

// Expects the output function on top of the stack, as pushHelpOutput leaves it.
int Bind::help(lua_State *L)
{
    if (!d->members || !lua_isfunction(L, -1))
        return 0;
    // The lines are made first: the output function may drop this object.
    std::vector<std::string> lines{"Binding : " + toString(), "  Methods:"};
    for (const auto &[name, method] : d->members->methods)
        lines.push_back("    " + name);
    // The set merges both maps, so a property with a getter and a setter is listed once, in name
    // order: one called size gives "size : RW", or "size : R" without the setter.
    std::set<std::string> properties;
    for (const auto &[name, getter] : d->members->getters)
        properties.insert(name);
    for (const auto &[name, setter] : d->members->setters)
        properties.insert(name);
    if (!properties.empty()) {
        lines.push_back("  Properties:");
        for (const std::string &name : properties) {
            const bool readable = d->members->getters.count(name) != 0;
            const bool writable = d->members->setters.count(name) != 0;
            lines.push_back("    " + name + " : " + (readable ? "R" : "") + (writable ? "W" : ""));
        }
    }
    writeLines(L, lines);
    return 0;
}

// --- Callback lists --------------------------------------------------------

int Bind::registerCallback(lua_State *L)
{
    luaL_checkstring(L, 2);
    if (!lua_isfunction(L, 3))
        luaL_argerror(L, 2, "Callback name (string) expected");
    // Extra arguments are dropped and the function is fixed at index 3, the absolute index
    // appendCallback needs.
    lua_settop(L, 3);
    getObjectField(L, 1, "_cb");
    appendCallback(L, lua_tostring(L, 2), 3);
    // Returns the object itself, so a script can chain calls.
    lua_pushvalue(L, 1);
    return 1;
}

// Calls the list under name with the n values on top of the stack, which are popped in every case.
// Returns how many callbacks ran without an error, 0 when the object has no registered userdata.
int Bind::callCallbacks(lua_State *L, const std::string &name, int n)
{
    n = std::max(n, 0);
    State *owning = lockState();
    // With five values on the stack and n = 2, base is 3: the arguments sit at 4 and 5, and
    // settop(3) later removes them and all that was pushed above.
    const int base = lua_gettop(L) - n;
    // The object's own value stays on the stack through the round, so a
    // callback that drops the last reference cannot have it collected.
    pushSelf(L, this);
    int count = 0;
    if (!lua_isnil(L, -1)) {
        getObjectField(L, -1, "_cb");
        count = callNamedList(L, owning, name.c_str(), base + 1, n);
    }
    lua_settop(L, base);
    // Unlocked through the local pointer and not through unlockState, which would read this object
    // again after callbacks that may have deleted it.
    if (owning)
        owning->unlock();
    return count;
}

void Bind::cb_call_async(const std::string &name)
{
    callCallbacksAsync(self, name);
}

// Queues a round of callbacks for an object that may be gone by the time it runs. The item holds
// only a weak reference, so waiting work does not prolong the object's data. Without a State
// nothing is queued, and started is called at once.
void Bind::callCallbacksAsync(const std::weak_ptr<Private> &object, const std::string &name,
                              std::function<void()> started, std::function<int(lua_State *)> pushArguments)
{
    const std::shared_ptr<Private> alive = object.lock();
    State *owning = alive ? alive->state() : nullptr;
    if (!owning) {
        if (started)
            started();
        return;
    }
    // started is called once whatever becomes of the item: as it starts, or
    // as it is dropped by the bounded queue (its last copy ends).
    std::shared_ptr<void> start(nullptr, [started = std::move(started)](void *) {
        if (started)
            started();
    });
    alive->deliveries.post(
        owning, [object, name, start = std::move(start), pushArguments = std::move(pushArguments)]() mutable {
            // Gives up this item's hold before the State lock is taken, so started normally runs
            // ahead of the callbacks and without waiting for that lock.
            start.reset();
            // Keeps the shared data alive for the rest of the item, but not the object itself;
            // that is what the owner check under the lock is for.
            const std::shared_ptr<Private> target = object.lock();
            State *state = target ? target->state() : nullptr;
            if (!state)
                return;
            std::lock_guard guard(*state);
            lua_State *L = state->luaState();
            // Checked again under the lock: the engine may have been left.
            if (target->state() == state && target->owner && L)
                target->owner->callCallbacks(L, name, pushArguments ? pushArguments(L) : 0);
        });
}

} // namespace vnlua

// --- Functor ---------------------------------------------------------------

namespace vnluabind {

// Wraps a C++ function as a value that scripts can call.
Functor::Functor(vnlua::State *state, std::function<int(lua_State *)> function)
    : Bind(state)
    , m_function(std::move(function))
{}

// Lua passes the called value itself first, so the function finds the functor at index 1 and the
// script's arguments from 2 on. An empty function returns no results instead of raising an error.
int Functor::meta_call(lua_State *L)
{
    return m_function ? m_function(L) : 0;
}

std::string Functor::toString()
{
    return "Functor";
}

} // namespace vnluabind

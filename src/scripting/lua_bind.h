#pragma once

#include "scripting/lua_callback.h"

#include <lua.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

struct lua_State;

namespace vnlua {

class State;

// The readable name of a class: one text per class, used as the registry key
// of its metatable entry, as its Lua text and in its help.
const std::string &typeName(const std::type_info &type);
template <class T> const std::string &typeName()
{
    static const std::string &name = typeName(typeid(T));
    return name;
}

// The Lua face of one type in one State: built once by the first object of
// the type pushed there, kept by the State across restarts.
struct BindMembers
{
    using Table = std::map<std::string, cb::Callback1, std::less<>>;
    Table methods;
    Table setters;
    Table getters;
};

// Base of every program object that scripts see as a value. Lua owns a pushed
// object: collecting its value deletes it. All binding values share one
// metatable; a class lists its methods and properties once per type in
// registerMembers, as member functions that read their object at index 1 and
// their own arguments from index 2.
class Bind
{
public:
    using Members = BindMembers;
    class Private;

    explicit Bind(State *state);
    virtual ~Bind();

    Bind(const Bind &) = delete;
    Bind &operator=(const Bind &) = delete;

    // Gives the userdata on the stack top, which holds the object pointer,
    // the shared metatable and the object its member tables, then onPush.
    static void push(lua_State *L, Bind *object, const std::string &typeName);
    // Pushes a new userdata holding the object and pushes it as its type.
    template <class T> static void pushNew(lua_State *L, T *object);
    static void createMetatable(lua_State *L, const char *typeName);

    // The live object at the index, else null; with a type name only once an
    // object of that name has been pushed (any class passes then: use the
    // typed check where the class matters).
    static Bind *test(lua_State *L, int index, const char *typeName = nullptr);
    static Bind *check(lua_State *L, int index, const char *typeName = nullptr);
    // The object at the index as a T, or the type error naming T.
    template <class T> static T *check(lua_State *L, int index);

    // Pushes the object's userdata, or nil when it has none (any more).
    static void pushSelf(lua_State *L, Bind *object);
    void pushSelfIfAlive(lua_State *L);
    void registerUserdata(lua_State *L);
    void enableCallbacks(lua_State *L);

    static void getObjectField(lua_State *L, int index, const char *name);
    static bool setObjectField(lua_State *L, int index, const char *name);

    void addMethod(const std::string &name, const cb::Callback1 &callback);
    void addProperty(const std::string &name, const cb::Callback1 &getter, const cb::Callback1 &setter);

    State *state() const;
    lua_State *luaState() const;
    State *lockState();
    void unlockState();
    std::shared_ptr<Private> sharedData() const;

    // Callback lists: the body of a "register" method (object, name,
    // function), returning the object.
    int registerCallback(lua_State *L);
    // Calls the name's list with the n values on the stack top and removes
    // them; returns the number of calls that succeeded.
    int callCallbacks(lua_State *L, const std::string &name, int n);
    // Has callCallbacks(name) run on the Lua thread, if the object still
    // exists then. The calls wait in the object's bounded delivery queue,
    // which drops the oldest beyond its limit.
    void cb_call_async(const std::string &name);
    // The same for work that holds only the object's private part; started
    // (when given) runs first when the job starts, even for a gone object,
    // or when the queue drops the job.
    // pushArguments (when given) pushes the call's arguments under the State
    // lock and returns their number.
    static void callCallbacksAsync(const std::weak_ptr<Private> &object, const std::string &name,
                                   std::function<void()> started = {},
                                   std::function<int(lua_State *)> pushArguments = {});

protected:
    virtual void onPush(lua_State *) {}
    virtual void registerMembers() {}
    virtual void onCollect(lua_State *) {}
    virtual int meta_index(lua_State *, const std::string &) { return 0; }
    virtual int indexNumber(lua_State *, int) { return 0; }
    virtual int meta_newindex(lua_State *, const std::string &) { return 0; }
    virtual int newIndexNumber(lua_State *, int) { return 0; }
    virtual int length(lua_State *) { return 0; }
    virtual int pairs(lua_State *L);
    virtual int ipairs(lua_State *L);
    virtual int ipairsNext(lua_State *) { return 0; }
    virtual int pairsNext(lua_State *) { return 0; }
    virtual bool equals(lua_State *) { return false; }
    virtual int meta_call(lua_State *L);
    virtual std::string toString();
    virtual int help(lua_State *L);

    std::shared_ptr<Private> d;
    std::weak_ptr<Private> self;

private:
    friend struct BindMeta;
    int helpCallback(lua_State *L);
};

template <class T> void Bind::pushNew(lua_State *L, T *object)
{
    Bind *base = object;
    *static_cast<Bind **>(lua_newuserdata(L, sizeof(Bind *))) = base;
    push(L, base, typeName<T>());
}

template <class T> T *Bind::check(lua_State *L, int index)
{
    if (T *object = dynamic_cast<T *>(test(L, index)))
        return object;
    luaL_typerror(L, index, typeName<T>().c_str());
    return nullptr;
}

} // namespace vnlua

namespace vnluabind {

// A callable Lua object around one native function, which gets the object at
// index 1 and the call's arguments from index 2.
class Functor : public vnlua::Bind
{
public:
    Functor(vnlua::State *state, std::function<int(lua_State *)> function);

protected:
    int meta_call(lua_State *L) override;
    std::string toString() override;

private:
    std::function<int(lua_State *)> m_function;
};

} // namespace vnluabind

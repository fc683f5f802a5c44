#pragma once

#include "scripting/delivery_queue.h"
#include "scripting/lua_callback.h"

#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace vnlua {

class State;

// Base of every library that scripts load with require. The State owns a
// library handed to State::addLib, registers it on the Lua thread and deletes
// it at close. The library's Lua value ("vnlualib") refers to it weakly: a
// value kept past the library's end finds nothing.
class Lib
{
public:
    class Private;

    // The name must live as long as the library (the program passes literals).
    explicit Lib(const char *name);
    virtual ~Lib();

    Lib(const Lib &) = delete;
    Lib &operator=(const Lib &) = delete;

    const char *name() const;

    void addFunction(const std::string &name, const cb::Callback1 &function);
    void addConstructor(const std::string &name, std::function<int(lua_State *)> constructor);
    void addProperty(const std::string &name, const cb::Callback1 &getter, const cb::Callback1 &setter);

    // Makes the library loadable in the State: a package.preload entry, or a
    // global without the package library; then onRegistered.
    void registerIn(State *state);
    // onUnregistered, then the State is forgotten.
    void detach();

    State *state() const;
    State *lockState();
    void unlockState();
    std::shared_ptr<Private> sharedData() const;

    static void createMetatable(lua_State *L);

    // Appends the function at the index to the name's list; the new length,
    // or 0 when nothing was stored.
    int registerCallback(lua_State *L, const std::string &name, int index);
    int callCallbacks(lua_State *L, const std::string &name, int n);
    void resetCallbacks();
    // Has callCallbacks(name) run on the Lua thread, if the library is still
    // there then; through deliveries.
    void cb_call_async(const std::string &name);
    // The library's bounded queue of work for the Lua thread: everything that
    // program threads deliver to its callbacks goes through it. Scripts read
    // how much it dropped as the library's property "dropped".
    DeliveryQueue deliveries() const;
    // A new queue of that limit, before anything was posted or shared.
    void setDeliveryLimit(std::size_t limit);

protected:
    virtual int index(lua_State *, const std::string &) { return 0; }
    virtual int indexNumber(lua_State *, int) { return 0; }
    virtual int toString(lua_State *L);
    virtual int call(lua_State *) { return 0; }
    virtual void onRegistered(State *) {}
    virtual void onUnregistered() {}
    virtual int help(lua_State *L);

    std::shared_ptr<Private> d;

private:
    friend struct LibMeta;
    int helpCallback(lua_State *L);
    int droppedCallback(lua_State *L);
    // Pushes registry[name]._cb, or nil.
    void pushCallbackTable(lua_State *L);
};

} // namespace vnlua

#pragma once

#include "luabind/bus_driver_interfaces.h"
#include "luabind/bus_message.h"
#include "scripting/lua_lib.h"

#include <atomic>
#include <functional>
#include <memory>

namespace vnlua {
class State;
}

namespace vnluabind {

// What a bus library shares with the handlers it gives its driver. The
// handlers run on the driver's thread and may be called while the library
// ends, so they hold this record and never the library itself.
template <class Driver> struct BusLibLink
{
    // The State the library is registered in; null before and after.
    std::atomic<vnlua::State *> state{nullptr};
    // Read and cleared under the State lock: jobs find a library that is
    // gone as null.
    vnlua::Lib *library = nullptr;
    std::weak_ptr<Driver> driver;
    // The library's: a bus far faster than the script's functions loses its
    // oldest waiting messages, counted, instead of filling memory, as the
    // driver's batches do. It holds a driver's whole batch (DeliveryBound).
    vnlua::DeliveryQueue deliveries;
    // Links lost under traffic since the library was made, counted as the
    // driver reports them, also when the queue to the Lua thread drops the
    // mark.
    std::atomic<uint64_t> linkLosses{0};
    // Sends the device refused or left unanswered (UDS, A2B).
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> unanswered{0};
};

// The shared design of the bus modules: message objects of the bus, the
// "register" function, and received messages and events handed to the Lua
// thread, where they call the functions registered under "ctrlmsg", "msg"
// and "all" (messages) or "ev" and "all" (events). A link lost under traffic
// is the event "linklost" of every bus module, in its place among the
// messages, with the count so far and the sends the link took; the property
// "linklost" counts them. Where a send awaits the device's answer (UDS, A2B)
// a send the device refused or left unanswered is the event "refused" or
// "unanswered" with the count so far, and the properties of those names
// count them: a send returns once queued, so this is how its script learns
// that the device did not take it.
template <class Message> class BusLib : public vnlua::Lib
{
public:
    using Driver = typename Message::Driver;
    using Record = typename Message::Record;

    ~BusLib() override;

    std::shared_ptr<Driver> driver() const { return m_driver; }

    // message(): a new empty message object on this library's driver.
    int message(lua_State *L);
    // register(key, fn): fn joins the list under the text of key; returns
    // the list's new length (0 when fn is not a function).
    int registerFunction(lua_State *L);
    // The property "dropped": every received record the script missed, in
    // the driver's batches or in the queue to the Lua thread (both drop
    // their oldest).
    int droppedRecords(lua_State *L);
    // The property "linklost": links lost under traffic so far.
    int linkLosses(lua_State *L);
    // The properties "refused" and "unanswered".
    int refusedSends(lua_State *L);
    int unansweredSends(lua_State *L);

protected:
    BusLib(const char *name, std::shared_ptr<Driver> driver);

    void onRegistered(vnlua::State *state) override;
    void onUnregistered() override;

    // The handler the driver calls with a received record.
    std::function<void(const Record *)> messageHandler() const;
    // The handler the driver calls with an event; names gives its Lua name.
    template <class Kind>
    std::function<void(Kind, unsigned char, unsigned char)> eventHandler(const char *(*names)(int)) const;
    // The handler the driver calls where the link was lost.
    LinkLostHandler linkLostHandler() const;
    // The handler the driver calls where the device failed a send.
    SendFailedHandler sendFailedHandler() const;

    std::shared_ptr<Driver> m_driver;
    std::shared_ptr<BusLibLink<Driver>> m_link;

private:
    // The run's end reaches the driver once: when the library leaves its
    // State (a reset, a restart, the pane's close), or else when deleted.
    void closeDriver();
    std::atomic<bool> m_driverClosed{false};
};

namespace most {

// The "most" module: open(), message(), register(); lightlock, npr and mpr
// from the driver's bus status; mode "master" or "slave".
class MostLib : public BusLib<CtrlMessageBind>
{
public:
    explicit MostLib(std::shared_ptr<MostLibDriver> driver);
    ~MostLib() override;

    // The Lua name of a MOST event kind.
    static const char *eventName(int kind);

    int open(lua_State *L);
    int lightlock(lua_State *L);
    int npr(lua_State *L);
    int mpr(lua_State *L);
    int mode(lua_State *L);
    int setMode(lua_State *L);
};

} // namespace most

namespace can {

// The "can" module: open() (always at 500000 bit/s), setParam(p, v),
// message(), register().
class CanLib : public BusLib<CtrlMessageBind>
{
public:
    static constexpr int BitRate = 500000;

    explicit CanLib(std::shared_ptr<CanLibDriver> driver);
    ~CanLib() override;

    static const char *eventName(int kind);

    int open(lua_State *L);
    int setParam(lua_State *L);
};

} // namespace can

namespace uds {

// The "uds" module: message(), register(); it has no events.
class UdsLib : public BusLib<CtrlMessageBind>
{
public:
    explicit UdsLib(std::shared_ptr<UdsLibDriver> driver);
    ~UdsLib() override;
};

} // namespace uds

} // namespace vnluabind

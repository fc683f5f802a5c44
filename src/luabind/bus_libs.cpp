/*
 * Connects the bus drivers to Lua: scripts get properties, a register function and message
 * objects, and what a driver reports reaches the functions they registered. Driver handlers run on
 * the driver's thread, copy what they get and post it to a bounded queue; the queued call then
 * takes the State's lock on the Lua thread and runs the callbacks. Handlers and queued calls hold
 * a shared link object instead of the library, so they may outlive it, and they check the link's
 * state and library pointers before use. Unregistering or destroying the library clears those
 * pointers and closes the driver.
 */
#include "luabind/bus_libs.h"

#include "scripting/lua_state.h"
#include "scripting/lua_value_text.h"

#include <lua.hpp>

#include <mutex>
#include <string>

namespace vnluabind {

template <class Message>
BusLib<Message>::BusLib(const char *name, std::shared_ptr<Driver> driver)
    : Lib(name)
    , m_driver(std::move(driver))
    , m_link(std::make_shared<BusLibLink<Driver>>())
{
    // Traffic arrives a batch at a time: a queue shorter than a batch would
    // drop most of each one while the script keeps up.
    setDeliveryLimit(DeliveryBound);
    // The link is filled before a handler is installed below, since a handler may run on the
    // driver's thread as soon as the driver has it.
    m_link->library = this;
    // The link does not own the driver (queued calls lock it first). The driver stores handlers
    // that own the link, so an owning pointer here would close a cycle and neither would be freed.
    m_link->driver = m_driver;
    m_link->deliveries = deliveries();
    addProperty("dropped", vnlua::cb::Callback1(this, &BusLib::droppedRecords), vnlua::cb::Callback1());
    addProperty("linklost", vnlua::cb::Callback1(this, &BusLib::linkLosses), vnlua::cb::Callback1());
    if (m_driver)
        m_driver->setLinkLostHandler(linkLostHandler());
    // Only the UDS and A2B driver interfaces have this setter, so a MOST or CAN library gets
    // neither property.
    if constexpr (requires(Driver & d) { d.setSendFailedHandler({}); }) {
        addProperty("refused", vnlua::cb::Callback1(this, &BusLib::refusedSends), vnlua::cb::Callback1());
        addProperty("unanswered", vnlua::cb::Callback1(this, &BusLib::unansweredSends),
                    vnlua::cb::Callback1());
        if (m_driver)
            m_driver->setSendFailedHandler(sendFailedHandler());
    }
}

template <class Message> BusLib<Message>::~BusLib()
{
    // Queued calls read the library pointer and run their callbacks under this same lock. One
    // already running therefore finishes before the pointer is cleared, and a later one finds null
    // and returns.
    if (vnlua::State *owning = state()) {
        std::lock_guard guard(*owning);
        m_link->library = nullptr;
    } else {
        m_link->library = nullptr;
    }
    m_link->state = nullptr;
    if (!m_driver)
        return;
    // Message objects still alive may keep the driver: it must call nothing
    // of this library any more.
    m_driver->setMessageHandler({});
    m_driver->setLinkLostHandler({});
    if constexpr (requires(Driver & d) { d.setSendFailedHandler({}); })
        m_driver->setSendFailedHandler({});
    if constexpr (requires(Driver & d) { d.setEventHandler({}); })
        m_driver->setEventHandler({});
    closeDriver();
}

template <class Message> void BusLib<Message>::closeDriver()
{
    // Both unregistering and destruction come here; the exchange lets only the first of them close
    // the driver, whichever thread each runs on.
    if (m_driver && !m_driverClosed.exchange(true))
        m_driver->close();
}

template <class Message> void BusLib<Message>::onRegistered(vnlua::State *state)
{
    // Until this store the handlers find no state and drop received records and events, though
    // link losses and failed sends are counted even then.
    m_link->state = state;
}

// The run is over even while its engine has not stopped: what it queued
// must not hold the bus for the next one.
template <class Message> void BusLib<Message>::onUnregistered()
{
    // Cleared before the close, so that traffic arriving meanwhile is not posted and calls already
    // queued return at their state comparison.
    m_link->state = nullptr;
    closeDriver();
}

template <class Message> int BusLib<Message>::message(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Message(vnlua::State::fromLua(L), m_driver));
    return 1;
}

template <class Message> int BusLib<Message>::registerFunction(lua_State *L)
{
    // Argument 1 is the key and argument 2 the function. Messages are delivered under "ctrlmsg",
    // "msg" and "all", events under "ev" and "all", so a function registered for "all" must tell
    // the two apart by its arguments.
    const std::string key = luaValueToText(L, 1);
    lua_pushinteger(L, registerCallback(L, key, 2));
    return 1;
}

template <class Message> int BusLib<Message>::droppedRecords(lua_State *L)
{
    // Records can be lost in two places, the queue to the Lua thread and the driver before it: 3
    // lost in the queue and 5 in the driver read as 8.
    uint64_t count = m_link->deliveries.dropped();
    if (m_driver)
        count += m_driver->dropped();
    lua_pushnumber(L, static_cast<lua_Number>(count));
    return 1;
}

template <class Message> int BusLib<Message>::linkLosses(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(m_link->linkLosses.load()));
    return 1;
}

template <class Message> int BusLib<Message>::refusedSends(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(m_link->refused.load()));
    return 1;
}

template <class Message> int BusLib<Message>::unansweredSends(lua_State *L)
{
    lua_pushnumber(L, static_cast<lua_Number>(m_link->unanswered.load()));
    return 1;
}

namespace {

// On the Lua thread: calls "ev", then "all", with an event's name and its
// two numbers, if the library is still registered in the State.
template <class Link>
void callEventFunctions(const std::shared_ptr<Link> &link, vnlua::State *state, const char *name,
                        lua_Number first, lua_Number second)
{
    // Held until the callbacks are done, because the library's destructor takes it before clearing
    // the pointer read below.
    std::lock_guard guard(*state);
    if (link->state.load() != state)
        return;
    vnlua::Lib *library = link->library;
    lua_State *L = state->luaState();
    if (!library || !L)
        return;
    const int top = lua_gettop(L);
    // The three arguments are pushed afresh for each key, and the final settop removes whatever
    // the calls leave, so the stack ends at the height it had on entry.
    for (const char *key : {"ev", "all"}) {
        lua_pushstring(L, name);
        lua_pushnumber(L, first);
        lua_pushnumber(L, second);
        library->callCallbacks(L, key, 3);
    }
    lua_settop(L, top);
}

} // namespace

// The returned handler captures the link and not this, so a copy that outlives the library still
// has valid memory to look at.
template <class Message>
std::function<void(const typename Message::Record *)> BusLib<Message>::messageHandler() const
{
    return [link = m_link](const Record *record) {
        vnlua::State *state = link->state.load();
        if (!state || !record)
            return;
        // The driver's record lives only during this call.
        auto copy = std::make_shared<Record>(*record);
        link->deliveries.post(state, [link, state, copy] {
            std::lock_guard guard(*state);
            // Still registered in this State: a library cut off from an
            // engine that was given up reaches nothing.
            if (link->state.load() != state)
                return;
            vnlua::Lib *library = link->library;
            // A queued record does not keep the driver alive; if the driver has gone by now, the
            // message is discarded.
            const std::shared_ptr<Driver> driver = link->driver.lock();
            lua_State *L = state->luaState();
            if (!library || !driver || !L)
                return;
            vnlua::Bind::pushNew(L, new Message(state, driver, *copy));
            const int object = lua_gettop(L);
            // All three keys get the same object, so a change one callback makes to the message is
            // seen by those called after it.
            for (const char *key : {"ctrlmsg", "msg", "all"}) {
                lua_pushvalue(L, object);
                library->callCallbacks(L, key, 1);
            }
            lua_settop(L, object - 1);
        });
    };
}

template <class Message>
template <class Kind>
std::function<void(Kind, unsigned char, unsigned char)>
BusLib<Message>::eventHandler(const char *(*names)(int)) const
{
    // The name function is kept as a plain pointer and called only on the Lua thread; it needs no
    // library object, so it stays valid after the library is gone.
    return [link = m_link, names](Kind kind, unsigned char first, unsigned char second) {
        vnlua::State *state = link->state.load();
        if (!state)
            return;
        link->deliveries.post(state, [link, state, names, kind, first, second] {
            callEventFunctions(link, state, names(static_cast<int>(kind)), first, second);
        });
    };
}

// The mark goes the way the messages go, so a script sees it between the
// last message before the loss and the first after. Its first number is the
// count of losses so far, as the property reads it then; its second the
// script's sends that never reached the device.
template <class Message> LinkLostHandler BusLib<Message>::linkLostHandler() const
{
    return [link = m_link](uint64_t sendsLost) {
        // Counted before the state check, so a loss while unregistered still shows in the
        // property. The event carries its own number: two quick losses arrive as 1 and 2, even if
        // the property already reads 2 at the first.
        const uint64_t losses = ++link->linkLosses;
        vnlua::State *state = link->state.load();
        if (!state)
            return;
        link->deliveries.post(state, [link, state, losses, sendsLost] {
            callEventFunctions(link, state, "linklost", static_cast<lua_Number>(losses),
                               static_cast<lua_Number>(sendsLost));
        });
    };
}

// Counted when the driver tells, so the property is right also when the
// queue to the Lua thread drops the event.
template <class Message> SendFailedHandler BusLib<Message>::sendFailedHandler() const
{
    return [link = m_link](SendFailure failure) {
        const bool refused = failure == SendFailure::Refused;
        // Each kind has its own count, which becomes the event's first number; the second is 0. A
        // third refusal after one unanswered send arrives as "refused", 3, 0.
        const uint64_t count = refused ? ++link->refused : ++link->unanswered;
        vnlua::State *state = link->state.load();
        if (!state)
            return;
        link->deliveries.post(state, [link, state, refused, count] {
            callEventFunctions(link, state, refused ? "refused" : "unanswered",
                               static_cast<lua_Number>(count), 0);
        });
    };
}

template class BusLib<most::CtrlMessageBind>;
template class BusLib<can::CtrlMessageBind>;
template class BusLib<uds::CtrlMessageBind>;
template class BusLib<a2b::CtrlMessageBind>;
// Instantiating the class leaves out its member templates, so the A2B event handler is named here
// for use from other sources. The MOST and CAN ones are instantiated by the constructors below.
template std::function<void(A2bEventType, unsigned char, unsigned char)>
BusLib<a2b::CtrlMessageBind>::eventHandler<A2bEventType>(const char *(*)(int)) const;

// --- most --------------------------------------------------------------------

namespace most {

MostLib::MostLib(std::shared_ptr<MostLibDriver> driver)
    : BusLib("most", std::move(driver))
{
    using vnlua::cb::Callback1;
    addFunction("open", Callback1(this, &MostLib::open));
    // The cast makes the object's type match the class of the inherited member pointer.
    addFunction("message", Callback1(static_cast<BusLib *>(this), &BusLib::message));
    addFunction("register", Callback1(static_cast<BusLib *>(this), &BusLib::registerFunction));
    addProperty("lightlock", Callback1(this, &MostLib::lightlock), Callback1());
    addProperty("npr", Callback1(this, &MostLib::npr), Callback1());
    addProperty("mpr", Callback1(this, &MostLib::mpr), Callback1());
    addProperty("mode", Callback1(this, &MostLib::mode), Callback1(this, &MostLib::setMode));
    // Without a driver the library still works for a script: the status properties read 0, the
    // mode reads "slave" and open does nothing.
    if (m_driver) {
        m_driver->setMessageHandler(messageHandler());
        m_driver->setEventHandler(eventHandler<MostEventType>(&MostLib::eventName));
    }
}

MostLib::~MostLib() = default;

const char *MostLib::eventName(int kind)
{
    switch (kind) {
    case 2:
        return "criticalUnlock";
    case 3:
        return "npr";
    case 4:
        return "mpr";
    case 5:
        return "mprdelayed";
    case 7:
        return "lockstable";
    case 8:
        return "lightoff";
    case 9:
        return "mode";
    // A kind without a case, such as 6, is still delivered to the "ev" and "all" callbacks, under
    // this name.
    default:
        return "unknown";
    }
}

int MostLib::open(lua_State *)
{
    if (m_driver)
        m_driver->open();
    return 0;
}

int MostLib::lightlock(lua_State *L)
{
    // Each property read asks the driver for a new status, so lightlock, npr and mpr read one
    // after another may come from different moments.
    lua_pushinteger(L, m_driver ? m_driver->status().lightlock : 0);
    return 1;
}

int MostLib::npr(lua_State *L)
{
    lua_pushinteger(L, m_driver ? m_driver->status().npr : 0);
    return 1;
}

int MostLib::mpr(lua_State *L)
{
    lua_pushinteger(L, m_driver ? m_driver->status().mpr : 0);
    return 1;
}

int MostLib::mode(lua_State *L)
{
    lua_pushstring(L, m_driver && m_driver->isMaster() ? "master" : "slave");
    return 1;
}

int MostLib::setMode(lua_State *L)
{
    const std::string mode = luaValueToText(L, 1);
    if (!m_driver)
        return 0;
    // The match is exact: any other text, "Master" included, changes nothing and raises no error.
    if (mode == "master")
        m_driver->setMode(true);
    else if (mode == "slave")
        m_driver->setMode(false);
    return 0;
}

} // namespace most

// --- can ---------------------------------------------------------------------

namespace can {

CanLib::CanLib(std::shared_ptr<CanLibDriver> driver)
    : BusLib("can", std::move(driver))
{
    using vnlua::cb::Callback1;
    addFunction("open", Callback1(this, &CanLib::open));
    addFunction("setParam", Callback1(this, &CanLib::setParam));
    addFunction("message", Callback1(static_cast<BusLib *>(this), &BusLib::message));
    addFunction("register", Callback1(static_cast<BusLib *>(this), &BusLib::registerFunction));
    if (m_driver) {
        m_driver->setMessageHandler(messageHandler());
        m_driver->setEventHandler(eventHandler<CanEventType>(&CanLib::eventName));
    }
}

CanLib::~CanLib() = default;

const char *CanLib::eventName(int kind)
{
    switch (kind) {
    case CanEventReceive:
        return "CanEventReceive";
    case CanEventTransmit:
        return "CanEventTransmit";
    default:
        return "unknown";
    }
}

int CanLib::open(lua_State *)
{
    // The bit rate is the library's constant; arguments a script passes to open are ignored.
    if (m_driver)
        m_driver->open(BitRate);
    return 0;
}

int CanLib::setParam(lua_State *L)
{
    // Both arguments are checked before the driver is looked at, so a bad one raises a Lua error
    // even without a driver. The value must be a number: 0 is false and any other integer true,
    // while a Lua boolean is an error.
    const auto parameter = static_cast<int>(luaL_checkinteger(L, 1));
    const bool value = luaL_checkinteger(L, 2) != 0;
    if (m_driver)
        m_driver->setParam(parameter, value);
    return 0;
}

} // namespace can

// --- uds ---------------------------------------------------------------------

namespace uds {

UdsLib::UdsLib(std::shared_ptr<UdsLibDriver> driver)
    : BusLib("uds", std::move(driver))
{
    using vnlua::cb::Callback1;
    addFunction("message", Callback1(static_cast<BusLib *>(this), &BusLib::message));
    addFunction("register", Callback1(static_cast<BusLib *>(this), &BusLib::registerFunction));
    // UDS has no event handler of its own, yet "ev" callbacks still run here for "linklost",
    // "refused" and "unanswered", whose handlers the base constructor installed.
    if (m_driver)
        m_driver->setMessageHandler(messageHandler());
}

UdsLib::~UdsLib() = default;

} // namespace uds

} // namespace vnluabind

/*
 * Gives scripts the functions of the "a2b" module and carries their arguments to the driver and
 * the results back. Status takes two steps: fetchStatus asks the driver and stores the answer in
 * the shared cache, and the getters read just that cache, so a script has to fetch a kind before
 * its getter tells anything new. An I2C request instead hands the script a future. Without a
 * driver the functions still work: i2c gives a future that already holds -1, and fetchStatus
 * stores a default answer.
 */
#include "luabind/a2b_lib.h"

#include "luabind/binding_args.h"
#include "luabind/lua_future.h"
#include "luabind/state_stop.h"
#include "scripting/lua_state.h"

#include <lua.hpp>

#include <cmath>
#include <type_traits>

namespace vnluabind::a2b {

A2bLib::A2bLib(std::shared_ptr<A2bLibDriver> driver)
    : BusLib("a2b", std::move(driver))
    , m_status(std::make_shared<StatusCache>())
{
    using vnlua::cb::Callback1;
    // &BusLib::message points to a member of the base class, so the object is passed as a base
    // pointer to match it.
    addFunction("message", Callback1(static_cast<BusLib *>(this), &BusLib::message));
    addFunction("i2c", Callback1(this, &A2bLib::i2c));
    addFunction("register", Callback1(static_cast<BusLib *>(this), &BusLib::registerFunction));
    addFunction("fetchStatus", Callback1(this, &A2bLib::fetchStatus));
    addFunction("getDiscoveryStatus", Callback1(this, &A2bLib::getDiscoveryStatus));
    addFunction("getNetStatus", Callback1(this, &A2bLib::getNetStatus));
    addFunction("getPowerFaultStatus", Callback1(this, &A2bLib::getPowerFaultStatus));
    addFunction("getBusDropStatus", Callback1(this, &A2bLib::getBusDropStatus));
    addFunction("setParam", Callback1(this, &A2bLib::setParam));
    // The parameter was handed on with std::move, so the member is the pointer to test and use.
    if (m_driver) {
        m_driver->setMessageHandler(messageHandler());
        m_driver->setEventHandler(eventHandler<A2bEventType>(&A2bLib::eventName));
    }
}

A2bLib::~A2bLib() = default;

const char *A2bLib::eventName(int kind)
{
    switch (kind) {
    case A2bEventReceive:
        return "commchmsg";
    case A2bEventNetworkOn:
        return "neton";
    case A2bEventNetworkOff:
        return "netoff";
    case A2bEventDiscoveryStatus:
        return "discoverystatus";
    case A2bEventPowerFault:
        return "powerfault";
    case A2bEventBusDrop:
        return "busdrop";
    default:
        return "unknown";
    }
}

int A2bLib::i2c(lua_State *L)
{
    // Address, value and bytes keep their low bits.
    const auto address = static_cast<uint16_t>(checkWholeNumber(L, 1));
    const auto value = static_cast<uint8_t>(checkWholeNumber(L, 2));
    std::vector<uint8_t> bytes;
    // Anything but a table here means no bytes to write.
    if (lua_istable(L, 3)) {
        for (int i = 1;; ++i) {
            lua_rawgeti(L, 3, i);
            // The list ends at the first entry that is not of number type: {1, 2, "3", 4} gives
            // two bytes. lua_tonumber alone would also accept the string "3".
            if (lua_type(L, -1) != LUA_TNUMBER) {
                lua_pop(L, 1);
                break;
            }
            const double byte = lua_tonumber(L, -1);
            lua_pop(L, 1);
            // As checkWholeNumber, for a value that is no argument of its own.
            if (!std::isfinite(byte) || std::fabs(byte) >= 9223372036854775808.0)
                return luaL_argerror(L, 3, "byte values must be finite numbers");
            // The step through int64_t is needed because converting a double that does not fit
            // straight to uint8_t is undefined. This way 300 becomes 44 and -1 becomes 255.
            bytes.push_back(static_cast<uint8_t>(static_cast<int64_t>(byte)));
        }
    }
    const int count = optIntegerOf<int>(L, 4, 0);
    std::future<A2bLibDriver::I2cResult> request;
    std::shared_ptr<vn::EventCount> ended;
    if (m_driver) {
        ended = m_driver->requestsEnded();
        request = m_driver->i2c(address, value, bytes, count);
    } else {
        std::promise<A2bLibDriver::I2cResult> failed;
        // The value is set before the promise goes out of scope; the future keeps it and is ready
        // at once.
        failed.set_value({-1, {}});
        request = failed.get_future();
        ended = std::make_shared<vn::EventCount>();
    }
    I2cFuture::pushNew(L, std::move(request), std::move(ended));
    return 1;
}

int A2bLib::fetchStatus(lua_State *L)
{
    const int kind = checkIntegerOf<int>(L, 1);
    vnlua::State *state = vnlua::State::fromLua(L);
    A2bStatus answer;
    if (m_driver) {
        // The driver gets this token so that its wait can end when the script is stopped.
        const StateStop stop(state);
        answer = m_driver->status(static_cast<A2bEventType>(kind), stop.token());
    }
    StatusCache &cache = *m_status;
    // The answer is stored even if the driver could not get one: its default values then replace
    // what the cache held for that kind.
    switch (kind) {
    case A2bEventNetworkOn:
    case A2bEventNetworkOff:
        // Both network kinds share one field, so the later fetch of either decides what
        // getNetStatus returns.
        cache.netStatus = answer.flag;
        break;
    case A2bEventDiscoveryStatus:
        cache.discoveryFlag = answer.flag;
        cache.discoveryByteSet = answer.byteValue != 0;
        cache.discoveryValue = answer.wordValue;
        break;
    case A2bEventPowerFault:
        cache.powerFaultFlag = answer.flag;
        cache.powerFaultByte = answer.byteValue;
        cache.powerFaultValue = answer.wordValue;
        break;
    case A2bEventBusDrop:
        cache.busDropFlag = answer.flag;
        cache.busDropValue = answer.wordValue;
        break;
    default:
        break;
    }
    // The script gets its own kind argument back, not the status.
    lua_pushvalue(L, 1);
    return 1;
}

namespace {

// A new table of the values at indices 1, 2, ...
template <class... Values> void pushRow(lua_State *L, Values... values)
{
    lua_createtable(L, sizeof...(Values), 0);
    int index = 0;
    auto put = [&](auto value) {
        // The exact type decides: a bool becomes a Lua boolean, the other values become integers.
        // The comma fold below runs left to right, so the indices follow the order of the
        // arguments.
        if constexpr (std::is_same_v<decltype(value), bool>)
            lua_pushboolean(L, value);
        else
            lua_pushinteger(L, value);
        lua_rawseti(L, -2, ++index);
    };
    (put(values), ...);
}

} // namespace

int A2bLib::getDiscoveryStatus(lua_State *L)
{
    // A fetched flag of true, byte of 0 and word of 4 give {true, false, 4}.
    pushRow(L, m_status->discoveryFlag, m_status->discoveryByteSet, m_status->discoveryValue);
    return 1;
}

int A2bLib::getNetStatus(lua_State *L)
{
    lua_pushboolean(L, m_status->netStatus);
    return 1;
}

int A2bLib::getPowerFaultStatus(lua_State *L)
{
    // The byte stays a number here, while the discovery row reduces it to a boolean.
    pushRow(L, m_status->powerFaultFlag, m_status->powerFaultByte, m_status->powerFaultValue);
    return 1;
}

int A2bLib::getBusDropStatus(lua_State *L)
{
    pushRow(L, m_status->busDropFlag, m_status->busDropValue);
    return 1;
}

int A2bLib::setParam(lua_State *L)
{
    const int parameter = checkIntegerOf<int>(L, 1);
    // The value must be a number, as a Lua boolean raises an argument error. Any nonzero number
    // counts as true: 5 reaches the driver as true, and the script gets 5 back.
    const bool value = checkIntegerOf<int>(L, 2) != 0;
    if (m_driver)
        m_driver->setParam(parameter, value);
    lua_pushvalue(L, 2);
    return 1;
}

} // namespace vnluabind::a2b

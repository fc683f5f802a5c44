#pragma once

#include "luabind/bus_libs.h"

#include <memory>

namespace vnluabind::a2b {

// The status the "a2b" module keeps: filled only by fetchStatus, kept while
// the library lives (a dropped bus or a disconnect leave it as it was).
struct StatusCache
{
    bool netStatus = false;
    bool discoveryFlag = false;
    bool discoveryByteSet = false;
    int discoveryValue = 0;
    bool powerFaultFlag = false;
    int powerFaultByte = 0;
    int powerFaultValue = 0;
    bool busDropFlag = false;
    int busDropValue = 0;
};

// The "a2b" module: message(), i2c(address, value [, bytes [, count]])
// giving a future, register(), fetchStatus(type) and the four cached status
// getters, setParam(parameter, value).
class A2bLib : public BusLib<CtrlMessageBind>
{
public:
    explicit A2bLib(std::shared_ptr<A2bLibDriver> driver);
    ~A2bLib() override;

    // The Lua name of an A2B event kind.
    static const char *eventName(int kind);

    int i2c(lua_State *L);
    int fetchStatus(lua_State *L);
    int getDiscoveryStatus(lua_State *L);
    int getNetStatus(lua_State *L);
    int getPowerFaultStatus(lua_State *L);
    int getBusDropStatus(lua_State *L);
    int setParam(lua_State *L);

private:
    std::shared_ptr<StatusCache> m_status;
};

} // namespace vnluabind::a2b

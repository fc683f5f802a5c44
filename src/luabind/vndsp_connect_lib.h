#pragma once

#include "scripting/lua_bind.h"
#include "scripting/lua_lib.h"

#include <memory>

namespace vndsp::connect {
class FtdiConnect;
}

namespace vnluabind {

// The "vndspconnect" module: "instance" gives a new object over the one
// device connection.
class VnDspConnectLib : public vnlua::Lib
{
public:
    VnDspConnectLib();
    ~VnDspConnectLib() override;

    // Pushes a new connection object; returns 1.
    int instance(lua_State *L);

    // The links of this library's objects to the connection's signals.
    struct Links;

protected:
    // Cuts every object's links, on the thread that closes the engine: its
    // objects may be freed on another thread after the close has returned,
    // while the program goes on to destroy the connection.
    void onUnregistered() override;

private:
    std::shared_ptr<Links> m_links;
};

// A script's view of the device connection: worker control, state and
// identity reads, device filters, flashing, DSP tests and callbacks for the
// connection's signals ("connectionChanged", "stateChanged",
// "flashUpdateStatus", "globalInfoChanged", "dspTestComplete"), which run on
// the Lua thread in the order the signals were emitted.
//
// Starting and stopping the worker runs on the GUI thread, which owns it;
// reads and queued commands run on the calling thread.
class VnDspConnectBind : public vnlua::Bind
{
public:
    // Over the given connection, or the connection singleton without one.
    explicit VnDspConnectBind(vnlua::State *state, vndsp::connect::FtdiConnect *connection = nullptr,
                              const std::shared_ptr<VnDspConnectLib::Links> &links = nullptr);
    ~VnDspConnectBind() override;

    int start(lua_State *L);
    int stop(lua_State *L);
    int startRecovery(lua_State *L);
    int connectionState(lua_State *L);
    int connected(lua_State *L);
    int available(lua_State *L);
    int name(lua_State *L);
    int description(lua_State *L);
    int imagePath(lua_State *L);
    int softwareVersion(lua_State *L);
    int isShuttingDown(lua_State *L);
    int serialNumber(lua_State *L);
    int productId(lua_State *L);
    int addDeviceFilter(lua_State *L);
    int clearDeviceFilter(lua_State *L);
    int setCurrentVehicleType(lua_State *L);
    int systemStatus(lua_State *L);
    int flashFile(lua_State *L);
    int dspTest(lua_State *L);
    int dspParam(lua_State *L);
    int headunitRead(lua_State *L);
    int reset(lua_State *L);
    int factoryReset(lua_State *L);

    // The names scripts see for the connection's states and flash states.
    static const char *stateName(int state);
    static const char *changedStateName(int state);
    static const char *flashStatusName(int status);

protected:
    void onPush(lua_State *L) override;
    void registerMembers() override;

private:
    class Private;
    std::unique_ptr<Private> p;
};

} // namespace vnluabind

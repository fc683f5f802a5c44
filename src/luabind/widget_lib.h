#pragma once

#include "scripting/lua_lib.h"

#include <functional>
#include <memory>

class QBoxLayout;

namespace vnluabind::widget {

// The "widget" module: scripts build their own panes out of Qt widgets,
// layouts and Qt Quick views, place them in the host's layout, pick colours
// and ask for a file.
class WidgetLib : public vnlua::Lib
{
public:
    // The host's layout (may be null) receives what scripts "add"; it is
    // never deleted here.
    explicit WidgetLib(QBoxLayout *layout);
    ~WidgetLib() override;

    int rootLayout(lua_State *L);
    int add(lua_State *L);
    int color(lua_State *L);
    int getOpenFilename(lua_State *L);

    class Private;

protected:
    void onRegistered(vnlua::State *state) override;
    void onUnregistered() override;

private:
    std::unique_ptr<Private> d;
};

// For tests: runs on the Lua thread in each registration of the library,
// after it took the host's layout and before it makes the root layout object
// over it, so that a test can delete the layout in between. Empty: nothing.
void setRegistrationPause(std::function<void()> pause);

} // namespace vnluabind::widget

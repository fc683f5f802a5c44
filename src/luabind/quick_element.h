#pragma once

#include "luabind/widget_element.h"

#include "scripting/lua_bind.h"

#include <QColor>
#include <QQuickItem>
#include <QQuickWidget>

#include <memory>
#include <mutex>
#include <string>

namespace vnlua {
class State;
}

namespace vnluabind::widget {

// The script's log as a library's Qt objects reach it from the GUI thread:
// attached while the library is registered in a State, so that a report
// never reaches a closed engine or the one after it.
class LibraryLog : public std::enable_shared_from_this<LibraryLog>
{
public:
    void attach(vnlua::State *state);
    void detach();
    // Any thread: the State's error handler gets the text on the Lua thread.
    void report(std::string text);

private:
    bool attachedTo(const vnlua::State *state);

    std::mutex m_mutex;
    vnlua::State *m_state = nullptr;
};

// The Lua object over a Qt Quick view: QML from a file or text, context
// properties, errors and the root item.
//
// The view's JavaScript runs on the GUI thread. When the GUI thread keeps
// computing for javaScriptBound without coming back to its event loop while
// views exist, the view whose JavaScript runs is interrupted, no other: its
// JavaScript stays stopped until the view loads new content, and the log
// says so. A view that goes never waits for its worker scripts.
class QuickWidget : public WidgetBaseTemplate<QQuickWidget>
{
public:
    static constexpr int javaScriptBoundMs = 2000;

    // Interruptions are reported to the log (none without one).
    explicit QuickWidget(vnlua::State *state, std::shared_ptr<LibraryLog> log = {});

    int rootObject(lua_State *L);
    int setContextProperty(lua_State *L);
    int setSourceData(lua_State *L);
    int setSource(lua_State *L);
    int errors(lua_State *L);

protected:
    void registerMembers() override;
};

// The Lua object over an item of a view. The view owns its items: a wrapper
// never deletes one.
class QuickItem : public WidgetBaseTemplate<QQuickItem>
{
public:
    using WidgetBaseTemplate::WidgetBaseTemplate;

    int findChild(lua_State *L);

protected:
    void registerMembers() override;
    std::function<bool(QObject *)> parentlessDeletionCheck() const override;
};

// Pushes a new item object over the item the work finds on the GUI thread,
// or nothing when it finds none. Returns the number of values pushed.
int pushFoundItem(lua_State *L, vnlua::State *state, std::function<QQuickItem *()> find);

// A colour value: parsed, printed, lighter and darker. Touches no Qt object.
class Color : public vnlua::Bind
{
public:
    Color(vnlua::State *state, const QColor &color);

    int set(lua_State *L);
    int get(lua_State *L);
    int lighter(lua_State *L);
    int darker(lua_State *L);

    // The colour of a Lua value: its text when it is a string or a number,
    // else an invalid colour.
    static QColor fromValue(lua_State *L, int index);

protected:
    void registerMembers() override;
    std::string toString() override;

private:
    QColor m_color;
};

} // namespace vnluabind::widget

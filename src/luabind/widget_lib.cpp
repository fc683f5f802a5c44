#include "luabind/widget_lib.h"

#include "luabind/layout_element.h"
#include "luabind/lua_object.h"
#include "luabind/qlua_console.h"
#include "luabind/quick_element.h"
#include "luabind/script_widget.h"
#include "luabind/widget_element.h"

#include "scripting/lua_state.h"
#include "widgets/dialogs.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QPointer>

#include <lua.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace vnluabind::widget {

namespace {

std::mutex pauseMutex;
std::function<void()> registrationPause;

void pauseRegistration()
{
    std::function<void()> pause;
    {
        std::lock_guard guard(pauseMutex);
        pause = registrationPause;
    }
    if (pause)
        pause();
}

} // namespace

void setRegistrationPause(std::function<void()> pause)
{
    std::lock_guard guard(pauseMutex);
    registrationPause = std::move(pause);
}

namespace {

// Resets the script pane or console the layout belongs to, once the asking
// dialog has closed.
void resetHostOf(const QPointer<QLayout> &layout)
{
    QWidget *widget = layout ? layout->parentWidget() : nullptr;
    for (; widget; widget = widget->parentWidget()) {
        if (auto *pane = qobject_cast<ScriptWidget *>(widget)) {
            QMetaObject::invokeMethod(
                pane, [pane] { pane->reset(); }, Qt::QueuedConnection);
            return;
        }
    }
    widget = layout ? layout->parentWidget() : nullptr;
    for (; widget; widget = widget->parentWidget()) {
        if (auto *console = qobject_cast<QLuaConsole *>(widget)) {
            QMetaObject::invokeMethod(
                console, [console] { console->reset(); }, Qt::QueuedConnection);
            return;
        }
    }
}

} // namespace

class WidgetLib::Private
{
public:
    WidgetLib *owner = nullptr;
    // Held weakly: the host may end before the Lua state. Made on the host's
    // thread; the Lua thread only copies it.
    QPointer<QLayout> layout;
    // The registry key of the root layout object; the address is only a key.
    void *key = nullptr;
    // Where the library's Qt Quick views report to.
    std::shared_ptr<LibraryLog> log = std::make_shared<LibraryLog>();
    // Set by a dialog's "Stop script" at once: the reset it asks for comes
    // later, and the script's next dialog must not come before it.
    std::shared_ptr<std::atomic<bool>> stopAsked = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// Makes the element, made and bound to its Qt object before it is pushed.
// The userdata comes first and holds null until then, so a creation cut
// short (time-out, stop) leaves nothing but an empty value behind.
template <class Element, class Make> int constructBy(lua_State *L, const Make &make)
{
    auto **slot = static_cast<vnlua::Bind **>(lua_newuserdata(L, sizeof(vnlua::Bind *)));
    *slot = nullptr;
    vnlua::Bind::createMetatable(L, nullptr);
    lua_setmetatable(L, -2);
    vnlua::State *state = vnlua::State::fromLua(L);
    Element *element = make(state);
    if (!element->isBound()) {
        delete element;
        raiseGuiWait(L, state && state->stopRequested() ? GuiWait::Interrupted : GuiWait::TimedOut);
    }
    *slot = element;
    vnlua::Bind::push(L, element, vnlua::typeName<Element>());
    return 1;
}

template <class Element> int construct(lua_State *L)
{
    return constructBy<Element>(L, [](vnlua::State *state) { return new Element(state); });
}

} // namespace

WidgetLib::WidgetLib(QBoxLayout *layout)
    : Lib("widget")
    , d(std::make_unique<Private>())
{
    d->owner = this;
    d->layout = layout;
    d->key = layout;
    using vnlua::cb::Callback1;
    addProperty("rootLayout", Callback1(this, &WidgetLib::rootLayout), Callback1());
    addFunction("add", Callback1(this, &WidgetLib::add));
    addConstructor("frame", &construct<ParentWidgetBaseTemplate<QFrame>>);
    addConstructor("label", &construct<Label>);
    addConstructor("button", &construct<Button>);
    addConstructor("lineedit", &construct<LineEdit>);
    addConstructor("textedit", &construct<TextEdit>);
    addConstructor("checkbox", &construct<WidgetBaseTemplate<QCheckBox>>);
    addConstructor("vlayout", &construct<VLayout>);
    addConstructor("hlayout", &construct<HLayout>);
    addConstructor("formlayout", &construct<FormLayout>);
    addFunction("color", Callback1(this, &WidgetLib::color));
    addConstructor("tabwidget", &construct<TabWidget>);
    addConstructor("stackedwidget", &construct<StackedWidget>);
    addConstructor("groupbox", &construct<ParentWidgetBaseTemplate<QGroupBox>>);
    addConstructor("progressbar", &construct<WidgetBaseTemplate<QProgressBar>>);
    const auto quick = [log = d->log](lua_State *L) {
        return constructBy<QuickWidget>(L,
                                        [&log](vnlua::State *state) { return new QuickWidget(state, log); });
    };
    addConstructor("quick", quick);
    addConstructor("qml", quick);
    addConstructor("objectbuilder", &LuaObjectBuilderBind::construct);
    addFunction("getOpenFilename", Callback1(this, &WidgetLib::getOpenFilename));
}

WidgetLib::~WidgetLib()
{
    d->log->detach();
}

void WidgetLib::onRegistered(vnlua::State *state)
{
    d->log->attach(state);
    if (!state || !d->key)
        return;
    std::lock_guard guard(*state);
    lua_State *L = state->luaState();
    if (!L)
        return;
    // The host may delete its layout while this runs (the console's reset
    // does, right after queuing this): only the guarded pointer is read here,
    // and a layout gone by now gets no root object.
    const QPointer<QLayout> host = d->layout;
    pauseRegistration();
    if (host.isNull())
        return;
    lua_pushlightuserdata(L, d->key);
    auto *root = new VLayout(state, host);
    vnlua::Bind::pushNew(L, root);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void WidgetLib::onUnregistered()
{
    d->log->detach();
}

int WidgetLib::rootLayout(lua_State *L)
{
    if (!d->key || d->layout.isNull())
        return 0;
    lua_pushlightuserdata(L, d->key);
    lua_rawget(L, LUA_REGISTRYINDEX);
    return 1;
}

int WidgetLib::add(lua_State *L)
{
    lua_settop(L, 1);
    if (!rootLayout(L))
        return 0;
    if (lua_isnil(L, -1))
        return 0;
    lua_getfield(L, -1, "add");
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
    lua_settop(L, 1);
    return 1;
}

int WidgetLib::color(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Color(vnlua::State::fromLua(L), Color::fromValue(L, 1)));
    return 1;
}

int WidgetLib::getOpenFilename(lua_State *L)
{
    Dialogs::FileRequest request;
    request.kind = Dialogs::FileRequest::Open;
    request.title = QString::fromUtf8(luaL_checkstring(L, 1));
    request.folder = QString::fromUtf8(luaL_optstring(L, 2, ""));
    request.filter = QString::fromUtf8(luaL_optstring(L, 3, ""));
    // A script stopped by a reset opens no more dialogs: a loop around this
    // call must not keep the user from the window.
    vnlua::State *state = vnlua::State::fromLua(L);
    if (state->stopRequested() || d->stopAsked->load())
        return luaL_error(L, "getOpenFilename: the script is stopping");
    // The dialog offers the reset itself: while it is open nothing else of
    // the window can be reached.
    request.stopText = QCoreApplication::translate("WidgetLib", "Stop script");
    request.stopAction = [layout = d->layout, stopAsked = d->stopAsked] {
        stopAsked->store(true);
        resetHostOf(layout);
    };
    auto chosen = std::make_shared<QString>();
    guiCall(L, [request, chosen, link = state->engineLink(), stopAsked = d->stopAsked] {
        // Asked for before a reset that came first: not shown.
        vnlua::State *owner = link ? link->load() : nullptr;
        if (!owner || owner->stopRequested() || stopAsked->load())
            return;
        *chosen = Dialogs::file(request);
    });
    const QByteArray path = chosen->toUtf8();
    lua_pushlstring(L, path.constData(), static_cast<size_t>(path.size()));
    return 1;
}

} // namespace vnluabind::widget

#pragma once

#include "luabind/display_text.h"
#include "luabind/gui_executor.h"

#include "scripting/lua_bind.h"

#include <QList>
#include <QMap>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace vnluabind::widget {

class ElementSignalMapper;
class ElementBasePrivate;

// Converts a Lua value to a new value of one Qt metatype, made with
// QMetaType::create (the caller destroys it), or null for no value.
class MetaObjectBase
{
public:
    virtual ~MetaObjectBase() = default;
    virtual void *fromNumber(double value);
    virtual void *fromBoolean(bool value);
    virtual void *fromString(const char *text);
    virtual void *fromTable(lua_State *L, int index);
    virtual void *fromUserdata(lua_State *L, int index);
};

template <int Id> class MetaObject : public MetaObjectBase
{
public:
    static constexpr int metaTypeId = Id;

protected:
    template <class T> static void *make(const T &value) { return QMetaType(Id).create(&value); }
};

// QUrl parameters take text: a path or an address, as a user would type it.
class UrlMetaObject : public MetaObject<QMetaType::QUrl>
{
public:
    void *fromString(const char *text) override;
};

// The converters by metatype id. Filled on first use (the URL converter) and
// never changed afterwards, so it is read without a lock.
const QMap<int, MetaObjectBase *> &metaTypeConverters();

// Conversions between Lua values and Qt values; Lua errors for wrong types.
// A text is cut by the rule of the member it is for, before it is converted.
QVariant toVariant(lua_State *L, int index, int metaType, TextRule rule = TextRule::Whole);
int pushVariant(lua_State *L, const QVariant &value);
void *luaToMetaType(lua_State *L, int index, int metaType, TextRule rule = TextRule::Whole);
void *luaToMetaTypeByConverter(lua_State *L, int index, int metaType);
std::string variantToText(const QVariant &value);

// Raises the Lua error of a hand-over that did not end with its work done.
void raiseGuiWait(lua_State *L, GuiWait outcome);
// Runs the work on the GUI thread and waits; raises the Lua error when the
// wait timed out or was interrupted.
void guiCall(lua_State *L, std::function<void()> work);

// A Qt value without a plain Lua form.
class QtVariant : public vnlua::Bind
{
public:
    QtVariant(vnlua::State *state, QVariant value);
    const QVariant &value() const { return m_value; }

protected:
    bool equals(lua_State *L) override;
    std::string toString() override;

private:
    QVariant m_value;
};

// What a lookup needs of a Qt property, read once when the object is bound.
struct PropertyInfo
{
    int index = -1;
    int metaType = 0;
    bool readable = false;
    bool writable = false;
    TextRule textRule = TextRule::Whole;
};

// What a call needs of a Qt method, read once when the object is bound.
struct MethodInfo
{
    int index = -1;
    int returnType = QMetaType::Void;
    std::vector<int> parameterTypes;
    TextRule textRule = TextRule::Whole;
    // Plain text inserted at the cursor, into the line there.
    bool atCursor = false;
};

// Base of every Lua object over a Qt object. Lua reads and assigns the Qt
// properties, calls public slots and invokable methods and registers Lua
// functions (or slots) on public signals. Every access to the Qt object runs
// on the GUI thread.
class ElementBase : public vnlua::Bind
{
public:
    explicit ElementBase(vnlua::State *state);
    ~ElementBase() override;

    // Binds the element to its Qt object, once, right after the object
    // exists. False when the GUI thread did not take the work in time or the
    // State stopped (the element stays unbound); Lua-facing callers raise
    // the error with setObjectOrRaise.
    bool setObject(QObject *object);
    void setObjectOrRaise(lua_State *L, QObject *object);
    QObject *object() const;
    // True once setObject has bound a live object.
    bool isBound() const;
    // Raises the Lua error of a setObject that failed.
    void raiseUnbound(lua_State *L);

    static void executeInGuiThread(std::function<void()> work);
    // False when the work was withdrawn before it started (time-out) or the
    // waiter's State was asked to stop; the work then never ran, or runs on
    // without its waiter.
    static bool waitExecuteFromGuiThread(std::function<void()> work);

    int registerSignal(lua_State *L);

protected:
    void onPush(lua_State *L) override;
    void registerMembers() override;
    void onCollect(lua_State *L) override;
    int meta_index(lua_State *L, const std::string &name) override;
    int meta_newindex(lua_State *L, const std::string &name) override;
    int help(lua_State *L) override;

    // Asked when the element is collected; the check it returns runs on the
    // GUI thread, after the element is gone, before the deletion rule
    // deletes the parentless object: false keeps the object. Empty: delete.
    virtual std::function<bool(QObject *)> parentlessDeletionCheck() const;

    std::unique_ptr<ElementBasePrivate> ed;
};

// The Lua value of one Qt method: calling it invokes the method on the GUI
// thread and returns the element.
class QtMethod : public ElementBase
{
public:
    QtMethod(vnlua::State *state, MethodInfo method, QPointer<QObject> target);
    const MethodInfo &method() const { return m_method; }
    QObject *target() const { return m_target.data(); }

protected:
    void registerMembers() override {}
    int meta_call(lua_State *L) override;

private:
    MethodInfo m_method;
    QPointer<QObject> m_target;
};

// The setter value of one Qt property ("set" + the property name).
class QtProperty : public ElementBase
{
public:
    QtProperty(vnlua::State *state, PropertyInfo property, QPointer<QObject> target);

protected:
    void registerMembers() override {}
    bool equals(lua_State *L) override;
    int meta_call(lua_State *L) override;
    std::string toString() override;

private:
    PropertyInfo m_property;
    QPointer<QObject> m_target;
};

} // namespace vnluabind::widget

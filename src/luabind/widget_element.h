#pragma once

#include "luabind/element_base.h"

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QQuickItem;
class QQuickWidget;

namespace vnluabind::widget {

// The Lua object over a Qt widget: name, enabled, updates, visible, class
// name and sizes, besides the Qt face that the bridge gives every element.
class WidgetBase : public ElementBase
{
public:
    // A given object is bound at once; one the GUI thread made for this
    // element has already been counted as wrapped.
    WidgetBase(vnlua::State *state, QObject *object);
    ~WidgetBase() override;

    // The wrapped object, copied as a guarded pointer: safe to hand to GUI
    // work from any thread, also while the GUI thread deletes the object.
    const QPointer<QObject> &target() const { return m_target; }

    int name(lua_State *L);
    int setName(lua_State *L);
    int enabled(lua_State *L);
    int setEnabled(lua_State *L);
    int updates(lua_State *L);
    int setUpdates(lua_State *L);
    int className(lua_State *L);
    int visible(lua_State *L);
    int setVisible(lua_State *L);
    int setMinimumHeight(lua_State *L);
    int setMinimumWidth(lua_State *L);
    int setMaximumHeight(lua_State *L);
    int setMaximumWidth(lua_State *L);
    int setHeight(lua_State *L);
    int setWidth(lua_State *L);

protected:
    void registerMembers() override;
    std::function<bool(QObject *)> parentlessDeletionCheck() const override;

    // Runs the work on the GUI thread and waits; a text edit's updates flag
    // is read back on the way.
    void waited(lua_State *L, std::function<void(QObject *)> work);
    void posted(std::function<void(QObject *)> work);
    // Reads a boolean of the live object on the GUI thread: nil when it is
    // gone.
    int readFlag(lua_State *L, bool (*read)(QObject *));
    int setSize(lua_State *L, void (*apply)(QObject *, int));
    // setText of the text widgets: stored first, so that a getter reads it
    // at once, then posted.
    template <class T> int storeText(lua_State *L, std::string &stored);

    // Set only for text edits: whether updates are on, as last seen on the
    // GUI thread, read by "append" without waiting.
    std::shared_ptr<std::atomic<bool>> m_updates;

private:
    QPointer<QObject> m_target;
    std::string m_name;
};

// Makes a Qt object on the GUI thread (with finish run on it there, in the
// same item) and counts it as wrapped; null when the GUI thread did not
// take the work in time or the State stopped.
QObject *createElementObject(const std::function<QObject *()> &make);

template <class T> class WidgetBaseTemplate : public WidgetBase
{
public:
    explicit WidgetBaseTemplate(vnlua::State *state, T *widget = nullptr)
        : WidgetBase(state, widget ? static_cast<QObject *>(widget) : createWidget())
    {}

    static QObject *createWidget(std::function<void(T *)> finish = {})
    {
        return createElementObject([finish = std::move(finish)]() -> QObject * {
            T *made = new T();
            if (finish)
                finish(made);
            return made;
        });
    }

protected:
    explicit WidgetBaseTemplate(vnlua::State *state, QObject *made)
        : WidgetBase(state, made)
    {}
};

// The element at the index when it is one that layouts and containers take
// as a widget (not a Qt Quick item, not a plain object from "itemAt"), else
// null; never raises.
WidgetBase *widgetElement(lua_State *L, int index);

// The members of frames and group boxes, over the widget's box layout as it
// is when the work runs.
namespace container {
int add(WidgetBase *self, lua_State *L);
int insert(WidgetBase *self, lua_State *L);
int addStretch(WidgetBase *self, lua_State *L);
int insertStretch(WidgetBase *self, lua_State *L);
int addSpacing(WidgetBase *self, lua_State *L);
int insertSpacing(WidgetBase *self, lua_State *L);
} // namespace container

// Frames and group boxes: an inner vertical box layout, and members that
// place elements in it.
template <class T> class ParentWidgetBaseTemplate : public WidgetBaseTemplate<T>
{
public:
    explicit ParentWidgetBaseTemplate(vnlua::State *state)
        : WidgetBaseTemplate<T>(state,
                                WidgetBaseTemplate<T>::createWidget([](T *made) { new QVBoxLayout(made); }))
    {}

    int add(lua_State *L) { return container::add(this, L); }
    int insert(lua_State *L) { return container::insert(this, L); }
    int addStretch(lua_State *L) { return container::addStretch(this, L); }
    int insertStretch(lua_State *L) { return container::insertStretch(this, L); }
    int addSpacing(lua_State *L) { return container::addSpacing(this, L); }
    int insertSpacing(lua_State *L) { return container::insertSpacing(this, L); }

protected:
    void registerMembers() override;
};

// Buttons and labels: "text" reads back what the script set last.
template <class T> class TextWidgetTemplate : public WidgetBaseTemplate<T>
{
public:
    using WidgetBaseTemplate<T>::WidgetBaseTemplate;
    int text(lua_State *L)
    {
        lua_pushlstring(L, m_text.data(), m_text.size());
        return 1;
    }
    int setText(lua_State *L) { return this->template storeText<T>(L, m_text); }

protected:
    void registerMembers() override
    {
        WidgetBaseTemplate<T>::registerMembers();
        using Self = TextWidgetTemplate<T>;
        this->addProperty("text", vnlua::cb::Callback1(this, &Self::text),
                          vnlua::cb::Callback1(this, &Self::setText));
        this->addMethod("setText", vnlua::cb::Callback1(this, &Self::setText));
    }

private:
    std::string m_text;
};

class Button : public TextWidgetTemplate<QPushButton>
{
public:
    using TextWidgetTemplate::TextWidgetTemplate;
};

class Label : public TextWidgetTemplate<QLabel>
{
public:
    using TextWidgetTemplate::TextWidgetTemplate;
};

class LineEdit : public WidgetBaseTemplate<QLineEdit>
{
public:
    using WidgetBaseTemplate::WidgetBaseTemplate;
    int clear(lua_State *L);
    int setText(lua_State *L);
    int getText(lua_State *L);

protected:
    void registerMembers() override;

private:
    std::string m_text;
};

class TextEdit : public WidgetBaseTemplate<QPlainTextEdit>
{
public:
    explicit TextEdit(vnlua::State *state, QPlainTextEdit *edit = nullptr);
    int append(lua_State *L);
    int clear(lua_State *L);
    int getText(lua_State *L);

protected:
    void registerMembers() override;

private:
    std::string m_text;
};

class TabWidget : public WidgetBaseTemplate<QTabWidget>
{
public:
    using WidgetBaseTemplate::WidgetBaseTemplate;
    int add(lua_State *L);

protected:
    void registerMembers() override;
};

class StackedWidget : public WidgetBaseTemplate<QStackedWidget>
{
public:
    using WidgetBaseTemplate::WidgetBaseTemplate;
    int add(lua_State *L);

protected:
    void registerMembers() override;
};

template <class T> void ParentWidgetBaseTemplate<T>::registerMembers()
{
    WidgetBaseTemplate<T>::registerMembers();
    using Self = ParentWidgetBaseTemplate<T>;
    this->addMethod("add", vnlua::cb::Callback1(this, &Self::add));
    this->addMethod("insert", vnlua::cb::Callback1(this, &Self::insert));
    this->addMethod("addStretch", vnlua::cb::Callback1(this, &Self::addStretch));
    this->addMethod("insertStretch", vnlua::cb::Callback1(this, &Self::insertStretch));
    this->addMethod("addSpacing", vnlua::cb::Callback1(this, &Self::addSpacing));
    this->addMethod("insertSpacing", vnlua::cb::Callback1(this, &Self::insertSpacing));
}

} // namespace vnluabind::widget

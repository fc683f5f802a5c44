#pragma once

#include "luabind/element_base.h"

#include <QBoxLayout>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <functional>

namespace vnluabind::widget {

// The Lua object over a Qt layout: "itemAt", besides the Qt face of a bound
// layout.
class LayoutBase : public ElementBase
{
public:
    explicit LayoutBase(vnlua::State *state);
    ~LayoutBase() override;

    // A guarded copy: safe to hand to GUI work from any thread.
    QPointer<QLayout> layout() const { return m_layout; }
    int itemAt(lua_State *L);

protected:
    void registerMembers() override;
    std::function<bool(QObject *)> parentlessDeletionCheck() const override;
    // The layout the members act on; bound to the bridge unless it is a
    // host's layout.
    void setLayout(QLayout *layout, bool bind);

    QPointer<QLayout> m_layout;
    // Made or fetched for this object, so counted as wrapped; a host's
    // layout is not.
    bool m_counted = false;
};

// Makes a layout on the GUI thread, counted as wrapped and kept as one that
// holds its widgets; null when the GUI thread did not take the work in time
// or the State stopped.
QLayout *createElementLayout(const std::function<QLayout *()> &make);

template <class T> class LayoutBaseTemplate : public LayoutBase
{
public:
    // Over a new layout of its own.
    explicit LayoutBaseTemplate(vnlua::State *state)
        : LayoutBase(state)
    {
        setLayout(createLayout(), true);
    }

    // Over a host's layout, only stored, never bound nor deleted; known by
    // its guarded pointer alone: the thread making the object never reads the
    // layout, which the host may delete meanwhile.
    LayoutBaseTemplate(vnlua::State *state, const QPointer<QLayout> &host)
        : LayoutBase(state)
    {
        m_layout = host;
    }

    static QLayout *createLayout()
    {
        return createElementLayout([]() -> QLayout * { return new T(); });
    }
};

namespace boxlayout {
int add(LayoutBase *self, lua_State *L);
int addStretch(LayoutBase *self, lua_State *L);
int addSpacing(LayoutBase *self, lua_State *L);
int setStretch(LayoutBase *self, lua_State *L);
} // namespace boxlayout

template <class T> class BoxLayoutBase : public LayoutBaseTemplate<T>
{
public:
    using LayoutBaseTemplate<T>::LayoutBaseTemplate;

    int add(lua_State *L) { return boxlayout::add(this, L); }
    int addStretch(lua_State *L) { return boxlayout::addStretch(this, L); }
    int addSpacing(lua_State *L) { return boxlayout::addSpacing(this, L); }
    int setStretch(lua_State *L) { return boxlayout::setStretch(this, L); }

protected:
    void registerMembers() override
    {
        LayoutBase::registerMembers();
        using Self = BoxLayoutBase<T>;
        this->addMethod("add", vnlua::cb::Callback1(this, &Self::add));
        this->addMethod("addStretch", vnlua::cb::Callback1(this, &Self::addStretch));
        this->addMethod("addSpacing", vnlua::cb::Callback1(this, &Self::addSpacing));
        this->addMethod("setStretch", vnlua::cb::Callback1(this, &Self::setStretch));
    }
};

class HLayout : public BoxLayoutBase<QHBoxLayout>
{
public:
    using BoxLayoutBase::BoxLayoutBase;
};

// Also the root layout object of a script pane, over the host's box layout.
class VLayout : public BoxLayoutBase<QVBoxLayout>
{
public:
    using BoxLayoutBase::BoxLayoutBase;
};

class FormLayout : public LayoutBaseTemplate<QFormLayout>
{
public:
    using LayoutBaseTemplate::LayoutBaseTemplate;
    int add(lua_State *L);

protected:
    void registerMembers() override;
};

// Empties a host's layout of what scripts placed there: nested layouts and
// widgets are scheduled for deletion, the layout itself stays.
void clearLayout(QLayout *layout);

// The element at the index when it is a box or form layout made by the
// library (or the root layout), else null; never raises.
LayoutBase *layoutElement(lua_State *L, int index);

} // namespace vnluabind::widget

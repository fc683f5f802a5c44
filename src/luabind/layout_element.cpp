/*
 * Gives Lua calls on Qt layouts their effect on the GUI thread. The members read their Lua
 * arguments first and then hand over work that owns plain values and guarded pointers, so an
 * object deleted in between turns the work into a no-op. Calls that change a layout return the Lua
 * object itself, while creation and itemAt wait, because they need a result. Layouts made or
 * fetched for a Lua object are counted as wrapped on the GUI thread, and the destructor takes that
 * count back.
 */
#include "luabind/layout_element.h"

#include "luabind/element_entry.h"
#include "luabind/element_ownership.h"
#include "luabind/widget_element.h"

#include "scripting/lua_state.h"

#include <QLabel>

#include <lua.hpp>

#include <memory>

namespace vnluabind::widget {

namespace {

// Runs the work on the GUI thread with the layout, if it still exists then.
void postToLayout(LayoutBase *self, std::function<void(QLayout *)> work)
{
    // The guarded copy is captured instead of self, so the work does not depend on the Lua object
    // living until it runs.
    ElementBase::executeInGuiThread([layout = self->layout(), work = std::move(work)] {
        if (layout)
            work(layout.data());
    });
}

void postToBox(LayoutBase *self, std::function<void(QBoxLayout *)> work)
{
    postToLayout(self, [work = std::move(work)](QLayout *layout) {
        if (auto *box = qobject_cast<QBoxLayout *>(layout))
            work(box);
    });
}

// What an item of a layout holds, fetched on the GUI thread and counted as
// wrapped there.
struct Fetched
{
    // At most one of the two is set. Guarded, since the object can be deleted between the fetch
    // and its wrapping.
    QPointer<QWidget> widget;
    QPointer<QLayout> layout;
};

} // namespace

QLayout *createElementLayout(const std::function<QLayout *()> &make)
{
    return createInGuiThread<QLayout>([make] {
        QLayout *made = make();
        // Counted in the same GUI item that makes the layout, so no later item finds it uncounted.
        ownership::addWrapper(made);
        ownership::trackLayout(made);
        return made;
    });
}

void clearLayout(QLayout *layout)
{
    // Taking shifts the remaining items down, so index 0 is right each time; takeAt gives null
    // once the layout is empty. A label, a nested layout and a spacer need three rounds, and the
    // fourth call ends the loop.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QLayout *inner = item->layout()) {
            // Emptied first, so that the widgets inside the nested layout are scheduled for
            // deletion too.
            clearLayout(inner);
            inner->deleteLater();
        } else if (QWidget *widget = item->widget()) {
            widget->deleteLater();
        }
        // A layout item that is a layout is the layout itself.
        if (!item->layout())
            delete item;
    }
}

// Checks for the concrete classes, so a plain LayoutBase, such as itemAt makes for a nested
// layout, gives null, as does a value that is no bound object.
LayoutBase *layoutElement(lua_State *L, int index)
{
    vnlua::Bind *object = vnlua::Bind::test(L, index);
    if (dynamic_cast<HLayout *>(object) || dynamic_cast<VLayout *>(object) ||
        dynamic_cast<FormLayout *>(object))
        return static_cast<LayoutBase *>(object);
    return nullptr;
}

// --- LayoutBase ----------------------------------------------------------------

LayoutBase::LayoutBase(vnlua::State *state)
    : ElementBase(state)
{}

// Takes back the count only where one was added: a host's layout leaves m_counted false. The work
// holds a copy of the guarded pointer because the members are gone once this destructor has
// finished.
LayoutBase::~LayoutBase()
{
    // Runs before the deletion rule's item, which the base class posts.
    if (m_layout && m_counted)
        executeInGuiThread([target = m_layout] {
            if (target)
                ownership::removeWrapper(target.data());
        });
}

// With bind set, the caller must already have had the layout counted on the GUI thread, since the
// destructor will remove one count for it.
void LayoutBase::setLayout(QLayout *layout, bool bind)
{
    m_layout = layout;
    m_counted = bind;
    if (bind)
        setObject(layout);
}

void LayoutBase::registerMembers()
{
    ElementBase::registerMembers();
    addMethod("itemAt", vnlua::cb::Callback1(this, &LayoutBase::itemAt));
}

std::function<bool(QObject *)> LayoutBase::parentlessDeletionCheck() const
{
    return [](QObject *object) { return ownership::mayDeleteLayout(object); };
}

int LayoutBase::itemAt(lua_State *L)
{
    const int requested = static_cast<int>(luaL_checkinteger(L, 2));
    // Lua positions start at 1: 3 becomes 2 and 1 becomes 0. 0 stays 0 and so also names the first
    // item; negative values stay negative and fetch nothing.
    const int index = requested >= 1 ? requested - 1 : requested;
    // Shared with both closures, because a started work may still write to it after an interrupted
    // waiter has left.
    auto fetched = std::make_shared<Fetched>();
    const GuiWait outcome = GuiExecutor::instance().wait(
        [layout = m_layout, index, fetched] {
            QLayoutItem *item = layout && index >= 0 ? layout->itemAt(index) : nullptr;
            if (!item)
                return;
            if (QWidget *widget = item->widget()) {
                fetched->widget = widget;
                ownership::addWrapper(widget);
            } else if (QLayout *inner = item->layout()) {
                fetched->layout = inner;
                ownership::addWrapper(inner);
            }
        },
        [fetched] {
            // The waiter has left, so no Lua object will take over the count added by the fetch;
            // it is given back here.
            ownership::removeWrapper(fetched->widget.data());
            ownership::removeWrapper(fetched->layout.data());
        });
    raiseGuiWait(L, outcome);
    ElementBase *made = nullptr;
    if (fetched->widget) {
        made = new WidgetBase(state(), fetched->widget.data());
        vnlua::Bind::pushNew(L, static_cast<WidgetBase *>(made));
    } else if (fetched->layout) {
        // Setting it as bound makes this object's destructor release the count added during the
        // fetch.
        auto *plain = new LayoutBase(state());
        plain->setLayout(fetched->layout.data(), true);
        made = plain;
        vnlua::Bind::pushNew(L, plain);
    } else {
        return 0;
    }
    // The fetched object can still vanish after the test above, so the binding is checked once
    // more before the result is returned.
    if (!made->isBound())
        made->raiseUnbound(L);
    return 1;
}

// --- Box layouts ---------------------------------------------------------------

namespace boxlayout {

// Reads a list of elements, each optionally followed by a stretch. An element is held back until
// the next argument shows whether a number belongs to it. For add(a, 2, b), a waits, 2 becomes its
// stretch, b posts a with 2, and the end posts b with 0. A second number in a row is an argument
// error; elements posted before an error stay posted.
int add(LayoutBase *self, lua_State *L)
{
    const int n = lua_gettop(L);
    ElementEntry pending;
    int stretch = 0;
    bool numberAllowed = false;
    const auto postPending = [&] {
        if (pending.kind != ElementEntry::None)
            postToBox(self, [entry = pending, stretch](QBoxLayout *box) {
                placeEntry(box, entry, -1, stretch, Qt::Alignment());
            });
        pending = ElementEntry();
        stretch = 0;
    };
    for (int p = 2; p <= n; ++p) {
        const ElementEntry entry = elementEntry(L, p);
        if (entry.kind != ElementEntry::None) {
            postPending();
            pending = entry;
            numberAllowed = true;
        } else if (numberAllowed && lua_isnumber(L, p)) {
            // lua_isnumber also accepts strings that convert to a number, so "2" works as a
            // stretch.
            stretch = static_cast<int>(lua_tointeger(L, p));
            numberAllowed = false;
        } else {
            return luaL_argerror(L, p, "Not a Widget or Layout");
        }
    }
    postPending();
    return returnSelf(L);
}

int addStretch(LayoutBase *self, lua_State *L)
{
    const int stretch = static_cast<int>(luaL_optinteger(L, 2, 0));
    postToBox(self, [stretch](QBoxLayout *box) { box->addStretch(stretch); });
    return returnSelf(L);
}

int addSpacing(LayoutBase *self, lua_State *L)
{
    const int size = static_cast<int>(luaL_optinteger(L, 2, 0));
    postToBox(self, [size](QBoxLayout *box) { box->addSpacing(size); });
    return returnSelf(L);
}

int setStretch(LayoutBase *self, lua_State *L)
{
    // Passed to Qt unchanged and so counted from 0, unlike itemAt: setStretch(1, 3) gives the
    // second item a stretch of 3.
    const int index = static_cast<int>(luaL_optinteger(L, 2, 0));
    const int stretch = static_cast<int>(luaL_optinteger(L, 3, 0));
    postToBox(self, [index, stretch](QBoxLayout *box) { box->setStretch(index, stretch); });
    return returnSelf(L);
}

} // namespace boxlayout

// --- Form layouts --------------------------------------------------------------

int FormLayout::add(lua_State *L)
{
    const ElementEntry field = elementEntry(L, 3);
    if (field.kind == ElementEntry::None)
        return luaL_argerror(L, 3, "Not a widget or layout");
    QPointer<QObject> labelWidget;
    QString labelText;
    if (WidgetBase *label = widgetElement(L, 2)) {
        labelWidget = label->target();
    } else {
        size_t length = 0;
        const char *text = luaL_checklstring(L, 2, &length);
        labelText = QString::fromUtf8(text, static_cast<qsizetype>(length));
    }
    // Remembered now, because a null labelWidget inside the work could otherwise mean either a
    // text label or a widget deleted meanwhile; in the latter case the row is dropped.
    const bool widgetLabel = !labelWidget.isNull();
    postToLayout(this, [field, labelWidget, labelText, widgetLabel](QLayout *layout) {
        auto *form = qobject_cast<QFormLayout *>(layout);
        if (!form || !field.object || (widgetLabel && !labelWidget))
            return;
        QWidget *label =
            widgetLabel && labelWidget->isWidgetType() ? static_cast<QWidget *>(labelWidget.data()) : nullptr;
        if (field.kind == ElementEntry::Widget) {
            if (!field.object->isWidgetType())
                return;
            auto *widget = static_cast<QWidget *>(field.object.data());
            if (widgetLabel)
                form->addRow(label, widget);
            else
                form->addRow(labelText, widget);
            return;
        }
        auto *inner = qobject_cast<QLayout *>(field.object.data());
        // A layout with a parent already belongs to another layout or widget, so it is left where
        // it is.
        if (!inner || inner->parent())
            return;
        // Walks from the form up through its parents and refuses a layout that is the form itself
        // or contains it; adding that would close a cycle in the ownership tree.
        for (QObject *up = form; up; up = up->parent()) {
            if (up == inner)
                return;
        }
        if (widgetLabel)
            form->addRow(label, inner);
        else
            form->addRow(labelText, inner);
    });
    return returnSelf(L);
}

void FormLayout::registerMembers()
{
    LayoutBase::registerMembers();
    addMethod("add", vnlua::cb::Callback1(this, &FormLayout::add));
}

} // namespace vnluabind::widget

/*
 * Lets Lua scripts create, change and arrange Qt widgets and Qt Quick items whose real work must
 * run on the GUI thread. A member that touches the object checks its Lua arguments first, packs
 * the work into a closure over a guarded pointer, and then either waits for it to run or posts it
 * and goes on. Results come back through shared storage, while setters leave the wrapper itself on
 * the stack so calls can be chained. Containers turn arguments into element entries and place them
 * in their inner box layout, refusing an element that would become its own ancestor. A text edit
 * also shares an atomic updates flag with its GUI work, and that flag decides whether an append
 * waits.
 */
#include "luabind/widget_element.h"

#include "luabind/display_text.h"
#include "luabind/element_entry.h"
#include "luabind/element_ownership.h"
#include "luabind/layout_element.h"
#include "luabind/quick_element.h"

#include "scripting/lua_state.h"

#include <QQuickItem>

#include <lua.hpp>

namespace vnluabind::widget {

namespace {

// Raises a Lua error when the argument is neither a string nor a number. The explicit length keeps
// embedded zero bytes, which pushText preserves in the other direction.
std::string stdText(lua_State *L, int index)
{
    size_t length = 0;
    const char *value = luaL_checklstring(L, index, &length);
    return std::string(value, length);
}

void pushText(lua_State *L, const std::string &value)
{
    lua_pushlstring(L, value.data(), value.size());
}

// A Qt Quick item is a Qt object but no widget: the members that have an
// item counterpart use it, the others leave the item alone.
QWidget *asWidget(QObject *object)
{
    // The object must not be null, so callers test their guarded pointer first. The type flag is
    // what makes the static cast valid.
    return object->isWidgetType() ? static_cast<QWidget *>(object) : nullptr;
}

QQuickItem *asItem(QObject *object)
{
    return qobject_cast<QQuickItem *>(object);
}

// Tries the types one after another. The constexpr test ends the recursion: without it the last
// step would ask for isAnyOf with no type and fail to compile.
template <class T, class... Ts> bool isAnyOf(vnlua::Bind *object)
{
    if (dynamic_cast<T *>(object))
        return true;
    if constexpr (sizeof...(Ts) > 0)
        return isAnyOf<Ts...>(object);
    else
        return false;
}

} // namespace

QObject *createElementObject(const std::function<QObject *()> &make)
{
    // Making the object and registering its wrapper happen in one GUI item, so no other GUI work
    // can run between the two and find the object unregistered. The destructor of WidgetBase does
    // the matching removal.
    return createInGuiThread<QObject>([make] {
        QObject *made = make();
        ownership::addWrapper(made);
        return made;
    });
}

// Gives null, not an error, for anything else, so callers can try another kind or raise their own
// message. The static cast relies on the list holding only types derived from WidgetBase. A new
// wrapper type that derives from none of those listed must be added here, or containers, tabs and
// stacks will not accept it.
WidgetBase *widgetElement(lua_State *L, int index)
{
    vnlua::Bind *object = vnlua::Bind::test(L, index);
    if (!object ||
        !isAnyOf<Label, Button, TextEdit, LineEdit, WidgetBaseTemplate<QCheckBox>, WidgetBaseTemplate<QLabel>,
                 TabWidget, StackedWidget, ParentWidgetBaseTemplate<QFrame>, WidgetBaseTemplate<QLineEdit>,
                 ParentWidgetBaseTemplate<QGroupBox>, WidgetBaseTemplate<QProgressBar>, QuickWidget>(object))
        return nullptr;
    return static_cast<WidgetBase *>(object);
}

// Cuts the stack down to the first argument, the object the method was called on, and returns it.
// Arguments are gone afterwards, so this has to be the last step of a member.
int returnSelf(lua_State *L)
{
    lua_settop(L, 1);
    return 1;
}

// Reads the wrapper on the calling thread and keeps only the kind and the object, so the GUI work
// never needs the Lua stack or the wrapper. An unknown value leaves the kind at None, which
// checkedEntry turns into an error.
ElementEntry elementEntry(lua_State *L, int index)
{
    ElementEntry entry;
    if (WidgetBase *widget = widgetElement(L, index)) {
        entry.kind = ElementEntry::Widget;
        entry.object = widget->target();
    } else if (LayoutBase *layout = layoutElement(L, index)) {
        entry.kind = ElementEntry::Layout;
        entry.object = layout->layout();
    }
    return entry;
}

// With three items in the box, 0 to 3 are kept, 3 meaning the end, while 4 becomes -1 and so
// appends.
int boxIndex(const QBoxLayout *box, int index)
{
    // Qt appends for a negative index but does not check one past the end.
    return index < 0 || index > box->count() ? -1 : index;
}

// Must run on the GUI thread. The index is checked here rather than when the script calls, because
// earlier items in the queue may have changed the box's count by then. An entry that cannot be
// placed is skipped without an error, since the script may already have moved on.
void placeEntry(QBoxLayout *box, const ElementEntry &entry, int index, int stretch, Qt::Alignment alignment)
{
    if (!box || !entry.object)
        return;
    index = boxIndex(box, index);
    if (entry.kind == ElementEntry::Widget) {
        QWidget *widget = asWidget(entry.object.data());
        QWidget *host = box->parentWidget();
        // Inserting makes the widget a child of the host, so the host itself or one of its
        // ancestors would close a loop in the parent chain.
        if (!widget || (host && (widget == host || widget->isAncestorOf(host))))
            return;
        box->insertWidget(index, widget, stretch, alignment);
    } else if (entry.kind == ElementEntry::Layout) {
        auto *layout = qobject_cast<QLayout *>(entry.object.data());
        // A layout that already has a parent stays where it is; a widget, by contrast, is moved to
        // the new box.
        if (!layout || layout->parent())
            return;
        // The walk starts at the box itself, so it refuses both inserting a box into itself and
        // inserting an outer layout into one nested inside it.
        for (QObject *up = box; up; up = up->parent()) {
            if (up == layout)
                return;
        }
        box->insertLayout(index, layout, stretch);
    }
}

// --- WidgetBase ----------------------------------------------------------------

WidgetBase::WidgetBase(vnlua::State *state, QObject *object)
    : ElementBase(state)
    , m_target(object)
{
    setObject(object);
}

// The closure copies the guarded pointer instead of using this, because it may run after the
// wrapper is gone. If the object has been destroyed by then, there is nothing left to unregister.
WidgetBase::~WidgetBase()
{
    // Runs before the deletion rule's item, which the base class posts.
    if (m_target)
        executeInGuiThread([target = m_target] {
            if (target)
                ownership::removeWrapper(target.data());
        });
}

// Properties and methods share one setter, so assigning enabled and calling setEnabled do the
// same, with the value at stack index 2 both times. An empty second callback, as for className,
// means there is no setter. Derived classes call this first and then add their own members.
void WidgetBase::registerMembers()
{
    ElementBase::registerMembers();
    using vnlua::cb::Callback1;
    addProperty("name", Callback1(this, &WidgetBase::name), Callback1(this, &WidgetBase::setName));
    addProperty("enabled", Callback1(this, &WidgetBase::enabled), Callback1(this, &WidgetBase::setEnabled));
    addProperty("updates", Callback1(this, &WidgetBase::updates), Callback1(this, &WidgetBase::setUpdates));
    addMethod("setName", Callback1(this, &WidgetBase::setName));
    addMethod("setEnabled", Callback1(this, &WidgetBase::setEnabled));
    addMethod("setUpdates", Callback1(this, &WidgetBase::setUpdates));
    addProperty("className", Callback1(this, &WidgetBase::className), Callback1());
    addProperty("visible", Callback1(this, &WidgetBase::visible), Callback1(this, &WidgetBase::setVisible));
    addMethod("setVisible", Callback1(this, &WidgetBase::setVisible));
    addMethod("setMinimumHeight", Callback1(this, &WidgetBase::setMinimumHeight));
    addMethod("setMinimumWidth", Callback1(this, &WidgetBase::setMinimumWidth));
    addMethod("setMaximumHeight", Callback1(this, &WidgetBase::setMaximumHeight));
    addMethod("setMaximumWidth", Callback1(this, &WidgetBase::setMaximumWidth));
    addMethod("setHeight", Callback1(this, &WidgetBase::setHeight));
    addMethod("setWidth", Callback1(this, &WidgetBase::setWidth));
}

// The returned check captures nothing, so it stays usable after this wrapper is destroyed.
std::function<bool(QObject *)> WidgetBase::parentlessDeletionCheck() const
{
    return [](QObject *object) { return ownership::mayDeleteWidget(object); };
}

namespace {

// The work as a GUI item over the live object; a text edit's updates flag is
// read back on the way.
std::function<void()> guiItem(const QPointer<QObject> &object, std::shared_ptr<std::atomic<bool>> flag,
                              std::function<void(QObject *)> work)
{
    // Everything is captured by value, so the closure does not depend on the wrapper. The flag is
    // null except where a wrapper sets one up, as TextEdit does, and then nothing is read back.
    return [target = object, flag = std::move(flag), work = std::move(work)] {
        if (!target)
            return;
        work(target.data());
        if (QWidget *widget = asWidget(target.data()); flag && widget)
            flag->store(widget->updatesEnabled());
    };
}
} // namespace

// For work whose effect or result the script needs before it goes on. Results must live in shared
// storage owned by the closure too, not in locals captured by reference, so that the closure has
// valid memory whenever it runs.
void WidgetBase::waited(lua_State *L, std::function<void(QObject *)> work)
{
    guiCall(L, guiItem(m_target, m_updates, std::move(work)));
}

// For work the script need not wait for. Errors in arguments must be raised before this call, as
// the closure has no Lua state to report to.
void WidgetBase::posted(std::function<void(QObject *)> work)
{
    executeInGuiThread(guiItem(m_target, m_updates, std::move(work)));
}

// The wrapper keeps the full text while the widget gets the version made by fitText, so the two
// may differ. The argument is checked before anything is stored, so a wrong type leaves the old
// text in place.
template <class T> int WidgetBase::storeText(lua_State *L, std::string &stored)
{
    stored = stdText(L, 2);
    posted([value = fitText(TextRule::Display, stored)](QObject *target) {
        if (auto *widget = qobject_cast<T *>(target))
            widget->setText(value);
    });
    return returnSelf(L);
}

// The template body is only in this source file, so types used from other sources need an
// instantiation here. QLineEdit needs no line because LineEdit::setText below uses it.
template int WidgetBase::storeText<QPushButton>(lua_State *, std::string &);
template int WidgetBase::storeText<QLabel>(lua_State *, std::string &);

int WidgetBase::readFlag(lua_State *L, bool (*read)(QObject *))
{
    // Starts at -1 so that a work item that found no object can be told from a false answer. In
    // that case the member returns no value at all instead of false.
    auto value = std::make_shared<int>(-1);
    waited(L, [value, read](QObject *target) { *value = read(target) ? 1 : 0; });
    if (*value < 0)
        return 0;
    lua_pushboolean(L, *value);
    return 1;
}

// Shared by all size members. The apply function is a plain pointer, so the lambdas passed in
// cannot capture anything and receive the size as an argument.
int WidgetBase::setSize(lua_State *L, void (*apply)(QObject *, int))
{
    const int size = static_cast<int>(luaL_checkinteger(L, 2));
    waited(L, [apply, size](QObject *target) { apply(target, size); });
    return returnSelf(L);
}

// Answers from the wrapper's own copy without a trip to the GUI thread, so an object name changed
// by other means is not seen here.
int WidgetBase::name(lua_State *L)
{
    pushText(L, m_name);
    return 1;
}

int WidgetBase::setName(lua_State *L)
{
    m_name = stdText(L, 2);
    waited(L, [name = QString::fromStdString(m_name)](QObject *target) { target->setObjectName(name); });
    return returnSelf(L);
}

int WidgetBase::enabled(lua_State *L)
{
    return readFlag(L, [](QObject *target) {
        if (QWidget *widget = asWidget(target))
            return widget->isEnabled();
        QQuickItem *item = asItem(target);
        return item && item->isEnabled();
    });
}

int WidgetBase::setEnabled(lua_State *L)
{
    const bool on = lua_toboolean(L, 2) != 0;
    waited(L, [on](QObject *target) {
        if (QWidget *widget = asWidget(target))
            widget->setEnabled(on);
        else if (QQuickItem *item = asItem(target))
            item->setEnabled(on);
    });
    return returnSelf(L);
}

int WidgetBase::updates(lua_State *L)
{
    // A Qt Quick item has no such switch and reports true.
    return readFlag(L, [](QObject *target) {
        QWidget *widget = asWidget(target);
        return !widget || widget->updatesEnabled();
    });
}

int WidgetBase::setUpdates(lua_State *L)
{
    const bool on = lua_toboolean(L, 2) != 0;
    // Stored ahead of the GUI work so that a following append already chooses by the new value.
    // The work then writes back what the widget really reports, which can differ: Qt keeps updates
    // off for a child widget while its parent has them off.
    if (m_updates)
        m_updates->store(on);
    waited(L, [on](QObject *target) {
        if (QWidget *widget = asWidget(target))
            widget->setUpdatesEnabled(on);
    });
    return returnSelf(L);
}

int WidgetBase::className(lua_State *L)
{
    // The name is that of the object's runtime class. It stays empty only when the object was
    // gone, and then no value is returned.
    auto name = std::make_shared<QByteArray>();
    waited(L, [name](QObject *target) { *name = target->metaObject()->className(); });
    if (name->isEmpty())
        return 0;
    lua_pushlstring(L, name->constData(), static_cast<size_t>(name->size()));
    return 1;
}

int WidgetBase::visible(lua_State *L)
{
    // Qt reports an element as visible only if its ancestors are too, so this can be false right
    // after setVisible(true) while the window is not shown.
    return readFlag(L, [](QObject *target) {
        if (QWidget *widget = asWidget(target))
            return widget->isVisible();
        QQuickItem *item = asItem(target);
        return item && item->isVisible();
    });
}

int WidgetBase::setVisible(lua_State *L)
{
    const bool on = lua_toboolean(L, 2) != 0;
    waited(L, [on](QObject *target) {
        if (QWidget *widget = asWidget(target))
            widget->setVisible(on);
        else if (QQuickItem *item = asItem(target))
            item->setVisible(on);
    });
    return returnSelf(L);
}

int WidgetBase::setMinimumHeight(lua_State *L)
{
    // Limits exist for widgets only. A Qt Quick item is left alone, yet the call still succeeds
    // and returns the object.
    return setSize(L, [](QObject *target, int size) {
        if (QWidget *widget = asWidget(target))
            widget->setMinimumHeight(size);
    });
}

int WidgetBase::setMinimumWidth(lua_State *L)
{
    return setSize(L, [](QObject *target, int size) {
        if (QWidget *widget = asWidget(target))
            widget->setMinimumWidth(size);
    });
}

int WidgetBase::setMaximumHeight(lua_State *L)
{
    return setSize(L, [](QObject *target, int size) {
        if (QWidget *widget = asWidget(target))
            widget->setMaximumHeight(size);
    });
}

int WidgetBase::setMaximumWidth(lua_State *L)
{
    return setSize(L, [](QObject *target, int size) {
        if (QWidget *widget = asWidget(target))
            widget->setMaximumWidth(size);
    });
}

int WidgetBase::setHeight(lua_State *L)
{
    return setSize(L, [](QObject *target, int size) {
        // Equal limits fix the height, so a layout can no longer stretch or shrink the widget:
        // setHeight(30) leaves a range of 30 to 30. An item has its height set directly.
        if (QWidget *widget = asWidget(target)) {
            widget->setMinimumHeight(size);
            widget->setMaximumHeight(size);
        } else if (QQuickItem *item = asItem(target)) {
            item->setHeight(size);
        }
    });
}

int WidgetBase::setWidth(lua_State *L)
{
    return setSize(L, [](QObject *target, int size) {
        if (QWidget *widget = asWidget(target)) {
            widget->setMinimumWidth(size);
            widget->setMaximumWidth(size);
        } else if (QQuickItem *item = asItem(target)) {
            item->setWidth(size);
        }
    });
}

// --- Containers ----------------------------------------------------------------

namespace container {

namespace {

// Null when the target is no widget, has no layout, or has one that is not a box, such as a grid.
QBoxLayout *innerLayout(QObject *target)
{
    QWidget *widget = asWidget(target);
    return widget ? qobject_cast<QBoxLayout *>(widget->layout()) : nullptr;
}

// Calls the work even when there is no box layout, so each work function has to test for null.
// Only a destroyed target skips the call.
void post(WidgetBase *self, std::function<void(QBoxLayout *)> work)
{
    ElementBase::executeInGuiThread([target = self->target(), work = std::move(work)] {
        if (target)
            work(innerLayout(target.data()));
    });
}

// luaL_argerror does not return, so callers get a usable entry or none at all. Values ahead of the
// bad one were already posted and are still placed.
ElementEntry checkedEntry(lua_State *L, int index)
{
    ElementEntry entry = elementEntry(L, index);
    if (entry.kind == ElementEntry::None)
        luaL_argerror(L, index, "Not a Widget or Layout");
    return entry;
}

} // namespace

int add(WidgetBase *self, lua_State *L)
{
    // Each value may be followed by a stretch number and then a second number that asks for
    // centring, whatever its value. For add(w, 2, 1, x), w at index 2 takes stretch 2 and
    // centring, extra is 2, and the next round starts at index 5 with x.
    const int n = lua_gettop(L);
    Qt::Alignment alignment;
    int p = 2;
    while (p <= n) {
        int stretch = 0;
        int extra = 0;
        if (p < n) {
            if (lua_isnumber(L, p + 1)) {
                stretch = static_cast<int>(lua_tointeger(L, p + 1));
                extra = 1;
            }
            if (p + 2 <= n && lua_isnumber(L, p + 2)) {
                alignment = Qt::AlignCenter;
                extra = 2;
            }
        }
        const ElementEntry entry = checkedEntry(L, p);
        // Layouts take no alignment.
        const Qt::Alignment placed = entry.kind == ElementEntry::Widget ? alignment : Qt::Alignment();
        post(self,
             [entry, stretch, placed](QBoxLayout *box) { placeEntry(box, entry, -1, stretch, placed); });
        p += 1 + extra;
    }
    return returnSelf(L);
}

int insert(WidgetBase *self, lua_State *L)
{
    // insert(1, a, b, c) uses positions 1, 2 and 3, so the values keep their order. Positions are
    // fixed here, before placing: if a box of two items gets insert(2, a, b) and a is refused, b
    // asks for 3, which is past the end, and is appended by boxIndex.
    int index = static_cast<int>(luaL_checkinteger(L, 2));
    const int n = lua_gettop(L);
    for (int p = 3; p <= n; ++p) {
        const ElementEntry entry = checkedEntry(L, p);
        post(self, [entry, index](QBoxLayout *box) { placeEntry(box, entry, index, 0, Qt::Alignment()); });
        // A negative index appends every value.
        if (index >= 0)
            ++index;
    }
    return returnSelf(L);
}

int addStretch(WidgetBase *self, lua_State *L)
{
    const int stretch = static_cast<int>(luaL_optinteger(L, 2, 0));
    post(self, [stretch](QBoxLayout *box) {
        if (box)
            box->addStretch(stretch);
    });
    return returnSelf(L);
}

int insertStretch(WidgetBase *self, lua_State *L)
{
    const int index = static_cast<int>(luaL_checkinteger(L, 2));
    const int stretch = static_cast<int>(luaL_optinteger(L, 3, 0));
    // The position is brought into range inside the closure, where the count is current and
    // reading the layout is allowed.
    post(self, [index, stretch](QBoxLayout *box) {
        if (box)
            box->insertStretch(boxIndex(box, index), stretch);
    });
    return returnSelf(L);
}

int addSpacing(WidgetBase *self, lua_State *L)
{
    const int size = static_cast<int>(luaL_checkinteger(L, 2));
    post(self, [size](QBoxLayout *box) {
        if (box)
            box->addSpacing(size);
    });
    return returnSelf(L);
}

int insertSpacing(WidgetBase *self, lua_State *L)
{
    const int index = static_cast<int>(luaL_checkinteger(L, 2));
    const int size = static_cast<int>(luaL_checkinteger(L, 3));
    post(self, [index, size](QBoxLayout *box) {
        if (box)
            box->insertSpacing(boxIndex(box, index), size);
    });
    return returnSelf(L);
}

} // namespace container

// --- Text members --------------------------------------------------------------

int LineEdit::clear(lua_State *L)
{
    // Empties the edit only; the stored text changes at the next setText or getText.
    waited(L, [](QObject *target) {
        if (auto *edit = qobject_cast<QLineEdit *>(target))
            edit->clear();
    });
    return returnSelf(L);
}

int LineEdit::setText(lua_State *L)
{
    return storeText<QLineEdit>(L, m_text);
}

int LineEdit::getText(lua_State *L)
{
    // Reads the edit itself, so typed input is included and a text set earlier comes back as
    // fitText left it. If the edit is gone, the script gets an empty string and the stored copy is
    // emptied as well.
    auto value = std::make_shared<QString>();
    waited(L, [value](QObject *target) {
        if (auto *edit = qobject_cast<QLineEdit *>(target))
            *value = edit->text();
    });
    m_text = value->toStdString();
    pushText(L, m_text);
    return 1;
}

void LineEdit::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("clear", vnlua::cb::Callback1(this, &LineEdit::clear));
    addMethod("setText", vnlua::cb::Callback1(this, &LineEdit::setText));
    addMethod("getText", vnlua::cb::Callback1(this, &LineEdit::getText));
}

TextEdit::TextEdit(vnlua::State *state, QPlainTextEdit *edit)
    : WidgetBaseTemplate(state, edit)
{
    // A new edit draws; the flag follows the edit whenever work for it runs.
    m_updates = std::make_shared<std::atomic<bool>>(true);
}

// Joins its arguments with tabs into one paragraph: append("a", nil, 3) adds a, nil and 3 with a
// tab between each. Calling it with no argument is an error.
int TextEdit::append(lua_State *L)
{
    const int n = lua_gettop(L);
    if (n < 2)
        return luaL_error(L, "Unknown type found");
    // One text is cut where it lies, never copied whole.
    size_t length = 0;
    // Points into Lua's own string, which stays valid because the value remains on the stack until
    // returnSelf. A lone number does not qualify and goes through the loop, where it is converted.
    const char *only = n == 2 && lua_type(L, 2) == LUA_TSTRING ? lua_tolstring(L, 2, &length) : nullptr;
    std::string line;
    for (int i = 2; !only && i <= n; ++i) {
        if (i > 2)
            line += '\t';
        switch (lua_type(L, i)) {
        case LUA_TNIL:
            line += "nil";
            break;
        case LUA_TBOOLEAN:
            line += lua_toboolean(L, i) ? "true" : "false";
            break;
        case LUA_TLIGHTUSERDATA:
            line += "luserdata";
            break;
        case LUA_TTABLE:
            line += "table";
            break;
        case LUA_TFUNCTION:
            line += "function";
            break;
        case LUA_TTHREAD:
            line += "thread";
            break;
        case LUA_TSTRING:
        case LUA_TNUMBER: {
            size_t length = 0;
            const char *value = lua_tolstring(L, i, &length);
            line.append(value, length);
            break;
        }
        case LUA_TUSERDATA:
            break;
        default:
            return luaL_error(L, "Unknown type found");
        }
    }
    const QString text = fitText(TextRule::Document, only ? std::string_view(only, length) : line);
    auto work = [value = text](QObject *target) {
        if (auto *edit = qobject_cast<QPlainTextEdit *>(target)) {
            const EditorLineGuard lines(edit);
            edit->appendPlainText(value);
        }
    };
    // While the edit draws, the script waits for each append, which keeps it from running ahead of
    // the GUI. With updates off, the lines are queued without a wait, so filling an edit in bulk
    // goes faster. The flag is atomic because the GUI thread writes it while the Lua thread reads
    // it, and the constructor guarantees it is not null.
    if (m_updates->load())
        waited(L, work);
    else
        posted(work);
    return returnSelf(L);
}

int TextEdit::clear(lua_State *L)
{
    waited(L, [](QObject *target) {
        if (auto *edit = qobject_cast<QPlainTextEdit *>(target))
            edit->clear();
    });
    return returnSelf(L);
}

int TextEdit::getText(lua_State *L)
{
    // An edit that no longer exists yields an empty string here, not an error.
    auto value = std::make_shared<QString>();
    waited(L, [value](QObject *target) {
        if (auto *edit = qobject_cast<QPlainTextEdit *>(target)) {
            settleMarkers(edit);
            *value = edit->toPlainText();
        }
    });
    m_text = value->toStdString();
    pushText(L, m_text);
    return 1;
}

void TextEdit::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("append", vnlua::cb::Callback1(this, &TextEdit::append));
    addMethod("clear", vnlua::cb::Callback1(this, &TextEdit::clear));
    addMethod("getText", vnlua::cb::Callback1(this, &TextEdit::getText));
}

// --- Tabs and pages ------------------------------------------------------------

namespace {

// Accepts widgets but not layouts, because tabs and stacks hold pages.
WidgetBase *checkedWidget(lua_State *L, int index)
{
    WidgetBase *element = widgetElement(L, index);
    if (!element)
        luaL_argerror(L, index, "expected widget");
    return element;
}

} // namespace

int TabWidget::add(lua_State *L)
{
    WidgetBase *element = checkedWidget(L, 2);
    const QString title = fitText(TextRule::Display, stdText(L, 3));
    // The page is held by a guarded pointer, as it may be destroyed before the work runs. Adding a
    // page makes it a descendant of the tab widget, so the tab widget itself and its ancestors are
    // refused. A Qt Quick item is no widget and is skipped without an error.
    posted([page = element->target(), title](QObject *target) {
        auto *tabs = qobject_cast<QTabWidget *>(target);
        QWidget *widget = page ? asWidget(page.data()) : nullptr;
        if (tabs && widget && widget != tabs && !widget->isAncestorOf(tabs))
            tabs->addTab(widget, title);
    });
    return returnSelf(L);
}

void TabWidget::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("add", vnlua::cb::Callback1(this, &TabWidget::add));
}

int StackedWidget::add(lua_State *L)
{
    WidgetBase *element = checkedWidget(L, 2);
    // Follows the same page rules as TabWidget::add, but takes no title.
    posted([page = element->target()](QObject *target) {
        auto *stack = qobject_cast<QStackedWidget *>(target);
        QWidget *widget = page ? asWidget(page.data()) : nullptr;
        if (stack && widget && widget != stack && !widget->isAncestorOf(stack))
            stack->addWidget(widget);
    });
    return returnSelf(L);
}

void StackedWidget::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("add", vnlua::cb::Callback1(this, &StackedWidget::add));
}

} // namespace vnluabind::widget

#include "luabind/quick_element.h"

#include "luabind/element_entry.h"
#include "luabind/element_ownership.h"
#include "luabind/lua_object.h"

#include "scripting/lua_state.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>

#include <lua.hpp>

#include <memory>

namespace vnluabind::widget {

namespace {

QUrl urlOf(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return {};
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return QUrl::fromUserInput(QString::fromUtf8(text, static_cast<qsizetype>(length)), QString());
}

// Kept as a child of its view: the component of the QML text the view shows,
// which must live as long as the view uses it, and the errors of the last
// load when it was a text.
class SourceData : public QObject
{
public:
    explicit SourceData(QQuickWidget *view)
        : QObject(view)
    {}

    QPointer<QQmlComponent> component;
    QList<QQmlError> errors;
    bool fromText = false;

    static SourceData *of(QQuickWidget *view)
    {
        for (QObject *child : view->children()) {
            if (auto *data = dynamic_cast<SourceData *>(child))
                return data;
        }
        return new SourceData(view);
    }
};

// Loads the text as the view's content. A failing text, or one whose root is
// no item, leaves the content as it was and reports through the errors.
void loadText(QQuickWidget *view, const QByteArray &text, const QUrl &url)
{
    SourceData *data = SourceData::of(view);
    data->fromText = true;
    auto *component = new QQmlComponent(view->engine(), view);
    component->setData(text, url);
    QObject *made = component->isReady() ? component->create(view->rootContext()) : nullptr;
    if (!made) {
        data->errors = component->errors();
        delete component;
        return;
    }
    auto *item = qobject_cast<QQuickItem *>(made);
    if (!item) {
        delete made;
        QQmlError error;
        error.setUrl(url);
        error.setDescription(QStringLiteral("The root object of the QML text is not an Item"));
        data->errors = {error};
        delete component;
        return;
    }
    QPointer<QObject> previousRoot = view->rootObject();
    view->setContent(url, component, item);
    // The view neither deletes the root it showed nor the component that made
    // it; the component in use stays until the next load.
    delete previousRoot.data();
    for (QObject *child : view->children()) {
        if (auto *old = qobject_cast<QQmlComponent *>(child); old && old != component)
            old->deleteLater();
    }
    data->component = component;
    data->errors.clear();
}

QQuickWidget *asView(QObject *object)
{
    return qobject_cast<QQuickWidget *>(object);
}

} // namespace

// --- QuickWidget ---------------------------------------------------------------

void QuickWidget::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    using vnlua::cb::Callback1;
    addProperty("rootObject", Callback1(this, &QuickWidget::rootObject), Callback1());
    addMethod("setContextProperty", Callback1(this, &QuickWidget::setContextProperty));
    addMethod("setSourceData", Callback1(this, &QuickWidget::setSourceData));
    addMethod("setSource", Callback1(this, &QuickWidget::setSource));
    addProperty("errors", Callback1(this, &QuickWidget::errors), Callback1());
}

int QuickWidget::rootObject(lua_State *L)
{
    return pushFoundItem(L, state(), [view = target()]() -> QQuickItem * {
        QQuickWidget *quick = view ? asView(view.data()) : nullptr;
        return quick ? quick->rootObject() : nullptr;
    });
}

int QuickWidget::setContextProperty(lua_State *L)
{
    size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    auto *element = vnlua::Bind::check<LuaObjectBind>(L, 3);
    waited(L, [name = QString::fromUtf8(name, static_cast<qsizetype>(length)),
               value = QPointer<QObject>(element->object())](QObject *target) {
        QQuickWidget *view = asView(target);
        if (view && view->rootContext())
            view->rootContext()->setContextProperty(name, value.data());
    });
    return returnSelf(L);
}

int QuickWidget::setSourceData(lua_State *L)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, 2, &length);
    const QByteArray bytes(text, static_cast<qsizetype>(length));
    waited(L, [bytes, url = urlOf(L, 3)](QObject *target) {
        if (QQuickWidget *view = asView(target))
            loadText(view, bytes, url);
    });
    return returnSelf(L);
}

int QuickWidget::setSource(lua_State *L)
{
    waited(L, [url = urlOf(L, 2)](QObject *target) {
        QQuickWidget *view = asView(target);
        if (!view)
            return;
        SourceData::of(view)->fromText = false;
        view->setSource(url);
    });
    return returnSelf(L);
}

int QuickWidget::errors(lua_State *L)
{
    auto texts = std::make_shared<QStringList>();
    waited(L, [texts](QObject *target) {
        QQuickWidget *view = asView(target);
        if (!view)
            return;
        const SourceData *data = SourceData::of(view);
        for (const QQmlError &error : data->fromText ? data->errors : view->errors())
            texts->append(error.toString());
    });
    lua_createtable(L, static_cast<int>(texts->size()), 0);
    int key = 0;
    for (const QString &text : *texts) {
        const QByteArray bytes = text.toUtf8();
        lua_pushlstring(L, bytes.constData(), static_cast<size_t>(bytes.size()));
        lua_rawseti(L, -2, ++key);
    }
    return 1;
}

// --- QuickItem -----------------------------------------------------------------

void QuickItem::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("findChild", vnlua::cb::Callback1(this, &QuickItem::findChild));
}

std::function<bool(QObject *)> QuickItem::parentlessDeletionCheck() const
{
    return [](QObject *) { return false; };
}

int QuickItem::findChild(lua_State *L)
{
    QString name;
    if (const int type = lua_type(L, 2); type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        const char *text = lua_tolstring(L, 2, &length);
        name = QString::fromUtf8(text, static_cast<qsizetype>(length));
    }
    return pushFoundItem(L, state(), [item = target(), name]() -> QQuickItem * {
        return item ? item->findChild<QQuickItem *>(name) : nullptr;
    });
}

int pushFoundItem(lua_State *L, vnlua::State *state, std::function<QQuickItem *()> find)
{
    auto found = std::make_shared<QPointer<QQuickItem>>();
    const GuiWait outcome = GuiExecutor::instance().wait(
        [found, find = std::move(find)] {
            *found = find();
            ownership::addWrapper(found->data());
        },
        [found] { ownership::removeWrapper(found->data()); });
    raiseGuiWait(L, outcome);
    if (!*found)
        return 0;
    auto *item = new QuickItem(state, found->data());
    vnlua::Bind::pushNew(L, item);
    if (!item->isBound())
        item->raiseUnbound(L);
    return 1;
}

// --- Color ---------------------------------------------------------------------

Color::Color(vnlua::State *state, const QColor &color)
    : Bind(state)
    , m_color(color)
{}

QColor Color::fromValue(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return {};
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return QColor(QString::fromUtf8(text, static_cast<qsizetype>(length)));
}

void Color::registerMembers()
{
    addMethod("set", vnlua::cb::Callback1(this, &Color::set));
    addMethod("get", vnlua::cb::Callback1(this, &Color::get));
    addMethod("lighter", vnlua::cb::Callback1(this, &Color::lighter));
    addMethod("darker", vnlua::cb::Callback1(this, &Color::darker));
}

int Color::set(lua_State *L)
{
    const int type = lua_type(L, 2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return luaL_argerror(L, 2, "Invalid setting");
    m_color = fromValue(L, 2);
    return returnSelf(L);
}

int Color::get(lua_State *L)
{
    const std::string text = toString();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int Color::lighter(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Color(state(), m_color.lighter(150)));
    return 1;
}

int Color::darker(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Color(state(), m_color.darker(200)));
    return 1;
}

std::string Color::toString()
{
    return m_color.name(QColor::HexRgb).toStdString();
}

} // namespace vnluabind::widget

/*
 * Lets Lua declare properties by name and kind and turns the declarations into live Qt objects.
 * The builder's bind records each declaration through the GUI thread, and its create makes a
 * LuaObject there. That constructor installs a run-time meta-object, whose build step lays out
 * properties, change signals and the object's value lists in one order. Reads and writes of
 * declared properties then arrive at metaCall, which turns Qt's ids into positions in those lists.
 */
#include "luabind/lua_object.h"

#include "luabind/lua_object_p.h"

#include "scripting/lua_state.h"

#include <QtCore/private/qmetaobjectbuilder_p.h>

#include <lua.hpp>

#include <cstdlib>
#include <cstring>

namespace vnluabind::widget {

namespace {

// The type named here fixes what arguments[0] points to in metaCall, so a new kind needs a
// matching case in both the read and the write switch there.
QByteArray kindTypeName(int kind)
{
    switch (kind) {
    case LuaObjectBuilder::VariantKind:
        return "QVariant";
    case LuaObjectBuilder::StringKind:
        return "QString";
    case LuaObjectBuilder::IntegerKind:
        return "int";
    case LuaObjectBuilder::FloatKind:
        return "qreal";
    default:
        return "Unknown";
    }
}

} // namespace

class LuaObjectBuilderPrivate
{
public:
    QMap<QString, int> properties;
    QString className;
};

// The three lists run in parallel: position i in each belongs to the same declared property, at
// property id propertyOffset() + i. Only build appends to them, one entry to each per property.
class LuaObjectPrivate
{
public:
    LuaObjectMetaObject *metaObject = nullptr;
    QList<QVariant> values;
    QList<int> types;
    // Signal indexes relative to the dynamic meta-object, not absolute method ids, as
    // QMetaObject::activate takes them.
    QList<int> notifiers;
    QMap<QString, int> nameToIndex;
};

// --- LuaObjectBuilder --------------------------------------------------------------

LuaObjectBuilder::LuaObjectBuilder(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<LuaObjectBuilderPrivate>())
{}

LuaObjectBuilder::~LuaObjectBuilder() = default;

void LuaObjectBuilder::addProperty(const QString &name, int kind)
{
    d->properties[name] = kind;
}

QMap<QString, int> LuaObjectBuilder::properties() const
{
    return d->properties;
}

QString LuaObjectBuilder::className() const
{
    return d->className;
}

// --- LuaObjectMetaObject -----------------------------------------------------------

LuaObjectMetaObject::LuaObjectMetaObject(LuaObject *object, const LuaObjectBuilder *builder)
    : m_object(object)
    , m_block(build(builder))
{
    // Copies only the pointers to the tables and strings. They stay in m_block, which must
    // therefore live as long as this meta-object.
    QMetaObject::d = m_block->d;
}

// Runs while the QObject base is being destroyed, after LuaObject's own private data is gone, so
// nothing here may reach through m_object.
LuaObjectMetaObject::~LuaObjectMetaObject()
{
    // toMetaObject made one malloc'd block.
    std::free(m_block);
}

QMetaObject *LuaObjectMetaObject::build(const LuaObjectBuilder *builder)
{
    // Called from m_block's initialiser, so m_object must stay declared before m_block, and the
    // LuaObject must already have its private data.
    LuaObjectPrivate &data = *m_object->d;
    QMetaObjectBuilder meta;
    meta.setSuperClass(&QObject::staticMetaObject);
    meta.setClassName(builder ? builder->className().toUtf8() : QByteArray());
    meta.setFlags(DynamicMetaObject);
    const QMap<QString, int> properties = builder ? builder->properties() : QMap<QString, int>();
    int n = 0;
    // QMap iterates in key order, not in order of declaration: adding "b" and then "a" gives "a"
    // index 0 and "b" index 1.
    for (auto it = properties.cbegin(); it != properties.cend(); ++it, ++n) {
        const QByteArray name = it.key().toUtf8();
        const QMetaMethodBuilder signal = meta.addSignal(name + "Changed()");
        // The signal is added first because the property needs its index as notifier; without one,
        // QML bindings would not follow changes.
        QMetaPropertyBuilder property = meta.addProperty(name, kindTypeName(it.value()), signal.index());
        property.setReadable(true);
        property.setWritable(true);
        data.nameToIndex.insert(it.key(), n);
        data.values.append(QVariant());
        data.notifiers.append(signal.index());
        data.types.append(it.value());
    }
    return meta.toMetaObject();
}

// Ids are absolute, counting QObject's own members first. A result of -1 tells Qt that the call
// has been dealt with.
int LuaObjectMetaObject::metaCall(QMetaObject::Call call, int id, void **arguments)
{
    LuaObjectPrivate &data = *m_object->d;
    switch (call) {
    case QMetaObject::ReadProperty:
    case QMetaObject::WriteProperty: {
        // Inherited properties go straight to qt_metacall; QMetaObject::metacall would only lead
        // back here.
        if (id < propertyOffset())
            return m_object->qt_metacall(call, id, arguments);
        // QObject has one property, objectName, so the offset is 1 and id 2 means position 1, the
        // second declared property.
        const auto c = static_cast<qsizetype>(id - propertyOffset());
        if (c >= data.values.size())
            return -1;
        if (call == QMetaObject::ReadProperty) {
            // A property never written still holds an invalid QVariant, which converts to an empty
            // string, 0 or 0.0 for the typed kinds.
            const QVariant &value = data.values.at(c);
            switch (data.types.at(c)) {
            case LuaObjectBuilder::VariantKind:
                *static_cast<QVariant *>(arguments[0]) = value;
                break;
            case LuaObjectBuilder::StringKind:
                *static_cast<QString *>(arguments[0]) = value.toString();
                break;
            case LuaObjectBuilder::IntegerKind:
                *static_cast<int *>(arguments[0]) = value.toInt();
                break;
            case LuaObjectBuilder::FloatKind:
                *static_cast<qreal *>(arguments[0]) = value.toReal();
                break;
            default:
                break;
            }
            return -1;
        }
        // The value is stored before the signal goes out, so a slot that reads the property back
        // gets the new one.
        switch (data.types.at(c)) {
        case LuaObjectBuilder::VariantKind:
            data.values[c] = *static_cast<const QVariant *>(arguments[0]);
            break;
        case LuaObjectBuilder::StringKind:
            data.values[c] = *static_cast<const QString *>(arguments[0]);
            break;
        case LuaObjectBuilder::IntegerKind:
            data.values[c] = *static_cast<const int *>(arguments[0]);
            break;
        case LuaObjectBuilder::FloatKind:
            data.values[c] = static_cast<double>(*static_cast<const qreal *>(arguments[0]));
            break;
        default:
            return -1;
        }
        // Every write signals, also one that changed nothing.
        void *signalArguments[] = {nullptr};
        QMetaObject::activate(m_object, this, data.notifiers.at(c), signalArguments);
        return -1;
    }
    case QMetaObject::InvokeMetaMethod:
        // QObject's own methods (deleteLater) stay callable through the
        // dynamic meta-object; invoking a change signal emits it.
        if (id < methodOffset())
            return m_object->qt_metacall(call, id, arguments);
        // The methods added by build are all signals, so the relative method index is also the
        // signal index activate expects.
        QMetaObject::activate(m_object, this, id - methodOffset(), arguments);
        return -1;
    default:
        if (id < propertyOffset() || id < methodOffset())
            return m_object->qt_metacall(call, id, arguments);
        return -1;
    }
}

// --- LuaObject ---------------------------------------------------------------------

LuaObject::LuaObject(LuaObjectBuilder *builder, QObject *parent)
    : QObject(nullptr)
    , d(std::make_unique<LuaObjectPrivate>())
{
    d->metaObject = new LuaObjectMetaObject(this, builder);
    // From here on metaObject() answers with the dynamic meta-object. The parent is set only
    // afterwards, so a parent told of its new child already sees the declared properties.
    QObjectPrivate::get(this)->metaObject = d->metaObject;
    setParent(parent);
}

LuaObject::~LuaObject() = default;

// --- LuaObjectBuilderBind ----------------------------------------------------------

LuaObjectBuilderBind::LuaObjectBuilderBind(vnlua::State *state, LuaObjectBuilder *builder)
    : ElementBase(state)
{
    if (!builder)
        builder = createInGuiThread<LuaObjectBuilder>([] { return new LuaObjectBuilder; });
    setObject(builder);
}

LuaObjectBuilderBind::~LuaObjectBuilderBind() = default;

int LuaObjectBuilderBind::construct(lua_State *L)
{
    GuiWait outcome = GuiWait::Done;
    LuaObjectBuilder *builder =
        createInGuiThread<LuaObjectBuilder>([] { return new LuaObjectBuilder; }, &outcome);
    raiseGuiWait(L, outcome);
    auto *bind = new LuaObjectBuilderBind(vnlua::State::fromLua(L), builder);
    // Pushed before the check, so that when raiseUnbound leaves this function the bind is already
    // a Lua object.
    vnlua::Bind::pushNew(L, bind);
    if (!bind->isBound())
        bind->raiseUnbound(L);
    return 1;
}

void LuaObjectBuilderBind::registerMembers()
{
    addMethod("addProperty", vnlua::cb::Callback1(this, &LuaObjectBuilderBind::addProperty));
    addMethod("addFunction", vnlua::cb::Callback1(this, &LuaObjectBuilderBind::addFunction));
    addMethod("addSignal", vnlua::cb::Callback1(this, &LuaObjectBuilderBind::addSignal));
    addMethod("create", vnlua::cb::Callback1(this, &LuaObjectBuilderBind::create));
}

// Index 1 is the builder object itself, so the script's arguments start at 2. Both strings and the
// kind are checked before any work goes to the GUI thread.
int LuaObjectBuilderBind::addProperty(lua_State *L)
{
    const char *name = luaL_checkstring(L, 2);
    const char *word = luaL_checkstring(L, 3);
    int kind;
    if (std::strcmp(word, "string") == 0)
        kind = LuaObjectBuilder::StringKind;
    else if (std::strcmp(word, "integer") == 0)
        kind = LuaObjectBuilder::IntegerKind;
    else if (std::strcmp(word, "float") == 0)
        kind = LuaObjectBuilder::FloatKind;
    else
        return luaL_argerror(L, 3, "Invalid Type");
    // Captures a QString copy because the characters belong to Lua, and a QPointer because the
    // builder may be deleted before this runs; the declaration is then dropped.
    guiCall(L, [builder = QPointer<QObject>(object()), name = QString::fromUtf8(name), kind] {
        if (auto *target = qobject_cast<LuaObjectBuilder *>(builder.data()))
            target->addProperty(name, kind);
    });
    // Leaves only the builder on the stack and returns it, so that declarations can be chained.
    lua_settop(L, 1);
    return 1;
}

int LuaObjectBuilderBind::addFunction(lua_State *L)
{
    luaL_checkstring(L, 2);
    return 0;
}

int LuaObjectBuilderBind::addSignal(lua_State *)
{
    return 0;
}

// The builder is only read, so a script can call this repeatedly. A property added between two
// calls appears in the second object but not in the first.
int LuaObjectBuilderBind::create(lua_State *L)
{
    const QPointer<QObject> builder(object());
    if (!builder)
        return luaL_error(L, "No tracked objected");
    GuiWait outcome = GuiWait::Done;
    // Made on the GUI thread: its deferred delete needs an event loop, and
    // QML reads it there.
    LuaObject *made = createInGuiThread<LuaObject>(
        [builder]() -> LuaObject * {
            auto *declarations = qobject_cast<LuaObjectBuilder *>(builder.data());
            return declarations ? new LuaObject(declarations, nullptr) : nullptr;
        },
        &outcome);
    raiseGuiWait(L, outcome);
    // Also covers a builder that was alive at the first check but gone by the time the GUI thread
    // looked.
    if (!made)
        return luaL_error(L, "No tracked objected");
    auto *bind = new LuaObjectBind(state());
    vnlua::Bind::pushNew(L, bind);
    // Attached only once the bind is on the Lua stack, as this step may raise.
    bind->setObjectOrRaise(L, made);
    return 1;
}

} // namespace vnluabind::widget

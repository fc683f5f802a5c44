/*
 * Exposes QObjects to Lua through Qt's meta-object system. Binding an element reads its methods
 * and properties on the GUI thread and attaches a signal mapper; Lua lookups then yield property
 * values, or callable method and property objects that remember their target. Lua values are
 * converted on the calling thread, and the object itself is read, written or called in work handed
 * to the GUI executor. Signals go the other way: the mapper's handler posts them to the owning
 * state, where the Lua callbacks run under its lock. Targets are held by QPointer and tested
 * inside the work, since they may be deleted before it runs.
 */
#include "luabind/element_base.h"

#include "luabind/display_text.h"
#include "luabind/element_signal_mapper.h"

#include "scripting/lua_bind_p.h"
#include "scripting/lua_state.h"
#include "scripting/lua_value_text.h"

#include <QUrl>

#include <lua.hpp>

#include <algorithm>
#include <array>
#include <map>

namespace vnluabind::widget {

namespace {

// The return slot and ten arguments.
constexpr int maxParameters = 10;

QString fromStd(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The value as text, cut by the member's rule on this thread: a long Lua
// string is neither copied nor converted whole.
QString textOf(lua_State *L, int index, TextRule rule)
{
    // Tested by type first, because lua_tolstring would turn a number in the stack slot into a
    // string. The explicit length keeps embedded zero bytes.
    if (lua_type(L, index) == LUA_TSTRING) {
        size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return fitText(rule, std::string_view(text, length));
    }
    return fitText(rule, luaValueToText(L, index));
}

// Method arguments made for one call, destroyed with it also when a Lua
// error unwinds the call.
struct CallArguments
{
    // Slot 0 is for the return value, slot k for argument k, the layout QMetaObject::metacall
    // expects. A slot with a value needs its type set too, as the destructor destroys by it.
    std::array<void *, maxParameters + 1> values{};
    std::array<int, maxParameters + 1> types{};

    ~CallArguments()
    {
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i])
                QMetaType(types[i]).destroy(values[i]);
        }
    }
};

} // namespace

// --- Converters ----------------------------------------------------------------

void *MetaObjectBase::fromNumber(double)
{
    // Null means that this Lua type cannot be converted. A converter overrides only the functions
    // for the types it accepts, and QtMethod::meta_call turns the null into a Lua error.
    return nullptr;
}

void *MetaObjectBase::fromBoolean(bool)
{
    return nullptr;
}

void *MetaObjectBase::fromString(const char *)
{
    return nullptr;
}

void *MetaObjectBase::fromTable(lua_State *, int)
{
    return nullptr;
}

void *MetaObjectBase::fromUserdata(lua_State *, int)
{
    return nullptr;
}

void *UrlMetaObject::fromString(const char *text)
{
    // fromUserInput also takes text without a scheme, such as a bare host name, and assumes one.
    return make(QUrl::fromUserInput(QString::fromUtf8(text), QString()));
}

const QMap<int, MetaObjectBase *> &metaTypeConverters()
{
    // Function-local: a file-scope initialiser in a static library that
    // nothing references would be dropped by the linker.
    static UrlMetaObject url;
    // Keyed by meta type id. An entry here serves method arguments through luaToMetaType;
    // toVariant, used for property values, does not look here.
    static const QMap<int, MetaObjectBase *> converters{{UrlMetaObject::metaTypeId, &url}};
    return converters;
}

// Converts a value for a property. A Lua value of the wrong type raises a Lua error, while a meta
// type without a case gives an invalid QVariant, which the callers take as nothing to write.
QVariant toVariant(lua_State *L, int index, int metaType, TextRule rule)
{
    switch (metaType) {
    case QMetaType::Bool:
        luaL_checktype(L, index, LUA_TBOOLEAN);
        return QVariant(lua_toboolean(L, index) != 0);
    case QMetaType::Int:
        return QVariant(static_cast<int>(luaL_checkinteger(L, index)));
    case QMetaType::UInt:
        return QVariant(static_cast<unsigned int>(luaL_checkinteger(L, index)));
    case QMetaType::Double:
        return QVariant(static_cast<double>(luaL_checknumber(L, index)));
    case QMetaType::QString:
        return QVariant(textOf(L, index, rule));
    default:
        return {};
    }
}

// Pushes exactly one value whatever the type, so callers can return its result directly as their
// count of Lua results.
int pushVariant(lua_State *L, const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        lua_pushnil(L);
        break;
    case QMetaType::Bool:
        lua_pushboolean(L, value.toBool());
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Double:
        lua_pushnumber(L, value.toDouble());
        break;
    case QMetaType::QString: {
        const QByteArray text = value.toString().toUtf8();
        lua_pushlstring(L, text.constData(), static_cast<size_t>(text.size()));
        break;
    }
    default:
        // Types without a Lua counterpart travel as a QtVariant object that keeps the value and
        // shows it as text through variantToText.
        vnlua::Bind::pushNew(L, new QtVariant(vnlua::State::fromLua(L), value));
        break;
    }
    return 1;
}

// Makes an argument for a method call. The result is a new instance that the caller owns and must
// destroy with the same meta type, as CallArguments does; null means it cannot be converted.
void *luaToMetaType(lua_State *L, int index, int metaType, TextRule rule)
{
    switch (metaType) {
    case QMetaType::Bool: {
        luaL_checktype(L, index, LUA_TBOOLEAN);
        const bool value = lua_toboolean(L, index) != 0;
        return QMetaType(metaType).create(&value);
    }
    case QMetaType::Int: {
        const int value = static_cast<int>(luaL_checkinteger(L, index));
        return QMetaType(metaType).create(&value);
    }
    case QMetaType::UInt: {
        const auto value = static_cast<unsigned int>(luaL_checkinteger(L, index));
        return QMetaType(metaType).create(&value);
    }
    case QMetaType::QString: {
        const QString value = textOf(L, index, rule);
        return QMetaType(metaType).create(&value);
    }
    // Refused before the converters are asked, so a method with such a parameter ends in the
    // "Cannot convert argument" error.
    case QMetaType::Double:
    case QMetaType::QChar:
    case QMetaType::Void:
        return nullptr;
    default:
        return luaToMetaTypeByConverter(L, index, metaType);
    }
}

void *luaToMetaTypeByConverter(lua_State *L, int index, int metaType)
{
    MetaObjectBase *converter = metaTypeConverters().value(metaType, nullptr);
    if (!converter)
        return nullptr;
    // Goes by the actual type of the value: Lua's own conversions would let a number pass as a
    // string, but here it reaches fromNumber.
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        return converter->fromNumber(lua_tonumber(L, index));
    case LUA_TBOOLEAN:
        return converter->fromBoolean(lua_toboolean(L, index) != 0);
    case LUA_TSTRING:
        return converter->fromString(lua_tostring(L, index));
    case LUA_TTABLE:
        return converter->fromTable(L, index);
    case LUA_TUSERDATA:
        return converter->fromUserdata(L, index);
    default:
        return nullptr;
    }
}

std::string variantToText(const QVariant &value)
{
    switch (value.metaType().id()) {
    case QMetaType::UnknownType:
        return {};
    case QMetaType::Bool:
        return value.toBool() ? "true" : "false";
    case QMetaType::Int:
    case QMetaType::UInt:
        return value.toString().toStdString();
    case QMetaType::Double:
        // Six significant digits: 0.1 + 0.2 shows as 0.3, and 1234567 as 1.23457e+06.
        return QString::number(value.toDouble(), 'g', 6).toStdString();
    case QMetaType::QString:
        return value.toString().toStdString();
    default: {
        // Other types show only their type name, a URL for example as "QUrl", without the value.
        const char *name = value.typeName();
        return name ? name : "";
    }
    }
}

// Returns for Done only: luaL_error does not come back, so code after a call to this may rely on
// the work having run.
void raiseGuiWait(lua_State *L, GuiWait outcome)
{
    switch (outcome) {
    case GuiWait::Done:
        return;
    case GuiWait::TimedOut:
        luaL_error(L, "timed out waiting for the GUI thread");
        return;
    case GuiWait::Interrupted:
        luaL_error(L, "interrupted");
        return;
    }
}

// Work passed here must not refer to the caller's locals, since a failed wait leaves the caller by
// a Lua error. The callers below capture by value or shared pointer for that reason.
void guiCall(lua_State *L, std::function<void()> work)
{
    raiseGuiWait(L, GuiExecutor::instance().wait(std::move(work)));
}

// --- QtVariant -----------------------------------------------------------------

QtVariant::QtVariant(vnlua::State *state, QVariant value)
    : Bind(state)
    , m_value(std::move(value))
{}

bool QtVariant::equals(lua_State *)
{
    return false;
}

std::string QtVariant::toString()
{
    return variantToText(m_value);
}

// --- ElementBase ---------------------------------------------------------------

class ElementBasePrivate
{
public:
    QPointer<QObject> object;
    // Set only once binding has succeeded, so null also means unbound. The destructor hands it to
    // deleteLater().
    ElementSignalMapper *mapper = nullptr;
    // By name: of several methods with one name, the one declared last.
    QMap<QString, MethodInfo> methods;
    // In byte order of the names, as help lists them.
    std::map<std::string, PropertyInfo, std::less<>> properties;
    // Asked on the GUI thread before a parentless object is deleted; false keeps the object, and
    // an empty function lets the deletion go ahead.
    std::function<bool(QObject *)> deletionCheck;

    const PropertyInfo *property(std::string_view name) const
    {
        // The map's std::less<> allows the lookup by string_view without building a std::string.
        auto it = properties.find(name);
        return it == properties.end() ? nullptr : &it->second;
    }
};

namespace {

// What binding an object reads of it on the GUI thread, handed back to the
// element.
struct Binding
{
    // A QPointer, so that a mapper already deleted reads as null and not as a dangling address.
    QPointer<ElementSignalMapper> mapper;
    QMap<QString, MethodInfo> methods;
    std::map<std::string, PropertyInfo, std::less<>> properties;
};

void readBinding(QObject *object, Binding &binding)
{
    const QMetaObject *meta = object->metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        // Signals are left out here, as they reach Lua through the mapper. What remains is public
        // slots and invokable methods, inherited ones included.
        if (method.access() != QMetaMethod::Public ||
            (method.methodType() != QMetaMethod::Slot && method.methodType() != QMetaMethod::Method))
            continue;
        MethodInfo info;
        info.index = i;
        info.returnType = method.returnMetaType().id();
        for (int k = 0; k < method.parameterCount(); ++k)
            info.parameterTypes.push_back(method.parameterMetaType(k).id());
        info.textRule = textRule(object, method.name());
        // Of the plain text methods only this one continues the line at the cursor, so only its
        // calls go through EditorLineGuard::fitAtCursor.
        info.atCursor = info.textRule == TextRule::Document && method.name() == "insertPlainText";
        binding.methods.insert(QString::fromLatin1(method.name()), std::move(info));
    }
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        PropertyInfo info;
        info.index = i;
        info.metaType = property.metaType().id();
        info.readable = property.isReadable();
        info.writable = property.isWritable();
        info.textRule = textRule(object, property.name());
        // emplace keeps the first entry of a name, where insert above keeps the last. Indexes
        // start at the base class, so a redeclared property is found under the base class's index.
        binding.properties.emplace(property.name(), info);
    }
}

QVariant readProperty(QObject *object, int index)
{
    // Marker counts may still be held back by a timer; without this the text read would carry an
    // old count.
    settleMarkers(object);
    return object->metaObject()->property(index).read(object);
}

// A text value comes cut by the property's rule.
bool writeProperty(QObject *object, int index, const QVariant &value)
{
    // Has to outlive the write: its destructor cuts the lines that the write touched.
    const EditorLineGuard lines(object);
    return object->metaObject()->property(index).write(object, value);
}

} // namespace

ElementBase::ElementBase(vnlua::State *state)
    : Bind(state)
    , ed(std::make_unique<ElementBasePrivate>())
{}

ElementBase::~ElementBase()
{
    if (ed->mapper) {
        // Signals arriving before the GUI thread deletes the mapper find no
        // handler.
        ed->mapper->clearHandler();
        ed->mapper->deleteLater();
    }
    if (!ed->object.isNull()) {
        // Captures copies and never this, because the element may be gone by the time the work
        // runs.
        executeInGuiThread([target = ed->object, check = std::move(ed->deletionCheck)] {
            // A parent owns its children, so only a parentless object is deleted. The parent is
            // looked up here and not earlier, since the object may have been given one in the
            // meantime.
            if (target && !target->parent() && (!check || check(target.data())))
                target->deleteLater();
        });
    }
}

// Returns false only when the wait for the GUI thread fails. A null object counts as success but
// leaves the element unbound, as does an object deleted before the work ran.
bool ElementBase::setObject(QObject *object)
{
    ed->object = object;
    if (!object)
        return true;
    // Shared with the work, which fills it on the GUI thread. The element takes the contents over
    // only after Done, so it never reads a half-filled binding.
    auto binding = std::make_shared<Binding>();
    const QPointer<QObject> target(object);
    // The first function makes the mapper and fills the binding, the second disposes of that
    // mapper. Deleting through the QPointer does nothing when no mapper was made.
    const GuiWait outcome = GuiExecutor::instance().wait(
        [binding, target] {
            if (!target)
                return;
            ElementSignalMapper *mapper = ElementSignalMapper::create();
            binding->mapper = mapper;
            readBinding(target.data(), *binding);
            mapper->registerObject(target.data());
        },
        [binding] { delete binding->mapper.data(); });
    // A failed binding keeps the object: the deletion rule still applies.
    if (outcome != GuiWait::Done)
        return false;
    ed->mapper = binding->mapper.data();
    ed->methods = std::move(binding->methods);
    ed->properties = std::move(binding->properties);
    if (ed->mapper) {
        // Weak, so that the handler stored in the mapper does not keep the element's record alive.
        std::weak_ptr<Bind::Private> record = self;
        ed->mapper->setHandler([record](QObject *, QString name, QList<QVariant> arguments) {
            // Looked up at each signal: an object of an engine that was
            // closed or given up has no State any more.
            const std::shared_ptr<Bind::Private> alive = record.lock();
            vnlua::State *owning = alive ? alive->state() : nullptr;
            if (!owning)
                return;
            // Holds the owner record only: the element may be gone when the
            // Lua thread gets to it. A signal emitted faster than its Lua
            // functions run loses its oldest waiting calls.
            alive->deliveries.post(
                owning, [record, name = std::move(name), arguments = std::move(arguments)] {
                    // Locked anew, since the record or its state may have gone between posting and
                    // running.
                    const std::shared_ptr<Bind::Private> target = record.lock();
                    vnlua::State *state = target ? target->state() : nullptr;
                    if (!state)
                        return;
                    std::lock_guard guard(*state);
                    lua_State *L = state->luaState();
                    // Checked again now that the lock is held: the state may have been closed or
                    // the element collected while this thread waited for it.
                    if (target->state() != state || !target->owner || !L)
                        return;
                    // Restored at the end, so that whatever the callbacks leave does not pile up
                    // on the stack from signal to signal.
                    const int top = lua_gettop(L);
                    luaL_checkstack(L, static_cast<int>(arguments.size()) + 1, "too many signal arguments");
                    for (const QVariant &argument : arguments)
                        pushVariant(L, argument);
                    target->owner->callCallbacks(L, name.toStdString(), static_cast<int>(arguments.size()));
                    lua_settop(L, top);
                });
        });
    }
    return true;
}

void ElementBase::setObjectOrRaise(lua_State *L, QObject *object)
{
    if (!setObject(object))
        raiseUnbound(L);
}

bool ElementBase::isBound() const
{
    // False before setObject(), after one that failed, and for a null object.
    return ed->mapper != nullptr;
}

void ElementBase::raiseUnbound(lua_State *L)
{
    // setObject() reports only that it failed, so the reason is worked out here: a requested stop
    // is an interruption, anything else counts as a timeout.
    vnlua::State *owning = state();
    raiseGuiWait(L, owning && owning->stopRequested() ? GuiWait::Interrupted : GuiWait::TimedOut);
}

QObject *ElementBase::object() const
{
    return ed->object.data();
}

void ElementBase::executeInGuiThread(std::function<void()> work)
{
    GuiExecutor::instance().execute(std::move(work));
}

bool ElementBase::waitExecuteFromGuiThread(std::function<void()> work)
{
    // Reports failure by its result instead of a Lua error, for callers such as
    // QtProperty::toString() that have no lua_State.
    return GuiExecutor::instance().wait(std::move(work)) == GuiWait::Done;
}

void ElementBase::onPush(lua_State *L)
{
    enableCallbacks(L);
}

void ElementBase::registerMembers()
{
    addMethod("register", vnlua::cb::Callback1(this, &ElementBase::registerSignal));
}

void ElementBase::onCollect(lua_State *)
{
    // Fetched while the element is still whole: by the time ~ElementBase runs, the parts of
    // derived classes are already destroyed.
    ed->deletionCheck = parentlessDeletionCheck();
}

std::function<bool(QObject *)> ElementBase::parentlessDeletionCheck() const
{
    return {};
}

// Looks a name up as a property, then as a method, then as "set" plus a property name. A property
// therefore hides a method of the same name: "text" on a label gives the text itself. Returning 0
// means nothing was found.
int ElementBase::meta_index(lua_State *L, const std::string &name)
{
    if (ed->object.isNull())
        return 0;
    const QPointer<QObject> target = ed->object;
    if (const PropertyInfo *property = ed->property(name)) {
        auto value = std::make_shared<QVariant>();
        // Tells a deleted object from a property whose value is invalid: the first returns no
        // result, the second pushes nil.
        auto alive = std::make_shared<bool>(false);
        guiCall(L, [target, index = property->index, value, alive] {
            if (!target)
                return;
            *alive = true;
            *value = readProperty(target.data(), index);
        });
        if (!*alive)
            return 0;
        return pushVariant(L, *value);
    }
    const QString qname = fromStd(name);
    if (auto method = ed->methods.find(qname); method != ed->methods.end()) {
        Bind::pushNew(L, new QtMethod(state(), method.value(), target));
        // The element is stored in the new object's "obj" field. meta_call returns it from there,
        // so calls can be chained, and the reference keeps the element from being collected while
        // the method is held.
        lua_pushvalue(L, 1);
        setObjectField(L, -2, "obj");
        return 1;
    }
    // Reached when no method has the full name: "setToolTip" becomes "ToolTip", then "toolTip".
    // The length test makes sure that a first letter is left to lower.
    if (qname.size() > 3 && qname.startsWith(QLatin1String("set"))) {
        QString propertyName = qname.mid(3);
        propertyName[0] = propertyName[0].toLower();
        if (const PropertyInfo *property = ed->property(propertyName.toStdString())) {
            Bind::pushNew(L, new QtProperty(state(), *property, target));
            lua_pushvalue(L, 1);
            setObjectField(L, -2, "obj");
            return 1;
        }
    }
    return 0;
}

int ElementBase::meta_newindex(lua_State *L, const std::string &name)
{
    if (ed->object.isNull())
        return 0;
    const PropertyInfo *property = ed->property(name);
    if (!property)
        return 0;
    // Converted on this thread before the GUI thread is involved, so a type error is raised at
    // once and long text is cut before it is handed over.
    const QVariant value = toVariant(L, 2, property->metaType, property->textRule);
    // A property of a type toVariant does not handle is left as it is, without an error.
    if (!value.isValid())
        return 0;
    guiCall(L, [target = ed->object, index = property->index, value] {
        if (target)
            writeProperty(target.data(), index, value);
    });
    return 0;
}

int ElementBase::help(lua_State *L)
{
    Bind::help(L);
    // Goes on only if Bind::help left a function on top of the stack. Nothing is pushed after it,
    // so it is still there when writeLines runs.
    if (!lua_isfunction(L, -1))
        return 0;
    std::vector<std::string> lines{"  Qt Methods:"};
    for (auto it = ed->methods.cbegin(); it != ed->methods.cend(); ++it)
        lines.push_back("    " + it.key().toStdString());
    if (!ed->object.isNull()) {
        if (!ed->properties.empty()) {
            lines.emplace_back("  Qt Properties:");
            // A property that can be read and set is listed with "RW", a read-only one with "R".
            for (const auto &[name, property] : ed->properties)
                lines.push_back("    " + name + " : " + (property.readable ? "R" : "") +
                                (property.writable ? "W" : ""));
        }
        const QStringList signalNames = ed->mapper ? ed->mapper->signalNames() : QStringList();
        if (!signalNames.isEmpty()) {
            std::vector<std::string> names;
            for (const QString &signal : signalNames)
                names.push_back(signal.toStdString());
            // Sorted here because methods and properties already come in key order from their
            // maps.
            std::sort(names.begin(), names.end());
            lines.emplace_back("  Qt Signals:");
            for (const std::string &signal : names)
                lines.push_back("    " + signal);
        }
    }
    vnlua::writeLines(L, lines);
    return 0;
}

// Connects a signal in one of two ways. A QtMethod as third value gives a plain Qt connection
// between the two objects, with no Lua run when the signal fires; anything else goes to
// registerCallback once the mapper knows the signal name.
int ElementBase::registerSignal(lua_State *L)
{
    const QString signal = fromStd(luaValueToText(L, 2));
    if (ed->object.isNull() || !ed->mapper)
        return luaL_error(L, "No tracked objected");
    if (auto *method = dynamic_cast<QtMethod *>(Bind::test(L, 3))) {
        const int signalIndex = ed->mapper->signalIndex(signal);
        if (signalIndex < 0)
            return luaL_error(L, "Invalid signal name");
        guiCall(L, [source = ed->object, receiver = QPointer<QObject>(method->target()), signalIndex,
                    methodIndex = method->method().index] {
            if (source && receiver)
                QObject::connect(source.data(), source->metaObject()->method(signalIndex), receiver.data(),
                                 receiver->metaObject()->method(methodIndex));
        });
        // Leaves only the element on the stack, as the result of the call.
        lua_settop(L, 1);
        return 1;
    }
    if (!ed->mapper->markRegistered(signal))
        return luaL_error(L, "Invalid signal name");
    return registerCallback(L);
}

// --- QtMethod ------------------------------------------------------------------

QtMethod::QtMethod(vnlua::State *state, MethodInfo method, QPointer<QObject> target)
    : ElementBase(state)
    , m_method(std::move(method))
    , m_target(std::move(target))
{}

// The stack holds the method object at index 1 and argument k at index k + 1. All arguments are
// converted before the GUI thread is asked for anything, so a bad one changes nothing in the
// target.
int QtMethod::meta_call(lua_State *L)
{
    const int found = lua_gettop(L) - 1;
    const int needed = static_cast<int>(m_method.parameterTypes.size());
    if (found != needed)
        return luaL_error(L, "Invalid number of arguments (Found %d, Needed %d)", found, needed);
    // CallArguments has fixed arrays; one more parameter would run past their end.
    if (needed > maxParameters)
        return luaL_error(L, "Too many parameters");
    // Shared with the work, so the arguments live until the last of the two lets go of them, also
    // when the wait fails.
    auto arguments = std::make_shared<CallArguments>();
    arguments->types[0] = m_method.returnType;
    // A default value for the method to assign its result to. For a void or unknown return type
    // the slot stays null, and nothing is stored.
    if (m_method.returnType != QMetaType::Void && m_method.returnType != QMetaType::UnknownType)
        arguments->values[0] = QMetaType(m_method.returnType).create();
    for (int k = 1; k <= needed; ++k) {
        const int type = m_method.parameterTypes[static_cast<size_t>(k - 1)];
        arguments->types[static_cast<size_t>(k)] = type;
        void *value = luaToMetaType(L, k + 1, type, m_method.textRule);
        if (!value) {
            // A parameter type that is not registered has no name, hence the fallback.
            const char *typeName = QMetaType(type).name();
            return luaL_error(L, "Cannot convert argument %d to %s", k, typeName ? typeName : "unknown");
        }
        arguments->values[static_cast<size_t>(k)] = value;
    }
    guiCall(L, [target = m_target, index = m_method.index, atCursor = m_method.atCursor, arguments, needed] {
        if (!target)
            return;
        // Made before the call and destroyed at the end of this work, after it, so that it sees
        // every change the call makes to the document.
        EditorLineGuard lines(target.data(), atCursor);
        // Texts come cut by the method's rule; one inserted into the line at
        // the cursor is cut to the room left there. Nothing is left to
        // insert where the line's marker counted it all.
        bool left = !atCursor;
        for (int k = 1; atCursor && k <= needed; ++k) {
            if (arguments->types[static_cast<size_t>(k)] == QMetaType::QString) {
                // The cast holds because luaToMetaType created the value with the type recorded in
                // the same slot. Changing it in place changes what the method receives.
                auto *text = static_cast<QString *>(arguments->values[static_cast<size_t>(k)]);
                *text = lines.fitAtCursor(*text);
                left = left || !text->isEmpty();
            } else {
                left = true;
            }
        }
        if (!left)
            return;
        // metacall checks no types: each slot must hold exactly the type the method declares,
        // which the conversion by parameterTypes provides.
        QMetaObject::metacall(target.data(), QMetaObject::InvokeMetaMethod, index, arguments->values.data());
    });
    // The result is the element and not the method's return value, which is destroyed with the
    // arguments.
    getObjectField(L, 1, "obj");
    return 1;
}

// --- QtProperty ----------------------------------------------------------------

QtProperty::QtProperty(vnlua::State *state, PropertyInfo property, QPointer<QObject> target)
    : ElementBase(state)
    , m_property(property)
    , m_target(std::move(target))
{}

// Each lookup makes a new QtProperty, so two are compared by property index and target. Once the
// target is deleted they are no longer equal.
bool QtProperty::equals(lua_State *L)
{
    auto *first = dynamic_cast<QtProperty *>(Bind::test(L, 1));
    auto *second = dynamic_cast<QtProperty *>(Bind::test(L, 2));
    if (!first || !second)
        return false;
    return first->m_property.index == second->m_property.index && first->m_target &&
           first->m_target == second->m_target;
}

int QtProperty::meta_call(lua_State *L)
{
    // The new value is at index 2. If its type is not supported nothing is written, but the
    // element is still returned for chaining.
    const QVariant value = toVariant(L, 2, m_property.metaType, m_property.textRule);
    if (value.isValid()) {
        guiCall(L, [target = m_target, index = m_property.index, value] {
            if (target)
                writeProperty(target.data(), index, value);
        });
    }
    getObjectField(L, 1, "obj");
    return 1;
}

// Shows the property's current value, read anew each time. The text is empty when the wait fails
// or the target is gone, and it is shared so that the work can still write to it after a failed
// wait.
std::string QtProperty::toString()
{
    auto text = std::make_shared<std::string>();
    const bool done = waitExecuteFromGuiThread([target = m_target, index = m_property.index, text] {
        if (target)
            *text = variantToText(readProperty(target.data(), index));
    });
    return done ? *text : std::string();
}

} // namespace vnluabind::widget

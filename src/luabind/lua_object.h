#pragma once

#include "luabind/element_base.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

namespace vnluabind::widget {

class LuaObjectBuilderPrivate;
class LuaObjectPrivate;
class LuaObjectMetaObject;

// The property declarations of Lua-defined Qt objects: a name and a value
// kind each. Lives on the GUI thread.
class LuaObjectBuilder : public QObject
{
    Q_OBJECT

public:
    // Value kinds of the declared properties.
    enum Kind { VariantKind = 0, StringKind = 1, IntegerKind = 2, FloatKind = 3 };

    explicit LuaObjectBuilder(QObject *parent = nullptr);
    ~LuaObjectBuilder() override;

    // A repeated name takes the new kind.
    void addProperty(const QString &name, int kind);
    QMap<QString, int> properties() const;
    QString className() const;

private:
    std::unique_ptr<LuaObjectBuilderPrivate> d;
};

// A Qt object whose meta-object is built at run time from a builder's
// declarations: one writable property and one change signal (name +
// "Changed") per declared property, in name order, after QObject's own.
class LuaObject : public QObject
{
    Q_OBJECT

public:
    // Copies the builder's declarations as they are now.
    explicit LuaObject(LuaObjectBuilder *builder, QObject *parent = nullptr);
    ~LuaObject() override;

private:
    friend class LuaObjectMetaObject;
    std::unique_ptr<LuaObjectPrivate> d;
};

// The Lua object over a builder: "addProperty", "addFunction", "addSignal"
// and "create".
class LuaObjectBuilderBind : public ElementBase
{
public:
    // Without a builder, makes one on the GUI thread.
    explicit LuaObjectBuilderBind(vnlua::State *state, LuaObjectBuilder *builder = nullptr);
    ~LuaObjectBuilderBind() override;

    // Lua constructor for libraries: pushes a new builder object.
    static int construct(lua_State *L);

    int addProperty(lua_State *L);
    int addFunction(lua_State *L);
    int addSignal(lua_State *L);
    int create(lua_State *L);

protected:
    void registerMembers() override;
};

// The Lua object over a LuaObject; a class of its own so that callers can
// tell Lua-defined objects from other elements.
class LuaObjectBind : public ElementBase
{
public:
    using ElementBase::ElementBase;
};

} // namespace vnluabind::widget

#pragma once

#include "luabind/lua_object.h"

#include <QtCore/private/qobject_p.h>

namespace vnluabind::widget {

// The per-object meta-object of a LuaObject: it owns the block that
// QMetaObjectBuilder made, and Qt deletes it with its object.
class LuaObjectMetaObject : public QAbstractDynamicMetaObject
{
public:
    LuaObjectMetaObject(LuaObject *object, const LuaObjectBuilder *builder);
    ~LuaObjectMetaObject() override;

    int metaCall(QMetaObject::Call call, int id, void **arguments) override;

private:
    // Fills the object's value lists on the way.
    QMetaObject *build(const LuaObjectBuilder *builder);

    LuaObject *m_object;
    QMetaObject *m_block;
};

} // namespace vnluabind::widget

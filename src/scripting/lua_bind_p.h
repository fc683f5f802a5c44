#pragma once

#include "scripting/lua_bind.h"

namespace vnlua {

class Bind::Private
{
public:
    State *state = nullptr;
    // Set on the first push; the State owns the tables.
    Members *members = nullptr;
    // Cleared by the object's destructor under the State lock: queued work
    // holding this part goes on only while it is set.
    Bind *owner = nullptr;
};

int callCallbackList(lua_State *L, State *state, int listIndex, int firstArgument, int n);

} // namespace vnlua

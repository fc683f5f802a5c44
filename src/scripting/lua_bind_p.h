#pragma once

#include "scripting/delivery_queue.h"
#include "scripting/lua_bind.h"
#include "scripting/lua_state.h"

#include <string>
#include <vector>

namespace vnlua {

class Bind::Private
{
public:
    // The State of the engine the object lives in, null once that engine is
    // closed or given up: nothing reaches a State through an object of an
    // engine it has left.
    State *state() const { return engine ? engine->load() : nullptr; }

    std::shared_ptr<const State::EngineLink> engine;
    // Set on the first push; the State owns the tables.
    Members *members = nullptr;
    // Cleared by the object's destructor under the State lock: queued work
    // holding this part goes on only while it is set.
    Bind *owner = nullptr;
    // The object's deliveries from program threads (its callbacks run
    // asynchronously, Qt signals).
    DeliveryQueue deliveries;
};

// Shared by objects and libraries.

// The userdata the host made itself, in a weak set under the registry key:
// only these hold what the metamethods read, whatever metatable a script
// gives another userdata (debug.setmetatable).
// Adds the value on the stack top to the set; the stack is left as it was.
void markHostValue(lua_State *L, const char *setKey);
// True when the value at the index is in the set.
bool isHostValue(lua_State *L, const char *setKey, int index);

// With a metatable on the stack top: scripts' getmetatable sees false in
// its place, so they cannot take the finalizer or the other metamethods.
void hideMetatable(lua_State *L);

// The output function of a help call: the function at the index, else the
// global print. True when the stack top is then a function.
bool pushHelpOutput(lua_State *L, int index);
// Calls the function on the stack top once per line, unprotected.
void writeLines(lua_State *L, const std::vector<std::string> &lines);

// With a callback table on the stack top: appends the function at the
// (absolute) index to the name's list, made when missing. Returns the new
// length; the stack is left as it was.
int appendCallback(lua_State *L, const char *name, int functionIndex);
// With a callback table, or anything else, on the stack top: calls the
// name's list with the n values from firstArgument (callCallbackList).
int callNamedList(lua_State *L, State *state, const char *name, int firstArgument, int n);
int callCallbackList(lua_State *L, State *state, int listIndex, int firstArgument, int n);

} // namespace vnlua

#pragma once

#include <string>

struct lua_State;

// Text of one Lua value: "nil", "true"/"false", the engine's number text (the
// number on the stack becomes that string), a string's bytes, "table",
// "function", "thread", "luserdata", and an empty text for a full userdata. A
// position beyond the stack top raises the Lua error "Unknown type found".
std::string luaValueToText(lua_State *L, int index);

// Texts of the stack positions first to last joined by the separator. A table
// after the first position adds its entries 1, 2, ... while they are strings
// or numbers; a table at the first position is just "table".
std::string luaArgsToText(lua_State *L, int first, int last, const std::string &separator);

#pragma once

#include <cstdint>

struct lua_State;

// Integer arguments of library functions. Lua numbers are doubles: NaN and
// the infinities are refused before any conversion (converting them, or a
// number past the target type, is undefined in C++). Where a value is a
// field of a fixed width its low bits are kept; elsewhere a number the type
// cannot hold raises "value out of range".
namespace vnluabind::args {

// The finite number at the position, else the argument error.
double checkFinite(lua_State *L, int position);
// A finite number truncated towards zero, then its low bits.
uint32_t lowBits(double value, int bits);
// The argument as an int: truncated towards zero, raising when out of range.
int checkInt(lua_State *L, int position);
// checkInt, with the fallback when the argument is none or nil.
int optInt(lua_State *L, int position, int fallback);

} // namespace vnluabind::args

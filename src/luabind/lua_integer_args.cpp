/*
 * Guards and narrows Lua numbers for library functions: checkInt and optInt go through
 * checkFinite, while lowBits takes a number its caller has already checked.
 */
#include "luabind/lua_integer_args.h"

#include <lua.hpp>

#include <climits>
#include <cmath>

namespace vnluabind::args {

double checkFinite(lua_State *L, int position)
{
    const double value = luaL_checknumber(L, position);
    if (!std::isfinite(value))
        luaL_argerror(L, position, "finite number expected");
    return value;
}

uint32_t lowBits(double value, int bits)
{
    // Needs bits of at most 32 so that the result fits: with 8 bits, -1.5 truncates to -1 and
    // wraps to 255.
    const double modulus = std::ldexp(1.0, bits);
    double rest = std::fmod(std::trunc(value), modulus);
    if (rest < 0)
        rest += modulus;
    return static_cast<uint32_t>(rest);
}

int checkInt(lua_State *L, int position)
{
    // Truncating before the range test lets 2147483647.9 pass as INT_MAX.
    const double value = std::trunc(checkFinite(L, position));
    if (value < static_cast<double>(INT_MIN) || value > static_cast<double>(INT_MAX))
        luaL_argerror(L, position, "value out of range");
    return static_cast<int>(value);
}

int optInt(lua_State *L, int position, int fallback)
{
    return lua_isnoneornil(L, position) ? fallback : checkInt(L, position);
}

} // namespace vnluabind::args

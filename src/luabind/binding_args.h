#pragma once

#include <lua.hpp>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace vnluabind {

// Integer arguments of the script libraries. Lua numbers are doubles: NaN and
// the infinities are refused before any conversion (converting them is
// undefined), and so is a value no 64-bit integer holds. Fractions are cut
// toward zero, as Lua's own integer check does.
inline int64_t checkWholeNumber(lua_State *L, int index)
{
    const lua_Number value = luaL_checknumber(L, index);
    if (!std::isfinite(value))
        luaL_argerror(L, index, "number is not finite");
    // 2^63 is exactly representable; everything below it converts.
    constexpr double limit = 9223372036854775808.0;
    if (value >= limit || value < -limit)
        luaL_argerror(L, index, "value out of range");
    return static_cast<int64_t>(value);
}

// A whole number that must fit T; "value out of range" otherwise.
template <class T> T checkIntegerOf(lua_State *L, int index)
{
    const int64_t value = checkWholeNumber(L, index);
    if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (value > 0 && static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        luaL_argerror(L, index, "value out of range");
    return static_cast<T>(value);
}

// The same, with the default when the argument is absent or nil.
template <class T> T optIntegerOf(lua_State *L, int index, T fallback)
{
    return lua_isnoneornil(L, index) ? fallback : checkIntegerOf<T>(L, index);
}

// Pushes the text with its length (it may hold NUL bytes); returns 1, the
// number of results.
inline int pushText(lua_State *L, const std::string &text)
{
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

// A path scripts give: text without NUL bytes (which would cut it short on its
// way to the file system) that holds the marker and names something that
// exists (a file, a folder or a link).
inline bool scriptPathExists(std::string_view path, std::string_view marker)
{
    if (path.empty() || path.find('\0') != std::string_view::npos ||
        path.find(marker) == std::string_view::npos)
        return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(path), error);
}

} // namespace vnluabind

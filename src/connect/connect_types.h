#pragma once

#include <cstdint>
#include <string>
#include <variant>

// Type names of the connection's request signals. Qt knows them by these
// names (the connection registers them), so receivers may connect by name.
using UINT8 = std::uint8_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;

namespace vndsp::connect {

// One device configuration value or one command argument: alternative 0 an
// int, 1 a 64-bit int, 2 a UTF-8 text.
using ConfigValue = std::variant<int, std::int64_t, std::string>;

} // namespace vndsp::connect

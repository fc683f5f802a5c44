#pragma once

namespace vnlua::cb {

// The run-time error a script gets when it invokes a bound callback that is empty.
inline constexpr const char NullCallbackMessage[] = "Attempting to invoke null callback.";

} // namespace vnlua::cb

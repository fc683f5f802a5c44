#pragma once

// The debugger output of the desktop platform: diagnostic lines go to standard
// error, one write per line, unless a sink has been installed (tests capture
// lines this way).

#include <functional>
#include <string_view>

namespace vn::platform {

using DebugOutputSink = std::function<void(std::string_view)>;

// Writes one piece of text exactly as given (callers end it with a line feed).
void debugOutput(std::string_view text);

// Replaces the sink; an empty function restores standard error. Returns the
// previous sink so a test can put it back.
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

} // namespace vn::platform

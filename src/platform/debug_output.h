#pragma once

// The debugger output of the desktop platform. Like a debugger output that
// nobody watches, it shows nothing unless asked: diagnostic lines go to
// standard error only while writing is on (the environment variable
// TONVALE_DEBUG_OUTPUT=1 at start, or the program's debug option), one write
// per line, with every byte that is not printable text written as \xHH. An
// installed sink (tests capture lines this way) receives every line as given.

#include <functional>
#include <string>
#include <string_view>

namespace vn::platform {

using DebugOutputSink = std::function<void(std::string_view)>;

// The variable that turns the output on at start ("1"); any other value, or
// none, leaves it off.
inline constexpr const char *debugOutputVariable = "TONVALE_DEBUG_OUTPUT";

// Writes one piece of text exactly as given (callers end it with a line feed).
void debugOutput(std::string_view text);

// Whether lines reach standard error; the first call reads the variable.
bool debugOutputEnabled();
// Whether a line written now goes anywhere (a sink, or standard error):
// a writer of many lines need not build those that would go nowhere.
bool debugOutputTaken();
void setDebugOutputEnabled(bool enabled);

// The text as standard error receives it: printable ASCII, tabs and line
// feeds as they are, every other byte as \xHH.
std::string printableDebugText(std::string_view text);

// Replaces the sink; an empty function restores standard error. Returns the
// previous sink so a test can put it back.
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

} // namespace vn::platform

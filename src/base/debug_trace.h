#pragma once

#include <chrono>
#include <string>

// Writes one diagnostic line to the debugger output:
//   "[HH:MM:SS.mmm] " + body + ("[0x<16 upper-case hex digits>] " when an
//   object is given)
//   + ("[" + tag + "]" when the tag is not empty) + line feed.
// Callers usually pass their message as the tag with an empty body, which
// reads "[12:00:00.000] [No speaker to copy from]". Callable from any thread.
void debugTrace(const void *object, std::string tag, std::string body = {});

// The line debugTrace writes, for a given wall-clock time (tests pin it).
std::string debugTraceLine(std::chrono::system_clock::time_point when, const void *object,
                           const std::string &tag, const std::string &body);

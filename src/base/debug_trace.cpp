#include "base/debug_trace.h"

#include "platform/debug_output.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>

std::string debugTraceLine(std::chrono::system_clock::time_point when, const void *object,
                           const std::string &tag, const std::string &body)
{
    using namespace std::chrono;
    const auto sinceEpoch = when.time_since_epoch();
    const auto secs = duration_cast<seconds>(sinceEpoch);
    const long long millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    localtime_r(&t, &local);

    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03lld] ", local.tm_hour, local.tm_min, local.tm_sec,
                  millis);

    std::ostringstream line;
    line << stamp << body;
    if (object) {
        // All 16 digits of the address, upper case, so that the addresses of
        // a log line up and compare as text.
        char address[24];
        std::snprintf(address, sizeof address, "[0x%016llX] ",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(object)));
        line << address;
    }
    if (!tag.empty())
        line << '[' << tag << ']';
    line << '\n';
    return line.str();
}

void debugTrace(const void *object, std::string tag, std::string body)
{
    // A reader may trace a line for each of a million bad values; the time
    // of day and the line cost more than the reading when nobody takes them.
    if (!vn::platform::debugOutputTaken())
        return;
    vn::platform::debugOutput(debugTraceLine(std::chrono::system_clock::now(), object, tag, body));
}

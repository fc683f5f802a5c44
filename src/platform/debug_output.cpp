/*
 * Sends each text to the installed sink or, without one and while output is enabled, to standard
 * error in escaped form. The sink is guarded by a mutex and the enabled flag is atomic, so threads
 * may write while another changes either. Both are created on first use.
 */
#include "platform/debug_output.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace vn::platform {

namespace {

std::mutex &sinkMutex()
{
    static std::mutex m;
    return m;
}

DebugOutputSink &currentSink()
{
    static DebugOutputSink sink;
    return sink;
}

std::atomic<bool> &enabledFlag()
{
    // The environment is read once, at the flag's first use; later changes to the variable have no
    // effect.
    static std::atomic<bool> enabled = [] {
        const char *value = std::getenv(debugOutputVariable);
        return value && std::strcmp(value, "1") == 0;
    }();
    return enabled;
}

void writeToStderr(std::string_view text)
{
    // One write call per line keeps lines of different threads apart.
    const std::string shown = printableDebugText(text);
    const char *p = shown.data();
    size_t left = shown.size();
    // A partial write resumes where it stopped; an error drops the rest.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

std::string printableDebugText(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so the shift gives an index from 0 to 15: 0xE9 yields digits 14 and 9, shown
        // as \xE9.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte < 0x7F) || c == '\n' || c == '\t') {
            shown += c;
        } else {
            shown += "\\x";
            shown += digits[byte >> 4];
            shown += digits[byte & 0xF];
        }
    }
    return shown;
}

bool debugOutputEnabled()
{
    return enabledFlag().load();
}

bool debugOutputTaken()
{
    if (debugOutputEnabled())
        return true;
    std::lock_guard lock(sinkMutex());
    return static_cast<bool>(currentSink());
}

void setDebugOutputEnabled(bool enabled)
{
    enabledFlag().store(enabled);
}

void debugOutput(std::string_view text)
{
    // Calling a copy after unlocking lets the sink itself call debugOutput or replace the sink
    // without deadlock; a replaced sink may still be running.
    DebugOutputSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink)
        sink(text);
    else if (debugOutputEnabled())
        writeToStderr(text);
}

DebugOutputSink setDebugOutputSink(DebugOutputSink sink)
{
    std::lock_guard lock(sinkMutex());
    DebugOutputSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace vn::platform

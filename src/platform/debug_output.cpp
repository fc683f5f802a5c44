#include "platform/debug_output.h"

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

void writeToStderr(std::string_view text)
{
    // One write call per line keeps lines of different threads apart.
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

void debugOutput(std::string_view text)
{
    DebugOutputSink sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    if (sink)
        sink(text);
    else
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

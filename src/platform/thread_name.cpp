/*
 * Sets and reads thread names through the pthread calls; one length limit governs both the cut
 * before setting and the buffer for reading.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace vn::platform {

namespace {
constexpr size_t maxThreadNameBytes = 15;
}

bool setThreadName(std::thread::native_handle_type thread, std::string_view name)
{
    if (name.empty())
        return true;
    // The copy also supplies the terminating NUL, which a string_view need not have.
    const std::string cut(name.substr(0, maxThreadNameBytes));
    return pthread_setname_np(thread, cut.c_str()) == 0;
}

std::string currentThreadName()
{
    char buf[maxThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0)
        return {};
    return buf;
}

} // namespace vn::platform

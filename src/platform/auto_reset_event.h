#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vn::platform {

// An event that releases one waiter and then resets itself. The byte device's
// I/O thread waits on it for "data arrived" with a short time-out, so a driver
// that never signals it still gets polled.
class AutoResetEvent
{
public:
    void set();
    // Returns true when the event was set (and consumes it), false on time-out.
    bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
};

} // namespace vn::platform

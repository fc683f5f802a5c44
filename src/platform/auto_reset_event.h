#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace vn::platform {

// An event that releases one waiter and then resets itself. The byte device's
// I/O thread waits on it for "data arrived", for a write or a change of rate;
// without a limit where the driver signals arrivals, with a short time-out
// where it does not.
class AutoResetEvent
{
public:
    void set();
    // Returns true when the event was set (and consumes it); false on
    // time-out or when a stop was requested first.
    bool wait(std::chrono::milliseconds timeout, std::stop_token stop = {});
    // The same without a time-out.
    bool wait(std::stop_token stop);

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cond;
    bool m_signalled = false;
};

} // namespace vn::platform

#pragma once

// Drives a link engine over a byte device the way the protocol client does,
// for tests that run the engine on a real thread: one worker thread alone
// runs the engine, ticks it with 100 every 100 ms, hands it every byte the
// device delivers and starts the jobs handed over, one after the other. The
// engine's callbacks write to the device and set its rate; what the engine
// reports (notifications, log lines) is collected for any thread to inspect.
//
// Engine fields without a lock (mode, baud, machine states) may be read only
// on the worker: through call(). The device-information getters (vnp_product_id
// and so on) hold the engine's own lock and may be used on engine() anywhere.

#include "protocol/io_device.h"
#include "protocol/vnp_engine.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vn::test {

class EnginePump
{
public:
    // One notification as the engine posted it, with the link mode and baud
    // rate at that moment (a mode notification tells either change).
    struct Notification
    {
        int32_t kind = 0;
        uint32_t sequence = 0;
        int32_t subtype = 0;
        int32_t mode = 0;
        uint32_t baud = 0;
    };

    // The device must outlive the pump; the pump receives its data events
    // from now on and starts the worker thread. The engine starts as the
    // client's does: in mode 0 with automatic connection off.
    explicit EnginePump(IODevice &device);
    // Stops receiving the device's events, stops the worker and frees the
    // engine. Jobs not yet finished leave their futures broken.
    ~EnginePump();

    EnginePump(const EnginePump &) = delete;
    EnginePump &operator=(const EnginePump &) = delete;

    // The client's connect: automatic connection on, then job 1. The future
    // holds the job's result.
    std::future<int> connect();
    // Hands a job over; its first request byte is given. The future holds
    // the job's result.
    std::future<int> runJob(int32_t type, uint8_t firstByte = 0);
    // Hands over a filled job record; the pump sets its engine.
    std::future<int> runJob(const VnpJobStruct &request);
    // Runs the function on the worker, between two engine calls.
    template <typename Fn> auto call(Fn fn) -> std::future<decltype(fn(std::declval<VnpEngine *>()))>
    {
        using Result = decltype(fn(std::declval<VnpEngine *>()));
        auto task = std::make_shared<std::packaged_task<Result(VnpEngine *)>>(std::move(fn));
        std::future<Result> result = task->get_future();
        post([task](VnpEngine *engine) { (*task)(engine); });
        return result;
    }

    // For the device-information getters only (see above).
    const VnpEngine *engine() const;

    std::vector<Notification> notifications() const;
    // A copy of the running job at each of its progress reports (state 4).
    std::vector<VnpJobStruct> progressReports() const;
    // "TAG: text", in the engine's order.
    std::vector<std::string> logLines() const;
    // Waits until the condition holds, checking it again whenever the engine
    // reports something (a notification, a log line, a finished job); false
    // when it did not within the time-out. The condition runs on the calling
    // thread without the pump's lock, so it may call the pump.
    bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) const;

private:
    void post(std::function<void(VnpEngine *)> function);
    std::future<int> queueJob(const VnpJobStruct &job);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace vn::test

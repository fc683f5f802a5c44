#pragma once

// The protocol client's private part: the "VNP" thread with its queues, the
// engine and its callbacks. Shared by the client's sources only.

#include "protocol/event_queue.h"
#include "protocol/thread_wrapper.h"
#include "protocol/vnp_client.h"
#include "protocol/vnp_job_callback.h"
#include "protocol/work_queue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace vn {

class VnpPrivate : public threadwrapper::ThreadWrapper
{
public:
    VnpPrivate();
    ~VnpPrivate() override;

    // A value-initialised job of the given type with the next transaction id;
    // the caller fills the type's member and hands it to submit.
    VnpJobStruct makeJob(int32_t type);
    // Gives the job a completion wrapper, queues it and returns the future.
    template <typename T>
    std::future<T> submit(VnpJobStruct &job, typename JobCallbackWrapper<T>::Completion completion)
    {
        auto *wrapper = new JobCallbackWrapper<T>(completion);
        std::future<T> future = wrapper->future();
        job.completion = wrapper;
        enqueue(job);
        return future;
    }
    // Queues a job whose outcome nobody waits for.
    void submitDetached(VnpJobStruct &job);
    // Queues the debug-enable job: the device sends its debug text from then
    // on, and the engine keeps the switch for its later entry sequences.
    void requestDebugOutput();

    std::shared_ptr<IODevice> device() const;
    // Counts the bytes the device accepted from the engine.
    void countWritten(uint32_t bytes) { m_written += bytes; }
    Vnp::LineState lineState() const;
    // Returns the device it replaced.
    std::shared_ptr<IODevice> exchangeDevice(std::shared_ptr<IODevice> device);

    VnpEngine *engine = nullptr;
    vnp::NotifyDispatch dispatch;
    vnp::HandlerSlot<void(std::string &)> logHandler;
    std::string logLine; // reused for every log line ("VNP" thread)
    // Called on the "VNP" thread after each tick the engine took; lets
    // diagnostics and tests see where the thread's time stands.
    vnp::HandlerSlot<void()> tickObserver;
    // Called on the "VNP" thread once a job's future holds its result.
    vnp::HandlerSlot<void()> jobEndedHandler;
    void addJobBell(std::shared_ptr<vn::EventCount> bell);
    void addJobEndedHandler(std::function<void()> handler);
    // The job-ended handlers added, then the bells.
    void tellJobEnded();
    void ringJobBells();

    // The handler connect installs on the device: it runs on the device's own
    // thread and only posts. It holds the queues, not the client, so it may
    // outlive the client.
    IODevice::EventHandler deviceEventHandler() const;

protected:
    void threadBody() override;
    const char *threadName() const override;

private:
    // Pushes the job; without an engine no thread runs it, so its completion
    // is released at once (broken promise).
    void enqueue(VnpJobStruct &job);
    // Tells the engine the time passed since it was last told; returns now.
    std::chrono::steady_clock::time_point tellTime();
    void readDevice();
    // A device whose link failed (not merely overran its receive ring) is
    // gone, whatever traffic still flows: the running job fails and the
    // engine goes back to link probing, as when the device stops answering.
    void checkDeviceErrors();
    // True when it released any.
    bool releaseUnfinishedJobs();

    // The attached device. The engine's callbacks take a reference under the
    // lock, so a device exchanged meanwhile lives until they are done with it.
    std::mutex m_jobBellsMutex;
    std::vector<std::shared_ptr<vn::EventCount>> m_jobBells;
    std::vector<std::function<void()>> m_jobEndedHandlers;

    mutable std::mutex m_deviceMutex;
    std::shared_ptr<IODevice> m_device;
    // Shared with the device's event handler, which may still post while the
    // client goes away. Jobs and device data each also post to the one
    // wake-up the thread waits on.
    std::shared_ptr<threadwrapper::EventQueue> m_deviceData = std::make_shared<threadwrapper::EventQueue>();
    // The device reported an error; the thread reads which from its flags.
    std::shared_ptr<threadwrapper::EventQueue> m_deviceErrors = std::make_shared<threadwrapper::EventQueue>();
    std::shared_ptr<threadwrapper::WakeUp> m_wakeUp = std::make_shared<threadwrapper::WakeUp>();
    uint8_t m_readBuffer[4096];
    std::atomic<uint64_t> m_written{0};
    // The most the line was seen to have taken: a device gone reports
    // nothing, and what it held then never left.
    mutable std::atomic<uint64_t> m_taken{0};
    threadwrapper::WorkQueue<VnpJobStruct> m_jobs;
    std::mutex m_requestMutex; // guards the engine's transaction counter
    VnpJobStruct m_currentJob{};
    // The time told to the engine so far ("VNP" thread).
    std::chrono::steady_clock::time_point m_counted;
};

} // namespace vn

#pragma once

// What the bus endpoints need of the protocol engine: its bus jobs and its
// bus notification handlers. The endpoints reach the engine only through
// this interface, so a test can stand in for the device and answer, break or
// hold each job itself.

#include "base/event_count.h"
#include "protocol/vnp_bus_records.h"
#include "protocol/vnp_notify_dispatch.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <tuple>
#include <vector>

namespace vn {
class Vnp;
}

namespace vndsp::connect {

// A future that already holds value. Never std::async: callers drop futures,
// and an async future blocks when dropped.
template <typename T> std::future<T> readyFuture(T value)
{
    std::promise<T> promise;
    promise.set_value(std::move(value));
    return promise.get_future();
}

// What every bus request answers without an engine: makeReadyFuture(-1).
std::future<int> makeReadyFuture(int value);

// Whether a job has ended (a future without a job counts as ended): a look
// that never waits.
template <typename Future> bool jobEnded(const Future &job)
{
    return !job.valid() || job.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Sleeps on bell, which the job's engine rings when a job ends, until the
// job has ended (true), the deadline passes or stop is requested.
template <typename Future>
bool awaitJob(vn::EventCount &bell, const Future &job,
              vn::EventCount::Clock::time_point deadline = vn::EventCount::Clock::time_point::max(),
              std::stop_token stop = {})
{
    return bell.waitUntil([&] { return jobEnded(job); }, deadline, std::move(stop));
}

// The value of a job that has ended; a broken promise (the engine went away
// with the job) reads as -1.
int jobResult(std::future<int> &job);
// The same, waiting on bell at most bound; a job that has not ended by then
// reads as -1 and is left to finish on its own.
int jobResult(std::future<int> &job, vn::EventCount &bell, std::chrono::milliseconds bound);

class BusEngine
{
public:
    using A2bStatus = std::tuple<int, bool, uint8_t, uint16_t>;
    using A2bI2cResult = std::tuple<int, std::vector<uint8_t>>;
    using MostHandler = vn::vnp::NotifyDispatch::MostHandler;
    using A2bHandler = vn::vnp::NotifyDispatch::A2bHandler;
    using UdsHandler = vn::vnp::NotifyDispatch::UdsHandler;
    using CanHandler = vn::vnp::NotifyDispatch::CanHandler;
    using BusAnswerHandler = vn::vnp::NotifyDispatch::BusAnswerHandler;

    virtual ~BusEngine() = default;

    // The engine rings bell too whenever one of its jobs ends (its future
    // holds the result, or breaks because the engine went), from then on
    // until the engine goes; it keeps a share of it. An engine whose futures
    // are ready when returned needs to ring nothing.
    virtual void addJobBell(std::shared_ptr<vn::EventCount> bell) = 0;

    // Each starts one device job and returns at once; the future holds the
    // job's result (1 done, negative failure codes).
    virtual std::future<int> mostOpen() = 0;
    virtual std::future<int> mostClose() = 0;
    virtual std::future<int> mostMsgSend(const MostMsgStruct &message) = 0;
    virtual std::future<int> a2bOpen() = 0;
    virtual std::future<int> a2bClose() = 0;
    virtual std::future<int> a2bMsgSend(const A2bMsgStruct &message) = 0;
    virtual std::future<A2bStatus> getA2bStatus(A2bEventType kind) = 0;
    virtual std::future<int> a2bDescriptorAddress() = 0;
    virtual std::future<A2bI2cResult> a2bI2c(uint16_t address, uint8_t value,
                                             const std::vector<uint8_t> &data, int readLength) = 0;
    // The device takes one byte for each value.
    virtual std::future<int> a2bSetParam(int parameter, int value) = 0;
    virtual std::future<int> udsMsgSend(const UdsMsgStruct &message) = 0;
    virtual std::future<int> canOpen(int bitRate) = 0;
    virtual std::future<int> canClose() = 0;
    virtual std::future<int> canFrameSend(const CanFrameStruct &frame) = 0;
    virtual std::future<int> canSetParam(int parameter, int value) = 0;

    // Installing replaces the previous handler. Handlers run on the engine's
    // notification thread.
    virtual void setMostHandler(MostHandler handler) = 0;
    virtual void setA2bHandler(A2bHandler handler) = 0;
    virtual void setUdsHandler(UdsHandler handler) = 0;
    virtual void setCanHandler(CanHandler handler) = 0;
    // How each wait for the answer to a UDS or A2B send ends (bus: a
    // VnpBusAnswerKind), and how long a send awaits it. An engine that
    // reports none leaves the sender to its own time-out.
    virtual void setBusAnswerHandler(int, BusAnswerHandler) {}
    // Also called, on the engine's thread, whenever one of its jobs has
    // ended (after its future holds the result); kept until the engine goes.
    // An engine that calls none leaves its jobs' ends to be looked for.
    virtual void addJobEndedHandler(std::function<void()>) {}
    virtual void setBusAnswerTime(int, std::chrono::milliseconds) {}

    // Where the link's sending stands: bytes written, how many of them the
    // line took, and its pace (0: unknown, nothing is paced).
    struct Line
    {
        uint64_t written = 0;
        uint64_t taken = 0;
        uint32_t bytesPerSecond = 0;
    };
    // An engine that reports none takes what it is given at once.
    virtual Line line() { return {}; }
};

// The protocol client of the open device as a bus engine.
class VnpBusEngine final : public BusEngine
{
public:
    explicit VnpBusEngine(vn::Vnp &vnp);

    void addJobBell(std::shared_ptr<vn::EventCount> bell) override;
    std::future<int> mostOpen() override;
    std::future<int> mostClose() override;
    std::future<int> mostMsgSend(const MostMsgStruct &message) override;
    std::future<int> a2bOpen() override;
    std::future<int> a2bClose() override;
    std::future<int> a2bMsgSend(const A2bMsgStruct &message) override;
    std::future<A2bStatus> getA2bStatus(A2bEventType kind) override;
    std::future<int> a2bDescriptorAddress() override;
    std::future<A2bI2cResult> a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data,
                                     int readLength) override;
    std::future<int> a2bSetParam(int parameter, int value) override;
    std::future<int> udsMsgSend(const UdsMsgStruct &message) override;
    std::future<int> canOpen(int bitRate) override;
    std::future<int> canClose() override;
    std::future<int> canFrameSend(const CanFrameStruct &frame) override;
    std::future<int> canSetParam(int parameter, int value) override;
    void setMostHandler(MostHandler handler) override;
    void setA2bHandler(A2bHandler handler) override;
    void setUdsHandler(UdsHandler handler) override;
    void setCanHandler(CanHandler handler) override;
    void setBusAnswerHandler(int bus, BusAnswerHandler handler) override;
    void setBusAnswerTime(int bus, std::chrono::milliseconds time) override;
    void addJobEndedHandler(std::function<void()> handler) override;
    Line line() override;

private:
    vn::Vnp &m_vnp;
};

// The engine an endpoint uses, swapped by the connection's worker while
// other threads make requests. A user counts itself in only while it starts
// a job (no device wait); detaching first hides the engine from new users,
// then waits for those still inside it, so once attach returns nobody uses
// the previous engine and its owner may free it.
class BusEngineSlot
{
public:
    BusEngineSlot() = default;
    BusEngineSlot(const BusEngineSlot &) = delete;
    BusEngineSlot &operator=(const BusEngineSlot &) = delete;

    // Attaches engine (null detaches). install runs first, with the engine
    // not yet visible to users. owned, if given, is kept until the next
    // attach.
    void attach(BusEngine *engine, std::unique_ptr<BusEngine> owned,
                const std::function<void(BusEngine &)> &install);
    bool attached() const;
    // Rung whenever a job of an engine attached here ends, also after that
    // engine was detached: a wait for a job this slot started sleeps on it.
    // Shared, so a waiter may keep it past the slot.
    const std::shared_ptr<vn::EventCount> &jobsEnded() const { return m_jobsEnded; }

    // Calls use with the engine and returns true; false without calling it
    // when none is attached.
    template <typename Use> bool with(Use &&use)
    {
        BusEngine *engine = enter();
        if (!engine)
            return false;
        struct Leave
        {
            BusEngineSlot &slot;
            ~Leave() { slot.leave(); }
        } leave{*this};
        use(*engine);
        return true;
    }

    // A request: start's future, or failure at once without an engine.
    template <typename R, typename Start> std::future<R> request(Start &&start, R failure)
    {
        std::future<R> result;
        if (!with([&](BusEngine &engine) { result = start(engine); }))
            return readyFuture(std::move(failure));
        return result;
    }

private:
    BusEngine *enter();
    void leave();

    mutable std::mutex m_mutex;
    // Rung when the last user leaves.
    vn::EventCount m_left;
    BusEngine *m_engine = nullptr;
    int m_users = 0;
    std::unique_ptr<BusEngine> m_owned;
    const std::shared_ptr<vn::EventCount> m_jobsEnded = std::make_shared<vn::EventCount>();
};

} // namespace vndsp::connect

#pragma once

#include "connect/bus_engine.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// A bus engine that stands in for a device in bus tests: attach it to an
// endpoint with setEngine. It records every call with its arguments, and each
// job's future stays pending until the test answers it, breaks it (as an
// engine destroyed with the job does) or lets it hang; with an automatic
// answer set, jobs are answered as they come. The handlers the endpoint
// installs are called by the test, from any thread it likes.
class FakeBusEngine : public vndsp::connect::BusEngine
{
public:
    using Record = std::variant<std::monostate, MostMsgStruct, A2bMsgStruct, UdsMsgStruct, CanFrameStruct>;

    // One call: the operation's name ("canOpen", "mostMsgSend", ...), its
    // number arguments in order, and the record it was given.
    struct Call
    {
        std::string name;
        std::vector<int> args;
        Record record;
        std::vector<uint8_t> bytes; // a2bI2c's bytes to write
    };

    FakeBusEngine();
    ~FakeBusEngine() override;

    // Every job from now on is answered at once with value (status and I2C
    // jobs with value and nothing else); nullopt holds them again.
    void setAutoAnswer(std::optional<int> value);

    std::vector<Call> calls() const;
    // The calls named name, in order.
    std::vector<Call> calls(const std::string &name) const;
    // Waits until at least count calls were made; false after bound.
    bool waitForCalls(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

    // Ends the job of call index (counted over all calls) with value.
    void answer(size_t index, int value);
    void answerStatus(size_t index, A2bStatus status);
    void answerI2c(size_t index, A2bI2cResult result);
    // Breaks the job's promise: its future throws std::future_error.
    void breakJob(size_t index);

    // After retire, every call counts as late (the engine should no longer be
    // reachable).
    void retire();
    int lateCalls() const;

    // The handlers the endpoints installed; empty until then.
    MostHandler mostHandler() const;
    A2bHandler a2bHandler() const;
    UdsHandler udsHandler() const;
    CanHandler canHandler() const;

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
    void addJobBell(std::shared_ptr<vn::EventCount> bell) override;

private:
    struct Job
    {
        Call call;
        std::optional<std::promise<int>> result;
        std::optional<std::promise<A2bStatus>> status;
        std::optional<std::promise<A2bI2cResult>> i2c;
    };
    template <typename T> void settle(std::optional<std::promise<T>> Job::*promise, size_t index, T value);
    std::future<int> intJob(Call call);
    size_t record(Job job);
    // Rings the bells added: a job ended or broke.
    void ringJobBells();

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_called;
    std::vector<Job> m_jobs;
    std::optional<int> m_autoAnswer;
    bool m_retired = false;
    int m_lateCalls = 0;
    MostHandler m_most;
    A2bHandler m_a2b;
    UdsHandler m_uds;
    CanHandler m_can;
    std::vector<std::shared_ptr<vn::EventCount>> m_jobBells;
};

/*
 * Each operation is turned into a Job holding its arguments and a promise, and record appends it
 * to m_jobs. Operations with an int result share intJob; getA2bStatus and a2bI2c build their own
 * Job because their futures carry other types. A job's position in m_jobs is the index that
 * answer, answerStatus, answerI2c and breakJob take, so ended jobs stay in the list. m_mutex
 * guards all the state and is not recursive: record relies on its caller holding it, and
 * ringJobBells on its caller not holding it.
 */
#include "fake_bus_engine.h"

#include <algorithm>

FakeBusEngine::FakeBusEngine() = default;

// Jobs still held are broken with the engine, as the protocol client does,
// and their waiters woken.
FakeBusEngine::~FakeBusEngine()
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.clear();
    }
    // Rung after the block above has released m_mutex, because ringJobBells locks it again.
    ringJobBells();
}

void FakeBusEngine::addJobBell(std::shared_ptr<vn::EventCount> bell)
{
    std::lock_guard lock(m_mutex);
    // Bells are compared by pointer, so one added twice is kept once and rings once per ended job.
    if (std::find(m_jobBells.begin(), m_jobBells.end(), bell) == m_jobBells.end())
        m_jobBells.push_back(std::move(bell));
}

void FakeBusEngine::ringJobBells()
{
    // The copy shares ownership of the bells and lets them ring with m_mutex free, so a woken
    // thread can call the engine without waiting for this loop.
    std::vector<std::shared_ptr<vn::EventCount>> bells;
    {
        std::lock_guard lock(m_mutex);
        bells = m_jobBells;
    }
    for (const auto &bell : bells)
        bell->ring();
}

void FakeBusEngine::setAutoAnswer(std::optional<int> value)
{
    std::lock_guard lock(m_mutex);
    // Jobs already pending are not touched; they still need an answer or a break.
    m_autoAnswer = value;
}

std::vector<FakeBusEngine::Call> FakeBusEngine::calls() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Call> result;
    result.reserve(m_jobs.size());
    for (const Job &job : m_jobs)
        result.push_back(job.call);
    return result;
}

std::vector<FakeBusEngine::Call> FakeBusEngine::calls(const std::string &name) const
{
    std::vector<Call> all = calls();
    std::erase_if(all, [&](const Call &call) { return call.name != name; });
    return all;
}

bool FakeBusEngine::waitForCalls(size_t count, std::chrono::milliseconds bound) const
{
    std::unique_lock lock(m_mutex);
    // The count covers all calls since construction, and it is checked before sleeping: after
    // three calls, waiting for 3 returns at once and waiting for 4 needs one more.
    return m_called.wait_for(lock, bound, [&] { return m_jobs.size() >= count; });
}

// The member pointer picks which of the Job's three promises to fulfil. If that promise is empty,
// because the job has ended or is of another kind, no value is set but the bells still ring. An
// index past the last call throws std::out_of_range.
template <typename T>
void FakeBusEngine::settle(std::optional<std::promise<T>> Job::*promise, size_t index, T value)
{
    {
        std::lock_guard lock(m_mutex);
        auto &pending = m_jobs.at(index).*promise;
        if (pending)
            pending->set_value(std::move(value));
        // Emptying the optional marks the job as ended, so a second answer is ignored instead of
        // throwing from set_value. The future keeps its value, which lives in the shared state.
        pending.reset();
    }
    ringJobBells();
}

void FakeBusEngine::answer(size_t index, int value)
{
    settle(&Job::result, index, value);
}

void FakeBusEngine::answerStatus(size_t index, A2bStatus status)
{
    settle(&Job::status, index, std::move(status));
}

void FakeBusEngine::answerI2c(size_t index, A2bI2cResult result)
{
    settle(&Job::i2c, index, std::move(result));
}

void FakeBusEngine::breakJob(size_t index)
{
    {
        std::lock_guard lock(m_mutex);
        Job &job = m_jobs.at(index);
        // A job has at most one of these promises, so resetting all three works for each kind. A
        // job already answered has none left and keeps its value.
        job.result.reset();
        job.status.reset();
        job.i2c.reset();
    }
    ringJobBells();
}

void FakeBusEngine::retire()
{
    std::lock_guard lock(m_mutex);
    m_retired = true;
}

int FakeBusEngine::lateCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_lateCalls;
}

// Returns a copy, so the test runs the handler with m_mutex free and the handler can call back
// into the engine.
FakeBusEngine::MostHandler FakeBusEngine::mostHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_most;
}

FakeBusEngine::A2bHandler FakeBusEngine::a2bHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_a2b;
}

FakeBusEngine::UdsHandler FakeBusEngine::udsHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_uds;
}

FakeBusEngine::CanHandler FakeBusEngine::canHandler() const
{
    std::lock_guard lock(m_mutex);
    return m_can;
}

// Records the job under the lock and wakes waiters; the caller has set the
// job's promise, answered or not.
size_t FakeBusEngine::record(Job job)
{
    // Late calls are still recorded below and take an index like the others.
    if (m_retired)
        ++m_lateCalls;
    m_jobs.push_back(std::move(job));
    m_called.notify_all();
    return m_jobs.size() - 1;
}

std::future<int> FakeBusEngine::intJob(Call call)
{
    std::lock_guard lock(m_mutex);
    Job job{std::move(call), std::promise<int>(), std::nullopt, std::nullopt};
    // The future has to be taken before the promise is dropped or moved away below.
    std::future<int> future = job.result->get_future();
    if (m_autoAnswer) {
        job.result->set_value(*m_autoAnswer);
        job.result.reset();
    }
    record(std::move(job));
    return future;
}

std::future<int> FakeBusEngine::mostOpen()
{
    return intJob({"mostOpen", {}, {}, {}});
}

std::future<int> FakeBusEngine::mostClose()
{
    return intJob({"mostClose", {}, {}, {}});
}

std::future<int> FakeBusEngine::mostMsgSend(const MostMsgStruct &message)
{
    return intJob({"mostMsgSend", {}, message, {}});
}

std::future<int> FakeBusEngine::a2bOpen()
{
    return intJob({"a2bOpen", {}, {}, {}});
}

std::future<int> FakeBusEngine::a2bClose()
{
    return intJob({"a2bClose", {}, {}, {}});
}

std::future<int> FakeBusEngine::a2bMsgSend(const A2bMsgStruct &message)
{
    return intJob({"a2bMsgSend", {}, message, {}});
}

std::future<FakeBusEngine::A2bStatus> FakeBusEngine::getA2bStatus(A2bEventType kind)
{
    std::lock_guard lock(m_mutex);
    // The kind is recorded as the only number argument, and only the status promise is filled.
    Job job{{"getA2bStatus", {int(kind)}, {}, {}}, std::nullopt, std::promise<A2bStatus>(), std::nullopt};
    std::future<A2bStatus> future = job.status->get_future();
    if (m_autoAnswer) {
        job.status->set_value({*m_autoAnswer, false, 0, 0});
        job.status.reset();
    }
    record(std::move(job));
    return future;
}

std::future<int> FakeBusEngine::a2bDescriptorAddress()
{
    return intJob({"a2bDescriptorAddress", {}, {}, {}});
}

std::future<FakeBusEngine::A2bI2cResult>
FakeBusEngine::a2bI2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &data, int readLength)
{
    std::lock_guard lock(m_mutex);
    // For example, address 80, value 1, data {2, 3} and read length 4 are recorded as args {80, 1,
    // 4} and bytes {2, 3}.
    Job job{{"a2bI2c", {address, value, readLength}, {}, data},
            std::nullopt,
            std::nullopt,
            std::promise<A2bI2cResult>()};
    std::future<A2bI2cResult> future = job.i2c->get_future();
    if (m_autoAnswer) {
        job.i2c->set_value({*m_autoAnswer, {}});
        job.i2c.reset();
    }
    record(std::move(job));
    return future;
}

std::future<int> FakeBusEngine::a2bSetParam(int parameter, int value)
{
    return intJob({"a2bSetParam", {parameter, value}, {}, {}});
}

std::future<int> FakeBusEngine::udsMsgSend(const UdsMsgStruct &message)
{
    return intJob({"udsMsgSend", {}, message, {}});
}

std::future<int> FakeBusEngine::canOpen(int bitRate)
{
    return intJob({"canOpen", {bitRate}, {}, {}});
}

std::future<int> FakeBusEngine::canClose()
{
    return intJob({"canClose", {}, {}, {}});
}

std::future<int> FakeBusEngine::canFrameSend(const CanFrameStruct &frame)
{
    return intJob({"canFrameSend", {}, frame, {}});
}

std::future<int> FakeBusEngine::canSetParam(int parameter, int value)
{
    return intJob({"canSetParam", {parameter, value}, {}, {}});
}

void FakeBusEngine::setMostHandler(MostHandler handler)
{
    std::lock_guard lock(m_mutex);
    // Replaces the handler for later mostHandler calls; a copy handed out before stays as it was.
    m_most = std::move(handler);
}

void FakeBusEngine::setA2bHandler(A2bHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_a2b = std::move(handler);
}

void FakeBusEngine::setUdsHandler(UdsHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_uds = std::move(handler);
}

void FakeBusEngine::setCanHandler(CanHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_can = std::move(handler);
}

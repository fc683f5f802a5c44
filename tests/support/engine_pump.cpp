/*
 * Runs an engine on one worker thread that takes all its work from a single queue. Timer ticks,
 * the device's data events, jobs and posted functions are pushed as records from other threads;
 * the worker pops one, acts on it, then sees whether a waiting job can start. The engine answers
 * through static callbacks, which find the pump by the owner pointer, pass bytes on to the device
 * or add to the report lists. Those lists and their counter share one mutex, and a change of the
 * counter is what wakes a waiting test.
 */
#include "engine_pump.h"

#include "protocol/interval_timer.h"
#include "protocol/thread_wrapper.h"
#include "protocol/work_queue.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace vn::test {

namespace {

// Both the timer's period and the time told to the engine per tick, so the engine's time advances
// by 100 for each tick handled, however late the worker gets to it.
constexpr uint32_t kTickMs = 100;
constexpr uint32_t kReadChunk = 4096;
// The connect job's one request value.
constexpr int32_t kConnectValue = 3;

struct Job
{
    VnpJobStruct record{};
    std::promise<int> result;
    bool finished = false;
};

// Everything the worker does arrives as one of these, in order.
struct Record
{
    enum class Kind { Tick, Data, Job, Call };
    Kind kind = Kind::Tick;
    std::shared_ptr<Job> job;
    std::function<void(VnpEngine *)> call;
};

using Queue = vn::threadwrapper::WorkQueue<Record>;

} // namespace

class EnginePump::Private : public vn::threadwrapper::ThreadWrapper
{
public:
    explicit Private(IODevice &device);
    ~Private() override;

    IODevice &device;
    VnpEngine *engine = nullptr;
    // Shared with the device's event handler and the timer thread, which may
    // still post for a moment after the pump has let go of them.
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    IntervalTimer ticker;

    mutable std::mutex mutex; // guards the reports below
    mutable std::condition_variable reported;
    // Grows with finished jobs too, which add to none of the lists, so waiters compare this and
    // not the list sizes.
    uint64_t reportCount = 0;
    std::vector<Notification> notes;
    std::vector<std::string> lines;
    std::vector<VnpJobStruct> progress;

protected:
    void threadBody() override;
    const char *threadName() const override { return "VNP"; }

private:
    void startWaitingJob();
    void readDevice();
    void finishJob(VnpJobStruct *record);
    template <typename Fn> void report(Fn add);

    // Gives back the pointer passed to vnp_engine_create. It must go in as a Private pointer,
    // because the cast from void adjusts nothing.
    static Private *of(VnpEngine *engine) { return static_cast<Private *>(vnp_owner(engine)); }
    static int32_t onRead(VnpEngine *engine, uint8_t *buffer, int32_t maximum);
    static void onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length);
    static int32_t onTxRoom(VnpEngine *engine);
    static void onSetBaud(VnpEngine *engine, uint32_t baud);
    static uint32_t onGetBaud(VnpEngine *engine);
    static void onJobFinished(VnpEngine *engine, VnpJobStruct *job);
    static void onJobProgress(VnpEngine *engine, VnpJobStruct *job);
    static void onLog(VnpEngine *engine, const char *tag, const char *format, va_list args);
    static void *onMalloc(VnpEngine *engine, size_t size);
    static void onFree(VnpEngine *engine, void *block);
    static void onNotify(VnpEngine *engine, const VnpNotification *notification);

    // Worker only.
    std::deque<std::shared_ptr<Job>> m_waiting;
    // Kept after the job has ended, since engine->currentJob still points into its record until
    // the next job replaces it.
    std::shared_ptr<Job> m_current; // the job the engine runs or last ran
    uint8_t m_readBuffer[kReadChunk];
};

EnginePump::Private::Private(IODevice &device)
    : device(device)
{
    VnpEngineCallbacks callbacks{};
    callbacks.read = &onRead;
    callbacks.write = &onWrite;
    callbacks.txRoom = &onTxRoom;
    callbacks.setBaud = &onSetBaud;
    callbacks.getBaud = &onGetBaud;
    callbacks.jobState4 = &onJobProgress;
    callbacks.jobState5 = &onJobFinished;
    callbacks.log = &onLog;
    callbacks.malloc = &onMalloc;
    callbacks.free = &onFree;
    callbacks.notify = &onNotify;
    // Created before the event handler, the worker and the timer are set up, so that no record is
    // handled without an engine.
    engine = vnp_engine_create(&callbacks, this);
    if (engine == nullptr)
        throw std::bad_alloc();
    // The handler only queues a record; the reading itself is left to the worker. It holds the
    // queue and not the pump, so a late event touches no destroyed object.
    device.setEventHandler([queue = queue](IODevice::IODeviceEvent event) {
        if (event == IODevice::DataArrived)
            queue->push(Record{Record::Kind::Data, nullptr, nullptr});
    });
    start();
    ticker.startPeriodic(
        [queue = queue] {
            queue->push(Record{Record::Kind::Tick, nullptr, nullptr});
        },
        kTickMs);
}

EnginePump::Private::~Private()
{
    // The order matters: first the sources of new records are shut off, then the worker is
    // stopped, and the engine is freed last because the worker calls into it. The stop belongs in
    // this destructor, as threadBody uses members that are gone once it returns.
    device.setEventHandler({});
    ticker.stop();
    stop();
    vnp_engine_free(engine);
}

void EnginePump::Private::threadBody()
{
    Record record;
    // The loop has no exit of its own, since the breaks leave only the switch; ending the thread
    // is up to the calls inside, and pop is handed the thread object.
    for (;;) {
        queue->pop(*this, record);
        switch (record.kind) {
        case Record::Kind::Tick:
            vnp_tick(engine, kTickMs);
            break;
        case Record::Kind::Data:
            readDevice();
            break;
        case Record::Kind::Job:
            m_waiting.push_back(std::move(record.job));
            break;
        case Record::Kind::Call:
            // What a function given to call() throws lands in its future, because the
            // packaged_task catches it, and so does not reach this loop.
            record.call(engine);
            break;
        }
        // Drops the function and what it captured now, not when the next record arrives.
        record = Record{};
        // Tried after every record, because a tick, data or a call may have ended the running job.
        // One job at most starts per record.
        startWaitingJob();
    }
}

// One job at a time, as the client runs them: the next starts once the
// engine has finished the last.
void EnginePump::Private::startWaitingJob()
{
    if (m_waiting.empty() || !vnp_job_idle(engine))
        return;
    // Releases the previous job, hence the idle check first: the engine must be done with the
    // record it was given.
    m_current = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_current->record.engine = engine;
    engine->currentJob = &m_current->record;
    vnp_start_job(engine);
}

void EnginePump::Private::readDevice()
{
    // Reads until the device has nothing left, as one event may stand for many bytes. With 10000
    // bytes waiting and full reads, the engine gets 4096, 4096 and 1808; a later event for the
    // same bytes then finds none.
    for (;;) {
        const int32_t count = onRead(engine, m_readBuffer, kReadChunk);
        if (count <= 0)
            return;
        vnp_receive(engine, m_readBuffer, count);
    }
}

void EnginePump::Private::finishJob(VnpJobStruct *record)
{
    // Ignores a record that is not the current job's, and a second finish of the same job, for
    // which set_value would throw.
    if (!m_current || record != &m_current->record || m_current->finished)
        return;
    m_current->finished = true;
    m_current->result.set_value(record->result);
    // Adds nothing, but wakes waitUntil. The result is set before, so a condition that looks at
    // the future finds it ready.
    report([] {});
}

// The function runs with the mutex held, so it must not call the pump's getters, which lock the
// same mutex.
template <typename Fn> void EnginePump::Private::report(Fn add)
{
    std::lock_guard lock(mutex);
    add();
    ++reportCount;
    reported.notify_all();
}

int32_t EnginePump::Private::onRead(VnpEngine *engine, uint8_t *buffer, int32_t maximum)
{
    // The check comes before the cast, which would turn -1 into 4294967295.
    return maximum > 0 ? int32_t(of(engine)->device.read(buffer, uint32_t(maximum))) : 0;
}

void EnginePump::Private::onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    if (length > 0)
        of(engine)->device.write(bytes, uint32_t(length));
}

// As the client: room is assumed, the device is not asked.
int32_t EnginePump::Private::onTxRoom(VnpEngine *)
{
    return 1024;
}

void EnginePump::Private::onSetBaud(VnpEngine *engine, uint32_t baud)
{
    of(engine)->device.setBaudRate(baud);
}

uint32_t EnginePump::Private::onGetBaud(VnpEngine *engine)
{
    return of(engine)->device.baudRate();
}

void EnginePump::Private::onJobFinished(VnpEngine *engine, VnpJobStruct *job)
{
    of(engine)->finishJob(job);
}

void EnginePump::Private::onJobProgress(VnpEngine *engine, VnpJobStruct *job)
{
    // A copy, because the engine goes on using the record after the callback.
    const VnpJobStruct copy = *job;
    of(engine)->report([&] { of(engine)->progress.push_back(copy); });
}

void EnginePump::Private::onLog(VnpEngine *engine, const char *tag, const char *format, va_list args)
{
    char text[512];
    // Longer text is cut to 511 characters and the terminator. The length returned may exceed
    // that, so only its sign is used; a failed format leaves just the tag.
    const int length = std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string(tag) + ": " + (length > 0 ? text : "");
    of(engine)->report([&] { of(engine)->lines.push_back(std::move(line)); });
}

void *EnginePump::Private::onMalloc(VnpEngine *, size_t size)
{
    return std::malloc(size);
}

void EnginePump::Private::onFree(VnpEngine *, void *block)
{
    std::free(block);
}

void EnginePump::Private::onNotify(VnpEngine *engine, const VnpNotification *notification)
{
    // Mode and baud are read here, during the callback, as other threads may not read them from
    // the engine later.
    const Notification note{notification->kind, notification->sequence, notification->subtype, engine->mode,
                            engine->baud};
    of(engine)->report([&] { of(engine)->notes.push_back(note); });
}

EnginePump::EnginePump(IODevice &device)
    : d(std::make_unique<Private>(device))
{}

// Defined here, where Private is complete; the unique_ptr could not delete it from the header.
EnginePump::~EnginePump() = default;

std::future<int> EnginePump::connect()
{
    // Queued ahead of the job, so the setting is in force before the job can start.
    post([](VnpEngine *engine) { vnp_set_auto_connect_off(engine, 0); });
    VnpJobStruct job{};
    job.type = VNP_JOB_CONNECT;
    std::memcpy(job.data.raw, &kConnectValue, sizeof kConnectValue);
    return queueJob(job);
}

std::future<int> EnginePump::runJob(int32_t type, uint8_t firstByte)
{
    VnpJobStruct job{};
    job.type = type;
    job.data.raw[0] = firstByte;
    return queueJob(job);
}

std::future<int> EnginePump::runJob(const VnpJobStruct &request)
{
    return queueJob(request);
}

std::future<int> EnginePump::queueJob(const VnpJobStruct &record)
{
    auto job = std::make_shared<Job>();
    job->record = record;
    // Taken before the push, which moves the job away and leaves this pointer empty.
    std::future<int> result = job->result.get_future();
    d->queue->push(Record{Record::Kind::Job, std::move(job), nullptr});
    return result;
}

void EnginePump::post(std::function<void(VnpEngine *)> function)
{
    d->queue->push(Record{Record::Kind::Call, nullptr, std::move(function)});
}

const VnpEngine *EnginePump::engine() const
{
    return d->engine;
}

std::vector<EnginePump::Notification> EnginePump::notifications() const
{
    std::lock_guard lock(d->mutex);
    return d->notes;
}

std::vector<VnpJobStruct> EnginePump::progressReports() const
{
    std::lock_guard lock(d->mutex);
    return d->progress;
}

std::vector<std::string> EnginePump::logLines() const
{
    std::lock_guard lock(d->mutex);
    return d->lines;
}

bool EnginePump::waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(d->mutex);
    for (;;) {
        // Noted before the lock is released, so that a report arriving while the condition runs is
        // not missed: with 7 seen and the count now 8, the wait below returns at once and the
        // condition is checked again.
        const uint64_t seen = d->reportCount;
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        if (!d->reported.wait_until(lock, deadline, [&] { return d->reportCount != seen; })) {
            lock.unlock();
            // One last check at the deadline, for a condition that came true without any report.
            return condition();
        }
    }
}

} // namespace vn::test

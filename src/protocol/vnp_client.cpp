#include "protocol/vnp_client_p.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vn {

namespace {

// The pace of ticks while a job or a file transfer runs.
constexpr int64_t TICK_MS = 100;
// The longest one pass reads: a device that sends faster than the host
// parses leaves the rest for the next pass, after the jobs and deadlines.
constexpr std::chrono::milliseconds READ_SLICE{2};
constexpr int32_t TX_ROOM = 1024;

VnpPrivate *clientOf(VnpEngine *engine)
{
    return static_cast<VnpPrivate *>(vnp_owner(engine));
}

int32_t readCallback(VnpEngine *engine, uint8_t *buffer, int32_t maximum)
{
    const std::shared_ptr<IODevice> device = clientOf(engine)->device();
    if (!device || !buffer || maximum <= 0) {
        return 0;
    }
    return static_cast<int32_t>(device->read(buffer, static_cast<uint32_t>(maximum)));
}

// A device that takes fewer bytes than offered loses the rest; say so rather
// than let a frame vanish silently. A detached device takes nothing and is
// not asked.
void writeCallback(VnpEngine *engine, const uint8_t *bytes, int32_t length)
{
    const std::shared_ptr<IODevice> device = clientOf(engine)->device();
    if (!device || !bytes || length <= 0) {
        return;
    }
    const uint32_t accepted = device->write(bytes, static_cast<uint32_t>(length));
    clientOf(engine)->countWritten(accepted);
    if (accepted < static_cast<uint32_t>(length)) {
        vnp_log(engine, "TX", "Error: device accepted %u of %d bytes", accepted, length);
    }
}

int32_t txRoomCallback(VnpEngine *engine)
{
    return clientOf(engine)->device() ? TX_ROOM : 0;
}

// What was heard before a change of rate was heard at the old rate: the
// engine sends at the new one from here on, and an answer to a request it
// made at the old rate (a probe's last retry, say) must not pass for the
// answer at the new one.
void setBaudCallback(VnpEngine *engine, uint32_t baud)
{
    const std::shared_ptr<IODevice> device = clientOf(engine)->device();
    if (!device) {
        return;
    }
    const bool changed = device->baudRate() != baud;
    device->setBaudRate(baud);
    if (!changed) {
        return;
    }
    uint8_t buffer[256];
    uint32_t dropped = 0;
    for (;;) {
        const uint32_t count = device->read(buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        dropped += count;
    }
    if (dropped > 0) {
        vnp_log(engine, "RX", "dropped %u bytes heard at the previous rate", dropped);
    }
}

uint32_t getBaudCallback(VnpEngine *engine)
{
    const std::shared_ptr<IODevice> device = clientOf(engine)->device();
    return device ? device->baudRate() : 0;
}

VnpProgress flashProgress(const VnpJobStruct *job)
{
    const VnpJobPath &p = job->data.path;
    return {p.flashPhase, p.flashTotal, p.flashDone};
}

VnpProgress flashTransfer(const VnpJobStruct *job)
{
    const VnpJobPath &p = job->data.path;
    return {p.transferPhase, p.transferTotal, p.transferDone};
}

// The transfer phase the status reads as failed.
constexpr int32_t TRANSFER_PHASE_FAILED = 4;

VnpProgress flashReadTransfer(const VnpJobStruct *job)
{
    const VnpJobFlashRead &r = job->data.flashRead;
    return {r.transferPhase, r.transferTotal, r.transferPosition};
}

// Progress start, progress and end of a job: only flashing and flash reads
// report progress to the status objects.
void progressStartCallback(VnpEngine *engine, VnpJobStruct *job)
{
    if (job && job->type == VNP_JOB_FLASH_FILE) {
        clientOf(engine)->dispatch.flashJobStarted(flashProgress(job), flashTransfer(job));
    } else if (job && job->type == VNP_JOB_FLASH_READ) {
        // Each read starts from nothing: its end is told also when the read
        // before ended the same way.
        clientOf(engine)->dispatch.fileTransferProgress(flashReadTransfer(job));
    }
}

void progressCallback(VnpEngine *engine, VnpJobStruct *job)
{
    if (!job) {
        return;
    }
    if (job->type == VNP_JOB_FLASH_FILE) {
        clientOf(engine)->dispatch.flashJobProgress(flashProgress(job), flashTransfer(job));
    } else if (job->type == VNP_JOB_FLASH_READ) {
        clientOf(engine)->dispatch.fileTransferProgress(flashReadTransfer(job));
    }
}

void finishedCallback(VnpEngine *engine, VnpJobStruct *job)
{
    if (!job) {
        return;
    }
    if (job->type == VNP_JOB_FLASH_FILE) {
        clientOf(engine)->dispatch.flashJobFinished(flashProgress(job), flashTransfer(job));
    } else if (job->type == VNP_JOB_FLASH_READ) {
        // A read that failed ends as a failed transfer wherever it stopped:
        // refused, unanswered or never begun, it has no transfer to say so.
        VnpProgress transfer = flashReadTransfer(job);
        if (job->result < 0) {
            transfer.phase = TRANSFER_PHASE_FAILED;
        }
        clientOf(engine)->dispatch.fileTransferProgress(transfer);
    }
}

// "TAG: text"; a format that yields nothing is reported with the format.
void logCallback(VnpEngine *engine, const char *tag, const char *format, va_list args)
{
    VnpPrivate *client = clientOf(engine);
    const auto handler = client->logHandler.get();
    if (!handler) {
        return;
    }
    int length = -1;
    if (format) {
        va_list measure;
        va_copy(measure, args);
        length = std::vsnprintf(nullptr, 0, format, measure);
        va_end(measure);
    }
    std::string &line = client->logLine;
    if (length > 0) {
        line.assign(tag ? tag : "");
        line += ": ";
        const size_t start = line.size();
        line.resize(start + static_cast<size_t>(length));
        // Writes the terminating zero onto the string's own terminator.
        std::vsnprintf(line.data() + start, static_cast<size_t>(length) + 1, format, args);
    } else {
        line.assign("Format error! format: ");
        line += format ? format : "";
    }
    (*handler)(line);
}

void *userCallback(VnpEngine *engine)
{
    return clientOf(engine);
}

void *mallocCallback(VnpEngine *, size_t size)
{
    return std::malloc(size);
}

void freeCallback(VnpEngine *, void *block)
{
    std::free(block);
}

void notifyCallback(VnpEngine *engine, const VnpNotification *notification)
{
    if (notification) {
        clientOf(engine)->dispatch.dispatch(*notification);
    }
}

const VnpEngineCallbacks engineCallbacks = {
    &readCallback, &writeCallback, &txRoomCallback,        &setBaudCallback,  &getBaudCallback,
    nullptr,       nullptr,        &progressStartCallback, &progressCallback, &finishedCallback,
    &logCallback,  &userCallback,  &mallocCallback,        &freeCallback,     &notifyCallback,
};

// The job's own state callback: the copy of a job that reaches state 5 turns
// its result into the future's value and releases the completion wrapper.
void onJobState(VnpJobStruct *job, int32_t state)
{
    if (state != VNP_JOB_FINISHED || !job->engine || !vnp_owner(job->engine) || !job->completion) {
        return;
    }
    std::unique_ptr<JobCallbackWrapperBase> completion(job->completion);
    job->completion = nullptr;
    completion->invoke(job);
    VnpPrivate *client = clientOf(job->engine);
    if (const auto ended = client->jobEndedHandler.get()) {
        (*ended)();
    }
    client->tellJobEnded();
}

} // namespace

VnpPrivate::VnpPrivate()
{
    engine = vnp_engine_create(&engineCallbacks, this);
    if (engine) {
        start();
    }
}

VnpPrivate::~VnpPrivate()
{
    // Detached first, so that the engine's last callbacks find no device.
    if (const std::shared_ptr<IODevice> device = exchangeDevice(nullptr)) {
        device->setEventHandler({});
        device->close();
    }
    stop();
    if (releaseUnfinishedJobs()) {
        ringJobBells();
    }
    vnp_engine_free(engine);
}

VnpJobStruct VnpPrivate::makeJob(int32_t type)
{
    VnpJobStruct job{};
    job.type = type;
    job.state = VNP_JOB_QUEUED;
    job.engine = engine;
    job.stateCallback = &onJobState;
    if (engine) {
        std::lock_guard lock(m_requestMutex);
        job.transactionId = engine->transactionCounter++;
    }
    return job;
}

void VnpPrivate::submitDetached(VnpJobStruct &job)
{
    job.completion = nullptr;
    enqueue(job);
}

void VnpPrivate::requestDebugOutput()
{
    VnpJobStruct debug = makeJob(VNP_JOB_DEBUG_ENABLE);
    debug.data.debugEnable.enable = VNP_JOB_DEBUG_ENABLE_ON;
    submitDetached(debug);
}

void VnpPrivate::enqueue(VnpJobStruct &job)
{
    if (!engine) {
        delete job.completion;
        return;
    }
    try {
        m_jobs.push(job);
    } catch (...) {
        delete job.completion;
        throw;
    }
    m_wakeUp->post();
}

std::shared_ptr<IODevice> VnpPrivate::device() const
{
    std::lock_guard lock(m_deviceMutex);
    return m_device;
}

Vnp::LineState VnpPrivate::lineState() const
{
    Vnp::LineState state;
    state.written = m_written.load();
    uint64_t taken = m_taken.load();
    // A device that failed still says what it held then, which never left.
    if (const std::shared_ptr<IODevice> link = device(); link && link->isOpen()) {
        const uint64_t unsent = std::min<uint64_t>(link->unsentBytes(), state.written);
        state.bytesPerSecond = link->baudRate() / 10;
        // Raised only: counts read on two threads may cross.
        const uint64_t now = state.written - unsent;
        while (now > taken && !m_taken.compare_exchange_weak(taken, now)) {
        }
        taken = std::max(taken, now);
    }
    state.taken = std::min(taken, state.written);
    return state;
}

std::shared_ptr<IODevice> VnpPrivate::exchangeDevice(std::shared_ptr<IODevice> device)
{
    std::lock_guard lock(m_deviceMutex);
    m_device.swap(device);
    return device;
}

const char *VnpPrivate::threadName() const
{
    return "VNP";
}

IODevice::EventHandler VnpPrivate::deviceEventHandler() const
{
    return [data = m_deviceData, errors = m_deviceErrors, wakeUp = m_wakeUp](IODevice::IODeviceEvent event) {
        if (event == IODevice::DataArrived) {
            data->post();
            wakeUp->post();
        } else if (event == IODevice::Error) {
            errors->post();
            wakeUp->post();
        }
    };
}

// One pass takes, without waiting, whatever is ready: the next job when the
// engine is free, every byte the device holds, and the tick when one is due.
// Only a pass that found nothing sleeps, on the one wake-up that jobs, device
// data and errors post to, until the engine's next time-out at the latest: an
// idle link wakes for its keep-alive and the device's answers, nothing else.
// While a job or a file transfer runs, ticks also come every TICK_MS, for
// the steps that act on every tick.
//
// Time is read from the monotonic clock. Each pass first tells the engine how
// much of it passed, once, however late the pass is; what it then starts or
// reads begins its own count from there. The states' time-outs are judged at
// the tick, after the bytes that arrived meanwhile were read: a thread held up
// while a reply came in never takes the reply for silence, and a request sent
// in the same pass is never charged with the time before it left. A stop
// request ends the wait at once and the loop at the run-state check.
void VnpPrivate::threadBody()
{
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;
    m_counted = Clock::now();
    Clock::time_point lastTick = m_counted;
    bool wasBusy = false;
    bool tickedAtOnce = false;
    for (;;) {
        checkRunState();
        const Clock::time_point now = tellTime();
        bool worked = false;
        if (vnp_job_idle(engine)) {
            VnpJobStruct job;
            if (m_jobs.pop(*this, job, 0, false)) {
                m_currentJob = job;
                engine->currentJob = &m_currentJob;
                vnp_start_job(engine);
                worked = true;
            }
        }
        // The device posts once per arrival; one read drains them all.
        if (m_deviceData->takeAll() > 0) {
            readDevice();
            worked = true;
        }
        if (m_deviceErrors->takeAll() > 0) {
            checkDeviceErrors();
            worked = true;
        }
        bool busy = false;
        const int32_t remaining = vnp_next_deadline(engine, &busy);
        if (busy && !wasBusy) {
            // The pace of a job's ticks starts with the job.
            lastTick = now;
        }
        wasBusy = busy;
        Clock::time_point due = remaining == INT32_MAX ? Clock::time_point::max() : m_counted + Ms(remaining);
        if (busy) {
            due = std::min(due, lastTick + Ms(TICK_MS));
        }
        // A tick wanted at once that changed nothing is not repeated at
        // once: the next comes at the job's pace.
        if (remaining == 0 && tickedAtOnce) {
            due = std::max(due, lastTick + Ms(TICK_MS));
        }
        tickedAtOnce = false;
        if (now >= due) {
            tickedAtOnce = remaining == 0;
            // On time, a job's ticks keep their pace; a late one is the only one.
            lastTick = busy && now - lastTick < 2 * Ms(TICK_MS) && now - lastTick >= Ms(TICK_MS)
                           ? lastTick + Ms(TICK_MS)
                           : now;
            vnp_tick(engine, 0);
            if (const auto observer = tickObserver.get()) {
                (*observer)();
            }
            worked = true;
        }
        if (!worked) {
            m_wakeUp->waitUntil(*this, due);
        }
    }
}

std::chrono::steady_clock::time_point VnpPrivate::tellTime()
{
    using Ms = std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    // Whole milliseconds are told; the rest is told the next time.
    const auto passed = std::chrono::duration_cast<Ms>(now - m_counted);
    if (passed.count() > 0) {
        vnp_advance(engine, static_cast<int32_t>(std::min<Ms::rep>(passed.count(), INT32_MAX)));
        m_counted += passed;
    }
    return now;
}

// The time a long read takes is told before each piece: what a frame in it
// starts (a keep-alive heard, say) counts from when the frame was read. A
// read that takes its whole slice asks for the next pass at once.
void VnpPrivate::readDevice()
{
    const auto end = std::chrono::steady_clock::now() + READ_SLICE;
    for (;;) {
        if (tellTime() >= end) {
            m_deviceData->post();
            return;
        }
        const int32_t count = readCallback(engine, m_readBuffer, static_cast<int32_t>(sizeof m_readBuffer));
        if (count <= 0) {
            return;
        }
        vnp_receive(engine, m_readBuffer, count);
    }
}

void VnpPrivate::checkDeviceErrors()
{
    const std::shared_ptr<IODevice> link = device();
    if (!link || (link->errorFlags() & (IODevice::IoFailure | IODevice::WriteFailure)) == 0) {
        return;
    }
    if (vnp_mode(engine) == VNP_MODE_UNKNOWN) {
        return;
    }
    vnp_log(engine, "LINK", "the device's link failed: the device is gone");
    vnp_finish_job(engine->currentJob, VNP_ERR_FAILED);
    vnp_switch_mode(engine, VNP_MODE_UNKNOWN);
}

// Runs after the thread has ended: nothing will finish these jobs, so their
// futures are released (broken promise) instead of left waiting.
bool VnpPrivate::releaseUnfinishedJobs()
{
    bool released = false;
    VnpJobStruct job;
    while (m_jobs.pop(*this, job, 0, false)) {
        released = released || job.completion;
        delete job.completion;
    }
    released = released || m_currentJob.completion;
    delete m_currentJob.completion;
    m_currentJob.completion = nullptr;
    return released;
}

void VnpPrivate::addJobBell(std::shared_ptr<vn::EventCount> bell)
{
    std::lock_guard lock(m_jobBellsMutex);
    if (std::find(m_jobBells.begin(), m_jobBells.end(), bell) == m_jobBells.end()) {
        m_jobBells.push_back(std::move(bell));
    }
}

void VnpPrivate::addJobEndedHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_jobBellsMutex);
    m_jobEndedHandlers.push_back(std::move(handler));
}

void VnpPrivate::tellJobEnded()
{
    {
        std::lock_guard lock(m_jobBellsMutex);
        for (const std::function<void()> &handler : m_jobEndedHandlers) {
            handler();
        }
    }
    ringJobBells();
}

void VnpPrivate::ringJobBells()
{
    std::lock_guard lock(m_jobBellsMutex);
    for (const std::shared_ptr<vn::EventCount> &bell : m_jobBells) {
        bell->ring();
    }
}

Vnp::Vnp()
    : d(std::make_unique<VnpPrivate>())
{}

Vnp::~Vnp() = default;

void Vnp::setIODevice(std::shared_ptr<IODevice> device)
{
    d->exchangeDevice(std::move(device));
}

std::shared_ptr<IODevice> Vnp::ioDevice() const
{
    return d->device();
}

Vnp::LineState Vnp::lineState() const
{
    return d->lineState();
}

void Vnp::setFlashStatusHandler(FlashStatusHandler handler)
{
    d->dispatch.setFlashStatusHandler(std::move(handler));
}

void Vnp::setFileTransferStatusHandler(FileTransferStatusHandler handler)
{
    d->dispatch.setFileTransferStatusHandler(std::move(handler));
}

void Vnp::setDebugDataHandler(DebugDataHandler handler)
{
    const bool installed = handler != nullptr;
    d->dispatch.setDebugDataHandler(std::move(handler));
    // Once connect has been asked for, the link is up or coming up and connect
    // has already decided without this handler: the device is asked here. The
    // job queues behind a connect still running. Before connect, connect asks.
    if (installed && d->engine && d->engine->autoConnectOff == 0) {
        d->requestDebugOutput();
    }
}

void Vnp::setEventHandler(EventHandler handler)
{
    d->dispatch.setEventHandler(std::move(handler));
}

void Vnp::setLogHandler(LogHandler handler)
{
    d->logHandler.set(std::move(handler));
}

void Vnp::setUdsHandler(UdsHandler handler)
{
    d->dispatch.setUdsHandler(std::move(handler));
}

void Vnp::setMostHandler(MostHandler handler)
{
    d->dispatch.setMostHandler(std::move(handler));
}

void Vnp::setA2bHandler(A2bHandler handler)
{
    d->dispatch.setA2bHandler(std::move(handler));
}

void Vnp::setBusAnswerHandler(int bus, BusAnswerHandler handler)
{
    d->dispatch.setBusAnswerHandler(bus, std::move(handler));
}

void Vnp::setBusAnswerTime(int bus, std::chrono::milliseconds time)
{
    if (d->engine && bus >= 0 && bus < VNP_BUS_ANSWER_KINDS) {
        d->engine->mdi.answerTimeMs[bus] =
            static_cast<int32_t>(std::clamp<std::chrono::milliseconds::rep>(time.count(), 0, INT32_MAX));
    }
}

void Vnp::setCanHandler(CanHandler handler)
{
    d->dispatch.setCanHandler(std::move(handler));
}

void Vnp::setProfileHandler(ProfileHandler handler)
{
    d->dispatch.setProfileHandler(std::move(handler));
}

void Vnp::setDspFeatureParamHandler(DspFeatureParamHandler handler)
{
    d->dispatch.setDspFeatureParamHandler(std::move(handler));
}

void Vnp::setJobEndedHandler(JobEndedHandler handler)
{
    d->jobEndedHandler.set(std::move(handler));
}

void Vnp::addJobBell(std::shared_ptr<vn::EventCount> bell)
{
    if (bell) {
        d->addJobBell(std::move(bell));
    }
}

void Vnp::addJobEndedHandler(JobEndedHandler handler)
{
    if (handler) {
        d->addJobEndedHandler(std::move(handler));
    }
}

int Vnp::mode() const
{
    const int32_t mode = d->engine ? vnp_mode(d->engine) : VNP_MODE_UNKNOWN;
    return mode > VNP_MODE_UNKNOWN && mode < VNP_MODE_COUNT ? mode : VNP_MODE_UNKNOWN;
}

uint16_t Vnp::productId() const
{
    uint16_t id = 0;
    if (!d->engine || vnp_product_id(d->engine, &id) != VNP_OK) {
        return 0;
    }
    return id;
}

bool Vnp::appVersion(Version &out) const
{
    return d->engine && vnp_app_version(d->engine, &out) == VNP_OK;
}

bool Vnp::bootloaderVersion(Version &out) const
{
    return d->engine && vnp_boot_version(d->engine, &out) == VNP_OK;
}

bool Vnp::moduleVersion(int index, Version &out) const
{
    return d->engine && vnp_extra_version(d->engine, index, &out) == VNP_OK;
}

std::vector<uint8_t> Vnp::serialNumber() const
{
    std::vector<uint8_t> serial(VNP_SERIAL_NUMBER_SIZE, 0);
    if (!d->engine ||
        vnp_serial_number(d->engine, serial.data(), static_cast<int32_t>(serial.size())) != VNP_OK) {
        return {};
    }
    return serial;
}

bool Vnp::dipConfig(VnpDipConfig &out) const
{
    return d->engine && vnp_dip_config(d->engine, &out) == VNP_OK;
}

int Vnp::systemStatus() const
{
    uint32_t status = 0;
    if (d->engine) {
        vnp_system_status(d->engine, &status);
    }
    return static_cast<int>(status);
}

} // namespace vn

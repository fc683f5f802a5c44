#include "connect/abstract_vnp_connect.h"
#include "connect/abstract_vnp_connect_p.h"

#include "base/debug_trace.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"
#include "platform/termination_signals.h"

#include <QPointer>

#include <algorithm>
#include <thread>

namespace vndsp::connect {

using model::DspModel;
using Ms = std::chrono::milliseconds;

namespace {

constexpr uint32_t ReadRequestParts = 0xFF1F001F;
constexpr uint32_t VersionPart = 0x8000000;
constexpr uint32_t HeadunitPart = 0x10;
constexpr uint32_t AllPresets = 15;
constexpr uint32_t RestartBaudRate = 115200;
constexpr int ModeMdi = 3;
constexpr int ModeLw = 4;
// The engine enters the link mode just after its connect job finished.
constexpr Ms ModeSettleTime{100};
// The first model version with channel monitoring.
constexpr int MonitoringVersion = 211;

template <typename T> bool ready(std::future<T> &future, Ms timeout)
{
    return future.wait_for(timeout) == std::future_status::ready;
}

bool isFinal(AbstractVnpConnect::State state)
{
    return state == AbstractVnpConnect::FinishedSearching || state == AbstractVnpConnect::AppVersTooHigh ||
           state == AbstractVnpConnect::ConnectTimeout || state == AbstractVnpConnect::ProductNotSupported;
}

// Capability flag, then the part bits a product without it cannot hold.
constexpr struct
{
    uint32_t capability;
    uint32_t parts;
} kPartFilters[] = {
    {0x2, 0x80000000 | 0x00800000},
    {0x1, 0x20000000 | 0x00200000},
    {0x10000, 0x40000000 | 0x00400000},
    {0x100, 0x1 | 0x2},
    {0x80, 0x4},
    {0x400, HeadunitPart},
    {0x8, 0x01000000 | 0x02000000},
};

} // namespace

uint32_t filterPartsFor(uint32_t parts, uint32_t capabilities)
{
    for (const auto &filter : kPartFilters) {
        if (!(capabilities & filter.capability))
            parts &= ~filter.parts;
    }
    return parts;
}

// ---- private part ----

AbstractVnpConnectPrivate::AbstractVnpConnectPrivate()
{
    // A message queued while connected asks the worker for a pump, on the
    // sending thread; while not connected the refusal leaves it waiting in
    // the endpoint for a later pump.
    const auto pump = [this](QVnpBusEndpoint &endpoint, int type) {
        QObject::connect(
            &endpoint, &QVnpBusEndpoint::onMsgQueued, &endpoint,
            [this, &endpoint, type] { requestPump(endpoint, type); }, Qt::DirectConnection);
        QObject::connect(
            &endpoint, &QVnpBusEndpoint::readyForMore, &endpoint,
            [this, &endpoint, type] { requestPump(endpoint, type); }, Qt::DirectConnection);
    };
    commandQueue.setBell(&workBell);
    pump(uds, CommandUdsPump);
    pump(most, CommandMostPump);
    pump(a2b, CommandA2bPump);
    pump(can, CommandCanPump);

    using namespace std::placeholders;
    mostDeviceObject.setEndpoint(&most);
    most.setEventCallback(std::bind(&QVnpMostDevice::onEvent, &mostDeviceObject, _1, _2));
    most.setLogCallback(std::bind(&QVnpMostDevice::onLog, &mostDeviceObject, _1, _2));
    udsDeviceObject.setEndpoint(&uds);
    uds.setEventCallback(std::bind(&QVnpUdsDevice::onMessage, &udsDeviceObject, _1));
    uds.setLogCallback(std::bind(&QVnpUdsDevice::onLog, &udsDeviceObject, _1, _2));
    a2bDeviceObject.setEndpoint(&a2b);
    a2b.setEventCallback(std::bind(&QVnpA2bDevice::onEvent, &a2bDeviceObject, _1, _2));
    a2b.setLogCallback(std::bind(&QVnpA2bDevice::onLog, &a2bDeviceObject, _1, _2));
    canDeviceObject.setEndpoint(&can);
    can.setEventCallback(std::bind(&QVnpCanDevice::onEvent, &canDeviceObject, _1, _2));
    can.setLogCallback(std::bind(&QVnpCanDevice::onLog, &canDeviceObject, _1, _2));
}

AbstractVnpConnectPrivate::~AbstractVnpConnectPrivate()
{
    ThreadWrapper::stop();
    setEngine(nullptr);
    std::lock_guard lock(infoMutex);
    for (ProductInfo *info : {selectedProduct, currentProduct, lastProduct}) {
        productInfos.remove(info);
        delete info;
    }
    for (ProductInfo *info : productInfos)
        delete info;
}

std::shared_ptr<vn::Vnp> AbstractVnpConnectPrivate::engine() const
{
    std::lock_guard lock(vnpMutex);
    return vnp;
}

void AbstractVnpConnectPrivate::setEngine(std::shared_ptr<vn::Vnp> next)
{
    if (next) {
        // Until the identification installs the full handlers, every event
        // (a link mode reached, the device's identity) still ends the
        // worker's wait for it.
        next->setJobEndedHandler([this] { engineBell.ring(); });
        next->setEventHandler([this](vn::Vnp::Event) { engineBell.ring(); });
    }
    std::shared_ptr<vn::Vnp> previous;
    {
        std::lock_guard lock(vnpMutex);
        previous = std::exchange(vnp, std::move(next));
    }
    // Destroyed outside the lock: the engine joins its thread.
    previous.reset();
}

AbstractVnpConnect::State AbstractVnpConnectPrivate::currentState() const
{
    std::lock_guard lock(*this);
    return state;
}

void AbstractVnpConnectPrivate::setState(State next, bool notify)
{
    // The notifications keep the order of the changes, yet the state lock is
    // free while they run: a direct receiver may read state().
    std::lock_guard order(stateNotifyMutex);
    {
        std::lock_guard lock(*this);
        if (state == next)
            return;
        state = next;
        if (next == AbstractVnpConnect::Idle) {
            flashStatus = AbstractVnpConnect::FlashIdle;
            flashProgress = 0;
        }
    }
    if (notify)
        emit vq()->stateChanged(next);
}

void AbstractVnpConnectPrivate::pause(Ms time)
{
    vn::threadwrapper::waitForRing(*this, pauseBell, pauseBell.count(), std::chrono::steady_clock::now() + time);
}

bool AbstractVnpConnectPrivate::linkGone() const
{
    const std::shared_ptr<vn::Vnp> link = engine();
    return !link || link->mode() == 0;
}

template <typename T> bool AbstractVnpConnectPrivate::awaitJob(std::future<T> &job, Ms timeout, bool linkEnds)
{
    if (std::this_thread::get_id() != workerThread.load())
        return ready(job, timeout);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before looking, so that a job ending or a link going after
        // the look ends the wait below at once.
        const uint64_t seen = engineBell.count();
        checkRunState();
        if (linkEnds && linkGone())
            return ready(job, Ms::zero());
        if (ready(job, Ms::zero()))
            return true;
        if (!vn::threadwrapper::waitForRing(*this, engineBell, seen, end))
            return ready(job, Ms::zero());
    }
}

template <typename Done>
bool AbstractVnpConnectPrivate::waitForEngine(std::chrono::steady_clock::time_point deadline, Done &&done)
{
    for (;;) {
        const uint64_t seen = engineBell.count();
        if (done())
            return true;
        if (!vn::threadwrapper::waitForRing(*this, engineBell, seen, deadline))
            return done();
    }
}

template <typename T> bool AbstractVnpConnectPrivate::awaitTransfer(std::future<T> &job, Ms timeout)
{
    try {
        return awaitJob(job, timeout, true);
    } catch (const ThreadAbortException &) {
        return false;
    }
}

void AbstractVnpConnectPrivate::keepUntilEnded(std::future<int> job, std::shared_ptr<void> buffer)
{
    std::lock_guard lock(pendingJobsMutex);
    std::erase_if(pendingJobs, [](PendingJob &pending) { return ready(pending.job, Ms::zero()); });
    pendingJobs.push_back({std::move(job), std::move(buffer)});
}

std::optional<int>
AbstractVnpConnectPrivate::runOnBlockCopy(VnpDspSettings &block, Ms timeout, bool stopEnds,
                                          const std::function<std::future<int>(VnpDspSettings *)> &start)
{
    auto copy = std::make_shared<VnpDspSettings>(block);
    std::future<int> job = start(copy.get());
    bool ended = false;
    try {
        ended = stopEnds ? awaitTransfer(job, timeout) : awaitJob(job, timeout, true);
    } catch (...) {
        keepUntilEnded(std::move(job), std::move(copy));
        throw;
    }
    if (!ended) {
        keepUntilEnded(std::move(job), std::move(copy));
        return std::nullopt;
    }
    // Read jobs fill it, and writes clear the head-unit controls they sent.
    block = *copy;
    return job.get();
}

void AbstractVnpConnectPrivate::threadBody()
{
    using S = AbstractVnpConnect;
    workerThread = std::this_thread::get_id();
    running = true;
    struct RunEnd
    {
        std::atomic<bool> &running;
        ~RunEnd() { running = false; }
    } runEnd{running};
    setState(S::Searching, true);
    setConnected(false);
    int failedPasses = 0;
    // The connected phase runs: a stop meanwhile still keeps its untaken
    // edits.
    bool inConnectedPhase = false;
    try {
        while (!isFinal(currentState())) {
            setState(S::Searching, true);
            if (findDevice()) {
                restartPending = false;
                const std::shared_ptr<vn::Vnp> link = engine();
                debugDevice.setVnp(link.get());
                setState(recovery ? S::ConnectingRecovery : S::Connecting, true);
                pause(timings.afterConnecting);
                // Owed to the device before: kept, if at all, when it went.
                untaken = {};
                failedWrites = 0;
                told = {};
                const int result = onDeviceIdentified(link->productId());
                const bool allowUnknown = q->option(AbstractConnect::AllowUnknownDevices);
                // A device a job restarted is back, or gone for good. One
                // whose handshake failed (a device just started may still
                // report no product) is searched for again, still within
                // the job's reconnection time: a close meanwhile still asks.
                if (result != 1)
                    endReconnection();
                if (result == 0 || (result == 3 && allowUnknown)) {
                    failedPasses = 0;
                    // Commands are taken from here on: whoever hears of the
                    // state below may queue one at once.
                    commandsOpen = true;
                    setState(recovery      ? S::ConnectedRecovery
                             : result == 3 ? S::ConnectedUnknown
                                           : S::Connected,
                             true);
                    setConnected(true);
                    inConnectedPhase = true;
                    while (link->mode() != 0) {
                        connectedStep();
                        if (restartPending.exchange(false))
                            break;
                    }
                    inConnectedPhase = false;
                    // Posted before the window hears of the loss: its answer
                    // to connected(false) may change the model, and the edits
                    // the device did not take are judged against the model
                    // as the device left it.
                    keepUntakenEdits();
                    // The engine lost the link: what the device sent meanwhile
                    // never arrived, which the logs of busy buses say.
                    if (link->mode() == 0) {
                        // Said when it happens: the model's reset below
                        // waits for the window's thread, which may be busy,
                        // and the search for the device follows it.
                        setState(S::Searching, true);
                        setConnected(false);
                        // Detached now, so nothing more is queued: what is
                        // never reached the device, which the bus's log and
                        // its scripts are told with the loss.
                        mostDeviceObject.markLinkLost(most.dropOnLinkLoss());
                        udsDeviceObject.markLinkLost(uds.dropOnLinkLoss());
                        a2bDeviceObject.markLinkLost(a2b.dropOnLinkLoss());
                        canDeviceObject.markLinkLost(can.dropOnLinkLoss());
                    }
                }
                debugDevice.setVnp(nullptr);
                if (mdiLinkSeen)
                    ++failedPasses;
                setConnected(false);
                onDisconnected();
                if (result == 2)
                    setState(S::AppVersTooHigh, true);
                else if (result == 3)
                    setState(S::ProductNotSupported, true);
                else if (result == 4 || failedPasses > 3)
                    setState(S::ConnectTimeout, true);
                else if (result == 1)
                    setState(S::Idle, true);
            } else {
                if (scanOnly.exchange(false)) {
                    setState(S::FinishedSearching, true);
                    break;
                }
                if (mdiLinkSeen && ++failedPasses > 3)
                    setState(S::ConnectTimeout, true);
            }
            mdiLinkSeen = false;
            pause(timings.passPause);
            setConnected(false);
        }
    } catch (...) {
        if (inConnectedPhase)
            keepUntakenEdits();
        // A stop leaves no engine behind in the endpoints, and ends in the
        // state it names, whatever command ran: the link it found is gone.
        debugDevice.setVnp(nullptr);
        attachEndpoints(nullptr);
        if (!isFinal(currentState()))
            setState(S::Disconnected, true);
        setConnected(false);
        setEngine(nullptr);
        endReconnection();
        throw;
    }
    setEngine(nullptr);
    endReconnection();
}

void AbstractVnpConnectPrivate::connectedStep()
{
    // Waits for whichever comes first: a command, a model record that may
    // go, or the command wait's end.
    processCommand();
    if (restartPending)
        return;
    // Commands run in every connected state; model writes and monitoring
    // only while plainly connected.
    if (currentState() != AbstractVnpConnect::Connected)
        return;
    // A link that went meanwhile takes no edits: they are kept when the
    // connected phase ends.
    if (const std::shared_ptr<vn::Vnp> link = engine(); !link || link->mode() == 0)
        return;
    // Edits made before a tune is opened wait until it is read: written now
    // they would carry the half-read tune's values. The accepted tune's own
    // record ends the worker's wait, so it goes out at once.
    ModelUpdateRequest request;
    if (modelWriteDue() && takeModelRequest(request)) {
        const uint64_t pushed = modelRequestsPushed;
        processModelRequest(request);
        modelRequestsHandled = pushed;
        // The pause after a record holds only the next record back.
        nextModelWrite = std::chrono::steady_clock::now() + timings.afterModelRecord;
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= nextMonitor) {
        nextMonitor = now + timings.queueWait;
        monitor();
    }
}

bool AbstractVnpConnectPrivate::modelWriteDue()
{
    return !modelRequests.empty() && std::chrono::steady_clock::now() >= nextModelWrite &&
           currentState() == AbstractVnpConnect::Connected && !DspModel::instance()->isReadingTune();
}

bool AbstractVnpConnectPrivate::deviceCommandWaits()
{
    return commandQueue.any([](const ConnectCommand &command) {
        return command.type < CommandMostPump || command.type > CommandCanPump;
    });
}

void AbstractVnpConnectPrivate::monitor()
{
    // The model is the GUI thread's: it is read only when a test is asked for.
    const uint64_t in = inputMonitorMask;
    uint64_t out = outputMonitorMask;
    if (in == 0 && out == 0)
        return;
    const int version = DspModel::instance()->version();
    if (version < MonitoringVersion)
        return;
    if (in != 0)
        runDspTest(DspTestInputMonitor, in);
    if (out != 0) {
        DspTestCommand command = DspTestOutputMonitor;
        if (out > 0xFF) {
            if (version >= DspTestWideMaskVersion) {
                command = DspTestOutputMonitorWide;
            } else {
                out = 0xFF;
                outputMonitorMask = out;
            }
        }
        runDspTest(command, out);
    }
}

void AbstractVnpConnectPrivate::runDspTest(DspTestCommand cmd, uint64_t mask)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    // The engine may still write into the buffer after a time-out, so the
    // buffer lives until its job is over; each test has its own.
    auto results = std::make_shared<std::array<uint8_t, TestResultSize>>();
    std::future<int> job = link->dspTest(cmd, mask, results->data(), TestResultSize);
    bool done = false;
    try {
        done = awaitJob(job, timings.dspTest, true);
    } catch (...) {
        keepUntilEnded(std::move(job), std::move(results));
        throw;
    }
    if (!done) {
        keepUntilEnded(std::move(job), std::move(results));
        return;
    }
    if (job.get() < 0)
        return;
    emit vq()->dspTestComplete(cmd, mask,
                               QByteArray(reinterpret_cast<const char *>(results->data()), TestResultSize));
}

bool AbstractVnpConnectPrivate::initializeVnp(std::shared_ptr<vn::IODevice> device)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return false;
    link->setLogHandler([](std::string &line) { debugTrace(nullptr, "VNP: " + line); });
    link->setIODevice(std::move(device));
    std::future<int> probe = link->connect();
    if (!awaitJob(probe, timings.linkProbe) || probe.get() <= 0)
        return false;
    // The device reports its identity with a notification, which ends the
    // wait; the polls' whole time bounds it.
    const auto identifiedBy =
        std::chrono::steady_clock::now() + timings.productIdPolls * timings.productIdPollInterval;
    waitForEngine(identifiedBy, [&link] { return link->productId() != 0; });

    // A mode reached is notified too.
    const auto settledBy = std::chrono::steady_clock::now() + ModeSettleTime;
    int mode = 0;
    waitForEngine(settledBy, [&link, &mode] { return (mode = link->mode()) != 0; });
    if (mode == ModeMdi) {
        mdiLinkSeen = true;
        return true;
    }
    return mode == ModeLw;
}

void AbstractVnpConnectPrivate::installHandlers(vn::Vnp *link)
{
    // Each handler holds its own engine by plain pointer: it runs on that
    // engine's thread, so the engine outlives every call, while the worker
    // may meanwhile release or replace the connection's engine.
    AbstractVnpConnect *connection = vq();
    link->setEventHandler([this, link, connection](vn::Vnp::Event event) {
        engineBell.ring();
        if (event != vn::vnp::EventDeviceInfoUpdated)
            return;
        systemStatus = static_cast<uint32_t>(link->systemStatus());
        emit connection->vnpGlobalInfoChanged();
    });
    link->setFlashStatusHandler([this](const vn::vnp::FlashStatus &status) { onFlashStatus(status); });
    link->setFileTransferStatusHandler(
        [this](const vn::vnp::FileTransferStatus &status) { onFileTransferStatus(status); });
    // The model lives on the GUI thread: the preset change is posted there,
    // as a call by name whose event holds only the number. A posted functor
    // would be freed by whichever thread lets go of it last, this one
    // included, after the GUI thread ran it. Qt drops the events of a
    // receiver that is deleted.
    QPointer<DspModel> model = DspModel::instance();
    link->setProfileHandler([model](int profile) {
        if (DspModel *target = model.data())
            QMetaObject::invokeMethod(target, "setProfile", Qt::QueuedConnection, Q_ARG(int, profile));
    });
    link->setDspFeatureParamHandler([](VNP_EVENT_DSP_FEATURE_PARAM) {});
}

void AbstractVnpConnectPrivate::onFlashStatus(const vn::vnp::FlashStatus &status)
{
    const int deviceState = status.state();
    if (deviceState >= 0 && deviceState <= 10) {
        const int next = deviceState == 0 ? AbstractVnpConnect::FlashIdle : deviceState + 1;
        const bool step = next != AbstractVnpConnect::FlashIdle &&
                          next != AbstractVnpConnect::FlashComplete && next != AbstractVnpConnect::FlashError;
        // A step of a flash whose job has ended comes late: it must not undo
        // the end the worker reported, which the next command is judged by.
        // Held across the look and the store, so the job cannot end between.
        std::lock_guard lock(flashJobMutex);
        int current = flashStatus;
        do {
            const bool ended =
                current == AbstractVnpConnect::FlashComplete || current == AbstractVnpConnect::FlashError;
            if (!flashJobRunning && ended && step)
                return;
        } while (!flashStatus.compare_exchange_weak(current, next));
    }
    flashProgress = status.percent();
    emit vq()->flashUpdateStatusChanged(static_cast<AbstractVnpConnect::FlashStatus>(flashStatus.load()),
                                        flashProgress);
}

void AbstractVnpConnectPrivate::onFileTransferStatus(const vn::vnp::FileTransferStatus &status)
{
    static constexpr int kByDeviceState[] = {
        AbstractVnpConnect::FileTransferIdle, AbstractVnpConnect::FileTransferActive,
        AbstractVnpConnect::FileTransferError, AbstractVnpConnect::FileTransferComplete};
    const int deviceState = status.state();
    if (deviceState >= 0 && deviceState < 4)
        transferStatus = kByDeviceState[deviceState];
    transferProgress = status.percent();
    engineBell.ring();
    emit vq()->fileTransferStatusChanged(
        static_cast<AbstractVnpConnect::FileTransferStatus>(transferStatus.load()), transferProgress);
}

void AbstractVnpConnectPrivate::attachEndpoints(vn::Vnp *link)
{
    for (QVnpBusEndpoint *endpoint : std::initializer_list<QVnpBusEndpoint *>{&most, &uds, &a2b, &can})
        endpoint->setVnp(link);
}

int AbstractVnpConnectPrivate::onDeviceIdentified(uint16_t productId)
{
    flashStatus = AbstractVnpConnect::FlashIdle;
    const std::shared_ptr<vn::Vnp> link = engine();
    if (link) {
        installHandlers(link.get());
        vn::Version version;
        if (link->appVersion(version)) {
            std::lock_guard lock(versionMutex);
            firmwareVersion = version;
        }
        setSerialNumber(link->serialNumber());
        systemStatus = static_cast<uint32_t>(link->systemStatus());
        link->dipConfig(dipConfig);
        attachEndpoints(link.get());
        configDownloaded = true;
        if (!recovery && link->mode() == ModeMdi)
            configDownloaded = downloadConfig();
    }
    const bool inRecovery = recovery;
    const int result = AbstractConnectPrivate::onDeviceIdentified(productId);
    productLink = result == 0 && !inRecovery;
    return result;
}

void AbstractVnpConnectPrivate::setConnected(bool value)
{
    // Cleared before the queue is emptied below, so that nothing is queued
    // after that.
    const bool wasOpen = !value && commandsOpen.exchange(false);
    const bool lost = !value && connected;
    if (!value)
        productLink = false;
    if (lost) {
        attachEndpoints(nullptr);
        std::lock_guard lock(infoMutex);
        if (lastProduct != currentProduct) {
            productInfos.remove(lastProduct);
            delete lastProduct;
        }
        lastProduct = std::exchange(currentProduct, nullptr);
    }
    AbstractConnectPrivate::setConnected(value);
    // The connected flag takes over.
    if (value)
        commandsOpen = false;
    // Nothing is queued from here on until the next connection.
    if (lost || wasOpen)
        dropDeviceCommands();
}

void AbstractVnpConnectPrivate::dropDeviceCommands()
{
    ConnectCommand command;
    while (commandQueue.pop(*this, command, 0, false)) {
        switch (command.type) {
        case CommandFlash:
            debugTrace(nullptr, "Flash dropped: the device it was meant for is gone");
            flashStatus = AbstractVnpConnect::FlashError;
            flashProgress = 0;
            emit vq()->flashUpdateStatusChanged(AbstractVnpConnect::FlashError, 0);
            emit vq()->flashUpdateFailed();
            break;
        case CommandNvmSettings:
        case CommandNvmFixedSettings:
        case CommandNvmAppSettings:
            debugTrace(nullptr, "NVM download dropped: the device it was meant for is gone");
            transferStatus = AbstractVnpConnect::FileTransferError;
            transferProgress = 0;
            emit vq()->fileTransferStatusChanged(AbstractVnpConnect::FileTransferError, 0);
            break;
        case CommandConfigValues:
            debugTrace(nullptr, "Configuration change dropped: the device it was meant for is gone");
            break;
        case CommandRestart:
        case CommandFactoryReset:
            // Never replayed on another device, which would lose its settings.
            debugTrace(nullptr, command.type == CommandFactoryReset
                                    ? "Factory reset dropped: the device it was meant for is gone"
                                    : "Restart dropped: the device it was meant for is gone");
            emit vq()->resetFailed();
            break;
        case CommandDspParamWrite:
        case CommandDspTest:
        case CommandHeadunitRead:
            debugTrace(nullptr, "Device command " + std::to_string(command.type) +
                                    " dropped: the device it was meant for is gone");
            break;
        default:
            // The bus pumps: their messages stay with the endpoints, which
            // drop them when the next device attaches; the DAB commands are
            // never served.
            break;
        }
        if (isDeviceJob(command.type))
            endDeviceJob(false);
    }
}

void AbstractVnpConnectPrivate::setCurrentProduct(ProductInfo *info)
{
    std::lock_guard lock(infoMutex);
    if (currentProduct != info) {
        productInfos.remove(currentProduct);
        delete currentProduct;
    }
    currentProduct = info;
}

void AbstractVnpConnectPrivate::appendProductInfo(ProductInfo *info)
{
    std::lock_guard lock(infoMutex);
    productInfos.push_back(info);
}

int AbstractVnpConnectPrivate::resetDevice(bool &completed)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    std::future<int> job = link->reset();
    setState(AbstractVnpConnect::Restarting, true);
    completed = awaitJob(job, timings.restart);
    // The device comes back at its default rate, whatever happened.
    if (const std::shared_ptr<vn::IODevice> io = link->ioDevice())
        io->setBaudRate(RestartBaudRate);
    return completed ? job.get() : -1;
}

int AbstractVnpConnectPrivate::restartDevice()
{
    if (!engine())
        return -1;
    bool completed = false;
    const int result = resetDevice(completed);
    // A reset that failed ends Restarting too: the link may stay up, and
    // nothing else would leave that state.
    if (!completed || result < 0) {
        endCommand();
        emit vq()->resetFailed();
        requestRestartAfterFailure();
        return -1;
    }
    // The device restarted: the connected phase ends even when the link
    // came back before the worker saw it drop.
    restartPending = true;
    return result;
}

bool AbstractVnpConnectPrivate::downloadConfig()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return false;
    std::future<int> job = link->configDownload(configure.fileName());
    return awaitJob(job, timings.configDownload) && job.get() >= 1;
}

void AbstractVnpConnectPrivate::uploadConfig()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link || !beginDeviceJob())
        return;
    // Also run by the identification, before any command: the state to end
    // in is the one found here.
    const State found = currentState();
    struct JobEnd
    {
        AbstractVnpConnectPrivate &d;
        ~JobEnd() { d.endDeviceJob(false); }
    } jobEnd{*this};
    std::future<int> job = link->configUpload(configure.fileName());
    if (!awaitJob(job, timings.configUpload) || job.get() < 0) {
        setState(found, true);
        return;
    }
    bool completed = false;
    if (resetDevice(completed) >= 0) {
        recovery = false;
        restartPending = true;
        return;
    }
    if (recovery) {
        recovery = false;
        restartPending = true;
    } else {
        setState(found, true);
    }
}

void AbstractVnpConnectPrivate::headunitRead()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    settings.headunitPending = 0x7F;
    setState(AbstractVnpConnect::Synchronizing, true);
    const std::optional<int> read =
        runOnBlockCopy(settings, timings.dspTransfer, false, [&link](VnpDspSettings *block) {
            return link->dspRead(block, HeadunitPart, 0, 0, false);
        });
    // An unknown product's or a boot loader's bytes are no head unit of the
    // tune.
    if (read && *read >= 1 && productLink)
        onModelThread([this] { modelConverter()->headunitToModel(true); });
    endCommand();
}

uint32_t AbstractVnpConnectPrivate::filterReadFlags(uint32_t flags)
{
    return filterPartsFor(flags, q->productFlags());
}

uint32_t AbstractVnpConnectPrivate::filterParamFlags(uint32_t flags)
{
    return (q->productFlags() & 0x2) ? flags : flags & ~uint32_t{0x1000};
}

bool AbstractVnpConnectPrivate::queueCommand(int type, std::vector<ConfigValue> arguments)
{
    const bool job = isDeviceJob(type);
    std::lock_guard lock(jobMutex);
    if (job && gateHolds > 0)
        return false;
    // Checked under the queue's lock: a lost device clears the flag before
    // it empties the queue, so no command is left for the next device.
    if (!commandQueue.pushIf({type, std::move(arguments)}, [this] { return connected || commandsOpen; }))
        return false;
    if (job)
        ++deviceJobs;
    return true;
}

void AbstractVnpConnectPrivate::requestPump(QVnpBusEndpoint &endpoint, int type)
{
    if (endpoint.claimPump() && !queueCommand(type, {}))
        endpoint.releasePump();
}

void AbstractVnpConnectPrivate::pumpBus(QVnpBusEndpoint &endpoint, int type)
{
    const QVnpBusEndpoint::PumpResult turn =
        endpoint.pumpTurn([this] { return deviceCommandWaits() || modelWriteDue(); });
    if (turn.more)
        requestPump(endpoint, type);
}

bool AbstractVnpConnectPrivate::isDeviceJob(int type)
{
    switch (type) {
    case CommandFlash:
    case CommandConfigValues:
    case CommandNvmSettings:
    case CommandNvmFixedSettings:
    case CommandNvmAppSettings:
    case CommandFactoryReset:
        return true;
    default:
        return false;
    }
}

bool AbstractVnpConnectPrivate::deviceBusy() const
{
    std::lock_guard lock(jobMutex);
    return deviceJobs > 0 || std::chrono::steady_clock::now() < reconnectBy;
}

AbstractVnpConnect::Refusal AbstractVnpConnectPrivate::refusal() const
{
    std::lock_guard lock(jobMutex);
    if (deviceJobs > 0 || std::chrono::steady_clock::now() < reconnectBy)
        return Refusal::DeviceJob;
    if (listHolds > 0)
        return Refusal::DeviceListOpen;
    return Refusal::None;
}

bool AbstractVnpConnectPrivate::closeJobGate(Refusal *why)
{
    std::lock_guard lock(jobMutex);
    Refusal refused = Refusal::None;
    if (deviceJobs > 0 || std::chrono::steady_clock::now() < reconnectBy)
        refused = Refusal::DeviceJob;
    else if (listHolds > 0)
        refused = Refusal::DeviceListOpen;
    if (why)
        *why = refused;
    if (refused != Refusal::None)
        return false;
    ++gateHolds;
    return true;
}

void AbstractVnpConnectPrivate::openJobGate()
{
    std::lock_guard lock(jobMutex);
    if (gateHolds > 0)
        --gateHolds;
}

void AbstractVnpConnectPrivate::holdDeviceList()
{
    std::lock_guard lock(jobMutex);
    ++listHolds;
}

void AbstractVnpConnectPrivate::releaseDeviceList()
{
    bool restart = false;
    {
        std::lock_guard lock(jobMutex);
        if (listHolds > 0)
            --listHolds;
        restart = listHolds == 0 && deviceJobs == 0 && std::exchange(restartAfterJobs, false);
    }
    if (restart)
        requestRestartAfterFailure();
}

bool AbstractVnpConnectPrivate::workerRunning() const
{
    return running;
}

bool AbstractVnpConnectPrivate::beginDeviceJob()
{
    std::lock_guard lock(jobMutex);
    if (gateHolds > 0)
        return false;
    ++deviceJobs;
    return true;
}

void AbstractVnpConnectPrivate::endDeviceJob(bool restarted)
{
    bool restart = false;
    {
        std::lock_guard lock(jobMutex);
        if (restarted)
            reconnectBy = std::chrono::steady_clock::now() + timings.reconnect;
        if (deviceJobs > 0)
            --deviceJobs;
        restart = deviceJobs == 0 && listHolds == 0 && std::exchange(restartAfterJobs, false);
    }
    deviceJobEnded.notify_all();
    if (restart)
        requestRestartAfterFailure();
}

void AbstractVnpConnectPrivate::requestRestartAfterFailure()
{
    QMetaObject::invokeMethod(
        q, [this] { restartAfterFailure(); }, Qt::QueuedConnection);
}

void AbstractVnpConnectPrivate::endReconnection()
{
    std::lock_guard lock(jobMutex);
    reconnectBy = {};
}

void AbstractVnpConnectPrivate::restartAfterFailure()
{
    {
        std::lock_guard lock(jobMutex);
        if (deviceJobs > 0 || listHolds > 0) {
            restartAfterJobs = true;
            return;
        }
        ++gateHolds;
    }
    start();
    openJobGate();
}

void AbstractVnpConnectPrivate::reportFlashFailed()
{
    int status = flashStatus;
    do {
        if (status == AbstractVnpConnect::FlashComplete || status == AbstractVnpConnect::FlashError)
            return;
    } while (!flashStatus.compare_exchange_weak(status, AbstractVnpConnect::FlashError));
    flashProgress = 0;
    emit vq()->flashUpdateStatusChanged(AbstractVnpConnect::FlashError, 0);
}

bool AbstractVnpConnectPrivate::popCommand(ConnectCommand &command, uint32_t timeoutMs, bool wait)
{
    using Clock = std::chrono::steady_clock;
    const auto end = timeoutMs == 0 ? Clock::time_point::max() : Clock::now() + Ms(timeoutMs);
    for (;;) {
        // Read before looking, so that work arriving after the look ends
        // the wait below at once.
        const uint64_t seen = workBell.count();
        if (commandQueue.pop(*this, command, 0, false))
            return true;
        if (!wait || modelWriteDue())
            return false;
        // A record held back by the pause after the previous one wakes the
        // worker when the pause is over; so does monitoring that is due.
        auto until = end;
        if (!modelRequests.empty() && nextModelWrite > Clock::now())
            until = std::min(until, nextModelWrite);
        const bool monitoring = (inputMonitorMask != 0 || outputMonitorMask != 0) &&
                                currentState() == AbstractVnpConnect::Connected;
        if (monitoring)
            until = std::min(until, nextMonitor);
        if (!vn::threadwrapper::waitForRing(*this, workBell, seen, until) && Clock::now() >= end)
            return false;
        if (monitoring && Clock::now() >= nextMonitor)
            return false;
    }
}

void AbstractVnpConnectPrivate::processCommand()
{
    ConnectCommand command;
    if (!popCommand(command, static_cast<uint32_t>(timings.queueWait.count()), true))
        return;
    // Unless its job is to change the link, the command ends here.
    commandFound = currentState();
    // The job ends here also when a stop ends its wait.
    struct JobEnd
    {
        AbstractVnpConnectPrivate *d;
        ~JobEnd()
        {
            if (d)
                d->endDeviceJob(d->restartPending);
        }
    } jobEnd{isDeviceJob(command.type) ? this : nullptr};
    const std::vector<ConfigValue> &args = command.arguments;
    // Each command's arguments come from its own queueing operation; a record
    // of the wrong shape is dropped rather than guessed at.
    const auto text = [&args](std::size_t i) -> const std::string * {
        return i < args.size() ? std::get_if<std::string>(&args[i]) : nullptr;
    };
    const auto integer = [&args](std::size_t i) -> const int * {
        return i < args.size() ? std::get_if<int>(&args[i]) : nullptr;
    };
    switch (command.type) {
    case CommandFlash:
        if (const std::string *path = text(0))
            flashImage(*path);
        break;
    case CommandConfigValues:
        writeConfigValues(args);
        break;
    case CommandNvmSettings:
    case CommandNvmFixedSettings:
    case CommandNvmAppSettings:
        if (const std::string *path = text(0)) {
            static constexpr int kArea[] = {1, 3, 2};
            downloadNvm(kArea[command.type - CommandNvmSettings], *path);
        }
        break;
    case CommandMostPump:
        pumpBus(most, CommandMostPump);
        break;
    case CommandUdsPump:
        pumpBus(uds, CommandUdsPump);
        break;
    case CommandA2bPump:
        pumpBus(a2b, CommandA2bPump);
        break;
    case CommandCanPump:
        pumpBus(can, CommandCanPump);
        break;
    case CommandRestart:
        restartDevice();
        break;
    case CommandFactoryReset:
        runFactoryReset();
        break;
    case CommandDspTest:
        if (args.size() >= 2 && std::holds_alternative<int>(args[0]) &&
            std::holds_alternative<int64_t>(args[1]))
            runDspTest(static_cast<DspTestCommand>(std::get<int>(args[0])),
                       static_cast<uint64_t>(std::get<int64_t>(args[1])));
        break;
    case CommandHeadunitRead:
        headunitRead();
        break;
    case CommandDspParamWrite:
        if (integer(0) && integer(1))
            writeDspParam(*integer(0), *integer(1));
        break;
    default:
        // The DAB commands, the reserved types and anything above are taken
        // and dropped.
        break;
    }
}

void AbstractVnpConnectPrivate::flashImage(const std::string &path)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    const bool inRecovery = currentState() == AbstractVnpConnect::ConnectedRecovery;
    // The next identification then reads only the version part.
    if (!inRecovery)
        readVersionOnly = true;
    // Another settings layout: the model stays as it is and is written back
    // in full after the reconnection.
    if (imageNvmVersion(path) != DspModel::instance()->version())
        restoreModel = true;
    // Such a product forgets its vehicle type with the flash.
    if (!inRecovery && (q->productFlags() & 0x200)) {
        const ConfigValue vehicle = configure.value(0);
        if (const std::string *type = std::get_if<std::string>(&vehicle)) {
            pendingVehicleType = *type;
            pendingVehicle = true;
        }
    }
    if (isImageNvmFixed(path)) {
        readVersionOnly = false;
        setState(AbstractVnpConnect::Uploading, true);
    } else {
        setState(AbstractVnpConnect::Updating, true);
    }

    bool flashed = false;
    std::future<int> job;
    {
        // Marked before the job starts: the device's first steps of this
        // flash are its own, not late ones of the last.
        const FlashJobMark mark(*this);
        job = link->flashFile(path);
        flashed = awaitJob(job, timings.flash);
    }
    if (!flashed) {
        reportFlashFailed();
        endCommand();
        emit vq()->flashUpdateFailed();
        requestRestartAfterFailure();
        return;
    }
    if (const int result = job.get(); result < 0) {
        reportFlashFailed();
        endCommand();
        if (result == -6)
            emit vq()->flashUpdateVerificationFailed();
        else
            emit vq()->flashUpdateFailed();
        requestRestartAfterFailure();
        return;
    }
    // The link drops with the restart and the worker searches again.
    bool completed = false;
    if (resetDevice(completed) >= 0 && completed) {
        recovery = false;
        restartPending = true;
        return;
    }
    if (recovery) {
        setState(AbstractVnpConnect::Restarting, true);
        recovery = false;
        restartPending = true;
        return;
    }
    // The restart's answer was lost, and the flash worked. A link that is
    // up (the engine may have found the restarted device again by itself)
    // takes the restart once more, as a job the engine accepts; a link that
    // went is the device restarting, which the worker's search finds. Only
    // a device that stays linked and never restarts is told as a failure,
    // once, as the restart's.
    if (link->mode() == ModeMdi) {
        bool again = false;
        const int result = resetDevice(again);
        if ((!again || result < 0) && link->mode() == ModeMdi) {
            endCommand();
            emit vq()->resetFailed();
            requestRestartAfterFailure();
            return;
        }
    }
    restartPending = true;
}

void AbstractVnpConnectPrivate::writeConfigValues(const std::vector<ConfigValue> &args)
{
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (const int *key = std::get_if<int>(&args[i]))
            configure.setValue(*key, args[i + 1]);
    }
    uploadConfig();
}

void AbstractVnpConnectPrivate::downloadNvm(int area, const std::string &path)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    setState(AbstractVnpConnect::Downloading, true);
    // The device has the download wait to start sending; from then on the
    // device is busy until the transfer ends, which the engine bounds. The
    // progress and the end arrive through the transfer status.
    transferStatus = AbstractVnpConnect::FileTransferIdle;
    std::future<int> job = link->flashRead(area, 0, static_cast<int>(NvmDownloadLength), path);
    const auto startBy = std::chrono::steady_clock::now() + timings.nvmDownload;
    waitForEngine(startBy, [this, &job] {
        return ready(job, Ms::zero()) || transferStatus != AbstractVnpConnect::FileTransferIdle;
    });
    if (transferStatus != AbstractVnpConnect::FileTransferIdle)
        awaitJob(job, timings.nvmTransfer);
    endCommand();
}

void AbstractVnpConnectPrivate::runFactoryReset()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    setState(AbstractVnpConnect::FactoryResetting, true);
    std::future<int> job = link->factoryReset();
    if (!awaitJob(job, timings.factoryReset)) {
        endCommand();
        emit vq()->resetFailed();
        requestRestartAfterFailure();
        return;
    }
    pause(timings.factoryResetPause);
    setState(AbstractVnpConnect::Restarting, true);
    restartPending = true;
}

void AbstractVnpConnectPrivate::endSynchronizing(State before)
{
    // A write made while the device is still being identified (a flash's
    // settings written back) leaves the connection Connecting: whoever hears
    // Connected may queue a command at once, and commands are taken only once
    // the identification has ended. No write makes a link another kind.
    setState(before, true);
}

void AbstractVnpConnectPrivate::endCommand()
{
    setState(commandFound, true);
}

bool AbstractVnpConnectPrivate::takesModelWrites() const
{
    return productLink && currentState() == AbstractVnpConnect::Connected;
}

void AbstractVnpConnectPrivate::writeDspParam(VNP_DSP_PARAM id, int value)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return;
    setState(AbstractVnpConnect::Synchronizing, true);
    std::future<int> job = link->dspParamWrite(id, value);
    awaitJob(job, timings.paramAccess, true);
    endCommand();
}

bool AbstractVnpConnectPrivate::queueTransfer(int type, std::string path)
{
    return flashAccepted() && queueCommand(type, {std::move(path)});
}

bool AbstractVnpConnectPrivate::flashAccepted() const
{
    const int status = flashStatus;
    return status == AbstractVnpConnect::FlashIdle || status == AbstractVnpConnect::FlashComplete ||
           status == AbstractVnpConnect::FlashError;
}

// ---- public object ----

AbstractVnpConnect::AbstractVnpConnect(AbstractVnpConnectPrivate *d, QObject *parent)
    : AbstractConnect(d, parent)
{
    qRegisterMetaType<State>("AbstractVnpConnect::State");
    qRegisterMetaType<FlashStatus>("AbstractVnpConnect::FlashStatus");
    qRegisterMetaType<FileTransferStatus>("AbstractVnpConnect::FileTransferStatus");
    qRegisterMetaType<DspTestCommand>("DspTestCommand");
    qRegisterMetaType<VnpDspSettings *>("VnpDspSettings*");
    qRegisterMetaType<bool *>("bool*");
    registerBusTypes();
    // A termination signal waits for a device job as the window's quit does.
    vn::platform::setTerminationHold(
        this, [d] { return d->deviceJobRuns(); }, [d] { d->waitForDeviceJobs(); });
}

AbstractVnpConnectPrivate::FlashJobMark::FlashJobMark(AbstractVnpConnectPrivate &d)
    : d(d)
{
    std::lock_guard lock(d.flashJobMutex);
    d.flashJobRunning = true;
}

AbstractVnpConnectPrivate::FlashJobMark::~FlashJobMark()
{
    {
        std::lock_guard lock(d.flashJobMutex);
        d.flashJobRunning = false;
    }
    d.flashJobEnded.notify_all();
}

bool AbstractVnpConnectPrivate::deviceJobRuns() const
{
    std::lock_guard lock(jobMutex);
    return deviceJobs > 0;
}

void AbstractVnpConnectPrivate::waitForDeviceJobs()
{
    std::unique_lock lock(jobMutex);
    deviceJobEnded.wait_for(lock, timings.flash, [this] { return deviceJobs == 0; });
}

void AbstractVnpConnectPrivate::waitForFlashJob()
{
    std::unique_lock lock(flashJobMutex);
    flashJobEnded.wait_for(lock, timings.flash, [this] { return !flashJobRunning; });
}

AbstractVnpConnect::~AbstractVnpConnect()
{
    vn::platform::setTerminationHold(this, {}, {});
    // A device stopped halfway through an image may not start again.
    vnpPrivate()->waitForFlashJob();
    // While the derived private part still stands.
    vnpPrivate()->ThreadWrapper::stop();
}

AbstractVnpConnectPrivate *AbstractVnpConnect::vnpPrivate() const
{
    return static_cast<AbstractVnpConnectPrivate *>(d_ptr);
}

void AbstractVnpConnect::initialize()
{
    AbstractConnect::initialize();
    const auto direct = static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection);
    connect(this, &AbstractConnect::doDspRead, this, &AbstractVnpConnect::onDspRead, direct);
    connect(this, &AbstractConnect::doDspWrite, this, &AbstractVnpConnect::onDspWrite, direct);
    connect(this, &AbstractConnect::doDspParamRead, this, &AbstractVnpConnect::onDspParamRead, direct);
    connect(this, &AbstractConnect::doDspParamWrite, this, &AbstractVnpConnect::onDspParamWrite, direct);
}

AbstractVnpConnect::State AbstractVnpConnect::state() const
{
    return vnpPrivate()->currentState();
}

vn::Version AbstractVnpConnect::firmwareVersion() const
{
    std::lock_guard lock(vnpPrivate()->versionMutex);
    return vnpPrivate()->firmwareVersion;
}

uint32_t AbstractVnpConnect::systemStatus() const
{
    return vnpPrivate()->systemStatus;
}

vn::QVnpDebugDevice *AbstractVnpConnect::debugDevice() const
{
    return &vnpPrivate()->debugDevice;
}

AbstractVnpConnect::ProductInfo *AbstractVnpConnect::productInfo() const
{
    std::lock_guard lock(vnpPrivate()->infoMutex);
    return vnpPrivate()->currentProduct;
}

AbstractVnpConnect::ProductInfo *AbstractVnpConnect::lastProductInfo() const
{
    std::lock_guard lock(vnpPrivate()->infoMutex);
    return vnpPrivate()->lastProduct;
}

std::list<AbstractVnpConnect::ProductInfo *> AbstractVnpConnect::productInfos() const
{
    std::lock_guard lock(vnpPrivate()->infoMutex);
    return vnpPrivate()->productInfos;
}

AbstractVnpConnect::Refusal AbstractVnpConnect::refusal() const
{
    return vnpPrivate()->refusal();
}

AbstractVnpConnect::Refusal AbstractVnpConnect::startRefusal() const
{
    const Refusal why = refusal();
    return why == Refusal::DeviceJob && !vnpPrivate()->workerRunning() ? Refusal::None : why;
}

QString AbstractVnpConnect::refusalText(Refusal why)
{
    switch (why) {
    case Refusal::DeviceJob:
        return tr("The device is busy with a job (an update, a download, a configuration change or a "
                  "factory reset). Please wait until it has finished.");
    case Refusal::DeviceListOpen:
        return tr("The device list is open. Please choose a device first.");
    case Refusal::None:
        break;
    }
    return {};
}

bool AbstractVnpConnect::tryStart(Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    Refusal refused = Refusal::None;
    if (!d->closeJobGate(&refused)) {
        // A worker that is not running cuts nothing, and only a worker runs
        // a queued job or drops it.
        if (refused == Refusal::DeviceListOpen || d->workerRunning()) {
            if (why)
                *why = refused;
            return false;
        }
        AbstractConnect::start();
        return true;
    }
    AbstractConnect::start();
    d->openJobGate();
    return true;
}

bool AbstractVnpConnect::tryStop(Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    if (!d->closeJobGate(why))
        return false;
    AbstractConnect::stop(false);
    d->openJobGate();
    return true;
}

bool AbstractVnpConnect::tryStartRecovery(Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    if (!d->closeJobGate(why))
        return false;
    AbstractConnect::startRecovery();
    d->openJobGate();
    return true;
}

void AbstractVnpConnect::start()
{
    tryStart();
}

void AbstractVnpConnect::stop(bool)
{
    tryStop();
}

void AbstractVnpConnect::startRecovery()
{
    tryStartRecovery();
}

void AbstractVnpConnect::holdDeviceList()
{
    vnpPrivate()->holdDeviceList();
}

void AbstractVnpConnect::releaseDeviceList()
{
    vnpPrivate()->releaseDeviceList();
}

bool AbstractVnpConnect::selectDevice(ProductInfo *info, Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    const bool same = d->connected && d->isSameDevice(info) == 0;
    // A device job under way is never cut by a new search.
    if (same || !d->closeJobGate(why)) {
        // A record nobody holds is ours to drop.
        std::lock_guard lock(d->infoMutex);
        const bool held =
            info == d->selectedProduct || info == d->currentProduct || info == d->lastProduct ||
            std::find(d->productInfos.begin(), d->productInfos.end(), info) != d->productInfos.end();
        if (!held)
            delete info;
        return same;
    }
    // The worker reads the records while it searches: it stops first.
    AbstractConnect::stop(true);
    {
        std::lock_guard lock(d->infoMutex);
        if (info == d->lastProduct)
            d->lastProduct = nullptr;
        if (info == d->currentProduct)
            d->currentProduct = nullptr;
        d->productInfos.remove(info);
        if (d->selectedProduct != info) {
            d->productInfos.remove(d->selectedProduct);
            delete d->selectedProduct;
            d->selectedProduct = info;
        }
    }
    AbstractConnect::start();
    d->openJobGate();
    return true;
}

bool AbstractVnpConnect::scan(Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    if (!d->closeJobGate(why))
        return false;
    // The flag is for the next run only: the old worker would take it and
    // drop the device records the selector may still hold.
    AbstractConnect::stop(false);
    d->scanOnly = true;
    AbstractConnect::start();
    d->openJobGate();
    return true;
}

bool AbstractVnpConnect::isBusy() const
{
    return vnpPrivate()->deviceBusy();
}

void AbstractVnpConnect::headunitRead()
{
    vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandHeadunitRead, {});
}

void AbstractVnpConnect::dspTest(DspTestCommand cmd, UINT64 chan, bool queue)
{
    if (queue)
        vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandDspTest,
                                   {static_cast<int>(cmd), static_cast<int64_t>(chan)});
    else
        vnpPrivate()->runDspTest(cmd, chan);
}

void AbstractVnpConnect::setMonitoringChannels(UINT64 inmask, UINT64 outmask)
{
    vnpPrivate()->inputMonitorMask = inmask;
    vnpPrivate()->outputMonitorMask = outmask;
}

QVnpMostDevice *AbstractVnpConnect::mostDevice() const
{
    return &vnpPrivate()->mostDeviceObject;
}

QVnpUdsDevice *AbstractVnpConnect::udsDevice() const
{
    return &vnpPrivate()->udsDeviceObject;
}

QVnpA2bDevice *AbstractVnpConnect::a2bDevice() const
{
    return &vnpPrivate()->a2bDeviceObject;
}

QVnpCanDevice *AbstractVnpConnect::canDevice() const
{
    return &vnpPrivate()->canDeviceObject;
}

bool AbstractVnpConnect::reset()
{
    return vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandRestart, {});
}

bool AbstractVnpConnect::flashFile(std::string path)
{
    return vnpPrivate()->queueTransfer(AbstractVnpConnectPrivate::CommandFlash, std::move(path));
}

bool AbstractVnpConnect::downloadNvmSettings(std::string path)
{
    return vnpPrivate()->queueTransfer(AbstractVnpConnectPrivate::CommandNvmSettings, std::move(path));
}

bool AbstractVnpConnect::downloadNvmFixedSettings(std::string path)
{
    return vnpPrivate()->queueTransfer(AbstractVnpConnectPrivate::CommandNvmFixedSettings, std::move(path));
}

bool AbstractVnpConnect::downloadNvmAppSettings(std::string path)
{
    return vnpPrivate()->queueTransfer(AbstractVnpConnectPrivate::CommandNvmAppSettings, std::move(path));
}

bool AbstractVnpConnect::factoryReset()
{
    return flashStatus() == FlashIdle &&
           vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandFactoryReset, {});
}

void AbstractVnpConnect::setConfigValue(int key, ConfigValue value)
{
    vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandConfigValues, {key, std::move(value)});
}

void AbstractVnpConnect::writeDspParam(VNP_DSP_PARAM cmd, UINT32 val)
{
    vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandDspParamWrite,
                               {static_cast<int>(cmd), static_cast<int>(val)});
}

void AbstractVnpConnect::sendDabCmdMessage(UINT8 command)
{
    if (flashStatus() == FlashIdle)
        vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandDabMessage, {int{command}});
}

void AbstractVnpConnect::sendDabCmdMessage(UINT8 command, int bytes)
{
    if (flashStatus() == FlashIdle)
        vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandDabMessage, {int{command}, bytes});
}

void AbstractVnpConnect::startDabScan()
{
    if (flashStatus() == FlashIdle)
        vnpPrivate()->queueCommand(AbstractVnpConnectPrivate::CommandDabScan, {});
}

FlashFileDevice AbstractVnpConnect::flashFileDevice() const
{
    FlashFileDevice device;
    device.firmwareVersion = firmwareVersion();
    if (const std::shared_ptr<vn::Vnp> link = vnpPrivate()->engine())
        device.productId = link->productId();
    device.recovery = state() == ConnectedRecovery;
    return device;
}

FlashFileCheckStatus AbstractVnpConnect::checkFlashFile(std::string filename, vn::Version &vers,
                                                        vn::Version &minPrevVers)
{
    return vndsp::connect::checkFlashFile(filename, flashFileDevice(), vers, minPrevVers);
}

AbstractVnpConnect::FlashStatus AbstractVnpConnect::flashStatus() const
{
    return static_cast<FlashStatus>(vnpPrivate()->flashStatus.load());
}

void AbstractVnpConnect::addDeviceFilter(std::list<std::string> descriptions, int list)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    std::lock_guard lock(d->infoMutex);
    if (list == 0)
        d->allowList.splice(d->allowList.end(), descriptions);
    else if (list == 1)
        d->denyList.splice(d->denyList.end(), descriptions);
}

void AbstractVnpConnect::clearDeviceFilter(int list)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    std::lock_guard lock(d->infoMutex);
    if (list == 0)
        d->allowList.clear();
    else if (list == 1)
        d->denyList.clear();
}

// ---- transfer handlers (on the thread that emits the request) ----

void AbstractVnpConnect::onDspRead(VnpDspSettings *settings, bool *bSuccess, UINT32, UINT32 presetFlags,
                                   UINT64 channelFlags)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    *bSuccess = false;
    const std::shared_ptr<vn::Vnp> link = d->engine();
    if (!link)
        return;
    if (link->mode() != ModeMdi) {
        // Nothing can be read over this link: the caller gets the defaults,
        // never the previous device's tune.
        vnp_dsp_settings_init(settings);
        *bSuccess = true;
        return;
    }
    DspReadMasks masks{d->filterReadFlags(ReadRequestParts), presetFlags, channelFlags};
    if (d->readVersionOnly)
        masks = {VersionPart, AllPresets, ~uint64_t{0}};
    {
        std::lock_guard lock(d->readMasksMutex);
        d->lastRead = masks;
    }
    const std::optional<int> read =
        d->runOnBlockCopy(*settings, d->timings.settingsRead, true, [&link, &masks](VnpDspSettings *block) {
            return link->dspRead(block, masks.parts, masks.presets, masks.channels, true);
        });
    *bSuccess = read && *read > 0;
}

void AbstractVnpConnect::onDspWrite(VnpDspSettings *settings, bool *bSuccess, UINT32 flags,
                                    UINT32 presetFlags, UINT64 channelFlags)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    *bSuccess = false;
    const std::shared_ptr<vn::Vnp> link = d->engine();
    if (!link)
        return;
    const State before = d->currentState();
    d->setState(Synchronizing, true);
    const uint32_t parts = d->filterReadFlags(flags);
    const std::optional<int> written =
        d->runOnBlockCopy(*settings, d->timings.dspTransfer, true, [&](VnpDspSettings *block) {
            return link->dspWrite(block, parts, presetFlags, channelFlags);
        });
    // A refused write is a failure, as for parameter writes.
    *bSuccess = written && *written > 0;
    d->endSynchronizing(before);
}

void AbstractVnpConnect::onDspParamRead(bool *bSuccess, VNP_DSP_PARAM param, UINT32 *value)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    // A time-out is a failure whatever the caller preset.
    *bSuccess = false;
    const std::shared_ptr<vn::Vnp> link = d->engine();
    if (!link)
        return;
    std::future<unsigned> job = link->dspParamRead(param);
    if (!d->awaitTransfer(job, d->timings.paramAccess))
        return;
    *value = job.get();
    *bSuccess = true;
}

void AbstractVnpConnect::onDspParamWrite(bool *bSuccess, VNP_DSP_PARAM param, UINT32 value)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    *bSuccess = false;
    const std::shared_ptr<vn::Vnp> link = d->engine();
    if (!link)
        return;
    const State before = d->currentState();
    d->setState(Synchronizing, true);
    std::future<int> job = link->dspParamWrite(param, static_cast<int>(value));
    *bSuccess = d->awaitTransfer(job, d->timings.paramAccess) && job.get() > 0;
    d->endSynchronizing(before);
}

void AbstractVnpConnect::onDabRead(VnpDabSettings *, bool *bSuccess, UINT32)
{
    *bSuccess = true;
}

void AbstractVnpConnect::onDabWrite(VnpDabSettings *, bool *, UINT32) {}

} // namespace vndsp::connect

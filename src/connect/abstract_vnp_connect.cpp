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
constexpr uint32_t AllPresets = 15;
constexpr uint32_t RestartBaudRate = 115200;
constexpr int ModeMdi = AbstractVnpConnectPrivate::ModeMdi;
constexpr int ModeLw = AbstractVnpConnectPrivate::ModeLw;
// The engine enters the link mode just after its connect job finished.
constexpr Ms ModeSettleTime{100};
// The first model version with channel monitoring.
constexpr int MonitoringVersion = 211;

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
    {0x400, AbstractVnpConnectPrivate::HeadunitPart},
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
    most.setShortLineWhile([this] { return requestsWait(); });
    can.setShortLineWhile([this] { return requestsWait(); });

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
    // Destroyed outside the lock: the engine joins its thread. Its jobs
    // broke with it.
    previous.reset();
    engineBell.ring();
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
    sleepUntil(std::chrono::steady_clock::now() + time);
}

bool AbstractVnpConnectPrivate::linkGone() const
{
    const std::shared_ptr<vn::Vnp> link = engine();
    return !link || link->mode() == 0;
}

void AbstractVnpConnectPrivate::keepUntilEnded(std::future<int> job, std::shared_ptr<void> buffer)
{
    std::lock_guard lock(pendingJobsMutex);
    std::erase_if(pendingJobs, [](PendingJob &pending) { return jobEnded(pending.job); });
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
    // Until then a device that just went is likely to come back (a restart,
    // a loose plug), and the search looks for it every pass pause.
    std::chrono::steady_clock::time_point searchQuicklyUntil{};
    // The connected phase runs: a stop meanwhile still keeps its untaken
    // edits.
    bool inConnectedPhase = false;
    try {
        while (!isFinal(currentState())) {
            setState(S::Searching, true);
            const bool found = findDevice();
            if (found) {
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
                    askForQueuedPumps();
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
                        tellBusLoss();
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
            // Nothing tells of a device being plugged in, so the search looks
            // again: seldom while none is expected, so that an idle program
            // does not wake ten times a second for it. A device a job
            // restarted is looked for at the quick pace until it is back.
            const auto now = std::chrono::steady_clock::now();
            if (found)
                searchQuicklyUntil = now + timings.quickSearch;
            const bool quickly = now < searchQuicklyUntil || deviceBusy();
            pause(quickly ? timings.passPause : timings.idleSearch);
            setConnected(false);
        }
    } catch (...) {
        if (inConnectedPhase)
            keepUntakenEdits();
        // A stop leaves no engine behind in the endpoints, and ends in the
        // state it names, whatever command ran: the link it found is gone.
        debugDevice.setVnp(nullptr);
        // Detached first, so nothing more is queued; what the buses still
        // held never goes: told as at a pull.
        attachEndpoints(nullptr);
        tellBusLoss();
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
    // Every pass sees a stop, also while the queue never runs dry (a script
    // keeping a bus busy) and the wait below never has to wait.
    checkRunState();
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
        if (event == vn::vnp::EventDeviceInfoUpdated)
            ++deviceReports;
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

void AbstractVnpConnectPrivate::tellBusLoss()
{
    // Without the engine nothing is known to have left: all is lost.
    const std::shared_ptr<vn::Vnp> link = engine();
    const uint64_t taken = link ? link->lineState().taken : 0;
    mostDeviceObject.markLinkLost(most.dropOnLinkLoss(taken));
    udsDeviceObject.markLinkLost(uds.dropOnLinkLoss(taken));
    a2bDeviceObject.markLinkLost(a2b.dropOnLinkLoss(taken));
    canDeviceObject.markLinkLost(can.dropOnLinkLoss(taken));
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
            {
                std::lock_guard lock(versionMutex);
                firmwareVersion = version;
            }
            judgeFlashedVersion(version);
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

bool AbstractVnpConnectPrivate::downloadConfig()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return false;
    std::future<int> job = link->configDownload(configure.fileName());
    const bool downloaded = awaitJob(job, timings.configDownload) && job.get() >= 1;
    // Also without a download, the copy is all that is known of the device.
    deviceConfig = configure.keep();
    return downloaded;
}

uint32_t AbstractVnpConnectPrivate::filterReadFlags(uint32_t flags)
{
    return filterPartsFor(flags, q->productFlags());
}

uint32_t AbstractVnpConnectPrivate::filterParamFlags(uint32_t flags)
{
    return (q->productFlags() & 0x2) ? flags : flags & ~uint32_t{0x1000};
}

bool AbstractVnpConnectPrivate::takesModelWrites() const
{
    return productLink && currentState() == AbstractVnpConnect::Connected;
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
    // A termination signal waits for a long command and the reconnection it
    // owns, as the window's quit does.
    vn::platform::setTerminationHold(
        this, [d] { return d->deviceBusy(); }, [d] { d->waitWhileBusy(); });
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
    d->endCommand(AbstractVnpConnectPrivate::CommandEnd::found(), before);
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
    d->endCommand(AbstractVnpConnectPrivate::CommandEnd::found(), before);
}

void AbstractVnpConnect::onDabRead(VnpDabSettings *, bool *bSuccess, UINT32)
{
    *bSuccess = true;
}

void AbstractVnpConnect::onDabWrite(VnpDabSettings *, bool *, UINT32) {}

} // namespace vndsp::connect

#pragma once

#include "connect/abstract_connect_p.h"
#include "connect/abstract_vnp_connect.h"
#include "connect/bus_devices.h"
#include "connect/bus_endpoints.h"
#include "protocol/vnp_client.h"
#include "protocol/work_queue.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vndsp::connect {

// The part mask without the parts a product with these capability flags
// cannot hold.
uint32_t filterPartsFor(uint32_t parts, uint32_t capabilities);

// What the last settings read asked of the device, kept for diagnostics.
struct DspReadMasks
{
    uint32_t parts = 0;
    uint32_t presets = 0;
    uint64_t channels = 0;
};

// The worker of a protocol-speaking connection. The state lock is the
// Lockable mutex of the base; the product records and the device filters sit
// under infoMutex, because the GUI thread reads and replaces them while the
// worker searches.
class AbstractVnpConnectPrivate : public AbstractConnectPrivate
{
public:
    using State = AbstractVnpConnect::State;
    using ProductInfo = AbstractVnpConnect::ProductInfo;
    static constexpr int TestResultSize = 4096;
    enum CommandType {
        CommandFlash = 0,
        CommandConfigValues = 1,
        CommandNvmSettings = 2,
        CommandNvmFixedSettings = 3,
        CommandNvmAppSettings = 4,
        CommandMostPump = 7,
        CommandUdsPump = 8,
        CommandA2bPump = 9,
        CommandCanPump = 10,
        CommandRestart = 11,
        CommandFactoryReset = 12,
        CommandDspTest = 13,
        CommandHeadunitRead = 14,
        CommandDspParamWrite = 15,
        CommandDabMessage = 16,
        CommandDabScan = 17,
    };
    // The flash area each NVM download reads, and how much of it.
    static constexpr uint32_t NvmDownloadLength = 0x100000;
    // The engine's link modes the connection tells apart.
    static constexpr int ModeMdi = 3;
    static constexpr int ModeLw = 4;
    // The settings part of the head unit's controls.
    static constexpr uint32_t HeadunitPart = 0x10;

    // What a device command ends in, returned by the command and applied
    // once by endCommand: the state, what the window is told, and whether
    // the device is searched for again.
    struct CommandEnd
    {
        enum class StateAfter {
            Found,      // the connected state the command found
            Restarting, // the device restarts
            Unchanged,  // the command changed no state
        };
        // Any failure is told once and starts the worker anew.
        enum class Failure {
            None,
            Flash,             // flashUpdateFailed, with the flash status ended in error
            FlashVerification, // flashUpdateVerificationFailed, likewise
            Reset,             // resetFailed
            // configUploadFailed: the device did not take its configuration,
            // which the copy holds again; the device stays as it was, so no
            // new worker.
            ConfigUpload,
        };
        StateAfter state = StateAfter::Found;
        Failure failure = Failure::None;
        // The device restarted: the connected phase ends.
        bool searchAgain = false;
        // A recovery link is over with the restart.
        bool recoveryOver = false;

        static CommandEnd found() { return {}; }
        static CommandEnd unchanged() { return {StateAfter::Unchanged}; }
        static CommandEnd failed(Failure failure) { return {StateAfter::Found, failure}; }
        static CommandEnd restarted(bool recoveryOver)
        {
            return {StateAfter::Restarting, Failure::None, true, recoveryOver};
        }
    };

    AbstractVnpConnectPrivate();
    ~AbstractVnpConnectPrivate() override;

    AbstractVnpConnect *vq() const { return static_cast<AbstractVnpConnect *>(q); }

    int onDeviceIdentified(uint16_t productId) override;
    void setConnected(bool value) override;
    bool downloadConfig() override;
    void uploadConfig() override;

    virtual void setState(State state, bool notify);
    State currentState() const;
    // Every device command, and every DSP write or parameter write, ends
    // here: in the state it found (found) unless its job is to change the
    // link, telling a failure once.
    void endCommand(const CommandEnd &end, State found);
    bool takesModelWrites() const override;
    virtual void processCommand();
    // The device search: true when a device is open, vnp runs on it and
    // currentProduct describes it.
    virtual bool findDevice() = 0;
    virtual bool initializeVnp(std::shared_ptr<vn::IODevice> device);
    // The restart command: the device restarts, or the failure is told.
    virtual CommandEnd restartDevice();
    // 0 when info is the selected device.
    virtual int isSameDevice(ProductInfo *info) = 0;
    virtual uint32_t filterReadFlags(uint32_t flags);
    virtual uint32_t filterParamFlags(uint32_t flags);

    // Refused while not connected, and a long command also while a search or
    // restart is about to stop the worker.
    bool queueCommand(int type, std::vector<ConfigValue> arguments);
    // Asks for a pump of the endpoint's bus (command type) unless one waits
    // already.
    void requestPump(QVnpBusEndpoint &endpoint, int type);
    // Commands just opened: every bus whose sends were queued while the
    // device was identified (their pumps refused then) gets its pump.
    void askForQueuedPumps();
    // Drops what the buses hold and tells each bus's log and scripts what
    // the link took with it.
    void tellBusLoss();
    // One pump turn of the bus: it gives way to the commands and model
    // writes that wait, and its next turn queues behind them.
    void pumpBus(QVnpBusEndpoint &endpoint, int type);

    // Long commands: the flash, NVM download, configuration and factory reset
    // commands from their acceptance to their end, a configuration upload of
    // the identification while it runs, and the reconnection to a device one
    // of them restarted (bounded by timings.reconnect). A search, a device
    // selection or the restart after a failure never cuts one: the first two
    // are refused meanwhile, the restart follows the last job's end.
    static bool isLongCommand(int type);
    bool deviceBusy() const;
    // Why the worker may not be started, stopped or searched with now.
    using Refusal = AbstractVnpConnect::Refusal;
    Refusal refusal() const;
    // The one gate of every start, stop, recovery start, search and device
    // selection: closes it when no long command is under way and the device
    // list is not open, after which no long command is accepted until
    // openGate. Otherwise false, with the reason in why. Each successful
    // close is paired with one openGate.
    bool closeGate(Refusal *why = nullptr);
    void openGate();
    // While the device list is open its records stay as they are: no search
    // starts, and a restart after a failure waits for the release.
    void holdDeviceList();
    void releaseDeviceList();
    bool workerRunning() const override;
    // A long command of the worker's own; false, and nothing begun, while the
    // gate is closed (a stop is on its way).
    bool beginLongCommand();
    // restarted: the job restarted the device, whose reconnection is
    // awaited. The restart a failure asked for meanwhile follows the last job.
    void endLongCommand(bool restarted);
    // The identification ended: the reconnection awaited is over.
    void endReconnection();
    // The restart after a failure (GUI thread): at once while no long command
    // is under way and the device list is closed, otherwise once the last
    // job has ended and the list is closed.
    void restartAfterFailure();
    // Asks for that restart from any thread.
    void requestRestartAfterFailure();
    // Every queued command belongs to the device it was given for: when that
    // device goes the queue is emptied, each command ends there and its
    // caller hears of the failure; nothing reaches the next device.
    void dropDeviceCommands();
    // The guard of the flash and NVM commands: no flash under way.
    bool flashAccepted() const;
    // Queues a flash or an NVM download of the file while no flash runs;
    // false when refused.
    bool queueTransfer(int type, std::string path);
    // Takes the next command. With wait, an empty queue is waited on for up
    // to timeoutMs, together with the worker's other work: the wait ends
    // (false) as soon as a model record may be written or monitoring is due.
    bool popCommand(ConnectCommand &command, uint32_t timeoutMs, bool wait);
    // A model record waits that may be written now: plainly connected, no
    // tune being read, and the pause after the previous record over.
    bool modelWriteDue();
    // A command other than a bus pump waits.
    bool deviceCommandWaits();
    // The order the worker takes commands in, lowest first and in their
    // order among equals: the user's own work (device commands), then the
    // pumps of the buses whose sends await an answer (UDS, A2B), then the
    // pumps of bulk records (MOST, CAN).
    static int commandRank(const ConnectCommand &command);
    // A pump of a bus whose sends await an answer waits.
    bool requestPumpWaits();
    // A UDS or A2B request awaits its answer or waits to go: the bulk buses
    // then keep the line ahead of it short.
    bool requestsWait();
    // The engine's reports, on its thread: each keeps the status and emits it.
    void onFlashStatus(const vn::vnp::FlashStatus &status);
    void onFileTransferStatus(const vn::vnp::FileTransferStatus &status);
    CommandEnd headunitRead();
    // Runs one device test into a buffer of its own; on success reports a
    // copy of the results through dspTestComplete.
    void runDspTest(DspTestCommand cmd, uint64_t mask);

    // The engine of the open device; only the worker replaces it.
    std::shared_ptr<vn::Vnp> engine() const;
    void setEngine(std::shared_ptr<vn::Vnp> next);

    // The wait of a transfer asked for through a request signal: stoppable
    // like awaitJob, but a stop ends it as a failure instead of throwing
    // through the emission; the stop stays requested, so the worker's next
    // wait point ends the run. A link the engine has declared gone ends it
    // as a failure at once: the engine runs no job over it.
    template <typename T> bool awaitTransfer(std::future<T> &job, std::chrono::milliseconds timeout);
    // Runs a settings job on a copy of the block, which lives until the job
    // ends: the engine may go on with a job the worker stopped waiting for
    // while the worker converts the next edits into the block. A job that
    // ended leaves its copy as the block, as if it had worked in place.
    // stopEnds: a stop ends the wait as a failure instead of throwing.
    // The job's result, or nullopt when the wait ended first (also at once
    // when the engine declared the link gone).
    std::optional<int> runOnBlockCopy(VnpDspSettings &block, std::chrono::milliseconds timeout, bool stopEnds,
                                      const std::function<std::future<int>(VnpDspSettings *)> &start);

    // Record bookkeeping under infoMutex.
    void setCurrentProduct(ProductInfo *info);
    void appendProductInfo(ProductInfo *info);

    vn::QVnpDebugDevice debugDevice;
    vn::threadwrapper::WorkQueue<ConnectCommand> commandQueue;

    mutable std::mutex versionMutex;
    vn::Version firmwareVersion{};

    std::atomic<bool> mdiLinkSeen{false};
    // The engine's reports of what the device is (its versions among them),
    // counted as they arrive.
    std::atomic<uint64_t> deviceReports{0};
    // Commands are accepted from the moment the device is identified, before
    // the connected state and signal announce it, until setConnected
    // reports it either way.
    std::atomic<bool> commandsOpen{false};
    std::atomic<bool> restartPending{false};
    // The version a flash's image reports, while the device restarts into
    // it: the next identification compares what the device runs with it.
    // Worker only.
    std::optional<vn::Version> awaitedVersion;
    // The configuration as the device holds it: what the last download
    // brought or the last upload the device took. Worker only.
    IniConfigure::Kept deviceConfig;
    // The link is to a product this program knows, not a recovery link: set
    // by the identification, cleared when the link ends. Model writes go
    // only to such a link.
    std::atomic<bool> productLink{false};
    std::atomic<bool> scanOnly{false};
    // The worker's body runs.
    std::atomic<bool> running{false};
    State state = AbstractVnpConnect::Disconnected;
    // Held across a state change and its notification; recursive, so a
    // receiver may change the state again.
    std::recursive_mutex stateNotifyMutex;

    std::atomic<int> flashStatus{AbstractVnpConnect::FlashIdle};
    std::atomic<int> flashProgress{0};
    std::atomic<int> transferStatus{AbstractVnpConnect::FileTransferIdle};
    std::atomic<int> transferProgress{0};

    mutable std::mutex infoMutex;
    std::list<ProductInfo *> productInfos;
    ProductInfo *selectedProduct = nullptr;
    ProductInfo *currentProduct = nullptr;
    ProductInfo *lastProduct = nullptr;
    std::list<std::string> allowList;
    std::list<std::string> denyList;

    std::atomic<uint64_t> outputMonitorMask{0};
    std::atomic<uint64_t> inputMonitorMask{0};

    // Whether the engine is writing an image into the device; shut-down waits
    // for that to end rather than close the device under it.
    void waitForFlashJob();
    // Until no long command is queued or runs (or the flash's bound passed),
    // and the reconnection a job owns is over (or its bound passed): what
    // the window's quit waits for.
    void waitWhileBusy();

    // Each bus endpoint with its signal object; the objects are wired to
    // the endpoints by the constructor.
    QVnpMost most;
    QVnpMostDevice mostDeviceObject;
    QVnpUds uds;
    QVnpUdsDevice udsDeviceObject;
    QVnpA2b a2b;
    QVnpA2bDevice a2bDeviceObject;
    QVnpCan can;
    QVnpCanDevice canDeviceObject;

    mutable std::mutex readMasksMutex;
    DspReadMasks lastRead;

protected:
    void threadBody() override;

private:
    void connectedStep();
    // Sleeps for time; a stop request ends it by throwing.
    void pause(std::chrono::milliseconds time);
    // Rung by the engine when a job ends, when the link changes and when the
    // device reports (its identity, a transfer's state), and when an engine
    // goes (its jobs break): the waits for a job or for the link sleep on it,
    // so each ends at once when what it waits for arrives, or at its
    // time-out.
    vn::EventCount engineBell;
    // When the monitoring tests run next. Worker.
    std::chrono::steady_clock::time_point nextMonitor{};
    // Waits for a device job. On the worker a stop request ends the wait at
    // once: the restart after a failure, which the GUI thread runs, never
    // sits out a long job of the device.
    // linkEnds: a job over a link that went (the engine's mode 0) fails at
    // once instead of waiting out its time-out; only for jobs that need the
    // link up (not a probe or a restart, during which it drops by design).
    template <typename T>
    bool awaitJob(std::future<T> &job, std::chrono::milliseconds timeout, bool linkEnds = false);
    // Sleeps on the engine's bell until done() holds (true) or the deadline
    // (false, unless done() holds by then); a stop request throws. Worker.
    template <typename Done> bool waitForEngine(std::chrono::steady_clock::time_point deadline, Done &&done);
    // The engine has declared the link gone.
    bool linkGone() const;
    void attachEndpoints(vn::Vnp *vnp);
    void installHandlers(vn::Vnp *vnp);
    // Starts the device's reset, enters Restarting and waits; the rate goes
    // back to 115200 whatever happened. -1 when the reset did not complete.
    int resetDevice(bool &completed);
    void monitor();
    // Command execution on the worker: each returns how it ends.
    CommandEnd runCommand(const ConnectCommand &command);
    CommandEnd flashImage(const std::string &path);
    // After the flash: the restart into the new image. flashed: the version
    // the image reports, when it tells the image from what ran before.
    CommandEnd restartAfterFlash(vn::Vnp &link, const std::optional<vn::Version> &flashed);
    // What the engine found, within the reprobe time, after a restart that
    // was asked for when it had had reportsBefore device reports.
    enum class FoundAgain { Image, OldImage, NotFound };
    FoundAgain foundAgainAfterRestart(vn::Vnp &link, const vn::Version &flashed, uint64_t reportsBefore);
    // The identification after a flash's restart: a device found again on
    // another version than the image's did not take the flash, whatever the
    // restarts answered, and the user is told.
    void judgeFlashedVersion(const vn::Version &running);
    CommandEnd writeConfigValues(const std::vector<ConfigValue> &args);
    // The upload and the restart it asks for, without their long command.
    CommandEnd uploadConfigFile(vn::Vnp &link);
    CommandEnd downloadNvm(int area, const std::string &path);
    CommandEnd runFactoryReset();
    CommandEnd writeDspParam(VNP_DSP_PARAM id, int value);
    // A flash that failed during the upload has left the status at a step
    // of it: the failure is reported, so the guard and the pages see it.
    void reportFlashFailed();

    // Jobs the worker stopped waiting for (a time-out, a stop), kept with
    // the buffers the engine may still read or fill until they end.
    struct PendingJob
    {
        std::future<int> job;
        std::shared_ptr<void> buffer;
    };
    std::mutex pendingJobsMutex;
    std::vector<PendingJob> pendingJobs;
    void keepUntilEnded(std::future<int> job, std::shared_ptr<void> buffer);

    // Marks the flash job running for its lifetime, also when a stop ends
    // the wait.
    struct FlashJobMark
    {
        explicit FlashJobMark(AbstractVnpConnectPrivate &d);
        ~FlashJobMark();
        AbstractVnpConnectPrivate &d;
    };
    std::mutex flashJobMutex;
    vn::EventCount flashJobEnded;
    bool flashJobRunning = false;

    // The long commands and the gate, under gateMutex; it is taken before the
    // command queue's lock, never after.
    mutable std::mutex gateMutex;
    // Rung when a long command ends.
    vn::EventCount longCommandEnded;
    int longCommands = 0;
    int gateHolds = 0;
    int listHolds = 0;
    bool restartAfterLongCommands = false;
    std::chrono::steady_clock::time_point reconnectBy{};

    mutable std::mutex vnpMutex;
    std::shared_ptr<vn::Vnp> vnp;
    std::atomic<std::thread::id> workerThread{};
};

template <typename T>
bool AbstractVnpConnectPrivate::awaitJob(std::future<T> &job, std::chrono::milliseconds timeout,
                                         bool linkEnds)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Off the worker no stop ends it: the job's end, or the engine's going,
    // which breaks it, rings the bell.
    if (std::this_thread::get_id() != workerThread.load())
        return engineBell.waitUntil([&] { return jobEnded(job); }, end);
    for (;;) {
        // Read before looking, so that a job ending or a link going after
        // the look ends the wait below at once.
        const uint64_t seen = engineBell.count();
        checkRunState();
        if (linkEnds && linkGone())
            return jobEnded(job);
        if (jobEnded(job))
            return true;
        if (!vn::threadwrapper::waitForRing(*this, engineBell, seen, end))
            return jobEnded(job);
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

template <typename T>
bool AbstractVnpConnectPrivate::awaitTransfer(std::future<T> &job, std::chrono::milliseconds timeout)
{
    try {
        return awaitJob(job, timeout, true);
    } catch (const ThreadAbortException &) {
        return false;
    }
}

} // namespace vndsp::connect

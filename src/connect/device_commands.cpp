// The device commands: their queue, the worker's turn that takes one, each
// command's work on the device, and the one place where a command ends.

#include "connect/abstract_vnp_connect.h"
#include "connect/abstract_vnp_connect_p.h"

#include "base/debug_trace.h"
#include "model/dsp_converter.h"
#include "model/dsp_model.h"

#include <algorithm>

namespace vndsp::connect {

using model::DspModel;
using Ms = std::chrono::milliseconds;

namespace {

// The version an image reports once the device runs it; none when the file
// does not load.
std::optional<vn::Version> imageVersion(const std::string &path)
{
    vn::QQmfFile file;
    if (file.load(path) != 0 || !file.image().version())
        return std::nullopt;
    return *file.image().version();
}

} // namespace

// ---- the queue ----

bool AbstractVnpConnectPrivate::queueCommand(int type, std::vector<ConfigValue> arguments)
{
    const bool isLong = isLongCommand(type);
    std::lock_guard lock(gateMutex);
    if (isLong && gateHolds > 0)
        return false;
    // Checked under the queue's lock: a lost device clears the flag before
    // it empties the queue, so no command is left for the next device.
    if (!commandQueue.pushIf({type, std::move(arguments)}, [this] { return connected || commandsOpen; }))
        return false;
    if (isLong)
        ++longCommands;
    return true;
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

void AbstractVnpConnectPrivate::requestPump(QVnpBusEndpoint &endpoint, int type)
{
    // Refused while commands are closed: the records wait in the endpoint,
    // and the opening of commands asks for them (askForQueuedPumps). A
    // refusal that crossed that opening found the pump claimed by this
    // caller, so the opening asked for nothing: the caller asks once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!endpoint.claimPump() || queueCommand(type, {}))
            return;
        endpoint.releasePump();
        if (!connected && !commandsOpen)
            return;
    }
}

void AbstractVnpConnectPrivate::askForQueuedPumps()
{
    const std::pair<QVnpBusEndpoint *, int> buses[] = {
        {&most, CommandMostPump}, {&uds, CommandUdsPump}, {&a2b, CommandA2bPump}, {&can, CommandCanPump}};
    for (const auto &[endpoint, type] : buses) {
        if (endpoint->queuedCount() > 0)
            requestPump(*endpoint, type);
    }
}

void AbstractVnpConnectPrivate::pumpBus(QVnpBusEndpoint &endpoint, int type)
{
    // The user's own work goes first; a bus of bulk records also gives way
    // to a request that waits to go.
    const bool bulk = commandRank({type, {}}) == 2;
    const auto otherWork = [this, bulk] {
        return stopToken().stop_requested() || deviceCommandWaits() || modelWriteDue() ||
               (bulk && requestPumpWaits());
    };
    // While the line takes what is ahead the worker sleeps, as it does for
    // a command; any command, a stop or a model record ends the sleep.
    const auto waitForLine = [this, otherWork](std::chrono::steady_clock::time_point until) {
        const uint64_t seen = workBell.count();
        if (otherWork())
            return;
        vn::threadwrapper::waitForRing(*this, workBell, seen, until);
    };
    const QVnpBusEndpoint::PumpResult turn = endpoint.pumpTurn(otherWork, waitForLine, stopToken());
    if (turn.more)
        requestPump(endpoint, type);
}

int AbstractVnpConnectPrivate::commandRank(const ConnectCommand &command)
{
    switch (command.type) {
    case CommandUdsPump:
    case CommandA2bPump:
        return 1;
    case CommandMostPump:
    case CommandCanPump:
        return 2;
    default:
        return 0;
    }
}

bool AbstractVnpConnectPrivate::deviceCommandWaits()
{
    return commandQueue.any([](const ConnectCommand &command) { return commandRank(command) == 0; });
}

bool AbstractVnpConnectPrivate::requestPumpWaits()
{
    return commandQueue.any([](const ConnectCommand &command) { return commandRank(command) == 1; });
}

bool AbstractVnpConnectPrivate::requestsWait()
{
    return uds.awaitingAnswers() > 0 || uds.hasQueued() || a2b.awaitingAnswers() > 0 || a2b.hasQueued();
}

bool AbstractVnpConnectPrivate::popCommand(ConnectCommand &command, uint32_t timeoutMs, bool wait)
{
    using Clock = std::chrono::steady_clock;
    const auto end = timeoutMs == 0 ? Clock::time_point::max() : Clock::now() + Ms(timeoutMs);
    for (;;) {
        // Read before looking, so that work arriving after the look ends
        // the wait below at once.
        const uint64_t seen = workBell.count();
        if (commandQueue.popFirstRanked(command, commandRank))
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
        if (isLongCommand(command.type))
            endLongCommand(false);
    }
}

// ---- the worker's turn ----

void AbstractVnpConnectPrivate::processCommand()
{
    ConnectCommand command;
    if (!popCommand(command, static_cast<uint32_t>(timings.queueWait.count()), true))
        return;
    const State found = currentState();
    // A long command ends after the command's end, also when a stop ends its
    // wait.
    struct LongCommandEnd
    {
        AbstractVnpConnectPrivate *d;
        ~LongCommandEnd()
        {
            if (d)
                d->endLongCommand(d->restartPending);
        }
    } longCommandEnd{isLongCommand(command.type) ? this : nullptr};
    endCommand(runCommand(command), found);
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::runCommand(const ConnectCommand &command)
{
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
            return flashImage(*path);
        break;
    case CommandConfigValues:
        return writeConfigValues(args);
    case CommandNvmSettings:
    case CommandNvmFixedSettings:
    case CommandNvmAppSettings:
        if (const std::string *path = text(0)) {
            static constexpr int kArea[] = {1, 3, 2};
            return downloadNvm(kArea[command.type - CommandNvmSettings], *path);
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
        return restartDevice();
    case CommandFactoryReset:
        return runFactoryReset();
    case CommandDspTest:
        if (args.size() >= 2 && std::holds_alternative<int>(args[0]) &&
            std::holds_alternative<int64_t>(args[1]))
            runDspTest(static_cast<DspTestCommand>(std::get<int>(args[0])),
                       static_cast<uint64_t>(std::get<int64_t>(args[1])));
        break;
    case CommandHeadunitRead:
        return headunitRead();
    case CommandDspParamWrite:
        if (integer(0) && integer(1))
            return writeDspParam(*integer(0), *integer(1));
        break;
    default:
        // The DAB commands, the reserved types and anything above are taken
        // and dropped.
        break;
    }
    return CommandEnd::unchanged();
}

void AbstractVnpConnectPrivate::endCommand(const CommandEnd &end, State found)
{
    using Failure = CommandEnd::Failure;
    if (end.failure == Failure::Flash || end.failure == Failure::FlashVerification)
        reportFlashFailed();
    switch (end.state) {
    case CommandEnd::StateAfter::Found:
        // A write made while the device is still being identified (a flash's
        // settings written back) leaves the connection Connecting: whoever
        // hears Connected may queue a command at once, and commands are taken
        // only once the identification has ended. No command makes a link
        // another kind.
        setState(found, true);
        break;
    case CommandEnd::StateAfter::Restarting:
        setState(AbstractVnpConnect::Restarting, true);
        break;
    case CommandEnd::StateAfter::Unchanged:
        break;
    }
    if (end.recoveryOver)
        recovery = false;
    // The connected phase ends even when the link came back before the
    // worker saw it drop.
    if (end.searchAgain)
        restartPending = true;
    switch (end.failure) {
    case Failure::None:
        return;
    case Failure::ConfigUpload:
        emit vq()->configUploadFailed();
        return;
    case Failure::Flash:
        emit vq()->flashUpdateFailed();
        break;
    case Failure::FlashVerification:
        emit vq()->flashUpdateVerificationFailed();
        break;
    case Failure::Reset:
        emit vq()->resetFailed();
        break;
    }
    requestRestartAfterFailure();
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

// ---- the commands ----

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::flashImage(const std::string &path)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return CommandEnd::unchanged();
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
    // Whether the device restarted into the image is told by the version it
    // reports when found again, unless the image has the version it runs.
    std::optional<vn::Version> newVersion = imageVersion(path);
    if (newVersion && (*newVersion <=> vq()->firmwareVersion()) == 0)
        newVersion.reset();
    const bool overMdi = link->mode() == ModeMdi;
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
    awaitedVersion.reset();
    if (!flashed)
        return CommandEnd::failed(CommandEnd::Failure::Flash);
    if (const int result = job.get(); result < 0)
        return CommandEnd::failed(result == -6 ? CommandEnd::Failure::FlashVerification
                                               : CommandEnd::Failure::Flash);
    return restartAfterFlash(*link, overMdi ? newVersion : std::nullopt);
}

AbstractVnpConnectPrivate::CommandEnd
AbstractVnpConnectPrivate::restartAfterFlash(vn::Vnp &link, const std::optional<vn::Version> &flashed)
{
    // The link drops with the restart and the worker searches again; an
    // answered restart says only that the device restarts, not into what:
    // the version it reports when found again decides.
    awaitedVersion = flashed;
    bool completed = false;
    uint64_t reportsBefore = deviceReports;
    if ((resetDevice(completed) >= 0 && completed) || recovery)
        return CommandEnd::restarted(true);
    // The restart's answer was lost, damaged or refused, and the flash
    // worked: the device may well run the image already, found again by the
    // engine on its own. The version it then reports decides, never the
    // answers: a device running the image is not restarted again. Only one
    // that still runs the old image is restarted once more, and told as a
    // failed restart, once, if it stays there. A device not found meanwhile
    // is still restarting, which the worker's search finds.
    if (!flashed || foundAgainAfterRestart(link, *flashed, reportsBefore) != FoundAgain::OldImage)
        return CommandEnd::restarted(false);
    reportsBefore = deviceReports;
    bool again = false;
    if ((resetDevice(again) >= 0 && again) ||
        foundAgainAfterRestart(link, *flashed, reportsBefore) != FoundAgain::OldImage)
        return CommandEnd::restarted(false);
    awaitedVersion.reset();
    return CommandEnd::failed(CommandEnd::Failure::Reset);
}

void AbstractVnpConnectPrivate::judgeFlashedVersion(const vn::Version &running)
{
    const std::optional<vn::Version> awaited = std::exchange(awaitedVersion, std::nullopt);
    if (!awaited || (running <=> *awaited) == 0)
        return;
    debugTrace(nullptr, "Flash failed: the device restarted on version " + running.toString() +
                            ", not on the image's " + awaited->toString());
    // The device runs, on its old firmware: it stays connected, and the
    // failure is told as a restart that did not bring the image up.
    emit vq()->resetFailed();
}

AbstractVnpConnectPrivate::FoundAgain
AbstractVnpConnectPrivate::foundAgainAfterRestart(vn::Vnp &link, const vn::Version &flashed,
                                                  uint64_t reportsBefore)
{
    // Only a report that came after the restart was asked for speaks of the
    // device as it runs now: the engine clears what it knew when it probes.
    vn::Version running;
    const bool found = waitForEngine(std::chrono::steady_clock::now() + timings.reprobe, [&] {
        return deviceReports > reportsBefore && link.mode() == ModeMdi && link.appVersion(running);
    });
    if (!found)
        return FoundAgain::NotFound;
    return (running <=> flashed) == 0 ? FoundAgain::Image : FoundAgain::OldImage;
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::restartDevice()
{
    if (!engine())
        return CommandEnd::unchanged();
    bool completed = false;
    const int result = resetDevice(completed);
    // A reset that failed ends Restarting too: the link may stay up, and
    // nothing else would leave that state.
    if (!completed || result < 0)
        return CommandEnd::failed(CommandEnd::Failure::Reset);
    return CommandEnd::restarted(false);
}

AbstractVnpConnectPrivate::CommandEnd
AbstractVnpConnectPrivate::writeConfigValues(const std::vector<ConfigValue> &args)
{
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        if (const int *key = std::get_if<int>(&args[i]))
            configure.setValue(*key, args[i + 1]);
    }
    // The upload ends itself: the identification runs it too.
    uploadConfig();
    return CommandEnd::unchanged();
}

void AbstractVnpConnectPrivate::uploadConfig()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link || !beginLongCommand()) {
        // Nothing reached the device: the copy names what it holds again.
        configure.restore(deviceConfig);
        emit vq()->configUploadFailed();
        return;
    }
    // Also run by the identification, before any command: the state to end
    // in is the one found here.
    const State found = currentState();
    struct LongCommandEnd
    {
        AbstractVnpConnectPrivate &d;
        ~LongCommandEnd() { d.endLongCommand(false); }
    } longCommandEnd{*this};
    endCommand(uploadConfigFile(*link), found);
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::uploadConfigFile(vn::Vnp &link)
{
    std::future<int> job = link.configUpload(configure.fileName());
    if (!awaitJob(job, timings.configUpload) || job.get() < 0) {
        // Refused, failed or unanswered: the device keeps what it held, and
        // so does the copy, which the vehicle form shows and a flash of a
        // product that forgets its vehicle writes back.
        debugTrace(nullptr, "Configuration upload failed: the device keeps its configuration");
        configure.restore(deviceConfig);
        return CommandEnd::failed(CommandEnd::Failure::ConfigUpload);
    }
    deviceConfig = configure.keep();
    bool completed = false;
    // A recovery link whose restart failed is searched for again all the same.
    if (resetDevice(completed) >= 0 || recovery)
        return CommandEnd::restarted(true);
    return CommandEnd::found();
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::downloadNvm(int area,
                                                                             const std::string &path)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return CommandEnd::unchanged();
    setState(AbstractVnpConnect::Downloading, true);
    // The device has the download wait to start sending; from then on the
    // device is busy until the transfer ends, which the engine bounds. The
    // progress and the end arrive through the transfer status.
    transferStatus = AbstractVnpConnect::FileTransferIdle;
    std::future<int> job = link->flashRead(area, 0, static_cast<int>(NvmDownloadLength), path);
    const auto startBy = std::chrono::steady_clock::now() + timings.nvmDownload;
    waitForEngine(startBy, [this, &job] {
        return jobEnded(job) || transferStatus != AbstractVnpConnect::FileTransferIdle;
    });
    bool ended = jobEnded(job);
    if (!ended && transferStatus != AbstractVnpConnect::FileTransferIdle)
        ended = awaitJob(job, timings.nvmTransfer);
    // A read that ended reports its own end, a failure among them; one this
    // wait gave up on would report nothing the page hears before it ends.
    if (!ended) {
        debugTrace(nullptr, "NVM download failed: the device did not send the flash area in time");
        transferStatus = AbstractVnpConnect::FileTransferError;
        transferProgress = 0;
        emit vq()->fileTransferStatusChanged(AbstractVnpConnect::FileTransferError, 0);
    }
    return CommandEnd::found();
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::runFactoryReset()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return CommandEnd::unchanged();
    setState(AbstractVnpConnect::FactoryResetting, true);
    std::future<int> job = link->factoryReset();
    // A device that refused keeps every setting: no restart to show.
    if (!awaitJob(job, timings.factoryReset) || job.get() < 0)
        return CommandEnd::failed(CommandEnd::Failure::Reset);
    pause(timings.factoryResetPause);
    return CommandEnd::restarted(false);
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::writeDspParam(VNP_DSP_PARAM id, int value)
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return CommandEnd::unchanged();
    setState(AbstractVnpConnect::Synchronizing, true);
    std::future<int> job = link->dspParamWrite(id, value);
    if (!awaitJob(job, timings.paramAccess, true) || job.get() < 0)
        debugTrace(nullptr, "DSP parameter " + std::to_string(id) +
                                " write failed: the device refused or did not answer");
    return CommandEnd::found();
}

AbstractVnpConnectPrivate::CommandEnd AbstractVnpConnectPrivate::headunitRead()
{
    const std::shared_ptr<vn::Vnp> link = engine();
    if (!link)
        return CommandEnd::unchanged();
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
    return CommandEnd::found();
}

// ---- the public operations that queue a command ----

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

} // namespace vndsp::connect

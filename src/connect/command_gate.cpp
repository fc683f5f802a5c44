// The long commands and the gate they share with the worker's starts, stops
// and searches: a flash, a download, a configuration change or a factory
// reset is never cut by a new search, and the restart after a failure follows
// the last long command's end.

#include "connect/abstract_vnp_connect.h"
#include "connect/abstract_vnp_connect_p.h"

#include <algorithm>

namespace vndsp::connect {

namespace {

// Runs act with the gate closed; false, with the reason in why, while a long
// command or the open device list keeps it open.
template <typename Act>
bool throughGate(AbstractVnpConnectPrivate *d, AbstractVnpConnect::Refusal *why, Act &&act)
{
    if (!d->closeGate(why))
        return false;
    act();
    d->openGate();
    return true;
}

} // namespace

bool AbstractVnpConnectPrivate::isLongCommand(int type)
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
    std::lock_guard lock(gateMutex);
    return longCommands > 0 || std::chrono::steady_clock::now() < reconnectBy;
}

AbstractVnpConnect::Refusal AbstractVnpConnectPrivate::refusal() const
{
    std::lock_guard lock(gateMutex);
    if (longCommands > 0 || std::chrono::steady_clock::now() < reconnectBy)
        return Refusal::LongCommand;
    if (listHolds > 0)
        return Refusal::DeviceListOpen;
    return Refusal::None;
}

bool AbstractVnpConnectPrivate::closeGate(Refusal *why)
{
    std::lock_guard lock(gateMutex);
    Refusal refused = Refusal::None;
    if (longCommands > 0 || std::chrono::steady_clock::now() < reconnectBy)
        refused = Refusal::LongCommand;
    else if (listHolds > 0)
        refused = Refusal::DeviceListOpen;
    if (why)
        *why = refused;
    if (refused != Refusal::None)
        return false;
    ++gateHolds;
    return true;
}

void AbstractVnpConnectPrivate::openGate()
{
    std::lock_guard lock(gateMutex);
    if (gateHolds > 0)
        --gateHolds;
}

void AbstractVnpConnectPrivate::holdDeviceList()
{
    std::lock_guard lock(gateMutex);
    ++listHolds;
}

void AbstractVnpConnectPrivate::releaseDeviceList()
{
    bool restart = false;
    {
        std::lock_guard lock(gateMutex);
        if (listHolds > 0)
            --listHolds;
        restart = listHolds == 0 && longCommands == 0 && std::exchange(restartAfterLongCommands, false);
    }
    if (restart)
        requestRestartAfterFailure();
}

bool AbstractVnpConnectPrivate::workerRunning() const
{
    return running;
}

bool AbstractVnpConnectPrivate::beginLongCommand()
{
    std::lock_guard lock(gateMutex);
    if (gateHolds > 0)
        return false;
    ++longCommands;
    return true;
}

void AbstractVnpConnectPrivate::endLongCommand(bool restarted)
{
    bool restart = false;
    {
        std::lock_guard lock(gateMutex);
        if (restarted)
            reconnectBy = std::chrono::steady_clock::now() + timings.reconnect;
        if (longCommands > 0)
            --longCommands;
        restart = longCommands == 0 && listHolds == 0 && std::exchange(restartAfterLongCommands, false);
    }
    longCommandEnded.ring();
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
    {
        std::lock_guard lock(gateMutex);
        reconnectBy = {};
    }
    longCommandEnded.ring();
}

void AbstractVnpConnectPrivate::restartAfterFailure()
{
    {
        std::lock_guard lock(gateMutex);
        if (longCommands > 0 || listHolds > 0) {
            restartAfterLongCommands = true;
            return;
        }
        ++gateHolds;
    }
    start();
    openGate();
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
    d.flashJobEnded.ring();
}

void AbstractVnpConnectPrivate::waitWhileBusy()
{
    // As the window's quit: the long commands within the flash's bound, and the
    // reconnection the last of them owns within its own, where the work a
    // flash still owes the device (its vehicle type, a whole tune) is done.
    using Clock = std::chrono::steady_clock;
    const auto longCommandsRun = [this] {
        std::lock_guard lock(gateMutex);
        return longCommands > 0;
    };
    const Clock::time_point longCommandsBy = Clock::now() + timings.flash;
    for (;;) {
        if (longCommandsRun()) {
            if (!longCommandEnded.waitUntil([&] { return !longCommandsRun(); }, longCommandsBy))
                return;
            continue;
        }
        Clock::time_point by;
        {
            std::lock_guard lock(gateMutex);
            by = reconnectBy;
        }
        if (Clock::now() >= by)
            return;
        // A long command's end or the reconnection's end rings; one of the
        // reconnection's own (the vehicle type's upload) is waited for too.
        longCommandEnded.waitUntil(
            [&] {
                std::lock_guard lock(gateMutex);
                return longCommands > 0 || reconnectBy != by;
            },
            by);
    }
}

void AbstractVnpConnectPrivate::waitForFlashJob()
{
    const auto ended = [this] {
        std::lock_guard lock(flashJobMutex);
        return !flashJobRunning;
    };
    flashJobEnded.waitUntil(ended, std::chrono::steady_clock::now() + timings.flash);
}

AbstractVnpConnect::Refusal AbstractVnpConnect::refusal() const
{
    return vnpPrivate()->refusal();
}

AbstractVnpConnect::Refusal AbstractVnpConnect::startRefusal() const
{
    const Refusal why = refusal();
    return why == Refusal::LongCommand && !vnpPrivate()->workerRunning() ? Refusal::None : why;
}

QString AbstractVnpConnect::refusalText(Refusal why)
{
    switch (why) {
    case Refusal::LongCommand:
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
    if (!d->closeGate(&refused)) {
        // A worker that is not running cuts nothing, and only a worker runs
        // a queued long command or drops it.
        if (refused == Refusal::DeviceListOpen || d->workerRunning()) {
            if (why)
                *why = refused;
            return false;
        }
        AbstractConnect::start();
        return true;
    }
    AbstractConnect::start();
    d->openGate();
    return true;
}

bool AbstractVnpConnect::tryStop(Refusal *why)
{
    return throughGate(vnpPrivate(), why, [this] { AbstractConnect::stop(false); });
}

bool AbstractVnpConnect::tryStartRecovery(Refusal *why)
{
    return throughGate(vnpPrivate(), why, [this] { AbstractConnect::startRecovery(); });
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
    // A long command under way is never cut by a new search.
    if (same || !d->closeGate(why)) {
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
    d->openGate();
    return true;
}

bool AbstractVnpConnect::scan(Refusal *why)
{
    AbstractVnpConnectPrivate *d = vnpPrivate();
    return throughGate(d, why, [this, d] {
        // The flag is for the next run only: the old worker would take it
        // and drop the device records the selector may still hold.
        AbstractConnect::stop(false);
        d->scanOnly = true;
        AbstractConnect::start();
    });
}

bool AbstractVnpConnect::isBusy() const
{
    return vnpPrivate()->deviceBusy();
}

} // namespace vndsp::connect

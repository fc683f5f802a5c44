#include "busdiag/masternode.h"

#include "busdiag/busdiag_timings.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"

#include <future>
#include <optional>

namespace vndsp::masternode {

namespace {
Masternode *g_masternode = nullptr;

// What the engine answers a job when it has no link to the device.
constexpr int NoLink = -4;

// The job opening (open true) or closing the bus; nothing for an unknown bus,
// an invalid future when no device is attached to ask.
std::optional<std::future<int>> busJob(Masternode::Communication comm, bool open)
{
    using namespace vndsp::connect;
    AbstractVnpConnect *connection = FtdiConnect::instance();
    const auto job = [&](auto *device, auto &&start) -> std::optional<std::future<int>> {
        if (!device)
            return std::nullopt;
        auto *endpoint = device->endpoint();
        if (endpoint && endpoint->isAttached())
            return start(*endpoint);
        return std::future<int>();
    };
    switch (comm) {
    case Masternode::Most:
        return job(connection->mostDevice(),
                   [open](QVnpMost &most) { return open ? most.open() : most.close(); });
    case Masternode::A2b:
        return job(connection->a2bDevice(), [open](QVnpA2b &a2b) { return open ? a2b.open() : a2b.close(); });
    case Masternode::Can:
        return job(connection->canDevice(),
                   [open](QVnpCan &can) { return open ? can.open(Masternode::CanBitRate) : can.close(); });
    }
    return std::nullopt;
}
} // namespace

Masternode *Masternode::instance()
{
    return singletonInstance(g_masternode);
}

Masternode::Masternode()
    : QObject(nullptr)
{
    // Registered before any queued connection can carry the signal.
    qRegisterMetaType<Communication>("Masternode::Communication");
    connect(vndsp::connect::FtdiConnect::instance(), &vndsp::connect::AbstractConnect::connected, this,
            &Masternode::onConnect, Qt::DirectConnection);
}

Masternode::~Masternode()
{
    if (g_masternode == this)
        g_masternode = nullptr;
}

void Masternode::initialize() {}

Masternode::Opening Masternode::enable(Communication comm)
{
    std::optional<std::future<int>> job = busJob(comm, true);
    if (!job)
        return Opening::NoBus;
    if (!job->valid())
        return Opening::NoDevice;
    if (job->wait_for(busDiagTimings().busSwitch) != std::future_status::ready)
        return Opening::NoAnswer;
    const int result = vndsp::connect::jobResult(*job);
    if (result == NoLink)
        return Opening::NoDevice;
    if (result < 0)
        return Opening::Refused;
    emit enableCommunication(comm);
    return Opening::Opened;
}

void Masternode::disable(Communication comm)
{
    if (std::optional<std::future<int>> job = busJob(comm, false); job && job->valid())
        vndsp::connect::jobResult(*job, busDiagTimings().busSwitch);
}

void Masternode::onConnect(bool) {}

} // namespace vndsp::masternode

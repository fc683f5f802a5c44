#include "busdiag/masternode.h"

#include "busdiag/busdiag_timings.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"

#include <future>
#include <optional>

namespace vndsp::masternode {

namespace {
Masternode *g_masternode = nullptr;

// The job opening (open true) or closing the bus; null for an unknown bus.
// A device object without its endpoint answers -1 at once.
std::optional<std::future<int>> busJob(Masternode::Communication comm, bool open)
{
    using namespace vndsp::connect;
    AbstractVnpConnect *connection = FtdiConnect::instance();
    const auto job = [&](auto *device, auto &&start) -> std::optional<std::future<int>> {
        if (!device)
            return std::nullopt;
        if (auto *endpoint = device->endpoint())
            return start(*endpoint);
        return makeReadyFuture(-1);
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

void Masternode::enable(Communication comm)
{
    std::optional<std::future<int>> job = busJob(comm, true);
    if (job && vndsp::connect::jobResult(*job, busDiagTimings().busSwitch) >= 0)
        emit enableCommunication(comm);
}

void Masternode::disable(Communication comm)
{
    if (std::optional<std::future<int>> job = busJob(comm, false))
        vndsp::connect::jobResult(*job, busDiagTimings().busSwitch);
}

void Masternode::onConnect(bool) {}

} // namespace vndsp::masternode

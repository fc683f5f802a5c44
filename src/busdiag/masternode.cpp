#include "busdiag/masternode.h"

#include "busdiag/busdiag_timings.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"
#include "platform/thread_name.h"

#include <QMetaObject>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <system_error>
#include <thread>

namespace vndsp::masternode {

// What the waiting threads share with the controller: once the controller is
// gone they post nothing more.
struct MasternodeWaiters
{
    std::mutex mutex;
    std::atomic<bool> stopped{false};
};

namespace {
Masternode *g_masternode = nullptr;

// What the engine answers a job when it has no link to the device.
constexpr int NoLink = -4;

// A job asked of a bus, with the bell its endpoint rings when a job ends.
struct BusJob
{
    // Invalid when no device is attached to ask.
    std::future<int> job;
    std::shared_ptr<vn::EventCount> ended;
};

// The job opening (open true) or closing the bus; nothing for an unknown bus.
std::optional<BusJob> busJob(Masternode::Communication comm, bool open, int canBitRate)
{
    using namespace vndsp::connect;
    AbstractVnpConnect *connection = FtdiConnect::instance();
    const auto job = [&](auto *device, auto &&start) -> std::optional<BusJob> {
        if (!device)
            return std::nullopt;
        auto *endpoint = device->endpoint();
        if (endpoint && endpoint->isAttached())
            return BusJob{start(*endpoint), endpoint->jobsEnded()};
        return BusJob{};
    };
    switch (comm) {
    case Masternode::Most:
        return job(connection->mostDevice(),
                   [open](QVnpMost &most) { return open ? most.open() : most.close(); });
    case Masternode::A2b:
        return job(connection->a2bDevice(), [open](QVnpA2b &a2b) { return open ? a2b.open() : a2b.close(); });
    case Masternode::Can:
        return job(connection->canDevice(),
                   [open, canBitRate](QVnpCan &can) { return open ? can.open(canBitRate) : can.close(); });
    }
    return std::nullopt;
}

Masternode::Opening openingOf(int result)
{
    if (result == NoLink)
        return Masternode::Opening::NoDevice;
    return result < 0 ? Masternode::Opening::Refused : Masternode::Opening::Opened;
}
} // namespace

Masternode *Masternode::instance()
{
    return singletonInstance(g_masternode);
}

Masternode::Masternode()
    : QObject(nullptr)
    , m_waiters(std::make_shared<MasternodeWaiters>())
{
    // Registered before any queued connection can carry the signals.
    qRegisterMetaType<Communication>("Masternode::Communication");
    qRegisterMetaType<BusState>("Masternode::BusState");
    qRegisterMetaType<Opening>("Masternode::Opening");
    connect(vndsp::connect::FtdiConnect::instance(), &vndsp::connect::AbstractConnect::connected, this,
            &Masternode::onConnect, Qt::DirectConnection);
}

Masternode::~Masternode()
{
    {
        std::lock_guard lock(m_waiters->mutex);
        m_waiters->stopped = true;
    }
    for (Communication comm : {Most, A2b, Can})
        endWait(comm);
    if (g_masternode == this)
        g_masternode = nullptr;
}

void Masternode::initialize() {}

bool Masternode::isBus(Communication comm)
{
    return comm == Most || comm == A2b || comm == Can;
}

void Masternode::enable(Communication comm)
{
    if (isBus(comm))
        open(comm, false);
}

void Masternode::disable(Communication comm)
{
    if (!isBus(comm))
        return;
    ++m_buses[size_t(comm)].request;
    endWait(comm);
    setState(comm, BusState::Closed);
    // The device closes in the order it was asked; nothing waits for it.
    busJob(comm, false, m_canBitRate);
}

Masternode::BusState Masternode::busState(Communication comm) const
{
    return isBus(comm) ? m_buses[size_t(comm)].state : BusState::Closed;
}

int Masternode::canBitRate() const
{
    return m_canBitRate;
}

void Masternode::setCanBitRate(int bitRate)
{
    if (bitRate == m_canBitRate)
        return;
    m_canBitRate = bitRate;
    if (m_buses[Can].state != BusState::Closed)
        open(Can, true);
}

void Masternode::open(Communication comm, bool closeFirst)
{
    const uint64_t request = ++m_buses[size_t(comm)].request;
    endWait(comm);
    if (closeFirst)
        busJob(comm, false, m_canBitRate);
    std::optional<BusJob> job = busJob(comm, true, m_canBitRate);
    if (!job || !job->job.valid()) {
        finishOpening(comm, request, job ? Opening::NoDevice : Opening::NoBus);
        return;
    }
    setState(comm, BusState::Opening);
    const auto deadline = std::chrono::steady_clock::now() + busDiagTimings().busSwitch;
    auto wait = [this, waiters = m_waiters, job = std::move(*job), deadline, comm, request,
                 stop = m_buses[size_t(comm)].wait.get_token()]() mutable {
        vn::platform::setThreadName(pthread_self(), "bus switch wait");
        const bool ended = vndsp::connect::awaitJob(*job.ended, job.job, deadline, stop);
        // Closed, reopened, a new device or the controller gone: nobody
        // waits for this answer any more.
        if (stop.stop_requested())
            return;
        const Opening opening = ended ? openingOf(vndsp::connect::jobResult(job.job)) : Opening::NoAnswer;
        std::lock_guard lock(waiters->mutex);
        if (waiters->stopped)
            return;
        QMetaObject::invokeMethod(
            this, [this, comm, request, opening] { finishOpening(comm, request, opening); },
            Qt::QueuedConnection);
    };
    try {
        std::thread(std::move(wait)).detach();
    } catch (const std::system_error &) {
        // No thread to wait on: the opening ends as if unanswered.
        finishOpening(comm, request, Opening::NoAnswer);
    }
}

void Masternode::finishOpening(Communication comm, uint64_t request, Opening opening)
{
    Bus &bus = m_buses[size_t(comm)];
    // Closed, reopened or a new device since this was asked.
    if (request != bus.request)
        return;
    setState(comm, opening == Opening::Opened ? BusState::Open : BusState::Closed);
    if (opening == Opening::Opened)
        emit enableCommunication(comm);
    emit openingEnded(comm, opening);
}

void Masternode::setState(Communication comm, BusState state)
{
    Bus &bus = m_buses[size_t(comm)];
    if (bus.state == state)
        return;
    bus.state = state;
    emit busStateChanged(comm, state);
}

void Masternode::endWait(Communication comm)
{
    std::stop_source &wait = m_buses[size_t(comm)].wait;
    wait.request_stop();
    wait = {};
}

void Masternode::forgetBuses()
{
    for (Communication comm : {Most, A2b, Can}) {
        ++m_buses[size_t(comm)].request;
        endWait(comm);
        setState(comm, BusState::Closed);
    }
}

void Masternode::onConnect(bool)
{
    QMetaObject::invokeMethod(
        this, [this] { forgetBuses(); }, Qt::QueuedConnection);
}

} // namespace vndsp::masternode

#include "connect/bus_endpoints.h"

#include "connect/bus_endpoints_p.h"
#include "protocol/ring_buffer.h"
#include "protocol/vnp_client.h"
#include "protocol/work_queue.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

namespace vndsp::connect {

namespace endpoint {

// A queued record and the run it belongs to.
template <typename Record> struct Owned
{
    Record record;
    quint64 owner = QVnpBusEndpoint::NoOwner;
};

// The transmit side every endpoint's private part shares.
template <typename Record> struct TxQueue
{
    vn::threadwrapper::WorkQueue<Owned<Record>> queue;
    // One pump at a time, so records leave oldest first. Senders never take
    // it: a send must not wait for the device.
    std::mutex pumpLock;

    std::size_t dropOwned(quint64 owner)
    {
        return queue.removeIf([owner](const Owned<Record> &queued) { return queued.owner == owner; });
    }
    // Drops every queued record; counts, when given, gets them by owner.
    void dropAll(QVnpBusEndpoint::OwnerCounts *counts)
    {
        if (!counts) {
            queue.clear();
            return;
        }
        queue.removeIf([counts](const Owned<Record> &queued) {
            ++(*counts)[queued.owner];
            return true;
        });
    }
};

// The pump takes only what is queued and never waits for more, so nothing
// stops it at a wait point.
struct NeverWaits
{
    void checkRunState() {}
};

// How long the line needs before the next record may go: zero while what it
// has not taken is below the bound.
std::chrono::nanoseconds lineWait(const BusEngine::Line &line, bool shortLine)
{
    if (line.bytesPerSecond == 0)
        return std::chrono::nanoseconds::zero();
    const auto ahead = shortLine ? QVnpBusEndpoint::shortBacklog : QVnpBusEndpoint::lineBacklog;
    const uint64_t bound =
        std::max<uint64_t>(shortLine ? 256 : 512, uint64_t(line.bytesPerSecond) * ahead.count() / 1000);
    const uint64_t backlog = line.written > line.taken ? line.written - line.taken : 0;
    if (backlog < bound)
        return std::chrono::nanoseconds::zero();
    // Until half the bound is left, so that a turn does not wake per record.
    const uint64_t excess = backlog - bound / 2;
    return std::chrono::nanoseconds(int64_t(excess * 1'000'000'000 / line.bytesPerSecond));
}

// Whether the link awaits an answer to the record: a UDS request whose
// sub-function asks for none gets none.
template <typename Record> bool awaitsAnswer(const Record &)
{
    return true;
}

bool awaitsAnswer(const UdsMsgStruct &message)
{
    return !udsSuppressesAnswer(message);
}

// Hands the queued records to the engine one job at a time, while the line
// keeps up. The engine is held (counted in, never waited on) only while a
// record is taken and its job started; the job is awaited after that, so a
// detach is never held up by the device.
template <typename Record, typename Send>
QVnpBusEndpoint::PumpResult pump(TxQueue<Record> &tx, BusEngineSlot &slot, Send send,
                                 const std::function<bool()> &stop, Flight &flight,
                                 AnswerWait *answers = nullptr)
{
    if (!slot.attached())
        return {};
    std::lock_guard pumping(tx.pumpLock);
    QVnpBusEndpoint::PumpResult result;
    for (;;) {
        if (answers && answers->awaiting())
            return result;
        std::future<int> job;
        bool popped = false;
        bool awaited = false;
        quint64 owner = QVnpBusEndpoint::NoOwner;
        std::chrono::nanoseconds wait{0};
        const bool attached = slot.with([&](BusEngine &engine) {
            wait = lineWait(engine.line(), flight.shortLine && flight.shortLine());
            if (wait > std::chrono::nanoseconds::zero())
                return;
            Owned<Record> queued;
            NeverWaits neverWaits;
            popped = tx.queue.pop(neverWaits, queued, 0, false);
            if (popped) {
                owner = queued.owner;
                awaited = answers && awaitsAnswer(queued.record);
                if (awaited)
                    answers->begin(queued.owner);
                else if (answers)
                    answers->sentUnawaited(queued.owner);
                job = send(engine, queued.record);
            }
        });
        if (!attached)
            return result;
        if (wait > std::chrono::nanoseconds::zero()) {
            result.paced = true;
            if (!flight.pace || !flight.pace(wait))
                return result;
            continue;
        }
        if (!popped)
            return result;
        // A stop ends the turn without the job's end: its record is counted
        // as failed, since the link goes with the stop.
        if (!awaitJob(*slot.jobsEnded(), job, std::chrono::steady_clock::time_point::max(), flight.stop)) {
            ++result.failed;
            flight.failed(owner);
            if (awaited)
                answers->notSent();
            return result;
        }
        // A failed send is not retried, but counted.
        if (jobResult(job) != 1) {
            ++result.failed;
            flight.failed(owner);
            if (awaited)
                answers->notSent();
        } else {
            slot.with([&](BusEngine &engine) {
                const BusEngine::Line line = engine.line();
                flight.handed(line.written, line.taken, owner);
                if (awaited)
                    answers->sentUpTo(line.written);
            });
        }
        ++result.sent;
        if (stop && stop())
            return result;
    }
}

// The message of a message kind; null when the payload is not one.
template <typename Record, typename Data> std::shared_ptr<Record> message(const Data &data)
{
    const auto *record = std::get_if<std::shared_ptr<Record>>(&data);
    return record ? *record : nullptr;
}

} // namespace endpoint

template <typename Signature> using Slot = vn::vnp::HandlerSlot<Signature>;

QVnpBusEndpoint::QVnpBusEndpoint(QObject *parent)
    : QObject(parent)
    , m_flight(std::make_unique<endpoint::Flight>())
{}

QVnpBusEndpoint::~QVnpBusEndpoint() = default;

void QVnpBusEndpoint::setVnp(vn::Vnp *vnp)
{
    std::unique_ptr<BusEngine> adapter = vnp ? std::make_unique<VnpBusEngine>(*vnp) : nullptr;
    BusEngine *engine = adapter.get();
    m_engine.attach(engine, std::move(adapter), [this](BusEngine &e) {
        dropQueued(nullptr);
        m_flight->clear();
        releasePump();
        installHandler(e);
    });
    m_vnp = vnp;
    if (!engine)
        detached();
}

void QVnpBusEndpoint::setEngine(BusEngine *engine)
{
    m_engine.attach(engine, nullptr, [this](BusEngine &e) {
        dropQueued(nullptr);
        m_flight->clear();
        releasePump();
        installHandler(e);
    });
    m_vnp = nullptr;
    if (!engine)
        detached();
}

void QVnpBusEndpoint::setShortLineWhile(std::function<bool()> requestsWait)
{
    m_flight->shortLine = std::move(requestsWait);
}

quint64 QVnpBusEndpoint::newOwner()
{
    static std::atomic<quint64> last{NoOwner};
    return ++last;
}

bool QVnpBusEndpoint::claimPump()
{
    return !m_pumpClaimed.exchange(true);
}

void QVnpBusEndpoint::releasePump()
{
    m_pumpClaimed = false;
}

QVnpBusEndpoint::PumpResult QVnpBusEndpoint::pumpTurn(const std::function<bool()> &yield,
                                                      const LineWait &waitForLine, std::stop_token stop)
{
    // The claim is kept for the whole turn: a send meanwhile asks for no
    // pump of its own, so what waits in the worker's queue is other work.
    // It is released also when a stop ends the turn.
    struct Release
    {
        QVnpBusEndpoint *endpoint;
        ~Release() { endpoint->releasePump(); }
    };
    const auto end = std::chrono::steady_clock::now() + pumpTurnBudget;
    PumpResult turn;
    {
        struct Pace
        {
            endpoint::Flight &flight;
            ~Pace()
            {
                flight.pace = nullptr;
                flight.stop = {};
            }
        } pace{*m_flight};
        m_flight->stop = std::move(stop);
        const Release release{this};
        int sent = 0;
        if (waitForLine) {
            // Within the turn's budget, and only while no other work waits.
            m_flight->pace = [&](std::chrono::nanoseconds wait) {
                if (yield && yield())
                    return false;
                const auto now = std::chrono::steady_clock::now();
                if (now >= end)
                    return false;
                waitForLine(std::min<std::chrono::steady_clock::time_point>(
                    end, now + std::max<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(1))));
                return !(yield && yield()) && std::chrono::steady_clock::now() < end;
            };
        }
        turn = pump([&] {
            return ++sent >= pumpTurnRecords || std::chrono::steady_clock::now() >= end || (yield && yield());
        });
    }
    m_droppedAtLoss += quint64(turn.failed);
    // Looked at once released: a record queued after this claims a pump of
    // its own. A bus whose send awaits its answer asks again when the wait
    // ends. Without a device nothing is left for a next turn: what is queued
    // then never goes (the next attach drops it), and a pump asking again
    // would only spin.
    turn.more = isAttached() && moreToPump();
    return turn;
}

bool QVnpBusEndpoint::readyToSend()
{
    return true;
}

void QVnpBusEndpoint::answerEnded(bool ended, int how, quint64 owner)
{
    if (!ended)
        return;
    // The link took it: told with the loss, among the sends it took.
    if (how != VNP_BUS_ANSWERED && how != VNP_BUS_LINK_LOST)
        emit sendFailed(how, owner);
    if (queuedCount() > 0)
        emit readyForMore();
}

quint64 QVnpBusEndpoint::refusedSends() const
{
    return m_refused;
}

QVnpBusEndpoint::LinkLoss QVnpBusEndpoint::dropOnLinkLoss(uint64_t lineTaken)
{
    LinkLoss loss;
    dropQueued(&loss.byOwner);
    std::size_t queued = 0;
    for (const auto &[owner, count] : loss.byOwner)
        queued += count;
    // What the line had not taken went with the link, and so did the
    // records whose job it failed (counted lost when they failed).
    const endpoint::Flight::Lost flown = m_flight->takeLost(lineTaken, loss.byOwner);
    m_droppedAtLoss += queued + flown.unsent;
    loss.sends = queued + flown.unsent + flown.failed;
    return loss;
}

quint64 QVnpBusEndpoint::lostSends()
{
    return m_droppedAtLoss;
}

SendResult QVnpBusEndpoint::refuseFull()
{
    ++m_refused;
    return SendResult::QueueFull;
}

vn::Vnp *QVnpBusEndpoint::vnp() const
{
    return m_vnp;
}

bool QVnpBusEndpoint::isAttached() const
{
    return m_engine.attached();
}

const std::shared_ptr<vn::EventCount> &QVnpBusEndpoint::jobsEnded() const
{
    return m_engine.jobsEnded();
}

// ---- MOST ----

class QVnpMostPrivate : public endpoint::TxQueue<MostMsgStruct>
{
public:
    void onVnpEvent(MostEventType kind, const vn::vnp::MostEventData &data);

    Slot<void(MostEventType, QVnpMostEventData)> event;
    Slot<void(std::shared_ptr<MostMsgStruct>, uint8_t)> log;
};

// Malformed reports (a kind out of range, a payload that does not fit the
// kind, a message kind without a message) are dropped.
void QVnpMostPrivate::onVnpEvent(MostEventType kind, const vn::vnp::MostEventData &data)
{
    const auto onEvent = event.get();
    const auto onLog = log.get();
    if (!onEvent && !onLog)
        return;
    const auto deliver = [&](QVnpMostEventData payload) {
        if (onEvent)
            (*onEvent)(kind, std::move(payload));
    };
    switch (int(kind)) {
    case MostEventReceive:
    case MostEventTransmit:
        if (const auto msg = endpoint::message<MostMsgStruct>(data)) {
            deliver(msg);
            if (onLog)
                (*onLog)(msg, kind == MostEventReceive ? 1 : 0);
        }
        break;
    case MostEventNodePosition:
        if (const auto *value = std::get_if<uint8_t>(&data))
            deliver(Npr{*value});
        break;
    case MostEventMaxPosition:
        if (const auto *value = std::get_if<uint8_t>(&data))
            deliver(Mpr{*value});
        break;
    case MostEventDelayedMaxPosition:
        if (const auto *values = std::get_if<std::pair<uint8_t, uint8_t>>(&data))
            deliver(MprDelayed{values->first, values->second});
        break;
    case 2:
    case 6:
    case 7:
    case 8:
        // Network reports: whatever came carries no meaning.
        deliver(0);
        break;
    default:
        break;
    }
}

QVnpMost::QVnpMost(QObject *parent)
    : QVnpBusEndpoint(parent)
    , d(std::make_unique<QVnpMostPrivate>())
{}

QVnpMost::~QVnpMost() = default;

void QVnpMost::setEventCallback(EventCallback callback)
{
    d->event.set(std::move(callback));
}

void QVnpMost::setLogCallback(LogCallback callback)
{
    d->log.set(std::move(callback));
}

bool QVnpMost::send(const MostMsgStruct &message)
{
    return trySend(message) == SendResult::Queued;
}

SendResult QVnpMost::trySend(const MostMsgStruct &message, quint64 owner)
{
    if (!isAttached())
        return SendResult::NoDevice;
    if (!d->queue.push({message, owner}, queueLimit))
        return refuseFull();
    if (const auto log = d->log.get())
        (*log)(std::make_shared<MostMsgStruct>(message), 0);
    emit onMsgQueued();
    return SendResult::Queued;
}

std::future<int> QVnpMost::open()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.mostOpen(); }, -1);
}

std::future<int> QVnpMost::close()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.mostClose(); }, -1);
}

QVnpBusEndpoint::PumpResult QVnpMost::pump(const std::function<bool()> &stop)
{
    return endpoint::pump(
        *d, engineSlot(), [](BusEngine &engine, const MostMsgStruct &m) { return engine.mostMsgSend(m); },
        stop, flight());
}

void QVnpMost::dropQueued(OwnerCounts *counts)
{
    d->dropAll(counts);
}

std::size_t QVnpMost::queuedCount()
{
    return d->queue.size();
}

std::size_t QVnpMost::dropOwned(quint64 owner)
{
    return d->dropOwned(owner);
}

void QVnpMost::installHandler(BusEngine &engine)
{
    QVnpMostPrivate *p = d.get();
    engine.setMostHandler(
        [p](MostEventType kind, const vn::vnp::MostEventData &data) { p->onVnpEvent(kind, data); });
}

// ---- UDS ----

class QVnpUdsPrivate : public endpoint::TxQueue<UdsMsgStruct>
{
public:
    void onVnpMessage(const UdsMsgStruct *msg);

    Slot<void(const UdsMsgStruct *)> message;
    Slot<void(const UdsMsgStruct *, uint8_t)> log;
};

// Every message reaches the receivers, the answer to a send as well: the
// sender learns its answer the way it hears the bus.
void QVnpUdsPrivate::onVnpMessage(const UdsMsgStruct *msg)
{
    if (!msg)
        return;
    if (const auto onMessage = message.get())
        (*onMessage)(msg);
    if (const auto onLog = log.get())
        (*onLog)(msg, 1);
}

QVnpUds::QVnpUds(QObject *parent)
    : QVnpAnsweredBusEndpoint(VNP_BUS_UDS, parent)
    , d(std::make_unique<QVnpUdsPrivate>())
{}

QVnpUds::~QVnpUds() = default;

void QVnpUds::setEventCallback(MessageCallback callback)
{
    d->message.set(std::move(callback));
}

void QVnpUds::setLogCallback(LogCallback callback)
{
    d->log.set(std::move(callback));
}

bool QVnpUds::send(const UdsMsgStruct *message)
{
    return message && trySend(*message) == SendResult::Queued;
}

SendResult QVnpUds::trySend(const UdsMsgStruct &message, quint64 owner)
{
    if (!isAttached())
        return SendResult::NoDevice;
    if (!d->queue.push({message, owner}, queueLimit))
        return refuseFull();
    if (const auto log = d->log.get())
        (*log)(&message, 0);
    emit onMsgQueued();
    return SendResult::Queued;
}

QVnpBusEndpoint::PumpResult QVnpUds::pump(const std::function<bool()> &stop)
{
    return endpoint::pump(
        *d, engineSlot(), [](BusEngine &engine, const UdsMsgStruct &m) { return engine.udsMsgSend(m); }, stop,
        flight(), &answers());
}

void QVnpUds::dropQueued(OwnerCounts *counts)
{
    d->dropAll(counts);
    answers().clear();
}

std::size_t QVnpUds::queuedCount()
{
    return d->queue.size();
}

std::size_t QVnpUds::dropOwned(quint64 owner)
{
    return d->dropOwned(owner);
}

void QVnpUds::installHandler(BusEngine &engine)
{
    QVnpUdsPrivate *p = d.get();
    engine.setUdsHandler([p](const UdsMsgStruct *msg) { p->onVnpMessage(msg); });
    installAnswerHandler(engine);
}

// ---- A2B ----

class QVnpA2bPrivate : public endpoint::TxQueue<A2bMsgStruct>
{
public:
    void onVnpEvent(A2bEventType kind, const vn::vnp::A2bEventData &data);

    endpoint::DeviceRequests requests;

    Slot<void(A2bEventType, QVnpA2bEventData)> event;
    Slot<void(std::shared_ptr<A2bMsgStruct>, uint8_t)> log;
};

// Without an event callback even received messages go unlogged. Kinds 3 to
// 5 carry a pair of 16-bit values; anything else for them is dropped.
void QVnpA2bPrivate::onVnpEvent(A2bEventType kind, const vn::vnp::A2bEventData &data)
{
    const auto onEvent = event.get();
    if (!onEvent)
        return;
    const auto *pair = std::get_if<std::pair<uint16_t, uint16_t>>(&data);
    switch (kind) {
    case A2bEventReceive:
        if (const auto msg = endpoint::message<A2bMsgStruct>(data)) {
            (*onEvent)(kind, msg);
            if (const auto onLog = log.get())
                (*onLog)(msg, 1);
        }
        break;
    case A2bEventNetworkOn:
    case A2bEventNetworkOff:
        (*onEvent)(kind, 0);
        break;
    case A2bEventDiscoveryStatus:
        if (pair)
            (*onEvent)(kind, Discovery{uint8_t(pair->first), uint8_t(pair->second)});
        break;
    case A2bEventPowerFault:
        if (pair)
            (*onEvent)(kind, PowerDiag{uint8_t(pair->first), pair->second});
        break;
    case A2bEventBusDrop:
        if (pair)
            (*onEvent)(kind, BusDrop{pair->first});
        break;
    default:
        break;
    }
}

QVnpA2b::QVnpA2b(QObject *parent)
    : QVnpAnsweredBusEndpoint(VNP_BUS_A2B, parent)
    , d(std::make_unique<QVnpA2bPrivate>())
{}

QVnpA2b::~QVnpA2b() = default;

void QVnpA2b::setEventCallback(EventCallback callback)
{
    d->event.set(std::move(callback));
}

void QVnpA2b::setLogCallback(LogCallback callback)
{
    d->log.set(std::move(callback));
}

bool QVnpA2b::send(const A2bMsgStruct &message)
{
    return trySend(message) == SendResult::Queued;
}

SendResult QVnpA2b::trySend(const A2bMsgStruct &message, quint64 owner)
{
    if (!isAttached())
        return SendResult::NoDevice;
    if (!d->queue.push({message, owner}, queueLimit))
        return refuseFull();
    if (const auto log = d->log.get())
        (*log)(std::make_shared<A2bMsgStruct>(message), 0);
    emit onMsgQueued();
    return SendResult::Queued;
}

std::future<int> QVnpA2b::open()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.a2bOpen(); }, -1);
}

std::future<int> QVnpA2b::close()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.a2bClose(); }, -1);
}

std::future<QVnpA2b::A2bStatus> QVnpA2b::getA2bStatus(A2bEventType kind)
{
    return engineSlot().request<A2bStatus>([kind](BusEngine &engine) { return engine.getA2bStatus(kind); },
                                           A2bStatus{-1, false, 0, 0});
}

std::future<int> QVnpA2b::a2bDescriptorAddress()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.a2bDescriptorAddress(); }, -1);
}

std::future<QVnpA2b::I2cResult> QVnpA2b::a2bI2c(uint16_t address, uint8_t value,
                                                const std::vector<uint8_t> &data, int readLength)
{
    return engineSlot().request<I2cResult>(
        [&](BusEngine &engine) { return engine.a2bI2c(address, value, data, readLength); },
        I2cResult{-1, {}});
}

std::future<int> QVnpA2b::setParam(int parameter, int value)
{
    return engineSlot().request<int>([=](BusEngine &engine) { return engine.a2bSetParam(parameter, value); },
                                     -1);
}

template <typename Request, typename R>
std::future<R> QVnpA2b::queueRequest(Request request, std::future<R> told, R failure)
{
    if (!isAttached() || !d->requests.push(std::move(request), requestLimit))
        return readyFuture(std::move(failure));
    emit onMsgQueued();
    return told;
}

std::future<QVnpA2b::I2cResult> QVnpA2b::queueI2c(quint64 owner, uint16_t address, uint8_t value,
                                                  const std::vector<uint8_t> &data, int readLength)
{
    auto [request, told] = endpoint::DeviceRequests::make<I2cResult>(
        owner, [=](BusEngine &engine) { return engine.a2bI2c(address, value, data, readLength); },
        I2cResult{-1, {}});
    return queueRequest(std::move(request), std::move(told), I2cResult{-1, {}});
}

std::future<int> QVnpA2b::queueParam(quint64 owner, int parameter, int value)
{
    auto [request, told] = endpoint::DeviceRequests::make<int>(
        owner, [=](BusEngine &engine) { return engine.a2bSetParam(parameter, value); }, -1);
    return queueRequest(std::move(request), std::move(told), -1);
}

QVnpBusEndpoint::PumpResult QVnpA2b::pump(const std::function<bool()> &stop)
{
    // The run's device requests first, one in flight at a time: each
    // awaits its answer, and a request awaiting its answer goes before more
    // of the bus's records.
    BusEngineSlot &slot = engineSlot();
    for (;;) {
        bool started = false;
        if (!d->requests.settle() ||
            !slot.with([&](BusEngine &engine) { started = d->requests.startNext(engine); }))
            break;
        if (!started)
            break;
        // An engine that calls no job-ended handler, or a job that ended
        // at once, is looked at here.
        if (!d->requests.settle())
            break;
        jobsEnded()->ring();
        if (stop && stop())
            return {};
    }
    return endpoint::pump(
        *d, slot, [](BusEngine &engine, const A2bMsgStruct &m) { return engine.a2bMsgSend(m); }, stop,
        flight(), &answers());
}

void QVnpA2b::dropQueued(OwnerCounts *counts)
{
    d->dropAll(counts);
    answers().clear();
    d->requests.failAll();
    jobsEnded()->ring();
}

void QVnpA2b::detached()
{
    // The engine's jobs went with it: no request of it will end.
    d->requests.failAll();
    jobsEnded()->ring();
}

std::size_t QVnpA2b::queuedCount()
{
    return d->queue.size();
}

std::size_t QVnpA2b::queuedRequests()
{
    return d->requests.queued();
}

bool QVnpA2b::hasQueued()
{
    return queuedCount() > 0 || d->requests.queued() > 0;
}

bool QVnpA2b::moreToPump()
{
    return QVnpAnsweredBusEndpoint::moreToPump() || d->requests.ready();
}

std::size_t QVnpA2b::dropOwned(quint64 owner)
{
    const std::size_t requests = d->requests.dropOwned(owner);
    if (requests > 0)
        jobsEnded()->ring();
    return d->dropOwned(owner) + requests;
}

void QVnpA2b::onJobEnded()
{
    // Another job's end (a record, the keep-alive) leaves the request in
    // flight where it is.
    if (!d->requests.inFlight() || !d->requests.settle())
        return;
    if (d->requests.queued() > 0)
        emit readyForMore();
}

void QVnpA2b::installHandler(BusEngine &engine)
{
    QVnpA2bPrivate *p = d.get();
    engine.setA2bHandler(
        [p](A2bEventType kind, const vn::vnp::A2bEventData &data) { p->onVnpEvent(kind, data); });
    engine.addJobEndedHandler([this] { onJobEnded(); });
    installAnswerHandler(engine);
}

// ---- CAN ----

class QVnpCanPrivate : public endpoint::TxQueue<CanFrameStruct>
{
public:
    void onVnpEvent(CanEventType kind, const vn::vnp::CanEventData &data);

    Slot<void(CanEventType, QVnpCanEventData)> event;
    Slot<void(std::shared_ptr<CanFrameStruct>, uint8_t)> log;
};

// Only frames are reported; a bare kind, an empty frame or an unknown kind is
// dropped.
void QVnpCanPrivate::onVnpEvent(CanEventType kind, const vn::vnp::CanEventData &data)
{
    if (kind != CanEventReceive && kind != CanEventTransmit)
        return;
    const auto frame = endpoint::message<CanFrameStruct>(data);
    if (!frame)
        return;
    if (const auto onEvent = event.get())
        (*onEvent)(kind, frame);
    if (const auto onLog = log.get())
        (*onLog)(frame, kind == CanEventReceive ? 1 : 0);
}

QVnpCan::QVnpCan(QObject *parent)
    : QVnpBusEndpoint(parent)
    , d(std::make_unique<QVnpCanPrivate>())
{}

QVnpCan::~QVnpCan() = default;

int QVnpCan::bitRateForIndex(int index)
{
    static constexpr int rates[] = {10000,  20000,  33000,  50000,  100000,
                                    125000, 250000, 500000, 800000, 1000000};
    if (index < 0 || index >= int(std::size(rates)))
        return 100000;
    return rates[index];
}

void QVnpCan::setEventCallback(EventCallback callback)
{
    d->event.set(std::move(callback));
}

void QVnpCan::setLogCallback(LogCallback callback)
{
    d->log.set(std::move(callback));
}

bool QVnpCan::send(const CanFrameStruct &frame)
{
    return trySend(frame) == SendResult::Queued;
}

SendResult QVnpCan::trySend(const CanFrameStruct &frame, quint64 owner)
{
    if (!isAttached())
        return SendResult::NoDevice;
    if (!d->queue.push({frame, owner}, queueLimit))
        return refuseFull();
    if (const auto log = d->log.get())
        (*log)(std::make_shared<CanFrameStruct>(frame), 0);
    emit onMsgQueued();
    return SendResult::Queued;
}

std::future<int> QVnpCan::open(int bitRate)
{
    return engineSlot().request<int>([bitRate](BusEngine &engine) { return engine.canOpen(bitRate); }, -1);
}

std::future<int> QVnpCan::close()
{
    return engineSlot().request<int>([](BusEngine &engine) { return engine.canClose(); }, -1);
}

std::future<int> QVnpCan::setParam(int parameter, int value)
{
    return engineSlot().request<int>([=](BusEngine &engine) { return engine.canSetParam(parameter, value); },
                                     -1);
}

QVnpBusEndpoint::PumpResult QVnpCan::pump(const std::function<bool()> &stop)
{
    return endpoint::pump(
        *d, engineSlot(), [](BusEngine &engine, const CanFrameStruct &f) { return engine.canFrameSend(f); },
        stop, flight());
}

void QVnpCan::dropQueued(OwnerCounts *counts)
{
    d->dropAll(counts);
}

std::size_t QVnpCan::queuedCount()
{
    return d->queue.size();
}

std::size_t QVnpCan::dropOwned(quint64 owner)
{
    return d->dropOwned(owner);
}

void QVnpCan::installHandler(BusEngine &engine)
{
    QVnpCanPrivate *p = d.get();
    engine.setCanHandler(
        [p](CanEventType kind, const vn::vnp::CanEventData &data) { p->onVnpEvent(kind, data); });
}

} // namespace vndsp::connect

namespace vn {

class QVnpDebugDevicePrivate
{
public:
    virtual ~QVnpDebugDevicePrivate() = default;

    static constexpr uint32_t RingSize = 1024;
    uint8_t storage[RingSize];
    RingBuffer ring;
    // Held across a write's hand-over to the engine and taken by setVnp, so
    // once the engine is unbound no write still reaches it.
    std::mutex vnpMutex;
    std::atomic<Vnp *> vnp{nullptr};
};

QVnpDebugDevice::QVnpDebugDevice(QObject *parent)
    : QIODevice(parent)
    , d(std::make_unique<QVnpDebugDevicePrivate>())
{
    reset(nullptr);
}

QVnpDebugDevice::~QVnpDebugDevice() = default;

bool QVnpDebugDevice::isSequential() const
{
    return true;
}

qint64 QVnpDebugDevice::bytesAvailable() const
{
    return d->ring.count();
}

void QVnpDebugDevice::reset(Vnp *vnp)
{
    d->ring.init(d->storage, QVnpDebugDevicePrivate::RingSize);
    setVnp(vnp);
    // Unbuffered: reads run on the notification thread, writes on the GUI
    // thread, and a buffer would hold bytes bytesAvailable does not count.
    if (!isOpen())
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void QVnpDebugDevice::setVnp(Vnp *vnp)
{
    std::lock_guard lock(d->vnpMutex);
    d->vnp = vnp;
    if (vnp)
        vnp->setDebugDataHandler([this](const uint8_t *bytes, int count) {
            appendData(QByteArray(reinterpret_cast<const char *>(bytes), count));
        });
}

Vnp *QVnpDebugDevice::vnp() const
{
    return d->vnp;
}

void QVnpDebugDevice::appendData(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    d->ring.put(reinterpret_cast<const uint8_t *>(bytes.constData()), uint32_t(bytes.size()));
    emit readyRead();
}

qint64 QVnpDebugDevice::readData(char *data, qint64 maxSize)
{
    const uint32_t wanted = uint32_t(std::min<qint64>(maxSize, QVnpDebugDevicePrivate::RingSize));
    return d->ring.get(reinterpret_cast<uint8_t *>(data), wanted);
}

// Typed text is lost while no device is bound; saying so lets the caller know.
qint64 QVnpDebugDevice::writeData(const char *data, qint64 maxSize)
{
    std::lock_guard lock(d->vnpMutex);
    Vnp *vnp = d->vnp;
    if (!vnp)
        return -1;
    vnp->debugSend(reinterpret_cast<const uint8_t *>(data), int(std::min<qint64>(maxSize, INT_MAX)));
    return maxSize;
}

} // namespace vn

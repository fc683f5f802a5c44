/*
 * Turns the endpoints' bus requests into calls on the protocol client, and controls when the
 * engine behind those requests may be swapped. The client's methods pass their arguments straight
 * on and hand back its futures, which the jobResult functions reduce to one int. The slot keeps
 * the engine pointer and its user count under one mutex: enter and leave bracket each use, and
 * attach hides the pointer, waits for the count to reach zero, then prepares and shows the next
 * engine.
 */
#include "connect/bus_engine.h"

#include "protocol/vnp_client.h"

namespace vndsp::connect {

std::future<int> makeReadyFuture(int value)
{
    return readyFuture(value);
}

// get() empties the future, so a result can be read once. Exceptions other than future_error pass
// through to the caller.
int jobResult(std::future<int> &job)
{
    try {
        return job.get();
    } catch (const std::future_error &) {
        return -1;
    }
}

int jobResult(std::future<int> &job, vn::EventCount &bell, std::chrono::milliseconds bound)
{
    // Validity is tested first because awaitJob counts a future without a job as ended, and get()
    // needs one. After a time-out the future stays valid and can be waited on again.
    if (!job.valid() || !awaitJob(bell, job, vn::EventCount::Clock::now() + bound))
        return -1;
    return jobResult(job);
}

// ---- the protocol client ----

VnpBusEngine::VnpBusEngine(vn::Vnp &vnp)
    : m_vnp(vnp)
{}

void VnpBusEngine::addJobBell(std::shared_ptr<vn::EventCount> bell)
{
    m_vnp.addJobBell(std::move(bell));
}

std::future<int> VnpBusEngine::mostOpen()
{
    return m_vnp.mostOpen();
}

std::future<int> VnpBusEngine::mostClose()
{
    return m_vnp.mostClose();
}

std::future<int> VnpBusEngine::mostMsgSend(const MostMsgStruct &message)
{
    return m_vnp.mostMsgSend(message);
}

std::future<int> VnpBusEngine::a2bOpen()
{
    return m_vnp.a2bOpen();
}

std::future<int> VnpBusEngine::a2bClose()
{
    return m_vnp.a2bClose();
}

std::future<int> VnpBusEngine::a2bMsgSend(const A2bMsgStruct &message)
{
    return m_vnp.a2bMsgSend(message);
}

std::future<BusEngine::A2bStatus> VnpBusEngine::getA2bStatus(A2bEventType kind)
{
    return m_vnp.getA2bStatus(kind);
}

std::future<int> VnpBusEngine::a2bDescriptorAddress()
{
    return m_vnp.a2bDescriptorAddress();
}

std::future<BusEngine::A2bI2cResult> VnpBusEngine::a2bI2c(uint16_t address, uint8_t value,
                                                          const std::vector<uint8_t> &data, int readLength)
{
    return m_vnp.a2bI2c(address, value, data, readLength);
}

std::future<int> VnpBusEngine::a2bSetParam(int parameter, int value)
{
    // Only the low eight bits go on: 300 arrives as 44.
    return m_vnp.a2bSetParam(parameter, uint8_t(value));
}

std::future<int> VnpBusEngine::udsMsgSend(const UdsMsgStruct &message)
{
    return m_vnp.udsMsgSend(message);
}

std::future<int> VnpBusEngine::canOpen(int bitRate)
{
    return m_vnp.canOpen(bitRate);
}

std::future<int> VnpBusEngine::canClose()
{
    return m_vnp.canClose();
}

std::future<int> VnpBusEngine::canFrameSend(const CanFrameStruct &frame)
{
    return m_vnp.canFrameSend(frame);
}

std::future<int> VnpBusEngine::canSetParam(int parameter, int value)
{
    return m_vnp.canSetParam(parameter, uint8_t(value));
}

void VnpBusEngine::setMostHandler(MostHandler handler)
{
    m_vnp.setMostHandler(std::move(handler));
}

void VnpBusEngine::setA2bHandler(A2bHandler handler)
{
    m_vnp.setA2bHandler(std::move(handler));
}

void VnpBusEngine::setBusAnswerHandler(int bus, BusAnswerHandler handler)
{
    m_vnp.setBusAnswerHandler(bus, std::move(handler));
}

void VnpBusEngine::setBusAnswerTime(int bus, std::chrono::milliseconds time)
{
    m_vnp.setBusAnswerTime(bus, time);
}

void VnpBusEngine::addJobEndedHandler(std::function<void()> handler)
{
    m_vnp.addJobEndedHandler(std::move(handler));
}

BusEngine::Line VnpBusEngine::line()
{
    const vn::Vnp::LineState state = m_vnp.lineState();
    return {state.written, state.taken, state.bytesPerSecond};
}

void VnpBusEngine::setUdsHandler(UdsHandler handler)
{
    m_vnp.setUdsHandler(std::move(handler));
}

void VnpBusEngine::setCanHandler(CanHandler handler)
{
    m_vnp.setCanHandler(std::move(handler));
}

// ---- the slot ----

void BusEngineSlot::attach(BusEngine *engine, std::unique_ptr<BusEngine> owned,
                           const std::function<void(BusEngine &)> &install)
{
    // Outlives the locked block, so the old engine's destructor runs with the mutex released.
    std::unique_ptr<BusEngine> previous;
    {
        std::unique_lock lock(m_mutex);
        // New users see no engine from here on, so the count only falls.
        m_engine = nullptr;
        for (;;) {
            // Read before the lock is dropped: if the last user leaves between unlock and the
            // wait, the count has already moved past seen and the wait ends at once. Calling
            // attach from inside with() would wait for itself forever.
            const uint64_t seen = m_left.count();
            if (m_users == 0)
                break;
            lock.unlock();
            m_left.waitPast(seen);
            lock.lock();
        }
        if (engine) {
            // install runs with the mutex held, so it must not call back into this slot.
            engine->addJobBell(m_jobsEnded);
            if (install)
                install(*engine);
        }
        m_engine = engine;
        previous = std::move(m_owned);
        m_owned = std::move(owned);
    }
}

bool BusEngineSlot::attached() const
{
    std::lock_guard lock(m_mutex);
    return m_engine != nullptr;
}

BusEngine *BusEngineSlot::enter()
{
    // Reading the pointer and counting the user under one lock leaves attach no gap between them.
    // A null return is not counted and needs no leave.
    std::lock_guard lock(m_mutex);
    if (m_engine)
        ++m_users;
    return m_engine;
}

void BusEngineSlot::leave()
{
    // Rung under the lock: the attach it ends may go on to destroy the slot.
    std::lock_guard lock(m_mutex);
    // With two users inside, the first to go takes the count from 2 to 1 and rings nothing.
    if (--m_users == 0)
        m_left.ring();
}

} // namespace vndsp::connect

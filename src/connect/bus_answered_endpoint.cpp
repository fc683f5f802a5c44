// The buses whose sends await the device's answer (UDS, A2B): how the link's
// word on each wait ends it, and what the endpoint counts of it.

#include "connect/bus_endpoints.h"

#include "connect/bus_endpoints_p.h"

namespace vndsp::connect {

QVnpAnsweredBusEndpoint::QVnpAnsweredBusEndpoint(int bus, QObject *parent)
    : QVnpBusEndpoint(parent)
    , m_bus(bus)
    , m_answers(std::make_unique<endpoint::AnswerWait>(defaultAnswerTime))
{}

QVnpAnsweredBusEndpoint::~QVnpAnsweredBusEndpoint() = default;

void QVnpAnsweredBusEndpoint::setAnswerTime(std::chrono::milliseconds time)
{
    m_answers->time = time;
    engineSlot().with([this, time](BusEngine &engine) { engine.setBusAnswerTime(m_bus, time); });
}

std::size_t QVnpAnsweredBusEndpoint::awaitingAnswers()
{
    return m_answers->awaiting() ? 1 : 0;
}

quint64 QVnpAnsweredBusEndpoint::unansweredSends()
{
    return m_answers->unanswered();
}

quint64 QVnpAnsweredBusEndpoint::refusedByDevice()
{
    return m_answers->refused();
}

bool QVnpAnsweredBusEndpoint::readyToSend()
{
    return !m_answers->awaiting();
}

void QVnpAnsweredBusEndpoint::installAnswerHandler(BusEngine &engine)
{
    engine.setBusAnswerTime(m_bus, m_answers->time);
    engine.setBusAnswerHandler(m_bus, [this](int how) { onAnswer(how); });
}

void QVnpAnsweredBusEndpoint::onAnswer(int how)
{
    switch (how) {
    case VNP_BUS_LATE:
        // Shown where it came; the wait it belonged to was told before.
        emit sendFailed(VNP_BUS_LATE, NoOwner);
        return;
    case VNP_BUS_REFUSED_UNAWAITED:
        m_answers->refusedUnawaited();
        emit sendFailed(VNP_BUS_REFUSED, m_answers->unawaitedOwner());
        return;
    case VNP_BUS_LINK_LOST:
        // A request the line had taken reached the device, which never
        // answered: unanswered, not lost. One it had not is counted with
        // what the link took.
        if (const uint64_t end = m_answers->sentEnd(); end != 0 && m_answers->awaiting()) {
            uint64_t taken = 0;
            engineSlot().with([&](BusEngine &engine) { taken = engine.line().taken; });
            if (end <= taken) {
                flight().forget(end);
                how = VNP_BUS_UNANSWERED;
            }
        }
        break;
    default:
        break;
    }
    // The owner is read before the wait ends: the next send begins only after.
    const quint64 owner = m_answers->owner();
    answerEnded(m_answers->end(how), how, owner);
}

} // namespace vndsp::connect

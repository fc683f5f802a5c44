#include "scripting/message_pump.h"

#include "scripting/lua_state_p.h"

#include <algorithm>
#include <exception>
#include <string>

namespace vnlua {

// --- MessageRun --------------------------------------------------------------

MessageRun::MessageRun(InboundQueue<ApiMessage> &queue)
    : m_queue(queue)
{
    m_batch.reserve(batchLimit);
}

bool MessageRun::takeFirst()
{
    // Taken into the batch at once: a give-up finds it there.
    std::lock_guard guard(m_mutex);
    return !m_givenUp && m_queue.tryPopMany(m_batch, 1, 1) > 0;
}

void MessageRun::begin()
{
    m_done = 0;
    m_more = true;
    m_claimed = false;
    m_givenOn = false;
}

bool MessageRun::claimNext()
{
    if (!m_more || m_queue.stopRequested())
        return false;
    if (m_nextClaim.fetch_add(1) >= handedOn) {
        m_givenOn = true;
        return false;
    }
    m_claimed = true;
    return true;
}

void MessageRun::advance(bool mayGoOn)
{
    ++m_done;
    m_claimed = false;
    m_more = m_done < batchLimit && mayGoOn;
    if (m_more && m_done == m_batch.size()) {
        std::lock_guard guard(m_mutex);
        m_more =
            m_queue.tryPopMany(m_batch, batchLimit - m_done, std::min(takeAtOnce, batchLimit - m_done)) > 0;
    }
}

void MessageRun::giveBackUnrun()
{
    std::lock_guard guard(m_mutex);
    const std::size_t first = m_nextClaim.exchange(handedOn);
    if (first < m_batch.size())
        m_queue.giveBack(m_batch, first);
}

void MessageRun::clear()
{
    std::lock_guard guard(m_mutex);
    m_batch.clear();
    if (!m_givenUp)
        m_nextClaim.store(0);
}

std::vector<QueuedMessage> MessageRun::takeUnrun()
{
    std::vector<QueuedMessage> unrun;
    std::lock_guard guard(m_mutex);
    m_givenUp = true;
    const std::size_t first = m_nextClaim.exchange(handedOn);
    for (std::size_t i = first; i < m_batch.size(); ++i)
        unrun.push_back(std::move(m_batch[i]));
    return unrun;
}

// --- MessagePump -------------------------------------------------------------

MessagePump::MessagePump(std::shared_ptr<Inlet> first)
    : m_inlet(first.get())
    , m_inlets{std::move(first)}
{}

void MessagePump::switchTo(Inlet &old, std::vector<QueuedMessage> unrun, std::shared_ptr<Inlet> next)
{
    old.queue.retireInto(next->queue);
    next->queue.giveBack(unrun, 0);
    Inlet *current = next.get();
    {
        std::lock_guard guard(m_inletsMutex);
        m_inlets.push_back(std::move(next));
    }
    m_inlet.store(current, std::memory_order_release);
}

// --- Messages ----------------------------------------------------------------

void ApiStringMessage::operator()(State *state) const
{
    state->runString(text.c_str());
}

void ApiFunctorMessage::operator()(State *state)
{
    work(state);
    settle(true);
}

void ApiFunctorMessage::settle(bool ran)
{
    if (!std::exchange(m_settled, true))
        promise->set_value(ran);
}

// --- The Lua thread ----------------------------------------------------------

void State::Private::runMessage(ApiMessage &message)
{
    message(owner());
}

bool State::Private::runQueued()
{
    // Taken from the queue a few at a time: a lock of the queue for each
    // would cost about as much as a short callback. What is not run goes
    // back in front of the queue, in its order, before the lock is let go.
    struct GiveBack
    {
        MessageRun &run;
        ~GiveBack() { run.giveBackUnrun(); }
    } giveBack{messageRun};
    MessageRun &run = messageRun;
    run.begin();
    // Done with the message in turn; the next one is taken while this hold
    // of the lock may go on.
    auto advance = [&] { run.advance(!stateLock.wanted()); };
    auto failed = [&](std::string error, std::exception_ptr exception) {
        messageVoiced = false;
        owner()->callErrorHandler(0, std::move(error), std::move(exception));
        if (auto *waited = run.current().target<ApiFunctorMessage>())
            waited->settle(false);
        advance();
    };
    while (run.claimed() || run.claimNext()) {
        if (!L) {
            advance();
            continue;
        }
        // One protected call for the messages that follow one another: one
        // each would cost more than a short callback. A message that fails
        // ends it (its error reported, its future false); the next message
        // starts a new one.
        lua_State *engine = L;
        try {
            const ProtectedOutcome outcome = runProtected([&](lua_State *state) {
                const int base = lua_gettop(state);
                // For the messages of this call: one that meets the stop
                // ends it (no message is claimed after a stop), and a close
                // silences the engine before it asks the stop.
                messageVoiced = !silenced.load();
                metTheStop = false;
                do {
                    runMessage(run.current());
                    lua_settop(state, base);
                    advance();
                } while (L == engine && run.claimNext());
                messageVoiced = false;
            });
            if (!outcome.ok)
                failed(outcome.error, outcome.exception);
        } catch (const std::exception &exception) {
            const char *what = exception.what();
            failed(what ? what : "unknown exception", std::current_exception());
        } catch (...) {
            failed("unknown exception", std::current_exception());
        }
    }
    return !run.givenOn() && !queue.stopRequested();
}

void State::Private::threadBody()
{
    struct EndMark
    {
        Private &d;
        ~EndMark()
        {
            const bool givenUp = d.givenUp.load();
            {
                std::lock_guard guard(d.runMutex);
                d.threadRunning = false;
            }
            d.runEnded.ring();
            if (givenUp)
                retirementEnded();
        }
    } endMark{*this};
    luaThread.store(std::this_thread::get_id());
    runningTid.store(kernelThreadId());
    bool stopped = false;
    while (queue.waitForItems()) {
        if (!messageRun.takeFirst())
            continue;
        // A close that comes while this thread waits for the lock keeps the
        // message for the engine that follows. The wait gives up at once: the
        // closing thread may hold the lock itself (a restart from a script
        // file) and join this thread.
        if (!stateLock.lockUnless([this] { return queue.stopRequested(); })) {
            messageRun.giveBackUnrun();
            messageRun.clear();
            break;
        }
        {
            // Pinned to this part: a State method the work calls reaches this
            // engine, also after the State has given it up.
            pins.push_back({owner(), shared_from_this()});
            struct Release
            {
                Private &d;
                ~Release()
                {
                    pins.pop_back();
                    d.stateLock.unlock();
                }
            } release{*this};
            // Messages already queued run under the same hold while no other
            // thread waits for the lock: taking it for each would cost more
            // than a short callback.
            stopped = !runQueued();
        }
        // The messages run are destroyed once the lock is let go: what their
        // work captured may wait for a thread that needs the lock.
        messageRun.clear();
        if (stopped)
            break;
    }
    luaThread.store(std::thread::id());
}

} // namespace vnlua

#pragma once

#include "scripting/inbound_queue.h"
#include "scripting/lua_state.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vnlua {

// The lanes of an engine's queue: console lines, and the program's work.
enum MessageLane : std::size_t { SourceLane = 0, FunctorLane = 1 };

using QueuedMessage = std::pair<std::size_t, ApiMessage>;

// Where posts reach one engine: its queue, and whether it has a Lua thread.
// Each engine has its own; the State keeps every one it ever had for as
// long as it lives (see MessagePump).
struct Inlet
{
    explicit Inlet(bool threaded)
        : threaded(threaded)
    {}
    const bool threaded;
    InboundQueue<ApiMessage> queue;
};

// The messages an engine's Lua thread borrowed from its inlet for one hold
// of the State lock. The thread claims each before it runs it, so a give-up
// can take those it has not started for the next engine (takeUnrun): work
// behind a call stuck in native code waits for nothing, and none runs twice.
// What a run leaves goes back to the queue through its one give-back.
class MessageRun
{
public:
    // Messages run under one hold of the lock at most, and moved from the
    // queue one by one at once (a lane whose waiting messages all fit the
    // run is traded whole). Under a flood of posts each take is a trip of
    // the queue's lock between the poster's core and this one: fewer takes
    // of more messages drain faster, as long as a take ends within the while
    // a poster spins for the lock before it sleeps (bursts from another
    // thread drained about a fifth faster at 64 than at 16, and slower again
    // at 128).
    static constexpr std::size_t batchLimit = 256;
    static constexpr std::size_t takeAtOnce = 64;

    explicit MessageRun(InboundQueue<ApiMessage> &queue);

    // Takes the first message of a run; false when none is queued or a
    // give-up has taken the runs from this thread.
    bool takeFirst();
    // From the first message again.
    void begin();
    // The message in turn is this thread's to run: false once the run is
    // over, a stop came, or a give-up took it for the next engine.
    bool claimNext();
    // A message is claimed and not done yet.
    bool claimed() const { return m_claimed; }
    ApiMessage &current() { return m_batch[m_done].second; }
    // Done with the message in turn; the next one is taken while mayGoOn.
    void advance(bool mayGoOn);
    // A give-up took the rest of the run.
    bool givenOn() const { return m_givenOn; }
    // On the Lua thread: the messages not claimed yet go back in front of
    // the queue, unless a give-up took them already.
    void giveBackUnrun();
    // On the Lua thread, once the lock is let go: the messages run are
    // destroyed, and the run is emptied for the next take.
    void clear();
    // On the thread giving the engine up: the messages of the run its Lua
    // thread has not started, which it never will.
    std::vector<QueuedMessage> takeUnrun();

private:
    InboundQueue<ApiMessage> &m_queue;
    // Grows, empties and is handed on under m_mutex only.
    std::vector<QueuedMessage> m_batch;
    SpinningMutex m_mutex;
    // The index in the batch of the next message to claim; handedOn once
    // the rest is no longer this thread's.
    static constexpr std::size_t handedOn = std::size_t(1) << 62;
    std::atomic<std::size_t> m_nextClaim{0};
    // Under m_mutex: a give-up took the batch, and this thread takes no
    // more.
    bool m_givenUp = false;
    // Only on the Lua thread: m_batch[m_done] is there, and claimed when
    // m_claimed.
    std::size_t m_done = 0;
    bool m_more = true;
    bool m_claimed = false;
    bool m_givenOn = false;
};

// The State's side of the posting: the inlet posts go to now, and every
// inlet it ever had. Posting touches no engine and takes no reference: a
// shared count changed by every post would bounce between the posting
// threads and the Lua thread, costing more than the post itself. A post
// reads the current inlet instead, which the pump keeps, so a post that
// meets a give-up pushes to a queue that still exists: one retired into the
// next engine's hands the post on, any other refuses it.
class MessagePump
{
public:
    explicit MessagePump(std::shared_ptr<Inlet> first);

    // The current inlet, valid while the pump lives.
    Inlet *inlet() const { return m_inlet.load(std::memory_order_acquire); }
    // Queues the message on the current inlet's lane; false (the message
    // left as it was) when that engine has no Lua thread.
    bool post(std::size_t lane, ApiMessage &message)
    {
        Inlet *current = inlet();
        if (!current->threaded)
            return false;
        current->queue.push(lane, message);
        return true;
    }
    // Goes on with next: the messages the old engine's run had not started
    // (unrun) go first, in their order, then what its queue held, and every
    // later push or put-back to the old queue follows them there.
    void switchTo(Inlet &old, std::vector<QueuedMessage> unrun, std::shared_ptr<Inlet> next);

private:
    std::atomic<Inlet *> m_inlet;
    std::mutex m_inletsMutex;
    std::vector<std::shared_ptr<Inlet>> m_inlets;
};

} // namespace vnlua

#pragma once

#include "base/event_count.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vn {

// One piece of work handed to another thread and waited for there, shared by
// the waiter and whichever serving runs it: nothing of it lives in the
// waiter's frame, and the last of the two to let go frees it. Its end and its
// withdrawal ring its waits; its start does not, as nobody needs to wake for
// work that has only begun.
class HandedWork
{
public:
    enum Phase { Queued, Started, Done, Withdrawn };
    using Clock = EventCount::Clock;

    // abandoned runs on the serving thread after work that started while its
    // waiter was there and ended after the waiter left.
    explicit HandedWork(std::function<void()> work, std::function<void()> abandoned = {});

    // On the serving thread: runs the work unless it was withdrawn or has run
    // already; true when it ran here. Done also when the work throws, so that
    // its waiter never waits for ever; the exception goes on to the caller.
    bool run();

    Phase phase();
    // Withdraws work not yet started: it never runs, and what it holds is let
    // go at once. True when withdrawn now or before.
    bool withdraw();
    // The waiter goes: work not yet started is withdrawn, work under way runs
    // on and abandoned follows it. Returns the phase found.
    Phase leave();
    // The waiter's way out when the work refers to its frame: work not yet
    // started is withdrawn, work under way is waited out.
    void withdrawOrWaitOut();

    // Sleeps until ready(phase) holds, looked at after every ring, or until
    // the deadline or a stop request; returns ready(phase) then. ready runs
    // without the work's lock.
    template <typename Ready>
    bool waitFor(Ready &&ready, Clock::time_point deadline = Clock::time_point::max(),
                 std::stop_token stop = {})
    {
        return m_changed.waitUntil([&] { return ready(phase()); }, deadline, stop);
    }
    // Makes the waits look again: a waiter that also ends on something else
    // (a stop of its own) has that ring here.
    void wake() { m_changed.ring(); }

private:
    std::mutex m_mutex;
    EventCount m_changed;
    Phase m_phase = Queued;
    bool m_waiterLeft = false;
    std::function<void()> m_work;
    std::function<void()> m_abandoned;
};

// The thread that runs the GUI thread's event loop, as whoever runs that loop
// registers it: the hand-over asks it to serve when work arrives.
class GuiEventLoop
{
public:
    virtual ~GuiEventLoop() = default;
    // True on the loop's own thread.
    virtual bool isCurrent() const = 0;
    // Makes the loop call GuiHandOver::serve soon; never runs it here.
    virtual void askToServe() = 0;
};

// The one hand-over of work to the GUI thread, which owns the model and every
// widget: the model's steps for the device and the scripts' GUI calls alike.
// Work posted from any thread runs there in the order posted, by a pass of
// the event loop that the post asks for, or earlier by any wait of that
// thread that serves (a wait for a script's state), so a window that waits
// for a script still converts the model for the device. Every post rings the
// bell on which the serving waits of the GUI thread sleep.
//
// Made once and never destroyed: a worker may hand over while the program
// ends.
class GuiHandOver
{
public:
    static GuiHandOver &instance();

    using Clock = EventCount::Clock;

    // Registers the GUI thread's event loop, made by make, unless a loop for
    // the same thread (the registrant's own handle of it) is registered;
    // another thread's loop replaces the one before, and is asked to serve
    // what is queued. make runs under the hand-over's lock and must not post.
    void useEventLoop(const void *thread, const std::function<std::unique_ptr<GuiEventLoop>()> &make);

    // Any thread: queues the work for the GUI thread, asks its event loop to
    // serve and rings the bell. The poster waits on what it returns, or lets
    // it go.
    std::shared_ptr<HandedWork> post(std::function<void()> work);
    void post(std::shared_ptr<HandedWork> handed);
    // The same for work nobody waits for: it goes as it came, so handing it
    // over costs about a queued call. With failed, a std::exception the work
    // throws goes there and the pass goes on.
    using Failed = void (*)(const std::exception &);
    void postDetached(std::function<void()> work, Failed failed = nullptr);
    // On the GUI thread: runs the queued work in order; elsewhere, or with no
    // loop registered, does nothing. Returns how many ran. Work that throws
    // ends the pass there, with the exception; the loop is asked again for
    // the work still queued, and the next post asks it in any case.
    int serve();
    // The event loop's pass: serve, but once the pass slice has gone by with
    // work left (at least one piece a pass), the loop is asked again for the
    // rest and the pass ends, so that a flood of work cannot keep the window
    // from painting and taking input.
    int servePass();
    static Clock::duration passSlice();
    static void setPassSlice(Clock::duration slice);

    // Rung with every post: a serving wait on the GUI thread reads its count,
    // serves, and sleeps past what it read.
    EventCount &bell() { return m_bell; }

    GuiHandOver(const GuiHandOver &) = delete;
    GuiHandOver &operator=(const GuiHandOver &) = delete;

private:
    GuiHandOver() = default;
    ~GuiHandOver() = default;

    std::mutex m_mutex;
    // Work waited for, or work nobody waits for.
    struct Queued
    {
        std::shared_ptr<HandedWork> handed;
        std::function<void()> work;
        Failed failed = nullptr;
    };
    std::deque<Queued> m_queue;
    const void *m_loopThread = nullptr;
    std::shared_ptr<GuiEventLoop> m_loop;
    // The loop was asked to serve and has not served since.
    bool m_asked = false;
    EventCount m_bell;

    void push(Queued queued);
    int serveFor(Clock::duration slice);
    // Asks the loop again when work is queued; under the lock, returning the
    // loop to ask once the lock is let go.
    std::shared_ptr<GuiEventLoop> askAgain();
};

} // namespace vn

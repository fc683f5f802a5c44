#include "platform/thread_name.h"
#include "protocol/event_queue.h"
#include "protocol/thread_wrapper.h"
#include "protocol/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;
using vn::threadwrapper::EventQueue;
using vn::threadwrapper::ThreadWrapper;
using vn::threadwrapper::WakeUp;
using vn::threadwrapper::WorkQueue;

namespace {

// A pop owner for threads that are not workers: it never stops, and it can
// run a hook at the start of a slice, while the pop holds its queue mutex.
struct TestOwner
{
    std::function<void()> atSlice;
    void checkRunState()
    {
        if (atSlice)
            atSlice();
    }
};

// What a worker reports, awaited by the test thread with a generous bound.
class Reports
{
public:
    void add(std::string report) { m_queue.push(std::move(report)); }
    std::string next()
    {
        TestOwner owner;
        std::string report;
        return m_queue.pop(owner, report, 10000) ? report : "<nothing within 10 s>";
    }
    bool empty()
    {
        TestOwner owner;
        std::string report;
        return !m_queue.pop(owner, report, 0, false);
    }

private:
    WorkQueue<std::string> m_queue;
};

class Worker : public ThreadWrapper
{
public:
    using Body = std::function<void(Worker &)>;
    explicit Worker(Body body, const char *name = "")
        : m_body(std::move(body))
        , m_name(name)
    {}
    ~Worker() override { stop(); }

    // A worker loop: reports each job until a stop request ends the wait.
    void serveJobs()
    {
        for (;;) {
            int job = 0;
            jobs.pop(*this, job);
            reports.add("job " + std::to_string(job));
        }
    }

    WorkQueue<int> jobs;
    Reports reports;

protected:
    void threadBody() override
    {
        reports.add("body");
        m_body(*this);
    }
    // The base clears `started` first, so a test that saw the report may start again.
    void onAborted() override
    {
        ThreadWrapper::onAborted();
        reports.add("aborted");
    }
    void onFinished() override
    {
        ThreadWrapper::onFinished();
        reports.add("finished");
    }
    void onException(const std::exception &error) override
    {
        reports.add(std::string("exception: ") + error.what());
    }
    void onUnknownException() override { reports.add("unknown exception"); }
    const char *threadName() const override { return m_name; }

private:
    Body m_body;
    const char *m_name;
};

} // namespace

TEST(ThreadWrapper, StopEndsAWorkerBlockedInPopWithinASlice)
{
    Worker worker([](Worker &self) { self.serveJobs(); });
    worker.start();
    worker.jobs.push(1);
    ASSERT_EQ(worker.reports.next(), "body");
    ASSERT_EQ(worker.reports.next(), "job 1");

    const auto begin = std::chrono::steady_clock::now();
    worker.stop();
    // One 10 ms slice plus scheduling; the bound only catches a stop that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
    EXPECT_EQ(worker.reports.next(), "aborted");
    EXPECT_EQ(worker.reports.next(), "finished");
    EXPECT_TRUE(worker.reports.empty());
}

TEST(ThreadWrapper, StopOnANeverStartedWrapperDoesNothing)
{
    Worker worker([](Worker &self) { self.serveJobs(); });
    worker.stop();
    worker.join();
    EXPECT_TRUE(worker.reports.empty());
}

TEST(ThreadWrapper, RestartsAfterAStopAndAfterItsBodyEnded)
{
    Worker worker([](Worker &self) { self.serveJobs(); });
    worker.start();
    worker.stop();
    for (const char *report : {"body", "aborted", "finished"})
        ASSERT_EQ(worker.reports.next(), report);

    // The new run must not see the old stop request.
    worker.start();
    worker.start(); // already started: nothing happens
    worker.jobs.push(2);
    EXPECT_EQ(worker.reports.next(), "body");
    EXPECT_EQ(worker.reports.next(), "job 2");
    worker.stop();
    EXPECT_EQ(worker.reports.next(), "aborted");
    EXPECT_EQ(worker.reports.next(), "finished");
    EXPECT_TRUE(worker.reports.empty()) << "one thread per start";

    Worker once([](Worker &) {});
    for (int run = 0; run < 2; ++run) {
        once.start(); // the second start joins the ended first run
        EXPECT_EQ(once.reports.next(), "body");
        EXPECT_EQ(once.reports.next(), "finished");
    }
}

TEST(ThreadWrapper, StopOrJoinFromTheWorkerItselfReportsDeadlock)
{
    for (bool detach : {false, true}) {
        SCOPED_TRACE(detach ? "detached" : "joinable");
        Worker worker([](Worker &self) {
            const auto attempt = [&self](const char *what, void (ThreadWrapper::*call)()) {
                try {
                    (self.*call)();
                    self.reports.add(std::string(what) + " returned");
                } catch (const std::system_error &error) {
                    self.reports.add(std::string(what) + ": " +
                                     (error.code() == std::errc::resource_deadlock_would_occur
                                          ? "deadlock"
                                          : error.what()));
                }
            };
            attempt("stop", &ThreadWrapper::stop);
            attempt("join", &ThreadWrapper::join);
        });
        worker.start(detach);
        worker.join();
        for (const char *report : {"body", "stop: deadlock", "join: deadlock", "finished"})
            EXPECT_EQ(worker.reports.next(), report);
    }
}

TEST(ThreadWrapper, ExceptionsLeavingTheBodyReachTheirHandlerAndWakeAJoinOnADetachedThread)
{
    struct Case
    {
        const char *name;
        std::function<void()> raise;
        const char *report;
    };
    const Case cases[] = {
        {"standard", [] { throw std::runtime_error("job failed"); }, "exception: job failed"},
        {"other", [] { throw 42; }, "unknown exception"},
        {"abort", [] { throw ThreadWrapper::ThreadAbortException(); }, "aborted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Worker worker([&c](Worker &self) {
            int job = 0;
            self.jobs.pop(self, job);
            c.raise();
        });
        worker.start(true);
        std::thread pusher([&worker] { worker.jobs.push(1); });
        worker.join(); // waits for the detached body to finish
        pusher.join();
        for (const char *report : {"body", c.report, "finished"})
            EXPECT_EQ(worker.reports.next(), report);
        EXPECT_TRUE(worker.reports.empty());
    }
}

TEST(ThreadWrapper, NamesTheOsThreadCutTo15Bytes)
{
    Worker worker([](Worker &self) { self.reports.add(vn::platform::currentThreadName()); },
                  "DspModelGenerator");
    worker.start();
    EXPECT_EQ(worker.reports.next(), "body");
    EXPECT_EQ(worker.reports.next(), "DspModelGenerat");
    EXPECT_EQ(worker.name(), "DspModelGenerator");
}

namespace {
class EndsOnItsOwn : public ThreadWrapper
{
public:
    explicit EndsOnItsOwn(std::promise<void> &finished)
        : m_finished(finished)
    {}

protected:
    void threadBody() override {}
    void onFinished() override
    {
        ThreadWrapper::onFinished();
        m_finished.set_value();
    }

private:
    std::promise<void> &m_finished;
};
} // namespace

TEST(ThreadWrapper, DestroyingAWrapperWithAJoinableThreadJoinsIt)
{
    std::promise<void> finished;
    auto done = finished.get_future();
    {
        EndsOnItsOwn wrapper(finished);
        wrapper.start();
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        // Never stopped or joined: a joinable thread destroyed here would end the process.
    }
    SUCCEED();
}

TEST(WorkQueue, StopRequestInterruptsOnlyAPopThatMustWait)
{
    // A worker that was stopped keeps run state 3: a stand-in for a stop
    // request that arrives while the queue still holds work.
    Worker stopped([](Worker &self) { self.serveJobs(); });
    stopped.start();
    stopped.stop();

    WorkQueue<int> queue;
    queue.push(1);
    queue.push(2);
    int value = 0;
    EXPECT_TRUE(queue.pop(stopped, value));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(queue.pop(stopped, value, 10));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(queue.pop(stopped, value, 0, false)) << "no wait, so the run state is not consulted";
    EXPECT_THROW(queue.pop(stopped, value), ThreadWrapper::ShallowThreadAbortException);
}

TEST(WorkQueue, ElementArrivingDuringTheWaitIsTakenAtOnce)
{
    // With or without a time-out, an element pushed while the pop waits ends
    // the wait and is taken: the time-out is a bound, not a sleep.
    for (const uint32_t timeoutMs : {uint32_t(3600 * 1000), uint32_t(0)}) {
        SCOPED_TRACE(timeoutMs);
        WorkQueue<int> queue;
        std::thread pusher;
        TestOwner owner;
        // Runs while the pop holds the queue mutex before it waits: the push
        // can complete only once the pop waits.
        owner.atSlice = [&] {
            if (!pusher.joinable())
                pusher = std::thread([&queue] { queue.push(5); });
        };
        int value = 0;
        EXPECT_TRUE(queue.pop(owner, value, timeoutMs));
        pusher.join();
        EXPECT_EQ(value, 5);
        EXPECT_FALSE(queue.pop(owner, value, 0, false));
    }
}

// The waits of the one-wake-up pattern sleep through their whole time: the
// run state is looked at before the sleep and once after it, never in slices
// (a worker that looked every 10 ms would wake a hundred times a second).
TEST(EventQueue, AnEmptyWaitSleepsItsWholeTimeWithoutSlices)
{
    int looks = 0;
    TestOwner owner;
    owner.atSlice = [&] { ++looks; };
    EventQueue events;
    EXPECT_FALSE(events.wait(owner, 300));
    EXPECT_EQ(looks, 2);

    looks = 0;
    WakeUp wakeUp;
    EXPECT_FALSE(wakeUp.waitUntil(owner, WakeUp::Clock::now() + 300ms));
    EXPECT_EQ(looks, 2);

    // What was posted before the wait is taken without a look.
    looks = 0;
    events.post();
    wakeUp.post();
    EXPECT_TRUE(events.wait(owner, 300));
    EXPECT_TRUE(wakeUp.waitUntil(owner, WakeUp::Clock::time_point::max()));
    EXPECT_EQ(looks, 0);
}

// A stop ends a wait without a limit, and the worker's own pause, at once.
TEST(ThreadWrapper, StopEndsWaitsWithoutALimitAndAPause)
{
    using Body = std::function<void(Worker &)>;
    EventQueue events;
    WakeUp wakeUp;
    const Body bodies[] = {
        [&](Worker &self) { events.wait(self); },
        [&](Worker &self) { wakeUp.waitUntil(self, WakeUp::Clock::time_point::max()); },
        [](Worker &self) { self.sleepUntil(std::chrono::steady_clock::now() + 1h); },
    };
    for (const Body &body : bodies) {
        Worker worker([&](Worker &self) {
            self.reports.add("waiting");
            body(self);
        });
        worker.start();
        ASSERT_EQ(worker.reports.next(), "body");
        ASSERT_EQ(worker.reports.next(), "waiting");
        auto stopped = std::async(std::launch::async, [&] { worker.stop(); });
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(worker.reports.next(), "aborted");
    }
}

/*
 * Checks how a connection starts, stops, recovers and is deleted while its worker thread runs a
 * body the test supplies. A test that needs a worker assigns a function to d->body, starts the
 * connection and lets the body report to a shared Runs object. The test thread blocks in waitFor
 * until enough runs have started and ended, and only then checks results. The bodies refer to a
 * Runs local to the test, so their last run has to end before the test returns.
 */
#include "connect_fixture.h"

#include <QSignalSpy>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

using namespace connecttest;
using vndsp::connect::AbstractConnect;
using vndsp::connect::ModelUpdateRequest;
using namespace std::chrono_literals;

namespace {

// Limit for one wait; a condition that is met earlier ends the wait at once.
constexpr auto Bound = 20s;

// What the test workers saw, one entry per run.
struct Runs
{
    std::mutex mutex;
    std::condition_variable changed;
    // The recovery flag as each run found it; the size doubles as the number of runs started.
    std::vector<bool> recoveryAtStart;
    int ended = 0;
    // The worker writes both flags without the mutex but before end(), and the test reads them
    // after waitFor has seen that end, so the lock orders the accesses.
    bool stopThrew = false;
    bool stopRecorded = false;

    void started(bool recovery)
    {
        std::lock_guard lock(mutex);
        recoveryAtStart.push_back(recovery);
        changed.notify_all();
    }
    void end()
    {
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    }
    // Both arguments are minimum totals since the test began, not new events: waitFor(2, 1) needs
    // two starts and one end. Returns false if the limit passes first.
    bool waitFor(std::size_t runs, int ends)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Bound, [&] { return recoveryAtStart.size() >= runs && ended >= ends; });
    }
};

// A worker that ends by itself.
void endsAtOnce(Runs &runs, TestConnectPrivate &d)
{
    runs.started(d.recovery);
    runs.end();
}

// A worker that waits for model records until it is stopped.
void waitsForRecords(Runs &runs, TestConnectPrivate &d)
{
    runs.started(d.recovery);
    try {
        ModelUpdateRequest request;
        // Only an exception leaves this loop, so the end is recorded in the handler and the
        // exception is passed on to the caller of the body.
        for (;;)
            d.takeModelRequest(request);
    } catch (...) {
        runs.end();
        throw;
    }
}

// Runs call on another thread and tells whether it returned within the bound.
template <typename Call> bool returns(Call call)
{
    // The async policy forces a real thread; a deferred call would never report ready.
    auto done = std::async(std::launch::async, call);
    return done.wait_for(Bound) == std::future_status::ready;
}

} // namespace

TEST_F(ConnectTest, Options)
{
    EXPECT_FALSE(connection->option(AbstractConnect::AllowUnknownDevices));
    connection->setOption(AbstractConnect::AllowUnknownDevices, true);
    EXPECT_TRUE(connection->option(AbstractConnect::AllowUnknownDevices));
    // initialize enters every option as false again.
    connection->initialize();
    EXPECT_FALSE(connection->option(AbstractConnect::AllowUnknownDevices));
    try {
        connection->option(static_cast<AbstractConnect::ConnectOption>(1));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &error) {
        EXPECT_STREQ(error.what(), "invalid map<K, T> key");
    }
}

TEST_F(ConnectTest, ConnectedIsEmittedOnChangeOnly)
{
    QSignalSpy spy(connection, &AbstractConnect::connected);
    d->setConnected(true);
    d->setConnected(true);
    EXPECT_TRUE(connection->isConnected());
    d->setConnected(false);
    // Three calls give two signals, because the second true changes nothing.
    ASSERT_EQ(spy.size(), 2);
    EXPECT_TRUE(spy[0][0].toBool());
    EXPECT_FALSE(spy[1][0].toBool());
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ConnectTest, WorkerThatEndedByItselfIsStoppedAndRestarted)
{
    Runs runs;
    d->body = [&runs](TestConnectPrivate &p) { endsAtOnce(runs, p); };
    connection->start();
    ASSERT_TRUE(runs.waitFor(1, 1));
    EXPECT_TRUE(returns([this] { connection->stop(false); }));
    EXPECT_TRUE(returns([this] { connection->stop(true); }));

    connection->start();
    ASSERT_TRUE(runs.waitFor(2, 2));
    EXPECT_EQ(d->name(), "DspConnect");
}

TEST_F(ConnectTest, StopOnTheWorkerThrowsAfterRecordingTheStop)
{
    Runs runs;
    d->body = [&runs, this](TestConnectPrivate &p) {
        runs.started(p.recovery);
        try {
            connection->stop(false);
        } catch (const std::system_error &error) {
            runs.stopThrew = error.code() == std::errc::resource_deadlock_would_occur;
        }
        // stop threw because a thread cannot wait for itself; the abort exception here shows that
        // the request was recorded nevertheless.
        try {
            p.checkRunState();
        } catch (const TestConnectPrivate::ShallowThreadAbortException &) {
            runs.stopRecorded = true;
        }
        runs.end();
    };
    connection->start();
    ASSERT_TRUE(runs.waitFor(1, 1));
    connection->stop(true);
    EXPECT_TRUE(runs.stopThrew);
    EXPECT_TRUE(runs.stopRecorded);
}

TEST_F(ConnectTest, RecoveryRestartsARunningWorker)
{
    Runs runs;
    d->body = [&runs](TestConnectPrivate &p) { waitsForRecords(runs, p); };
    connection->start();
    ASSERT_TRUE(runs.waitFor(1, 0));
    // A start while the worker runs does nothing.
    connection->start();

    connection->startRecovery();
    ASSERT_TRUE(runs.waitFor(2, 1));
    {
        std::lock_guard lock(runs.mutex);
        EXPECT_EQ(runs.recoveryAtStart, (std::vector<bool>{false, true}));
        // The second run is still waiting for records, so only the first has ended.
        EXPECT_EQ(runs.ended, 1);
    }

    // The private restart clears the recovery request.
    d->readVersionOnly = true;
    // Unlike the public start above, this one replaces the running worker, giving a third start
    // and a second end.
    d->start();
    ASSERT_TRUE(runs.waitFor(3, 2));
    EXPECT_FALSE(runs.recoveryAtStart.back());
    EXPECT_FALSE(d->readVersionOnly);
    connection->stop(false);
    EXPECT_TRUE(runs.waitFor(3, 3));
}

TEST_F(ConnectTest, DeletingAfterTheWorkerEndedByItself)
{
    Runs runs;
    d->body = [&runs](TestConnectPrivate &p) { endsAtOnce(runs, p); };
    connection->start();
    ASSERT_TRUE(runs.waitFor(1, 1));
    delete connection;
    connection = nullptr;
    // Reaching this line is the check: a thread left joinable would have
    // ended the process.
    SUCCEED();
}

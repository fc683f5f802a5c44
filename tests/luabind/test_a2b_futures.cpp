/*
 * Runs Lua scripts against the "a2b" module while a fake driver holds back the answers, to pin
 * down how request futures behave in scripts. A script's a2b.i2c() reaches the driver, which
 * records the arguments and keeps a promise. The test settles that promise by its index, and the
 * script's wait() or after() goes on and reports through note() into the notes the test compares.
 * Indices count the requests of one test from 0, abandoned ones included, so an added request
 * shifts those after it. The remaining tests cover the status cache, argument conversion, event
 * delivery and a module with no driver.
 */
#include "bus_test_support.h"
#include "gtest_wait.h"

#include "../scripting/lua_test_support.h"
#include "luabind/a2b_lib.h"
#include "luabind/lua_future.h"
#include "scripting/lua_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace busfakes;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

namespace {

using I2cResult = vnluabind::a2b::A2bLibDriver::I2cResult;

// An A2B driver whose I2C requests stay pending until the test answers
// them, and whose status answers the test sets per kind.
class KeepingA2b : public FakeA2b
{
public:
    // The arguments as the driver received them, so after the module's masking. Address and value
    // are widened to int, which lets 0xFFFF be told from -1.
    struct Call
    {
        int address;
        int value;
        std::vector<uint8_t> bytes;
        int count;
    };

    // Records the call and its promise under one lock, so calls[i] and promises[i] belong to the
    // same request.
    std::future<I2cResult> i2c(uint16_t address, uint8_t value, const std::vector<uint8_t> &bytes,
                               int count) override
    {
        std::lock_guard guard(mutex);
        calls.push_back({address, value, bytes, count});
        promises.emplace_back();
        return promises.back().get_future();
    }
    // Answers at once from the table. A kind the test has not set reads as a default A2bStatus,
    // because operator[] inserts one.
    vnluabind::a2b::A2bStatus status(A2bEventType kind, std::stop_token stop) override
    {
        std::lock_guard guard(mutex);
        asked.push_back(kind);
        stopGiven = stop.stop_possible();
        return answers[kind];
    }

    std::shared_ptr<vn::EventCount> requestsEnded() override { return ended; }

    // Settles one request. The index must belong to a request already made, or at() throws, and a
    // second answer to the same promise throws too.
    void answer(size_t index, I2cResult result)
    {
        {
            std::lock_guard guard(mutex);
            promises.at(index).set_value(std::move(result));
        }
        // Rung after the promise is set and the mutex released, so whoever wakes finds the result
        // ready and the driver unlocked.
        ended->ring();
    }
    // Drops the request's promise unanswered.
    void drop(size_t index)
    {
        {
            std::lock_guard guard(mutex);
            // Assigning over a promise abandons its shared state: the future already handed out
            // becomes ready with a broken_promise error instead of a value.
            promises.at(index) = std::promise<I2cResult>();
        }
        ended->ring();
    }
    // Takes the lock because the test's thread polls this while the Lua thread may be adding a
    // request.
    size_t requests()
    {
        std::lock_guard guard(mutex);
        return promises.size();
    }

    std::vector<Call> calls;
    // Entries stay after being answered or dropped, so an index remains valid for the whole test.
    std::deque<std::promise<I2cResult>> promises;
    std::map<int, vnluabind::a2b::A2bStatus> answers;
    std::vector<int> asked;
    // Whether the latest status() call came with a token that a stop can reach.
    bool stopGiven = false;
    const std::shared_ptr<vn::EventCount> ended = std::make_shared<vn::EventCount>();
};

} // namespace

// The "a2b" module in a State with a Lua thread. Lines queued with line()
// run on the Lua thread like console lines; run() and eval() run on the
// test's thread under the State lock.
class A2bFutures : public ::testing::Test
{
protected:
    void SetUp() override
    {
        currentNotes = &notes;
        ASSERT_TRUE(state.addLib(new vnluabind::a2b::A2bLib(driver)).get());
        run("a2b = require 'a2b' "
            "function row(t) local s = {} for i, v in ipairs(t) do s[i] = tostring(v) end "
            "return table.concat(s, ',') end");
        // The State has its own Lua thread, so direct use of luaState() needs the State lock.
        std::lock_guard guard(state);
        lua_register(state.luaState(), "note", &note);
    }
    void TearDown() override
    {
        // Closed before currentNotes is cleared, since a script still running could call note().
        state.close();
        // The bound is static and outlives the fixture; a test that shortened it must not affect
        // the next one.
        vnluabind::FutureBase::setValueWait(15s);
        currentNotes = nullptr;
    }

    // A failed ASSERT here returns from run() only; the calling test carries on.
    void run(const std::string &chunk) { ASSERT_TRUE(state.runString(chunk.c_str())) << reports.lastError(); }
    void line(const std::string &chunk) { state.doString(chunk.c_str()); }
    std::string eval(const std::string &chunk)
    {
        // The chunk must return a value, as tostring() raises without an argument, and just the
        // first result is kept. The newline before "end" keeps a trailing Lua comment from
        // swallowing it.
        const std::string source = "result = tostring((function() " + chunk + "\nend)())";
        if (!state.runString(source.c_str()))
            return "error: " + reports.lastError();
        return vnlua::test::globalText(state, "result");
    }
    // Queues an empty job and waits for it, so the lines queued earlier have finished by the time
    // it returns. It blocks for as long as a script holds the Lua thread.
    void flush()
    {
        ASSERT_TRUE(state.execute([] {}).get());
    }
    std::thread::id luaThread()
    {
        std::thread::id id;
        // get() returns after the job has run, so id is written before it is read.
        state.execute([&] { id = std::this_thread::get_id(); }).get();
        return id;
    }
    // Waits until the driver has been asked for count requests.
    void waitRequests(size_t count)
    {
        // Each round waits for the Lua thread to take a job, which gives the queued line time to
        // run. After 2000 rounds the check below fails instead of hanging.
        for (int i = 0; i < 2000 && driver->requests() < count; ++i)
            flush();
        ASSERT_EQ(driver->requests(), count);
    }

    std::shared_ptr<KeepingA2b> driver = std::make_shared<KeepingA2b>();
    vnlua::State state{vnlua::State::allLibraries, true};
    vnlua::test::Reports reports{state};
    // Destroyed before the State, being declared after it, which is one more reason TearDown()
    // closes the State first.
    Notes notes;
};

TEST_F(A2bFutures, CoroutineWaitResumesOnTheLuaThreadWithTheFuture)
{
    line("coroutine.wrap(function() "
         "  local f = a2b.i2c(0x50, 1, {1, 2}, 4) note('waiting', f.isRunning) "
         "  local g = f.wait() local c, b = g.value() "
         "  note(rawequal(g, f), c, row(b), g.isRunning) end)()");
    ASSERT_TRUE(notes.waitFor(1));
    ASSERT_EQ(driver->calls.size(), 1u);
    EXPECT_EQ(driver->calls[0].address, 0x50);
    EXPECT_EQ(driver->calls[0].value, 1);
    EXPECT_THAT(driver->calls[0].bytes, ElementsAre(1, 2));
    EXPECT_EQ(driver->calls[0].count, 4);

    // The coroutine noted "waiting" before it called wait(), so the answer may come first. Both
    // orders give the same notes, as wait() on a completed future returns that future without
    // yielding.
    driver->answer(0, {1, {9, 8, 7, 6}});
    ASSERT_TRUE(notes.waitFor(2));
    EXPECT_THAT(notes.all(), ElementsAre("waiting true", "true 1 9,8,7,6 false"));
    EXPECT_EQ(notes.threads[1], luaThread());
    EXPECT_TRUE(reports.errors().empty());
}

TEST_F(A2bFutures, WaitRules)
{
    // In the main chunk: refused, and nothing is kept.
    EXPECT_THAT(eval("local f = a2b.i2c(1, 2) f.wait()"),
                HasSubstr("Cannot wait from main thread - use coroutine"));
    // After "Expected a function" on #1; result() gives nothing.
    EXPECT_THAT(eval("a2b.i2c(1, 2).after(5)"), HasSubstr("bad argument #1"));
    EXPECT_THAT(reports.lastError(), HasSubstr("Expected a function"));
    EXPECT_EQ(eval("return select('#', a2b.i2c(1, 2).result())"), "0");
    EXPECT_THAT(eval("return tostring(a2b.i2c(1, 2))"), HasSubstr("Future<std::tuple<int"));

    // On a completed request wait does not yield.
    run("done = a2b.i2c(3, 4)");
    // Index 4: the four refused or unused requests above took 0 to 3. A wait() that yielded would
    // leave the coroutine "suspended" instead of "dead".
    driver->answer(4, {0, {}});
    EXPECT_EQ(eval("local co = coroutine.create(function() return rawequal(done.wait(), done) end) "
                   "local ok, same = coroutine.resume(co) return tostring(same) .. coroutine.status(co)"),
              "truedead");

    // Two coroutines on one future both resume; their order is not fixed.
    line("shared = a2b.i2c(5, 6) "
         "for _, name in ipairs({'first', 'second'}) do "
         "  coroutine.wrap(function() shared.wait() note(name, shared.value()) end)() end");
    waitRequests(6);
    // The driver sees the request before the line ends; this lets both coroutines reach wait()
    // before the answer. The empty byte list then reads as nil in the script.
    flush();
    driver->answer(5, {7, {}});
    ASSERT_TRUE(notes.waitFor(2));
    EXPECT_THAT(notes.all(), UnorderedElementsAre("first 7 nil", "second 7 nil"));
}

TEST_F(A2bFutures, AfterFiresOnceAlsoUnreferencedAndOnCompletedRequests)
{
    // Nothing keeps the future but its pending function; collection runs
    // before the answer comes.
    line(
        "a2b.i2c(1, 1).after(function(c, b) note('after', c, row(b)) end) collectgarbage() collectgarbage()");
    waitRequests(1);
    // Makes sure both collections have run before the answer is given.
    flush();
    driver->answer(0, {1, {3, 4}});
    ASSERT_TRUE(notes.waitFor(1));

    // On a completed request: once, after the current line.
    line("ready = a2b.i2c(2, 2)");
    waitRequests(2);
    driver->answer(1, {0, {5}});
    line("ready.after(function(c, b) note('late', c, row(b)) end) note('line')");
    ASSERT_TRUE(notes.waitFor(3));

    // A dropped promise reads as failed.
    line("dropped = a2b.i2c(3, 3) dropped.after(function(c, b) note('dropped', c, b) end)");
    waitRequests(3);
    flush();
    driver->drop(2);
    ASSERT_TRUE(notes.waitFor(4));
    EXPECT_EQ(eval("local c, b = dropped.value() return c .. tostring(b)"), "-1nil");

    // Gives a function that fired twice the chance to show up before the exact list is compared.
    flush();
    EXPECT_THAT(notes.all(), ElementsAre("after 1 3,4", "line", "late 0 5", "dropped -1 nil"));
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

TEST_F(A2bFutures, CompletedFuturesAndCoroutinesAreCollected)
{
    // Weak keys do not keep the future or the coroutine alive, so an entry still present at the
    // end means something else holds it.
    line("weak = setmetatable({}, {__mode = 'k'}) "
         "coroutine.wrap(function() "
         "  local f = a2b.i2c(1, 1) weak[f] = true weak[coroutine.running()] = true "
         "  f.after(function() note('fn') end) f.wait() note('resumed') end)()");
    waitRequests(1);
    flush();
    driver->answer(0, {0, {}});
    ASSERT_TRUE(notes.waitFor(2));
    // The last note comes from inside the running line; the line has to end before its references
    // are gone.
    flush();
    // Lua removes a weak key that has a finalizer only in the cycle after the finalizer ran, hence
    // two collections.
    EXPECT_EQ(eval("collectgarbage() collectgarbage() local n = 0 for _ in pairs(weak) do n = n + 1 end "
                   "return n"),
              "0");
}

TEST_F(A2bFutures, RestartWithPendingFunctionsReturnsAtOnceAndRunsNone)
{
    line("for i = 1, 100 do a2b.i2c(i, 0).after(function() note('ran') end) end");
    waitRequests(100);
    flush();
    // The answers come only after the restart: returning at all proves it
    // waited for none of them.
    state.restart();
    for (size_t i = 0; i < 100; ++i)
        driver->answer(i, {0, {}});
    // The first flush runs jobs the answers may have queued, the second those that such jobs queue
    // in turn.
    flush();
    flush();
    EXPECT_TRUE(notes.all().empty());
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

TEST_F(A2bFutures, ValueWaitIsBoundedAndEndsOnAStop)
{
    // Short enough to run out here, as nobody answers the request.
    vnluabind::FutureBase::setValueWait(50ms);
    EXPECT_THAT(eval("return a2b.i2c(1, 1).value()"), HasSubstr("request still running"));

    vnluabind::FutureBase::setValueWait(15s);
    line("note('blocking') a2b.i2c(2, 2).value() note('never')");
    ASSERT_TRUE(notes.waitFor(1));
    // Looked at from here: the Lua thread is held by the script's wait.
    WAIT_EQ(driver->requests(), 2u);
    const auto start = std::chrono::steady_clock::now();
    state.close();
    // Well under the 15 s bound, so it was the stop that ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_THAT(notes.all(), ElementsAre("blocking"));
}

TEST_F(A2bFutures, StatusCacheFilledOnlyByFetchStatus)
{
    EXPECT_EQ(eval("return tostring(a2b.getNetStatus()) .. ' ' .. row(a2b.getBusDropStatus())"),
              "false false,0");

    // getNetStatus() gives a single boolean, so it is wrapped in a table for row().
    const std::string all =
        "return row({a2b.getNetStatus()}) .. '|' .. row(a2b.getDiscoveryStatus()) .. '|' .. "
        "row(a2b.getPowerFaultStatus()) .. '|' .. row(a2b.getBusDropStatus())";
    struct Case
    {
        int kind;
        vnluabind::a2b::A2bStatus answer;
        const char *expected;
    };
    // The rows share one cache and run in order, so each expected text carries the earlier results
    // along. Kind 3 turns the byte into a boolean (1 gives true), kind 4 keeps it as a number, and
    // kind 5 leaves it out: {true, 7, 0x0605} reads as true,1541.
    const Case cases[] = {
        {3, {true, 1, 4}, "false|true,true,4|false,0,0|false,0"},
        {4, {true, 2, 9}, "false|true,true,4|true,2,9|false,0"},
        // A failed answer is stored like any other.
        {4, {}, "false|true,true,4|false,0,0|false,0"},
        {5, {true, 7, 0x0605}, "false|true,true,4|false,0,0|true,1541"},
        {2, {true, 0, 0}, "true|true,true,4|false,0,0|true,1541"},
        // Asked, but no cached value changes.
        {7, {true, 9, 9}, "true|true,true,4|false,0,0|true,1541"},
    };
    for (const Case &c : cases) {
        driver->answers[c.kind] = c.answer;
        // fetchStatus() returns the kind it was given; the answer itself is seen through the
        // getters.
        EXPECT_EQ(eval("return a2b.fetchStatus(" + std::to_string(c.kind) + ")"), std::to_string(c.kind));
        EXPECT_EQ(eval(all), c.expected) << "kind " << c.kind;
    }
    // Six fetches and six questions: the getters read the cache without asking the driver.
    EXPECT_THAT(driver->asked, ElementsAre(3, 4, 4, 5, 2, 7));
    EXPECT_TRUE(driver->stopGiven);
}

TEST_F(A2bFutures, ArgumentsAreMaskedOrRefused)
{
    // 0x12345 keeps its low 16 bits, 0x2345, and 0x1FF its low 8, 0xFF. In the table 258.7 becomes
    // 258 and then 2, and 'x' ends the list, so the 4 after it is not sent. The omitted count is
    // 0.
    EXPECT_EQ(eval("return a2b.i2c(0x12345, 0x1FF, {1, 258.7, 'x', 4}).isRunning"), "true");
    EXPECT_EQ(eval("return a2b.i2c(-1, -1, 'bytes').isRunning"), "true");
    ASSERT_EQ(driver->calls.size(), 2u);
    EXPECT_EQ(driver->calls[0].address, 0x2345);
    EXPECT_EQ(driver->calls[0].value, 0xFF);
    EXPECT_THAT(driver->calls[0].bytes, ElementsAre(1, 2));
    EXPECT_EQ(driver->calls[0].count, 0);
    EXPECT_EQ(driver->calls[1].address, 0xFFFF);
    EXPECT_EQ(driver->calls[1].value, 0xFF);
    EXPECT_TRUE(driver->calls[1].bytes.empty());

    // The script gets its 5 back while the driver is handed true.
    EXPECT_EQ(eval("return a2b.setParam(3, 5)"), "5");
    EXPECT_THAT(driver->params, ElementsAre(std::pair(3, true)));

    // NaN, infinities, missing values and wrong types are reported by argument number; finite
    // numbers too large for the parameter, such as 2^31 for the count, as out of range.
    const std::pair<const char *, const char *> refused[] = {
        {"a2b.i2c(0/0, 1)", "bad argument #1"},
        {"a2b.i2c(1, math.huge)", "bad argument #2"},
        {"a2b.i2c(1, 1, {1, -math.huge})", "bad argument #3"},
        {"a2b.i2c(2^63, 1)", "value out of range"},
        {"a2b.i2c(1, 1, {}, 2^31)", "value out of range"},
        {"a2b.i2c()", "bad argument #1"},
        {"a2b.fetchStatus(2^40)", "value out of range"},
        {"a2b.fetchStatus('x')", "bad argument #1"},
        {"a2b.setParam(1/0, 1)", "bad argument #1"},
        {"a2b.setParam(1, 0/0)", "bad argument #2"},
        {"a2b.setParam(1)", "bad argument #2"},
    };
    for (const auto &[chunk, error] : refused)
        EXPECT_THAT(eval(chunk), HasSubstr(error)) << chunk;
    // Unchanged counts show that the refused calls stopped before the driver.
    EXPECT_EQ(driver->calls.size(), 2u);
    EXPECT_EQ(driver->params.size(), 1u);
}

TEST_F(A2bFutures, MessagesAndEventsFromAWorkerThread)
{
    run("for _, key in ipairs({'ctrlmsg', 'msg', 'all', 'ev'}) do "
        "  a2b.register(key, function(a, b, c) note(key, type(a) == 'userdata' and 'message' or a, b, c) "
        "end) "
        "end");
    std::thread device([this] {
        A2bMsgStruct record{};
        driver->deliver(record);
        driver->raise(A2bEventPowerFault, 3, 2);
        driver->raise(static_cast<A2bEventType>(9), 0, 1);
    });
    device.join();
    // One message reaches three keys and each of the two events reaches "ev" and "all": 3 + 2 * 2
    // = 7. Kind 9 has no name and arrives as "unknown".
    ASSERT_TRUE(notes.waitFor(7));
    EXPECT_THAT(notes.all(),
                ElementsAre("ctrlmsg message nil nil", "msg message nil nil", "all message nil nil",
                            "ev powerfault 3 2", "all powerfault 3 2", "ev unknown 0 1", "all unknown 0 1"));
}

TEST_F(A2bFutures, WithoutADriverRequestsFailAtOnce)
{
    ASSERT_TRUE(state.addLib(new vnluabind::a2b::A2bLib(nullptr)).get());
    // Clearing package.loaded makes require load the new library instead of returning the module
    // cached in SetUp(). The expected text joins isRunning false, code -1, bytes nil, the kind 4
    // and the untouched power fault status.
    EXPECT_EQ(eval("package.loaded.a2b = nil local bare = require 'a2b' local f = bare.i2c(1, 1) local c, b "
                   "= f.value() "
                   "return tostring(f.isRunning) .. c .. tostring(b) .. bare.fetchStatus(4) .. "
                   "row(bare.getPowerFaultStatus())"),
              "false-1nil4false,0,0");
}

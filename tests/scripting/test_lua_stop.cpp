// Stopping scripts that do not stop: a restart never waits for them, cuts
// what they hold off from the State, and ends the commands they started.
#include "lua_test_support.h"

#include "scripting/lua_bind.h"
#include "scripting/lua_entry.h"
#include "scripting/lua_lib.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

using namespace vnlua;
using namespace vnlua::test;

namespace {

size_t entries(const char *folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

struct Process
{
    int pid = 0;
    int ppid = 0;
    char state = '?';
    std::string commandLine;
};

std::vector<Process> processes()
{
    std::vector<Process> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        Process process;
        process.pid = std::stoi(name);
        std::istringstream fields(line.substr(close + 2));
        fields >> process.state >> process.ppid;
        std::ifstream command(entry.path() / "cmdline");
        std::getline(command, process.commandLine, '\0');
        std::string argument;
        while (std::getline(command, argument, '\0'))
            process.commandLine += ' ' + argument;
        found.push_back(process);
    }
    return found;
}

bool anyCommandWith(const std::string &marker)
{
    for (const Process &process : processes())
        if (process.commandLine.find(marker) != std::string::npos && process.state != 'Z')
            return true;
    return false;
}

bool anyZombieChild()
{
    for (const Process &process : processes())
        if (process.ppid == getpid() && process.state == 'Z')
            return true;
    return false;
}

std::string uniqueMarker(const std::string &name)
{
    return "tv-stop-" + std::to_string(getpid()) + "-" + name;
}

// A native wait that ignores the stop request, holding the State lock once
// more like a callback that locks its State: the thread stays in it until
// the test lets it go.
struct Stubborn
{
    std::mutex mutex;
    std::condition_variable condition;
    int entered = 0;
    bool release = false;

    // Until count threads have come in.
    void waitEntered(int count = 1)
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(condition.wait_for(lock, std::chrono::seconds(20), [&] { return entered >= count; }));
    }
    void letGo()
    {
        {
            std::lock_guard guard(mutex);
            release = true;
        }
        condition.notify_all();
    }
};
Stubborn *stubborn = nullptr;

int stubbornWait(lua_State *L)
{
    State *state = State::fromLua(L);
    std::lock_guard held(*state);
    std::unique_lock lock(stubborn->mutex);
    ++stubborn->entered;
    stubborn->condition.notify_all();
    stubborn->condition.wait(lock, [] { return stubborn->release; });
    return 0;
}

// A library with callbacks, delivered to from program threads.
class EventLib : public Lib
{
public:
    explicit EventLib(std::shared_ptr<std::atomic<bool>> gone = {})
        : Lib("events")
        , m_gone(std::move(gone))
    {
        addFunction("register", cb::Callback1(this, &EventLib::registerFunction));
    }
    ~EventLib() override
    {
        if (m_gone)
            m_gone->store(true);
    }

private:
    int registerFunction(lua_State *L)
    {
        lua_pushinteger(L, registerCallback(L, luaL_checkstring(L, 1), 2));
        return 1;
    }
    std::shared_ptr<std::atomic<bool>> m_gone;
};

std::vector<int> childProcesses()
{
    std::vector<int> found;
    for (const Process &process : processes())
        if (process.ppid == getpid())
            found.push_back(process.pid);
    return found;
}

// Lua threads of this program inside an open: a FIFO's open waits for its
// writer.
size_t threadsInOpen()
{
    const std::string openat = std::to_string(SYS_openat) + ' ';
    size_t count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        std::ifstream call(task.path() / "syscall");
        std::string line;
        if (name == "luastate" && std::getline(call, line) && line.rfind(openat, 0) == 0)
            ++count;
    }
    return count;
}

size_t countOf(const std::vector<std::string> &lines, const std::string &line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

} // namespace

// --- a given-up engine is cut off ------------------------------------------------

// A script stuck in native code past the stop: the restart returns at once
// with the engine given up; nothing of that engine reaches the new one or
// the State, whose lock stays usable, also once the State is gone; when the
// stuck thread returns, the engine is freed.
TEST(LuaStateGivenUp, IsCutOffAndFreedWhenItsThreadReturns)
{
    Stubborn waiting;
    stubborn = &waiting;
    auto state = std::make_unique<State>(State::allLibraries, true);
    auto reports = std::make_unique<Reports>(*state);
    const auto oldGone = std::make_shared<std::atomic<bool>>(false);
    auto *old = new EventLib(oldGone);
    std::future<bool> added = state->addLib(old);
    ASSERT_TRUE(ready(added));
    setGlobalFunction(*state, "stubbornWait", entry<stubbornWait>);
    state->doString("require('events').register('msg', function() print('old') end) "
                    "print('started') stubbornWait() print('not reached')");
    ASSERT_TRUE(reports->waitPrints(1));
    waiting.waitEntered();

    state->restart();
    // Returned while the old engine is still stuck.
    EXPECT_EQ(state->stopping().stopping + state->stopping().givenUp, 1u);
    auto *fresh = new EventLib;
    added = state->addLib(fresh);
    ASSERT_TRUE(ready(added));
    state->doString("require('events').register('msg', function() print('new') end) print('ready')");
    ASSERT_TRUE(reports->waitPrints(2));

    old->cb_call_async("msg");
    fresh->cb_call_async("msg");
    ASSERT_TRUE(reports->waitPrints(3));
    expectNextWorkRuns(*state);
    // A delivery that was under way as the engine was given up finds the
    // new engine's lists under the library's name: it calls nothing.
    state->protect([&](lua_State *L) { EXPECT_EQ(old->callCallbacks(L, "msg", 0), 0); });
    const std::vector<std::string> prints = reports->prints();
    EXPECT_EQ(countOf(prints, "new"), 1u);
    EXPECT_EQ(countOf(prints, "old"), 0u);

    // The lock of the State is the new engine's, free for any thread.
    auto locker = std::async(std::launch::async, [&] {
        state->lock();
        state->unlock();
    });
    ASSERT_EQ(locker.wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // The window goes before the connection: the State ends first, and
    // program threads still deliver to the old library afterwards.
    reports.reset();
    state.reset();
    std::thread([old] { old->cb_call_async("msg"); }).join();
    EXPECT_FALSE(oldGone->load());

    // The stuck thread returns: its callback lock is its own engine's, and
    // the engine with its libraries is freed.
    waiting.letGo();
    EXPECT_TRUE(eventually([&] { return oldGone->load(); }));
    // Its thread is joined before the test ends.
    EXPECT_TRUE(eventually([] { return State::enginesLeft() == 0; }));
    stubborn = nullptr;
}

// After five seconds a given-up engine is reported; let go, it ends on its
// own and the State forgets it.
TEST(LuaStateGivenUp, IsReportedAfterTheBoundAndForgottenOnceItEnds)
{
    Stubborn waiting;
    stubborn = &waiting;
    State state(State::allLibraries, true);
    Reports reports(state);
    setGlobalFunction(state, "stubbornWait", entry<stubbornWait>);
    state.doString("print('started') stubbornWait() print('not reached')");
    ASSERT_TRUE(reports.waitPrints(1));
    waiting.waitEntered();
    state.restart();
    ASSERT_TRUE(reports.waitErrors(1));
    EXPECT_EQ(reports.lastError(), "Lua thread does not stop");
    EXPECT_EQ(state.stopping().givenUp, 1u);

    state.doString("print('alive')");
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_EQ(reports.lastPrint(), "alive");

    waiting.letGo();
    // Let go, it ends without a word of its interrupted run.
    EXPECT_TRUE(eventually([&] { return state.stopping().givenUp == 0; }));
    EXPECT_EQ(reports.errors().size(), 1u) << reports.lastError();
    EXPECT_EQ(reports.prints().size(), 2u);
    stubborn = nullptr;
}

// Engines given up one after another, whose stuck threads then return all at
// once: each is freed, in whatever order the threads end and however they
// meet the freeing of the others.
TEST(LuaStateGivenUp, ManyReturningAtOnceAreAllFreed)
{
    constexpr int engines = 24;
    Stubborn waiting;
    stubborn = &waiting;
    State state(State::allLibraries, true);
    Reports reports(state);
    for (int engine = 1; engine <= engines; ++engine) {
        setGlobalFunction(state, "stubbornWait", entry<stubbornWait>);
        state.doString("stubbornWait()");
        waiting.waitEntered(engine);
        state.restart();
    }
    // Each is given up once its bound has passed; the bound is the
    // product's, the wait for it generous.
    const auto given = [&] { return state.stopping().givenUp == static_cast<std::size_t>(engines); };
    ASSERT_TRUE(eventuallyWithin(std::chrono::seconds(120), given));

    waiting.letGo();
    const auto none = [&] {
        const State::Stopping left = state.stopping();
        return left.stopping + left.givenUp + left.closing == 0 && State::enginesLeft() == 0;
    };
    EXPECT_TRUE(eventuallyWithin(std::chrono::seconds(120), none))
        << state.stopping().givenUp << " given-up engines were never freed";
    stubborn = nullptr;
}

// Engines given up while they wait for a FIFO's writer, after each started a
// command that went on in the background: each engine's commands and their
// supervisor end at the cut-off, while the engines themselves are still
// stuck, and the program's descriptors are back to their count before.
TEST(LuaStateGivenUp, TwentyStuckInAFifoLeaveNoSupervisorNorDescriptor)
{
    constexpr size_t engines = 20;
    const std::string marker = uniqueMarker("fifo");
    const std::filesystem::path fifo = std::filesystem::temp_directory_path() / marker;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Removal
    {
        const std::filesystem::path &path;
        ~Removal() { std::filesystem::remove(path); }
    } removal{fifo};
    State state(State::allLibraries, true);
    Reports reports(state);
    const size_t descriptors = entries("/proc/self/fd");
    const std::string source =
        "os.execute('(sleep 60; : " + marker + ") &') print('waiting') io.open('" + fifo.string() + "')";
    for (size_t engine = 1; engine <= engines; ++engine) {
        state.doString(source.c_str());
        ASSERT_TRUE(reports.waitPrints(engine));
        ASSERT_TRUE(eventually([&] { return threadsInOpen() >= engine; }));
        ASSERT_TRUE(anyCommandWith(marker));
        state.restart();
    }

    EXPECT_TRUE(eventually([&] { return childProcesses().empty(); }))
        << childProcesses().size() << " child processes left";
    EXPECT_TRUE(eventually([&] { return !anyCommandWith(marker); }));
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= descriptors; }))
        << entries("/proc/self/fd") << " descriptors open, " << descriptors << " before";
    const State::Stopping stuck = state.stopping();
    EXPECT_EQ(stuck.stopping + stuck.givenUp, engines) << "the engines are still stuck";

    // A writer lets them go; they end and are freed.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ::close(writer);
    EXPECT_TRUE(eventuallyWithin(std::chrono::seconds(120), [] { return State::enginesLeft() == 0; }));
}

// --- stuck scripts ------------------------------------------------------------------

struct StuckCase
{
    const char *name;
    // Prints "stuck" just before it gets stuck.
    std::string source;
    // The command it waits for is ended with the engine, so it returns.
    bool waitsForACommand;
};

std::vector<StuckCase> stuckCases()
{
    const std::string execute = uniqueMarker("execute");
    const std::string popen = uniqueMarker("popen");
    return {
        // Longer than any bound here: only ending it with the engine passes.
        {"Execute", "print('stuck') os.execute('sleep 60; : " + execute + "')", true},
        {"Popen", "print('stuck') io.popen('sleep 60; : " + popen + "'):read('*a')", true},
        {"FinalizerLoop",
         "local p = newproxy(true) getmetatable(p).__gc = function() print('stuck') while true do end end "
         "p = nil collectgarbage()",
         false},
        {"HookFunctionLoop",
         "debug.sethook(function() print('stuck') while true do end end, '', 1) local x = 1", false},
        {"PathologicalPattern", "print('stuck') string.rep('a', 3000):find('.-.-.-.-.-.-.-.-b')", false},
    };
}

class Stuck : public ::testing::TestWithParam<StuckCase>
{
};

TEST_P(Stuck, RestartGoesOnAndEndsWhatTheScriptStarted)
{
    const StuckCase &c = GetParam();
    const std::string marker = uniqueMarker(std::string(c.name) == "Execute" ? "execute" : "popen");
    State state(State::allLibraries, true);
    Reports reports(state);
    state.doString(c.source.c_str());
    ASSERT_TRUE(reports.waitPrints(1));
    if (c.waitsForACommand) {
        ASSERT_TRUE(eventually([&] { return anyCommandWith(marker); }));
    }

    state.restart();
    state.doString("print('alive')");
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_EQ(reports.lastPrint(), "alive");
    // At most the one stuck engine is left.
    EXPECT_LE(state.stopping().stopping + state.stopping().givenUp, 1u);
    if (c.waitsForACommand) {
        // The command went with the engine, was reaped, and the engine ended.
        EXPECT_TRUE(eventually([&] { return !anyCommandWith(marker) && !anyZombieChild(); }));
        EXPECT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Stuck, ::testing::ValuesIn(stuckCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Run and restart, again and again, on a script waiting for a command: no
// thread, descriptor, process or zombie is left.
TEST(LuaStateStuck, FiftyRestartsOnACommandLeaveNothingBehind)
{
    const std::string marker = uniqueMarker("cycles");
    State state(State::allLibraries, true);
    Reports reports(state);
    const size_t threads = entries("/proc/self/task");
    const size_t descriptors = entries("/proc/self/fd");
    const std::string source = "print('cycle') io.popen('sleep 60; : " + marker + "'):read('*a')";
    for (size_t i = 1; i <= 50; ++i) {
        state.doString(source.c_str());
        ASSERT_TRUE(reports.waitPrints(i));
        state.restart();
    }
    EXPECT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
    EXPECT_TRUE(eventually([&] { return !anyCommandWith(marker) && !anyZombieChild(); }));
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") <= threads; }));
    EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") <= descriptors; }));
}

// Posts from program threads while engines stuck in native code are given
// up one after another: each runs or is dropped, none reaches a queue that
// is gone, and work posted after the last restart runs on the engine that
// goes on.
TEST(LuaStateGivenUp, PostsBesideItRunOrAreDropped)
{
    Stubborn waiting;
    stubborn = &waiting;
    State state(State::allLibraries, true);
    Reports reports(state);
    std::atomic<bool> posting{true};
    auto ran = std::make_shared<std::atomic<int>>(0);
    std::vector<std::thread> posters;
    for (int p = 0; p < 2; ++p) {
        posters.emplace_back([&] {
            while (posting)
                state.postDetached([ran](State *) { ++*ran; });
        });
    }
    constexpr int engines = 5;
    for (int i = 1; i <= engines; ++i) {
        setGlobalFunction(state, "stubbornWait", entry<stubbornWait>);
        state.doString("print('stuck') stubbornWait()");
        ASSERT_TRUE(reports.waitPrints(size_t(i)));
        waiting.waitEntered(i);
        state.restart();
    }
    EXPECT_EQ(state.stopping().stopping + state.stopping().givenUp, unsigned(engines));
    posting = false;
    for (std::thread &poster : posters)
        poster.join();
    const int before = ran->load();
    std::future<bool> next = state.post([ran](State *) { ++*ran; });
    ASSERT_TRUE(ready(next));
    EXPECT_TRUE(next.get());
    EXPECT_GT(ran->load(), before);
    waiting.letGo();
    EXPECT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
    stubborn = nullptr;
}

// Posts from two threads while the State is restarted from outside again and
// again: a post runs on the engine it met or, queued there, on the next one.
// None is lost while one engine's queue gives way to the next, nor when a
// busy machine keeps the Lua thread from letting go in time and the engine
// is given up.
TEST(LuaStateRestart, PostsBesideRestartsFromOutsideAllRun)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    std::atomic<bool> posting{true};
    std::atomic<long> posted{0};
    auto ran = std::make_shared<std::atomic<long>>(0);
    std::vector<std::thread> posters;
    auto stopPosting = [&] {
        posting = false;
        for (std::thread &poster : posters)
            poster.join();
        posters.clear();
    };
    struct Finally
    {
        std::function<void()> run;
        ~Finally() { run(); }
    } joined{stopPosting};
    for (int p = 0; p < 2; ++p) {
        posters.emplace_back([&] {
            while (posting) {
                // Far more than a restart's while of posts may wait, but not
                // without bound.
                if (posted - *ran > 500000) {
                    std::this_thread::yield();
                    continue;
                }
                state.postDetached([ran](State *) { ++*ran; });
                ++posted;
            }
        });
    }
    for (int i = 0; i < 40; ++i) {
        const long before = ran->load();
        ASSERT_TRUE(eventually([&] { return ran->load() > before; }));
        state.restart();
    }
    stopPosting();
    // Behind every post in the same lane: once it has run, all have.
    std::future<bool> last = state.post([](State *) {});
    ASSERT_TRUE(ready(last));
    EXPECT_TRUE(last.get());
    EXPECT_EQ(ran->load(), posted.load());
    EXPECT_TRUE(reports.errors().empty());
}

// --- the engine's own os.execute and io.popen -------------------------------------------

TEST(LuaStateCommands, BehaveAsTheLibraryFunctionsTheyReplace)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / (uniqueMarker("written") + ".txt");
    State state(State::allLibraries, true);
    Reports reports(state);
    const std::string source = R"(
        local f = io.popen('printf "one\ntwo"')
        assert(io.type(f) == 'file')
        lines = f:read('*a')
        closed = f:close()
        status = os.execute('exit 3')
        shell = os.execute()
        local w = io.popen('cat > )" +
                               file.string() + R"(', 'w')
        w:write('written')
        written = io.close(w)
        local g = io.popen('echo x')
        collected = g:read('*l')
        g = nil collectgarbage()
        bad, message = io.popen('true', 'x')
        print('done')
    )";
    state.doString(source.c_str());
    ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
    EXPECT_EQ(globalText(state, "lines"), "one\ntwo");
    EXPECT_TRUE(globalBool(state, "closed"));
    EXPECT_EQ(globalText(state, "status"), std::to_string(3 << 8));
    EXPECT_EQ(globalText(state, "shell"), "1");
    EXPECT_TRUE(globalBool(state, "written"));
    // Closing waited for the command: what it wrote is there.
    std::ifstream written(file);
    std::string content;
    std::getline(written, content);
    EXPECT_EQ(content, "written");
    EXPECT_EQ(globalText(state, "collected"), "x");
    EXPECT_FALSE(globalBool(state, "bad"));
    EXPECT_NE(globalText(state, "message").find("Invalid argument"), std::string::npos);
    std::filesystem::remove(file);
    state.close();
    // The closed engine's children are reaped as it is freed, off this thread.
    EXPECT_TRUE(eventually([] { return !anyZombieChild(); }));
}

// --- what commands leave behind -----------------------------------------------------

// A sleep whose length names it: its command line is unique to this test
// process and case, and it outlives any bound here unless it is ended.
std::string namedSleep(int number)
{
    return "300." + std::to_string(getpid()) + "0" + std::to_string(number);
}

struct LeftBehindCase
{
    const char *name;
    // Names the case's sleep.
    int number;
    // %s stands for the named sleep.
    const char *command;
    // Through io.popen, read to its end: the sleep holds the pipe, so the
    // script stays in the read until the sleep ends.
    bool popenRead;
};

const LeftBehindCase leftBehindCases[] = {
    {"Background", 0, "sleep %s &", false},
    {"NewSession", 1, "setsid sleep %s &", false},
    {"JobControl", 2, "set -m 2>/dev/null; sleep %s &", false},
    {"Nohup", 3, "nohup sleep %s >/dev/null 2>&1 &", false},
    {"DoubleFork", 4, "( ( sleep %s & ) & )", false},
    {"NewSessionInAPipeRead", 5, "setsid sleep %s & echo started", true},
};

std::string withSleep(const char *command, const std::string &sleep)
{
    std::string text = command;
    text.replace(text.find("%s"), 2, sleep);
    return text;
}

class LeftBehind : public ::testing::TestWithParam<LeftBehindCase>
{
};

TEST_P(LeftBehind, EndsWithTheEngine)
{
    const LeftBehindCase &c = GetParam();
    const std::string sleep = namedSleep(c.number);
    const std::string command = withSleep(c.command, sleep);
    State state(State::allLibraries, true);
    Reports reports(state);
    const std::string source = c.popenRead ? "print('started') io.popen('" + command + "'):read('*a')"
                                           : "os.execute('" + command + "') print('started')";
    state.doString(source.c_str());
    ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
    ASSERT_TRUE(eventually([&] { return anyCommandWith(sleep); }));

    state.restart();
    state.doString("print('alive')");
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_TRUE(eventually([&] { return !anyCommandWith(sleep) && !anyZombieChild(); }));
    EXPECT_TRUE(eventually([&] { return state.stopping().stopping + state.stopping().givenUp == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Commands, LeftBehind, ::testing::ValuesIn(leftBehindCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The program ends without closing its engine, by a kill or by an exit that
// runs nothing: the commands' background jobs end with it.
TEST(LuaStateCommands, EndWithTheProgram)
{
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "exits");
        const std::string background = namedSleep(killed ? 10 : 11);
        const std::string session = namedSleep(killed ? 12 : 13);
        int ready[2];
        int exitNow[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(exitNow), 0);
        const pid_t program = fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::close(ready[0]);
            ::close(exitNow[1]);
            State state(State::allLibraries, false);
            const std::string source =
                "os.execute('sleep " + background + " & setsid sleep " + session + " &')";
            state.doString(source.c_str());
            char byte = 1;
            if (::write(ready[1], &byte, 1) == 1)
                while (::read(exitNow[0], &byte, 1) < 0 && errno == EINTR) {
                }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(exitNow[0]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        EXPECT_TRUE(eventually([&] { return anyCommandWith(background) && anyCommandWith(session); }));
        if (killed)
            ::kill(program, SIGKILL);
        ::close(exitNow[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_TRUE(eventually([&] { return !anyCommandWith(background) && !anyCommandWith(session); }));
    }
}

std::set<std::string> descriptorsOf(int pid)
{
    std::set<std::string> names;
    std::error_code error;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
        names.insert(entry.path().filename().string());
    return names;
}

std::vector<int> pidsWith(const std::string &marker)
{
    std::vector<int> found;
    for (const Process &process : processes())
        if (process.commandLine.find(marker) != std::string::npos && process.state != 'Z')
            found.push_back(process.pid);
    return found;
}

// Whatever the program holds open, a command has its own 0 to 2 and nothing
// else: not the program's descriptors, not another command's pipe.
TEST(LuaStateCommands, InheritNoDescriptorOfTheProgram)
{
    // Open without close-on-exec, as a careless library would.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const struct
    {
        const char *name;
        const char *source;
    } cases[] = {
        {"execute", "os.execute('sleep %s; :')"},
        {"popenRead", "io.popen('sleep %s; :'):read('*a')"},
        {"popenWrite", "io.popen('sleep %s; :', 'w'):write('x')"},
    };
    int number = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sleep = namedSleep(number++);
        State state(State::allLibraries, true);
        Reports reports(state);
        // Another command's pipe end, open while the one looked at starts.
        const std::string source =
            "keep = io.popen('cat >/dev/null', 'w') keep:write('x') print('started') " +
            withSleep(c.source, sleep);
        state.doString(source.c_str());
        ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
        // The shell and its sleep.
        ASSERT_TRUE(eventually([&] { return pidsWith(sleep).size() == 2; }));
        // Waited for: a starting program holds its libraries' files open for
        // a moment; what it inherited stays.
        for (const int pid : pidsWith(sleep))
            EXPECT_TRUE(eventually([&] {
                return descriptorsOf(pid) == std::set<std::string>{"0", "1", "2"};
            })) << pid;
        state.close();
        EXPECT_TRUE(eventually([&] { return !anyCommandWith(sleep); }));
    }
    ::close(leaked);
}

// Closing a command's pipe waits for that command alone, not for another
// started after it that still runs.
TEST(LuaStateCommands, ClosingAPipeWaitsOnlyForItsCommand)
{
    const std::string sleep = namedSleep(30);
    State state(State::allLibraries, true);
    Reports reports(state);
    const std::string source = "local w = io.popen('cat >/dev/null', 'w') "
                               "slow = io.popen('sleep " +
                               sleep +
                               "') "
                               "w:write('x') closed = w:close() print('closed')";
    state.doString(source.c_str());
    ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
    EXPECT_TRUE(globalBool(state, "closed"));
    // The slow command still runs; its shell may not have replaced the forked
    // child's image yet, so its name shows a moment later.
    EXPECT_TRUE(eventually([&] { return anyCommandWith(sleep); }));
    state.close();
    EXPECT_TRUE(eventually([&] { return !anyCommandWith(sleep); }));
}

// Writing to a command that is gone (here one that never started) is an
// error for the script, not the end of the program, under the program's
// policy for broken pipes (set in the test's main as at start-up).
TEST(LuaStateCommands, WriteToAnEndedCommandIsAnError)
{
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "not threaded");
        State state(State::allLibraries, threaded);
        Reports reports(state);
        state.doString(R"(
            local f = io.popen('tv-no-such-command-here', 'w')
            local block = string.rep('x', 65536)
            for i = 1, 100000 do
                local ok, err = f:write(block)
                if ok then ok, err = f:flush() end
                if not ok then message = err break end
            end
            print('done')
        )");
        ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
        EXPECT_NE(globalText(state, "message").find("Broken pipe"), std::string::npos)
            << globalText(state, "message");
    }
}

// How the process takes a broken pipe is the program's choice: an engine that
// starts, waits for and ends commands leaves the setting as it found it.
TEST(LuaStateCommands, EnginesLeaveTheBrokenPipeSettingAlone)
{
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    struct Restore
    {
        struct sigaction before = {};
        ~Restore() { ::sigaction(SIGPIPE, &before, nullptr); }
    } restore;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaults, &restore.before), 0);
    for (const bool threaded : {true, false}) {
        SCOPED_TRACE(threaded ? "threaded" : "not threaded");
        {
            State state(State::allLibraries, threaded);
            Reports reports(state);
            state.doString(R"(
                local f = io.popen('echo piped')
                piped = f:read('*l')
                f:close()
                os.execute('true')
                print('done')
            )");
            ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
            EXPECT_EQ(globalText(state, "piped"), "piped");
        }
        struct sigaction now = {};
        ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

// --- script text that used to end the process ---------------------------------------

struct CrashCase
{
    const char *name;
    const char *source; // sets ok and message with a pcall
};

const CrashCase crashCases[] = {
    {"CoroutineWrapRecursion", "local function h() return coroutine.wrap(h)() end ok, message = pcall(h)"},
    {"CoroutineResumeRecursion", "local function h() local r, e = coroutine.resume(coroutine.create(h)) if "
                                 "not r then error(e, 0) end end "
                                 "ok, message = pcall(h)"},
    {"GsubRecursion", "local function r(s) return (s:gsub('.', r)) end ok, message = pcall(r, 'abc')"},
    {"ForeignUserdataAsObject",
     "local f = io.tmpfile() debug.setmetatable(f, debug.getmetatable(object)) "
     "ok, message = pcall(function() return f.help end) "
     "assert(not pcall(tostring, f)) assert(not pcall(f)) f = nil collectgarbage()"},
    {"ForeignUserdataAsLibrary",
     "local f = io.tmpfile() debug.setmetatable(f, debug.getmetatable(require('events'))) "
     "ok, message = pcall(function() return f.register end) "
     "assert(not pcall(tostring, f)) f = nil collectgarbage()"},
    {"NativeUpvalueReplaced", "ok, message = pcall(debug.setupvalue, object.help, 1, io.stdout) "
                              "assert(select(2, pcall(object.help, function() end)) == nil)"},
};

class CrashScript : public ::testing::TestWithParam<CrashCase>
{
};

TEST_P(CrashScript, GetsAnErrorAndTheProgramGoesOn)
{
    const CrashCase &c = GetParam();
    State state(State::allLibraries, true);
    Reports reports(state);
    std::future<bool> added = state.addLib(new EventLib);
    ASSERT_TRUE(ready(added));
    state.protect([&](lua_State *L) {
        Bind::pushNew(L, new vnluabind::Functor(&state, [](lua_State *) { return 0; }));
        lua_setglobal(L, "object");
    });
    state.doString((std::string(c.source) + " print('survived')").c_str());
    ASSERT_TRUE(reports.waitPrints(1)) << reports.lastError();
    EXPECT_EQ(reports.lastPrint(), "survived");
    EXPECT_FALSE(globalBool(state, "ok"));
    EXPECT_FALSE(globalText(state, "message").empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashScript, ::testing::ValuesIn(crashCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --- closing an engine whose finalizers misbehave ----------------------------------

std::atomic<bool> finalizerRelease{false};
std::atomic<bool> finalizerEntered{false};

int finalizerHeld(lua_State *L)
{
    finalizerEntered.store(true);
    lua_pushboolean(L, !finalizerRelease.load());
    return 1;
}

// A finalizer that does not return (hooks are off while it runs, so nothing
// interrupts it): the restart still returns, the State goes on with a new
// engine, and the stuck one is reported and left to its own thread.
TEST(LuaStateFinalizers, OneThatDoesNotReturnLeavesTheRestartFree)
{
    finalizerRelease.store(false);
    finalizerEntered.store(false);
    State state(State::allLibraries, true);
    Reports reports(state);
    setGlobalFunction(state, "held", finalizerHeld);
    state.doString("local p = newproxy(true) getmetatable(p).__gc = function() while held() do end end KEEP "
                   "= p print('ready')");
    ASSERT_TRUE(reports.waitPrints(1));

    std::promise<void> restarted;
    std::thread resetter([&] {
        state.restart();
        restarted.set_value();
    });
    const bool returned =
        restarted.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the restart waited for the finalizer";
    if (returned) {
        // Still closing, elsewhere, while the new engine already runs.
        EXPECT_TRUE(eventually([] { return finalizerEntered.load(); }));
        const State::Stopping closing = state.stopping();
        EXPECT_EQ(closing.stopping + closing.givenUp + closing.closing, 1u);
        state.doString("print('alive')");
        ASSERT_TRUE(reports.waitPrints(2));
        EXPECT_EQ(reports.lastPrint(), "alive");
        ASSERT_TRUE(reports.waitErrors(1));
        EXPECT_EQ(reports.lastError(), "Lua thread does not stop");
        EXPECT_EQ(state.stopping().givenUp, 1u);
    }
    finalizerRelease.store(true);
    resetter.join();
    EXPECT_TRUE(eventually([&] {
        const State::Stopping left = state.stopping();
        return left.stopping + left.givenUp + left.closing == 0;
    }));
}

// What a closed engine still does while it is freed reaches nothing: not the
// print handler, not the error handler, not the program's exit.
TEST(LuaStateFinalizers, AClosedEngineIsSilent)
{
    State state(State::allLibraries, true);
    Reports reports(state);
    std::atomic<int> exits{0};
    State::setExitRequest([&](int) { exits.fetch_add(1); });
    state.doString(R"(
        local p = newproxy(true)
        getmetatable(p).__gc = function() print('old finalizer') os.exit(3) end
        KEEP = p
        print('ready')
    )");
    ASSERT_TRUE(reports.waitPrints(1));
    state.restart();
    state.doString("print('alive')");
    ASSERT_TRUE(reports.waitPrints(2));
    EXPECT_TRUE(eventually([&] {
        const State::Stopping left = state.stopping();
        return left.stopping + left.givenUp + left.closing == 0;
    }));
    State::setExitRequest({});
    EXPECT_EQ(reports.prints(), (std::vector<std::string>{"ready", "alive"}));
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
    EXPECT_EQ(exits.load(), 0);
}

namespace {

std::atomic<bool> reportLetGo{false};
std::atomic<bool> reportEntered{false};

// Holds the engine until let go, then reports as the program's work does.
int reportWhenLetGo(lua_State *L)
{
    reportEntered.store(true);
    while (!reportLetGo.load())
        std::this_thread::yield();
    State::fromLua(L)->callPrintHandler("said before the stop");
    return 0;
}

} // namespace

// What a run still says after a restart gave its engine up goes to the
// handlers it had, not to those set for the next run.
TEST(LuaStateGivenUp, WhatItStillSaysGoesToTheHandlersItHad)
{
    reportLetGo.store(false);
    reportEntered.store(false);
    State state(State::allLibraries, true);
    Reports ended(state);
    setGlobalFunction(state, "reportWhenLetGo", reportWhenLetGo);
    state.doString("reportWhenLetGo()");
    ASSERT_TRUE(eventually([] { return reportEntered.load(); }));
    state.restart();
    {
        Reports next(state);
        state.doString("print('next run')");
        ASSERT_TRUE(next.waitPrints(1));
        reportLetGo.store(true);
        ASSERT_TRUE(ended.waitPrints(1));
        EXPECT_EQ(ended.prints(), std::vector<std::string>{"said before the stop"});
        EXPECT_EQ(next.prints(), std::vector<std::string>{"next run"});
    }
    EXPECT_TRUE(eventually([&] {
        const State::Stopping left = state.stopping();
        return left.stopping + left.givenUp + left.closing == 0;
    }));
}

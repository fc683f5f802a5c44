#pragma once

// Runs our ZMODEM side against lrzsz's sz or rz over a pair of pipes. The
// peer is spawned in its own fresh folder with its arguments as an argv
// array; its output is fed to our side and our output is written to its
// input by a poll loop that also ticks our side with the real elapsed time
// (a resend after ZRPOS waits for the sender's next timer expiry). Shared by
// the peer tests and the throughput benchmark.

#include "fault_relay.h"
#include "protocol/vnp_engine.h"
#include "protocol/vnp_mdi_transfer.h"
#include "protocol/vnp_modes.h"
#include "protocol/vnp_notifications.h"
#include "protocol/zmodem.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace zmtest {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tonvale-zm-XXXXXX").string();
        if (mkdtemp(pattern.data())) {
            m_path = pattern;
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty()) {
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool valid() const { return !m_path.empty(); }
    const std::filesystem::path &path() const { return m_path; }
    std::string file(const std::string &name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline Bytes randomBytes(size_t size, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto &b : bytes) {
        b = uint8_t(generator());
    }
    return bytes;
}

inline bool writeFile(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

inline bool readFile(const std::string &path, Bytes *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// True when the program is found on the PATH.
inline bool onPath(const char *program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// Spawns a program with the given stdin and stdout in a working folder; its
// diagnostics go to "peer.log" there. Returns the process id, or -1.
inline pid_t spawnIn(const std::vector<std::string> &args, const std::filesystem::path &dir, int in, int out)
{
    // A peer that has exited must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const std::string log = (dir / "peer.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for a child we spawned; its exit status, or -1 when it did not end
// normally within the bound (it is then killed).
inline int waitChild(pid_t pid, int boundMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 5);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One lrzsz program connected to us by two pipes.
class Peer
{
public:
    Peer(const std::vector<std::string> &args, const std::filesystem::path &dir)
    {
        int toPeer[2];
        int fromPeer[2];
        if (pipe2(toPeer, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(fromPeer, O_CLOEXEC) != 0) {
            close(toPeer[0]);
            close(toPeer[1]);
            return;
        }
        m_pid = spawnIn(args, dir, toPeer[0], fromPeer[1]);
        close(toPeer[0]);
        close(fromPeer[1]);
        m_in = toPeer[1];
        m_out = fromPeer[0];
        setNonBlocking(m_in);
        setNonBlocking(m_out);
    }
    ~Peer()
    {
        closeInput();
        if (m_out >= 0) {
            close(m_out);
        }
        if (m_pid > 0) {
            waitChild(m_pid, 5000);
        }
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int input() const { return m_in; }
    int output() const { return m_out; }
    void closeInput()
    {
        if (m_in >= 0) {
            close(m_in);
            m_in = -1;
        }
    }
    // Ends the peer at once, for tests that must not wait for its own
    // time-outs.
    void kill()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
        }
    }
    // The peer's exit status (-1 when it had to be killed).
    int finish(int boundMs = 20000)
    {
        closeInput();
        const int status = waitChild(m_pid, boundMs);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;  // the peer's stdin
    int m_out = -1; // the peer's stdout
};

// Our side as the pump sees it.
struct Side
{
    std::function<void(const uint8_t *bytes, size_t length)> input;
    std::function<void(int32_t elapsedMs)> tick;
};

// sz drains whatever waits in its input after its "rz\r" and before its
// ZRQINIT, and our receiver sends its ZRINIT once: it is started when sz's
// ZRQINIT has arrived, which is then handed to it.
inline Side startOnZrqinit(const Side &inner, std::function<void()> start)
{
    auto seen = std::make_shared<Bytes>();
    auto started = std::make_shared<bool>(false);
    return {[=](const uint8_t *bytes, size_t length) {
                if (*started) {
                    inner.input(bytes, length);
                    return;
                }
                seen->insert(seen->end(), bytes, bytes + length);
                static const uint8_t opening[] = {'*', '*', 0x18, 'B', '0', '0'};
                const auto at =
                    std::search(seen->begin(), seen->end(), std::begin(opening), std::end(opening));
                if (std::find(at, seen->end(), uint8_t(0x8A)) == seen->end()) {
                    return;
                }
                *started = true;
                start();
                inner.input(seen->data(), seen->size());
            },
            inner.tick};
}

// Moves bytes both ways until done() holds, the peer closes its output, or
// the bound passes. Our side's output is queued with send(); an optional
// filter may change a chunk before it is queued (flag 1: a data subpacket).
// With a relay, both directions pass through it (direction 0: ours to the
// peer).
class Pump
{
public:
    std::function<void(Bytes &chunk, int32_t dataFlag)> filter;
    vn::test::FaultRelay *relay = nullptr;

    void send(const uint8_t *bytes, int32_t length, int32_t dataFlag)
    {
        if (relay) {
            relay->put(0, bytes, size_t(length));
            const Bytes out = relay->take(0, vn::test::FaultRelay::clockMs());
            m_out.insert(m_out.end(), out.begin(), out.end());
        } else if (filter) {
            Bytes chunk(bytes, bytes + length);
            filter(chunk, dataFlag);
            m_out.insert(m_out.end(), chunk.begin(), chunk.end());
        } else {
            m_out.insert(m_out.end(), bytes, bytes + length);
        }
    }

    // What is queued, taken out of the queue.
    Bytes take()
    {
        Bytes out;
        out.swap(m_out);
        return out;
    }

    // True when done() came to hold.
    bool run(Peer &peer, const Side &side, const std::function<bool()> &done, int boundMs = 30000)
    {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        auto lastTick = start;
        std::vector<uint8_t> buffer(1 << 16);
        bool peerOpen = true;
        while (!done()) {
            const auto now = Clock::now();
            if (now - start > std::chrono::milliseconds(boundMs)) {
                return false;
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count();
            if (elapsed > 0) {
                lastTick += std::chrono::milliseconds(elapsed);
                side.tick(int32_t(elapsed));
                flush(peer);
                continue;
            }
            if (relay) {
                // What a stall held back.
                const int64_t nowMs = vn::test::FaultRelay::clockMs();
                const Bytes out = relay->take(0, nowMs);
                m_out.insert(m_out.end(), out.begin(), out.end());
                const Bytes in = relay->take(1, nowMs);
                if (!in.empty()) {
                    side.input(in.data(), in.size());
                }
            }
            if (!peerOpen && m_out.empty()) {
                return done();
            }
            pollfd fds[2] = {{peer.output(), POLLIN, 0}, {peer.input(), POLLOUT, 0}};
            const nfds_t count = m_out.empty() || peer.input() < 0 ? 1 : 2;
            if (poll(fds, count, 5) < 0) {
                continue;
            }
            if (peerOpen && (fds[0].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(peer.output(), buffer.data(), buffer.size());
                if (n > 0 && relay) {
                    relay->put(1, buffer.data(), size_t(n));
                    const Bytes in = relay->take(1, vn::test::FaultRelay::clockMs());
                    if (!in.empty()) {
                        side.input(in.data(), in.size());
                    }
                    flush(peer);
                } else if (n > 0) {
                    // What our side answers goes out at once, in one write.
                    side.input(buffer.data(), size_t(n));
                    flush(peer);
                } else if (n == 0) {
                    peerOpen = false;
                }
            }
            if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR))) {
                flush(peer);
            }
        }
        flush(peer);
        return true;
    }

    // Writes what is queued, as far as the pipe takes it.
    void flush(Peer &peer)
    {
        while (!m_out.empty() && peer.input() >= 0) {
            const ssize_t n = write(peer.input(), m_out.data(), m_out.size());
            if (n <= 0) {
                if (n < 0 && errno == EPIPE) {
                    m_out.clear();
                }
                return;
            }
            m_out.erase(m_out.begin(), m_out.begin() + n);
        }
    }

private:
    Bytes m_out;
};

// Two peers joined through a relay (direction 0: from `from` to `to`) until
// both have closed their output or the bound passes; false on the bound.
inline bool relayPeers(Peer &from, Peer &to, vn::test::FaultRelay &relay, int boundMs = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    Peer *peers[2] = {&from, &to};
    bool open[2] = {true, true};
    Bytes pending[2]; // bytes for peers[k]'s input
    std::vector<uint8_t> buffer(1 << 16);
    while (open[0] || open[1]) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        const int64_t nowMs = vn::test::FaultRelay::clockMs();
        for (int k = 0; k < 2; ++k) {
            // Direction k carries peers[k]'s output to the other peer.
            const Bytes out = relay.take(k, nowMs);
            pending[1 - k].insert(pending[1 - k].end(), out.begin(), out.end());
        }
        pollfd fds[4];
        nfds_t count = 0;
        int kinds[4];
        for (int k = 0; k < 2; ++k) {
            if (open[k]) {
                fds[count] = {peers[k]->output(), POLLIN, 0};
                kinds[count++] = k;
            }
            if (!pending[k].empty() && peers[k]->input() >= 0) {
                fds[count] = {peers[k]->input(), POLLOUT, 0};
                kinds[count++] = 2 + k;
            }
        }
        if (poll(fds, count, 5) <= 0) {
            continue;
        }
        for (nfds_t i = 0; i < count; ++i) {
            const int k = kinds[i] % 2;
            if (kinds[i] < 2 && (fds[i].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(peers[k]->output(), buffer.data(), buffer.size());
                if (n > 0) {
                    relay.put(k, buffer.data(), size_t(n));
                } else if (n == 0) {
                    open[k] = false;
                }
            } else if (kinds[i] >= 2 && (fds[i].revents & (POLLOUT | POLLERR))) {
                const ssize_t n = write(peers[k]->input(), pending[k].data(), pending[k].size());
                if (n > 0) {
                    pending[k].erase(pending[k].begin(), pending[k].begin() + n);
                } else if (n < 0 && errno == EPIPE) {
                    pending[k].clear();
                }
            }
        }
    }
    return true;
}

// Joins two sides in memory with simulated time: what one queued goes to the
// other; when nothing moves, both are ticked 100 ms. False when done() did not
// come to hold within the bound of simulated time.
inline bool loopback(Pump &a, const Side &sideA, Pump &b, const Side &sideB,
                     const std::function<bool()> &done, int64_t boundMs = 60000)
{
    int64_t now = 0;
    while (!done()) {
        const Bytes fromA = a.take();
        const Bytes fromB = b.take();
        if (fromA.empty() && fromB.empty()) {
            if ((now += 100) > boundMs) {
                return false;
            }
            sideA.tick(100);
            sideB.tick(100);
            continue;
        }
        if (!fromA.empty()) {
            sideB.input(fromA.data(), fromA.size());
        }
        if (!fromB.empty()) {
            sideA.input(fromB.data(), fromB.size());
        }
    }
    return true;
}

// A bare engine with its events and log lines.
class Local
{
public:
    Local()
    {
        const ZmodemCallbacks callbacks = {&onSend, &onEvent, &onLog};
        engine = zmodem_create(&callbacks, this);
    }
    ~Local() { zmodem_free(engine); }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;

    bool has(int32_t kind) const
    {
        for (const auto &e : events) {
            if (e.first == kind) {
                return true;
            }
        }
        return false;
    }
    // A sender or receiver reached its end, well or not, since the events
    // were last cleared.
    bool ended() const { return m_ended; }
    void clearEvents()
    {
        events.clear();
        m_ended = false;
    }
    size_t logged(const std::string &part) const
    {
        size_t count = 0;
        for (const std::string &line : log) {
            count += line.find(part) != std::string::npos;
        }
        return count;
    }
    // Our side for the pump, fed one byte at a time as the MDI mode does.
    Side side()
    {
        return {[this](const uint8_t *bytes, size_t length) {
                    for (size_t i = 0; i < length; ++i) {
                        zmodem_input(engine, bytes + i, 1);
                    }
                },
                [this](int32_t ms) { zmodem_tick(engine, ms); }};
    }

    ZmodemEngine *engine = nullptr;
    Pump pump;
    std::function<void(int32_t kind, int32_t value)> onEventHook;
    std::vector<std::pair<int32_t, int32_t>> events;
    std::vector<std::string> log;
    bool keepLog = true;

private:
    bool m_ended = false;

    static void onSend(void *user, const uint8_t *bytes, int32_t length, int32_t dataFlag)
    {
        static_cast<Local *>(user)->pump.send(bytes, length, dataFlag);
    }
    static void onEvent(ZmodemEngine *, void *user, int32_t kind, int32_t value)
    {
        auto *self = static_cast<Local *>(user);
        self->events.emplace_back(kind, value);
        switch (kind) {
        case ZMODEM_EVT_TX_STOPPED:
        case ZMODEM_EVT_TX_CANCELED:
        case ZMODEM_EVT_TX_TIMEOUT:
        case ZMODEM_EVT_TX_ABORTED:
        case ZMODEM_EVT_RX_STOPPED:
        case ZMODEM_EVT_RX_CANCELED:
        case ZMODEM_EVT_RX_ABORTED:
            self->m_ended = true;
            break;
        default:
            break;
        }
        if (self->onEventHook) {
            self->onEventHook(kind, value);
        }
    }
    static void onLog(ZmodemEngine *, void *user, const char *format, va_list args)
    {
        auto *self = static_cast<Local *>(user);
        if (self->keepLog) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, args);
            self->log.emplace_back(text);
        }
    }
};

// One transfer child run under a stand-in for the MDI machine: the engine is
// put in MDI mode with a top machine whose first state hosts the child (as a
// job's transfer state does) and notes the child's result.
class MdiHost
{
public:
    explicit MdiHost(const VnsmState *child)
    {
        m_states[0] = {"Transfer", &onTransfer, VNSM_CHILD, VnsmParam(child), 0};
        m_states[1] = {"Done", &onDone, 0, {}, 0};
        m_states[2] = {};
        VnpEngineCallbacks callbacks{};
        callbacks.write = &onWrite;
        callbacks.log = &onLog;
        engine = vnp_engine_create(&callbacks, this);
        vnsm_destroy(&engine->mdi.machine);
        vnsm_init(&engine->mdi.machine, "MDIM", m_states, engine, &vnp_machine_log, nullptr);
        job.type = 3;
        job.engine = engine;
        job.stateCallback = &onJobState;
        request.job = &job;
        request.progress = {&progress.phase, &progress.total, &progress.done};
    }
    ~MdiHost() { vnp_engine_free(engine); }
    MdiHost(const MdiHost &) = delete;
    MdiHost &operator=(const MdiHost &) = delete;

    // Enters the MDI mode, which starts the child.
    void start() { vnp_switch_mode(engine, VNP_MODE_MDI); }
    Side side()
    {
        return {[this](const uint8_t *bytes, size_t length) { vnp_receive(engine, bytes, int32_t(length)); },
                [this](int32_t ms) { vnp_tick(engine, ms); }};
    }

    VnpEngine *engine = nullptr;
    VnpJobStruct job{};
    VnpProgress progress;
    VnpTransferRequest request{};
    std::vector<VnpProgress> reports; // the progress at each report
    Bytes written;                    // everything the engine wrote
    std::vector<std::string> log;     // the engine's lines, the last ones kept
    Pump pump;
    bool done = false;
    int32_t result = 0;

private:
    VnsmState m_states[3];

    static MdiHost *of(VnsmMachine *m) { return static_cast<MdiHost *>(vnp_owner(vnp_machine_engine(m))); }

    static int32_t onTransfer(VnsmMachine *m, uint32_t event, int32_t arg, void *)
    {
        MdiHost *host = of(m);
        if (event == VNSM_EV_STATE_ENTER) {
            host->engine->mdi.transferRequest = host->request;
            return -1;
        }
        if (event == VNSM_EV_CHILD_COMPLETE) {
            host->result = arg;
            host->done = true;
            return 1;
        }
        return -1;
    }
    static int32_t onDone(VnsmMachine *, uint32_t, int32_t, void *) { return -1; }
    static void onLog(VnpEngine *engine, const char *, const char *format, va_list args)
    {
        auto *host = static_cast<MdiHost *>(vnp_owner(engine));
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        if (host->log.size() >= 400) {
            host->log.erase(host->log.begin(), host->log.begin() + 200);
        }
        host->log.emplace_back(text);
    }
    static void onWrite(VnpEngine *engine, const uint8_t *bytes, int32_t length)
    {
        auto *host = static_cast<MdiHost *>(vnp_owner(engine));
        host->written.insert(host->written.end(), bytes, bytes + length);
        host->pump.send(bytes, length, 0);
    }
    static void onJobState(VnpJobStruct *job, int32_t state)
    {
        auto *host = static_cast<MdiHost *>(vnp_owner(job->engine));
        if (state == VNP_JOB_PROGRESS) {
            host->reports.push_back(host->progress);
        }
    }
};

} // namespace zmtest

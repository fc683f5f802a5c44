#include "platform/termination_signals.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace vn::platform {

namespace {

constexpr int HandledSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

std::atomic<bool> handling{false};
std::atomic<void (*)()> cleanups[8];
// A signal was taken: any later one, of any kind, ends the program at once.
std::atomic<bool> signalTaken{false};

// A signal's end waits for a running job on a thread of its own: the handler
// only hands the signal over through a pipe.
struct TerminationHold
{
    std::mutex mutex;
    const void *owner = nullptr;
    std::function<bool()> busy;
    std::function<void()> wait;
};
TerminationHold &terminationHold()
{
    // Never destroyed: the thread that waits may use it while the process
    // exits.
    static TerminationHold *hold = new TerminationHold;
    return *hold;
}
std::atomic<int> signalPipe{-1};
std::atomic<pid_t> watcherPid{0};

// The files under way, read at a signal with plain loads and unlink only.
struct HeldFile
{
    std::atomic<bool> taken{false};
    std::atomic<bool> armed{false};
    std::atomic<pid_t> owner{0};
    char path[PATH_MAX] = {};
};
HeldFile heldFiles[16];

void removeHeldFiles()
{
    for (HeldFile &file : heldFiles) {
        if (file.owner.load() == ::getpid() && file.armed.exchange(false))
            ::unlink(file.path);
    }
}

void endBySignal(int signal)
{
    for (const auto &cleanup : cleanups) {
        if (void (*run)() = cleanup.load())
            run();
    }
    removeHeldFiles();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

void watchSignals(int readEnd)
{
    unsigned char signal = 0;
    while (::read(readEnd, &signal, 1) != 1) {
        if (errno != EINTR)
            return;
    }
    {
        TerminationHold &hold = terminationHold();
        std::lock_guard lock(hold.mutex);
        if (hold.busy && hold.wait && hold.busy()) {
            static const char text[] =
                "A device job is under way: quitting once it has ended (a second signal "
                "quits at once).\n";
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
            hold.wait();
        }
    }
    endBySignal(signal);
}

// Once per process that handles the signals and holds a job's end (a forked
// child starts its own): the thread that ends the program on a signal.
void startSignalWatcher()
{
    static std::mutex starting;
    std::lock_guard lock(starting);
    if (watcherPid.load() == ::getpid())
        return;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    try {
        std::thread(watchSignals, ends[0]).detach();
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        return;
    }
    signalPipe.store(ends[1]);
    watcherPid.store(::getpid());
}

bool holding()
{
    TerminationHold &hold = terminationHold();
    std::lock_guard lock(hold.mutex);
    return hold.busy && hold.wait;
}

void onTermination(int signal)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    const int pipe = signalPipe.load();
    // A later signal of any kind would reach the pipe, which nobody reads
    // while the first waits for a job.
    if (signalTaken.exchange(true) || watcherPid.load() != ::getpid() || pipe < 0 ||
        ::write(pipe, &byte, 1) != 1)
        endBySignal(signal);
    errno = saved;
}

} // namespace

void handleTerminationSignals()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : HandledSignals) {
            struct sigaction current = {};
            if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != SIG_DFL)
                continue;
            struct sigaction handler = {};
            // Kept for a second signal, which also runs the clean-ups; the
            // end puts the default back before it raises the signal again.
            handler.sa_handler = onTermination;
            sigemptyset(&handler.sa_mask);
            ::sigaction(signal, &handler, nullptr);
        }
        handling = true;
    });
    if (holding())
        startSignalWatcher();
}

bool addTerminationCleanup(void (*cleanup)())
{
    for (auto &slot : cleanups) {
        void (*empty)() = nullptr;
        if (slot.compare_exchange_strong(empty, cleanup))
            return true;
    }
    return false;
}

int holdFileAtTermination(const char *path)
{
    const size_t length = path ? std::strlen(path) : 0;
    if (length == 0 || length >= PATH_MAX)
        return 0;
    for (int i = 0; i < int(std::size(heldFiles)); ++i) {
        HeldFile &file = heldFiles[i];
        if (file.taken.exchange(true))
            continue;
        std::memcpy(file.path, path, length + 1);
        file.owner.store(::getpid());
        file.armed.store(true);
        return i + 1;
    }
    return 0;
}

void releaseFileAtTermination(int held)
{
    if (held <= 0 || held > int(std::size(heldFiles)))
        return;
    HeldFile &file = heldFiles[held - 1];
    file.armed.store(false);
    file.owner.store(0);
    file.taken.store(false);
}

void setTerminationHold(const void *owner, std::function<bool()> busy, std::function<void()> wait)
{
    const bool holds = busy && wait;
    if (holds && handling)
        startSignalWatcher();
    TerminationHold &hold = terminationHold();
    std::lock_guard lock(hold.mutex);
    if (!holds) {
        if (hold.owner == owner) {
            hold.owner = nullptr;
            hold.busy = nullptr;
            hold.wait = nullptr;
        }
        return;
    }
    hold.owner = owner;
    hold.busy = std::move(busy);
    hold.wait = std::move(wait);
}

} // namespace vn::platform

/*
 * Runs shell commands for a threaded program through a helper process, the supervisor, which is
 * forked on the first spawn() and is the parent of the commands. Requests travel to it over one
 * control socket, while a command's text, pid and wait status travel over a stream socket of its
 * own. spawn() sends a start and blocks for the pid; wait() later reads the status from that same
 * socket. m_mutex guards the control socket and the table of commands, and it fixes the order of
 * starts and kills. After killAll(), endAll() or release(), spawn() fails until reopen(). Closing
 * the control socket makes the supervisor kill its descendants and exit.
 */
#include "scripting/child_processes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Handed to execve() from the supervisor's copy, so commands see the environment as it was when
// the supervisor was forked, not later changes in the program.
extern char **environ;

namespace vnlua {

namespace {

// What the engine asks of its supervisor, one message each on the control
// socket. A start comes with the command's own channel (a stream socket on
// which the command text follows, and on which the supervisor answers with
// the pid, later with the wait status), then the command's pipe end and the
// working folder when the flags say so.
enum RequestKind : int32_t { StartCommand = 1, KillCommand = 2, KillEverything = 3 };
// The flags also fix the positions: with both set the pipe is descriptor 1 and the folder 2, with
// WithFolder alone the folder is descriptor 1.
enum RequestFlags : uint32_t { WithPipe = 1, WithFolder = 2 };

// Travels as raw bytes between two processes of the same program image, so both ends share the
// layout. A kill reads pid; a start reads targetFd, flags and length.
struct Request
{
    int32_t kind = 0;
    int32_t pid = 0;
    int32_t targetFd = -1;
    uint32_t flags = 0;
    // Bytes of command text that follow on the command's channel, without a terminating zero.
    uint64_t length = 0;
};

// Longer than any command line the system takes; keeps a wrong length from
// asking the supervisor for the impossible.
constexpr size_t maxCommandLength = size_t(16) << 20;

// Repeats after partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of a
// SIGPIPE that could end the program.
bool sendAll(int fd, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// False on an error and also when the peer closes before size bytes have come. A size of 0, as for
// an empty command, succeeds without reading.
bool receiveAll(int fd, void *data, size_t size)
{
    auto *bytes = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Sends one whole message with up to three descriptors attached. The receiver gets duplicates, so
// the caller still owns its own and has to close them.
bool sendRequest(int control, const Request &request, const int *fds, int count)
{
    iovec part{const_cast<Request *>(&request), sizeof request};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))] = {};
    if (count > 0) {
        message.msg_control = space;
        message.msg_controllen = CMSG_SPACE(static_cast<size_t>(count) * sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // The length leaves out the tail padding that msg_controllen includes: on a 64-bit system
        // one descriptor gives 16 + 4 = 20 here and 24 there.
        header->cmsg_len = CMSG_LEN(static_cast<size_t>(count) * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, static_cast<size_t>(count) * sizeof(int));
    }
    for (;;) {
        if (::sendmsg(control, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request))
            return true;
        if (errno != EINTR)
            return false;
    }
}

// --- the supervisor ---------------------------------------------------------
//
// It is forked from a program with many threads, so it keeps to system calls:
// no allocation, no locks, no library state. Its tables are its own copy of
// these statics.
namespace supervisor {

// A command that has been started but not yet reaped. Its pid is also its process group, and the
// table owns the channel until report() closes it.
struct Tracked
{
    pid_t pid;
    int channel;
};

constexpr int maxTracked = 1024;
Tracked tracked[maxTracked];
int trackedCount = 0;
// Limits one round of killEverything(); children beyond it are picked up by a later round.
constexpr int maxRound = 4096;
pid_t roundPids[maxRound];

// Closes the descriptors from first upwards except keep; -1 means no exception. With first 3 and
// keep 5 it closes 3 to 4 and then 6 upwards.
void closeFrom(int first, int keep)
{
    const auto closeRange = [](int low, int high) {
        if (low > high)
            return;
        if (::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0) == 0)
            return;
        // Where close_range fails, descriptors are closed one by one up to the process limit,
        // capped at 1048576, or up to 65536 when there is no usable limit.
        rlimit limit{};
        const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                            : 65536;
        for (int fd = low; fd <= std::min(high, top); ++fd)
            ::close(fd);
    };
    if (keep >= first) {
        closeRange(first, keep - 1);
        closeRange(keep + 1, INT32_MAX);
    } else {
        closeRange(first, INT32_MAX);
    }
}

// The running command's answer: its wait status, then the channel closes.
void report(pid_t pid, int status)
{
    // A pid that is not in the table, such as an orphan adopted as subreaper, matches nothing: it
    // has been reaped and nobody is told.
    for (int i = 0; i < trackedCount; ++i) {
        if (tracked[i].pid != pid)
            continue;
        const int32_t value = status;
        ::send(tracked[i].channel, &value, sizeof value, MSG_NOSIGNAL);
        ::close(tracked[i].channel);
        // The last entry fills the gap, as the order of the table carries no meaning.
        tracked[i] = tracked[--trackedCount];
        return;
    }
}

void reapEnded()
{
    int status = 0;
    pid_t pid = 0;
    // Loops because several children ending close together may raise a single SIGCHLD.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0)
        report(pid, status);
}

// The record layout that getdents64 fills in. The name runs on past its one declared character, so
// the next record is found through length, not sizeof.
struct Dirent64
{
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// The parent of a process, from /proc/<name>/stat; 0 when unknown.
pid_t parentOf(const char *name)
{
    char path[64] = "/proc/";
    size_t at = 6;
    // Stopping 8 bytes short leaves room for "/stat" and the terminating zero.
    for (const char *c = name; *c && at < sizeof path - 8; ++c)
        path[at++] = *c;
    for (const char *c = "/stat"; *c; ++c)
        path[at++] = *c;
    path[at] = '\0';
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    // "pid (name) state ppid ...": the name may hold anything, the rest not.
    ssize_t close = got - 1;
    // Searching backwards finds the bracket that really ends the name. In "42 (a) b) S 7" it is
    // the second one, and 4 characters further on stands the 7, the parent's pid.
    while (close >= 0 && text[close] != ')')
        --close;
    ssize_t i = close + 4;
    if (close < 0 || i >= got)
        return 0;
    pid_t parent = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i)
        parent = parent * 10 + (text[i] - '0');
    return parent;
}

// The supervisor's own children: the commands, and whatever they left
// behind that came to it as the subreaper.
int directChildren()
{
    const int folder = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    const pid_t self = ::getpid();
    int count = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (long offset = 0; offset < got;) {
            const auto *entry = reinterpret_cast<const Dirent64 *>(buffer + offset);
            // Advanced before the checks below, so that skipped entries are stepped over too.
            offset += entry->length;
            pid_t pid = 0;
            const char *c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c)
                pid = pid * 10 + (*c - '0');
            // Drops names that are not purely digits, such as "self", and whatever no longer fits
            // into the round.
            if (*c != '\0' || pid <= 0 || count >= maxRound)
                continue;
            if (parentOf(entry->name) == self)
                roundPids[count++] = pid;
        }
    }
    ::close(folder);
    return count;
}

// Kills and reaps every descendant. A killed process's children come to the
// supervisor as it dies, so rounds go on until it has none.
void killEverything()
{
    // Whole groups go first, which reaches grandchildren that are not yet children of the
    // supervisor.
    for (int i = 0; i < trackedCount; ++i)
        ::kill(-tracked[i].pid, SIGKILL);
    for (;;) {
        const int count = directChildren();
        if (count == 0)
            break;
        for (int i = 0; i < count; ++i) {
            ::kill(-roundPids[i], SIGKILL);
            ::kill(roundPids[i], SIGKILL);
        }
        // Blocks until the killed children are gone. By then their own children have been handed
        // to the supervisor, where the next scan of /proc finds them.
        for (int i = 0; i < count; ++i) {
            int status = 0;
            pid_t reaped = -1;
            while ((reaped = ::waitpid(roundPids[i], &status, 0)) < 0 && errno == EINTR) {
            }
            // Reported here as well, so a thread blocked in wait() gets its answer.
            if (reaped > 0)
                report(reaped, status);
        }
    }
    reapEnded();
}

// Runs in the new child and ends in the shell or in _exit(). The group of its own is what lets a
// kill of the negative pid reach the shell together with the processes it started.
[[noreturn]] void runCommand(char *text, int pipeFd, int targetFd, int folder)
{
    ::setpgid(0, 0);
    // The supervisor stays in the folder it was forked in, so the program's folder at the time of
    // spawn() has to be set here.
    if (folder >= 0)
        ::fchdir(folder);
    // The copy made by dup2() has no close-on-exec flag and survives into the shell. That needs
    // two different numbers, which holds because pipeFd is at least 3 and targetFd at most 2.
    if (pipeFd >= 0)
        ::dup2(pipeFd, targetFd);
    // The shell's signals as a shell expects them, none of the program's.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across execve(), and so does the blocked SIGCHLD; without these
    // resets commands would inherit the supervisor's settings. The calls for SIGKILL and SIGSTOP
    // fail, which does no harm.
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &defaults, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeFrom(3, -1);
    char shell[] = "/bin/sh";
    char flag[] = "-c";
    // The text is a single argument, parsed by the shell. If execve() fails the child exits with
    // 127, which wait() returns as the raw status 127 * 256 = 32512.
    char *arguments[] = {shell, flag, text, nullptr};
    ::execve(shell, arguments, environ);
    ::_exit(127);
}

// A received descriptor lands on the lowest free number, which is below 3
// when the program had closed one of its standard descriptors.
int aboveStandard(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // Takes the lowest free number from 3 up and keeps close-on-exec set.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

// Takes over the three descriptors: the pipe and the folder are closed here, the channel goes into
// the table or is closed. The answer is the pid, or a negative errno value.
void start(const Request &request, int channel, int pipeFd, int folder)
{
    int32_t answer = 0;
    char *text = nullptr;
    // One byte more for the terminating zero. The memory comes from mmap() because a malloc lock
    // may have been held by another thread at the time of the fork.
    const size_t size = request.length + 1;
    if (trackedCount >= maxTracked) {
        answer = -EAGAIN;
    } else if (request.length > maxCommandLength ||
               (text = static_cast<char *>(::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) == MAP_FAILED) {
        text = nullptr;
        answer = -E2BIG;
    } else if (!receiveAll(channel, text, request.length)) {
        answer = -EIO;
    } else {
        text[request.length] = '\0';
        // A plain fork, without the handlers a library may have left for
        // fork in the program: their locks are not this process's.
        const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        // The child has its own copy of the memory, so unmapping the text below does not take it
        // away from the child.
        if (pid == 0)
            runCommand(text, pipeFd, request.targetFd, folder);
        answer = pid > 0 ? static_cast<int32_t>(pid) : -errno;
    }
    if (text)
        ::munmap(text, size);
    if (pipeFd >= 0)
        ::close(pipeFd);
    if (folder >= 0)
        ::close(folder);
    ::send(channel, &answer, sizeof answer, MSG_NOSIGNAL);
    // Entered after the pid has been sent, and by the same thread that reports, so the status
    // cannot come before the pid on the channel.
    if (answer > 0)
        tracked[trackedCount++] = {static_cast<pid_t>(answer), channel};
    else
        ::close(channel);
}

// The supervisor's whole life: set up signals and descriptors, then reap children and serve
// requests in turn until the control socket ends.
[[noreturn]] void run(int control)
{
    ::prctl(PR_SET_NAME, "tv-commands", 0, 0, 0);
    // It ends when the program's end of the control socket closes, whatever
    // ends the program; signals meant for the program's group are not for it.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(signal, &ignore, nullptr);
    struct sigaction defaults = {};
    // With an inherited SIG_IGN the kernel would discard the children's statuses, and waitpid()
    // would have none to report.
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &defaults, nullptr);
    sigset_t children;
    ::sigemptyset(&children);
    ::sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_SETMASK, &children, nullptr);
    // Drops the inherited copies of the program's descriptors. Among them is the program's own end
    // of the control socket; held open here, it would keep the end of the program from showing.
    closeFrom(3, control);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    const int ended = ::signalfd(-1, &children, SFD_CLOEXEC);

    for (;;) {
        pollfd watched[2] = {{control, POLLIN, 0}, {ended, POLLIN, 0}};
        // Without a signalfd the loop wakes every 100 ms to reap instead of sleeping until
        // something happens.
        if (::poll(watched, ended >= 0 ? 2 : 1, ended >= 0 ? -1 : 100) < 0 && errno != EINTR)
            break;
        // Read just to empty the descriptor, or poll() would return at once again. The contents do
        // not matter, since reapEnded() asks the kernel itself.
        if (ended >= 0 && watched[1].revents) {
            signalfd_siginfo info[8];
            while (::read(ended, info, sizeof info) < 0 && errno == EINTR) {
            }
        }
        // Before the request is read, so that a command already reaped is out of the table and a
        // kill cannot hit a new process with the same pid.
        reapEnded();
        if (!watched[0].revents)
            continue;
        Request request;
        iovec part{&request, sizeof request};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))];
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = ::recvmsg(control, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means that the program's end is closed: leave the loop and end what still runs.
        if (got <= 0)
            break;
        int fds[3] = {-1, -1, -1};
        int count = 0;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const size_t n = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n && count < 3; ++i)
                std::memcpy(&fds[count++], CMSG_DATA(header) + i * sizeof(int), sizeof(int));
        }
        for (int &fd : fds)
            fd = aboveStandard(fd);
        if (got == static_cast<ssize_t>(sizeof request) && request.kind == StartCommand && fds[0] >= 0) {
            int next = 1;
            const int pipeFd = (request.flags & WithPipe) ? fds[next++] : -1;
            const int folder = (request.flags & WithFolder) ? fds[next] : -1;
            // A target above 2 would be closed again before the shell starts. Such a request gets
            // no answer, just a closed channel, which spawn() turns into ECHILD.
            if ((request.flags & WithPipe) && (request.targetFd < 0 || request.targetFd > 2)) {
                for (int fd : fds)
                    if (fd >= 0)
                        ::close(fd);
                continue;
            }
            start(request, fds[0], pipeFd, folder);
            continue;
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        if (got != static_cast<ssize_t>(sizeof request))
            continue;
        if (request.kind == KillCommand && request.pid > 0) {
            // Signals go out for tracked pids alone. An unreaped process keeps its number, so a
            // match is still the command that was meant.
            for (int i = 0; i < trackedCount; ++i) {
                if (tracked[i].pid == request.pid) {
                    ::kill(-request.pid, SIGKILL);
                    ::kill(request.pid, SIGKILL);
                }
            }
        } else if (request.kind == KillEverything) {
            killEverything();
        }
    }
    killEverything();
    ::_exit(0);
}

} // namespace supervisor

} // namespace

// The program's end of one command. It is shared, so that wait() can go on reading after the table
// has dropped it; the last holder closes the channel.
struct ChildProcesses::Child
{
    explicit Child(int channel)
        : channel(channel)
    {}
    ~Child() { ::close(channel); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    const int channel;
    pid_t pid = -1;
    // Guards ended and status, and the single read of the status from the channel.
    std::mutex mutex;
    bool ended = false;
    int status = -1;
};

ChildProcesses::ChildProcesses() = default;

// Blocks until the commands and the supervisor have ended, unless release() has already let them
// go.
ChildProcesses::~ChildProcesses()
{
    endAll();
}

// Call with m_mutex held. SOCK_SEQPACKET keeps the requests apart as messages and still shows when
// the other end closes.
bool ChildProcesses::startSupervisor()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0)
        supervisor::run(ends[1]);
    // Saved because close() may overwrite it before the caller reads the reason.
    const int error = errno;
    ::close(ends[1]);
    if (pid < 0) {
        ::close(ends[0]);
        errno = error;
        return false;
    }
    m_control = ends[0];
    m_supervisor = pid;
    return true;
}

// Call with m_mutex held. Without a supervisor there is nothing to kill and it returns false.
bool ChildProcesses::request(int kind, pid_t pid)
{
    if (m_control < 0)
        return false;
    Request message;
    message.kind = kind;
    message.pid = pid;
    return sendRequest(m_control, message, nullptr, 0);
}

// Returns a new command number, or -1 with errno set. It blocks until the supervisor has answered;
// childFd remains the caller's to close.
ChildProcesses::Command ChildProcesses::spawn(const std::string &command, int childFd, int targetFd)
{
    reapEnded();
    if (command.size() > maxCommandLength) {
        errno = E2BIG;
        return -1;
    }
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return -1;
    // Holds the folder as it is now, even if the program changes it before the command starts. If
    // it cannot be opened, the command runs in the supervisor's folder.
    const int folder = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    Request message;
    message.kind = StartCommand;
    message.targetFd = targetFd;
    message.length = command.size();
    int fds[3] = {channel[1], -1, -1};
    int count = 1;
    if (childFd >= 0) {
        message.flags |= WithPipe;
        fds[count++] = childFd;
    }
    if (folder >= 0) {
        message.flags |= WithFolder;
        fds[count++] = folder;
    }
    int error = 0;
    {
        // Under the mutex: a start is never overtaken by the kill that
        // should end it.
        std::lock_guard guard(m_mutex);
        // Checked under the same lock with which killAll() sets it: a start is either sent ahead
        // of the kill or refused here.
        if (m_closed)
            error = EINTR;
        else if (m_control < 0 && !startSupervisor())
            error = errno;
        else if (!sendRequest(m_control, message, fds, count))
            error = errno;
    }
    ::close(channel[1]);
    // The message carries duplicates, so the program's copies can go. A copy of channel[1] left
    // open would hide the closing by the supervisor, and the reads below could wait forever.
    if (folder >= 0)
        ::close(folder);
    // From here the Child owns channel[0], so the early returns below close it too.
    auto child = std::make_shared<Child>(channel[0]);
    if (error != 0) {
        errno = error;
        return -1;
    }
    // A refusal comes without reading the text: the answer is there anyway.
    sendAll(child->channel, command.data(), command.size());
    // Read without m_mutex, so killAll() and release() can get in meanwhile. The supervisor takes
    // requests in order and finishes this start before their kill.
    int32_t answer = 0;
    if (!receiveAll(child->channel, &answer, sizeof answer)) {
        errno = ECHILD;
        return -1;
    }
    if (answer <= 0) {
        // The supervisor sends failures negated: -EAGAIN, which is -11 on Linux, becomes errno 11.
        errno = -answer;
        return -1;
    }
    child->pid = answer;
    std::lock_guard guard(m_mutex);
    const Command started = ++m_lastCommand;
    // Released meanwhile: the supervisor has ended it; its channel closes here.
    if (!m_released)
        m_children[started] = std::move(child);
    return started;
}

// Returns the raw wait status, or -1 for an unknown number or a channel that closed without a
// status. The table is not locked during the blocking read, so other threads can still kill the
// command.
int ChildProcesses::wait(Command command)
{
    std::shared_ptr<Child> child;
    {
        std::lock_guard guard(m_mutex);
        const auto found = m_children.find(command);
        if (found == m_children.end())
            return -1;
        child = found->second;
    }
    int status = -1;
    {
        std::lock_guard guard(child->mutex);
        // A second thread waiting for the same command stops at the mutex above and then finds the
        // stored status, as the channel delivers it once.
        if (!child->ended) {
            int32_t value = 0;
            child->status = receiveAll(child->channel, &value, sizeof value) ? value : -1;
            child->ended = true;
        }
        status = child->status;
    }
    std::lock_guard guard(m_mutex);
    // Removed after the end, not before, because kill() finds the command through this entry.
    m_children.erase(command);
    return status;
}

// Drops commands that have ended without anyone waiting, so their channels do not pile up. A later
// wait() for one of them returns -1.
void ChildProcesses::reapEnded()
{
    std::lock_guard guard(m_mutex);
    for (auto it = m_children.begin(); it != m_children.end();) {
        Child &child = *it->second;
        pollfd ready{child.channel, POLLIN, 0};
        bool ended = false;
        // poll() returns at once and also reports a closed channel. A failed try_lock means a
        // wait() is busy with this command and will remove the entry itself; blocking here would
        // hold up the whole table.
        if (::poll(&ready, 1, 0) > 0 && child.mutex.try_lock()) {
            if (!child.ended) {
                int32_t value = 0;
                child.status = receiveAll(child.channel, &value, sizeof value) ? value : -1;
                child.ended = true;
            }
            ended = true;
            // Unlocked before the erase, which may destroy the Child and its mutex.
            child.mutex.unlock();
        }
        it = ended ? m_children.erase(it) : std::next(it);
    }
}

// Asks for the kill and returns without waiting. A shell ended this way gives wait() the status 9,
// the number of SIGKILL.
void ChildProcesses::kill(Command command)
{
    std::lock_guard guard(m_mutex);
    const auto found = m_children.find(command);
    if (found != m_children.end())
        request(KillCommand, found->second->pid);
}

void ChildProcesses::killAll()
{
    std::lock_guard guard(m_mutex);
    m_closed = true;
    request(KillEverything, 0);
}

// Kills, collects the statuses, then lets the supervisor go and reaps it. The object stays closed
// until reopen().
void ChildProcesses::endAll()
{
    killAll();
    // The numbers are copied out because wait() takes m_mutex and erases from the table.
    std::vector<Command> commands;
    {
        std::lock_guard guard(m_mutex);
        for (const auto &[command, child] : m_children)
            commands.push_back(command);
    }
    for (Command command : commands)
        wait(command);
    int control = -1;
    pid_t supervisor = -1;
    {
        std::lock_guard guard(m_mutex);
        // Exchanged under the lock, so one caller alone gets the descriptor and the pid to clean
        // up.
        control = std::exchange(m_control, -1);
        supervisor = std::exchange(m_supervisor, -1);
    }
    // Its end of the control socket closes: it ends what is left and exits.
    if (control >= 0)
        ::close(control);
    if (supervisor > 0) {
        while (::waitpid(supervisor, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// Like endAll() but without waiting for the commands or the supervisor. The pid is returned
// because this object no longer reaps it; -1 means there was no supervisor.
pid_t ChildProcesses::release()
{
    // Declared outside the locked block, so the channels are closed after m_mutex is free.
    std::map<Command, std::shared_ptr<Child>> forgotten;
    int control = -1;
    pid_t supervisor = -1;
    {
        std::lock_guard guard(m_mutex);
        m_closed = true;
        m_released = true;
        request(KillEverything, 0);
        forgotten.swap(m_children);
        control = std::exchange(m_control, -1);
        supervisor = std::exchange(m_supervisor, -1);
    }
    // A thread still waiting for a command keeps that channel until it has
    // its answer; the others close now.
    forgotten.clear();
    // The kill request sent above is still delivered; after it the supervisor sees the end of the
    // socket and exits.
    if (control >= 0)
        ::close(control);
    return supervisor;
}

// Allows spawn() again. After killAll() alone the same supervisor goes on; after endAll() or
// release() the next spawn() forks a new one.
void ChildProcesses::reopen()
{
    std::lock_guard guard(m_mutex);
    m_closed = false;
    m_released = false;
}

} // namespace vnlua

#include "platform/archive_tool.h"
#include "platform/archive_tool_p.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char **environ;

namespace vn::platform {

namespace {

// A pipe whose ends close themselves; both ends are close-on-exec, the
// child's end becomes its standard stream through dup2 (which clears it).
struct Pipe
{
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close(int end)
    {
        if (fd[end] >= 0) {
            ::close(fd[end]);
            fd[end] = -1;
        }
    }
    ~Pipe()
    {
        close(0);
        close(1);
    }
};

// GNU tar takes an archive name with a colon before any slash for a remote
// "host:file" and would start a remote shell for it; a name that begins with
// a slash or "./" is always a local file. The prefix also keeps a name that
// begins with "-" from reading as an option.
std::string localArchiveName(const std::string &archive)
{
    if (archive.empty() || archive.front() == '/')
        return archive;
    return "./" + archive;
}

bool isExecutableFile(const std::string &path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A verbose listing line with numeric owners: "<mode> <uid>/<gid> <size> ...".
// The mode is the type letter and nine permission letters; devices give
// "major,minor" for the size and are not read.
std::optional<ArchiveEntry> verboseEntry(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (fields.size() < 3 && start < line.size()) {
        const size_t begin = line.find_first_not_of(' ', start);
        if (begin == std::string_view::npos)
            break;
        size_t end = line.find(' ', begin);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(begin, end - begin));
        start = end;
    }
    if (fields.size() < 3 || fields[0].size() != 10)
        return std::nullopt;
    ArchiveEntry entry;
    entry.type = fields[0][0];
    for (const size_t bit : {3, 6, 9}) {
        const char c = fields[0][bit];
        entry.executable = entry.executable || c == 'x' || c == 's' || c == 't';
    }
    const std::string_view size = fields[2];
    const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), entry.size);
    if (error != std::errc() || end != size.data() + size.size())
        return std::nullopt;
    return entry;
}

// The private folders of archive copies in the temporary folder, and the
// copy's name in its folder.
constexpr const char *ArchiveCopyPrefix = "tonvale-sma-";
constexpr const char *ArchiveCopyName = "archive.sma";
// A copy's folder is made under this prefix before it takes its own name.
constexpr const char *NewArchiveCopyPrefix = "new-tonvale-sma-";
// A copy is never written after it was made: it is made read-only.
constexpr mode_t ArchiveCopyMode = 0400;

} // namespace

std::vector<std::string_view> splitNonEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

ArchiveTool::ArchiveTool(std::string program, ArchiveToolLimits limits)
    : m_program(std::move(program))
    , m_limits(limits)
{}

std::optional<std::string> ArchiveTool::findProgram(std::string_view name, std::string_view searchPath)
{
    if (name.empty() || name.find('/') != std::string_view::npos)
        return std::nullopt;
    for (const std::string_view folder : splitNonEmpty(searchPath, ':')) {
        if (folder.front() != '/')
            continue;
        std::string candidate(folder);
        if (candidate.back() != '/')
            candidate += '/';
        candidate += name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> ArchiveTool::findProgram(std::string_view name)
{
    const char *path = std::getenv("PATH");
    return findProgram(name, path ? std::string_view(path) : std::string_view());
}

ArchiveRun ArchiveTool::run(const std::vector<std::string> &arguments) const
{
    ArchiveRun result;
    Pipe out;
    Pipe err;
    if (m_program.empty() || !out.open() || !err.open())
        return result;

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(m_program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    // Made before the fork: between fork and exec the child may only make
    // calls that are safe in a copy of a process with threads.
    const FileDescriptor devNull{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    int report[2] = {-1, -1};
    if (devNull.fd < 0 || ::pipe2(report, O_CLOEXEC) != 0)
        return result;
    const FileDescriptor reportRead{report[0]};
    FileDescriptor reportWrite{report[1]};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child dies with the thread that started it, so that tar never
        // goes on unpacking for an importer that was killed; a parent gone
        // before the request took effect is caught by the check after it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);
        if (::dup2(devNull.fd, 0) < 0 || ::dup2(out.fd[1], 1) < 0 || ::dup2(err.fd[1], 2) < 0)
            ::_exit(127);
        ::execve(m_program.c_str(), argv.data(), environ);
        // The parent learns of a failed exec through the report pipe, which
        // an exec that succeeds closes unwritten.
        const int code = errno;
        [[maybe_unused]] const ssize_t written = ::write(reportWrite.fd, &code, sizeof code);
        ::_exit(127);
    }
    out.close(1);
    err.close(1);
    ::close(std::exchange(reportWrite.fd, -1));
    if (pid < 0)
        return result;
    int execError = 0;
    ssize_t reported = -1;
    while ((reported = ::read(reportRead.fd, &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    if (reported > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    result.started = true;

    // Drain both streams until the child closes them or a limit is reached;
    // a child that fills one pipe while we wait on the other would stall.
    // Waits are short so that a cancel is seen soon.
    const auto deadline = std::chrono::steady_clock::now() + m_limits.run;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    int openStreams = 2;
    char buffer[4096];
    const auto stopped = [&] { return result.timedOut || result.overflowed || result.cancelled; };
    while (openStreams > 0 && !stopped()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                if (sinks[i]->size() + static_cast<size_t>(n) > m_limits.output) {
                    result.overflowed = true;
                    break;
                }
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }

    int status = 0;
    if (!stopped()) {
        // The streams are closed; the child ends soon after, unless it handed
        // them on or closed them early, so the wait keeps to the limit too.
        while (true) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0 && errno != EINTR) {
                status = -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                break;
            }
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            ::poll(nullptr, 0, 10);
        }
    }
    if (stopped()) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return result;
    }
    if (status != -1 && WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

ArchiveRun ArchiveTool::list(const std::string &archive) const
{
    return run({"-tf", localArchiveName(archive)});
}

ArchiveRun ArchiveTool::listVerbose(const std::string &archive) const
{
    // Numeric owners: a name from the archive could hold blanks and shift
    // the size field.
    return run({"--numeric-owner", "-tvf", localArchiveName(archive)});
}

std::optional<std::vector<ArchiveEntry>> ArchiveTool::listEntries(const std::string &archive) const
{
    const ArchiveRun names = list(archive);
    if (!names.succeeded())
        return std::nullopt;
    const ArchiveRun verbose = listVerbose(archive);
    if (!verbose.succeeded())
        return std::nullopt;
    const std::vector<std::string> nameLines = listingLines(names.output);
    const std::vector<std::string> verboseLines = listingLines(verbose.output);
    if (nameLines.size() != verboseLines.size())
        return std::nullopt;
    std::vector<ArchiveEntry> entries;
    entries.reserve(nameLines.size());
    for (size_t i = 0; i < nameLines.size(); ++i) {
        std::optional<ArchiveEntry> entry = verboseEntry(verboseLines[i]);
        if (!entry)
            return std::nullopt;
        entry->name = nameLines[i];
        entries.push_back(std::move(*entry));
    }
    return entries;
}

ArchiveRun ArchiveTool::extract(const std::string &archive, const std::string &folder) const
{
    return run({"--no-same-owner", "--no-same-permissions", "-xf", localArchiveName(archive), "-C", folder});
}

std::vector<std::string> listingLines(std::string_view output)
{
    const std::vector<std::string_view> lines = splitNonEmpty(output, '\n');
    return {lines.begin(), lines.end()};
}

PrivateArchiveCopy::~PrivateArchiveCopy()
{
    remove();
}

PrivateArchiveCopy::PrivateArchiveCopy(PrivateArchiveCopy &&other) noexcept
    : m_folder(std::exchange(other.m_folder, {}))
    , m_path(std::exchange(other.m_path, {}))
    , m_lock(std::exchange(other.m_lock, -1))
{}

PrivateArchiveCopy &PrivateArchiveCopy::operator=(PrivateArchiveCopy &&other) noexcept
{
    if (this != &other) {
        remove();
        m_folder = std::exchange(other.m_folder, {});
        m_path = std::exchange(other.m_path, {});
        m_lock = std::exchange(other.m_lock, -1);
    }
    return *this;
}

void PrivateArchiveCopy::remove()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
    m_path.clear();
    m_folder.clear();
    if (m_lock >= 0)
        ::close(std::exchange(m_lock, -1));
}

std::optional<PrivateArchiveCopy> PrivateArchiveCopy::make(const std::string &source, std::uint64_t maxBytes,
                                                           const std::atomic<bool> *cancel)
{
    // Non-blocking, so that a FIFO under the chosen name cannot hold the
    // open; only a regular file goes on.
    const FileDescriptor in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0)
        return std::nullopt;
    struct stat st
    {
    };
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > maxBytes)
        return std::nullopt;

    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error)
        return std::nullopt;
    // Made and locked under a name of its own, then renamed: under the copy's
    // name it is never found unlocked.
    std::string made = (temporary / (std::string(NewArchiveCopyPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(made.data())) // made 0700
        return std::nullopt;
    PrivateArchiveCopy copy;
    // Locked while the copy lives, so that removeStaleArchiveCopies takes
    // only the copies of runs that ended without removing them.
    copy.m_lock = lockFolder(made);
    if (copy.m_lock < 0) {
        ::rmdir(made.c_str());
        return std::nullopt;
    }
    const std::string folder =
        (temporary / (std::string(ArchiveCopyPrefix) + made.substr(made.size() - 6))).string();
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
        ::rmdir(made.c_str());
        return std::nullopt;
    }
    copy.m_folder = folder;
    const std::string path = folder + "/" + ArchiveCopyName;
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ArchiveCopyMode);
    if (out < 0)
        return std::nullopt;
    // Whatever the umask: the mode tells a copy's folder from a user's.
    if (::fchmod(out, ArchiveCopyMode) != 0) {
        ::close(out);
        ::unlink(path.c_str());
        return std::nullopt;
    }
    copy.m_path = path;

    const std::unique_ptr<char[]> buffer(new char[1 << 20]);
    std::uint64_t copied = 0;
    bool good = true;
    for (;;) {
        if (cancel && cancel->load()) {
            good = false;
            break;
        }
        const ssize_t n = ::read(in.fd, buffer.get(), 1 << 20);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            good = false;
            break;
        }
        // A file that grows past the limit while it is copied is refused too.
        copied += static_cast<std::uint64_t>(n);
        if (copied > maxBytes) {
            good = false;
            break;
        }
        for (ssize_t written = 0; written < n;) {
            const ssize_t w = ::write(out, buffer.get() + written, static_cast<size_t>(n - written));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                good = false;
                break;
            }
            written += w;
        }
        if (!good)
            break;
    }
    if (::close(out) != 0)
        good = false;
    if (!good)
        return std::nullopt;
    return copy;
}

void removeStaleArchiveCopies()
{
    std::error_code error;
    const std::string temporary = std::filesystem::temp_directory_path(error).string();
    if (error)
        return;
    // A run killed before the rename left the making folder empty: it goes
    // only so.
    removeLeftFolders(temporary,
                      {NewArchiveCopyPrefix, [](std::string_view, const struct stat &) { return false; }});
    // The copy is read-only from its making on; a user's file of the same
    // name in a folder of the same shape is not.
    removeLeftFolders(temporary, {ArchiveCopyPrefix, [](std::string_view name, const struct stat &st) {
                                      return name == ArchiveCopyName && S_ISREG(st.st_mode) &&
                                             (st.st_mode & 07777) == ArchiveCopyMode;
                                  }});
}

ScriptArchiveCheck checkScriptArchive(const std::vector<ArchiveEntry> &entries,
                                      const ScriptArchiveLimits &limits)
{
    ScriptArchiveCheck check;
    std::uint64_t total = 0;
    for (size_t index = 0; index < entries.size(); ++index) {
        const ArchiveEntry &entry = entries[index];
        const std::string &name = entry.name;
        const bool plainType = entry.type == '-' || entry.type == 'd';
        const bool oddCharacter = std::any_of(name.begin(), name.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return c == '\\' || u < 0x20 || u == 0x7f;
        });
        const std::vector<std::string_view> parts = splitNonEmpty(name, '/');
        // A module's folder is its name: one that begins with a dot would be
        // hidden from the module list, and could be taken for a staging folder.
        const bool hiddenModule = parts.size() >= 2 && parts.front() == "module" && parts[1].front() == '.';
        const bool refused = !plainType || oddCharacter || name.empty() || name.front() == '/' ||
                             parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end() ||
                             std::find(parts.begin(), parts.end(), ".") != parts.end() ||
                             (parts.front() != "module" && parts.front() != "lib") || hiddenModule;
        total += std::min(entry.size, limits.totalBytes + 1);
        const bool tooLarge = total > limits.totalBytes || index >= limits.entries;
        if (refused || tooLarge) {
            check.refusedEntry = name;
            check.tooLarge = tooLarge && !refused;
            check.moduleNames.clear();
            return check;
        }
        if (parts.front() == "module" && parts.size() >= 2) {
            const std::string module(parts[1]);
            if (std::find(check.moduleNames.begin(), check.moduleNames.end(), module) ==
                check.moduleNames.end())
                check.moduleNames.push_back(module);
        }
    }
    check.accepted = !check.moduleNames.empty();
    return check;
}

} // namespace vn::platform

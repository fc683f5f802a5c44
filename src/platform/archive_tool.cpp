#include "platform/archive_tool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/file.h>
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

struct FileDescriptor
{
    int fd = -1;
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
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

// The non-empty pieces of text between separators (a PATH's folders, a
// listing's lines, an entry name's parts).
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
// The staging folders of imports in the script folder.
constexpr const char *StagingPrefix = ".import-";
// A copy is never written after it was made: it is made read-only.
constexpr mode_t ArchiveCopyMode = 0400;

// When this program started, taken as it loads.
const std::chrono::system_clock::time_point programStart = std::chrono::system_clock::now();

// The names of the folders this program makes with mkdtemp: the prefix and
// the six letters or digits mkdtemp chose, exactly (a copy's folder under
// NewArchiveCopyPrefix before its rename, under ArchiveCopyPrefix after).
bool isMadeFolderName(const std::string &name, std::string_view prefix)
{
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(name.end() - 6, name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

bool madeBeforeProgramStart(const struct stat &st)
{
    const auto made =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return made < programStart;
}

int openFolder(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

size_t depthOf(const std::string &name)
{
    return splitNonEmpty(name, '/').size();
}

// Removes a folder with everything in it, opening folders that a run cut
// short left closed; links are not followed.
void removeTree(const std::string &path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    ::chmod(path.c_str(), 0700);
    for (fs::recursive_directory_iterator walk(path, error), end; !error && walk != end;
         walk.increment(error)) {
        if (walk->is_directory(error) && !walk->is_symlink(error))
            ::chmod(walk->path().c_str(), 0700);
    }
    fs::remove_all(path, error);
}

// The names in a folder, "." and ".." left out; empty when it cannot be
// read.
std::vector<std::string> entryNames(int folder)
{
    std::vector<std::string> names;
    const int own = ::dup(folder);
    if (own < 0)
        return names;
    DIR *list = ::fdopendir(own);
    if (!list) {
        ::close(own);
        return names;
    }
    ::rewinddir(list);
    while (const dirent *entry = ::readdir(list)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(list);
    return names;
}

// Whether everything directly in a folder is what the rule lets a folder
// of ours hold.
bool holdsOnlyOwnEntries(int folder, const LeftFolderRule &rule)
{
    for (const std::string &name : entryNames(folder)) {
        struct stat st
        {
        };
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() ||
            (S_ISREG(st.st_mode) && st.st_nlink != 1) || !rule.entry || !rule.entry(name, st))
            return false;
    }
    return true;
}

} // namespace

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

void forEachLeftFolder(const std::string &parent, const LeftFolderRule &rule,
                       const std::function<void(int parent, int folder, const std::string &name)> &take)
{
    namespace fs = std::filesystem;
    const FileDescriptor top{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (top.fd < 0)
        return;
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isMadeFolderName(name, rule.prefix))
            names.push_back(std::move(name));
    }
    for (const std::string &name : names) {
        const FileDescriptor folder{openFolder(top.fd, name.c_str())};
        struct stat st
        {
        };
        if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || st.st_uid != ::geteuid() ||
            (st.st_mode & 07777) != 0700 || !madeBeforeProgramStart(st) ||
            ::flock(folder.fd, LOCK_EX | LOCK_NB) != 0 || !holdsOnlyOwnEntries(folder.fd, rule))
            continue;
        take(top.fd, folder.fd, name);
    }
}

void removeLeftFolders(const std::string &parent, const LeftFolderRule &rule)
{
    forEachLeftFolder(parent, rule, [](int top, int folder, const std::string &name) {
        for (const std::string &entry : entryNames(folder))
            ::unlinkat(folder, entry.c_str(), 0);
        ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    });
}

int lockFolder(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

StagingFolder::~StagingFolder()
{
    remove();
}

StagingFolder::StagingFolder(StagingFolder &&other) noexcept
    : m_path(std::exchange(other.m_path, {}))
    , m_lock(std::exchange(other.m_lock, -1))
{}

StagingFolder &StagingFolder::operator=(StagingFolder &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
        m_lock = std::exchange(other.m_lock, -1);
    }
    return *this;
}

std::optional<StagingFolder> StagingFolder::make(const std::string &parent)
{
    std::string path = parent + "/" + StagingPrefix + "XXXXXX";
    if (!::mkdtemp(path.data())) // made 0700
        return std::nullopt;
    StagingFolder folder;
    folder.m_path = std::move(path);
    // Held while the folder lives, so that the cleaning of an import that
    // was cut short leaves a running one alone; it ends with the process.
    folder.m_lock = lockFolder(folder.m_path);
    if (folder.m_lock < 0)
        return std::nullopt;
    return folder;
}

void StagingFolder::remove()
{
    if (!m_path.empty())
        removeTree(m_path);
    m_path.clear();
    if (m_lock >= 0)
        ::close(std::exchange(m_lock, -1));
}

bool stagedTreeMatches(const std::string &staging, const std::vector<ArchiveEntry> &entries)
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator top(staging, error), end; !error && top != end; top.increment(error)) {
        const std::string name = top->path().filename().string();
        if ((name != "module" && name != "lib") || !fs::is_directory(top->symlink_status(error)))
            return false;
    }
    if (error)
        return false;
    for (fs::recursive_directory_iterator walk(staging, error), end; !error && walk != end;
         walk.increment(error)) {
        const fs::file_status status = walk->symlink_status(error);
        if (error || !(fs::is_directory(status) || fs::is_regular_file(status)))
            return false;
    }
    if (error)
        return false;
    // Where a name comes twice, tar leaves the later entry.
    std::vector<const ArchiveEntry *> last;
    std::vector<std::string> names;
    for (const ArchiveEntry &entry : entries) {
        std::string name;
        for (const std::string_view part : splitNonEmpty(entry.name, '/'))
            name.append(name.empty() ? "" : "/").append(part);
        const auto at = std::find(names.begin(), names.end(), name);
        if (at == names.end()) {
            names.push_back(std::move(name));
            last.push_back(&entry);
        } else {
            last[static_cast<size_t>(at - names.begin())] = &entry;
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat st
        {
        };
        if (::lstat((staging + "/" + names[i]).c_str(), &st) != 0)
            return false;
        const bool matches =
            last[i]->type == 'd'
                ? S_ISDIR(st.st_mode)
                : S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == last[i]->size;
        if (!matches)
            return false;
    }
    return true;
}

namespace {

bool existsAt(int folder, const char *name)
{
    struct stat st
    {
    };
    return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Moves from/name to to/name where nothing lies; false, with nothing moved,
// when something does.
bool moveToFree(int from, int to, const char *name)
{
    if (::renameat2(from, name, to, name, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: the name was checked free just before
    // by the only writer of these folders.
    return !existsAt(to, name) && ::renameat(from, name, to, name) == 0;
}

// Files written into the staging folder: the list of entries an install
// moves, written before the first move, and the mark of an install that
// moved them all. No archive entry can take these names: they all lie below
// "module" or "lib".
constexpr const char *PlanName = ".plan";
constexpr const char *DoneName = ".done";
constexpr const char *ReplacedName = ".replaced";
constexpr const char *PartialSuffix = ".partial";

bool writeWhole(int fd, const std::string &text)
{
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

// Makes name in folder hold text, whole or not at all.
bool writeFileAt(int folder, const char *name, const std::string &text)
{
    const std::string partial = std::string(name) + PartialSuffix;
    FileDescriptor file{::openat(folder, partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        return false;
    const bool good = writeWhole(file.fd, text) && ::fsync(file.fd) == 0;
    ::close(std::exchange(file.fd, -1));
    return good && ::renameat(folder, partial.c_str(), folder, name) == 0 && ::fsync(folder) == 0;
}

std::string readFileAt(int folder, const char *name, bool &found)
{
    std::string text;
    const FileDescriptor file{::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    found = file.fd >= 0;
    char buffer[4096];
    while (file.fd >= 0) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// The test seam: called before each step that changes the installed set.
std::function<void(int)> g_installStepHook;

void installStep(int step)
{
    if (g_installStepHook)
        g_installStepHook(step);
}

// Puts the installed set back as it was before the install planned in
// staging began: every entry of the plan that was moved in goes back to
// staging, and every installed entry parked in staging's ".replaced" returns.
// False when one cannot be moved; what was parked then stays in staging.
bool rollBack(int stage, int script, const std::vector<std::string> &plan)
{
    const FileDescriptor parked{openFolder(stage, ReplacedName)};
    bool good = true;
    for (const std::string &entry : plan) {
        const size_t slash = entry.find('/');
        if (slash == std::string::npos)
            return false;
        const std::string top = entry.substr(0, slash);
        const std::string name = entry.substr(slash + 1);
        const FileDescriptor staged{openFolder(stage, top.c_str())};
        const FileDescriptor installed{openFolder(script, top.c_str())};
        const FileDescriptor parkedTop{parked.fd >= 0 ? openFolder(parked.fd, top.c_str()) : -1};
        if (staged.fd < 0 || installed.fd < 0) {
            good = good && (parkedTop.fd < 0 || !existsAt(parkedTop.fd, name.c_str()));
            continue;
        }
        // Gone from staging and present where it installs: it was moved in.
        if (!existsAt(staged.fd, name.c_str()) && existsAt(installed.fd, name.c_str()) &&
            !moveToFree(installed.fd, staged.fd, name.c_str())) {
            good = false;
            continue;
        }
        if (parkedTop.fd >= 0 && existsAt(parkedTop.fd, name.c_str()) &&
            !moveToFree(parkedTop.fd, installed.fd, name.c_str()))
            good = false;
    }
    return good;
}

} // namespace

void setInstallStepHook(std::function<void(int step)> hook)
{
    g_installStepHook = std::move(hook);
}

bool installStaged(const std::string &staging, const std::string &scriptDir)
{
    namespace fs = std::filesystem;
    const FileDescriptor stage{::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // The script folder itself may be a link the user set up; what lies in
    // it is never followed.
    const FileDescriptor script{::open(scriptDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (stage.fd < 0 || script.fd < 0 || ::mkdirat(stage.fd, ReplacedName, 0700) != 0)
        return false;
    const FileDescriptor park{openFolder(stage.fd, ReplacedName)};
    if (park.fd < 0)
        return false;

    struct Top
    {
        const char *name;
        FileDescriptor staged;
        FileDescriptor installed;
        FileDescriptor parked;
        std::vector<std::string> entries;
    };
    Top tops[] = {{"module", {}, {}, {}, {}}, {"lib", {}, {}, {}, {}}};
    for (Top &top : tops) {
        top.staged.fd = openFolder(stage.fd, top.name);
        if (top.staged.fd < 0) {
            if (errno == ENOENT)
                continue;
            return false;
        }
        std::error_code error;
        for (fs::directory_iterator it(fs::path(staging) / top.name, error), end; !error && it != end;
             it.increment(error))
            top.entries.push_back(it->path().filename().string());
        if (error)
            return false;
        top.installed.fd = openFolder(script.fd, top.name);
        // A link in its place (ELOOP, ENOTDIR) is not written through.
        if (top.installed.fd < 0 && errno != ENOENT)
            return false;
        if (::mkdirat(park.fd, top.name, 0700) != 0)
            return false;
        top.parked.fd = openFolder(park.fd, top.name);
        if (top.parked.fd < 0)
            return false;
    }
    for (Top &top : tops) {
        if (top.staged.fd < 0 || top.installed.fd >= 0)
            continue;
        if (::mkdirat(script.fd, top.name, 0755) != 0)
            return false;
        top.installed.fd = openFolder(script.fd, top.name);
        if (top.installed.fd < 0)
            return false;
    }

    // The plan goes to disk before anything installed moves: a run killed
    // from here on is rolled back by the next one (recoverInterruptedImports)
    // until the install is marked done, so the installed set is the old one
    // or the new one as a whole, never a mix.
    std::vector<std::string> plan;
    std::string planText;
    for (const Top &top : tops) {
        for (const std::string &name : top.entries) {
            plan.push_back(std::string(top.name) + "/" + name);
            planText += plan.back() + "\n";
        }
    }
    if (!writeFileAt(stage.fd, PlanName, planText))
        return false;

    bool moved = true;
    int step = 0;
    // First every installed entry of an archive's name is parked, then every
    // staged one moves in; each move is one rename.
    for (const Top &top : tops) {
        for (const std::string &name : top.entries) {
            if (!moved || !existsAt(top.installed.fd, name.c_str()))
                continue;
            installStep(step++);
            moved = moveToFree(top.installed.fd, top.parked.fd, name.c_str());
        }
    }
    for (const Top &top : tops) {
        for (const std::string &name : top.entries) {
            if (!moved)
                break;
            installStep(step++);
            moved = moveToFree(top.staged.fd, top.installed.fd, name.c_str());
        }
    }
    if (moved) {
        installStep(step++);
        const FileDescriptor done{
            ::openat(stage.fd, DoneName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
        moved = done.fd >= 0 && ::fsync(stage.fd) == 0;
    }
    if (!moved) {
        rollBack(stage.fd, script.fd, plan);
        return false;
    }
    return true;
}

int recoverInterruptedImports(const std::string &scriptDir)
{
    const FileDescriptor script{::open(scriptDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (script.fd < 0)
        return 0;
    // What an import puts in its staging folder: what tar unpacks (only
    // "module" and "lib" pass the archive rules), where it parks what it
    // replaces, and its own notes.
    const LeftFolderRule staging{StagingPrefix, [](std::string_view name, const struct stat &st) {
                                     if (S_ISDIR(st.st_mode))
                                         return name == "module" || name == "lib" || name == ReplacedName;
                                     return S_ISREG(st.st_mode) &&
                                            (name == PlanName || name == DoneName ||
                                             name == std::string(PlanName) + PartialSuffix);
                                 }};
    forEachLeftFolder(scriptDir, staging, [&](int, int stage, const std::string &name) {
        bool planned = false;
        const std::string planText = readFileAt(stage, PlanName, planned);
        std::vector<std::string> plan;
        for (const std::string_view line : splitNonEmpty(planText, '\n'))
            plan.emplace_back(line);
        // One whose roll-back failed holds what was installed before: kept.
        if (planned && !existsAt(stage, DoneName) && !rollBack(stage, script.fd, plan))
            return;
        removeTree(scriptDir + "/" + name);
    });
    int left = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(scriptDir, error), end; !error && it != end;
         it.increment(error))
        left += isMadeFolderName(it->path().filename().string(), StagingPrefix);
    return left;
}

bool setInstalledModes(const std::string &folder, const std::vector<ArchiveEntry> &entries)
{
    // Shallow entries first; entries of one depth keep their archive order,
    // so where a name comes twice the later one, which tar unpacked last,
    // sets the mode.
    std::vector<const ArchiveEntry *> order;
    order.reserve(entries.size());
    for (const ArchiveEntry &entry : entries)
        order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const ArchiveEntry *a, const ArchiveEntry *b) {
        return depthOf(a->name) < depthOf(b->name);
    });
    bool good = true;
    for (const ArchiveEntry *entry : order) {
        const std::string path = folder + "/" + entry->name;
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0) {
            good = false;
            continue;
        }
        mode_t mode = 0;
        if (S_ISDIR(st.st_mode))
            mode = 0755;
        else if (S_ISREG(st.st_mode))
            mode = entry->executable ? 0755 : 0644;
        else
            continue;
        if (::chmod(path.c_str(), mode) != 0)
            good = false;
    }
    return good;
}

} // namespace vn::platform

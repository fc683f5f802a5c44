#include "platform/archive_tool.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <spawn.h>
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

size_t depthOf(const std::string &name)
{
    return splitNonEmpty(name, '/').size();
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(m_program.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, m_program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out.close(1);
    err.close(1);
    if (spawned != 0)
        return result;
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
{}

PrivateArchiveCopy &PrivateArchiveCopy::operator=(PrivateArchiveCopy &&other) noexcept
{
    if (this != &other) {
        remove();
        m_folder = std::exchange(other.m_folder, {});
        m_path = std::exchange(other.m_path, {});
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
    std::string folder = (temporary / "tonvale-sma-XXXXXX").string();
    if (!::mkdtemp(folder.data())) // made 0700
        return std::nullopt;
    PrivateArchiveCopy copy;
    copy.m_folder = folder;
    const std::string path = folder + "/archive.sma";
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
        return std::nullopt;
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
        const bool refused = !plainType || oddCharacter || name.empty() || name.front() == '/' ||
                             parts.empty() || std::find(parts.begin(), parts.end(), "..") != parts.end() ||
                             (parts.front() != "module" && parts.front() != "lib");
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
{}

StagingFolder &StagingFolder::operator=(StagingFolder &&other) noexcept
{
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

std::optional<StagingFolder> StagingFolder::make(const std::string &parent)
{
    std::string path = parent + "/.import-XXXXXX";
    if (!::mkdtemp(path.data())) // made 0700
        return std::nullopt;
    StagingFolder folder;
    folder.m_path = std::move(path);
    return folder;
}

void StagingFolder::remove()
{
    if (m_path.empty())
        return;
    // A run cut short can leave folders tar had not opened up yet; every
    // folder is opened for the owner first, links are not followed.
    namespace fs = std::filesystem;
    std::error_code error;
    ::chmod(m_path.c_str(), 0700);
    for (fs::recursive_directory_iterator walk(m_path, error), end; !error && walk != end;
         walk.increment(error)) {
        if (walk->is_directory(error) && !walk->is_symlink(error))
            ::chmod(walk->path().c_str(), 0700);
    }
    fs::remove_all(m_path, error);
    m_path.clear();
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

int openFolder(int parent, const char *name)
{
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// One entry moved from a staged folder into the installed one.
struct InstallMove
{
    int from = -1;
    int to = -1;
    std::string name;
    bool exchanged = false; // swapped with the installed entry, which now lies in from
    std::string parked;     // else the installed entry's name in the parking folder, if there was one
};

// Puts from/name in place of to/name, atomically where the file system can
// swap two entries; elsewhere the installed entry is parked first.
bool moveIntoPlace(InstallMove &move, int park, size_t index)
{
    const char *name = move.name.c_str();
    if (::renameat2(move.from, name, move.to, name, RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST) {
        if (::renameat2(move.from, name, move.to, name, RENAME_EXCHANGE) == 0) {
            move.exchanged = true;
            return true;
        }
    }
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    struct stat st
    {
    };
    if (::fstatat(move.to, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string parked = std::to_string(index);
        if (::renameat(move.to, name, park, parked.c_str()) != 0)
            return false;
        move.parked = parked;
    } else if (errno != ENOENT) {
        return false;
    }
    if (::renameat(move.from, name, move.to, name) == 0)
        return true;
    if (!move.parked.empty())
        ::renameat(park, move.parked.c_str(), move.to, name);
    return false;
}

void undoMove(const InstallMove &move, int park)
{
    const char *name = move.name.c_str();
    if (move.exchanged) {
        ::renameat2(move.from, name, move.to, name, RENAME_EXCHANGE);
        return;
    }
    ::renameat(move.to, name, move.from, name);
    if (!move.parked.empty())
        ::renameat(park, move.parked.c_str(), move.to, name);
}

} // namespace

bool installStaged(const std::string &staging, const std::string &scriptDir)
{
    namespace fs = std::filesystem;
    const FileDescriptor stage{::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // The script folder itself may be a link the user set up; what lies in
    // it is never followed.
    const FileDescriptor script{::open(scriptDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (stage.fd < 0 || script.fd < 0 || ::mkdirat(stage.fd, ".replaced", 0700) != 0)
        return false;
    const FileDescriptor park{openFolder(stage.fd, ".replaced")};
    if (park.fd < 0)
        return false;

    struct Top
    {
        const char *name;
        FileDescriptor staged;
        FileDescriptor installed;
        std::vector<std::string> entries;
    };
    Top tops[] = {{"module", {}, {}, {}}, {"lib", {}, {}, {}}};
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

    std::vector<InstallMove> done;
    for (const Top &top : tops) {
        for (const std::string &name : top.entries) {
            InstallMove move{top.staged.fd, top.installed.fd, name, false, {}};
            if (!moveIntoPlace(move, park.fd, done.size())) {
                for (auto it = done.rbegin(); it != done.rend(); ++it)
                    undoMove(*it, park.fd);
                return false;
            }
            done.push_back(std::move(move));
        }
    }
    return true;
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

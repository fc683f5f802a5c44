#include "platform/archive_tool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace

ArchiveTool::ArchiveTool(std::string program, ArchiveToolTimings timings)
    : m_program(std::move(program))
    , m_timings(timings)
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

    // Drain both streams until the child closes them or the time runs out;
    // a child that fills one pipe while we wait on the other would stall.
    const auto deadline = std::chrono::steady_clock::now() + m_timings.run;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.output, &result.errors};
    int openStreams = 2;
    char buffer[4096];
    while (openStreams > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --openStreams;
            }
        }
    }

    int status = 0;
    if (!result.timedOut) {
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
            ::poll(nullptr, 0, 10);
        }
    }
    if (result.timedOut) {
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
    return run({"-tvf", localArchiveName(archive)});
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
    for (size_t i = 0; i < nameLines.size(); ++i)
        entries.push_back({nameLines[i], verboseLines[i].front()});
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

ScriptArchiveCheck checkScriptArchive(const std::vector<ArchiveEntry> &entries)
{
    ScriptArchiveCheck check;
    for (const ArchiveEntry &entry : entries) {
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
        if (refused) {
            check.refusedEntry = name;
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

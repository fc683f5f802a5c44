// The install of what tar unpacked from a script module archive (its staging
// folder, the all-or-nothing move, the roll-back after a cut-short run, the
// installed modes) and the clean-up of the folders cut-short runs left.

#include "platform/archive_tool.h"
#include "platform/archive_tool_p.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vn::platform {

namespace {

// The staging folders of imports in the script folder.
constexpr const char *StagingPrefix = ".import-";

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

#pragma once

// The system's tar program, run as a child process to list and unpack script
// module archives. The program is found on the program search path and run
// with posix_spawn; every run has a time limit and a limit on what it may
// print, past which the child is killed, and it can be cancelled from another
// thread. The caller's thread blocks while tar runs, so callers with a window
// run it on a worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace vn::platform {

struct ArchiveToolLimits
{
    // One tar run (list or extract) may take this long.
    std::chrono::milliseconds run{60000};
    // Each of a run's output streams may hold this much; a listing of the
    // largest archive the script rules allow takes a few megabytes.
    std::size_t output = std::size_t{16} << 20;
};

// How one run of the tool ended.
struct ArchiveRun
{
    bool started = false;    // the program could be started
    bool timedOut = false;   // killed at the time limit
    bool overflowed = false; // killed for printing more than the limit
    bool cancelled = false;  // killed because the caller cancelled
    bool exited = false;     // ended by itself (not by a signal)
    int exitCode = -1;
    std::string output; // everything it wrote to standard output
    std::string errors; // everything it wrote to standard error

    bool succeeded() const
    {
        return started && !timedOut && !overflowed && !cancelled && exited && exitCode == 0;
    }
};

// One entry of an archive: its name as tar lists it, and from the verbose
// listing its type letter ('-' regular file, 'd' folder, 'l' symbolic link,
// 'h' hard link, 'c'/'b' devices, 'p' FIFO, ...), the size it unpacks to and
// whether any execute bit is set.
struct ArchiveEntry
{
    std::string name;
    char type = '?';
    std::uint64_t size = 0;
    bool executable = false;
};

class ArchiveTool
{
public:
    // program: the tar program's absolute path, as findProgram gives it.
    explicit ArchiveTool(std::string program, ArchiveToolLimits limits = {});

    // The first executable file called name in the folders of searchPath
    // (colon-separated, as PATH); empty folders and relative folders are
    // skipped, so the current directory never supplies the program.
    static std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath);
    // The same over this process's PATH.
    static std::optional<std::string> findProgram(std::string_view name);

    const std::string &program() const { return m_program; }
    const ArchiveToolLimits &limits() const { return m_limits; }
    // While the flag is set, a run kills its child at once (within a tenth of
    // a second) and reports itself cancelled. The flag must outlive the tool.
    void setCancelFlag(const std::atomic<bool> *cancel) { m_cancel = cancel; }

    // "tar -tf archive": one entry name per line on the run's output.
    ArchiveRun list(const std::string &archive) const;
    // "tar -tvf archive" with numeric owners: one verbose line per entry, its
    // type letter and mode first, then owner ids and size.
    ArchiveRun listVerbose(const std::string &archive) const;
    // Both listings, paired entry by entry. Empty when either run failed,
    // they disagree on the number of entries or a verbose line cannot be read.
    std::optional<std::vector<ArchiveEntry>> listEntries(const std::string &archive) const;
    // "tar -xf archive -C folder", without taking owners or permission bits
    // from the archive.
    ArchiveRun extract(const std::string &archive, const std::string &folder) const;

    // Runs the program with these arguments (not through a shell), standard
    // input from /dev/null, collecting both output streams, within the
    // limits.
    ArchiveRun run(const std::vector<std::string> &arguments) const;

private:
    bool cancelled() const { return m_cancel && m_cancel->load(); }

    std::string m_program;
    ArchiveToolLimits m_limits;
    const std::atomic<bool> *m_cancel = nullptr;
};

// A copy of an archive in a folder of its own that only this user can enter,
// so that what is listed and what is unpacked is the same file whatever
// happens to the original meanwhile. The folder goes with the object.
class PrivateArchiveCopy
{
public:
    PrivateArchiveCopy() = default;
    ~PrivateArchiveCopy();
    PrivateArchiveCopy(PrivateArchiveCopy &&other) noexcept;
    PrivateArchiveCopy &operator=(PrivateArchiveCopy &&other) noexcept;
    PrivateArchiveCopy(const PrivateArchiveCopy &) = delete;
    PrivateArchiveCopy &operator=(const PrivateArchiveCopy &) = delete;

    // Copies source (a regular file of at most maxBytes; anything else, such
    // as a FIFO, is refused without waiting on it) into a new private folder
    // under the temporary folder. Empty on any failure, or when cancel is set
    // during the copy; nothing is left behind then.
    static std::optional<PrivateArchiveCopy> make(const std::string &source, std::uint64_t maxBytes,
                                                  const std::atomic<bool> *cancel = nullptr);

    const std::string &path() const { return m_path; }

private:
    void remove();

    std::string m_folder;
    std::string m_path;
    int m_lock = -1; // the folder, locked while it lives
};

// Splits a listing at line feeds, dropping empty lines. Lines are not
// trimmed: the rules must judge the name that tar will unpack (" module/x"
// lands in a folder " module", outside "module").
std::vector<std::string> listingLines(std::string_view output);

// How much a script module archive may unpack to. Modules are scripts and a
// few native libraries; an archive past these is refused before anything is
// unpacked, so a small archive cannot fill the data folder.
struct ScriptArchiveLimits
{
    std::uint64_t totalBytes = std::uint64_t{256} << 20;
    std::size_t entries = 10000;

    // The largest archive file that can hold that much: the content, a
    // generous 8 KiB of headers and long-name records per entry, and the
    // closing blocks. A bigger file is not copied at all.
    std::uint64_t archiveBytes() const { return totalBytes + std::uint64_t{entries} * 8192 + (1u << 20); }
};

// The script module archive rules: every entry lies under "module" or "lib",
// is relative, has no ".." or "." part, no backslash and no control
// character, and is a regular file or a folder; no module's name begins with
// a dot (the module list passes hidden folders over); there are at most
// limits.entries entries and their sizes add up to at most
// limits.totalBytes. Names are split at "/" with empty parts dropped;
// "module/<name>/..." entries name the module <name>.
struct ScriptArchiveCheck
{
    bool accepted = false;
    std::vector<std::string> moduleNames; // in order of first appearance, each once
    std::string refusedEntry;             // the first entry that broke a rule
    bool tooLarge = false;                // refused for the limits
};
ScriptArchiveCheck checkScriptArchive(const std::vector<ArchiveEntry> &entries,
                                      const ScriptArchiveLimits &limits = {});

// A new folder that only this user can enter, made inside parent (so on the
// same file system as what lies there) under a hidden name, and removed with
// everything in it when the object goes.
class StagingFolder
{
public:
    StagingFolder() = default;
    ~StagingFolder();
    StagingFolder(StagingFolder &&other) noexcept;
    StagingFolder &operator=(StagingFolder &&other) noexcept;
    StagingFolder(const StagingFolder &) = delete;
    StagingFolder &operator=(const StagingFolder &) = delete;

    // Empty when the folder cannot be made.
    static std::optional<StagingFolder> make(const std::string &parent);

    const std::string &path() const { return m_path; }

private:
    void remove();

    std::string m_path;
    int m_lock = -1; // the folder, locked while it lives
};

// Whether what tar unpacked below staging is what the listing promised:
// nothing but folders and regular files (no link of any kind), only "module"
// and "lib" folders at the top, and every listed file there, whole (the size
// of the last entry of its name).
bool stagedTreeMatches(const std::string &staging, const std::vector<ArchiveEntry> &entries);

// Moves each entry below staging's "module" and "lib" folders (a module
// folder, a native library) into the same folder of scriptDir, replacing
// what was installed under that name only then; an entry installed under no
// name of the archive stays. All or nothing, also when the process is killed
// meanwhile: the list of moves is written into staging first, the installed
// entries are parked in staging, the staged ones moved in, and staging is
// marked done; when one entry cannot be moved, everything returns as it was,
// and a run killed before the mark is rolled back by
// recoverInterruptedImports. A symbolic link in place of scriptDir's
// "module" or "lib" folder fails the install before anything moves: nothing
// is written through it; a link in place of an entry is replaced, not
// followed. What was replaced ends up below staging, to go with it.
bool installStaged(const std::string &staging, const std::string &scriptDir);

// Finishes what imports into scriptDir that ended without removing their
// staging folder left: an install not marked done is rolled back, then the
// folder goes. Only staging folders by the rule of LeftFolderRule are
// taken, holding nothing but what an import puts there; folders of imports
// still running (in any process) are left alone, as is one whose roll-back
// failed, since it holds what was installed. Returns the number of folders
// with a staging folder's name left.
int recoverInterruptedImports(const std::string &scriptDir);

// Removes the private archive copies (PrivateArchiveCopy) of this user that
// runs which were cut short left in the temporary folder, and the empty
// folders an import killed before it renamed its copy left under the making
// name, by the rule of LeftFolderRule: a copy's folder holds nothing but its
// copy, a read-only file; copies in use are left alone.
void removeStaleArchiveCopies();

// What a folder this program makes in a place it shares with the user (the
// temporary folder, the script folder) looks like, so that the clean-up
// after a run that was cut short takes such folders and nothing else: the
// name is the prefix and the six letters or digits mkdtemp chose, exactly;
// the folder is a real folder of this user, private as made (mode 0700),
// made before this run started and not locked by a live run; everything
// directly in it is this user's, no regular file has a second link, and
// each entry passes the rule's own test of its name and status.
struct LeftFolderRule
{
    std::string_view prefix;
    std::function<bool(std::string_view name, const struct stat &status)> entry;
};

// The folders under parent that a run cut short left by the rule; take is
// called for each with the parent's and the folder's descriptors and the
// folder's name, while the folder is locked against a run that would use
// it.
void forEachLeftFolder(const std::string &parent, const LeftFolderRule &rule,
                       const std::function<void(int parent, int folder, const std::string &name)> &take);

// Removes the folders under parent that a run cut short left by the rule,
// with their entries (which the rule allows only as files).
void removeLeftFolders(const std::string &parent, const LeftFolderRule &rule);

// Locks a folder this run made and uses, so that forEachLeftFolder in any
// process passes it over. The descriptor to close when done (which ends
// the lock), or -1.
int lockFolder(const std::string &path);

// Tests only: called with the step's number before each step of
// installStaged that changes the installed set (each rename, and the mark).
void setInstallStepHook(std::function<void(int step)> hook);

// Gives every listed entry unpacked below folder the modes installed modules
// have, whatever the archive asked for: folders 0755, files 0644, or 0755
// when the archive marks them executable. Parents go before their contents,
// so a folder the archive made unenterable is opened first. Symbolic links
// found in place of an entry are left alone. False when an entry is missing
// or its mode cannot be set.
bool setInstalledModes(const std::string &folder, const std::vector<ArchiveEntry> &entries);

} // namespace vn::platform

#pragma once

// The system's tar program, run as a child process to list and unpack script
// module archives. The program is found on the program search path and run
// with posix_spawn; every run has a time limit, after which the child is
// killed. The caller's thread blocks while tar runs.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vn::platform {

struct ArchiveToolTimings
{
    // One tar run (list or extract) may take this long.
    std::chrono::milliseconds run{60000};
};

// How one run of the tool ended.
struct ArchiveRun
{
    bool started = false;  // the program could be started
    bool timedOut = false; // killed at the time limit
    bool exited = false;   // ended by itself (not by a signal)
    int exitCode = -1;
    std::string output; // everything it wrote to standard output
    std::string errors; // everything it wrote to standard error

    bool succeeded() const { return started && !timedOut && exited && exitCode == 0; }
};

// One entry of an archive: its name as tar lists it and its type letter from
// the verbose listing ('-' regular file, 'd' folder, 'l' symbolic link,
// 'h' hard link, 'c'/'b' devices, 'p' FIFO, ...).
struct ArchiveEntry
{
    std::string name;
    char type = '?';
};

class ArchiveTool
{
public:
    // program: the tar program's absolute path, as findProgram gives it.
    explicit ArchiveTool(std::string program, ArchiveToolTimings timings = {});

    // The first executable file called name in the folders of searchPath
    // (colon-separated, as PATH); empty folders and relative folders are
    // skipped, so the current directory never supplies the program.
    static std::optional<std::string> findProgram(std::string_view name, std::string_view searchPath);
    // The same over this process's PATH.
    static std::optional<std::string> findProgram(std::string_view name);

    const std::string &program() const { return m_program; }
    const ArchiveToolTimings &timings() const { return m_timings; }

    // "tar -tf archive": one entry name per line on the run's output.
    ArchiveRun list(const std::string &archive) const;
    // "tar -tvf archive": one verbose line per entry, its type letter first.
    ArchiveRun listVerbose(const std::string &archive) const;
    // Both listings, paired entry by entry. Empty when either run failed or
    // they disagree on the number of entries.
    std::optional<std::vector<ArchiveEntry>> listEntries(const std::string &archive) const;
    // "tar -xf archive -C folder", without taking owners or permission bits
    // from the archive.
    ArchiveRun extract(const std::string &archive, const std::string &folder) const;

    // Runs the program with these arguments (not through a shell), standard
    // input from /dev/null, collecting both output streams, within the time
    // limit.
    ArchiveRun run(const std::vector<std::string> &arguments) const;

private:
    std::string m_program;
    ArchiveToolTimings m_timings;
};

// Splits a listing at line feeds, dropping empty lines. Lines are not
// trimmed: the rules must judge the name that tar will unpack (" module/x"
// lands in a folder " module", outside "module").
std::vector<std::string> listingLines(std::string_view output);

// The script module archive rules: every entry lies under "module" or "lib",
// is relative, has no ".." part, no backslash and no control character, and
// is a regular file or a folder. Names are split at "/" with empty parts
// dropped; "module/<name>/..." entries name the module <name>.
struct ScriptArchiveCheck
{
    bool accepted = false;
    std::vector<std::string> moduleNames; // in order of first appearance, each once
    std::string refusedEntry;             // the first entry that broke a rule
};
ScriptArchiveCheck checkScriptArchive(const std::vector<ArchiveEntry> &entries);

} // namespace vn::platform

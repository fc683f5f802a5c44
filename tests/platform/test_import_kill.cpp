// An import killed at any point leaves the installed modules and native
// libraries wholly as they were or wholly new once the next run has cleaned
// up, and tar never outlives the importer.

#include "platform/archive_tool.h"

#include "left_folder_table.h"
#include "script_archives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vn::platform::ArchiveTool;

namespace {

// Polls for a state with a generous bound; the bound only matters when the
// state never comes.
template <typename Condition> bool waitFor(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readAll(const fs::path &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file below the script folder's "module" and "lib" with its content.
std::map<std::string, std::string> installed(const fs::path &scriptDir)
{
    std::map<std::string, std::string> files;
    for (const char *top : {"module", "lib"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(scriptDir / top, error), end; !error && it != end;
             it.increment(error)) {
            if (it->is_regular_file())
                files[fs::relative(it->path(), scriptDir).string()] = readAll(it->path());
        }
    }
    return files;
}

std::vector<std::string> hiddenEntries(const fs::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.')
            names.push_back(name);
    }
    return names;
}

// The import's own steps after the archive was checked: stage beside the
// installed modules, unpack, give modes, check, install.
bool importStaged(const ArchiveTool &tar, const std::string &archive, const fs::path &scriptDir)
{
    const auto entries = tar.listEntries(archive);
    if (!entries)
        return false;
    const auto staging = vn::platform::StagingFolder::make(scriptDir.string());
    return staging && tar.extract(archive, staging->path()).succeeded() &&
           vn::platform::setInstalledModes(staging->path(), *entries) &&
           vn::platform::stagedTreeMatches(staging->path(), *entries) &&
           vn::platform::installStaged(staging->path(), scriptDir.string());
}

// Runs work in a child process that is killed as soon as it returns, as
// an import killed at that point would be; the path work returned, empty
// when the child could not say.
fs::path pathLeftByAKilledChild(const std::function<std::string()> &work)
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        const std::string path = work();
        [[maybe_unused]] const ssize_t n = ::write(pipeEnds[1], path.c_str(), path.size() + 1);
        ::raise(SIGKILL);
        ::_exit(1);
    }
    ::close(pipeEnds[1]);
    char buffer[4096] = {};
    size_t got = 0;
    for (ssize_t n; child > 0 && (n = ::read(pipeEnds[0], buffer + got, sizeof buffer - 1 - got)) > 0;)
        got += static_cast<size_t>(n);
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return {};
    return fs::path(buffer);
}

class ImportKillTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_w.valid());
        const auto tar = ArchiveTool::findProgram("tar");
        ASSERT_TRUE(tar);
        m_tar = *tar;
        // Version 1: two modules and two native libraries; version 2 replaces
        // them all and adds one of each.
        for (const char *file :
             {"module/a/a.lua", "module/a/a.module.yaml", "module/b/b.lua", "lib/x.so", "lib/y.so"})
            m_w.writeFile(file, std::string("v1 ") + file);
        m_v1 = m_w.pack("v1.sma", "module lib");
        m_w.clearSource();
        for (const char *file : {"module/a/a.lua", "module/a/a.module.yaml", "module/b/b.lua",
                                 "module/c/c.lua", "lib/x.so", "lib/y.so", "lib/z.so"})
            m_w.writeFile(file, std::string("v2 ") + file);
        m_v2 = m_w.pack("v2.sma", "module lib");
    }

    scriptarchives::Workshop m_w;
    std::string m_tar;
    std::string m_v1;
    std::string m_v2;
};

} // namespace

TEST_F(ImportKillTest, AKillAtAnyStepOfTheInstallLeavesOneWholeVersion)
{
    const ArchiveTool tar(m_tar);
    std::map<std::string, std::string> v1;
    std::map<std::string, std::string> v2;
    int killedSteps = 0;
    for (int step = 0;; ++step) {
        SCOPED_TRACE("killed before step " + std::to_string(step));
        const fs::path scriptDir = m_w.root() / ("script" + std::to_string(step));
        fs::create_directories(scriptDir);
        ASSERT_TRUE(importStaged(tar, m_v1, scriptDir));
        v1 = installed(scriptDir);
        ASSERT_EQ(v1.size(), 5u);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vn::platform::setInstallStepHook([step](int at) {
                if (at == step)
                    ::raise(SIGKILL);
            });
            ::_exit(importStaged(tar, m_v2, scriptDir) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

        // A run that was killed left its staging folder; the next one rolls
        // it back and removes it.
        EXPECT_EQ(hiddenEntries(scriptDir).size(), killed ? 1u : 0u);
        for (const std::string &name : hiddenEntries(scriptDir))
            lefttest::madeAnHourAgo(scriptDir / name);
        EXPECT_EQ(vn::platform::recoverInterruptedImports(scriptDir.string()), 0);
        EXPECT_TRUE(hiddenEntries(scriptDir).empty());
        const auto now = installed(scriptDir);
        if (killed) {
            EXPECT_EQ(now, v1);
            ++killedSteps;
            continue;
        }
        v2 = now;
        EXPECT_EQ(v2.size(), 7u);
        EXPECT_EQ(v2.at("lib/z.so"), "v2 lib/z.so");
        EXPECT_EQ(v2.at("module/a/a.lua"), "v2 module/a/a.lua");
        break;
    }
    // Four installed entries parked, six moved in, and the mark.
    EXPECT_EQ(killedSteps, 11);
}

// An install that was marked done but not cleaned up is kept: only its
// left-overs go. A staging folder an import still holds is left alone.
TEST_F(ImportKillTest, TheCleaningKeepsAFinishedInstallAndARunningImport)
{
    const ArchiveTool tar(m_tar);
    const fs::path scriptDir = m_w.root() / "script";
    fs::create_directories(scriptDir);
    ASSERT_TRUE(importStaged(tar, m_v1, scriptDir));
    const auto v1 = installed(scriptDir);

    const auto running = vn::platform::StagingFolder::make(scriptDir.string());
    ASSERT_TRUE(running);
    EXPECT_EQ(vn::platform::recoverInterruptedImports(scriptDir.string()), 1);
    EXPECT_TRUE(fs::exists(running->path()));
    EXPECT_EQ(installed(scriptDir), v1);

    // Killed right after the last step: what it installed stays.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto entries = tar.listEntries(m_v2);
        auto staging = vn::platform::StagingFolder::make(scriptDir.string());
        const bool good = entries && staging && tar.extract(m_v2, staging->path()).succeeded() &&
                          vn::platform::installStaged(staging->path(), scriptDir.string());
        if (good)
            ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Both as if made by a run before this one.
    for (const std::string &name : hiddenEntries(scriptDir))
        lefttest::madeAnHourAgo(scriptDir / name);
    EXPECT_EQ(vn::platform::recoverInterruptedImports(scriptDir.string()), 1);
    EXPECT_EQ(hiddenEntries(scriptDir),
              std::vector<std::string>{fs::path(running->path()).filename().string()});
    EXPECT_EQ(installed(scriptDir).size(), 7u);
}

// tar ends with the importer that started it: here a tar that reports its
// process id and then waits, started by a process that is killed meanwhile.
TEST_F(ImportKillTest, TheUnpackingChildEndsWithTheImporter)
{
    const fs::path pidFile = m_w.root() / "tar.pid";
    const fs::path program = m_w.root() / "slow-tar";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pidFile.string() << ".partial'\nmv '"
                           << pidFile.string() << ".partial' '" << pidFile.string() << "'\nexec sleep 600\n";
    fs::permissions(program, fs::perms(0700));
    fs::create_directories(m_w.root() / "out");

    const pid_t importer = ::fork();
    ASSERT_GE(importer, 0);
    if (importer == 0) {
        const ArchiveTool slow(program.string(), {std::chrono::milliseconds(600000), 1 << 20});
        slow.extract(m_v2, (m_w.root() / "out").string());
        ::_exit(0);
    }
    ASSERT_TRUE(waitFor([&] { return fs::exists(pidFile); }));
    const pid_t child = std::stoi(readAll(pidFile));
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0);
    ::kill(importer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(importer, &status, 0), importer);

    // Gone, or a zombie waiting for whoever took it over to reap it.
    const auto ended = [child] {
        const std::string state = readAll("/proc/" + std::to_string(child) + "/stat");
        const size_t close = state.rfind(')');
        return state.empty() ||
               (close != std::string::npos && state.size() > close + 2 && state[close + 2] == 'Z');
    };
    EXPECT_TRUE(waitFor(ended));
    if (!ended())
        ::kill(child, SIGKILL);
}

// Copies of archives left in the temporary folder by a run that was killed
// go; a copy in use stays.
TEST_F(ImportKillTest, StaleArchiveCopiesAreRemovedAndLiveOnesKept)
{
    const fs::path left = pathLeftByAKilledChild([this] {
        // Alive until the kill.
        const auto *copy = new auto(vn::platform::PrivateArchiveCopy::make(m_v2, 1 << 20));
        return *copy ? (*copy)->path() : std::string();
    });
    ASSERT_FALSE(left.empty());
    ASSERT_TRUE(fs::exists(left));

    const auto live = vn::platform::PrivateArchiveCopy::make(m_v1, 1 << 20);
    ASSERT_TRUE(live);
    // Both as if made by a run before this one, which only the clean-up's
    // own program start tells apart from copies being made now.
    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(left.parent_path(), earlier);
    fs::last_write_time(fs::path(live->path()).parent_path(), earlier);
    vn::platform::removeStaleArchiveCopies();
    EXPECT_FALSE(fs::exists(left.parent_path()));
    EXPECT_TRUE(fs::exists(live->path()));
}

// An import killed after it made its copy's folder and before it renamed it
// leaves an empty folder under the making name: the next run's clean-up
// takes it, and only such a folder: empty, private, of this user, not in
// use, named exactly so, and made before that run started. Of the copies'
// own folders likewise only those named exactly so, private as made, of
// this user, not in use, older than the run and holding nothing but a
// copy as a run makes it go: a user's folder that only looks like one
// keeps everything it holds.
TEST_F(ImportKillTest, FoldersLeftBeforeTheCopysRenameGoAndOnlyThose)
{
    // A temporary folder of this test's own, which other tests running at
    // the same time do not fill.
    const fs::path temporary = m_w.root() / "tmp";
    ASSERT_TRUE(fs::create_directory(temporary));
    const std::optional<std::string> previous =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", temporary.c_str(), 1);
    struct Restore
    {
        const std::optional<std::string> &previous;
        ~Restore()
        {
            if (previous)
                ::setenv("TMPDIR", previous->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } restore{previous};

    // The import's own first steps, in a process killed before the rename.
    const fs::path killed = pathLeftByAKilledChild([&temporary] {
        std::string made = (temporary / "new-tonvale-sma-XXXXXX").string();
        if (!::mkdtemp(made.data()))
            return std::string();
        const int lock = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 ? made : std::string();
    });
    ASSERT_TRUE(fs::is_directory(killed));

    const auto emptyFolder = [](const fs::path &path) { fs::create_directory(path); };
    const auto privateFolder = [](const fs::path &path) { ::mkdir(path.c_str(), 0700); };
    // As a run makes its copy: read-only; a user's file of that name is not.
    const auto withCopy = [&privateFolder](const fs::path &path) {
        privateFolder(path);
        lefttest::writeWithMode(path / "archive.sma", "copy", 0400);
    };
    const fs::path userFile = temporary / "user.sma";
    lefttest::writeWithMode(userFile, "mine", 0400);
    int heldLock = -1;
    std::vector<lefttest::Row> cases = {
        {"left by the killed import", killed.filename().string(), nullptr, true},
        {"another one left so", "new-tonvale-sma-Zz09aQ", privateFolder, true},
        {"not empty", "new-tonvale-sma-fuLL00", withCopy, false},
        {"five letters", "new-tonvale-sma-abcde", privateFolder, false},
        {"seven letters", "new-tonvale-sma-abcdefg", privateFolder, false},
        {"a sign among the letters", "new-tonvale-sma-abc-de", privateFolder, false},
        {"a prefix before the name", "old-new-tonvale-sma-abcdef", privateFolder, false},
        {"open to others", "new-tonvale-sma-Open00", emptyFolder, false},
        {"a copy left by a run", "tonvale-sma-Left00", withCopy, true},
        {"a copy's folder left empty", "tonvale-sma-Left01", privateFolder, true},
        {"a user's folder of five letters", "tonvale-sma-empty", privateFolder, false},
        {"a user's copy of five letters", "tonvale-sma-mine0", withCopy, false},
        {"seven letters with a copy", "tonvale-sma-abcdefg", withCopy, false},
        {"a sign among the letters, with a copy", "tonvale-sma-ab.def", withCopy, false},
        {"a prefix before a copy's name", "my-tonvale-sma-abcdef", withCopy, false},
        {"a copy open to others", "tonvale-sma-Open01",
         [&](const fs::path &path) {
             withCopy(path);
             ::chmod(path.c_str(), 0755);
         },
         false},
        {"a copy that cannot be written", "tonvale-sma-Read00",
         [&](const fs::path &path) {
             withCopy(path);
             ::chmod(path.c_str(), 0500);
         },
         false},
        {"a user's copy of the copies' very shape", "tonvale-sma-mycopy",
         [&](const fs::path &path) {
             privateFolder(path);
             lefttest::writeWithMode(path / "archive.sma", "mine", 0600);
         },
         false},
        {"a copy beside a user's file", "tonvale-sma-Both00",
         [&](const fs::path &path) {
             withCopy(path);
             lefttest::writeWithMode(path / "notes.txt", "mine", 0600);
         },
         false},
        {"a link in place of the copy", "tonvale-sma-Link00",
         [&](const fs::path &path) {
             privateFolder(path);
             fs::create_symlink(userFile, path / "archive.sma");
         },
         false},
        {"a second link of a user's file", "tonvale-sma-Hard00",
         [&](const fs::path &path) {
             privateFolder(path);
             fs::create_hard_link(userFile, path / "archive.sma");
         },
         false},
        {"a link in place of the folder", "tonvale-sma-Sym000",
         [&](const fs::path &path) { fs::create_directory_symlink(temporary / "tonvale-sma-mine0", path); },
         false},
        {"in use", "new-tonvale-sma-InUse0",
         [&](const fs::path &path) {
             privateFolder(path);
             heldLock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ::flock(heldLock, LOCK_EX | LOCK_NB);
         },
         false},
    };
    if (::geteuid() == 0) {
        cases.push_back({"of another user", "new-tonvale-sma-Other0",
                         [&](const fs::path &path) {
                             privateFolder(path);
                             [[maybe_unused]] const int changed = ::chown(path.c_str(), 65534, 65534);
                         },
                         false});
        cases.push_back({"a copy of another user", "tonvale-sma-Other1",
                         [&](const fs::path &path) {
                             withCopy(path);
                             [[maybe_unused]] const int changed = ::chown(path.c_str(), 65534, 65534);
                         },
                         false});
        cases.push_back({"a copy whose file is another user's", "tonvale-sma-Other2",
                         [&](const fs::path &path) {
                             withCopy(path);
                             [[maybe_unused]] const int changed =
                                 ::chown((path / "archive.sma").c_str(), 65534, 65534);
                         },
                         false});
    }
    // All of the above were made by a run before this one. Made now: one
    // unlocked for a moment while an import names it, and one of the
    // copies' very shape.
    cases.push_back({"made after this run started", "new-tonvale-sma-Fresh0", privateFolder, false, false});
    cases.push_back({"a copy made after this run started", "tonvale-sma-NowMin", withCopy, false, false});
    lefttest::checkCleanUp(temporary, cases, [] { vn::platform::removeStaleArchiveCopies(); });
    EXPECT_EQ(readAll(userFile), "mine");
    ::chmod((temporary / "tonvale-sma-Read00").c_str(), 0700);
    if (heldLock >= 0)
        ::close(heldLock);
}

// In the script folder the clean-up takes an import's own staging folders,
// left by a run that was killed, and nothing of the user's that looks like
// one: other shapes, other modes, other owners, made after this run
// started, holding anything an import does not put there, or links.
TEST_F(ImportKillTest, StagingLookAlikesInTheScriptFolderKeepWhatTheyHold)
{
    const ArchiveTool tar(m_tar);
    const fs::path scriptDir = m_w.root() / "script";
    fs::create_directories(scriptDir);
    ASSERT_TRUE(importStaged(tar, m_v1, scriptDir));
    const auto v1 = installed(scriptDir);

    // Killed half-way through installing version 2.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vn::platform::setInstallStepHook([](int at) {
            if (at == 6)
                ::raise(SIGKILL);
        });
        ::_exit(importStaged(tar, m_v2, scriptDir) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::vector<std::string> left = hiddenEntries(scriptDir);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_NE(installed(scriptDir), v1);

    const fs::path userFolder = m_w.root() / "user-folder";
    fs::create_directories(userFolder / "kept");
    std::ofstream(userFolder / "kept" / "user.txt") << "mine";
    const fs::path userFile = m_w.root() / "user.txt";
    std::ofstream(userFile) << "mine";

    const auto privateFolder = [](const fs::path &path) { ::mkdir(path.c_str(), 0700); };
    const auto withUserFile = [&](const fs::path &path) {
        privateFolder(path);
        std::ofstream(path / "user.txt") << "mine";
    };
    std::vector<lefttest::Row> cases = {
        {"left by the killed import", left.front(), nullptr, true},
        {"killed right after it was made", ".import-Empty0", privateFolder, true},
        {"four letters", ".import-mine", withUserFile, false},
        {"a user's file in the very shape", ".import-abc123", withUserFile, false},
        {"with a sub-folder", ".import-open",
         [&](const fs::path &path) {
             privateFolder(path);
             fs::create_directories(path / "module" / "x");
         },
         false},
        {"open to others", ".import-Open00",
         [&](const fs::path &path) {
             fs::create_directories(path / "module");
             ::chmod(path.c_str(), 0755);
         },
         false},
        {"a link in place of the folder", ".import-Link00",
         [&](const fs::path &path) { fs::create_directory_symlink(userFolder, path); }, false},
        {"a link in place of its module folder", ".import-Mod000",
         [&](const fs::path &path) {
             privateFolder(path);
             fs::create_directory_symlink(userFolder, path / "module");
         },
         false},
        {"a second link of a user's file", ".import-Hard00",
         [&](const fs::path &path) {
             privateFolder(path);
             fs::create_hard_link(userFile, path / ".plan");
         },
         false},
    };
    if (::geteuid() == 0) {
        cases.push_back({"of another user", ".import-Other0",
                         [&](const fs::path &path) {
                             privateFolder(path);
                             [[maybe_unused]] const int changed = ::chown(path.c_str(), 65534, 65534);
                         },
                         false});
    }
    // Made while this run goes, after the import started.
    cases.push_back({"made after this run started", ".import-Late00", privateFolder, false, false});
    cases.push_back({"a user's, made after this run started", ".import-late", withUserFile, false, false});
    const auto userBefore = lefttest::snapshot(userFolder);
    lefttest::checkCleanUp(scriptDir, cases,
                           [&] { vn::platform::recoverInterruptedImports(scriptDir.string()); });
    EXPECT_EQ(lefttest::snapshot(userFolder), userBefore);
    EXPECT_EQ(readAll(userFile), "mine");
    // The killed install was rolled back.
    EXPECT_EQ(installed(scriptDir), v1);
}

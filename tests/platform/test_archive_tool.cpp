/*
 * Drives script archives through listing, checking and unpacking with the system tar. A listing
 * becomes ArchiveEntry records; checkScriptArchive judges them before anything is unpacked, and
 * the same records later serve to set modes and to check the unpacked tree. Tests that need
 * archives share a fixture whose Workshop packs them and whose out folder takes the result. For
 * time, output and cancel limits a shell or a small script stands in for tar, since ArchiveTool
 * runs whichever program it is given. Private copies and staging folders live as long as their
 * objects, so tests close a scope and then look at the disk.
 */
#include "platform/archive_tool.h"

#include "script_archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vn::platform::ArchiveEntry;
using vn::platform::ArchiveTool;
using vn::platform::checkScriptArchive;

namespace {

// googletest builds a new fixture object for each test, so no test sees another's m_w or m_tar.
class ArchiveToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so the tests use m_w and
        // m_tar without checking them again.
        ASSERT_TRUE(m_w.valid());
        // Made up front because tests hand this folder to extract as it is, and because
        // fs::is_empty throws on a folder that does not exist.
        fs::create_directories(m_w.root() / "out");
        const auto tar = ArchiveTool::findProgram("tar");
        ASSERT_TRUE(tar) << "the system tar is on PATH";
        m_tar = *tar;
    }
    fs::path out() const { return m_w.root() / "out"; }

    scriptarchives::Workshop m_w;
    std::string m_tar;
};

} // namespace

TEST(ArchiveToolSearch, FindsProgramsOnlyInAbsoluteFoldersOfTheSearchPath)
{
    // The first folder does not exist, so the search has to go on to the next one instead of
    // giving up. The result is the folder and the name joined to a full path.
    EXPECT_EQ(ArchiveTool::findProgram("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(ArchiveTool::findProgram("sh", "/nonexistent/"), std::nullopt);
    EXPECT_EQ(ArchiveTool::findProgram("sh", ""), std::nullopt);
    EXPECT_EQ(ArchiveTool::findProgram("sh", "bin:."), std::nullopt) << "relative folders are skipped";
    // Joined to the folder this would be /usr/../bin/sh, which leads to a real program; a name
    // with a slash in it must not steer the search out of the listed folders.
    EXPECT_EQ(ArchiveTool::findProgram("../bin/sh", "/usr"), std::nullopt);
    // The file is there in the right folder, so existence alone is not enough for a match.
    EXPECT_EQ(ArchiveTool::findProgram("passwd", "/etc"), std::nullopt) << "not executable";
}

TEST(ArchiveToolLines, SplitsAtLineFeedsAndDropsEmptyLines)
{
    // Spaces at either end of a line belong to it, as file names may hold them, and the last line
    // counts even without a line feed after it.
    EXPECT_EQ(vn::platform::listingLines("a\n\n b c \nd"), (std::vector<std::string>{"a", " b c ", "d"}));
    EXPECT_TRUE(vn::platform::listingLines("").empty());
}

TEST_F(ArchiveToolTest, ListsTypesAndExtractsAModuleArchive)
{
    const std::string archive = m_w.goodArchive();

    const ArchiveTool tool(m_tar);
    const auto entries = tool.listEntries(archive);
    ASSERT_TRUE(entries);
    // Name, type and size are folded into one string per entry, so a single comparison covers all
    // three and a failure prints them together.
    std::vector<std::string> names;
    for (const ArchiveEntry &e : *entries) {
        names.push_back(e.name + ":" + e.type + ":" + std::to_string(e.size));
    }
    // The order of members in the archive follows the order in which the folders were read while
    // packing, which is not fixed.
    std::sort(names.begin(), names.end());
    // Folders are listed with a trailing slash, type d and size 0. The 9 for eq.lua is the length
    // of its text, "return {}", which is read back after unpacking below.
    EXPECT_EQ(names, (std::vector<std::string>{"lib/:d:0", "lib/x.so:-:1", "module/:d:0", "module/eq/:d:0",
                                               "module/eq/eq.lua:-:9", "module/eq/eq.module.yaml:-:8"}));

    const auto check = checkScriptArchive(*entries);
    EXPECT_TRUE(check.accepted);
    // Three entries lie at or below module/eq, yet the name comes once; the entries below lib add
    // none.
    EXPECT_EQ(check.moduleNames, std::vector<std::string>{"eq"}) << "named once for all its entries";

    const auto run = tool.extract(archive, (out()).string());
    EXPECT_TRUE(run.succeeded()) << run.errors;
    std::ifstream lua(out() / "module/eq/eq.lua");
    // The empty braces make the end-of-stream iterator, so the string takes the whole file.
    std::string text((std::istreambuf_iterator<char>(lua)), {});
    EXPECT_EQ(text, "return {}");
    EXPECT_TRUE(fs::is_regular_file(out() / "lib/x.so"));
}

TEST_F(ArchiveToolTest, RefusesHostileArchivesBeforeExtracting)
{
    const ArchiveTool tool(m_tar);
    for (const auto &c : scriptarchives::hostileCases()) {
        // Without this, files written for one case could be packed into the archive of the next.
        m_w.clearSource();
        const std::string archive = c.make(m_w);
        const auto entries = tool.listEntries(archive);
        // A file that tar cannot read already fails at the listing. There are then no entries to
        // judge, so the case ends here.
        if (!c.isArchive) {
            EXPECT_FALSE(entries) << c.what;
            continue;
        }
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(entries) << c.what;
        const auto check = checkScriptArchive(*entries);
        EXPECT_FALSE(check.accepted) << c.what;
        // A refusal also leaves the module names empty, so a caller that reads them has nothing to
        // go on with.
        EXPECT_TRUE(check.moduleNames.empty()) << c.what;
    }
}

TEST_F(ArchiveToolTest, ExtractionTakesNeitherOwnersNorSpecialModes)
{
    m_w.writeFile("module/m/tool");
    const fs::path member = m_w.src() / "module/m/tool";
    ASSERT_EQ(::chmod(member.c_str(), 04777), 0);
    // The owner has to differ from the user running the test, or the final check could not tell a
    // kept owner from a dropped one. Run as root, GNU tar restores archived owners unless told
    // otherwise.
    ASSERT_EQ(::chown(member.c_str(), 1234, 1234), 0) << "the tests run as root";
    const std::string archive = m_w.pack("mode.sma", "module");

    // The child inherits this mask, which makes the expected mode independent of the caller's
    // setting. The mask belongs to the whole process, so it is put back before an assertion can
    // leave the test.
    const mode_t mask = ::umask(022);
    const auto run = ArchiveTool(m_tar).extract(archive, (out()).string());
    ::umask(mask);
    ASSERT_TRUE(run.succeeded()) << run.errors;
    struct stat st
    {
    };
    ASSERT_EQ(::stat((out() / "module/m/tool").c_str(), &st), 0);
    // The permission bits 0777 less the mask 022 give 0755. Comparing under 07777 rather than 0777
    // makes a set-user-ID, set-group-ID or sticky bit show up as a failure.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(ArchiveToolTest, ListsWhatAnEntryUnpacksToAndWhetherItIsExecutable)
{
    // A sparse 2 GiB file packs small; the listing gives its real size.
    const std::string bomb = m_w.sparseArchive("bomb.sma", std::uintmax_t{2} << 30);
    EXPECT_LT(fs::file_size(bomb), 64u * 1024);
    const auto entries = ArchiveTool(m_tar).listEntries(bomb);
    ASSERT_TRUE(entries);
    const auto big = std::find_if(entries->begin(), entries->end(),
                                  [](const ArchiveEntry &e) { return e.name == "module/bomb/bomb.lua"; });
    ASSERT_NE(big, entries->end());
    // 2 << 30 is 2147483648, one more than a signed 32-bit number holds, so this also shows that
    // the size is read into a wide enough type.
    EXPECT_EQ(big->size, std::uint64_t{2} << 30);
    const auto check = checkScriptArchive(*entries);
    EXPECT_FALSE(check.accepted);
    // The default limit is 256 MiB, an eighth of this one entry, so the listing alone is enough to
    // refuse the archive.
    EXPECT_TRUE(check.tooLarge);

    // Keeps the sparse file out of the second archive.
    m_w.clearSource();
    const auto modes = ArchiveTool(m_tar).listEntries(m_w.modesArchive());
    ASSERT_TRUE(modes);
    std::vector<std::string> executable;
    for (const ArchiveEntry &e : *modes)
        if (e.executable)
            executable.push_back(e.name);
    std::sort(executable.begin(), executable.end());
    // The same archive holds module/m/plain.lua and its folders, and none of them counts as
    // executable.
    EXPECT_EQ(executable, (std::vector<std::string>{"module/m/setuid.lua", "module/m/tool.sh"}));
}

TEST(ArchiveToolLimits, ArchivesPastTheSizeOrEntryLimitAreRefused)
{
    // At most 1000 bytes in total and at most 4 entries, small enough to hit both limits exactly.
    const vn::platform::ScriptArchiveLimits limits{1000, 4};
    // Builds a listing with one folder followed by a file per size. The folder counts as an entry
    // too, so three files make four entries and reach the limit.
    const auto files = [](std::vector<std::uint64_t> sizes) {
        std::vector<ArchiveEntry> entries{{"module/m/", 'd', 0, false}};
        for (size_t i = 0; i < sizes.size(); ++i)
            entries.push_back({"module/m/f" + std::to_string(i), '-', sizes[i], false});
        return entries;
    };
    struct Case
    {
        const char *what;
        std::vector<ArchiveEntry> entries;
        bool accepted;
    };
    // Both limits are inclusive: 400 + 600 = 1000 passes and 1001 does not; a folder with three
    // files passes and one with four does not. In the last case the sizes are 2^64 - 1 and 2,
    // whose 64-bit sum wraps to 1. A check that adds first and compares afterwards would let that
    // through.
    const Case cases[] = {
        {"exactly the bytes", files({400, 600}), true},
        {"one byte more", files({400, 601}), false},
        {"exactly the entries", files({1, 1, 1}), true},
        {"one entry more", files({1, 1, 1, 1}), false},
        {"a size that would wrap the sum", files({~std::uint64_t{0}, 2}), false},
    };
    for (const Case &c : cases) {
        const auto check = checkScriptArchive(c.entries, limits);
        EXPECT_EQ(check.accepted, c.accepted) << c.what;
        // The entries are well formed apart from their number and size, so tooLarge must be set
        // exactly when the listing is refused.
        EXPECT_EQ(check.tooLarge, !c.accepted) << c.what;
    }
    EXPECT_EQ(vn::platform::ScriptArchiveLimits{}.totalBytes, 256u << 20);
    EXPECT_EQ(vn::platform::ScriptArchiveLimits{}.entries, 10000u);
}

TEST_F(ArchiveToolTest, InstalledModesReplaceWhatTheArchiveAskedFor)
{
    const std::string archive = m_w.modesArchive();
    const ArchiveTool tool(m_tar);
    const auto entries = tool.listEntries(archive);
    ASSERT_TRUE(entries);
    ASSERT_TRUE(tool.extract(archive, out().string()).succeeded());
    struct stat st
    {
    };
    ASSERT_EQ(::stat((out() / "module/m").c_str(), &st), 0);
    // Pins the state that setInstalledModes has to cope with: with mode 0, a user other than root
    // could not even look inside the folder.
    EXPECT_EQ(st.st_mode & 07777, 0u) << "tar keeps the archive's folder mode";

    // The result depends on what the listing says of each entry: folders get 0755, files listed as
    // executable 0755 and other files 0644. setuid.lua is listed as executable, so it ends at
    // plain 0755 without its special bit.
    EXPECT_TRUE(vn::platform::setInstalledModes(out().string(), *entries));
    const std::pair<const char *, mode_t> expected[] = {
        {"module", 0755},
        {"module/m", 0755},
        {"module/m/plain.lua", 0644},
        {"module/m/tool.sh", 0755},
        {"module/m/setuid.lua", 0755},
    };
    for (const auto &[name, mode] : expected) {
        ASSERT_EQ(::stat((out() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    // The listing still names this file, so the call has to report failure rather than pass over
    // the gap.
    fs::remove(out() / "module/m/tool.sh");
    EXPECT_FALSE(vn::platform::setInstalledModes(out().string(), *entries)) << "a missing entry";
}

TEST_F(ArchiveToolTest, APrivateCopyHoldsTheArchiveUntilItGoes)
{
    const std::string archive = m_w.goodArchive();
    // Declared outside the scope so that the path can still be checked once the copy object is
    // gone.
    std::string copied;
    {
        auto copy = vn::platform::PrivateArchiveCopy::make(archive, 1 << 20);
        ASSERT_TRUE(copy);
        copied = copy->path();
        EXPECT_NE(copied, archive);
        std::ifstream a(archive, std::ios::binary), b(copied, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}),
                  std::string(std::istreambuf_iterator<char>(b), {}));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(fs::path(copied).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "nobody else can reach the copy";
        ASSERT_EQ(::stat(copied.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0400u) << "read-only once made";
        // The original may change; the copy does not.
        std::ofstream(archive, std::ios::trunc) << "swapped";
        EXPECT_TRUE(ArchiveTool(m_tar).listEntries(copied));
    }
    // The folder made for the copy goes as well, not just the file in it.
    EXPECT_FALSE(fs::exists(fs::path(copied).parent_path())) << "gone with the object";
}

TEST_F(ArchiveToolTest, APrivateCopyRefusesWhatIsNoSmallRegularFile)
{
    const std::string archive = m_w.goodArchive();
    const fs::path fifo = m_w.root() / "fifo.sma";
    // Opening a FIFO for reading normally waits for a writer, and none comes here. That the call
    // returns at all shows that it does not wait.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Set from the start, so the cancelled case does not depend on timing.
    const std::atomic<bool> cancelled{true};
    struct Case
    {
        const char *what;
        std::string source;
        std::uint64_t maxBytes;
        const std::atomic<bool> *cancel;
    };
    // The limit one byte below the archive's size is refused here, and the exact size is accepted
    // at the end of the test, which together pin the limit as inclusive.
    const Case cases[] = {
        {"a FIFO, at once", fifo.string(), 1 << 20, nullptr},
        {"a folder", m_w.root().string(), 1 << 20, nullptr},
        {"a missing file", (m_w.root() / "missing.sma").string(), 1 << 20, nullptr},
        {"a file over the limit", archive, fs::file_size(archive) - 1, nullptr},
        {"a cancelled copy", archive, 1 << 20, &cancelled},
    };
    // Copies go to a temporary folder of this test's own, which other tests
    // running at the same time do not fill.
    const fs::path temporary = m_w.root() / "tmp";
    ASSERT_TRUE(fs::create_directory(temporary));
    // Points TMPDIR at the given folder and restores it in the destructor, so the variable is put
    // back even when a fatal assertion leaves the test early.
    struct TemporaryFolder
    {
        std::optional<std::string> previous;
        explicit TemporaryFolder(const fs::path &folder)
        {
            // The value is copied before setenv, which may invalidate the pointer that getenv
            // returned. An empty optional records that the variable was not set, so the destructor
            // removes it instead of leaving it blank.
            if (const char *value = std::getenv("TMPDIR"))
                previous = value;
            ::setenv("TMPDIR", folder.c_str(), 1);
        }
        ~TemporaryFolder()
        {
            if (previous)
                ::setenv("TMPDIR", previous->c_str(), 1);
            else
                ::unsetenv("TMPDIR");
        }
    } redirected(temporary);
    const auto leftovers = [&] {
        // A directory iterator can be walked just once, so a new one is made for each count.
        return std::distance(fs::directory_iterator(temporary), fs::directory_iterator());
    };
    for (const Case &c : cases)
        EXPECT_FALSE(vn::platform::PrivateArchiveCopy::make(c.source, c.maxBytes, c.cancel)) << c.what;
    EXPECT_EQ(leftovers(), 0) << "nothing left behind";
    const auto copy = vn::platform::PrivateArchiveCopy::make(archive, fs::file_size(archive));
    EXPECT_TRUE(copy);
    // The count does not go into sub-folders: the one entry is the copy's own folder. The object
    // has to be alive here, as its end removes that folder.
    EXPECT_EQ(leftovers(), 1) << "the copy lives in the temporary folder";
}

TEST_F(ArchiveToolTest, AMissingProgramIsReportedNotStarted)
{
    // The temporary stream closes at the end of this statement, so the text is on disk before tar
    // reads it.
    std::ofstream(m_w.root() / "notes.sma") << "this is not an archive\n";
    EXPECT_FALSE(ArchiveTool(m_tar).list((m_w.root() / "notes.sma").string()).succeeded());
    const ArchiveTool missing((m_w.root() / "no-tar").string());
    const auto run = missing.list((m_w.root() / "notes.sma").string());
    // Tells a program that could not be started from the case above, where tar ran and rejected
    // the file.
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.succeeded());
    EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(ArchiveToolTest, AnArchiveNameWithAColonStaysALocalFile)
{
    m_w.writeFile("module/m/a");
    // GNU tar takes a name with a colon before any slash as host:file and would try to reach that
    // host; the option turns this off for packing.
    const std::string archive = m_w.pack("host:m.sma", "module", "--force-local");
    const fs::path previous = fs::current_path();
    // An absolute path has a slash before the colon, which tar reads as local anyway. Only the
    // bare name puts the listing to the test, so the test changes into the folder.
    fs::current_path(m_w.root());
    const auto entries = ArchiveTool(m_tar).listEntries("host:m.sma");
    // The working folder belongs to the whole process, so it is restored before an assertion can
    // leave the test.
    fs::current_path(previous);
    ASSERT_TRUE(entries) << "read as a file here, not from a host called 'host'";
    EXPECT_TRUE(checkScriptArchive(*entries).accepted);
}

TEST_F(ArchiveToolTest, ARunPastItsLimitIsKilled)
{
    // A stand-in that never ends: the limit, not the program, ends the run.
    const fs::path slow = m_w.root() / "slow-tar";
    // With exec, sleep takes over the shell's process, so killing that one process ends everything
    // the script started.
    std::ofstream(slow) << "#!/bin/sh\necho started\nexec sleep 60\n";
    fs::permissions(slow, fs::perms::owner_all);
    // A few seconds: starting the shell on a busy machine fits in it, and the
    // stand-in's minute still tells the kill from an end of its own.
    const ArchiveTool tool(slow.string(), {std::chrono::milliseconds(3000)});
    const auto began = std::chrono::steady_clock::now();
    const auto run = tool.list("x.sma");
    // The bound lies between the 3 second limit and the 60 second sleep, with room on both sides
    // for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(run.output, "started\n") << "what it wrote before the limit is kept";
}

TEST(ArchiveToolRun, ARunThatPrintsTooMuchOrIsCancelledIsKilled)
{
    vn::platform::ArchiveToolLimits limits;
    limits.output = 100000;
    const auto began = std::chrono::steady_clock::now();
    // This command has no end of its own and the output limit is what stops it.
    const auto flood = ArchiveTool("/bin/sh", limits).run({"-c", "exec cat /dev/zero"});
    EXPECT_TRUE(flood.overflowed);
    EXPECT_FALSE(flood.succeeded());
    // What was read up to the limit is kept, but no more than 100000 bytes of it.
    EXPECT_LE(flood.output.size(), limits.output);

    std::atomic<bool> cancel{false};
    ArchiveTool slow("/bin/sh");
    slow.setCancelFlag(&cancel);
    // The flag may be set before the shell starts or while it sleeps; either way the run has to
    // end as cancelled.
    std::thread canceller([&] { cancel = true; });
    const auto run = slow.run({"-c", "exec sleep 60"});
    // Destroying a thread that is still joinable ends the program, so it is joined first.
    canceller.join();
    EXPECT_TRUE(run.cancelled);
    EXPECT_FALSE(run.succeeded());
    // Covers both runs together and still stays below the one minute sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

TEST(ArchiveToolRun, ReportsExitCodesAndBothStreams)
{
    const ArchiveTool shell("/bin/sh");
    const auto run = shell.run({"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(run.output, "out\n");
    EXPECT_EQ(run.errors, "err\n");
    // The program ran and ended by itself, but success also needs exit code 0.
    EXPECT_FALSE(run.succeeded());

    // More output than a pipe holds, on both streams at once.
    const auto big = shell.run({"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(big.output.size(), 300000u);
    EXPECT_EQ(big.errors.size(), 300000u);
}

// What tar left in the staging folder passes only when it is what the
// listing promised; each case spoils one good unpacking.
TEST_F(ArchiveToolTest, AStagedTreeMustBeWhatTheListingPromised)
{
    const std::string archive = m_w.goodArchive();
    const ArchiveTool tool(m_tar);
    const auto entries = tool.listEntries(archive);
    ASSERT_TRUE(entries);
    // std::function lets lambdas of different types share one table. Cutting eq.lua to 4 bytes
    // leaves its name and type right, so the listed size of 9 is what gives it away.
    const struct
    {
        const char *what;
        std::function<void(const fs::path &)> spoil;
        bool passes;
    } cases[] = {
        {"as unpacked", [](const fs::path &) {}, true},
        {"a file cut short", [](const fs::path &s) { fs::resize_file(s / "module/eq/eq.lua", 4); }, false},
        {"a file missing", [](const fs::path &s) { fs::remove(s / "lib/x.so"); }, false},
        {"a link in a module", [](const fs::path &s) { fs::create_symlink("/etc", s / "module/eq/etc"); },
         false},
        {"a link for a file",
         [](const fs::path &s) {
             // create_symlink fails on a name that exists, so the file has to go first.
             fs::remove(s / "lib/x.so");
             fs::create_symlink("/etc/passwd", s / "lib/x.so");
         },
         false},
        {"a FIFO", [](const fs::path &s) { ::mkfifo((s / "module/eq/fifo").c_str(), 0600); }, false},
        {"another top folder", [](const fs::path &s) { fs::create_directory(s / "etc"); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        {
            // A new folder and a new unpacking per case, so the damage done by one case does not
            // reach the next.
            auto staging = vn::platform::StagingFolder::make(out().string());
            ASSERT_TRUE(staging);
            path = staging->path();
            // Only the owner may enter, checked before anything is unpacked into it.
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
            ASSERT_TRUE(tool.extract(archive, path).succeeded());
            c.spoil(path);
            EXPECT_EQ(vn::platform::stagedTreeMatches(path, *entries), c.passes);
        }
        EXPECT_FALSE(fs::exists(path)) << "the staging folder goes with its object";
    }
}

#include "platform/archive_tool.h"

#include "script_archives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vn::platform::ArchiveEntry;
using vn::platform::ArchiveTool;
using vn::platform::checkScriptArchive;

namespace {

class ArchiveToolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_w.valid());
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
    EXPECT_EQ(ArchiveTool::findProgram("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(ArchiveTool::findProgram("sh", "/nonexistent/"), std::nullopt);
    EXPECT_EQ(ArchiveTool::findProgram("sh", ""), std::nullopt);
    EXPECT_EQ(ArchiveTool::findProgram("sh", "bin:."), std::nullopt) << "relative folders are skipped";
    EXPECT_EQ(ArchiveTool::findProgram("../bin/sh", "/usr"), std::nullopt);
    EXPECT_EQ(ArchiveTool::findProgram("passwd", "/etc"), std::nullopt) << "not executable";
}

TEST(ArchiveToolLines, SplitsAtLineFeedsAndDropsEmptyLines)
{
    EXPECT_EQ(vn::platform::listingLines("a\n\n b c \nd"), (std::vector<std::string>{"a", " b c ", "d"}));
    EXPECT_TRUE(vn::platform::listingLines("").empty());
}

TEST_F(ArchiveToolTest, ListsTypesAndExtractsAModuleArchive)
{
    const std::string archive = m_w.goodArchive();

    const ArchiveTool tool(m_tar);
    const auto entries = tool.listEntries(archive);
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const ArchiveEntry &e : *entries) {
        names.push_back(e.name + ":" + e.type);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lib/:d", "lib/x.so:-", "module/:d", "module/eq/:d",
                                               "module/eq/eq.lua:-", "module/eq/eq.module.yaml:-"}));

    const auto check = checkScriptArchive(*entries);
    EXPECT_TRUE(check.accepted);
    EXPECT_EQ(check.moduleNames, std::vector<std::string>{"eq"}) << "named once for all its entries";

    const auto run = tool.extract(archive, (out()).string());
    EXPECT_TRUE(run.succeeded()) << run.errors;
    std::ifstream lua(out() / "module/eq/eq.lua");
    std::string text((std::istreambuf_iterator<char>(lua)), {});
    EXPECT_EQ(text, "return {}");
    EXPECT_TRUE(fs::is_regular_file(out() / "lib/x.so"));
}

TEST_F(ArchiveToolTest, RefusesHostileArchivesBeforeExtracting)
{
    const ArchiveTool tool(m_tar);
    for (const auto &c : scriptarchives::hostileCases()) {
        m_w.clearSource();
        const std::string archive = c.make(m_w);
        const auto entries = tool.listEntries(archive);
        if (!c.isArchive) {
            EXPECT_FALSE(entries) << c.what;
            continue;
        }
        ASSERT_TRUE(entries) << c.what;
        const auto check = checkScriptArchive(*entries);
        EXPECT_FALSE(check.accepted) << c.what;
        EXPECT_TRUE(check.moduleNames.empty()) << c.what;
    }
}

TEST_F(ArchiveToolTest, ExtractionTakesNeitherOwnersNorSpecialModes)
{
    m_w.writeFile("module/m/tool");
    const fs::path member = m_w.src() / "module/m/tool";
    ASSERT_EQ(::chmod(member.c_str(), 04777), 0);
    ASSERT_EQ(::chown(member.c_str(), 1234, 1234), 0) << "the tests run as root";
    const std::string archive = m_w.pack("mode.sma", "module");

    const mode_t mask = ::umask(022);
    const auto run = ArchiveTool(m_tar).extract(archive, (out()).string());
    ::umask(mask);
    ASSERT_TRUE(run.succeeded()) << run.errors;
    struct stat st
    {
    };
    ASSERT_EQ(::stat((out() / "module/m/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::getuid());
}

TEST_F(ArchiveToolTest, AMissingProgramIsReportedNotStarted)
{
    std::ofstream(m_w.root() / "notes.sma") << "this is not an archive\n";
    EXPECT_FALSE(ArchiveTool(m_tar).list((m_w.root() / "notes.sma").string()).succeeded());
    const ArchiveTool missing((m_w.root() / "no-tar").string());
    const auto run = missing.list((m_w.root() / "notes.sma").string());
    EXPECT_FALSE(run.started);
    EXPECT_FALSE(run.succeeded());
    EXPECT_TRUE(fs::is_empty(out()));
}

TEST_F(ArchiveToolTest, AnArchiveNameWithAColonStaysALocalFile)
{
    m_w.writeFile("module/m/a");
    const std::string archive = m_w.pack("host:m.sma", "module", "--force-local");
    const fs::path previous = fs::current_path();
    fs::current_path(m_w.root());
    const auto entries = ArchiveTool(m_tar).listEntries("host:m.sma");
    fs::current_path(previous);
    ASSERT_TRUE(entries) << "read as a file here, not from a host called 'host'";
    EXPECT_TRUE(checkScriptArchive(*entries).accepted);
}

TEST_F(ArchiveToolTest, ARunPastItsLimitIsKilled)
{
    // A stand-in that never ends: the limit, not the program, ends the run.
    const fs::path slow = m_w.root() / "slow-tar";
    std::ofstream(slow) << "#!/bin/sh\necho started\nexec sleep 60\n";
    fs::permissions(slow, fs::perms::owner_all);
    const ArchiveTool tool(slow.string(), {std::chrono::milliseconds(300)});
    const auto began = std::chrono::steady_clock::now();
    const auto run = tool.list("x.sma");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(run.output, "started\n") << "what it wrote before the limit is kept";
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
    EXPECT_FALSE(run.succeeded());

    // More output than a pipe holds, on both streams at once.
    const auto big = shell.run({"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
    EXPECT_TRUE(big.succeeded());
    EXPECT_EQ(big.output.size(), 300000u);
    EXPECT_EQ(big.errors.size(), 300000u);
}

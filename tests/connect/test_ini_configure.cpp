#include "connect/ini_configure.h"
#include "connect_fixture.h"
#include "left_folder_table.h"
#include "platform/termination_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using connecttest::readFileText;
using connecttest::writeFileText;
using vndsp::connect::ConfigValue;
using vndsp::connect::IniConfigure;

// The lifecycle of the local file, in the order a connection meets it: a
// new object, a download, a local change, destruction.
TEST(IniConfigure, PrivateFileThroughDownloadChangeAndDestruction)
{
    auto ini = std::make_unique<IniConfigure>();
    const std::string path = ini->fileName();
    const fs::path folder = fs::path(path).parent_path();

    ASSERT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::owner_all, fs::perms::owner_all);

    // Before a download: the key reads as the int 0 and nothing is written.
    EXPECT_EQ(ini->value(0), ConfigValue(0));
    ini->setValue(0, std::string("XYZ"));
    ini->setValue(5, 7);
    EXPECT_FALSE(fs::exists(path));

    writeFileText(path, "[vehicle]\ntype=ABC\n\n[extra]\nfoo=bar\n");
    EXPECT_EQ(ini->value(0), ConfigValue(std::string("ABC")));
    EXPECT_EQ(ini->value(5), ConfigValue(0)); // absent key

    ini->setValue(5, 7);
    const std::string text = readFileText(path);
    const auto group = text.find("[fc6000audio]");
    ASSERT_NE(group, std::string::npos) << text;
    EXPECT_NE(text.find("micgain=7", group), std::string::npos) << text;
    EXPECT_NE(text.find("[extra]"), std::string::npos) << text;
    EXPECT_NE(text.find("foo=bar"), std::string::npos) << text;
    EXPECT_NE(text.find("type=ABC"), std::string::npos) << text;
    // The text, as a later process reading the file would see it.
    EXPECT_EQ(ini->value(5), ConfigValue(std::string("7")));

    ini->setValue(2, std::string("1234"));
    EXPECT_EQ(ini->value(2), ConfigValue(std::string("1234")));
    // The 64-bit alternative is not stored.
    ini->setValue(6, std::int64_t{5});
    EXPECT_EQ(ini->value(6), ConfigValue(0));

    ini.reset();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(IniConfigure, KeyIdsAndGroups)
{
    const struct
    {
        int id;
        const char *group;
    } rows[] = {{0, "vehicle"},     {1, "bluetooth"}, {4, "bluetooth"}, {5, "fc6000audio"},
                {9, "fc6000audio"}, {10, ""},         {-1, ""}};
    for (const auto &row : rows)
        EXPECT_STREQ(IniConfigure::groupName(row.id), row.group) << row.id;

    IniConfigure ini;
    writeFileText(ini.fileName(), "[bluetooth]\nname=car\n");
    for (int id : {10, -1}) {
        try {
            ini.value(id);
            ADD_FAILURE() << "no exception for " << id;
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "invalid map<K, T> key");
        }
        // Nothing is written for an id without a key name.
        ini.setValue(id, 3);
    }
    EXPECT_EQ(readFileText(ini.fileName()), "[bluetooth]\nname=car\n");
}

// A value only changes a regular file that a download created: a folder in
// its place is left alone.
TEST(IniConfigure, SetValueLeavesAnythingButARegularFile)
{
    IniConfigure ini;
    fs::create_directory(ini.fileName());
    ini.setValue(0, std::string("ABC"));
    EXPECT_TRUE(fs::is_directory(ini.fileName()));
    EXPECT_TRUE(fs::is_empty(ini.fileName()));
}

TEST(IniConfigure, FolderThatCannotBeCreatedFailsConstruction)
{
    const char *old = std::getenv("TMPDIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TMPDIR", "/nonexistent/tonvale-test", 1);
    EXPECT_THROW(IniConfigure ini, fs::filesystem_error);
    if (saved)
        setenv("TMPDIR", saved->c_str(), 1);
    else
        unsetenv("TMPDIR");
}

namespace {

// A temporary folder of the test's own for the objects made in this scope:
// the clean-up looks at the whole temporary folder, and other tests' folders
// are not this test's to judge.
class OwnTemporaryFolder
{
public:
    OwnTemporaryFolder()
    {
        std::string made = (fs::temp_directory_path() / "ini-test-XXXXXX").string();
        if (::mkdtemp(made.data()))
            m_path = made;
        if (const char *old = std::getenv("TMPDIR"))
            m_saved = old;
        ::setenv("TMPDIR", m_path.c_str(), 1);
    }
    ~OwnTemporaryFolder()
    {
        if (m_saved)
            ::setenv("TMPDIR", m_saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        for (const auto &entry : fs::recursive_directory_iterator(m_path, ignored))
            ::chmod(entry.path().c_str(), 0700);
        fs::remove_all(m_path, ignored);
    }
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
    std::optional<std::string> m_saved;
};

void writePrivate(const fs::path &path, const std::string &text, mode_t mode = 0600)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::fchmod(fd, mode);
    ::close(fd);
}

// A minute, however many signals the process handles meanwhile.
void sleepThroughSignals()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end)
        ::sleep(1);
}

// A child process makes the device's folder as a connection does, with the
// file a download wrote and a download's part, and then ends as end says;
// the folder's path and how the child ended.
std::pair<fs::path, int> folderOfAChildThatEnds(const std::function<void()> &end)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // Alive until the end, as the connection's is.
        auto *ini = new IniConfigure;
        const fs::path file = ini->fileName();
        writePrivate(file, "[bluetooth]\npin=4711\n");
        ini->setValue(1, std::string("car"));
        writePrivate(file.string() + ".0badc0de.part", "[bluetooth]\npi");
        const std::string folder = file.parent_path().string();
        [[maybe_unused]] const ssize_t n = ::write(ends[1], folder.c_str(), folder.size() + 1);
        ::close(ends[1]);
        end();
        // A handled signal ends the program from the handler, or from a
        // thread of its own while a long command's end is held; the handler
        // cuts a sleep short.
        sleepThroughSignals();
        ::_exit(0);
    }
    ::close(ends[1]);
    char buffer[4096] = {};
    size_t got = 0;
    for (ssize_t n; child > 0 && (n = ::read(ends[0], buffer + got, sizeof buffer - 1 - got)) > 0;)
        got += size_t(n);
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return {};
    return {fs::path(buffer), status};
}

} // namespace

// Every exit the program controls removes the folder with the device's PIN
// and a download's part, also when the connection was never destroyed: a
// termination signal and exit(). Only a kill leaves it, for the next start.
TEST(IniConfigure, EveryExitTheProgramControlsRemovesTheFolder)
{
    const OwnTemporaryFolder temporary;
    ASSERT_FALSE(temporary.path().empty());
    // The program's start-up handles the signals, and the parent's own object
    // prepares the process as the first one does; each child inherits that.
    vn::platform::handleTerminationSignals();
    const IniConfigure own;
    const struct
    {
        const char *what;
        std::function<void()> end;
        bool left;
    } exits[] = {
        {"SIGTERM", [] { ::raise(SIGTERM); }, false}, {"SIGINT", [] { ::raise(SIGINT); }, false},
        {"SIGHUP", [] { ::raise(SIGHUP); }, false},   {"exit()", [] { std::exit(3); }, false},
        {"SIGKILL", [] { ::raise(SIGKILL); }, true},
    };
    for (const auto &exit : exits) {
        const auto [folder, status] = folderOfAChildThatEnds(exit.end);
        ASSERT_FALSE(folder.empty()) << exit.what;
        EXPECT_EQ(fs::exists(folder), exit.left) << exit.what;
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 3)) << exit.what;
    }
    // A child's exit takes only its own folders, not those it inherited.
    EXPECT_TRUE(fs::is_directory(fs::path(own.fileName()).parent_path()));
}

// How the process ends on a signal is the program's: making the device's
// folder, as every connection does, handles no signal.
TEST(IniConfigure, HandlesNoSignalOfItsOwn)
{
    // A fresh process, in which nothing made a folder before.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const IniConfigure ini;
            int handled = 0;
            for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
                struct sigaction current = {};
                ::sigaction(signal, nullptr, &current);
                handled += (current.sa_flags & SA_SIGINFO) != 0 ||
                           (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            }
            std::_Exit(handled);
        },
        testing::ExitedWithCode(0), "");
}

// A termination signal waits for a running long command: the program ends as
// the signal asks once the job has ended, and a second signal, of either
// kind, ends it at once. Each way the clean-ups run: the device's folder
// goes.
TEST(TerminationSignal, WaitsForARunningDeviceJob)
{
    const OwnTemporaryFolder temporary;
    ASSERT_FALSE(temporary.path().empty());
    for (const int second : {0, SIGTERM, SIGINT}) {
        SCOPED_TRACE(second == 0 ? "the job ends" : second == SIGTERM ? "SIGTERM again" : "then SIGINT");
        int toParent[2];
        int toChild[2];
        ASSERT_EQ(::pipe(toParent), 0);
        ASSERT_EQ(::pipe(toChild), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            // As the program: its start-up handles the signals, the
            // connection makes its folder and holds its jobs' end.
            vn::platform::handleTerminationSignals();
            auto *ini = new IniConfigure;
            (void)ini;
            vn::platform::setTerminationHold(
                &toChild, [] { return true; },
                [&] {
                    [[maybe_unused]] ssize_t n = ::write(toParent[1], "w", 1);
                    char go = 0;
                    n = ::read(toChild[0], &go, 1);
                    n = ::write(toParent[1], "e", 1);
                });
            [[maybe_unused]] const ssize_t n = ::write(toParent[1], "r", 1);
            sleepThroughSignals();
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        ::close(toParent[1]);
        ::close(toChild[0]);
        char seen = 0;
        ASSERT_EQ(::read(toParent[0], &seen, 1), 1);
        ASSERT_EQ(seen, 'r');
        ::kill(child, SIGTERM);
        ASSERT_EQ(::read(toParent[0], &seen, 1), 1);
        EXPECT_EQ(seen, 'w');
        int status = 0;
        // Waiting for the job, so still there.
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
        if (second)
            ::kill(child, second);
        else
            EXPECT_EQ(::write(toChild[1], "g", 1), 1);
        const auto endBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        pid_t ended = 0;
        while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < endBy)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        ASSERT_EQ(ended, child) << "still waiting for the job";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (second ? second : SIGTERM));
        EXPECT_TRUE(fs::is_empty(temporary.path())) << "the device's folder was left";
        std::string rest;
        for (char c; ::read(toParent[0], &c, 1) == 1;)
            rest += c;
        EXPECT_EQ(rest, second ? "" : "e");
        ::close(toParent[0]);
        ::close(toChild[1]);
    }
}

// The file stays readable by its owner only through a change of a value.
TEST(IniConfigure, TheFileStaysPrivateThroughAChange)
{
    IniConfigure ini;
    writePrivate(ini.fileName(), "[vehicle]\ntype=ABC\n");
    ini.setValue(2, std::string("4711"));
    EXPECT_EQ(fs::status(ini.fileName()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(ini.fileName()).parent_path()).permissions(), fs::perms::owner_all);
}

// The next start takes the folders that killed runs left, and only those:
// of the exact shape, this user's, private, made before this run, not in
// use, holding only what a run leaves (the file, a part and a write's
// temporary file, private, and the settings' lock). Nothing of a look-alike
// is touched, nor a folder with a user's copy of the file in it.
TEST(IniConfigure, TheNextStartTakesWhatKilledRunsLeftAndNothingElse)
{
    const OwnTemporaryFolder temporary;
    ASSERT_FALSE(temporary.path().empty());
    const fs::path root = temporary.path();
    const auto [killed, status] = folderOfAChildThatEnds([] { ::raise(SIGKILL); });
    ASSERT_TRUE(fs::is_directory(killed));
    ASSERT_TRUE(WIFSIGNALED(status));
    const IniConfigure live;
    const fs::path userFile = root / "user-pin.txt";
    writePrivate(userFile, "mine");

    const auto folder = [](const fs::path &path) { ::mkdir(path.c_str(), 0700); };
    const auto withFile = [&](const fs::path &path) {
        folder(path);
        writePrivate(path / "device.ini", "[bluetooth]\npin=1\n");
    };
    std::vector<lefttest::Row> cases = {
        {"left by a killed run", killed.filename().string(), nullptr, true},
        {"killed before the download", "tonvale-device-Empty0", folder, true},
        {"killed with the file", "tonvale-device-File00", withFile, true},
        {"the run in use", fs::path(live.fileName()).parent_path().filename().string(), nullptr, false},
        {"four letters", "tonvale-device-mine", withFile, false},
        {"seven letters", "tonvale-device-abcdefg", withFile, false},
        {"a sign among the letters", "tonvale-device-ab.def", withFile, false},
        {"open to others", "tonvale-device-Open00",
         [&](const fs::path &path) {
             withFile(path);
             ::chmod(path.c_str(), 0755);
         },
         false},
        {"a user's file beside", "tonvale-device-User00",
         [&](const fs::path &path) {
             withFile(path);
             writePrivate(path / "notes.txt", "mine");
         },
         false},
        {"with a write's temporary file and the settings' lock", "tonvale-device-Temp00",
         [&](const fs::path &path) {
             withFile(path);
             writePrivate(path / "device.ini.q7Zr2K", "[bluetooth]\npi");
             writePrivate(path / "device.ini.lock", "4711\ntonvale-dsp\nhost\n", 0644);
         },
         true},
        // A user's copies beside the file: six letters or digits after the
        // file's name, but readable by others as a user's files are.
        {"a user's backup copy", "tonvale-device-Back00",
         [&](const fs::path &path) {
             withFile(path);
             writePrivate(path / "device.ini.backup", "[bluetooth]\npin=1\n", 0644);
         },
         false},
        {"a user's numbered copy", "tonvale-device-Orig00",
         [&](const fs::path &path) {
             withFile(path);
             writePrivate(path / "device.ini.orig01", "[bluetooth]\npin=1\n", 0644);
         },
         false},
        {"a large file under the lock's name", "tonvale-device-Lock00",
         [&](const fs::path &path) {
             withFile(path);
             writePrivate(path / "device.ini.lock", std::string(4096, 'x'), 0644);
         },
         false},
        {"a file others may read", "tonvale-device-Mode00",
         [&](const fs::path &path) {
             folder(path);
             writePrivate(path / "device.ini", "mine", 0644);
         },
         false},
        {"a sub-folder", "tonvale-device-Sub000",
         [&](const fs::path &path) {
             withFile(path);
             ::mkdir((path / "device.ini.lock").c_str(), 0700);
         },
         false},
        {"a link to a user's file", "tonvale-device-Link00",
         [&](const fs::path &path) {
             folder(path);
             fs::create_symlink(userFile, path / "device.ini");
         },
         false},
        {"a second link of a user's file", "tonvale-device-Hard00",
         [&](const fs::path &path) {
             folder(path);
             fs::create_hard_link(userFile, path / "device.ini");
         },
         false},
        {"a link in place of the folder", "tonvale-device-Sym000",
         [&](const fs::path &path) { fs::create_directory_symlink(root / "tonvale-device-mine", path); },
         false},
    };
    if (::geteuid() == 0) {
        cases.push_back({"of another user", "tonvale-device-Other0",
                         [&](const fs::path &path) {
                             withFile(path);
                             [[maybe_unused]] const int changed = ::chown(path.c_str(), 65534, 65534);
                         },
                         false});
    }
    // All as if made by a run before this one, but for one made now.
    cases.push_back({"made after this run started", "tonvale-device-Late00", withFile, false, false});
    lefttest::checkCleanUp(root, cases, [] { IniConfigure::removeStaleFolders(); });
    EXPECT_EQ(readFileText(userFile.string()), "mine");
}

// What keep() took goes back whole after changes: changed keys, a key that
// was absent (removed again) and a text the settings read as a list.
TEST(IniConfigure, RestoreWritesBackWhatKeepTook)
{
    IniConfigure ini;
    writeFileText(ini.fileName(), "[vehicle]\ntype=ABC\n\n[bluetooth]\nname=\"car, blue\"\n");
    const IniConfigure::Kept kept = ini.keep();
    ini.setValue(0, std::string("XYZ"));
    ini.setValue(1, std::string("other"));
    ini.setValue(2, 1234);
    ASSERT_EQ(ini.value(0), ConfigValue(std::string("XYZ")));
    ini.restore(kept);
    EXPECT_EQ(ini.value(0), ConfigValue(std::string("ABC")));
    EXPECT_EQ(ini.value(1), ConfigValue(std::string("car, blue")));
    EXPECT_EQ(ini.value(2), ConfigValue(0));
    const std::string text = readFileText(ini.fileName());
    EXPECT_EQ(text.find("pin"), std::string::npos) << text;
    EXPECT_NE(text.find("type=ABC"), std::string::npos) << text;
}

#pragma once

// A table of folders in a place the program shares with the user, for the
// clean-ups that take what runs which were killed left there: each row is
// made, the clean-up runs, and exactly the rows marked removed are gone;
// every other row is as it was, entry by entry, with modes, owners and
// contents.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace lefttest {

namespace fs = std::filesystem;

struct Row
{
    const char *what;
    std::string name;
    std::function<void(const fs::path &)> make; // null: made already
    bool removed;
    bool madeBefore = true; // as by a run before this one, else now
};

inline void madeAnHourAgo(const fs::path &path)
{
    const struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline void writeWithMode(const fs::path &path, const std::string &text, mode_t mode)
{
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string fileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every entry below a path (not through links) with its type, mode, owner
// and content.
inline std::map<std::string, std::string> snapshot(const fs::path &path)
{
    std::map<std::string, std::string> seen;
    const auto note = [&](const fs::path &at) {
        struct stat st
        {
        };
        ::lstat(at.c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode))
            what += " " + fileText(at);
        seen[at.string()] = what;
    };
    note(path);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error)))
        for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            note(it->path());
    return seen;
}

inline void checkCleanUp(const fs::path &parent, const std::vector<Row> &rows,
                         const std::function<void()> &cleanUp)
{
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const Row &row : rows) {
        const fs::path path = parent / row.name;
        if (row.make)
            row.make(path);
        ASSERT_TRUE(fs::exists(fs::symlink_status(path))) << row.what;
        if (row.madeBefore)
            madeAnHourAgo(path);
        before[row.name] = snapshot(path);
    }
    cleanUp();
    for (const Row &row : rows) {
        EXPECT_EQ(!fs::exists(fs::symlink_status(parent / row.name)), row.removed) << row.what;
        if (!row.removed) {
            EXPECT_EQ(snapshot(parent / row.name), before[row.name]) << row.what;
        }
    }
}

} // namespace lefttest

#pragma once

// Script module archives written by the system tar, for the tests of the
// archive tool and of the import that uses it: a good one and a table of
// hostile or broken ones, each made in a scratch folder of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace scriptarchives {

namespace fs = std::filesystem;

// A scratch folder: "src" holds the tree to pack, archives go beside it.
class Workshop
{
public:
    Workshop()
    {
        std::string pattern = (fs::temp_directory_path() / "tv-archive-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_root = pattern;
        fs::create_directories(src());
    }
    ~Workshop()
    {
        if (!m_root.empty())
            fs::remove_all(m_root);
    }
    Workshop(const Workshop &) = delete;
    Workshop &operator=(const Workshop &) = delete;

    bool valid() const { return !m_root.empty(); }
    const fs::path &root() const { return m_root; }
    fs::path src() const { return m_root / "src"; }
    void clearSource()
    {
        fs::remove_all(src());
        fs::create_directories(src());
    }

    void writeFile(const std::string &relative, const std::string &text = "x") const
    {
        const fs::path path = src() / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Packs the given members of "src" into root/name; extra stands before
    // the member list (e.g. a --transform).
    std::string pack(const std::string &name, const std::string &members, const std::string &extra = {}) const
    {
        const std::string archive = (m_root / name).string();
        const std::string command =
            "tar -cf '" + archive + "' " + extra + " -C '" + src().string() + "' " + members + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return archive;
    }

    // module/eq/eq.lua, module/eq/eq.module.yaml and lib/x.so.
    std::string goodArchive() const
    {
        writeFile("module/eq/eq.lua", "return {}");
        writeFile("module/eq/eq.module.yaml", "Name: eq");
        writeFile("lib/x.so");
        return pack("eq.sma", "module lib");
    }

    // A module whose one file is a sparse hole of the given size: the archive
    // stays a few kilobytes, unpacking writes the whole size.
    std::string sparseArchive(const std::string &name, std::uintmax_t size) const
    {
        writeFile("module/bomb/bomb.lua", "return {}");
        fs::resize_file(src() / "module/bomb/bomb.lua", size);
        return pack(name, "module", "--sparse");
    }

    // module/m/ with files plain.lua (0600), tool.sh (0700) and setuid.lua
    // (04755); the folders module and module/m are listed with mode 000.
    std::string modesArchive() const
    {
        writeFile("module/m/plain.lua");
        writeFile("module/m/tool.sh");
        writeFile("module/m/setuid.lua");
        fs::permissions(src() / "module/m/plain.lua", fs::perms(0600));
        fs::permissions(src() / "module/m/tool.sh", fs::perms(0700));
        fs::permissions(src() / "module/m/setuid.lua", fs::perms(04755));
        const std::string archive = pack("modes.sma", "module module/m", "--no-recursion --mode=0");
        const std::string append = "tar -rf '" + archive + "' -C '" + src().string() +
                                   "' module/m/plain.lua module/m/tool.sh module/m/setuid.lua";
        EXPECT_EQ(std::system(append.c_str()), 0) << append;
        return archive;
    }

private:
    fs::path m_root;
};

struct HostileCase
{
    const char *what;
    std::function<std::string(Workshop &)> make; // returns the archive's path
    bool isArchive = true;                       // tar can list it
};

// Archives that break a rule of script archives, and files that are no
// archive at all; none may leave anything unpacked.
inline std::vector<HostileCase> hostileCases()
{
    const auto renamed = [](const char *name, const char *to) {
        return [name, to](Workshop &w) {
            w.writeFile("a");
            return w.pack(name, "a", std::string("--transform 's,^a$,") + to + ",'");
        };
    };
    return {
        {"leading ./", renamed("dot.sma", "./module/x/a")},
        // Would announce a module named ".".
        {"a . part", renamed("inner-dot.sma", "module/./x/a")},
        // Would install a module that the module list never shows.
        {"hidden module", renamed("hidden.sma", "module/.import-x/a")},
        {"a .. part", renamed("up.sma", "module/../x")},
        {"absolute", renamed("abs.sma", "/module/x/a")},
        {"leading space", renamed("space.sma", " module/x/a")},
        {"outside module and lib",
         [](Workshop &w) {
             w.writeFile("module/m/a");
             w.writeFile("etc/a");
             return w.pack("etc.sma", "module etc");
         }},
        {"only lib",
         [](Workshop &w) {
             w.writeFile("lib/x.so");
             return w.pack("lib.sma", "lib");
         }},
        {"symbolic link",
         [](Workshop &w) {
             w.writeFile("module/m/a");
             fs::create_symlink("../../..", w.src() / "module/m/link");
             return w.pack("sym.sma", "module");
         }},
        {"hard link",
         [](Workshop &w) {
             w.writeFile("module/m/a");
             fs::create_hard_link(w.src() / "module/m/a", w.src() / "module/m/b");
             return w.pack("hard.sma", "module");
         }},
        {"FIFO",
         [](Workshop &w) {
             w.writeFile("module/m/a");
             ::mkfifo((w.src() / "module/m/fifo").c_str(), 0600);
             return w.pack("fifo.sma", "module");
         }},
        {"backslash",
         [](Workshop &w) {
             w.writeFile("module/m/a\\b");
             return w.pack("bs.sma", "module");
         }},
        {"line feed",
         [](Workshop &w) {
             w.writeFile("module/m/a\nb");
             return w.pack("lf.sma", "module");
         }},
        {"not an archive",
         [](Workshop &w) {
             std::ofstream(w.root() / "notes.sma") << "module/eq/eq.lua\n";
             return (w.root() / "notes.sma").string();
         },
         false},
        {"missing file", [](Workshop &w) { return (w.root() / "missing.sma").string(); }, false},
    };
}

} // namespace scriptarchives

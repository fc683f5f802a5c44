/*
 * Checks which module descriptors ModuleCatalogue finds in a folder tree, what it reads from them
 * and which it leaves out. Each test builds its own tree under a temporary folder with write and
 * descriptor, then scans it through scan, scanFolder or collect and inspects the returned modules.
 * The files have to be on disk before the scan, while canonicalScriptPath looks at the disk again
 * when it is called.
 */
#include "scripting/module_catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vnlua::HardwareKind;
using vnlua::ModuleCatalogue;
using vnlua::ScriptModule;

namespace {

// A fresh folder per test, removed afterwards.
class Catalogue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The random number in the folder name keeps test processes that run at the same time out
        // of each other's files.
        std::random_device random;
        root = fs::temp_directory_path() / ("tv-modules-" + std::to_string(random()));
        fs::create_directories(root);
    }
    void TearDown() override
    {
        // With an error code remove_all reports a failure without throwing, so a folder that
        // cannot be removed does not fail the test.
        std::error_code error;
        fs::remove_all(root, error);
    }

    fs::path write(const fs::path &relative, const std::string &content)
    {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the content is written
        // out before a scan reads it. An existing file is truncated, which lets a test replace a
        // descriptor by writing it again.
        std::ofstream(path) << content;
        return path;
    }

    // Gives the five keys a valid descriptor needs. The extra text is appended after the last line
    // break, so it has to be whole top-level lines of its own.
    static std::string descriptor(const std::string &extra = {}, const std::string &script = "main.lua")
    {
        return "Name: Demo\nDescription: Shows things\nScript: " + script +
               "\nProduct: Amp board\nTest: Level\n" + extra;
    }

    // Both filters are empty by default, which lets modules of any product and test through.
    std::list<ScriptModule> scan(const std::string &product = {}, const std::string &test = {})
    {
        return ModuleCatalogue::scanFolder(root.string(), product, test);
    }

    fs::path root;
};

TEST_F(Catalogue, FindsOneValidModuleWithItsFields)
{
    write("main.lua", "print(1)");
    write("demo.module.yaml", descriptor("Other: ignored\n"));
    const auto modules = scan();
    ASSERT_EQ(modules.size(), 1u);
    const ScriptModule &module = modules.front();
    EXPECT_TRUE(module.valid);
    EXPECT_EQ(module.name, "Demo");
    EXPECT_EQ(module.description, "Shows things");
    EXPECT_EQ(module.script, "main.lua");
    EXPECT_EQ(module.descriptorPath, (root / "demo.module.yaml").string());
    EXPECT_EQ(module.scriptPath, (root / "main.lua").string());
    EXPECT_TRUE(module.hardware.empty());
    // The expected path is made canonical too, because the temporary folder may itself be reached
    // through a link.
    EXPECT_EQ(ModuleCatalogue::canonicalScriptPath(module), fs::canonical(root / "main.lua").string());
}

// One descriptor per row, written beside an existing main.lua and lua/main.lua.
TEST_F(Catalogue, DescriptorCases)
{
    // A row that is not valid expects an empty list, not a module whose valid flag is false.
    struct Case
    {
        const char *label;
        std::string file;
        std::string content;
        bool valid;
        std::vector<HardwareKind> hardware = {};
    };
    // Can be computed before the loop because root keeps its path while the folder beneath it is
    // deleted and created again.
    const std::string absoluteScript = (root / "main.lua").string();
    // A key without a value or with ~ is null and rejects the descriptor, while a quoted empty
    // name is accepted. The script path only has to exist, so a folder passes. In the hardware
    // list, X and the lower-case masternode add nothing, which leaves two kinds from four entries.
    // The binary row gives its length of 5 because its first byte is zero and would otherwise end
    // the string at once.
    const std::vector<Case> cases = {
        {"five keys", "demo.module.yaml", descriptor(), true},
        {"without Test", "demo.module.yaml", "Name: Demo\nDescription: d\nScript: main.lua\nProduct: p\n",
         false},
        {"yml extension", "demo.module.yml", descriptor(), true},
        {"no further extension", "demo.module", descriptor(), false},
        {"no module suffix", "demo.yaml", descriptor(), false},
        {"script in a sub-folder", "demo.module.yaml", descriptor({}, "lua/main.lua"), true},
        {"absolute script", "demo.module.yaml", descriptor({}, absoluteScript), true},
        {"missing script", "demo.module.yaml", descriptor({}, "gone.lua"), false},
        {"script names a folder", "demo.module.yaml", descriptor({}, "lua"), true},
        {"null name", "demo.module.yaml", "Name:\nDescription: d\nScript: main.lua\nProduct: p\nTest: t\n",
         false},
        {"empty quoted name", "demo.module.yaml",
         "Name: \"\"\nDescription: d\nScript: main.lua\nProduct: p\nTest: t\n", true},
        {"explicit null test", "demo.module.yaml",
         "Name: n\nDescription: d\nScript: main.lua\nProduct: p\nTest: ~\n", false},
        {"hardware as text", "demo.module.yaml", descriptor("Hardware: MASTERNODE\n"), false},
        {"hardware empty", "demo.module.yaml", descriptor("Hardware: []\n"), true},
        {"hardware list",
         "demo.module.yaml",
         descriptor("Hardware: [MASTERNODE, X, ANALOGDSP, masternode]\n"),
         true,
         {HardwareKind::MASTERNODE, HardwareKind::ANALOGDSP}},
        {"hardware with a map", "demo.module.yaml", descriptor("Hardware: [{a: 1}]\n"), false},
        {"name is a sequence", "demo.module.yaml",
         "Name: [a]\nDescription: d\nScript: main.lua\nProduct: p\nTest: t\n", false},
        {"top level sequence", "demo.module.yaml", "- Name: a\n- Script: main.lua\n", false},
        {"syntax error", "demo.module.yaml", "Name: [unclosed\nDescription: {\n", false},
        {"empty file", "demo.module.yaml", "", false},
        {"binary bytes", "demo.module.yaml", std::string("\x00\xff\xfe\x01:", 5), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Empties the folder between rows. The file names differ, so a demo.module.yaml left from
        // one row would still be found in the next and spoil the count.
        TearDown();
        fs::create_directories(root);
        write("main.lua", "");
        write("lua/main.lua", "");
        write(c.file, c.content);
        const auto modules = scan();
        // Has to stop the test on a mismatch, since front() below must not be called on an empty
        // list.
        ASSERT_EQ(modules.size(), c.valid ? 1u : 0u);
        if (c.valid) {
            EXPECT_EQ(modules.front().hardware, c.hardware);
        }
    }
    // Joined to the folder, or used unchanged when absolute.
    TearDown();
    fs::create_directories(root);
    write("lua/main.lua", "");
    write("demo.module.yaml", descriptor({}, "lua/main.lua"));
    EXPECT_EQ(scan().front().scriptPath, (root / "lua/main.lua").string());
    // Overwrites the descriptor above, so the folder still holds one module and front() is the one
    // just written.
    write("demo.module.yaml", descriptor({}, absoluteScript));
    write("main.lua", "");
    EXPECT_EQ(scan().front().scriptPath, absoluteScript);
}

TEST_F(Catalogue, BadDescriptorsAreSkippedAndTheWalkGoesOn)
{
    write("main.lua", "");
    // The script path leads to the existing main.lua, so the sequence given as the name is the
    // only reason to reject this descriptor.
    write("a/bad.module.yaml", "Name: [a]\nDescription: d\nScript: ../main.lua\nProduct: p\nTest: t\n");
    write("b/broken.module.yaml", "Name: [\n");
    write("c/seq.module.yaml", "- 1\n- 2\n");
    write("d/deep/er/good.module.yaml", descriptor({}, "../../../main.lua"));
    // A folder whose name ends like a descriptor must not be taken for one.
    fs::create_directories(root / "e.module.yaml");
    // A directory link pointing back up: the walk must still end.
    fs::create_directory_symlink(root, root / "a" / "loop");
    const auto modules = scan();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules.front().descriptorPath, (root / "d/deep/er/good.module.yaml").string());
    // A missing folder and a plain file in place of a folder both give an empty list, with no
    // exception.
    EXPECT_TRUE(ModuleCatalogue::scanFolder((root / "missing").string(), {}, {}).empty());
    EXPECT_TRUE(ModuleCatalogue::scanFolder((root / "main.lua").string(), {}, {}).empty());
}

TEST_F(Catalogue, FiltersMatchUpperCasedDescriptorTexts)
{
    write("main.lua", "");
    write("demo.module.yaml", descriptor());
    struct Case
    {
        std::string product, test;
        bool found;
    };
    // The descriptor's texts are upper-cased and the filter is compared as given, as part of the
    // text: BOARD is found in AMP BOARD and LEV in LEVEL, but amp is not found. ALL lets
    // everything through like an empty filter, and only in upper case.
    const std::vector<Case> cases = {
        {"", "", true},         {"ALL", "", true},    {"AMP", "", true},  {"amp", "", false},
        {"BOARD", "LEV", true}, {"", "level", false}, {"all", "", false}, {"ALL", "ALL", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product + "/" + c.test);
        EXPECT_EQ(scan(c.product, c.test).size(), c.found ? 1u : 0u);
    }
}

TEST_F(Catalogue, CollectKeepsFolderOrderAndDuplicates)
{
    write("one/main.lua", "");
    write("one/one.module.yaml", "Name: One\nDescription: d\nScript: main.lua\nProduct: p\nTest: t\n");
    write("two/main.lua", "");
    write("two/two.module.yaml", "Name: Two\nDescription: d\nScript: main.lua\nProduct: p\nTest: t\n");
    const std::string one = (root / "one").string(), two = (root / "two").string();
    std::vector<std::string> names;
    // The folder two is passed twice and its module is listed twice, while the missing folder adds
    // nothing and does not end the collection. The result follows the order of the arguments, not
    // the alphabet.
    for (const ScriptModule &module : ModuleCatalogue::collect({two, (root / "none").string(), one, two}))
        names.push_back(module.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Two", "One", "Two"}));
}

TEST_F(Catalogue, CanonicalPathOfADeletedScriptIsEmpty)
{
    write("main.lua", "");
    write("sub/demo.module.yaml", descriptor({}, "../main.lua"));
    const auto modules = scan();
    ASSERT_EQ(modules.size(), 1u);
    // The script path goes through sub/.. and still has to come out as the plain path of main.lua.
    EXPECT_EQ(ModuleCatalogue::canonicalScriptPath(modules.front()),
              fs::canonical(root / "main.lua").string());
    // The module was scanned while the script existed, so this shows that the path is resolved at
    // the call and that a failure gives an empty text.
    fs::remove(root / "main.lua");
    EXPECT_EQ(ModuleCatalogue::canonicalScriptPath(modules.front()), "");
}

} // namespace

// An import stages its archive in a hidden folder beside the installed
// modules; one left behind by an import that was cut short is no second
// copy of them, nor is anything else hidden. A scanned folder that is itself
// hidden is still walked.
TEST_F(Catalogue, HiddenFoldersAreNoModules)
{
    write("module/eq/main.lua", "");
    write("module/eq/eq.module.yaml", descriptor());
    write(".import-Ab12Cd/module/eq/main.lua", "");
    write(".import-Ab12Cd/module/eq/eq.module.yaml", descriptor());
    write("module/.old/main.lua", "");
    write("module/.old/old.module.yaml", descriptor());
    // Lies beside a valid descriptor and an existing main.lua, so the leading dot is all that
    // keeps it out of the list.
    write("module/eq/.hidden.module.yaml", descriptor());
    const auto modules = scan();
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules.front().descriptorPath, (root / "module/eq/eq.module.yaml").string());

    const auto inHidden = ModuleCatalogue::scanFolder((root / ".import-Ab12Cd").string(), {}, {});
    EXPECT_EQ(inHidden.size(), 1u);
}

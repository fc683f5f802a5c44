#include "connect/ini_configure.h"
#include "connect_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

/*
 * Runs real script files from a temporary folder and checks their arguments, the module search
 * path, the error texts and the loader appended to package.loaders. A test writes its files, runs
 * main.lua or another script through the State, and reads what the script printed or which error
 * was reported. The loader cases come from a table: each row prepares a module, calls the loader
 * directly and looks for a text in the outcome.
 */
#include "lua_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace vnlua;
using namespace vnlua::test;
namespace fs = std::filesystem;

namespace {

// A fresh folder of scripts and modules per test, removed afterwards.
class LuaFiles : public ::testing::Test
{
protected:
    LuaFiles()
    {
        // The process id keeps parallel test processes apart, and the counter keeps apart the
        // tests within one process.
        static std::atomic<int> counter{0};
        dir = fs::temp_directory_path() /
              ("tv-lua-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(dir);
    }
    ~LuaFiles() override
    {
        // With an error code remove_all reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string write(const std::string &name, const std::string &content)
    {
        const fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed out. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Runs a script in the folder and returns what it printed last.
    std::string run(const std::string &source, const std::list<std::string> &arguments = {})
    {
        state.doFile(write("main.lua", source), arguments);
        return reports.lastPrint();
    }

    // Runs a chunk with the State and returns its first result as text.
    std::string globalTextOf(const std::string &chunk)
    {
        std::string text;
        state.protect([&](lua_State *L) {
            // A failed assertion leaves just this lambda, so the caller then gets an empty text.
            ASSERT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
            if (const char *value = lua_tostring(L, -1))
                text = value;
        });
        return text;
    }

    fs::path dir;
    State state{State::allLibraries, false};
    Reports reports{state};
};

TEST_F(LuaFiles, ArgumentsArriveAsStrings)
{
    EXPECT_EQ(run("local a, b = ... print(select('#', ...), type(a), type(b), a, b)", {"a", "1"}),
              "2\tstring\tstring\ta\t1");
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

TEST_F(LuaFiles, RequireFindsModulesBesideTheScriptAndInLib)
{
    write("sub/mod.lua", "return {value = 'beside'}");
    write("lib/libmod.lua", "return {value = 'in lib'}");
    EXPECT_EQ(run("print(require('sub.mod').value, require('libmod').value)"), "beside\tin lib");
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

// Each doFile appends four patterns for the script's folder, even when they are already there: two
// scripts from one folder give every pattern twice.
TEST_F(LuaFiles, EachScriptAppendsItsFolderAgain)
{
    const std::string a = write("a.lua", "");
    const std::string b = write("b.lua", "");
    state.doFile(a);
    state.doFile(b);
    const std::string path = globalTextOf("return package.path");
    for (const char *pattern : {"?.lua;", "?.luo;", "lib/?.lua;", "lib/?.luo"}) {
        const std::string full = dir.string() + "//" + pattern;
        size_t count = 0;
        for (size_t at = path.find(full); at != std::string::npos; at = path.find(full, at + 1))
            ++count;
        EXPECT_EQ(count, 2u) << full << " in " << path;
    }
}

TEST_F(LuaFiles, ScriptErrorsNameThePlainPath)
{
    const std::string path = write("e.lua", "\nerror('boom')");
    state.doFile(path);
    const std::string error = reports.lastError();
    EXPECT_EQ(error.rfind("[string \"", 0), 0u) << error;
    EXPECT_NE(error.find("e.lua\"]:2: boom\nstack traceback:"), std::string::npos) << error;
}

TEST_F(LuaFiles, UnopenableScriptsAreReported)
{
    const std::string missing = (dir / "missing.lua").string();
    state.doFile(missing);
    EXPECT_EQ(reports.lastError().rfind("cannot open " + missing + ": ", 0), 0u) << reports.lastError();

    // A folder can be opened like a file on Linux and fails at the first read, so it gets a
    // different message from a missing file.
    fs::create_directory(dir / "folder.lua");
    state.doFile((dir / "folder.lua").string());
    EXPECT_EQ(reports.lastError().rfind("cannot read " + (dir / "folder.lua").string() + ": ", 0), 0u)
        << reports.lastError();

    state.close();
    state.doFile(missing);
    EXPECT_NE(reports.lastError().find("closed"), std::string::npos);
}

// No script file has run here, so the module can be found just through the added folder. The path
// is changed between lock and unlock.
TEST_F(LuaFiles, AddPackagePathExtendsTheSearch)
{
    write("extra/found.lua", "return 'found'");
    state.lock();
    state.addPackagePath((dir / "extra").string());
    state.unlock();
    EXPECT_EQ(globalTextOf("return require('found')"), "found");
}

// Cases for the appended loader, called directly as the last of
// package.loaders so that the engine's own loader does not answer first.
struct LoaderCase
{
    const char *name;
    const char *setup;    // Lua run before the call, in the folder's script
    const char *module;   // Lua expression of the name passed to the loader
    const char *expected; // text the call's outcome must contain
};

const LoaderCase loaderCases[] = {
    {"HashLineCountsForLineNumbers", "", "'hashmod'", "hashmod.lua:3: third line"},
    {"PrecompiledChunk", R"(
        local f = io.open(folder .. 'luo.luo', 'wb')
        f:write(string.dump(function() return 'from bytecode' end)) f:close())",
     "'luo'", "from bytecode"},
    {"EmptyFile", "", "'empty'", "cannot open "},
    {"DirectoryModule", "", "'dirmod'", "error loading module 'dirmod' from file '"},
    {"SyntaxError", "", "'bad'", "error loading module 'bad' from file '"},
    {"TruncatedBytecode", R"(
        local f = io.open(folder .. 'short.luo', 'wb')
        f:write(string.dump(function() return 1 end):sub(1, 12)) f:close())",
     "'short'", "cannot load malformed bytecode"},
    {"NonGc64Bytecode", R"(
        local s = string.dump(function() return 1 end)
        local f = io.open(folder .. 'old.luo', 'wb')
        f:write(s:sub(1, 4) .. string.char(bit.band(s:byte(5), bit.bnot(8))) .. s:sub(6)) f:close())",
     "'old'", "cannot load incompatible bytecode"},
    {"NotFound", "", "'nowhere'", "no file '"},
    {"PathNotAString", "package.path = {}", "'x'", "'package.path' must be a string"},
    {"NameNotAString", "", "nil", "bad argument #1"},
    {"NameTooLong", "", "string.rep('n', 300)", "File name too long"},
};

// LuaFiles is already a gtest fixture, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ModuleLoader : public LuaFiles, public ::testing::WithParamInterface<LoaderCase>
{
};

// The printed text can come from three places: the error when the loader raises, the string it
// returns when it finds nothing, or the result or error of the loaded chunk, which is run here
// too.
TEST_P(ModuleLoader, LoadsOrExplains)
{
    const LoaderCase &c = GetParam();
    write("hashmod.lua", "#!/usr/bin/env lua\nlocal x = 1\nerror('third line')\n");
    write("empty.lua", "");
    write("bad.lua", "return = 1");
    fs::create_directory(dir / "dirmod.lua");
    // folder is set ahead of the row's setup code, which builds its file names from it and relies
    // on the closing slash.
    const std::string script = std::string("folder = '") + dir.string() + "/'\n" + c.setup + R"(
        local loader = package.loaders[#package.loaders]
        local ok, chunk = pcall(loader, )" +
                               c.module + R"()
        if ok and type(chunk) == 'function' then ok, chunk = pcall(chunk) end
        print(tostring(chunk))
    )";
    const std::string printed = run(script);
    EXPECT_NE(printed.find(c.expected), std::string::npos) << printed;
    EXPECT_TRUE(reports.errors().empty()) << reports.lastError();
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleLoader, ::testing::ValuesIn(loaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LuaFiles, LoadFailureMessageLayout)
{
    write("bad.lua", "return = 1");
    const std::string printed = run("print(select(2, pcall(package.loaders[#package.loaders], 'bad')))");
    const std::string prefix = "error loading module 'bad' from file '" + dir.string() + "//bad.lua':\n\t";
    EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
}

} // namespace

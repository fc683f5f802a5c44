/*
 * Checks from which folders scripts in the pane can load native modules. The fixture copies one
 * and the same module into the working folder and into a folder named by the Lua environment
 * variables, then starts the pane. The first test expects each attempt to load it from there to
 * fail, through require and through package.loadlib. The second copies it into the script library
 * folder of the user's data and expects it to load.
 */
#include "luabind/qlua_console.h"
#include "luabind/script_widget.h"

#include "scripting/lua_state.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The script pane started in a working folder that holds cpathmod.so, with
// LUA_CPATH and LUA_CPATH_5_1 naming another folder that holds it too: the
// places a planted library would come from.
class NativeModuleFolders : public ::testing::Test
{
protected:
    // The order matters. HOME is changed before the data location is asked for, since on Linux
    // that location is normally derived from it, and the folders, working folder and variables are
    // set before the pane is created, because Lua reads the variables when its package library
    // opens.
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        savedHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        dataLib = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/script/lib";
        ASSERT_TRUE(QDir().mkpath(dataLib));
        work = home.filePath("work");
        elsewhere = home.filePath("elsewhere");
        install(work);
        install(elsewhere);
        savedCwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(work));
        const QByteArray pattern = QFile::encodeName(elsewhere + "/?.so");
        setenv("LUA_CPATH", pattern.constData(), 1);
        setenv("LUA_CPATH_5_1", pattern.constData(), 1);
        widget = std::make_unique<ScriptWidget>();
    }
    // The pane goes first, while its environment still holds, and the working folder is left
    // before the temporary directory is removed.
    void TearDown() override
    {
        widget.reset();
        unsetenv("LUA_CPATH");
        unsetenv("LUA_CPATH_5_1");
        QDir::setCurrent(savedCwd);
        qputenv("HOME", savedHome);
    }

    // QFile::copy does not overwrite, so a folder can be filled once per test. A failed assertion
    // here ends only this helper and not its caller.
    static void install(const QString &folder)
    {
        QDir().mkpath(folder);
        ASSERT_TRUE(
            QFile::copy(QStringLiteral(TONVALE_NATIVE_MODULE_DIR "/cpathmod.so"), folder + "/cpathmod.so"));
    }

    // Runs the chunk on the pane's State and returns its result as text.
    std::string eval(const QString &chunk)
    {
        // The wrapping function lets the chunk use return, and the line break keeps a trailing Lua
        // comment from swallowing the "end".
        const QString source = "result = tostring((function() " + chunk + "\nend)())";
        vnlua::State &state = *widget->console()->state();
        if (!state.runString(source.toUtf8().constData()))
            return "error";
        std::string text;
        state.protect([&](lua_State *L) {
            lua_getglobal(L, "result");
            // The text is copied before the pop, because Lua may free the string once it is off
            // the stack.
            text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
        });
        return text;
    }

    QTemporaryDir home;
    QByteArray savedHome;
    QString savedCwd;
    QString dataLib;
    QString work;
    QString elsewhere;
    std::unique_ptr<ScriptWidget> widget;
};

TEST_F(NativeModuleFolders, NothingLoadsFromTheWorkingFolderOrLuaCpath)
{
    // The program's "script/lib" is there only while another test fills it.
    const QString allowed = QDir(dataLib).canonicalPath() + "/?.so;" +
                            QDir(QCoreApplication::applicationDirPath() + "/script/lib").canonicalPath() +
                            "/?.so";
    const std::string cpath = eval("return package.cpath");
    // The path may name the data folder alone or both folders, so it is compared as a prefix. An
    // empty path would pass that too, hence the second condition.
    EXPECT_TRUE(allowed.startsWith(QString::fromStdString(cpath)) && cpath.find("/?.so") != std::string::npos)
        << cpath;
    EXPECT_EQ(eval("local ok, message = pcall(require, 'cpathmod') "
                   "return tostring(ok) .. ' ' .. tostring(message:find('no file', 1, true) ~= nil)"),
              "false true");
    for (const QString &path : {QStringLiteral("./cpathmod.so"), work + "/cpathmod.so",
                                elsewhere + "/cpathmod.so", dataLib + "/../../../work/cpathmod.so"}) {
        // The third result of package.loadlib tells the stage that failed: "open" means the
        // library itself was not loaded, as opposed to a missing function in it.
        EXPECT_EQ(eval("local f, message, where = package.loadlib('" + path +
                       "', 'luaopen_cpathmod') "
                       "return tostring(f) .. ' ' .. where"),
                  "nil open")
            << path.toStdString();
    }
    // A search path a script writes itself is searched, but what it finds
    // outside the script folders is refused.
    EXPECT_EQ(
        eval(
            "package.cpath = './?.so' local ok, message = pcall(require, 'cpathmod') "
            "return tostring(ok) .. ' ' .. tostring(message:find('script library folders', 1, true) ~= nil)"),
        "false true");
}

TEST_F(NativeModuleFolders, TheSameModuleLoadsFromTheDataScriptLib)
{
    install(dataLib);
    // The reset gives the pane a fresh engine after the module was put in place.
    widget->reset();
    EXPECT_EQ(eval("return require('cpathmod').origin"), "cpath");
    EXPECT_EQ(eval("return type(package.loadlib('" + dataLib + "/cpathmod.so', 'luaopen_cpathmod'))"),
              "function");
    // Here the library is allowed but has no such function, which gives nil and a message and no
    // raised error.
    EXPECT_EQ(eval("local f, message = package.loadlib('" + dataLib +
                   "/cpathmod.so', 'luaopen_none') "
                   "return tostring(f) .. ' ' .. tostring(message ~= nil)"),
              "nil true");
}

} // namespace

#pragma once

#include "luabind/element_base.h"
#include "luabind/gui_executor.h"
#include "luabind/lua_object.h"
#include "luabind/qlua_console.h"

#include "scripting/lua_lib.h"
#include "scripting/lua_state.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QUrl>
#include <QWidget>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest {

using vnluabind::widget::ElementBase;
using vnluabind::widget::GuiExecutor;

// Everything a test reaches from Lua: the State's output, the objects that
// Lua made, and a hook run inside a held GUI item.
struct Shared
{
    std::mutex mutex;
    std::condition_variable condition;
    std::vector<std::string> prints;
    std::vector<std::string> errors;
    std::vector<QPointer<QObject>> captured;
    std::function<void()> whileHeld;
    std::thread::id guiThread;
};

inline Shared *shared = nullptr;

// Lua: capture(element) keeps the element's Qt object for the test.
inline int capture(lua_State *L)
{
    auto *element = vnlua::Bind::check<ElementBase>(L, 1);
    std::lock_guard guard(shared->mutex);
    shared->captured.emplace_back(element->object());
    return 0;
}

inline int isLuaThread(lua_State *L)
{
    lua_pushboolean(L, std::this_thread::get_id() != shared->guiThread);
    return 1;
}

// Lua: the object's thread is the GUI thread.
inline int onGuiThread(lua_State *L)
{
    QObject *object = vnlua::Bind::check<ElementBase>(L, 1)->object();
    lua_pushboolean(L, object && object->thread() == QCoreApplication::instance()->thread());
    return 1;
}

// The library that tests make Qt objects through from Lua.
class BridgeTestLib : public vnlua::Lib
{
public:
    BridgeTestLib()
        : Lib("bridgetest")
    {
        addConstructor("objectbuilder", &vnluabind::widget::LuaObjectBuilderBind::construct);
        addConstructor("lineedit", &lineEdit);
        addConstructor("held", &held);
    }

    // A parentless line edit made on the GUI thread, captured.
    static int lineEdit(lua_State *L)
    {
        return wrapMade(L, [] { return new QLineEdit; });
    }

    // An object made by an item that runs the test's whileHeld first.
    static int held(lua_State *L)
    {
        return wrapMade(L, [] {
            auto *object = new QObject;
            {
                std::lock_guard guard(shared->mutex);
                shared->captured.emplace_back(object);
            }
            if (shared->whileHeld)
                shared->whileHeld();
            return object;
        });
    }

private:
    static int wrapMade(lua_State *L, std::function<QObject *()> make)
    {
        vnluabind::widget::GuiWait outcome = vnluabind::widget::GuiWait::Done;
        QObject *object = vnluabind::widget::createInGuiThread<QObject>(std::move(make), &outcome);
        vnluabind::widget::raiseGuiWait(L, outcome);
        {
            std::lock_guard guard(shared->mutex);
            shared->captured.emplace_back(object);
        }
        auto *element = new ElementBase(vnlua::State::fromLua(L));
        vnlua::Bind::pushNew(L, element);
        element->setObjectOrRaise(L, object);
        return 1;
    }
};

// The program's threaded State (made by the console, which serves the GUI
// executor while it waits for the State lock), with output collected here.
class BridgeTest : public ::testing::Test
{
protected:
    BridgeTest()
        : state(console.state())
    {
        shared = &data;
        data.guiThread = std::this_thread::get_id();
        state->setPrintHandler([this](std::string text) { add(data.prints, std::move(text)); });
        state->setErrorHandler(
            [this](int, std::string text, std::exception_ptr) { add(data.errors, std::move(text)); });
        installGlobals();
    }
    ~BridgeTest() override
    {
        state->close();
        state->setPrintHandler({});
        state->setErrorHandler({});
        GuiExecutor::setStartBound(std::chrono::seconds(5));
        GuiExecutor::instance().serve();
        shared = nullptr;
    }

    void installGlobals()
    {
        std::future<bool> registered = state->addLib(new BridgeTestLib);
        EXPECT_TRUE(vnluabind::widget::waitServing(*state, registered));
        state->protect([](lua_State *L) {
            lua_pushcfunction(L, capture);
            lua_setglobal(L, "capture");
            lua_pushcfunction(L, isLuaThread);
            lua_setglobal(L, "isLuaThread");
            lua_pushcfunction(L, onGuiThread);
            lua_setglobal(L, "onGuiThread");
        });
    }

    // An element over the object as a Lua global, made on this (the GUI)
    // thread.
    template <class Element = ElementBase> Element *bindGlobal(const char *name, QObject *object)
    {
        Element *element = nullptr;
        state->protect([&](lua_State *L) {
            element = new Element(state.get());
            vnlua::Bind::pushNew(L, element);
            element->setObject(object);
            lua_setglobal(L, name);
        });
        return element;
    }

    // Runs the text as a console line and waits for it while this thread
    // serves its events; returns the errors the line reported.
    std::vector<std::string> run(const std::string &line)
    {
        const size_t before = count(data.errors);
        const std::string marker = "<<end " + std::to_string(++lines) + ">>";
        state->doString(line.c_str());
        state->doString(("print('" + marker + "')").c_str());
        EXPECT_TRUE(QTest::qWaitFor([&] { return contains(data.prints, marker); }, 20000)) << line;
        std::lock_guard guard(data.mutex);
        return {data.errors.begin() + static_cast<std::ptrdiff_t>(before), data.errors.end()};
    }

    struct LineError
    {
        const char *line;
        const char *error;
    };
    // Each line raises one error containing its text.
    void expectEachRaises(std::initializer_list<LineError> cases)
    {
        for (const LineError &c : cases) {
            SCOPED_TRACE(c.line);
            const std::vector<std::string> errors = run(c.line);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
        }
    }

    // Restarts the state, noting how long that took, and shows that a line
    // then runs on the new one.
    void expectRestartRunsTheNextLine()
    {
        QElapsedTimer timer;
        timer.start();
        state->restart();
        ::testing::Test::RecordProperty("restart_ms", static_cast<int>(timer.elapsed()));
        installGlobals();
        EXPECT_TRUE(run("print('next line')").empty());
        EXPECT_TRUE(printed("next line"));
    }

    // Waits without serving anything on this thread.
    bool waitBlocked(const std::function<bool()> &condition)
    {
        std::unique_lock guard(data.mutex);
        return data.condition.wait_for(guard, std::chrono::seconds(20), condition);
    }

    std::vector<std::string> prints()
    {
        std::lock_guard guard(data.mutex);
        return data.prints;
    }
    bool printed(const std::string &text) { return contains(data.prints, text); }
    size_t printCount(const std::string &text)
    {
        std::lock_guard guard(data.mutex);
        return static_cast<size_t>(std::count(data.prints.begin(), data.prints.end(), text));
    }
    bool errorContaining(const std::string &text)
    {
        std::lock_guard guard(data.mutex);
        return std::any_of(data.errors.begin(), data.errors.end(),
                           [&](const std::string &error) { return error.find(text) != std::string::npos; });
    }
    QPointer<QObject> captured(size_t index)
    {
        std::lock_guard guard(data.mutex);
        return index < data.captured.size() ? data.captured[index] : QPointer<QObject>();
    }

    Shared data;
    // Parent of the test's own objects, so that no deletion rule takes them.
    QWidget window;
    QLuaConsole console;
    std::shared_ptr<vnlua::State> state;

private:
    void add(std::vector<std::string> &list, std::string text)
    {
        {
            std::lock_guard guard(data.mutex);
            list.push_back(std::move(text));
        }
        data.condition.notify_all();
    }
    size_t count(const std::vector<std::string> &list)
    {
        std::lock_guard guard(data.mutex);
        return list.size();
    }
    bool contains(const std::vector<std::string> &list, const std::string &text)
    {
        std::lock_guard guard(data.mutex);
        return std::find(list.begin(), list.end(), text) != list.end();
    }

    int lines = 0;
};

} // namespace bridgetest

#pragma once

#include "bridge_test_support.h"
#include "connect_harness.h"

#include "luabind/vndsp_connect_lib.h"
#include "luabind/vndsp_model_lib.h"
#include "model/dsp_model.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vndsptest {

inline std::atomic<int> linesDone{0};

// Lua: lineDone() marks the end of a line for runServing.
inline int lineDone(lua_State *)
{
    ++linesDone;
    vnluabind::widget::GuiExecutor::instance().poke();
    return 0;
}

// The connection stand-in, noting the thread that starts and stops the worker.
class ThreadNotingHarness : public ConnectHarness
{
public:
    void start() override
    {
        note();
        ConnectHarness::start();
    }
    void stop(bool) override { note(); }
    std::vector<std::thread::id> controlThreads()
    {
        std::lock_guard guard(m_mutex);
        return m_threads;
    }

private:
    void note()
    {
        std::lock_guard guard(m_mutex);
        m_threads.push_back(std::this_thread::get_id());
    }
    std::mutex m_mutex;
    std::vector<std::thread::id> m_threads;
};

// The program's threaded State with the connection and model libraries over
// a fresh model and the connection stand-in; "c" and "m" are the globals of
// one connection and one model object.
class VnDspBindings : public bridgetest::BridgeTest
{
protected:
    VnDspBindings()
    {
        model = vndsp::model::DspModel::instance();
        model->setVersion(212);
        harness = std::make_unique<ThreadNotingHarness>();
        std::future<bool> connect = state->addLib(new vnluabind::VnDspConnectLib);
        std::future<bool> dsp = state->addLib(new vnluabind::VnDspModelLib);
        EXPECT_TRUE(vnluabind::widget::waitServing(*state, connect));
        EXPECT_TRUE(vnluabind::widget::waitServing(*state, dsp));
        state->protect([](lua_State *L) {
            lua_pushcfunction(L, lineDone);
            lua_setglobal(L, "lineDone");
        });
        EXPECT_TRUE(runServing("c = require('vndspconnect').instance() m = require('vndspmodel').instance()")
                        .empty());
    }
    ~VnDspBindings() override
    {
        // Nothing of Lua may run on once the harness and the model are gone:
        // the closed engine's finalizers run on a thread of its own.
        state->close();
        EXPECT_TRUE(QTest::qWaitFor(
            [this] {
                const vnlua::State::Stopping left = state->stopping();
                return left.stopping + left.givenUp + left.closing == 0;
            },
            30000));
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return model->waitGeneratorIdle(std::chrono::steady_clock::now()); }, 30000));
        harness.reset();
        delete vndsp::model::DspModel::instance();
    }

    // Runs the text as a console line while this thread serves GUI work as
    // it arrives; returns the errors the line reported.
    std::vector<std::string> runServing(const std::string &line)
    {
        const size_t before = errorCount();
        const int target = linesDone.load() + 1;
        state->doString(line.c_str());
        state->doString("lineDone()");
        EXPECT_TRUE(vnluabind::widget::GuiExecutor::instance().serveUntil(
            [target] { return linesDone.load() >= target; },
            std::chrono::steady_clock::now() + std::chrono::seconds(20)))
            << line;
        std::lock_guard guard(data.mutex);
        return {data.errors.begin() + static_cast<std::ptrdiff_t>(before), data.errors.end()};
    }

    // Runs the line and gives what it printed.
    std::vector<std::string> printedBy(const std::string &line)
    {
        const size_t before = prints().size();
        const std::vector<std::string> errors = runServing(line);
        EXPECT_TRUE(errors.empty()) << line << ": " << (errors.empty() ? "" : errors.front());
        std::vector<std::string> all = prints();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    size_t errorCount()
    {
        std::lock_guard guard(data.mutex);
        return data.errors.size();
    }
    std::string printedOne(const std::string &line)
    {
        const std::vector<std::string> lines = printedBy(line);
        EXPECT_EQ(lines.size(), 1u) << line;
        return lines.empty() ? std::string() : lines.front();
    }

    vndsp::model::DspModel *model = nullptr;
    std::unique_ptr<ThreadNotingHarness> harness;
};

} // namespace vndsptest

// The hand-over between the Lua thread and the GUI thread: neither waits for
// the other without end, whatever each holds.
#include "bridge_test_support.h"

#include "base/gui_hand_over.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace bridgetest {

namespace {

class GuiPolicy : public BridgeTest
{
protected:
    GuiPolicy()
    {
        edit = new QLineEdit(&window);
        bindGlobal("e", edit);
    }

    QLineEdit *edit;
};

} // namespace

// The GUI thread waits for the State lock (a script file) while the Lua
// thread holds it and waits for the GUI thread, a thousand times over.
TEST_F(GuiPolicy, ScriptFileWaitsOutALineOfWaitedWrites)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("read.lua"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("print('file read', e.text)\n");
    file.close();

    QElapsedTimer timer;
    timer.start();
    state->doString("for i = 0, 999 do e.text = tostring(i) end");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !edit->text().isEmpty(); }, 20000));
    state->doFile(path.toStdString());
    EXPECT_TRUE(printed("file read\t999"));
    ::testing::Test::RecordProperty("writes_and_file_ms", static_cast<int>(timer.elapsed()));
    EXPECT_TRUE(run("").empty());
}

TEST_F(GuiPolicy, RestartEndsALineLoopingOnWaitedWrites)
{
    state->doString("while true do e.text = 'x' end");
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->text() == "x"; }, 20000));
    expectRestartRunsTheNextLine();
}

// The GUI thread is inside a started "create" item (as in a dialog's own
// event loop) when a stop comes: the line ends at once, and what the item
// made goes once it ends.
TEST_F(GuiPolicy, StopDuringAStartedCreateItem)
{
    std::thread closer;
    std::atomic<bool> closed{false};
    bool reported = false;
    bool aliveWhileHeld = false;
    data.whileHeld = [&] {
        closer = std::thread([this, &closed] {
            state->close();
            closed.store(true);
        });
        // The line has ended once its engine is freed (it reports nothing
        // then: a closed engine is silent).
        reported = QTest::qWaitFor(
            [&] {
                const vnlua::State::Stopping left = state->stopping();
                return closed.load() && left.stopping + left.givenUp + left.closing == 0;
            },
            20000);
        aliveWhileHeld = !captured(0).isNull();
    };
    state->doString("local t = require 'bridgetest'; held = t.held()");
    ASSERT_TRUE(QTest::qWaitFor([&] { return closer.joinable(); }, 20000));
    EXPECT_TRUE(reported);
    EXPECT_TRUE(aliveWhileHeld);
    closer.join();
    GuiExecutor::instance().serve();
    const QPointer<QObject> made = captured(0);
    EXPECT_TRUE(made.isNull());
}

TEST_F(GuiPolicy, AnItemNotStartedInTimeIsWithdrawn)
{
    edit->setText(QStringLiteral("before"));
    GuiExecutor::setStartBound(std::chrono::milliseconds(100));
    state->doString("e.text = 'after'");
    // This thread serves nothing until the line has reported.
    EXPECT_TRUE(waitBlocked([&] { return !data.errors.empty(); }));
    EXPECT_TRUE(errorContaining("timed out waiting for the GUI thread"));
    EXPECT_TRUE(run("").empty());
    EXPECT_EQ(edit->text(), "before");
}

TEST_F(GuiPolicy, AGuiWaitForALibraryServesTheLineBeforeIt)
{
    state->doString("print('line started'); e.text = 'from the line'");
    ASSERT_TRUE(waitBlocked([&] {
        return std::find(data.prints.begin(), data.prints.end(), "line started") != data.prints.end();
    }));
    struct Extra : vnlua::Lib
    {
        Extra()
            : Lib("extra")
        {}
    };
    std::future<bool> registered = state->addLib(new Extra);
    EXPECT_TRUE(vnluabind::widget::waitServing(*state, registered));
    EXPECT_TRUE(registered.get());
    EXPECT_EQ(edit->text(), "from the line");
}

TEST_F(GuiPolicy, PostedWorkFromAnotherThreadRunsInOrderBeforeAWaitedRead)
{
    const QPointer<QLineEdit> target(edit);
    QString read;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i)
            ElementBase::executeInGuiThread([target, i] {
                if (target)
                    target->setText(QString::number(i));
            });
        auto text = std::make_shared<QString>();
        EXPECT_TRUE(ElementBase::waitExecuteFromGuiThread([target, text] { *text = target->text(); }));
        read = *text;
        finished = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 20000));
    worker.join();
    EXPECT_EQ(read, "999");
}

// A script's call to the GUI thread and a model step a worker hands there
// after it run in the order posted, both inside the GUI thread's serving
// wait, and the worker's wait ends with its step.
TEST_F(GuiPolicy, AScriptsCallAndAModelStepRunInTheOrderPostedInAServingWait)
{
    using namespace std::chrono_literals;
    std::vector<std::string> order;
    std::promise<void> scriptCallPosted;
    std::thread script([&] {
        ElementBase::executeInGuiThread([&order] { order.push_back("script call"); });
        scriptCallPosted.set_value();
    });
    std::promise<void> stepPosted;
    std::atomic<bool> waited{false};
    std::thread worker([&] {
        scriptCallPosted.get_future().wait();
        const std::shared_ptr<vn::HandedWork> step =
            vn::GuiHandOver::instance().post([&order] { order.push_back("model step"); });
        stepPosted.set_value();
        waited = step->waitFor([](vn::HandedWork::Phase phase) { return phase == vn::HandedWork::Done; },
                               vn::HandedWork::Clock::now() + 20s);
    });
    // Both are queued before this thread serves.
    stepPosted.get_future().wait();
    const bool served = vnluabind::widget::GuiExecutor::instance().serveUntil(
        [&] { return order.size() == 2; }, std::chrono::steady_clock::now() + 20s);
    script.join();
    worker.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE(waited);
    EXPECT_EQ(order, (std::vector<std::string>{"script call", "model step"}));
}

// A stop of the State ends the GUI thread's wait for work on its Lua thread
// at once, far before the wait's own deadline, while that work is stuck.
TEST_F(GuiPolicy, AStopEndsAServingWaitForTheLuaThreadAtOnce)
{
    using namespace std::chrono_literals;
    std::promise<void> started;
    auto release = std::make_shared<std::promise<void>>();
    std::future<bool> stuck = state->post([&started, held = release->get_future().share()](vnlua::State *) {
        started.set_value();
        held.wait();
    });
    started.get_future().wait();
    std::thread closer([&] { state->close(); });
    const auto start = std::chrono::steady_clock::now();
    const bool ready = vnluabind::widget::waitServing(*state, stuck, start + 60s);
    const auto waited = std::chrono::steady_clock::now() - start;
    release->set_value();
    closer.join();
    EXPECT_FALSE(ready);
    // Judged far from the deadline: a stop is told at once, not at a look.
    EXPECT_LT(waited, 30s);
    ::testing::Test::RecordProperty(
        "stop_to_end_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
}

} // namespace bridgetest

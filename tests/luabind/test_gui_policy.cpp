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

namespace {

// The GUI thread's loop as a test has it: never asked to serve, so only a
// wait that serves runs what is handed over.
class UnaskedLoop : public vn::GuiEventLoop
{
public:
    bool isCurrent() const override { return vnluabind::widget::GuiExecutor::onGuiThread(); }
    void askToServe() override {}
};

} // namespace

// Work a worker hands to the GUI thread, as the connection does with the
// model's conversions for the device, runs inside the GUI thread's wait that
// serves its own items, and the worker's wait ends with it.
TEST_F(GuiPolicy, AServingWaitRunsWhatAWorkerHandsToTheGuiThread)
{
    using namespace std::chrono_literals;
    static int loop;
    vn::GuiHandOver::instance().useEventLoop(&loop, [] { return std::make_unique<UnaskedLoop>(); });
    std::atomic<bool> ran{false};
    std::atomic<bool> waited{false};
    std::thread worker([&] {
        const std::shared_ptr<vn::HandedWork> handed =
            vn::GuiHandOver::instance().post([&] { ran = vnluabind::widget::GuiExecutor::onGuiThread(); });
        waited = handed->waitFor([](vn::HandedWork::Phase phase) { return phase == vn::HandedWork::Done; },
                                 vn::HandedWork::Clock::now() + 20s);
    });
    const bool served = vnluabind::widget::GuiExecutor::instance().serveUntil(
        [&] { return ran.load(); }, std::chrono::steady_clock::now() + 20s);
    worker.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE(waited);
}

} // namespace bridgetest

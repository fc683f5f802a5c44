#include "app/connected_device_button.h"

#include "qt_printers.h"

#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A button over a connection and checker whose state the test sets.
class ConnectedDeviceButtonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        button = std::make_unique<ConnectedDeviceButton>();
        ConnectedDeviceButton::Sources sources;
        sources.connectState = [this] { return connectState; };
        sources.isConnected = [this] { return connected; };
        sources.productImagePath = [] { return QStringLiteral(":/images/icon_usb_16x16.png"); };
        sources.firmwareAvailability = [this] { return availability; };
        sources.updateState = [this] { return updateState; };
        button->setSources(sources);
        clock.start();
    }

    // Waits (bounded) for the text and returns when it appeared, or -1.
    qint64 shownAt(const QString &text)
    {
        if (!QTest::qWaitFor([&] { return button->text() == text; }, 20000))
            return -1;
        return clock.nsecsElapsed();
    }

    // The shortest time the button's delay can last: its timer is a coarse
    // one, which Qt lets fire up to 5 % early, at a time cut to whole
    // milliseconds.
    static qint64 shortestDelayNs()
    {
        const qint64 delayMs = ConnectedDeviceButtonTimings().delay.count();
        return (delayMs - delayMs / 20 - 1) * 1000000;
    }

    int connectState = 0;
    bool connected = false;
    int availability = 0;
    int updateState = 0;
    std::unique_ptr<ConnectedDeviceButton> button;
    QElapsedTimer clock;
};

// Each replayed state reaches the button as a queued call of its own; the
// button's text before each call and at the end is every text it showed. A
// busy GUI thread may run two calls in one pass of its event loop, so the
// texts are taken as the calls arrive.
class ShownTexts : public QObject
{
public:
    explicit ShownTexts(QPushButton *button)
        : button(button)
    {
        button->installEventFilter(this);
    }

    QStringList texts() const { return shown + QStringList{button->text()}; }
    int calls = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) {
            ++calls;
            if (shown.isEmpty() || shown.last() != button->text())
                shown << button->text();
        }
        return false;
    }

private:
    QPushButton *button;
    QStringList shown;
};

TEST_F(ConnectedDeviceButtonTest, BurstIsReplayedInOrder)
{
    ShownTexts seen(button.get());
    // The button's thread sleeps a whole pace after each state it replays,
    // so the third comes two paces after the burst at the earliest, however
    // late the GUI thread runs the calls: a bound a busy machine only eases.
    const qint64 pushed = clock.nsecsElapsed();
    for (const int state : {ConnectedDeviceButton::Searching, ConnectedDeviceButton::Connecting,
                            ConnectedDeviceButton::Synchronizing})
        button->pushConnectState(state);
    const qint64 shown = shownAt(QStringLiteral("Synchronizing  "));
    ASSERT_GE(shown, 0);
    EXPECT_GE(shown - pushed, 2 * ConnectedDeviceButtonTimings().pace.count() * 1000000);
    EXPECT_EQ(seen.texts(),
              (QStringList{QStringLiteral("Offline Mode  "), QStringLiteral("Searching for Devices ...  "),
                           QStringLiteral("Connecting  "), QStringLiteral("Synchronizing  ")}));
    EXPECT_EQ(seen.calls, 3);
    EXPECT_TRUE(button->isAnimating());
}

TEST_F(ConnectedDeviceButtonTest, ConnectedShowsTheStateAfterTheDelay)
{
    connected = true;
    // A second Connected within the first's delay restarts it; the state then
    // is what shows. The first delay would show "Connected": a try whose
    // second push came too late for that is made again.
    connectState = ConnectedDeviceButton::Connected;
    qint64 pushed = -1;
    for (int attempt = 0; attempt < 20 && pushed < 0; ++attempt) {
        button->onConnectStateChanged(ConnectedDeviceButton::Searching);
        button->pushConnectState(ConnectedDeviceButton::Connected);
        QTest::qWait(200);
        const qint64 beforeSecond = clock.nsecsElapsed();
        button->pushConnectState(ConnectedDeviceButton::Connected);
        if (button->text() == QStringLiteral("Searching for Devices ...  "))
            pushed = beforeSecond;
        else
            ASSERT_GE(shownAt(QStringLiteral("Connected  ")), 0);
    }
    ASSERT_GE(pushed, 0) << "no second push came within the first's delay";
    connectState = ConnectedDeviceButton::Tuning;
    const qint64 shown = shownAt(QStringLiteral("Tuning  "));
    ASSERT_GE(shown, 0);
    EXPECT_GE(shown - pushed, shortestDelayNs());
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(ConnectedDeviceButtonTest, UpdateStates)
{
    connected = true;
    connectState = ConnectedDeviceButton::Connected;
    availability = 1;
    button->onConnectStateChanged(ConnectedDeviceButton::Connected);
    EXPECT_EQ(button->text(), QStringLiteral("Firmware Update Available  "));

    button->onUpdateStateChanged(2);
    EXPECT_EQ(button->text(), QStringLiteral("Firmware Update Available  "));
    EXPECT_FALSE(button->isAnimating());

    button->pushUpdateState(3);
    EXPECT_GE(shownAt(QStringLiteral("Downloading Firmware Update  ")), 0);
    EXPECT_TRUE(button->isAnimating());

    availability = 0;
    // Read before the push: the delay starts after it.
    const qint64 pushed = clock.nsecsElapsed();
    button->pushUpdateState(0);
    const qint64 shown = shownAt(QStringLiteral("Connected  "));
    ASSERT_GE(shown, 0);
    EXPECT_GE(shown - pushed, shortestDelayNs());
    EXPECT_FALSE(button->isAnimating());
}

TEST_F(ConnectedDeviceButtonTest, IconAndEnabledStateFollowTheConnection)
{
    connected = true;
    button->onConnectStateChanged(ConnectedDeviceButton::Connected);
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->icon().isNull());
    EXPECT_EQ(button->iconSize(), QSize(28, 28));

    button->onConnectStateChanged(ConnectedDeviceButton::ConnectedRecovery);
    EXPECT_EQ(button->text(), QStringLiteral("Recovery  "));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_FALSE(button->icon().isNull());

    // Synchronizing keeps the enabled state it finds.
    button->onConnectStateChanged(ConnectedDeviceButton::Synchronizing);
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->isAnimating());

    connected = false;
    button->onConnected(false);
    EXPECT_EQ(button->text(), QStringLiteral("Disconnected  "));
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(button->icon().isNull());
    EXPECT_FALSE(button->isAnimating());

    struct Row
    {
        int state;
        const char *text;
        bool animating;
    };
    for (const Row row :
         {Row{0, "Offline Mode  ", false}, Row{4, "Connected  ", false},
          Row{5, "Connecting in recovery mode  ", true}, Row{7, "Updating Firmware  ", true},
          Row{8, "Restarting  ", true}, Row{9, "Factory Resetting  ", true},
          Row{11, "Transferring Data  ", true}, Row{12, "Transferring Data  ", true},
          Row{13, "Tuning  ", true}, Row{14, "Offline Mode  ", false}, Row{15, "Disconnected  ", false},
          Row{16, "Offline Mode  ", false}, Row{17, "Incompatible Device  ", false},
          Row{18, "Offline Mode  ", false}, Row{19, "Offline Mode  ", false}}) {
        SCOPED_TRACE(row.state);
        button->onConnectStateChanged(row.state);
        EXPECT_EQ(button->text(), QString::fromLatin1(row.text));
        EXPECT_EQ(button->isAnimating(), row.animating);
    }
}

// The names of this process's threads (Linux keeps 15 bytes of each).
int threadsNamed(const std::string &name)
{
    int count = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

TEST_F(ConnectedDeviceButtonTest, DestructionJoinsTheThreadWithStatesQueued)
{
    EXPECT_EQ(threadsNamed("ConnectedDevice"), 1);
    for (int i = 0; i < 5; ++i)
        button->pushConnectState(ConnectedDeviceButton::Connecting);
    button.reset();
    EXPECT_EQ(threadsNamed("ConnectedDevice"), 0);
}

} // namespace

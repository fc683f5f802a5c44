// The logging page: rows from the bus device objects' log feeds, views,
// search, tabs, switches, the row limit and following new rows.

#include "bus_pump.h"
#include "busdiag/busdiag_timings.h"
#include "busdiag/general_test_widget.h"
#include "busdiag/log_models.h"
#include "busdiag/log_row_header.h"
#include "gtest_wait.h"
#include "log_widget_fixture.h"
#include "queued_calls.h"
#include "sim_client.h"
#include "style_test_support.h"
#include "widgets/qswitch.h"
#include "widgets/recording_dialogs.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <thread>

using namespace vndsp::masternode;
using vndsp::connect::AbstractVnpConnect;

namespace {

MostMsgStruct mostMessage(uint16_t function, std::vector<uint8_t> data = {})
{
    MostMsgStruct msg{};
    msg.address = 0x0401;
    msg.fblockId = 0x22;
    msg.instId = 1;
    msg.fktId = function;
    msg.opType = 1;
    msg.length = uint16_t(data.size());
    std::copy(data.begin(), data.end(), msg.data);
    return msg;
}

class LogWidgetTest : public LogWidgetFixture
{
protected:
    QTabWidget *tabs() const { return widget->findChild<QTabWidget *>(QStringLiteral("tabWidget")); }
    QVBoxLayout *layout(const char *name) const
    {
        return widget->findChild<QVBoxLayout *>(QLatin1String(name));
    }
    template <typename T> T *child(const char *name) const
    {
        return widget->findChild<T *>(QLatin1String(name));
    }
    // What the device objects report, as the endpoints hand it to them on
    // the engine's thread (here on the test's own).
    void logMost(const MostMsgStruct &msg, uint8_t rx) const
    {
        harness->mostDevice()->onLog(std::make_shared<MostMsgStruct>(msg), rx);
    }
    void logMostEvent(MostEventType kind, QVnpMostEventData data) const
    {
        harness->mostDevice()->onEvent(kind, std::move(data));
    }
    void logA2b(const A2bMsgStruct &msg, uint8_t rx) const
    {
        harness->a2bDevice()->onLog(std::make_shared<A2bMsgStruct>(msg), rx);
    }
    void logA2bEvent(A2bEventType kind, QVnpA2bEventData data) const
    {
        harness->a2bDevice()->onEvent(kind, std::move(data));
    }
    void logCan(const CanFrameStruct &frame, uint8_t rx) const
    {
        harness->canDevice()->onLog(std::make_shared<CanFrameStruct>(frame), rx);
    }
    void logUds(const UdsMsgStruct &msg, uint8_t rx) const { harness->udsDevice()->onLog(&msg, rx); }

    int rows(int tab) const { return widget->logModel(tab)->rowCount(); }
    int shown(int tab) const { return widget->logView(tab)->model()->rowCount(); }
    QString cell(int tab, int row, int column) const
    {
        QAbstractItemModel *model = widget->logModel(tab);
        return model->data(model->index(row, column)).toString();
    }
    std::vector<bool> enabledTabs() const
    {
        std::vector<bool> enabled;
        for (int tab = 0; tab < 4; ++tab)
            enabled.push_back(tabs()->isTabEnabled(tab));
        return enabled;
    }
};

struct RestoreTimings
{
    BusDiagTimings saved = busDiagTimings();
    ~RestoreTimings() { busDiagTimings() = saved; }
};

// A thousand frames that came while the window was busy reach it as one
// batch, not as a thousand queued calls.
TEST_F(LogWidgetTest, DeviceTrafficFromAnotherThreadReachesItsTabInOrder)
{
    widget->show();
    vn::test::QueuedCalls calls;
    qApp->installEventFilter(&calls);
    emit harness->connected(false); // the CAN tab is disabled, its log still records
    std::thread device([this] {
        for (uint32_t id = 0; id < 1000; ++id)
            engine.canHandler()(CanEventReceive, std::make_shared<CanFrameStruct>(canFrame(id)));
        engine.mostHandler()(MostEventType(7), uint8_t(0));
        engine.a2bHandler()(A2bEventDiscoveryStatus, std::pair<uint16_t, uint16_t>(1, 12));
        UdsMsgStruct reply{};
        reply.serviceId = 0x50;
        reply.length = 1;
        reply.data[0] = 0x02;
        engine.udsHandler()(&reply);
    });
    device.join();
    WAIT_EQ(rows(LogWidget::CanTab), 1000);
    for (int row = 0; row < 1000; ++row)
        ASSERT_EQ(cell(LogWidget::CanTab, row, 2), logHexText(uint32_t(row))) << row;
    EXPECT_EQ(cell(LogWidget::CanTab, 0, 1), QStringLiteral("RX"));
    WAIT_EQ(rows(LogWidget::MostTab), 1);
    EXPECT_EQ(cell(LogWidget::MostTab, 0, 8), QStringLiteral("Network Up"));
    WAIT_EQ(rows(LogWidget::A2bTab), 1);
    EXPECT_EQ(cell(LogWidget::A2bTab, 0, 5), QStringLiteral(".Discovery.Success. 0c nodes discovered"));
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    EXPECT_EQ(cell(LogWidget::UdsTab, 0, 2), QStringLiteral("50"));
    EXPECT_FALSE(tabs()->isTabEnabled(LogWidget::CanTab));
    qApp->removeEventFilter(&calls);
    EXPECT_LE(calls.count, 10);
}

// The feed's own filter: message kinds that come as events (a MOST message
// received or sent, an A2B message) make no network row; the other kinds do,
// in the order they came. The device objects never pass message kinds on,
// so the feed is given them here directly.
TEST_F(LogWidgetTest, TheFeedShowsNetworkEventsButNoMessageKinds)
{
    const auto pushEvent = []<typename Entry>(vndsp::connect::LogFeed<Entry> &feed, auto kind, auto data) {
        feed.push([&] { return vndsp::connect::BusLogSource<Entry>::eventEntry(kind, data); });
    };
    auto &most = harness->mostDevice()->logFeed();
    auto &a2b = harness->a2bDevice()->logFeed();
    const auto message = std::make_shared<MostMsgStruct>(mostMessage(0x400));
    pushEvent(most, MostEventReceive, QVnpMostEventData(message));
    pushEvent(most, MostEventTransmit, QVnpMostEventData(message));
    pushEvent(most, MostEventType(8), QVnpMostEventData(0));
    pushEvent(a2b, A2bEventReceive, QVnpA2bEventData(std::make_shared<A2bMsgStruct>()));
    pushEvent(a2b, A2bEventDiscoveryStatus, QVnpA2bEventData(Discovery{1, 3}));
    // And as the device objects report them.
    logMostEvent(MostEventType(7), 0);
    logMostEvent(MostEventTransmit, message);
    WAIT_EQ(rows(LogWidget::MostTab), 2);
    EXPECT_EQ(cell(LogWidget::MostTab, 0, 1), QStringLiteral("Network"));
    EXPECT_EQ(cell(LogWidget::MostTab, 1, 1), QStringLiteral("Network"));
    EXPECT_EQ(cell(LogWidget::MostTab, 1, 8), QStringLiteral("Network Up"));
    WAIT_EQ(rows(LogWidget::A2bTab), 1);
    EXPECT_EQ(cell(LogWidget::A2bTab, 0, 1), QStringLiteral("Network"));
    QCoreApplication::processEvents();
    EXPECT_EQ(rows(LogWidget::MostTab), 2);
    EXPECT_EQ(rows(LogWidget::A2bTab), 1);
}

// Each record keeps the moment it arrived, however the records were handed
// over: three frames 1.5 s apart that reach the window in one batch show
// times 1.5 s apart.
TEST_F(LogWidgetTest, RecordsOfABatchKeepTheirOwnArrivalTimes)
{
    const auto start = std::chrono::steady_clock::now() - std::chrono::seconds(3);
    auto &feed = harness->canDevice()->logFeed();
    for (int i = 0; i < 3; ++i) {
        feed.push([&] {
            vndsp::connect::CanLogEntry entry;
            entry.rx = 1;
            entry.message = canFrame(uint32_t(i));
            entry.arrived = start + std::chrono::milliseconds(1500 * i);
            return entry;
        });
    }
    // Nothing ran on this thread meanwhile: the three arrive as one batch.
    WAIT_EQ(rows(LogWidget::CanTab), 3);
    constexpr int Day = 24 * 3600 * 1000;
    const auto msecs = [&](int row) {
        const QTime time = QTime::fromString(cell(LogWidget::CanTab, row, 0), QStringLiteral("hh:mm:ss.zzz"));
        EXPECT_TRUE(time.isValid()) << row;
        return time.msecsSinceStartOfDay();
    };
    for (int row = 1; row < 3; ++row)
        EXPECT_EQ((msecs(row) - msecs(row - 1) + Day) % Day, 1500) << row;
}

// The device loses the link while a bus carries traffic: the log shows a
// row where frames may be missing, after the frames that came, and the tab
// counts the losses until the log is cleared.
TEST_F(LogWidgetTest, ALinkLostUnderTrafficIsMarkedAndCounted)
{
    tabs()->setCurrentIndex(LogWidget::CanTab);
    widget->show();
    auto *label = child<QLabel>("canDropped");
    std::thread device([this] {
        for (uint32_t id = 0; id < 3; ++id)
            engine.canHandler()(CanEventReceive, std::make_shared<CanFrameStruct>(canFrame(id)));
    });
    device.join();
    for (int loss = 0; loss < 2; ++loss) {
        harness->canDevice()->markLinkLost();
        harness->mostDevice()->markLinkLost(); // a quiet bus lost nothing
        engine.canHandler()(CanEventReceive, std::make_shared<CanFrameStruct>(canFrame(3)));
    }
    WAIT_EQ(rows(LogWidget::CanTab), 7);
    EXPECT_EQ(cell(LogWidget::CanTab, 3, 1), QStringLiteral("Link"));
    EXPECT_EQ(cell(LogWidget::CanTab, 3, 4), QStringLiteral("link lost: frames may be missing"));
    EXPECT_EQ(cell(LogWidget::CanTab, 3, 2), QString());
    EXPECT_EQ(cell(LogWidget::CanTab, 5, 1), QStringLiteral("Link"));
    EXPECT_EQ(cell(LogWidget::CanTab, 6, 2), logHexText(3));
    EXPECT_EQ(label->text(), QStringLiteral("Link lost: 2"));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(rows(LogWidget::MostTab), 0);
    // A bus that only sent: the row tells how many of its sends the link
    // took with it.
    harness->udsDevice()->markLinkLost(744);
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    EXPECT_EQ(cell(LogWidget::UdsTab, 0, widget->logModel(LogWidget::UdsTab)->columnCount() - 1),
              QStringLiteral("link lost: frames may be missing, 744 sends never reached the device"));
    child<QPushButton>("clearBtn")->click();
    EXPECT_TRUE(label->isHidden());
}

// A script run ended with sends still queued: the bus log says in one row
// how many never left, and counts no lost link.
TEST_F(LogWidgetTest, TheSendsAnEndedRunLeftQueuedAreCountedInOneRow)
{
    widget->show();
    harness->udsDevice()->markDropped(19);
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    EXPECT_EQ(cell(LogWidget::UdsTab, 0, 1), QStringLiteral("Dropped"));
    EXPECT_EQ(cell(LogWidget::UdsTab, 0, widget->logModel(LogWidget::UdsTab)->columnCount() - 1),
              QStringLiteral("dropped: the script run ended, 19 of its sends never left"));
    const auto *label = child<QLabel>("udsDropped");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->isHidden());
}

TEST_F(LogWidgetTest, ASentMessageShowsWhenQueuedAndAgainWhenTheDeviceSentIt)
{
    const MostMsgStruct msg = mostMessage(0x400, {0x64});
    most()->send(msg);
    WAIT_EQ(rows(LogWidget::MostTab), 1);
    EXPECT_EQ(cell(LogWidget::MostTab, 0, 1), QStringLiteral("TX"));
    std::thread device(
        [&] { engine.mostHandler()(MostEventTransmit, std::make_shared<MostMsgStruct>(msg)); });
    device.join();
    WAIT_EQ(rows(LogWidget::MostTab), 2);
    EXPECT_EQ(cell(LogWidget::MostTab, 1, 1), QStringLiteral("TX"));
    EXPECT_EQ(cell(LogWidget::MostTab, 1, 7), QStringLiteral("64 "));
}

TEST_F(LogWidgetTest, ViewsAreSetUpOnlyOnceShown)
{
    EXPECT_EQ(tabs()->currentIndex(), LogWidget::UdsTab);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, true, true}));
    for (const char *name : {"vMostLogLayout", "vA2bLogLayout", "vCanLogLayout", "vUdsLogLayout"})
        EXPECT_EQ(layout(name)->count(), 1) << name;

    widget->show();
    QVBoxLayout *uds = layout("vUdsLogLayout");
    ASSERT_EQ(uds->count(), 2);
    QTableView *view = widget->logView(LogWidget::UdsTab);
    EXPECT_EQ(uds->itemAt(1)->widget(), view);
    EXPECT_EQ(view->columnWidth(3), 200);
    EXPECT_TRUE(view->horizontalHeader()->stretchLastSection());
    widget->hide();
    widget->show();
    EXPECT_EQ(uds->count(), 2);
    EXPECT_EQ(layout("vMostLogLayout")->count(), 1);
}

TEST_F(LogWidgetTest, ATabChosenWhileHiddenIsClearedButSetUpOnlyWhenShown)
{
    tabs()->setCurrentIndex(LogWidget::A2bTab);
    logA2b(A2bMsgStruct{}, 1);
    WAIT_EQ(rows(LogWidget::A2bTab), 1);
    logUds(UdsMsgStruct{}, 1);
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    child<QPushButton>("clearBtn")->click();
    EXPECT_EQ(rows(LogWidget::A2bTab), 0);
    EXPECT_EQ(rows(LogWidget::UdsTab), 1);
    EXPECT_EQ(layout("vA2bLogLayout")->count(), 1);
    widget->show();
    EXPECT_EQ(layout("vA2bLogLayout")->count(), 2);
    EXPECT_EQ(layout("vUdsLogLayout")->count(), 1);
}

TEST_F(LogWidgetTest, SearchFieldsFilterTheirOwnTab)
{
    logMost(mostMessage(0xABC), 1);
    logMost(mostMessage(0x123), 1);
    logA2b(A2bMsgStruct{}, 1);
    logCan(canFrame(0xABC), 1);
    logCan(canFrame(0x123), 1);
    WAIT_EQ(rows(LogWidget::CanTab), 2);

    child<QLineEdit>("mostSearchText")->setText(QStringLiteral("abc"));
    EXPECT_EQ(shown(LogWidget::MostTab), 1);
    EXPECT_EQ(shown(LogWidget::A2bTab), 1);
    EXPECT_EQ(shown(LogWidget::CanTab), 2);
    child<QLineEdit>("mostSearchText")->setText(QStringLiteral("("));
    EXPECT_EQ(shown(LogWidget::MostTab), 0);
    child<QLineEdit>("txtCanSearch")->setText(QStringLiteral("abc"));
    EXPECT_EQ(shown(LogWidget::CanTab), 1);
    child<QLineEdit>("mostSearchText")->setText(QString());
    EXPECT_EQ(shown(LogWidget::MostTab), 2);
}

TEST_F(LogWidgetTest, ClearLogWithAFilterEmptiesTheLogAndWhatWaitsForIt)
{
    tabs()->setCurrentIndex(LogWidget::MostTab);
    child<QLineEdit>("mostSearchText")->setText(QStringLiteral("abc"));
    logMost(mostMessage(0xABC), 1);
    logMost(mostMessage(0x123), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 2);
    logMost(mostMessage(0xABC), 1); // not yet shown
    widget->clearLog();
    EXPECT_EQ(rows(LogWidget::MostTab), 0);
    QTest::qWait(100);
    EXPECT_EQ(rows(LogWidget::MostTab), 0);
    logMost(mostMessage(0xABC), 0);
    WAIT_EQ(shown(LogWidget::MostTab), 1);
}

TEST_F(LogWidgetTest, TabsFollowTheConnectionAndTheController)
{
    emit harness->connected(false);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{false, false, false, true}));
    EXPECT_EQ(tabs()->currentIndex(), LogWidget::UdsTab);
    emit Masternode::instance()->enableCommunication(Masternode::Can);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(tabs()->currentIndex(), LogWidget::CanTab);
    emit harness->stateChanged(AbstractVnpConnect::Connected);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{false, false, true, true}));
    for (auto state :
         {AbstractVnpConnect::Updating, AbstractVnpConnect::Uploading, AbstractVnpConnect::Downloading}) {
        emit Masternode::instance()->enableCommunication(Masternode::Can);
        emit harness->stateChanged(state);
        EXPECT_EQ(enabledTabs(), (std::vector<bool>{false, false, false, false})) << state;
    }
    emit harness->connected(true);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, true, true}));
}

TEST_F(LogWidgetTest, SwitchesOpenAndCloseTheirBus)
{
    const std::vector<bool> all{true, true, true, true};
    widget->show();
    tabs()->setCurrentIndex(LogWidget::MostTab);
    tabs()->setCurrentIndex(LogWidget::UdsTab);
    auto *button = child<QSwitch>("mostEnableSwitch");
    // As a user clicks: one report per click.
    const auto click = [button] { QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center()); };

    engine.setAutoAnswer(1);
    click();
    EXPECT_EQ(engine.calls("mostOpen").size(), 1u);
    EXPECT_TRUE(button->isChecked());
    WAIT_EQ(tabs()->currentIndex(), LogWidget::MostTab);
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(enabledTabs(), all);
    click();
    EXPECT_EQ(engine.calls("mostClose").size(), 1u);
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(tabs()->currentIndex(), LogWidget::MostTab);
    EXPECT_EQ(enabledTabs(), all);
    EXPECT_EQ(engine.calls().size(), 2u);

    auto *udsSwitch = child<QSwitch>("udsEnableSwitch");
    EXPECT_TRUE(udsSwitch->isChecked());
    EXPECT_FALSE(udsSwitch->isEnabled());
}

// Each way an opening fails: the switch goes back off, the user reads why,
// and nothing is asked of the device beyond the one opening.
TEST_F(LogWidgetTest, ABusThatDoesNotOpenTurnsItsSwitchOffAndSaysWhy)
{
    Dialogs::RecordingResponder dialogs;
    widget->show();
    struct RestoreTimings
    {
        BusDiagTimings saved = busDiagTimings();
        ~RestoreTimings() { busDiagTimings() = saved; }
    } restore;
    busDiagTimings().busSwitch = std::chrono::milliseconds(100);
    struct Row
    {
        const char *name;
        const char *button;
        std::function<void()> device;
        QString text;
    };
    const Row rows[] = {
        {"refused", "canEnableSwitch", [this] { engine.setAutoAnswer(-1); },
         QStringLiteral("The CAN bus did not open: the device refused or did not answer the request.")},
        {"unanswered", "mostEnableSwitch", [this] { engine.setAutoAnswer(std::nullopt); },
         QStringLiteral("The device did not answer the request to open the MOST bus.")},
        {"no device", "a2bEnableSwitch", [this] { a2b()->setEngine(nullptr); },
         QStringLiteral("The A2B bus cannot be opened: no device is connected.")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        auto *button = child<QSwitch>(row.button);
        dialogs.prompts.clear();
        const size_t callsBefore = engine.calls().size();
        row.device();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        WAIT_EQ(dialogs.prompts.size(), 1);
        EXPECT_FALSE(button->isChecked());
        EXPECT_EQ(dialogs.prompts[0].message.text, row.text);
        EXPECT_EQ(dialogs.prompts[0].message.icon, QMessageBox::Warning);
        EXPECT_EQ(engine.calls().size(),
                  callsBefore + (row.button == std::string("a2bEnableSwitch") ? 0 : 1));
    }
}

TEST_F(LogWidgetTest, SwitchesGoOffWithTheDevice)
{
    widget->show();
    engine.setAutoAnswer(1);
    for (const char *name : {"mostEnableSwitch", "a2bEnableSwitch", "canEnableSwitch"}) {
        auto *button = child<QSwitch>(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        ASSERT_TRUE(button->isChecked()) << name;
    }
    const size_t calls = engine.calls().size();
    emit harness->connected(false);
    emit harness->connected(true);
    for (const char *name : {"mostEnableSwitch", "a2bEnableSwitch", "canEnableSwitch"})
        EXPECT_FALSE(child<QSwitch>(name)->isChecked()) << name;
    // The device is gone: nothing is asked of it.
    EXPECT_EQ(engine.calls().size(), calls);
    EXPECT_EQ(enabledTabs(), (std::vector<bool>{true, true, true, true}));
}

// Every column but the stretching last one holds its widest text, the
// header included; a MOST row's time shows whole.
TEST_F(LogWidgetTest, ColumnsAreAsWideAsWhatTheyHold)
{
    for (uint16_t function : {0x400, 0xABC})
        logMost(mostMessage(function, {0x1E, 0x01}), 1);
    logMostEvent(MostEventType(7), 0);
    CanFrameStruct full = canFrame(0x1FFFFFFF);
    full.length = 8;
    std::fill(std::begin(full.data), std::end(full.data), 0xEE);
    logCan(full, 1);
    A2bMsgStruct a2bMsg{};
    a2bMsg.targetNode = 0xFFFF;
    a2bMsg.functionBlock = 0x22;
    logA2b(a2bMsg, 1);
    logUds(UdsMsgStruct{}, 1);
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    widget->show();
    for (int tab : {LogWidget::MostTab, LogWidget::A2bTab, LogWidget::CanTab, LogWidget::UdsTab}) {
        SCOPED_TRACE(tab);
        tabs()->setCurrentIndex(tab);
        QTableView *view = widget->logView(tab);
        const int columns = view->model()->columnCount();
        for (int column = 0; column + 1 < columns; ++column) {
            // The data bytes of MOST, A2B and UDS cannot all be shown.
            if (view->model()->headerData(column, Qt::Horizontal).toString() == "Param" &&
                tab != LogWidget::CanTab)
                continue;
            EXPECT_GE(view->columnWidth(column),
                      static_cast<QAbstractItemView *>(view)->sizeHintForColumn(column))
                << "column " << column;
            EXPECT_GE(view->columnWidth(column), view->horizontalHeader()->sectionSizeHint(column))
                << "column " << column;
        }
    }
    // Rows that arrive later widen their columns too.
    logMost(mostMessage(0xFFFF, {1}), 1);
    QTableView *most = widget->logView(LogWidget::MostTab);
    tabs()->setCurrentIndex(LogWidget::MostTab);
    WAIT_EQ(rows(LogWidget::MostTab), 4);
    EXPECT_GE(most->columnWidth(5), static_cast<QAbstractItemView *>(most)->sizeHintForColumn(5));
}

TEST_F(LogWidgetTest, TheRowLimitDropsTheOldestTenthAtOnce)
{
    widget->setLimits({1000, std::chrono::milliseconds(50)});
    // Each batch within the feed's bound.
    for (uint32_t id = 0; id < 1000; ++id) {
        logCan(canFrame(id), 1);
        if (id % 500 == 499) {
            WAIT_EQ(rows(LogWidget::CanTab), int(id) + 1);
        }
    }
    QSignalSpy removed(widget->logModel(LogWidget::CanTab), &QAbstractItemModel::rowsRemoved);
    logCan(canFrame(1000), 1);
    WAIT_EQ(removed.count(), 1);
    EXPECT_EQ(rows(LogWidget::CanTab), 900);
    EXPECT_EQ(cell(LogWidget::CanTab, 0, 2), logHexText(101));
    EXPECT_EQ(cell(LogWidget::CanTab, 899, 2), logHexText(1000));
}

TEST_F(LogWidgetTest, ViewsFollowNewRowsUnlessPaused)
{
    tabs()->setCurrentIndex(LogWidget::MostTab);
    widget->show();
    QScrollBar *bar = widget->logView(LogWidget::MostTab)->verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        logMost(mostMessage(uint16_t(i)), 1);
    WAIT_TRUE(bar->maximum() > 0 && bar->value() == bar->maximum());

    child<QPushButton>("pauseBtn")->click();
    EXPECT_TRUE(widget->isPaused());
    bar->setValue(bar->maximum() / 2);
    const int held = bar->value();
    for (int i = 0; i < 100; ++i)
        logMost(mostMessage(uint16_t(i)), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 200);
    QTest::qWait(100);
    EXPECT_EQ(bar->value(), held);

    child<QPushButton>("pauseBtn")->click();
    logMost(mostMessage(0x999), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 201);
    WAIT_EQ(bar->value(), bar->maximum());
}

// Before the page is first shown its logs keep only a small bound, and
// what they dropped is counted; once shown they keep their full bound.
TEST_F(LogWidgetTest, ALogNeverShownKeepsOnlyItsSmallBound)
{
    widget->setLimits({1000, std::chrono::milliseconds(50), 100});
    // Each batch within the feed's bound, so that only the log drops rows.
    for (uint32_t id = 0; id < 300; ++id) {
        logCan(canFrame(id), 1);
        if (id % 50 == 49) {
            WAIT_EQ(rows(LogWidget::CanTab) + widget->logModel(LogWidget::CanTab)->droppedRows(), id + 1);
        }
    }
    EXPECT_LE(rows(LogWidget::CanTab), 100);
    EXPECT_EQ(cell(LogWidget::CanTab, rows(LogWidget::CanTab) - 1, 2), logHexText(299));

    widget->show();
    const quint64 droppedBefore = widget->logModel(LogWidget::CanTab)->droppedRows();
    const int heldBefore = rows(LogWidget::CanTab);
    for (uint32_t id = 300; id < 800; ++id)
        logCan(canFrame(id), 1);
    WAIT_EQ(rows(LogWidget::CanTab), heldBefore + 500);
    EXPECT_EQ(widget->logModel(LogWidget::CanTab)->droppedRows(), droppedBefore);
}

// New rows of a log whose tab is not shown leave its view where it is; the
// view follows them once its tab is chosen.
TEST_F(LogWidgetTest, AHiddenLogDoesNotScroll)
{
    tabs()->setCurrentIndex(LogWidget::CanTab);
    widget->show();
    QTableView *view = widget->logView(LogWidget::CanTab);
    QScrollBar *bar = view->verticalScrollBar();
    for (uint32_t id = 0; id < 100; ++id)
        logCan(canFrame(id), 1);
    WAIT_TRUE(bar->maximum() > 0 && bar->value() == bar->maximum());
    bar->setValue(0);

    tabs()->setCurrentIndex(LogWidget::UdsTab);
    QSignalSpy moved(bar, &QScrollBar::valueChanged);
    for (uint32_t id = 100; id < 300; ++id)
        logCan(canFrame(id), 1);
    WAIT_EQ(rows(LogWidget::CanTab), 300);
    // A flush of the UDS log after the CAN rows: its follow-up has run too.
    logUds(UdsMsgStruct{}, 1);
    WAIT_EQ(rows(LogWidget::UdsTab), 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(moved.count(), 0);

    tabs()->setCurrentIndex(LogWidget::CanTab);
    WAIT_TRUE(bar->maximum() > 0 && bar->value() == bar->maximum());
}

class CountingRowHeader : public LogRowHeader
{
public:
    using LogRowHeader::LogRowHeader;
    mutable int painted = 0;

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override
    {
        ++painted;
        LogRowHeader::paintSection(painter, rect, logicalIndex);
    }
};

// A search typed into a log followed to its bottom, whose matches leave
// half the rows: the row header then draws only the rows in sight, never
// every row down to where the rows now end.
TEST_F(LogWidgetTest, ASearchThatDropsRowsDrawsOnlyTheRowHeadersInSight)
{
    tabs()->setCurrentIndex(LogWidget::CanTab);
    widget->show();
    QTableView *view = widget->logView(LogWidget::CanTab);
    auto *header = new CountingRowHeader(view);
    view->setVerticalHeader(header);
    std::vector<AbstractLog *> batch;
    for (int n = 0; n < 4000; ++n)
        batch.push_back(new CanLog(canFrame(n % 2 ? 0x7E8 : 0x123), 1, n));
    widget->logModel(LogWidget::CanTab)->appendLogs(std::move(batch));
    view->scrollToBottom();
    WAIT_TRUE(view->verticalScrollBar()->maximum() > 0 &&
              view->verticalScrollBar()->value() == view->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();

    header->painted = 0;
    QTest::keyClicks(child<QLineEdit>("txtCanSearch"), QStringLiteral("7E8"));
    WAIT_EQ(shown(LogWidget::CanTab), 2000);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_LT(header->painted, 500);
}

TEST_F(LogWidgetTest, Picture)
{
    for (uint16_t function : {0x400, 0x401, 0x402, 0xABC})
        logMost(mostMessage(function, {0x1E, 0x01}), function & 1);
    logMostEvent(MostEventType(7), 0);
    A2bMsgStruct msg{};
    msg.targetNode = 0xFFFF;
    msg.functionBlock = 0x22;
    logA2b(msg, 1);
    logA2bEvent(A2bEventDiscoveryStatus, Discovery{1, 3});
    WAIT_EQ(rows(LogWidget::A2bTab), 2);
    child<QLineEdit>("mostSearchText")->setText(QStringLiteral("40"));
    tabs()->setCurrentIndex(LogWidget::MostTab);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    QTest::qWait(0);
    saveRendered(widget.get(), QStringLiteral("log_widget_most_filtered.png"));
    tabs()->setCurrentIndex(LogWidget::A2bTab);
    QTest::qWait(0);
    saveRendered(widget.get(), QStringLiteral("log_widget_a2b.png"));
}

// The bit-rate box of the Controls page against the simulated device: it
// sets the rate the CAN switch opens at and reopens an open bus, but never
// opens a bus the switch shows closed.
TEST_F(LogWidgetTest, TheBitRateBoxNeverOpensABusTheSwitchShowsClosed)
{
    Dialogs::RecordingResponder dialogs;
    SimClient sim;
    ASSERT_TRUE(sim.connect());
    can()->setVnp(sim.client.get());
    struct Detach
    {
        vndsp::connect::QVnpCan *can;
        ~Detach() { can->setVnp(nullptr); }
    } detach{can()};
    GeneralTestWidget form;
    widget->show();
    auto *box = form.findChild<QComboBox *>(QStringLiteral("can_baud_combo"));
    auto *button = child<QSwitch>("canEnableSwitch");
    Masternode *masternode = Masternode::instance();
    const auto canOpens = [&] {
        const auto frames = sim.device->receivedFrames();
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto &frame) { return frame.command == 0x612; });
    };
    const auto state = [&] { return masternode->busState(Masternode::Can); };

    EXPECT_EQ(box->currentText(), QStringLiteral("500k"));
    box->setCurrentIndex(box->findText(QStringLiteral("250k")));
    // Whatever the box asked would reach the device before this.
    std::future<int> closed = can()->close();
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(canOpens(), 0);
    EXPECT_FALSE(sim.device->jobs().canOpen);
    EXPECT_FALSE(button->isChecked());

    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    WAIT_EQ(state(), Masternode::BusState::Open);
    EXPECT_TRUE(sim.device->jobs().canOpen);
    EXPECT_EQ(sim.device->jobs().canBitRate, 250000u);

    box->setCurrentIndex(box->findText(QStringLiteral("1M")));
    WAIT_EQ(canOpens(), 2);
    WAIT_EQ(state(), Masternode::BusState::Open);
    EXPECT_EQ(sim.device->jobs().canBitRate, 1000000u);
    EXPECT_TRUE(button->isChecked());

    // A refused reopening turns the switch off and says so.
    sim.device->configureJobs(
        [](vn::test::SimMdiJobs &jobs) { jobs.canOpenAnswer = vn::test::SimBusOpen::Refuse; });
    box->setCurrentIndex(box->findText(QStringLiteral("125k")));
    WAIT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(dialogs.prompts[0].message.text,
              QStringLiteral("The CAN bus did not open: the device refused or did not answer the request."));
    EXPECT_EQ(state(), Masternode::BusState::Closed);
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(sim.device->jobs().canOpen);
}

// While the device has not answered an opening, the window goes on serving
// events and the switch says it is opening; the answer, or the bound, ends it.
TEST_F(LogWidgetTest, AnUnansweredOpeningKeepsTheWindowAnswering)
{
    Dialogs::RecordingResponder dialogs;
    RestoreTimings restore;
    widget->show();
    auto *most = child<QSwitch>("mostEnableSwitch");
    auto *note = child<QLabel>("mostSwitchNote");
    ASSERT_NE(note, nullptr);
    engine.setAutoAnswer(std::nullopt);
    // Far beyond anything this test waits for: the answer below comes first.
    busDiagTimings().busSwitch = std::chrono::minutes(5);
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(1);
    QTest::mouseClick(most, Qt::LeftButton, {}, most->rect().center());
    ASSERT_EQ(engine.calls("mostOpen").size(), 1u);
    WAIT_TRUE(ticks >= 3);
    EXPECT_EQ(Masternode::instance()->busState(Masternode::Most), Masternode::BusState::Opening);
    EXPECT_TRUE(most->isChecked());
    EXPECT_FALSE(note->isHidden());
    EXPECT_EQ(note->text(), QStringLiteral("opening"));
    engine.answer(0, 1);
    WAIT_EQ(tabs()->currentIndex(), LogWidget::MostTab);
    EXPECT_TRUE(most->isChecked());
    EXPECT_TRUE(note->isHidden());

    // No answer at all: opening until the bound, then off and said why.
    busDiagTimings().busSwitch = std::chrono::milliseconds(200);
    auto *a2b = child<QSwitch>("a2bEnableSwitch");
    QTest::mouseClick(a2b, Qt::LeftButton, {}, a2b->rect().center());
    EXPECT_FALSE(child<QLabel>("a2bSwitchNote")->isHidden());
    WAIT_EQ(dialogs.prompts.size(), 1);
    EXPECT_EQ(dialogs.prompts[0].message.text,
              QStringLiteral("The device did not answer the request to open the A2B bus."));
    EXPECT_FALSE(a2b->isChecked());
    EXPECT_TRUE(child<QLabel>("a2bSwitchNote")->isHidden());
    EXPECT_EQ(Masternode::instance()->busState(Masternode::A2b), Masternode::BusState::Closed);
}

// A flood of CAN frames: the tab says how many rows its bounds dropped, and
// while paused the rows being read stay where they are.
TEST_F(LogWidgetTest, TheLogSaysWhatItDroppedAndKeepsTheRowsReadWhilePaused)
{
    tabs()->setCurrentIndex(LogWidget::CanTab);
    widget->show();
    QTableView *view = widget->logView(LogWidget::CanTab);
    auto *label = child<QLabel>("canDropped");
    ASSERT_NE(label, nullptr);
    const auto dropped = [&](quint64 count) {
        return QStringLiteral("Rows dropped: %1").arg(QLocale().toString(count));
    };
    EXPECT_FALSE(label->isVisible());

    uint32_t sent = 0;
    const auto flood = [&](uint32_t count) {
        for (uint32_t end = sent + count; sent < end; ++sent)
            logCan(canFrame(sent), 1);
    };
    // All of it before the window runs: the feed keeps the newest log's
    // worth for the window and counts the rest.
    flood(300000);
    WAIT_EQ(label->text(), dropped(300000 - quint64(rows(LogWidget::CanTab))));
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(rows(LogWidget::CanTab), 200000);
    EXPECT_EQ(cell(LogWidget::CanTab, rows(LogWidget::CanTab) - 1, 2), logHexText(299999));
    // The other buses dropped nothing.
    EXPECT_TRUE(child<QLabel>("mostDropped")->isHidden());

    view->scrollToTop();
    const auto topId = [view] { return view->model()->index(view->rowAt(1), 2).data().toString(); };
    const QString top = topId();
    EXPECT_EQ(top, cell(LogWidget::CanTab, 0, 2));
    child<QPushButton>("pauseBtn")->click();
    flood(300000);
    // No row leaves while paused: new rows fill the log up to its bound,
    // the newest log's worth waits, and the rest is dropped.
    WAIT_EQ(rows(LogWidget::CanTab), 200000);
    WAIT_EQ(label->text(), dropped(sent - 200000 - 200000));
    EXPECT_EQ(view->verticalScrollBar()->value(), 0);
    EXPECT_EQ(topId(), top);
    EXPECT_EQ(cell(LogWidget::CanTab, 0, 2), top);

    child<QPushButton>("pauseBtn")->click();
    WAIT_EQ(cell(LogWidget::CanTab, rows(LogWidget::CanTab) - 1, 2), logHexText(sent - 1));
    WAIT_EQ(label->text(), dropped(sent - quint64(rows(LogWidget::CanTab))));
    WAIT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    // Clear Log starts the count again.
    child<QPushButton>("clearBtn")->click();
    EXPECT_TRUE(label->isHidden());
}

} // namespace

// A send's TX row comes when it is queued; the device's word on it comes
// later. A send the device refuses gets a "Refused" row after it, and one it
// leaves unanswered past its time-out an "Unanswered" row, on the UDS and
// the A2B log alike.
TEST_F(LogWidgetTest, ASendTheDeviceRefusedOrLeftUnansweredIsMarked)
{
    SimClient sim;
    ASSERT_TRUE(sim.connect());
    uds()->setVnp(sim.client.get());
    a2b()->setVnp(sim.client.get());
    struct Detach
    {
        vndsp::connect::QVnpUds *uds;
        vndsp::connect::QVnpA2b *a2b;
        ~Detach()
        {
            uds->setVnp(nullptr);
            a2b->setVnp(nullptr);
        }
    } detach{uds(), a2b()};
    uds()->setAnswerTime(std::chrono::milliseconds(50));
    a2b()->setAnswerTime(std::chrono::milliseconds(50));
    widget->show();
    struct Row
    {
        LogWidget::Tab tab;
        uint16_t command;
        std::function<void()> send;
    };
    const Row table[] = {
        {LogWidget::UdsTab, 0x650,
         [&] {
             UdsMsgStruct request{};
             request.serviceId = 0x31;
             request.length = 1;
             ASSERT_TRUE(uds()->send(&request));
             pumpQueued(*uds());
         }},
        {LogWidget::A2bTab, 0x645,
         [&] {
             A2bMsgStruct message{};
             message.length = 1;
             ASSERT_TRUE(a2b()->send(message));
             pumpQueued(*a2b());
         }},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.tab);
        sim.device->setCommandFault(row.command, vn::test::SimulatedDevice::Fault::ErrorReply);
        row.send();
        WAIT_EQ(rows(row.tab), 2);
        sim.device->setCommandFault(row.command, vn::test::SimulatedDevice::Fault::None);
        sim.device->configureJobs(
            [](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = jobs.a2bAnswers = false; });
        row.send();
        WAIT_EQ(rows(row.tab), 4);
        sim.device->configureJobs(
            [](vn::test::SimMdiJobs &jobs) { jobs.udsAnswers = jobs.a2bAnswers = true; });
        const QStringList expected{"TX", "Refused", "TX", "Unanswered"};
        for (int r = 0; r < 4; ++r)
            EXPECT_EQ(cell(row.tab, r, 1), expected[r]) << r;
        const int disasm = widget->logModel(row.tab)->columnCount() - 1;
        EXPECT_EQ(cell(row.tab, 1, disasm), QStringLiteral("refused: the device did not take the send"));
        EXPECT_EQ(cell(row.tab, 3, disasm), QStringLiteral("unanswered: no answer within its time"));
    }
}

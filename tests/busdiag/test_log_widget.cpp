// The logging page: rows from the bus device objects, views, search, tabs,
// switches, the row limit and following new rows.

#include "bus_form_fixture.h"
#include "busdiag/busdiag_timings.h"
#include "busdiag/log_models.h"
#include "busdiag/log_widget.h"
#include "gtest_wait.h"
#include "style_test_support.h"
#include "widgets/qswitch.h"
#include "widgets/recording_dialogs.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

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

CanFrameStruct canFrame(uint32_t id)
{
    CanFrameStruct frame{};
    frame.identifier = id;
    frame.length = 1;
    frame.data[0] = uint8_t(id);
    return frame;
}

class LogWidgetTest : public BusFormTest
{
protected:
    void SetUp() override
    {
        BusFormTest::SetUp();
        widget = std::make_unique<LogWidget>();
        widget->resize(1067, 390);
    }
    void destroyWidgets() override { widget.reset(); }

    QTabWidget *tabs() const { return widget->findChild<QTabWidget *>(QStringLiteral("tabWidget")); }
    QVBoxLayout *layout(const char *name) const
    {
        return widget->findChild<QVBoxLayout *>(QLatin1String(name));
    }
    template <typename T> T *child(const char *name) const
    {
        return widget->findChild<T *>(QLatin1String(name));
    }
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

    std::unique_ptr<LogWidget> widget;
};

TEST_F(LogWidgetTest, DeviceTrafficFromAnotherThreadReachesItsTabInOrder)
{
    widget->show();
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
}

TEST_F(LogWidgetTest, MessageKindsAreNoNetworkEvents)
{
    emit harness->mostDevice()->onQVnpMostEvent(MostEventTransmit, 0);
    emit harness->a2bDevice()->onQVnpA2bEvent(A2bEventReceive, 0);
    emit harness->mostDevice()->onQVnpMostEvent(MostEventType(8), 0);
    WAIT_EQ(rows(LogWidget::MostTab), 1);
    QTest::qWait(0);
    EXPECT_EQ(rows(LogWidget::MostTab), 1);
    EXPECT_EQ(rows(LogWidget::A2bTab), 0);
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
    widget->onA2bLog(A2bMsgStruct{}, 1);
    WAIT_EQ(rows(LogWidget::A2bTab), 1);
    widget->onUdsLog(UdsMsgStruct{}, 1);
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
    widget->onMostLog(mostMessage(0xABC), 1);
    widget->onMostLog(mostMessage(0x123), 1);
    widget->onA2bLog(A2bMsgStruct{}, 1);
    widget->onCanLog(canFrame(0xABC), 1);
    widget->onCanLog(canFrame(0x123), 1);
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
    widget->onMostLog(mostMessage(0xABC), 1);
    widget->onMostLog(mostMessage(0x123), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 2);
    widget->onMostLog(mostMessage(0xABC), 1); // not yet shown
    widget->clearLog();
    EXPECT_EQ(rows(LogWidget::MostTab), 0);
    QTest::qWait(100);
    EXPECT_EQ(rows(LogWidget::MostTab), 0);
    widget->onMostLog(mostMessage(0xABC), 0);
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
    EXPECT_EQ(enabledTabs(), all);
    EXPECT_EQ(tabs()->currentIndex(), LogWidget::MostTab);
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
        widget->onMostLog(mostMessage(function, {0x1E, 0x01}), 1);
    widget->onMostEventLog(MostEventType(7), 0);
    CanFrameStruct full = canFrame(0x1FFFFFFF);
    full.length = 8;
    std::fill(std::begin(full.data), std::end(full.data), 0xEE);
    widget->onCanLog(full, 1);
    A2bMsgStruct a2bMsg{};
    a2bMsg.targetNode = 0xFFFF;
    a2bMsg.functionBlock = 0x22;
    widget->onA2bLog(a2bMsg, 1);
    widget->onUdsLog(UdsMsgStruct{}, 1);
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
    widget->onMostLog(mostMessage(0xFFFF, {1}), 1);
    QTableView *most = widget->logView(LogWidget::MostTab);
    tabs()->setCurrentIndex(LogWidget::MostTab);
    WAIT_EQ(rows(LogWidget::MostTab), 4);
    EXPECT_GE(most->columnWidth(5), static_cast<QAbstractItemView *>(most)->sizeHintForColumn(5));
}

TEST_F(LogWidgetTest, TheRowLimitDropsTheOldestTenthAtOnce)
{
    widget->setLimits({1000, std::chrono::milliseconds(50)});
    for (uint32_t id = 0; id < 1500; ++id)
        widget->onCanLog(canFrame(id), 1);
    WAIT_EQ(rows(LogWidget::CanTab), 900);
    EXPECT_EQ(cell(LogWidget::CanTab, 899, 2), logHexText(1499));
    for (uint32_t id = 1500; id < 1600; ++id)
        widget->onCanLog(canFrame(id), 1);
    WAIT_EQ(rows(LogWidget::CanTab), 1000);
    QSignalSpy removed(widget->logModel(LogWidget::CanTab), &QAbstractItemModel::rowsRemoved);
    widget->onCanLog(canFrame(1600), 1);
    WAIT_EQ(removed.count(), 1);
    EXPECT_EQ(rows(LogWidget::CanTab), 900);
    EXPECT_EQ(cell(LogWidget::CanTab, 899, 2), logHexText(1600));
}

TEST_F(LogWidgetTest, ViewsFollowNewRowsUnlessPaused)
{
    tabs()->setCurrentIndex(LogWidget::MostTab);
    widget->show();
    QScrollBar *bar = widget->logView(LogWidget::MostTab)->verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        widget->onMostLog(mostMessage(uint16_t(i)), 1);
    WAIT_TRUE(bar->maximum() > 0 && bar->value() == bar->maximum());

    child<QPushButton>("pauseBtn")->click();
    EXPECT_TRUE(widget->isPaused());
    bar->setValue(bar->maximum() / 2);
    const int held = bar->value();
    for (int i = 0; i < 100; ++i)
        widget->onMostLog(mostMessage(uint16_t(i)), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 200);
    QTest::qWait(100);
    EXPECT_EQ(bar->value(), held);

    child<QPushButton>("pauseBtn")->click();
    widget->onMostLog(mostMessage(0x999), 1);
    WAIT_EQ(rows(LogWidget::MostTab), 201);
    WAIT_EQ(bar->value(), bar->maximum());
}

TEST_F(LogWidgetTest, Picture)
{
    for (uint16_t function : {0x400, 0x401, 0x402, 0xABC})
        widget->onMostLog(mostMessage(function, {0x1E, 0x01}), function & 1);
    widget->onMostEventLog(MostEventType(7), 0);
    A2bMsgStruct msg{};
    msg.targetNode = 0xFFFF;
    msg.functionBlock = 0x22;
    widget->onA2bLog(msg, 1);
    widget->onA2bEvent(A2bEventDiscoveryStatus, Discovery{1, 3});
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

} // namespace

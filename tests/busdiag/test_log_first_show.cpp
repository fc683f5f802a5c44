// A log the page shows for the first time: what waited for it keeps its
// arrival order when the log's bounds grow, and the view stands at the
// newest rows, whether or not more traffic comes.

#include "busdiag/log_models.h"
#include "gtest_wait.h"
#include "log_widget_fixture.h"

#include <QLabel>
#include <QLocale>
#include <QScrollBar>
#include <QTabWidget>
#include <QTableView>

#include <memory>

using namespace vndsp::masternode;

namespace {

class LogFirstShowTest : public LogWidgetFixture
{
protected:
    void SetUp() override
    {
        LogWidgetFixture::SetUp();
        widget->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(LogWidget::CanTab);
    }

    // Frames as the CAN device object reports them, on this thread: none
    // reaches the window before this thread serves its events.
    void sendFrames(uint32_t first, uint32_t count) const
    {
        for (uint32_t id = first; id < first + count; ++id)
            harness->canDevice()->onLog(std::make_shared<CanFrameStruct>(canFrame(id)), 1);
    }
    AbstractLogTableModel *model() const { return widget->logModel(LogWidget::CanTab); }
    int rows() const { return model()->rowCount(); }
    QScrollBar *bar() const { return widget->logView(LogWidget::CanTab)->verticalScrollBar(); }
    bool atNewestRows() const { return bar()->maximum() > 0 && bar()->value() == bar()->maximum(); }
    // The first row whose frame is not the one after the row before it, or -1.
    int firstOutOfOrder(uint32_t firstId) const
    {
        for (int row = 0; row < rows(); ++row) {
            if (model()->data(model()->index(row, 2)).toString() != logHexText(firstId + uint32_t(row)))
                return row;
        }
        return -1;
    }
};

} // namespace

// More frames wait for a page never shown than its small bound keeps: once
// shown, with its full bound, the newest 10,000 of them and every frame after
// are rows in arrival order, and the tab counts the rest.
TEST_F(LogFirstShowTest, WhatWaitedForAPageNeverShownKeepsArrivalOrder)
{
    ASSERT_EQ(widget->limits().rowsBeforeShown, 10000);
    sendFrames(0, 15000);
    widget->show();
    sendFrames(15000, 100);
    const auto *label = widget->findChild<QLabel *>(QStringLiteral("canDropped"));
    WAIT_EQ(rows(), 10100);
    EXPECT_EQ(label->text(), LogWidget::tr("Rows dropped: %1").arg(QLocale().toString(5000)));
    EXPECT_EQ(firstOutOfOrder(5000), -1);
    EXPECT_EQ(model()->data(model()->index(rows() - 1, 2)).toString(), logHexText(15099));
    WAIT_TRUE(atNewestRows());
}

// A bus that went quiet before the page was opened: no batch comes to take
// the view down, yet it shows the newest rows, and keeps them in sight when
// the window changes size. A view the user scrolled keeps its place.
TEST_F(LogFirstShowTest, ALogFirstShownStandsAtItsNewestRows)
{
    sendFrames(0, 3000);
    WAIT_EQ(rows(), 3000);
    widget->show();
    WAIT_TRUE(atNewestRows());
    widget->resize(1067, 250);
    WAIT_TRUE(bar()->value() == bar()->maximum());
    widget->resize(1067, 600);
    WAIT_TRUE(bar()->value() == bar()->maximum());

    bar()->setValue(bar()->maximum() / 2);
    const int scrolled = bar()->value();
    widget->hide();
    widget->show();
    widget->resize(1067, 390);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar()->value(), scrolled);
}

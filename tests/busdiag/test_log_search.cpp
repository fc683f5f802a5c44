// A log's search over many rows is matched in steps on the event loop: the
// window keeps its input while it runs, the rows shown switch once every row
// has its answer, and rows added or dropped meanwhile are answered right.

#include "busdiag/log_filter_proxy.h"
#include "gtest_wait.h"

#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

QList<QStandardItem *> row(int n)
{
    return {new QStandardItem(QStringLiteral("%1").arg(n)),
            new QStandardItem(QStringLiteral("id %1").arg(n % 7))};
}

// The first column of every row the proxy shows.
// Rows of a log whose identifiers alternate, 123 and 7E8.
void fillAlternating(QStandardItemModel &model, int rows)
{
    for (int n = 0; n < rows; ++n) {
        model.appendRow({new QStandardItem(QStringLiteral("%1").arg(n)),
                         new QStandardItem(n % 2 ? QStringLiteral("7E8") : QStringLiteral("123"))});
    }
}

QStringList shown(const LogFilterProxy &proxy)
{
    QStringList texts;
    for (int r = 0; r < proxy.rowCount(); ++r)
        texts << proxy.index(r, 0).data().toString();
    return texts;
}

// What a search over the model's rows must show.
QStringList expected(const QStandardItemModel &model, const QRegularExpression &expression)
{
    QStringList texts;
    for (int r = 0; r < model.rowCount(); ++r) {
        if (model.item(r, 0)->text().contains(expression) || model.item(r, 1)->text().contains(expression))
            texts << model.item(r, 0)->text();
    }
    return texts;
}

TEST(LogSearch, ManyRowsAreMatchedInStepsAndSwitchAtOnce)
{
    QStandardItemModel model;
    for (int n = 0; n < 20000; ++n)
        model.appendRow(row(n));
    LogFilterProxy proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setStepTime(std::chrono::milliseconds(1));

    const QRegularExpression sevens(QStringLiteral("7"), QRegularExpression::CaseInsensitiveOption);
    proxy.setSearch(sevens);
    // Nothing is matched while the keystroke is handled.
    EXPECT_TRUE(proxy.isSearching());
    EXPECT_EQ(proxy.rowCount(), 20000);
    // Rows come and go while the search runs.
    for (int n = 20000; n < 20500; ++n)
        model.appendRow(row(n));
    QCoreApplication::processEvents();
    model.removeRows(0, 1000);
    WAIT_TRUE(!proxy.isSearching());
    EXPECT_EQ(shown(proxy), expected(model, sevens));

    // Rows after the switch are matched as they come, dropped ones go.
    for (int n = 20500; n < 20600; ++n)
        model.appendRow(row(n));
    model.removeRows(0, 500);
    EXPECT_EQ(shown(proxy), expected(model, sevens));

    // A key typed on is read only in the rows the key in effect showed, one
    // taken back only in those it did not show; rows still come and go.
    int next = 20600;
    for (const char *text : {"17", "id 1", "1", "17"}) {
        const QRegularExpression key(QLatin1String(text), QRegularExpression::CaseInsensitiveOption);
        proxy.setSearch(key);
        for (const int stop = next + 300; next < stop; ++next)
            model.appendRow(row(next));
        QCoreApplication::processEvents();
        model.removeRows(0, 200);
        WAIT_TRUE(!proxy.isSearching());
        EXPECT_EQ(shown(proxy), expected(model, key)) << text;
    }

    // A newer search replaces one under way; an empty one shows every row.
    proxy.setSearch(QRegularExpression(QStringLiteral("id 3")));
    proxy.setSearch(QRegularExpression());
    WAIT_TRUE(!proxy.isSearching());
    EXPECT_EQ(proxy.rowCount(), model.rowCount());
}

// Matches scattered over the log (every other row, as two identifiers
// alternating on a bus) switch as one layout change, not a removal or an
// insertion for every run of rows; a row kept selected stays selected.
TEST(LogSearch, ScatteredMatchesSwitchAsOneLayoutChange)
{
    QStandardItemModel model;
    fillAlternating(model, 3000);
    LogFilterProxy proxy;
    proxy.setSourceModel(&model);
    proxy.setFilterKeyColumn(-1);
    proxy.setStepTime(std::chrono::milliseconds(1));
    QItemSelectionModel selection(&proxy);
    // Row 1 (7E8) is kept by every search below, row 2 (123) by none.
    selection.select(proxy.index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection.setCurrentIndex(proxy.index(2, 0), QItemSelectionModel::NoUpdate);
    QSignalSpy removed(&proxy, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&proxy, &QAbstractItemModel::rowsInserted);
    QSignalSpy layouts(&proxy, &QAbstractItemModel::layoutChanged);

    int switches = 0;
    for (const char *text : {"7", "7e", "7e8", "7e"}) {
        const QRegularExpression expression(QLatin1String(text), QRegularExpression::CaseInsensitiveOption);
        proxy.setSearch(expression);
        WAIT_TRUE(!proxy.isSearching());
        EXPECT_EQ(shown(proxy), expected(model, expression)) << text;
        EXPECT_EQ(layouts.count(), ++switches) << text;
        EXPECT_EQ(removed.count() + inserted.count(), 0) << text;
        ASSERT_EQ(selection.selectedRows().size(), 1) << text;
        EXPECT_EQ(proxy.mapToSource(selection.selectedRows().front()).row(), 1) << text;
        EXPECT_FALSE(selection.currentIndex().isValid()) << text;
    }
    // Back to every row: the view's rows come back, again at once.
    proxy.setSearch(QRegularExpression());
    WAIT_TRUE(!proxy.isSearching());
    EXPECT_EQ(proxy.rowCount(), model.rowCount());
    EXPECT_EQ(layouts.count(), switches + 1);
    EXPECT_EQ(removed.count() + inserted.count(), 0);
}

} // namespace

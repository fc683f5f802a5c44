// A log's search over many rows is matched in steps on the event loop: the
// window keeps its input while it runs, the rows shown switch once every row
// has its answer, and rows added or dropped meanwhile are answered right.

#include "busdiag/log_filter_proxy.h"
#include "gtest_wait.h"

#include <QStandardItemModel>

#include <gtest/gtest.h>

namespace {

QList<QStandardItem *> row(int n)
{
    return {new QStandardItem(QStringLiteral("%1").arg(n)),
            new QStandardItem(QStringLiteral("id %1").arg(n % 7))};
}

// The first column of every row the proxy shows.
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

    // A newer search replaces one under way; an empty one shows every row.
    proxy.setSearch(QRegularExpression(QStringLiteral("id 3")));
    proxy.setSearch(QRegularExpression());
    WAIT_TRUE(!proxy.isSearching());
    EXPECT_EQ(proxy.rowCount(), model.rowCount());
}

} // namespace

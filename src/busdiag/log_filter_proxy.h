#pragma once

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <vector>

// A log's search filter that never holds the window for long: a log keeps up
// to hundreds of thousands of rows, and matching all of them against a new
// expression at once takes far longer than a keystroke may. A new expression
// is matched row by row in steps of at most stepTime, the first at once (a
// short log is done there), the others on the window's event loop; the rows
// shown follow the expression in effect until every row has its answer, then
// switch as one layout change that only reads those answers, whatever the
// matches are like: a switch run by run of rows that come or go costs the
// view work for each run, and scattered matches make a run of every row.
// Rows added meanwhile are matched as they come; rows dropped from the start
// of the log drop their answers.
class LogFilterProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds DefaultStepTime{15};

    explicit LogFilterProxy(QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source) override;
    // Matched over every column's display text, ignoring case; takes effect
    // once every row has been matched.
    void setSearch(const QRegularExpression &expression);
    // The expression still being matched against the rows.
    bool isSearching() const { return m_searching; }
    void setStepTime(std::chrono::milliseconds time) { m_stepTime = time; }

signals:
    // The rows shown follow the last expression set.
    void searchApplied();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    bool matches(const QRegularExpression &expression, int sourceRow) const;
    void step();
    void dropAnswers(int first, int last);

    // In effect, and being matched.
    QRegularExpression m_expression;
    QRegularExpression m_pending;
    // Answers for the source rows from 0, for the expression being matched
    // and, once it took effect, for the one in effect.
    std::vector<uint8_t> m_pendingAnswers;
    std::vector<uint8_t> m_answers;
    bool m_searching = false;
    std::chrono::milliseconds m_stepTime = DefaultStepTime;
    QTimer m_stepTimer;
};

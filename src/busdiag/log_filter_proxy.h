#pragma once

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSortFilterProxyModel>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>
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
//
// Most keys are plain text: those are looked for as a substring (which finds
// exactly what the expression would) in each row's texts, which a bus log
// writes into one reused string, so a key costs about a scan of the texts;
// only a key with a pattern in it runs the expression on every cell.
namespace vndsp::masternode {
class AbstractLogTableModel;
}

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

public:
    // The text an expression stands for when it is one that a plain,
    // case-insensitive (with its option) substring test matches exactly:
    // ASCII without any character that has a meaning in a pattern.
    // Otherwise nothing.
    static std::optional<QString> plainText(const QRegularExpression &expression);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    // An expression with its plain form, when it has one.
    struct Search
    {
        Search() = default;
        explicit Search(const QRegularExpression &expression);
        // Whether text holds the plain key.
        bool plainIn(QStringView text) const;
        QRegularExpression expression;
        bool everyRow = true;
        // The plain key, in lower case when case is ignored.
        std::optional<QString> plain;
        bool ignoreCase = false;
        // The role whose texts it is matched in.
        int role = Qt::DisplayRole;
    };

    bool matches(const Search &search, int sourceRow) const;
    void step();
    void dropAnswers(int first, int last);

    // In effect, and being matched.
    Search m_search;
    Search m_pending;
    // The source when it is a bus log, which writes a row's texts at once.
    const vndsp::masternode::AbstractLogTableModel *m_log = nullptr;
    // Reused for every row a plain search reads.
    mutable QString m_rowText;
    // Answers for the source rows from 0, for the expression being matched
    // and, once it took effect, for the one in effect.
    std::vector<uint8_t> m_pendingAnswers;
    std::vector<uint8_t> m_answers;
    bool m_searching = false;
    // How the plain key being matched stands to the one in effect: when it
    // holds that key, a row without that key lacks it too; when that key
    // holds it, a row with that key has it too. Either answer stands without
    // a look at the row: a key typed on, or one taken back, reads only the
    // rows it can change.
    bool m_narrows = false;
    bool m_widens = false;
    std::chrono::milliseconds m_stepTime = DefaultStepTime;
    QTimer m_stepTimer;
};

#pragma once

#include "busdiag/log_records.h"

#include <QAbstractTableModel>
#include <QList>

#include <vector>

// The four bus logs as table models. Rows are only added at the end, in
// batches, and leave only from the front once a log reaches its row limit;
// cell texts are built from the records when asked.

namespace vndsp::masternode {

class AbstractLogTableModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    // Rows a log keeps before it drops its oldest.
    static constexpr int DefaultRowLimit = 200000;

    explicit AbstractLogTableModel(QObject *parent = nullptr);
    ~AbstractLogTableModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;

    // Drops every record: one reset.
    virtual void clear();
    // Takes the record and adds it as the last row.
    virtual void appendLog(AbstractLog *log);
    // Takes the records and adds them in order as one block of rows. Past the
    // row limit the oldest rows leave first, as one block, down to nine
    // tenths of the limit; records of the batch that would leave at once are
    // never inserted. Returns how many rows were inserted.
    int appendLogs(std::vector<AbstractLog *> logs);

    // Rows (and records of a batch) dropped for the row limit since the last
    // clear.
    quint64 droppedRows() const { return m_dropped; }
    // The text a column shows for a row, as data gives it.
    virtual QString cellText(int row, int column) const = 0;
    // The texts of every column of a row, each followed by a NUL, written
    // over text: a search keeps one string for all the rows it reads, so a
    // row costs no allocation (a decoded text may still build its own).
    virtual void rowText(int row, QString &text) const = 0;

    int rowLimit() const { return m_rowLimit; }
    // At least 10; applies from the next append.
    void setRowLimit(int limit);

protected:
    const AbstractLog *logAt(const QModelIndex &index) const;

private:
    QList<AbstractLog *> m_logs;
    int m_rowLimit = DefaultRowLimit;
    quint64 m_dropped = 0;
};

// Column titles and cell texts of one bus; Log is the bus's record class.
template <typename Log> class BusLogTableModel : public AbstractLogTableModel
{
public:
    using AbstractLogTableModel::AbstractLogTableModel;

    int columnCount(const QModelIndex &parent = QModelIndex()) const override
    {
        return parent.isValid() ? 0 : int(columns().size());
    }
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override
    {
        if ((role != Qt::DisplayRole && role != Qt::EditRole) || !logAt(index) ||
            index.column() >= columnCount())
            return {};
        return cellText(index.row(), index.column());
    }
    QString cellText(int row, int column) const override
    {
        const auto *log = static_cast<const Log *>(logAt(index(row, 0)));
        if (!log || column < 0 || column >= columnCount())
            return {};
        QString text;
        (log->*columns()[size_t(column)].append)(text);
        return text;
    }
    void rowText(int row, QString &text) const override
    {
        text.resize(0);
        const auto *log = static_cast<const Log *>(logAt(index(row, 0)));
        if (!log)
            return;
        for (const Column &column : columns()) {
            (log->*column.append)(text);
            text.append(QChar(u'\0'));
        }
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= columnCount())
            return {};
        return tr(columns()[size_t(section)].title);
    }

protected:
    struct Column
    {
        const char *title;
        void (Log::*append)(QString &) const;
    };
    virtual const std::vector<Column> &columns() const = 0;
};

class MostLogTableModel : public BusLogTableModel<MostLog>
{
    Q_OBJECT
public:
    using BusLogTableModel::BusLogTableModel;

protected:
    const std::vector<Column> &columns() const override;
};

class A2bLogTableModel : public BusLogTableModel<A2bLog>
{
    Q_OBJECT
public:
    using BusLogTableModel::BusLogTableModel;

protected:
    const std::vector<Column> &columns() const override;
};

class CanLogTableModel : public BusLogTableModel<CanLog>
{
    Q_OBJECT
public:
    using BusLogTableModel::BusLogTableModel;

protected:
    const std::vector<Column> &columns() const override;
};

class UdsLogTableModel : public BusLogTableModel<UdsLog>
{
    Q_OBJECT
public:
    using BusLogTableModel::BusLogTableModel;

protected:
    const std::vector<Column> &columns() const override;
};

} // namespace vndsp::masternode

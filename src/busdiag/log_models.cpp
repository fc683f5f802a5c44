/*
 * Stores bus log rows as owned record pointers and pairs each bus's column titles with the record
 * methods that write their texts. Batches go through appendLogs, which first makes room at the
 * front and then inserts at the end, so a surviving row changes its number only when older rows
 * leave. The header's templates fetch records through logAt and walk the columns() tables, so the
 * order of a table is also the order of the texts in a searched row.
 */
#include "busdiag/log_models.h"

#include <algorithm>

namespace vndsp::masternode {

AbstractLogTableModel::AbstractLogTableModel(QObject *parent)
    : QAbstractTableModel(parent)
{}

AbstractLogTableModel::~AbstractLogTableModel()
{
    // The list holds raw pointers and frees nothing itself; records are deleted here, in clear and
    // while appendLogs trims.
    qDeleteAll(m_logs);
}

int AbstractLogTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_logs.size());
}

void AbstractLogTableModel::clear()
{
    beginResetModel();
    // This leaves dangling pointers in the list, so it must be emptied before endResetModel lets
    // views read again.
    qDeleteAll(m_logs);
    m_logs.clear();
    m_dropped = 0;
    endResetModel();
}

void AbstractLogTableModel::appendLog(AbstractLog *log)
{
    appendLogs({log});
}

int AbstractLogTableModel::appendLogs(std::vector<AbstractLog *> logs)
{
    // An empty batch would give beginInsertRows a last row before its first.
    if (logs.empty())
        return 0;
    const qsizetype held = m_logs.size();
    const qsizetype total = held + qsizetype(logs.size());
    if (total > m_rowLimit) {
        // With a limit of 100, 50 rows held and a batch of 200, excess is 250 - 90 = 160: all 50
        // rows leave, then the first 110 records of the batch, and 90 are inserted.
        const qsizetype excess = total - qsizetype(m_rowLimit) * 9 / 10;
        const qsizetype fromModel = std::min(excess, held);
        if (fromModel > 0) {
            beginRemoveRows(QModelIndex(), 0, int(fromModel - 1));
            std::for_each(m_logs.begin(), m_logs.begin() + fromModel, [](AbstractLog *log) { delete log; });
            m_logs.remove(0, fromModel);
            endRemoveRows();
        }
        // Above zero only when every held row has left; the batch then keeps nine tenths of the
        // limit, at least 9 records, so the insertion below is never empty.
        const auto fromBatch = size_t(excess - fromModel);
        std::for_each(logs.begin(), logs.begin() + ptrdiff_t(fromBatch),
                      [](AbstractLog *log) { delete log; });
        logs.erase(logs.begin(), logs.begin() + ptrdiff_t(fromBatch));
        m_dropped += quint64(excess);
    }
    // Read after the trimming, which has changed the row count.
    const int first = int(m_logs.size());
    beginInsertRows(QModelIndex(), first, first + int(logs.size()) - 1);
    m_logs.append(QList<AbstractLog *>(logs.begin(), logs.end()));
    endInsertRows();
    return int(logs.size());
}

void AbstractLogTableModel::setRowLimit(int limit)
{
    m_rowLimit = std::max(limit, 10);
}

const AbstractLog *AbstractLogTableModel::logAt(const QModelIndex &index) const
{
    // The column's upper bound is left to callers, which know their columnCount.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_logs.size() || index.column() < 0)
        return nullptr;
    return m_logs.at(index.row());
}

const std::vector<MostLogTableModel::Column> &MostLogTableModel::columns() const
{
    // Built on first use and shared by all models of this bus, so the returned reference stays
    // valid.
    static const std::vector<Column> list = {
        {QT_TR_NOOP("Time"), &MostLog::appendTime},     {QT_TR_NOOP("Type"), &MostLog::appendType},
        {QT_TR_NOOP("Addr"), &MostLog::appendAddr},     {QT_TR_NOOP("FB"), &MostLog::appendFb},
        {QT_TR_NOOP("II"), &MostLog::appendIi},         {QT_TR_NOOP("FID"), &MostLog::appendFid},
        {QT_TR_NOOP("OP"), &MostLog::appendOp},         {QT_TR_NOOP("Param"), &MostLog::appendParam},
        {QT_TR_NOOP("Disasm"), &MostLog::appendDisasm},
    };
    return list;
}

const std::vector<A2bLogTableModel::Column> &A2bLogTableModel::columns() const
{
    // Event and mark rows leave Target Node, ID and Param blank, while Time and Type are still
    // filled.
    static const std::vector<Column> list = {
        {QT_TR_NOOP("Time"), &A2bLog::appendTime},
        {QT_TR_NOOP("Type"), &A2bLog::appendType},
        {QT_TR_NOOP("Target Node"), &A2bLog::appendTargetNode},
        {QT_TR_NOOP("ID"), &A2bLog::appendId},
        {QT_TR_NOOP("Param"), &A2bLog::appendParam},
        {QT_TR_NOOP("Disasm"), &A2bLog::appendDisasm},
    };
    return list;
}

const std::vector<CanLogTableModel::Column> &CanLogTableModel::columns() const
{
    static const std::vector<Column> list = {
        {QT_TR_NOOP("Time"), &CanLog::appendTime},     {QT_TR_NOOP("Type"), &CanLog::appendType},
        {QT_TR_NOOP("ID"), &CanLog::appendId},         {QT_TR_NOOP("Param"), &CanLog::appendParam},
        {QT_TR_NOOP("Disasm"), &CanLog::appendDisasm},
    };
    return list;
}

const std::vector<UdsLogTableModel::Column> &UdsLogTableModel::columns() const
{
    static const std::vector<Column> list = {
        {QT_TR_NOOP("Time"), &UdsLog::appendTime},     {QT_TR_NOOP("Type"), &UdsLog::appendType},
        {QT_TR_NOOP("SID"), &UdsLog::appendSid},       {QT_TR_NOOP("Param"), &UdsLog::appendParam},
        {QT_TR_NOOP("Disasm"), &UdsLog::appendDisasm},
    };
    return list;
}

} // namespace vndsp::masternode

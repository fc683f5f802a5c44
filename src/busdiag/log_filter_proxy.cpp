#include "busdiag/log_filter_proxy.h"

LogFilterProxy::LogFilterProxy(QObject *parent)
    : QSortFilterProxyModel(parent)
{
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setInterval(0);
    connect(&m_stepTimer, &QTimer::timeout, this, &LogFilterProxy::step);
}

void LogFilterProxy::setSourceModel(QAbstractItemModel *source)
{
    if (sourceModel())
        sourceModel()->disconnect(this);
    m_answers.clear();
    m_pendingAnswers.clear();
    QSortFilterProxyModel::setSourceModel(source);
    if (!source)
        return;
    // Connected after the base class: it maps the removal first.
    connect(source, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &parent, int first, int last) {
                if (!parent.isValid())
                    dropAnswers(first, last);
            });
    connect(source, &QAbstractItemModel::modelReset, this, [this] { dropAnswers(0, INT_MAX - 1); });
    connect(source, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &parent, int first, int) {
                // Rows in the middle would move the answers; a log only appends.
                if (!parent.isValid() && first < int(m_answers.size()))
                    m_answers.resize(size_t(first));
                if (!parent.isValid() && first < int(m_pendingAnswers.size()))
                    m_pendingAnswers.resize(size_t(first));
            });
}

void LogFilterProxy::setSearch(const QRegularExpression &expression)
{
    m_pending = expression;
    m_pendingAnswers.clear();
    m_searching = true;
    // A short log is matched at once, within the first step.
    step();
}

bool LogFilterProxy::matches(const QRegularExpression &expression, int sourceRow) const
{
    if (expression.pattern().isEmpty())
        return true;
    const QAbstractItemModel *source = sourceModel();
    const int columns = source->columnCount();
    for (int column = 0; column < columns; ++column) {
        const QString text = source->data(source->index(sourceRow, column), filterRole()).toString();
        if (text.contains(expression))
            return true;
    }
    return false;
}

bool LogFilterProxy::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (sourceParent.isValid())
        return false;
    if (sourceRow >= 0 && size_t(sourceRow) < m_answers.size())
        return m_answers[size_t(sourceRow)] != 0;
    return matches(m_expression, sourceRow);
}

void LogFilterProxy::step()
{
    if (!m_searching)
        return;
    const QAbstractItemModel *source = sourceModel();
    const int rows = source ? source->rowCount() : 0;
    QElapsedTimer clock;
    clock.start();
    // The clock is read every few rows: a row costs about a microsecond.
    constexpr int RowsPerReading = 256;
    while (int(m_pendingAnswers.size()) < rows) {
        const int end = std::min(rows, int(m_pendingAnswers.size()) + RowsPerReading);
        for (int row = int(m_pendingAnswers.size()); row < end; ++row)
            m_pendingAnswers.push_back(matches(m_pending, row) ? 1 : 0);
        if (int(m_pendingAnswers.size()) < rows && clock.elapsed() >= m_stepTime.count()) {
            m_stepTimer.start();
            return;
        }
    }
    m_searching = false;
    m_expression = m_pending;
    m_answers = std::move(m_pendingAnswers);
    m_pendingAnswers.clear();
    invalidate();
    emit searchApplied();
}

void LogFilterProxy::dropAnswers(int first, int last)
{
    for (std::vector<uint8_t> *answers : {&m_answers, &m_pendingAnswers}) {
        if (size_t(first) >= answers->size())
            continue;
        const size_t end = std::min(answers->size(), size_t(last) + 1);
        answers->erase(answers->begin() + first, answers->begin() + qsizetype(end));
    }
}

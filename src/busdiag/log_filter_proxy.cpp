#include "busdiag/log_filter_proxy.h"

#include "busdiag/log_models.h"

using vndsp::masternode::AbstractLogTableModel;

std::optional<QString> LogFilterProxy::plainText(const QRegularExpression &expression)
{
    const auto options = expression.patternOptions();
    if (!expression.isValid() || (options != QRegularExpression::NoPatternOption &&
                                  options != QRegularExpression::CaseInsensitiveOption))
        return std::nullopt;
    const QString pattern = expression.pattern();
    for (const QChar c : pattern) {
        // Outside ASCII the expression's idea of case and a substring's may
        // part; NUL separates the texts of a row.
        if (c.unicode() == 0 || c.unicode() >= 0x80 || QStringView(u"\\^$.|?*+()[]{}").contains(c))
            return std::nullopt;
    }
    return pattern;
}

LogFilterProxy::Search::Search(const QRegularExpression &expression)
    : expression(expression)
    , everyRow(expression.pattern().isEmpty())
    , ignoreCase(expression.patternOptions() & QRegularExpression::CaseInsensitiveOption)
{
    if (std::optional<QString> text = plainText(expression))
        plain = ignoreCase ? text->toLower() : *text;
}

namespace {

// An ASCII character as the expression compares it when case is ignored: in
// lower case. Outside ASCII only KELVIN SIGN and LONG S share a letter's case.
inline char16_t foldedForAscii(char16_t c)
{
    if (c < 0x80)
        return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    if (c == 0x212A)
        return u'k';
    if (c == 0x17F)
        return u's';
    return c;
}

} // namespace

bool LogFilterProxy::Search::plainIn(QStringView text) const
{
    const QStringView key(*plain);
    if (key.isEmpty())
        return true;
    if (!ignoreCase)
        return text.contains(key);
    // A plain loop: the key is short and ASCII, and Qt's matcher folds every
    // character through its tables.
    const qsizetype n = text.size();
    const qsizetype m = key.size();
    const char16_t *t = text.utf16();
    const char16_t *k = key.utf16();
    for (qsizetype i = 0; i + m <= n; ++i) {
        if (foldedForAscii(t[i]) != k[0])
            continue;
        qsizetype j = 1;
        while (j < m && foldedForAscii(t[i + j]) == k[j])
            ++j;
        if (j == m)
            return true;
    }
    return false;
}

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
    m_log = qobject_cast<const AbstractLogTableModel *>(source);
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
    m_pending = Search(expression);
    m_pending.role = filterRole();
    // Plain keys under the same case rule over the same texts: a substring of
    // a row's (folded) texts holds every substring of itself.
    const bool comparable = m_search.plain && m_pending.plain &&
                            m_search.ignoreCase == m_pending.ignoreCase && m_search.role == m_pending.role;
    m_narrows = comparable && m_pending.plain->contains(*m_search.plain);
    m_widens = comparable && m_search.plain->contains(*m_pending.plain);
    m_pendingAnswers.clear();
    m_searching = true;
    // A short log is matched at once, within the first step.
    step();
}

bool LogFilterProxy::matches(const Search &search, int sourceRow) const
{
    if (search.everyRow)
        return true;
    const bool displayed = filterRole() == Qt::DisplayRole || filterRole() == Qt::EditRole;
    if (search.plain && m_log && displayed) {
        // The key holds no NUL, so it never spans two texts.
        m_log->rowText(sourceRow, m_rowText);
        return search.plainIn(m_rowText);
    }
    const QAbstractItemModel *source = sourceModel();
    const int columns = source->columnCount();
    for (int column = 0; column < columns; ++column) {
        const QString text = source->data(source->index(sourceRow, column), filterRole()).toString();
        // The expression finds nothing in text that is not valid UTF-16.
        if (search.plain ? search.plainIn(text) && QStringView(text).isValidUtf16()
                         : text.contains(search.expression))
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
    return matches(m_search, sourceRow);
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
        for (int row = int(m_pendingAnswers.size()); row < end; ++row) {
            if (size_t(row) < m_answers.size() && (m_answers[size_t(row)] ? m_widens : m_narrows))
                m_pendingAnswers.push_back(m_answers[size_t(row)]);
            else
                m_pendingAnswers.push_back(matches(m_pending, row) ? 1 : 0);
        }
        if (int(m_pendingAnswers.size()) < rows && clock.elapsed() >= m_stepTime.count()) {
            m_stepTimer.start();
            return;
        }
    }
    m_searching = false;
    m_search = m_pending;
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

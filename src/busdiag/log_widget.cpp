#include "busdiag/log_widget.h"

#include "busdiag/log_filter_proxy.h"
#include "busdiag/log_models.h"
#include "busdiag/log_row_header.h"
#include "protocol/vnp_types.h"
#include "ui_log_widget.h"
#include "widgets/dialogs.h"
#include "widgets/qswitch.h"

#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace vndsp::masternode {

namespace {
// The private part holds its views in this order, not the tabs'.
enum Bus { Most = 0, Can = 1, A2b = 2, Uds = 3 };

constexpr std::array<Bus, 4> BusOfTab = {Most, A2b, Can, Uds};

struct ViewSetup
{
    const char *name;
    // The data bytes of a long message cannot all be shown: that column
    // keeps a fixed width (column, pixels). Every other column but the last,
    // which stretches, is as wide as what it holds.
    std::pair<int, int> fixedColumn;
};

const std::array<ViewSetup, 4> &viewSetups()
{
    static const std::array<ViewSetup, 4> setups = {{
        {"mostLogView", {7, 250}},
        {"canLogView", {-1, 0}},
        {"a2bLogView", {4, 200}},
        {"udsLogView", {3, 200}},
    }};
    return setups;
}

// The shape of a cell text: its hex digits all read as '0'. A column of a
// thousand identifiers has a handful of shapes, so a column is measured once
// per shape, not once per row.
QString shapeOf(QString text)
{
    for (QChar &c : text) {
        const char16_t u = c.unicode();
        if ((u >= '1' && u <= '9') || (u >= 'A' && u <= 'F'))
            c = QLatin1Char('0');
    }
    return text;
}

// A bus log's table; it measures a text shape as its delegate would draw it
// in a cell, so that a column can be fitted without a row to show it.
class LogTableView : public QTableView
{
public:
    // Called after each resize: rows may have come into sight.
    std::function<void()> resized;

    // As wide as any text of that shape: each '0' drawn as the widest hex digit.
    int widthFor(QString shape) const
    {
        const QFontMetrics metrics(font());
        QChar widest = QLatin1Char('0');
        for (QChar c : QStringLiteral("0123456789ABCDEF")) {
            if (metrics.horizontalAdvance(c) > metrics.horizontalAdvance(widest))
                widest = c;
        }
        shape.replace(QLatin1Char('0'), widest);
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.features |= QStyleOptionViewItem::HasDisplay;
        option.text = shape;
        const int width = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width();
        return showGrid() ? width + 1 : width;
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // A view at its newest rows stays there: a log placed at its bottom
        // before the window laid it out ends there too.
        const QScrollBar *bar = verticalScrollBar();
        const bool atBottom = bar->value() == bar->maximum();
        QTableView::resizeEvent(event);
        if (atBottom && bar->value() != bar->maximum())
            scrollToBottom();
        if (resized)
            resized();
    }
};

// More rows than any view shows at once.
constexpr int MeasuredRowsBound = 200;
} // namespace

class LogWidgetPrivate : public QObject
{
public:
    explicit LogWidgetPrivate(LogWidget *widget);

    void setupView(Bus bus);
    // Measures the fitted columns of a set-up view for each text shape that
    // first comes into sight; a column widens when a shape needs more room.
    // The rows in sight are few, so this is cheap on every flush and scroll.
    void fitShapesInView(Bus bus);
    void fitColumn(Bus bus, int column, const QString &shape);
    QVBoxLayout *logLayout(Bus bus) const;
    int tabOf(Bus bus) const;
    // Builds the records of a batch, their times from one reading of the
    // time of day; the mark of a lost link is counted.
    template <typename Log, typename Entry, typename ShowsEvent>
    void take(Bus bus, vndsp::connect::LogBatch<Entry> &&batch, ShowsEvent showsEvent);
    void scheduleFlush();
    void flush();
    void scrollPending();
    void setFilter(Bus bus, const QString &text);
    void clear(Bus bus);
    void showDropped(Bus bus);
    void setPaused(bool paused);
    // Rows a log keeps, and records that wait for the window, per bus now.
    int rowBound() const
    {
        return shown ? limits.rowsPerBus : std::min(limits.rowsPerBus, limits.rowsBeforeShown);
    }
    // The switch and its note follow what the controller last asked of the bus.
    void showBusState(Masternode::Communication comm, Masternode::BusState state);
    // A bus that did not open: the user is told why.
    void refuseSwitch(Masternode::Communication comm, Masternode::Opening opening);
    QSwitch *switchOf(Masternode::Communication comm) const;

    QTableView *currentView = nullptr;
    std::array<LogTableView *, 4> views{};
    std::array<LogFilterProxy *, 4> proxies{};
    MostLogTableModel mostModel;
    A2bLogTableModel a2bModel;
    CanLogTableModel canModel;
    UdsLogTableModel udsModel;
    std::array<bool, 4> viewSetUp{};
    LogWidget *q;

    std::array<AbstractLogTableModel *, 4> models{};
    // Records that reached the GUI thread since the last flush, per bus;
    // while paused also those waiting for Pause to end.
    std::array<std::vector<AbstractLog *>, 4> pending;
    // Waiting records dropped while paused, and records the window did not
    // take in time, since the last clear.
    std::array<quint64, 4> waitingDropped{};
    // Links lost under traffic, since the last clear.
    std::array<quint64, 4> linkLosses{};
    // The device objects' traffic, in batches.
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::MostLogEntry>> mostFeed;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::CanLogEntry>> canFeed;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::A2bLogEntry>> a2bFeed;
    std::unique_ptr<vndsp::connect::LogSubscription<vndsp::connect::UdsLogEntry>> udsFeed;
    // Per bus and column, the text shapes measured since the view was set up.
    std::array<std::vector<QSet<QString>>, 4> shapes;
    std::array<QLabel *, 4> droppedLabels{};
    std::array<QLabel *, 3> switchNotes{};
    QTimer flushTimer;
    QElapsedTimer sinceFlush;
    // Views with new rows they have not followed yet; a hidden one follows
    // them once it is shown.
    QSet<QTableView *> scrollSet;
    QTimer scrollTimer;
    bool paused = false;
    // Whether the page has been shown.
    bool shown = false;
    LogLimits limits;
};

LogWidgetPrivate::LogWidgetPrivate(LogWidget *widget)
    : q(widget)
{
    models = {&mostModel, &canModel, &a2bModel, &udsModel};
    for (int bus = 0; bus < 4; ++bus) {
        // Parented to the widget only once set up; until then the private
        // part owns them.
        views[size_t(bus)] = new LogTableView;
        views[size_t(bus)]->setObjectName(QLatin1String(viewSetups()[size_t(bus)].name));
        views[size_t(bus)]->setVerticalHeader(new LogRowHeader(views[size_t(bus)]));
        proxies[size_t(bus)] = new LogFilterProxy(this);
        connect(proxies[size_t(bus)], &LogFilterProxy::searchApplied, this,
                [this, bus] { fitShapesInView(Bus(bus)); });
        shapes[size_t(bus)].resize(size_t(models[size_t(bus)]->columnCount()));
    }
    currentView = views[Uds];
    flushTimer.setSingleShot(true);
    connect(&flushTimer, &QTimer::timeout, this, [this] { flush(); });
    scrollTimer.setSingleShot(true);
    scrollTimer.setInterval(0);
    connect(&scrollTimer, &QTimer::timeout, this, [this] { scrollPending(); });
}

QVBoxLayout *LogWidgetPrivate::logLayout(Bus bus) const
{
    switch (bus) {
    case Most:
        return q->ui->vMostLogLayout;
    case Can:
        return q->ui->vCanLogLayout;
    case A2b:
        return q->ui->vA2bLogLayout;
    case Uds:
        break;
    }
    return q->ui->vUdsLogLayout;
}

int LogWidgetPrivate::tabOf(Bus bus) const
{
    return int(std::find(BusOfTab.begin(), BusOfTab.end(), bus) - BusOfTab.begin());
}

void LogWidgetPrivate::setupView(Bus bus)
{
    if (viewSetUp[bus] || !q->isVisible())
        return;
    QTableView *view = views[bus];
    const auto [fixed, width] = viewSetups()[bus].fixedColumn;
    if (fixed >= 0)
        view->setColumnWidth(fixed, width);
    view->horizontalHeader()->setStretchLastSection(true);
    // One line per record: long texts end in an ellipsis.
    view->setWordWrap(false);
    logLayout(bus)->addWidget(view);
    q->ui->tabWidget->setCurrentIndex(tabOf(bus));
    viewSetUp[bus] = true;
    const int columns = models[bus]->columnCount();
    for (int column = 0; column + 1 < columns; ++column) {
        if (column != fixed)
            view->setColumnWidth(column, view->horizontalHeader()->sectionSizeHint(column));
    }
    fitShapesInView(bus);
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this, bus] { fitShapesInView(bus); });
    views[bus]->resized = [this, bus] { fitShapesInView(bus); };
    // A log seen for the first time shows its newest rows, also when no new
    // row comes to take it there; later it keeps where the user left it.
    view->scrollToBottom();
}

void LogWidgetPrivate::fitShapesInView(Bus bus)
{
    if (!viewSetUp[bus])
        return;
    QTableView *view = views[bus];
    const QSortFilterProxyModel *proxy = proxies[bus];
    const int shownRows = proxy->rowCount();
    if (shownRows == 0)
        return;
    const int top = std::max(view->rowAt(0), 0);
    int bottom = view->rowAt(view->viewport()->height() - 1);
    // Below the last row, or not laid out yet; a resize measures again.
    if (bottom < 0)
        bottom = std::min(shownRows - 1, top + MeasuredRowsBound);
    const AbstractLogTableModel *model = models[bus];
    const int fixed = viewSetups()[bus].fixedColumn.first;
    const int columns = model->columnCount();
    for (int row = top; row <= bottom; ++row) {
        const int source = proxy->mapToSource(proxy->index(row, 0)).row();
        for (int column = 0; column + 1 < columns; ++column) {
            if (column == fixed)
                continue;
            QString shape = shapeOf(model->cellText(source, column));
            QSet<QString> &known = shapes[bus][size_t(column)];
            if (known.contains(shape))
                continue;
            fitColumn(bus, column, shape);
            known.insert(std::move(shape));
        }
    }
}

void LogWidgetPrivate::fitColumn(Bus bus, int column, const QString &shape)
{
    // A column only widens: it keeps its width while narrower rows pass by.
    LogTableView *view = views[bus];
    const int needed = view->widthFor(shape);
    if (needed > view->columnWidth(column))
        view->setColumnWidth(column, needed);
}

template <typename Log, typename Entry, typename ShowsEvent>
void LogWidgetPrivate::take(Bus bus, vndsp::connect::LogBatch<Entry> &&batch, ShowsEvent showsEvent)
{
    const LogClock clock;
    std::vector<AbstractLog *> &list = pending[bus];
    const quint64 lossesBefore = linkLosses[bus];
    for (Entry &entry : batch.entries) {
        const int at = clock.msecsOfDay(entry.arrived);
        switch (entry.what) {
        case Entry::Message:
            list.push_back(new Log(entry.message, entry.rx, at));
            break;
        case Entry::Event:
            if constexpr (!std::is_same_v<decltype(entry.kind), vndsp::connect::NoBusEvent>) {
                if (showsEvent(entry.kind))
                    list.push_back(new Log(entry.kind, std::move(entry.data), at));
            }
            break;
        case Entry::LinkLost:
            list.push_back(new Log(AbstractLog::LinkLostMark{entry.sendsLost}, at));
            ++linkLosses[bus];
            break;
        case Entry::SendFailed:
            if (entry.failure == VNP_BUS_LATE)
                list.push_back(new Log(AbstractLog::LateAnswerMark{}, at));
            else
                list.push_back(new Log(AbstractLog::SendFailedMark{entry.failure == VNP_BUS_REFUSED}, at));
            break;
        case Entry::Dropped:
            list.push_back(new Log(AbstractLog::DroppedMark{entry.sendsLost}, at));
            break;
        }
    }
    waitingDropped[bus] += batch.dropped;
    if (batch.dropped > 0 || linkLosses[bus] != lossesBefore)
        showDropped(bus);
    scheduleFlush();
}

void LogWidgetPrivate::scheduleFlush()
{
    if (flushTimer.isActive())
        return;
    const qint64 spacing = limits.flushSpacing.count();
    const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : spacing;
    flushTimer.start(int(std::clamp<qint64>(spacing - since, 0, spacing)));
}

void LogWidgetPrivate::flush()
{
    sinceFlush.start();
    for (Bus bus : {Most, Can, A2b, Uds}) {
        std::vector<AbstractLog *> &list = pending[bus];
        if (list.empty())
            continue;
        AbstractLogTableModel *model = models[bus];
        const quint64 droppedBefore = model->droppedRows() + waitingDropped[bus];
        std::vector<AbstractLog *> batch;
        if (paused) {
            // The rows being read stay: new rows go in only while the log
            // has room, the others wait for Pause to end.
            const auto room = size_t(std::max(0, model->rowLimit() - model->rowCount()));
            const auto take = std::min(room, list.size());
            batch.assign(list.begin(), list.begin() + ptrdiff_t(take));
            list.erase(list.begin(), list.begin() + ptrdiff_t(take));
            // At most one more log's worth waits; the oldest of it leaves first.
            const auto bound = size_t(model->rowLimit());
            if (list.size() > bound) {
                const size_t excess = list.size() - bound;
                std::for_each(list.begin(), list.begin() + ptrdiff_t(excess),
                              [](AbstractLog *log) { delete log; });
                list.erase(list.begin(), list.begin() + ptrdiff_t(excess));
                waitingDropped[bus] += excess;
            }
        } else {
            batch.swap(list);
        }
        if (!batch.empty()) {
            model->appendLogs(std::move(batch));
            if (viewSetUp[bus])
                scrollSet.insert(views[bus]);
        }
        if (model->droppedRows() + waitingDropped[bus] != droppedBefore)
            showDropped(bus);
    }
    // Rows that came into sight without a scroll (a view not yet full).
    for (Bus bus : {Most, Can, A2b, Uds})
        fitShapesInView(bus);
    if (!paused && !scrollSet.isEmpty())
        scrollTimer.start();
}

void LogWidgetPrivate::scrollPending()
{
    if (paused)
        return;
    // A view nobody sees does not scroll: it costs the window as much as a
    // seen one.
    for (auto it = scrollSet.begin(); it != scrollSet.end();) {
        if ((*it)->isVisible()) {
            (*it)->scrollToBottom();
            it = scrollSet.erase(it);
        } else {
            ++it;
        }
    }
}

void LogWidgetPrivate::setPaused(bool on)
{
    paused = on;
    if (on)
        return;
    // What waited goes in now, then the views follow it.
    if (std::any_of(pending.begin(), pending.end(), [](const auto &list) { return !list.empty(); }))
        flushTimer.start(0);
    else if (!scrollSet.isEmpty())
        scrollTimer.start();
}

void LogWidgetPrivate::clear(Bus bus)
{
    // What the bus reported before the click goes too, also what has not
    // reached this thread yet.
    switch (bus) {
    case Most:
        mostFeed->discard();
        break;
    case Can:
        canFeed->discard();
        break;
    case A2b:
        a2bFeed->discard();
        break;
    case Uds:
        udsFeed->discard();
        break;
    }
    qDeleteAll(pending[bus]);
    pending[bus].clear();
    waitingDropped[bus] = 0;
    linkLosses[bus] = 0;
    models[bus]->clear();
    showDropped(bus);
}

void LogWidgetPrivate::showDropped(Bus bus)
{
    QLabel *label = droppedLabels[bus];
    const quint64 dropped = models[bus]->droppedRows() + waitingDropped[bus];
    const quint64 losses = linkLosses[bus];
    label->setVisible(dropped > 0 || losses > 0);
    QStringList parts;
    if (dropped > 0 || losses == 0)
        parts << LogWidget::tr("Rows dropped: %1").arg(QLocale().toString(dropped));
    if (losses > 0)
        parts << LogWidget::tr("Link lost: %1").arg(QLocale().toString(losses));
    label->setText(parts.join(QStringLiteral("; ")));
    label->setToolTip(LogWidget::tr("The log keeps the newest %1 rows; older rows were dropped. "
                                    "While paused, the rows shown stay and new rows wait.")
                          .arg(QLocale().toString(models[bus]->rowLimit())));
}

void LogWidgetPrivate::setFilter(Bus bus, const QString &text)
{
    QRegularExpression expression(text, QRegularExpression::CaseInsensitiveOption);
    // An invalid expression would hide every row too, but Qt warns once for
    // each cell it checks; one that can never match hides them silently.
    if (!expression.isValid())
        expression = QRegularExpression(QStringLiteral("(?!)"));
    proxies[bus]->setSearch(expression);
}

QSwitch *LogWidgetPrivate::switchOf(Masternode::Communication comm) const
{
    switch (comm) {
    case Masternode::Most:
        return q->ui->mostEnableSwitch;
    case Masternode::A2b:
        return q->ui->a2bEnableSwitch;
    case Masternode::Can:
        return q->ui->canEnableSwitch;
    }
    return nullptr;
}

void LogWidgetPrivate::showBusState(Masternode::Communication comm, Masternode::BusState state)
{
    QSwitch *button = switchOf(comm);
    if (!button)
        return;
    {
        const QSignalBlocker blocker(button);
        button->setChecked(state != Masternode::BusState::Closed);
    }
    QLabel *note = switchNotes[size_t(comm)];
    const bool opening = state == Masternode::BusState::Opening;
    note->setText(opening ? LogWidget::tr("opening") : QString());
    note->setVisible(opening);
    button->setToolTip(opening ? LogWidget::tr("Waiting for the device to open the bus") : QString());
}

void LogWidgetPrivate::refuseSwitch(Masternode::Communication comm, Masternode::Opening opening)
{
    const QString bus = comm == Masternode::Most  ? QStringLiteral("MOST")
                        : comm == Masternode::A2b ? QStringLiteral("A2B")
                                                  : QStringLiteral("CAN");
    QString text;
    switch (opening) {
    case Masternode::Opening::NoDevice:
        text = LogWidget::tr("The %1 bus cannot be opened: no device is connected.");
        break;
    case Masternode::Opening::Refused:
        text = LogWidget::tr("The %1 bus did not open: the device refused or did not answer the request.");
        break;
    case Masternode::Opening::NoAnswer:
        text = LogWidget::tr("The device did not answer the request to open the %1 bus.");
        break;
    case Masternode::Opening::Opened:
    case Masternode::Opening::NoBus:
        return;
    }
    Dialogs::warning(q, QGuiApplication::applicationDisplayName(), text.arg(bus));
}

LogWidget::LogWidget(QWidget *parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_LogWidget>())
    , d(std::make_unique<LogWidgetPrivate>(this))
{
    // Before any queued connection carries the records.
    vndsp::connect::registerBusTypes();
    Masternode *masternode = Masternode::instance();
    for (Bus bus : {Most, A2b, Uds, Can}) {
        d->proxies[bus]->setSourceModel(d->models[bus]);
        d->proxies[bus]->setFilterKeyColumn(-1);
        d->views[bus]->setModel(d->proxies[bus]);
    }
    setLimits(d->limits);
    ui->setupUi(this);
    // Each tab says how many rows its log dropped to keep its bound.
    const std::array<std::pair<Bus, QHBoxLayout *>, 4> searchRows = {{{Most, ui->mostSearchLayout},
                                                                      {Can, ui->canSearchLayout},
                                                                      {A2b, ui->a2bSearchLayout},
                                                                      {Uds, ui->udsSearchLayout}}};
    for (const auto &[bus, row] : searchRows) {
        auto *label = new QLabel(this);
        label->setObjectName(
            row->objectName().replace(QLatin1String("SearchLayout"), QLatin1String("Dropped")));
        label->hide();
        row->insertWidget(row->count() - 2, label);
        d->droppedLabels[bus] = label;
    }
    for (int tab : {UdsTab, MostTab, A2bTab, CanTab})
        ui->tabWidget->setTabEnabled(tab, true);
    ui->tabWidget->setCurrentIndex(UdsTab);

    using namespace vndsp::connect;
    FtdiConnect *connection = FtdiConnect::instance();
    // The traffic comes in batches: at most one call on this thread per
    // flush spacing and bus, whatever the buses carry.
    const auto spacing = d->limits.flushSpacing;
    const auto bound = size_t(d->rowBound());
    d->mostFeed = connection->mostDevice()->logFeed().subscribe(
        [this](LogBatch<MostLogEntry> &&batch) {
            d->take<MostLog>(Most, std::move(batch), [](MostEventType ev) { return ev > MostEventTransmit; });
        },
        spacing, bound);
    d->canFeed = connection->canDevice()->logFeed().subscribe(
        [this](LogBatch<CanLogEntry> &&batch) {
            d->take<CanLog>(Can, std::move(batch), [](NoBusEvent) { return false; });
        },
        spacing, bound);
    d->a2bFeed = connection->a2bDevice()->logFeed().subscribe(
        [this](LogBatch<A2bLogEntry> &&batch) {
            d->take<A2bLog>(A2b, std::move(batch), [](A2bEventType ev) { return ev != A2bEventReceive; });
        },
        spacing, bound);
    d->udsFeed = connection->udsDevice()->logFeed().subscribe(
        [this](LogBatch<UdsLogEntry> &&batch) {
            d->take<UdsLog>(Uds, std::move(batch), [](NoBusEvent) { return false; });
        },
        spacing, bound);

    connect(connection, &AbstractConnect::connected, this, &LogWidget::onDspConnected);
    connect(connection, &AbstractVnpConnect::stateChanged, this, &LogWidget::onConnectStateChanged);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &LogWidget::onTabCurrentChanged);
    connect(ui->clearBtn, &QPushButton::clicked, this, &LogWidget::clearLog);
    connect(ui->mostSearchText, &QLineEdit::textChanged, this, &LogWidget::onMostSearchTextChanged);
    connect(ui->a2bSearchText, &QLineEdit::textChanged, this, &LogWidget::onA2bSearchTextChanged);
    connect(ui->txtCanSearch, &QLineEdit::textChanged, this, &LogWidget::onCanSearchTextChanged);
    connect(ui->udsSearchText, &QLineEdit::textChanged, this, &LogWidget::onUdsSearchTextChanged);
    connect(ui->pauseBtn, &QPushButton::clicked, ui->pauseBtn,
            [this](bool checked) { d->setPaused(checked); });
    // The switches only ask; what they show follows the controller.
    const auto bindSwitch = [this, masternode](QSwitch *button, QHBoxLayout *row,
                                               Masternode::Communication comm) {
        auto *note = new QLabel(this);
        note->setObjectName(
            button->objectName().replace(QLatin1String("EnableSwitch"), QLatin1String("SwitchNote")));
        note->hide();
        row->insertWidget(row->indexOf(button) + 1, note);
        d->switchNotes[size_t(comm)] = note;
        connect(button, &QSwitch::checkStateChanged, masternode, [masternode, comm](Qt::CheckState state) {
            if (state == Qt::Checked)
                masternode->enable(comm);
            else
                masternode->disable(comm);
        });
        d->showBusState(comm, masternode->busState(comm));
    };
    bindSwitch(ui->a2bEnableSwitch, ui->a2bSearchLayout, Masternode::A2b);
    bindSwitch(ui->mostEnableSwitch, ui->mostSearchLayout, Masternode::Most);
    bindSwitch(ui->canEnableSwitch, ui->canSearchLayout, Masternode::Can);
    connect(
        masternode, &Masternode::busStateChanged, this,
        [this](Masternode::Communication comm, Masternode::BusState state) { d->showBusState(comm, state); });
    connect(masternode, &Masternode::openingEnded, this,
            [this, masternode](Masternode::Communication comm, Masternode::Opening opening) {
                // After the click that asked has finished (an opening without
                // a device ends inside it), so that the switch is drawn off
                // first.
                QMetaObject::invokeMethod(
                    this,
                    [this, masternode, comm, opening] {
                        d->showBusState(comm, masternode->busState(comm));
                        d->refuseSwitch(comm, opening);
                    },
                    Qt::QueuedConnection);
            });
    // The controller has no UDS bus: the UDS log is always on.
    ui->udsEnableSwitch->setChecked(true);
    ui->udsEnableSwitch->setEnabled(false);
    connect(masternode, &Masternode::enableCommunication, this, &LogWidget::onCommunicationResponse);
}

LogWidget::~LogWidget()
{
    // No batch arrives from here on.
    d->mostFeed.reset();
    d->canFeed.reset();
    d->a2bFeed.reset();
    d->udsFeed.reset();
    for (std::vector<AbstractLog *> &list : d->pending)
        qDeleteAll(list);
    // Before their proxies go; views never set up have no parent.
    qDeleteAll(d->views);
}

QTableView *LogWidget::logView(int tab) const
{
    if (tab < 0 || tab > 3)
        return nullptr;
    return d->views[BusOfTab[size_t(tab)]];
}

AbstractLogTableModel *LogWidget::logModel(int tab) const
{
    if (tab < 0 || tab > 3)
        return nullptr;
    return d->models[BusOfTab[size_t(tab)]];
}

bool LogWidget::isPaused() const
{
    return d->paused;
}

LogLimits LogWidget::limits() const
{
    return d->limits;
}

void LogWidget::setLimits(const LogLimits &limits)
{
    d->limits = limits;
    const auto bound = size_t(d->rowBound());
    if (d->mostFeed) {
        d->mostFeed->setLimits(limits.flushSpacing, bound);
        d->canFeed->setLimits(limits.flushSpacing, bound);
        d->a2bFeed->setLimits(limits.flushSpacing, bound);
        d->udsFeed->setLimits(limits.flushSpacing, bound);
    }
    for (AbstractLogTableModel *model : d->models)
        model->setRowLimit(int(bound));
}

void LogWidget::onDspConnected(bool bConnected)
{
    // Every bus of a device that comes or goes starts closed; the device is
    // not asked.
    for (Masternode::Communication comm : {Masternode::Most, Masternode::A2b, Masternode::Can})
        d->showBusState(comm, Masternode::BusState::Closed);
    ui->tabWidget->setTabEnabled(UdsTab, true);
    for (int tab : {MostTab, A2bTab, CanTab})
        ui->tabWidget->setTabEnabled(tab, bConnected);
    ui->tabWidget->setCurrentIndex(UdsTab);
}

void LogWidget::onConnectStateChanged(vndsp::connect::AbstractVnpConnect::State state)
{
    using State = vndsp::connect::AbstractVnpConnect::State;
    if (state != State::Updating && state != State::Uploading && state != State::Downloading)
        return;
    for (int tab = 0; tab < 4; ++tab)
        ui->tabWidget->setTabEnabled(tab, false);
}

void LogWidget::onCommunicationResponse(vndsp::masternode::Masternode::Communication comm)
{
    if (comm < Masternode::Most || comm > Masternode::Can)
        return;
    ui->tabWidget->setTabEnabled(int(comm), true);
    ui->tabWidget->setCurrentIndex(int(comm));
}

void LogWidget::onTabCurrentChanged(int index)
{
    if (index < 0 || index > 3)
        return;
    const Bus bus = BusOfTab[size_t(index)];
    d->setupView(bus);
    d->currentView = d->views[bus];
    if (!d->paused && d->scrollSet.contains(d->currentView))
        d->scrollTimer.start();
}

void LogWidget::clearLog()
{
    const auto *proxy = static_cast<QSortFilterProxyModel *>(d->currentView->model());
    auto *model = static_cast<AbstractLogTableModel *>(proxy->sourceModel());
    d->clear(Bus(std::find(d->models.begin(), d->models.end(), model) - d->models.begin()));
}

void LogWidget::onMostSearchTextChanged(const QString &text)
{
    d->setFilter(Most, text);
}

void LogWidget::onA2bSearchTextChanged(const QString &text)
{
    d->setFilter(A2b, text);
}

void LogWidget::onCanSearchTextChanged(const QString &text)
{
    d->setFilter(Can, text);
}

void LogWidget::onUdsSearchTextChanged(const QString &text)
{
    d->setFilter(Uds, text);
}

void LogWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!d->shown) {
        d->shown = true;
        setLimits(d->limits);
    }
    d->setupView(BusOfTab[size_t(std::clamp(ui->tabWidget->currentIndex(), 0, 3))]);
    if (!d->paused && !d->scrollSet.isEmpty())
        d->scrollTimer.start();
}

} // namespace vndsp::masternode

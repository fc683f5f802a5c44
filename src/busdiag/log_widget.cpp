#include "busdiag/log_widget.h"

#include "busdiag/log_models.h"
#include "ui_log_widget.h"
#include "widgets/dialogs.h"
#include "widgets/qswitch.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <array>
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
} // namespace

class LogWidgetPrivate : public QObject
{
public:
    explicit LogWidgetPrivate(LogWidget *widget);

    void setupView(Bus bus);
    // Widens the columns of a set-up view to the rows it shows; narrow
    // also lets them shrink to it.
    void fitColumns(Bus bus, bool narrow = false);
    QVBoxLayout *logLayout(Bus bus) const;
    int tabOf(Bus bus) const;
    void add(Bus bus, AbstractLog *log);
    void flush();
    void scrollPending();
    void setFilter(Bus bus, const QString &text);
    // A bus that did not open: its switch goes off and the user is told why.
    void refuseSwitch(QSwitch *button, Masternode::Communication comm, Masternode::Opening opening);
    // Off without asking the device (it is gone, or the bus never opened).
    static void setSwitchOff(QSwitch *button);

    QTableView *currentView = nullptr;
    std::array<QTableView *, 4> views{};
    std::array<QSortFilterProxyModel *, 4> proxies{};
    MostLogTableModel mostModel;
    A2bLogTableModel a2bModel;
    CanLogTableModel canModel;
    UdsLogTableModel udsModel;
    std::array<bool, 4> viewSetUp{};
    LogWidget *q;

    std::array<AbstractLogTableModel *, 4> models{};
    // Records that reached the GUI thread since the last flush, per bus.
    std::array<std::vector<AbstractLog *>, 4> pending;
    QTimer flushTimer;
    QElapsedTimer sinceFlush;
    QSet<QTableView *> scrollSet;
    QTimer scrollTimer;
    bool paused = false;
    LogLimits limits;
};

LogWidgetPrivate::LogWidgetPrivate(LogWidget *widget)
    : q(widget)
{
    models = {&mostModel, &canModel, &a2bModel, &udsModel};
    for (int bus = 0; bus < 4; ++bus) {
        // Parented to the widget only once set up; until then the private
        // part owns them.
        views[size_t(bus)] = new QTableView;
        views[size_t(bus)]->setObjectName(QLatin1String(viewSetups()[size_t(bus)].name));
        proxies[size_t(bus)] = new QSortFilterProxyModel(this);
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
    fitColumns(bus, true);
    // Rows scrolled into sight may be wider than those measured before.
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this, bus] { fitColumns(bus); });
}

void LogWidgetPrivate::fitColumns(Bus bus, bool narrow)
{
    // Widened only once set up: a column keeps its width while narrower rows
    // pass by.
    QTableView *view = views[bus];
    const int fixed = viewSetups()[bus].fixedColumn.first;
    const int columns = models[bus]->columnCount();
    for (int column = 0; column + 1 < columns; ++column) {
        if (column == fixed)
            continue;
        // What the view's delegate and style need for the rows in sight.
        const int rows = static_cast<const QAbstractItemView *>(view)->sizeHintForColumn(column);
        const int needed = std::max(rows, view->horizontalHeader()->sectionSizeHint(column));
        if (needed > view->columnWidth(column) || narrow)
            view->setColumnWidth(column, needed);
    }
}

void LogWidgetPrivate::add(Bus bus, AbstractLog *log)
{
    pending[bus].push_back(log);
    if (flushTimer.isActive())
        return;
    const qint64 spacing = limits.flushSpacing.count();
    const qint64 since = sinceFlush.isValid() ? sinceFlush.elapsed() : spacing;
    flushTimer.start(int(std::clamp<qint64>(spacing - since, 0, spacing)));
}

void LogWidgetPrivate::flush()
{
    sinceFlush.start();
    for (int bus = 0; bus < 4; ++bus) {
        if (pending[size_t(bus)].empty())
            continue;
        models[size_t(bus)]->appendLogs(std::move(pending[size_t(bus)]));
        pending[size_t(bus)].clear();
        if (viewSetUp[size_t(bus)])
            scrollSet.insert(views[size_t(bus)]);
    }
    for (Bus bus : {Most, Can, A2b, Uds}) {
        if (viewSetUp[bus])
            fitColumns(bus);
    }
    if (!paused && !scrollSet.isEmpty())
        scrollTimer.start();
}

void LogWidgetPrivate::scrollPending()
{
    if (paused)
        return;
    for (QTableView *view : std::as_const(scrollSet))
        view->scrollToBottom();
    scrollSet.clear();
}

void LogWidgetPrivate::setFilter(Bus bus, const QString &text)
{
    QRegularExpression expression(text, QRegularExpression::CaseInsensitiveOption);
    // An invalid expression would hide every row too, but Qt warns once for
    // each cell it checks; one that can never match hides them silently.
    if (!expression.isValid())
        expression = QRegularExpression(QStringLiteral("(?!)"));
    proxies[bus]->setFilterRegularExpression(expression);
}

void LogWidgetPrivate::setSwitchOff(QSwitch *button)
{
    const QSignalBlocker blocker(button);
    button->setChecked(false);
}

void LogWidgetPrivate::refuseSwitch(QSwitch *button, Masternode::Communication comm,
                                    Masternode::Opening opening)
{
    setSwitchOff(button);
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
    for (int tab : {UdsTab, MostTab, A2bTab, CanTab})
        ui->tabWidget->setTabEnabled(tab, true);
    ui->tabWidget->setCurrentIndex(UdsTab);

    using namespace vndsp::connect;
    FtdiConnect *connection = FtdiConnect::instance();
    connect(connection->mostDevice(), &QVnpMostDevice::onQVnpMostLog, this, &LogWidget::onMostLog,
            Qt::QueuedConnection);
    connect(connection->mostDevice(), &QVnpMostDevice::onQVnpMostEvent, this, &LogWidget::onMostEventLog,
            Qt::QueuedConnection);
    connect(connection->udsDevice(), &QVnpUdsDevice::onQvnpUdsLog, this, &LogWidget::onUdsLog,
            Qt::QueuedConnection);
    connect(connection->a2bDevice(), &QVnpA2bDevice::onQvnpA2bLog, this, &LogWidget::onA2bLog,
            Qt::QueuedConnection);
    connect(connection->a2bDevice(), &QVnpA2bDevice::onQVnpA2bEvent, this, &LogWidget::onA2bEvent,
            Qt::QueuedConnection);
    connect(connection->canDevice(), &QVnpCanDevice::onQVnpCanLog, this, &LogWidget::onCanLog,
            Qt::QueuedConnection);

    connect(connection, &AbstractConnect::connected, this, &LogWidget::onDspConnected);
    connect(connection, &AbstractVnpConnect::stateChanged, this, &LogWidget::onConnectStateChanged);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &LogWidget::onTabCurrentChanged);
    connect(ui->clearBtn, &QPushButton::clicked, this, &LogWidget::clearLog);
    connect(ui->mostSearchText, &QLineEdit::textChanged, this, &LogWidget::onMostSearchTextChanged);
    connect(ui->a2bSearchText, &QLineEdit::textChanged, this, &LogWidget::onA2bSearchTextChanged);
    connect(ui->txtCanSearch, &QLineEdit::textChanged, this, &LogWidget::onCanSearchTextChanged);
    connect(ui->udsSearchText, &QLineEdit::textChanged, this, &LogWidget::onUdsSearchTextChanged);
    connect(ui->pauseBtn, &QPushButton::clicked, ui->pauseBtn, [this](bool checked) {
        d->paused = checked;
        if (!checked && !d->scrollSet.isEmpty())
            d->scrollTimer.start();
    });
    const auto bindSwitch = [this, masternode](QSwitch *button, Masternode::Communication comm) {
        connect(button, &QSwitch::checkStateChanged, masternode,
                [this, masternode, button, comm](Qt::CheckState state) {
                    if (state != Qt::Checked) {
                        masternode->disable(comm);
                        return;
                    }
                    const Masternode::Opening opening = masternode->enable(comm);
                    if (opening == Masternode::Opening::Opened)
                        return;
                    // After the click has finished, so that the switch is
                    // drawn off again.
                    QMetaObject::invokeMethod(
                        this, [this, button, comm, opening] { d->refuseSwitch(button, comm, opening); },
                        Qt::QueuedConnection);
                });
    };
    bindSwitch(ui->a2bEnableSwitch, Masternode::A2b);
    bindSwitch(ui->mostEnableSwitch, Masternode::Most);
    bindSwitch(ui->canEnableSwitch, Masternode::Can);
    // The controller has no UDS bus: the UDS log is always on.
    ui->udsEnableSwitch->setChecked(true);
    ui->udsEnableSwitch->setEnabled(false);
    connect(masternode, &Masternode::enableCommunication, this, &LogWidget::onCommunicationResponse);
}

LogWidget::~LogWidget()
{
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
    for (AbstractLogTableModel *model : d->models)
        model->setRowLimit(limits.rowsPerBus);
}

void LogWidget::onMostLog(QVnpMostMsg msg, int rx)
{
    d->add(Most, new MostLog(msg, rx, AbstractLog::now()));
}

void LogWidget::onMostEventLog(QVnpMostEvent ev, QVnpMostEventData evtdata)
{
    if (ev > MostEventTransmit)
        d->add(Most, new MostLog(ev, std::move(evtdata), AbstractLog::now()));
}

void LogWidget::onA2bLog(QVnpA2bMsg msg, int rx)
{
    d->add(A2b, new A2bLog(msg, rx, AbstractLog::now()));
}

void LogWidget::onA2bEvent(QVnpA2bEvent ev, QVnpA2bEventData evtdata)
{
    if (ev != A2bEventReceive)
        d->add(A2b, new A2bLog(ev, std::move(evtdata), AbstractLog::now()));
}

void LogWidget::onCanLog(QVnpCanFrame msg, int rx)
{
    d->add(Can, new CanLog(msg, rx, AbstractLog::now()));
}

void LogWidget::onUdsLog(QVnpUdsMsg msg, int rx)
{
    d->add(Uds, new UdsLog(msg, rx, AbstractLog::now()));
}

void LogWidget::onDspConnected(bool bConnected)
{
    // Every bus of a device that comes or goes starts closed.
    for (QSwitch *button : {ui->mostEnableSwitch, ui->a2bEnableSwitch, ui->canEnableSwitch})
        LogWidgetPrivate::setSwitchOff(button);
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
}

void LogWidget::clearLog()
{
    const auto *proxy = static_cast<QSortFilterProxyModel *>(d->currentView->model());
    auto *model = static_cast<AbstractLogTableModel *>(proxy->sourceModel());
    const auto bus = size_t(std::find(d->models.begin(), d->models.end(), model) - d->models.begin());
    qDeleteAll(d->pending[bus]);
    d->pending[bus].clear();
    model->clear();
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
    d->setupView(BusOfTab[size_t(std::clamp(ui->tabWidget->currentIndex(), 0, 3))]);
}

} // namespace vndsp::masternode

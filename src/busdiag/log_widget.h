#pragma once

#include "busdiag/masternode.h"
#include "connect/bus_devices.h"
#include "connect/ftdi_connect.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>

class QShowEvent;
class QTableView;
class Ui_LogWidget;

namespace vndsp::masternode {

class AbstractLogTableModel;
class LogWidgetPrivate;

// How much a bus log keeps and how often it shows new rows.
struct LogLimits
{
    // Rows kept per bus; past it the oldest tenth leaves at once, and the
    // tab says how many rows left. While paused no row leaves: new rows go
    // in while there is room, then wait for Pause to end, at most this many
    // more per bus (the oldest waiting ones leave first).
    int rowsPerBus = 200000;
    // New rows reach the views at once while the log is quiet; under a
    // stream, flushes are at least this far apart, so a busy bus does not
    // repaint the tables on every pass of the event loop.
    std::chrono::milliseconds flushSpacing{50};
    // Until the page is first shown nobody reads the logs: each bus keeps
    // at most this many rows, and this many records wait for the window, in
    // place of rowsPerBus.
    int rowsBeforeShown = 10000;
};

// The logging page of the master-node screen: the live traffic of the MOST,
// A2B, CAN and UDS buses in four tabs, each a filtered table with a search
// field and the switch that opens or closes that bus.
class LogWidget : public QWidget
{
    Q_OBJECT
public:
    // Tab indexes; the master-node controller's bus values equal the first three.
    enum Tab { MostTab = 0, A2bTab = 1, CanTab = 2, UdsTab = 3 };

    explicit LogWidget(QWidget *parent = nullptr);
    ~LogWidget() override;

    // The table of a tab (set up or not) and the log behind it.
    QTableView *logView(int tab) const;
    AbstractLogTableModel *logModel(int tab) const;
    // The Pause button's state: the views stop following new rows and the
    // rows in them stay.
    bool isPaused() const;

    LogLimits limits() const;
    void setLimits(const LogLimits &limits);

public slots:
    void onDspConnected(bool bConnected);
    void onConnectStateChanged(vndsp::connect::AbstractVnpConnect::State state);
    void onCommunicationResponse(vndsp::masternode::Masternode::Communication comm);
    void onTabCurrentChanged(int index);
    // Empties the log of the current tab, with the records not yet shown.
    void clearLog();
    void onMostSearchTextChanged(const QString &text);
    void onA2bSearchTextChanged(const QString &text);
    void onCanSearchTextChanged(const QString &text);
    void onUdsSearchTextChanged(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui_LogWidget> ui;
    std::unique_ptr<LogWidgetPrivate> d;
    friend class LogWidgetPrivate;
};

} // namespace vndsp::masternode

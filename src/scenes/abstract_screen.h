#pragma once

#include <QWidget>

class QShowEvent;

// Base of every page of the main window's screen stack. A page reacts to being
// shown and to a device being connected or lost; both are slots dispatched
// through the virtual table, so invoking either by name, or connecting the
// connection's signal to the base slot, runs the page's own override.
class AbstractScreen : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;

public slots:
    virtual void onDspConnected(bool bConnected) = 0;

protected slots:
    void showEvent(QShowEvent *event) override = 0;
};

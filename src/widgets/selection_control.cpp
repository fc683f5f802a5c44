#include "widgets/selection_control.h"

#include <QEnterEvent>

SelectionControl::SelectionControl(QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("SelectionControl"));
    setCheckable(true);
}

void SelectionControl::enterEvent(QEnterEvent *event)
{
    setCursor(Qt::PointingHandCursor);
    QAbstractButton::enterEvent(event);
}

void SelectionControl::reportCheckState()
{
    const Qt::CheckState state = isChecked() ? Qt::Checked : Qt::Unchecked;
    emit checkStateChanged(state);
    animateToState(state);
}

void SelectionControl::checkStateSet()
{
    reportCheckState();
}

// A click sets the state with the button's refresh blocked, so checkStateSet
// is not called for it: the report comes from here, once.
void SelectionControl::nextCheckState()
{
    QAbstractButton::nextCheckState();
    reportCheckState();
}

#include "widgets/editable_spin_box.h"

#include <QKeyEvent>

namespace {

bool isReturnKey(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

} // namespace

EditableSpinBox::EditableSpinBox(QWidget *parent)
    : QSpinBox(parent)
{}

void EditableSpinBox::stepBy(int steps)
{
    QSpinBox::stepBy(steps);
    emit valueChangedAndEditingDone(value());
}

void EditableSpinBox::focusOutEvent(QFocusEvent *event)
{
    emit valueChangedAndEditingDone(value());
    QSpinBox::focusOutEvent(event);
}

void EditableSpinBox::keyPressEvent(QKeyEvent *event)
{
    if (isReturnKey(event))
        emit valueChangedAndEditingDone(value());
    QSpinBox::keyPressEvent(event);
}

EditableDoubleSpinBox::EditableDoubleSpinBox(QWidget *parent)
    : QDoubleSpinBox(parent)
{}

void EditableDoubleSpinBox::stepBy(int steps)
{
    QDoubleSpinBox::stepBy(steps);
    emit valueChangedAndEditingDone(value());
}

void EditableDoubleSpinBox::focusOutEvent(QFocusEvent *event)
{
    emit valueChangedAndEditingDone(value());
    QDoubleSpinBox::focusOutEvent(event);
}

void EditableDoubleSpinBox::keyPressEvent(QKeyEvent *event)
{
    if (isReturnKey(event))
        emit valueChangedAndEditingDone(value());
    QDoubleSpinBox::keyPressEvent(event);
}

#include "widgets/editable_spin_box.h"

EditableSpinBox::EditableSpinBox(QWidget *parent)
    : EditingDoneReporter<QSpinBox>(parent)
{}

void EditableSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

EditableDoubleSpinBox::EditableDoubleSpinBox(QWidget *parent)
    : EditingDoneReporter<QDoubleSpinBox>(parent)
{}

void EditableDoubleSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

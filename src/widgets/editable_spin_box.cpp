#include "widgets/editable_spin_box.h"

EditableSpinBox::EditableSpinBox(QWidget *parent)
    : EditingDoneReporter<BoundedSpinBox>(parent)
{}

void EditableSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

EditableDoubleSpinBox::EditableDoubleSpinBox(QWidget *parent)
    : EditingDoneReporter<BoundedDoubleSpinBox>(parent)
{}

void EditableDoubleSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

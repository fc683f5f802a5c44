/*
 * Each class turns the template's end-of-edit hook into its own typed signal, carrying the value
 * the box now holds.
 */
#include "widgets/editable_spin_box.h"

EditableSpinBox::EditableSpinBox(QWidget *parent)
    : EditableBox(parent)
{}

void EditableSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

EditableDoubleSpinBox::EditableDoubleSpinBox(QWidget *parent)
    : EditableBox(parent)
{}

void EditableDoubleSpinBox::editingDone()
{
    emit valueChangedAndEditingDone(value());
}

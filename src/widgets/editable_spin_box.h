#pragma once

#include "widgets/bounded_spin_box.h"

#include <QKeyEvent>

// Spin boxes that report a finished edit: Return or Enter (before the box
// handles the key), every step (after it) and losing the focus each emit
// valueChangedAndEditingDone with the value at that moment.
//
// The shared handling for both boxes; it adds no meta-object of its own, so
// the boxes' meta-objects stand directly on QSpinBox and QDoubleSpinBox. A
// typed number beyond the range becomes the bound (BoundedBox).
template <typename Box> class EditingDoneReporter : public Box
{
public:
    using Box::Box;

    void stepBy(int steps) override
    {
        Box::stepBy(steps);
        editingDone();
    }

protected:
    virtual void editingDone() = 0;

    void focusOutEvent(QFocusEvent *event) override
    {
        editingDone();
        Box::focusOutEvent(event);
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
            editingDone();
        Box::keyPressEvent(event);
    }
};

class EditableSpinBox : public EditingDoneReporter<BoundedSpinBox>
{
    Q_OBJECT
public:
    explicit EditableSpinBox(QWidget *parent = nullptr);

signals:
    void valueChangedAndEditingDone(int value);

protected:
    void editingDone() override;
};

class EditableDoubleSpinBox : public EditingDoneReporter<BoundedDoubleSpinBox>
{
    Q_OBJECT
public:
    explicit EditableDoubleSpinBox(QWidget *parent = nullptr);

signals:
    void valueChangedAndEditingDone(double value);

protected:
    void editingDone() override;
};

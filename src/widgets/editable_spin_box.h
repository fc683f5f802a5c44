#pragma once

#include <QDoubleSpinBox>
#include <QSpinBox>

// Spin boxes that report a finished edit: Return or Enter (before the box
// handles the key), every step (after it) and losing the focus each emit
// valueChangedAndEditingDone with the value at that moment.
class EditableSpinBox : public QSpinBox
{
    Q_OBJECT
public:
    explicit EditableSpinBox(QWidget *parent = nullptr);

    void stepBy(int steps) override;

signals:
    void valueChangedAndEditingDone(int value);

protected:
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};

class EditableDoubleSpinBox : public QDoubleSpinBox
{
    Q_OBJECT
public:
    explicit EditableDoubleSpinBox(QWidget *parent = nullptr);

    void stepBy(int steps) override;

signals:
    void valueChangedAndEditingDone(double value);

protected:
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};

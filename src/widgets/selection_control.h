#pragma once

#include <QAbstractButton>

// A checkable button that reports every check-state change, whether it comes
// from setChecked (also an unchanged one) or from a click, and hands it to
// the subclass's animation.
class SelectionControl : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SelectionControl(QWidget *parent = nullptr);

signals:
    void checkStateChanged(Qt::CheckState state);

protected:
    void enterEvent(QEnterEvent *event) override;
    void checkStateSet() override;
    void nextCheckState() override;
    virtual void animateToState(Qt::CheckState state) = 0;

private:
    void reportCheckState();
};

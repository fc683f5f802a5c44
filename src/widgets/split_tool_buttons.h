#pragma once

#include <QPushButton>
#include <QToolButton>

// The two halves of a split button. They have no behaviour of their own: the
// style sheet selects them by class name and gives them the left-half and
// right-half pictures and sizes.
class LeftToolButton : public QPushButton
{
    Q_OBJECT
public:
    explicit LeftToolButton(QWidget *parent = nullptr);
};

class RightToolButton : public QToolButton
{
    Q_OBJECT
public:
    explicit RightToolButton(QWidget *parent = nullptr);
};

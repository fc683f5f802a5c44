#pragma once

#include <QWidget>

// The time alignment page.
// So far it shows only its name.
class TimeAlignScreen : public QWidget
{
    Q_OBJECT

public:
    explicit TimeAlignScreen(QWidget *parent = nullptr);
};

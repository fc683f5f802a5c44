#pragma once

#include <QWidget>

// The limiter page.
// So far it shows only its name.
class LimiterScreen : public QWidget
{
    Q_OBJECT

public:
    explicit LimiterScreen(QWidget *parent = nullptr);
};

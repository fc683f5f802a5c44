#pragma once

#include <QWidget>

// The channel equaliser page.
// So far it shows only its name.
class ChannelEqScreen : public QWidget
{
    Q_OBJECT

public:
    explicit ChannelEqScreen(QWidget *parent = nullptr);
};

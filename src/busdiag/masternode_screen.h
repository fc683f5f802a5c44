#pragma once

#include <QWidget>

// The master-node page.
// So far it shows only its name.
class MasternodeScreen : public QWidget
{
    Q_OBJECT

public:
    explicit MasternodeScreen(QWidget *parent = nullptr);
};

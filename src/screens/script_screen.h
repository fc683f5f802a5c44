#pragma once

#include <QWidget>

// The scripting page: script modules from the application data folder "script".
// So far it shows only its name.
class ScriptScreen : public QWidget
{
    Q_OBJECT

public:
    explicit ScriptScreen(QWidget *parent = nullptr);
};

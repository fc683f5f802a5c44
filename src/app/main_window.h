#pragma once

#include "base/singleton_interface.h"

#include <QMainWindow>

class QLabel;

// The program's main window. So far it shows the application name and
// version; the pages, menus and wiring arrive with the main window itself.
class MainWindow : public QMainWindow, public SingletonInterface
{
    Q_OBJECT
public:
    // The window main created, or null before that and after its deletion.
    static MainWindow *instance();

    // Creates the one window (no parent) and initialises it. A second call
    // says "Cannot instantiate Singleton again!" on standard error, keeps the
    // existing window and initialises that one again.
    static MainWindow *create();

    ~MainWindow() override;
    void initialize() override;

    QString titleText() const;

private:
    MainWindow();

    QLabel *m_title = nullptr;
};

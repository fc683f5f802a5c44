#pragma once

#include "base/singleton_interface.h"

#include <QMainWindow>

class MainWindowPrivate;
class Ui_MainWindow;

// The application's only top-level window: the tab buttons over the page
// stack, the preset box, the menus and the connection status button. Its
// initialize creates the pages, sets the start-up state of buttons, actions
// and menus, wires them and starts the connection's worker.
class MainWindow : public QMainWindow, public SingletonInterface
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The window main created, or null before that and after its deletion.
    static MainWindow *instance();

    // Creates the one window (no parent) and initialises it. A second call
    // says "Cannot instantiate Singleton again!" on standard error, keeps the
    // existing window and initialises that one again.
    static MainWindow *create();

    void initialize() override;

    Ui_MainWindow *form() const;
    MainWindowPrivate *privatePart() const;

private:
    Ui_MainWindow *ui;
    MainWindowPrivate *d;
};

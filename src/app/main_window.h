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
    // The same without the initialisation, which is the caller's: start-up
    // shows the splash in between.
    static MainWindow *createFrame();

    void initialize() override;

    // Asks for a tune file in folder and loads it; the chosen path, empty
    // when none was chosen (the device page restores backups with it).
    QString openTuneFile(const QString &folder);

    Ui_MainWindow *form() const;
    MainWindowPrivate *privatePart() const;

signals:
    // The user chose to end the program and nothing holds it any more: the
    // window is closed, and the application ends its event loop on this,
    // whatever else is still shown.
    void quitDecided();

protected:
    // Asks about a running update, a busy device and unsaved changes first;
    // an accepted close ends the program.
    void closeEvent(QCloseEvent *event) override;

private:
    Ui_MainWindow *ui;
    MainWindowPrivate *d;
};

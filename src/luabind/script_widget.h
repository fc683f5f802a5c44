#pragma once

#include <QWidget>

#include <memory>

class QLuaConsole;
class ScriptWidgetPrivate;

// The script pane: owns the Lua console and through it the program's one
// State, prepares that State for scripts at every reset (module search path,
// native modules, libraries, the LOG and LOGFILE globals), runs script files
// and keeps the script log. Widgets that scripts build sit in its script
// layout; the console sits below it, outside every layout a script reaches.
//
// Script files run on the State's Lua thread, like console lines and
// callbacks: the window keeps answering while a script runs, and a reset
// interrupts a script that never ends.
class ScriptWidget : public QWidget
{
    Q_OBJECT

public:
    explicit ScriptWidget(QWidget *parent = nullptr);
    ~ScriptWidget() override;

    // Resets, then starts the script file with root as the script root
    // (empty: the data folder's "script"); scriptFinished tells when it has
    // run. A reset, run or restart asked for while one of them is under way
    // (from an event loop that work for a script runs inside it, such as a
    // dialog's) runs once that one has ended.
    void run(const QString &script, const QString &root);
    // Resets and runs the last script that ran, with its root.
    void restart();
    // (Re)opens the script log; a path that cannot be opened shows a warning
    // and leaves the log closed.
    void setLogFile(const QString &path);

    QLuaConsole *console() const;

public slots:
    // A fresh State for scripts; the script pane is emptied but for the console.
    void reset();

signals:
    // A script file started by run or restart has run to its end (or its
    // error); not sent for one that a reset cut short before it began.
    void scriptFinished();

protected:
    // Registers the program's Lua libraries, waiting for each.
    virtual void installLibraries();

private:
    void resetNow();
    void runNow(const QString &script, const QString &root);
    QLuaConsole *ensureConsole();

    std::unique_ptr<ScriptWidgetPrivate> d;
};

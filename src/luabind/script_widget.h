#pragma once

#include <QWidget>

#include <memory>

class QLuaConsole;
class ScriptWidgetPrivate;

// The script pane: owns the Lua console and through it the program's one
// State, prepares that State for scripts at every reset (module search path,
// native modules, libraries, the LOG and LOGFILE globals), runs script files
// and keeps the script log. Widgets that scripts build sit in its script
// layout, above the console.
class ScriptWidget : public QWidget
{
    Q_OBJECT

public:
    explicit ScriptWidget(QWidget *parent = nullptr);
    ~ScriptWidget() override;

    // Resets, then runs the script file with root as the script root (empty:
    // the data folder's "script"). A reset, run or restart asked for while
    // one of them is under way (from an event loop that work for a script
    // runs inside it, such as a dialog's) runs once that one has ended.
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

protected:
    // Registers the program's Lua libraries, waiting for each.
    virtual void installLibraries();

private:
    void resetNow();
    void runNow(const QString &script, const QString &root);

    std::unique_ptr<ScriptWidgetPrivate> d;
};

#pragma once

#include <QStringList>
#include <QWidget>

#include <memory>

namespace vnlua {
class State;
}

namespace QtLua {
class Console;
}

class QLuaConsolePrivate;

// The interactive Lua pane: owns the program's threaded State and a console
// that runs each entered line in it and shows what Lua prints or writes to
// the standard output and every error the State reports, each line cut by
// the shared line rule where the script hands it over.
class QLuaConsole : public QWidget
{
    Q_OBJECT

public:
    QLuaConsole();
    ~QLuaConsole() override;

    // Restarts the State; the transcript, history and prompt stay. Lines
    // typed while the ended run went on run on the next engine once it is
    // set up: after the console's own library, or, when the caller sets the
    // State up further (prepared false), once it calls releaseCarried.
    void reset(bool prepared = true);
    void releaseCarried();
    std::shared_ptr<vnlua::State> state() const;
    QtLua::Console *console() const;

public slots:
    void validateLine(const QString &line);
    // Leaves the list empty: this console does not complete.
    void fillCompletionList(const QString &str, QStringList &completion, int &offset);

private:
    void initialize();

    std::unique_ptr<QLuaConsolePrivate> d;
};

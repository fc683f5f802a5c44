#include "luabind/script_widget.h"

#include "luabind/gui_executor.h"
#include "luabind/layout_element.h"
#include "luabind/library_registration.h"
#include "luabind/lua_console.h"
#include "luabind/qlua_console.h"
#include "ui_script_widget.h"

#include "widgets/dialogs.h"

#include "scripting/lua_bind.h"
#include "scripting/lua_state.h"
#include "scripting/lua_value_text.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <dlfcn.h>
#include <lua.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace {

// The script log, shared by the LOG and LOGFILE globals (on the thread that
// runs Lua) and the widget (on the GUI thread, which reopens it): one mutex
// keeps a reopening from cutting into a line.
struct LogRecord
{
    std::mutex mutex;
    QFile file;
};

QString locatedDataFolder(const QString &name)
{
    return QStandardPaths::locate(QStandardPaths::AppDataLocation, name, QStandardPaths::LocateDirectory);
}

QString programLibFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/script/lib");
}

// Runs the exported loader of each "*.so" in the folders, in order. Files that
// do not load or lack the loader are skipped; a loader that raises is reported
// by the State and the next library still loads.
void loadNativeModules(vnlua::State &state, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        const QStringList names = dir.entryList({QStringLiteral("*.so")}, QDir::Files, QDir::Name);
        for (const QString &name : names) {
            if (!name.endsWith(QStringLiteral(".so")))
                continue;
            const QByteArray path = QFile::encodeName(dir.absoluteFilePath(name));
            // Stays loaded: the engine may keep functions of the module.
            void *library = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
            if (!library)
                continue;
            const QByteArray symbol = "luapreload_" + name.section(u'.', 0, 0).toUtf8() + "_loader";
            using Loader = int (*)(lua_State *);
            const auto loader = reinterpret_cast<Loader>(dlsym(library, symbol.constData()));
            if (!loader)
                continue;
            state.protect([loader](lua_State *L) { loader(L); });
        }
    }
}

void setGlobalText(lua_State *L, const char *name, const QString &value)
{
    const QByteArray text = value.toUtf8();
    lua_pushlstring(L, text.constData(), text.size());
    lua_setglobal(L, name);
}

} // namespace

class ScriptWidgetPrivate
{
public:
    // Guarded: whatever takes the console away, the next reset makes a new one.
    QPointer<QLuaConsole> console;
    // Counts resets: a script file queued before the latest one never runs.
    std::shared_ptr<std::atomic<unsigned>> generation = std::make_shared<std::atomic<unsigned>>(0);
    Ui::ScriptWidget ui;
    QDir defaultRoot;
    QString lastRoot;
    QString lastScript;
    std::shared_ptr<LogRecord> log = std::make_shared<LogRecord>();
    // An action is under way; those asked for meanwhile wait here.
    bool busy = false;
    std::deque<std::function<void()>> deferred;
    // While scripts stopped by a reset have not ended, the pane says so.
    QTimer stoppingWatch;

    void installGlobals(vnlua::State &state);
    void showStopping();
    void exclusive(std::function<void()> action);
};

void ScriptWidgetPrivate::exclusive(std::function<void()> action)
{
    if (busy) {
        deferred.push_back(std::move(action));
        return;
    }
    busy = true;
    action();
    while (!deferred.empty()) {
        const std::function<void()> next = std::move(deferred.front());
        deferred.pop_front();
        next();
    }
    busy = false;
}

void ScriptWidgetPrivate::showStopping()
{
    const vnlua::State::Stopping stopping = console ? console->state()->stopping() : vnlua::State::Stopping{};
    if (stopping.stopping > 0)
        ui.stoppingLabel->setText(ScriptWidget::tr("The previous script is stopping..."));
    else if (stopping.givenUp > 0)
        ui.stoppingLabel->setText(
            ScriptWidget::tr("A previous script does not stop: it is left to end by itself."));
    ui.stoppingLabel->setVisible(stopping.stopping + stopping.givenUp > 0);
    // Looked at again until they have ended; one given up only ends when it
    // returns, so it is looked at less often.
    // One that stopped in time and is being freed is not shown, but watched:
    // its finalizers may never return.
    if (stopping.stopping > 0)
        stoppingWatch.start(100);
    else if (stopping.closing > 0)
        stoppingWatch.start(250);
    else if (stopping.givenUp > 0)
        stoppingWatch.start(1000);
    else
        stoppingWatch.stop();
}

void ScriptWidgetPrivate::installGlobals(vnlua::State &state)
{
    const std::shared_ptr<LogRecord> record = log;
    // A run ended by a reset writes nothing more: the count is raised under
    // the log's mutex, and read under it here.
    const unsigned run = *generation;
    state.protect([&state, record, run, current = generation](lua_State *L) {
        vnlua::Bind::pushNew(L, new vnluabind::Functor(&state, [record, run, current](lua_State *L) {
                                 const std::string text = luaArgsToText(L, 2, lua_gettop(L), ",");
                                 const QByteArray line =
                                     QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + ',' +
                                     QByteArray::fromStdString(text) + '\n';
                                 std::lock_guard guard(record->mutex);
                                 if (*current != run)
                                     return 0;
                                 if (record->file.isOpen()) {
                                     record->file.write(line);
                                     record->file.flush();
                                 }
                                 return 0;
                             }));
        lua_setglobal(L, "LOG");
        vnlua::Bind::pushNew(L, new vnluabind::Functor(&state, [record](lua_State *L) {
                                 QByteArray name;
                                 {
                                     std::lock_guard guard(record->mutex);
                                     if (!record->file.isOpen())
                                         return 0;
                                     name = record->file.fileName().toUtf8();
                                 }
                                 lua_pushlstring(L, name.constData(), name.size());
                                 return 1;
                             }));
        lua_setglobal(L, "LOGFILE");
    });
}

ScriptWidget::ScriptWidget(QWidget *parent)
    : QWidget(parent)
    , d(std::make_unique<ScriptWidgetPrivate>())
{
    d->defaultRoot = QDir(locatedDataFolder(QStringLiteral("script")));
    d->ui.setupUi(this);
    d->stoppingWatch.setSingleShot(true);
    connect(&d->stoppingWatch, &QTimer::timeout, this, [this] { d->showStopping(); });
    reset();
}

ScriptWidget::~ScriptWidget()
{
    // The console goes with the widget (its State is closed first); the log
    // functions share the log record, so nothing is left pointing at us.
    std::lock_guard guard(d->log->mutex);
    if (d->log->file.isOpen()) {
        d->log->file.flush();
        d->log->file.close();
    }
}

QLuaConsole *ScriptWidget::console() const
{
    return d->console;
}

QLuaConsole *ScriptWidget::ensureConsole()
{
    if (!d->console) {
        d->console = new QLuaConsole();
        // Below the script layout, not in it: the "widget" library's root
        // layout is the script layout, and scripts must not reach the console.
        d->ui.mainLayout->addWidget(d->console, 10);
    }
    return d->console;
}

void ScriptWidget::reset()
{
    d->exclusive([this] { resetNow(); });
}

void ScriptWidget::resetNow()
{
    {
        std::lock_guard guard(d->log->mutex);
        ++*d->generation;
    }
    QLuaConsole *console = ensureConsole();
    console->reset(false);
    d->showStopping();
    vnluabind::widget::clearLayout(d->ui.scriptLayout);

    const std::shared_ptr<vnlua::State> state = console->state();
    // Without a data "script/lib" the search path falls back to the current
    // folder, but native code is never loaded from there: starting the
    // program in a folder holding a *.so must not run it.
    const QString dataLib = locatedDataFolder(QStringLiteral("script/lib"));
    state->lock();
    state->addPackagePath(
        QFileInfo(dataLib.isEmpty() ? QDir::currentPath() : dataLib).absoluteFilePath().toStdString());
    state->addPackagePath(QFileInfo(programLibFolder()).absoluteFilePath().toStdString());
    state->setNativeModuleFolders({dataLib.toStdString(), programLibFolder().toStdString()});
    loadNativeModules(*state, {dataLib, programLibFolder()});
    state->unlock();

    installLibraries();

    state->lock();
    d->installGlobals(*state);
    state->unlock();
    // Set up as every run is: lines typed while the ended run went on run now.
    console->releaseCarried();

    // The pause serves what waits for this thread (a script's items, the
    // model's conversions for the device) rather than holding it.
    vnluabind::widget::GuiExecutor::instance().serveUntil(
        [] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
}

void ScriptWidget::installLibraries()
{
    vnluabind::installLibraries(*ensureConsole()->state(), vnluabind::scriptLibraries(d->ui.scriptLayout));
}

void ScriptWidget::run(const QString &script, const QString &root)
{
    d->exclusive([this, script, root] {
        resetNow();
        runNow(script, root);
    });
}

void ScriptWidget::runNow(const QString &script, const QString &root)
{
    if (script.isEmpty())
        return;
    const std::shared_ptr<vnlua::State> state = ensureConsole()->state();
    state->lock();
    auto addRoot = [&](const QString &folder) {
        state->addPackagePath(folder.toStdString());
        state->addPackagePath((folder + QStringLiteral("/lib")).toStdString());
        state->protect([&folder](lua_State *L) { setGlobalText(L, "SCRIPTROOT", folder); });
    };
    if (root.isEmpty()) {
        addRoot(d->defaultRoot.absolutePath());
    } else {
        d->lastRoot = root;
        const QFileInfo info(root);
        if (info.isDir())
            addRoot(info.absoluteFilePath());
    }

    const QFileInfo file(script);
    if (!file.isFile()) {
        state->unlock();
        return;
    }
    d->lastScript = script;
    const QString folder = file.absolutePath();
    state->addPackagePath(folder.toStdString());
    state->protect([&folder](lua_State *L) { setGlobalText(L, "INITROOT", folder); });
    state->unlock();
    // On the Lua thread, where close's interrupt reaches it: a script that
    // never ends holds neither the window nor a reset.
    const std::string path = QFile::encodeName(script).toStdString();
    const unsigned generation = *d->generation;
    state->postDetached(
        [path, generation, current = d->generation, self = QPointer<ScriptWidget>(this)](vnlua::State *s) {
            if (*current != generation)
                return;
            s->doFile(path);
            vnluabind::widget::GuiExecutor::instance().execute([self] {
                if (self)
                    emit self->scriptFinished();
            });
        });
}

void ScriptWidget::restart()
{
    d->exclusive([this] {
        resetNow();
        runNow(d->lastScript, d->lastRoot);
    });
}

void ScriptWidget::setLogFile(const QString &path)
{
    bool opened;
    {
        std::lock_guard guard(d->log->mutex);
        if (d->log->file.isOpen())
            d->log->file.close();
        d->log->file.setFileName(path);
        opened = d->log->file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    }
    if (!opened)
        Dialogs::warning(this, tr("Failure to set Log File"),
                         tr("The log file you have chosen is not valid"));
}

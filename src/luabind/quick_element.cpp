#include "luabind/quick_element.h"

#include "luabind/element_entry.h"
#include "luabind/element_ownership.h"
#include "luabind/lua_object.h"

#include "base/event_count.h"
#include "protocol/thread_wrapper.h"
#include "scripting/lua_state.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QThread>
#include <QTimer>

#include <lua.hpp>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vnluabind::widget {

namespace {

using Clock = std::chrono::steady_clock;

// A script view's QML engine. The watchdog knows it from construction to
// destruction, and this destructor runs before the engine's own, so the
// watchdog never interrupts an engine that is going.
class WatchedEngine : public QQmlEngine
{
public:
    explicit WatchedEngine(std::shared_ptr<LibraryLog> log);
    ~WatchedEngine() override;

    // GUI thread: new content may run JavaScript again.
    void rearm();

    const std::shared_ptr<LibraryLog> log;
    // Set by the watchdog when it interrupted the engine.
    std::atomic<bool> stopped{false};
    // GUI thread: the interruption went to the log.
    bool reported = false;
};

// Watches the GUI thread while script views exist: a heartbeat timer there
// marks each pass of its event loop, and a thread of its own steps in when
// the GUI thread has been away for the bound while it kept computing: the
// system showed it running or ready to run at (nearly) every look, whatever
// share of the processor a loaded machine gave it. A thread that waits (for
// a lock, a bounded hand-over) sleeps and is left alone. Which view's JavaScript runs is found by trial:
// one view at a time is interrupted, and the view whose interruption brings
// the GUI thread back is the one stopped; a view that makes no difference
// gets its JavaScript back at once, so a stall of other code stops no view.
class JavaScriptWatchdog : public QObject, private vn::threadwrapper::ThreadWrapper
{
public:
    static JavaScriptWatchdog &instance()
    {
        if (!watchdog())
            watchdog() = new JavaScriptWatchdog(QCoreApplication::instance());
        return *watchdog();
    }
    // Null once the application has gone.
    static JavaScriptWatchdog *existing() { return watchdog().data(); }

    ~JavaScriptWatchdog() override
    {
        {
            std::lock_guard guard(m_mutex);
            m_quit = true;
            m_engines.clear();
            m_trial = nullptr;
        }
        m_wake.ring();
        ThreadWrapper::stop();
    }

    void add(WatchedEngine *engine)
    {
        {
            std::lock_guard guard(m_mutex);
            m_engines.push_back(engine);
        }
        if (!m_heartbeat.isActive()) {
            beat();
            m_heartbeat.start();
        }
        m_wake.ring();
    }

    void remove(WatchedEngine *engine)
    {
        bool none = false;
        {
            std::lock_guard guard(m_mutex);
            std::erase(m_engines, engine);
            if (m_trial == engine)
                m_trial = nullptr;
            none = m_engines.empty();
        }
        if (none)
            m_heartbeat.stop();
    }

private:
    static QPointer<JavaScriptWatchdog> &watchdog()
    {
        static QPointer<JavaScriptWatchdog> made;
        return made;
    }

    explicit JavaScriptWatchdog(QObject *parent)
        : QObject(parent)
        , m_gui(pthread_self())
        , m_guiTask(static_cast<pid_t>(syscall(SYS_gettid)))
    {
        m_heartbeat.setInterval(std::chrono::milliseconds(200));
        QObject::connect(&m_heartbeat, &QTimer::timeout, this, [this] { beat(); });
        ThreadWrapper::start();
    }

    static std::chrono::nanoseconds cpuTime(clockid_t clock)
    {
        timespec now{};
        clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    // Whether the system has the GUI thread running or ready to run (not
    // waiting): read from its task's status line, whose third field is the
    // state; the command name before it may hold blanks and parentheses.
    bool guiRunnable() const
    {
        const std::string path = "/proc/self/task/" + std::to_string(m_guiTask) + "/stat";
        FILE *file = std::fopen(path.c_str(), "re");
        if (!file)
            return false;
        char line[512] = {};
        const size_t length = std::fread(line, 1, sizeof line - 1, file);
        std::fclose(file);
        const std::string text(line, length);
        const size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'R';
    }

    // GUI thread, each pass of its event loop; then reports what the
    // watchdog interrupted meanwhile.
    void beat()
    {
        m_beatCpu.store(cpuTime(CLOCK_THREAD_CPUTIME_ID).count());
        m_beat.store(Clock::now().time_since_epoch().count());
        std::vector<WatchedEngine *> stopped;
        {
            std::lock_guard guard(m_mutex);
            for (WatchedEngine *engine : m_engines) {
                if (engine->stopped.load() && !engine->reported && engine != m_trial)
                    stopped.push_back(engine);
            }
        }
        for (WatchedEngine *engine : stopped) {
            engine->reported = true;
            if (engine->log)
                engine->log->report("the JavaScript of a Qt Quick view ran longer than " +
                                    std::to_string(QuickWidget::javaScriptBoundMs / 1000) +
                                    " s without returning and was interrupted; the view runs no JavaScript "
                                    "until it loads new content");
        }
    }

    // Under the mutex: the next view on trial after the given one, or null.
    WatchedEngine *nextCandidate(WatchedEngine *after) const
    {
        auto it = after ? std::find(m_engines.begin(), m_engines.end(), after) : m_engines.begin();
        if (after && it != m_engines.end())
            ++it;
        for (; it != m_engines.end(); ++it) {
            if (!(*it)->stopped.load())
                return *it;
        }
        return nullptr;
    }

    void startTrial(WatchedEngine *engine, Clock::rep beat, std::chrono::nanoseconds guiCpu)
    {
        m_trial = engine;
        m_trialBeat = beat;
        m_trialStart = Clock::now();
        m_trialCpu = guiCpu;
        engine->stopped.store(true);
        engine->setInterrupted(true);
    }

    void threadBody() override
    {
        clockid_t guiClock{};
        const bool measurable = pthread_getcpuclockid(m_gui, &guiClock) == 0;
        const std::chrono::milliseconds bound(QuickWidget::javaScriptBoundMs);
        // What the GUI thread must have computed, since its last beat, to be
        // taken for a loop: a thread that was only waiting for the processor
        // computed next to nothing.
        const std::chrono::milliseconds computedAtLeast(50);
        // A view on trial is innocent once the GUI thread has computed this
        // much without coming back, or has gone to sleep after the trial's
        // first second: a heartbeat follows a return long before.
        const std::chrono::milliseconds trialComputed(300);
        const std::chrono::milliseconds trialTime(1000);
        // The stall whose views were all tried in vain, by its last beat.
        Clock::rep acquitted = 0;
        // The looks at the GUI thread since its last beat, and how many found
        // it running or ready to run.
        Clock::rep lookedBeat = 0;
        int looks = 0;
        int runnableLooks = 0;
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            // Read under the lock: an add or the quit after it rings past it.
            const uint64_t seen = m_wake.count();
            const bool idle = m_engines.empty() || !measurable;
            lock.unlock();
            // Idle until a view comes; with views, a look every 250 ms.
            m_wake.waitPast(seen,
                            idle ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(250));
            lock.lock();
            if (idle || m_quit || m_engines.empty())
                continue;
            const Clock::rep beat = m_beat.load();
            if (beat != lookedBeat) {
                lookedBeat = beat;
                looks = 0;
                runnableLooks = 0;
            }
            const bool runnable = guiRunnable();
            ++looks;
            if (runnable)
                ++runnableLooks;
            if (m_trial) {
                if (beat != m_trialBeat) {
                    // The GUI thread came back at once: that view's
                    // JavaScript it was. One that computed on first ended a
                    // stall of its own.
                    if (std::chrono::nanoseconds(m_beatCpu.load()) - m_trialCpu >= trialComputed) {
                        m_trial->setInterrupted(false);
                        m_trial->stopped.store(false);
                    }
                    m_trial = nullptr;
                    continue;
                }
                const bool computedInVain = cpuTime(guiClock) - m_trialCpu >= trialComputed;
                const bool sleeps = !runnable && Clock::now() - m_trialStart >= trialTime;
                if (!computedInVain && !sleeps)
                    continue;
                WatchedEngine *innocent = m_trial;
                innocent->setInterrupted(false);
                innocent->stopped.store(false);
                m_trial = nullptr;
                if (WatchedEngine *next = nextCandidate(innocent))
                    startTrial(next, beat, cpuTime(guiClock));
                else
                    acquitted = beat;
                continue;
            }
            if (beat == acquitted)
                continue;
            const Clock::duration away = Clock::now() - Clock::time_point(Clock::duration(beat));
            if (away < bound)
                continue;
            // Computing all along: running or ready to run at three looks in
            // four at least, and it did compute.
            if (runnableLooks * 4 < looks * 3)
                continue;
            const std::chrono::nanoseconds computed =
                cpuTime(guiClock) - std::chrono::nanoseconds(m_beatCpu.load());
            if (computed < computedAtLeast)
                continue;
            if (WatchedEngine *first = nextCandidate(nullptr))
                startTrial(first, beat, cpuTime(guiClock));
        }
    }

    const char *threadName() const override { return "qmlwatchdog"; }

    const pthread_t m_gui;
    const pid_t m_guiTask;
    QTimer m_heartbeat;
    std::atomic<Clock::rep> m_beat{0};
    std::atomic<std::chrono::nanoseconds::rep> m_beatCpu{0};
    std::mutex m_mutex;
    vn::EventCount m_wake;
    std::vector<WatchedEngine *> m_engines;
    WatchedEngine *m_trial = nullptr;
    Clock::rep m_trialBeat = 0;
    Clock::time_point m_trialStart;
    std::chrono::nanoseconds m_trialCpu{0};
    bool m_quit = false;
};

// A view's worker scripts run on a thread that the engine owns and whose
// deletion waits, without bound, for the script in progress. The engine goes
// without it: the thread, at the lowest priority, is deleted once it has
// finished what it runs, from its own event loop; one that never finishes
// is left to the program's end.
void releaseWorkerThread(QThread *worker)
{
    worker->setParent(nullptr);
    if (!worker->isRunning()) {
        delete worker;
        return;
    }
    worker->setPriority(QThread::IdlePriority);
    auto *probe = new QObject;
    probe->moveToThread(worker);
    QMetaObject::invokeMethod(
        probe,
        [probe, worker] {
            delete probe;
            if (QCoreApplication *application = QCoreApplication::instance())
                QMetaObject::invokeMethod(
                    application, [worker] { delete worker; }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

WatchedEngine::WatchedEngine(std::shared_ptr<LibraryLog> log)
    : log(std::move(log))
{
    JavaScriptWatchdog::instance().add(this);
}

WatchedEngine::~WatchedEngine()
{
    if (JavaScriptWatchdog *watchdog = JavaScriptWatchdog::existing())
        watchdog->remove(this);
    for (QThread *worker : findChildren<QThread *>(Qt::FindDirectChildrenOnly))
        releaseWorkerThread(worker);
}

void WatchedEngine::rearm()
{
    if (!stopped.load())
        return;
    setInterrupted(false);
    stopped.store(false);
    reported = false;
}

// A view with its own engine, as a view makes by itself, but one the
// watchdog knows.
QObject *makeWatchedView(const std::shared_ptr<LibraryLog> &log)
{
    auto *engine = new WatchedEngine(log);
    auto *view = new QQuickWidget(engine, nullptr);
    engine->setParent(view);
    return view;
}

void rearmJavaScript(QQuickWidget *view)
{
    if (auto *engine = dynamic_cast<WatchedEngine *>(view->engine()))
        engine->rearm();
}

QUrl urlOf(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return {};
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return QUrl::fromUserInput(QString::fromUtf8(text, static_cast<qsizetype>(length)), QString());
}

// Kept as a child of its view: the component of the QML text the view shows,
// which must live as long as the view uses it, and the errors of the last
// load when it was a text.
class SourceData : public QObject
{
public:
    explicit SourceData(QQuickWidget *view)
        : QObject(view)
    {}

    QPointer<QQmlComponent> component;
    QList<QQmlError> errors;
    bool fromText = false;

    static SourceData *of(QQuickWidget *view)
    {
        for (QObject *child : view->children()) {
            if (auto *data = dynamic_cast<SourceData *>(child))
                return data;
        }
        return new SourceData(view);
    }
};

// Loads the text as the view's content. A failing text, or one whose root is
// no item, leaves the content as it was and reports through the errors.
void loadText(QQuickWidget *view, const QByteArray &text, const QUrl &url)
{
    rearmJavaScript(view);
    SourceData *data = SourceData::of(view);
    data->fromText = true;
    auto *component = new QQmlComponent(view->engine(), view);
    component->setData(text, url);
    QObject *made = component->isReady() ? component->create(view->rootContext()) : nullptr;
    if (!made) {
        data->errors = component->errors();
        delete component;
        return;
    }
    auto *item = qobject_cast<QQuickItem *>(made);
    if (!item) {
        delete made;
        QQmlError error;
        error.setUrl(url);
        error.setDescription(QStringLiteral("The root object of the QML text is not an Item"));
        data->errors = {error};
        delete component;
        return;
    }
    QPointer<QObject> previousRoot = view->rootObject();
    view->setContent(url, component, item);
    // The view neither deletes the root it showed nor the component that made
    // it; the component in use stays until the next load.
    delete previousRoot.data();
    for (QObject *child : view->children()) {
        if (auto *old = qobject_cast<QQmlComponent *>(child); old && old != component)
            old->deleteLater();
    }
    data->component = component;
    data->errors.clear();
}

QQuickWidget *asView(QObject *object)
{
    return qobject_cast<QQuickWidget *>(object);
}

} // namespace

// --- LibraryLog ----------------------------------------------------------------

void LibraryLog::attach(vnlua::State *state)
{
    std::lock_guard guard(m_mutex);
    m_state = state;
}

void LibraryLog::detach()
{
    std::lock_guard guard(m_mutex);
    m_state = nullptr;
}

bool LibraryLog::attachedTo(const vnlua::State *state)
{
    std::lock_guard guard(m_mutex);
    return m_state == state;
}

void LibraryLog::report(std::string text)
{
    // Under the mutex: the State detaches its libraries before it goes.
    std::lock_guard guard(m_mutex);
    if (!m_state)
        return;
    m_state->postDetached(
        [log = shared_from_this(), owning = m_state, text = std::move(text)](vnlua::State *) {
            // Work left queued by a close runs in the next engine: not there.
            if (log->attachedTo(owning))
                owning->reportError(text);
        });
}

// --- QuickWidget ---------------------------------------------------------------

QuickWidget::QuickWidget(vnlua::State *state, std::shared_ptr<LibraryLog> log)
    : WidgetBaseTemplate(state, createElementObject([log = std::move(log)] { return makeWatchedView(log); }))
{}

void QuickWidget::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    using vnlua::cb::Callback1;
    addProperty("rootObject", Callback1(this, &QuickWidget::rootObject), Callback1());
    addMethod("setContextProperty", Callback1(this, &QuickWidget::setContextProperty));
    addMethod("setSourceData", Callback1(this, &QuickWidget::setSourceData));
    addMethod("setSource", Callback1(this, &QuickWidget::setSource));
    addProperty("errors", Callback1(this, &QuickWidget::errors), Callback1());
}

int QuickWidget::rootObject(lua_State *L)
{
    return pushFoundItem(L, state(), [view = target()]() -> QQuickItem * {
        QQuickWidget *quick = view ? asView(view.data()) : nullptr;
        return quick ? quick->rootObject() : nullptr;
    });
}

int QuickWidget::setContextProperty(lua_State *L)
{
    size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    auto *element = vnlua::Bind::check<LuaObjectBind>(L, 3);
    waited(L, [name = QString::fromUtf8(name, static_cast<qsizetype>(length)),
               value = QPointer<QObject>(element->object())](QObject *target) {
        QQuickWidget *view = asView(target);
        if (view && view->rootContext())
            view->rootContext()->setContextProperty(name, value.data());
    });
    return returnSelf(L);
}

int QuickWidget::setSourceData(lua_State *L)
{
    size_t length = 0;
    const char *text = luaL_checklstring(L, 2, &length);
    const QByteArray bytes(text, static_cast<qsizetype>(length));
    waited(L, [bytes, url = urlOf(L, 3)](QObject *target) {
        if (QQuickWidget *view = asView(target))
            loadText(view, bytes, url);
    });
    return returnSelf(L);
}

int QuickWidget::setSource(lua_State *L)
{
    waited(L, [url = urlOf(L, 2)](QObject *target) {
        QQuickWidget *view = asView(target);
        if (!view)
            return;
        SourceData::of(view)->fromText = false;
        rearmJavaScript(view);
        view->setSource(url);
    });
    return returnSelf(L);
}

int QuickWidget::errors(lua_State *L)
{
    auto texts = std::make_shared<QStringList>();
    waited(L, [texts](QObject *target) {
        QQuickWidget *view = asView(target);
        if (!view)
            return;
        const SourceData *data = SourceData::of(view);
        for (const QQmlError &error : data->fromText ? data->errors : view->errors())
            texts->append(error.toString());
    });
    lua_createtable(L, static_cast<int>(texts->size()), 0);
    int key = 0;
    for (const QString &text : *texts) {
        const QByteArray bytes = text.toUtf8();
        lua_pushlstring(L, bytes.constData(), static_cast<size_t>(bytes.size()));
        lua_rawseti(L, -2, ++key);
    }
    return 1;
}

// --- QuickItem -----------------------------------------------------------------

void QuickItem::registerMembers()
{
    WidgetBaseTemplate::registerMembers();
    addMethod("findChild", vnlua::cb::Callback1(this, &QuickItem::findChild));
}

std::function<bool(QObject *)> QuickItem::parentlessDeletionCheck() const
{
    return [](QObject *) { return false; };
}

int QuickItem::findChild(lua_State *L)
{
    QString name;
    if (const int type = lua_type(L, 2); type == LUA_TSTRING || type == LUA_TNUMBER) {
        size_t length = 0;
        const char *text = lua_tolstring(L, 2, &length);
        name = QString::fromUtf8(text, static_cast<qsizetype>(length));
    }
    return pushFoundItem(L, state(), [item = target(), name]() -> QQuickItem * {
        return item ? item->findChild<QQuickItem *>(name) : nullptr;
    });
}

int pushFoundItem(lua_State *L, vnlua::State *state, std::function<QQuickItem *()> find)
{
    auto found = std::make_shared<QPointer<QQuickItem>>();
    const GuiWait outcome = GuiExecutor::instance().wait(
        [found, find = std::move(find)] {
            *found = find();
            ownership::addWrapper(found->data());
        },
        [found] { ownership::removeWrapper(found->data()); });
    raiseGuiWait(L, outcome);
    if (!*found)
        return 0;
    auto *item = new QuickItem(state, found->data());
    vnlua::Bind::pushNew(L, item);
    if (!item->isBound())
        item->raiseUnbound(L);
    return 1;
}

// --- Color ---------------------------------------------------------------------

Color::Color(vnlua::State *state, const QColor &color)
    : Bind(state)
    , m_color(color)
{}

QColor Color::fromValue(lua_State *L, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return {};
    size_t length = 0;
    const char *text = lua_tolstring(L, index, &length);
    return QColor(QString::fromUtf8(text, static_cast<qsizetype>(length)));
}

void Color::registerMembers()
{
    addMethod("set", vnlua::cb::Callback1(this, &Color::set));
    addMethod("get", vnlua::cb::Callback1(this, &Color::get));
    addMethod("lighter", vnlua::cb::Callback1(this, &Color::lighter));
    addMethod("darker", vnlua::cb::Callback1(this, &Color::darker));
}

int Color::set(lua_State *L)
{
    const int type = lua_type(L, 2);
    if (type != LUA_TSTRING && type != LUA_TNUMBER)
        return luaL_argerror(L, 2, "Invalid setting");
    m_color = fromValue(L, 2);
    return returnSelf(L);
}

int Color::get(lua_State *L)
{
    const std::string text = toString();
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int Color::lighter(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Color(state(), m_color.lighter(150)));
    return 1;
}

int Color::darker(lua_State *L)
{
    vnlua::Bind::pushNew(L, new Color(state(), m_color.darker(200)));
    return 1;
}

std::string Color::toString()
{
    return m_color.name(QColor::HexRgb).toStdString();
}

} // namespace vnluabind::widget

#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "luabind/console_output.h"
#include "luabind/gui_executor.h"
#include "luabind/layout_element.h"
#include "luabind/lua_console.h"

#include "scripting/lua_state.h"

#include "widgets/bounded_text.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

// Where the text kept of a piece starts: only its last maxLines complete
// lines (and what follows them) can still be shown, counting the line end
// that follows the piece when lineEnd is set. 0 when all of it can.
size_t keptStart(std::string_view text, int maxLines, bool lineEnd)
{
    qsizetype skip = qsizetype(maxLines) - (lineEnd ? 1 : 0);
    for (size_t end = text.size(); end > 0;) {
        const void *found = memrchr(text.data(), '\n', end);
        if (!found)
            return 0;
        const size_t at = static_cast<const char *>(found) - text.data();
        if (skip-- == 0)
            return at + 1;
        end = at;
    }
    return 0;
}

// Output on its way from the thread running Lua to the console. Lua may print
// far faster than the GUI can show: the inbox keeps only the last scroll-back
// lines, dropping older ones as they arrive (a piece's own older lines are
// never converted), at most one delivery is queued on the GUI thread at a
// time, one delivery carries at most what the console shows at once, and the
// next one waits until the console has written it.
class Inbox : public std::enable_shared_from_this<Inbox>
{
public:
    explicit Inbox(QtLua::Console *console)
        : m_console(console)
        , m_maxLines(console->scrollBack())
        , m_perDelivery(console->outputPerPass())
    {}

    // Output as the thread running Lua hands it over, cut there by the
    // shared line rule: a long line is never converted whole, nor held or
    // laid out by the window. The prefix starts the text's first line.
    void add(std::string_view text, QStringView prefix, bool lineEnd)
    {
        // Pieces keep their order; the window never takes this lock.
        std::lock_guard order(m_orderMutex);
        {
            std::lock_guard guard(m_mutex);
            if (!m_console)
                return;
            // The console started a line of its own: the view's line is new.
            if (std::exchange(m_lineRestarted, false))
                m_line.finish();
        }
        Dropped dropped;
        const size_t kept = keptStart(text, m_maxLines.load(std::memory_order_relaxed), lineEnd);
        if (kept > 0) {
            // The piece's first line ends the line under way, which the
            // console may show already; the lines after it up to the kept
            // ones are only looked at for their colours.
            const size_t firstEnd = text.find('\n');
            dropped.lineWasOpen = m_line.isOpen();
            dropped.ending = m_line.feed(prefix);
            dropped.ending += m_line.feedUtf8(text.substr(0, firstEnd + 1));
            dropped.colour = QtLua::colourAfter(text.substr(0, kept), -1);
            dropped.any = true;
            text.remove_prefix(kept);
            prefix = {};
        }
        QString shown = m_line.feed(prefix);
        shown += m_line.feedUtf8(text);
        if (lineEnd)
            shown += m_line.feed(u"\n");
        queue(shown, dropped);
    }

    // On the GUI thread, before the console goes.
    void detach()
    {
        std::lock_guard guard(m_mutex);
        m_console = nullptr;
    }

    // On the GUI thread at a reset: what the run printed before it is shown
    // now, its unended line ended, and nothing it prints from here on. A
    // piece being cut meanwhile is not waited for.
    void showAndDetach()
    {
        QString text;
        QtLua::Console *console;
        {
            std::lock_guard guard(m_mutex);
            if (m_lineOpen) {
                if (m_openHidden > 0)
                    m_buffer.append(BoundedText::marker(m_openHidden), m_maxLines);
                m_buffer.append(QStringLiteral("\n"), m_maxLines);
            }
            text = m_buffer.take();
            console = m_console;
            m_console = nullptr;
        }
        if (console && !text.isEmpty())
            console->print(text, false);
    }

    // On the GUI thread: the console wrote all it was given.
    void resume()
    {
        if (std::exchange(m_waiting, false))
            deliver();
    }

    // On the GUI thread: the console started a line of its own. Output still
    // here with an unfinished line ends where it is.
    void restartLine()
    {
        std::lock_guard guard(m_mutex);
        if (!m_lineOpen)
            return;
        if (m_buffer.hasPartial()) {
            if (m_openHidden > 0)
                m_buffer.append(BoundedText::marker(m_openHidden), m_maxLines);
            m_buffer.endLine();
        }
        m_lineOpen = false;
        m_openHidden = 0;
        m_lineRestarted = true;
    }

private:
    // What a piece dropped before the lines it kept.
    struct Dropped
    {
        bool any = false;
        // The end of the line that was under way, marker and line end.
        bool lineWasOpen = false;
        QString ending;
        // The colour the dropped lines selected last; -1 for none.
        int colour = -1;
    };

    void queue(const QString &text, const Dropped &dropped)
    {
        std::lock_guard guard(m_mutex);
        if (!m_console)
            return;
        if (dropped.any) {
            // Everything waiting is older than the lines kept. The ending
            // goes too, unless the start of its line was delivered.
            const bool startShown = dropped.lineWasOpen && !m_buffer.hasPartial();
            m_buffer.dropAll();
            if (!startShown) {
                if (dropped.colour >= 0)
                    m_buffer.carryColour(dropped.colour);
            } else {
                m_buffer.append(dropped.ending, m_maxLines);
                if (dropped.colour >= 0)
                    m_buffer.append(QStringLiteral("\x1b[%1m").arg(dropped.colour), m_maxLines);
            }
        }
        m_lineOpen = m_line.isOpen();
        m_openHidden = m_line.hidden();
        if (!text.isEmpty())
            m_buffer.append(text, m_maxLines);
        if (m_posted || m_buffer.isEmpty())
            return;
        post();
    }

    // Under m_mutex.
    void post()
    {
        m_posted = true;
        QMetaObject::invokeMethod(
            m_console, [inbox = shared_from_this()] { inbox->deliver(); }, Qt::QueuedConnection);
    }

    // The window never waits here for the thread running Lua, which a busy
    // machine may stop while it holds the lock: the delivery is tried again
    // a moment later. Only this thread changes m_console.
    void deliver()
    {
        QString text;
        QtLua::Console *console;
        {
            std::unique_lock guard(m_mutex, std::try_to_lock);
            if (!guard.owns_lock()) {
                if (m_console)
                    QTimer::singleShot(1, m_console, [inbox = shared_from_this()] { inbox->deliver(); });
                return;
            }
            console = m_console;
            if (!console)
                return;
            // The console still writes what it was given: the next piece
            // waits here, where older lines are dropped as newer ones come,
            // until the console has written it all.
            if (console->hasPendingOutput()) {
                m_waiting = true;
                return;
            }
            m_posted = false;
            m_maxLines = console->scrollBack();
            m_perDelivery = console->outputPerPass();
            text = m_buffer.take(m_perDelivery);
            if (!m_buffer.isEmpty())
                post();
        }
        if (!text.isEmpty())
            console->print(text, false);
    }

    // Taken before m_mutex, never while holding it, and never by the window:
    // cutting a long text takes a while.
    std::mutex m_orderMutex;
    // Under m_orderMutex.
    BoundedText::StreamedLine m_line;
    // Read by the cutting without m_mutex.
    std::atomic<int> m_maxLines;
    std::mutex m_mutex;
    // Under m_mutex.
    QtLua::Console *m_console;
    qsizetype m_perDelivery;
    QtLua::OutputBuffer m_buffer;
    bool m_posted = false;
    // The window's thread only: a delivery waits for the console.
    bool m_waiting = false;
    // The last line handed over is unended, with this many characters left
    // out so far.
    bool m_lineOpen = false;
    qsizetype m_openHidden = 0;
    bool m_lineRestarted = false;
};

} // namespace

class QLuaConsolePrivate
{
public:
    QtLua::Console *console = nullptr;
    std::shared_ptr<vnlua::State> state;
    std::shared_ptr<Inbox> inbox;
    int waker = -1;
    // What the console's own "widget" library places: a layout of its own
    // above the console, so no script reaches the console itself.
    QPointer<QVBoxLayout> scriptBox;
};

QLuaConsole::QLuaConsole()
    : QWidget(nullptr)
    , d(std::make_unique<QLuaConsolePrivate>())
{
    d->console = new QtLua::Console(nullptr, QStringLiteral("$"), {});
    d->inbox = std::make_shared<Inbox>(d->console);
    d->state = std::make_shared<vnlua::State>(vnlua::State::allLibraries, true);
    // The Lua thread hands work to this thread and waits for it while it
    // holds the State lock: every wait of this thread for that lock does
    // that work, woken by each new item.
    auto &executor = vnluabind::widget::GuiExecutor::instance();
    d->state->setLockWaitService([&executor] { executor.serve(); });
    d->waker = executor.addWaker([state = d->state.get()] { state->wakeLockWaitService(); });
    initialize();
    connect(d->console, SIGNAL(line_validate(const QString &)), this, SLOT(validateLine(const QString &)));
    connect(d->console, &QtLua::Console::lineStarted, this, [this] { d->inbox->restartLine(); });
    connect(d->console, &QtLua::Console::outputWritten, this, [this] { d->inbox->resume(); });
    connect(d->console, SIGNAL(get_completion_list(const QString &, QStringList &, int &)), this,
            SLOT(fillCompletionList(const QString &, QStringList &, int &)));
}

QLuaConsole::~QLuaConsole()
{
    // The Lua thread stops before the console it reports to goes; a State
    // still shared elsewhere keeps running without handlers.
    d->state->close();
    vnluabind::widget::GuiExecutor::instance().removeWaker(d->waker);
    d->state->setPrintHandler({});
    d->state->setWriteHandler({});
    d->state->setErrorHandler({});
    d->inbox->detach();
    delete d->console;
}

void QLuaConsole::initialize()
{
    std::weak_ptr<Inbox> inbox = d->inbox;
    d->state->setPrintHandler([inbox](std::string text) {
        if (const auto target = inbox.lock())
            target->add(text, {}, true);
    });
    d->state->setWriteHandler([inbox](std::string text) {
        if (const auto target = inbox.lock())
            target->add(text, {}, false);
    });
    d->state->setErrorHandler([inbox](int code, std::string message, std::exception_ptr) {
        if (const auto target = inbox.lock())
            target->add(message, QStringLiteral("Error %1 : ").arg(code), true);
    });
    if (d->scriptBox)
        vnluabind::widget::clearLayout(d->scriptBox);
    delete layout();
    auto *box = new QVBoxLayout(this);
    d->scriptBox = new QVBoxLayout;
    box->addLayout(d->scriptBox);
    box->addWidget(d->console, 1);
    // Not waited for: the console needs nothing of it itself, and in the
    // script pane a later "widget" over the script layout takes its place. A
    // reset may delete the layout before the registration runs: the library
    // then places nothing.
    d->state->addLib(new vnluabind::widget::WidgetLib(d->scriptBox));
}

void QLuaConsole::reset()
{
    // What the ended run printed before the reset is shown; what it prints
    // while it stops goes to an inbox that shows nothing.
    d->inbox->showAndDetach();
    d->inbox = std::make_shared<Inbox>(d->console);
    d->state->restart();
    initialize();
}

std::shared_ptr<vnlua::State> QLuaConsole::state() const
{
    return d->state;
}

QtLua::Console *QLuaConsole::console() const
{
    return d->console;
}

void QLuaConsole::validateLine(const QString &line)
{
    d->state->doString(line.toLocal8Bit().constData());
}

void QLuaConsole::fillCompletionList(const QString &, QStringList &, int &) {}

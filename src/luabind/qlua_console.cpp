#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "luabind/console_output.h"
#include "luabind/gui_executor.h"
#include "luabind/layout_element.h"
#include "luabind/lua_console.h"

#include "scripting/lua_state.h"

#include "widgets/bounded_text.h"

#include <QPointer>
#include <QVBoxLayout>

#include <mutex>
#include <string_view>

namespace {

// Output on its way from the thread running Lua to the console. Lua may print
// far faster than the GUI can show: the inbox keeps only the last scroll-back
// lines, and at most one delivery is queued on the GUI thread at a time.
class Inbox : public std::enable_shared_from_this<Inbox>
{
public:
    explicit Inbox(QtLua::Console *console)
        : m_console(console)
        , m_maxLines(console->scrollBack())
    {}

    // Output as the thread running Lua hands it over, cut there by the
    // shared line rule: a long line is never converted whole, nor held or
    // laid out by the window. The prefix starts the text's first line.
    void add(std::string_view text, QStringView prefix, bool lineEnd)
    {
        // Queued under the line's mutex too, so pieces keep their order.
        std::lock_guard guard(m_lineMutex);
        QString shown = m_line.feed(prefix);
        shown += m_line.feedUtf8(text);
        if (lineEnd)
            shown += m_line.feed(u"\n");
        queue(shown);
    }

    // On the GUI thread, before the console goes.
    void detach()
    {
        std::lock_guard guard(m_mutex);
        m_console = nullptr;
    }

    // On the GUI thread at a reset: what the run printed before it is shown
    // now, and nothing it prints from here on.
    void showAndDetach()
    {
        QString text;
        QtLua::Console *console;
        {
            std::lock_guard lineGuard(m_lineMutex);
            std::lock_guard guard(m_mutex);
            m_buffer.append(m_line.finish(), m_maxLines);
            text = m_buffer.take();
            console = m_console;
            m_console = nullptr;
        }
        if (console && !text.isEmpty())
            console->print(text, false);
    }

private:
    void queue(const QString &text)
    {
        if (text.isEmpty())
            return;
        std::lock_guard guard(m_mutex);
        if (!m_console)
            return;
        m_buffer.append(text, m_maxLines);
        if (m_posted)
            return;
        m_posted = true;
        QMetaObject::invokeMethod(
            m_console, [inbox = shared_from_this()] { inbox->deliver(); }, Qt::QueuedConnection);
    }

    void deliver()
    {
        QString text;
        QtLua::Console *console;
        {
            std::lock_guard guard(m_mutex);
            m_posted = false;
            text = m_buffer.take();
            console = m_console;
            if (console)
                m_maxLines = console->scrollBack();
        }
        if (console && !text.isEmpty())
            console->print(text, false);
    }

    // Taken before m_mutex, never while holding it: cutting a long text
    // takes a while, and the window's deliveries take only m_mutex.
    std::mutex m_lineMutex;
    BoundedText::StreamedLine m_line;
    std::mutex m_mutex;
    QtLua::Console *m_console;
    int m_maxLines;
    QtLua::OutputBuffer m_buffer;
    bool m_posted = false;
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

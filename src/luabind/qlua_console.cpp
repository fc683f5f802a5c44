#include "luabind/qlua_console.h"
#include "luabind/widget_lib.h"

#include "luabind/console_output.h"
#include "luabind/gui_executor.h"
#include "luabind/layout_element.h"
#include "luabind/lua_console.h"

#include "scripting/lua_state.h"
#include "scripting/stopping_engines.h"

#include "widgets/bounded_text.h"

#include <QCoreApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Where the text kept of a piece starts: only its last maxLines complete
// lines (and what follows them) can still be shown, counting the line end
// that follows the piece when lineEnd is set, and only as many of them as
// can show maxCharacters: each line shows at least a third of its bytes, up
// to the line limit. The newest line is always kept. 0 when all of it is.
size_t keptStart(std::string_view text, int maxLines, qsizetype maxCharacters, bool lineEnd)
{
    qsizetype skip = qsizetype(maxLines) - (lineEnd ? 1 : 0);
    qsizetype room = maxCharacters;
    for (size_t end = text.size(); end > 0;) {
        const void *found = memrchr(text.data(), '\n', end);
        if (!found)
            return 0;
        const size_t at = static_cast<const char *>(found) - text.data();
        room -= std::min<qsizetype>(qsizetype(end - at - 1) / 3, BoundedText::lineLimit);
        if (skip-- == 0 || room < 0)
            return at + 1;
        end = at;
    }
    return 0;
}

// The line that stands for lines of output the console left out.
QString droppedLinesNote(qsizetype lines)
{
    return QCoreApplication::translate("ScriptText", "\u2026 [%1 lines not shown]").arg(lines);
}

// The line that stands for a console line a reset stopped before its end.
QString stoppedLineNote()
{
    return QCoreApplication::translate("ScriptText", "\u2026 [the reset stopped this line before its end]");
}

// Output on its way from the thread running Lua to the console. Lua may print
// far faster than the GUI can show: the inbox keeps only what the console
// keeps (its scroll-back lines and characters), dropping older lines as newer
// ones arrive (a piece's own older lines are never converted), at most one
// delivery is queued on the GUI thread at a time, one delivery carries at
// most what the console shows at once, and the next one waits until the
// console has written it.
class Inbox : public std::enable_shared_from_this<Inbox>
{
public:
    // Held: its output waits until the run before it has placed its own.
    Inbox(QtLua::Console *console, bool held)
        : m_maxLines(console->scrollBack())
        , m_maxCharacters(console->scrollBackCharacters())
        , m_console(console)
        , m_perDelivery(console->outputPerPass())
        , m_held(held)
    {}

    // Output as the thread running Lua hands it over, cut there by the
    // shared line rule: a long line is never converted whole, nor held or
    // laid out by the window. The prefix starts the text's first line; an
    // own line (an error report) ends the line under way first.
    void add(std::string_view text, QStringView prefix, bool lineEnd, bool ownLine = false)
    {
        {
            // Handed over before a reset, or by what the ended run was
            // saying when it came (the State silences the rest): still
            // shown after it.
            std::lock_guard guard(m_mutex);
            if (!m_console)
                return;
            ++m_inFlight;
        }
        // Pieces keep their order; the window never takes this lock.
        std::lock_guard order(m_orderMutex);
        {
            std::lock_guard guard(m_mutex);
            // The console started a line of its own: the view's line is new.
            if (std::exchange(m_lineRestarted, false))
                m_line.finish();
        }
        QString ended;
        if (ownLine && m_line.isOpen())
            ended = m_line.finish() + u'\n';
        Dropped dropped;
        const size_t kept = keptStart(text, m_maxLines.load(std::memory_order_relaxed),
                                      m_maxCharacters.load(std::memory_order_relaxed), lineEnd);
        QString shown;
        if (kept > 0) {
            // The piece's first line ends the line under way, which the
            // console may show already; the lines after it up to the kept
            // ones are only looked at for their colours. A piece on a line
            // of its own ended that line already: its first line is dropped.
            const size_t firstEnd = text.find('\n');
            dropped.lineWasOpen = m_line.isOpen() || !ended.isEmpty();
            QString firstLine = m_line.feed(prefix);
            firstLine += m_line.feedUtf8(text.substr(0, firstEnd + 1));
            dropped.ending = ended.isEmpty() ? firstLine : ended;
            dropped.colour = QtLua::colourAfter(text.substr(0, kept), -1);
            dropped.any = true;
            text.remove_prefix(kept);
            prefix = {};
        } else {
            shown = ended;
        }
        shown += m_line.feed(prefix);
        shown += m_line.feedUtf8(text);
        if (lineEnd)
            shown += m_line.feed(u"\n");
        queue(shown, dropped);
    }

    // On the thread running Lua: the console's line has run, with all its
    // output handed over. The console's prompt shows after that output.
    void commandDone()
    {
        std::lock_guard guard(m_mutex);
        if (!m_console || !m_accepting)
            return;
        m_promptDue = true;
        if (!m_posted && !m_held)
            post();
    }

    // On the GUI thread, before the console goes.
    void detach()
    {
        std::lock_guard guard(m_mutex);
        m_console = nullptr;
    }

    // On the GUI thread at a reset: the run ends, and the next run's inbox
    // follows it. The newest of what the run handed over is shown (once the
    // run before it has placed its own), its unended line ended. A piece
    // being cut meanwhile is not waited for: it is shown once cut, its line
    // ended then, and so is what the run says later while it finishes what
    // it was saying. What is shown is what a few passes of the console
    // write: the next line's answer comes after it, and a run that printed
    // without end would have it wait for a whole scroll-back of long lines.
    void retire(const std::shared_ptr<Inbox> &next)
    {
        {
            std::lock_guard guard(m_mutex);
            m_accepting = false;
            m_next = next;
        }
        place();
    }

    // Nothing is being handed over to this inbox now.
    bool quiet()
    {
        std::lock_guard guard(m_mutex);
        return m_inFlight == 0;
    }

    // From any thread: the run can say nothing more (the State let go of
    // its handlers). Once its last piece is placed, the next run's output
    // may show.
    void voiceOver()
    {
        std::lock_guard guard(m_mutex);
        m_voiceOver = true;
        if (!m_accepting)
            postPlace();
    }

    // On the GUI thread: the run before this one has placed all it said, or
    // its bound has passed: this run's output may show.
    void release()
    {
        bool accepting;
        {
            std::lock_guard guard(m_mutex);
            if (!m_held)
                return;
            m_held = false;
            accepting = m_accepting;
            if (accepting && !m_posted && (!m_buffer.isEmpty() || m_promptDue))
                post();
        }
        if (!accepting)
            place();
    }

    // On the GUI thread: the console wrote all it was given.
    void resume()
    {
        if (std::exchange(m_waiting, false))
            deliver();
    }

    // On the GUI thread: the console starts a line of its own. The line
    // under way ends: its marker goes here when its unended part still
    // waits, else it is what the console writes where that line ends.
    QString restartLine()
    {
        std::lock_guard guard(m_mutex);
        if (!m_lineOpen)
            return {};
        QString ending;
        if (m_openHidden > 0)
            ending = BoundedText::marker(m_openHidden);
        if (m_buffer.hasPartial()) {
            append(ending);
            m_buffer.endLine();
            ending.clear();
        }
        m_lineOpen = false;
        m_openHidden = 0;
        m_lineRestarted = true;
        return ending;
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

    // Under m_mutex.
    void append(const QString &text)
    {
        m_buffer.append(text, m_maxLines.load(std::memory_order_relaxed),
                        m_maxCharacters.load(std::memory_order_relaxed));
    }

    // Under m_mutex: the last of a run a reset ended: a screenful, and a
    // whole cut line with its marker (an error report's first line, say).
    // The older lines it leaves out are counted where they were, as a cut
    // line's characters are.
    QString takeLast()
    {
        const qsizetype dropped = m_buffer.keepNewest(m_perDelivery + BoundedText::lineLimit + 100);
        if (dropped == 0)
            return m_buffer.take();
        return QStringLiteral("\x1b[0m") + droppedLinesNote(dropped) + u'\n' + m_buffer.take();
    }

    // Under m_mutex: the line handed over last ends, with its marker.
    void endOpenLine()
    {
        if (!m_lineOpen)
            return;
        if (m_openHidden > 0)
            append(BoundedText::marker(m_openHidden));
        append(QStringLiteral("\n"));
        m_lineOpen = false;
        m_openHidden = 0;
    }

    void queue(const QString &text, const Dropped &dropped)
    {
        {
            std::lock_guard guard(m_mutex);
            --m_inFlight;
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
                    append(dropped.ending);
                    if (dropped.colour >= 0)
                        append(QStringLiteral("\x1b[%1m").arg(dropped.colour));
                }
            }
            m_lineOpen = m_line.isOpen();
            m_openHidden = m_line.hidden();
            if (!text.isEmpty())
                append(text);
            if (!m_accepting) {
                // Cut after a reset: placed with the last of what is cut.
                if (m_inFlight == 0)
                    postPlace();
            } else if (!m_posted && !m_held && !m_buffer.isEmpty()) {
                post();
            }
        }
    }

    // Under m_mutex. Posted while the console surely lives: it detaches
    // this inbox under the lock before it goes.
    void postPlace()
    {
        if (m_placePosted || !m_console)
            return;
        m_placePosted = true;
        QMetaObject::invokeMethod(
            m_console, [inbox = shared_from_this()] { inbox->place(); }, Qt::QueuedConnection);
    }

    // On the GUI thread, for an ended run not held: what it handed over is
    // shown; once it can say nothing more and nothing is being cut, its
    // line ends and the next run's output may show.
    void place()
    {
        QString text;
        QtLua::Console *console;
        std::shared_ptr<Inbox> next;
        {
            std::lock_guard guard(m_mutex);
            m_placePosted = false;
            console = m_console;
            if (!console || m_accepting || m_held || m_placed)
                return;
            if (m_inFlight == 0)
                endOpenLine();
            text = takeLast();
            if (m_voiceOver && m_inFlight == 0) {
                m_placed = true;
                next = m_next.lock();
            }
        }
        if (!text.isEmpty())
            console->print(text, false);
        if (next)
            next->release();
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
    // a moment later. Only this thread changes m_console but for the last
    // piece of a run that a reset did not wait for.
    void deliver()
    {
        QString text;
        QtLua::Console *console;
        bool release = false;
        {
            std::unique_lock guard(m_mutex, std::try_to_lock);
            if (!guard.owns_lock()) {
                if (m_guard)
                    QTimer::singleShot(1, m_guard.data(), [inbox = shared_from_this()] { inbox->deliver(); });
                return;
            }
            console = m_console;
            if (!console || !m_accepting)
                return;
            if (m_held) {
                m_posted = false;
                return;
            }
            // The console still writes what it was given: the next piece
            // waits here, where older lines are dropped as newer ones come,
            // until the console has written it all.
            if (console->hasPendingOutput()) {
                m_waiting = true;
                return;
            }
            m_posted = false;
            m_maxLines = console->scrollBack();
            m_maxCharacters = console->scrollBackCharacters();
            m_perDelivery = console->outputPerPass();
            text = m_buffer.take(m_perDelivery);
            if (!m_buffer.isEmpty())
                post();
            else
                release = std::exchange(m_promptDue, false);
        }
        if (!text.isEmpty())
            console->print(text, false);
        if (release)
            console->releasePrompt();
    }

    // Taken before m_mutex, never while holding it, and never by the window:
    // cutting a long text takes a while.
    std::mutex m_orderMutex;
    // Under m_orderMutex.
    BoundedText::StreamedLine m_line;
    // Read by the cutting without m_mutex.
    std::atomic<int> m_maxLines;
    std::atomic<qsizetype> m_maxCharacters;
    std::mutex m_mutex;
    // Under m_mutex.
    QtLua::Console *m_console;
    // Outlives the console's deletion for the retried delivery's context.
    QPointer<QtLua::Console> m_guard{m_console};
    qsizetype m_perDelivery;
    QtLua::OutputBuffer m_buffer;
    bool m_posted = false;
    // False once a reset took what was handed over.
    bool m_accepting = true;
    // The run before this one has not placed all it said yet.
    bool m_held;
    // The run's engine says nothing more; once all of it is placed, the
    // next run's inbox is released.
    bool m_voiceOver = false;
    bool m_placed = false;
    bool m_placePosted = false;
    std::weak_ptr<Inbox> m_next;
    // Pieces handed over and not yet queued.
    int m_inFlight = 0;
    // The console's line has run: its prompt follows the output here.
    bool m_promptDue = false;
    // The window's thread only: a delivery waits for the console.
    bool m_waiting = false;
    // The last line handed over is unended, with this many characters left
    // out so far.
    bool m_lineOpen = false;
    qsizetype m_openHidden = 0;
    bool m_lineRestarted = false;
};

// What a run's handlers report to: its inbox. The State lets go of the
// handlers of a run a reset ended once that run can say nothing more; with
// the console's own set replaced too, the inbox learns that it has all.
struct RunVoice
{
    explicit RunVoice(std::shared_ptr<Inbox> inbox)
        : inbox(std::move(inbox))
    {}
    RunVoice(const RunVoice &) = delete;
    RunVoice &operator=(const RunVoice &) = delete;
    ~RunVoice() { inbox->voiceOver(); }

    const std::shared_ptr<Inbox> inbox;
};

// How long the next run's output waits for what an ended run still says: a
// run stuck where nothing stops it may never end. As long as the State waits
// before it reports an engine as not stopping: on a busy machine, cutting a
// report of tens of megabytes takes seconds.
constexpr int endedRunBoundMs = 5000;
// How often the console looks whether a given-up engine is handing anything
// over.
constexpr int givenUpLookMs = 100;

} // namespace

// Lines typed for a run that a reset ended: they run on the next engine once
// it is set up as every run is (its owner's libraries, search path and
// globals), never on a half-made one. Until then the next engine meets them
// first in its queue and sets them aside here.
struct CarriedLines
{
    std::mutex mutex;
    // Counts resets; a line belongs to the run of the count it was typed at.
    unsigned run = 0;
    // The current run's engine is set up.
    bool ready = true;
    std::vector<std::string> waiting;
};

namespace {

// Runs the line, in turn with the work queued before it (the console's own
// library registration among it), and then tells the inbox, behind the
// line's output, that the prompt may show.
void postLine(vnlua::State &state, std::string source, std::weak_ptr<Inbox> inbox,
              std::shared_ptr<CarriedLines> carried, unsigned run)
{
    state.post([source = std::move(source), inbox, carried, run](vnlua::State *state) {
        {
            std::lock_guard guard(carried->mutex);
            if (run != carried->run && !carried->ready) {
                carried->waiting.push_back(source);
                return;
            }
        }
        const auto done = qScopeGuard([&inbox] {
            if (const auto target = inbox.lock())
                target->commandDone();
        });
        // A reset that comes once the line has started stops it where it is,
        // and the stop's own error is not told: the console says, in the
        // line's place, that the line did not run to its end.
        if (!state->runString(source.c_str()) && state->stopRequested()) {
            if (const auto target = inbox.lock())
                target->add(stoppedLineNote().toStdString(), {}, true, true);
        }
    });
}

// The lines set aside for the run go on, in their order, behind what is
// queued now.
void releaseLines(vnlua::State &state, const std::weak_ptr<Inbox> &inbox,
                  const std::shared_ptr<CarriedLines> &carried, unsigned run)
{
    std::vector<std::string> lines;
    {
        std::lock_guard guard(carried->mutex);
        if (run != carried->run)
            return;
        carried->ready = true;
        lines.swap(carried->waiting);
    }
    for (std::string &line : lines)
        postLine(state, std::move(line), inbox, carried, run);
}

// The next run's output stops waiting for the ended run once that one's
// thread has waited, handing nothing over, for a few looks.
void waitForQuiet(QObject *context, const std::shared_ptr<vnlua::State> &state,
                  const std::shared_ptr<Inbox> &ended, const std::shared_ptr<Inbox> &next)
{
    constexpr int quietLooks = 3;
    auto *look = new QTimer(context);
    look->setInterval(givenUpLookMs);
    QObject::connect(look, &QTimer::timeout, look,
            [look, owner = std::weak_ptr<vnlua::State>(state), ended = std::weak_ptr<Inbox>(ended),
             next = std::weak_ptr<Inbox>(next), quiet = 0]() mutable {
                const auto run = ended.lock();
                const auto following = next.lock();
                const auto current = owner.lock();
                if (!following || !current) {
                    look->deleteLater();
                    return;
                }
                // Waiting where it is, not working towards something to say
                // (a large report takes a while to make).
                const bool waits = vnlua::stoppingEnginesWait(*current);
                quiet = waits && (!run || run->quiet()) ? quiet + 1 : 0;
                if (quiet < quietLooks)
                    return;
                following->release();
                look->deleteLater();
            });
    look->start();
}

} // namespace

class QLuaConsolePrivate
{
public:
    std::shared_ptr<CarriedLines> carried = std::make_shared<CarriedLines>();
    QtLua::Console *console = nullptr;
    std::shared_ptr<vnlua::State> state;
    std::shared_ptr<Inbox> inbox;
    // Inboxes of runs a reset ended that may still show a last piece.
    std::vector<std::weak_ptr<Inbox>> retired;
    // What the console's own "widget" library places: a layout of its own
    // above the console, so no script reaches the console itself.
    QPointer<QVBoxLayout> scriptBox;
};

QLuaConsole::QLuaConsole()
    : QWidget(nullptr)
    , d(std::make_unique<QLuaConsolePrivate>())
{
    d->console = new QtLua::Console(nullptr, QStringLiteral("$"), {});
    d->console->setPromptWaits(true);
    d->inbox = std::make_shared<Inbox>(d->console, false);
    d->state = std::make_shared<vnlua::State>(vnlua::State::allLibraries, true);
    // The Lua thread hands work to this thread and waits for it while it
    // holds the State lock: every wait of this thread for that lock does
    // that work, woken by each new item.
    vnluabind::widget::GuiExecutor::instance().serveDuringLockWaits(*d->state);
    initialize();
    connect(d->console, SIGNAL(line_validate(const QString &)), this, SLOT(validateLine(const QString &)));
    connect(d->console, &QtLua::Console::lineStarting, this,
            [this](QString &ending) { ending = d->inbox->restartLine(); });
    connect(d->console, &QtLua::Console::outputWritten, this, [this] { d->inbox->resume(); });
    connect(d->console, SIGNAL(get_completion_list(const QString &, QStringList &, int &)), this,
            SLOT(fillCompletionList(const QString &, QStringList &, int &)));
}

QLuaConsole::~QLuaConsole()
{
    // The Lua thread stops before the console it reports to goes; a State
    // still shared elsewhere keeps running without handlers.
    d->state->close();
    d->state->setPrintHandler({});
    d->state->setWriteHandler({});
    d->state->setErrorHandler({});
    d->inbox->detach();
    for (const std::weak_ptr<Inbox> &old : d->retired) {
        if (const auto inbox = old.lock())
            inbox->detach();
    }
    delete d->console;
}

void QLuaConsole::initialize()
{
    const auto voice = std::make_shared<RunVoice>(d->inbox);
    d->state->setPrintHandler([voice](std::string text) { voice->inbox->add(text, {}, true); });
    d->state->setWriteHandler([voice](std::string text) { voice->inbox->add(text, {}, false); });
    d->state->setErrorHandler([voice](int code, std::string message, std::exception_ptr) {
        voice->inbox->add(message, QStringLiteral("Error %1 : ").arg(code), true, true);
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

void QLuaConsole::reset(bool prepared)
{
    // What the ended run printed before the reset is shown, and what it was
    // saying when the reset came, in its place: the next run's output waits
    // for it, within a bound. The State silences the rest.
    const std::shared_ptr<Inbox> ended = std::exchange(d->inbox, std::make_shared<Inbox>(d->console, true));
    ended->retire(d->inbox);
    QTimer::singleShot(endedRunBoundMs, d->console, [next = std::weak_ptr<Inbox>(d->inbox)] {
        if (const auto inbox = next.lock())
            inbox->release();
    });
    std::erase_if(d->retired, [](const std::weak_ptr<Inbox> &old) { return old.expired(); });
    d->retired.push_back(ended);
    {
        std::lock_guard guard(d->carried->mutex);
        ++d->carried->run;
        d->carried->ready = false;
    }
    const std::size_t stuckBefore = d->state->stopping().stopping;
    d->state->restart();
    // An engine the State gave up is stuck where no stop reaches it (native
    // code, say): it may never say more. Once its thread waits and it hands
    // nothing over for a few looks, the next run's output no longer waits
    // for it.
    if (d->state->stopping().stopping > stuckBefore)
        waitForQuiet(d->console, d->state, ended, d->inbox);
    initialize();
    // Behind the console's own library registration.
    if (prepared) {
        d->state->postDetached(
            [inbox = std::weak_ptr<Inbox>(d->inbox), carried = d->carried,
             run = d->carried->run](vnlua::State *state) { releaseLines(*state, inbox, carried, run); });
    }
    // The ended line's prompt shows below what it printed, and lines typed
    // meanwhile run, once the caller has prepared the new run.
    QMetaObject::invokeMethod(d->console, &QtLua::Console::releasePrompt, Qt::QueuedConnection);
}

void QLuaConsole::releaseCarried()
{
    releaseLines(*d->state, d->inbox, d->carried, d->carried->run);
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
    postLine(*d->state, line.toLocal8Bit().toStdString(), d->inbox, d->carried, d->carried->run);
}

void QLuaConsole::fillCompletionList(const QString &, QStringList &, int &) {}

#include "base/gui_hand_over.h"

#include <atomic>
#include <utility>

namespace vn {

HandedWork::HandedWork(std::function<void()> work, std::function<void()> abandoned)
    : m_work(std::move(work))
    , m_abandoned(std::move(abandoned))
{}

bool HandedWork::run()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_phase != Queued)
            return false;
        m_phase = Started;
    }
    // Done also when the work throws: its waiter must not wait for ever.
    struct Finish
    {
        HandedWork &handed;
        ~Finish()
        {
            {
                std::lock_guard lock(handed.m_mutex);
                handed.m_phase = Done;
            }
            handed.m_changed.ring();
        }
    };
    {
        Finish finish{*this};
        if (m_work)
            m_work();
    }
    // Nothing changes the mark once the work is done.
    bool left;
    {
        std::lock_guard lock(m_mutex);
        left = m_waiterLeft;
    }
    if (left && m_abandoned)
        m_abandoned();
    return true;
}

HandedWork::Phase HandedWork::phase()
{
    std::lock_guard lock(m_mutex);
    return m_phase;
}

bool HandedWork::withdraw()
{
    std::function<void()> work;
    std::function<void()> abandoned;
    {
        std::lock_guard lock(m_mutex);
        if (m_phase == Withdrawn)
            return true;
        if (m_phase != Queued)
            return false;
        m_phase = Withdrawn;
        // Let go outside the lock: what the work holds may take locks of its
        // own when it goes.
        work = std::move(m_work);
        abandoned = std::move(m_abandoned);
    }
    m_changed.ring();
    return true;
}

HandedWork::Phase HandedWork::leave()
{
    Phase found;
    {
        std::lock_guard lock(m_mutex);
        found = m_phase;
        if (found == Started)
            m_waiterLeft = true;
    }
    if (found == Queued && !withdraw())
        return leave();
    return found;
}

void HandedWork::withdrawOrWaitOut()
{
    // Work that started only ever ends.
    if (!withdraw())
        waitFor([](Phase phase) { return phase == Done; });
}

GuiHandOver &GuiHandOver::instance()
{
    static GuiHandOver *handOver = new GuiHandOver;
    return *handOver;
}

namespace {

// The event loop's serving hands the thread back after this long, so that a
// script feeding calls one after another cannot keep the window from
// painting and taking input: the rest waits for the next pass.
std::atomic<GuiHandOver::Clock::rep> passSliceTicks{
    std::chrono::duration_cast<GuiHandOver::Clock::duration>(std::chrono::milliseconds(10)).count()};

} // namespace

GuiHandOver::Clock::duration GuiHandOver::passSlice()
{
    return Clock::duration(passSliceTicks.load());
}

void GuiHandOver::setPassSlice(Clock::duration slice)
{
    passSliceTicks.store(slice.count());
}

void GuiHandOver::useEventLoop(const void *thread, const std::function<std::unique_ptr<GuiEventLoop>()> &make)
{
    // The loop replaced goes outside the lock: its end may post.
    std::shared_ptr<GuiEventLoop> replaced;
    std::shared_ptr<GuiEventLoop> ask;
    {
        std::lock_guard lock(m_mutex);
        if (m_loop && m_loopThread == thread)
            return;
        replaced = std::exchange(m_loop, make());
        m_loopThread = thread;
        // Work queued before comes to the new loop as well.
        ask = askAgain();
    }
    if (ask)
        ask->askToServe();
}

std::shared_ptr<HandedWork> GuiHandOver::post(std::function<void()> work)
{
    auto handed = std::make_shared<HandedWork>(std::move(work));
    post(handed);
    return handed;
}

void GuiHandOver::post(std::shared_ptr<HandedWork> handed)
{
    push({std::move(handed), {}});
}

void GuiHandOver::postDetached(std::function<void()> work, Failed failed)
{
    push({nullptr, std::move(work), failed});
}

void GuiHandOver::push(Queued queued)
{
    std::shared_ptr<GuiEventLoop> ask;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(queued));
        if (m_loop && !std::exchange(m_asked, true))
            ask = m_loop;
    }
    if (ask)
        ask->askToServe();
    m_bell.ring();
}

int GuiHandOver::serve()
{
    return serveFor(Clock::duration::max());
}

int GuiHandOver::servePass()
{
    return serveFor(passSlice());
}

std::shared_ptr<GuiEventLoop> GuiHandOver::askAgain()
{
    m_asked = m_loop && !m_queue.empty();
    return m_asked ? m_loop : nullptr;
}

int GuiHandOver::serveFor(Clock::duration slice)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_loop || !m_loop->isCurrent())
            return 0;
    }
    const Clock::time_point start = Clock::now();
    int count = 0;
    for (;;) {
        Queued queued;
        std::shared_ptr<GuiEventLoop> ask;
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                m_asked = false;
                return count;
            }
            if (count > 0 && slice != Clock::duration::max() && Clock::now() - start >= slice) {
                ask = askAgain();
            } else {
                queued = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (ask) {
            ask->askToServe();
            return count;
        }
        try {
            if (queued.handed) {
                if (queued.handed->run())
                    ++count;
            } else if (queued.work) {
                ++count;
                if (!queued.failed) {
                    queued.work();
                } else {
                    try {
                        queued.work();
                    } catch (const std::exception &exception) {
                        queued.failed(exception);
                    }
                }
            }
        } catch (...) {
            // The exception leaves this pass: the loop is asked again for
            // what is queued, and a later post asks it in any case.
            {
                std::lock_guard lock(m_mutex);
                ask = askAgain();
            }
            if (ask)
                ask->askToServe();
            throw;
        }
    }
}

} // namespace vn

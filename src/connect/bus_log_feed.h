#pragma once

// Bus traffic handed to a window in batches. A busy bus reports tens of
// thousands of records a second on the engine's thread; one queued event per
// record would keep the window's thread from its own input. A subscription
// collects what arrives and hands it over as one batch, in arrival order,
// with at most one queued call on the window's thread per spacing.

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vndsp::connect {

template <typename Entry> struct LogBatch
{
    // In arrival order.
    std::vector<Entry> entries;
    // Entries dropped since the last batch: the window did not take them
    // while its subscription held as many as it may. They are the oldest:
    // what a window holds is the newest traffic, as in its log.
    uint64_t dropped = 0;
};

template <typename Entry> class LogSubscription;

// The monotonic clock a feed judges time by, given at construction; the
// steady clock unless the maker passes another.
using FeedClock = std::function<std::chrono::steady_clock::time_point()>;

namespace feed {

// What a feed and its subscriptions share, so that either may go first.
template <typename Entry> struct Core
{
    std::mutex mutex;
    std::vector<LogSubscription<Entry> *> subscriptions;
};

} // namespace feed

// One window's share of a feed. It lives on the window's thread; destroying
// it there ends the deliveries, including a call already queued.
template <typename Entry> class LogSubscription : public QObject
{
public:
    using Receiver = std::function<void(LogBatch<Entry> &&)>;

    LogSubscription(std::shared_ptr<feed::Core<Entry>> core, Receiver receiver,
                    std::chrono::milliseconds spacing, size_t bound, FeedClock clock)
        : m_core(std::move(core))
        , m_receiver(std::move(receiver))
        , m_spacing(spacing)
        , m_clock(std::move(clock))
        , m_bound(std::max<size_t>(bound, 1))
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { take(); });
        std::lock_guard lock(m_core->mutex);
        m_core->subscriptions.push_back(this);
    }
    ~LogSubscription() override
    {
        std::lock_guard lock(m_core->mutex);
        auto &list = m_core->subscriptions;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    LogSubscription(const LogSubscription &) = delete;
    LogSubscription &operator=(const LogSubscription &) = delete;

    // Window's thread only. Entries beyond a lower bound wait until the next
    // batch, which takes them.
    void setLimits(std::chrono::milliseconds spacing, size_t bound)
    {
        m_spacing = spacing;
        std::lock_guard lock(m_core->mutex);
        m_bound = std::max<size_t>(bound, 1);
        // A ring that wrapped is put back in arrival order: a ring allowed to
        // grow appends at its end, and a smaller bound wraps at another size.
        if (m_oldest != 0) {
            std::rotate(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(m_oldest), m_pending.end());
            m_oldest = 0;
        }
    }

    // Window's thread only: what arrived and waits for the next batch goes,
    // with the count of what was refused meanwhile.
    void discard()
    {
        std::lock_guard lock(m_core->mutex);
        m_pending.clear();
        m_oldest = 0;
        m_dropped = 0;
    }

    // Under the core's lock, on the reporting thread. A full subscription
    // drops its oldest entry for the new one: m_pending is then a ring whose
    // oldest entry sits at m_oldest.
    void append(const Entry &entry)
    {
        if (m_pending.size() >= m_bound) {
            m_pending[m_oldest] = entry;
            m_oldest = (m_oldest + 1) % m_pending.size();
            ++m_dropped;
        } else {
            m_pending.push_back(entry);
        }
        if (m_posted)
            return;
        m_posted = true;
        // Dropped with this object if it goes before the call runs.
        QMetaObject::invokeMethod(
            this, [this] { deliver(); }, Qt::QueuedConnection);
    }

private:
    // A quiet log shows an entry at once; under a stream, batches keep their
    // spacing and the entries of the wait go with the next one.
    // The clock is read once: a wait judged on one reading and timed on a
    // later one could come out negative, which QTimer refuses, and the
    // subscription would never take a batch again.
    void deliver()
    {
        const auto now = m_clock();
        if (m_taken) {
            const auto since = now - *m_taken;
            if (since < m_spacing) {
                m_timer.start(std::chrono::ceil<std::chrono::milliseconds>(m_spacing - since));
                return;
            }
        }
        take(now);
    }

    void take() { take(m_clock()); }

    void take(std::chrono::steady_clock::time_point now)
    {
        LogBatch<Entry> batch;
        {
            std::lock_guard lock(m_core->mutex);
            if (m_oldest == 0) {
                batch.entries.swap(m_pending);
            } else {
                // The ring in arrival order.
                const auto oldest = m_pending.begin() + std::ptrdiff_t(m_oldest);
                batch.entries.reserve(m_pending.size());
                std::move(oldest, m_pending.end(), std::back_inserter(batch.entries));
                std::move(m_pending.begin(), oldest, std::back_inserter(batch.entries));
                m_pending.clear();
                m_oldest = 0;
            }
            batch.dropped = std::exchange(m_dropped, 0);
            m_posted = false;
            m_pending.reserve(batch.entries.size());
        }
        m_taken = now;
        if (!batch.entries.empty() || batch.dropped > 0)
            m_receiver(std::move(batch));
    }

    std::shared_ptr<feed::Core<Entry>> m_core;
    Receiver m_receiver;
    std::chrono::milliseconds m_spacing;
    FeedClock m_clock;
    QTimer m_timer;
    std::optional<std::chrono::steady_clock::time_point> m_taken;
    // Under the core's lock.
    size_t m_bound;
    std::vector<Entry> m_pending;
    size_t m_oldest = 0;
    uint64_t m_dropped = 0;
    bool m_posted = false;
};

// The entries of one bus, for every window that subscribed.
template <typename Entry> class LogFeed
{
public:
    // Any thread. make() builds the entry, only when a window subscribed;
    // each subscription gets a copy.
    template <typename Make> void push(Make make)
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->subscriptions.empty())
            return;
        const Entry entry = make();
        for (LogSubscription<Entry> *subscription : m_core->subscriptions)
            subscription->append(entry);
    }

    // Entries reach receiver on the calling thread, which must run an event
    // loop: batches at least spacing apart, at most bound entries waiting
    // (beyond that the oldest waiting are dropped and counted). The spacing
    // is judged on clock.
    std::unique_ptr<LogSubscription<Entry>> subscribe(typename LogSubscription<Entry>::Receiver receiver,
                                                      std::chrono::milliseconds spacing, size_t bound,
                                                      FeedClock clock = &std::chrono::steady_clock::now)
    {
        return std::make_unique<LogSubscription<Entry>>(m_core, std::move(receiver), spacing, bound,
                                                        std::move(clock));
    }

private:
    std::shared_ptr<feed::Core<Entry>> m_core = std::make_shared<feed::Core<Entry>>();
};

} // namespace vndsp::connect

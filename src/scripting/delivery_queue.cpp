#include "scripting/delivery_queue.h"

#include "scripting/lua_state.h"

#include <utility>

namespace vnlua {

struct DeliveryQueue::Shared
{
    explicit Shared(std::size_t limit)
        : limit(limit)
    {}

    const std::size_t limit;
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    // A drain job is in the State's queue or running.
    bool scheduled = false;
    std::atomic<std::uint64_t> dropped{0};
};

DeliveryQueue::DeliveryQueue(std::size_t limit)
    : m_shared(std::make_shared<Shared>(limit == 0 ? 1 : limit))
{}

void DeliveryQueue::post(State *state, std::function<void()> work)
{
    if (!state || !work)
        return;
    std::function<void()> oldest;
    bool start = false;
    {
        std::lock_guard guard(m_shared->mutex);
        if (m_shared->items.size() >= m_shared->limit) {
            // Destroyed outside the lock: what it holds may post again.
            oldest = std::move(m_shared->items.front());
            m_shared->items.pop_front();
            ++m_shared->dropped;
        }
        m_shared->items.push_back(std::move(work));
        start = !std::exchange(m_shared->scheduled, true);
    }
    if (start)
        schedule(state, m_shared);
}

std::uint64_t DeliveryQueue::dropped() const
{
    return m_shared->dropped;
}

void DeliveryQueue::schedule(State *state, const std::shared_ptr<Shared> &shared)
{
    state->postDetached([shared](State *state) { runOne(state, shared); });
}

void DeliveryQueue::runOne(State *state, const std::shared_ptr<Shared> &shared)
{
    std::function<void()> work;
    bool more = false;
    {
        std::lock_guard guard(shared->mutex);
        if (shared->items.empty()) {
            shared->scheduled = false;
            return;
        }
        work = std::move(shared->items.front());
        shared->items.pop_front();
        more = !shared->items.empty();
        shared->scheduled = more;
    }
    // The next drain is queued after this item, also when it raises: without
    // a Lua thread the State runs it at once, and order must hold.
    struct Next
    {
        State *state;
        const std::shared_ptr<Shared> &shared;
        bool more;
        ~Next()
        {
            if (more)
                schedule(state, shared);
        }
    } next{state, shared, more};
    work();
}

} // namespace vnlua

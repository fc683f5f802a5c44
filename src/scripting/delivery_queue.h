#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vnlua {

class State;

// Work that program threads hand to the Lua thread for one library or object
// (received bus traffic, Qt signals, connection events). A source faster than
// its Lua functions must not fill memory or starve everything else, so at
// most limit items wait: a post beyond that drops the oldest waiting item and
// counts it. One drain job at a time sits in the State's queue; it runs one
// item and queues itself again while items wait, so other work of the State
// keeps its turn. A copy shares the queue.
class DeliveryQueue
{
public:
    static constexpr std::size_t defaultLimit = 256;

    explicit DeliveryQueue(std::size_t limit = defaultLimit);

    // Any thread. Nothing happens without a State.
    void post(State *state, std::function<void()> work);
    // Items dropped so far.
    std::uint64_t dropped() const;

private:
    struct Shared;
    static void schedule(State *state, const std::shared_ptr<Shared> &shared);
    static void runOne(State *state, const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> m_shared;
};

} // namespace vnlua

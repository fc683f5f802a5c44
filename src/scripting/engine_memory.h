#pragma once

#include <lua.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace vnlua {

// What one engine has allocated, and how much more it may: without bound
// while it runs, within a margin once it is being freed, and nothing more once
// its freeing is given up. Finalizers that make finalizers can then neither
// grow the program's memory nor go on for good: each new object they would
// make fails with the engine's memory error, and each object is finalized
// once.
class EngineMemory
{
public:
    // What an engine being freed may still allocate beyond what it holds:
    // enough for what an ordinary finalizer or a last report needs.
    static constexpr std::size_t freeingMargin = std::size_t(32) << 20;

    // A new engine whose allocations are counted by a record of its own,
    // also handed back here; null when no engine could be made.
    static lua_State *newEngine(std::shared_ptr<EngineMemory> &memory);
    // Frees an engine made by newEngine, within the freeing margin.
    static void close(lua_State *engine);

    // From any thread: the engine may allocate at most this much more than
    // it holds now (never more than an earlier bound let it).
    void limitTo(std::size_t more);

private:
    static void *allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize);

    // The engine's own reference: the record lives as long as the engine.
    std::shared_ptr<EngineMemory> m_self;
    // Changed only by the thread inside the engine; read by others.
    std::atomic<std::ptrdiff_t> m_used{0};
    std::atomic<std::ptrdiff_t> m_limit{PTRDIFF_MAX};
};

} // namespace vnlua

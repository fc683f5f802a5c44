#include "scripting/engine_memory.h"

#include "platform/sanitizers.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vnlua {

lua_State *EngineMemory::newEngine(std::shared_ptr<EngineMemory> &memory)
{
    auto made = std::make_shared<EngineMemory>();
    // Over the program's heap from the first block: the engine's own heap,
    // once another allocator stands over it, is not given back when the
    // engine closes, so every Reset would keep what its run had grown to.
    lua_State *engine = lua_newstate(allocate, made.get());
    if (!engine)
        return nullptr;
    made->m_self = made;
    memory = std::move(made);
    return engine;
}

void EngineMemory::close(lua_State *engine)
{
    void *data = nullptr;
    lua_getallocf(engine, &data);
    auto *memory = static_cast<EngineMemory *>(data);
    memory->limitTo(freeingMargin);
    const std::shared_ptr<EngineMemory> keep = std::move(memory->m_self);
    lua_close(engine);
#if defined(__GLIBC__)
    // The freed run's blocks go back to the system, not only to the heap's
    // free lists: a run that built large values leaves no mark on the
    // program's resident set. A sanitizer's allocator stands in for the C
    // library's heap, which it never set up: there is nothing to trim.
    if constexpr (!vn::platform::AddressSanitizer && !vn::platform::ThreadSanitizer)
        malloc_trim(0);
#endif
}

void EngineMemory::limitTo(std::size_t more)
{
    const std::ptrdiff_t bound = m_used.load(std::memory_order_relaxed) + static_cast<std::ptrdiff_t>(more);
    std::ptrdiff_t current = m_limit.load();
    while (bound < current && !m_limit.compare_exchange_weak(current, bound)) {
    }
}

void *EngineMemory::allocate(void *data, void *block, std::size_t oldSize, std::size_t newSize)
{
    auto *memory = static_cast<EngineMemory *>(data);
    const std::ptrdiff_t change =
        static_cast<std::ptrdiff_t>(newSize) - (block ? static_cast<std::ptrdiff_t>(oldSize) : 0);
    const std::ptrdiff_t used = memory->m_used.load(std::memory_order_relaxed);
    // Only growth is refused: the engine counts on freeing and shrinking.
    if (change > 0 && used + change > memory->m_limit.load(std::memory_order_relaxed))
        return nullptr;
    void *result = nullptr;
    if (newSize == 0)
        std::free(block);
    else
        result = std::realloc(block, newSize);
    if (result || newSize == 0)
        memory->m_used.store(used + change, std::memory_order_relaxed);
    return result;
}

} // namespace vnlua

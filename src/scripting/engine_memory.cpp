#include "scripting/engine_memory.h"

namespace vnlua {

lua_State *EngineMemory::newEngine(std::shared_ptr<EngineMemory> &memory)
{
    lua_State *engine = luaL_newstate();
    if (!engine)
        return nullptr;
    memory = std::make_shared<EngineMemory>();
    // Over the engine's own allocator, which places its blocks where its
    // code needs them.
    memory->m_base = lua_getallocf(engine, &memory->m_baseData);
    memory->m_self = memory;
    lua_setallocf(engine, allocate, memory.get());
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
    void *result = memory->m_base(memory->m_baseData, block, oldSize, newSize);
    if (result || newSize == 0)
        memory->m_used.store(used + change, std::memory_order_relaxed);
    return result;
}

} // namespace vnlua

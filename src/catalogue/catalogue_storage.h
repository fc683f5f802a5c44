#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <span>
#include <type_traits>

// Storage for the entries of the catalogue's lists. Entries are placed one
// after another in a few large blocks and stay where they are until the
// storage is destroyed; nothing is ever freed on its own. Only types without
// a destructor are stored, so releasing the blocks is all the cleanup needed.
class CatalogueStorage
{
public:
    CatalogueStorage()
        : m_resource(kFirstBlockBytes)
    {}
    CatalogueStorage(const CatalogueStorage &) = delete;
    CatalogueStorage &operator=(const CatalogueStorage &) = delete;

    // Room for `count` entries, each holding the default value of T.
    template <typename T> std::span<T> allocate(std::size_t count)
    {
        static_assert(std::is_trivially_destructible_v<T>);
        if (count == 0)
            return {};
        T *entries = static_cast<T *>(m_resource.allocate(count * sizeof(T), alignof(T)));
        for (std::size_t i = 0; i < count; ++i)
            new (entries + i) T();
        return {entries, count};
    }

private:
    // Enough for the whole product table in one block.
    static constexpr std::size_t kFirstBlockBytes = 32 * 1024;

    std::pmr::monotonic_buffer_resource m_resource;
};

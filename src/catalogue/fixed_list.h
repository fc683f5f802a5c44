#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

// A list with a fixed capacity that is used from its first entry on. Readers
// see all `Capacity` entries: the list ends at the first entry for which
// endsList() holds (an empty name or key), and every entry behind the stored
// ones reads as the default value of its type.
//
// Only the stored entries take memory. They live in storage that outlives the
// list (the catalogue's, which is never released while the program runs) and
// never change or move once the list refers to them, so copying a list copies
// a handle to the same constant entries, and a pointer to a list object stays
// valid for as long as that object does.
//
// Which entries are stored is the builder's choice, not the end rule's: the
// capability list keeps its entry 0 under an empty key.
template <typename T, std::size_t Capacity> class FixedList
{
public:
    using value_type = T;

    constexpr FixedList() = default;
    constexpr explicit FixedList(std::span<const T> stored)
        : m_entries(stored.data())
        , m_stored(static_cast<std::uint32_t>(stored.size()))
    {
        assert(stored.size() <= Capacity);
    }

    static constexpr std::size_t capacity() { return Capacity; }

    // Any index below the capacity is valid; behind the stored entries the default entry is returned.
    const T &operator[](std::size_t index) const
    {
        assert(index < Capacity);
        if (index < m_stored)
            return m_entries[index];
        return defaultEntry();
    }

    // Number of entries before the end of the list.
    constexpr std::size_t size() const
    {
        std::size_t n = 0;
        while (n < m_stored && !endsList(m_entries[n]))
            ++n;
        return n;
    }
    constexpr bool empty() const { return size() == 0; }

    // The entries before the end of the list.
    constexpr const T *begin() const { return m_entries; }
    constexpr const T *end() const { return m_entries + size(); }

    // Entries that take memory (at least size(); more where an entry that
    // ends the list was stored on purpose).
    constexpr std::size_t storedCount() const { return m_stored; }

private:
    static const T &defaultEntry()
    {
        // Constant-initialised: readable from any initialiser, whatever the order.
        static constexpr T entry{};
        return entry;
    }

    const T *m_entries = nullptr;
    std::uint32_t m_stored = 0;
};

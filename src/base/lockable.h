#pragma once

#include <mutex>
#include <utility>
#include <vector>

// Gives a class one non-recursive mutex and map operations that each hold it
// for exactly one step on an ordered map of the derived class. A sequence of
// these operations is not atomic as a whole; the operations never call back
// into the owner, so holding the mutex can never re-enter it.
//
// Satisfies the standard Lockable requirements, so std::lock_guard and
// std::scoped_lock accept the object itself.
class Lockable
{
public:
    Lockable() = default;
    Lockable(const Lockable &) = delete;
    Lockable &operator=(const Lockable &) = delete;

    void lock() const { m_mutex.lock(); }
    void unlock() const { m_mutex.unlock(); }
    bool try_lock() const { return m_mutex.try_lock(); }

    template <class Map, class Key> bool lockedContains(const Map &map, const Key &key) const
    {
        std::lock_guard guard(m_mutex);
        return map.find(key) != map.end();
    }

    // The stored value, or the value type's default when the key is absent.
    template <class Map, class Key>
    typename Map::mapped_type lockedValue(const Map &map, const Key &key) const
    {
        std::lock_guard guard(m_mutex);
        const auto it = map.find(key);
        return it == map.end() ? typename Map::mapped_type{} : it->second;
    }

    // Inserts only when the key is absent; an existing entry stays as it is.
    template <class Map, class Key, class Value> void lockedInsert(Map &map, Key &&key, Value &&value)
    {
        std::lock_guard guard(m_mutex);
        map.try_emplace(std::forward<Key>(key), std::forward<Value>(value));
    }

    // Inserts or replaces.
    template <class Map, class Key, class Value> void lockedAssign(Map &map, Key &&key, Value &&value)
    {
        std::lock_guard guard(m_mutex);
        map.insert_or_assign(std::forward<Key>(key), std::forward<Value>(value));
    }

    template <class Map, class Key> void lockedErase(Map &map, const Key &key)
    {
        std::lock_guard guard(m_mutex);
        map.erase(key);
    }

    template <class Map> std::vector<typename Map::key_type> lockedKeys(const Map &map) const
    {
        std::lock_guard guard(m_mutex);
        std::vector<typename Map::key_type> keys;
        keys.reserve(map.size());
        for (const auto &entry : map)
            keys.push_back(entry.first);
        return keys;
    }

    template <class Map> std::vector<typename Map::mapped_type> lockedValues(const Map &map) const
    {
        std::lock_guard guard(m_mutex);
        std::vector<typename Map::mapped_type> values;
        values.reserve(map.size());
        for (const auto &entry : map)
            values.push_back(entry.second);
        return values;
    }

    template <class Map> void lockedClear(Map &map)
    {
        std::lock_guard guard(m_mutex);
        map.clear();
    }

protected:
    ~Lockable() = default;

private:
    mutable std::mutex m_mutex;
};

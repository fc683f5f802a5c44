#pragma once

#include <functional>
#include <map>
#include <mutex>

namespace vnlua {

// Wake-up functions that waiters register while they wait and that another
// thread calls all at once. Calls run under the list's mutex, so a waiter
// that has removed its function is never called after that.
class WakeList
{
public:
    int add(std::function<void()> wake)
    {
        std::lock_guard guard(m_mutex);
        const int id = m_next++;
        m_wakes.emplace(id, std::move(wake));
        return id;
    }
    void remove(int id)
    {
        std::lock_guard guard(m_mutex);
        m_wakes.erase(id);
    }
    void wakeAll()
    {
        std::lock_guard guard(m_mutex);
        for (auto &[id, wake] : m_wakes)
            wake();
    }

private:
    std::mutex m_mutex;
    std::map<int, std::function<void()>> m_wakes;
    int m_next = 0;
};

} // namespace vnlua

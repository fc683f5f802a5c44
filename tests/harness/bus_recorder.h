#pragma once

#include "connect/bus_endpoints.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Installs both callbacks on the bus endpoints it is given and writes down
// what reaches them, one line per call, in order and from any thread:
//   "most event 5 MprDelayed 3 7", "most log rx1 #1", "uds message #2" ...
// A record is named by the order in which its object first appeared (#1,
// #2, ...), so two lines naming the same number saw the same object.
class BusRecorder
{
public:
    void attach(vndsp::connect::QVnpMost &most)
    {
        most.setEventCallback([this](MostEventType kind, QVnpMostEventData data) {
            add("most event " + std::to_string(kind) + " " + describe(data));
        });
        most.setLogCallback([this](std::shared_ptr<MostMsgStruct> msg, uint8_t rx) {
            add("most log rx" + std::to_string(rx) + " " + kept(msg));
        });
    }
    void attach(vndsp::connect::QVnpA2b &a2b, bool withEvent = true)
    {
        if (withEvent)
            a2b.setEventCallback([this](A2bEventType kind, QVnpA2bEventData data) {
                add("a2b event " + std::to_string(kind) + " " + describe(data));
            });
        a2b.setLogCallback([this](std::shared_ptr<A2bMsgStruct> msg, uint8_t rx) {
            add("a2b log rx" + std::to_string(rx) + " " + kept(msg));
        });
    }
    void attach(vndsp::connect::QVnpUds &uds)
    {
        uds.setEventCallback([this](const UdsMsgStruct *msg) { add("uds message " + object(msg)); });
        uds.setLogCallback([this](const UdsMsgStruct *msg, uint8_t rx) {
            add("uds log rx" + std::to_string(rx) + " " + object(msg));
        });
    }
    void attach(vndsp::connect::QVnpCan &can)
    {
        can.setEventCallback([this](CanEventType kind, QVnpCanEventData data) {
            add("can event " + std::to_string(kind) + " " + kept(std::get<0>(data)));
        });
        can.setLogCallback([this](std::shared_ptr<CanFrameStruct> frame, uint8_t rx) {
            add("can log rx" + std::to_string(rx) + " " + kept(frame));
        });
    }

    // Names obj as the recorder would, so a test can name the object it sent.
    std::string object(const void *obj)
    {
        std::lock_guard lock(m_mutex);
        return nameOf(obj);
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // The lines once there are at least count (or what came within bound).
    std::vector<std::string> waitForLines(size_t count,
                                          std::chrono::milliseconds bound = std::chrono::seconds(10)) const
    {
        std::unique_lock lock(m_mutex);
        m_added.wait_for(lock, bound, [&] { return m_lines.size() >= count; });
        return m_lines;
    }
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
        m_threads.clear();
    }

private:
    std::string describe(const QVnpMostEventData &data)
    {
        switch (data.index()) {
        case 0:
            return kept(std::get<0>(data));
        case 1:
            return "Npr " + std::to_string(std::get<Npr>(data).value);
        case 2:
            return "Mpr " + std::to_string(std::get<Mpr>(data).value);
        case 3:
            return "MprDelayed " + std::to_string(std::get<MprDelayed>(data).value) + " " +
                   std::to_string(std::get<MprDelayed>(data).second);
        default:
            return "int " + std::to_string(std::get<int>(data));
        }
    }
    std::string describe(const QVnpA2bEventData &data)
    {
        char text[64];
        switch (data.index()) {
        case 0:
            return kept(std::get<0>(data));
        case 1:
            std::snprintf(text, sizeof text, "Discovery %d %d", std::get<Discovery>(data).success,
                          std::get<Discovery>(data).nodes);
            return text;
        case 2:
            std::snprintf(text, sizeof text, "PowerDiag %d %#x", std::get<PowerDiag>(data).code,
                          std::get<PowerDiag>(data).location);
            return text;
        case 3:
            std::snprintf(text, sizeof text, "BusDrop %#x", std::get<BusDrop>(data).location);
            return text;
        default:
            return "int " + std::to_string(std::get<int>(data));
        }
    }

    // Records given as shared objects are kept, so no later one takes the
    // address, and so the name, of one that died.
    std::string kept(std::shared_ptr<const void> obj)
    {
        std::lock_guard lock(m_mutex);
        m_kept.push_back(obj);
        return nameOf(obj.get());
    }

    std::string nameOf(const void *obj)
    {
        if (!obj)
            return "null";
        auto [at, added] = m_names.emplace(obj, m_names.size() + 1);
        return "#" + std::to_string(at->second);
    }
    void add(std::string line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_threads.push_back(std::this_thread::get_id());
        m_added.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_added;
    std::vector<std::string> m_lines;
    std::vector<std::thread::id> m_threads;
    std::map<const void *, size_t> m_names;
    std::vector<std::shared_ptr<const void>> m_kept;
};

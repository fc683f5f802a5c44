#pragma once

// The protocol client on an open simulated device, with a wait that wakes on
// every device-information and link change the client reports.

#include "protocol/vnp_client.h"

#include "simulated_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class ClientOnSimDevice : public ::testing::Test
{
private:
    // Declared before the client, which calls the event handler until it is
    // destroyed.
    std::mutex m_mutex;
    std::condition_variable m_changed;

protected:
    void SetUp() override
    {
        device->open();
        client->setIODevice(device);
        client->setEventHandler([this](vn::Vnp::Event) {
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        });
    }

    bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds bound)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, condition);
    }

    std::shared_ptr<vn::test::SimulatedDevice> device = std::make_shared<vn::test::SimulatedDevice>();
    std::unique_ptr<vn::Vnp> client = std::make_unique<vn::Vnp>();
};
